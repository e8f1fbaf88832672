// Tests of the host-port and destination-domain value types.
#include "config/types/hostport_dstdomain_types.h"

#include <gtest/gtest.h>

#include <string>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::joined::reports;

// Fixture for both types. Here reports is one string: entries are joined by "; ", each with its
// numbers divided by "/" and its arguments, if it has some, in brackets. An empty string means
// nothing was reported.
class HostPortDstDomainTest : public cfgtest::joined::Recording<> {};

// The longest host accepted: 251 letters plus the 4 characters of ".com" make 255.
const std::string host255 = std::string(251, 'h') + ".com";
// One character more, 256, which must be refused.
const std::string host256 = std::string(252, 'h') + ".com";
// The range report shared by the rows whose port is a number outside 1 to 65535. Rows with a
// malformed port carry the same bounds but status 23, so they spell it out.
const std::string port_range = "100019/1/24(1,65535)";

// Checks the status, the parsed parts and the exact reports for each text. A number alone is a
// port, "host:port" splits at the colon, and an address that contains colons needs square
// brackets, which are not kept in the host.
TEST_F(HostPortDstDomainTest, HostPortValidation)
{
    // The kind of report tells how far the parse got. 100060 alone means the overall shape was
    // wrong, as in "a:b:80". Port errors add 100063 with the port text, and host errors name the
    // host. "-80" is read as a number and fails the range with 24, while "-" is no number and
    // gives 23.
    const struct {
        std::string text;
        int rc;
        std::string host;
        int port;
        std::string log;
    } cases[] = {
        {"8080", 22, "", 8080, ""},
        {"1", 22, "", 1, ""},
        {"65535", 22, "", 65535, ""},
        {"gateway:3128", 22, "gateway", 3128, ""},
        {"Proxy.Example-1_x.com:80", 22, "Proxy.Example-1_x.com", 80, ""},
        {"10.1.2.3:80", 22, "10.1.2.3", 80, ""},
        {"[::1]:8080", 22, "::1", 8080, ""},
        {"[fe80::1:2]:443", 22, "fe80::1:2", 443, ""},
        {"[::ffff:10.1.2.3]:21", 22, "::ffff:10.1.2.3", 21, ""},
        {host255 + ":80", 22, host255, 80, ""},
        {"gateway:", 23, "", 0, "100060/1/23"},
        {":3128", 23, "", 0, "100060/1/23"},
        {":", 23, "", 0, "100060/1/23"},
        {"a:b:80", 23, "", 0, "100060/1/23"},
        {"[::1]", 23, "", 0, "100060/1/23"},
        {"[::1:80", 23, "", 0, "100060/1/23"},
        {"::1]:80", 23, "", 0, "100060/1/23"},
        {"80a", 23, "", 0, "100060/1/23"},
        {"]x[:80", 23, "", 0, "100060/1/23"},
        {"[::g]:80", 23, "", 0, "100065/1/27(::g)"},
        {"[::1]:", 23, "", 0, "100019/1/23(1,65535); 100063/1/23()"},
        {"[::1]:8x", 23, "", 0, "100019/1/23(1,65535); 100063/1/23(8x)"},
        {"0", 24, "", 0, port_range + "; 100063/1/24(0)"},
        {"65536", 24, "", 0, port_range + "; 100063/1/24(65536)"},
        {"-80", 24, "", 0, port_range + "; 100063/1/24(-80)"},
        {"-", 23, "", 0, "100019/1/23(1,65535); 100063/1/23(-)"},
        {"gw:80a", 23, "gw", 0, "100019/1/23(1,65535); 100063/1/23(80a)"},
        {"gw:0", 24, "gw", 0, port_range + "; 100063/1/24(0)"},
        {"g w:80", 23, "", 0, "100062/1/23; 100064/1/23(g w)"},
        {"g/w:80", 23, "", 0, "100062/1/23; 100064/1/23(g/w)"},
        {host256 + ":80", 24, "", 0,
         "100056/1/24(1,255); 100064/1/24(" + host256 + ")"},
    };
    for (const auto &c : cases) {
        reports.clear();
        // A new object per row, because the working value survives a refusal and would otherwise
        // carry a host over from the row before.
        HostPortType t;
        EXPECT_EQ(c.rc, t.validate(c.text)) << c.text.substr(0, 40);
        EXPECT_EQ(c.log, reports) << c.text.substr(0, 40);
        /* The working value holds the parse; after a refusal of "host:port" it keeps
         * the host only when the host itself passed. */
        if (c.rc == 22) {
            EXPECT_EQ(c.host, t.getValue().host) << c.text.substr(0, 40);
            EXPECT_EQ(c.port, t.getValue().port) << c.text.substr(0, 40);
        } else if (c.text.find('[') == std::string::npos) {
            // For example "gw:80a" leaves "gw", as the host passed before the port failed, while
            // "g w:80" leaves it empty. Bracketed texts are left out of this check.
            EXPECT_EQ(c.host, t.getValue().host) << c.text.substr(0, 40);
        }
    }
}

// An empty text is accepted with 22 but yields no value, so callers have to check the pointer as
// well as the status.
TEST_F(HostPortDstDomainTest, HostPortEmptyTextIsNoValue)
{
    HostPortType t;
    // The working value starts with port 1, and the empty text below leaves it there.
    EXPECT_EQ(1, t.getValue().port);
    EXPECT_EQ(22, t.validate(""));
    EXPECT_EQ("", t.getValue().host);
    EXPECT_EQ(1, t.getValue().port);

    void *v = nullptr;
    EXPECT_EQ(22, t.convert("", &v));
    EXPECT_EQ(nullptr, v);
    // With a value already in place, the empty text sets the pointer back to null, so the test has
    // nothing left to release afterwards.
    v = t.allocate(1);
    EXPECT_EQ(22, t.convert("", &v));
    EXPECT_EQ(nullptr, v);
}

// Conversion creates a value when the pointer is null and reuses the one it finds otherwise.
TEST_F(HostPortDstDomainTest, HostPortConvert)
{
    HostPortType t;
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("gateway:3128", &v));
    ASSERT_NE(nullptr, v);
    // A second pointer to the same storage, used below to see that later conversions write in
    // place and do not swap the object.
    auto *hp = static_cast<HostPortValue *>(v);
    EXPECT_EQ("gateway", hp->host);
    EXPECT_EQ(3128, hp->port);

    /* The value is overwritten by a later conversion and kept by a refused one. */
    ASSERT_EQ(22, t.convert("8080", &v));
    EXPECT_EQ("", hp->host);
    EXPECT_EQ(8080, hp->port);
    EXPECT_EQ(23, t.convert("a:b:c", &v));
    // A refused text leaves both the pointer and the value of the last good conversion.
    EXPECT_EQ(hp, v);
    EXPECT_EQ(8080, hp->port);
    t.deallocate(v);
    // Releasing null is allowed.
    t.deallocate(nullptr);

    void *fresh = t.allocate(1);
    EXPECT_EQ("", static_cast<HostPortValue *>(fresh)->host);
    // Freshly allocated storage has port 0, which differs from the port 1 that a new type object
    // holds as its working value.
    EXPECT_EQ(0, static_cast<HostPortValue *>(fresh)->port);
    t.deallocate(fresh);
}

// Port 0 is left out when there is a host, so {"h", 0} gives "h", but with no host either the
// result is "0". A host with a colon in it is put back into brackets, so the port can be told from
// the address.
TEST_F(HostPortDstDomainTest, HostPortRendering)
{
    const struct {
        const char *host;
        int port;
        const char *want;
    } cases[] = {
        {"h", 0, "h"},
        {"", 0, "0"},
        {"h", 80, "h:80"},
        {"", 8080, "8080"},
        {"::1", 8080, "[::1]:8080"},
        {"fe80::1", 0, "[fe80::1]"},
    };
    for (const auto &c : cases) {
        HostPortType t;
        HostPortValue v;
        v.host = c.host;
        v.port = c.port;
        EXPECT_EQ(c.want, t.toString(&v));
        /* Rendering makes the value the object's working value. */
        EXPECT_EQ(c.host, t.getValue().host);
    }
    HostPortType t;
    // A null value renders as an empty text and makes no report.
    EXPECT_EQ("", t.toString(nullptr));
    EXPECT_EQ("", reports);

    HostPortValue huge;
    // Host, colon and port come to 10243 characters, which is too long to render. The result is
    // empty and the report carries the parts.
    huge.host = std::string(10240, 'h');
    huge.port = 80;
    EXPECT_EQ("", t.toString(&huge));
    EXPECT_EQ("100050/2/31(" + huge.host + ",80)", reports);
}

// Rendering a converted value must give back the text it came from, and that text must convert
// again and compare equal.
TEST_F(HostPortDstDomainTest, HostPortRoundTrip)
{
    for (const char *text : {"8080", "gateway:3128", "10.0.0.1:21", "[::1]:8080",
                             "[2001:db8::5]:443", "[::ffff:10.1.2.3]:3128"}) {
        HostPortType t;
        void *v = nullptr;
        ASSERT_EQ(22, t.convert(text, &v)) << text;
        // A second object does the rendering, so the text has to come from the value passed in and
        // not from what the first object still holds.
        HostPortType other;
        std::string out = other.toString(v);
        EXPECT_EQ(text, out);
        void *back = nullptr;
        ASSERT_EQ(22, other.convert(out, &back)) << out;
        EXPECT_TRUE(other.compare(out, 0, v)) << out;
        t.deallocate(v);
        other.deallocate(back);
    }
    EXPECT_EQ("", reports);
}

// Operator 0 is equality, the one comparison this type supports; 1 and 6 are reported as 100013
// and give false. Hosts match without regard to case. "80" has an empty host and so differs from
// "h:80", and a text that fails to parse compares as false with its parse report.
TEST_F(HostPortDstDomainTest, HostPortComparison)
{
    HostPortValue v;
    v.host = "h";
    v.port = 80;
    const struct {
        const char *text;
        int op;
        bool want;
        const char *log;
    } cases[] = {
        {"H:80", 0, true, ""},
        {"h:80", 0, true, ""},
        {"h:81", 0, false, ""},
        {"g:80", 0, false, ""},
        {"80", 0, false, ""},
        {"", 0, false, ""},
        {"h:80", 1, false, "100013/1/28(!=)"},
        {"h:80", 6, false, "100013/1/28(~=)"},
        {"h:", 0, false, "100060/1/23"},
    };
    for (const auto &c : cases)
        cfgtest::expect_compare<HostPortType>(c.text, c.op, &v, c.want, c.log);
    cfgtest::expect_null_compare<HostPortType>("h:80", 0);

    HostPortType t;
    HostPortValue v6;
    // The stored host has no brackets while the compared text needs them, so both the bracket
    // removal and the case-blind match are used here.
    v6.host = "FE80::1";
    v6.port = 443;
    EXPECT_TRUE(t.compare("[fe80::1]:443", 0, &v6));
}

// The settable range applies to the port part, and the reports show the bounds in force.
TEST_F(HostPortDstDomainTest, HostPortBoundsAndProperties)
{
    HostPortType t;
    EXPECT_EQ("HostPort", t.getName());
    EXPECT_EQ("XXXXXXXXXXXXXXXXXXXXXXXXXXX:99999", t.getInputMask());
    cfgtest::expect_operands(t, {"=="}, {"~=", "!="});

    t.setMinRange(1024);
    EXPECT_EQ(24, t.validate("80"));
    EXPECT_EQ("100019/1/24(1024,65535); 100063/1/24(80)", reports);
    EXPECT_EQ(22, t.validate("1024"));

    // Bounds outside the possible ports are pulled in: 0 becomes 1 and 70000 becomes 65535, as the
    // report below shows.
    t.setMinRange(0);
    t.setMaxRange(70000);
    reports.clear();
    EXPECT_EQ(24, t.validate("65536"));
    EXPECT_EQ("100019/1/24(1,65535); 100063/1/24(65536)", reports);
    EXPECT_EQ(22, t.validate("1"));

    // The fraction is dropped, so the upper bound is 8080 and 8081 is refused.
    t.setMaxRange(8080.7L);
    EXPECT_EQ(22, t.validate("gw:8080"));
    EXPECT_EQ(24, t.validate("gw:8081"));

    /* Bounds that no int holds are kept sane. */
    t.setMinRange(1e30L);
    t.setMaxRange(-1e30L);
    EXPECT_EQ(24, t.validate("80"));
}

// A text is a list of entries divided by blanks, each an address with an optional mask or a
// domain. A text with no entries gives 21, which differs from the 22 that HostPort returns for an
// empty one.
TEST_F(HostPortDstDomainTest, DstDomainValidation)
{
    const struct {
        std::string text;
        int rc;
        const char *entries;
        std::string log;
    } cases[] = {
        {"10.0.0.0/8 .example.com host.example.org", 22,
         "10.0.0.0/8 .example.com host.example.org",
         "100034/1/27(.example.com); 100034/1/27(host.example.org)"},
        {"192.168.1.1", 22, "192.168.1.1/32", ""},
        {"fe80::/10 ::1", 22, "fe80::/10 ::1/32", ""},
        {"10.0.0.0/255.0.0.0", 22, "10.0.0.0/255.0.0.0", ""},
        {"   ", 21, "", ""},
        {"", 21, "", ""},
        {"10.0.0.0/40 a.b", 22, "a.b", "100019/1/24(0,32); 100034/1/27(a.b)"},
        {"a.b 10.0.0.0/40", 24, "a.b", "100034/1/27(a.b); 100019/1/24(0,32)"},
        {"a.b x/y", 24, "a.b", "100034/1/27(a.b); 100034/1/27(x)"},
        {std::string(256, 'd'), 24, "",
         "100034/1/27(" + std::string(256, 'd') + "); 100056/1/24(0,255)"},
        {"a.b " + std::string(10241, 'd') + " c.d", 23, "a.b",
         "100034/1/27(a.b); 100014/1/23(10240)"},
    };
    for (const auto &c : cases) {
        reports.clear();
        DstDomainType t;
        EXPECT_EQ(c.rc, t.validate(c.text)) << c.text.substr(0, 40);
        // Renders the entries the object kept, which shows that good ones read before a refused
        // one remain.
        EXPECT_EQ(c.entries, t.toString(&t.getEntries())) << c.text.substr(0, 40);
        EXPECT_EQ(c.log, reports) << c.text.substr(0, 40);
    }
}

// Converts twice into the same pointer, then renders the list and reads it back.
TEST_F(HostPortDstDomainTest, DstDomainConvertAndRoundTrip)
{
    DstDomainType t;
    EXPECT_EQ("", t.toString(nullptr));
    void *v = nullptr;
    EXPECT_EQ(21, t.convert("  ", &v));
    EXPECT_EQ(nullptr, v);
    ASSERT_EQ(22, t.convert("10.0.0.0/8 .Example.com", &v));
    // The second conversion adds to the list and does not replace it: two entries and then one
    // make three.
    ASSERT_EQ(22, t.convert("10.1.2.3", &v));
    auto *list = static_cast<Collection<_DstRange> *>(v);
    ASSERT_EQ(3, list->size());
    EXPECT_EQ(DST_KIND_ADDRESS, (*list)[0].kind);
    EXPECT_EQ("10.0.0.0", (*list)[0].address);
    EXPECT_EQ("8", (*list)[0].mask);
    EXPECT_EQ(DST_KIND_DOMAIN, (*list)[1].kind);
    EXPECT_EQ(".Example.com", (*list)[1].domain);
    EXPECT_EQ("32", (*list)[2].mask);

    std::string text = t.toString(v);
    EXPECT_EQ("10.0.0.0/8 .Example.com 10.1.2.3/32", text);
    // A new object and a null pointer start without entries, so what is read back can come from
    // the rendered text alone.
    DstDomainType back;
    void *again = nullptr;
    ASSERT_EQ(22, back.convert(text, &again));
    EXPECT_EQ(text, back.toString(again));
    back.deallocate(again);
    t.deallocate(v);
    t.deallocate(nullptr);
}

// The first field is the configured list and the third is the address or host looked up in it;
// operator 6 is "~=", the one this type supports.
TEST_F(HostPortDstDomainTest, DstDomainMatching)
{
    const cfgtest::CompareCase cases[] = {
        {"10.0.0.0/8", 6, "10.1.2.3", true, ""},
        {"10.0.0.0/8", 6, "11.0.0.1", false, ""},
        {"10.0.0.0/8", 6, "10.255.255.255", true, ""},
        {"10.0.0.0/24", 6, "10.0.1.0", false, ""},
        {"0.0.0.0/0", 6, "198.51.100.7", true, ""},
        {"10.1.2.3", 6, "10.1.2.3", true, ""},
        {"10.1.2.3/32", 6, "10.1.2.4", false, ""},
        {"10.0.0.0/255.255.0.0", 6, "10.0.200.1", true, ""},
        {"10.0.0.0/255.255.0.0", 6, "10.1.0.1", false, ""},
        {"10.0.0.0/8", 6, "host.example.com", false, "100034/1/27(host.example.com)"},
        {".b.c", 6, "a.b.c", true, "100034/1/27(.b.c)"},
        {".b.c", 6, "a.b.c.d", true, "100034/1/27(.b.c)"},
        {".B.C", 6, "x.b.c", true, "100034/1/27(.B.C)"},
        {".b.c", 6, "b.c", false, "100034/1/27(.b.c)"},
        {"a.b", 6, "A.B", true, "100034/1/27(a.b)"},
        {"a.b", 6, "x.a.b", false, "100034/1/27(a.b)"},
        {"fe80::/10 10.0.0.0/8", 6, "10.0.0.1", true, "100330/4/30"},
        {"10.0.0.0/8 fe80::/10", 6, "10.0.0.1", true, ""},
        {"10.0.0.0/8", 0, "10.0.0.1", false, "100013/1/28(==)"},
        {"10.0.0.0/40", 6, "10.0.0.1", false, "100019/1/24(0,32)"},
        {"", 6, "10.0.0.1", false, ""},
    };
    for (const auto &c : cases)
        cfgtest::expect_compare<DstDomainType>(c.text, c.op, c.value, c.want, c.log, c.value);
    cfgtest::expect_null_compare<DstDomainType>("a.b", 6);
}

// For this type the range limits the mask length, not the address.
TEST_F(HostPortDstDomainTest, DstDomainBoundsAndProperties)
{
    DstDomainType t;
    EXPECT_EQ("DstDomain", t.getName());
    EXPECT_EQ("999.999.999.999", t.getInputMask());
    cfgtest::expect_operands(t, {"~="}, {"=="});

    // With an upper bound of 16, a mask of 24 is refused, and the report names 0 to 16.
    t.setMaxRange(16);
    EXPECT_EQ(24, t.validate("10.0.0.0/24"));
    EXPECT_EQ("100019/1/24(0,16)", reports);
    t.setMaxRange(99);
    t.setMinRange(-4);
    // 99 and -4 were pulled in to 32 and 0, so both extreme masks pass.
    EXPECT_EQ(22, t.validate("10.0.0.0/32 10.0.0.0/0"));
    t.setMinRange(8);
    reports.clear();
    EXPECT_EQ(24, t.validate("10.0.0.0/4"));
    // The upper bound shown is 32 and not the 99 set above, which confirms that the limited value
    // is what is kept.
    EXPECT_EQ("100019/1/24(8,32)", reports);
}

}  // namespace
