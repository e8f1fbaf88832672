// Tests of the IP address value types: addresses, ranges, range lists and subnet tests.
#include "config/types/ip_types.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::joined::reports;

class IpTypesTest : public cfgtest::joined::Recording<> {};

in_addr addr(const char *text)
{
    in_addr a;
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return a;
}

const std::string kLong(10241, '1');

TEST_F(IpTypesTest, AddressValidation)
{
    const struct {
        std::string text;
        int rc;
        std::string log;
    } cases[] = {
        {"192.168.1.10", 22, ""},
        {"fe80::1", 22, ""},
        {"::ffff:10.1.2.3", 22, ""},
        {"FE80::ABCD", 22, ""},
        {"192.168.1", 24, "100034/1/27(192.168.1)"},
        {"10.0.0.256", 24, "100034/1/27(10.0.0.256)"},
        {"1.2.3.4:80", 24, "100065/1/27(1.2.3.4:80)"},
        {"fe80::1::2", 24, "100065/1/27(fe80::1::2)"},
        {"", 23, "100014/1/23(10240)"},
        {kLong, 23, "100014/1/23(10240)"},
    };
    for (const auto &c : cases) {
        reports.clear();
        IPAddressType t;
        EXPECT_EQ(c.rc, t.validate(c.text)) << c.text.substr(0, 40);
        EXPECT_EQ(c.log, reports) << c.text.substr(0, 40);
        EXPECT_EQ(c.rc == 22 ? c.text : "", t.toString(nullptr));
    }
}

TEST_F(IpTypesTest, AddressConvertKeepsTextAndLeavesOutOnFailure)
{
    IPAddressType t;
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("FE80::1", &v));
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("FE80::1", static_cast<char *>(v));
    EXPECT_EQ("FE80::1", t.toString(v));

    void *kept = v;
    EXPECT_EQ(24, t.convert("300.1.1.1", &v));
    EXPECT_EQ(kept, v);
    EXPECT_STREQ("FE80::1", static_cast<char *>(v));
    t.deallocate(v);
    t.deallocate(nullptr);

    /* A caller's buffer is overwritten in place. */
    void *buf = t.allocate(20);
    void *same = buf;
    ASSERT_EQ(22, t.convert("10.0.0.1", &buf));
    EXPECT_EQ(same, buf);
    EXPECT_STREQ("10.0.0.1", static_cast<char *>(buf));
    t.deallocate(buf);
}

TEST_F(IpTypesTest, AddressRenderingRoundTrip)
{
    IPAddressType t;
    EXPECT_EQ("", t.toString(nullptr));
    for (const char *text : {"10.1.2.3", "::1", "::ffff:192.0.2.1"}) {
        void *v = nullptr;
        ASSERT_EQ(22, t.convert(text, &v));
        IPAddressType other;
        std::string out = other.toString(v);
        EXPECT_EQ(text, out);
        EXPECT_EQ(22, other.validate(out));
        t.deallocate(v);
    }
}

TEST_F(IpTypesTest, AddressComparisonIsTextOrder)
{
    const cfgtest::CompareCase cases[] = {
        {"10.0.0.1", 0, "10.0.0.1", true, ""},
        {"10.0.0.1", 0, "10.0.0.2", false, ""},
        {"FE80::1", 0, "fe80::1", true, ""},
        {"10.0.0.1", 1, "10.0.0.2", true, ""},
        {"10.0.0.9", 2, "10.0.0.10", true, ""},
        {"10.0.0.9", 3, "10.0.0.9", true, ""},
        {"10.0.0.9", 4, "10.0.0.10", false, ""},
        {"10.0.0.1", 5, "10.0.0.1", true, ""},
        {"10.0.0.1", 6, "10.0.0.1", false, "100013/1/28(~=)"},
        {"10.0.0.1", 8, "10.0.0.1", false, "100013/1/28(||)"},
        {"10.0.0", 0, "10.0.0", false, "100034/1/27(10.0.0)"},
    };
    for (const auto &c : cases)
        cfgtest::expect_compare<IPAddressType>(c.text, c.op, c.value, c.want, c.log);
    cfgtest::expect_null_compare<IPAddressType>("10.0.0.1", 0);
}

TEST_F(IpTypesTest, AddressFixedProperties)
{
    IPAddressType t;
    EXPECT_EQ("IPAddress", t.getName());
    EXPECT_EQ("999.999.999.999", t.getInputMask());
    cfgtest::expect_operands(t, {"==", "!=", ">", ">=", "<", "<="}, {"~=", "&&", "=", ""});
    t.setMinRange(5);
    t.setMaxRange(1);
    EXPECT_EQ(22, t.validate("10.0.0.1"));
}

TEST_F(IpTypesTest, RangeValidation)
{
    const struct {
        std::string text;
        int rc;
        const char *address;
        const char *mask;
        std::string log;
    } cases[] = {
        {"10.0.0.0/8", 22, "10.0.0.0", "8", ""},
        {"10.0.0.0/255.0.0.0", 22, "10.0.0.0", "255.0.0.0", ""},
        {"10.1.2.3", 22, "10.1.2.3", "32", ""},
        {"10.0.0.0/0", 22, "10.0.0.0", "0", ""},
        {"10.0.0.0/32", 22, "10.0.0.0", "32", ""},
        {"10.0.0.0/33", 24, "10.0.0.0", "33", "100019/1/24(0,32)"},
        {"10.0.0.0/-1", 24, "10.0.0.0", "-1", "100019/1/24(0,32)"},
        {"10.0.0.0/ab", 23, "10.0.0.0", "ab", "100019/1/23(0,32)"},
        {"10.0.0.0/", 23, "10.0.0.0", "", "100019/1/23(0,32)"},
        {"10.0.0.0/255.0.0", 24, "10.0.0.0", "255.0.0", "100034/1/27(255.0.0)"},
        {"1.2.3.4/8/9", 23, "", "", "100022/1/23"},
        {"fe80::/10", 22, "fe80::", "10", ""},
        {"::1/128", 24, "::1", "128", "100019/1/24(0,32)"},
        {"::1", 22, "::1", "32", ""},
        {"300.0.0.0/8", 24, "300.0.0.0", "8", "100034/1/27(300.0.0.0)"},
        {"", 23, "", "32", "100014/1/23(10240)"},
        {"/8", 23, "", "8", "100014/1/23(10240)"},
        {"10.0.0.0/" + kLong, 23, "10.0.0.0", kLong.c_str(), "100014/1/23(10240)"},
    };
    for (const auto &c : cases) {
        reports.clear();
        IPRangeType t;
        EXPECT_EQ(c.rc, t.validate(c.text)) << c.text.substr(0, 40);
        EXPECT_EQ(c.address, t.getAddress()) << c.text.substr(0, 40);
        EXPECT_EQ(c.mask, t.getMask()) << c.text.substr(0, 40);
        EXPECT_EQ(c.log, reports) << c.text.substr(0, 40);
    }
}

TEST_F(IpTypesTest, RangeConvertAppendsPairs)
{
    IPRangeType t;
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("10.0.0.0/8", &v));
    ASSERT_EQ(22, t.convert("192.168.1.1", &v));
    auto *pairs = static_cast<Collection<std::string> *>(v);
    ASSERT_EQ(4, pairs->size());
    EXPECT_EQ("10.0.0.0", (*pairs)[0]);
    EXPECT_EQ("8", (*pairs)[1]);
    EXPECT_EQ("192.168.1.1", (*pairs)[2]);
    EXPECT_EQ("32", (*pairs)[3]);
    EXPECT_EQ(23, t.convert("a/b/c", &v));
    EXPECT_EQ(4, pairs->size());
    /* Only the first pair is rendered. */
    EXPECT_EQ("10.0.0.0/8", t.toString(v));
    t.deallocate(v);
    t.deallocate(nullptr);
}

TEST_F(IpTypesTest, RangeRendering)
{
    IPRangeType fresh;
    EXPECT_EQ("/", fresh.toString(nullptr));

    for (const char *text : {"10.1.2.3", "10.0.0.0/8", "172.16.0.0/255.240.0.0", "fe80::/10"}) {
        IPRangeType t;
        void *v = nullptr;
        ASSERT_EQ(22, t.convert(text, &v)) << text;
        std::string out = IPRangeType().toString(v);
        EXPECT_EQ(strchr(text, '/') ? std::string(text) : std::string(text) + "/32", out);
        IPRangeType back;
        EXPECT_EQ(22, back.validate(out)) << out;
        t.deallocate(v);
    }

    /* A rendering beyond the 10240-byte buffer is refused with its message. */
    Collection<std::string> big;
    big.add(std::string(6000, 'a'));
    big.add(std::string(6000, 'b'));
    IPRangeType t;
    EXPECT_EQ("", t.toString(&big));
    EXPECT_EQ("100037/2/31(" + std::string(6000, 'a') + "," + std::string(6000, 'b') + ")",
              reports);
}

TEST_F(IpTypesTest, RangeMembership)
{
    const cfgtest::CompareCase cases[] = {
        {"10.0.0.0/8", 6, "10.1.2.3", true, ""},
        {"10.0.0.0/8", 6, "11.0.0.1", false, ""},
        {"10.0.0.0/8", 6, "9.255.255.255", false, ""},
        {"10.0.0.0/24", 6, "10.0.0.0", true, ""},
        {"10.0.0.0/24", 6, "10.0.0.255", true, ""},
        {"10.0.0.0/24", 6, "10.0.1.0", false, ""},
        {"0.0.0.0/0", 6, "203.0.113.9", true, ""},
        {"192.0.2.1/0", 6, "255.255.255.255", true, ""},
        {"10.1.2.3", 6, "10.1.2.3", true, ""},
        {"10.1.2.3", 6, "10.1.2.4", false, ""},
        {"10.1.2.3/32", 6, "10.1.2.3", true, ""},
        {"10.1.2.2/31", 6, "10.1.2.3", true, ""},
        {"10.1.2.2/31", 6, "10.1.2.4", false, ""},
        {"128.0.0.0/1", 6, "255.0.0.1", true, ""},
        {"128.0.0.0/1", 6, "127.255.255.255", false, ""},
        /* dotted masks select their leading one bits */
        {"10.0.0.0/255.0.0.0", 6, "10.200.0.1", true, ""},
        {"10.0.0.0/255.0.0.0", 6, "11.0.0.1", false, ""},
        {"192.168.0.0/255.255.255.0", 6, "192.168.0.255", true, ""},
        {"192.168.0.0/255.255.255.0", 6, "192.168.1.1", false, ""},
        {"192.168.0.7/255.255.255.255", 6, "192.168.0.7", true, ""},
        {"192.168.0.7/255.255.255.255", 6, "192.168.0.8", false, ""},
        {"1.2.3.4/0.0.0.0", 6, "9.9.9.9", true, ""},
        {"fe80::/10", 6, "10.0.0.1", false, "100330/4/30"},
        {"10.0.0.0/8", 0, "10.0.0.1", false, "100013/1/28(==)"},
        {"10.0.0.0/33", 6, "10.0.0.1", false, "100019/1/24(0,32)"},
    };
    for (const auto &c : cases) {
        in_addr v = addr(c.value);
        cfgtest::expect_compare<IPRangeType>(c.text, c.op, &v, c.want, c.log, c.value);
    }
    cfgtest::expect_null_compare<IPRangeType>("10.0.0.0/8", 6);
}

TEST_F(IpTypesTest, RangeBoundsAndProperties)
{
    IPRangeType t;
    EXPECT_EQ("IPRange", t.getName());
    EXPECT_EQ("999.999.999.999/99", t.getInputMask());
    cfgtest::expect_operands(t, {"~="}, {"=="});

    t.setMinRange(-5);
    EXPECT_EQ(22, t.validate("10.0.0.0/0"));
    t.setMaxRange(40);
    EXPECT_EQ(22, t.validate("10.0.0.0/32"));
    reports.clear();
    EXPECT_EQ(24, t.validate("10.0.0.0/33"));
    EXPECT_EQ("100019/1/24(0,32)", reports);

    t.setMaxRange(24);
    EXPECT_EQ(22, t.validate("10.0.0.0/24"));
    reports.clear();
    EXPECT_EQ(24, t.validate("10.0.0.0/25"));
    EXPECT_EQ("100019/1/24(0,24)", reports);

    t.setMinRange(8.9L);
    reports.clear();
    EXPECT_EQ(24, t.validate("10.0.0.0/7"));
    EXPECT_EQ("100019/1/24(8,24)", reports);

    /* Bounds beyond what an int holds, or not a number, stay sane. */
    t.setMinRange(1e30L);
    t.setMaxRange(-1e30L);
    reports.clear();
    EXPECT_EQ(24, t.validate("10.0.0.0/8"));
    t.setMinRange(NAN);
    t.setMaxRange(NAN);
    EXPECT_EQ(22, t.validate("10.0.0.0/32"));
}

TEST_F(IpTypesTest, MaskPrefix)
{
    const struct {
        const char *mask;
        bool ok;
        int prefix;
    } cases[] = {
        {"0", true, 0},          {"8", true, 8},
        {"32", true, 32},        {"33", true, 32},
        {"128", true, 32},       {"99999999999999999999", true, 32},
        {"255.0.0.0", true, 8},  {"255.255.0.0", true, 16},
        {"255.255.255.128", true, 25}, {"255.255.255.255", true, 32},
        {"0.0.0.0", true, 0},    {"255.0.255.0", true, 8},
        {"", false, -1},         {"ab", false, -1},
        {"255.0.0", false, -1},  {"::ffff:255.0.0.0", false, -1},
    };
    for (const auto &c : cases) {
        int prefix = -1;
        EXPECT_EQ(c.ok, ip_types_mask_prefix(c.mask, &prefix)) << c.mask;
        EXPECT_EQ(c.prefix, prefix) << c.mask;
    }
    EXPECT_EQ("", reports);
}

TEST_F(IpTypesTest, SubnetTestNeverShiftsPast32Bits)
{
    const struct {
        uint32_t network, value;
        int prefix;
        bool want;
    } cases[] = {
        {0x0A000000u, 0x0AFFFFFFu, 8, true},
        {0x0A000000u, 0x0B000000u, 8, false},
        {0x0A000000u, 0xFFFFFFFFu, 0, true},
        {0x0A000001u, 0x0A000001u, 32, true},
        {0x0A000001u, 0x0A000000u, 32, false},
        {0x0A000001u, 0x0A000000u, 40, false},
        {0x0A000001u, 0x0B000000u, -3, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, ip_types_in_subnet(c.network, c.value, c.prefix)) << c.prefix;
}

TEST_F(IpTypesTest, ListValidation)
{
    const cfgtest::ListCase cases[] = {
        {"10.0.0.0/8 192.168.1.1", 22, "10.0.0.0/8 192.168.1.1/32", ""},
        {"  10.0.0.0/8    192.168.1.1  ", 22, "10.0.0.0/8 192.168.1.1/32", ""},
        {"bogus 192.168.1.1", 22, "192.168.1.1/32", "100034/1/27(bogus)"},
        {"192.168.1.1 bogus", 24, "192.168.1.1/32", "100034/1/27(bogus)"},
        {"10.0.0.0/40 10.0.0.0/8", 22, "10.0.0.0/8", "100019/1/24(0,32)"},
        {"10.0.0.0/8 1/2/3", 23, "10.0.0.0/8", "100022/1/23"},
        {"10.0.0.0/8\t10.1.0.0/16", 23, "", "100022/1/23"},
        {"", 21, "", ""},
        {"    ", 21, "", ""},
        {"10.0.0.1 " + kLong + " 10.0.0.2", 23, "10.0.0.1/32", "100014/1/23(10240)"},
    };
    cfgtest::expect_list_validation<IPAddressListType>(
        cases, [](IPAddressListType &t) { return t.toString(&t.getRanges()); }, 40);
}

TEST_F(IpTypesTest, ListConvertAndRoundTrip)
{
    IPAddressListType t;
    EXPECT_EQ("", t.toString(nullptr));
    void *v = nullptr;
    EXPECT_EQ(21, t.convert("   ", &v));
    EXPECT_EQ(nullptr, v);
    ASSERT_EQ(22, t.convert("10.0.0.0/8 192.168.1.1", &v));
    ASSERT_EQ(22, t.convert("172.16.0.0/255.240.0.0", &v));
    std::string text = t.toString(v);
    EXPECT_EQ("10.0.0.0/8 192.168.1.1/32 172.16.0.0/255.240.0.0", text);

    /* The text reads back to the same list. */
    IPAddressListType back;
    void *again = nullptr;
    ASSERT_EQ(22, back.convert(text, &again));
    EXPECT_EQ(text, back.toString(again));
    EXPECT_EQ(3, static_cast<Collection<_IPRange> *>(again)->size());
    back.deallocate(again);
    t.deallocate(v);
}

TEST_F(IpTypesTest, ListMembership)
{
    const cfgtest::CompareCase cases[] = {
        {"10.0.0.0/8 172.16.0.0/12", 6, "172.16.5.4", true, ""},
        {"10.0.0.0/8 172.16.0.0/12", 6, "172.31.255.255", true, ""},
        {"10.0.0.0/8 172.16.0.0/12", 6, "172.32.0.0", false, ""},
        {"10.0.0.0/8 172.16.0.0/255.240.0.0", 6, "172.20.0.1", true, ""},
        {"fe80::/10 10.0.0.0/8", 6, "10.1.1.1", true, "100330/4/30"},
        {"10.0.0.0/8 fe80::/10 ::1", 6, "10.1.1.1", true, "100330/4/30; 100330/4/30"},
        {"0.0.0.0/0", 6, "1.1.1.1", true, ""},
        {"10.0.0.0/8", 0, "10.1.1.1", false, "100013/1/28(==)"},
        {"", 6, "10.1.1.1", false, ""},
    };
    for (const auto &c : cases) {
        in_addr v = addr(c.value);
        cfgtest::expect_compare<IPAddressListType>(c.text, c.op, &v, c.want, c.log, c.value);
    }
    cfgtest::expect_null_compare<IPAddressListType>("10.0.0.0/8", 6);
}

TEST_F(IpTypesTest, ListBoundsAndProperties)
{
    IPAddressListType t;
    EXPECT_EQ("IPAddressList", t.getName());
    EXPECT_EQ("999.999.999.999", t.getInputMask());
    cfgtest::expect_operands(t, {"~="}, {"=="});
    t.setMaxRange(24);
    EXPECT_EQ(24, t.validate("10.0.0.0/25"));
    EXPECT_EQ("100019/1/24(0,24)", reports);
    t.setMaxRange(99);
    EXPECT_EQ(22, t.validate("10.0.0.0/32"));
    t.setMinRange(-1);
    EXPECT_EQ(22, t.validate("10.0.0.0/0"));
}

TEST_F(IpTypesTest, RangeListIsTheListUnderItsOwnName)
{
    IPRangeListType r;
    IPAddressListType l;
    EXPECT_EQ("IPRangeList", r.getName());
    EXPECT_EQ(l.getInputMask(), r.getInputMask());
    cfgtest::expect_operands(r, {"~="}, {"<"});

    for (const char *text : {"10.0.0.0/8 bogus 192.168.1.1", "x", "", "10.0.0.0/8 ::1/64"}) {
        reports.clear();
        int rc = l.validate(text);
        std::string log = reports;
        reports.clear();
        EXPECT_EQ(rc, r.validate(text)) << text;
        EXPECT_EQ(log, reports) << text;
    }

    void *v = nullptr;
    ASSERT_EQ(22, r.convert("10.0.0.0/8 192.168.1.1", &v));
    EXPECT_EQ("10.0.0.0/8 192.168.1.1/32", r.toString(v));
    r.deallocate(v);

    in_addr a = addr("192.168.1.1");
    EXPECT_TRUE(r.compare("10.0.0.0/8 192.168.1.1", 6, &a));
    r.setMaxRange(16);
    reports.clear();
    EXPECT_EQ(24, r.validate("10.0.0.0/17"));
    EXPECT_EQ("100019/1/24(0,16)", reports);
}

}  // namespace
