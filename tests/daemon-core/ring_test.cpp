/* Tests of the bounded pointer ring: dropping the oldest, reads by place and by push number, release. */
#include "daemon/core/ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Pointer values passed to release(), in call order. It is shared state of the file, so a test
// that compares it has to clear it first.
std::vector<long> g_released;

void release(void *item)
{
    g_released.push_back(reinterpret_cast<long>(item));
}

// Wraps a small number as a pointer that is compared but not dereferenced, so release() has
// nothing to free.
void *item(long v)
{
    return reinterpret_cast<void *>(v);
}

} // namespace

TEST(Ring, DropsAndReleasesOldestWhenFull)
{
    g_released.clear();
    EXPECT_EQ(ring_new(0, release), nullptr);
    Ring *r = ring_new(3, release);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(ring_is_empty(r));
    for (long v = 1; v <= 3; v++)
        ring_push(r, item(v));
    EXPECT_TRUE(ring_is_full(r));
    EXPECT_TRUE(g_released.empty());
    ring_push(r, item(4));
    ring_push(r, item(5));
    // Capacity 3 with five pushes: pushing 4 drops 1, pushing 5 drops 2, and each is released at
    // that moment.
    EXPECT_EQ(g_released, (std::vector<long>{1, 2}));
    EXPECT_EQ(ring_count(r), 3u);
    ring_free(r);
    // Freeing hands over the remaining 3, 4 and 5, oldest first.
    EXPECT_EQ(g_released, (std::vector<long>{1, 2, 3, 4, 5}));
}

TEST(Ring, ReadsBackByPlace)
{
    Ring *r = ring_new(3, nullptr);
    size_t place = 1;
    void *out = nullptr;
    // An empty ring and a null ring give different error codes.
    EXPECT_EQ(ring_get_back(r, &place, &out), -2);
    EXPECT_EQ(ring_get_back(nullptr, &place, &out), -1);
    for (long v = 1; v <= 5; v++)
        ring_push(r, item(v)); /* holds 3, 4, 5 */
    // Place 1 is the newest. Places outside 1..3, here 0 and 7, read the oldest item and are
    // rewritten to 3.
    const struct {
        size_t place;
        long item;
        size_t place_after;
    } cases[] = {{1, 5, 1}, {2, 4, 2}, {3, 3, 3}, {0, 3, 3}, {7, 3, 3}};
    for (const auto &c : cases) {
        size_t p = c.place;
        ASSERT_EQ(ring_get_back(r, &p, &out), 0);
        EXPECT_EQ(out, item(c.item)) << "place " << c.place;
        EXPECT_EQ(p, c.place_after);
    }
    ring_free(r);
}

TEST(Ring, ReadsBySequenceNumber)
{
    Ring *r = ring_new(2, nullptr);
    for (long v = 1; v <= 4; v++)
        ring_push(r, item(v * 10)); /* pushes 1..4; holds numbers 3 and 4 */
    // Numbers 1 and 2 are dropped and 9 is not pushed yet; all three read the oldest, number 3.
    const struct {
        uint32_t seq;
        long item;
        uint32_t seq_after;
    } cases[] = {{4, 40, 4}, {3, 30, 3}, {2, 30, 3}, {1, 30, 3}, {9, 30, 3}};
    for (const auto &c : cases) {
        uint32_t s = c.seq;
        void *out = nullptr;
        ASSERT_EQ(ring_get_seq(r, &s, &out), 0);
        EXPECT_EQ(out, item(c.item)) << "seq " << c.seq;
        EXPECT_EQ(s, c.seq_after);
    }
    ring_free(r);
}
