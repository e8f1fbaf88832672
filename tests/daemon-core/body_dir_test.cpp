/* Tests of the per-thread body directories below TemporaryDir. */
#include "daemon/core/body_dir.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "captured_log.h"
#include "config_fixture.h"
#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/util.h"
#include "tests/support/test_files.h"

namespace {

/* While not 0, mkdtemp fails with this errno value: a directory that takes files but
 * no more subdirectories (EMLINK), as no permission or mount can make it for root. */
std::atomic<int> g_mkdtemp_error{0};

} // namespace

extern "C" char *mkdtemp(char *tmpl) noexcept
{
    if (g_mkdtemp_error != 0) {
        errno = g_mkdtemp_error;
        return nullptr;
    }
    using Real = char *(*)(char *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mkdtemp"));
    return real(tmpl);
}

namespace {

namespace fs = std::filesystem;

/* A thread that asks for its body directory, runs `then` and waits for release(). */
class HoldingThread {
public:
    explicit HoldingThread(std::function<void(const std::string &)> then = nullptr)
        : thread_([this, then] {
              std::string dir = body_dir_of_thread();
              if (then)
                  then(dir);
              std::unique_lock<std::mutex> lock(mutex_);
              dir_ = dir;
              asked_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
          })
    {
    }
    ~HoldingThread() { end(); }

    std::string dir()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return asked_; });
        return dir_;
    }

    /* Lets the thread end and waits for it. */
    void end()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string dir_;
    bool asked_ = false;
    bool released_ = false;
    std::thread thread_;
};

class BodyDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        tmp_ = dir_.file("tmp/");
        ASSERT_EQ(mkdir(tmp_.c_str(), 0770), 0);
        std::string conf = dir_.write("kspalisar.conf", "TemporaryDir " + tmp_ + "\n");
        ASSERT_EQ(config_load(conf.c_str(), no_errors), 0);
    }

    void TearDown() override
    {
        config_free();
        body_dirs_prune();
        body_dirs_reopen();
    }

    /* A body directory: "kspl-dir-XXXXXX" directly in the temporary directory, 0700. */
    void expect_body_dir(const std::string &path) const
    {
        EXPECT_EQ(path.rfind(tmp_ + "kspl-dir-", 0), 0u) << path;
        EXPECT_EQ(path.size(), tmp_.size() + strlen(BODY_DIR_TEMPLATE)) << path;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }

    size_t entries() const
    {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(tmp_)) {
            (void)e;
            n++;
        }
        return n;
    }

    test_files::TempDir dir_{"body_dir_test"};
    std::string tmp_;
};

TEST_F(BodyDirTest, RunningThreadsHaveDirectoriesOfTheirOwnThatOutliveThem)
{
    const std::string mine = body_dir_of_thread();
    expect_body_dir(mine);
    EXPECT_EQ(body_dir_of_thread(), mine) << "a thread keeps its directory";

    HoldingThread a, b;
    const std::string in_a = a.dir(), in_b = b.dir();
    expect_body_dir(in_a);
    expect_body_dir(in_b);
    EXPECT_NE(in_a, mine);
    EXPECT_NE(in_b, mine);
    EXPECT_NE(in_a, in_b);
    EXPECT_EQ(entries(), 3u);

    /* An ended thread's directory stays for the next thread: no new one is made. */
    a.end();
    EXPECT_TRUE(fs::is_directory(in_a));
    HoldingThread c;
    EXPECT_EQ(c.dir(), in_a);
    EXPECT_EQ(entries(), 3u);
}

/* A thread keeps its answer while options change around it, and follows TemporaryDir
 * when that changes, prune or no prune. */
TEST_F(BodyDirTest, TheAnswerFollowsTemporaryDirAndNothingElse)
{
    const std::string mine = body_dir_of_thread();
    expect_body_dir(mine);
    int32_t size = 7;
    ASSERT_EQ(config_set(CONFIG_WORKER_POOL_SIZE, &size), 1);
    EXPECT_EQ(body_dir_of_thread(), mine);

    const std::string other = dir_.file("other/");
    ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
    ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, other.c_str()), 1);
    const std::string moved = body_dir_of_thread();
    EXPECT_EQ(moved.rfind(other + "kspl-dir-", 0), 0u) << moved;
    EXPECT_EQ(body_dir_of_thread(), moved);

    ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, tmp_.c_str()), 1);
    EXPECT_EQ(body_dir_of_thread(), mine) << "the directory left behind is taken again";
}

TEST_F(BodyDirTest, AMovedTemporaryDirMovesTheDirectoriesAndPruningEmptiesTheOldOne)
{
    const std::string old_mine = body_dir_of_thread();
    HoldingThread holder;
    const std::string old_held = holder.dir();
    {
        HoldingThread ended;
        ended.dir();
    }
    EXPECT_EQ(entries(), 3u);

    const std::string other = dir_.file("other/");
    ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
    ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, other.c_str()), 1);
    body_dirs_prune();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a body directory kept the old TemporaryDir";

    const std::string moved = body_dir_of_thread();
    EXPECT_EQ(moved.rfind(other + "kspl-dir-", 0), 0u) << moved;
    EXPECT_NE(body_dir_of_thread(), old_mine);
    holder.end();
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(BodyDirTest, StopRemovesTheDirectoriesOnceTheyAreEmpty)
{
    const std::string mine = body_dir_of_thread();
    /* A thread that still holds a body file when the daemon stops. */
    std::string file;
    HoldingThread busy([&file](const std::string &dir) {
        file = dir + "/kspl_AAAAAA";
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    });
    const std::string busy_dir = busy.dir();
    {
        HoldingThread ended; /* its directory waits in the pool */
        ended.dir();
    }
    EXPECT_EQ(entries(), 3u);

    body_dirs_remove();
    EXPECT_EQ(entries(), 1u) << "only the directory that still holds a file stays";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(body_dir_of_thread(), "") << "after the stop no body file is made";
    EXPECT_EQ(body_dir_error(), ENOENT);

    ASSERT_EQ(unlink(file.c_str()), 0);
    busy.end();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the thread removes its directory when it ends";
}

/* A directory removed from outside (a cleaner of TemporaryDir) is never handed out
 * again: a thread that would take it from the pool, or that finds its own gone, gets a
 * new one. */
TEST_F(BodyDirTest, DirectoriesRemovedFromOutsideAreMadeAnew)
{
    std::string pooled;
    {
        HoldingThread ended;
        pooled = ended.dir();
    }
    ASSERT_EQ(rmdir(pooled.c_str()), 0);
    HoldingThread next;
    expect_body_dir(next.dir());

    const std::string mine = body_dir_of_thread();
    EXPECT_EQ(body_dir_lost(mine.c_str()), 0) << "a directory still there is kept";
    ASSERT_EQ(rmdir(mine.c_str()), 0);
    EXPECT_EQ(body_dir_lost(mine.c_str()), 1);
    const std::string made = body_dir_of_thread();
    EXPECT_NE(made, mine);
    expect_body_dir(made);
}

/* Where no directory can be made below TemporaryDir there is no answer, and a body
 * beyond MemoryCacheSize fails with a logged error instead of landing in TemporaryDir
 * itself, where nothing locks it and no later daemon sweeps it. The failure to make the
 * directory is logged once, and once it can be made it is. */
TEST_F(BodyDirTest, WhereNoDirectoryCanBeMadeThereIsNoAnswerAndNoBodyFile)
{
    util_strerror_cache_init();
    const struct {
        const char *name;
        bool missing; /* TemporaryDir does not exist */
        int refused;  /* else mkdtemp fails with this */
        int error;    /* what body_dir_error says */
    } cases[] = {
        {"missing", true, 0, ENOENT},
        {"takes no directory", false, EMLINK, EMLINK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = dir_.file(std::string(c.name) + "/");
        if (!c.missing) {
            ASSERT_EQ(mkdir(parent.c_str(), 0770), 0);
        }
        ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, parent.c_str()), 1);
        uint64_t limit = 10;
        ASSERT_EQ(config_set(CONFIG_MEMORY_CACHE_SIZE, &limit), 1);
        CapturedLog log;
        g_mkdtemp_error = c.refused;
        for (int body = 0; body < 2; body++) {
            EXPECT_EQ(body_dir_of_thread(), "");
            EXPECT_EQ(body_dir_error(), c.error);
            BodyStore *store = body_store_new(BODY_STORE_RESPONSE);
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(body_store_set(store, "more than ten bytes", 19, 0), -1);
            EXPECT_EQ(body_store_in_file(store), 0);
            body_store_free(store);
        }
        g_mkdtemp_error = 0;
        int warned = 0, failed = 0;
        const std::string not_made = "WARNING: could not create temporary directory " +
                                     parent + BODY_DIR_TEMPLATE + " (" + std::to_string(c.error);
        for (const LoggedLine &l : log.lines()) {
            warned += l.level == "WARNING" && l.text.rfind(not_made, 0) == 0;
            failed += l.level == "ERROR" &&
                      l.text.rfind("failed to get temporary file name for HTTP body (" +
                                       std::to_string(c.error), 0) == 0;
        }
        EXPECT_EQ(warned, 1);
        EXPECT_EQ(failed, 2);
        if (c.missing) {
            EXPECT_FALSE(fs::exists(parent));
            ASSERT_EQ(mkdir(parent.c_str(), 0770), 0);
        } else {
            EXPECT_TRUE(fs::is_empty(parent)) << "a body file was made in TemporaryDir itself";
        }
        const std::string made = body_dir_of_thread();
        EXPECT_EQ(made.rfind(parent + "kspl-dir-", 0), 0u) << made;
        EXPECT_EQ(body_dir_error(), 0);
    }
    util_strerror_cache_free();
}

} // namespace
