/* Tests of the heap mutexes, the cursor list of pointers and the session-thread slots. */
#include "daemon/core/mutex.h"
#include "daemon/core/ptrlist.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>
#include <vector>

namespace {

/* The items of a full walk from the head. */
std::vector<void *> walk(ThreadRegistry *list)
{
    // Seeking null clears the cursor so that the walk starts at the head, whatever was read
    // before. It leaves the cursor on the last node, and since null ends the loop, a stored null
    // pointer would end it too.
    std::vector<void *> seen;
    ptrlist_seek(list, nullptr);
    while (void *item = ptrlist_next(list))
        seen.push_back(item);
    return seen;
}

} // namespace

TEST(Mutex, GuardsCountersAcrossThreads)
{
    pthread_mutex_t *m = mutex_new();
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The lambda captures the counter and the mutex by reference, so all threads must be
        // joined before either goes away.
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                // The lock is held for one increment at a time. Without it increments could be
                // lost and the sum could fall short of 4 * 10000 = 40000.
                MutexHold hold(m);
                counter++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    // Taking the lock once more from the main thread shows that each hold released it; otherwise
    // this call would block.
    EXPECT_EQ(mutex_lock(m), 0);
    EXPECT_EQ(mutex_unlock(m), 0);
    mutex_free(m);
    mutex_free(nullptr);
    EXPECT_NE(mutex_lock(nullptr), 0);
    mem_free(nullptr);
}

TEST(PtrList, AppendToEmptyMakesHeadAndTail)
{
    ThreadRegistry *list = ptrlist_new();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(ptrlist_next(list), nullptr);

    int a = 1;
    ASSERT_EQ(ptrlist_append(list, &a), 0);
    EXPECT_EQ(list->count, 1u);
    ASSERT_NE(list->head, nullptr);
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(list->head->item, &a);
    EXPECT_EQ(list->head->prev, nullptr);
    EXPECT_EQ(list->head->next, nullptr);
    // No release function is passed because the items are local variables; the list frees only
    // what belongs to itself.
    ptrlist_free(list, nullptr);
}

TEST(PtrList, WalkStaysOnTailUntilCleared)
{
    ThreadRegistry *list = ptrlist_new();
    int a = 1, b = 2, c = 3;
    ptrlist_append(list, &a);
    ptrlist_append(list, &b);
    ptrlist_append(list, &c);
    EXPECT_EQ(walk(list), (std::vector<void *>{&a, &b, &c}));
    // Reaching the end leaves the cursor on the tail instead of clearing it, so further calls keep
    // returning null and do not wrap round to the head.
    EXPECT_EQ(list->cursor, list->tail);
    EXPECT_EQ(ptrlist_next(list), nullptr);
    EXPECT_EQ(ptrlist_next(list), nullptr);
    EXPECT_EQ(list->cursor, list->tail);
    ptrlist_seek(list, nullptr);
    EXPECT_EQ(ptrlist_next(list), &a);
    ptrlist_free(list, nullptr);
}

TEST(PtrList, SeekMissingItemKeepsCursor)
{
    ThreadRegistry *list = ptrlist_new();
    int a = 1, b = 2, c = 3, absent = 4;
    ptrlist_append(list, &a);
    ptrlist_append(list, &b);
    ptrlist_append(list, &c);
    EXPECT_EQ(ptrlist_seek(list, &b), &b);
    // A failed seek must not move the cursor. It stays on b, so the next item is c.
    EXPECT_EQ(ptrlist_seek(list, &absent), nullptr);
    EXPECT_EQ(ptrlist_next(list), &c);
    // Seek puts the cursor on the item itself, so the following call gives the one behind it, b
    // and not a.
    EXPECT_EQ(ptrlist_seek(list, &a), &a);
    EXPECT_EQ(ptrlist_next(list), &b);
    ptrlist_free(list, nullptr);
}

TEST(PtrList, RemovalKeepsLinksCountAndCursorConsistent)
{
    const struct {
        // The rows remove the first, middle and last of three items, which relink the head, both
        // neighbours and the tail respectively.
        int remove_index;
        std::vector<int> left;
    } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const auto &c : cases) {
        int items[3] = {0, 1, 2};
        ThreadRegistry *list = ptrlist_new();
        // The loop variable must be a reference: the list stores addresses, and a copy would give
        // every node the address of the same temporary.
        for (int &i : items)
            ptrlist_append(list, &i);
        // Places the cursor on the node about to be removed, which would otherwise leave it
        // pointing at freed memory.
        ptrlist_seek(list, &items[c.remove_index]);
        EXPECT_EQ(ptrlist_remove(list, &items[c.remove_index]), 1);
        EXPECT_EQ(list->cursor, nullptr) << "cursor on a removed node must be cleared";
        EXPECT_EQ(list->count, 2u);
        std::vector<void *> expected;
        for (int i : c.left)
            expected.push_back(&items[i]);
        EXPECT_EQ(walk(list), expected);
        EXPECT_EQ(list->head->prev, nullptr);
        EXPECT_EQ(list->tail->next, nullptr);
        EXPECT_EQ(list->head->next, list->tail);
        EXPECT_EQ(list->tail->prev, list->head);
        EXPECT_EQ(ptrlist_remove(list, &items[c.remove_index]), 0);
        ptrlist_free(list, nullptr);
    }
}

TEST(PtrList, ReapsFinishedThreadSlots)
{
    ThreadRegistry *list = ptrlist_new();
    for (int i = 0; i < 5; i++) {
        // The ids 100 to 104 are plain numbers to recognise the slots by; no thread runs behind
        // them.
        ThreadSlot *slot = thread_slot_new(static_cast<pthread_t>(100 + i));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->working, 0);
        EXPECT_EQ(slot->alive, 1);
        EXPECT_EQ(slot->reserved, 0);
        slot->alive = i % 2; /* slots 0, 2 and 4 have finished */
        ptrlist_append(list, slot);
    }
    // The callback says which items to keep, the reverse of std::remove_if: a slot goes when it
    // returns 0. Slots 0, 2 and 4 have alive 0, so three are removed and released with free.
    int reaped = ptrlist_remove_if(
        list, [](void *item, void *) { return static_cast<ThreadSlot *>(item)->alive; },
        nullptr, free);
    EXPECT_EQ(reaped, 3);
    EXPECT_EQ(list->count, 2u);
    std::vector<pthread_t> left;
    for (void *item : walk(list))
        left.push_back(static_cast<ThreadSlot *>(item)->thread_id);
    EXPECT_EQ(left, (std::vector<pthread_t>{101, 103}));
    // Releases the two slots that were kept, so each slot is freed exactly once.
    ptrlist_free(list, free);
}
