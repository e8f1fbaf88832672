// The configuration writer called directly, as the installer calls it, and its file steps;
// runs as root inside the sandbox (tests/plugin/in-sandbox), which lays overlays over the
// fixed paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "plugin/cfgwriter.h"
#include "plugin/md5.h"
#include "plugin/simplefile.h"
#include "plugin/unixplugin.h"
#include "tests/support/test_files.h"

namespace {

using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;

const std::string kDaemon = CFG_DAEMON_FILE, kScanner = CFG_SCANNER_FILE,
                  kUpdater = CFG_UPDATER_FILE;

class Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *s = getenv("PLUGIN_SANDBOXED");
        // A fatal failure in SetUp returns at once and skips the test body, so the removal below
        // cannot run outside the sandbox.
        ASSERT_TRUE(s && std::string(s) == "1") << "run through tests/plugin/in-sandbox";
        // Each test starts with no configuration files and no stored digests. KS_STATE_FILE is
        // joined to the command as text, so it must stay a string literal.
        ASSERT_EQ(0, system("rm -rf /etc/ormak/* " KS_STATE_FILE " /etc/ormak-victim"));
    }

    // Builds a configuration of one section that holds the given pairs in their order.
    static EP_CONFIGURATION config(const std::string &section,
                                   std::vector<std::pair<std::string, std::string>> params)
    {
        EP_CONFIGURATION c;
        c.sections.emplace_back();
        c.sections.back().name = section;
        for (const auto &p : params) {
            EP_CONF_PARAM q;
            q.name = p.first;
            q.value = p.second;
            c.sections.back().params.push_back(q);
        }
        return c;
    }
};

TEST_F(Writer, InstallerFormSkipsCheckAndDigests)
{
    // A made-up digest line is planted so that any write to the state file would show.
    write_file(KS_STATE_FILE, "conf_palis_md5 0123\n");
    EP_CONFIGURATION c = config("gui", {{"manual_certs", "1"},
                                        {"guisupp_guicafile", "/nonexistent/ca.pem"}});
    // The third argument turns the check on, the fourth the storing of digests. With both off, the
    // missing CA file is accepted and written as given.
    UnixPalis::setConfig2(c, nullptr, false, false);
    // The line breaks on both sides make this match a whole line and not part of a longer one.
    EXPECT_NE(std::string::npos, read_file(kDaemon).find("\nGuiCAFile /nonexistent/ca.pem\n"));
    EXPECT_EQ("conf_palis_md5 0123\n", read_file(KS_STATE_FILE));
    // The check form refuses the same configuration and keeps the files.
    std::string before = read_file(kDaemon);
    EXPECT_THROW(UnixPalis::setConfig2(c, nullptr, true, false), KS_semantic_exception);
    EXPECT_EQ(before, read_file(kDaemon));
}

TEST_F(Writer, InstallerFormRefusesControlCharacters)
{
    // Written as it stands, this value would end its line early and add "User root" as a directive
    // of its own.
    EP_CONFIGURATION c = config("net", {{"TemporaryDir", "/tmp\nUser root"}});
    try {
        UnixPalis::setConfig2(c, nullptr, false, false);
        // FAIL returns from the test, so a call that does not throw cannot pass by skipping the
        // catch block.
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ("Failed to write product configuration. Parameter TemporaryDir holds a "
                     "control character.",
                     e.what());
        EXPECT_EQ(0, e.code());
    }
    // The refusal has to come before the updater file is put in place, or a partly applied
    // configuration would stay behind.
    EXPECT_FALSE(cSimpleFile::exists(kUpdater));
}

TEST_F(Writer, ModeAndLinksIgnoreUmaskAndPlantedLinks)
{
    write_file("/etc/ormak-victim", "victim\n");
    // Links are planted at the names used for the new file and for the backup. A writer that
    // opened either name and followed the link would overwrite the victim file.
    ASSERT_EQ(0, symlink("/etc/ormak-victim", (kDaemon + ".new").c_str()));
    ASSERT_EQ(0, symlink("/etc/ormak-victim", (kScanner + ".orig").c_str()));
    // This first line is not the header, which is the case that calls for a backup and so leads to
    // the planted .orig link.
    write_file(kScanner, "hand edited\n");
    // With this mask a mode given only at creation would come out as 0600, so the 0640 expected
    // below requires setting the mode explicitly. The mask belongs to the whole process and is put
    // back after the call.
    mode_t old = umask(0077);
    UnixPalis::setConfig2(EP_CONFIGURATION(), nullptr, false, true);
    umask(old);
    EXPECT_EQ("victim\n", read_file("/etc/ormak-victim"));
    for (const std::string &f : {kDaemon, kScanner, kUpdater}) {
        struct stat st;
        // lstat does not follow links, so a link left at the final path fails the regular file
        // test instead of passing through its target.
        ASSERT_EQ(0, lstat(f.c_str(), &st)) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_EQ(0640u, st.st_mode & 07777) << f;
        EXPECT_FALSE(cSimpleFile::exists(f + ".new")) << f;
    }
    std::string digest;
    EXPECT_TRUE(getRegValue("conf_palis_md5", digest));
    // An MD5 digest as hexadecimal text has 32 digits.
    EXPECT_EQ(32u, digest.size());
}

TEST_F(Writer, FailedRenameLeavesEveryOldFileAndNoNewFile)
{
    write_file(kUpdater, "old updater\n");
    // A regular file cannot be renamed over a directory, not even by root, so the step for the
    // daemon file fails reliably. The file inside shows later that the directory was left alone.
    ASSERT_EQ(0, mkdir(kDaemon.c_str(), 0755));
    write_file(kDaemon + "/inside", "x");
    try {
        UnixPalis::setConfig2(EP_CONFIGURATION(), nullptr, false, true);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ("Failed to write product configuration file. (E00032)", e.what());
    }
    // The call is all or nothing: a file that was there keeps its old text, and one that was not
    // there, like the scanner file, does not appear.
    EXPECT_EQ("old updater\n", read_file(kUpdater));
    EXPECT_FALSE(cSimpleFile::exists(kScanner));
    EXPECT_EQ("x", read_file(kDaemon + "/inside"));
    for (const std::string &f : {kUpdater, kScanner, kDaemon})
        EXPECT_FALSE(cSimpleFile::exists(f + ".new")) << f;
    std::string digest;
    // A digest stored despite the failure would describe a file that was never put in place.
    EXPECT_FALSE(getRegValue("conf_ksupdate_md5", digest));
    EXPECT_FALSE(getRegValue("conf_morvex3_md5", digest));
    EXPECT_FALSE(getRegValue("conf_palis_md5", digest));
}

TEST_F(Writer, Cfg2IniFileSteps)
{
    // An empty parameter list creates no file at all, even with a group named.
    Cfg2Ini({}, "/etc/ormak/empty.new", "quellor");
    EXPECT_FALSE(cSimpleFile::exists("/etc/ormak/empty.new"));

    EP_CONF_PARAM a, b;
    a.name = "Bare";
    b.name = "Name";
    b.value = "v w";
    Cfg2Ini({a, b}, "/etc/ormak/t.new", "");
    // A parameter without a value is written as its bare name, with no blank behind it.
    EXPECT_EQ("Bare\nName v w\n", read_file("/etc/ormak/t.new"));
    EXPECT_EQ(0640u, mode_of("/etc/ormak/t.new"));
    try {
        Cfg2Ini({a}, "/etc/ormak/t.new", "no-such-group");
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ("Failed to get group id for config file. (E00073)", e.what());
    }

    // A backup only of a file whose first line is not the header; an unreadable one too.
    write_file("/etc/ormak/h", std::string(CFG_HEADER) + "\r\nrest\n");
    // The header line ends in CR LF here and still counts as the header, so no backup is made.
    backupQVBConfig("/etc/ormak/h", CFG_HEADER);
    EXPECT_FALSE(cSimpleFile::exists("/etc/ormak/h.orig"));
    write_file("/etc/ormak/e", "");
    backupQVBConfig("/etc/ormak/e", CFG_HEADER);
    EXPECT_TRUE(cSimpleFile::exists("/etc/ormak/e.orig"));
    // A missing file is no error: the call returns without throwing and makes no backup.
    backupQVBConfig("/etc/ormak/missing", CFG_HEADER);
    EXPECT_FALSE(cSimpleFile::exists("/etc/ormak/missing.orig"));
}

// Two callers in the same process (the host's configuration call and the installer) that
// write at once: each call succeeds, and the three files and their stored digests are all
// those of one of the two configurations.
TEST_F(Writer, ConcurrentWritesLeaveOneWholeConfiguration)
{
    // One mark goes into three parameters, each of which ends up in a different file, so a mix of
    // the two configurations shows as differing marks.
    auto marked = [](const std::string &mark) {
        return config("ksupdate", {{"ksupd_retries", mark},
                                   {"scan_poolscanners", mark},
                                   {"TemporaryDir", "/tmp/" + mark}});
    };
    const EP_CONFIGURATION configs[] = {marked("1"), marked("2")};
    // The overlap of the two writers depends on scheduling, so the race is repeated to give a bad
    // interleaving many chances.
    for (int round = 0; round < 50; ++round) {
        std::string failures[2];
        std::thread writers[2];
        for (int i = 0; i < 2; ++i)
            writers[i] = std::thread([&, i] {
                try {
                    // An exception that leaves a thread's function ends the whole program, so it
                    // is caught here. Each thread writes only its own slot, and the slots are read
                    // after the joins, so they need no lock.
                    UnixPalis::setConfig2(configs[i], nullptr, false, true);
                } catch (const Exception &e) {
                    failures[i] = e.what();
                }
            });
        for (std::thread &t : writers) t.join();
        ASSERT_EQ("", failures[0]) << "round " << round;
        ASSERT_EQ("", failures[1]) << "round " << round;
        const std::string daemon = read_file(kDaemon);
        // "2" is only assumed when the first mark is absent; the next assertion confirms it, so a
        // file with neither mark fails.
        const std::string mark =
            daemon.find("\nTemporaryDir /tmp/1\n") != std::string::npos ? "1" : "2";
        ASSERT_NE(std::string::npos, daemon.find("\nTemporaryDir /tmp/" + mark + "\n"))
            << daemon;
        ASSERT_NE(std::string::npos, read_file(kScanner).find("\nPoolScanners " + mark + "\n"))
            << "round " << round;
        ASSERT_NE(std::string::npos, read_file(kUpdater).find("\nretries " + mark + "\n"))
            << "round " << round;
        for (const auto &f : {std::make_pair(kDaemon, "conf_palis_md5"),
                              std::make_pair(kScanner, "conf_morvex3_md5"),
                              std::make_pair(kUpdater, "conf_ksupdate_md5")}) {
            std::string digest;
            ASSERT_TRUE(getRegValue(f.second, digest));
            // The digest is compared with the file as it is on disk now. One writer's digest
            // beside the other writer's file would fail here.
            ASSERT_EQ(getMD5(f.first), digest) << f.first << " round " << round;
            ASSERT_FALSE(cSimpleFile::exists(f.first + ".new")) << f.first;
        }
    }
}

} // namespace
