/* Tests of the working directories: create, check, switch, fall back, reload, hand over, remove own ones only. */
#include "daemon/core/workdir.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/util.h"
#include "tests/daemon-core/captured_log.h"
#include "tests/daemon-core/config_fixture.h"
#include "tests/support/test_files.h"

namespace {

using test_files::mode_of;
using test_files::StderrCapture;
using test_files::TempDir;

// lstat does not follow links, so a symbolic link to a directory counts as no directory here, and
// neither does a missing path. The tests that expect a directory to stay therefore mean a real one
// under exactly that name.
bool is_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* English catalogue and a logger that writes everything into a private log file. */
class WorkdirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests compare messages word for word, so the locale is fixed before the catalogue
        // and the system error texts are loaded.
        setenv("LC_ALL", "C", 1);
        ASSERT_EQ(msg_catalogue_load(), 0);
        ASSERT_EQ(util_strerror_cache_init(), 0);
        log_.reset(new CapturedLog(logdir_.file("test.log")));
    }
    // The objects behind workdir_temporary() and workdir_quarantine() are shared ones, so tests
    // that fetch them leave the freeing to this method. It runs after every test, also after those
    // that never fetched one.
    void TearDown() override
    {
        workdir_temporary_free();
        workdir_cache_free();
        workdir_quarantine_free();
        config_free();
        log_.reset();
        util_strerror_cache_free();
        msg_catalogue_close();
    }

    /* Log lines since the last call, each "LEVEL text". */
    std::vector<std::string> logged() { return log_->texts(); }

    // Each call truncates and rewrites the same file, so an option missing from body is gone from
    // the configuration after the load. That is how the reload test takes a setting away.
    void load_config(const std::string &body)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before config_load reads it.
        std::ofstream(conf_) << "TemporaryDir " << dir_.path() << "/\n" << body;
        // A failing ASSERT_EQ returns from this helper alone; the calling test goes on with its
        // next line.
        ASSERT_EQ(config_load(conf_.c_str(), no_errors), 0);
    }

    TempDir dir_;
    // The log and the configuration file are kept apart from dir_, which itself serves as the
    // configured TemporaryDir.
    TempDir logdir_;
    std::unique_ptr<CapturedLog> log_;
    // Initialised from logdir_, so it has to stay declared after it: members are built in the
    // order of declaration.
    std::string conf_ = logdir_.file("kspalisar.conf");
};

} // namespace

TEST_F(WorkdirTest, EnsureCreatesMissingDirectoryOnce)
{
    std::string path = dir_.file("tmp");
    Workdir *w = workdir_new(CONFIG_TEMPORARY_DIR, path.c_str());
    // Under this umask a plain mkdir with 0770 would give 0700, so the 0770 expected below needs
    // the mode to be set separately. The umask belongs to the whole process and is put back at
    // once.
    mode_t old = umask(077);
    EXPECT_EQ(workdir_ensure(w), WORKDIR_OK);
    umask(old);
    EXPECT_TRUE(is_dir(path));
    EXPECT_EQ(mode_of(path), 0770) << "mode is set exactly, whatever the umask";
    EXPECT_EQ(w->created, 1);
    EXPECT_EQ(logged(), std::vector<std::string>{"DEBUG temporary directory " + path + " created"});

    // The earlier logged() call consumed the creation line, so an empty result now proves that a
    // second ensure finds the directory and says nothing.
    EXPECT_EQ(workdir_ensure(w), WORKDIR_OK);
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(workdir_check(w), WORKDIR_OK);
    workdir_free(w);
}

TEST_F(WorkdirTest, EnsureOnPlainFileReportsNotADirectory)
{
    // The option chooses the end of the message: a temporary directory has no consequence to name,
    // while the cache and quarantine ones say what will not happen to the files.
    const struct {
        int option;
        const char *text;
    } cases[] = {
        {CONFIG_TEMPORARY_DIR, "WARNING: {} does already exist but does not seem to be a directory"},
        {CONFIG_CACHE_DIR, "WARNING: {} does already exist but does not seem to be a directory, "
                           "files in question will not be cached"},
        {CONFIG_MOVE_CONCERNING_FILES_TO,
         "WARNING: {} does already exist but does not seem to be a directory, files in "
         "question will not be quarantined"},
    };
    std::string path = dir_.file("plain");
    std::ofstream(path) << "x";
    for (const auto &c : cases) {
        std::string text = c.text;
        text.replace(text.find("{}"), 2, path);
        Workdir *w = workdir_new(c.option, path.c_str());
        std::string err;
        {
            StderrCapture cap;
            // Ensure reports the plain file but still returns WORKDIR_OK. The return value alone
            // does not tell a caller that the directory is usable; workdir_check does, with
            // WORKDIR_NOT_A_DIR.
            EXPECT_EQ(workdir_ensure(w), WORKDIR_OK);
            err = cap.text();
        }
        EXPECT_EQ(err, text + "\n");
        // The first WARNING is the level added by the log reader and the second belongs to the
        // message, so the line reads "WARNING WARNING: <path> does already exist ...".
        EXPECT_EQ(logged(), std::vector<std::string>{"WARNING " + text});
        {
            StderrCapture cap;
            EXPECT_EQ(workdir_check(w), WORKDIR_NOT_A_DIR);
        }
        // Drops what workdir_check logged, so that the next case compares its own lines only.
        logged();
        EXPECT_EQ(w->created, 0);
        workdir_free(w);
    }
}

TEST_F(WorkdirTest, EnsureWithoutParentFails)
{
    // The parent "no" does not exist either. Just the last path component is ever created, so the
    // attempt ends with error 2, which the log line below quotes.
    std::string path = dir_.file("no/parent");
    Workdir *w = workdir_new(CONFIG_CACHE_DIR, path.c_str());
    std::string err;
    {
        StderrCapture cap;
        EXPECT_EQ(workdir_ensure(w), WORKDIR_NOT_CREATED);
        err = cap.text();
    }
    // The terminal gets the short form with its own "WARNING: " prefix; the error number and the
    // consequence for the files go to the log alone.
    EXPECT_EQ(err, "WARNING: could not create cache directory " + path + "\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"WARNING could not create cache directory " +
                                                 path +
                                                 " (2 \"No such file or directory\"), "
                                                 "concerning files will not be cached"});
    EXPECT_EQ(w->created, 0);
    workdir_free(w);
}

TEST_F(WorkdirTest, CheckResults)
{
    std::string path = dir_.file("d");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // A null path stands for a directory that is not configured. workdir_check rejects it as a bad
    // argument, while workdir_ensure and workdir_check_access find nothing to do and return
    // WORKDIR_OK.
    Workdir *none = workdir_new(CONFIG_TEMPORARY_DIR, nullptr);
    Workdir *missing = workdir_new(CONFIG_TEMPORARY_DIR, dir_.file("missing").c_str());
    Workdir *present = workdir_new(CONFIG_TEMPORARY_DIR, path.c_str());
    EXPECT_EQ(workdir_check(nullptr), WORKDIR_BAD_ARG);
    EXPECT_EQ(workdir_check(none), WORKDIR_BAD_ARG);
    EXPECT_EQ(workdir_check(missing), WORKDIR_MISSING);
    EXPECT_EQ(workdir_check(present), WORKDIR_OK);
    EXPECT_EQ(workdir_check_access(none), WORKDIR_OK);
    EXPECT_EQ(workdir_check_access(present), WORKDIR_OK);
    // The access check has one failure result: a missing directory and a plain file both give
    // WORKDIR_NO_WRITE, whereas workdir_check tells a missing one apart.
    EXPECT_EQ(workdir_check_access(missing), WORKDIR_NO_WRITE);
    /* A file that the caller could write and execute is still no directory. */
    std::string file = dir_.file("f");
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0755)), 0);
    Workdir *not_dir = workdir_new(CONFIG_TEMPORARY_DIR, file.c_str());
    EXPECT_EQ(workdir_check_access(not_dir), WORKDIR_NO_WRITE);
    workdir_free(not_dir);
    EXPECT_EQ(workdir_ensure(none), WORKDIR_OK);
    EXPECT_TRUE(logged().empty());
    // Root may write whatever the mode bits say, so the refusal can be provoked under an ordinary
    // user only.
    if (geteuid() != 0) {
        chmod(path.c_str(), 0500);
        StderrCapture cap;
        EXPECT_EQ(workdir_check(present), WORKDIR_NO_WRITE);
        EXPECT_NE(cap.text().find("WARNING: unable to write to temporary directory"),
                  std::string::npos);
        chmod(path.c_str(), 0700);
    }
    workdir_free(none);
    workdir_free(missing);
    workdir_free(present);
}

TEST_F(WorkdirTest, RemovesOnlyOwnEmptyDirectory)
{
    /* created by this run and empty: removed */
    std::string own = dir_.file("own");
    Workdir *w = workdir_new(CONFIG_TEMPORARY_DIR, own.c_str());
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    EXPECT_EQ(workdir_remove(w), WORKDIR_OK);
    EXPECT_FALSE(is_dir(own));
    workdir_free(w);

    /* created by this run but holding a file: kept and reported */
    w = workdir_new(CONFIG_MOVE_CONCERNING_FILES_TO, own.c_str());
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    std::ofstream(own + "/INDEX") << "x";
    logged();
    std::string err;
    {
        StderrCapture cap;
        EXPECT_EQ(workdir_remove(w), WORKDIR_NOT_DELETED);
        err = cap.text();
    }
    std::string text = "quarantine directory " + own + " could not be deleted, you may delete it manually";
    EXPECT_EQ(err, text + "\n");
    EXPECT_EQ(logged(), std::vector<std::string>{"INFO " + text});
    EXPECT_TRUE(is_dir(own));
    workdir_free(w);

    /* existed before: never removed */
    std::string theirs = dir_.file("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    w = workdir_new(CONFIG_TEMPORARY_DIR, theirs.c_str());
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    EXPECT_EQ(w->created, 0);
    // Leaving a foreign directory alone counts as success. It is empty, so the created mark of 0
    // is what protects it, not a failing rmdir.
    EXPECT_EQ(workdir_remove(w), WORKDIR_OK);
    EXPECT_TRUE(is_dir(theirs));
    workdir_free(w);

    /* created by this run, then replaced by someone else's directory: kept */
    std::string swapped = dir_.file("swapped");
    w = workdir_new(CONFIG_TEMPORARY_DIR, swapped.c_str());
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    /* The original is moved aside, not removed, so its inode cannot be reused by the
     * directory that takes its place. */
    std::string moved = dir_.file("moved");
    ASSERT_EQ(rename(swapped.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(swapped.c_str(), 0700), 0);
    // The object still has its created mark and the directory now at the path is empty, so neither
    // of these would stop the removal. Only the identity of the directory made earlier, compared
    // with the one found now, can.
    EXPECT_EQ(workdir_remove(w), WORKDIR_OK);
    EXPECT_TRUE(is_dir(swapped)) << "a directory this run did not create stays";

    EXPECT_EQ(workdir_remove(nullptr), WORKDIR_BAD_ARG);
    workdir_free(w);
}

/* A TemporaryDir this run made and left on a change while something (body directories of
 * running sessions) is still in it: kept without a report, removed once empty, never
 * once a change went back to it, and reported at the final attempt when never emptied.
 * A quarantine directory left that way is reported at once and kept. */
TEST_F(WorkdirTest, OldTemporaryDirGoesOnceEmpty)
{
    const struct {
        const char *name;
        int option;
        bool back;          /* a second change returns to the old directory */
        bool emptied;       /* its content goes before the attempts */
        bool reported_now;  /* reported as not deleted at the change */
        bool gone_after;    /* removed by workdir_remove_retired(0) */
    } cases[] = {
        {"emptied", CONFIG_TEMPORARY_DIR, false, true, false, true},
        {"never-emptied", CONFIG_TEMPORARY_DIR, false, false, false, false},
        {"back-again", CONFIG_TEMPORARY_DIR, true, true, false, false},
        {"quarantine", CONFIG_MOVE_CONCERNING_FILES_TO, false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = dir_.file(std::string(c.name) + "-a");
        std::string b = dir_.file(std::string(c.name) + "-b");
        std::string inner = a + "/kspl-dir-abcdef";
        Workdir *w = workdir_new(c.option, a.c_str());
        ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
        // The inner directory keeps a from being removed at the change, as rmdir refuses a
        // directory that is not empty.
        ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
        logged();
        std::string err;
        {
            StderrCapture cap;
            EXPECT_EQ(workdir_change(w, b.c_str()), WORKDIR_OK);
            if (c.back) {
                // Going back finds a already there, yet the object must count it as its own again
                // and drop it from the retired ones. Otherwise the attempts below would delete the
                // directory in use, since it is empty by then.
                EXPECT_EQ(workdir_change(w, a.c_str()), WORKDIR_OK);
            }
            err = cap.text();
        }
        EXPECT_EQ(err.find("could not be deleted") != std::string::npos, c.reported_now) << err;
        EXPECT_TRUE(is_dir(a));
        if (c.emptied) {
            ASSERT_EQ(rmdir(inner.c_str()), 0);
        }
        // With 0 this is a quiet attempt that may be repeated; with 1, below, it is the final one,
        // which reports what it cannot remove.
        workdir_remove_retired(0);
        EXPECT_EQ(!is_dir(a), c.gone_after);
        {
            StderrCapture cap;
            workdir_remove_retired(1);
            err = cap.text();
        }
        // True for "never-emptied" alone: a temporary directory, not returned to and still holding
        // its inner directory, is the one case the final attempt reports.
        const bool left = c.option == CONFIG_TEMPORARY_DIR && !c.back && !c.emptied;
        EXPECT_EQ(err.find("could not be deleted") != std::string::npos, left) << err;
        // Of the four cases only "emptied" has lost a by now. "never-emptied" keeps it through
        // left, "back-again" because it is in use, and "quarantine" because that kind is not tried
        // again, although it is empty.
        EXPECT_EQ(is_dir(a), left || c.back || c.option != CONFIG_TEMPORARY_DIR);
        if (c.back) {
            /* its own again: removed at the stop like any directory this run made */
            EXPECT_EQ(workdir_remove(w), WORKDIR_OK);
            EXPECT_FALSE(is_dir(a));
        }
        // Needed for "never-emptied"; in the other cases the directory is already gone and the
        // failure is ignored.
        rmdir(inner.c_str());
        workdir_free(w);
    }
}

TEST_F(WorkdirTest, ChangeMovesToNewDirectory)
{
    std::string a = dir_.file("a"), b = dir_.file("b");
    Workdir *w = workdir_new(CONFIG_CACHE_DIR, a.c_str());
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    EXPECT_EQ(workdir_change(w, b.c_str()), WORKDIR_OK);
    EXPECT_STREQ(w->path, b.c_str());
    EXPECT_EQ(w->created, 1);
    EXPECT_FALSE(is_dir(a)) << "the old own empty directory goes";
    EXPECT_TRUE(is_dir(b));

    /* the same path again changes nothing */
    EXPECT_EQ(workdir_change(w, b.c_str()), WORKDIR_OK);
    EXPECT_TRUE(is_dir(b));
    EXPECT_EQ(w->created, 1);

    /* an unusable new path leaves the object where it was */
    std::string bad = dir_.file("x/y");
    {
        StderrCapture cap;
        // The parent x is missing, so the new directory cannot be made. The checks after this show
        // that the old one is given up only once the new one is usable: path is still b and b
        // still exists.
        EXPECT_EQ(workdir_change(w, bad.c_str()), WORKDIR_NOT_CREATED);
    }
    EXPECT_STREQ(w->path, b.c_str());
    EXPECT_TRUE(is_dir(b));
    EXPECT_EQ(workdir_change(w, nullptr), WORKDIR_BAD_ARG);
    workdir_free(w);
}

TEST_F(WorkdirTest, FallbackSwitchesAndStoresOption)
{
    std::string fallback = dir_.file("fallback");
    load_config("");
    Workdir *w = workdir_temporary();
    ASSERT_NE(w, nullptr);
    ASSERT_STREQ(w->path, (dir_.path() + "/").c_str());
    // Falling back to the directory already in use would gain nothing, so it has a result of its
    // own instead of WORKDIR_OK.
    EXPECT_EQ(workdir_use_fallback(w, w->path), WORKDIR_SAME_PATH);
    EXPECT_EQ(workdir_use_fallback(w, nullptr), WORKDIR_BAD_ARG);
    logged();
    std::string err;
    {
        StderrCapture cap;
        EXPECT_EQ(workdir_use_fallback(w, fallback.c_str()), WORKDIR_OK);
        err = cap.text();
    }
    EXPECT_EQ(err, "using fallback temporary directory " + fallback + "\n");
    EXPECT_STREQ(w->path, fallback.c_str());
    EXPECT_TRUE(is_dir(fallback));
    // The switch also rewrites the option, so code that asks the configuration instead of the
    // object gets the same path.
    EXPECT_EQ(config_text(CONFIG_TEMPORARY_DIR), fallback);
    {
        StderrCapture cap;
        // A fallback that cannot be created gives WORKDIR_UNUSABLE and leaves the path at the
        // earlier fallback.
        EXPECT_EQ(workdir_use_fallback(w, dir_.file("no/such").c_str()), WORKDIR_UNUSABLE);
    }
    EXPECT_STREQ(w->path, fallback.c_str());
}

TEST_F(WorkdirTest, ReloadKeepsUnchangedAndDropsRemoved)
{
    std::string q = dir_.file("quarantine");
    load_config("MoveConcerningFilesTo " + q + "\n");
    Workdir *w = workdir_quarantine();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    ASSERT_EQ(w->created, 1);

    // The configuration is loaded afresh with the same value, so the reload must compare the text
    // of the paths; a needless change would lose the directory or its created mark.
    load_config("MoveConcerningFilesTo " + q + "\n");
    EXPECT_EQ(workdir_reload(w), WORKDIR_OK);
    EXPECT_TRUE(is_dir(q)) << "unchanged value keeps the own empty directory";
    EXPECT_EQ(w->created, 1);

    // With the option gone, the own empty directory is removed and the object stays alive with a
    // null path and created at 0, ready for a later reload.
    load_config("");
    EXPECT_EQ(workdir_reload(w), WORKDIR_OK);
    EXPECT_FALSE(is_dir(q));
    EXPECT_EQ(w->path, nullptr);
    EXPECT_EQ(w->created, 0);

    std::string q2 = dir_.file("q2");
    load_config("MoveConcerningFilesTo " + q2 + "\n");
    // The reload creates the new directory itself; no workdir_ensure call is needed after it.
    EXPECT_EQ(workdir_reload(w), WORKDIR_OK);
    EXPECT_STREQ(w->path, q2.c_str());
    EXPECT_TRUE(is_dir(q2));
    EXPECT_EQ(workdir_reload(nullptr), WORKDIR_BAD_ARG);
}

TEST_F(WorkdirTest, ChownOnlyOwnDirectories)
{
    std::string theirs = dir_.file("theirs"), own = dir_.file("own");
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    // Giving a file to another user takes root. Root therefore uses 4321 and 4322, which differ
    // from its own ids and make a change visible; any other user hands over to itself, which the
    // system permits.
    long uid = geteuid() == 0 ? 4321 : static_cast<long>(geteuid());
    long gid = geteuid() == 0 ? 4322 : static_cast<long>(getegid());
    Workdir *t = workdir_new(CONFIG_TEMPORARY_DIR, theirs.c_str());
    Workdir *o = workdir_new(CONFIG_TEMPORARY_DIR, own.c_str());
    ASSERT_EQ(workdir_ensure(o), WORKDIR_OK);
    // Object t was never ensured and has no created mark, so the call succeeds without touching
    // the directory.
    EXPECT_EQ(workdir_chown(t, uid, gid), WORKDIR_OK);
    EXPECT_EQ(workdir_chown(o, uid, gid), WORKDIR_OK);
    struct stat st;
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "a directory that existed before keeps its owner";
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(static_cast<long>(st.st_uid), uid);
    EXPECT_EQ(static_cast<long>(st.st_gid), gid);
    // The chown system call reads -1 as "leave this id unchanged" and would succeed, so a negative
    // id has to be refused beforehand.
    EXPECT_EQ(workdir_chown(o, -1, gid), WORKDIR_BAD_ARG);
    EXPECT_EQ(workdir_chown_path(nullptr, 0, 0), WORKDIR_BAD_ARG);
    EXPECT_EQ(workdir_chown_path(dir_.file("missing").c_str(), uid, gid), WORKDIR_NOT_CHOWNED);
    /* A file is handed over; a link planted under the name is not followed to its target. */
    const std::string file = dir_.file("storage.dat");
    const std::string target = dir_.file("target");
    const std::string link = dir_.file("urlcheck.dat");
    ASSERT_EQ(close(open(file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(close(open(target.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The path variant knows no created mark: it hands over whatever file it is given, here one
    // the test made itself.
    EXPECT_EQ(workdir_chown_path(file.c_str(), uid, gid), WORKDIR_OK);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<long>(st.st_uid), uid);
    EXPECT_EQ(workdir_chown_path(link.c_str(), uid, gid), WORKDIR_NOT_CHOWNED);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "the link's target keeps its owner";
    workdir_free(t);
    workdir_free(o);
}

TEST_F(WorkdirTest, PathJoin)
{
    // A path with and one without a final slash must give the same result, with exactly one slash
    // before the name.
    Workdir *slash = workdir_new(CONFIG_TEMPORARY_DIR, "/var/tmp/");
    Workdir *plain = workdir_new(CONFIG_TEMPORARY_DIR, "/var/tmp");
    Workdir *none = workdir_new(CONFIG_TEMPORARY_DIR, nullptr);
    const struct {
        Workdir *w;
        const char *name;
        const char *joined;
    } cases[] = {
        {slash, "kspl_1", "/var/tmp/kspl_1"},
        {plain, "kspl_1", "/var/tmp/kspl_1"},
        {none, "kspl_1", "kspl_1"},
        {plain, nullptr, nullptr},
        {nullptr, "x", nullptr},
    };
    for (const auto &c : cases) {
        // The result is a string of its own that the caller frees. It is null when the object or
        // the name is null, and free accepts that.
        char *j = workdir_path_join(c.w, c.name);
        if (c.joined == nullptr)
            EXPECT_EQ(j, nullptr);
        else
            EXPECT_STREQ(j, c.joined);
        free(j);
    }
    workdir_free(slash);
    workdir_free(plain);
    workdir_free(none);
}

// Three threads join paths while the main thread keeps switching. Each result must be wholly a or
// wholly b, never a mixture and never text that a switch has already freed.
TEST_F(WorkdirTest, ReadersSeeWholePathsWhileSwitching)
{
    std::string a = dir_.file("a"), b = dir_.file("b");
    Workdir *w = workdir_new(CONFIG_TEMPORARY_DIR, a.c_str());
    ASSERT_EQ(workdir_ensure(w), WORKDIR_OK);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                char *p = workdir_path_join(w, "f");
                // A null result becomes an empty string, which matches neither path and so fails
                // the check below.
                std::string s = p != nullptr ? p : "";
                free(p);
                EXPECT_TRUE(s == a + "/f" || s == b + "/f") << s;
                reads++;
            }
        });
    }
    // Even rounds go to b and odd ones to a, so every call is a real change that makes one
    // directory and removes the other; round 199 ends at a.
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(workdir_change(w, (i % 2 == 0 ? b : a).c_str()), WORKDIR_OK);
    // The switching may be over before the readers have really started, so the test waits for 100
    // reads in total before stopping them.
    while (reads.load() < 100)
        std::this_thread::yield();
    stop = true;
    // The readers use w until they end, so all of them are joined before it is freed.
    for (auto &t : readers)
        t.join();
    workdir_free(w);
}
