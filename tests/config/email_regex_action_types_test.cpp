// Tests of the e-mail address, regular-expression and action value types.
#include "config/types/email_regex_action_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "report_recorder.h"
#include "type_checks.h"

namespace {

using cfgtest::joined::reports;

// Runs three text-based value types through validation, conversion, rendering and comparison. Each
// call's reports are joined into the one string `reports`, where an entry starts with the message
// number, has the status after the second slash and lists its arguments in brackets. Loops clear
// that string before each case. The types also remember the last text they accepted, so some tests
// use a second object to show that a result comes from the value passed in.
class EmailRegexActionTest : public cfgtest::joined::Recording<> {};

// The longest mailbox part that is accepted, and below it one character too many.
const std::string mb64(64, 'm');
const std::string mb65(65, 'm');
// 251 letters plus the four of ".com" make 255, the longest domain accepted; the next one has 256.
const std::string dom255 = std::string(251, 'd') + ".com";
const std::string dom256 = std::string(252, 'd') + ".com";

TEST_F(EmailRegexActionTest, EmailValidation)
{
    // The empty address is valid. Doubled dots are accepted before the @ but refused after it,
    // while a single dot at either end of the domain passes. A missing @ or an empty side gives
    // one report; a fault inside a part gives a detailed report first and then one quoting the
    // text. Length faults return 24, the others 23.
    const struct {
        std::string text;
        int rc;
        std::string log;
    } cases[] = {
        {"", 22, ""},
        {"user@example.com", 22, ""},
        {"first.last_x-y@mail-1.example_2.org", 22, ""},
        {"a..b@example.com", 22, ""},
        {".a.@.example.com.", 22, ""},
        {"userexample.com", 23, "100018/1/23"},
        {"@example.com", 23, "100018/1/23"},
        {"user@", 23, "100018/1/23"},
        {mb64 + "@example.com", 22, ""},
        {mb65 + "@example.com", 24, "100056/1/24(1,64); 100066/1/24(" + mb65 + ")"},
        {"u@" + dom255, 22, ""},
        {"u@" + dom256, 24, "100056/1/24(1,255); 100064/1/24(" + dom256 + ")"},
        {"us er@example.com", 23, "100066/1/23(us er@example.com)"},
        {"user+tag@example.com", 23, "100066/1/23(user+tag@example.com)"},
        {"user@exa@mple.com", 23, "100062/1/23; 100064/1/23(exa@mple.com)"},
        {"user@example..com", 23, "100062/1/23; 100064/1/23(example..com)"},
        {"user@exa mple.com", 23, "100062/1/23; 100064/1/23(exa mple.com)"},
    };
    for (const auto &c : cases) {
        reports.clear();
        EmailAddressType t;
        EXPECT_EQ(c.rc, t.validate(c.text)) << c.text;
        EXPECT_EQ(c.log, reports) << c.text;
    }
}

TEST_F(EmailRegexActionTest, EmailConvert)
{
    EmailAddressType t;
    // Starting from null makes `convert` allocate the buffer, and the text is kept in its original
    // case.
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("Admin@Example.COM", &v));
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("Admin@Example.COM", static_cast<char *>(v));

    /* A refused text leaves the value alone. */
    void *kept = v;
    EXPECT_EQ(23, t.convert("nobody", &v));
    EXPECT_EQ(kept, v);

    /* The empty address is no value: a buffer passed in is released. */
    EXPECT_EQ(22, t.convert("", &v));
    EXPECT_EQ(nullptr, v);
    // A second empty address finds no buffer to release and must leave the pointer null.
    EXPECT_EQ(22, t.convert("", &v));
    EXPECT_EQ(nullptr, v);
    t.deallocate(nullptr);
}

TEST_F(EmailRegexActionTest, EmailRenderingRoundTrip)
{
    EmailAddressType t;
    EXPECT_EQ("", t.toString(nullptr));
    void *v = nullptr;
    ASSERT_EQ(22, t.convert("ops@gw.example.net", &v));
    // This object has never seen the address, so the text it renders can only come from the value.
    EmailAddressType other;
    std::string text = other.toString(v);
    EXPECT_EQ("ops@gw.example.net", text);
    EXPECT_EQ(22, other.validate(text));
    /* A null value empties the remembered text. */
    EXPECT_EQ("", other.toString(nullptr));
    t.deallocate(v);
}

TEST_F(EmailRegexActionTest, EmailComparison)
{
    const cfgtest::CompareCase cases[] = {
        {"Admin@Example.com", 0, "admin@example.COM", true, ""},
        {"a@example.com", 0, "b@example.com", false, ""},
        {"a@example.com", 1, "b@example.com", true, ""},
        {"B@example.com", 2, "a@example.com", true, ""},
        {"b@example.com", 2, "A@example.com", true, ""},
        {"a@example.com", 3, "A@EXAMPLE.COM", true, ""},
        {"a@example.com", 4, "b@example.com", true, ""},
        {"b@example.com", 5, "a@example.com", false, ""},
        {"a@example.com", 6, "a@example.com", false, "100013/1/28(~=)"},
        {"nobody", 0, "nobody", false, "100018/1/23"},
        {"", 0, "", false, ""},
    };
    for (const auto &c : cases)
        cfgtest::expect_compare<EmailAddressType>(c.text, c.op, c.value, c.want, c.log);
    cfgtest::expect_null_compare<EmailAddressType>("a@example.com", 0);
}

TEST_F(EmailRegexActionTest, EmailFixedProperties)
{
    EmailAddressType t;
    EXPECT_EQ("EmailAddress", t.getName());
    EXPECT_EQ("999.999.999.999", t.getInputMask());
    cfgtest::expect_operands(t, {"==", "!=", ">", ">=", "<", "<="}, {"~=", "||", ""});
    // These bounds contradict each other and would refuse everything if they were used; "a@b"
    // passing shows that the type ignores them.
    t.setMinRange(100);
    t.setMaxRange(1);
    EXPECT_EQ(22, t.validate("a@b"));
}

TEST_F(EmailRegexActionTest, PatternValidationAndConvert)
{
    // Only the length is checked here, from 1 to 10240 characters. "(unclosed" is accepted
    // although it is no valid expression; it simply matches nothing when compared.
    const struct {
        std::string text;
        int rc;
        std::string log;
    } cases[] = {
        {"^abc$", 22, ""},
        {"x", 22, ""},
        {"(unclosed", 22, ""},
        {std::string(10240, 'a'), 22, ""},
        {std::string(10241, 'a'), 23, "100014/1/23(10240)"},
        {"", 23, "100014/1/23(10240)"},
    };
    for (const auto &c : cases) {
        reports.clear();
        RegularExpressionType t;
        void *v = nullptr;
        EXPECT_EQ(c.rc, t.convert(c.text, &v)) << c.text.substr(0, 20);
        EXPECT_EQ(c.log, reports);
        if (c.rc == 22) {
            ASSERT_NE(nullptr, v);
            EXPECT_EQ(c.text, static_cast<char *>(v));
            // A new object renders the pattern, so the text comes from the value and not from what
            // `t` remembers.
            EXPECT_EQ(c.text, RegularExpressionType().toString(v));
        } else {
            EXPECT_EQ(nullptr, v);
        }
        // On refused rows `v` is still null, so `deallocate` has to accept null.
        t.deallocate(v);
    }
    RegularExpressionType t;
    EXPECT_EQ(22, t.validate("ab+"));
    // The refused empty pattern must not replace "ab+" as the remembered text, which the next
    // check reads back.
    EXPECT_EQ(23, t.validate(""));
    /* A null value renders the text last accepted. */
    EXPECT_EQ("ab+", t.toString(nullptr));
}

TEST_F(EmailRegexActionTest, PatternMatching)
{
    // The pattern comes first and the searched text last. A match may start anywhere and ignores
    // case, so "virus" is found in "A VIRUS was found", but "^virus" is not, as the text starts
    // with "A". "[0-9]{3}" needs three digits in a row: "port 443" has them and "port 80" does
    // not. Only code 0 is allowed; others are reported.
    const cfgtest::CompareCase cases[] = {
        {"virus", 0, "A VIRUS was found", true, ""},
        {"^virus", 0, "A VIRUS was found", false, ""},
        {"^a(b|c)+d$", 0, "ABCBD", true, ""},
        {"[0-9]{3}", 0, "port 80", false, ""},
        {"[0-9]{3}", 0, "port 443", true, ""},
        {"(unclosed", 0, "(unclosed", false, ""},
        /* Stacked repetitions are undefined and cost the compiler memory doubling with each
         * one: they match nothing. Inside brackets or escaped they are plain characters. */
        {"ab++++++++++++++++++++++++++++++++", 0, "abbb", false, ""},
        {"a*{2}", 0, "aa", false, ""},
        {"x?*", 0, "x", false, ""},
        {"a[+*?]+b", 0, "a+*b", true, ""},
        {"a\\++b", 0, "a++b", true, ""},
        {"[[:digit:]*]+", 0, "1*2", true, ""},
        {"a{2}b+", 0, "aabb", true, ""},
        {"virus", 1, "virus", false, "100013/1/28(!=)"},
        {"virus", 6, "virus", false, "100013/1/28(~=)"},
        {"", 0, "", false, "100014/1/23(10240)"},
    };
    for (const auto &c : cases)
        cfgtest::expect_compare<RegularExpressionType>(c.text, c.op, c.value, c.want, c.log);
    cfgtest::expect_null_compare<RegularExpressionType>("x", 0);
    RegularExpressionType t;
    EXPECT_EQ("RegularExpression", t.getName());
    EXPECT_EQ(std::string(40, 'X'), t.getInputMask());
    cfgtest::expect_operands(t, {"=="}, {"~=", "!="});
}

TEST_F(EmailRegexActionTest, Action)
{
    ActionType t;
    EXPECT_EQ("Action", t.getName());
    EXPECT_EQ(std::string(14, 'X'), t.getInputMask());

    // The text is checked for length only, with the same limits as a pattern.
    const struct {
        std::string text;
        int rc;
        std::string log;
    } cases[] = {
        {"block", 22, ""},
        {"anything at all", 22, ""},
        {std::string(10240, 'a'), 22, ""},
        {std::string(10241, 'a'), 23, "100014/1/23(10240)"},
        {"", 23, "100014/1/23(10240)"},
    };
    for (const auto &c : cases) {
        reports.clear();
        // An action text is checked but never stored. The pointer refers to a local, so `convert`
        // must neither replace, fill nor free it, whether the text is accepted or refused.
        int marker = 0;
        void *v = &marker;
        EXPECT_EQ(c.rc, t.convert(c.text, &v));
        EXPECT_EQ(&marker, v);
        EXPECT_EQ(c.log, reports);
        EXPECT_EQ(c.rc, t.validate(c.text));
    }

    void *block = t.allocate(100);
    EXPECT_NE(nullptr, block);
    // With a value present the answer is true for each code from -1 to 9, even with an empty text;
    // only the null value below gives false.
    for (int op = -1; op <= 9; ++op)
        EXPECT_TRUE(t.compare("", op, block)) << op;
    EXPECT_FALSE(t.compare("block", 0, nullptr));
    EXPECT_EQ("", t.toString(block));
    EXPECT_EQ("", t.toString(nullptr));
    t.deallocate(block);
    t.deallocate(nullptr);
    // The second list is empty because no operator is refused, not even the made-up "wrong".
    cfgtest::expect_operands(t, {"==", "~=", "&&", "wrong"}, {});
}

}  // namespace
