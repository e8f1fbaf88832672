/* Tests of connections and message framing: framing decisions, heads and chunked bodies in every split, sends, relays. */
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/net/conn.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"

namespace fs = std::filesystem;

namespace {

// Error callback for config_load that drops every message, so that loading prints nothing.
int quiet_error(int, int, ...)
{
    return 0;
}

// Gives each test a fresh directory, a temporary directory inside it and a loaded configuration
// that points there. The configuration and the error text cache are global state, so TearDown
// releases both before the directory is removed.
class ConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/conn_test_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        std::string tmp = dir_ + "/tmp/";
        ASSERT_EQ(mkdir(tmp.c_str(), 0770), 0);
        std::string conf = dir_ + "/kspalisar.conf";
        // The stream is a temporary object that is destroyed at the end of this statement, which
        // flushes and closes the file before config_load reads it.
        std::ofstream(conf) << "TemporaryDir " << tmp << "\nMemoryCacheSize 100\n";
        ASSERT_EQ(config_load(conf.c_str(), quiet_error), 0);
        util_strerror_cache_init();
    }

    void TearDown() override
    {
        config_free();
        util_strerror_cache_free();
        // The name is empty when SetUp failed before a directory existed; there is nothing to
        // remove then.
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::string dir_;
};

/* The position of the first case-blind match of what in text at or after from, or
 * npos. */
size_t strcasestr_at(const std::string &text, const std::string &what, size_t from)
{
    // The bound is written as a sum because text.size() - what.size() would wrap for a text
    // shorter than the pattern. With 5 bytes of text and a pattern of 14 the loop is not entered
    // and npos comes back.
    for (size_t i = from; i + what.size() <= text.size(); i++)
        if (strncasecmp(text.c_str() + i, what.c_str(), what.size()) == 0)
            return i;
    return std::string::npos;
}

/* A complete head of kind holding text. */
HttpHead *make_head(int kind, const std::string &text)
{
    HttpHead *h = http_head_new(kind);
    http_head_set(h, text.data(), text.size());
    // Set by hand, because the text was stored directly and did not pass through
    // http_head_receive, which otherwise finds the end of the head.
    h->complete = 1;
    return h;
}

/* Everything a store holds from its read position. */
std::string store_content(BodyStore *store)
{
    std::string out;
    char buf[4096];
    for (;;) {
        size_t got = 0;
        // Reading moves the store's read position, so a second call returns only what is left. A
        // failed read ends the loop like the end of the data and shows up as missing content in
        // the comparison.
        if (body_store_read(store, sizeof(buf), buf, &got, 1) <= 0)
            break;
        out.append(buf, got);
    }
    return out;
}

/* Cuts of text into blocks: every single cut, byte by byte, and seeded random cuts. */
std::vector<std::vector<std::string>> splits_of(const std::string &text, int random_rounds = 60)
{
    // The first entry is the uncut text. A text of 5 bytes then gives 4 single cuts, 1
    // byte-by-byte entry and, by default, 60 random ones, 66 in all.
    std::vector<std::vector<std::string>> all;
    all.push_back({text});
    for (size_t cut = 1; cut < text.size(); cut++)
        all.push_back({text.substr(0, cut), text.substr(cut)});
    std::vector<std::string> bytes;
    for (char c : text)
        bytes.push_back(std::string(1, c));
    all.push_back(bytes);
    // The fixed seed makes the cuts the same in each run, so a failing one can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < random_rounds && text.size() > 2; round++) {
        std::vector<std::string> blocks;
        size_t at = 0;
        while (at < text.size()) {
            // The remainder lies between 0 and size/3, so a block has 1 to 1 + size/3 bytes: 1 to
            // 11 for a text of 30. It is never 0, which would stall the loop, and substr shortens
            // the last block at the end of the text.
            size_t n = 1 + rng() % (1 + text.size() / 3);
            blocks.push_back(text.substr(at, n));
            at += n;
        }
        all.push_back(blocks);
    }
    return all;
}

// Gives the block sizes, such as "3 2 " for a text of 5 bytes cut after the third, so that a
// failure names the cut.
std::string describe(const std::vector<std::string> &blocks)
{
    std::string d;
    for (const std::string &b : blocks)
        d += std::to_string(b.size()) + " ";
    return d;
}

/* ---- framing ---- */

TEST_F(ConnTest, FramingFromTheHead)
{
    /* Kinds: a request, an HTTP/1.0 request, a response. */
    const int REQ = 0, REQ10 = 1, RESP = 2;
    // The two failures are kept apart: BAD for a length that cannot be relied on, CODING for a
    // transfer coding other than a single plain "chunked".
    const int BAD = -1, CODING = TRANSFER_UNSUPPORTED;
    const char *const NONE = nullptr;
    const struct {
        int kind;
        const char *headers;
        // Expected from both transfer_framing_check and transfer_decoder_init. When it is not 0,
        // the columns after it are not compared.
        int rc;
        uint32_t framing;
        // The largest length taken is 9223372036854775807, which is 2^63 - 1. One more is refused,
        // as is a number too long for 64 bits, so a length never wraps to a small value.
        uint64_t remaining;
        // Set from the start only for a length of 0, where the message is complete before any body
        // byte arrives.
        uint32_t done;
        const char *length_line; /* the one Content-Length line left, or none */
        // Set in two situations: a chunked message that also carries a Content-Length, and a
        // chunked HTTP/1.0 request. The body is still read as chunked in both.
        uint32_t close_after;
    } cases[] = {
        {REQ, "Content-Length: 10\r\n", 0, TRANSFER_LENGTH, 10, 0, "Content-Length: 10", 0},
        {REQ, "content-length: 010\r\n", 0, TRANSFER_LENGTH, 10, 0, "Content-Length: 10", 0},
        {REQ, "Content-Length: 0\r\n", 0, TRANSFER_LENGTH, 0, 1, "Content-Length: 0", 0},
        {REQ, "Content-Length: 5\r\nContent-Length: 5\r\n", 0, TRANSFER_LENGTH, 5, 0,
         "Content-Length: 5", 0},
        {REQ, "Content-Length: 5, 5\r\n", 0, TRANSFER_LENGTH, 5, 0, "Content-Length: 5", 0},
        {RESP, "Content-Length: 9223372036854775807\r\n", 0, TRANSFER_LENGTH,
         9223372036854775807ull, 0, "Content-Length: 9223372036854775807", 0},
        {REQ, "Content-Length: 5\r\nContent-Length: 6\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Content-Length: 5, 6\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Content-Length: -1\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Content-Length: +5\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Content-Length: 12abc\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Content-Length: 1 2\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Content-Length: \r\n", BAD, 0, 0, 0, NONE, 0},
        {RESP, "Content-Length: 9223372036854775808\r\n", BAD, 0, 0, 0, NONE, 0},
        {RESP, "Content-Length: 99999999999999999999999\r\n", BAD, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: chunked\r\n", 0, TRANSFER_CHUNKED, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", 0, TRANSFER_CHUNKED, 0,
         0, NONE, 1},
        {REQ10, "Transfer-Encoding: chunked\r\n", 0, TRANSFER_CHUNKED, 0, 0, NONE, 1},
        {RESP, "Transfer-Encoding: CHUNKED\r\n", 0, TRANSFER_CHUNKED, 0, 0, NONE, 0},
        {RESP, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 0, TRANSFER_CHUNKED,
         0, 0, NONE, 1},
        /* any other coding: never decoded with the coding dropped, nor framed by close */
        {RESP, "Transfer-Encoding: gzip, chunked\r\n", CODING, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: gzip, chunked\r\n", CODING, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: identity, chunked\r\n", CODING, 0, 0, 0, NONE, 0},
        {RESP, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", CODING, 0, 0, 0,
         NONE, 0},
        {REQ, "Transfer-Encoding: chunked, gzip\r\n", CODING, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", CODING, 0, 0,
         0, NONE, 0},
        {REQ, "Transfer-Encoding: chunked;x=1\r\n", CODING, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding:\r\n", CODING, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", CODING, 0, 0, 0, NONE, 0},
        {RESP, "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", CODING, 0, 0, 0, NONE, 0},
        {REQ, "Transfer-Encoding: identity\r\nContent-Length: 4\r\n", CODING, 0, 0, 0, NONE,
         0},
        {REQ, "Host: a\r\n", 0, TRANSFER_CLOSE, 0, 0, NONE, 0},
        {RESP, "Server: a\r\n", 0, TRANSFER_CLOSE, 0, 0, NONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        const char *first = c.kind == REQ     ? "POST http://a/ HTTP/1.1\r\n"
                            : c.kind == REQ10 ? "POST http://a/ HTTP/1.0\r\n"
                                              : "HTTP/1.1 200 OK\r\n";
        // Each row gives only header lines; the blank line that ends the head is added here.
        HttpHead *head = make_head(c.kind == RESP ? HTTP_HEAD_RESPONSE : HTTP_HEAD_REQUEST,
                                   std::string(first) + c.headers + "\r\n");
        HttpStartLine *line = http_start_line_parse(head);
        ASSERT_NE(line, nullptr);
        /* The check alone reads the same framing and leaves the head as it was. */
        std::string before(head->text, head->text_len);
        TransferFraming f;
        // The check runs before the init on purpose: the init may rewrite the head's
        // Content-Length lines, and the check has to see the head as it came.
        EXPECT_EQ(transfer_framing_check(line, &f, KSLOG_INFO), c.rc);
        EXPECT_EQ(std::string(head->text, head->text_len), before);
        if (c.rc == 0) {
            EXPECT_EQ(f.framing, static_cast<int>(c.framing));
            // has_length tells whether the field was present, not whether it decides. For
            // "chunked" with "Content-Length: 10" the framing is chunked and has_length is still
            // true.
            EXPECT_EQ(f.has_length, strcasestr_at(before, "content-length", 0) !=
                                        std::string::npos);
            if (c.framing == TRANSFER_LENGTH) {
                EXPECT_EQ(f.length, c.remaining);
            }
        }
        TransferDecoder *d = transfer_decoder_new();
        // Values from an imagined earlier message. If the init left them alone, the next body on
        // the connection would be measured with the old count.
        d->remaining = 77; /* init must reset earlier state */
        d->excess = 1;
        // The init gets only the start line, yet it changes the text of the head that line was
        // parsed from. The head must therefore outlive both calls, and the line is freed before it
        // below.
        EXPECT_EQ(transfer_decoder_init(d, line), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(d->framing, c.framing);
            EXPECT_EQ(d->remaining, c.remaining);
            EXPECT_EQ(d->done, c.done);
            EXPECT_EQ(d->excess, 0u);
            EXPECT_EQ(d->close_after, c.close_after);
            /* The framing field goes on as one line the proxy wrote. */
            std::string text(head->text, head->text_len);
            // Collects each Content-Length line that is left, with "|" after it, so a duplicate
            // would show. "Content-Length: 5, 5" must come out as "Content-Length: 5|", and a
            // chunked head as nothing.
            std::string lines;
            // The step past each match keeps the search from finding the same line again.
            for (size_t at = 0; (at = strcasestr_at(text, "content-length", at)) !=
                                std::string::npos;
                 at++)
                lines += text.substr(at, text.find("\r\n", at) - at) + "|";
            EXPECT_EQ(lines, c.length_line != nullptr ? std::string(c.length_line) + "|" : "");
        }
        transfer_decoder_free(d);
        http_start_line_free(line);
        http_head_free(head);
    }
}

// Without a start line there is no body: the decoder drops its earlier state and counts as done at
// once. A null decoder is an error, while freeing null is allowed.
TEST_F(ConnTest, FramingWithoutAHeadIsDone)
{
    TransferDecoder *d = transfer_decoder_new();
    // Left over from a chunked body that stopped in its trailer; the init has to clear both
    // fields.
    d->framing = TRANSFER_CHUNKED;
    d->in_trailer = 1;
    EXPECT_EQ(transfer_decoder_init(d, nullptr), 0);
    EXPECT_EQ(d->done, 1u);
    EXPECT_EQ(d->framing, 0u);
    EXPECT_EQ(d->in_trailer, 0u);
    EXPECT_EQ(transfer_decoder_init(nullptr, nullptr), -1);
    transfer_decoder_free(d);
    transfer_decoder_free(nullptr);
}

/* ---- heads ---- */

struct HeadOutcome {
    // Line ends and blanks that came before the start line. They are kept apart from the text and
    // do not belong to the head.
    std::string leading;
    std::string text;
    // 0 when the input ran out before the end marker. The text then holds what has come so far.
    int complete = 0;
    std::string after; /* bytes handed back as rest, and every later block */
    // Compares the whole outcome at once, so that one check per cut covers each field.
    bool operator==(const HeadOutcome &o) const
    {
        return leading == o.leading && text == o.text && complete == o.complete &&
               after == o.after;
    }
};

/* Receives the blocks into a new head, or into kept (emptied afterwards, as a session
 * empties its head for the next request) when given. */
HeadOutcome receive_head(const std::vector<std::string> &blocks, HttpHead *kept = nullptr)
{
    HeadOutcome out;
    HttpHead *h = kept != nullptr ? kept : http_head_new(HTTP_HEAD_REQUEST);
    for (const std::string &b : blocks) {
        // A complete head is not offered further blocks. They belong to the body or the next
        // message and are gathered in after, which makes the outcome independent of where the cuts
        // fell.
        if (h->complete) {
            out.after += b;
            continue;
        }
        // Reset for each block, so that a pointer from the block before is not taken for this
        // one's rest.
        const char *rest = nullptr;
        size_t rest_len = 0;
        long r = http_head_receive(h, b.data(), b.size(), &rest, &rest_len);
        EXPECT_GE(r, 0);
        if (rest != nullptr) {
            // The rest points into the caller's block and reaches exactly to its end. For the
            // block "\r\n\r\nBODY" that completes a head it would be the last 4 bytes. It is valid
            // only as long as the block is.
            EXPECT_GE(rest, b.data());
            EXPECT_EQ(rest + rest_len, b.data() + b.size());
            out.after.append(rest, rest_len);
        }
    }
    // The buffers may still be null when nothing was stored, so an empty literal stands in for
    // them. The copies are made before the head is cleared or freed.
    out.leading.assign(h->leading != nullptr ? h->leading : "", h->leading_len);
    out.text.assign(h->text != nullptr ? h->text : "", h->text_len);
    out.complete = h->complete;
    if (kept != nullptr)
        http_head_clear(h);
    else
        http_head_free(h);
    return out;
}

// The same input must give the same outcome however it is cut, since TCP keeps no message borders.
// The search for the end marker therefore has to carry its state from one block to the next.
TEST_F(ConnTest, HeadEndsAtTheFirstMarkerInEverySplit)
{
    // The marker is an LF followed by LF or CR LF. In "A: 1\n\r\n\rrest" the head ends after the
    // second LF, so the next CR already belongs to the rest.
    const struct {
        const char *input;
        const char *leading;
        const char *text;
        int complete;
        const char *after;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", "", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1,
         "BODY"},
        {"\r\n\r\n \tGET / HTTP/1.0\r\n\r\n", "\r\n\r\n \t", "GET / HTTP/1.0\r\n\r\n", 1, ""},
        {"GET / HTTP/1.0\nHost: a\n\nxy", "", "GET / HTTP/1.0\nHost: a\n\n", 1, "xy"},
        /* a CR alone ends no line: such a head never ends (and is refused as it comes) */
        {"GET / HTTP/1.0\rHost: a\r\rxy", "", "GET / HTTP/1.0\rHost: a\r\rxy", 0, ""},
        {"GET / HTTP/1.0\r\nA: 1\n\r\n\rrest", "", "GET / HTTP/1.0\r\nA: 1\n\r\n", 1, "\rrest"},
        {"GET / HTTP/1.0\r\nA: 1\r\r\n\r\nrest", "", "GET / HTTP/1.0\r\nA: 1\r\r\n\r\n", 1,
         "rest"},
        {"GET / HTTP/1.1\r\nX-Long: a\r\n b\r\n\tc\r\nHost: h\r\n\r\n",
         "", "GET / HTTP/1.1\r\nX-Long: a\r\n b\r\n\tc\r\nHost: h\r\n\r\n", 1, ""},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, "GET /2 HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\n", "", "GET / HTTP/1.1\r\nHost: a\r\n", 0, ""},
        {"\r\n\n", "\r\n\n", "", 0, ""},
    };
    for (const auto &c : cases) {
        HeadOutcome expected{c.leading, c.text, c.complete, c.after};
        for (const auto &blocks : splits_of(c.input)) {
            EXPECT_EQ(receive_head(blocks), expected) << c.input << " cut " << describe(blocks);
        }
    }
}

// A session uses one head for request after request. Clearing it has to forget the length, the
// completeness and any half-seen end marker, or a later head would end in the wrong place.
TEST_F(ConnTest, AKeptHeadTakesEachNextHeadAsItsOwn)
{
    /* The heads of one connection, one after the other into the same head: a shorter
     * head after a longer one, cut anywhere, ends where its own bytes say. */
    const std::string long_head =
        "GET http://example.org/" + std::string(300, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n";
    const struct {
        std::string input;
        std::string leading;
        std::string text;
        int complete;
        std::string after;
    } cases[] = {
        {long_head + "BODY", "", long_head, 1, "BODY"},
        {"GET / HTTP/1.1\r\n\r\nx", "", "GET / HTTP/1.1\r\n\r\n", 1, "x"},
        {"\r\nGET / HTTP/1.0\n\n", "\r\n", "GET / HTTP/1.0\n\n", 1, ""},
        {"G\r\n\r\n", "", "G\r\n\r\n", 1, ""},
        {"GET /2 HTTP/1.1\r\nA: 1\r\n", "", "GET /2 HTTP/1.1\r\nA: 1\r\n", 0, ""},
    };
    HttpHead *h = http_head_new(HTTP_HEAD_REQUEST);
    // In the second round the first case comes after the unfinished head that closes the table, so
    // state left by an incomplete head would show as well.
    for (int round = 0; round < 2; round++) {
        for (const auto &c : cases) {
            HeadOutcome expected{c.leading, c.text, c.complete, c.after};
            for (const auto &blocks : splits_of(c.input, 10)) {
                EXPECT_EQ(receive_head(blocks, h), expected)
                    << c.input << " cut " << describe(blocks);
                /* The long head again, so that each case follows a longer one. */
                EXPECT_EQ(receive_head({long_head}, h).text, long_head);
            }
        }
    }
    http_head_free(h);
}

TEST_F(ConnTest, HeadEndCutAfterItsThirdByte)
{
    std::string head = "GET http://a/ HTTP/1.0\r\nHost: a\r\n\r\n";
    // The first block ends in CR LF CR and the second brings the last LF together with body bytes.
    // Only that LF may be added to the head; "body" must come back as the rest.
    HeadOutcome o = receive_head({head.substr(0, head.size() - 1), "\nbody"});
    EXPECT_EQ(o.text, head);
    EXPECT_EQ(o.complete, 1);
    EXPECT_EQ(o.after, "body");
}

// Skipped bytes and head text are measured separately, each against the limit. 65535 skipped bytes
// with a head of 30 pass although they make 65565 together, while 70000 skipped bytes are too many
// for the same head.
TEST_F(ConnTest, HeadSizeLimit)
{
    const struct {
        size_t leading;
        size_t text;
        int too_large;
    } cases[] = {{0, 65535, 0}, {0, 65536, 1}, {65535, 30, 0}, {70000, 30, 1}};
    for (const auto &c : cases) {
        std::string line = "GET / HTTP/1.1\r\nX: ";
        // Pads the field so that the head has exactly c.text bytes. For 30 that is 19 bytes of
        // start line and field name, 7 letters and the 4 bytes of the end marker.
        std::string text = line + std::string(c.text - line.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(text.size(), c.text);
        std::string input = std::string(c.leading, '\n') + text;
        HttpHead *h = http_head_new(HTTP_HEAD_REQUEST);
        size_t at = 0;
        // Fed in blocks of at most 16384 bytes, so the large heads have to grow over several
        // calls. Passing null for the rest is allowed when the caller does not want it.
        while (at < input.size() && !h->complete) {
            size_t n = std::min<size_t>(16384, input.size() - at);
            ASSERT_GE(http_head_receive(h, input.data() + at, n, nullptr, nullptr), 0);
            at += n;
        }
        // A head beyond the limit is still received to its end. Its size is not reported by
        // http_head_receive; a caller has to ask http_head_too_large.
        EXPECT_EQ(h->complete, 1);
        EXPECT_EQ(http_head_too_large(h), c.too_large) << c.leading << " " << c.text;
        /* Skipped bytes are kept only up to one beyond the limit. */
        EXPECT_LE(h->leading_len, static_cast<size_t>(HTTP_HEAD_MAX + 1));
        http_head_free(h);
    }
}

// The 4 new bytes all come back as the rest, the call returns 0, and the text stays at its 18
// bytes. A second message therefore cannot run into the first head.
TEST_F(ConnTest, CompleteHeadTakesNoMoreBytes)
{
    HttpHead *h = make_head(HTTP_HEAD_REQUEST, "GET / HTTP/1.0\r\n\r\n");
    const char *rest = nullptr;
    size_t rest_len = 0;
    EXPECT_EQ(http_head_receive(h, "more", 4, &rest, &rest_len), 0);
    EXPECT_EQ(rest_len, 4u);
    EXPECT_EQ(h->text_len, 18u);
    http_head_free(h);
}

/* ---- chunked bodies ---- */

struct DecodeOutcome {
    // Decoding stops at the first failure, so this is the code of the block that showed the fault.
    long rc = 0; /* 0, or the first failure */
    std::string body;
    uint32_t done = 0;
    std::string trailer;
    std::string excess;
    // Compares all five fields, so that two decodings can be checked against each other as a
    // whole.
    bool operator==(const DecodeOutcome &o) const
    {
        return rc == o.rc && body == o.body && done == o.done && trailer == o.trailer &&
               excess == o.excess;
    }
};

DecodeOutcome decode_blocks(const std::vector<std::string> &blocks, bool crlf_only = false)
{
    DecodeOutcome out;
    TransferDecoder *d = transfer_decoder_new();
    // The framing is set directly, because no head is parsed here.
    d->framing = TRANSFER_CHUNKED;
    d->crlf_only = crlf_only ? 1 : 0;
    for (const std::string &b : blocks) {
        // After the end of the body the remaining blocks are not given to the decoder. They count
        // as excess, so a cut behind the body gives the same outcome as no cut.
        if (d->done) {
            out.excess += b;
            continue;
        }
        // Each call hands out a new buffer that the caller frees. On failure none is handed out,
        // so leaving the loop below loses nothing.
        char *decoded = nullptr;
        size_t n = 0;
        long r = transfer_decode_chunked(d, b.data(), b.size(), &decoded, &n);
        if (r < 0) {
            EXPECT_EQ(decoded, nullptr);
            out.rc = r;
            break;
        }
        out.body.append(decoded, n);
        free(decoded);
        if (d->excess) {
            EXPECT_EQ(d->done, 1u);
            // The return value counts the bytes of this block that belong to the body's framing.
            // For "0\r\n\r\nGET" that is 5, and the 3 bytes behind them are the excess.
            EXPECT_EQ(static_cast<size_t>(r) + d->excess_length, b.size());
            out.excess.append(d->excess_data, d->excess_length);
        } else {
            // Without excess the whole block is used up, even when it ends inside a size line or
            // trailer. The decoder keeps the unfinished part itself, so the caller must not offer
            // it again.
            EXPECT_EQ(static_cast<size_t>(r), b.size());
        }
    }
    out.done = d->done;
    out.trailer = d->trailer != nullptr ? d->trailer : "";
    transfer_decoder_free(d);
    return out;
}

// By default a lone LF also ends a line. With crlf_only set it is malformed, because framing that
// is passed on unchanged might be read differently by the next receiver.
TEST_F(ConnTest, FramingRelayedAsItCameTakesOnlyCrlfLineEnds)
{
    const struct {
        const char *input;
        // The five marked rows put the lone LF in turn after the first size line, the chunk data,
        // the last size line, a trailer field and the closing blank line.
        bool lf_alone; /* a line ends in LF alone somewhere */
    } cases[] = {
        {"5;a=b\r\nhello\r\n0\r\nT: 1\r\n\r\n", false},
        {"5\nhello\r\n0\r\n\r\n", true},
        {"5\r\nhello\n0\r\n\r\n", true},
        {"5\r\nhello\r\n0\n\r\n", true},
        {"5\r\nhello\r\n0\r\nT: 1\n\r\n", true},
        {"5\r\nhello\r\n0\r\n\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe({c.input}));
        for (const auto &blocks : splits_of(c.input, 10)) {
            SCOPED_TRACE(describe(blocks));
            DecodeOutcome lenient = decode_blocks(blocks);
            EXPECT_EQ(lenient.rc, 0);
            EXPECT_EQ(lenient.body, "hello");
            DecodeOutcome strict = decode_blocks(blocks, true);
            EXPECT_EQ(strict.rc, c.lf_alone ? TRANSFER_MALFORMED : 0);
            if (!c.lf_alone) {
                // For input with proper line ends the strict mode must change nothing, down to the
                // trailer and the excess.
                EXPECT_EQ(strict, lenient);
            }
        }
    }
}

// Covers complete, unfinished and malformed bodies. An unfinished body is no failure: "5\r\nhel"
// gives rc 0, the body "hel" and done 0, and the decoder waits for more.
TEST_F(ConnTest, ChunkedBodiesDecodeTheSameInEverySplit)
{
    const long BAD = TRANSFER_MALFORMED;
    const struct {
        const char *input;
        // Sizes stop at 2^63 - 1: 7fffffffffffffff is taken and 8000000000000000 refused.
        // 10000000000000005 is 2^64 + 5 and must not wrap to a chunk of 5 bytes.
        long rc;
        // Line ends inside a chunk are data. In "3\r\n\r\n\r\r\n" the size covers CR LF CR, and
        // only the CR LF after them closes the chunk. For malformed rows this column is not
        // compared.
        const char *body;
        uint32_t done;
        // Holds the trailer lines with the line ends they came with, so a body that uses LF alone
        // gives "T: 1\n". The closing blank line is not part of it.
        const char *trailer;
        const char *excess;
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, "hello world", 1, "", ""},
        {"5;name=val\r\nhello\r\n0;last\r\n\r\n", 0, "hello", 1, "", ""},
        {"5 ; a=\"b c\"\r\nhello\r\n0 \r\n\r\n", 0, "hello", 1, "", ""},
        {"5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 0, "hello", 1, "X-Sum: 1\r\nY: 2\r\n", ""},
        {"5\nhello\n0\nT: 1\n\n", 0, "hello", 1, "T: 1\n", ""},
        {"A\r\n0123456789\r\n00\r\n\r\n", 0, "0123456789", 1, "", ""},
        {"000005\r\nhello\r\n0\r\n\r\n", 0, "hello", 1, "", ""},
        {"0\r\n\r\n", 0, "", 1, "", ""},
        {"3\r\n\r\n\r\r\n0\r\n\r\n", 0, "\r\n\r", 1, "", ""},
        {"0\r\n\r\nGET /next HTTP/1.1\r\n\r\n", 0, "", 1, "", "GET /next HTTP/1.1\r\n\r\n"},
        {"2\r\nab\r\n0\r\nT: 1\r\n\r\n5\r\n", 0, "ab", 1, "T: 1\r\n", "5\r\n"},
        {"5\r\nhel", 0, "hel", 0, "", ""},
        {"5\r\nhello\r\n0\r\nT: 1\r\n", 0, "hello", 0, "T: 1\r\n", ""},
        {"7fffffffffffffff\r\nabc", 0, "abc", 0, "", ""},
        {"\r\n", BAD, "", 0, "", ""},
        {"x\r\nabc", BAD, "", 0, "", ""},
        {" 5\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5x\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5 5\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5\rhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5\r\nhelloXY\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5\r\nhello\r\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;a\x01\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"8000000000000000\r\n", BAD, "", 0, "", ""},
        {"10000000000000005\r\nhello", BAD, "", 0, "", ""},
        {"5\r\nhello\r\n0\r\nT: 1\rX\r\n\r\n", BAD, "", 0, "", ""},
        /* extensions: ";name[=token or quoted string]", blanks around the parts */
        {"5;a;b=\"q\\\"x;y\" ; c = d\t\r\nhello\r\n0\r\n\r\n", 0, "hello", 1, "", ""},
        {"5;\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;a=\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;a b\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;a=b c\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;=b\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;a=\"open\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        {"5;a=(b)\r\nhello\r\n0\r\n\r\n", BAD, "", 0, "", ""},
        /* trailer lines are fields */
        {"0\r\nNo colon\r\n\r\n", BAD, "", 0, "", ""},
        {"0\r\nT: 1\r\n folded\r\n\r\n", BAD, "", 0, "", ""},
        {"0\r\nT : 1\r\n\r\n", BAD, "", 0, "", ""},
        {"0\r\nT: a\x01\r\n\r\n", BAD, "", 0, "", ""},
        {"0\r\n: 1\r\n\r\n", BAD, "", 0, "", ""},
    };
    for (const auto &c : cases) {
        DecodeOutcome expected{c.rc, c.body, c.done, c.trailer, c.excess};
        for (const auto &blocks : splits_of(c.input)) {
            DecodeOutcome got = decode_blocks(blocks);
            if (c.rc != 0) {
                /* A malformed body fails in whichever block shows the fault. */
                EXPECT_EQ(got.rc, c.rc) << c.input << " cut " << describe(blocks);
                // A malformed body must not count as finished, or the bytes behind the fault could
                // be taken for the next message. How much was decoded before it depends on the cut
                // and is not compared.
                EXPECT_EQ(got.done, 0u);
            } else {
                EXPECT_EQ(got, expected) << c.input << " cut " << describe(blocks) << " body "
                                         << got.body << " excess " << got.excess;
            }
        }
    }
}

// The limit applies to a line with its line end. In the first row TRANSFER_LINE_MAX - 3 zeros, the
// "5" and CR LF make exactly TRANSFER_LINE_MAX bytes and pass. The second row means the same size,
// 5, and is refused for its length alone.
TEST_F(ConnTest, LongChunkLinesAndTrailersAreRefused)
{
    const struct {
        std::string input;
        long rc;
    } cases[] = {
        {std::string(TRANSFER_LINE_MAX - 3, '0') + "5\r\nhello", 0},
        {std::string(TRANSFER_LINE_MAX, '0') + "5\r\nhello", TRANSFER_MALFORMED},
        {"1;" + std::string(TRANSFER_LINE_MAX, 'e') + "\r\nx", TRANSFER_MALFORMED},
        {"0\r\nX: " + std::string(TRANSFER_LINE_MAX, 'a') + "\r\n\r\n", TRANSFER_MALFORMED},
    };
    for (const auto &c : cases) {
        // The blocks of 1000 bytes spread the line over several calls, so the length has to be
        // added up across them and not judged for each block.
        for (size_t block : {size_t(1000), c.input.size()}) {
            std::vector<std::string> blocks;
            for (size_t at = 0; at < c.input.size(); at += block)
                blocks.push_back(c.input.substr(at, block));
            EXPECT_EQ(decode_blocks(blocks).rc, c.rc) << c.input.size() << " " << block;
        }
    }
}

// Runs the decoder together with a store: 200 chunks of 1 to 3000 random bytes, received in blocks
// that pay no heed to the chunk borders. Random data also contains bytes that look like line ends
// or digits.
TEST_F(ConnTest, LargeChunkedBodyThroughTheStoreInRandomBlocks)
{
    std::mt19937 rng(99);
    std::string body, message;
    for (int i = 0; i < 200; i++) {
        size_t n = 1 + rng() % 3000;
        std::string chunk;
        for (size_t k = 0; k < n; k++)
            chunk.push_back(static_cast<char>(rng()));
        char size[32];
        // Odd chunks get a lower-case size and an extension, even ones an upper-case size. The
        // even format has no place for i, and printf ignores surplus arguments.
        snprintf(size, sizeof(size), i % 2 ? "%zx;i=%d\r\n" : "%zX\r\n", n, i);
        message += size + chunk + "\r\n";
        body += chunk;
    }
    message += "0\r\nDone: yes\r\n\r\nNEXT";
    for (int round = 0; round < 20; round++) {
        BodyStore *store = body_store_new(BODY_STORE_RESPONSE);
        TransferDecoder *d = transfer_decoder_new();
        d->framing = TRANSFER_CHUNKED;
        std::string excess;
        size_t at = 0;
        while (at < message.size()) {
            // The first ten rounds use blocks of 1 to 17 bytes, which cut most size lines apart.
            // The others use up to 40000, which can hold many chunks at once.
            size_t n = 1 + rng() % (round < 10 ? 17 : 40000);
            n = std::min(n, message.size() - at);
            ASSERT_GE(body_receive(store, message.data() + at, n, d), 0);
            // "NEXT" may be split over several blocks. Each call reports only the excess of its
            // own block, so the pieces are joined here.
            if (d->excess)
                excess.append(d->excess_data, d->excess_length);
            at += n;
        }
        EXPECT_EQ(d->done, 1u);
        EXPECT_EQ(excess, "NEXT");
        EXPECT_EQ(store->size, body.size());
        // Compared inside EXPECT_TRUE so that a failure does not print the whole binary body.
        EXPECT_TRUE(store_content(store) == body) << "round " << round;
        transfer_decoder_free(d);
        body_store_free(store);
    }
}

/* ---- body framing into the store ---- */

TEST_F(ConnTest, BodyReceiveByFraming)
{
    const struct {
        uint32_t framing;
        uint64_t remaining;
        // The row with done set already stands for a block that arrives after the body's end.
        // Nothing may be stored, and the whole block comes back as excess.
        uint32_t done_before;
        const char *block;
        // Counts the body bytes stored, not the bytes looked at: "3\r\nabc\r\n0\r\n\r\nX" gives 3
        // for "abc". A broken size line gives -1.
        long result;
        const char *stored;
        uint32_t done;
        const char *excess;
        uint64_t remaining_after;
    } cases[] = {
        {TRANSFER_CLOSE, 0, 0, "anything at all", 15, "anything at all", 0, "", 0},
        {TRANSFER_LENGTH, 10, 0, "0123456789ABCDE", 10, "0123456789", 1, "ABCDE", 0},
        {TRANSFER_LENGTH, 10, 0, "01234", 5, "01234", 0, "", 5},
        {TRANSFER_LENGTH, 0, 1, "late", 0, "", 1, "late", 0},
        {TRANSFER_CHUNKED, 0, 0, "3\r\nabc\r\n0\r\n\r\nX", 3, "abc", 1, "X", 0},
        {TRANSFER_CHUNKED, 0, 0, "3\r\nabc\r\n", 3, "abc", 0, "", 0},
        {TRANSFER_CHUNKED, 0, 0, "zz\r\n", -1, "", 0, "", 0},
    };
    for (const auto &c : cases) {
        BodyStore *store = body_store_new(BODY_STORE_REQUEST);
        TransferDecoder *d = transfer_decoder_new();
        // The decoder's fields are filled in by hand, in place of transfer_decoder_init, so that a
        // row can begin in the middle of a body.
        d->framing = c.framing;
        d->remaining = c.remaining;
        d->done = c.done_before;
        EXPECT_EQ(body_receive(store, c.block, strlen(c.block), d), c.result) << c.block;
        EXPECT_EQ(store_content(store), c.stored) << c.block;
        EXPECT_EQ(d->done, c.done) << c.block;
        EXPECT_EQ(std::string(d->excess_data != nullptr ? d->excess_data : "", d->excess_length),
                  c.excess)
            << c.block;
        // The flag has to agree with the data, since callers look at the flag to decide whether
        // there are bytes for the next message.
        EXPECT_EQ(d->excess, strlen(c.excess) > 0 ? 1u : 0u) << c.block;
        // Only length framing counts down to the end of the message, so the field is not compared
        // for the others. 5 of 10 bytes leave 5.
        if (c.framing == TRANSFER_LENGTH) {
            EXPECT_EQ(d->remaining, c.remaining_after) << c.block;
        }
        transfer_decoder_free(d);
        body_store_free(store);
    }
}

/* ---- connections over socket pairs ---- */

/* A Connection over one end of a socket pair; the test talks through peer. */
struct Pair {
    // -1 once the peer is closed, which keeps the destructor from closing the same number a second
    // time.
    int peer = -1;
    // Handed by the test to conn_new or endpoint_new and freed along with what they return. The
    // destructor leaves it alone for that reason.
    Socket *sock = nullptr;
    // The default makes the socket look like an accepted client. Tests pass SOCK_STATE_CONNECTED
    // where it plays the origin.
    explicit Pair(int state = SOCK_STATE_ACCEPTED)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        // The socket is made without a descriptor of its own and filled in by hand, so that the
        // connection code treats its end of the pair as a live TCP connection.
        sock = sock_new(0);
        sock->fd = fds[0];
        sock->connected = 1;
        sock->state = state;
        peer = fds[1];
    }
    ~Pair()
    {
        if (peer >= 0)
            close(peer);
    }
    void put(const std::string &s) const
    {
        // Expects the kernel to take everything in one write, so this is for short texts. The
        // assertion leaves only this function; the calling test goes on.
        ASSERT_EQ(write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    /* What arrived at the peer so far (waits briefly for the first byte). */
    std::string take(int wait_ms = 1000) const
    {
        std::string out;
        char buf[65536];
        struct pollfd p = {peer, POLLIN, 0};
        // Waits for the first byte only. Afterwards it polls without waiting, so data that the
        // sender writes later is left for the next call.
        while (poll(&p, 1, out.empty() ? wait_ms : 0) == 1) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void hang_up()
    {
        close(peer);
        peer = -1;
    }
};

TEST_F(ConnTest, ReceiveHeadAndBodyFromTheSocket)
{
    Pair client;
    Connection *conn = conn_new(client.sock);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->connected, 1);
    HttpHead *head = http_head_new(HTTP_HEAD_REQUEST);
    const char *rest = nullptr;
    size_t rest_len = 0;

    client.put("POST http://a/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nbod");
    // The return value counts the bytes read from the socket, not the size of the head: 25 for the
    // first line, 19 for the length field, 2 for the blank line and 3 of the body make 49.
    int r = conn_recv_head(conn, head, &rest, &rest_len);
    EXPECT_EQ(r, 49);
    ASSERT_EQ(head->complete, 1);
    ASSERT_EQ(std::string(rest, rest_len), "bod");

    HttpStartLine *line = http_start_line_parse(head);
    TransferDecoder *d = transfer_decoder_new();
    ASSERT_EQ(transfer_decoder_init(d, line), 0);
    BodyStore *store = body_store_new(BODY_STORE_REQUEST);
    // The body bytes that came with the head have to be stored before more is read. They reduce
    // the open length from 5 to 2.
    EXPECT_EQ(body_receive(store, rest, rest_len, d), 3);
    client.put("y!GET");
    // Here too the result is what the socket gave, 5 bytes. "y!" completes the body and "GET" is
    // left as excess for the next request.
    EXPECT_EQ(conn_recv_body(conn, store, d), 5);
    EXPECT_EQ(d->done, 1u);
    EXPECT_EQ(std::string(d->excess_data, d->excess_length), "GET");
    EXPECT_EQ(store_content(store), "body!");

    client.hang_up();
    // 0 means that the peer has closed. For the head, the rest is also set back to null, so the
    // old pointer cannot be used again by mistake.
    EXPECT_EQ(conn_recv_body(conn, store, d), 0);
    EXPECT_EQ(conn_recv_head(conn, head, &rest, &rest_len), 0);
    EXPECT_EQ(rest, nullptr);

    body_store_free(store);
    transfer_decoder_free(d);
    http_start_line_free(line);
    http_head_free(head);
    conn_free(conn);
}

// A silent peer shows differently by call: conn_recv gives SOCK_GONE, whereas conn_recv_head gives
// 0, the same as for a closed connection.
TEST_F(ConnTest, ReceiveTimesOutOnASilentPeer)
{
    Pair client;
    Connection *conn = conn_new(client.sock);
    sock_set_timeout(conn->socket, 50);
    char *data = nullptr;
    int len = 0;
    EXPECT_EQ(conn_recv(conn, &data, &len), SOCK_GONE);
    HttpHead *head = http_head_new(HTTP_HEAD_REQUEST);
    EXPECT_EQ(conn_recv_head(conn, head, nullptr, nullptr), 0);
    http_head_free(head);
    conn_free(conn);
}

// A connection may exist without a socket. Receiving and sending fail, but closing and freeing it
// still succeed.
TEST_F(ConnTest, NothingMovesOnAnUnconnectedConnection)
{
    Connection *conn = conn_new(nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->connected, 0);
    char *data = nullptr;
    int len = 0;
    EXPECT_EQ(conn_recv(conn, &data, &len), -1);
    EXPECT_EQ(conn_send(conn, "x", 1), -1);
    BodyStore *store = body_store_new(BODY_STORE_RESPONSE);
    body_store_append(store, "abc", 3, 0);
    // The count is unsigned, so failure is the largest value and not a negative one. A caller that
    // only tests for 0 or less would take it for a huge success.
    EXPECT_EQ(conn_send_body(conn, store, 3), UINT64_MAX);
    EXPECT_EQ(conn_close(conn, 1), 0);
    body_store_free(store);
    EXPECT_EQ(conn_free(conn), 0);
    EXPECT_EQ(conn_free(nullptr), -1);
}

// The head remembers in sent how much is out, so a later call goes on from there. Of 25 bytes the
// first call sends 5, the second 20, and the third has nothing left.
TEST_F(ConnTest, SendHeadKeepsCount)
{
    Pair client;
    Connection *conn = conn_new(client.sock);
    HttpHead *head = make_head(HTTP_HEAD_RESPONSE, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(conn_send_head(conn, head, 5), 5);
    EXPECT_EQ(head->sent, 5u);
    EXPECT_EQ(conn_send_head(conn, head, SIZE_MAX), 20);
    EXPECT_EQ(conn_send_head(conn, head, SIZE_MAX), 0);
    EXPECT_EQ(client.take(), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    // Set back so that there is something to send. The 0 that follows then comes from the lost
    // peer, which the return value does not tell apart from a head that is already out.
    head->sent = 0;
    client.hang_up();
    EXPECT_EQ(conn_send_head(conn, head, SIZE_MAX), 0); /* a peer that is gone */
    http_head_free(head);
    conn_free(conn);
}

TEST_F(ConnTest, HeadAndBodyInMemoryLeaveTogether)
{
    /* What is not sent with the head stays for conn_send_body. */
    struct Case {
        // Stands for an earlier partial send. With all 25 bytes out the call does nothing, not
        // even for a waiting body, because body bytes go along only with head bytes.
        size_t head_sent;     /* bytes of the head out before */
        const char *body;     /* NULL: no store */
        uint64_t read_offset; /* body bytes out before */
        // Limits the body part alone: with 3 the head still leaves whole, followed by "012".
        uint64_t limit;
        const char *want;     /* at the peer */
        // 0 stands for an offset that did not move; the comparison below then uses read_offset.
        uint64_t offset_after;
    };
    const Case cases[] = {
        {0, "0123456789", 0, UINT64_MAX, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n0123456789", 10},
        {9, "0123456789", 0, UINT64_MAX, "200 OK\r\nA: b\r\n\r\n0123456789", 10},
        {0, "0123456789", 4, UINT64_MAX, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n456789", 10},
        {0, "0123456789", 0, 3, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n012", 3},
        {0, "", 0, UINT64_MAX, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 0},
        {0, nullptr, 0, UINT64_MAX, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 0},
        {25, "0123456789", 0, UINT64_MAX, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        Pair client;
        Connection *conn = conn_new(client.sock);
        HttpHead *head = make_head(HTTP_HEAD_RESPONSE, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
        head->sent = c.head_sent;
        BodyStore *store = nullptr;
        if (c.body != nullptr) {
            store = body_store_new(BODY_STORE_RESPONSE);
            body_store_append(store, c.body, strlen(c.body), 0);
            store->read_offset = c.read_offset;
        }
        int r = conn_send_head_body(conn, head, store, c.limit);
        // Only head bytes are counted. With 9 already out the result is 16, although 10 body bytes
        // went too; those show only in the store's read offset.
        EXPECT_EQ(r, static_cast<int>(25 - c.head_sent));
        EXPECT_EQ(head->sent, 25u);
        if (store != nullptr) {
            EXPECT_EQ(store->read_offset, c.offset_after == 0 ? c.read_offset : c.offset_after);
        }
        // The short wait is for the row that expects nothing, where the full default time would
        // pass for no gain.
        EXPECT_EQ(client.take(100), c.want);
        body_store_free(store);
        http_head_free(head);
        conn_free(conn);
    }
    /* A peer that is gone: nothing counts as sent. */
    Pair client;
    Connection *conn = conn_new(client.sock);
    HttpHead *head = make_head(HTTP_HEAD_RESPONSE, "HTTP/1.1 200 OK\r\n\r\n");
    BodyStore *store = body_store_new(BODY_STORE_RESPONSE);
    body_store_append(store, "abc", 3, 0);
    client.hang_up();
    // The read offset must stay at 0 when the send fails, or the body would appear to be partly
    // delivered.
    EXPECT_EQ(conn_send_head_body(conn, head, store, UINT64_MAX), 0);
    EXPECT_EQ(store->read_offset, 0u);
    body_store_free(store);
    http_head_free(head);
    conn_free(conn);
}

// Sends a body in two limited steps, then checks that a failed send loses nothing. The limit is
// exact: 299000 bytes go first and the last 1000 in the next call.
TEST_F(ConnTest, SendBodyInPiecesAndGiveBackOnFailure)
{
    std::string body;
    for (int i = 0; i < 300000; i++)
        body.push_back(static_cast<char>('a' + i % 26));
    BodyStore *store = body_store_new(BODY_STORE_RESPONSE);
    ASSERT_EQ(body_store_append(store, body.data(), body.size(), 0),
              static_cast<int64_t>(body.size()));

    Pair origin(SOCK_STATE_CONNECTED);
    Connection *conn = conn_new(origin.sock);
    std::string got;
    // Reads alongside the sender, because a body of this size may not fit into the socket buffers
    // and the send would then wait for a reader.
    std::thread reader([&] {
        // Stops at the number of bytes the first send is limited to. Waiting for more would only
        // run into the timeout of take().
        while (got.size() < body.size() - 1000) {
            std::string part = origin.take(10000);
            if (part.empty())
                break;
            got += part;
        }
    });
    EXPECT_EQ(conn_send_body(conn, store, body.size() - 1000), body.size() - 1000);
    // The string got belongs to the reader thread until this join; only then may the test look at
    // it.
    reader.join();
    EXPECT_TRUE(got == body.substr(0, body.size() - 1000));
    EXPECT_EQ(conn_send_body(conn, store, UINT64_MAX), 1000u);
    EXPECT_EQ(origin.take(), body.substr(body.size() - 1000));
    EXPECT_EQ(conn_send_body(conn, store, UINT64_MAX), 0u);

    /* A failed piece goes back to the store. */
    store->read_offset = 10;
    // The read offset was moved by hand, so the position remembered for the underlying stream no
    // longer goes with it and is marked as unknown.
    store->stream_pos = BODY_STORE_POS_UNKNOWN;
    origin.hang_up();
    // A lost peer gives 0 here, unlike a connection that never had a socket, which gives
    // UINT64_MAX.
    EXPECT_EQ(conn_send_body(conn, store, UINT64_MAX), 0u);
    EXPECT_EQ(store->read_offset, 10u);
    EXPECT_EQ(store_content(store), body.substr(10));
    body_store_free(store);
    conn_free(conn);
}

// A relay passes bytes on without looking at them. The result tells which side ended: SOCK_GONE
// for the receiving side, 0 for the sending one.
TEST_F(ConnTest, RelayCopiesBlocksUntilTheEnd)
{
    Pair client;
    Pair origin(SOCK_STATE_CONNECTED);
    Connection *from = conn_new(client.sock);
    Endpoint *to = endpoint_new(origin.sock);
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->connected, 1);

    // The length is given because the text contains zero bytes; without it the string would end
    // after the third byte.
    std::string binary("\x16\x03\x01\x00\x00zz\0", 8);
    client.put(binary);
    EXPECT_EQ(conn_relay(from, to), 8);
    EXPECT_EQ(origin.take(), binary);

    origin.hang_up();
    client.put("more");
    int r = 0;
    // Repeated because the loss of the receiver need not show at the first write. Each success
    // puts in new data so that the next relay has something to send, and the bound of 100 keeps
    // the test from running on.
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = conn_relay(from, to);
        if (r >= 0)
            client.put("more");
    }
    EXPECT_EQ(r, SOCK_GONE);

    client.hang_up();
    char *data = nullptr;
    int len = 0;
    // Takes out the texts that were put in but not relayed. The relay after it then meets the end
    // of the stream and not leftover data.
    while (conn_recv(from, &data, &len) > 0) {
    }
    EXPECT_EQ(conn_relay(from, to), 0);
    conn_free(from);
    endpoint_free(to);
}

// Like a relay, but it follows the framing and forwards nothing beyond the message. The excess has
// to stay behind, since it may be a next request that is not meant for this origin.
TEST_F(ConnTest, RelayBodyStopsAtTheEndOfTheMessage)
{
    const struct {
        uint32_t framing;
        uint64_t remaining;
        const char *input;
        // Counts the bytes read, the excess included: "helloGET /" gives 10 although only 5 are
        // forwarded.
        int result;
        // Chunked framing is forwarded as it came, size lines and extensions included. A block
        // with a malformed size line is not forwarded at all.
        const char *forwarded;
        uint32_t done;
        const char *excess;
    } cases[] = {
        {TRANSFER_LENGTH, 5, "helloGET /", 10, "hello", 1, "GET /"},
        {TRANSFER_LENGTH, 20, "hello", 5, "hello", 0, ""},
        {TRANSFER_CHUNKED, 0, "5\r\nhello\r\n0\r\n\r\nNEXT", 19, "5\r\nhello\r\n0\r\n\r\n", 1,
         "NEXT"},
        {TRANSFER_CHUNKED, 0, "5;x\r\nhel", 8, "5;x\r\nhel", 0, ""},
        {TRANSFER_CHUNKED, 0, "zz\r\n", -1, "", 0, ""},
        {TRANSFER_CLOSE, 0, "raw bytes", 9, "raw bytes", 0, ""},
    };
    for (const auto &c : cases) {
        Pair client;
        Pair origin(SOCK_STATE_CONNECTED);
        Connection *from = conn_new(client.sock);
        Endpoint *to = endpoint_new(origin.sock);
        TransferDecoder *d = transfer_decoder_new();
        d->framing = c.framing;
        d->remaining = c.remaining;
        client.put(c.input);
        EXPECT_EQ(conn_relay_body(from, to, d), c.result) << c.input;
        // Where nothing should arrive the wait is cut to 10 ms.
        EXPECT_EQ(origin.take(strlen(c.forwarded) > 0 ? 1000 : 10), c.forwarded) << c.input;
        EXPECT_EQ(d->done, c.done) << c.input;
        EXPECT_EQ(std::string(d->excess_data != nullptr ? d->excess_data : "", d->excess_length),
                  c.excess)
            << c.input;
        transfer_decoder_free(d);
        conn_free(from);
        endpoint_free(to);
    }
}

// Keeps a waiting client from giving up while the answer is being prepared. The status line goes
// out first, and each later turn adds a header line that is complete in itself, so the real
// headers can still follow.
TEST_F(ConnTest, KeepaliveSendsStatusLineThenProcessingLines)
{
    Pair client;
    Endpoint *ep = endpoint_new(client.sock);
    HttpHead *head = make_head(HTTP_HEAD_RESPONSE, "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\n");
    time_t now = time(nullptr);
    time_t last = now;

    // The last sign of life is only just past, so the call is not due: nothing is sent and the
    // head stays untouched.
    EXPECT_EQ(conn_send_keepalive(ep, head, &last, nullptr), 0);
    EXPECT_EQ(client.take(10), "");
    EXPECT_EQ(head->sent, 0u);

    // Moves the last send far into the past instead of sleeping until one is due.
    last = now - 1000;
    EXPECT_EQ(conn_send_keepalive(ep, head, &last, nullptr), 0);
    EXPECT_GE(last, now);
    EXPECT_EQ(client.take(), "HTTP/1.1 200 OK\r\n");
    // The 17 bytes of the status line count as sent, so the later conn_send_head does not repeat
    // it.
    EXPECT_EQ(head->sent, 17u);

    EXPECT_EQ(conn_send_keepalive(ep, head, &last, nullptr), 0);
    EXPECT_EQ(client.take(10), "");

    last = now - 1000;
    EXPECT_EQ(conn_send_keepalive(ep, head, &last, nullptr), 0);
    // This line is not part of the head, so head->sent stays at 17 and the remaining 21 bytes
    // follow unchanged.
    EXPECT_EQ(client.take(), "X-Palisar-Status: processing...\r\n");

    EXPECT_EQ(conn_send_head(ep->connection, head, SIZE_MAX), 21);
    EXPECT_EQ(client.take(), "Content-Type: a/b\r\n\r\n");

    client.hang_up();
    last = now - 1000;
    // A lost client is not reported here, as the result is 0 again. The caller learns of it from
    // another call.
    EXPECT_EQ(conn_send_keepalive(ep, head, &last, nullptr), 0); /* client gone */
    http_head_free(head);
    endpoint_free(ep);
}

/* ---- endpoints over loopback ---- */

TEST_F(ConnTest, EndpointConnectCloseAndReconnect)
{
    Socket *listener = sock_new(1);
    ASSERT_EQ(sock_bind(listener, "127.0.0.1", 0), 0);
    // Nothing accepts on this listener. The kernel completes the connections on its own and holds
    // them in the backlog, so its 8 places must cover the connects of this test.
    ASSERT_EQ(sock_listen(listener, 8), 0);
    // Bound but not listening: the port stays reserved, so no other program can take it, and a
    // connect to it is refused.
    Socket *dead = sock_new(1);
    ASSERT_EQ(sock_bind(dead, "127.0.0.1", 0), 0);

    Endpoint *ep = endpoint_new_outgoing();
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->connected, 0);
    // A missing host or port is answered with 1 without a connection, while a refused connect
    // gives SOCK_GONE. The same endpoint goes through all rows and must still be usable
    // afterwards.
    const struct {
        const char *host;
        int port;
        int result;
    } cases[] = {
        {nullptr, 80, 1}, {"", 80, 1}, {"127.0.0.1", 0, 1}, {"127.0.0.1", dead->port, SOCK_GONE}};
    for (const auto &c : cases) {
        EXPECT_EQ(endpoint_connect(ep, c.host, c.port), c.result);
        EXPECT_EQ(ep->connected, 0);
    }

    ASSERT_EQ(endpoint_connect(ep, "127.0.0.1", listener->port), 0);
    EXPECT_EQ(ep->connected, 1);
    EXPECT_EQ(ep->connection->connected, 1);
    EXPECT_EQ(ep->connection->socket->state, SOCK_STATE_CONNECTED);
    // A connected endpoint refuses a second connect, so an open connection is not replaced
    // unnoticed. It has to be closed first.
    EXPECT_EQ(endpoint_connect(ep, "127.0.0.1", listener->port), -1);

    /* A reconnect on the Connection itself replaces the old connection. */
    EXPECT_EQ(conn_connect(ep->connection, "127.0.0.1", listener->port), 0);

    EXPECT_EQ(endpoint_close(ep), 0);
    EXPECT_EQ(ep->connected, 0);
    EXPECT_EQ(ep->connection->connected, 0);
    // After an ordinary close the socket has a valid descriptor again or still, which is what lets
    // the same endpoint connect once more below.
    EXPECT_GE(ep->connection->socket->fd, 0);
    EXPECT_EQ(endpoint_connect(ep, "127.0.0.1", listener->port), 0);

    // The final close gives up the descriptor as well, and -1 marks that. Freeing the endpoint
    // afterwards still works.
    EXPECT_EQ(endpoint_close_final(ep), 0);
    EXPECT_EQ(ep->connection->socket->fd, -1);
    EXPECT_EQ(endpoint_free(ep), 0);
    // Null is accepted with 0 here, whereas conn_free answers it with -1.
    EXPECT_EQ(endpoint_free(nullptr), 0);
    sock_free(dead);
    sock_free(listener);
}

} // namespace
