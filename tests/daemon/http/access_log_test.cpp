/* Tests of the access lines: their fields, levels, one line per finding, and URLs without passwords. */
#include "tests/daemon/http_session_harness.h"

#include "daemon/http/access_log.h"
#include "scanner/morvex_scan.h"
#include "scanner/scan_context.h"

using http_test::Session;
using http_test::SessionTest;

namespace {

/* A scan result with the given alert lines and flags; freed by the caller. */
struct Result {
    ScanResult *r = morvex_result_new();
    ~Result() { morvex_result_free(&r); }
};

class AccessLogTest : public SessionTest {};

TEST_F(AccessLogTest, WritesTheFieldsAtTheirLevels)
{
    Result two;
    ksutil_strlist_append(&two.r->alerts, "/tmp/f <<< Eicar-Test-Signature ; virus ; test");
    ksutil_strlist_append(&two.r->alerts, "/tmp/f <<< Other ; virus ; more");
    Result encrypted;
    encrypted.r->encrypted = 1;
    Result matched;
    matched.r->matched = 1;
    Result clean;

    const std::string req = "request from 10.0.0.1 : http://h/x";
    const std::string resp = " ;  response from origin.test : HTTP/1.1 404 Not Found";
    const struct {
        const char *name;
        const char *xff;
        ScanResult *scan;
        int blocked;
        int per_result;
        int request_only;
        std::vector<std::string> lines;
    } cases[] = {
        {"request only", nullptr, nullptr, 0, 0, 1, {"INFO " + req}},
        {"forwarded for", "192.0.2.7", nullptr, 0, 0, 1,
         {"INFO request from 10.0.0.1 (forwarded for 192.0.2.7) : http://h/x"}},
        {"with response (two blanks after the semicolon)", nullptr, nullptr, 0, 0, 0,
         {"INFO " + req + resp}},
        {"one line per finding, blocked", nullptr, two.r, 1, 1, 0,
         {"ALERT " + req + resp +
              " ; scan result : /tmp/f <<< Eicar-Test-Signature ; virus ; test ; file blocked",
          "ALERT " + req + resp + " ; scan result : /tmp/f <<< Other ; virus ; more ; file blocked"}},
        {"summary of a passed object", nullptr, encrypted.r, 0, 1, 0,
         {"INFO " + req + resp + " ; scan result : encrypted archive"}},
        {"summary of a blocked object", nullptr, matched.r, 1, 1, 0,
         {"ALERT " + req + resp + " ; scan result : blacklisted file extension ; file blocked"}},
        {"blocked request body", nullptr, clean.r, 1, 1, 1,
         {"ALERT " + req + " ; scan result : ok ; file blocked"}},
    };
    logged();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AccessLineInput in = {};
        in.client_address = "10.0.0.1";
        in.forwarded_for = c.xff;
        in.url_text = "http://h/x";
        in.request_line = "GET http://h/x HTTP/1.1";
        in.origin_address = "origin.test";
        in.status_text = "HTTP/1.1 404 Not Found";
        in.scan = c.scan;
        in.blocked = c.blocked;
        EXPECT_EQ(access_log_write(&in, c.per_result, c.request_only), 0);
        EXPECT_EQ(logged(), c.lines);
    }
}

TEST_F(AccessLogTest, SessionLinesNeverShowAPassword)
{
    const struct {
        const char *name;
        const char *request;
        int request_only;
        const char *line;
    } cases[] = {
        {"absolute URL with credentials",
         "GET http://user:secret@example.com/a?b=1 HTTP/1.1\r\n\r\n", 0,
         "INFO request from 127.0.0.1 : http://user@example.com/a?b=1 ;  response from "
         "127.0.0.1 : "},
        {"CONNECT answered by the proxy", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 1,
         "INFO request from 127.0.0.1 : example.com:443"},
        {"path with Host header", "GET /p HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", 1,
         "INFO request from 127.0.0.1 : http://example.com:8080/p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.request(c.request);
        logged();
        EXPECT_EQ(http_log_access(t.s, 0, c.request_only), 0);
        std::vector<std::string> lines = logged();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    }
}

TEST_F(AccessLogTest, StatusTextIsTheResponseStatusLine)
{
    Session t;
    t.get();
    char *none = http_access_status_text(t.s);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
    free(none);
    t.origin_sends("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    const HttpStartLine *kept = nullptr;
    /* One turn completes the answer; the parsed line stays until the next answer. */
    ASSERT_GT(t.turn(), 0);
    kept = t.s->exchange->response_line;
    ASSERT_NE(kept, nullptr);
    char *text = http_access_status_text(t.s);
    EXPECT_STREQ(text, "HTTP/1.1 404 Not Found");
    free(text);
}

} // namespace
