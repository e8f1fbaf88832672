/* Tests of the generic slot pool with counting callbacks: filling, partial pools, growing,
 * taking and giving back values, handing values to waiting threads in order, and
 * destruction. */
#include "scanner/slot_pool.h"
#include "support/ksutil.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

/* The fake resource: values are the integers 1, 2, 3, ... in the order made. create
 * answers fail_code at the fail_at-th call (counting from 0). */
struct Fake {
    int made = 0;
    int calls = 0;
    int fail_at = -1;
    int fail_code = 0;
    int lock_inits = 0;
    int lock_destroys = 0;
    int locked = 0;
    std::vector<long> destroyed;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::function<void()> making; /* called by create before it makes a value */
};

Fake *g_fake = nullptr;

int fake_create(void **value)
{
    int call = g_fake->calls++;
    if (g_fake->making)
        g_fake->making();
    if (call == g_fake->fail_at)
        return g_fake->fail_code;
    *value = reinterpret_cast<void *>(long(++g_fake->made));
    return 0;
}
void fake_destroy(void *value)
{
    g_fake->destroyed.push_back(reinterpret_cast<long>(value));
}
void fake_lock()
{
    pthread_mutex_lock(&g_fake->mutex);
    g_fake->locked++;
}
void fake_unlock()
{
    pthread_mutex_unlock(&g_fake->mutex);
}
int fake_lock_init()
{
    g_fake->lock_inits++;
    return 0;
}
void fake_lock_destroy()
{
    g_fake->lock_destroys++;
}

const SlotPoolOps FAKE_OPS = {fake_create, fake_destroy,  fake_lock,
                              fake_unlock, fake_lock_init, fake_lock_destroy};

class SlotPoolTest : public ::testing::Test {
protected:
    Fake fake;
    SlotPool *pool = nullptr;
    void SetUp() override { g_fake = &fake; }
    void TearDown() override
    {
        if (pool != nullptr)
            slot_pool_destroy(&pool);
        g_fake = nullptr;
    }
};

TEST_F(SlotPoolTest, CreationFillsEverySlotOrKeepsWhatTheResourceAllowed)
{
    const struct {
        int count, fail_at, fail_code;
        int rc, size;
        size_t destroyed; /* values undone by a failed creation */
    } cases[] = {
        {3, -1, 0, 0, 3, 0},
        /* The resource takes no more after 2: a smaller pool. */
        {5, 2, SLOT_POOL_UNAVAILABLE, 0, 2, 0},
        /* Not even the first: no pool. */
        {5, 0, SLOT_POOL_UNAVAILABLE, SLOT_POOL_UNAVAILABLE, 0, 0},
        /* Any other failure undoes the values made before it. */
        {5, 3, SLOT_POOL_NO_MEMORY, SLOT_POOL_NO_MEMORY, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " fail_at " << c.fail_at);
        fake = Fake();
        fake.fail_at = c.fail_at;
        fake.fail_code = c.fail_code;
        SlotPool *p = nullptr;
        EXPECT_EQ(slot_pool_create(&p, c.count, &FAKE_OPS), c.rc);
        EXPECT_EQ(slot_pool_size(p), c.size);
        EXPECT_EQ(fake.destroyed.size(), c.destroyed);
        if (c.rc != 0) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(fake.lock_destroys, 1);
        } else {
            std::set<long> values;
            for (int i = 0; i < slot_pool_size(p); i++) {
                void *v = nullptr;
                ASSERT_EQ(slot_pool_try_acquire(p, &v), 0);
                values.insert(reinterpret_cast<long>(v));
            }
            EXPECT_EQ(values.size(), size_t(c.size)) << "each slot handed out once";
            EXPECT_EQ(slot_pool_destroy(&p), 0);
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(fake.destroyed.size(), size_t(c.size));
        }
    }
}

TEST_F(SlotPoolTest, BadArguments)
{
    void *v = nullptr;
    EXPECT_EQ(slot_pool_create(&pool, 3, nullptr), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_create(&pool, 0, &FAKE_OPS), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_create(nullptr, 3, &FAKE_OPS), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_try_acquire(nullptr, &v), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_release(nullptr, &v), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_destroy(&pool), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_grow(nullptr, 3), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_size(nullptr), 0);
    ASSERT_EQ(slot_pool_create(&pool, 2, &FAKE_OPS), 0);
    EXPECT_EQ(slot_pool_grow(pool, 0), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_try_acquire(pool, nullptr), SLOT_POOL_BAD_ARG);
    EXPECT_EQ(slot_pool_release(pool, nullptr), SLOT_POOL_BAD_ARG);
}

TEST_F(SlotPoolTest, AllBusyUntilAValueComesBack)
{
    ASSERT_EQ(slot_pool_create(&pool, 3, &FAKE_OPS), 0);
    void *taken[3];
    for (auto &t : taken)
        ASSERT_EQ(slot_pool_try_acquire(pool, &t), 0);
    void *v = nullptr;
    EXPECT_EQ(slot_pool_try_acquire(pool, &v), SLOT_POOL_ALL_BUSY);
    /* A value in no slot changes nothing. */
    EXPECT_EQ(slot_pool_release(pool, reinterpret_cast<void *>(999L)), 0);
    EXPECT_EQ(slot_pool_try_acquire(pool, &v), SLOT_POOL_ALL_BUSY);
    EXPECT_EQ(slot_pool_release(pool, taken[1]), 0);
    ASSERT_EQ(slot_pool_try_acquire(pool, &v), 0);
    EXPECT_EQ(v, taken[1]);
}

TEST_F(SlotPoolTest, PoolOfOneAlwaysHandsOutItsOnlyValue)
{
    ASSERT_EQ(slot_pool_create(&pool, 1, &FAKE_OPS), 0);
    for (int i = 0; i < 20; i++) {
        void *v = nullptr;
        ASSERT_EQ(slot_pool_try_acquire(pool, &v), 0);
        EXPECT_EQ(reinterpret_cast<long>(v), 1);
        EXPECT_EQ(slot_pool_release(pool, v), 0);
    }
}

/* Waits (without a time bound of its own) until n threads wait in the pool. */
void await_waiters(SlotPool *pool, int n)
{
    while (slot_pool_waiting(pool) < n)
        usleep(1000);
}

TEST_F(SlotPoolTest, ValueGivenBackGoesToTheWaitersInTheOrderTheyCame)
{
    ASSERT_EQ(slot_pool_create(&pool, 2, &FAKE_OPS), 0);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(slot_pool_try_acquire(pool, &a), 0);
    ASSERT_EQ(slot_pool_try_acquire(pool, &b), 0);

    /* Each waiter records when it was served, in a log shared by all. */
    std::mutex log_lock;
    std::vector<std::pair<int, void *>> served;
    auto waiter = [&](int id) {
        void *v = nullptr;
        int rc = slot_pool_acquire(pool, &v);
        std::lock_guard<std::mutex> hold(log_lock);
        served.emplace_back(rc == 0 ? id : -id, v);
    };
    std::thread first(waiter, 1);
    await_waiters(pool, 1);
    std::thread second(waiter, 2);
    await_waiters(pool, 2);

    /* The value goes straight to the oldest waiter: nobody can take it in between, so
     * the slot never shows as free. */
    ASSERT_EQ(slot_pool_release(pool, b), 0);
    void *v = nullptr;
    EXPECT_EQ(slot_pool_try_acquire(pool, &v), SLOT_POOL_ALL_BUSY);
    first.join();
    EXPECT_EQ(slot_pool_waiting(pool), 1);
    ASSERT_EQ(slot_pool_release(pool, a), 0);
    EXPECT_EQ(slot_pool_try_acquire(pool, &v), SLOT_POOL_ALL_BUSY);
    second.join();
    EXPECT_EQ(slot_pool_waiting(pool), 0);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0], std::make_pair(1, b));
    EXPECT_EQ(served[1], std::make_pair(2, a));

    /* With nobody waiting, a value given back is free again. */
    ASSERT_EQ(slot_pool_release(pool, b), 0);
    ASSERT_EQ(slot_pool_try_acquire(pool, &v), 0);
    EXPECT_EQ(v, b);
}

/* A caller's deadline ends the wait for a busy pool early; a deadline already passed
 * still takes a free slot. */
TEST_F(SlotPoolTest, WaitEndsAtTheCallersDeadline)
{
    ASSERT_EQ(slot_pool_create(&pool, 1, &FAKE_OPS), 0);
    void *a = nullptr;
    ASSERT_EQ(slot_pool_try_acquire(pool, &a), 0);
    void *v = nullptr;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(slot_pool_acquire_by(pool, &v, ksutil_monotonic_ms() + 200, NULL, NULL),
              SLOT_POOL_ALL_BUSY);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    EXPECT_LT(took.count(), SLOT_POOL_WAIT_SECONDS * 1000 / 3);
    EXPECT_EQ(slot_pool_waiting(pool), 0);

    ASSERT_EQ(slot_pool_release(pool, a), 0);
    EXPECT_EQ(slot_pool_acquire_by(pool, &v, ksutil_monotonic_ms() - 1, NULL, NULL), 0);
    EXPECT_EQ(v, a);
}

/* A watch that says nobody waits any more ends the wait at its next question, without a
 * slot and off the queue; one that lets the wait go on leaves it to be served. */
TEST_F(SlotPoolTest, WatchEndsTheWait)
{
    ASSERT_EQ(slot_pool_create(&pool, 1, &FAKE_OPS), 0);
    void *a = nullptr;
    ASSERT_EQ(slot_pool_try_acquire(pool, &a), 0);
    int asked = 0;
    auto gone = [](void *arg) { return ++*static_cast<int *>(arg) >= 2 ? -1 : 0; };
    void *v = nullptr;
    EXPECT_EQ(slot_pool_acquire_by(pool, &v, 0, gone, &asked), SLOT_POOL_ABANDONED);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(slot_pool_waiting(pool), 0);

    auto stays = [](void *) { return 0; };
    void *got = nullptr;
    std::thread waiter([&] { EXPECT_EQ(slot_pool_acquire_by(pool, &got, 0, stays, nullptr), 0); });
    while (slot_pool_waiting(pool) == 0)
        std::this_thread::yield();
    ASSERT_EQ(slot_pool_release(pool, a), 0);
    waiter.join();
    EXPECT_EQ(got, a);
}

TEST_F(SlotPoolTest, GrowingServesTheWaitersFirst)
{
    ASSERT_EQ(slot_pool_create(&pool, 1, &FAKE_OPS), 0);
    void *a = nullptr;
    ASSERT_EQ(slot_pool_try_acquire(pool, &a), 0);
    void *got = nullptr;
    std::thread waiter([&] { EXPECT_EQ(slot_pool_acquire(pool, &got), 0); });
    await_waiters(pool, 1);
    ASSERT_EQ(slot_pool_grow(pool, 3), 0);
    waiter.join();
    EXPECT_EQ(reinterpret_cast<long>(got), 2) << "the first new slot";
    void *v = nullptr;
    ASSERT_EQ(slot_pool_try_acquire(pool, &v), 0);
    EXPECT_EQ(reinterpret_cast<long>(v), 3);
    EXPECT_EQ(slot_pool_try_acquire(pool, &v), SLOT_POOL_ALL_BUSY);
}

TEST_F(SlotPoolTest, UsersAreServedWhileAGrowMakesItsValues)
{
    ASSERT_EQ(slot_pool_create(&pool, 1, &FAKE_OPS), 0);
    /* The new value is made only once a user has taken the pool's value and given it
     * back (or a generous bound has passed). */
    std::mutex m;
    std::condition_variable changed;
    bool making = false, served = false, served_before_made = false;
    fake.making = [&] {
        std::unique_lock<std::mutex> hold(m);
        making = true;
        changed.notify_all();
        served_before_made =
            changed.wait_for(hold, std::chrono::seconds(30), [&] { return served; });
    };
    std::thread user([&] {
        {
            std::unique_lock<std::mutex> hold(m);
            changed.wait(hold, [&] { return making; });
        }
        void *v = nullptr;
        EXPECT_EQ(slot_pool_try_acquire(pool, &v), 0);
        EXPECT_EQ(slot_pool_release(pool, v), 0);
        std::lock_guard<std::mutex> hold(m);
        served = true;
        changed.notify_all();
    });
    EXPECT_EQ(slot_pool_grow(pool, 2), 0);
    user.join();
    EXPECT_TRUE(served_before_made) << "the user waited for the grow";
    EXPECT_EQ(slot_pool_size(pool), 2);
}

TEST_F(SlotPoolTest, GrowAddsSlotsAndNeverShrinks)
{
    ASSERT_EQ(slot_pool_create(&pool, 5, &FAKE_OPS), 0);
    EXPECT_EQ(slot_pool_grow(pool, 3), 0);
    EXPECT_EQ(slot_pool_size(pool), 5);
    EXPECT_EQ(fake.calls, 5);
    EXPECT_EQ(slot_pool_grow(pool, 8), 0);
    EXPECT_EQ(slot_pool_size(pool), 8);
    /* The resource gives out after one more: the pool keeps what it got. */
    fake.fail_at = fake.calls + 1;
    fake.fail_code = SLOT_POOL_UNAVAILABLE;
    EXPECT_EQ(slot_pool_grow(pool, 12), 0);
    EXPECT_EQ(slot_pool_size(pool), 9);
    /* Nothing at all could be added: unchanged. */
    fake.fail_at = fake.calls;
    EXPECT_EQ(slot_pool_grow(pool, 12), 0);
    EXPECT_EQ(slot_pool_size(pool), 9);
    /* Another failure undoes this grow's values only. */
    fake.fail_at = fake.calls + 2;
    fake.fail_code = SLOT_POOL_NO_MEMORY;
    EXPECT_EQ(slot_pool_grow(pool, 15), SLOT_POOL_NO_MEMORY);
    EXPECT_EQ(slot_pool_size(pool), 9);
    EXPECT_EQ(fake.destroyed.size(), 2u);
    /* Every slot that stayed is usable; the destroyed values are not handed out. */
    std::set<long> values;
    for (int i = 0; i < 9; i++) {
        void *v = nullptr;
        ASSERT_EQ(slot_pool_try_acquire(pool, &v), 0);
        values.insert(reinterpret_cast<long>(v));
    }
    EXPECT_EQ(values.size(), 9u);
    for (long d : fake.destroyed)
        EXPECT_EQ(values.count(d), 0u);
}

TEST_F(SlotPoolTest, DestroyDestroysEveryValueAndTheLock)
{
    ASSERT_EQ(slot_pool_create(&pool, 4, &FAKE_OPS), 0);
    void *v = nullptr;
    ASSERT_EQ(slot_pool_try_acquire(pool, &v), 0);
    EXPECT_EQ(slot_pool_destroy(&pool), 0);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(std::set<long>(fake.destroyed.begin(), fake.destroyed.end()),
              (std::set<long>{1, 2, 3, 4}));
    EXPECT_EQ(fake.lock_inits, 1);
    EXPECT_EQ(fake.lock_destroys, 1);
}

} // namespace
