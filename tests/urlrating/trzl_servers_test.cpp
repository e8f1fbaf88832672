/* Server weights and ordering, the server-list answer, and database versions. */
#include <gtest/gtest.h>

#include <string>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

namespace {

TRZLServerSpec *makelist(std::vector<const char *> specs) {
    TRZLServerSpec *head = nullptr, **tail = &head;
    for (const char *s : specs) {
        *tail = static_cast<TRZLServerSpec *>(calloc(1, sizeof(TRZLServerSpec)));
        (*tail)->spec = s ? strdup(s) : nullptr;
        tail = &(*tail)->next;
    }
    return head;
}

std::vector<std::string> specs(const TRZLServerSpec *l) {
    std::vector<std::string> out;
    for (; l; l = l->next) out.push_back(l->spec ? l->spec : "<null>");
    return out;
}

}  // namespace

TEST(TrzlServers, WeightByRating) {
    const struct { unsigned long long rating; long ticks; int weight; } cases[] = {
        {100, 11, 11},  {0, 11, 66},   {20, 10, 50},  {21, 10, 40}, {119, 10, 10},
        {120, 10, 0},   {139, 10, 0},  {140, 10, -10}, {1000, 1, -44},
        {9999999999999999999ULL, 10, INT32_MIN}, /* saturated, stays negative */
    };
    for (const auto &c : cases) EXPECT_EQ(serverweight(c.rating, c.ticks), c.weight) << c.rating;
}

TEST(TrzlServers, SortByWeight) {
    const struct {
        std::vector<const char *> in;
        std::vector<int> weights;
        std::vector<std::string> out;
    } cases[] = {
        {{"A:1", "B:1", "C:1"}, {300, 0, 120}, {"C:1", "A:1", "B:1"}},
        {{"X:1", "M:1", "Y:1"}, {0, 5, 0}, {"M:1", "Y:1", "X:1"}},
        {{"P:1", "Q:1", "R:1"}, {7, 7, 3}, {"R:1", "P:1", "Q:1"}},
        {{"N:1", nullptr, "Z:1"}, {5, 0, serverweight(9999999999999999999ULL, 2)},
         {"Z:1", "N:1"}},
    };
    for (const auto &c : cases) {
        TRZLServerSpec *list = makelist(c.in);
        std::vector<int> w = c.weights;
        ASSERT_EQ(sortservers(&list, w.data(), (int)w.size()), 0);
        EXPECT_EQ(specs(list), c.out);
        freeservers(list);
    }
}

TEST(TrzlServers, ParseServerList) {
    std::string long_spec(128, 'h');
    std::string text = "<Data><p i=\"a:1\"/><p/><p i=\"\"/><p i=\"" + long_spec +
                       "\"/><px i=\"no:1\"/><p i=\"b:2\"></Data>";
    TRZLServerSpec *list = parseservers(text.c_str());
    EXPECT_EQ(specs(list), (std::vector<std::string>{"a:1", "b:2"}));
    freeservers(list);
}

TEST(TrzlServers, ParseServerListLeavesOutEntriesWithControlBytes) {
    const struct {
        const char *entry;
        bool kept;
    } cases[] = {
        {"a:1\nb:2", false}, {"a:1\r\nb:2", false}, {"a:1\r", false}, {"a\x1b:1", false},
        {"a:1\x7f", false},  {"a\tb:1", false},     {"a b:1", true},   {"h\xc3\xa9:1", true},
    };
    for (const auto &c : cases) {
        std::string text = std::string("<Data><p i=\"x:1\"/><p i=\"") + c.entry +
                           "\"/><p i=\"y:2\"/></Data>";
        TRZLServerSpec *list = parseservers(text.c_str());
        std::vector<std::string> want = {"x:1"};
        if (c.kept) want.push_back(c.entry);
        want.push_back("y:2");
        EXPECT_EQ(specs(list), want) << c.entry;
        freeservers(list);
    }
}

TEST(TrzlServers, Versions) {
    const struct { const char *a, *b; int cmp; } cases[] = {
        {"4.12", "4.9", 1}, {"4-12", "4.12", 0}, {"3.99", "4.0", -1},
        {"4.12b", "4.1", -2}, {"4", "4.1", -2}, {"x.1", "4.1", -2},
    };
    for (const auto &c : cases) EXPECT_EQ(compareversion(c.a, c.b), c.cmp) << c.a;

    EXPECT_EQ(seedversion("4.12"), 1);
    EXPECT_EQ(seedversion("4.9"), 1); /* the lowest seen is kept */
    EXPECT_EQ(seedversion("4.10"), 0);
    EXPECT_STREQ(g.dbversion, "4.9");
    EXPECT_EQ(raiseversion("4.9"), 0);
    EXPECT_EQ(raiseversion("bad"), -1);
    EXPECT_EQ(raiseversion(nullptr), -1);
    EXPECT_EQ(raiseversion("4.12"), 1);
    EXPECT_STREQ(g.dbversion, "4.12");
    tfree(g.dbversion);
    g.dbversion = nullptr;
}
