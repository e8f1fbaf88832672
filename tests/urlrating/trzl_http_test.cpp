/* The receive buffer, the incremental HTTP response parser (fed whole and one byte at a
 * time) and the answer body check. */
#include <gtest/gtest.h>

#include <string>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

namespace {

// Tests the receive buffer, the HTTP parser on top of it and the check of the deciphered body.
// Data takes the same path as in the client: make room, copy the bytes in behind used, raise used,
// then let parseprogress continue from where it stopped. Outcome is a copy of the parser's fields,
// so that a run on the whole answer can be compared with a run on single bytes. The buffer and
// parser hang off the global g, so a test prepares them first and frees them at the end.
struct Outcome {
    int state, valid, status, content_length, body, received, flags;
    bool operator==(const Outcome &o) const {
        /* received is left out: bytes beyond the body are counted as they come. */
        return state == o.state && valid == o.valid && status == o.status &&
               content_length == o.content_length && body == o.body && flags == o.flags;
    }
};

/* Feeds the answer in pieces of step bytes (0: whole) and returns the parser's fields. */
Outcome feed(const std::string &answer, size_t step) {
    // The buffer must exist before the parser, which is attached to it.
    EXPECT_EQ(prepbuffer(RECV_PREP), 0);
    EXPECT_NE(prepparser(), nullptr);
    if (!step) step = answer.size();
    for (size_t pos = 0; pos < answer.size(); pos += step) {
        std::string part = answer.substr(pos, step);
        // Room must be made before the copy, since growing may replace the data pointer. used is
        // raised only after the copy, because the parser reads up to it.
        EXPECT_EQ(growbuffer((int)part.size()), 0);
        memcpy(g.recvbuf->data + g.recvbuf->used, part.data(), part.size());
        g.recvbuf->used += (int)part.size();
        EXPECT_EQ(parseprogress(), 0);
    }
    TRZLHttpParser *p = g.recvbuf->parser;
    // The fields are copied out here because freebuffer() releases the parser with the buffer.
    Outcome o{p->state, p->valid, p->status, p->content_length, p->body, p->received, p->flags};
    freebuffer();
    return o;
}

const std::string ok_head = "HTTP/1.1 200 OK\r\n";

}  // namespace

TEST(TrzlHttp, ParserCasesWholeAndByteByByte) {
    // Numbers follow the C prefixes: status 0310 is octal for 200, a length of 0x20 is 32, and 010
    // is 8, so two of the ten body bytes there are surplus. A length must lie between 1 and 65536
    // with nothing after it, and the answer must have one. A name followed by a blank before the
    // colon is not accepted as Content-Length.
    const struct { std::string answer; int valid; int length; } cases[] = {
        {ok_head + "Content-Length: 5\r\n\r\nhello", 1, 5},
        {"http/1.0 200\r\ncontent-length: 5\r\n\r\nhello", 1, 5},
        {"HTTP/1.1 0310 octal\r\nContent-Length: 2\r\n\r\nhi", 1, 2},
        {ok_head + "Content-Length: 0x20\r\n\r\n" + std::string(32, 'b'), 1, 32},
        {ok_head + "Content-Length: 010\r\nX-Other: y\r\n\r\n" + std::string(10, 'b'), 1, 8},
        {ok_head + "Content-Length: 4\r\n\r\nab", 1, 4}, /* body still incomplete */
        {"HTTP/2 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 0, 0},
        {"HTTP/1.1 200x\r\nContent-Length: 5\r\n\r\nhello", 0, 0},
        {"HTTP/1.1: 200\r\nContent-Length: 5\r\n\r\nhello", 0, 0},
        {ok_head + "Content-Length: 32 bytes\r\n\r\nhello", 0, 0},
        {ok_head + "Content-Length : 5\r\n\r\nhello", 0, 0},
        {ok_head + "Content-Length: -1\r\n\r\nhello", 0, 0},
        {ok_head + "Content-Length: 65537\r\n\r\nhello", 0, 0},
        {ok_head + "Content-Length: 99999999999999999999\r\n\r\nhello", 0, 0},
        {ok_head + "Location: /x\r\nContent-Length: 5\r\n\r\nhello", 0, 0},
        {ok_head + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, 0},
        {ok_head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 0, 5},
        {ok_head + "X-Only: 1\r\n\r\nhello", 0, 0},
        {ok_head + "Content-Length: 0\r\n\r\n", 0, 0},
        {ok_head + "NoColonHere\r\n\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        Outcome whole = feed(c.answer, 0);
        Outcome bytes = feed(c.answer, 1);
        // The split of the data must not change the outcome, since a transport may cut an answer
        // anywhere, even inside a line end.
        EXPECT_EQ(whole, bytes) << c.answer;
        EXPECT_EQ(whole.valid, c.valid) << c.answer;
        if (c.valid) {
            EXPECT_EQ(whole.status, 200) << c.answer;
            EXPECT_EQ(whole.content_length, c.length) << c.answer;
            // A valid answer is finished once the announced length is in. With a length of 4 and
            // only "ab" received, 2 is less than 4, so the parser is still waiting.
            EXPECT_EQ(whole.state == HTTP_FINISHED, whole.received >= c.length) << c.answer;
        } else {
            EXPECT_EQ(whole.state, HTTP_FINISHED) << c.answer;
            // An invalid answer is finished too, so a caller must look at valid and not at the
            // state alone.
            EXPECT_TRUE(whole.flags & HTTPF_INVALIDATED) << c.answer;
        }
    }
}

// The spelling of the value decides the moment: Chunked stops the parser at its own line, while
// chunked is judged only when the header ends. Both end up invalid.
TEST(TrzlHttp, InvalidAtOnceOrAtHeaderEnd) {
    /* Fed without the empty line: these are invalid at once ... */
    for (const char *line : {"Transfer-Encoding: Chunked\r\n", "Location: /\r\n"}) {
        Outcome o = feed(ok_head + line, 0);
        EXPECT_EQ(o.state, HTTP_FINISHED) << line;
        EXPECT_EQ(o.valid, 0) << line;
    }
    /* ... these only when the header ends. */
    for (const char *line : {"Transfer-Encoding: chunked\r\n", "X-Other: 1\r\n"}) {
        Outcome o = feed(ok_head + line, 0);
        EXPECT_EQ(o.state, HTTP_HEADERS) << line;
        // Until the empty line arrives, valid only means that nothing wrong has been found yet.
        EXPECT_EQ(o.valid, 1) << line;
        o = feed(ok_head + line + "\r\n", 0);
        EXPECT_EQ(o.valid, 0) << line;
    }
}

TEST(TrzlHttp, SplitAfterStatusLine) {
    ASSERT_EQ(prepbuffer(RECV_PREP), 0);
    ASSERT_NE(prepparser(), nullptr);
    auto append = [](const std::string &s) {
        ASSERT_EQ(growbuffer((int)s.size()), 0);
        memcpy(g.recvbuf->data + g.recvbuf->used, s.data(), s.size());
        g.recvbuf->used += (int)s.size();
        ASSERT_EQ(parseprogress(), 0);
    };
    append(ok_head);
    EXPECT_EQ(g.recvbuf->parser->state, HTTP_HEADERS);
    // scan marks where the next call goes on. After the status line it is 17, the length of that
    // line with its line end, so the line is not parsed twice.
    EXPECT_EQ(g.recvbuf->parser->scan, (int)ok_head.size());
    append("Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(g.recvbuf->parser->state, HTTP_FINISHED);
    EXPECT_EQ(g.recvbuf->parser->valid, 1);
    freebuffer();
}

// A capacity is kept between 1024 and 65536, whatever size is asked for.
TEST(TrzlHttp, BufferSizes) {
    ASSERT_EQ(prepbuffer(100), 0);
    EXPECT_EQ(g.recvbuf->capacity, 1024);
    ASSERT_EQ(prepbuffer(100000), 0);
    EXPECT_EQ(g.recvbuf->capacity, 65536);
    ASSERT_EQ(prepbuffer(32768), 0);
    g.recvbuf->used = 30000;
    // 30000 + 5000 = 35000 no longer fits into 32768, and the buffer grows to 40960, which is five
    // times 8192.
    ASSERT_EQ(growbuffer(5000), 0);
    EXPECT_EQ(g.recvbuf->capacity, 40960);
    // The argument counts from used, so this asks for exactly 65536 in total, the largest size
    // allowed. One byte more is refused.
    EXPECT_EQ(growbuffer(65536 - 30000), 0);
    EXPECT_EQ(growbuffer(65536 - 30000 + 1), -1);
    EXPECT_EQ(growbuffer(-1), -1);
    EXPECT_EQ(parseprogress(), -1); /* no parser */
    freebuffer();
    EXPECT_EQ(growbuffer(1), -1);
}

TEST(TrzlHttp, CheckResponse) {
    FakeTransport &t = FakeTransport::get();
    t.reset();
    Bytes key = test_commkey();
    // checkresponse deciphers with g.rdkey, which the start would normally set, so the test has to
    // set it itself.
    aessetkey(key.data(), 256, &g.rdkey);
    g.log_fn = FakeTransport::logf;
    g.loglevel = 1;
    // The root element may be data or Data, but not DATA. The last body has 40 bytes, which is not
    // a multiple of 16, so it fails in deciphering before the syntax is looked at.
    const struct { std::string body; int rc; const char *log; } cases[] = {
        {encipher("<data><x/></data>"), 0, nullptr},
        {encipher("<Data></Data>"), 0, nullptr},
        {encipher("<DATA></DATA>"), -1, "HTTP response not in valid syntax"},
        {std::string(40, 'z'), -1, "decrypting the HTTP response failed"},
    };
    for (const auto &c : cases) {
        t.log.clear();
        // A byte other than null follows the body, so the string's own terminator does not sit
        // right at its end.
        std::string body = c.body + "\x01";
        EXPECT_EQ(checkresponse(&body[0], (int)c.body.size()), c.rc);
        if (c.rc == 0) {
            // The text replaces the cipher in place and is ended with a null. There is room for it
            // because padding makes the text at least one byte shorter than the cipher.
            EXPECT_EQ(body.c_str(), decipher(c.body));
        }
        if (c.log) {
            EXPECT_TRUE(t.logged(c.log)) << c.log;
        }
    }
    // The log callback and level are globals, so they are put back for later tests.
    g.log_fn = nullptr;
    g.loglevel = 0;
    t.reset();
}
