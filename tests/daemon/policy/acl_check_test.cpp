/* Access-rule check: what each ACL type matches, the request and reply phases, set overrides kept to one request, and checks without rules. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/http_message.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"
#include "daemon/policy/acl.h"
#include "tests/daemon/option_fixture.h"

namespace {

// Fixture for tests that read access rules from files written for the test. The rules can be used
// in two ways: model_of hands back a model that is not put in force, for asking single
// definitions, while load_rules puts a file in force for the whole process, which is where
// acl_check finds them.
class AclCheckTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }

    void TearDown() override
    {
        // The rules in force outlive a test body, so they are dropped here. Otherwise the next
        // test would start with them, and the test without rules would no longer run without any.
        acl_file_unload();
        OptionTest::TearDown();
    }

    // Reads text into a model of its own without touching the rules in force. EXPECT_EQ does not
    // stop the test, so after a failed read the caller still gets a pointer back and has to check
    // it for null. Definitions found in the model are to be used while the model is alive.
    std::unique_ptr<AclModel> model_of(const std::string &text)
    {
        std::unique_ptr<AclModel> model;
        std::string path = write("acl.conf", text);
        EXPECT_EQ(acl_file_read(path.c_str(), &model), 0) << text;
        return model;
    }

    // Puts the rules in force for acl_check. A failed ASSERT_EQ returns from this helper but not
    // from the test that called it, so the checks that follow would then run against whatever
    // rules were there before.
    void load_rules(const std::string &text)
    {
        std::string path = write("rules.conf", text);
        ASSERT_EQ(acl_file_load(path.c_str()), 0);
    }
};

/* A parsed request or response head with the URL of a request. */
struct Head {
    HttpHead *head = nullptr;
    HttpStartLine *line = nullptr;
    // Stays null for a response, as the constructor parses a URL for requests alone.
    UrlRecord *url = nullptr;

    // Builds the three records in the order they depend on each other: the start line is parsed
    // from the head, and the URL from the start line.
    Head(const std::string &text, int kind)
    {
        head = http_head_new(kind);
        http_head_set(head, text.data(), text.size());
        // The whole text is given in one piece, so the head is marked complete by hand before its
        // start line is parsed.
        head->complete = 1;
        line = http_start_line_parse(head);
        if (kind == HTTP_HEAD_REQUEST)
            url = http_url_parse(line);
    }
    // Frees in the reverse order of creation, so that no record goes away before the one that was
    // parsed from it.
    ~Head()
    {
        url_free(url);
        http_start_line_free(line);
        http_head_free(head);
    }
};

// Ties a parsed request to the argument acl_check takes. The acl member borrows the URL and start
// line owned by head, so a Request must live as long as its checks. The response line starts out
// null, and a test sets it before the reply phase when there is a response.
struct Request {
    Head head;
    AclRequest acl = {};
    explicit Request(const std::string &text, const char *client = "10.1.2.3")
        : head(text, HTTP_HEAD_REQUEST)
    {
        acl.url = head.url;
        acl.client_address = client;
        acl.request_line = head.line;
    }
};

// Asks acl_definition_matches directly, so neither rules, phases nor a view play a part. A wrong
// result here points at a type's own matching rather than at the way rules combine definitions.
TEST_F(AclCheckTest, WhatEachTypeMatches)
{
    // Some definitions look alike on purpose. In "glued", -iFoo is no flag but the pattern itself,
    // so it matches "x-iFoo" and not "foo". In "ff", -i stands as a word of its own and makes the
    // pattern ignore case, while "ffcase" without it refuses "firefox".
    std::unique_ptr<AclModel> model = model_of(
        "acl ff browser -i firefox\n"
        "acl ffcase browser Firefox\n"
        "acl glued browser -iFoo\n"
        "acl net src 10.0.0.0/8 192.168.1.5\n"
        "acl ports port 80 8000-8080\n"
        "acl dom dstdomain .Example.COM exact.test\n"
        "acl domrx dstdomain_regexp ^www\\.\n"
        "acl uri dsturi http://HOST.test/Path\n"
        "acl urirx dsturi_regexp /cgi-bin/\n"
        "acl req req_mime_type ^multipart/\n"
        "acl rep rep_mime_type -i ^image/\n"
        "acl ka set KeepaliveInterval 5\n");
    ASSERT_NE(model, nullptr);
    struct Case {
        const char *acl;
        const char *field; /* "ua", "address", "port", "host", "url", "req", "rep" */
        const char *value; /* NULL: missing */
        // Compared as an exact number, so a match has to return 1 and not just some value other
        // than 0.
        int match;
    };
    // A leading dot in dstdomain covers names below the domain at any depth but not the domain
    // itself: .Example.COM takes a.b.example.com and refuses both example.com and badexample.com.
    // Without the dot the name must be equal. For dsturi the letter case of the host is ignored
    // and that of the path counts, so HOST.test/Path matches host.test/Path but not
    // host.test/path. A set ACL and "all" match whatever the subject holds.
    const Case cases[] = {
        {"ff", "ua", "Mozilla/5.0 FIREFOX/1", 1},   {"ff", "ua", "curl/8", 0},
        {"ff", "ua", nullptr, 0},                   {"ffcase", "ua", "firefox", 0},
        {"ffcase", "ua", "x Firefox y", 1},             {"glued", "ua", "x-iFoo", 1},
        {"glued", "ua", "foo", 0},                  {"net", "address", "10.200.0.1", 1},
        {"net", "address", "192.168.1.5", 1},       {"net", "address", "192.168.1.6", 0},
        {"net", "address", nullptr, 0},             {"ports", "port", "8080", 1},
        {"ports", "port", "80", 1},                 {"ports", "port", "443", 0},
        {"dom", "host", "www.example.com", 1},      {"dom", "host", "a.b.example.com", 1},
        {"dom", "host", "example.com", 0},          {"dom", "host", "badexample.com", 0},
        {"dom", "host", "exact.test", 1},           {"dom", "host", "sub.exact.test", 0},
        {"domrx", "host", "www.x.test", 1},         {"domrx", "host", "ww.x.test", 0},
        {"uri", "url", "http://host.test/Path", 1}, {"uri", "url", "http://host.test/path", 0},
        {"urirx", "url", "http://h/cgi-bin/x", 1},  {"urirx", "url", "http://h/cgi/x", 0},
        {"req", "req", "multipart/form-data", 1},   {"req", "req", nullptr, 0},
        {"rep", "rep", "IMAGE/png", 1},             {"rep", "rep", "text/plain", 0},
        {"rep", "rep", nullptr, 0},                 {"ka", "host", "any.test", 1},
        {"all", "host", "any.test", 1},
    };
    for (const Case &c : cases) {
        // Each case starts from a new subject whose defaults match none of the address, port, name
        // or URL definitions above; port 1, for example, lies outside 80 and 8000-8080. A match
        // must therefore come from the one field the case fills in.
        AclSubject s;
        s.host = "default.test";
        s.url_text = "http://default.test/";
        s.port = 1;
        std::string f = c.field;
        // A null value leaves the list empty, which stands for a missing header. Null may be used
        // for ua, req, rep and address; the host, url and port branches use the value unchecked.
        if (f == "ua" && c.value != nullptr)
            s.user_agents.push_back(c.value);
        else if (f == "req" && c.value != nullptr)
            s.request_types.push_back(c.value);
        else if (f == "rep" && c.value != nullptr)
            s.response_types.push_back(c.value);
        else if (f == "host")
            s.host = c.value;
        else if (f == "url")
            s.url_text = c.value;
        else if (f == "port")
            s.port = std::stoi(c.value);
        else if (f == "address" && c.value != nullptr) {
            // The address counts as known once this is set. The "net" case with a null value
            // leaves it unset and expects no match.
            s.have_address = 1;
            unsigned a, b, cc, d;
            ASSERT_EQ(sscanf(c.value, "%u.%u.%u.%u", &a, &b, &cc, &d), 4);
            s.address = a << 24 | b << 16 | cc << 8 | d;
        }
        // "all" is found here although the text above does not define it: the model brings it
        // along.
        const AclDefinition *acl = acl_find(model.get(), c.acl);
        ASSERT_NE(acl, nullptr) << c.acl;
        EXPECT_EQ(acl_definition_matches(acl, &s), c.match)
            << c.acl << " " << c.field << " " << (c.value ? c.value : "(none)");
    }
    /* A word file that is empty matches nothing. */
    std::string words = write("empty.words", "");
    std::unique_ptr<AclModel> empty = model_of("acl w dstdomain \"" + words + "\"\n");
    AclSubject s;
    s.host = "x.test";
    EXPECT_EQ(acl_definition_matches(acl_find(empty.get(), "w"), &s), 0);
}

// Follows acl_state through the phases. After the request rules it is 1 while the reply rules are
// still due, as for allow and scan, and 2 when the outcome is final, as for deny and tunnel. A
// finished reply check also leaves 2.
TEST_F(AclCheckTest, RequestAndReplyPhases)
{
    // A rule applies when all the ACLs it names match, so "deny agentx form" needs both the agent
    // and the upload type. A request that no rule matches is allowed.
    load_rules("acl img rep_mime_type ^image/\n"
               "acl bad dstdomain .blocked.test\n"
               "acl tun dstdomain tunnel.test\n"
               "acl skip dsturi http://scan.test/\n"
               "acl ka set RefreshInterval 30\n"
               "acl kapath dsturi_regexp /refresh$\n"
               "acl curl browser ^curl\n"
               "acl agentx browser ^agent-x\n"
               "acl form req_mime_type ^multipart/\n"
               "http_access deny bad\n"
               "http_access tunnel tun\n"
               "http_access scan skip\n"
               "http_access allow ka kapath\n"
               "http_access deny curl\n"
               "http_reply_access deny img\n"
               "http_reply_access deny agentx form\n");
    const struct {
        const char *request;
        int access;
        int state;
    } requests[] = {
        {"GET http://WWW.Blocked.TEST/ HTTP/1.1\r\n\r\n", HTTP_ACCESS_DENY, 2},
        {"GET http://blocked.test/ HTTP/1.1\r\n\r\n", HTTP_ACCESS_ALLOW, 1},
        {"GET http://TUNNEL.test/ HTTP/1.1\r\n\r\n", HTTP_ACCESS_TUNNEL, 2},
        {"GET http://Scan.Test/ HTTP/1.1\r\n\r\n", HTTP_ACCESS_SCAN, 1},
        {"GET http://a.test/ HTTP/1.1\r\nUser-Agent: curl/8\r\n\r\n", HTTP_ACCESS_DENY, 2},
        {"GET http://a.test/ HTTP/1.1\r\nUser-Agent: Mozilla\r\n\r\n", HTTP_ACCESS_ALLOW, 1},
        {"CONNECT a.test:443 HTTP/1.1\r\n\r\n", HTTP_ACCESS_ALLOW, 1},
    };
    for (const auto &r : requests) {
        Request req(r.request);
        // A new view and a zeroed policy for each request, so that neither the state nor the
        // access of one row can carry over into the next.
        PolicyView *view = policy_view_new();
        RequestPolicy policy = {};
        policy.view = view;
        EXPECT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &req.acl), 0) << r.request;
        EXPECT_EQ(policy.access, r.access) << r.request;
        EXPECT_EQ(policy.acl_state, r.state) << r.request;
        policy_view_free(view);
    }

    /* Reply rules: an interim 100 Continue keeps the phase, the final answer is checked. */
    Request req("GET http://a.test/img HTTP/1.1\r\n\r\n");
    PolicyView *view = policy_view_new();
    RequestPolicy policy = {};
    policy.view = view;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &req.acl), 0);
    Head interim("HTTP/1.1 100 continue\r\n\r\n", HTTP_HEAD_RESPONSE);
    req.acl.response_line = interim.line;
    // The state must still be 1 after this call. If the interim head ended the phase, the image
    // that follows under the same policy would pass unchecked.
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &req.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_ALLOW);
    EXPECT_EQ(policy.acl_state, 1);
    Head image("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", HTTP_HEAD_RESPONSE);
    req.acl.response_line = image.line;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &req.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_DENY);
    EXPECT_EQ(policy.acl_state, 2);
    /* Nothing further is evaluated for the request. */
    policy.access = HTTP_ACCESS_ALLOW;
    // The access was put back to allow by hand, and the image head is still in place. If the rules
    // ran again they would deny once more, so an unchanged allow proves that state 2 stops the
    // evaluation.
    EXPECT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &req.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_ALLOW);
    policy_view_free(view);

    /* The reply rules see the request's header values after its head was cleared. */
    Request posted("POST http://a.test/up HTTP/1.1\r\nUser-Agent: agent-x/1\r\n"
                   "Content-Type: multipart/form-data\r\n\r\n");
    view = policy_view_new();
    policy = {};
    policy.view = view;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &posted.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_ALLOW);
    // Both ACLs of the last rule look at request headers, and the response is plain text. The
    // denial below can therefore come only from values kept during the request check, which has to
    // run before the head is cleared.
    http_head_clear(posted.head.head);
    Head text("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", HTTP_HEAD_RESPONSE);
    posted.acl.response_line = text.line;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &posted.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_DENY);
    policy_view_free(view);

    /* An ftp:// request meets the reply rules right after its request rules, without a
     * response head. */
    Request ftp("GET ftp://a.test/pub/file.png HTTP/1.1\r\n\r\n");
    view = policy_view_new();
    policy = {};
    policy.view = view;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &ftp.acl), 0);
    EXPECT_EQ(policy.acl_state, 1);
    // The response line is null here, yet the phase ends with state 2, unlike after the interim
    // head. The path ends in .png, but there is no Content-Type to match, so the image rule does
    // not apply.
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &ftp.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_ALLOW);
    EXPECT_EQ(policy.acl_state, 2);
    policy_view_free(view);

    /* Without a view the check fails and denies. */
    Request plain("GET http://a.test/ HTTP/1.1\r\n\r\n");
    policy = {};
    // The policy was zeroed and not given a view, so the call returns -1. The access is set to
    // deny all the same, which keeps a caller that reads just the access from letting the request
    // through.
    EXPECT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &plain.acl), -1);
    EXPECT_EQ(policy.access, HTTP_ACCESS_DENY);
    EXPECT_TRUE(contains(logged(), "error while evaluating access control list"));
}

/* A head may carry Content-Type more than once and the next hop may go by any of the
 * values (a browser takes the last): the type rules see every one. */
TEST_F(AclCheckTest, TypeRulesSeeEveryContentTypeField)
{
    load_rules("acl img rep_mime_type -i ^image/\n"
               "acl form req_mime_type ^multipart/\n"
               "http_access deny form\n"
               "http_reply_access deny img\n");
    // A comma separates types within one field, so "text/plain, image/png" is denied, but a comma
    // inside a quoted parameter does not. Field names are compared whole and without regard to
    // case: content-type counts and X-Content-Type does not.
    const struct {
        const char *request_fields;
        const char *response_fields;
        int request_access; /* after the request rules */
        int reply_access;   /* after the reply rules (when the request passed) */
    } cases[] = {
        {"", "Content-Type: text/plain\r\n", HTTP_ACCESS_ALLOW, HTTP_ACCESS_ALLOW},
        {"", "Content-Type: text/plain\r\nContent-Type: image/png\r\n", HTTP_ACCESS_ALLOW,
         HTTP_ACCESS_DENY},
        {"", "Content-Type: text/plain\r\nX-A: 1\r\ncontent-type:IMAGE/gif \r\n",
         HTTP_ACCESS_ALLOW, HTTP_ACCESS_DENY},
        {"", "X-Content-Type: image/png\r\n", HTTP_ACCESS_ALLOW, HTTP_ACCESS_ALLOW},
        {"", "Content-Type: text/plain, image/png\r\n", HTTP_ACCESS_ALLOW, HTTP_ACCESS_DENY},
        {"", "Content-Type: text/plain; x=\"a, image/png\"\r\n", HTTP_ACCESS_ALLOW,
         HTTP_ACCESS_ALLOW},
        {"Content-Type: text/plain\r\nContent-Type: multipart/form-data\r\n", "",
         HTTP_ACCESS_DENY, HTTP_ACCESS_DENY},
        {"Content-Type: text/plain\r\n", "", HTTP_ACCESS_ALLOW, HTTP_ACCESS_ALLOW},
    };
    for (const auto &c : cases) {
        // The table's fields carry their own line ends, so the "\r\n" added here is the empty line
        // that closes the head, even when there are no fields.
        std::string request = std::string("POST http://a.test/up HTTP/1.1\r\n") +
                              c.request_fields + "\r\n";
        std::string response = std::string("HTTP/1.1 200 OK\r\n") + c.response_fields + "\r\n";
        Request req(request);
        PolicyView *view = policy_view_new();
        RequestPolicy policy = {};
        policy.view = view;
        ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &req.acl), 0) << request;
        EXPECT_EQ(policy.access, c.request_access) << request;
        Head answer(response, HTTP_HEAD_RESPONSE);
        req.acl.response_line = answer.line;
        // Also called when the request was denied. That row has no response type to match, so its
        // expected deny is the one from the request rules, left standing by the reply check.
        ASSERT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &req.acl), 0) << response;
        EXPECT_EQ(policy.access, c.reply_access) << request << response;
        policy_view_free(view);
    }
}

// With no http_access rule the request phase has nothing to evaluate, but it must still keep the
// User-Agent. Skipping that work for lack of request rules would lose the header once the head is
// cleared, and the reply rule would not match.
TEST_F(AclCheckTest, ReplyRulesAloneStillSeeTheRequestHeaders)
{
    load_rules("acl agentx browser ^agent-x\nhttp_reply_access deny agentx\n");
    Request req("GET http://a.test/ HTTP/1.1\r\nUser-Agent: agent-x/2\r\n\r\n");
    PolicyView *view = policy_view_new();
    RequestPolicy policy = {};
    policy.view = view;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &req.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_ALLOW);
    http_head_clear(req.head.head);
    Head ok("HTTP/1.1 200 OK\r\n\r\n", HTTP_HEAD_RESPONSE);
    req.acl.response_line = ok.line;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REPLY, &req.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_DENY);
    policy_view_free(view);
}

TEST_F(AclCheckTest, SetOverridesLastForOneRequest)
{
    // Gives the global reserve a value different from the 4000 in the rule, so that the two views
    // can be told apart below.
    load("ReserveDataSize 100000\n");
    // The set ACLs match any request, and kapath, named last, decides. For /other the sets before
    // it match too, but their values must not be applied because the rule as a whole fails.
    load_rules("acl ka set RefreshInterval 30\n"
               "acl mode set KeepAliveMode header\n"
               "acl first set KeepaliveInterval 7\n"
               "acl second set KeepaliveInterval 9\n"
               "acl r set ReserveDataSize 4000\n"
               "acl t set TrickleDataSize 2000\n"
               "acl kapath dsturi_regexp /refresh$\n"
               "http_access allow ka mode first second r t kapath\n");
    Request matching("GET http://a.test/refresh HTTP/1.1\r\n\r\n");
    Request other("GET http://a.test/other HTTP/1.1\r\n\r\n");
    PolicyView *view = policy_view_new();
    PolicyView *other_view = policy_view_new();
    RequestPolicy policy = {};
    policy.view = view;
    RequestPolicy other_policy = {};
    other_policy.view = other_view;
    // Both requests are checked before a value is read, so an override that leaked from the first
    // view into the second or into the global options would show.
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &matching.acl), 0);
    ASSERT_EQ(acl_check(&other_policy, HTTP_ACL_REQUEST, &other.acl), 0);

    EXPECT_EQ(config_get_number(CONFIG_REFRESH_INTERVAL, view), 30);
    /* Of two set ACLs for one option the one named first takes effect. */
    EXPECT_EQ(config_get_number(CONFIG_KEEPALIVE_INTERVAL, view), 7);
    EXPECT_EQ(config_get_number(CONFIG_RESERVE_DATA_SIZE, view), 4000);
    EXPECT_EQ(config_get_number(CONFIG_TRICKLE_DATA_SIZE, view), 2000);
    EXPECT_EQ(config_text(CONFIG_KEEPALIVE_MODE, view), "header");

    // The view of the other request falls back to the global values. The 30 on the next line is
    // the KeepaliveInterval without an override, not the 30 that the rule sets for
    // RefreshInterval.
    EXPECT_EQ(config_get_number(CONFIG_REFRESH_INTERVAL, other_view), 0);
    EXPECT_EQ(config_get_number(CONFIG_KEEPALIVE_INTERVAL, other_view), 30);
    EXPECT_EQ(config_get_number(CONFIG_RESERVE_DATA_SIZE, other_view), 100000);
    // A null view asks for the global value, which the override must have left alone.
    EXPECT_EQ(config_get_number(CONFIG_REFRESH_INTERVAL, nullptr), 0);
    policy_view_free(view);
    policy_view_free(other_view);
}

TEST_F(AclCheckTest, WithoutRulesEverythingIsAllowedAndNothingOverridden)
{
    Request req("GET http://a.test/ HTTP/1.1\r\n\r\n");
    PolicyView *view = policy_view_new();
    RequestPolicy policy = {};
    policy.view = view;
    // Starts from deny, so the allow expected below must have been written by the check itself.
    policy.access = HTTP_ACCESS_DENY;
    ASSERT_EQ(acl_check(&policy, HTTP_ACL_REQUEST, &req.acl), 0);
    EXPECT_EQ(policy.access, HTTP_ACCESS_ALLOW);
    EXPECT_TRUE(contains(logged(), "session allowed by access control list"));
    int64_t seconds = 30;
    // The call returns 1, yet the read after it gives 0 and not 30: while no rules are loaded, a
    // view does not change the value that is read.
    EXPECT_EQ(config_set_for_policy(CONFIG_REFRESH_INTERVAL, &seconds, view), 1);
    EXPECT_EQ(config_get_number(CONFIG_REFRESH_INTERVAL, view), 0);
    policy_view_free(view);
}

} // namespace
