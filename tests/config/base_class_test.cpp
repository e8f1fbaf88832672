// Tests of the base classes' helpers: tokenizer, trimming, suffix test, address
// parsers, operator texts and condition terms.
#include "config/types/base_class.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::entries::reports;

// Runs tables of inputs through static helpers and compares the results, and for the parsers and
// the condition check also the reports they leave behind. Reports gather in one list shared by the
// whole file, so loops that expect them clear it before each case. A failed call is thus judged
// twice, by its return value and by the exact text of its single report, which repeats the refused
// input.
class BaseClassTest : public cfgtest::entries::Recording<> {};

TEST_F(BaseClassTest, SplitCutsAndProtectsQuotes)
{
    // With a one-character separator each occurrence cuts, so "80  443" has an empty token in the
    // middle, and blanks around a token are dropped. Quotes protect the stretch from the first to
    // the last quote and stay in the token, which is why "a b" c "d e" is not cut at all. A longer
    // separator matches only as a whole: a|b|:c:|d is cut once, at "|:".
    const struct {
        const char *text;
        const char *sep;
        std::vector<std::string> want;
    } cases[] = {
        {"80 443", " ", {"80", "443"}},
        {"80  443", " ", {"80", "", "443"}},
        {"", " ", {""}},
        {" a", " ", {"", "a"}},
        {"a\tb", " ", {"a\tb"}},
        {"\"x y\"\tz", " ", {"\"x y\"", "z"}},
        {"Type=Port;CPList=\"a;b;c\";ByteStatus=0", ";",
         {"Type=Port", "CPList=\"a;b;c\"", "ByteStatus=0"}},
        {"\"a b\" c \"d e\"", " ", {"\"a b\" c \"d e\""}},
        {"a, b", ",", {"a", "b"}},
        {"a,", ",", {"a", ""}},
        {",a,,", ",", {"", "a", "", ""}},
        {"  a\tb  ", "", {"a b"}},
        {"a/b", "/", {"a", "b"}},
        {"a|b|:c:|d", "|:", {"a|b", "c:|d"}},
        {"x|:|:y", "|:", {"x", "", "y"}},
        // Without quote protection the text is cut as given: tabs stay, outer blanks
        // only go from the tokens.
        {"\ta;b ", ";", {"\ta", "b"}},
        // A single quote protects nothing but still cleans the text.
        {"a\"b;c", ";", {"a\"b", "c"}},
        // Multi-character separators get no quote protection.
        {"\"a|:b\"|:c", "|:", {"\"a", "b\"", "c"}},
    };
    for (const auto &c : cases) {
        std::unique_ptr<TextList> got = BaseClass::split(c.text, c.sep);
        // The list is dereferenced next, so a null result has to end the test here.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, c.want) << "text [" << c.text << "] sep [" << c.sep << "]";
    }
    EXPECT_TRUE(reports.empty());
}

// Separators equal to a byte of the inverted question mark, or texts that already hold
// that character, must neither hang nor come out changed.
TEST_F(BaseClassTest, SplitWithPlaceholderBytesEndsAndKeepsText)
{
    // The literals are split after "\xC2" because a hexadecimal escape swallows every hex digit
    // that follows, and the b, c, d or e behind it would become part of the number. The second row
    // shows both roles of such a byte: the 0xBF outside the quotes cuts, the one inside them
    // stays.
    const struct {
        std::string text;
        std::string sep;
        std::vector<std::string> want;
    } cases[] = {
        {"a\xC2" "b\"c\xC2" "d\"\xC2" "e", "\xC2", {"a", "b\"c\xC2" "d\"", "e"}},
        {"a\xBF\"x\xBFy\"", "\xBF", {"a", "\"x\xBFy\""}},
        {"\"\xC2\xBF\";k", ";", {"\"\xC2\xBF\"", "k"}},
        {"a\"\xC2\xBF\"b", "\xC2\xBF", {"a\"", "\"b"}},
        {"\"a\";\"b\"", "\"", {"\"a\";\"b\""}},
    };
    for (const auto &c : cases) {
        std::unique_ptr<TextList> got = BaseClass::split(c.text, c.sep);
        EXPECT_EQ(*got, c.want) << "text [" << c.text << "]";
    }
}

TEST_F(BaseClassTest, TrimRemovesOnlyOuterSetCharacters)
{
    const struct {
        const char *in;
        const char *set;
        const char *left;
        const char *right;
    } cases[] = {
        {"   ", " ", "", ""},
        {"", " ", "", ""},
        {" \ta b\t ", " \t", "a b\t ", " \ta b"},
        {"xxaxx", "x", "axx", "xxa"},
        {"abc", " ", "abc", "abc"},
    };
    for (const auto &c : cases) {
        // Trimming works in place, so each side gets its own copy of the input and one trim cannot
        // hide what the other did.
        std::string l = c.in;
        std::string r = c.in;
        BaseClass::trimLeft(l, c.set);
        BaseClass::trimRight(r, c.set);
        EXPECT_EQ(l, c.left) << "[" << c.in << "]";
        EXPECT_EQ(r, c.right) << "[" << c.in << "]";
    }
}

TEST_F(BaseClassTest, ToLowerAndSuffix)
{
    // A writable array is needed, as the text is lowered in place. The null call further down
    // passes if it simply returns.
    char text[] = "AbC-9Z";
    BaseClass::toLower(text);
    EXPECT_STREQ(text, "abc-9z");
    BaseClass::toLower(static_cast<char *>(nullptr));

    // The text must be longer than the suffix: "100mb" ends with "MB", while "mb" alone does not,
    // although the letters match.
    const struct {
        const char *text;
        const char *suffix;
        bool want;
    } cases[] = {
        {"100MB", "mb", true}, {"100mb", "MB", true}, {"mb", "MB", false},
        {"b", "mb", false},    {"100KB", "mb", false}, {"x", "", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BaseClass::endsWithNoCase(c.text, c.suffix), c.want)
            << c.text << " / " << c.suffix;
}

TEST_F(BaseClassTest, Ipv4Parsing)
{
    struct in_addr addr;
    EXPECT_EQ(BaseClass::ipv4FromString("192.0.2.1", &addr), 1);
    // The parser stores network byte order. After ntohl the number reads the same on every host:
    // 192, 0, 2, 1 are the bytes C0, 00, 02, 01.
    EXPECT_EQ(ntohl(addr.s_addr), 0xC0000201u);
    EXPECT_TRUE(reports.empty());

    const char *bad[] = {"10.0.0.256", "", "1.2.3", "::1", "a.b.c.d"};
    for (const char *text : bad) {
        reports.clear();
        EXPECT_EQ(BaseClass::ipv4FromString(text, &addr), 0) << text;
        EXPECT_EQ(reports, std::vector<std::string>{"1 100034 6:" + std::string(text) +
                                                    " status=27"});
    }
}

TEST_F(BaseClassTest, Ipv6Parsing)
{
    const struct {
        const char *text;
        int rc;
        const char *canonical;  // expected address for rc 1
    } cases[] = {
        {"", 1, "::"},
        {"::ffff:192.0.2.1", 1, "::ffff:192.0.2.1"},
        {"::10.1.2.3", 1, "::10.1.2.3"},
        {"2001:db8::1", 1, "2001:db8::1"},
        {"192.0.2.1", -1, nullptr},
        {"::ffff:1.2.3", 0, nullptr},
        {"2001:db8::g", 0, nullptr},
        {"1.2.3.4:5", 0, nullptr},
    };
    for (const auto &c : cases) {
        reports.clear();
        struct in6_addr addr;
        // The filling exposes bytes the parser leaves unwritten. Without it, leftover zeros on the
        // stack could pass for a correct "::".
        memset(&addr, 0xAA, sizeof addr);
        EXPECT_EQ(BaseClass::ipv6FromString(c.text, &addr), c.rc) << c.text;
        if (c.rc == 1) {
            struct in6_addr want;
            // Comparing the sixteen bytes with those from inet_pton makes the test independent of
            // how an address is spelled.
            ASSERT_EQ(inet_pton(AF_INET6, c.canonical, &want), 1);
            EXPECT_EQ(memcmp(&addr, &want, sizeof addr), 0) << c.text;
            EXPECT_TRUE(reports.empty());
        } else {
            EXPECT_EQ(reports, std::vector<std::string>{"1 100065 6:" + std::string(c.text) +
                                                        " status=27"});
        }
    }
}

TEST_F(BaseClassTest, OperatorTexts)
{
    // Codes 0 to 8 have a text of their own; numbers on either side of that range give "wrong".
    // The condition terms below use the same codes, with 9 for an operator that is not known.
    const struct {
        int op;
        const char *text;
    } cases[] = {{0, "=="}, {1, "!="}, {2, ">"},  {3, ">="},     {4, "<"},      {5, "<="},
                 {6, "~="}, {7, "&&"}, {8, "||"}, {9, "wrong"}, {-1, "wrong"}, {100, "wrong"}};
    for (const auto &c : cases)
        EXPECT_EQ(OperandsHelpers::operatorToString(c.op), c.text) << c.op;
}

TEST_F(BaseClassTest, ConditionTerms)
{
    typedef std::vector<std::string> Terms;  // "op left right"
    // Tokens come as left, right, operator, and a connective forms a term of its own without
    // sides. So Port 80 == && Host x ~= gives "0 Port 80", then "7" followed by two blanks, then
    // "6 Host x". Empty tokens are skipped, in the terms as well as in the reported text.
    const struct {
        TextList tokens;
        Terms want;
        std::vector<std::string> reported;
    } cases[] = {
        {{"Port", "80", "==", "&&", "Host", "x", "~="},
         {"0 Port 80", "7  ", "6 Host x"}, {}},
        {{"a", "b", "=~"}, {"9 a b"}, {}},
        {{"a", "", "b", "!=", "", "||", "c", "d", ">="}, {"1 a b", "8  ", "3 c d"}, {}},
        {{"v", "1", "<"}, {"4 v 1"}, {}},
        {{"v", "1", "<="}, {"5 v 1"}, {}},
        {{"v", "1", ">"}, {"2 v 1"}, {}},
        {{"Port", "80"}, {}, {"4 100320 6:Port 80 status=14"}},
        {{"", "Port", "80"}, {}, {"4 100320 6:Port 80 status=14"}},
        {{}, {}, {"4 100320 6: status=14"}},
        // A term cut short at the end makes the whole condition malformed.
        {{"Port", "80", "==", "&&", "Host"}, {}, {"4 100320 6:Port 80 == && Host status=14"}},
        {{"Port", "80", "==", "&&", "Host", "x"}, {},
         {"4 100320 6:Port 80 == && Host x status=14"}},
    };
    for (const auto &c : cases) {
        reports.clear();
        std::unique_ptr<ConditionTermList> terms = OperandsHelpers::checkCondition(c.tokens);
        // Even a malformed condition yields a list, which is then empty; the loop below depends on
        // that.
        ASSERT_NE(terms, nullptr);
        Terms got;
        for (const ConditionTerm &t : *terms)
            got.push_back(std::to_string(t.op) + " " + t.left + " " + t.right);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(reports, c.reported);
    }
}

}  // namespace
