// Tests of Collection<T>: growth, capacity limit, element access and copies.
#include "config/types/collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::entries::reports;

// Pins down how a growable array manages its storage and answers bad indexes. Storage grows by
// eight elements unless another amount is asked for, and a maximum capacity turns growth into a
// reported refusal. Count and capacity are separate: an index inside the storage but past the last
// element is still refused. Such an access yields a scratch element, so the caller gets something
// to read or write while the real elements stay as they are.
class CollectionTest : public cfgtest::entries::Recording<> {};

TEST_F(CollectionTest, GrowthSteps)
{
    Collection<int> c;
    EXPECT_EQ(c.size(), 0);
    EXPECT_EQ(c.capacity(), 0);
    // One collection is carried through the rows, so the totals must rise. Storage grows only when
    // an add finds it full: the 1st, 9th and 17th elements bring 8, 16 and 24.
    const struct {
        int adds;  // total elements after adding
        int capacity;
    } steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}};
    for (const auto &s : steps) {
        while (c.size() < s.adds)
            ASSERT_TRUE(c.add(c.size() * 10));
        EXPECT_EQ(c.capacity(), s.capacity) << s.adds;
    }
    for (int i = 0; i < c.size(); ++i)
        EXPECT_EQ(c[i], i * 10);

    Collection<int> g;
    // The first add brings a capacity of 8, and grow(3) makes it 11. Zero and negative amounts
    // fall back to eight: 11 + 8 = 19, then 19 + 8 = 27.
    g.add(1);
    EXPECT_TRUE(g.grow(3));
    EXPECT_EQ(g.capacity(), 11);
    EXPECT_TRUE(g.grow(0));
    EXPECT_EQ(g.capacity(), 19);
    EXPECT_TRUE(g.grow(-5));
    EXPECT_EQ(g.capacity(), 27);
    EXPECT_EQ(g.size(), 1);
    EXPECT_EQ(g[0], 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(CollectionTest, CapacityLimitRefusesGrowth)
{
    Collection<std::string> c;
    // The maximum equals one growth step, so eight adds fill it exactly and the ninth is the first
    // to be refused.
    c.setMaxCapacity(8);
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(c.add("e" + std::to_string(i)));
    EXPECT_TRUE(reports.empty());

    EXPECT_FALSE(c.add("extra"));
    EXPECT_EQ(reports, std::vector<std::string>{"2 100012 status=20"});
    EXPECT_EQ(c.size(), 8);
    EXPECT_EQ(c.capacity(), 8);
    EXPECT_EQ(c[7], "e7");

    reports.clear();
    EXPECT_FALSE(c.resize(9));
    EXPECT_EQ(c.size(), 8);
    EXPECT_FALSE(c.grow(1));
    EXPECT_EQ(reports.size(), 2u);

    // An append through operator[] that the limit refuses yields no element.
    reports.clear();
    c.setAutoGrow(true);
    // With automatic growth an index equal to the count appends. The limit forbids that here, so
    // the assignment goes to a scratch element.
    c[8] = "lost";
    EXPECT_EQ(c.size(), 8);
    EXPECT_EQ(reports, std::vector<std::string>{"2 100012 status=20"});
}

TEST_F(CollectionTest, AccessOutsideElementsIsReportedAndHarmless)
{
    Collection<std::string> c;
    c.add("a");
    c.add("b");
    // In the reports 1: is the index asked for and 2: the last valid one, which is 1 for two
    // elements and -1 for an empty collection.
    const struct {
        int index;
        const char *report;
    } cases[] = {
        {2, "4 100338 1:2 2:1 status=8"},
        {-1, "4 100338 1:-1 2:1 status=8"},
        {7, "4 100338 1:7 2:1 status=8"},   // inside the storage but not an element
        {1000000, "4 100338 1:1000000 2:1 status=8"},
    };
    for (const auto &cs : cases) {
        reports.clear();
        std::string &slot = c[cs.index];
        EXPECT_EQ(slot, "") << cs.index;
        // Writing through the refused reference must change no element, and the next refused
        // access must find the scratch element empty again.
        slot = "scribble";
        EXPECT_EQ(reports, std::vector<std::string>{cs.report});
        EXPECT_EQ(c.size(), 2);
        EXPECT_EQ(c[0], "a");
        EXPECT_EQ(c[1], "b");
        EXPECT_EQ(c[cs.index], "") << "scratch element must not keep writes";
    }

    const Collection<std::string> &constant = c;
    reports.clear();
    EXPECT_EQ(constant[5], "");
    EXPECT_EQ(reports, std::vector<std::string>{"4 100338 1:5 2:1 status=8"});

    Collection<int> empty;
    reports.clear();
    empty[0] = 5;
    EXPECT_EQ(reports, std::vector<std::string>{"4 100338 1:0 2:-1 status=8"});
    EXPECT_EQ(empty.size(), 0);
}

TEST_F(CollectionTest, AutoGrowAppendsAtCount)
{
    Collection<int> c;
    c.setAutoGrow(true);
    for (int i = 0; i < 10; ++i)
        c[i] = i + 100;
    EXPECT_EQ(c.size(), 10);
    EXPECT_EQ(c.capacity(), 16);
    EXPECT_EQ(c[9], 109);
    EXPECT_TRUE(reports.empty());
    // Index 12 lies within the capacity of 16, but only index 10, the count, would append.
    c[12] = 1;  // beyond count: still refused
    EXPECT_EQ(reports, std::vector<std::string>{"4 100338 1:12 2:9 status=8"});
    EXPECT_EQ(c.size(), 10);
}

TEST_F(CollectionTest, ResizeAndClear)
{
    Collection<int> c;
    // resize takes exactly the size asked for and does not round up to eight. Shrinking keeps the
    // storage, so the later add needs no growth and the capacity stays 5.
    EXPECT_TRUE(c.resize(5));
    EXPECT_EQ(c.size(), 5);
    EXPECT_EQ(c.capacity(), 5);
    for (int i = 0; i < 5; ++i)
        c[i] = i;
    EXPECT_TRUE(c.resize(3));
    EXPECT_EQ(c.size(), 3);
    EXPECT_EQ(c.capacity(), 5);
    EXPECT_FALSE(c.resize(-1));
    EXPECT_EQ(c.size(), 3);
    EXPECT_TRUE(c.add(9));
    EXPECT_EQ(c[3], 9);
    c.clear();
    EXPECT_EQ(c.size(), 0);
    EXPECT_EQ(c.capacity(), 5);
}

TEST_F(CollectionTest, AddOwnElementWhileGrowing)
{
    Collection<std::string> c;
    for (int i = 0; i < 8; ++i)
        c.add(std::string(40, static_cast<char>('a' + i)));
    ASSERT_EQ(c.size(), c.capacity());
    // The argument refers to an element inside the full storage that this very add has to replace.
    // Its value must survive the move; index 7 holds forty times 'a' + 7, which is 'h'.
    EXPECT_TRUE(c.add(c[7]));
    EXPECT_EQ(c[8], std::string(40, 'h'));
}

TEST_F(CollectionTest, CopiesAreIndependent)
{
    Collection<std::string> a;
    a.setMaxCapacity(100);
    for (int i = 0; i < 10; ++i)
        a.add(std::to_string(i));
    Collection<std::string> b(a);
    b[0] = "changed";
    EXPECT_EQ(a[0], "0");
    EXPECT_EQ(b.size(), 10);
    EXPECT_EQ(b[9], "9");
    EXPECT_EQ(b.getMaxCapacity(), 100);

    Collection<std::string> c;
    c.add("old");
    c = a;
    EXPECT_EQ(c.size(), 10);
    c.add("more");
    EXPECT_EQ(a.size(), 10);
    Collection<std::string> &same = c;
    // Assigning the collection to itself must keep its 11 elements, the ten copied ones and
    // "more".
    c = same;
    EXPECT_EQ(c.size(), 11);

    Collection<std::string> empty;
    Collection<std::string> d(empty);
    EXPECT_EQ(d.size(), 0);
    EXPECT_EQ(d.capacity(), 0);
}

}  // namespace
