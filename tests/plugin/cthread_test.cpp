// Threads and locks of the plug-in: results and kept exceptions, stop and wait, groups.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

/* What a finishing body's thread has reached, under one lock: its end (the body returned and
 * the thread is about to exit), the test's release, and its exit. */
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false, released = false, exited = false;
};

/* The body returns 5 at once. Its thread's last act (a thread-local destructor, run after
 * the body and the thread's own bookkeeping) reports the end, then holds the thread until
 * the test releases it, so only a join can make the thread's exit visible before the
 * destructor returns. The destructor is cThread's own: this class adds no Stop. */
class Finisher : public cThread {
public:
    explicit Finisher(Gate &gate) : cThread("finisher"), m_gate(gate) {}
    int Run() override
    {
        thread_local struct AtExit {
            Gate *gate = nullptr;
            ~AtExit()
            {
                std::unique_lock<std::mutex> hold(gate->lock);
                gate->ended = true;
                gate->changed.notify_all();
                gate->changed.wait(hold, [this] { return gate->released; });
                gate->exited = true;
            }
        } at_exit;
        at_exit.gate = &m_gate;
        return 5;
    }

private:
    Gate &m_gate;
};

TEST(CThread, DestructorJoinsAFinishedBody)
{
    Gate gate;
    Finisher *b = new Finisher(gate);
    b->Start();
    {
        std::unique_lock<std::mutex> hold(gate.lock);
        gate.changed.wait(hold, [&] { return gate.ended; });
    }
    EXPECT_FALSE(b->IsRunning());
    EXPECT_EQ(5, b->GetResult());
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.released = true;
        gate.changed.notify_all();
    }
    delete b;
    std::lock_guard<std::mutex> hold(gate.lock);
    EXPECT_TRUE(gate.exited); // the destructor returned only after the thread had ended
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
