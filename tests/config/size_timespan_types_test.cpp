// Tests of the Size and Timespan value types: units, ranges, rendering.
#include "config/types/size_timespan_types.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::records::reportedOnce;
using cfgtest::records::reports;

using Recorded = cfgtest::records::Recording<>;

// Checks how byte sizes and time spans are read from text with units, bounded, compared and
// printed. Both types hold a uint64_t amount, in bytes or in seconds, and are driven through the
// common IType interface where they behave alike. Case tables feed texts to the types, and the
// recorder's list of reports is matched against the expected message id, status and arguments. An
// object also keeps a number between calls, which validate and toString set and valueSize reads,
// so the order of calls on one object matters.
class SizeTimespanTypes : public Recorded {};

// The largest uint64_t, 2^64-1, which is the upper bound of both types until a test sets another.
const char kMaxText[] = "18446744073709551615";

/* rc 22: value is the amount. Otherwise msg is the one report (0: the range message
 * with status 24 and the bounds 0 and 2^64-1). */
struct Case {
    const char *text;
    int rc;
    uint64_t value;
    unsigned int msg;
};

// Runs each text through convert on one shared object, so a refused text must not disturb the next
// one. The function returns void because ASSERT_NE leaves it with a plain return.
void checkCases(IType &t, const Case *cases, size_t n, unsigned int rangeMsg)
{
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.text);
        // reportedOnce wants exactly one record, so those of the previous case have to go first.
        reports.clear();
        void *out = nullptr;
        EXPECT_EQ(t.convert(c.text, &out), c.rc);
        if (c.rc == 22) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(*static_cast<uint64_t *>(out), c.value);
            EXPECT_TRUE(reports.empty());
            t.deallocate(out);
            continue;
        }
        EXPECT_EQ(out, nullptr);
        // The branch goes by message id, not by rc. For "18446744073709551616" convert returns 23,
        // yet the one report is the range message with status 24.
        if (c.msg == rangeMsg)
            EXPECT_TRUE(reportedOnce(rangeMsg, 24, 1, {"6:0", std::string("6:") + kMaxText}));
        else
            EXPECT_TRUE(reportedOnce(c.msg, 23, 1, {}));
    }
}

TEST_F(SizeTimespanTypes, SizeTexts)
{
    // Units are powers of 1024 and ignore case. Digits after a unit are skipped, so "1K512" is
    // 1024, but a second unit as in "1M512K" is refused. 18014398509481984K is 2^54 * 2^10 = 2^64,
    // one past the limit, while 16777215G still fits. Too many digits give the range message when
    // they stand alone and the format message when a unit follows.
    const Case cases[] = {
        {"1024", 22, 1024, 0},
        {"1K", 22, 1024, 0},
        {"1k", 22, 1024, 0},
        {"1KB", 22, 1024, 0},
        {"1kbytes", 22, 1024, 0},
        {"2M", 22, 2097152, 0},
        {"1G", 22, 1073741824, 0},
        {"2G", 22, 2147483648ULL, 0},
        {"5B", 22, 5, 0},
        {"5b", 22, 5, 0},
        {"5bytes", 22, 5, 0},
        {"5Bytes", 22, 5, 0},
        {"007", 22, 7, 0},
        {"0K", 22, 0, 0},
        {"1K512", 22, 1024, 0},
        {"16777215G", 22, 16777215ULL << 30, 0},
        {"18446744073709551615", 22, UINT64_MAX, 0},
        {"5 bytes", 23, 0, 100057},
        {"10 K", 23, 0, 100057},
        {" 5", 23, 0, 100057},
        {"+5", 23, 0, 100057},
        {"1.5M", 23, 0, 100057},
        {"5-", 23, 0, 100057},
        {"5x", 23, 0, 100057},
        {"bytes", 23, 0, 100057},
        {"K", 23, 0, 100057},
        {"", 23, 0, 100057},
        {"1M512K", 23, 0, 100057},
        {"99999999999999999999K", 23, 0, 100057},
        {"-5", 24, 0, 100025},
        {"-5K", 24, 0, 100025},
        {"18446744073709551616", 23, 0, 100025},
        {"18014398509481984K", 24, 0, 100025},
        {"17179869184G", 24, 0, 100025},
    };
    SizeType t;
    checkCases(t, cases, sizeof cases / sizeof cases[0], 100025);
}

TEST_F(SizeTimespanTypes, TimespanTexts)
{
    // Here "m" and "M" both mean minutes. "30m1h" stops after the first unit and gives 1800, while
    // "1h30m" is refused. 213503982334601 days are 18446744073709526400 seconds, less than a day
    // below 2^64, so one day more overflows and is out of range.
    const Case cases[] = {
        {"90", 22, 90, 0},
        {"90s", 22, 90, 0},
        {"90S", 22, 90, 0},
        {"90seconds", 22, 90, 0},
        {"2m", 22, 120, 0},
        {"2M", 22, 120, 0},
        {"1h", 22, 3600, 0},
        {"1H", 22, 3600, 0},
        {"1d", 22, 86400, 0},
        {"30m", 22, 1800, 0},
        {"30m1h", 22, 1800, 0},
        {"1h30m", 23, 0, 100058},
        {"5 seconds", 23, 0, 100058},
        {"seconds", 23, 0, 100058},
        {"1x", 23, 0, 100058},
        {"", 23, 0, 100058},
        {"h", 23, 0, 100058},
        {"-1h", 24, 0, 100059},
        {"213503982334601d", 22, 213503982334601ULL * 86400, 0},
        {"213503982334602d", 24, 0, 100059},
    };
    TimespanType t;
    checkCases(t, cases, sizeof cases / sizeof cases[0], 100059);
}

TEST_F(SizeTimespanTypes, OverlongText)
{
    SizeType s;
    TimespanType t;
    for (IType *type : {static_cast<IType *>(&s), static_cast<IType *>(&t)}) {
        reports.clear();
        EXPECT_EQ(type->validate(std::string(10241, '1')), 23);
        EXPECT_TRUE(reportedOnce(100014, 23, 1, {"1:10240"}));
        reports.clear();
        /* 10240 digits pass the length check and fail as a number too large */
        EXPECT_EQ(type->validate(std::string(10240, '1')), 23);
        ASSERT_EQ(reports.size(), 1u);
        // The two types use different ids for a number that is too large, so the test only rules
        // out the length message.
        EXPECT_NE(reports[0].id, 100014u);
    }
}

TEST_F(SizeTimespanTypes, RangeLimits)
{
    SizeType s;
    s.setMaxRange(15000);
    // The bound applies to the amount after the unit is worked out: 15K is 15360 and exceeds
    // 15000, 14K is 14336 and passes.
    const cfgtest::RangeCase sizeCases[] = {
        {"15000", 22}, {"15001", 24}, {"15K", 24}, {"14K", 22}, {"0", 22}};
    cfgtest::expect_range_checks(s, sizeCases, 100025, {"6:0", "6:15000"});

    TimespanType t;
    t.setMinRange(10);
    t.setMaxRange(600);
    // Both bounds are inclusive and in seconds: 10m is exactly 600, 11m is 660.
    const cfgtest::RangeCase timeCases[] = {
        {"5", 24}, {"10", 22}, {"10m", 22}, {"11m", 24}, {"1h", 24}, {"0", 24}};
    cfgtest::expect_range_checks(t, timeCases, 100059, {"6:10", "6:600"});
}

TEST_F(SizeTimespanTypes, BoundsClamp)
{
    // Each row gives the minimum and maximum passed to the setters, then the bounds that result.
    // Fractions are dropped (2.9 becomes 2), and NAN leaves the full range.
    const cfgtest::BoundsCase cases[] = {
        {-1, 1e30L, {"6:0", std::string("6:") + kMaxText}},
        {NAN, NAN, {"6:0", std::string("6:") + kMaxText}},
        {2.9L, 7.9L, {"6:2", "6:7"}},
        {18446744073709551615.0L, 18446744073709551615.0L,
         {std::string("6:") + kMaxText, std::string("6:") + kMaxText}},
        /* past the side a setter does not clamp: the other limit, no wrap */
        {1e30L, -5, {std::string("6:") + kMaxText, "6:0"}},
    };
    /* the bounds, as the range message of "-1" shows them */
    for (const auto &c : cases) {
        // "-1" lies below any minimum these types can hold, so it draws the range message whatever
        // the bounds are.
        cfgtest::expect_bounds<SizeType>(c, "-1");
        cfgtest::expect_bounds<TimespanType>(c, "-1");
    }
}

TEST_F(SizeTimespanTypes, ZeroMaxRefusesEverythingButZero)
{
    SizeType s;
    // A maximum of 0 is a real bound and does not mean unlimited.
    s.setMaxRange(0);
    EXPECT_EQ(s.validate("0G"), 22);
    EXPECT_EQ(s.validate("1"), 24);
    EXPECT_EQ(s.validate("1K"), 24);
}

TEST_F(SizeTimespanTypes, Rendering)
{
    // The largest unit that divides the amount exactly is used, otherwise the bare number. 5400 is
    // no whole number of hours and prints as 90m, and 1536 is no multiple of 1024 and stays 1536.
    // G is the largest size unit, hence 1024G. 2^64-1024 is (2^54-1) * 1024 and so prints with K.
    const struct {
        uint64_t value;
        const char *size;
        const char *timespan;
    } cases[] = {
        {0, "0", "0"},
        {59, "59", "59"},
        {60, "60", "1m"},
        {90, "90", "90"},
        {1023, "1023", "1023"},
        {1020, "1020", "17m"},
        {1024, "1K", "1024"},
        {1536, "1536", "1536"},
        {3600, "3600", "1h"},
        {5400, "5400", "90m"},
        {86400, "86400", "1d"},
        {90000, "90000", "25h"},
        {172800, "172800", "2d"},
        {1048576, "1M", "1048576"},
        {2147483648ULL, "2G", "2147483648"},
        {3221225472ULL, "3G", "3221225472"},
        {1099511627776ULL, "1024G", "1099511627776"},
        {UINT64_MAX, kMaxText, kMaxText},
        {UINT64_MAX - 1023, "18014398509481983K", "18446744073709550592"},
    };
    SizeType s;
    TimespanType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(s.toString(&c.value), c.size);
        EXPECT_EQ(t.toString(&c.value), c.timespan);
        /* the text reads back to the same amount */
        for (IType *type : {static_cast<IType *>(&s), static_cast<IType *>(&t)}) {
            // Starting from null makes convert allocate the result, which the same type then
            // releases.
            void *back = nullptr;
            ASSERT_EQ(type->convert(type->toString(&c.value), &back), 22);
            EXPECT_EQ(*static_cast<uint64_t *>(back), c.value);
            type->deallocate(back);
        }
    }
    EXPECT_TRUE(reports.empty());

    /* the quotient stays held */
    const uint64_t twoK = 2048;
    EXPECT_EQ(s.toString(&twoK), "2K");
    // Printing 2048 as "2K" left the divided number 2 in the object. A null value prints that
    // number without a unit, and valueSize(0) returns it too.
    EXPECT_EQ(s.toString(nullptr), "2");
    EXPECT_EQ(s.valueSize(0), 2.0f);
}

TEST_F(SizeTimespanTypes, Compare)
{
    const uint64_t stored = 2048;
    // The stored amount stands on the left: "1K" with operator 2 asks whether 2048 > 1024.
    // Operators 0 to 5 are ==, !=, >, >=, < and <=.
    const struct {
        const char *text;
        int op;
        bool want;
    } cases[] = {
        {"2K", 0, true},  {"2K", 1, false}, {"2K", 2, false}, {"1K", 2, true},
        {"2K", 3, true},  {"3K", 3, false}, {"3K", 4, true},  {"2K", 4, false},
        {"2K", 5, true},  {"1K", 5, false}, {"2048B", 0, true}, {"1K", 1, true},
    };
    SizeType s;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.op));
        EXPECT_EQ(s.compare(c.text, c.op, &stored), c.want);
    }
    EXPECT_TRUE(reports.empty());
    // Operator 6, "~=", is known by name but not supported for amounts, so the result is false
    // with a report.
    EXPECT_FALSE(s.compare("2K", 6, &stored));
    EXPECT_TRUE(reportedOnce(100013, 28, 1, {"6:~="}));
    reports.clear();
    // A null stored value gives false without a report, unlike the unreadable text "2Q" below.
    EXPECT_FALSE(s.compare("2K", 0, nullptr));
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(s.compare("2Q", 0, &stored));
    EXPECT_TRUE(reportedOnce(100057, 23, 1, {}));

    TimespanType t;
    const uint64_t hour = 3600;
    EXPECT_TRUE(t.compare("60m", 0, &hour));
    EXPECT_TRUE(t.compare("59m", 2, &hour));
    // One day is 86400 seconds, so this asks whether 3600 < 86400.
    EXPECT_TRUE(t.compare("1d", 4, &hour));
    reports.clear();
    EXPECT_FALSE(t.compare("1h", 8, &hour));
    EXPECT_TRUE(reportedOnce(100013, 28, 1, {"6:||"}));
}

TEST_F(SizeTimespanTypes, ValueSize)
{
    SizeType s;
    ASSERT_EQ(s.validate("1536"), 22);
    EXPECT_EQ(s.valueSize(0), 1536.0f);
    // The index selects the unit, from 0 for bytes to 3 for G, and the quotient is whole: 1536 /
    // 1024 gives 1, not 1.5.
    EXPECT_EQ(s.valueSize(1), 1.0f);
    EXPECT_EQ(s.valueSize(2), 0.0f);
    ASSERT_EQ(s.validate("3G"), 22);
    EXPECT_EQ(s.valueSize(3), 3.0f);
    // Asking in G did not change the held amount, so the same 3G can be read again as 3072 M.
    EXPECT_EQ(s.valueSize(2), 3072.0f);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(s.valueSize(4), 0.0f);
    // An index outside 0 to 3 gives 0 and a report of severity 2, where refused texts have
    // severity 1.
    EXPECT_TRUE(reportedOnce(100027, 29, 2, {"1:4"}));

    TimespanType t;
    ASSERT_EQ(t.validate("5400"), 22);
    // For time spans the indexes 0 to 3 mean seconds, minutes, hours and days: 5400 is 90 minutes,
    // 1 whole hour and 0 whole days.
    EXPECT_EQ(t.valueSize(1), 90.0f);
    EXPECT_EQ(t.valueSize(2), 1.0f);
    EXPECT_EQ(t.valueSize(3), 0.0f);
    reports.clear();
    EXPECT_EQ(t.valueSize(-1), 0.0f);
    EXPECT_TRUE(reportedOnce(100028, 29, 2, {"1:-1"}));
}

TEST_F(SizeTimespanTypes, ConvertAllocateNamesOperators)
{
    SizeType s;
    TimespanType t;
    EXPECT_EQ(s.getName(), "Size");
    EXPECT_EQ(t.getName(), "Timespan");
    for (IType *type : {static_cast<IType *>(&s), static_cast<IType *>(&t)}) {
        EXPECT_EQ(type->getInputMask(), std::string(27, 'X'));
        uint64_t *p = static_cast<uint64_t *>(type->allocate(2));
        ASSERT_NE(p, nullptr);
        // The OR is zero only if both elements are, so this checks that allocate clears the whole
        // array.
        EXPECT_EQ(p[0] | p[1], 0u);
        void *out = p;
        EXPECT_EQ(type->convert("7", &out), 22);
        // With a non-null pointer convert writes into the caller's storage and allocates nothing
        // new.
        EXPECT_EQ(out, p);
        EXPECT_EQ(p[0], 7u);
        reports.clear();
        EXPECT_NE(type->convert("7.", &out), 22);
        // A refused text leaves the value stored earlier untouched.
        EXPECT_EQ(p[0], 7u);
        type->deallocate(p);
        type->deallocate(nullptr);
        cfgtest::expect_operands(*type, {"==", ">", ">=", "<", "<=", "!="}, {"~=", "&&", "=", ""});
    }
}

}  // namespace
