/* Generic slot pool: fixed slots of values handed out one user at a time under the pool's lock. */
#include "scanner/slot_pool.h"

#include <stdlib.h>
#include <unistd.h>

namespace {

/* Holds the pool's lock for a scope. */
struct PoolLock {
    explicit PoolLock(const SlotPoolOps *ops) : ops_(ops) { ops_->lock(); }
    ~PoolLock() { ops_->unlock(); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;

private:
    const SlotPoolOps *ops_;
};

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
    if (ops->lock_init() != 0) {
        free(p);
        return SLOT_POOL_NO_LOCK;
    }
    p->slots = (SlotPoolSlot *)calloc((size_t)count, sizeof(SlotPoolSlot));
    if (p->slots == NULL) {
        ops->lock_destroy();
        free(p);
        return SLOT_POOL_NO_LOCK;
    }
    int rc = slot_pool_fill(p, 0, count);
    if (rc != 0) {
        free(p->slots);
        ops->lock_destroy();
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
    PoolLock hold(pool->ops);
    if (count <= pool->count)
        return 0;
    SlotPoolSlot *bigger =
        (SlotPoolSlot *)realloc(pool->slots, sizeof(SlotPoolSlot) * (size_t)count);
    if (bigger == NULL)
        return SLOT_POOL_NO_MEMORY;
    pool->slots = bigger;
    return slot_pool_fill(pool, pool->count, count);
}

int slot_pool_try_acquire(SlotPool *pool, void **value)
{
    if (pool == NULL || value == NULL || pool->ops == NULL)
        return SLOT_POOL_BAD_ARG;
    /* The random draw happens outside the lock; only the modulo needs the count. */
    unsigned int draw = (unsigned int)rand();
    PoolLock hold(pool->ops);
    if (pool->slots == NULL || pool->count < 1)
        return SLOT_POOL_BAD_ARG;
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

int slot_pool_acquire(SlotPool *pool, void **value)
{
    int rc = slot_pool_try_acquire(pool, value);
    for (unsigned int pause = 1; rc == SLOT_POOL_ALL_BUSY && pause <= 5; pause++) {
        sleep(pause);
        rc = slot_pool_try_acquire(pool, value);
    }
    return rc;
}

int slot_pool_release(SlotPool *pool, void *value)
{
    if (pool == NULL || value == NULL || pool->ops == NULL)
        return SLOT_POOL_BAD_ARG;
    PoolLock hold(pool->ops);
    for (int i = 0; i < pool->count && pool->slots != NULL; i++) {
        if (pool->slots[i].value == value) {
            pool->slots[i].in_use = 0;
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
    free(p->slots);
    free(p);
    *pool = NULL;
    return 0;
}

int slot_pool_size(const SlotPool *pool)
{
    return pool != NULL ? pool->count : 0;
}
