/* Generic pool of a fixed number of slots, each holding one value and an in-use flag;
 * values are made, destroyed and locked through a table of callbacks. Users waiting for
 * a value are served in the order they came, as soon as one is given back. */
#ifndef SCANNER_SLOT_POOL_H
#define SCANNER_SLOT_POOL_H

#include <pthread.h>
#include <stdint.h>

/* Result codes of the slot pool. */
enum {
    SLOT_POOL_OK = 0,
    SLOT_POOL_NO_LOCK = 1,     /* the lock or the slot array could not be made at creation */
    SLOT_POOL_NO_MEMORY = 2,
    SLOT_POOL_BAD_ARG = 3,     /* missing pool, argument or slot array */
    SLOT_POOL_ALL_BUSY = 6,    /* every slot is in use */
    SLOT_POOL_UNAVAILABLE = 7, /* from create: the resource behind the value is unavailable */
    SLOT_POOL_ABANDONED = 8    /* the waiter's watch ended the wait */
};

/* The callbacks of a pool, in this order. */
typedef struct SlotPoolOps {
    /* Makes a value and stores it at *value: 0, SLOT_POOL_UNAVAILABLE when the resource
     * behind it is unavailable, or another non-zero code. */
    int (*create)(void **value);
    void (*destroy)(void *value);
    void (*lock)(void);
    void (*unlock)(void);
    /* 0, or non-zero when the lock cannot be made. */
    int (*lock_init)(void);
    void (*lock_destroy)(void);
} SlotPoolOps;

typedef struct SlotPoolSlot {
    void *value;
    int in_use;
} SlotPoolSlot;

/* Seconds slot_pool_acquire waits for a value before it gives up. */
#define SLOT_POOL_WAIT_SECONDS 15

/* One thread waiting in slot_pool_acquire (lives on that thread's stack). */
typedef struct SlotPoolWaiter SlotPoolWaiter;

typedef struct SlotPool {
    int count;
    SlotPoolSlot *slots;
    const SlotPoolOps *ops;   /* borrowed; must outlive the pool */
    /* The queue of waiting threads, oldest first, guarded by wait_lock (on which a
     * waiter sleeps). A thread joins it while also holding the pool's lock, which is
     * always taken before wait_lock, so no value given back can pass it by. */
    pthread_mutex_t wait_lock;
    SlotPoolWaiter *first_waiter;
    SlotPoolWaiter *last_waiter;
    int waiting;              /* threads in the queue */
} SlotPool;

/* Makes a pool of count slots and fills every one through ops->create. 0 with *pool
 * set; otherwise everything made is undone, *pool is NULL and the code returned
 * (SLOT_POOL_BAD_ARG without pool pointer or ops, or for a count below 1). When create
 * answers SLOT_POOL_UNAVAILABLE for a slot other than the first, the pool keeps the
 * slots made before it (slot_pool_size tells how many). Blocks while values are made. */
int slot_pool_create(SlotPool **pool, int count, const SlotPoolOps *ops);

/* Sets the count to `to` and makes the values of slots from to to - 1 (used by create and
 * grow; the slot array must already hold `to` slots). SLOT_POOL_UNAVAILABLE at slot 0
 * is returned; at a later slot the array is shrunk to the slots made and 0 returned;
 * any other failure destroys the values this call made, sets the count back to from
 * and returns the code. */
int slot_pool_fill(SlotPool *pool, int from, int to);

/* Enlarges the pool to count slots: makes the new values without holding the lock (the
 * pool's users go on meanwhile), then adds them under the lock, handing them to waiting
 * threads first; a count not above the current one changes nothing (0). As in
 * slot_pool_fill, SLOT_POOL_UNAVAILABLE keeps the values made before it (0), and any
 * other failure of create destroys the values this call made and returns its code.
 * SLOT_POOL_BAD_ARG for a missing pool or a count below 1, SLOT_POOL_NO_MEMORY when the
 * array cannot be enlarged (the new values are destroyed). Blocks while values are
 * made. */
int slot_pool_grow(SlotPool *pool, int count);

/* Takes a free slot, searching from a random start slot: 0 with *value set,
 * SLOT_POOL_ALL_BUSY, or SLOT_POOL_BAD_ARG. Does not wait. */
int slot_pool_try_acquire(SlotPool *pool, void **value);

/* A free slot's value as slot_pool_try_acquire; while every slot is busy the caller
 * joins the queue of waiters and is handed the first value given back after the
 * waiters before it were served, or SLOT_POOL_ALL_BUSY after SLOT_POOL_WAIT_SECONDS.
 * Blocks. */
int slot_pool_acquire(SlotPool *pool, void **value);

/* Asked about once a second while a waiter waits (outside the pool's locks): a negative
 * answer ends the wait. */
typedef int (*SlotPoolWatch)(void *arg);

/* slot_pool_acquire whose wait also ends at until_ms (monotonic ms as
 * ksutil_monotonic_ms gives them; 0: no deadline), SLOT_POOL_ALL_BUSY then, or when
 * watch (may be NULL) answers negative, SLOT_POOL_ABANDONED then: nobody waits for the
 * slot any more. A deadline already passed still takes a free slot, without waiting.
 * Blocks. */
int slot_pool_acquire_by(SlotPool *pool, void **value, int64_t until_ms, SlotPoolWatch watch,
                         void *watch_arg);

/* Under the lock, gives back the first slot holding value: to the longest-waiting
 * thread of slot_pool_acquire when there is one (the slot stays in use and that thread
 * wakes at once), else the slot becomes free. 0, also when no slot holds it;
 * SLOT_POOL_BAD_ARG for a missing pool or value. */
int slot_pool_release(SlotPool *pool, void *value);

/* Under the lock, calls fn(value, arg) for the value of every slot not in use; the
 * slots stay free. 0, or SLOT_POOL_BAD_ARG for a missing pool or fn. fn must not call
 * into the pool. */
int slot_pool_each_free(SlotPool *pool, void (*fn)(void *value, void *arg), void *arg);

/* The number of threads waiting in slot_pool_acquire; 0 for NULL. */
int slot_pool_waiting(SlotPool *pool);

/* Destroys every value, the lock and the pool, and sets *pool to NULL.
 * SLOT_POOL_BAD_ARG when there is no pool. Values still handed out are destroyed too:
 * call only when no user holds one. */
int slot_pool_destroy(SlotPool **pool);

/* The number of slots; 0 for NULL. */
int slot_pool_size(const SlotPool *pool);

#endif
