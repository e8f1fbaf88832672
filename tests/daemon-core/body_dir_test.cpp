/* Tests of the per-thread body directories below TemporaryDir. */
#include "daemon/core/body_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config_fixture.h"
#include "daemon/core/config.h"
#include "tests/support/test_files.h"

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
    EXPECT_EQ(body_dir_of_thread(), tmp_) << "after the stop, files go to TemporaryDir itself";

    ASSERT_EQ(unlink(file.c_str()), 0);
    busy.end();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the thread removes its directory when it ends";
}

TEST_F(BodyDirTest, WhereNoDirectoryCanBeMadeTemporaryDirItselfIsTheAnswer)
{
    const std::string missing = dir_.file("missing/");
    ASSERT_EQ(config_set(CONFIG_TEMPORARY_DIR, missing.c_str()), 1);
    EXPECT_EQ(body_dir_of_thread(), missing);
    EXPECT_FALSE(fs::exists(missing));

    /* Once it can, it does. */
    ASSERT_EQ(mkdir(missing.c_str(), 0770), 0);
    const std::string made = body_dir_of_thread();
    EXPECT_EQ(made.rfind(missing + "kspl-dir-", 0), 0u) << made;
}

} // namespace
