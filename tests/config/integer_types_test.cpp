// Tests of the Integer, UnsignedInteger, Long and UnsignedLong value types.
#include "config/types/integer_types.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::records::reportedOnce;
using cfgtest::records::reports;

using Recorded = cfgtest::records::Recording<>;

// Fixture for the four integer types. Reports are kept as a list of records that outlives a single
// check, so loops clear it before the call whose reports they examine.
class IntegerTypes : public Recorded {};

/* The four types with what distinguishes them in reports. */
struct Kind {
    // Both the registered name, as getName returns it, and the label in failure traces.
    const char *name;
    // Returns a new object that the caller owns; the tests put it straight into a unique_ptr.
    std::function<IType *()> make;
    // The message number for a refused text. It is the same for a malformed number (23) and one
    // out of range (24), so the status has to be checked too.
    unsigned int rangeMsg;
    // The number that tags the message's arguments, written before the colon in the recorded form,
    // as in "1:10".
    int argKind;
    // The limits are kept as text because they are compared with the recorded arguments, which are
    // texts as well.
    std::string lowest;
    std::string highest;
};

// Long and UnsignedLong have the same 32-bit limits as their Integer counterparts, whatever the
// size of long on the platform. What differs is the message number and the argument tag.
const Kind kinds[] = {
    {"Integer", [] { return new IntegerType(); }, 100019, 1, "-2147483648", "2147483647"},
    {"UnsignedInteger", [] { return new UnsignedIntegerType(); }, 100030, 8, "0", "4294967295"},
    {"Long", [] { return new LongType(); }, 100023, 2, "-2147483648", "2147483647"},
    {"UnsignedLong", [] { return new UnsignedLongType(); }, 100032, 3, "0", "4294967295"},
};

// Builds the two arguments a range message should carry: for Integer with 1 and 10 they are "1:1"
// and "1:10".
std::vector<std::string> bounds(const Kind &k, const std::string &lo, const std::string &hi)
{
    return {std::to_string(k.argKind) + ":" + lo, std::to_string(k.argKind) + ":" + hi};
}

// Read off the lowest limit, so a new row in kinds needs no extra flag. It does need its lowest
// limit written exactly as "0" if it is unsigned.
bool isSigned(const Kind &k) { return k.lowest != "0"; }

/* rendered is the value toString gives for the held number after a 22. */
struct Case {
    const char *text;
    int rcSigned;
    int rcUnsigned;
    // Null in the rows that both signednesses refuse, where it is not read.
    const char *rendered;
};

// The rows sit on both sides of the 32-bit limits: 2147483648 fits the unsigned types alone, and
// 4294967296 fits none. Leading zeros do not mean octal, so "010" is ten. The unsigned types
// refuse a minus sign even in "-0". Blanks, a plus sign, hexadecimal and exponents are refused
// everywhere.
const Case validateCases[] = {
    {"0", 22, 22, "0"},
    {"-0", 22, 23, "0"},
    {"007", 22, 22, "7"},
    {"010", 22, 22, "10"},
    {"2147483647", 22, 22, "2147483647"},
    {"-2147483648", 22, 23, "-2147483648"},
    {"2147483648", 23, 22, "2147483648"},
    {"-2147483649", 23, 23, nullptr},
    {"4294967295", 23, 22, "4294967295"},
    {"4294967296", 23, 23, nullptr},
    {"99999999999999999999", 23, 23, nullptr},
    {"-1", 22, 23, "-1"},
    {"", 23, 23, nullptr},
    {"-", 23, 23, nullptr},
    {" 5", 23, 23, nullptr},
    {"5 ", 23, 23, nullptr},
    {"+5", 23, 23, nullptr},
    {"0x10", 23, 23, nullptr},
    {"1e3", 23, 23, nullptr},
    {"5.0", 23, 23, nullptr},
    {"5-", 23, 23, nullptr},
    {"--5", 23, 23, nullptr},
    {"abc", 23, 23, nullptr},
};

// Runs the whole table against one object per type, so a refused text must also not disturb the
// rows that follow.
TEST_F(IntegerTypes, ValidateGoodAndBadTexts)
{
    for (const Kind &k : kinds) {
        std::unique_ptr<IType> t(k.make());
        for (const Case &c : validateCases) {
            SCOPED_TRACE(std::string(k.name) + " '" + c.text + "'");
            reports.clear();
            int want = isSigned(k) ? c.rcSigned : c.rcUnsigned;
            EXPECT_EQ(t->validate(c.text), want);
            if (want == 22) {
                EXPECT_TRUE(reports.empty());
                // A null argument renders the number the object holds from the last validation,
                // which is how the parsed result is seen without a conversion.
                EXPECT_EQ(t->toString(nullptr), c.rendered);
            } else {
                // The message carries the full limits of the type even for a malformed text,
                // because no range was set.
                EXPECT_TRUE(reportedOnce(k.rangeMsg, 23, 1, bounds(k, k.lowest, k.highest)));
            }
        }
    }
}

TEST_F(IntegerTypes, EmbeddedNulIsRefused)
{
    IntegerType t;
    // The literal is split because "\01" would be read as one escape. The length 3 keeps the zero
    // byte in the string; a reader that stopped there would see "5" and accept it.
    EXPECT_EQ(t.validate(std::string("5\0" "1", 3)), 23);
    // Read as a C string this would be empty; it is refused either way, but has to be passed with
    // its length to contain the byte at all.
    EXPECT_EQ(t.validate(std::string("\0", 1)), 23);
}

// Sets the range 1 to 10 on all four types and checks both ends and their neighbours.
TEST_F(IntegerTypes, RangeLimits)
{
    const struct {
        const char *text;
        int rc;
    } cases[] = {{"0", 24}, {"1", 22}, {"10", 22}, {"11", 24}, {"4294967295", 24}};
    for (const Kind &k : kinds) {
        std::unique_ptr<IType> t(k.make());
        t->setMinRange(1);
        t->setMaxRange(10);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(k.name) + " '" + c.text + "'");
            reports.clear();
            int rc = t->validate(c.text);
            // The signed types never get as far as the range check with this text, so the status
            // differs from the table and the row is handled apart.
            if (isSigned(k) && std::string(c.text) == "4294967295") {
                EXPECT_EQ(rc, 23);  /* beyond 32 signed bits: a format error */
                continue;
            }
            EXPECT_EQ(rc, c.rc);
            if (c.rc == 24)
                EXPECT_TRUE(reportedOnce(k.rangeMsg, 24, 1, bounds(k, "1", "10")));
            else
                EXPECT_TRUE(reports.empty());
        }
    }
}

/* The bounds show in the range message that a refused text reports. */
std::vector<std::string> boundsAfter(IType &t)
{
    // "x" is malformed for all four types, so it is refused whatever the bounds are. This allows
    // bounds to be read through the IType interface, even when they are reversed and no number
    // would pass.
    return cfgtest::refusal_args(t, "x");
}

// Bounds arrive as long double and have to be brought into 32 bits without wrapping.
TEST_F(IntegerTypes, BoundsAreTruncatedAndClamped)
{
    // Fractions are cut towards zero, so 3.9 becomes 3 and -3.9 becomes -3, or 0 for the unsigned
    // types. A value beyond the limits becomes the nearest limit, even when that leaves the
    // minimum above the maximum. NaN leaves the defaults in place.
    const struct {
        long double min;
        long double max;
        const char *wantSigned[2];
        const char *wantUnsigned[2];
    } cases[] = {
        {-1e12L, 1e12L, {"-2147483648", "2147483647"}, {"0", "4294967295"}},
        {3.9L, 3.9L, {"3", "3"}, {"3", "3"}},
        {-3.9L, -3.9L, {"-3", "-3"}, {"0", "0"}},
        {1, 4294967295.0L, {"1", "2147483647"}, {"1", "4294967295"}},
        /* beyond the side a setter does not clamp: the other limit, no wrap */
        {1e12L, -1e12L, {"2147483647", "-2147483648"}, {"4294967295", "0"}},
        {NAN, NAN, {"-2147483648", "2147483647"}, {"0", "4294967295"}},
    };
    for (const Kind &k : kinds) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(static_cast<double>(c.min)));
            std::unique_ptr<IType> t(k.make());
            t->setMinRange(c.min);
            t->setMaxRange(c.max);
            const char *const *want = isSigned(k) ? c.wantSigned : c.wantUnsigned;
            EXPECT_EQ(boundsAfter(*t), bounds(k, want[0], want[1]));
        }
    }
}

// Setting the minimum must leave the maximum at its default, so the largest value still passes and
// 0 is now too small.
TEST_F(IntegerTypes, UnsignedMinLeavesMax)
{
    UnsignedLongType t;
    t.setMinRange(1);
    EXPECT_EQ(boundsAfter(t), (std::vector<std::string>{"3:1", "3:4294967295"}));
    EXPECT_EQ(t.validate("4294967295"), 22);
    EXPECT_EQ(t.validate("0"), 24);
}

// The constructor with bounds follows rules of its own for a reversed pair: 10 and 5 are both
// dropped in favour of the full range, whereas the setters keep what they are given.
TEST_F(IntegerTypes, RangeConstructor)
{
    const struct {
        long double min;
        long double max;
        const char *lo;
        const char *hi;
    } cases[] = {
        {0, 65535, "0", "65535"},
        {10, 5, "-2147483648", "2147483647"},
        {-1e12L, 1e12L, "-2147483648", "2147483647"},
        {2.7L, 9.9L, "2", "9"},
    };
    for (const auto &c : cases) {
        IntegerType i(c.min, c.max);
        // An object built this way has no name or input mask, unlike one from the default
        // constructor, whose name and mask are checked at the end of the file.
        EXPECT_EQ(i.getName(), "");
        EXPECT_EQ(i.getInputMask(), "");
        EXPECT_EQ(boundsAfter(i), (std::vector<std::string>{std::string("1:") + c.lo,
                                                            std::string("1:") + c.hi}));
        LongType l(c.min, c.max);
        EXPECT_EQ(l.getName(), "");
        // LongType has getters for its bounds, so they are read directly here and not through a
        // refusal message.
        EXPECT_EQ(std::to_string(l.getMinRange()), c.lo);
        EXPECT_EQ(std::to_string(l.getMaxRange()), c.hi);
    }
    IntegerType port(0, 65535);
    EXPECT_EQ(port.validate("65535"), 22);
    EXPECT_EQ(port.validate("65536"), 24);
    // A negative number is well formed for a signed type, so it fails the range with 24 and not
    // the format with 23.
    EXPECT_EQ(port.validate("-1"), 24);
}

// The out pointer decides where the number goes: null makes the type allocate, and anything else
// is written in place.
TEST_F(IntegerTypes, ConvertIntoGivenOrNewStorage)
{
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<IType> t(k.make());
        void *out = nullptr;
        ASSERT_EQ(t->convert("42", &out), 22);
        ASSERT_NE(out, nullptr);
        // All four types store 32 bits, so one cast serves them all; 42 looks the same signed and
        // unsigned.
        EXPECT_EQ(*static_cast<int32_t *>(out), 42);

        void *given = out;
        EXPECT_EQ(t->convert("7", &out), 22);
        // The same address as before shows that no second allocation took its place, so one
        // deallocate at the end is enough.
        EXPECT_EQ(out, given);
        EXPECT_EQ(*static_cast<int32_t *>(out), 7);

        /* a refused text leaves *out and its value alone */
        reports.clear();
        EXPECT_EQ(t->convert("x", &out), 23);
        EXPECT_EQ(out, given);
        EXPECT_EQ(*static_cast<int32_t *>(out), 7);
        void *none = nullptr;
        EXPECT_EQ(t->convert("", &none), 23);
        // A refused text must not allocate either, so there is nothing to release here.
        EXPECT_EQ(none, nullptr);
        t->deallocate(out);
    }
}

TEST_F(IntegerTypes, AllocateIsZeroFilled)
{
    for (const Kind &k : kinds) {
        std::unique_ptr<IType> t(k.make());
        int32_t *p = static_cast<int32_t *>(t->allocate(3));
        ASSERT_NE(p, nullptr);
        // The OR of the three numbers is zero only if all of them are.
        EXPECT_EQ(p[0] | p[1] | p[2], 0);
        t->deallocate(p);
        t->deallocate(nullptr);
    }
    EXPECT_TRUE(reports.empty());
}

// The stored value is the left side and the text the right one: stored 6 with "5" under operator 2
// asks whether 6 > 5. The numbers 0 to 5 stand for ==, !=, >, >=, < and <=, and each has a row
// that holds and one that does not.
TEST_F(IntegerTypes, CompareEachOperator)
{
    const struct {
        int32_t stored;
        const char *text;
        int op;
        bool want;
    } cases[] = {
        {5, "5", 0, true},  {6, "5", 0, false}, {6, "5", 1, true},  {5, "5", 1, false},
        {6, "5", 2, true},  {5, "5", 2, false}, {5, "5", 3, true},  {4, "5", 3, false},
        {4, "5", 4, true},  {5, "5", 4, false}, {5, "5", 5, true},  {6, "5", 5, false},
    };
    for (const Kind &k : kinds) {
        std::unique_ptr<IType> t(k.make());
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(k.name) + " op " + std::to_string(c.op));
            reports.clear();
            EXPECT_EQ(t->compare(c.text, c.op, &c.stored), c.want);
            EXPECT_TRUE(reports.empty());
        }
    }
}

// The same stored bits are read by each type in its own way: -1 for the signed types and
// 4294967295 for the unsigned ones.
TEST_F(IntegerTypes, CompareSignedness)
{
    const int32_t minusOne = -1;
    IntegerType i;
    EXPECT_TRUE(i.compare("0", 4, &minusOne));
    UnsignedIntegerType u;
    EXPECT_TRUE(u.compare("0", 2, &minusOne));  /* 4294967295 > 0 */
    LongType l;
    EXPECT_TRUE(l.compare("-2", 2, &minusOne));
    UnsignedLongType ul;
    // The text 4294967295 and the stored -1 have the same 32 bits, so they are equal as unsigned
    // numbers.
    EXPECT_TRUE(ul.compare("4294967295", 0, &minusOne));
}

// A comparison has no status to return, so a failure gives false and the cause is found in the
// reports.
TEST_F(IntegerTypes, CompareFailures)
{
    const int32_t stored = 5;
    // 6, 7 and 8 are operators with a spelling that integers do not support. 9 and -1 are no
    // operators at all and appear as "wrong" in the message.
    for (int op : {6, 7, 8, 9, -1}) {
        IntegerType t;
        reports.clear();
        EXPECT_FALSE(t.compare("5", op, &stored));
        const char *text = op == 6 ? "~=" : op == 7 ? "&&" : op == 8 ? "||" : "wrong";
        EXPECT_TRUE(reportedOnce(100013, 28, 1, {std::string("6:") + text}));
    }

    IntegerType t;
    reports.clear();
    // A missing stored value gives false without a report.
    EXPECT_FALSE(t.compare("5", 0, nullptr));
    EXPECT_TRUE(reports.empty());

    t.setMinRange(1);
    t.setMaxRange(10);
    // The text must pass the type's own range before it is compared: 20 is above 10, so the call
    // ends with 24 and the stored 5 is not looked at.
    EXPECT_FALSE(t.compare("20", 0, &stored));
    EXPECT_TRUE(reportedOnce(100019, 24, 1, {"1:1", "1:10"}));
    reports.clear();
    EXPECT_FALSE(t.compare("five", 0, &stored));
    EXPECT_TRUE(reportedOnce(100019, 23, 1, {"1:1", "1:10"}));

    /* the operand stays as the held value */
    EXPECT_TRUE(t.compare("7", 1, &stored));
    EXPECT_EQ(t.toString(nullptr), "7");
}

// Renders stored numbers and converts the text back to the same 32 bits. For the unsigned types -5
// is 4294967296 - 5 = 4294967291, and that text must give -5 again when read as int32_t.
TEST_F(IntegerTypes, RenderingAndRoundTrips)
{
    const struct {
        int32_t value;
        const char *asSigned;
        const char *asUnsigned;
    } cases[] = {
        {0, "0", "0"},
        {-5, "-5", "4294967291"},
        {-1, "-1", "4294967295"},
        {INT32_MAX, "2147483647", "2147483647"},
        {INT32_MIN, "-2147483648", "2147483648"},
    };
    for (const Kind &k : kinds) {
        std::unique_ptr<IType> t(k.make());
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(c.value));
            std::string text = t->toString(&c.value);
            EXPECT_EQ(text, isSigned(k) ? c.asSigned : c.asUnsigned);
            void *back = nullptr;
            ASSERT_EQ(t->convert(text, &back), 22);
            EXPECT_EQ(*static_cast<int32_t *>(back), c.value);
            t->deallocate(back);
        }
        // Renders with a null argument after a validation, to show that the held number is used
        // when no value is given.
        ASSERT_EQ(t->validate("42"), 22);
        EXPECT_EQ(t->toString(nullptr), "42");
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(IntegerTypes, NamesMasksAndOperators)
{
    for (const Kind &k : kinds) {
        std::unique_ptr<IType> t(k.make());
        EXPECT_EQ(t->getName(), k.name);
        EXPECT_EQ(t->getInputMask(), "9999999999");
        // The second list holds operators of other types and near misses such as "=" and "===", so
        // a match on part of the text would be noticed.
        cfgtest::expect_operands(*t, {"==", ">", ">=", "<", "<=", "!="},
                                 {"~=", "&&", "||", "=", "", "==="});
    }
}

}  // namespace
