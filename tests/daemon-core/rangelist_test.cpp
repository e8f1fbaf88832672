/* Tests of address and port range lists: parsing with its messages, membership at range ends. */
#include "daemon/core/rangelist.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/daemon-core/captured_log.h"

namespace {

const char *const SEPARATORS = " \t\r\n";

// Builds the address with the first octet in the highest byte, so numeric order equals address
// order and ranges can be compared directly: ip(10, 0, 0, 0) is 0x0a000000. The parts are not
// checked for exceeding 255.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// A copy of a list element without its link, so whole lists can be compared as vectors. For an
// entry that is not a range, high is 0 and is_range tells it from a range ending at 0.
struct Node {
    uint32_t low;
    uint32_t high;
    uint32_t mask;
    int is_range;

    bool operator==(const Node &o) const
    {
        return low == o.low && high == o.high && mask == o.mask && is_range == o.is_range;
    }
};

// The test framework finds this by the argument's type, so it has to stay in the same namespace as
// Node. It makes a failed comparison readable, for example {8080-8090/0 range}.
void PrintTo(const Node &n, std::ostream *os)
{
    *os << "{" << n.low << "-" << n.high << "/" << n.mask << (n.is_range ? " range}" : "}");
}

// Keeps the list order, so comparisons also check that items are appended at the end. A null list
// gives an empty vector.
std::vector<Node> nodes_of(const RangeList *list)
{
    std::vector<Node> out;
    for (const RangeList *n = list; n != nullptr; n = n->next)
        out.push_back({n->low, n->high, n->mask, n->is_range});
    return out;
}

/* Owns a list for one test case. */
struct List {
    // Must start as null, because the parsers append to whatever list they are given.
    RangeList *head = nullptr;
    // Frees the list also when a failed ASSERT leaves the test early.
    ~List() { rangelist_free(&head); }
};

} // namespace

TEST(RangeListAddresses, ParsesItemsAndLogsThem)
{
    const uint32_t m8 = ip(255, 0, 0, 0), m16 = ip(255, 255, 0, 0), m24 = ip(255, 255, 255, 0),
                   m32 = 0xffffffffu;
    const struct {
        const char *text;
        // The number of items parsed, 0 for a text with none, or -1 as soon as one item is
        // invalid.
        int rc;
        std::vector<Node> nodes;
        std::vector<std::string> messages;
    } cases[] = {
        {"10.0.0.0/8", 1, {{ip(10, 0, 0, 0), 0, m8, 0}},
         {"DEBUG parsed entry in address list: 10.0.0.0/255.0.0.0"}},
        {"10.0.0.0/255.0.0.0", 1, {{ip(10, 0, 0, 0), 0, m8, 0}},
         {"DEBUG parsed entry in address list: 10.0.0.0/255.0.0.0"}},
        {"10", 1, {{ip(10, 0, 0, 0), 0, m8, 0}},
         {"DEBUG parsed entry in address list: 10.0.0.0/255.0.0.0"}},
        {"192.168", 1, {{ip(192, 168, 0, 0), 0, m16, 0}},
         {"DEBUG parsed entry in address list: 192.168.0.0/255.255.0.0"}},
        {"192.168.7.0", 1, {{ip(192, 168, 7, 0), 0, m24, 0}},
         {"DEBUG parsed entry in address list: 192.168.7.0/255.255.255.0"}},
        {"010.001.002.003", 1, {{ip(10, 1, 2, 3), 0, m32, 0}},
         {"DEBUG parsed entry in address list: 10.1.2.3/255.255.255.255"}},
        {"10.1.2.3/8", 1, {{ip(10, 0, 0, 0), 0, m8, 0}},
         {"WARNING host portion of address in '10.1.2.3/8' is masked out",
          "DEBUG parsed entry in address list: 10.0.0.0/255.0.0.0"}},
        {"1.2.3.4/0", 1, {{0, 0, 0, 0}},
         {"WARNING host portion of address in '1.2.3.4/0' is masked out",
          "DEBUG parsed entry in address list: 0.0.0.0/0.0.0.0"}},
        {"0.0.0.0", 1, {{0, 0, 0, 0}}, {"DEBUG parsed entry in address list: 0.0.0.0/0.0.0.0"}},
        {"192.168.1.10-192.168.1.20", 1, {{ip(192, 168, 1, 10), ip(192, 168, 1, 20), m32, 1}},
         {"DEBUG parsed entry in address list: 192.168.1.10-192.168.1.20/255.255.255.255"}},
        /* The masks implied by both ends are combined. */
        {"10.0.0.0-10.255.255.255", 1, {{ip(10, 0, 0, 0), ip(10, 0, 0, 0), m8, 1}},
         {"WARNING host portion of address in '10.0.0.0-10.255.255.255' is masked out",
          "DEBUG parsed entry in address list: 10.0.0.0-10.0.0.0/255.0.0.0"}},
        {"10.0.0.0-10.0.0.255/24", 1, {{ip(10, 0, 0, 0), ip(10, 0, 0, 0), m24, 1}},
         {"WARNING host portion of address in '10.0.0.0-10.0.0.255/24' is masked out",
          "DEBUG parsed entry in address list: 10.0.0.0-10.0.0.0/255.255.255.0"}},
        {" \t10.0.0.0/8\r\n 1.2.3.4 \n", 2,
         {{ip(10, 0, 0, 0), 0, m8, 0}, {ip(1, 2, 3, 4), 0, m32, 0}},
         {"DEBUG parsed entry in address list: 10.0.0.0/255.0.0.0",
          "DEBUG parsed entry in address list: 1.2.3.4/255.255.255.255"}},
        {"", 0, {}, {}},
        {" \t\r\n", 0, {}, {}},
        /* Invalid items: the list is left empty. */
        {"256.1.1.1", -1, {}, {"WARNING invalid entry in address list: '256.1.1.1'"}},
        {"1..2", -1, {}, {"WARNING invalid entry in address list: '1..2'"}},
        {"1.2.3.4.5", -1, {}, {"WARNING invalid entry in address list: '1.2.3.4.5'"}},
        {"abc", -1, {}, {"WARNING invalid entry in address list: 'abc'"}},
        {"1.2.3.4/33", -1, {}, {"WARNING invalid entry in address list: '1.2.3.4/33'"}},
        {"1.2.3.4/008", -1, {}, {"WARNING invalid entry in address list: '1.2.3.4/008'"}},
        {"1.2.3.4/", -1, {}, {"WARNING invalid entry in address list: '1.2.3.4/'"}},
        {"1.2.3.4/8x", -1, {}, {"WARNING invalid entry in address list: '1.2.3.4/8x'"}},
        {"10.", -1, {}, {"WARNING invalid entry in address list: '10.'"}},
        {"1.2.3.4-", -1, {}, {"WARNING invalid entry in address list: '1.2.3.4-'"}},
        {"-1.2.3.4", -1, {}, {"WARNING invalid entry in address list: '-1.2.3.4'"}},
        {"1.2.3.99999999999", -1, {},
         {"WARNING invalid entry in address list: '1.2.3.99999999999'"}},
        {"10.0.0.0/8 1.2.3.4,5", -1, {},
         {"DEBUG parsed entry in address list: 10.0.0.0/255.0.0.0",
          "WARNING invalid entry in address list: '1.2.3.4,5'"}},
    };
    // One capture serves all rows, and each row compares its complete messages. This works only if
    // texts() hands over just what was logged since the previous call.
    CapturedLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The parser writes into the text it reads, so every row works on a modifiable copy and
        // not on the literal.
        std::string text = c.text;
        // A new list per row keeps the items of earlier rows out of the comparison, since parsing
        // appends.
        List list;
        EXPECT_EQ(rangelist_parse_addresses(&text[0], &list.head, SEPARATORS), c.rc);
        EXPECT_EQ(nodes_of(list.head), c.nodes);
        EXPECT_EQ(log.texts(), c.messages);
    }
}

TEST(RangeListPorts, ParsesItemsAndLogsThem)
{
    const struct {
        const char *text;
        // Chosen per row because the separators decide what one item is: "443, 563" gives two
        // ports with the comma in the set, while "443,563" without it is one invalid item.
        const char *separators;
        // Ports up to 65535 are accepted and 65536 gives -1. The item with twenty nines exceeds
        // even 64 bits and must be refused too, not wrapped into a valid number.
        int rc;
        // The last member separates cases whose numbers are equal: "80-" gives {80, 0, 0, 0}, a
        // single port, while "80-0" gives {80, 0, 0, 1}, a range. The mask stays 0 for ports.
        std::vector<Node> nodes;
        std::vector<std::string> messages;
    } cases[] = {
        {"80 8080-8090", SEPARATORS, 2, {{80, 0, 0, 0}, {8080, 8090, 0, 1}},
         {"DEBUG parsed entry in port list: 80", "DEBUG parsed entry in port list: 8080-8090"}},
        {"443, 563", " ,\t\r\n", 2, {{443, 0, 0, 0}, {563, 0, 0, 0}},
         {"DEBUG parsed entry in port list: 443", "DEBUG parsed entry in port list: 563"}},
        /* "-" without a second port is the single port. */
        {"80-", SEPARATORS, 1, {{80, 0, 0, 0}}, {"DEBUG parsed entry in port list: 80"}},
        {"1 65535", SEPARATORS, 2, {{1, 0, 0, 0}, {65535, 0, 0, 0}},
         {"DEBUG parsed entry in port list: 1", "DEBUG parsed entry in port list: 65535"}},
        /* A range whose upper end is below its lower end is kept. */
        {"9000-8000", SEPARATORS, 1, {{9000, 8000, 0, 1}},
         {"DEBUG parsed entry in port list: 9000-8000"}},
        {"", SEPARATORS, 0, {}, {}},
        {"70000", SEPARATORS, -1, {}, {"WARNING invalid entry in port list: \"70000\""}},
        {"65536", SEPARATORS, -1, {}, {"WARNING invalid entry in port list: \"65536\""}},
        {"99999999999999999999", SEPARATORS, -1, {},
         {"WARNING invalid entry in port list: \"99999999999999999999\""}},
        /* 0 is a port item: "0-65535" names every port, "0" and "0-" one that never matches. */
        {"0-65535", SEPARATORS, 1, {{0, 65535, 0, 1}}, {"DEBUG parsed entry in port list: 0-65535"}},
        {"0 0-", SEPARATORS, 2, {{0, 0, 0, 0}, {0, 0, 0, 0}},
         {"DEBUG parsed entry in port list: 0", "DEBUG parsed entry in port list: 0"}},
        {"80-0", SEPARATORS, 1, {{80, 0, 0, 1}}, {"DEBUG parsed entry in port list: 80-0"}},
        {"00080", SEPARATORS, 1, {{80, 0, 0, 0}}, {"DEBUG parsed entry in port list: 80"}},
        {"80-x", SEPARATORS, -1, {}, {"WARNING invalid entry in port list: \"80-x\""}},
        {"80x", SEPARATORS, -1, {}, {"WARNING invalid entry in port list: \"80x\""}},
        {"-80", SEPARATORS, -1, {}, {"WARNING invalid entry in port list: \"-80\""}},
        {"443,563", SEPARATORS, -1, {}, {"WARNING invalid entry in port list: \"443,563\""}},
        {"21 80-90-100", SEPARATORS, -1, {},
         {"DEBUG parsed entry in port list: 21",
          "WARNING invalid entry in port list: \"80-90-100\""}},
    };
    CapturedLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        List list;
        EXPECT_EQ(rangelist_parse_ports(&text[0], &list.head, c.separators), c.rc);
        EXPECT_EQ(nodes_of(list.head), c.nodes);
        EXPECT_EQ(log.texts(), c.messages);
    }
}

TEST(RangeList, ParsingAppendsAndAFailureEmptiesTheWholeList)
{
    List list;
    // The texts in this test are arrays and not pointers to literals, because parsing modifies
    // them.
    char first[] = "80";
    ASSERT_EQ(rangelist_parse_ports(first, &list.head, SEPARATORS), 1);
    char second[] = "90 100";
    // The result counts the items of this call only: 2, although the list now holds three.
    ASSERT_EQ(rangelist_parse_ports(second, &list.head, SEPARATORS), 2);
    EXPECT_EQ(nodes_of(list.head),
              (std::vector<Node>{{80, 0, 0, 0}, {90, 0, 0, 0}, {100, 0, 0, 0}}));
    /* The text is cut in place behind each item. */
    EXPECT_EQ(std::string(second, sizeof(second) - 1), std::string("90\0" "100", 6));

    char bad[] = "110 x";
    // The valid 110 is dropped together with the three entries from the earlier calls, so a caller
    // cannot keep a partly built list after -1.
    EXPECT_EQ(rangelist_parse_ports(bad, &list.head, SEPARATORS), -1);
    EXPECT_EQ(list.head, nullptr);

    char text[] = "80";
    EXPECT_EQ(rangelist_parse_ports(nullptr, &list.head, SEPARATORS), -1);
    EXPECT_EQ(rangelist_parse_ports(text, nullptr, SEPARATORS), -1);
    EXPECT_EQ(rangelist_parse_addresses(nullptr, &list.head, SEPARATORS), -1);
}

TEST(RangeList, AddressMembershipAtRangeEnds)
{
    const struct {
        const char *list;
        uint32_t address;
        int in;
    } cases[] = {
        {"192.168.1.10-192.168.1.20", ip(192, 168, 1, 9), 0},
        {"192.168.1.10-192.168.1.20", ip(192, 168, 1, 10), 1},
        {"192.168.1.10-192.168.1.20", ip(192, 168, 1, 15), 1},
        {"192.168.1.10-192.168.1.20", ip(192, 168, 1, 20), 1},
        {"192.168.1.10-192.168.1.20", ip(192, 168, 1, 21), 0},
        {"10.0.0.0/8", ip(9, 255, 255, 255), 0},
        {"10.0.0.0/8", ip(10, 0, 0, 0), 1},
        {"10.0.0.0/8", ip(10, 255, 255, 255), 1},
        {"10.0.0.0/8", ip(11, 0, 0, 0), 0},
        {"10.0.0.0-10.255.255.255", ip(10, 200, 1, 1), 1},
        {"10.0.0.0-10.255.255.255", ip(11, 0, 0, 0), 0},
        {"0.0.0.0", ip(255, 255, 255, 255), 1},
        {"0.0.0.0", ip(0, 0, 0, 0), 1},
        {"1.2.3.4", ip(1, 2, 3, 4), 1},
        {"1.2.3.4", ip(1, 2, 3, 5), 0},
        {"172.16.0.0/12", ip(172, 31, 255, 255), 1},
        {"172.16.0.0/12", ip(172, 32, 0, 0), 0},
        {"1.2.3.4 10", ip(10, 9, 9, 9), 1},
        /* A reversed range matches nothing, not even its ends. */
        {"10.0.0.5-10.0.0.1", ip(10, 0, 0, 3), 0},
        {"10.0.0.5-10.0.0.1", ip(10, 0, 0, 5), 0},
        {"10.0.0.5-10.0.0.1", ip(10, 0, 0, 1), 0},
        {"", ip(1, 2, 3, 4), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " ? " + std::to_string(c.address));
        std::string text = c.list;
        List list;
        // The empty text is a valid case with the result 0, so only negative results stop the
        // test.
        ASSERT_GE(rangelist_parse_addresses(&text[0], &list.head, SEPARATORS), 0);
        EXPECT_EQ(rangelist_has_address(list.head, &c.address), c.in);
    }
    // With an empty list there is nothing to compare, and the null address has to be tolerated.
    EXPECT_EQ(rangelist_has_address(nullptr, nullptr), 0);
}

TEST(RangeList, PortMembershipAtRangeEnds)
{
    const struct {
        const char *list;
        // Wider than a port number on purpose of the cases: -1 and 65536 are asked as well and
        // must match nothing, not even "0-65535" or "1-65535".
        int port;
        int in;
    } cases[] = {
        {"80 8080-8090", 8079, 0}, {"80 8080-8090", 8080, 1}, {"80 8080-8090", 8085, 1},
        {"80 8080-8090", 8090, 1}, {"80 8080-8090", 8091, 0}, {"80 8080-8090", 80, 1},
        {"80 8080-8090", 81, 0},   {"80 8080-8090", 0, 0},    {"80 8080-8090", -1, 0},
        {"9000-8000", 8500, 0},    {"9000-8000", 9000, 0},    {"9000-8000", 8000, 0},
        {"65535", 65535, 1},       {"1-65535", 1, 1},         {"1-65535", 65536, 0},
        {"", 80, 0},
        {"0-65535", 0, 1},         {"0-65535", 1, 1},         {"0-65535", 65535, 1},
        {"0-65535", 65536, 0},     {"0", 0, 0},               {"0", 80, 0},
        {"0-", 0, 0},              {"80-0", 80, 0},           {"80-0", 0, 0},
    };
    // Port 0 matches only through a real range: "0-65535" contains it, but the single item "0"
    // does not match it. "80-0" is a reversed range, so it matches neither 80 nor 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " ? " + std::to_string(c.port));
        std::string text = c.list;
        List list;
        ASSERT_GE(rangelist_parse_ports(&text[0], &list.head, SEPARATORS), 0);
        EXPECT_EQ(rangelist_has_port(list.head, c.port), c.in);
    }
}

TEST(RangeList, IpToString)
{
    const struct {
        uint32_t address;
        size_t size;
        const char *text;
    } cases[] = {
        {ip(192, 168, 1, 2), 16, "192.168.1.2"},
        {ip(255, 255, 255, 255), 16, "255.255.255.255"},
        {0, 16, "0.0.0.0"},
        /* Never more than size bytes, always terminated. */
        {ip(192, 168, 1, 2), 8, "192.168"},
        {ip(192, 168, 1, 2), 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[32];
        // The filler makes an overrun visible: the byte at index size, the first one behind the
        // allowed space, must still be 'z' after the call. The buffer's 32 bytes leave room for
        // that index at size 16.
        memset(buffer, 'z', sizeof(buffer));
        EXPECT_EQ(ip_to_string(c.address, buffer, c.size), buffer);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], 'z');
    }
    char untouched[4] = "abc";
    // With size 0 not even a terminator may be written, so the old content has to survive while
    // the buffer is still returned.
    EXPECT_EQ(ip_to_string(ip(1, 2, 3, 4), untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(ip_to_string(ip(1, 2, 3, 4), nullptr, 16), nullptr);
}

TEST(RangeList, LogResult)
{
    enum {
        MSG_CLIENTS_FAILED = 10675, /* error while parsing list of allowed client addresses */
        MSG_CLIENTS_COUNT = 10680   /* number of valid entries found in list of ... : {1} */
    };
    CapturedLog log;
    // A negative count selects the first message and is passed on as -1.
    EXPECT_EQ(rangelist_log_result(MSG_CLIENTS_FAILED, MSG_CLIENTS_COUNT, -1), -1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "ERROR error while parsing list of allowed client addresses"});
    // A count that is not negative selects the second message and fills in the number. The result
    // is 0 and not the count, so callers can test it as a plain success code.
    EXPECT_EQ(rangelist_log_result(MSG_CLIENTS_FAILED, MSG_CLIENTS_COUNT, 3), 0);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "DEBUG number of valid entries found in list of allowed client addresses: 3"});
}
