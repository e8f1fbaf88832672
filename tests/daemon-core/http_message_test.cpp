/* Tests of HTTP heads: first-line parsing, header look-up, removal and insertion on raw bytes. */
#include "daemon/core/http_message.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon-core/http_head_fixture.h"

namespace {

// Takes the length from text_len and not from the terminator, so zero bytes inside a head take
// part in the comparison. A head whose text is NULL reads as the empty string; tests that must
// tell the two apart look at text itself.
std::string head_text(const HttpHead *head)
{
    return head->text != nullptr ? std::string(head->text, head->text_len) : std::string();
}

} // namespace

// Parses one head per row and compares the whole view. Words are split on blanks, but the last
// part of the line is taken as one piece, which is why "HTTP/1.1 extra" ends up whole in version
// and "Not Found" whole in reason.
TEST(HttpStartLine, ParsesRequestAndResponseLines)
{
    const struct {
        int kind;
        const char *text;
        const char *first_line;
        // Counts what the line takes up in the head, not what first_line holds: skipped empty
        // lines and the line end are included. "GET /a/b HTTP/1.1" has 17 characters and gives 19
        // with its CRLF; two empty lines before "GET / HTTP/1.0" give 4 + 14 + 2 = 20. After
        // "\r\r\n" the count is 14 + 1 = 15, because the first CR is a line end by itself.
        size_t first_line_len;
        // NULL in these columns means that the kind has no such part, as method and uri in a
        // response or reason in a request; an empty text means that the part belongs to the kind
        // but is absent from the line.
        const char *method;
        const char *uri;
        const char *version;
        int status;
        const char *reason;
    } cases[] = {
        {HTTP_HEAD_REQUEST, "GET /a/b HTTP/1.1\r\n", "GET /a/b HTTP/1.1", 19, "GET", "/a/b",
         "HTTP/1.1", 0, nullptr},
        /* Empty lines before the request line are skipped but counted. */
        {HTTP_HEAD_REQUEST, "\r\n\r\nGET / HTTP/1.0\r\nHost: x\r\n\r\n", "GET / HTTP/1.0", 20,
         "GET", "/", "HTTP/1.0", 0, nullptr},
        /* Several blanks separate words; the rest keeps its inner blanks. */
        {HTTP_HEAD_REQUEST, "GET  /x   HTTP/1.1 extra\n", "GET  /x   HTTP/1.1 extra", 25, "GET",
         "/x", "HTTP/1.1 extra", 0, nullptr},
        /* Missing words are empty texts; no line end adds nothing. */
        {HTTP_HEAD_REQUEST, "GET", "GET", 3, "GET", "", "", 0, nullptr},
        /* "\n\r" is one line end of two bytes. */
        {HTTP_HEAD_REQUEST, "GET / HTTP/1.0\n\rHost: h\n\r", "GET / HTTP/1.0", 16, "GET", "/",
         "HTTP/1.0", 0, nullptr},
        {HTTP_HEAD_REQUEST, "GET / HTTP/1.0\r\r\n", "GET / HTTP/1.0", 15, "GET", "/",
         "HTTP/1.0", 0, nullptr},
        {HTTP_HEAD_RESPONSE, "HTTP/1.0 404 Not Found\r\n\r\n", "HTTP/1.0 404 Not Found", 24,
         nullptr, nullptr, "HTTP/1.0", 404, "Not Found"},
        {HTTP_HEAD_RESPONSE, "HTTP/1.1 200\r\n", "HTTP/1.1 200", 14, nullptr, nullptr,
         "HTTP/1.1", 200, ""},
        /* A status word that is no number, or does not fit, gives 0. */
        {HTTP_HEAD_RESPONSE, "HTTP/1.1 abc Weird\r\n", "HTTP/1.1 abc Weird", 20, nullptr,
         nullptr, "HTTP/1.1", 0, "Weird"},
        {HTTP_HEAD_RESPONSE, "HTTP/1.1 99999999999999999999 X\r\n",
         "HTTP/1.1 99999999999999999999 X", 33, nullptr, nullptr, "HTTP/1.1", 0, "X"},
        {HTTP_HEAD_RESPONSE, "HTTP/1.1 -5 X\r\n", "HTTP/1.1 -5 X", 15, nullptr, nullptr,
         "HTTP/1.1", 0, "X"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Declared before the view so that it is destroyed after it: the view refers to this head
        // and holds no copy of it.
        HeadPtr head = make_head(c.kind, c.text);
        LinePtr line(http_start_line_parse(head.get()));
        // ASSERT leaves the test here, since the checks below would dereference a NULL view.
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->head, head.get());
        EXPECT_STREQ(line->first_line, c.first_line);
        EXPECT_EQ(line->first_line_len, c.first_line_len);
        // EXPECT_STREQ accepts NULL on either side and keeps NULL apart from "", so these checks
        // also prove that a response has no method while a bare "GET" has an empty uri.
        EXPECT_STREQ(line->method, c.method);
        EXPECT_STREQ(line->uri, c.uri);
        EXPECT_STREQ(line->version, c.version);
        EXPECT_EQ(line->status, c.status);
        EXPECT_STREQ(line->reason, c.reason);
    }
}

TEST(HttpStartLine, NeedsText)
{
    // For an empty text make_head skips http_head_set, so the parser is given a head just as
    // http_head_new leaves it. Both this and a NULL head give NULL, not an empty view.
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "");
    EXPECT_EQ(http_start_line_parse(head.get()), nullptr);
    EXPECT_EQ(http_start_line_parse(nullptr), nullptr);
}

// Looks a name up across the whole head. Names are passed with their colon, match at a line start
// whatever their case, and the values of repeated fields are joined with ", " in their order:
// "Via: a" and "via: b" give "a, b".
TEST(HttpHeader, CollectsValues)
{
    const struct {
        // A std::string and not a C string, because one row has a zero byte in its text and must
        // give its length: 16 + 8 + 9 + 2 = 35 bytes.
        std::string text;
        const char *name;
        // 0 when the field is present, even if its value is empty, and 1 when no line starts with
        // the name.
        int rc;
        const char *value;
    } cases[] = {
        {"GET / HTTP/1.1\r\nVia: a\r\nHost: h\r\nvia: b\r\n\r\n", "Via:", 0, "a, b"},
        /* An empty value adds nothing and no separator. */
        {"GET / HTTP/1.1\r\nVia:\r\nVia: b\r\n\r\n", "Via:", 0, "b"},
        {"GET / HTTP/1.1\r\nVia: a\r\nVia:   \r\n\r\n", "Via:", 0, "a"},
        /* Continuation lines are part of the value, their line ends included. */
        {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\nY: c\r\n\r\n", "X:", 0, "a\r\n\tb"},
        {"GET / HTTP/1.1\nX: a\n b\n  c\nX: d\n\n", "x:", 0, "a\n b\n  c, d"},
        /* Leading blanks and tabs go; the value ends at the line end. */
        {"GET / HTTP/1.1\r\nHost: \t example.org:8080 \r\n\r\n", "Host:", 0,
         "example.org:8080 "},
        /* A name in the middle of a line does not count. */
        {"GET / HTTP/1.1\r\nX-Host: y\r\n\r\n", "Host:", 1, nullptr},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "Cookie:", 1, nullptr},
        /* The last line may lack its line end. */
        {"GET / HTTP/1.1\r\nHost: h", "Host:", 0, "h"},
        /* Raw bytes: a zero byte inside the text does not end the search. */
        {std::string("GET / HTTP/1.1\r\nA: x\0y\r\nHost: h\r\n\r\n", 35), "Host:", 0, "h"},
        /* A lone CR ends a line too. */
        {"GET / HTTP/1.1\rHost: h\r\r", "host:", 0, "h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HeadPtr head = make_head(HTTP_HEAD_REQUEST, c.text);
        LinePtr line(http_start_line_parse(head.get()));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(http_header_get(line.get(), c.name), c.rc);
        EXPECT_STREQ(line->header_value, c.value);
        // The view keeps the name as the caller spelled it, not as the head has it: a look-up of
        // "x:" that matches "X:" leaves "x:". On a fresh view a miss leaves both name and value
        // NULL.
        if (c.rc == 0)
            EXPECT_STREQ(line->header_name, c.name);
        else
            EXPECT_EQ(line->header_name, nullptr);
    }
}

// A miss gives 1 and leaves the earlier name and value standing, so a caller must go by the return
// code: after the failed "Cookie:" look-up header_value still reads "h", which belongs to Host.
TEST(HttpHeader, MissingHeaderKeepsTheLastLookUp)
{
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    LinePtr line(http_start_line_parse(head.get()));
    ASSERT_EQ(http_header_get(line.get(), "Host:"), 0);
    EXPECT_EQ(http_header_get(line.get(), "Cookie:"), 1);
    EXPECT_STREQ(line->header_name, "Host:");
    EXPECT_STREQ(line->header_value, "h");
    // A missing argument gives -1, which keeps misuse apart from the 1 of a header that is not
    // there.
    EXPECT_EQ(http_header_get(line.get(), nullptr), -1);
    EXPECT_EQ(http_header_get(nullptr, "Host:"), -1);
}

// The view is parsed before the header is added, yet the look-up finds it. Look-ups must go
// through the view's head to its text of the moment, since an edit can change that text's length
// and address after the parse.
TEST(HttpHeader, SearchesTheHeadsCurrentText)
{
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    LinePtr line(http_start_line_parse(head.get()));
    const char add[] = "Via: proxy\r\n";
    // The result is the number of bytes added, here the 12 of "Via: proxy" with its CRLF, and not
    // the new length of the head.
    ASSERT_EQ(http_head_add_header(head.get(), add, strlen(add)), 12);
    ASSERT_EQ(http_header_get(line.get(), "via:"), 0);
    EXPECT_STREQ(line->header_value, "proxy");
}

// Decides whether a response carries less than the whole object. A Content-Range counts as whole
// when it starts at 0 and its last byte plus one equals the length: 0-19/20 is whole as 19 + 1 =
// 20, 0-9/20 is a part. A value that cannot be read that way is taken as a part, so that an
// incomplete body does not pass for a full one.
TEST(HttpHeader, TellsAPartOfAnObject)
{
    const struct {
        const char *text;
        int partial;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/20\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19/20\r\n\r\n", 0},
        {"HTTP/1.1 206 Partial Content\r\ncontent-range:BYTES 0-19/20 \r\n\r\n", 0},
        /* A range past the end, an unknown length, another unit, trailing text. */
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-20/20\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19/*\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: items 0-19/20\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19/20x\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-18446744073709551616/"
         "18446744073709551617\r\n\r\n", 1},
        /* Two fields are one value, which names no whole object. */
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19/20\r\n"
         "Content-Range: bytes 0-9/20\r\n\r\n", 1},
        /* Whatever the status, and a 206 without the field (multipart/byteranges). */
        {"HTTP/1.1 200 OK\r\nContent-Range: bytes 0-9/20\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", 0},
        /* No part at all: the answer to a range that cannot be served. */
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */20\r\n\r\n", 0},
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */20\r\n\r\n", 1},
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */*\r\n\r\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HeadPtr head = make_head(HTTP_HEAD_RESPONSE, c.text);
        LinePtr line(http_start_line_parse(head.get()));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(http_response_is_partial(line.get()), c.partial);
    }
    // Without a view there is nothing that says "part", so the answer is 0 and not an error code.
    EXPECT_EQ(http_response_is_partial(nullptr), 0);
}

// Finds the first line that starts with the name, whatever its case, and gives a pointer to that
// line rather than to the value. The first line of the head is searched too, as the row with
// offset 0 shows, and an empty name matches nothing.
TEST(HttpHeader, FindsLineStarts)
{
    const struct {
        const char *text;
        const char *name;
        // Counted from the start of the text: 16 is the length of "GET / HTTP/1.1" with its CRLF,
        // and 27 adds the 11 bytes of the "X-Host: h" line that must not match.
        long offset; /* -1: not found */
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "host:", 16},
        {"GET / HTTP/1.1\r\nX-Host: h\r\nHost: i\r\n", "Host:", 27},
        {"GET / HTTP/1.1\r\nX-Host: h\r\n", "Host:", -1},
        {"Host: first\r\n", "HOST:", 0},
        /* A name longer than the rest of the text is not found. */
        {"GET / HTTP/1.1\r\nHo", "Host:", -1},
        {"GET / HTTP/1.1\r\n", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HeadPtr head = make_head(HTTP_HEAD_REQUEST, c.text);
        LinePtr line(http_start_line_parse(head.get()));
        // The result points into the head's own text, so it is good only until the head is next
        // edited or cleared.
        const char *found = http_header_find(line.get(), c.name);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, head->text + c.offset);
    }
}

// Removes the lines whose start matches one of the names, ignoring case, and closes the gaps in
// place. The search stops at the blank line, so a "Range:" in the bytes behind it survives.
TEST(HttpHead, RemovesHeaderLines)
{
    const struct {
        const char *text;
        // The list ends at the first NULL. Rows use two names at most, so the third slot is there
        // to keep that end.
        const char *names[3];
        // Counts header lines and leaves continuation lines out: two Via lines, one of them
        // folded, and one Connection line give 3 although four lines of text disappear.
        int removed;
        const char *result;
    } cases[] = {
        /* Continuation lines go with their line; a longer name with the same start stays;
         * the blank line and what follows it are never touched. */
        {"GET / HTTP/1.1\r\nRange: bytes=0-1\r\n\tmore\r\nRange-Extra: y\r\nHost: h\r\n"
         "\r\nRange: body\r\n",
         {"Range:", nullptr, nullptr},
         1,
         "GET / HTTP/1.1\r\nRange-Extra: y\r\nHost: h\r\n\r\nRange: body\r\n"},
        {"GET / HTTP/1.1\r\nVIA: a\r\nConnection: close\r\nvia: b\r\n  c\r\nHost: h\r\n\r\n",
         {"Via:", "connection:", nullptr},
         3,
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"GET / HTTP/1.1\nRange: a\nHost: h\n\n", {"Range:", nullptr, nullptr}, 1,
         "GET / HTTP/1.1\nHost: h\n\n"},
        /* A name longer than the line never matches. */
        {"GET / HTTP/1.1\r\nX\r\n\r\n", {"X-Long:", nullptr, nullptr}, 0,
         "GET / HTTP/1.1\r\nX\r\n\r\n"},
        /* The last line without a line end is kept as it is. */
        {"GET / HTTP/1.1\r\nRange: a", {"Range:", nullptr, nullptr}, 0,
         "GET / HTTP/1.1\r\nRange: a"},
        /* The first line is examined like the others. */
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", {"get ", nullptr, nullptr}, 1,
         "Host: h\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", {"", nullptr, nullptr}, 0,
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HeadPtr head = make_head(HTTP_HEAD_REQUEST, c.text);
        EXPECT_EQ(http_head_remove_header_list(head.get(), c.names), c.removed);
        EXPECT_EQ(head_text(head.get()), c.result);
        // Removal shortens the text, so the terminator has to move with text_len; otherwise a
        // reader of text as a C string would run into leftovers of the old bytes.
        EXPECT_EQ(head->text[head->text_len], '\0');
    }
}

// The same removal with the names given as arguments. The closing nullptr is what ends the list,
// so a call without it would read arguments that were not passed.
TEST(HttpHead, RemoveTakesAVariableList)
{
    HeadPtr head =
        make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n");
    EXPECT_EQ(http_head_remove_headers(head.get(), "A:", "C:", nullptr), 2);
    EXPECT_EQ(head_text(head.get()), "GET / HTTP/1.1\r\nB: 2\r\n\r\n");
    HeadPtr empty = make_head(HTTP_HEAD_REQUEST, "");
    // A head without text is no error for a removal; there is simply nothing to count.
    EXPECT_EQ(http_head_remove_headers(empty.get(), "A:", nullptr), 0);
    /* A list longer than the short lists every caller passes is read to its end. */
    HeadPtr many = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\nZ: 1\r\nB: 2\r\n\r\n");
    // The 34 names before "Z:" match no line, so a result of 1 is possible only if the 35th was
    // read as well. A fixed array for the names that is smaller than this would lose it.
    EXPECT_EQ(http_head_remove_headers(many.get(), "a0:", "a1:", "a2:", "a3:", "a4:", "a5:",
                                       "a6:", "a7:", "a8:", "a9:", "b0:", "b1:", "b2:", "b3:",
                                       "b4:", "b5:", "b6:", "b7:", "b8:", "b9:", "c0:", "c1:",
                                       "c2:", "c3:", "c4:", "c5:", "c6:", "c7:", "c8:", "c9:",
                                       "d0:", "d1:", "d2:", "d3:", "Z:", nullptr),
              1);
    EXPECT_EQ(head_text(many.get()), "GET / HTTP/1.1\r\nB: 2\r\n\r\n");
}

// The sent count must not exceed text_len, or a caller that sends the remaining text_len - sent
// bytes would compute a wrapped, huge length. Edits that shorten the text therefore lower the
// count with it.
TEST(HttpHead, EditsKeepTheSentCountInsideTheText)
{
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\nRange: a\r\n\r\n");
    // Stands for a head that has been sent in full: 28 bytes. Removing the 10 bytes of the Range
    // line leaves 18, and sent has to follow.
    head->sent = head->text_len;
    ASSERT_EQ(http_head_remove_headers(head.get(), "Range:", nullptr), 1);
    EXPECT_EQ(head->sent, head->text_len);
    ASSERT_EQ(http_head_set(head.get(), "GET", 3), 3);
    // A new text caps the count and does not reset it: 18 becomes 3, the length of "GET". Only the
    // clear below takes it back to 0, together with the complete mark.
    EXPECT_EQ(head->sent, 3u);
    head->complete = 1;
    http_head_clear(head.get());
    EXPECT_EQ(head->text, nullptr);
    EXPECT_EQ(head->text_len, 0u);
    EXPECT_EQ(head->sent, 0u);
    EXPECT_EQ(head->complete, 0);
}

// Puts the data in front of the blank line, which may be written with CRLF, LF, CR or LF CR. The
// data goes in byte for byte, so the caller must bring the line end that suits the head.
TEST(HttpHead, AddsHeadersBeforeTheBlankLine)
{
    const struct {
        const char *text;
        const char *add;
        const char *result;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "X: 1\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n"},
        {"GET / HTTP/1.1\nHost: h\n\n", "X: 1\n", "GET / HTTP/1.1\nHost: h\nX: 1\n\n"},
        {"GET / HTTP/1.1\rHost: h\r\r", "X: 1\r", "GET / HTTP/1.1\rHost: h\rX: 1\r\r"},
        {"GET / HTTP/1.1\n\rHost: h\n\r\n\r", "X: 1\n\r",
         "GET / HTTP/1.1\n\rHost: h\n\rX: 1\n\r\n\r"},
        /* No blank line yet: the data goes to the end. */
        {"GET / HTTP/1.1\r\nHost: h\r\n", "X: 1\r\n", "GET / HTTP/1.1\r\nHost: h\r\nX: 1\r\n"},
        /* The earliest blank line counts. */
        {"A\r\n\r\nB\r\n\r\n", "X: 1\r\n", "A\r\nX: 1\r\n\r\nB\r\n\r\n"},
        /* Mixed line ends: "\n\n" inside "\r\n\n" is the earliest match. */
        {"A\r\nB\r\n\n", "X\n", "A\r\nB\r\nX\n\n"},
        /* A head without text is simply set. */
        {"", "X: 1\r\n", "X: 1\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HeadPtr head = make_head(HTTP_HEAD_REQUEST, c.text);
        EXPECT_EQ(http_head_add_header(head.get(), c.add, strlen(c.add)),
                  static_cast<long>(strlen(c.add)));
        // In the mixed row the text is A, CR, LF, B, CR, LF, LF. The two LFs side by side are the
        // match, and the data goes between them, after the line end of B.
        EXPECT_EQ(head_text(head.get()), c.result);
        EXPECT_EQ(head->text[head->text_len], '\0');
    }
}

// NULL data or a length of 0 is a harmless request to add nothing and gives 0, even where a NULL
// pointer comes with length 5; a NULL head gives -1.
TEST(HttpHead, AddingNothingChangesNothing)
{
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http_head_add_header(head.get(), nullptr, 5), 0);
    EXPECT_EQ(http_head_add_header(head.get(), "X: 1\r\n", 0), 0);
    EXPECT_EQ(head_text(head.get()), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http_head_add_header(nullptr, "X: 1\r\n", 6), -1);
}

TEST(HttpHead, SetCopiesRawBytesAndEmptyClears)
{
    // An array without a terminator, so sizeof is exactly the 6 bytes to copy and the zero byte in
    // the middle is part of the data.
    const char raw[] = {'G', 'E', 'T', '\0', '\r', '\n'};
    HeadPtr head(http_head_new(HTTP_HEAD_REQUEST));
    ASSERT_EQ(http_head_set(head.get(), raw, sizeof(raw)), 6);
    EXPECT_EQ(head_text(head.get()), std::string(raw, sizeof(raw)));
    // Heap memory, because the head takes it over: the test itself does not free it. A literal
    // here could not be released.
    head->leading = strdup("\r\n");
    head->leading_len = 2;
    // The length decides, not the pointer: a valid pointer with length 0 empties the head, and the
    // bytes kept in leading go with the text.
    EXPECT_EQ(http_head_set(head.get(), raw, 0), 0);
    EXPECT_EQ(head->text, nullptr);
    EXPECT_EQ(head->leading, nullptr);
    EXPECT_EQ(head->leading_len, 0u);
}

// Copies the texts and also the state of sending: kind, sent and complete come over unchanged, so
// the copy can continue where its source stood.
TEST(HttpHead, CopyIsDeep)
{
    HeadPtr head = make_head(HTTP_HEAD_RESPONSE, "HTTP/1.1 200 OK\r\n\r\n");
    head->leading = strdup("\r\n");
    head->leading_len = 2;
    head->sent = 5;
    head->complete = 1;
    HeadPtr copy(http_head_copy(head.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind, HTTP_HEAD_RESPONSE);
    EXPECT_EQ(head_text(copy.get()), head_text(head.get()));
    // The buffers must differ, since both heads are freed by their own owners; a shared buffer
    // would be freed twice, and an edit of one head would show in the other.
    EXPECT_NE(copy->text, head->text);
    EXPECT_EQ(std::string(copy->leading, copy->leading_len), "\r\n");
    EXPECT_NE(copy->leading, head->leading);
    EXPECT_EQ(copy->sent, 5u);
    EXPECT_EQ(copy->complete, 1);
    EXPECT_EQ(http_head_copy(nullptr), nullptr);
}

// Copies the whole text or nothing. No terminator is written, so a buffer of exactly text_len
// bytes is enough and the caller has to go by the returned length.
TEST(HttpHead, CopyTextNeverWritesPastTheBuffer)
{
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\n\r\n");
    char exact[18];
    EXPECT_EQ(http_head_copy_text(head.get(), exact, sizeof(exact)), 18);
    EXPECT_EQ(std::string(exact, 18), "GET / HTTP/1.1\r\n\r\n");
    // One byte short of the 18 needed: the answer is -1 rather than a cut text, and the fill byte
    // shows that the start of the buffer was left alone.
    char small[17];
    memset(small, 'z', sizeof(small));
    EXPECT_EQ(http_head_copy_text(head.get(), small, sizeof(small)), -1);
    EXPECT_EQ(small[0], 'z');
    // A NULL buffer gives 0, unlike one that is too small.
    EXPECT_EQ(http_head_copy_text(head.get(), nullptr, 100), 0);
}

// The dump writes to a path relative to the working directory, so the test moves into a fresh
// directory for the call and returns afterwards. The working directory belongs to the whole
// process: nothing else may rely on it meanwhile.
TEST(HttpHead, DumpWritesTheThreadsTraceFile)
{
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/daemon_core_dump_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The trace path starts with "tmp/", so that directory has to exist below the new working
    // directory before the dump is made.
    ASSERT_EQ(mkdir("tmp", 0700), 0);

    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\n\r\n");
    head->sent = 4;
    http_head_dump(head.get());

    // The file name holds the calling thread's id as a decimal number, so the dump and this line
    // must run on the same thread.
    std::string trace =
        "tmp/debug_" + std::to_string(static_cast<unsigned long>(pthread_self())) + ".log";
    std::ifstream in(trace);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    // Cleaning up comes before the checks, which need only the text already read. The order
    // matters: rmdir removes empty directories only, so first the file, then tmp, and the outer
    // directory after the process has left it.
    unlink(trace.c_str());
    rmdir("tmp");
    ASSERT_EQ(chdir(old_cwd), 0);
    rmdir(dir.c_str());

    // size is text_len, here 16 + 2 = 18, sent is the 4 set above, and the data follows unchanged,
    // with its own line ends, before the closing row of stars.
    EXPECT_NE(text.find("\tsize: 18\n\tsent: 4\n\tcomp: 0\n\tdata:\nGET / HTTP/1.1\r\n\r\n\n*****\n"),
              std::string::npos)
        << text;
    // The address differs from run to run, so no more than its prefix can be compared.
    EXPECT_NE(text.find("HEAD 0x"), std::string::npos) << text;
}

// Codes without a phrase give NULL and not a default text. The rows try a gap between known codes
// (418), the neighbours of known ranges (199 and 506), zero and a negative code, which must not be
// used as an index.
TEST(HttpReasonPhrase, CoversTheTable)
{
    const struct {
        int code;
        const char *phrase;
    } cases[] = {
        {100, "Continue"},         {200, "OK"},
        {206, "Partial Content"},  {306, "(Unused)"},
        {307, "Temporary Redirect"}, {403, "Forbidden"},
        {407, "Proxy Authentication Required"}, {413, "Request Entity Too Large"},
        {416, "Requested Range Not Satisfiable"}, {500, "Internal Server Error"},
        {505, "HTTP Version Not Supported"}, {418, nullptr},
        {0, nullptr},              {-1, nullptr},
        {199, nullptr},            {506, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(http_reason_phrase(c.code), c.phrase);
    }
}

namespace {

/* A head's text in, the fault found, the text out (only when there is none). */
struct RebuildCase {
    // std::string lets rows hold zero bytes, which the rebuild has to notice.
    std::string in;
    int fault;
    // Left empty in rows with a fault; check_rebuild does not look at it there.
    std::string out;
};

// Rebuilds each head in place. With a fault the head must still hold its input byte for byte, so
// that a refused head can still be logged or examined; a half-written result would fail here.
void check_rebuild(int kind, const std::vector<RebuildCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        HeadPtr head = make_head(kind, c.in);
        EXPECT_EQ(http_head_rebuild(head.get()), c.fault);
        EXPECT_EQ(head_text(head.get()), c.fault == HTTP_HEAD_FAULT_NONE ? c.out : c.in);
    }
}

} // namespace

/* Heads are passed on as what was understood of them: one CRLF-ended "Name: value" line
 * per field. A request with anything two peers could read apart is refused; a response
 * is cleaned where that is possible. */
TEST(HttpHeadRebuild, RequestsAreRebuiltOrRefused)
{
    // The valid start line shared by most rows, so that the expected fault comes from the field
    // lines behind it. Rows that test the start line spell it out.
    const std::string GET = "GET http://h/ HTTP/1.1";
    // A lone CR is refused because readers differ on it: the header look-ups here end a line at
    // it, while others take "a\rContent-Length: 5" as one value. White space before the colon and
    // folded lines are refused for the same reason. A second Host counts as a fault even when both
    // values are equal. Surplus blanks between the words of the start line or after it are merely
    // dropped, but a fourth word is a fault.
    check_rebuild(HTTP_HEAD_REQUEST, {
        {GET + "\r\nHost: h\r\nX:  a b \t\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         GET + "\r\nHost: h\r\nX: a b\r\n\r\n"},
        {GET + "\nHost:h\nEmpty:\n\n", HTTP_HEAD_FAULT_NONE,
         GET + "\r\nHost: h\r\nEmpty:\r\n\r\n"},
        {"GET   http://h/  HTTP/1.0\r\n\r\n", HTTP_HEAD_FAULT_NONE, "GET http://h/ HTTP/1.0\r\n\r\n"},
        {GET + "\r\nX: caf\xe9\tok\r\n\r\n", HTTP_HEAD_FAULT_NONE, GET + "\r\nX: caf\xe9\tok\r\n\r\n"},
        /* a head without its blank line (the origin closed) gets one */
        {GET + "\r\nA: 1", HTTP_HEAD_FAULT_NONE, GET + "\r\nA: 1\r\n\r\n"},
        {GET + "\r\nX: a\rContent-Length: 5\r\n\r\n", HTTP_HEAD_FAULT_BARE_CR, ""},
        {"GET http://h/\r HTTP/1.1\r\n\r\n", HTTP_HEAD_FAULT_BARE_CR, ""},
        {GET + "\r\nX: a" + std::string("\0", 1) + "b\r\n\r\n", HTTP_HEAD_FAULT_CONTROL, ""},
        {GET + "\r\nX: a\x01" "b\r\n\r\n", HTTP_HEAD_FAULT_CONTROL, ""},
        {GET + "\r\nX: a\x7f\r\n\r\n", HTTP_HEAD_FAULT_CONTROL, ""},
        {GET + "\r\nX\x01Y: a\r\n\r\n", HTTP_HEAD_FAULT_CONTROL, ""},
        {GET + "\r\nContent-Length : 5\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
        {GET + "\r\nContent-Length\t: 5\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
        {GET + "\r\n: 5\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
        {GET + "\r\nX(Y): 5\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
        {GET + "\r\nNo colon here\r\n\r\n", HTTP_HEAD_FAULT_NO_COLON, ""},
        {GET + "\r\nContent-Length:\r\n 5\r\n\r\n", HTTP_HEAD_FAULT_FOLD, ""},
        {GET + "\r\nX: a\r\n\tb\r\n\r\n", HTTP_HEAD_FAULT_FOLD, ""},
        {GET + "\r\n Host: h\r\n\r\n", HTTP_HEAD_FAULT_FOLD, ""},
        {GET + "\r\nHost: a\r\nhost: b\r\n\r\n", HTTP_HEAD_FAULT_HOST, ""},
        {GET + "\r\nHost: a\r\nHOST: a\r\n\r\n", HTTP_HEAD_FAULT_HOST, ""},
        {"G(T http://h/ HTTP/1.1\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
        {"GET\thttp://h/ HTTP/1.1\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
        {"GET http://h/ HTTP/1.1 extra\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
        {"GET http://h/ x HTTP/1.1\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
        {"GET http://h/\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
        {"GET http://h/ HTTP/1.1  \r\n\r\n", HTTP_HEAD_FAULT_NONE, GET + "\r\n\r\n"},
        {"GET http://h/ http/1.1\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
        {"GET http://h/ HTTP/11\r\n\r\n", HTTP_HEAD_FAULT_START_LINE, ""},
    });
}

TEST(HttpHeadRebuild, ResponsesAreCleanedWhereTheyCanBe)
{
    const std::string OK = "HTTP/1.1 200 OK";
    // Cleaning works in steps: control bytes turn into spaces, then the ends are trimmed, so "a",
    // zero, "b", 0x01 becomes "a b". A folded line is trimmed and joined by one space. One that
    // follows the status line has no field to join and is dropped, which is why " : a" passes
    // while ": a" is a fault. A name that stays unusable, or a line without a colon, still refuses
    // the head.
    check_rebuild(HTTP_HEAD_RESPONSE, {
        {OK + "\r\nServer: s\r\n\r\n", HTTP_HEAD_FAULT_NONE, OK + "\r\nServer: s\r\n\r\n"},
        /* a CR inside a line and control bytes become spaces */
        {OK + "\r\nX: a\rContent-Length: 5\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         OK + "\r\nX: a Content-Length: 5\r\n\r\n"},
        {OK + "\r\nX: a" + std::string("\0", 1) + "b\x01\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         OK + "\r\nX: a b\r\n\r\n"},
        {"HTTP/1.1 200 O\rK\r\n\r\n", HTTP_HEAD_FAULT_NONE, "HTTP/1.1 200 O K\r\n\r\n"},
        /* folded lines join their field */
        {OK + "\r\nContent-Length:\r\n 5\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         OK + "\r\nContent-Length: 5\r\n\r\n"},
        {OK + "\r\nX: a\r\n\t b \r\n  c\r\nY: d\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         OK + "\r\nX: a b c\r\nY: d\r\n\r\n"},
        {OK + "\r\n folded: after the status line\r\nY: d\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         OK + "\r\nY: d\r\n\r\n"},
        /* white space before the colon goes */
        {OK + "\r\nContent-Length \t: 5\r\n\r\n", HTTP_HEAD_FAULT_NONE,
         OK + "\r\nContent-Length: 5\r\n\r\n"},
        {OK + "\nA: 1\n\n", HTTP_HEAD_FAULT_NONE, OK + "\r\nA: 1\r\n\r\n"},
        {OK + "\r\nNo colon here\r\n\r\n", HTTP_HEAD_FAULT_NO_COLON, ""},
        {OK + "\r\nX Y: a\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
        {OK + "\r\nX" + std::string("\0", 1) + ": a\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
        {OK + "\r\n : a\r\n\r\n", HTTP_HEAD_FAULT_NONE, OK + "\r\n\r\n"},
        {OK + "\r\n: a\r\n\r\n", HTTP_HEAD_FAULT_NAME, ""},
    });
}

/* The field-line walk hands over name and value of each line up to the blank line; a
 * request's walk refuses what the rebuild refuses for a line, a response's hands over
 * folded lines (shown as "~value") and leaves the value's control bytes to the caller. */
TEST(HttpFieldWalk, ReadsFieldLinesByTheRulesOfTheKind)
{
    const int REQ = HTTP_HEAD_REQUEST, RES = HTTP_HEAD_RESPONSE;
    const struct {
        int kind;
        std::string text;
        // Where the first field line starts: 16 steps over "GET / HTTP/1.1" and its CRLF. An
        // offset behind the end of the text, such as 99, gives an empty walk that ends normally.
        size_t from;
        const char *fields; /* "name=value" joined by "|" */
        // What the last call returned: 0 at the blank line or the end of the text, else the fault.
        // A fault shows up when the walk reaches its line, so in the folded request "A=1" has
        // already been handed over; a caller that refuses the head must drop such fields.
        int end;
    } cases[] = {
        {REQ, "A: 1\r\nB:2 \t\nC:\r\n\r\nD: 4\r\n", 0, "A=1|B=2|C=", 0},
        {REQ, "GET / HTTP/1.1\r\nA: 1", 16, "A=1", 0},
        {REQ, "GET / HTTP/1.1\r\nA: 1\r\n", 99, "", 0},
        {REQ, "A: caf\xe9\tb\r\n\r\n", 0, "A=caf\xe9\tb", 0},
        {REQ, "A: 1\r\n b\r\n\r\n", 0, "A=1", HTTP_HEAD_FAULT_FOLD},
        {REQ, "A: 1\rB: 2\r\n\r\n", 0, "", HTTP_HEAD_FAULT_BARE_CR},
        {REQ, "\tB\r: 2\r\n\r\n", 0, "", HTTP_HEAD_FAULT_BARE_CR},
        {REQ, "No colon\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NO_COLON},
        {REQ, "A : 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NAME},
        {REQ, "A\t: 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NAME},
        {REQ, ": 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NAME},
        {REQ, "A(: 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NAME},
        {REQ, "A\x01: 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_CONTROL},
        {REQ, "A: 1\x7f\r\n\r\n", 0, "", HTTP_HEAD_FAULT_CONTROL},
        {RES, "A: 1\r\n \t b \x01\r\nC \r\t: x\x01y \r\n\r\n", 0, "A=1|~b|C=x\x01y", 0},
        {RES, "\rA: 1\r\n : a\r\n", 0, "~A: 1|~: a", 0},
        {RES, "\r\nA: 1\r\n", 0, "", 0},
        {RES, "A B: 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NAME},
        {RES, "A\x01: 1\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NAME},
        {RES, "No colon\r\n\r\n", 0, "", HTTP_HEAD_FAULT_NO_COLON},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HttpFieldWalk walk;
        // The walk is given the bytes with their length and no copy is asked for, so the text has
        // to outlive it.
        http_field_walk_init(&walk, c.text.data(), c.text.size(), c.from, c.kind);
        HttpField f;
        std::string got;
        int rc;
        // 1 means that f holds a field and anything else ends the walk, so no fault code may have
        // the value 1.
        while ((rc = http_field_next(&walk, &f)) == 1) {
            got += got.empty() ? "" : "|";
            // A NULL name marks a folded line, whose value belongs to the field before it. Name
            // and value come with lengths and are not terminated, hence the strings built from
            // both.
            got += f.name != nullptr ? std::string(f.name, f.name_len) + "=" : "~";
            got += std::string(f.value, f.value_len);
        }
        EXPECT_EQ(got, c.fields);
        EXPECT_EQ(rc, c.end);
        // Calling again after the end must give 0 again and not run on into the bytes behind the
        // blank line, such as "D: 4" in the first row.
        if (rc == 0) {
            EXPECT_EQ(http_field_next(&walk, &f), 0);
        }
    }
}

// A CR is bare when the byte after it is there and is not LF. A CR as the last byte is not
// reported yet, since its LF may still arrive with the next read.
TEST(HttpHeadRebuild, FindsBareCarriageReturns)
{
    const struct {
        std::string in;
        // Lets a caller check only newly read bytes. The CR here is at index 14: from 15 the check
        // goes back one byte and finds it, from 16 it starts at 15 and does not. The step back is
        // needed for a CR that ended the previous read.
        size_t from;
        int bare;
    } cases[] = {
        {"GET / HTTP/1.1\r\nA: b\r\n", 0, 0}, {"GET / HTTP/1.1\r", 0, 0},
        {"GET / HTTP/1.1\rHost: h", 0, 1},    {"GET / HTTP/1.1\r\r", 0, 1},
        {"GET / HTTP/1.1\n\r\n", 0, 0},
        /* only the part added since from, and the byte before it, are looked at */
        {"GET / HTTP/1.1\rHost: h", 15, 1}, {"GET / HTTP/1.1\rHost: h", 16, 0},
        {"GET / HTTP/1.1\rHost: h", 99, 0},
    };
    // The temporary head lives until the end of the whole statement, so the raw pointer taken from
    // it is good during the call.
    for (const auto &c : cases)
        EXPECT_EQ(http_head_has_bare_cr(make_head(HTTP_HEAD_REQUEST, c.in).get(), c.from),
                  c.bare)
            << c.in << " from " << c.from;
    // With no head or no text there is nothing to judge, which gives -1 and not one of the faults.
    EXPECT_EQ(http_head_rebuild(nullptr), -1);
    EXPECT_EQ(http_head_rebuild(make_head(HTTP_HEAD_REQUEST, "").get()), -1);
}

/* The byte rule alone (for heads that are checked but not rebuilt) refuses what the
 * rebuild of a request refuses for its bytes, and passes what it passes. */
TEST(HttpHeadRebuild, ByteRuleAgreesWithTheRebuild)
{
    const std::string GET = "GET http://h/ HTTP/1.1";
    const struct {
        int kind;
        std::string in;
        int fault;
    } cases[] = {
        {HTTP_HEAD_REQUEST, GET + "\r\nX: caf\xe9\tok\r\n\r\n", HTTP_HEAD_FAULT_NONE},
        {HTTP_HEAD_REQUEST, GET + "\nHost:h\n\n", HTTP_HEAD_FAULT_NONE},
        {HTTP_HEAD_REQUEST, GET + "\r\nX: a\rContent-Length: 5\r\n\r\n", HTTP_HEAD_FAULT_BARE_CR},
        {HTTP_HEAD_REQUEST, "GET http://h/\r HTTP/1.1\r\n\r\n", HTTP_HEAD_FAULT_BARE_CR},
        {HTTP_HEAD_REQUEST, GET + "\r\nX: a" + std::string("\0", 1) + "b\r\n\r\n",
         HTTP_HEAD_FAULT_CONTROL},
        {HTTP_HEAD_REQUEST, GET + "\r\nX: a\x7f\r\n\r\n", HTTP_HEAD_FAULT_CONTROL},
        {HTTP_HEAD_REQUEST, GET + "\r\nX\x01Y: a\r\n\r\n", HTTP_HEAD_FAULT_CONTROL},
        {HTTP_HEAD_REQUEST, "GET\thttp://h/ HTTP/1.1\r\n\r\n", HTTP_HEAD_FAULT_START_LINE},
        {HTTP_HEAD_REQUEST, "GET http://h/e" + std::string("\0", 1) + "vil HTTP/1.1\r\n\r\n",
         HTTP_HEAD_FAULT_START_LINE},
        /* a status line may hold a tab in its reason phrase */
        {HTTP_HEAD_RESPONSE, "HTTP/1.1 200 O\tK\r\nX: a\tb\r\n\r\n", HTTP_HEAD_FAULT_NONE},
        {HTTP_HEAD_RESPONSE, "HTTP/1.1 200 OK\r\nX: a\x01\r\n\r\n", HTTP_HEAD_FAULT_CONTROL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // Checks the bytes without changing the head; a separate head is made for the rebuild
        // below because that one rewrites its text.
        EXPECT_EQ(http_head_bad_byte(make_head(c.kind, c.in).get()), c.fault);
        // Responses are left out because the two differ there on purpose: for "a\x01" the byte
        // rule reports a control byte, while the rebuild of a response turns it into a space and
        // succeeds.
        if (c.kind == HTTP_HEAD_REQUEST) {
            EXPECT_EQ(http_head_rebuild(make_head(c.kind, c.in).get()), c.fault);
        }
    }
    // A missing head has no bad byte, so this gives no fault, where http_head_rebuild gives -1.
    EXPECT_EQ(http_head_bad_byte(nullptr), HTTP_HEAD_FAULT_NONE);
}

/* Whatever bytes arrive, a rebuilt head reads the same when rebuilt again: lines end in
 * CRLF, no CR or control byte is left inside a line, no line is folded. */
TEST(HttpHeadRebuild, RebuiltHeadsAreStable)
{
    // Mostly bytes that mean something to the parser: line ends, blanks, the colon, control bytes,
    // a byte above 0x7f and one that a name may not hold. The zero byte is an entry like the
    // others, so sizeof gives the true count of 20.
    static const char alphabet[] = {'G', 'H', 'T', 'P', '/', '1', '.', ' ', ':', 'a', 'X',
                                    '\r', '\n', '\t', '\0', '\x01', '\x7f', '\xe9', '(', ','};
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // Takes bits from the upper half, as the low bits of such a generator repeat after short
        // periods. The product wraps around, which is well defined for unsigned, and the result
        // lies between 0 and 32767.
        return (seed >> 16) & 0x7fff;
    };
    for (int kind : {HTTP_HEAD_REQUEST, HTTP_HEAD_RESPONSE}) {
        // Starting from a valid first line keeps the random part, 0 to 39 bytes, in the fields;
        // random bytes in the start line would get nearly every request refused.
        const std::string start = kind == HTTP_HEAD_REQUEST ? "GET http://h/ HTTP/1.1\r\n"
                                                            : "HTTP/1.1 200 OK\r\n";
        int rebuilt = 0;
        for (int round = 0; round < 5000; round++) {
            std::string in = start;
            for (unsigned n = next() % 40; n > 0; n--)
                in += alphabet[next() % sizeof alphabet];
            in += "\r\n\r\n";
            HeadPtr head = make_head(kind, in);
            if (http_head_rebuild(head.get()) != HTTP_HEAD_FAULT_NONE)
                continue;
            rebuilt++;
            std::string once = head_text(head.get());
            ASSERT_EQ(http_head_rebuild(head.get()), HTTP_HEAD_FAULT_NONE) << once;
            EXPECT_EQ(head_text(head.get()), once);
            for (size_t i = 0; i < once.size(); i++) {
                // Without the cast a byte such as 0xe9 would be negative where char is signed and
                // would fail the test against 0x20.
                unsigned char c = static_cast<unsigned char>(once[i]);
                // CR and LF are accepted as a pair only: a CR needs an LF after it and an LF needs
                // a CR before it.
                bool line_end = (c == '\r' && i + 1 < once.size() && once[i + 1] == '\n') ||
                                (c == '\n' && i > 0 && once[i - 1] == '\r');
                ASSERT_TRUE(line_end || c == '\t' || (c >= 0x20 && c != 0x7f)) << once;
                // A blank or tab right after a line end would be a folded line. The last LF of the
                // head has no byte behind it to look at.
                if (c == '\n' && i + 1 < once.size()) {
                    ASSERT_TRUE(once[i + 1] != ' ' && once[i + 1] != '\t') << once;
                }
            }
        }
        /* Enough of the inputs are taken for the check to mean something. */
        EXPECT_GT(rebuilt, 250) << kind;
    }
}

TEST(HttpHead, KeepsItsBufferForTheNextText)
{
    /* One head through the edits of several messages of a connection: each text is
     * exactly what it was set to, whatever the texts before it held. */
    const std::string long_head = "GET http://example.org/" + std::string(200, 'p') +
                                  " HTTP/1.1\r\nHost: example.org\r\n\r\n";
    // All steps below work on this one head and build on each other, so their order is part of the
    // test: the text an APPEND or ADD extends is the result of the step before.
    HeadPtr head(http_head_new(HTTP_HEAD_REQUEST));
    enum Op { SET, APPEND, ADD, CLEAR };
    const struct {
        Op op;
        std::string data;
        std::string result;
    } steps[] = {
        {SET, long_head, long_head},
        {CLEAR, "", ""},
        /* A shorter text after a longer one carries none of its bytes. */
        {APPEND, "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n"},
        {APPEND, "Host: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {ADD, "Via: v\r\n", "GET / HTTP/1.1\r\nHost: h\r\nVia: v\r\n\r\n"},
        {SET, "GET /b HTTP/1.0\r\n\r\n", "GET /b HTTP/1.0\r\n\r\n"},
        {CLEAR, "", ""},
        {ADD, "X: 1\r\n", "X: 1\r\n"},
        /* A text longer than any before makes the buffer grow. */
        {SET, long_head + long_head, long_head + long_head},
        {APPEND, "tail", long_head + long_head + "tail"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.result);
        switch (s.op) {
        case SET:
            ASSERT_EQ(http_head_set(head.get(), s.data.data(), s.data.size()),
                      static_cast<long>(s.data.size()));
            break;
        case APPEND:
            ASSERT_EQ(http_head_append(head.get(), s.data.data(), s.data.size()),
                      static_cast<long>(s.data.size()));
            break;
        case ADD:
            ASSERT_EQ(http_head_add_header(head.get(), s.data.data(), s.data.size()),
                      static_cast<long>(s.data.size()));
            break;
        case CLEAR:
            http_head_clear(head.get());
            // Clearing makes text NULL even though the buffer is kept for later, so users can go
            // on testing text to see whether the head is empty.
            EXPECT_EQ(head->text, nullptr);
            break;
        }
        EXPECT_EQ(head_text(head.get()), s.result);
        if (head->text != nullptr) {
            EXPECT_EQ(head->text[head->text_len], '\0');
            // The capacity must be strictly larger than the length, because the terminator needs a
            // byte of its own.
            EXPECT_GT(head->text_cap, head->text_len);
        }
    }

    /* A text that fits goes into the buffer the head has, emptied or not; its own bytes
     * may be the new text. */
    ASSERT_EQ(http_head_set(head.get(), long_head.data(), long_head.size()),
              static_cast<long>(long_head.size()));
    // Remembered to prove reuse: the same address after the next calls means that no other buffer
    // was taken.
    const char *buffer = head->text;
    ASSERT_EQ(http_head_set(head.get(), "GET / HTTP/1.1\r\n\r\n", 18), 18);
    EXPECT_EQ(head->text, buffer);
    // Source and target overlap: 14 of the 18 bytes move down by 4 within the same buffer. This
    // demands a copy that allows overlap and a buffer that is not released or emptied before the
    // bytes are read.
    ASSERT_EQ(http_head_set(head.get(), head->text + 4, 14), 14);
    EXPECT_EQ(head_text(head.get()), "/ HTTP/1.1\r\n\r\n");
    http_head_clear(head.get());
    ASSERT_EQ(http_head_append(head.get(), "HTTP/1.1 200 OK\r\n", 17), 17);
    EXPECT_EQ(head->text, buffer);
    // NULL data is an error for an append, whereas http_head_add_header answers it with 0. The
    // refused calls leave the text as it was.
    EXPECT_EQ(http_head_append(head.get(), nullptr, 1), -1);
    EXPECT_EQ(http_head_append(nullptr, "x", 1), -1);
    EXPECT_EQ(head_text(head.get()), "HTTP/1.1 200 OK\r\n");
}

// Reuse has a limit: a buffer of 40000 bytes is given back on clear, while the few hundred bytes
// of the test above are kept. Otherwise one huge head would tie up its memory for as long as the
// head object lives.
TEST(HttpHead, LetsGoOfABufferFarLargerThanHeadsNeed)
{
    HeadPtr head(http_head_new(HTTP_HEAD_REQUEST));
    std::string large(40000, 'a');
    ASSERT_EQ(http_head_set(head.get(), large.data(), large.size()), 40000);
    http_head_clear(head.get());
    EXPECT_EQ(head->spare, nullptr);
    // The capacity has to fall to 0 along with the buffer; a stale value would let the next text
    // be written as if there were room.
    EXPECT_EQ(head->text_cap, 0u);
    ASSERT_EQ(http_head_set(head.get(), "GET", 3), 3);
    EXPECT_EQ(head_text(head.get()), "GET");
}

TEST(HttpHead, SplicesReplaceARangeInPlace)
{
    const std::string path(300, 'p');
    const struct {
        const char *text;
        size_t at;
        size_t old_len;
        std::string data;
        // The length of the new data, so 0 is a successful deletion, or -1 when the range does not
        // fit. In a text of 18 bytes, at 18 with length 0 is still valid and appends; at 19, or 4
        // + 15 = 19, is beyond it. A head without text refuses even offset 0.
        long rc;
        std::string result;
    } cases[] = {
        /* The absolute target becomes the origin form: the rest moves down. */
        {"GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", 4, 10, "/x", 2,
         "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        /* A longer target moves the rest up, beyond the buffer the text had. */
        {"GET / HTTP/1.1\r\n\r\n", 4, 1, "/" + path, 301,
         "GET /" + path + " HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", 0, 4, "", 0, "/ HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", 18, 0, "X", 1, "GET / HTTP/1.1\r\n\r\nX"},
        {"GET / HTTP/1.1\r\n\r\n", 4, 1, "/", 1, "GET / HTTP/1.1\r\n\r\n"},
        /* A range beyond the text changes nothing. */
        {"GET / HTTP/1.1\r\n\r\n", 19, 0, "X", -1, "GET / HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\n\r\n", 4, 15, "X", -1, "GET / HTTP/1.1\r\n\r\n"},
        {"", 0, 0, "X", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        HeadPtr head = make_head(HTTP_HEAD_REQUEST, c.text);
        // Marks the head as sent in full, the case in which a shorter text would leave the count
        // beyond its end: in the first row 36 bytes shrink to 28.
        head->sent = head->text_len;
        EXPECT_EQ(http_head_splice(head.get(), c.at, c.old_len, c.data.data(), c.data.size()),
                  c.rc);
        EXPECT_EQ(head_text(head.get()), c.result);
        if (head->text != nullptr) {
            EXPECT_EQ(head->text[head->text_len], '\0');
        }
        EXPECT_LE(head->sent, head->text_len);
    }
    EXPECT_EQ(http_head_splice(nullptr, 0, 0, "X", 1), -1);
}

TEST(HttpStartLine, AReusedViewHoldsOnlyTheLatestHead)
{
    /* One view parsed anew for each head of a connection, with look-ups in between:
     * nothing of an earlier head or look-up may show through. */
    const std::string long_value(300, 'v');
    // The heads are all created up front and stay alive through the test, because the view points
    // to whichever it parsed last.
    HeadPtr first = make_head(HTTP_HEAD_REQUEST, "GET http://example.org/a/long/path?q=1 "
                                                 "HTTP/1.1\r\nHost: example.org\r\nX-Long: " +
                                                     long_value + "\r\n\r\n");
    HeadPtr second = make_head(HTTP_HEAD_REQUEST, "HEAD / HTTP/1.0\r\nX-Long: s\r\n\r\n");
    HeadPtr answer = make_head(HTTP_HEAD_RESPONSE, "HTTP/1.1 404 Not Found\r\nVia: \r\n\r\n");
    HeadPtr bare = make_head(HTTP_HEAD_REQUEST, "GET");
    HeadPtr empty = make_head(HTTP_HEAD_REQUEST, "");

    // With NULL for the view a new one is made, which line then owns; with an existing view the
    // same object is filled again.
    LinePtr line(http_start_line_update(nullptr, first.get()));
    ASSERT_NE(line, nullptr);
    // Fills the view with a long name and value first, so that anything left over would be visible
    // after the shorter heads that follow.
    ASSERT_EQ(http_header_get(line.get(), "X-Long:"), 0);
    EXPECT_EQ(std::string(line->header_value), long_value);

    const struct {
        HttpHead *head;
        const char *first_line;
        size_t first_line_len;
        const char *method;
        const char *uri;
        const char *version;
        int status;
        const char *reason;
        const char *name; /* looked up after the parse */
        int rc;
        const char *value;
    } steps[] = {
        {second.get(), "HEAD / HTTP/1.0", 17, "HEAD", "/", "HTTP/1.0", 0, nullptr, "X-Long:", 0,
         "s"},
        {answer.get(), "HTTP/1.1 404 Not Found", 24, nullptr, nullptr, "HTTP/1.1", 404,
         "Not Found", "Via:", 0, ""},
        {bare.get(), "GET", 3, "GET", "", "", 0, nullptr, "Host:", 1, nullptr},
        {first.get(), "GET http://example.org/a/long/path?q=1 HTTP/1.1", 49, "GET",
         "http://example.org/a/long/path?q=1", "HTTP/1.1", 0, nullptr, "Host:", 0,
         "example.org"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.first_line);
        // Plain pointer on purpose: the update returns the view it was given, and putting that
        // into a second owner would free it twice.
        HttpStartLine *view = line.get();
        ASSERT_EQ(http_start_line_update(view, s.head), view);
        EXPECT_EQ(view->head, s.head);
        EXPECT_STREQ(view->first_line, s.first_line);
        EXPECT_EQ(view->first_line_len, s.first_line_len);
        EXPECT_STREQ(view->method, s.method);
        EXPECT_STREQ(view->uri, s.uri);
        EXPECT_STREQ(view->version, s.version);
        EXPECT_EQ(view->status, s.status);
        EXPECT_STREQ(view->reason, s.reason);
        /* A new parse has looked up nothing yet. */
        EXPECT_EQ(view->header_name, nullptr);
        // The stored look-up must be cleared by the parse; since a miss leaves it untouched, the
        // "Host:" look-up in the bare head would otherwise show the Via value of the answer before
        // it.
        EXPECT_EQ(view->header_value, nullptr);
        EXPECT_EQ(http_header_get(view, s.name), s.rc);
        EXPECT_STREQ(view->header_value, s.value);
    }

    /* A head without text leaves the view as it was. */
    EXPECT_EQ(http_start_line_update(line.get(), empty.get()), nullptr);
    // The failed update returned NULL but the view is still valid and still owned by line, so a
    // caller must not overwrite its only pointer with the result.
    EXPECT_EQ(line->head, first.get());
    EXPECT_STREQ(line->header_value, "example.org");
    // With neither a view nor a text no view is created.
    EXPECT_EQ(http_start_line_update(nullptr, empty.get()), nullptr);
}

TEST(HttpHeader, AReusedValueHoldsOnlyTheLatestLookUp)
{
    const std::string long_value(200, 'L');
    HeadPtr head = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.1\r\nA: " + long_value +
                                                    "\r\nB: short\r\nC:\r\nD: x\r\nD: " +
                                                    long_value + long_value + "\r\n\r\n");
    LinePtr line(http_start_line_parse(head.get()));
    ASSERT_NE(line, nullptr);
    // The steps share one view and depend on their order: long, short, miss, empty, longest, long
    // again. For "D:" the joined value has 1 + 2 + 400 = 403 characters, more than any before it.
    const struct {
        const char *name;
        int rc;
        // The name the view holds afterwards: the one asked for after a hit, but still "B:" after
        // the miss on "Content-Type:".
        std::string name_kept;
        std::string value;
    } steps[] = {
        {"A:", 0, "A:", long_value},
        /* Shorter name and value after longer ones. */
        {"B:", 0, "B:", "short"},
        {"Content-Type:", 1, "B:", "short"},
        {"C:", 0, "C:", ""},
        /* Longer than any before: the buffer grows. */
        {"D:", 0, "D:", "x, " + long_value + long_value},
        {"A:", 0, "A:", long_value},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(http_header_get(line.get(), s.name), s.rc);
        // Has to stop the test on NULL, as building a std::string from a NULL pointer is
        // undefined.
        ASSERT_NE(line->header_value, nullptr);
        EXPECT_EQ(std::string(line->header_value), s.value);
        EXPECT_EQ(std::string(line->header_name), s.name_kept);
    }
    /* The name may be the view's own. */
    ASSERT_EQ(http_header_get(line.get(), line->header_name), 0);
    // The look-up was given the very buffer in which it stores the name, so the name must be
    // neither freed nor overwritten before it has been used for the search.
    EXPECT_STREQ(line->header_name, "A:");
    EXPECT_EQ(std::string(line->header_value), long_value);
}
