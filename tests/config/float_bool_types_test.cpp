// Tests of the Float and Bool value types.
#include "config/types/float_bool_types.h"

#include <gtest/gtest.h>

#include <float.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::records::reportedOnce;
using cfgtest::records::reports;

using Recorded = cfgtest::records::Recording<>;

// Checks how the Float and Bool types read, bound, compare and render values. Reports are kept as
// records in `reports`, and `reportedOnce` matches a single one with its number, status and
// arguments, so loops clear the records before each case. Calling `toString` with null renders the
// text last accepted, which lets a test see what `validate` parsed without converting it.
class FloatBoolTypes : public Recorded {};

// The bounds in force when none are set: the lowest and highest finite float with six decimals.
// They are the arguments expected when a Float text is refused under default limits.
const std::vector<std::string> kDefaultFloatBounds = {
    "6:-340282346638528859811704183484516925440.000000",
    "6:340282346638528859811704183484516925440.000000"};

TEST_F(FloatBoolTypes, FloatValidate)
{
    // Only digits, one point and a leading minus are accepted, with at least one digit: "1." and
    // ".5" pass, "." does not. Exponents, hex, a plus sign, blanks and the words inf and nan are
    // refused. A number too large for a float, such as the one with 39 zeros, counts as a bad text
    // (23) and not as out of range (24).
    const struct {
        const char *text;
        int rc;
        const char *rendered;
    } cases[] = {
        {"1.5", 22, "1.500000"},
        {"-2.5", 22, "-2.500000"},
        {"0", 22, "0.000000"},
        {"-0", 22, "-0.000000"},
        {"007.50", 22, "7.500000"},
        {"1.", 22, "1.000000"},
        {".5", 22, "0.500000"},
        {"340282346638528859811704183484516925440", 22,
         "340282346638528859811704183484516925440.000000"},
        {"1.2.3", 23, nullptr},
        {"1e5", 23, nullptr},
        {"+1", 23, nullptr},
        {" 1", 23, nullptr},
        {"1 ", 23, nullptr},
        {"1,5", 23, nullptr},
        {"inf", 23, nullptr},
        {"nan", 23, nullptr},
        {"--1", 23, nullptr},
        {"1-", 23, nullptr},
        {"", 23, nullptr},
        {"-", 23, nullptr},
        {".", 23, nullptr},
        {"-.", 23, nullptr},
        {"0x1p3", 23, nullptr},
        {"1000000000000000000000000000000000000000", 23, nullptr},  /* 1e39 */
        {"-1000000000000000000000000000000000000000", 23, nullptr},
    };
    FloatType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reports.clear();
        EXPECT_EQ(t.validate(c.text), c.rc);
        if (c.rc == 22) {
            EXPECT_TRUE(reports.empty());
            // Null asks for the remembered text, so this shows the value `validate` has just read,
            // written with six decimals.
            EXPECT_EQ(t.toString(nullptr), c.rendered);
        } else {
            EXPECT_TRUE(reportedOnce(100015, 23, 1, kDefaultFloatBounds));
        }
    }
}

TEST_F(FloatBoolTypes, FloatRangeLimits)
{
    FloatType t;
    // Both ends belong to the range. 10.000001 is still refused because floats near 10 are about
    // 0.00000095 apart, so it does not round down to 10. "-0" passes since it equals 0.
    t.setMinRange(0);
    t.setMaxRange(10);
    const cfgtest::RangeCase cases[] = {{"-1", 24}, {"10.5", 24}, {"10.000001", 24}, {"0", 22},
                                        {"10", 22}, {"-0", 22}, {"9.99", 22}};
    cfgtest::expect_range_checks(t, cases, 100015, {"6:0.000000", "6:10.000000"});
}

TEST_F(FloatBoolTypes, FloatBoundsClamp)
{
    // Bounds beyond the float limits become the nearest finite limit, and NAN gives the default
    // bounds. In the last row the minimum is above the maximum, and each is still brought back to
    // a finite value.
    const cfgtest::BoundsCase cases[] = {
        {-1e40L, 1e40L, kDefaultFloatBounds},
        {NAN, NAN, kDefaultFloatBounds},
        {1.25L, 2.5L, {"6:1.250000", "6:2.500000"}},
        /* past the side a setter does not clamp: the finite limit, never infinite */
        {1e40L, -1e40L, {"6:340282346638528859811704183484516925440.000000",
                         "6:-340282346638528859811704183484516925440.000000"}},
    };
    /* the bounds show in the message of a refused text */
    for (const auto &c : cases)
        cfgtest::expect_bounds<FloatType>(c, "x");
}

TEST_F(FloatBoolTypes, FloatCompare)
{
    // The stored value is on the left: 0.2 against "0.1" holds for code 2, greater than. The text
    // must be read as a float before comparing, because 0.1f is not equal to the double 0.1 and
    // code 0 would otherwise fail.
    const struct {
        float stored;
        const char *text;
        int op;
        bool want;
    } cases[] = {
        {0.1f, "0.1", 0, true},  {0.2f, "0.1", 0, false}, {0.2f, "0.1", 1, true},
        {0.1f, "0.1", 1, false}, {0.2f, "0.1", 2, true},  {0.1f, "0.1", 2, false},
        {0.1f, "0.1", 3, true},  {0.0f, "0.1", 3, false}, {-1.0f, "0.1", 4, true},
        {0.1f, "0.1", 4, false}, {0.1f, "0.1", 5, true},  {0.2f, "0.1", 5, false},
    };
    FloatType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.op));
        reports.clear();
        EXPECT_EQ(t.compare(c.text, c.op, &c.stored), c.want);
        EXPECT_TRUE(reports.empty());
    }
    const float stored = 1.0f;
    // An operator the type does not support is false and reported by its symbol, here "&&" for
    // code 7. A null value, tested next, is false without a report.
    EXPECT_FALSE(t.compare("1", 7, &stored));
    EXPECT_TRUE(reportedOnce(100013, 28, 1, {"6:&&"}));
    reports.clear();
    EXPECT_FALSE(t.compare("1", 0, nullptr));
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(t.compare("one", 0, &stored));
    EXPECT_TRUE(reportedOnce(100015, 23, 1, kDefaultFloatBounds));
}

TEST_F(FloatBoolTypes, FloatRenderingAndRoundTrips)
{
    // 16777217 is 2 to the 24th plus 1, which a float cannot hold; the literal already becomes
    // 16777216, so that is the text expected.
    const struct {
        float value;
        const char *text;
    } cases[] = {
        {1.5f, "1.500000"},
        {-2.25f, "-2.250000"},
        {16777217.0f, "16777216.000000"},
        {0.0f, "0.000000"},
        {123456.5f, "123456.500000"},
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.000000"},
    };
    FloatType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(t.toString(&c.value), c.text);
        void *back = nullptr;
        ASSERT_EQ(t.convert(c.text, &back), 22);
        // Exact equality is right here, because six decimals are enough to write each of these
        // values without loss.
        EXPECT_EQ(*static_cast<float *>(back), c.value);
        t.deallocate(back);
    }
    EXPECT_TRUE(reports.empty());

    /* a value that no text can give back is refused, not printed */
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        // Infinity and NAN give an empty text and exactly one report, since `validate` would
        // refuse whatever was printed for them.
        reports.clear();
        EXPECT_EQ(t.toString(&bad), "");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].id, 100016u);
        EXPECT_EQ(reports[0].status, 31);
        EXPECT_EQ(reports[0].severity, 2);
    }
}

/* A program that sets a locale with a decimal comma still reads and writes points. */
TEST_F(FloatBoolTypes, FloatIgnoresNumericLocale)
{
    // `mkdtemp` overwrites the X characters with the name it picked, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/float_locale_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string make = std::string("localedef -i de_DE -f UTF-8 ") + dir +
                       "/de_DE.UTF-8 >/dev/null 2>&1";
    bool built = system(make.c_str()) == 0;
    // Points the C library at the locale just built, so `setlocale` can find it without it being
    // installed on the system. It has to be set before that call.
    setenv("LOCPATH", dir, 1);
    bool comma = built && setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    // Shows whether the locale really writes 1.5 as "1,5"; a successful `setlocale` alone would
    // not prove it.
    char probe[16] = "";
    if (comma)
        snprintf(probe, sizeof probe, "%.1f", 1.5);
    FloatType t;
    // Both results are taken while the locale is active and checked only after it has been reset.
    // The skip below leaves the function, so the cleanup must come first or later tests would run
    // with a decimal comma.
    int rc = t.validate("1.5");
    std::string text = t.toString(nullptr);
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    int removed = system((std::string("rm -rf ") + dir).c_str());
    EXPECT_EQ(removed, 0);
    // Without a decimal comma in force the checks would pass without proving anything, so the test
    // is skipped instead.
    if (std::string(probe) != "1,5")
        GTEST_SKIP() << "no locale with a decimal comma could be built";
    EXPECT_EQ(rc, 22);
    EXPECT_EQ(text, "1.500000");
}

TEST_F(FloatBoolTypes, FloatConvertAndAllocate)
{
    FloatType t;
    // The argument counts floats, not bytes, and the memory comes back zeroed.
    float *p = static_cast<float *>(t.allocate(2));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[1], 0.0f);
    // With a buffer already in `out`, `convert` writes into it and keeps the pointer. A refused
    // text leaves the old 2.5 in place.
    void *out = p;
    EXPECT_EQ(t.convert("2.5", &out), 22);
    EXPECT_EQ(out, p);
    EXPECT_EQ(p[0], 2.5f);
    EXPECT_EQ(t.convert("2.5x", &out), 23);
    EXPECT_EQ(p[0], 2.5f);
    t.deallocate(p);
    t.deallocate(nullptr);
    EXPECT_EQ(t.getName(), "Float");
    EXPECT_EQ(t.getInputMask(), "9999999999.99");
    cfgtest::expect_operands(t, {"==", ">", ">=", "<", "<=", "!="}, {"~=", "&&", "||", ""});
}

TEST_F(FloatBoolTypes, BoolWords)
{
    // Words match in full and without regard to case; abbreviations, blanks and a trailing line
    // break are refused. For rows with 23 the `value` column is not looked at.
    const struct {
        const char *text;
        int rc;
        uint8_t value;
    } cases[] = {
        {"YES", 22, 1},   {"yes", 22, 1},  {"True", 22, 1},  {"1", 22, 1},   {"ON", 22, 1},
        {"no", 22, 0},    {"FALSE", 22, 0}, {"0", 22, 0},    {"Off", 22, 0},
        {"y", 23, 0},     {"2", 23, 0},    {" yes", 23, 0},  {"yes ", 23, 0}, {"", 23, 0},
        {"yess", 23, 0},  {"nO\n", 23, 0},
    };
    BoolType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reports.clear();
        void *out = nullptr;
        EXPECT_EQ(t.convert(c.text, &out), c.rc);
        if (c.rc == 22) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(*static_cast<uint8_t *>(out), c.value);
            EXPECT_TRUE(reports.empty());
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_TRUE(reportedOnce(100017, 23, 1, {}));
        }
        t.deallocate(out);
    }
    // The six characters are "yes", a zero byte and "no". Reading only up to the zero byte would
    // accept it as "yes", so the full length has to count.
    EXPECT_EQ(t.validate(std::string("yes\0no", 6)), 23);
}

TEST_F(FloatBoolTypes, BoolRenderingAndRoundTrips)
{
    BoolType t;
    // Any byte other than 0 renders as "yes", so 2 comes back from the round trip as 1.
    const struct {
        uint8_t value;
        const char *text;
        uint8_t back;
    } cases[] = {{1, "yes", 1}, {0, "no", 0}, {2, "yes", 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(t.toString(&c.value), c.text);
        void *back = nullptr;
        ASSERT_EQ(t.convert(t.toString(&c.value), &back), 22);
        EXPECT_EQ(*static_cast<uint8_t *>(back), c.back);
        t.deallocate(back);
    }
    ASSERT_EQ(t.validate("off"), 22);
    // The remembered value is rendered in its standard word: "off" was accepted, "no" comes out.
    EXPECT_EQ(t.toString(nullptr), "no");
}

TEST_F(FloatBoolTypes, BoolCompare)
{
    BoolType t;
    const uint8_t on = 1;
    const uint8_t off = 0;
    EXPECT_TRUE(t.compare("on", 0, &on));
    EXPECT_FALSE(t.compare("on", 0, &off));
    EXPECT_TRUE(t.compare("false", 0, &off));
    EXPECT_TRUE(reports.empty());
    // "on" and off do differ, yet the answer is false, because Bool supports only `==` and reports
    // the other operator.
    EXPECT_FALSE(t.compare("on", 1, &off));
    EXPECT_TRUE(reportedOnce(100013, 28, 1, {"6:!="}));
    reports.clear();
    EXPECT_FALSE(t.compare("maybe", 0, &on));
    EXPECT_TRUE(reportedOnce(100017, 23, 1, {}));
    reports.clear();
    EXPECT_FALSE(t.compare("on", 0, nullptr));
    EXPECT_TRUE(reports.empty());
    cfgtest::expect_operands(t, {"=="}, {"!=", "~="});
}

TEST_F(FloatBoolTypes, BoolIgnoresBoundsAndAllocatesBytes)
{
    BoolType t;
    // Neither 0 nor 1 lies within these bounds, so both being accepted shows that Bool does not
    // use them.
    t.setMinRange(5);
    t.setMaxRange(-5);
    EXPECT_EQ(t.validate("1"), 22);
    EXPECT_EQ(t.validate("0"), 22);
    EXPECT_EQ(t.getName(), "Bool");
    EXPECT_EQ(t.getInputMask(), "9999999999");
    uint8_t *p = static_cast<uint8_t *>(t.allocate(3));
    ASSERT_NE(p, nullptr);
    // The OR of the three bytes is 0 only if each of them is 0, so one check covers the whole
    // buffer.
    EXPECT_EQ(p[0] | p[1] | p[2], 0);
    t.deallocate(p);
    t.deallocate(nullptr);
}

}  // namespace
