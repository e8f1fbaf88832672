/* Test harness for the HTTP response side: a real session over loopback TCP to a test
 * client and a test origin, options from a private configuration, the scanning-service
 * stand-in and the daemon's log read back. */
#ifndef TESTS_DAEMON_HTTP_SESSION_HARNESS_H
#define TESTS_DAEMON_HTTP_SESSION_HARNESS_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/net/conn.h"
#include "daemon/core/config.h"
#include "daemon/core/http_message.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"
#include "daemon/http/http_response.h"
#include "daemon/http/http_session.h"
#include "daemon/net/sock.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/test_files.h"

namespace http_test {

/* Reads everything that already arrived on fd without waiting; *closed tells whether
 * the peer closed its side. */
inline std::string drain(int fd, bool *closed)
{
    std::string out;
    *closed = false;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            out.append(buf, (size_t)r);
            continue;
        }
        if (r == 0)
            *closed = true;
        break;
    }
    return out;
}

inline void write_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(w, 0) << strerror(errno);
        off += (size_t)w;
    }
}

inline void big_buffers(int fd)
{
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

/* One proxy session between a test client and a test origin. */
class Session {
public:
    HttpSession *s = nullptr;
    int client = -1; /* the test's end of the client connection */
    int origin = -1; /* the test's end of the origin connection */
    time_t last = 0;

    Session()
    {
        Socket *listener = sock_new(1);
        EXPECT_NE(listener, nullptr);
        EXPECT_EQ(sock_bind(listener, "127.0.0.1", 0), 0);
        EXPECT_EQ(sock_listen(listener, 4), 0);
        struct sockaddr_in a = loopback::address(loopback::bound_port(listener->fd));
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        big_buffers(client);
        EXPECT_EQ(connect(client, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);
        Socket *accepted = nullptr;
        for (int i = 0; i < 1000 && accepted == nullptr; i++) {
            struct pollfd p = {listener->fd, POLLIN, 0};
            poll(&p, 1, 100);
            accepted = sock_accept(listener);
        }
        sock_free(listener);
        EXPECT_NE(accepted, nullptr);
        big_buffers(accepted->fd);
        s = http_session_new(accepted);
        EXPECT_NE(s, nullptr);

        {
            loopback::Listener ol(4);
            EXPECT_GE(ol.fd, 0) << "cannot listen: " << strerror(errno);
            EXPECT_EQ(endpoint_connect(s->origin.endpoint, "127.0.0.1", ol.port), 0);
            origin = accept4(ol.fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        EXPECT_GE(origin, 0);
        big_buffers(origin);
        s->origin.connected = 1;
    }

    ~Session()
    {
        http_session_free(s);
        if (client >= 0)
            close(client);
        if (origin >= 0)
            close(origin);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /* Makes head the current, forwarded request. */
    void request(const std::string &head)
    {
        HttpExchange *ex = s->exchange;
        ASSERT_GE(http_head_set(ex->request_head, head.data(), head.size()), 0);
        ex->request_head->complete = 1;
        http_start_line_free(ex->request_line);
        ex->request_line = http_start_line_parse(ex->request_head);
        ASSERT_NE(ex->request_line, nullptr);
        url_free(s->url);
        s->url = http_url_parse(ex->request_line);
        s->origin.response_expected = 1;
        s->client.awaiting_response = 1;
    }

    void get(const std::string &url = "http://example.com/file.txt")
    {
        request("GET " + url + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
    }

    void origin_sends(const std::string &bytes) { write_all(origin, bytes); }
    void origin_closes() { shutdown(origin, SHUT_WR); }

    /* 1 when the session's origin socket has something to read (bounded wait, a guard
     * against a hang only). */
    bool origin_readable()
    {
        Socket *o = s->origin.endpoint->connection->socket;
        struct pollfd p = {o->fd, POLLIN, 0};
        return poll(&p, 1, 20000) == 1;
    }

    /* One turn of the response side. */
    int turn()
    {
        if (!origin_readable()) {
            ADD_FAILURE() << "origin socket never became readable";
            return -99;
        }
        return manageClient(s, &last);
    }

    /* Turns until the response is done (the session was reset) or a turn ends the
     * session; returns the last result. */
    int run()
    {
        int r = 1;
        for (int i = 0; i < 10000; i++) {
            r = turn();
            if (r <= 0 || !s->origin.response_expected)
                return r;
        }
        ADD_FAILURE() << "response never completed";
        return r;
    }

    std::string client_got(bool *closed)
    {
        return drain(client, closed);
    }

    std::string client_got()
    {
        bool closed;
        return drain(client, &closed);
    }
};

/* Options, scanner and log shared by the tests of one fixture. */
class SessionTest : public DaemonFixture {
protected:
    /* Extra configuration lines for a test. */
    virtual std::string extra_config() { return ""; }

    /* Script of the scanner stand-in ("" for its built-in answers). */
    virtual std::string scanner_script() { return ""; }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open_dir("http_session_test"));
        ASSERT_NO_FATAL_FAILURE(start_scanner(scanner_script()));
        load_config("");
        log = std::make_unique<CapturedLog>();
    }

    void load_config(const std::string &more)
    {
        ASSERT_EQ(load_text("ScannerListenAddress " + scanner->socket_path() +
                            "\nTemporaryDir " + dir + "/\nMemoryCacheSize 4096\n" +
                            "ScannerPoolSize 0\n" + extra_config() + more),
                  0);
    }

    /* Files left in the temporary directory and its body directories (the
     * configuration file aside). */
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> names = test_files::files_below(dir);
        names.erase(std::remove(names.begin(), names.end(), "kspalisar.conf"), names.end());
        return names;
    }
};

} // namespace http_test

#endif
