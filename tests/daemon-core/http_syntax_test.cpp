/* Tests of the shared HTTP grammar pieces: byte classes, tokens, blanks and token lists. */
#include "daemon/core/http_syntax.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

/* Each byte is asked as a char (negative above 0x7f where char is signed) and as the byte it is. */
TEST(HttpSyntax, ClassifiesBytes)
{
    const struct {
        std::string bytes;
        int tchar, blank, ctl;
    } cases[] = {
        {"azAZ09!#$%&'*+-.^_`|~", 1, 0, 0},
        {"\"(),/:;<=>?@[\\]{}\x80\xe9\xff", 0, 0, 0},
        {" ", 0, 1, 0},
        {"\t", 0, 1, 1},
        {std::string("\r\n\0\x01\x1f\x7f", 6), 0, 0, 1},
    };
    for (const auto &c : cases) {
        for (char byte : c.bytes) {
            SCOPED_TRACE(static_cast<int>(byte));
            for (int v :
                 {static_cast<int>(byte), static_cast<int>(static_cast<unsigned char>(byte))}) {
                EXPECT_EQ(http_is_tchar(v), c.tchar);
                EXPECT_EQ(http_is_blank(v), c.blank);
                EXPECT_EQ(http_is_ctl(v), c.ctl);
            }
        }
    }
}

TEST(HttpSyntax, ReadsTokensAndBlanks)
{
    const struct {
        const char *in;
        int token;         /* the whole text is a token */
        size_t token_len;  /* token characters at its start */
        size_t blanks_len; /* blanks at its start */
        const char *trimmed;
    } cases[] = {
        {"", 0, 0, 0, ""},       {"chunked", 1, 7, 0, "chunked"},
        {"a=b", 0, 1, 0, "a=b"}, {" \t x y \t", 0, 0, 3, "x y"},
        {"\t\t", 0, 0, 2, ""},   {"caf\xe9", 0, 3, 0, "caf\xe9"},
        {"x\r", 0, 1, 0, "x\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const char *b = c.in, *e = c.in + strlen(c.in);
        EXPECT_EQ(http_is_token(b, e), c.token);
        EXPECT_EQ(static_cast<size_t>(http_skip_token(b) - b), c.token_len);
        EXPECT_EQ(static_cast<size_t>(http_skip_blanks(b) - b), c.blanks_len);
        http_trim_blanks(&b, &e);
        EXPECT_EQ(std::string(b, e), c.trimmed);
    }
}

/* Elements come out trimmed and in order, empty ones skipped; the first element that is
 * not a token ends the list with -1. */
TEST(HttpSyntax, WalksTokenLists)
{
    const struct {
        const char *in;
        const char *elements; /* joined by "|" */
        int end;
    } cases[] = {
        {"", "", 0},
        {"204", "204", 0},
        {" close , keep-alive\t", "close|keep-alive", 0},
        {",, a ,,\t, b,", "a|b", 0},
        {"a, b c, d", "a", -1},
        {"a, \"q\"", "a", -1},
        {"a;x", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const char *p = c.in, *e = c.in + strlen(c.in);
        const char *ib, *ie;
        std::string got;
        int rc;
        while ((rc = http_list_next(&p, e, &ib, &ie)) == 1)
            got += (got.empty() ? "" : "|") + std::string(ib, ie);
        EXPECT_EQ(got, c.elements);
        EXPECT_EQ(rc, c.end);
    }
}
