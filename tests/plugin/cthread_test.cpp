// Threads and locks of the plug-in: results and kept exceptions, stop and wait, groups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "plugin/cthread.h"

namespace {

class Body : public cThread {
public:
    explicit Body(int mode) : cThread("body"), m_mode(mode) {}
    ~Body() override { Stop(-1); }
    int Run() override
    {
        switch (m_mode) {
        case 0: return 5;
        case 1: throw Exception("kept", 0);
        case 2: throw std::runtime_error("standard");
        case 3: throw 42;
        default:
            while (!CheckStop()) usleep(1000);
            return 7;
        }
    }

private:
    int m_mode;
};

TEST(CThread, ResultsAndKeptExceptions)
{
    const struct {
        int mode, result;
        const char *kept;
    } cases[] = {{0, 5, nullptr}, {1, 0, "kept"}, {2, -1, "standard"}, {3, -1, "Unknown Exception"}};
    for (const auto &c : cases) {
        Body b(c.mode);
        b.Start();
        EXPECT_TRUE(b.Wait(-1));
        EXPECT_FALSE(b.IsRunning());
        EXPECT_EQ(c.result, b.GetResult()) << c.mode;
        if (c.kept) {
            ASSERT_NE(nullptr, b.GetException());
            EXPECT_STREQ(c.kept, b.GetException()->what());
        } else {
            EXPECT_EQ(nullptr, b.GetException());
        }
        EXPECT_TRUE(b.Wait(-1)); // nothing left to join
    }
}

TEST(CThread, StopEndsABodyAndJoinsOnce)
{
    Body never(4);
    EXPECT_TRUE(never.Stop(-1));
    EXPECT_TRUE(never.Kill());

    Body b(4);
    b.Start();
    EXPECT_TRUE(b.IsRunning());
    EXPECT_TRUE(b.Stop(-1));
    EXPECT_FALSE(b.IsRunning());
    EXPECT_EQ(7, b.GetResult());
    EXPECT_TRUE(b.Stop(-1));
}

TEST(CThread, DestructorJoinsAFinishedBody)
{
    Body *b = new Body(0);
    b->Start();
    usleep(20000);
    delete b; // joins; a leak or double join shows under the sanitizers
}

TEST(CThread, RecursiveLockAndGroups)
{
    CriticalSection cs;
    {
        AutoLock a(cs);
        AutoLock again(cs); // the holder may lock again
    }
    cThreadGroup g;
    Body x(4), y(4);
    g.AddThread(&x);
    g.AddThread(&y);
    g.AddThread(&x);
    g.RemoveThread(&x);
    ASSERT_EQ(2u, g.Threads().size());
    EXPECT_EQ(&y, g.Threads()[0]);
    EXPECT_EQ(&x, g.Threads()[1]);
    x.Start();
    y.Start();
    g.StopAllThreads(1000);
    EXPECT_FALSE(x.IsRunning());
    EXPECT_FALSE(y.IsRunning());
}

} // namespace
