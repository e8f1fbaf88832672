// Text files, key/value files and the state file: exact bytes after each update, no update
// lost between threads, and a state file that cannot be read is never rewritten.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "plugin/ep_interface.h"
#include "plugin/simplefile.h"
#include "tests/support/test_files.h"

// The names in a directory, sorted.
static std::vector<std::string> names_in(const std::string &dir)
{
    // A directory that cannot be opened gives an empty list, the same answer as an empty
    // directory.
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        // readdir also reports the directory itself and its parent, so both are left out; every
        // other name counts, hidden ones included.
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no promised order, and callers compare the result with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Pins the rule of an update: every line of the key goes, and the new pair is appended at the end,
// so a changed key moves behind the others.
TEST(StateFile, UpdatesGiveExactBytes)
{
    // In the fourth case "lonely" has no value and is written back as "lonely lonely", the empty
    // line and the line starting with a blank disappear, and the last line gains its missing
    // newline. The fifth shows that a carriage return stays part of the value.
    const struct {
        const char *before; // nullptr: no file
        const char *key, *value;
        const char *after;
    } cases[] = {
        {nullptr, "gui_date", "2010_q3_eu0", "gui_date 2010_q3_eu0\n"},
        {"a 1\nb 2\nc 3\n", "a", "9", "b 2\nc 3\na 9\n"},
        {"k old1\nx y\nk old2\n", "k", "new", "x y\nk new\n"},
        {"lonely\n\n x\nkey value with blanks", "n", "1",
         "lonely lonely\nkey value with blanks\nn 1\n"},
        {"win value\r\n", "other", "v", "win value\r\nother v\n"},
        {"", "a", "", "a \n"},
    };
    for (const auto &c : cases) {
        // A fresh directory per case keeps one case's file from becoming the next one's starting
        // content.
        test_files::TempDir t;
        std::string f = t.file("plugin-palis.conf");
        // No file and an empty file are different starting points; the setter has to create the
        // first and fill the second.
        if (c.before) test_files::write_file(f, c.before);
        EXPECT_TRUE(setRegValueIn(f, c.key, c.value));
        EXPECT_EQ(c.after, test_files::read_file(f)) << c.key;
    }
}

// Lookup takes the first line with the key, and a failed lookup must leave the caller's string as
// it was, so callers can put a default there beforehand.
TEST(StateFile, ReadsFirstPairAndLeavesMissingValuesAlone)
{
    test_files::TempDir t;
    std::string f = t.file("plugin-palis.conf");
    test_files::write_file(f, "k first\nlonely\nkey value with blanks\nwin v\r\nk second\n");
    // Keys are case-sensitive ("K" misses "k"), a line without a blank is its own value, and only
    // the first blank separates, so "key value with blanks" gives "value with blanks".
    const struct {
        const char *key;
        bool found;
        const char *value;
    } cases[] = {{"k", true, "first"}, {"lonely", true, "lonely"},
                 {"key", true, "value with blanks"}, {"win", true, "v\r"},
                 {"K", false, "untouched"}, {"missing", false, "untouched"}};
    for (const auto &c : cases) {
        // The marker is set again for each case; without it, a failed lookup that cleared the
        // string could not be told from one that left it alone.
        std::string v = "untouched";
        EXPECT_EQ(c.found, getRegValueIn(f, c.key, v)) << c.key;
        EXPECT_EQ(c.value, v) << c.key;
    }
    // Setting a duplicated key drops every line of it: the value set is the one read back.
    setRegValueIn(f, "k", "third");
    // The file held "k first" and "k second". Had the update replaced only one of them, the other
    // could still be the line that is read.
    std::string v;
    EXPECT_TRUE(getRegValueIn(f, "k", v));
    EXPECT_EQ("third", v);

    std::string none = "untouched";
    // An absent file is reported like an absent key: false, with the output untouched.
    EXPECT_FALSE(getRegValueIn(t.file("absent"), "k", none));
    EXPECT_EQ("untouched", none);
}

// Each thread sets its own key, but all share one file whose other pairs must survive every
// update. Two updates that both read the old contents would drop one thread's key when the later
// one is written.
TEST(StateFile, ConcurrentSettersLoseNothing)
{
    test_files::TempDir t;
    std::string f = t.file("plugin-palis.conf");
    std::vector<std::thread> threads;
    // f is shared by reference and outlives the threads; i is copied because the loop goes on
    // changing it while they run.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&f, i] {
            for (int n = 0; n < 100; ++n)
                setRegValueIn(f, "key" + std::to_string(i), std::to_string(n));
        });
    // All writers must be done before the file is read, and before f and the directory go out of
    // scope.
    for (auto &th : threads) th.join();
    for (int i = 0; i < 8; ++i) {
        std::string v;
        EXPECT_TRUE(getRegValueIn(f, "key" + std::to_string(i), v)) << i;
        // Each thread writes 0 to 99 in order, so anything but 99 means that a later update was
        // lost.
        EXPECT_EQ("99", v);
    }
    // 800 updates must leave exactly eight pairs; a larger count would mean that old lines of a
    // key were kept.
    cSimpleConfig all(' ', f);
    ASSERT_TRUE(all.read_config());
    EXPECT_EQ(8u, all.pairs().size());
}

TEST(StateFile, UnreadableFileStaysByteForByte)
{
    test_files::TempDir t;
    // With a writable directory, replacing the file by a rename would be possible, so only the
    // setter's own refusal protects the contents.
    chmod(t.path().c_str(), 0777); // the directory itself stays writable
    std::string f = t.file("plugin-palis.conf");
    const std::string content = "gui_date 2010_q3_eu0\nlast_product_state running\n";
    test_files::write_file(f, content);
    chmod(f.c_str(), 0);
    // As root every file is readable: the update then runs as an unprivileged user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because a process that has given up root may no longer
        // change it. Exit status 2 marks a failed change of user, 3 a setter that claimed success,
        // and 0 the expected refusal. Leaving with _exit keeps the child from running the
        // destructor of t, which would delete the parent's directory.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        // The key was not stored: the caller is told so.
        _exit(setRegValueIn(f, "plugin_date", "2010_q3_eu0") ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    // Mode 0 would also keep a parent that is not root from reading the file back.
    chmod(f.c_str(), 0600);
    EXPECT_EQ(content, test_files::read_file(f));
}

TEST(StateFile, UpdateThatCannotBeWrittenIsReported)
{
    test_files::TempDir t;
    // A missing directory, and a directory standing under the file's name.
    std::string missing = t.file("no-dir/plugin-palis.conf");
    // The setter must neither create the directory nor report success.
    EXPECT_FALSE(setRegValueIn(missing, "a", "b"));
    EXPECT_FALSE(cSimpleFile::exists(missing));
    std::string blocked = t.file("plugin-palis.conf");
    ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));
    EXPECT_FALSE(setRegValueIn(blocked, "a", "b"));
    // Only the blocking directory and the lock file remain: the failed update leaves the lock file
    // but no temporary file.
    EXPECT_EQ((std::vector<std::string>{"plugin-palis.conf", "plugin-palis.conf.lock"}),
              names_in(t.path()));
}

// Only names made of this file's name, ".tmp." and a suffix are removed. The ".orig" file and
// another file's temporary file look similar and must stay.
TEST(StateFile, TemporaryFilesOfAKilledWriterAreRemoved)
{
    test_files::TempDir t;
    std::string f = t.file("plugin-palis.conf");
    test_files::write_file(f, "a 1\n");
    // What a writer killed between creating its temporary file and the rename leaves.
    for (const char *name : {"plugin-palis.conf.tmp.4242.0", "plugin-palis.conf.tmp.1.17"})
        test_files::write_file(t.file(name), "a 1\nb half");
    test_files::write_file(t.file("plugin-palis.conf.orig"), "kept\n");
    test_files::write_file(t.file("other.conf.tmp.1.0"), "kept\n");
    EXPECT_TRUE(setRegValueIn(f, "b", "2"));
    // The "b half" of the abandoned files must not reach the result; b comes from this update
    // alone.
    EXPECT_EQ("a 1\nb 2\n", test_files::read_file(f));
    EXPECT_EQ((std::vector<std::string>{"other.conf.tmp.1.0", "plugin-palis.conf",
                                        "plugin-palis.conf.lock", "plugin-palis.conf.orig"}),
              names_in(t.path()));
}

// Uses the configuration class directly with '=' as separator; a changed key moves to the end here
// too.
TEST(SimpleConfig, RewriteKeepsModeAndLeavesNoTemporaryFile)
{
    test_files::TempDir t;
    std::string f = t.file("setup.inf");
    test_files::write_file(f, "Name=Palisar\nPath=/opt\n");
    // 0640 is neither the 0600 usual for temporary files nor the 0644 of a common umask, so the
    // final check shows that the mode was carried over.
    chmod(f.c_str(), 0640);
    cSimpleConfig config('=', f);
    ASSERT_TRUE(config.read_config());
    config.set_value("Name", "Other");
    ASSERT_TRUE(config.write_config());
    EXPECT_EQ("Path=/opt\nName=Other\n", test_files::read_file(f));
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // ls -A counts hidden names as well, so a count of 1 leaves room for setup.inf alone: no
    // temporary file and no lock file.
    EXPECT_EQ(0, system(("test $(ls -A '" + t.path() + "' | wc -l) -eq 1").c_str()));
}

TEST(SimpleFile, ReadLineDropsCarriageReturnsAndNulBytes)
{
    test_files::TempDir t;
    const struct {
        std::string data;
        // The length 5 is needed because a string built from the bare literal would end at the NUL
        // byte, after "n". A final newline ends a line but does not start another: "\n\nx\n" is
        // three lines.
        std::vector<std::string> lines;
    } cases[] = {{"a\r\nb", {"a", "b"}},
                 {"", {}},
                 {"\n\nx\n", {"", "", "x"}},
                 {std::string("n\0ul\n", 5), {"nul"}}};
    for (const auto &c : cases) {
        std::string f = t.file("lines");
        test_files::write_file(f, c.data);
        cSimpleFile file;
        file.Open(f, "r", 0);
        std::vector<std::string> got;
        // The end of the file must leave the string empty, even when no line was read at all, as
        // with the empty file.
        std::string line = "junk";
        while (file.ReadLine(line)) got.push_back(line);
        EXPECT_EQ("", line);
        EXPECT_EQ(c.lines, got);
    }
}

TEST(SimpleFile, CreatesWithTheMaskModeAndNeverFollowsALink)
{
    test_files::TempDir t;
    // umask can only be read by setting it, so it is put back at once.
    mode_t old = umask(0);
    umask(old);
    const struct {
        mode_t mask, mode;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    // A new file gets 0666 without the mask's bits: mask 027 gives 0640.
    for (const auto &c : cases) {
        std::string f = t.file("out" + std::to_string(c.mask));
        cSimpleFile file;
        file.Open(f, "w", c.mask);
        file.WriteLine("one");
        std::vector<std::string> more{"two", "three"};
        file.WriteLine(&more);
        file.Close();
        struct stat st;
        ASSERT_EQ(0, stat(f.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 0777) << c.mask;
        EXPECT_EQ("one\ntwo\nthree\n", test_files::read_file(f));
    }
    // This call returns the current mask while setting the old one, so the check needs no further
    // restore.
    mode_t now = umask(old);
    EXPECT_EQ(old, now) << "the process umask changed";

    // An existing file keeps its mode; a symbolic link is refused.
    std::string existing = t.file("existing");
    test_files::write_file(existing, "old contents");
    // Applying mask 077 to a new file would give 0600, so finding 0604 afterwards shows that the
    // mode was left alone.
    chmod(existing.c_str(), 0604);
    cSimpleFile w;
    w.Open(existing, "w", 077);
    w.Write("new", 3);
    w.Close();
    struct stat st;
    ASSERT_EQ(0, stat(existing.c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 0777);
    // Nothing of the longer "old contents" may remain behind the three new bytes.
    EXPECT_EQ("new", test_files::read_file(existing));

    std::string link = t.file("link");
    ASSERT_EQ(0, symlink(existing.c_str(), link.c_str()));
    cSimpleFile l;
    try {
        l.Open(link, "w", 0);
        FAIL() << "opened through a link";
    } catch (const Exception &e) {
        EXPECT_EQ("cannot open file " + link, e.what());
    }
    // The refusal has to come before any truncation, so the link's target still holds its text.
    EXPECT_EQ("new", test_files::read_file(existing));
}
