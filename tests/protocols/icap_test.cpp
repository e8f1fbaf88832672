/* Tests of the ICAP server's message layer and request step: the Encapsulated header, the
 * response head, answers that never depend on how the bytes arrive, and the URL-block
 * answer with an injected URL-filter decision. */
#include "tests/daemon/option_fixture.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/policy/urlfilter.h"
#include "protocols/icap/icap.h"

namespace {

/* ---- message layer ---- */

TEST(IcapVocabulary, PhrasesMethodsAndEntities)
{
    EXPECT_STREQ(icap_status_phrase(418), "Bad Composition");
    EXPECT_STREQ(icap_status_phrase(503), "Service Overloaded");
    EXPECT_STREQ(icap_status_phrase(403), "Forbidden"); /* the HTTP phrase */
    EXPECT_EQ(icap_method_id("reqmod"), (uint32_t)ICAP_METHOD_REQMOD);
    EXPECT_EQ(icap_method_id("PUT"), 0u);
    EXPECT_EQ(icap_method_id(nullptr), 0u);
    EXPECT_EQ(icap_entity_id("res-body"), (uint32_t)ICAP_ENTITY_RES_BODY);
    EXPECT_EQ(icap_entity_id("Res-Body"), 0u); /* names are case-sensitive */
}

class IcapMessage : public OptionTest {
protected:
    bool with_scanner() override { return false; }
};

TEST_F(IcapMessage, EncapsulatedValues)
{
    const struct {
        const char *value;
        int result;
        std::vector<std::pair<uint32_t, uint64_t>> entries;
    } cases[] = {
        {"req-hdr=0, null-body=170", 2, {{2, 0}, {6, 170}}},
        {"res-body=5, res-hdr=0", -4, {{5, 5}}},
        {"req-hdr=0, res-body=40, res-hdr=40", -4, {{2, 0}, {5, 40}}},
        {"req-body=9, null-body=9", -4, {{3, 9}}},
        {"req-hdr=0, req-hdr=0", 2, {{2, 0}, {2, 0}}},
        {"Req-Hdr=0", -2, {}},
        {"req-hdr=0,res-hdr=12 ,  res-body=40", 3, {{2, 0}, {4, 12}, {5, 40}}},
        {"req-hdr=0,, null-body=4,", 2, {{2, 0}, {6, 4}}},
        /* Items that are not name "=" number: where the parts lie would be a guess. */
        {"req-hdr=7, null-body", -5, {{2, 7}}},
        {"req-hdr=0 null-body=5", -5, {}},
        {"req-hdr=0, null-body=5x", -5, {{2, 0}}},
        {"req-hdr=-1", -5, {}},
        {"req-hdr=+1", -5, {}},
        {"req-hdr=99999999999999999999", -5, {}},
        {"req-hdr =0", -5, {}},
        {"req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, "
         "req-hdr=0", 8, {}},
        {"req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, req-hdr=0, "
         "req-hdr=0, null-body=0", -3, {}},
        {"", 0, {}},
    };
    for (const auto &c : cases) {
        IcapRequest *r = icap_request_new();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(icap_encapsulated_parse(r, c.value), c.result) << c.value;
        for (size_t i = 0; i < c.entries.size(); i++) {
            ASSERT_NE(r->entities[i], nullptr) << c.value;
            EXPECT_EQ(r->entities[i]->kind, c.entries[i].first) << c.value;
            EXPECT_EQ(r->entities[i]->offset, c.entries[i].second) << c.value;
        }
        icap_request_free(r);
    }
}

TEST_F(IcapMessage, ResponseListOffsetsAccumulate)
{
    IcapRequest *r = icap_request_new();
    ASSERT_NE(icap_entity_add(r, ICAP_ENTITY_RES_HDR, 51), nullptr);
    ASSERT_NE(icap_entity_add(r, ICAP_ENTITY_RES_BODY, 1000), nullptr);
    char v[ICAP_ENCAPSULATED_MAX];
    EXPECT_EQ(icap_encapsulated_format(r, v, sizeof v), 22);
    EXPECT_STREQ(v, "res-hdr=0, res-body=51");
    EXPECT_EQ(icap_encapsulated_format(r, v, 22), -1); /* no room for the terminator */
    icap_entities_clear(r);
    EXPECT_EQ(icap_encapsulated_format(r, v, sizeof v), -1);
    for (int i = 0; i < ICAP_ENTITY_MAX; i++)
        ASSERT_NE(icap_entity_add(r, ICAP_ENTITY_NULL_BODY, 0), nullptr);
    EXPECT_EQ(icap_entity_add(r, ICAP_ENTITY_NULL_BODY, 0), nullptr);
    icap_request_free(r);
}

/* A transaction's entity list is reused by its next request: a shorter list, parsed or
 * built, holds only its own entries. */
TEST_F(IcapMessage, ReusedEntityListHoldsOnlyTheNewEntries)
{
    IcapRequest *r = icap_request_new();
    ASSERT_NE(r, nullptr);
    char v[ICAP_ENCAPSULATED_MAX];
    ASSERT_EQ(icap_encapsulated_parse(r, "req-hdr=0, res-hdr=10, res-body=20"), 3);
    icap_request_reset(r);
    ASSERT_EQ(icap_encapsulated_parse(r, "res-hdr=0, null-body=5"), 2);
    EXPECT_EQ(r->entities[2], nullptr);
    EXPECT_GT(icap_encapsulated_format(r, v, sizeof v), 0);
    EXPECT_STREQ(v, "res-hdr=0, null-body=5");
    icap_entities_clear(r);
    ASSERT_NE(icap_entity_add(r, ICAP_ENTITY_RES_HDR, 7), nullptr);
    ASSERT_NE(icap_entity_add(r, ICAP_ENTITY_RES_BODY, 3), nullptr);
    EXPECT_EQ(r->entities[1]->length, 3u);
    EXPECT_GT(icap_encapsulated_format(r, v, sizeof v), 0);
    EXPECT_STREQ(v, "res-hdr=0, res-body=7");
    icap_request_free(r);
}

/* The answer of a listener without a free connection is built like every answer head. */
TEST_F(IcapMessage, OverloadAnswerCarriesTheIstag)
{
    char buf[512];
    int n = icap_overload_answer(buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string text(buf, static_cast<size_t>(n));
    EXPECT_EQ(text, "ICAP/1.0 503 Service Overloaded\r\nServer: Ormak-Palisar/3.2.0\r\n"
                    "ISTag: \"03020000-00000000-00000000\"\r\nEncapsulated: null-body=0\r\n"
                    "Connection: close\r\n\r\n");
    EXPECT_EQ(icap_overload_answer(buf, static_cast<size_t>(n)), -1); /* no room for the end */
}

TEST(IcapIstag, NumbersAreClampedSoTheLineKeepsItsShape)
{
    const int product[4] = {3, 2, 0, 0};
    const int engine[4] = {8, 300, 64, 2};
    const int sigs[4] = {-1, 19, 3, 114};
    char line[40];
    icap_istag_line(product, engine, sigs, line, sizeof line);
    EXPECT_STREQ(line, "ISTag: \"03020000-08FF4002-00130372\"\r\n");
}

/* Answer heads for each status: only the lines of that status, in their order. */
TEST_F(IcapMessage, ResponseHeads)
{
    load("MaxConnections 7\n");
    const struct {
        int code;
        uint32_t method;
        int close;
        std::vector<std::string> lines;
    } cases[] = {
        {100, ICAP_METHOD_RESPMOD, 1, {"ICAP/1.0 100 Continue", "Server: Ormak-Palisar/3.2.0",
                                       "ISTAG", "Encapsulated: null-body=0"}},
        {501, ICAP_METHOD_NONE, 1, {"ICAP/1.0 501 Method Not Implemented", "Server: Ormak-Palisar/3.2.0",
                                    "ISTAG", "Encapsulated: null-body=0", "Connection: close"}},
        {200, ICAP_METHOD_OPTIONS, 0, {"ICAP/1.0 200 OK", "Server: Ormak-Palisar/3.2.0", "ISTAG",
                                       "Encapsulated: null-body=0", "Methods: REQMOD, RESPMOD",
                                       "Max-Connections: 3", "X-Include: X-Client-IP, X-Server-IP"}},
        /* The service's options only in the OPTIONS answer, not in a preview's 100. */
        {100, ICAP_METHOD_OPTIONS, 0, {"ICAP/1.0 100 Continue", "Server: Ormak-Palisar/3.2.0",
                                       "ISTAG", "Encapsulated: null-body=0"}},
        {403, ICAP_METHOD_REQMOD, 0, {"ICAP/1.0 403 Forbidden", "Server: Ormak-Palisar/3.2.0",
                                      "ISTAG", "Encapsulated: null-body=0"}},
    };
    for (const auto &c : cases) {
        IcapSession *s = icap_session_new(nullptr);
        ASSERT_NE(s, nullptr);
        s->request->method = c.method;
        s->close = (uint32_t)c.close;
        icap_entity_add(s->request, ICAP_ENTITY_NULL_BODY, 0);
        ASSERT_EQ(icap_send_response_head(s, c.code), 0);
        std::string text(s->request->response_head->text, s->request->response_head->text_len);
        std::vector<std::string> got;
        size_t at = 0;
        for (size_t end; (end = text.find("\r\n", at)) != std::string::npos && end > at; at = end + 2)
            got.push_back(text.substr(at, end - at));
        EXPECT_EQ(text.substr(at), "\r\n");
        ASSERT_EQ(got.size(), c.lines.size()) << text;
        for (size_t i = 0; i < got.size(); i++) {
            if (c.lines[i] == "ISTAG")
                EXPECT_EQ(got[i].size(), 35u) << got[i];
            else
                EXPECT_EQ(got[i], c.lines[i]);
        }
        icap_session_free(s);
    }
}

/* ---- the request step over a socket pair ---- */

/* A session on one end of a socket pair; the test holds the other end. */
struct Pair {
    IcapSession *s = nullptr;
    int peer = -1;

    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Socket *sock = sock_new(0);
        sock->fd = sv[0];
        sock->connected = 1;
        sock->state = SOCK_STATE_ACCEPTED;
        snprintf(sock->address_text, sizeof sock->address_text, "127.0.0.1");
        sock_set_timeout(sock, 10000);
        s = icap_session_new(sock);
        peer = sv[1];
    }
    ~Pair()
    {
        icap_session_free(s);
        close(peer);
    }

    void send(const std::string &data)
    {
        EXPECT_EQ(::send(peer, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
    }

    /* One step per block: whole, or one byte per step. The last step's result. */
    int64_t feed(const std::string &data, bool bytewise)
    {
        int64_t rc = 1;
        if (!bytewise) {
            send(data);
            rc = icap_process_request(s);
        } else {
            for (char c : data) {
                send(std::string(1, c));
                rc = icap_process_request(s);
                if (rc <= 0)
                    break;
            }
        }
        while (rc > 0 && s->pending_len > 0)
            rc = icap_process_request(s);
        return rc;
    }

    /* Appends what the peer sends to out until done(out) holds, the peer closes, or
     * nothing arrives for wait_ms. */
    template <typename Done>
    std::string read_until(Done done, int wait_ms)
    {
        std::string out;
        char buf[65536];
        while (!done(out)) {
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                break;
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }

    /* One whole answer that ends "0\r\n\r\n" (at least min bytes): read as it comes. */
    std::string answer(size_t min)
    {
        return read_until(
            [min](const std::string &out) {
                return out.size() >= min && out.size() >= 5 &&
                       out.compare(out.size() - 5, 5, "0\r\n\r\n") == 0;
            },
            30000);
    }

    std::string received()
    {
        return read_until([](const std::string &) { return false; }, 200);
    }
};

std::string chunked(const std::string &body)
{
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", body.size());
    return (body.empty() ? std::string() : size + body + "\r\n") + "0\r\n\r\n";
}

std::string reqmod(const std::string &head, const std::string &body)
{
    return "REQMOD icap://h/x ICAP/1.0\r\nHost: h\r\nEncapsulated: req-hdr=0, req-body=" +
           std::to_string(head.size()) + "\r\n\r\n" + head + chunked(body);
}

class IcapStep : public OptionTest {};

TEST_F(IcapStep, AnswersDoNotDependOnBlocks)
{
    load("AddViaHeader 1\n");
    const std::string head = "POST http://h/up HTTP/1.1\r\nHost: h\r\nVia: 1.0 a\r\n"
                             "Range: bytes=1-2\r\nContent-Length: 5\r\n\r\n";
    const std::string requests[] = {
        reqmod(head, "hello") + "OPTIONS icap://h/x ICAP/1.0\r\n\r\n",
        "RESPMOD icap://h/x ICAP/1.0\r\nPreview: 0\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
        "HTTP/1.0 200 OK\r\n\r\n0\r\n\r\n",
        "RESPMOD icap://h/x ICAP/1.0\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
        "HTTP/1.0 200 OK\r\n\r\n3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
        "OPTIONS icap://h/x\r\n\r\n",
    };
    for (const auto &request : requests) {
        std::string answers[2];
        int64_t results[2];
        for (int bytewise = 0; bytewise < 2; bytewise++) {
            Pair p;
            results[bytewise] = p.feed(request, bytewise == 1);
            answers[bytewise] = p.received();
        }
        EXPECT_EQ(answers[0], answers[1]) << request;
        /* A refused request (-2) is answered by the session loop, after the step. */
        EXPECT_EQ(results[0] > 0 ? 1 : results[0], results[1] > 0 ? 1 : results[1]) << request;
        EXPECT_EQ(answers[0].empty(), results[0] < 0) << request;
    }
}

/* Refused in the step with 400, whole or one byte per block (a CR is judged by the byte
 * after it, which may come in the next block): bytes the HTTP proxy refuses in a request
 * head, in the ICAP head, and a CR inside a line of any head. In the encapsulated request
 * head the other bytes are the HTTP client's fault: answered with the HTTP error page in
 * place of the message, the connection ending since a body follows. A response head is
 * cleaned of control bytes instead, as the proxy cleans an origin's. */
TEST_F(IcapStep, BadBytesAreRefusedWhateverTheBlocks)
{
    const std::string z(1, '\0');
    const std::string get = "GET http://h/f HTTP/1.1\r\nHost: h\r\n";
    auto respmod = [](const std::string &res) {
        return "RESPMOD icap://h/x ICAP/1.0\r\nEncapsulated: res-hdr=0, null-body=" +
               std::to_string(res.size()) + "\r\n\r\n" + res;
    };
    const std::string refused[] = {
        "OPTIONS icap://h/x" + z + " ICAP/1.0\r\n\r\n",
        "OPTIONS icap://h/x ICAP/1.0\r\nX-Client-IP: 10.0.0.1" + z + "evil\r\n\r\n",
        "OPTIONS icap://h/x ICAP/1.0\rX-A: 1\r\r",
        "OPTIONS\ticap://h/x ICAP/1.0\r\n\r\n",
        reqmod(get + "X-A: a\rX-B: b\r\n\r\n", ""),
        respmod("HTTP/1.1 200 OK\r\nX-A: a\rX-B: b\r\n\r\n"),
    };
    for (const auto &request : refused) {
        for (int bytewise = 0; bytewise < 2; bytewise++) {
            Pair p;
            EXPECT_EQ(p.feed(request, bytewise == 1), -2) << request << bytewise;
            EXPECT_EQ(p.s->request->status, 400u) << request << bytewise;
        }
    }
    const std::string answered[] = {
        reqmod("GET http://h/e" + z + "vil HTTP/1.1\r\nHost: h\r\n\r\n", ""),
        reqmod(get + "X-A: \x1b\r\n\r\n", ""),
    };
    for (const auto &request : answered) {
        for (int bytewise = 0; bytewise < 2; bytewise++) {
            Pair p;
            EXPECT_EQ(p.feed(request, bytewise == 1), 0) << request << bytewise;
            const std::string got = p.received();
            EXPECT_EQ(got.substr(0, 17), "ICAP/1.0 200 OK\r\n") << request << bytewise;
            EXPECT_NE(got.find("\r\n\r\nHTTP/1.0 400 Bad Request\r\n"), std::string::npos)
                << request << bytewise;
        }
    }
    /* Served: tabs in field values and a reason phrase, bytes above 127 (left alone), and
     * control bytes in a response head (cleaned). */
    const std::string passed[] = {
        "OPTIONS icap://h/x ICAP/1.0\r\nX-A:\tb\r\n\r\n",
        reqmod(get + "X-A:\ta\tb\r\n\r\n", "x"),
        respmod("HTTP/1.1 200 O\tK\r\nX-A: a\tb\xe9\r\n\r\n"),
        respmod("HTTP/1.1 200 OK\r\nX-A: a" + z + "\x1b\r\n\r\n"),
    };
    for (const auto &request : passed) {
        Pair p;
        EXPECT_GT(p.feed(request, false), 0) << request;
        EXPECT_EQ(p.received().substr(0, 17), "ICAP/1.0 200 OK\r\n") << request;
    }
}

TEST_F(IcapStep, ContinuedPreviewIsAppendedToTheSameBody)
{
    Pair p;
    std::string req = "RESPMOD icap://h/x ICAP/1.0\r\nPreview: 2\r\n"
                      "Encapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.0 200 OK\r\n\r\n"
                      "2\r\nab\r\n0\r\n\r\n";
    EXPECT_GT(p.feed(req, false), 0);
    EXPECT_EQ(p.received().substr(0, 23), "ICAP/1.0 100 Continue\r\n");
    EXPECT_GT(p.feed("3\r\ncde\r\n0\r\n\r\n", true), 0);
    std::string answer = p.received();
    EXPECT_EQ(answer.substr(0, 17), "ICAP/1.0 200 OK\r\n");
    EXPECT_NE(answer.find("\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"), std::string::npos) << answer;
}

/* The requests of one connection reuse the heads, parsed lines, body stores and name
 * buffer of earlier ones: each request is read and answered as if it came first, whether
 * its parts are longer or shorter than those before. Mid-body, the store carries this
 * request's declared length and object file name, never an earlier request's. */
TEST_F(IcapStep, RequestsOfAConnectionKeepNothingOfEarlierOnes)
{
    load("AddViaHeader 0\n");
    struct Case {
        std::string req;  /* encapsulated request head, or "" */
        std::string res;  /* encapsulated response head */
        std::string body;
        int64_t length;   /* the body length the store must hold mid-body */
        const char *name; /* its object file name, or NULL */
        const char *client;    /* X-Client-IP, or NULL */
        const char *forwarded; /* X-Forwarded-For of the encapsulated request, or NULL */
    };
    const std::string long_name = "a-file-name-longer-than-any-before-" + std::string(80, 'n') + ".zip";
    const Case cases[] = {
        {"GET http://h.test/dir/first.tar.gz HTTP/1.1\r\nHost: h.test\r\nX-Forwarded-For: 192.0.2.9\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Long-Field: " + std::string(200, 'x') + "\r\n\r\n",
         "hello world", 11, "first.tar.gz", "2001:db8::1234:5678", "192.0.2.9"},
        {"", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abc", 3, nullptr, nullptr, nullptr},
        {"GET http://h.test/" + long_name + " HTTP/1.1\r\nHost: h.test\r\n"
         "X-Forwarded-For: 10.1.2.3, 198.51.100.200\r\n\r\n",
         "HTTP/1.0 200 OK\r\nX-A: b\r\n\r\n", "defgh", -1, long_name.c_str(), "10.0.0.1",
         "10.1.2.3, 198.51.100.200"},
        {"GET http://h.test/b.txt HTTP/1.1\r\nHost: h.test\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ij", 2, "b.txt", nullptr, nullptr},
    };
    Pair p;
    for (const auto &c : cases) {
        const std::string list =
            (c.req.empty() ? "res-hdr=0" : "req-hdr=0, res-hdr=" + std::to_string(c.req.size())) +
            ", res-body=" + std::to_string(c.req.size() + c.res.size());
        char size[16];
        snprintf(size, sizeof size, "%zx", c.body.size());
        const std::string client =
            c.client != nullptr ? "X-Client-IP: " + std::string(c.client) + "\r\n" : "";
        const std::string first = "RESPMOD icap://h/x ICAP/1.0\r\n" + client +
                                  "Encapsulated: " + list + "\r\n\r\n" + c.req + c.res + size +
                                  "\r\n" + c.body;
        ASSERT_GT(p.feed(first, false), 0) << list;
        const IcapRequest *r = p.s->request;
        ASSERT_NE(r->res_body, nullptr) << list;
        EXPECT_EQ(r->body_length, c.length) << list;
        if (c.name == nullptr)
            EXPECT_EQ(r->res_body->object_file_name, nullptr) << list;
        else
            EXPECT_STREQ(r->res_body->object_file_name, c.name) << list;
        EXPECT_EQ(r->entity_count, c.req.empty() ? 2u : 3u) << list;
        for (const auto &text : {std::make_pair(r->client_ip, c.client),
                                 std::make_pair(r->forwarded_for, c.forwarded)}) {
            if (text.second == nullptr)
                EXPECT_EQ(text.first, nullptr) << list;
            else
                EXPECT_STREQ(text.first, text.second) << list;
        }
        ASSERT_GT(p.feed("\r\n0\r\n\r\n", false), 0) << list;
        const std::string expected_tail = "Encapsulated: res-hdr=0, res-body=" +
                                          std::to_string(c.res.size()) + "\r\n\r\n" + c.res +
                                          size + "\r\n" + c.body + "\r\n0\r\n\r\n";
        std::string answer = p.answer(expected_tail.size());
        EXPECT_EQ(answer.substr(0, 17), "ICAP/1.0 200 OK\r\n") << answer;
        ASSERT_GE(answer.size(), expected_tail.size()) << answer;
        EXPECT_EQ(answer.substr(answer.size() - expected_tail.size()), expected_tail) << answer;
    }
}

/* A body held in a file that turns out shorter than recorded when its answer is sent.
 * Where the head and the first chunk went out before the shortfall showed, the client
 * reads that part of the 200 answer and then the close: another answer behind it would
 * be read as its continuation. Where nothing went out yet, the error answer stands
 * alone. */
TEST_F(IcapStep, AnswerThatFailsPartlySentOnlyEndsTheConnection)
{
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
    const std::string body(20000, 'b'); /* beyond the memory limit and the gathered parts */
    const struct {
        off_t kept;       /* bytes left in the body's file */
        const char *head; /* how the answer starts */
        const char *part; /* the part of it the client reads, or NULL */
        bool error;       /* whether an error answer is read */
    } cases[] = {
        {17000, "ICAP/1.0 200 OK\r\n", "\r\n\r\n4268\r\nbbbb", false},
        {100, "ICAP/1.0 500 ", nullptr, true},
    };
    for (const auto &c : cases) {
        Pair p;
        const std::string request = "RESPMOD icap://h/x ICAP/1.0\r\nEncapsulated: res-hdr=0, "
                                    "res-body=" + std::to_string(res.size()) + "\r\n\r\n" +
                                    res + "4e20\r\n" + body;
        ASSERT_GT(p.feed(request, false), 0);
        const IcapRequest *r = p.s->request;
        while (r->res_body == nullptr || icap_held_bytes(r->res_body) < body.size())
            ASSERT_GT(icap_process_request(p.s), 0);
        ASSERT_NE(r->res_body->temp_file, nullptr);
        ASSERT_EQ(truncate(r->res_body->temp_file, c.kept), 0);
        int64_t last = p.feed("\r\n0\r\n\r\n", false);
        EXPECT_LT(last, 0) << c.kept;
        icap_session_end(p.s, last);
        icap_session_free(p.s);
        p.s = nullptr;
        const std::string got = p.read_until([](const std::string &) { return false; }, 30000);
        char byte;
        EXPECT_EQ(recv(p.peer, &byte, 1, MSG_DONTWAIT), 0) << c.kept << ": not closed";
        EXPECT_EQ(got.compare(0, strlen(c.head), c.head), 0)
            << c.kept << ": " << got.substr(0, 200);
        if (c.part != nullptr) {
            EXPECT_NE(got.find(c.part), std::string::npos) << c.kept;
        }
        EXPECT_EQ(got.find("ICAP/1.0 500 ") != std::string::npos, c.error) << c.kept;
        EXPECT_EQ(got.find("ICAP/1.0 200 ") != std::string::npos, !c.error) << c.kept;
    }
}

/* ---- URL block with an injected decision ---- */

struct FakeFilter {
    static int blocks;
    static int logged;
    static UrlFilterResult result;
    static UrlFilterResult *lookup(const UrlRecord *) { return &result; }
    static int decide(const UrlFilterResult *r) { return r == &result ? blocks : 0; }
    static void log_block(int, const UrlFilterResult *, const char *, const char *, const char *,
                          const char *)
    {
        logged++;
    }
    static void release(UrlFilterResult *) {}
    static char *matched(const UrlFilterResult *) { return strdup("Gambling"); }
    static char *matched_li(const UrlFilterResult *) { return strdup("<li>Gambling</li>"); }
    static char *names(const UrlFilterResult *) { return strdup("Gambling"); }
};
int FakeFilter::blocks = 0;
int FakeFilter::logged = 0;
UrlFilterResult FakeFilter::result = {};

class IcapUrlBlock : public OptionTest {
protected:
    void SetUp() override
    {
        OptionTest::SetUp();
        IcapUrlFilter f = {FakeFilter::lookup, FakeFilter::decide, FakeFilter::log_block,
                           FakeFilter::release, FakeFilter::matched, FakeFilter::matched_li,
                           FakeFilter::names, nullptr};
        icap_set_url_filter(&f);
        FakeFilter::logged = 0;
        FakeFilter::blocks = URLFILTER_BLOCKED_LOCAL;
        write("templates/ws_blocked.html", "blocked %REQUESTED_URL%: %MATCHED_CATEGORIES_LI%");
    }
    void TearDown() override
    {
        icap_set_url_filter(nullptr);
        OptionTest::TearDown();
    }
};

/* The URL-block page whatever ICAPErrorResponseOnBlocked says, and no scan; a REQMOD
 * writes its access line without scan part, a RESPMOD none (the filter logged the block). */
TEST_F(IcapUrlBlock, PageWithoutScan)
{
    const std::string head = "GET http://h/a<b> HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    const std::string respmod = "RESPMOD icap://h/x ICAP/1.0\r\nEncapsulated: req-hdr=0, res-hdr=" +
                                std::to_string(head.size()) + ", res-body=" +
                                std::to_string(head.size() + res.size()) + "\r\n\r\n" + head +
                                res + chunked("abc");
    const struct {
        const char *error_option;
        std::string request;
        bool access_line;
    } cases[] = {
        {"0", reqmod(head, "abc"), true},
        {"1", reqmod(head, "abc"), true},
        {"0", respmod, false},
        {"1", respmod, false},
    };
    for (const auto &c : cases) {
        load("TemplateDir " + dir + "/templates\nICAPErrorResponseOnBlocked " + c.error_option +
             "\n");
        logged();
        Pair p;
        EXPECT_GT(p.feed(c.request, false), 0);
        std::string answer = p.received();
        const std::string page = "blocked http://h/a&lt;b&gt;: <li>Gambling</li>";
        EXPECT_EQ(answer.substr(0, 17), "ICAP/1.0 200 OK\r\n");
        const std::string page_head = "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n"
                                      "Content-Length: " +
                                      std::to_string(page.size()) + "\r\n\r\n";
        EXPECT_NE(answer.find("Encapsulated: res-hdr=0, res-body=" +
                              std::to_string(page_head.size()) + "\r\n"),
                  std::string::npos);
        char size[16];
        snprintf(size, sizeof size, "%zx", page.size());
        EXPECT_NE(answer.find("\r\n\r\n" + page_head + std::string(size) + "\r\n" + page +
                              "\r\n0\r\n\r\n"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(FakeFilter::logged, 1);
        std::vector<std::string> lines = logged();
        EXPECT_EQ(contains(lines, "INFO ICAP request from 127.0.0.1 :"), c.access_line);
        EXPECT_FALSE(contains(lines, "scan result"));
        EXPECT_FALSE(contains(lines, "scanning "));
        FakeFilter::logged = 0;
    }
}

/* Via: one line at the end of the head, however long the old values, never folded. */
TEST_F(IcapMessage, ViaLinesMergeIntoOneLastLine)
{
    load("AddViaHeader 1\n");
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    host[31] = '\0';
    const std::string long_value(600, 'v');
    const struct {
        std::string head;
        std::string via;
    } cases[] = {
        {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "Via: ICAP/1.0 " + std::string(host)},
        {"GET http://h/ HTTP/1.1\r\nVia: 1.0 a\r\nHost: h\r\nVia: 1.1 b\r\nRange: bytes=1-\r\n\r\n",
         "Via: 1.0 a, 1.1 b, ICAP/1.0 " + std::string(host)},
        {"GET http://h/ HTTP/1.1\r\nVia: " + long_value + "\r\n\r\n",
         "Via: " + long_value + ", ICAP/1.0 " + std::string(host)},
    };
    for (const auto &c : cases) {
        IcapRequest *r = icap_request_new();
        r->req_head = http_head_new(HTTP_HEAD_REQUEST);
        http_head_set(r->req_head, c.head.data(), c.head.size());
        r->req_head->complete = 1;
        ASSERT_EQ(icap_parse_request_line(r), 0);
        ASSERT_EQ(icap_adapt_request_head(r), 0);
        std::string text(r->req_head->text, r->req_head->text_len);
        const std::string tail = "\r\n" + c.via + "\r\n\r\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        EXPECT_EQ(text.find("Via:"), text.size() - tail.size() + 2) << text;
        EXPECT_EQ(text.find("Range:"), std::string::npos);
        icap_request_free(r);
    }
}

/* The alert page's variables from the ICAP transaction. */
TEST_F(IcapStep, AlertPageVariables)
{
    write("templates/alert.html",
          "%DATA_DIRECTION%|%CLIENT_HOST%|%DETERMINED_CLIENT_ADDRESS%|"
          "%DETERMINED_SERVER_ADDRESS%|%REQUEST_METHOD%|%RESPONSE_STATUS%");
    load("TemplateDir " + dir + "/templates\n");
    const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                              "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
    const std::string head = "POST http://up.test/a HTTP/1.1\r\nHost: up.test\r\n"
                             "X-Forwarded-For: 192.0.2.1, 192.0.2.2\r\n\r\n";
    const std::string res = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string respmod =
        "RESPMOD icap://h/x ICAP/1.0\r\nX-Client-IP: 10.1.1.1\r\nX-Server-IP: 10.2.2.2\r\n"
        "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(head.size()) + ", res-body=" +
        std::to_string(head.size() + res.size()) + "\r\n\r\n" + head + res + chunked(eicar);
    const std::string reqmod_no_xff =
        "REQMOD icap://h/x ICAP/1.0\r\nX-Client-IP: 10.1.1.1\r\nEncapsulated: req-hdr=0, "
        "req-body=49\r\n\r\nPOST http://up.test/a HTTP/1.1\r\nHost: up.test\r\n\r\n" +
        chunked(eicar);
    const struct {
        std::string request;
        std::string page;
    } cases[] = {
        {respmod, "response|N/A|192.0.2.1|up.test|POST|200"},
        {reqmod_no_xff, "request|N/A|10.1.1.1|up.test|POST|N/A"},
    };
    for (const auto &c : cases) {
        Pair p;
        EXPECT_GT(p.feed(c.request, false), 0);
        std::string answer = p.received();
        EXPECT_NE(answer.find("Encapsulated: res-hdr=0, res-body="), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nHTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n"
                              "Content-Length: "),
                  std::string::npos)
            << answer;
        EXPECT_NE(answer.find("\r\n" + c.page + "\r\n0\r\n\r\n"), std::string::npos) << answer;
    }
}

} // namespace
