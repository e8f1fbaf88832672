/* Tests of the template values taken from a real HTTP proxy session (client and origin on loopback, the scanning-service stand-in for the versions). */
#include "tests/daemon/http_session_harness.h"

#include "daemon/pages/template.h"
#include "daemon/http/template_http.h"
#include "scanner/morvex_scan.h"
#include "scanner/scan_context.h"

using http_test::Session;
using http_test::SessionTest;

namespace {

class TemplateHttpTest : public SessionTest {};

std::string text_of(const char *s)
{
    return s != nullptr ? s : "<null>";
}

void set_response(Session &s, const std::string &head)
{
    HttpExchange *ex = s.s->exchange;
    ASSERT_GE(http_head_set(ex->response_head, head.data(), head.size()), 0);
    http_start_line_free(ex->response_line);
    ex->response_line = http_start_line_parse(ex->response_head);
}

TEST_F(TemplateHttpTest, FactsComeFromTheSession)
{
    Session s;
    s.request("GET http://user:secret@example.com:8080/dl/setup.exe?v=1 HTTP/1.1\r\n"
              "Host: example.com\r\nX-Forwarded-For: 192.0.2.9, 10.1.1.1\r\n\r\n");
    s.s->exchange->forwarded_for = strdup("192.0.2.9, 10.1.1.1");
    set_response(s, "HTTP/1.1 404 Not Found\r\n\r\n");
    http_session_set_status(s.s, 502, "origin down");
    s.s->scan->quarantine_file = strdup("kspl_qf_Xy12");
    ksutil_strlist_append(&s.s->scan->result->alerts,
                          "/tmp/kspl_a <<< Eicar-Test-Signature ; virus ; Eicar test file");

    TemplateFacts f = {};
    ASSERT_EQ(tpl_http_facts(s.s, &f), 0);
    EXPECT_EQ(f.versions_ok, 1);
    EXPECT_EQ(std::vector<int>(f.engine, f.engine + 4), (std::vector<int>{8, 3, 64, 2}));
    EXPECT_EQ(std::vector<int>(f.signatures, f.signatures + 4),
              (std::vector<int>{8, 19, 3, 114}));
    EXPECT_EQ(text_of(f.requested_url), "http://user@example.com:8080/dl/setup.exe?v=1");
    EXPECT_EQ(text_of(f.requested_file), "setup.exe");
    EXPECT_EQ(text_of(f.requested_host), "example.com");
    EXPECT_EQ(text_of(f.method), "GET");
    EXPECT_EQ(f.response_status, 404);
    EXPECT_EQ(text_of(f.client_ip), "127.0.0.1");
    EXPECT_EQ(text_of(f.server_ip), "127.0.0.1");
    EXPECT_EQ(text_of(f.forwarded_for), "192.0.2.9, 10.1.1.1");
    EXPECT_EQ(f.via_parent, 0);
    EXPECT_EQ(text_of(f.quarantine_file), "kspl_qf_Xy12");
    EXPECT_EQ(f.status, 502);
    EXPECT_EQ(text_of(f.status_text), "origin down");
    /* The scanned file's path on the server is never shown: the URL names the object. */
    EXPECT_EQ(text_of(f.alert), "http://user@example.com:8080/dl/setup.exe?v=1 <<< "
                                "Eicar-Test-Signature ; virus ; Eicar test file");

    /* What the alert mail makes of them. */
    char *tpl = tpl_get(TPL_ALERT_MAIL);
    TemplateVar *table = tpl_table_copy(tpl_vars_alert);
    tpl_table_set(table, TPL_VAR_DATA_DIRECTION, "response");
    char *mail = tpl_expand(tpl, table, tpl_mail_var, &f, TPL_TEXT);
    ASSERT_NE(mail, nullptr);
    std::string text = mail;
    EXPECT_NE(text.find("Requested URL:   http://user@example.com:8080/dl/setup.exe?v=1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Client address:  192.0.2.9\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Server address:  127.0.0.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Engine version:  8.3.64.2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    free(mail);
    free(table);
    free(tpl);

    /* A directly fetched ftp:// URL has no response status; the parent proxy is named by
     * the requested host. */
    s.s->ftp.request = 1;
    s.s->network_mode = 1;
    ASSERT_EQ(tpl_http_facts(s.s, &f), 0);
    EXPECT_EQ(f.response_status, -1);
    EXPECT_EQ(f.via_parent, 1);
    tpl_facts_clear(&f);
}

TEST_F(TemplateHttpTest, ConnectTargetLosesItsPassword)
{
    Session s;
    s.request("CONNECT user:secret@example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n");
    TemplateFacts f = {};
    ASSERT_EQ(tpl_http_facts(s.s, &f), 0);
    EXPECT_EQ(text_of(f.requested_url), "user@example.com:443");
    EXPECT_EQ(text_of(f.method), "CONNECT");
    EXPECT_EQ(f.response_status, -1);
    EXPECT_EQ(text_of(f.quarantine_file), "<null>");
    EXPECT_EQ(text_of(f.alert), "<null>");
    tpl_facts_clear(&f);
}

} // namespace
