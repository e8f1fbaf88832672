// Tests of the String, IncrementalString and StringList value types and their quote
// and escape rules.
#include "config/types/string_types.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::records::reportedOnce;
using cfgtest::records::reports;

using Recorded = cfgtest::records::Recording<>;

// An empty fixture that exists for its base, whose report list the tests read through `reports`
// and `reportedOnce`. Several tests expect that list to be empty before they have cleared
// anything, so each test has to start without reports. Within a test, leftovers from an earlier
// call would spoil a count of one, which is why many steps clear the list first.
class StringTypes : public Recorded {};

// Has to match the collection type that StringListType puts behind its void pointer. itemsOf casts
// to it unchecked, and ListRenderingReadsBack passes the address of one to toString.
typedef Collection<std::string> StringList;

/* Converts text with t; the value as a string, or "<rc>" when refused. */
std::string converted(IType &t, const std::string &text)
{
    // A null out makes convert supply the buffer itself; a non-null one is filled in place, as
    // StringConvertAndAllocate shows.
    void *out = nullptr;
    int rc = t.convert(text, &out);
    if (rc != 22)
        return "<" + std::to_string(rc) + ">";
    // The text is copied before the buffer goes back to t, so the returned string does not depend
    // on it.
    std::string value = static_cast<const char *>(out);
    t.deallocate(out);
    return value;
}

// A null list gives an empty vector, just as an empty collection does. Tests that care about the
// difference must look at the pointer themselves.
std::vector<std::string> itemsOf(const void *list)
{
    std::vector<std::string> v;
    if (list)
        for (const std::string &s : *static_cast<const StringList *>(list))
            v.push_back(s);
    return v;
}

/* msg 0: no report. */
struct TextCase {
    std::string text;
    // 22 means accepted. Only then is value compared; with any other code, msg is checked instead.
    int rc;
    std::string value;
    unsigned int msg;
};

TEST_F(StringTypes, StringTexts)
{
    // Quotes must come as an outer pair. An opening quote without its partner gives 54 with
    // 100068, a closing one alone gives 54 with 100067, and a single quote character counts as an
    // opening one. A bare quote inside the text gives 23. In "a\" the last quote is escaped, so it
    // closes nothing and the text is refused. A backslash before any character other than a quote
    // or backslash stays as it is.
    const TextCase cases[] = {
        {"abc def", 22, "abc def", 0},
        {R"("abc def")", 22, "abc def", 0},
        {"", 22, "", 0},
        {R"("")", 22, "", 0},
        {R"("abc)", 54, "", 100068},
        {R"(abc")", 54, "", 100067},
        {R"(")", 54, "", 100068},
        {R"("abc"d)", 54, "", 100068},
        {R"(a"bc")", 54, "", 100067},
        {R"(ab"cd)", 23, "", 100053},
        {R"("a"b")", 23, "", 100053},
        {R"(ab\"cd)", 22, R"(ab"cd)", 0},
        {R"("\"\"\"")", 22, R"(""")", 0},
        {R"("a\\")", 22, R"(a\)", 0},
        {R"("a\")", 54, "", 100068},
        {R"(a\\b)", 22, R"(a\b)", 0},
        {R"(a\b)", 22, R"(a\b)", 0},
        {R"(a\)", 22, R"(a\)", 0},
        {R"(x\\"y)", 22, R"(x\"y)", 0},
        {R"(\\\\)", 22, R"(\\)", 0},
        {"tab\there", 22, "tab\there", 0},
    };
    StringType t;
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.text);
        reports.clear();
        std::string got = converted(t, c.text);
        if (c.rc == 22) {
            EXPECT_EQ(got, c.value);
            EXPECT_TRUE(reports.empty());
        } else {
            EXPECT_EQ(got, "<" + std::to_string(c.rc) + ">");
            // The arguments are the message, the status, the severity and the typed message
            // arguments. Quote errors carry no arguments, so the list is empty.
            EXPECT_TRUE(reportedOnce(c.msg, c.rc, 1, {}));
        }
    }
}

// The two static helpers split the work: checkQuotes takes off the outer pair and leaves escapes
// alone, then removeEscapes resolves those. For example, "a\"b" becomes a\"b after the first and
// would become a"b after the second.
TEST_F(StringTypes, QuoteAndEscapeHelpers)
{
    const struct {
        const char *in;
        int rc;
        const char *out;
    } quoteCases[] = {
        {"plain", 22, "plain"},
        {R"("x y")", 22, "x y"},
        {R"("a\"b")", 22, R"(a\"b)"},
        {R"(a\\")", 54, R"(a\\")"},  /* an escaped backslash, then a closing quote alone */
        {R"(a"b)", 23, R"(a"b)"},
    };
    for (const auto &c : quoteCases) {
        SCOPED_TRACE(c.in);
        // Both helpers edit the string they are given, so each case works on its own copy and
        // checks what is left even after a refusal.
        std::string s = c.in;
        EXPECT_EQ(StringType::checkQuotes(s), c.rc);
        EXPECT_EQ(s, c.out);
    }
    const struct {
        const char *in;
        int rc;
        const char *out;
    } escapeCases[] = {
        {R"(a\"b)", 22, R"(a"b)"},
        {R"(\\)", 22, R"(\)"},
        {R"(\\\")", 22, R"(\")"},
        {R"(\n)", 22, R"(\n)"},
        {R"(\)", 22, R"(\)"},
        {R"(\""x)", 23, R"(""x)"},  /* the removal before the bad quote stays */
        {R"("a)", 23, R"("a)"},
    };
    for (const auto &c : escapeCases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        EXPECT_EQ(StringType::removeEscapes(s), c.rc);
        EXPECT_EQ(s, c.out);
    }
}

TEST_F(StringTypes, StringLengthLimits)
{
    StringType t;
    // The default upper limit of 10240 bytes is inclusive; one byte more is refused with 24.
    EXPECT_EQ(t.validate(std::string(10240, 'a')), 22);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(t.validate(std::string(10241, 'a')), 24);
    EXPECT_TRUE(reportedOnce(100056, 24, 1, {"1:0", "1:10240"}));
    /* the escapes count: this would shrink to 10240 bytes */
    reports.clear();
    EXPECT_EQ(t.validate(std::string(10239, 'a') + "\\\\"), 24);
    /* the outer quotes do not count */
    EXPECT_EQ(t.validate("\"" + std::string(10240, 'a') + "\""), 22);

    // How bounds become ints: -5 is raised to 0 and 20000 lowered to 10240, fractions are cut off
    // (2.9 to 2, 3.9 to 3), NaN leaves the defaults, and huge values stop at the ends of the int
    // range. In the last row the minimum ends up above the maximum, so no length fits.
    const struct {
        long double min;
        long double max;
        const char *lo;
        const char *hi;
    } bounds[] = {
        {-5, 20000, "1:0", "1:10240"},
        {2.9L, 3.9L, "1:2", "1:3"},
        {NAN, NAN, "1:0", "1:10240"},
        {1e12L, -1e12L, "1:2147483647", "1:-2147483648"},
    };
    for (const auto &b : bounds) {
        StringType s;
        s.setMinRange(b.min);
        s.setMaxRange(b.max);
        reports.clear();
        // 10241 bytes lie outside all four ranges, so each row gets a report that shows the bounds
        // in force.
        EXPECT_EQ(s.validate(std::string(10241, 'b')), 24);
        EXPECT_TRUE(reportedOnce(100056, 24, 1, {b.lo, b.hi}));
    }
    StringType one;
    // Setting one bound leaves the other at its default, so the report below still shows 10240.
    one.setMinRange(1);
    reports.clear();
    EXPECT_EQ(one.validate(""), 24);
    EXPECT_TRUE(reportedOnce(100056, 24, 1, {"1:1", "1:10240"}));
    EXPECT_EQ(one.validate("x"), 22);
}

// toString adds quotes for an empty value or one with a space or tab, and adds escapes only where
// reading back would change the value. C:\temp stays as it is because \t is not an escape here,
// while two backslashes in a row become four, since convert would shrink them to one. Without the
// doubled backslash in "a b\\", the closing quote would be taken as escaped.
TEST_F(StringTypes, StringRenderingReadsBack)
{
    const struct {
        std::string value;
        std::string text;
    } cases[] = {
        {"abc", "abc"},
        {"a b", R"("a b")"},
        {"", R"("")"},
        {"a\tb", "\"a\tb\""},
        {R"(C:\temp)", R"(C:\temp)"},
        /* texts that would not read back as written get escapes */
        {R"(ab"cd)", R"(ab\"cd)"},
        {R"(a\\b)", R"(a\\\\b)"},
        {R"(a b\)", R"("a b\\")"},
        {R"("q")", R"(\"q\")"},
        {R"(a b\"c\)", R"(a b\\\"c\\)"},
    };
    StringType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string text = t.toString(c.value.c_str());
        EXPECT_EQ(text, c.text);
        // The round trip is the real requirement: whatever toString writes, convert must turn back
        // into the same value.
        EXPECT_EQ(converted(t, text), c.value);
    }
    EXPECT_TRUE(reports.empty());
    // Null renders like an empty string, as a quoted pair. StringListType differs and gives an
    // empty text for null.
    EXPECT_EQ(t.toString(nullptr), R"("")");
}

// The text is the left operand and the stored value the right one, compared regardless of case.
// Codes 0 to 5 act as ==, !=, >, >=, < and <=. The text is converted first, so its outer quotes
// take no part in the comparison.
TEST_F(StringTypes, StringCompare)
{
    const struct {
        const char *text;
        int op;
        const char *stored;
        bool want;
    } cases[] = {
        {"B", 0, "b", true},  {"c", 0, "b", false}, {"c", 1, "b", true},  {"B", 1, "b", false},
        {"b", 2, "a", true},  {"a", 2, "b", false}, {"b", 3, "B", true},  {"a", 3, "b", false},
        {"a", 4, "b", true},  {"b", 4, "a", false}, {"A", 5, "a", true},  {"b", 5, "a", false},
        {R"("x y")", 0, "X Y", true},
    };
    StringType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.op));
        EXPECT_EQ(t.compare(c.text, c.op, c.stored), c.want);
    }
    EXPECT_TRUE(reports.empty());
    // Code 6 is the list operator ~=, which a plain string refuses: the result is false and the
    // report names the operator.
    EXPECT_FALSE(t.compare("b", 6, "b"));
    EXPECT_TRUE(reportedOnce(100013, 28, 1, {"6:~="}));
    reports.clear();
    // A null stored value is a quiet false, unlike a bad operator or a badly quoted text, which
    // are both reported.
    EXPECT_FALSE(t.compare("b", 0, nullptr));
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(t.compare(R"("b)", 0, "b"));
    EXPECT_TRUE(reportedOnce(100068, 54, 1, {}));
}

TEST_F(StringTypes, StringConvertAndAllocate)
{
    StringType t;
    // Asking for 8 bytes gives room for 8 characters and a terminator, all zeroed, so the loop
    // below reads 9.
    char *buf = static_cast<char *>(t.allocate(8));
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(buf[i], 0);
    // With a buffer passed in, convert writes there and leaves the pointer alone. The caller must
    // have made it large enough.
    void *out = buf;
    EXPECT_EQ(t.convert("longer", &out), 22);
    EXPECT_EQ(out, buf);
    /* a shorter value into the same buffer ends where it should */
    EXPECT_EQ(t.convert("ab", &out), 22);
    EXPECT_STREQ(buf, "ab");
    // A refused text must leave the earlier contents of the caller's buffer untouched.
    EXPECT_EQ(t.convert("\"x", &out), 54);
    EXPECT_STREQ(buf, "ab");
    t.deallocate(buf);
    t.deallocate(nullptr);
    EXPECT_EQ(t.getName(), "String");
    EXPECT_EQ(t.getInputMask(), std::string(27, 'X'));
    cfgtest::expect_operands(t, {"==", ">", ">=", "<", "<=", "!="}, {"~=", "&&", ""});
}

// The object remembers its text so far and joins the next assignment to it with a newline, or
// without one if it was empty. Quote and escape rules then apply to the joined text: after one,
// the assignment "two" makes a text that ends in a quote but does not begin with one, hence 54.
// Remembered text is unescaped again too, so four backslashes become two and then one. A refusal
// also drops what was remembered, so three stands alone.
TEST_F(StringTypes, IncrementalJoinsAssignments)
{
    const struct {
        std::vector<std::string> assignments;
        std::vector<std::string> results;  /* "<rc>" for a refused one */
    } cases[] = {
        {{"one", "two", "three"}, {"one", "one\ntwo", "one\ntwo\nthree"}},
        {{R"("one two")", "x"}, {"one two", "one two\nx"}},
        {{"one", R"("two")", "three"}, {"one", "<54>", "three"}},
        {{R"("")", "next"}, {"", "next"}},
        {{R"(\\\\)", "x"}, {R"(\\)", "\\\nx"}},
        {{"a", R"(b"c)", "d"}, {"a", "<23>", "d"}},
    };
    for (const auto &c : cases) {
        // The remembered text belongs to the object, so each case needs a new one, shared by all
        // assignments of that case.
        IncrementalStringType t;
        for (size_t i = 0; i < c.assignments.size(); ++i) {
            SCOPED_TRACE(c.assignments[i]);
            EXPECT_EQ(converted(t, c.assignments[i]), c.results[i]);
        }
    }
    IncrementalStringType t;
    // validate remembers its text just as convert does. Without the stored one, the quoted text in
    // the next call would be valid.
    ASSERT_EQ(t.validate("one"), 22);
    reports.clear();
    EXPECT_EQ(t.validate(R"("two")"), 54);
    EXPECT_TRUE(reportedOnce(100067, 54, 1, {}));
}

TEST_F(StringTypes, IncrementalStartsEmptyInEveryParse)
{
    IncrementalStringType first;
    IncrementalStringType second;
    EXPECT_EQ(converted(first, "one"), "one");
    EXPECT_EQ(converted(second, "alpha"), "alpha");
    // A static call that makes every existing object start over, here both first and second,
    // without touching them one by one.
    IncrementalStringType::beginParse();
    EXPECT_EQ(converted(first, "two"), "two");
    EXPECT_EQ(converted(first, "three"), "two\nthree");
    EXPECT_EQ(converted(second, "beta"), "beta");
    /* an object made after the parse began starts empty too */
    IncrementalStringType later;
    EXPECT_EQ(converted(later, "x"), "x");

    // reset does the same for a single object. Without it the next result would be the three words
    // two, three and four joined.
    first.reset();
    EXPECT_EQ(converted(first, "four"), "four");
}

TEST_F(StringTypes, IncrementalLengthAndCompare)
{
    IncrementalStringType t;
    // The limit applies to the joined text, not to the single assignment.
    t.setMaxRange(5);
    EXPECT_EQ(converted(t, "abc"), "abc");
    reports.clear();
    EXPECT_EQ(converted(t, "de"), "<24>");  /* "abc\nde" is 6 bytes */
    EXPECT_TRUE(reportedOnce(100056, 24, 1, {"1:0", "1:5"}));
    // The refusal above emptied the remembered text, so the same two bytes now fit on their own.
    EXPECT_EQ(converted(t, "de"), "de");

    /* the joined text is what compare reads, however long it has grown */
    IncrementalStringType u;
    // This text is remembered, so comparing with b below really compares all 5002 bytes of the
    // joined text.
    ASSERT_EQ(u.validate(std::string(5000, 'a')), 22);
    std::string joined = std::string(5000, 'a') + "\nb";
    EXPECT_TRUE(u.compare("b", 0, joined.c_str()));
    EXPECT_FALSE(u.compare("c", 6, "x"));
    EXPECT_EQ(u.getName(), "IncrementalString");
    cfgtest::expect_operands(u, {"<="}, {"~="});
    EXPECT_EQ(u.toString("a b"), R"("a b")");
}

TEST_F(StringTypes, ListTexts)
{
    // Items are separated by runs of spaces or by the byte pair C2 BF; a tab is part of an item.
    // That literal is split in two because the b after \xBF would otherwise be read as another hex
    // digit. Blank text gives an empty collection, whereas an empty or merely quoted text is
    // accepted but leaves out null.
    const struct {
        std::string text;
        int rc;
        std::vector<std::string> items;
        // Whether out must still be null afterwards, which items cannot tell because itemsOf
        // treats null as empty.
        bool null;
    } cases[] = {
        {"a b  c", 22, {"a", "b", "c"}, false},
        {R"("a b  c")", 22, {"a", "b", "c"}, false},
        {"a\tb", 22, {"a\tb"}, false},
        {"\ta b\t", 22, {"\ta", "b\t"}, false},
        {R"(a\"b c)", 22, {R"(a"b)", "c"}, false},
        {R"(x\\y)", 22, {R"(x\y)"}, false},
        {"a\xC2\xBF" "b", 22, {"a", "b"}, false},
        {"   ", 22, {}, false},
        {"", 22, {}, true},
        {R"("")", 22, {}, true},
        {R"(a"b c)", 23, {}, true},
        {R"("a b)", 54, {}, true},
        {"a " + std::string(10241, 'x'), 23, {}, true},
    };
    StringListType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        void *out = nullptr;
        EXPECT_EQ(t.convert(c.text, &out), c.rc);
        EXPECT_EQ(out == nullptr, c.null);
        EXPECT_EQ(itemsOf(out), c.items);
        t.deallocate(out);
    }
    reports.clear();
    // The length limit holds for each item. Too long an item gives 23 and a report with the
    // maximum only, where a plain string gives 24 and both bounds.
    EXPECT_EQ(t.validate("a " + std::string(10241, 'x')), 23);
    EXPECT_TRUE(reportedOnce(100014, 23, 1, {"1:10240"}));
    reports.clear();
    EXPECT_EQ(t.validate(std::string(10240, 'x')), 22);
    EXPECT_TRUE(reports.empty());
}

TEST_F(StringTypes, ListConvertExtendsGivenCollection)
{
    StringListType t;
    // A collection passed in is appended to, not replaced, so the two conversions below add up to
    // three items.
    void *out = t.allocate(0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(t.convert("a b", &out), 22);
    EXPECT_EQ(t.convert("c", &out), 22);
    EXPECT_EQ(itemsOf(out), (std::vector<std::string>{"a", "b", "c"}));
    /* an empty list adds nothing to the caller's collection and leaves it in place */
    void *given = out;
    EXPECT_EQ(t.convert("", &out), 22);
    EXPECT_EQ(out, given);
    EXPECT_EQ(itemsOf(out), (std::vector<std::string>{"a", "b", "c"}));
    // A refusal neither frees nor replaces the caller's collection, so it is still the caller's to
    // deallocate.
    EXPECT_EQ(t.convert("\"x", &out), 54);
    EXPECT_EQ(out, given);
    t.deallocate(out);
    t.deallocate(nullptr);
}

TEST_F(StringTypes, ListRenderingReadsBack)
{
    const struct {
        std::vector<std::string> items;
        std::string text;
    } cases[] = {
        {{"a", "b"}, R"("a b")"},
        {{}, R"("")"},
        {{"one"}, R"("one")"},
        {{"a\tb", "c"}, "\"a\tb c\""},
        {{R"(a"b)", "c"}, R"("a\"b c")"},
        {{R"(x\\y)"}, R"("x\\\\y")"},
        {{R"(p\q)"}, R"("p\q")"},
        /* Backslashes before the closing quote would escape it, quoted or not: no quotes. */
        {{"v", R"(\\)"}, R"(v \\\\)"},
        {{"a", R"(b\)"}, R"("a b\\")"},
    };
    StringListType t;
    for (const auto &c : cases) {
        StringList list;
        for (const std::string &s : c.items)
            list.add(s);
        std::string text = t.toString(&list);
        EXPECT_EQ(text, c.text);
        // An empty list is written as a quoted pair, which reads back as null; itemsOf makes the
        // two equal.
        void *back = nullptr;
        ASSERT_EQ(t.convert(text, &back), 22);
        EXPECT_EQ(itemsOf(back), c.items);
        t.deallocate(back);
    }
    EXPECT_EQ(t.toString(nullptr), "");
    EXPECT_TRUE(reports.empty());
}

// With ~= the list matches if one of its items equals the data regardless of case. The other
// operators need exactly one item, which is then compared like a plain string. That is why ~= on a
// single item is reported, and == on three items or none is reported as well.
TEST_F(StringTypes, ListCompare)
{
    const struct {
        const char *list;
        int op;
        const char *data;
        bool want;
        const char *badOp;  /* reported operator, or null */
    } cases[] = {
        {"a b c", 6, "B", true, nullptr},
        {"a b c", 6, "d", false, nullptr},
        {"a b c", 0, "a", false, "=="},
        {"a", 0, "A", true, nullptr},
        {"a", 1, "A", false, nullptr},
        {"b", 2, "a", true, nullptr},
        {"b", 3, "c", false, nullptr},
        {"a", 4, "b", true, nullptr},
        {"a", 5, "a", true, nullptr},
        {"a", 6, "a", false, "~="},
        {"", 6, "a", false, nullptr},
        {"", 0, "a", false, "=="},
    };
    StringListType t;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.op));
        reports.clear();
        EXPECT_EQ(t.compare(c.list, c.op, c.data), c.want);
        if (c.badOp)
            EXPECT_TRUE(reportedOnce(100013, 28, 1, {std::string("6:") + c.badOp}));
        else
            EXPECT_TRUE(reports.empty());
    }
    EXPECT_FALSE(t.compare("a", 0, nullptr));
    // checkOperand accepts ~= for the type as a whole, although compare may still refuse it when
    // the list holds a single item.
    cfgtest::expect_operands(t, {"~=", "!="}, {"&&"});
    EXPECT_EQ(t.getName(), "StringList");
    EXPECT_EQ(t.getInputMask(), std::string(27, 'X'));
    StringType s;
    EXPECT_FALSE(s.checkOperand("~="));
}

}  // namespace
