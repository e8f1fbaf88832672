/* Generic slot pool: fixed slots of values handed out one user at a time under the pool's lock. */
#include "scanner/slot_pool.h"
#include "daemon/core/mutex.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

namespace {

/* The start of a slot search: a per-thread generator, so that threads spread over the
 * slots without sharing the process-wide one (rand takes a lock of its own). */
unsigned int draw_start()
{
    thread_local unsigned int state = 0;
    if (state == 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        state = (unsigned int)now.tv_nsec ^ (unsigned int)(uintptr_t)&state;
        if (state == 0)
            state = 1;
    }
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

/* Holds the pool's lock for a scope. */
struct PoolLock {
    explicit PoolLock(const SlotPoolOps *ops) : ops_(ops) { ops_->lock(); }
    ~PoolLock() { ops_->unlock(); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    const SlotPoolOps *ops_;
};

/* Takes a free slot, searching from slot draw % count; the pool's lock is held.
 * 0 with *value set, or SLOT_POOL_ALL_BUSY. */
int take_free(SlotPool *pool, unsigned int draw, void **value)
{
    int count = pool->count;
    int start = (int)(draw % (unsigned int)count);
    for (int n = 0; n < count; n++) {
        int i = (start + n) % count;
        if (!pool->slots[i].in_use) {
            pool->slots[i].in_use = 1;
            *value = pool->slots[i].value;
            return 0;
        }
    }
    return SLOT_POOL_ALL_BUSY;
}

} // namespace

struct SlotPoolWaiter {
    SlotPoolWaiter *prev;
    SlotPoolWaiter *next;
    pthread_cond_t wake;
    void *value;   /* the value handed over */
    int served;    /* 1 once a value was handed over */
};

namespace {

void unlink_waiter(SlotPool *pool, SlotPoolWaiter *w)
{
    if (w->prev != NULL)
        w->prev->next = w->next;
    else
        pool->first_waiter = w->next;
    if (w->next != NULL)
        w->next->prev = w->prev;
    else
        pool->last_waiter = w->prev;
    w->prev = w->next = NULL;
    pool->waiting--;
}

/* Gives slot i to the longest-waiting thread, or marks it free when none waits. The
 * pool's lock is held. */
void hand_over(SlotPool *pool, int i)
{
    pthread_mutex_lock(&pool->wait_lock);
    SlotPoolWaiter *w = pool->first_waiter;
    if (w != NULL) {
        unlink_waiter(pool, w);
        pool->slots[i].in_use = 1;
        w->value = pool->slots[i].value;
        w->served = 1;
        pthread_cond_signal(&w->wake);
    } else {
        pool->slots[i].in_use = 0;
    }
    pthread_mutex_unlock(&pool->wait_lock);
}

} // namespace

int slot_pool_fill(SlotPool *pool, int from, int to)
{
    if (pool == NULL || pool->ops == NULL)
        return SLOT_POOL_BAD_ARG;
    pool->count = to;
    for (int i = from; i < to; i++) {
        pool->slots[i].value = NULL;
        pool->slots[i].in_use = 0;
    }
    for (int i = from; i < to; i++) {
        int rc = pool->ops->create(&pool->slots[i].value);
        if (rc == 0)
            continue;
        pool->slots[i].value = NULL;
        if (rc == SLOT_POOL_UNAVAILABLE) {
            if (i == 0)
                return rc;
            /* The resource takes no more values: keep the ones made so far. */
            SlotPoolSlot *smaller =
                (SlotPoolSlot *)realloc(pool->slots, sizeof(SlotPoolSlot) * (size_t)i);
            if (smaller != NULL)
                pool->slots = smaller;
            pool->count = i;
            return 0;
        }
        for (int j = from; j < i; j++) {
            pool->ops->destroy(pool->slots[j].value);
            pool->slots[j].value = NULL;
        }
        pool->count = from;
        return rc;
    }
    return 0;
}

int slot_pool_create(SlotPool **pool, int count, const SlotPoolOps *ops)
{
    if (pool == NULL)
        return SLOT_POOL_BAD_ARG;
    *pool = NULL;
    if (ops == NULL || count < 1)
        return SLOT_POOL_BAD_ARG;
    SlotPool *p = (SlotPool *)calloc(1, sizeof(SlotPool));
    if (p == NULL)
        return SLOT_POOL_NO_MEMORY;
    p->ops = ops;
    if (mutex_init_contended(&p->wait_lock) != 0) {
        free(p);
        return SLOT_POOL_NO_LOCK;
    }
    if (ops->lock_init() != 0) {
        pthread_mutex_destroy(&p->wait_lock);
        free(p);
        return SLOT_POOL_NO_LOCK;
    }
    p->slots = (SlotPoolSlot *)calloc((size_t)count, sizeof(SlotPoolSlot));
    if (p->slots == NULL) {
        ops->lock_destroy();
        pthread_mutex_destroy(&p->wait_lock);
        free(p);
        return SLOT_POOL_NO_LOCK;
    }
    int rc = slot_pool_fill(p, 0, count);
    if (rc != 0) {
        free(p->slots);
        ops->lock_destroy();
        pthread_mutex_destroy(&p->wait_lock);
        free(p);
        return rc;
    }
    *pool = p;
    return 0;
}

int slot_pool_grow(SlotPool *pool, int count)
{
    if (pool == NULL || pool->ops == NULL || count < 1)
        return SLOT_POOL_BAD_ARG;
    int from;
    {
        PoolLock hold(pool->ops);
        if (count <= pool->count)
            return 0;
        from = pool->count;
    }
    /* The new values are made without the lock: a resource slow to make them (a
     * scanning service that sets up connections slowly) must not hold every user of
     * the values the pool already has meanwhile. */
    std::vector<void *> made;
    for (int i = from; i < count; i++) {
        void *value = NULL;
        int rc = pool->ops->create(&value);
        if (rc == 0) {
            made.push_back(value);
            continue;
        }
        /* The resource takes no more values: the pool keeps the ones made so far. */
        if (rc == SLOT_POOL_UNAVAILABLE)
            break;
        for (void *v : made)
            pool->ops->destroy(v);
        return rc;
    }
    std::vector<void *> spare;
    int rc = 0;
    {
        PoolLock hold(pool->ops);
        /* Another grow may have come first: no more slots than asked for. */
        size_t room = count > pool->count ? (size_t)(count - pool->count) : 0;
        if (made.size() > room) {
            spare.assign(made.begin() + (long)room, made.end());
            made.resize(room);
        }
        if (!made.empty()) {
            int to = pool->count + (int)made.size();
            SlotPoolSlot *bigger =
                (SlotPoolSlot *)realloc(pool->slots, sizeof(SlotPoolSlot) * (size_t)to);
            if (bigger == NULL) {
                spare.insert(spare.end(), made.begin(), made.end());
                rc = SLOT_POOL_NO_MEMORY;
            } else {
                pool->slots = bigger;
                int first = pool->count;
                for (size_t n = 0; n < made.size(); n++) {
                    pool->slots[first + (int)n].value = made[n];
                    pool->slots[first + (int)n].in_use = 1;
                }
                pool->count = to;
                for (int i = first; i < to; i++)
                    hand_over(pool, i);
            }
        }
    }
    for (void *v : spare)
        pool->ops->destroy(v);
    return rc;
}

int slot_pool_try_acquire(SlotPool *pool, void **value)
{
    if (pool == NULL || value == NULL || pool->ops == NULL)
        return SLOT_POOL_BAD_ARG;
    /* The random draw happens outside the lock; only the modulo needs the count. */
    unsigned int draw = draw_start();
    PoolLock hold(pool->ops);
    if (pool->slots == NULL || pool->count < 1)
        return SLOT_POOL_BAD_ARG;
    return take_free(pool, draw, value);
}

int slot_pool_acquire(SlotPool *pool, void **value)
{
    return slot_pool_acquire_by(pool, value, 0, NULL, NULL);
}

int slot_pool_acquire_by(SlotPool *pool, void **value, int64_t until_ms, SlotPoolWatch watch,
                         void *watch_arg)
{
    if (pool == NULL || value == NULL || pool->ops == NULL)
        return SLOT_POOL_BAD_ARG;
    unsigned int draw = draw_start();
    SlotPoolWaiter me = {};
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int made = pthread_cond_init(&me.wake, &attr);
    pthread_condattr_destroy(&attr);
    if (made != 0)
        return SLOT_POOL_NO_MEMORY;

    pool->ops->lock();
    int rc = SLOT_POOL_BAD_ARG;
    if (pool->slots != NULL && pool->count >= 1)
        rc = take_free(pool, draw, value);
    if (rc != SLOT_POOL_ALL_BUSY) {
        pool->ops->unlock();
        pthread_cond_destroy(&me.wake);
        return rc;
    }
    /* Joins the queue before the pool's lock is let go, so the next value given back
     * comes to the queue. */
    pthread_mutex_lock(&pool->wait_lock);
    me.prev = pool->last_waiter;
    if (pool->last_waiter != NULL)
        pool->last_waiter->next = &me;
    else
        pool->first_waiter = &me;
    pool->last_waiter = &me;
    pool->waiting++;
    pool->ops->unlock();

    /* The wait ends after SLOT_POOL_WAIT_SECONDS or at the caller's deadline, whichever
     * comes first; both are on the monotonic clock the condition waits on. */
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += SLOT_POOL_WAIT_SECONDS;
    if (until_ms > 0) {
        const int64_t wait_end_ms = (int64_t)deadline.tv_sec * 1000 + deadline.tv_nsec / 1000000;
        if (until_ms < wait_end_ms) {
            deadline.tv_sec = (time_t)(until_ms / 1000);
            deadline.tv_nsec = (long)(until_ms % 1000) * 1000000L;
        }
    }
    /* The watch is asked once a second, without the lock, so that a waiter whose client
     * is gone frees its thread at once instead of waiting the whole time out. */
    bool abandoned = false;
    while (!me.served) {
        struct timespec until = deadline;
        if (watch != NULL) {
            struct timespec next;
            clock_gettime(CLOCK_MONOTONIC, &next);
            next.tv_sec += 1;
            if (next.tv_sec < until.tv_sec ||
                (next.tv_sec == until.tv_sec && next.tv_nsec < until.tv_nsec))
                until = next;
        }
        if (pthread_cond_timedwait(&me.wake, &pool->wait_lock, &until) != ETIMEDOUT ||
            me.served)
            continue;
        if (until.tv_sec == deadline.tv_sec && until.tv_nsec == deadline.tv_nsec)
            break;
        pthread_mutex_unlock(&pool->wait_lock);
        abandoned = watch(watch_arg) < 0;
        pthread_mutex_lock(&pool->wait_lock);
        if (abandoned && !me.served)
            break;
        abandoned = false;
    }
    if (me.served) {
        *value = me.value;
        rc = 0;
    } else {
        unlink_waiter(pool, &me);
        if (abandoned)
            rc = SLOT_POOL_ABANDONED;
    }
    pthread_mutex_unlock(&pool->wait_lock);
    pthread_cond_destroy(&me.wake);
    return rc;
}

int slot_pool_each_free(SlotPool *pool, void (*fn)(void *value, void *arg), void *arg)
{
    if (pool == NULL || pool->ops == NULL || fn == NULL)
        return SLOT_POOL_BAD_ARG;
    PoolLock hold(pool->ops);
    for (int i = 0; i < pool->count && pool->slots != NULL; i++) {
        if (!pool->slots[i].in_use && pool->slots[i].value != NULL)
            fn(pool->slots[i].value, arg);
    }
    return 0;
}

int slot_pool_waiting(SlotPool *pool)
{
    if (pool == NULL)
        return 0;
    pthread_mutex_lock(&pool->wait_lock);
    int n = pool->waiting;
    pthread_mutex_unlock(&pool->wait_lock);
    return n;
}

int slot_pool_release(SlotPool *pool, void *value)
{
    if (pool == NULL || value == NULL || pool->ops == NULL)
        return SLOT_POOL_BAD_ARG;
    PoolLock hold(pool->ops);
    for (int i = 0; i < pool->count && pool->slots != NULL; i++) {
        if (pool->slots[i].value == value) {
            hand_over(pool, i);
            break;
        }
    }
    return 0;
}

int slot_pool_destroy(SlotPool **pool)
{
    if (pool == NULL || *pool == NULL)
        return SLOT_POOL_BAD_ARG;
    SlotPool *p = *pool;
    if (p->ops != NULL) {
        {
            PoolLock hold(p->ops);
            for (int i = 0; i < p->count && p->slots != NULL; i++) {
                if (p->slots[i].value != NULL)
                    p->ops->destroy(p->slots[i].value);
                p->slots[i].value = NULL;
                p->slots[i].in_use = 0;
            }
        }
        p->ops->lock_destroy();
    }
    pthread_mutex_destroy(&p->wait_lock);
    free(p->slots);
    free(p);
    *pool = NULL;
    return 0;
}

int slot_pool_size(const SlotPool *pool)
{
    return pool != NULL ? pool->count : 0;
}
