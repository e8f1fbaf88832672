// Tests of the block-categories value type.
#include "config/types/block_categories_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::joined::reports;

// Checks a value type that holds category numbers and ranges, such as "1 5-7 72". Parsing answers
// 22 when the text is accepted, 21 when it has no items, 23 when an item is no number and 24 when
// a number or range is not allowed. The object remembers its latest parse, whether from validate
// or convert, and contains answers from that memory. Reports gather in one shared text that is
// cleared before a case looks at it.
class BlockCategoriesTest : public cfgtest::joined::Recording<> {};

TEST_F(BlockCategoriesTest, Validation)
{
    // The pair in parentheses is normally the allowed range. For a reversed range it holds the two
    // ends as written, so "7-5" gives (7,5) although both numbers are allowed.
    const struct {
        const char *text;
        int rc;
        const char *log;
    } cases[] = {
        {"1 5-7 72", 22, ""},
        {"0", 22, ""},
        {"0-72", 22, ""},
        {"73", 24, "100019/1/24(0,72)"},
        {"1 73", 24, "100019/1/24(0,72)"},
        {"7-5", 24, "100055/1/24(7,5)"},
        {"x", 23, "100019/1/23(0,72)"},
        {"", 21, ""},
    };
    for (const auto &c : cases) {
        reports.clear();
        BlockCategoriesType t;
        EXPECT_EQ(c.rc, t.validate(c.text)) << c.text;
        EXPECT_EQ(c.log, reports) << c.text;
    }
}

TEST_F(BlockCategoriesTest, ContainsReadsTheLastParse)
{
    BlockCategoriesType t;
    for (int c : {-1, 0, 1, 72, 65535})
        EXPECT_FALSE(t.contains(c)) << c;

    ASSERT_EQ(22, t.validate("1 5-7 72"));
    // The refused numbers sit next to accepted ones, 4 and 8 beside 5-7 and 71 and 73 beside 72,
    // to catch a bound that is off by one.
    const struct {
        int category;
        bool want;
    } cases[] = {{1, true}, {5, true}, {6, true}, {7, true}, {72, true},
                 {0, false}, {2, false}, {4, false}, {8, false}, {71, false}, {73, false}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, t.contains(c.category)) << c.category;

    /* A single category compares by equality, with the same answer. */
    ASSERT_EQ(22, t.validate("9"));
    EXPECT_TRUE(t.contains(9));
    EXPECT_FALSE(t.contains(8));
    EXPECT_FALSE(t.contains(1));

    /* Converting through the object replaces what the test sees, too. */
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("10-12", &v));
    EXPECT_TRUE(t.contains(11));
    EXPECT_FALSE(t.contains(9));
    // A converted value belongs to the caller and goes back through the type's own deallocate.
    t.deallocate(v);

    /* A text without items leaves nothing to find. */
    EXPECT_EQ(21, t.validate("  "));
    EXPECT_FALSE(t.contains(11));
    EXPECT_EQ("", reports);
}

TEST_F(BlockCategoriesTest, RenderingAndComparison)
{
    BlockCategoriesType t;
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("5-7 1", &v));
    EXPECT_EQ("5-7 1", t.toString(v));
    EXPECT_EQ("", t.toString(nullptr));
    t.deallocate(v);

    // The category is passed by address as a 32-bit integer. It lies inside 5-7 but not in "1 2".
    int32_t category = 6;
    EXPECT_TRUE(t.compare("5-7 1", 6, &category));
    EXPECT_FALSE(t.compare("1 2", 6, &category));
    EXPECT_TRUE(t.compare("7", 2, &category));
}

TEST_F(BlockCategoriesTest, PropertiesAndBounds)
{
    BlockCategoriesType t;
    EXPECT_EQ("BlockCategories", t.getName());
    EXPECT_EQ("", t.getInputMask());
    cfgtest::expect_operands(t, {"~="}, {"&&"});

    t.setMaxRange(100);
    EXPECT_EQ(22, t.validate("100"));
    EXPECT_EQ(24, t.validate("101"));
    // A maximum above 65535 is cut to that value: 65535 still passes, and the report for 65536
    // names 65535 as the bound, not 70000.
    t.setMaxRange(70000);
    EXPECT_EQ(22, t.validate("65535"));
    reports.clear();
    EXPECT_EQ(24, t.validate("65536"));
    EXPECT_EQ("100019/1/24(0,65535)", reports);

    BlockCategoriesType bounded(10, 20);
    EXPECT_EQ("BlockCategories", bounded.getName());
    reports.clear();
    EXPECT_EQ(24, bounded.validate("9"));
    EXPECT_EQ("100019/1/24(10,20)", reports);
    EXPECT_EQ(22, bounded.validate("10-20"));
    EXPECT_TRUE(bounded.contains(15));
}

}  // namespace
