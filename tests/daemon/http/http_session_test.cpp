/* Tests of the HTTP session, request side and forwarding: real sessions over loopback sockets with a scripted origin and the scanning stand-in. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/net/accept.h"
#include "daemon/net/conn.h"
#include "daemon/core/control.h"
#include "daemon/core/allow_lists.h"
#include "daemon/core/config.h"
#include "daemon/core/http_message.h"
#include "daemon/http/http_forward.h"
#include "daemon/http/http_request.h"
#include "daemon/http/http_session.h"
#include "daemon/net/sock.h"
#include "scanner/scan_context.h"
#include "support/base64.h"
#include "tests/scanner/standin_harness.h"
#include "tests/support/loopback.h"

namespace {

/* Longest wait of a test on a socket before it counts as a hang. */
const int WAIT_MS = 20000;

std::string eicar()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    s += "EICAR-STANDARD-ANTIVIRUS-";
    s += "TEST-FILE!$H+H*";
    return s;
}

bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

/* Reads what arrives until the peer closes (or WAIT_MS pass without data). */
std::string read_to_close(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

/* The value of a header in a head text, "" when absent. */
std::string header_of(const std::string &head, const std::string &name)
{
    std::string lower = head;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    std::string key = "\r\n";
    for (char c : name)
        key += (char)tolower((unsigned char)c);
    key += ":";
    size_t p = lower.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    while (p < head.size() && head[p] == ' ')
        p++;
    size_t e = head.find("\r\n", p);
    return head.substr(p, e - p);
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

/* Reads one HTTP message (head and a Content-Length or chunked body) from fd, using
 * and refilling buffered bytes; "" when the peer closed before a head. */
std::string read_message(int fd, std::string &buffered, bool *closed)
{
    *closed = false;
    char buf[65536];
    auto fill = [&]() {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0)
            return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffered.append(buf, (size_t)n);
        return true;
    };
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) {
            *closed = true;
            return "";
        }
    std::string head = buffered.substr(0, end + 4);
    size_t need = head.size();
    std::string cl = header_of(head, "Content-Length");
    if (!cl.empty()) {
        need += std::stoull(cl);
        while (buffered.size() < need)
            if (!fill()) {
                *closed = true;
                break;
            }
    } else if (header_of(head, "Transfer-Encoding") == "chunked") {
        while (buffered.find("\r\n0\r\n\r\n", head.size() - 2) == std::string::npos)
            if (!fill()) {
                *closed = true;
                break;
            }
        need = buffered.find("\r\n0\r\n\r\n", head.size() - 2) + 7;
    }
    if (need > buffered.size())
        need = buffered.size();
    std::string msg = buffered.substr(0, need);
    buffered.erase(0, need);
    return msg;
}

/* One scripted answer of the origin. */
struct Answer {
    std::string bytes;       /* sent after the request was read */
    bool close_after = false;
    bool silent = false;     /* read the request, send nothing, keep the connection */
};

/* A scripted origin server: accepts connections, reads each request (head and
 * Content-Length body), records it, and sends the next scripted answer. */
class Origin {
public:
    explicit Origin(std::vector<Answer> script) : script_(std::move(script))
    {
        fd_ = loopback::listen_tcp(&port_);
        EXPECT_GE(fd_, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Origin()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        for (int c : conns_)
            close(c);
    }
    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    int connections()
    {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }

private:
    void run()
    {
        std::vector<std::string> bufs;
        while (!stop_) {
            std::vector<struct pollfd> ps;
            ps.push_back({fd_, POLLIN, 0});
            for (int c : conns_)
                ps.push_back({c, POLLIN, 0});
            if (poll(ps.data(), ps.size(), 50) <= 0)
                continue;
            if (ps[0].revents & POLLIN) {
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    std::lock_guard<std::mutex> g(m_);
                    conns_.push_back(c);
                    bufs.push_back("");
                    accepted_++;
                }
            }
            for (size_t i = 1; i < ps.size(); i++) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                int c = conns_[i - 1];
                bool closed = false;
                std::string req = read_message(c, bufs[i - 1], &closed);
                if (req.empty()) {
                    close(c);
                    conns_[i - 1] = -1;
                    continue;
                }
                Answer a;
                {
                    std::lock_guard<std::mutex> g(m_);
                    requests_.push_back(req);
                    if (next_ < script_.size())
                        a = script_[next_++];
                    else
                        a.bytes = "HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n";
                }
                if (a.silent)
                    continue;
                send_all(c, a.bytes);
                if (a.close_after || closed) {
                    close(c);
                    conns_[i - 1] = -1;
                }
            }
            for (size_t i = conns_.size(); i-- > 0;)
                if (conns_[i] < 0) {
                    conns_.erase(conns_.begin() + (long)i);
                    bufs.erase(bufs.begin() + (long)i);
                }
        }
    }

    std::vector<Answer> script_;
    size_t next_ = 0;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<int> conns_;
    std::vector<std::string> requests_;
    int accepted_ = 0;
};

/* A temporary directory, a configuration, the scanner stand-in and a listener on which
 * each accepted client connection is served by a real session thread. */
class HttpSessionTest : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<standin_test::Standin> scanner;
    Socket *listener = nullptr;
    int proxy_port = 0;
    std::vector<std::thread> threads;

    void SetUp() override
    {
        char tmpl[] = "/tmp/palisar-session-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0); /* debug traces go to ./tmp here */
        scanner = std::make_unique<standin_test::Standin>();
        ASSERT_TRUE(scanner->running());
        control_reset_flags();
    }

    void TearDown() override
    {
        for (std::thread &t : threads)
            t.join();
        if (listener != nullptr)
            sock_free(listener);
        config_free();
        allow_lists_free();
        scanner.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /* Ends one round of a table test: waits for the session threads, closes the listener
     * and drops the options, so that the next round configures afresh. */
    void end_round()
    {
        for (std::thread &t : threads)
            t.join();
        threads.clear();
        sock_free(listener);
        listener = nullptr;
        config_free();
    }

    /* Loads the base options plus extra (one option per line) and opens the listener. */
    void configure(const std::string &extra = "")
    {
        std::string path = dir + "/palisar.conf";
        std::ofstream out(path);
        out << "ScannerListenAddress " << scanner->socket_path() << "\n"
            << "ScannerPoolSize 0\n"
            << "TemporaryDir " << dir << "\n"
            << "ClientTimeout 5\n"
            << "ServerTimeout 10\n"
            << extra;
        out.close();
        config_forget_network_resolution(); /* each case's parent proxy setting counts */
        ASSERT_EQ(config_load(path.c_str(), nullptr), 0);
        ASSERT_EQ(allow_lists_load(), 0);
        listener = sock_new(1);
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(sock_bind(listener, "127.0.0.1", 0), 0);
        ASSERT_EQ(sock_listen(listener, 16), 0);
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        getsockname(listener->fd, (struct sockaddr *)&a, &len);
        proxy_port = ntohs(a.sin_port);
    }

    /* Connects a client and starts the session thread that serves it. */
    int client()
    {
        int fd = loopback::connect_tcp(proxy_port);
        EXPECT_GE(fd, 0);
        struct pollfd p = {listener->fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, WAIT_MS), 1);
        Socket *s = sock_accept(listener);
        EXPECT_NE(s, nullptr);
        s->protocol = SOCK_PROTO_HTTP;
        ThreadStart *start = thread_start_new(s, nullptr);
        threads.emplace_back([start] { http_session_thread(start); });
        return fd;
    }

    /* Sends request on a new connection and returns the answer: one message with its
     * length, or everything until the close for an answer without one. */
    std::string exchange(const std::string &request)
    {
        int fd = client();
        send_all(fd, request);
        std::string buffered;
        bool closed = false;
        std::string r = read_message(fd, buffered, &closed);
        if (!closed && header_of(r, "Content-Length").empty() &&
            header_of(r, "Transfer-Encoding").empty())
            r += buffered + read_to_close(fd);
        close(fd);
        return r;
    }

    std::string url(int port, const std::string &path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

std::string ok_response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* The request line and header block the origin received (the body cut off). */
std::string head_of(const std::string &message)
{
    size_t e = message.find("\r\n\r\n");
    return e == std::string::npos ? message : message.substr(0, e + 4);
}

std::string body_of(const std::string &message)
{
    size_t e = message.find("\r\n\r\n");
    return e == std::string::npos ? "" : message.substr(e + 4);
}

std::string status_line(const std::string &response)
{
    return response.substr(0, response.find("\r\n"));
}

// ---------------------------------------------------------------- forwarding

TEST_F(HttpSessionTest, RequestTargetIsRewrittenToOriginForm)
{
    configure();
    Origin origin({{ok_response("a")}, {ok_response("b")}, {ok_response("c")}, {ok_response("d")}});
    std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const struct {
        std::string request;
        std::string line; /* first line the origin receives */
        std::string host; /* its Host header */
    } cases[] = {
        {"GET http://" + host + "/a/b?x=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "GET /a/b?x=1 HTTP/1.1", host},
        /* Host always names the URL's authority, with the port (not 80) */
        {"GET http://" + host + " HTTP/1.0\r\n\r\n", "GET / HTTP/1.0", host},
        {"GET http://" + host + "/p HTTP/1.1\r\n\r\n", "GET /p HTTP/1.1", host},
        {"GET http://user:pw@" + host + "/q;p?r HTTP/1.1\r\nHost: x\r\n\r\n", "GET /q;p?r HTTP/1.1",
         host},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string r = exchange(c.request);
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << c.request;
        ASSERT_EQ((int)origin.requests().size(), i + 1);
        std::string got = origin.requests()[i++];
        EXPECT_EQ(got.substr(0, got.find("\r\n")), c.line);
        EXPECT_EQ(header_of(got, "Host"), c.host);
    }
}

TEST_F(HttpSessionTest, BodiesArriveByteIdenticalWithLength)
{
    configure("MemoryCacheSize 1024\n");
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    const struct {
        const char *name;
        std::string body;
        bool chunked;
    } cases[] = {
        {"empty, length", "", false},
        {"few bytes, length", "hello", false},
        {"file-backed, length", big, false},
        {"few bytes, chunked", "hello world", true},
        {"file-backed, chunked", big, true},
    };
    for (const auto &c : cases) {
        Origin origin({{ok_response("done")}});
        std::string req = "POST " + url(origin.port(), "/up") + " HTTP/1.1\r\nHost: h\r\n";
        if (c.chunked) {
            req += "Transfer-Encoding: chunked\r\n\r\n";
            /* cut into chunks of 7000 bytes */
            for (size_t off = 0; off < c.body.size(); off += 7000) {
                std::string part = c.body.substr(off, 7000);
                char size[32];
                snprintf(size, sizeof size, "%zx\r\n", part.size());
                req += size + part + "\r\n";
            }
            req += "0\r\n\r\n";
        } else {
            req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        }
        std::string r = exchange(req);
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << c.name;
        ASSERT_EQ(origin.requests().size(), 1u) << c.name;
        std::string got = origin.requests()[0];
        EXPECT_EQ(body_of(got), c.body) << c.name;
        EXPECT_EQ(header_of(got, "Content-Length"), std::to_string(c.body.size())) << c.name;
        EXPECT_EQ(header_of(got, "Transfer-Encoding"), "") << c.name;
    }
}

TEST_F(HttpSessionTest, KeepAliveReusesTheOriginConnection)
{
    configure();
    Origin first({{ok_response("one")}, {ok_response("two")}});
    Origin second({{ok_response("three")}});
    int fd = client();
    std::string buffered;
    bool closed = false;
    send_all(fd, "GET " + url(first.port(), "/1") + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(body_of(read_message(fd, buffered, &closed)), "one");
    send_all(fd, "GET " + url(first.port(), "/2") + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(body_of(read_message(fd, buffered, &closed)), "two");
    send_all(fd, "GET " + url(second.port(), "/3") + " HTTP/1.1\r\nHost: b\r\n\r\n");
    EXPECT_EQ(body_of(read_message(fd, buffered, &closed)), "three");
    close(fd);
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(first.requests().size(), 2u);
    EXPECT_EQ(second.connections(), 1);
}


TEST_F(HttpSessionTest, KeptConnectionCarriesHeadsOfEverySizeWithoutLeftovers)
{
    /* Requests and answers of one kept connection, each after one of another size:
     * every head goes on as its own, with nothing of the one before it. */
    configure();
    const std::string long_path = "/" + std::string(1500, 'a') + "?q=1";
    const std::string long_field(3000, 'h');
    const std::string long_reason(300, 'R');
    Origin origin({{"HTTP/1.1 200 OK\r\nConnection: X-Drop\r\nX-Drop: 1\r\nX-Long: " +
                    long_field + "\r\nContent-Length: 3\r\n\r\none"},
                   {"HTTP/1.1 200\r\nContent-Length: 3\r\n\r\ntwo"},
                   {"http/1.1 404 " + long_reason + "\r\nContent-Length: 5\r\n\r\nthree"},
                   {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour"}});
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const struct {
        std::string request;
        std::string forwarded; /* the head the origin gets */
        std::string answer;    /* what the client gets */
    } steps[] = {
        {"GET " + url(origin.port(), long_path) +
             " HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Long: " +
             long_field + "\r\n\r\n",
         "GET " + long_path + " HTTP/1.1\r\nX-Long: " + long_field + "\r\nHost: " + host +
             "\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Long: " + long_field + "\r\nContent-Length: 3\r\n\r\none"},
        {"GET " + url(origin.port(), "/2") + " HTTP/1.1\r\nHost: a\r\n\r\n",
         "GET /2 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"},
        {"GET " + url(origin.port(), "/3") + " HTTP/1.1\r\nX-Third: 3\r\n\r\n",
         "GET /3 HTTP/1.1\r\nX-Third: 3\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 404 " + long_reason + "\r\nContent-Length: 5\r\n\r\nthree"},
        {"GET " + url(origin.port(), "/4") + " HTTP/1.1\r\n\r\n",
         "GET /4 HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour"},
    };
    int fd = client();
    std::string buffered;
    bool closed = false;
    size_t i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(send_all(fd, s.request));
        EXPECT_EQ(read_message(fd, buffered, &closed), s.answer);
        ASSERT_EQ(origin.requests().size(), i + 1);
        EXPECT_EQ(origin.requests()[i], s.forwarded);
        i++;
    }
    close(fd);
    EXPECT_EQ(origin.connections(), 1);
}

TEST_F(HttpSessionTest, PipelinedRequestsAreAllAnsweredInOrder)
{
    configure();
    Origin origin({{ok_response("first")}, {ok_response("second")}, {ok_response("third")}});
    int fd = client();
    /* Three requests in one write: one without body, one with a body, one more. */
    send_all(fd, "GET " + url(origin.port(), "/1") + " HTTP/1.1\r\nHost: a\r\n\r\n" +
                     "POST " + url(origin.port(), "/2") +
                     " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + "GET " +
                     url(origin.port(), "/3") + " HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string buffered;
    bool closed = false;
    EXPECT_EQ(body_of(read_message(fd, buffered, &closed)), "first");
    EXPECT_EQ(body_of(read_message(fd, buffered, &closed)), "second");
    EXPECT_EQ(body_of(read_message(fd, buffered, &closed)), "third");
    close(fd);
    auto reqs = origin.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].substr(0, 8), "GET /1 H");
    EXPECT_EQ(body_of(reqs[1]), "abc");
    EXPECT_EQ(reqs[2].substr(0, 8), "GET /3 H");
}

TEST_F(HttpSessionTest, HeaderRewritingForTheNextHop)
{
    const struct {
        const char *name;
        std::string options;
        std::string headers;    /* request header lines */
        std::vector<std::pair<std::string, std::string>> expect; /* header, value ("" absent) */
    } cases[] = {
        {"connection tokens name hop-by-hop headers", "",
         "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Stay: 2\r\n",
         {{"Connection", "keep-alive"}, {"X-Hop", ""}, {"X-Stay", "2"}}},
        {"proxy-connection alone becomes connection", "", "Proxy-Connection: close\r\n",
         {{"Connection", "close"}, {"Proxy-Connection", ""}}},
        {"proxy-connection dropped beside connection", "",
         "Connection: keep-alive\r\nProxy-Connection: close\r\n",
         {{"Connection", "keep-alive"}, {"Proxy-Connection", ""}}},
        {"tokens never remove framing or routing headers", "",
         "Connection: Content-Length, Host\r\nContent-Length: 0\r\n",
         {{"Content-Length", "0"}, {"Connection", ""}}},
        {"client proxy credentials stay at the proxy", "",
         "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\n", {{"Proxy-Authorization", ""}}},
        {"via passes unchanged, none added", "", "Via: 1.1 other\r\n", {{"Via", "1.1 other"}}},
        {"x-forwarded-for added", "AddXForwardedForHeader yes\n", "",
         {{"X-Forwarded-For", "127.0.0.1"}}},
        {"x-forwarded-for appended", "AddXForwardedForHeader yes\n",
         "X-Forwarded-For: 10.1.1.1\r\n", {{"X-Forwarded-For", "10.1.1.1, 127.0.0.1"}}},
        {"x-forwarded-for replaced", "AddXForwardedForHeader yes\nRemoveXForwardedForHeader yes\n",
         "X-Forwarded-For: 10.1.1.1\r\n", {{"X-Forwarded-For", "127.0.0.1"}}},
        {"x-forwarded-for removed", "RemoveXForwardedForHeader yes\n",
         "X-Forwarded-For: 10.1.1.1\r\n", {{"X-Forwarded-For", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.options);
        Origin origin({{ok_response("x")}});
        std::string r = exchange("GET " + url(origin.port(), "/") + " HTTP/1.1\r\nHost: h\r\n" +
                                 c.headers + "\r\n");
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
        ASSERT_EQ(origin.requests().size(), 1u);
        std::string got = head_of(origin.requests()[0]);
        for (const auto &e : c.expect)
            EXPECT_EQ(header_of(got, e.first), e.second) << e.first << " in " << got;
        EXPECT_EQ(count_of(got, "\r\nVia:"), c.headers.find("Via") != std::string::npos ? 1 : 0);
        /* The client's Host gives way to the URL's authority. */
        EXPECT_EQ(header_of(got, "Host"), "127.0.0.1:" + std::to_string(origin.port()));
        end_round();
    }
}

TEST_F(HttpSessionTest, ParentProxyGetsAbsoluteUrlAndCredentials)
{
    std::string user(150, 'u');
    std::string password = "p:w" + std::string(150, 'w');
    Origin parent({{ok_response("via parent")}, {ok_response("again")}});
    configure("NetworkConfiguration 1\nHTTPProxyServer 127.0.0.1\nHTTPProxyPort " +
              std::to_string(parent.port()) + "\nHTTPProxyUsername " + user +
              "\nHTTPProxyPassword " + password + "\n");
    std::string r = exchange("GET http://example.test/x HTTP/1.1\r\nHost: example.test\r\n\r\n");
    EXPECT_EQ(body_of(r), "via parent");
    /* A client that brings its own credentials keeps them, and gets no second line. */
    exchange("GET http://example.test/y HTTP/1.1\r\nHost: example.test\r\n"
             "Proxy-Authorization: Basic b3duOmNyZWQ=\r\n\r\n");
    auto reqs = parent.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "GET http://example.test/x HTTP/1.1");
    std::string plain = user + ":" + password;
    std::vector<char> b64(base64_encoded_size(plain.size()));
    base64_encode(b64.data(), plain.data(), plain.size());
    /* Credentials longer than a 255-byte line still make one whole header line. */
    EXPECT_EQ(header_of(reqs[0], "Proxy-Authorization"), std::string("Basic ") + b64.data());
    EXPECT_EQ(count_of(reqs[0], "Proxy-Authorization:"), 1);
    EXPECT_EQ(header_of(reqs[1], "Proxy-Authorization"), "Basic b3duOmNyZWQ=");
    EXPECT_EQ(count_of(reqs[1], "Proxy-Authorization:"), 1);
}

// ---------------------------------------------------------------- refusals

TEST_F(HttpSessionTest, RefusedRequestsGetTheirErrorPage)
{
    Origin origin({});
    std::string o = url(origin.port(), "/");
    const struct {
        const char *name;
        std::string options;
        std::string request;
        std::string status;
        std::string text; /* on the page; "" for none */
    } cases[] = {
        {"start line incomplete", "", "GET " + o + "\r\n\r\n", "HTTP/1.0 400 Bad Request",
         "Invalid request-line."},
        {"unsupported scheme", "", "GET gopher://127.0.0.1/ HTTP/1.0\r\n\r\n",
         "HTTP/1.0 400 Bad Request", "Unsupported scheme."},
        {"unparsable URI", "", "GET http://127.0.0.1:99999/ HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request",
         "Unable to parse request URI."},
        {"conflicting lengths", "",
         "POST " + o + " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.0 400 Bad Request", "Unable to parse request header."},
        {"overflowing length", "",
         "POST " + o + " HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "HTTP/1.0 400 Bad Request", "Unable to parse request header."},
        {"CONNECT not allowed", "", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.0 403 Forbidden", "Method CONNECT not allowed."},
        {"forbidden user agent", "ForbiddenUserAgents \"EvilBot, Bad:Crawler\"\n",
         "GET " + o + " HTTP/1.0\r\nUser-Agent: Mozilla/5.0 (crawler)\r\n\r\n",
         "HTTP/1.0 403 Forbidden", "User agent not allowed."},
        {"port 25", "", "GET http://127.0.0.1:25/ HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", ""},
        {"destination port not listed", "AllowDestinationPorts \"80 443\"\n",
         "GET " + o + " HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden",
         "Access denied by access control list."},
        {"client address not listed", "AllowClientAddresses \"10.0.0.0/8\"\n",
         "GET " + o + " HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden",
         "Access denied by access control list."},
        {"request to the proxy itself", "", "", "HTTP/1.0 404 Not Found", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.options);
        std::string request = c.request.empty()
                                  ? "GET http://127.0.0.1:" + std::to_string(proxy_port) +
                                        "/ HTTP/1.0\r\n\r\n"
                                  : c.request;
        std::string r = exchange(request);
        EXPECT_EQ(status_line(r), c.status);
        EXPECT_EQ(header_of(head_of(r), "Proxy-Connection"), "close");
        EXPECT_EQ(header_of(head_of(r), "Content-Type"), "text/html");
        EXPECT_EQ(header_of(head_of(r), "Server"), "Ormak-Palisar/3.2.0");
        if (!c.text.empty()) {
            EXPECT_NE(body_of(r).find("<i>" + c.text + "</i>"), std::string::npos) << r;
        }
        end_round();
        allow_lists_free();
    }
    EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(HttpSessionTest, PortTwentyFiveIsAllowedByItsOption)
{
    configure("AllowSMTPConnect yes\n");
    /* Nothing listens on 127.0.0.1:25 in a test: the refusal now comes from the connect. */
    std::string r = exchange("GET http://127.0.0.1:25/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 503 Service Unavailable");
    EXPECT_NE(r.find("Could not connect to 127.0.0.1:25."), std::string::npos);
}

TEST_F(HttpSessionTest, HeadSizeLimitIsExact)
{
    configure();
    Origin origin({{ok_response("fits")}});
    std::string start = "GET " + url(origin.port(), "/") + " HTTP/1.0\r\nX-Fill: ";
    for (size_t total : {(size_t)HTTP_HEAD_MAX, (size_t)HTTP_HEAD_MAX + 1}) {
        std::string req = start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
        ASSERT_EQ(req.size(), total);
        std::string r = exchange(req);
        if (total == HTTP_HEAD_MAX)
            EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
        else
            EXPECT_EQ(status_line(r), "HTTP/1.0 413 Request Entity Too Large");
    }
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(HttpSessionTest, UnreachableOriginsGet503WithTheirText)
{
    configure();
    int port = 0;
    int fd = loopback::listen_tcp(&port);
    close(fd); /* nothing listens there any more */
    std::string r = exchange("GET " + url(port, "/") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 503 Service Unavailable");
    EXPECT_NE(r.find("Could not connect to 127.0.0.1:" + std::to_string(port) + "."),
              std::string::npos);

    SockServices services = {};
    services.resolve = [](const char *, char *, size_t, int *use_cache) {
        if (use_cache != nullptr)
            *use_cache = 0;
        return 1; /* host not found */
    };
    sock_set_services(&services);
    r = exchange("GET http://no.such.host.test:8081/ HTTP/1.0\r\n\r\n");
    sock_set_services(nullptr);
    EXPECT_EQ(status_line(r), "HTTP/1.0 503 Service Unavailable");
    EXPECT_NE(r.find("Unable to connect to no.such.host.test:8081 (DNS lookup failed)."),
              std::string::npos);
}

TEST_F(HttpSessionTest, SilentOriginGets504AfterServerTimeout)
{
    configure("ServerTimeout 1\n");
    Answer silent;
    silent.silent = true;
    Origin origin({silent});
    std::string r = exchange("GET " + url(origin.port(), "/") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 504 Gateway Timeout");
    EXPECT_NE(r.find("Timeout while waiting for response."), std::string::npos);
}

TEST_F(HttpSessionTest, IdleClientIsClosedWithoutAnswerAfterClientTimeout)
{
    configure("ClientTimeout 1\n");
    int fd = client();
    send_all(fd, "GET http://127.0.0.1/ HTT"); /* never completed */
    EXPECT_EQ(read_to_close(fd), "");
    close(fd);
}

TEST_F(HttpSessionTest, InfectedRequestBodyIsBlockedAndNeverForwarded)
{
    configure();
    Origin origin({{ok_response("never")}});
    std::string body = eicar();
    std::string r = exchange("POST " + url(origin.port(), "/upload") +
                             " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(status_line(r), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(r.find(body), std::string::npos);
    EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(HttpSessionTest, DeniedClientIsRefused)
{
    configure("AllowClientAddresses \"10.0.0.0/8\"\n");
    std::string r = exchange("GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(r), "HTTP/1.0 403 Forbidden");
}

TEST_F(HttpSessionTest, ResetKeepsTheRequestStateAfterContinue)
{
    configure();
    const struct {
        const char *response;
        bool kept;
    } cases[] = {{"HTTP/1.1 100 Continue\r\n\r\n", true},
                 {"HTTP/1.1 100 continue\r\n\r\n", true},
                 {"HTTP/1.1 102 Processing\r\n\r\n", true},
                 {"HTTP/1.1 103 Early Hints\r\n\r\n", true},
                 {"HTTP/1.1 200 OK\r\n\r\n", false},
                 {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false}};
    for (const auto &c : cases) {
        HttpSession *s = http_session_alloc(endpoint_new_outgoing(), endpoint_new_outgoing(),
                                            nullptr, policy_view_new(), scan_context_new());
        ASSERT_NE(s, nullptr);
        HttpHead *head = s->exchange->response_head;
        http_head_set(head, c.response, strlen(c.response));
        s->exchange->response_line = http_start_line_parse(head);
        s->client.awaiting_response = 1;
        s->policy.acl_state = 7;
        s->origin.response_expected = 1;
        /* The request's access-control state goes with its view, unless the final
         * answer of the same request still follows. */
        static int released;
        released = 0;
        s->policy.view->acl = &released;
        s->policy.view->acl_free = [](void *acl) { ++*static_cast<int *>(acl); };
        EXPECT_EQ(http_session_reset(s), 0);
        EXPECT_EQ(released, c.kept ? 0 : 1) << c.response;
        EXPECT_EQ(s->policy.view->acl == &released, c.kept) << c.response;
        EXPECT_EQ(s->client.awaiting_response, c.kept ? 1 : 0) << c.response;
        EXPECT_EQ(s->policy.acl_state, c.kept ? 7 : 0) << c.response;
        EXPECT_EQ(s->origin.response_expected, 0);
        EXPECT_EQ(s->client.framing, HTTP_CLIENT_FRAMING_UNDECIDED);
        http_session_free(s);
    }
}

TEST_F(HttpSessionTest, StopFlagEndsAWaitingSession)
{
    configure("ClientTimeout 0\n");
    int fd = client();
    g_stop = 1;
    EXPECT_EQ(read_to_close(fd), "");
    close(fd);
}

// ---------------------------------------------------------------- pieces

TEST(HttpRequestPieces, ForbiddenUserAgents)
{
    char tmpl[] = "/tmp/palisar-ua-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/p.conf";
    std::ofstream(path) << "ForbiddenUserAgents \"EvilBot; Grabber:wget,\tcurl\"\n";
    ASSERT_EQ(config_load(path.c_str(), nullptr), 0);
    const struct {
        const char *agent;
        int forbidden;
    } cases[] = {
        {"Mozilla/5.0", 0}, {"evilbot/2", 1},        {"My GRABBER", 1},
        {"Wget/1.21", 1},   {"curl/8.0", 1},         {"", 0},
        {nullptr, 0},       {"Mozilla curlish", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_user_agent_forbidden(c.agent), c.forbidden) << (c.agent ? c.agent : "NULL");
    config_free();
    std::filesystem::remove_all(tmpl);
}

TEST(HttpRequestPieces, ConnectionTokens)
{
    const struct {
        std::string value;
        std::vector<std::string> tokens;
    } cases[] = {
        {"keep-alive", {"keep-alive"}},
        {" close ,  X-Foo\t,Bar", {"close", "X-Foo", "Bar"}},
        {"keep-alive;q=1, close", {"keep-alive", "close"}},
        {"a\r\n b", {"a", "b"}},
        {",,,", {}},
        {"", {}},
        {std::string(70, 'k'), {std::string(62, 'k')}},
    };
    for (const auto &c : cases) {
        std::string copy = c.value;
        const char *cursor = copy.c_str();
        char token[64];
        std::vector<std::string> got;
        while (http_connection_token_next(&cursor, token, sizeof token))
            got.push_back(token);
        EXPECT_EQ(got, c.tokens) << c.value;
    }
}

TEST(HttpRequestPieces, DumpsMaskCredentials)
{
    char tmpl[] = "/tmp/palisar-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    HttpHead *head = http_head_new(HTTP_HEAD_REQUEST);
    std::string text = "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                       "proxy-authorization: Basic b3RoZXI6cGFzcw==\r\nX-Other: shown\r\n\r\n";
    http_head_set(head, text.data(), text.size());
    http_forward_dump_head(head);
    http_head_free(head);
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator("tmp")) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    EXPECT_EQ(all.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    EXPECT_EQ(all.find("b3RoZXI6cGFzcw=="), std::string::npos);
    EXPECT_NE(all.find("Authorization: ********"), std::string::npos);
    EXPECT_NE(all.find("X-Other: shown"), std::string::npos);
    std::filesystem::remove_all(tmpl);
}

} // namespace
