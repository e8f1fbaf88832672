/* Tests of the HTTP response side: origin answers through a real session to a test client, scanned by the stand-in scanner. */
#include "tests/daemon/http_session_harness.h"
#include "tests/support/test_files.h"

#include "daemon/http/access_log.h"
#include "scanner/scan_context.h"

using http_test::Session;
using http_test::SessionTest;

namespace {

using standin_test::eicar;

const std::string HEAD_200_CL5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

class ResponseTest : public SessionTest {};

/* Answers that pass through: what the origin sends, what the client gets, and whether
 * the turn ends the session (the origin closed, so the client must go too). */
TEST_F(ResponseTest, PassesAnswersWithTheirFraming)
{
    const struct {
        const char *name;
        const char *method;
        std::string origin;
        bool origin_closes;
        std::string client;
        bool session_ends;
    } cases[] = {
        {"length", "GET", HEAD_200_CL5 + "hello", false, HEAD_200_CL5 + "hello", false},
        {"chunked held and sent with its length", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n"
         "3\r\nlo!\r\n0\r\nTrailer: t\r\n\r\n",
         false, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello!", false},
        {"until close, announced to the client", "GET", "HTTP/1.0 200 OK\r\n\r\nhello", true,
         "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nhello", true},
        {"empty reason phrase rebuilt", "GET", "HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello",
         false, HEAD_200_CL5 + "hello", false},
        {"hop-by-hop fields stay behind", "GET",
         "HTTP/1.1 200 OK\r\nConnection: x-a\r\nX-A: 1\r\nKeep-Alive: 5\r\n"
         "Content-Length: 5\r\n\r\nhello",
         false, HEAD_200_CL5 + "hello", false},
        {"empty by length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"204 ends with its head", "GET", "HTTP/1.1 204 No Content\r\n\r\nxyz", true,
         "HTTP/1.1 204 No Content\r\n\r\n", false},
        {"HEAD answer's body bytes are dropped, its length kept", "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false},
        {"chunked HEAD answer keeps its coding", "HEAD",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"304 keeps the entity's length", "GET",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", false,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", false},
        {"interim 100 and final answer in one read", "GET",
         "HTTP/1.1 100 Continue\r\n\r\n" + HEAD_200_CL5 + "hello", false,
         "HTTP/1.1 100 Continue\r\n\r\n" + HEAD_200_CL5 + "hello", false},
        {"answer without status line (simple response)", "GET", "not http!", true,
         std::string(HTTP_SIMPLE_RESPONSE_HEAD) + "not http!", true},
        {"multipart body keeps one copy of the head", "GET",
         "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\n"
         "Content-Length: 4\r\n\r\n--b\n",
         false,
         "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\n"
         "Content-Length: 4\r\n\r\n--b\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.request(std::string(c.method) + " http://example.com/file.txt HTTP/1.1\r\n\r\n");
        t.origin_sends(c.origin);
        if (c.origin_closes)
            t.origin_closes();
        int r = t.run();
        bool closed = false;
        EXPECT_EQ(t.client_got(&closed), c.client);
        if (c.session_ends)
            EXPECT_EQ(r, 0);
        else
            EXPECT_GT(r, 0);
        EXPECT_FALSE(closed);
        EXPECT_EQ(t.s->origin.response_expected, 0) << "session reset for the next request";
    }
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(ResponseTest, ChunkedAnswerGivesTheSameBytesWhereverTheOriginCutsIt)
{
    const std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "4;ext=\"a\"\r\nwiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n"
                             "0\r\nX-T: 1\r\n\r\n";
    const std::string want = "HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n"
                             "wikipedia in \r\n\r\nchunks.";
    size_t head_end = wire.find("\r\n\r\n") + 4;
    for (size_t cut = head_end + 1; cut < wire.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Session t;
        t.get();
        t.origin_sends(wire.substr(0, cut));
        int r = t.turn();
        ASSERT_GT(r, 0);
        EXPECT_EQ(t.client_got(), "") << "nothing goes out before the end";
        t.origin_sends(wire.substr(cut));
        r = t.run();
        EXPECT_GT(r, 0);
        EXPECT_EQ(t.client_got(), want);
    }
}

TEST_F(ResponseTest, BodyAboveMemoryCacheSizeIsHeldInAFileAndSentWhole)
{
    std::string body;
    for (int i = 0; body.size() < 100000; i++)
        body += std::to_string(i) + ",";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n";
    {
        Session t;
        t.get();
        t.origin_sends(head);
        t.origin_sends(body.substr(0, 5000));
        ASSERT_GT(t.turn(), 0);
        if (t.s->exchange->response_body->size < 5000) {
            ASSERT_GT(t.turn(), 0);
        }
        EXPECT_EQ(temp_files().size(), 1u) << "held in a temporary file";
        t.origin_sends(body.substr(5000));
        EXPECT_GT(t.run(), 0);
        EXPECT_EQ(t.client_got(), head + body);
        /* The session keeps the file for its next body, emptied. */
        for (const std::string &name : temp_files())
            EXPECT_TRUE(test_files::holds_no_data(dir + "/" + name)) << name;
    }
    EXPECT_EQ(temp_files(), std::vector<std::string>{}) << "temporary file removed";
}

/* Large bodies leave from their file without a copy, so the socket's queue may still
 * refer to a file's pages when the session takes its next body: bodies of every length
 * on one connection, none read by the client before the last has gone out, each arrive
 * as the origin sent it. */
TEST_F(ResponseTest, LargeBodiesInARowArriveIntactWhileTheClientReadsNothing)
{
    const size_t sizes[] = {100003, 30001, 250000, 4097, 100003};
    Session t;
    std::string want;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        SCOPED_TRACE("body " + std::to_string(i));
        std::string body(sizes[i], '\0');
        for (size_t k = 0; k < body.size(); k++)
            body[k] = static_cast<char>('a' + (k * 7 + i * 3) % 26);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        t.get("http://example.com/file" + std::to_string(i) + ".txt");
        t.origin_sends(head + body);
        ASSERT_GT(t.run(), 0);
        want += head + body;
    }
    const std::string got = t.client_got();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "a body changed after it went out, first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
}

/* A body cut short under its announced framing reaches the client as cut: the length
 * (or the open chunked coding) stays, and the connection ends without completing it. */
TEST_F(ResponseTest, BodyCutShortClosesTheClientConnection)
{
    const struct {
        const char *name;
        std::string origin;
        std::string client;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a'),
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a')},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nab",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nhelloab\r\n"},
        {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.get();
        t.origin_sends(c.origin);
        t.origin_closes();
        EXPECT_EQ(t.run(), 0);
        bool closed = false;
        EXPECT_EQ(t.client_got(&closed), c.client);
        EXPECT_TRUE(closed) << "the client sees the cut";
        EXPECT_TRUE(contains(logged(), "HTTP response body incomplete"));
    }
}

TEST_F(ResponseTest, InfectedBodyIsNeverDelivered)
{
    std::string padded = eicar() + std::string(20000, ' ');
    const struct {
        const char *name;
        std::string origin;
        bool origin_closes;
    } cases[] = {
        {"length, in memory",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(eicar().size()) + "\r\n\r\n" +
             eicar(),
         false},
        {"length, in a file",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(padded.size()) + "\r\n\r\n" +
             padded,
         false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                        eicar().substr(0, 16) + "\r\n" +
                        ([] {
                            char n[16];
                            snprintf(n, sizeof n, "%zx", eicar().size() - 16);
                            return std::string(n);
                        })() +
                        "\r\n" + eicar().substr(16) + "\r\n0\r\n\r\n",
         false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + eicar(), true},
        {"simple response", eicar(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.get("http://user:secret@example.com/eicar.com");
        t.origin_sends(c.origin);
        if (c.origin_closes)
            t.origin_closes();
        EXPECT_EQ(t.run(), 0) << "a blocked answer ends the session";
        std::string got = t.client_got();
        EXPECT_EQ(got.find("EICAR-STANDARD"), std::string::npos);
        EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.find("Content-Length"), std::string::npos);
        std::vector<std::string> lines = logged();
        bool alert_line = false;
        for (const auto &l : lines) {
            if (l.rfind("ALERT request from 127.0.0.1 : http://user@example.com/eicar.com ;  "
                        "response from 127.0.0.1 : HTTP/1.",
                        0) == 0 &&
                l.find(" 200 OK ; scan result : ") != std::string::npos &&
                l.find("Eicar") != std::string::npos &&
                l.size() >= 15 && l.compare(l.size() - 15, 15, " ; file blocked") == 0)
                alert_line = true;
            EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        }
        EXPECT_TRUE(alert_line);
    }
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

/* The keep-alive line put the origin's status line on the wire before the scan; the
 * block page then follows under it, without the origin's length. */
TEST_F(ResponseTest, InfectedBodyAfterKeepAliveLineEndsWithThePage)
{
    load_config("KeepaliveInterval 1\n");
    std::string body = eicar() + std::string(10, 'x');
    Session t;
    t.get();
    t.origin_sends("HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 20));
    ASSERT_GT(t.turn(), 0);
    t.last = 0; /* the interval has passed */
    t.origin_sends(body.substr(20, 10));
    ASSERT_GT(t.turn(), 0);
    EXPECT_EQ(t.client_got(), "HTTP/1.1 200 OK\r\n");
    t.origin_sends(body.substr(30));
    EXPECT_EQ(t.run(), 0);
    bool closed = false;
    std::string got = t.client_got(&closed);
    EXPECT_EQ(got.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    size_t type = got.find("Content-Type: ");
    ASSERT_NE(type, std::string::npos);
    EXPECT_EQ(got.compare(type, 25, "Content-Type: text/html\r\n"), 0) << got;
    EXPECT_EQ(got.find("Content-Type: ", type + 1), std::string::npos) << "one type only";
    EXPECT_NE(got.find("<html>"), std::string::npos);
}

/* Lengths from the origin that are malformed or conflict are a bad gateway (502), never
 * a guess. The session thread then sends the error page. */
TEST_F(ResponseTest, MalformedOrConflictingOriginFramingGives502)
{
    const struct {
        const char *name;
        std::string origin;
        int result;
        const char *text;
    } cases[] = {
        {"not a number", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nx", -1,
         "Unable to parse response header."},
        {"negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", -1,
         "Unable to parse response header."},
        {"conflicting", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         -1, "Unable to parse response header."},
        {"beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nx", -1,
         "Unable to parse response header."},
        {"chunked not last",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", -1,
         "Unable to parse response header."},
        {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", -1,
         nullptr},
        {"chunk size beyond 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx", -1,
         nullptr},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", -1,
         "Unable to parse response header."},
        {"status code not a number", "HTTP/1.1 abc OK\r\n\r\n", -2, "Invalid status-line."},
        {"status code beyond 599", "HTTP/1.1 600 Odd\r\n\r\n", -2, "Invalid status-line."},
        {"status code of four digits", "HTTP/1.1 2000 Odd\r\n\r\n", -2, "Invalid status-line."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.get();
        t.origin_sends(c.origin);
        t.origin_closes();
        EXPECT_EQ(t.run(), c.result);
        EXPECT_EQ(t.s->status, 502);
        if (c.text != nullptr) {
            EXPECT_STREQ(t.s->status_text != nullptr ? t.s->status_text : "", c.text);
        }
        EXPECT_EQ(t.client_got(), "") << "nothing of the answer went out";
    }
}

TEST_F(ResponseTest, AnswerWithoutStatusLineIsRefusedWhenSimpleResponsesAreOff)
{
    load_config("AllowSimpleResponse no\n");
    Session t;
    t.get();
    t.origin_sends("not http!");
    t.origin_closes();
    EXPECT_EQ(t.run(), -2);
    EXPECT_EQ(t.s->status, 502);
    EXPECT_STREQ(t.s->status_text, "Invalid status-line.");
    EXPECT_EQ(t.client_got(), "");
}

TEST_F(ResponseTest, HeadOf65535BytesIsTakenAndOneMoreGives413)
{
    for (size_t size : {(size_t)65535, (size_t)65536}) {
        SCOPED_TRACE(size);
        /* The length stays the last field, where the proxy writes it. */
        std::string start = "HTTP/1.1 200 OK\r\nX-Fill: ";
        std::string end = "\r\nContent-Length: 0\r\n\r\n";
        std::string head = start + std::string(size - start.size() - end.size(), 'f') + end;
        ASSERT_EQ(head.size(), size);
        Session t;
        t.get();
        t.origin_sends(head);
        int r = t.run();
        if (size == 65535) {
            EXPECT_GT(r, 0);
            EXPECT_EQ(t.client_got(), head);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(t.s->status, 413);
            EXPECT_EQ(t.client_got(), "");
        }
    }
}

TEST_F(ResponseTest, DataNobodyAskedForDropsTheOriginConnection)
{
    const struct {
        const char *name;
        std::string origin;
        bool expected;
        std::string client;
    } cases[] = {
        {"no request outstanding", HEAD_200_CL5 + "hello", false, ""},
        {"a few bytes while idle", "XY", false, ""},
        {"blank lines while idle", "\r\n", false, ""},
        {"bytes beyond the length", HEAD_200_CL5 + "helloEXTRA", true, HEAD_200_CL5 + "hello"},
        {"a second answer behind a bodiless one",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + HEAD_200_CL5 + "hello", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.get();
        t.s->origin.response_expected = c.expected;
        t.origin_sends(c.origin);
        /* Never taken for the next request's answer: the connection is dropped, and the
         * client's session goes on. */
        EXPECT_GT(t.run(), 0);
        EXPECT_EQ(t.s->origin.connected, 0);
        bool closed = false;
        EXPECT_EQ(t.client_got(&closed), c.client);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(contains(logged(), "INFO excess data received from server, closing connection"));
    }
}

TEST_F(ResponseTest, OriginClosingAnIdleConnectionKeepsTheClient)
{
    Session t;
    t.get();
    t.origin_sends(HEAD_200_CL5 + "hello");
    ASSERT_GT(t.run(), 0);
    EXPECT_EQ(t.client_got(), HEAD_200_CL5 + "hello");
    t.origin_closes();
    EXPECT_GT(t.turn(), 0);
    EXPECT_EQ(t.s->origin.connected, 0) << "the next request connects anew";
    bool closed = false;
    EXPECT_EQ(t.client_got(&closed), "");
    EXPECT_FALSE(closed);
}

TEST_F(ResponseTest, OriginClosingBeforeAnsweringIsABadGateway)
{
    Session t;
    t.get();
    t.origin_closes();
    EXPECT_EQ(t.run(), -1) << "the session thread sends the error page";
    EXPECT_EQ(t.s->status, 502);
    EXPECT_EQ(t.client_got(), "");
}

TEST_F(ResponseTest, KeptConnectionServesTwoAnswersInTurn)
{
    Session t;
    for (const char *body : {"first", "other"}) {
        t.get(std::string("http://example.com/") + body);
        t.origin_sends(HEAD_200_CL5 + body);
        EXPECT_GT(t.run(), 0);
        EXPECT_EQ(t.client_got(), HEAD_200_CL5 + body);
    }
    std::vector<std::string> lines = logged();
    EXPECT_TRUE(contains(lines, "INFO request from 127.0.0.1 : http://example.com/first ;  "
                                "response from 127.0.0.1 : HTTP/1.1 200 OK"));
    EXPECT_TRUE(contains(lines, "INFO request from 127.0.0.1 : http://example.com/other ;  "
                                "response from 127.0.0.1 : HTTP/1.1 200 OK"));
}

TEST_F(ResponseTest, SendBackRechunksTowardsTheClient)
{
    const struct {
        const char *name;
        std::string body;
        std::string client;
    } cases[] = {
        {"bytes", "hello", HEAD_200_CL5 + "5\r\nhello\r\n0\r\n\r\n"},
        {"empty", "", HEAD_200_CL5 + "0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.get();
        HttpExchange *ex = t.s->exchange;
        ASSERT_GE(http_head_set(ex->response_head, HEAD_200_CL5.data(), HEAD_200_CL5.size()), 0);
        ASSERT_GE(body_store_set(ex->response_body, c.body.data(), c.body.size(), 0), 0);
        t.s->client.framing = HTTP_CLIENT_FRAMING_CHUNKED;
        EXPECT_EQ(sendBack(t.s), 0);
        EXPECT_EQ(t.client_got(), c.client);
    }
}

TEST_F(ResponseTest, ReframeTowardsAChunkedClientReplacesTheLength)
{
    Session t;
    t.get();
    t.origin_sends(HEAD_200_CL5);
    ASSERT_GT(t.turn(), 0);
    t.s->client.framing = HTTP_CLIENT_FRAMING_CHUNKED;
    ASSERT_EQ(http_response_reframe(t.s), 0);
    HttpHead *head = t.s->exchange->response_head;
    EXPECT_EQ(std::string(head->text, head->text_len),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
}

/* A scanning service that answers every scan with an error. */
class ScanErrorTest : public SessionTest {
protected:
    std::string scanner_script() override { return "scan *\n  send 350 scan engine failure\nend\n"; }
};

TEST_F(ScanErrorTest, FailedScanGives500AndNothingOfTheAnswer)
{
    Session t;
    t.get();
    t.origin_sends("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    t.origin_closes();
    EXPECT_EQ(t.run(), -1);
    EXPECT_EQ(t.s->status, 500);
    EXPECT_STREQ(t.s->status_text, "Error while scanning response.");
    EXPECT_EQ(t.s->client.framing, HTTP_CLIENT_FRAMING_UNDECIDED) << "the error page goes out whole";
    EXPECT_EQ(t.client_got(), "");
    EXPECT_TRUE(contains(logged(), "ERROR failed to scan HTTP response body"));
}

} // namespace
