// Tests of the port and port-list value types.
#include "config/types/port_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::joined::reports;

// Checks how a single port and a list of ports or port ranges are read from text, printed,
// compared and bounded. Most tests walk a table: each text goes through convert, validate or
// compare, and the return code, the resulting value and the recorded report are matched together.
// In these tables 22 marks accepted text, 23 malformed text, 24 a value outside the bounds and 21
// a list with nothing in it. The recorder appends to one string, so a test clears it wherever
// earlier reports would spoil the next comparison.
class PortTypesTest : public cfgtest::joined::Recording<> {};

// Writes the ranges in stored order, so order and duplicates show in a comparison. A single port
// is a range with equal ends: "80-90 443" gives "{80,90}{443,443}".
std::string ranges(const Collection<_PortRange> &c)
{
    std::string s;
    for (const _PortRange &r : c)
        s += "{" + std::to_string(r.first) + "," + std::to_string(r.last) + "}";
    return s;
}

// Both strings carry the same id, severity and bounds; only the status tells a port out of range
// (24) from text that is no port (23).
const std::string range19 = "100019/1/24(0,65535)";
const std::string format19 = "100019/1/23(0,65535)";

TEST_F(PortTypesTest, PortIsABoundedInteger)
{
    // The value column counts only for rc 22. A trailing blank, as in "80 ", makes a single port
    // malformed, although the list type takes blanks as separators.
    const struct {
        const char *text;
        int rc;
        int32_t value;
        std::string log;
    } cases[] = {
        {"8080", 22, 8080, ""},
        {"0", 22, 0, ""},
        {"65535", 22, 65535, ""},
        {"65536", 24, 0, range19},
        {"-1", 24, 0, range19},
        {"80 ", 23, 0, format19},
        {"http", 23, 0, format19},
        {"", 23, 0, format19},
    };
    for (const auto &c : cases) {
        reports.clear();
        PortType t;
        void *v = nullptr;
        EXPECT_EQ(c.rc, t.convert(c.text, &v)) << c.text;
        EXPECT_EQ(c.log, reports) << c.text;
        if (c.rc == 22) {
            ASSERT_NE(nullptr, v);
            EXPECT_EQ(c.value, *static_cast<int32_t *>(v));
            // A fresh object prints the value, which shows that the text depends on the stored
            // number and not on the object that converted it.
            EXPECT_EQ(c.text, PortType().toString(v));
        } else {
            EXPECT_EQ(nullptr, v);
        }
        // Runs after refused texts too, when v is still null.
        t.deallocate(v);
    }
}

TEST_F(PortTypesTest, PortProperties)
{
    PortType t;
    EXPECT_EQ("Port", t.getName());
    EXPECT_EQ("", t.getInputMask());
    cfgtest::expect_operands(t, {">="}, {"~="});

    int32_t port = 80;
    EXPECT_TRUE(t.compare("80", 0, &port));
    EXPECT_TRUE(t.compare("79", 2, &port));   /* the stored port is on the left */
    // Operator 6 is "~=", which a single port does not support: the result is false and the
    // operator is named in the report.
    EXPECT_FALSE(t.compare("80", 6, &port));
    // Nothing was cleared since the test began, so this also proves that the two supported
    // comparisons reported nothing.
    EXPECT_EQ("100013/1/28(~=)", reports);

    /* The bounds move with the integer type's clamping. */
    t.setMaxRange(70000);
    // 70000 is accepted: the single port type lets its maximum go past 65535, unlike the list
    // type.
    EXPECT_EQ(22, t.validate("70000"));
    t.setMinRange(1024);
    reports.clear();
    EXPECT_EQ(24, t.validate("80"));
    EXPECT_EQ("100019/1/24(1024,70000)", reports);

    PortType bounded(100, 200);
    EXPECT_EQ("Port", bounded.getName());
    EXPECT_EQ(22, bounded.validate("150"));
    EXPECT_EQ(24, bounded.validate("201"));
}

TEST_F(PortTypesTest, ListValidation)
{
    // On a failure the third column holds the ranges read before the bad item, so "80 65536" still
    // leaves {80,80}. In "1-2-3" the part after the second number is ignored. A tab does not
    // separate items. Text of 10241 characters is refused for its length, while 10240 characters
    // pass that check and fail as a port.
    const cfgtest::ListCase cases[] = {
        {"80", 22, "{80,80}", ""},
        {"80-90 443", 22, "{80,90}{443,443}", ""},
        {"80  443", 22, "{80,80}{443,443}", ""},
        {" 443 80 ", 22, "{443,443}{80,80}", ""},
        {"80 80", 22, "{80,80}{80,80}", ""},
        {"0", 22, "{0,0}", ""},
        {"65535", 22, "{65535,65535}", ""},
        {"0-65535", 22, "{0,65535}", ""},
        {"80-80", 22, "{80,80}", ""},
        {"1-2-3", 22, "{1,2}", ""},
        {"65536", 24, "", range19},
        {"80 65536", 24, "{80,80}", range19},
        {"90-80", 24, "", "100055/1/24(90,80)"},
        {"-5", 23, "", format19},
        {"5-", 23, "", format19},
        {"abc 80", 23, "", format19},
        {"80 abc", 23, "{80,80}", format19},
        {"80\t443", 23, "", format19},
        {"", 21, "", ""},
        {"    ", 21, "", ""},
        {std::string(10241, '1'), 23, "", "100014/1/23(10240)"},
        {std::string(10240, '1'), 23, "", format19},
    };
    cfgtest::expect_list_validation<PortListType>(
        cases, [](PortListType &t) { return ranges(t.getRanges()); }, 30);
}

TEST_F(PortTypesTest, ListConvertAppends)
{
    PortListType t;
    void *v = nullptr;
    EXPECT_EQ(21, t.convert("", &v));
    EXPECT_EQ(nullptr, v);
    ASSERT_EQ(22, t.convert("80-90 443", &v));
    // v already points at a list, so the new port is added behind the earlier ranges instead of
    // replacing them.
    ASSERT_EQ(22, t.convert("8080", &v));
    auto *list = static_cast<Collection<_PortRange> *>(v);
    EXPECT_EQ("{80,90}{443,443}{8080,8080}", ranges(*list));
    // The reversed range is refused and leaves the caller's list as it was.
    EXPECT_EQ(24, t.convert("9-1", &v));
    EXPECT_EQ("{80,90}{443,443}{8080,8080}", ranges(*list));
    t.deallocate(v);
    t.deallocate(nullptr);
}

TEST_F(PortTypesTest, ListRenderingRoundTrip)
{
    PortListType t;
    EXPECT_EQ("", t.toString(nullptr));
    Collection<_PortRange> empty;
    EXPECT_EQ("", t.toString(&empty));
    // These texts are already in the form toString produces, with single blanks and no range with
    // equal ends, so the output must match them exactly.
    for (const char *text : {"80-90 443", "80", "443 80 80", "0-65535 1"}) {
        void *v = nullptr;
        ASSERT_EQ(22, t.convert(text, &v)) << text;
        std::string out = PortListType().toString(v);
        EXPECT_EQ(text, out);
        PortListType back;
        void *again = nullptr;
        ASSERT_EQ(22, back.convert(out, &again));
        EXPECT_EQ(ranges(*static_cast<Collection<_PortRange> *>(v)),
                  ranges(*static_cast<Collection<_PortRange> *>(again)));
        t.deallocate(v);
        back.deallocate(again);
    }
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("80-80   1-2-3", &v));
    // Equal ends print as one port, the run of blanks shrinks to one, and the ignored "-3" is
    // gone.
    EXPECT_EQ("80 1-2", t.toString(v));
    t.deallocate(v);
}

TEST_F(PortTypesTest, ListComparison)
{
    // Operators 0 to 7 stand for ==, !=, >, >=, <, <=, ~= and &&. With a single port in the list,
    // "80" with operator 2 and port 79 asks whether 80 > 79. Once the list holds a range or
    // several ports, only ~= is accepted and the others are reported. A malformed list gives false
    // with a report, an empty one false without.
    const struct {
        const char *text;
        int op;
        int32_t port;
        bool want;
        const char *log;
    } cases[] = {
        /* one port: the list's port stands on the left */
        {"80", 0, 80, true, ""},
        {"80", 6, 80, true, ""},
        {"80", 1, 80, false, ""},
        {"80", 1, 81, true, ""},
        {"80", 2, 79, true, ""},
        {"80", 4, 79, false, ""},
        {"80", 3, 80, true, ""},
        {"80", 5, 81, true, ""},
        {"80", 5, 79, false, ""},
        {"80", 7, 80, false, "100013/1/28(&&)"},
        /* ranges: membership only */
        {"80-90 443", 6, 85, true, ""},
        {"80-90 443", 6, 80, true, ""},
        {"80-90 443", 6, 90, true, ""},
        {"80-90 443", 6, 443, true, ""},
        {"80-90 443", 6, 79, false, ""},
        {"80-90 443", 6, 91, false, ""},
        {"80-90 443", 6, 100, false, ""},
        {"80-90", 6, 85, true, ""},
        {"80 443", 6, 443, true, ""},
        {"80-90 443", 0, 85, false, "100013/1/28(==)"},
        {"80-90", 2, 85, false, "100013/1/28(>)"},
        {"abc", 6, 85, false, "100019/1/23(0,65535)"},
        {"", 6, 85, false, ""},
    };
    for (const auto &c : cases) {
        int32_t port = c.port;
        cfgtest::expect_compare<PortListType>(c.text, c.op, &port, c.want, c.log);
    }
    cfgtest::expect_null_compare<PortListType>("80", 0);
}

TEST_F(PortTypesTest, ListBounds)
{
    PortListType t;
    EXPECT_EQ("PortList", t.getName());
    EXPECT_EQ(std::string(27, 'X'), t.getInputMask());
    cfgtest::expect_operands(t, {"==", ">", ">=", "<", "<=", "~=", "!="}, {"&&", "||", "=", ""});

    t.setMaxRange(70000);
    // The maximum of 70000 was cut to 65535, as the bounds in the report show.
    EXPECT_EQ(24, t.validate("65536"));
    EXPECT_EQ(range19, reports);
    t.setMinRange(-1);
    EXPECT_EQ(22, t.validate("0"));

    t.setMinRange(1024);
    t.setMaxRange(2048.9L);
    reports.clear();
    EXPECT_EQ(24, t.validate("1023"));
    // The fraction of 2048.9 is dropped, leaving 2048 as the maximum.
    EXPECT_EQ("100019/1/24(1024,2048)", reports);
    EXPECT_EQ(22, t.validate("1024-2048"));

    /* A maximum below the minimum set afterwards refuses every port. */
    t.setMaxRange(10);
    reports.clear();
    EXPECT_EQ(24, t.validate("5"));
    // Crossed bounds have an id of their own, and the report shows both as they stand, 1024 and
    // 10.
    EXPECT_EQ("100054/1/24(1024,10)", reports);
}

TEST_F(PortTypesTest, ListBoundedConstructor)
{
    PortListType reversed(10, 5);
    EXPECT_EQ("", reversed.getName());
    EXPECT_EQ("", reversed.getInputMask());
    for (const char *text : {"0", "7", "65535"}) {
        reports.clear();
        EXPECT_EQ(24, reversed.validate(text)) << text;
        // Reversed constructor arguments are not kept as 10 and 5: the bounds become 65535 and 0,
        // which no port can meet.
        EXPECT_EQ("100054/1/24(65535,0)", reports) << text;
    }

    // Arguments beyond the port range are cut to it, so this behaves as 0 to 65535.
    PortListType wide(-5, 1e9);
    EXPECT_EQ(22, wide.validate("0 65535"));
    EXPECT_EQ(24, wide.validate("65536"));

    PortListType narrow(0, 72);
    reports.clear();
    EXPECT_EQ(24, narrow.validate("73"));
    EXPECT_EQ("100019/1/24(0,72)", reports);
}

}  // namespace
