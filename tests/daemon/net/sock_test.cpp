/* Tests of the socket layer over real loopback connections: connect, accept, bounded waits, sets, overload answers. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/core/control.h"
#include "daemon/core/util.h"
#include "daemon/net/sock.h"
#include "support/ksutil.h"
#include "tests/daemon-core/captured_log.h"

namespace {

/* A listener on 127.0.0.1 with a port the system chose. */
Socket *listen_loopback(int protocol = SOCK_PROTO_HTTP)
{
    Socket *l = sock_new(1);
    if (l == nullptr)
        return nullptr;
    l->protocol = protocol;
    if (sock_bind(l, "127.0.0.1", 0) != 0 || sock_listen(l, 16) != 0) {
        sock_free(l);
        return nullptr;
    }
    return l;
}

/* A loopback port on which nothing listens (bound, never listening, so no other test
 * can take it while this socket lives). */
struct DeadPort {
    Socket *holder = sock_new(1);
    int port = 0;
    DeadPort()
    {
        if (holder != nullptr && sock_bind(holder, "127.0.0.1", 0) == 0)
            port = holder->port;
    }
    ~DeadPort() { sock_free(holder); }
};

/* Waits (bounded) until the listener has a connection and accepts it. */
Socket *accept_one(Socket *listener)
{
    struct pollfd p = {listener->fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return nullptr;
    return sock_accept(listener);
}

/* Reads everything the peer sends until it closes (bounded by the socket's time-out). */
std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool logged(CapturedLog &log, const std::string &part)
{
    for (const std::string &t : log.texts()) {
        if (t.find(part) != std::string::npos)
            return true;
    }
    return false;
}

/* Test services: a scripted resolver and cache, and a stop flag. */
struct Script {
    static std::string answer;
    static int result;
    static int from_cache;
    static int stop;
    static std::vector<std::string> removed;
    static int resolve(const char *, char *out, size_t size, int *use_cache)
    {
        snprintf(out, size, "%s", answer.c_str());
        if (use_cache != nullptr)
            *use_cache = from_cache;
        return result;
    }
    static int cache_remove(const char *name)
    {
        removed.push_back(name);
        return 0;
    }
    static int stopping() { return stop; }
    static void install()
    {
        SockServices s{};
        s.stopping = stopping;
        s.resolve = resolve;
        s.cache_remove = cache_remove;
        sock_set_services(&s);
    }
};
std::string Script::answer;
int Script::result = 0;
int Script::from_cache = 0;
int Script::stop = 0;
std::vector<std::string> Script::removed;

/* A listener, a client connected to it and the accepted end; frees what it holds. */
struct LoopbackPair {
    Socket *listener = nullptr;
    Socket *client = nullptr;
    Socket *accepted = nullptr;

    /* Listens, connects and accepts; a step that fails fails the test. */
    void open()
    {
        listener = listen_loopback();
        ASSERT_NE(listener, nullptr);
        client = sock_new(1);
        ASSERT_EQ(sock_connect(client, "127.0.0.1", listener->port), 0);
        accepted = accept_one(listener);
        ASSERT_NE(accepted, nullptr);
    }
    ~LoopbackPair()
    {
        for (Socket *s : {accepted, client, listener})
            if (s != nullptr)
                sock_free(s);
    }
};

/* With the stop flag set, a wait on s without a time-out (the receive or send in wait)
 * ends with SOCK_GONE. */
template <typename Wait> void expect_stop_ends_wait(Socket *s, Wait wait)
{
    Script::install();
    Script::stop = 1;
    sock_set_timeout(s, -1);
    EXPECT_EQ(wait(), SOCK_GONE);
    Script::stop = 0;
}

class SockTest : public ::testing::Test {
protected:
    void SetUp() override { util_strerror_cache_init(); }
    void TearDown() override
    {
        sock_set_services(nullptr);
        util_strerror_cache_free();
    }
};

TEST_F(SockTest, ConnectAcceptAndExchange)
{
    Socket *l = listen_loopback(SOCK_PROTO_ICAP);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->state, SOCK_STATE_LISTENING);
    EXPECT_GT(l->port, 0);

    Socket *c = sock_new(1);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(sock_connect(c, "127.0.0.1", l->port), 0);
    EXPECT_EQ(c->state, SOCK_STATE_CONNECTED);
    EXPECT_EQ(c->connected, 1);
    EXPECT_STREQ(c->address_text, "127.0.0.1");
    EXPECT_EQ(c->port, l->port);

    Socket *a = accept_one(l);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, SOCK_STATE_ACCEPTED);
    EXPECT_EQ(a->connected, 1);
    EXPECT_EQ(a->protocol, SOCK_PROTO_ICAP);
    EXPECT_STREQ(a->address_text, "127.0.0.1");
    EXPECT_EQ(a->address, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(sock_send_strings(c, "hello ", "world"), 11);
    std::string got;
    while (got.size() < 11) {
        char *data = nullptr;
        int len = 0;
        int r = sock_recv(a, &data, &len);
        ASSERT_GT(r, 0);
        EXPECT_EQ(r, len);
        got.append(data, static_cast<size_t>(len));
    }
    EXPECT_EQ(got, "hello world");

    sock_free(c);
    char *data = nullptr;
    int len = -1;
    EXPECT_EQ(sock_recv(a, &data, &len), 0);
    EXPECT_EQ(len, 0);
    sock_free(a);
    sock_free(l);
}

TEST_F(SockTest, ConnectByNameUsesTheSystemLookUp)
{
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    Socket *c = sock_new(1);
    ASSERT_EQ(sock_connect(c, "localhost", l->port), 0);
    EXPECT_STREQ(c->address_text, "localhost");
    EXPECT_EQ(c->address, htonl(INADDR_LOOPBACK));
    sock_free(c);
    sock_free(l);
}

TEST_F(SockTest, RefusedConnectIsSoft)
{
    CapturedLog log;
    DeadPort dead;
    ASSERT_GT(dead.port, 0);
    const struct {
        int timeout_ms;
        const char *error;
    } cases[] = {{-1, "Connection refused"}, {2000, "Connection timed out"}};
    for (const auto &c : cases) {
        Socket *s = sock_new(1);
        sock_set_timeout(s, c.timeout_ms);
        EXPECT_EQ(sock_connect(s, "127.0.0.1", dead.port), SOCK_GONE);
        EXPECT_EQ(s->connected, 0);
        EXPECT_TRUE(logged(log, std::string("unable to connect to 127.0.0.1 (") +
                                    std::to_string(c.error == std::string("Connection refused")
                                                       ? ECONNREFUSED
                                                       : ETIMEDOUT) +
                                    " \"" + c.error + "\")"))
            << c.timeout_ms;
        /* The socket is left with a usable descriptor for another attempt. */
        EXPECT_GE(s->fd, 0);
        sock_free(s);
    }
}

TEST_F(SockTest, ConnectTriesEveryAddressInOrder)
{
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    Script::install();
    /* 127.0.0.2 reaches the loopback device, where nothing listens on this port. */
    Script::answer = "127.0.0.2 127.0.0.1 ";
    Script::result = 0;
    Script::from_cache = 1;
    Script::removed.clear();
    Socket *c = sock_new(1);
    ASSERT_EQ(sock_connect(c, "origin.test", l->port), 0);
    EXPECT_EQ(c->address, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(c->address_text, "origin.test");
    EXPECT_TRUE(Script::removed.empty());
    Socket *a = accept_one(l);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sock_send(c, "x", 1), 1);
    sock_free(a);
    sock_free(c);
    sock_free(l);
}

TEST_F(SockTest, ResolverResultsAndBadAddressLists)
{
    DeadPort dead;
    Script::install();
    const struct {
        const char *answer;
        int result;
        int from_cache;
        int stop;
        int expected;
        size_t removed;
    } cases[] = {
        {"", 1, 0, 0, 1, 0},                        /* name does not resolve: passed through */
        {"", -1, 0, 0, -1, 0},                      /* look-up failed */
        {"", 0, 0, 0, -1, 0},                       /* resolved to nothing */
        {"not-an-address ", 0, 0, 0, -1, 0},        /* first token unusable */
        {"127.0.0.1", 0, 0, 0, -1, 0},              /* no blank after the address */
        {"127.0.0.2 127.0.0.3 ", 0, 1, 0, SOCK_GONE, 1}, /* all refuse: cache entry removed */
        {"127.0.0.2 127.0.0.3 ", 0, 0, 0, SOCK_GONE, 0}, /* not from the cache */
        {"127.0.0.2 bogus 127.0.0.3 ", 0, 1, 0, SOCK_GONE, 1}, /* later bad token skipped */
        {"127.0.0.2 127.0.0.3 ", 0, 1, 1, SOCK_GONE, 0}, /* stopping: ends at once */
    };
    for (const auto &c : cases) {
        Script::answer = c.answer;
        Script::result = c.result;
        Script::from_cache = c.from_cache;
        Script::stop = c.stop;
        Script::removed.clear();
        Socket *s = sock_new(1);
        EXPECT_EQ(sock_connect(s, "origin.test", dead.port), c.expected) << c.answer;
        EXPECT_EQ(Script::removed.size(), c.removed) << c.answer;
        sock_free(s);
    }
    Script::stop = 0;
}

TEST_F(SockTest, ConnectRefusesMissingArguments)
{
    Socket *s = sock_new(1);
    EXPECT_EQ(sock_connect(nullptr, "127.0.0.1", 80), -1);
    EXPECT_EQ(sock_connect(s, nullptr, 80), -1);
    EXPECT_EQ(sock_connect(s, "", 80), -1);
    sock_free(s);
}

TEST_F(SockTest, ReceiveWaitsAreBounded)
{
    LoopbackPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Socket *a = pair.accepted;
    char *data = nullptr;
    int len = 0;

    /* A silent peer: the I/O time-out ends the wait. */
    sock_set_timeout(a, 50);
    EXPECT_EQ(sock_recv(a, &data, &len), SOCK_GONE);

    /* Without a time-out the stop flag ends it. */
    expect_stop_ends_wait(a, [&] { return sock_recv(a, &data, &len); });

    /* Data that waits is taken at once. */
    ASSERT_EQ(sock_send(pair.client, "abc", 3), 3);
    EXPECT_EQ(sock_recv(a, &data, &len), 3);
}

TEST_F(SockTest, SendWaitsAreBounded)
{
    LoopbackPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Socket *c = pair.client;

    /* The peer never reads: once the buffers are full the send gives up. */
    CapturedLog log;
    std::vector<char> big(32 * 1024 * 1024, 'x');
    const int size = static_cast<int>(big.size());
    sock_set_timeout(c, 100);
    EXPECT_EQ(sock_send(c, big.data(), size), SOCK_GONE);
    EXPECT_TRUE(logged(log, "unable to send data on fd"));

    /* The peer is given up: a further send ends at once instead of waiting the time-out
     * again. */
    EXPECT_EQ(c->send_gone, 1);
    EXPECT_EQ(sock_send(c, "x", 1), SOCK_GONE);
    EXPECT_FALSE(logged(log, "unable to send data on fd"));

    c->send_gone = 0; /* so that the next send waits again */
    expect_stop_ends_wait(c, [&] { return sock_send(c, big.data(), size); });

    EXPECT_EQ(sock_send(c, big.data(), 0), 0);
    EXPECT_EQ(sock_send(c, nullptr, 5), 0);
}

TEST_F(SockTest, SendToAResetPeerIsSoft)
{
    LoopbackPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.open());
    Socket *c = pair.client;
    struct linger lg = {1, 0};
    ASSERT_EQ(setsockopt(pair.accepted->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    sock_free(pair.accepted); /* closes with a reset */
    pair.accepted = nullptr;
    int r = 0;
    for (int i = 0; i < 100 && r >= 0; i++)
        r = sock_send(c, "data", 4);
    EXPECT_EQ(r, SOCK_GONE);
    char *data = nullptr;
    int len = 0;
    r = sock_recv(c, &data, &len);
    EXPECT_TRUE(r == SOCK_GONE || r == 0) << r;
}

TEST_F(SockTest, AcceptNeverBlocksOnAnEmptyQueue)
{
    CapturedLog log;
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(sock_accept(l), nullptr);
    EXPECT_TRUE(logged(log, "could not accept new connection on fd"));
    EXPECT_EQ(sock_refuse_overload(l), -1);
    sock_free(l);
}

TEST_F(SockTest, OverloadAnswersByProtocol)
{
    const struct {
        int protocol;
        size_t length;
        const char *start;
        const char *end;
    } cases[] = {
        {SOCK_PROTO_HTTP, 197, "HTTP/1.0 503 Service Unavailable\r\n", "</HTML>\n"},
        {SOCK_PROTO_NONE, 197, "HTTP/1.0 503 Service Unavailable\r\n", "</HTML>\n"},
        {SOCK_PROTO_FTP, 101, "421-Ormak Palisar connection limit reached!\r\n",
         "closing control connection.\r\n"},
        {SOCK_PROTO_ICAP, 81, "ICAP/1.0 503 Service Overloaded\r\n", "Connection: close\r\n\r\n"},
    };
    for (const auto &c : cases) {
        Socket *l = listen_loopback(c.protocol);
        ASSERT_NE(l, nullptr);
        Socket *client = sock_new(1);
        ASSERT_EQ(sock_connect(client, "127.0.0.1", l->port), 0);
        struct pollfd p = {l->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        EXPECT_EQ(sock_refuse_overload(l), 0);
        std::string got = read_all(client->fd);
        EXPECT_EQ(got.size(), c.length) << c.protocol;
        EXPECT_EQ(got.rfind(c.start, 0), 0u) << got;
        EXPECT_TRUE(got.size() >= strlen(c.end) &&
                    got.compare(got.size() - strlen(c.end), strlen(c.end), c.end) == 0)
            << got;
        sock_free(client);
        sock_free(l);
    }
    int len = 0;
    EXPECT_EQ(sock_overload_text(SOCK_PROTO_HTTP, 0, &len),
              std::string("HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
                          "Proxy-Connection: close\r\n\r\n"));
    EXPECT_EQ(len, 86);
    EXPECT_EQ(sock_overload_text(SOCK_PROTO_FTP, 1, &len), nullptr);
}

TEST_F(SockTest, BindFailuresAndNames)
{
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    Socket *s = sock_new(1);
    EXPECT_EQ(sock_bind(s, "127.0.0.1", l->port), -1);
    EXPECT_STREQ(s->error_text, "error while binding to an address");
    sock_free(s);

    s = sock_new(1);
    ASSERT_EQ(sock_bind(s, "localhost", 0), 0);
    EXPECT_STREQ(s->address_text, "localhost");
    EXPECT_EQ(s->address, htonl(INADDR_LOOPBACK));
    sock_free(s);

    s = sock_new(1);
    ASSERT_EQ(sock_bind(s, nullptr, 0), 0);
    EXPECT_STREQ(s->address_text, "");
    EXPECT_EQ(s->address, htonl(INADDR_ANY));
    sock_free(s);
    sock_free(l);
}

TEST_F(SockTest, SendPartsArriveWholeAndInOrder)
{
    /* Parts larger than the socket buffers go out in many sends, each resuming inside
     * the part where the last one stopped; empty parts are skipped. */
    struct Case {
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {{5, 1024}},
        {{0, 7, 0}},
        {{3 * 1024 * 1024, 1, 2 * 1024 * 1024 + 3}},
        {{1, 0, 4 * 1024 * 1024}},
    };
    for (const Case &c : cases) {
        LoopbackPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open());
        std::vector<std::string> texts;
        std::string want;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            std::string t(c.sizes[i], '\0');
            for (size_t k = 0; k < t.size(); k++)
                t[k] = static_cast<char>('a' + (k * 7 + i * 3) % 26);
            texts.push_back(t);
            want += t;
        }
        std::vector<struct iovec> parts;
        for (std::string &t : texts)
            parts.push_back({&t[0], t.size()});
        std::string got;
        std::thread reader([&] { got = read_all(pair.accepted->fd); });
        sock_set_timeout(pair.client, 10000);
        int sent = sock_send_parts(pair.client, parts.data(), static_cast<int>(parts.size()));
        sock_reset(pair.client, 0);
        reader.join();
        EXPECT_EQ(sent, static_cast<int>(want.size()));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    EXPECT_EQ(sock_send_parts(nullptr, nullptr, 0), SOCK_ERROR);
}

TEST_F(SockTest, LocalAddressIsTheCurrentDescriptors)
{
    /* The address is kept per descriptor: after a reset and a new connection it is the
     * new one's. */
    Socket *l1 = listen_loopback();
    Socket *l2 = listen_loopback();
    ASSERT_NE(l1, nullptr);
    ASSERT_NE(l2, nullptr);
    Socket *c = sock_new(1);
    ASSERT_NE(c, nullptr);
    uint32_t address = 0;
    int port = 0;
    for (Socket *l : {l1, l2}) {
        ASSERT_EQ(sock_connect(c, "127.0.0.1", l->port), 0);
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        ASSERT_EQ(getsockname(c->fd, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
        for (int twice = 0; twice < 2; twice++) {
            ASSERT_EQ(sock_local_address(c, &address, &port), 0);
            EXPECT_EQ(address, sa.sin_addr.s_addr);
            EXPECT_EQ(port, ntohs(sa.sin_port));
        }
        Socket *a = accept_one(l);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(sock_local_address(a, &address, &port), 0);
        EXPECT_EQ(port, l->port);
        sock_free(a);
        ASSERT_EQ(sock_reset(c, 1), 0);
    }
    ASSERT_EQ(sock_reset(c, 0), 0);
    EXPECT_EQ(sock_local_address(c, &address, &port), -1);
    EXPECT_EQ(sock_local_address(nullptr, &address, &port), -1);
    sock_free(c);
    sock_free(l1);
    sock_free(l2);
}

TEST_F(SockTest, ResetKeepsIdentityAndReopens)
{
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    Socket *c = sock_new(1);
    ASSERT_EQ(sock_connect(c, "127.0.0.1", l->port), 0);
    char *buf1 = nullptr;
    int size1 = 0;
    ASSERT_EQ(sock_send_buffer(c, &buf1, &size1), 0);
    EXPECT_GT(size1, 0);

    ASSERT_EQ(sock_reset(c, 1), 0);
    EXPECT_GE(c->fd, 0);
    EXPECT_EQ(c->connected, 0);
    EXPECT_EQ(c->state, SOCK_STATE_NONE);
    EXPECT_STREQ(c->address_text, "127.0.0.1");
    char *buf2 = nullptr;
    int size2 = 0;
    ASSERT_EQ(sock_send_buffer(c, &buf2, &size2), 0);
    EXPECT_EQ(buf1, buf2);
    EXPECT_EQ(size1, size2);
    /* The fresh descriptor connects again. */
    EXPECT_EQ(sock_connect(c, "127.0.0.1", l->port), 0);

    ASSERT_EQ(sock_reset(c, 0), 0);
    EXPECT_EQ(c->fd, -1);
    EXPECT_EQ(sock_free(c), 0);
    EXPECT_EQ(sock_free(nullptr), -1);
    EXPECT_EQ(sock_reset(nullptr, 1), -1);
    sock_free(l);
}

TEST_F(SockTest, SetListOperations)
{
    Socket *s[3] = {sock_new(0), sock_new(0), sock_new(0)};
    SocketSet *set = sockset_new();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(sockset_next(set), nullptr);
    EXPECT_EQ(sockset_remove(set, s[0]), -1);
    for (Socket *x : s)
        EXPECT_EQ(sockset_add(set, x), 0);
    EXPECT_EQ(sockset_add(set, s[1]), 0);
    EXPECT_EQ(set->count, 3);

    sockset_seek(set, nullptr);
    EXPECT_EQ(sockset_next(set), s[0]);
    EXPECT_EQ(sockset_next(set), s[1]);
    /* Removing the current socket sends the walk back to the head. */
    EXPECT_EQ(sockset_remove(set, s[1]), 0);
    EXPECT_EQ(sockset_next(set), s[0]);
    EXPECT_EQ(sockset_next(set), s[2]);
    EXPECT_EQ(sockset_next(set), nullptr);
    EXPECT_EQ(sockset_seek(set, s[2]), s[2]);
    EXPECT_EQ(sockset_next(set), nullptr);
    EXPECT_EQ(sockset_seek(set, s[1]), nullptr);

    EXPECT_EQ(sockset_clear(set), 0);
    EXPECT_EQ(set->count, 0);
    EXPECT_EQ(sockset_next(set), nullptr);
    /* A cleared set is filled again (from the nodes it kept) in a new order. */
    for (Socket *x : {s[2], s[0], s[1]})
        EXPECT_EQ(sockset_add(set, x), 0);
    EXPECT_EQ(set->count, 3);
    EXPECT_EQ(sockset_next(set), s[2]);
    EXPECT_EQ(sockset_next(set), s[0]);
    EXPECT_EQ(sockset_next(set), s[1]);
    EXPECT_EQ(sockset_next(set), nullptr);
    EXPECT_EQ(sockset_remove(set, s[0]), 0);
    EXPECT_EQ(sockset_remove(set, s[2]), 0);
    EXPECT_EQ(set->count, 1);
    EXPECT_EQ(sockset_free(set, 1), 0); /* frees s[1] */
    sock_free(s[0]);
    sock_free(s[2]);
}

TEST_F(SockTest, PollMarksReadySockets)
{
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    Socket *sa = sock_new(0);
    Socket *sb = sock_new(0);
    sa->fd = a[0];
    sb->fd = b[0];
    SocketSet *set = sockset_new();
    sockset_add(set, sa);
    sockset_add(set, sb);

    EXPECT_EQ(sockset_poll(set, 10), 0);
    EXPECT_EQ(sa->ready + sb->ready, 0);

    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_EQ(sockset_poll(set, 10000), 1);
    EXPECT_EQ(sa->ready, 0);
    EXPECT_EQ(sb->ready, 1);

    /* A hang-up counts as ready; flags are cleared by the next poll. */
    close(a[1]);
    char c;
    ASSERT_EQ(read(b[0], &c, 1), 1);
    EXPECT_EQ(sockset_poll(set, 10000), 1);
    EXPECT_EQ(sa->ready, 1);
    EXPECT_EQ(sb->ready, 0);

    sockset_free(set, 1);
    close(b[1]);
}


/* A wait on one socket that its owner lets receive hands what came to the next
 * sock_recv: bytes, the end of the data and a reset each reach the reader exactly as
 * without the wait, nothing is lost or read twice, what a wait received makes the next
 * wait ready at once, and the peer checks see it. */
TEST_F(SockTest, WaitOnOneSocketReceivesForTheNextRead)
{
    enum Peer { SEND, CLOSE, RESET, SILENT };
    const struct {
        Peer peer;
        int polled;    /* sockset_poll's answer */
        int ahead;     /* sock_received_ahead after it */
        int gone;      /* sock_peer_gone after it */
        int received;  /* what sock_recv answers then: a count, 0 or SOCK_GONE */
    } cases[] = {
        {SEND, 1, 1, 0, 5},
        {CLOSE, 1, 2, 1, 0},
        {RESET, 1, 2, 1, SOCK_GONE},
        {SILENT, 0, 0, 0, SOCK_GONE},
    };
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.peer));
        Socket *out = sock_new(1);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(sock_connect(out, "127.0.0.1", l->port), 0);
        Socket *in = accept_one(l);
        ASSERT_NE(in, nullptr);
        in->wait_receives = 1;
        sock_set_timeout(in, 200);
        SocketSet *set = sockset_new();
        ASSERT_EQ(sockset_add(set, in), 0);
        if (c.peer == SEND) {
            ASSERT_EQ(sock_send(out, "hello", 5), 5);
        } else if (c.peer == CLOSE) {
            sock_free(out);
            out = nullptr;
        } else if (c.peer == RESET) {
            sock_abort_on_close(out);
            sock_free(out);
            out = nullptr;
        }
        EXPECT_EQ(sockset_poll(set, c.peer == SILENT ? 100 : 10000), c.polled);
        EXPECT_EQ(in->ready, c.polled);
        EXPECT_EQ(sock_received_ahead(in), c.ahead);
        EXPECT_EQ(sock_peer_gone(in), c.gone);
        if (c.ahead != 0) {
            /* Nothing new came, yet the next wait is ready at once with what is held. */
            EXPECT_EQ(sockset_poll(set, 10000), 1);
            EXPECT_EQ(in->ready, 1);
        }
        char *data = nullptr;
        int len = -1;
        EXPECT_EQ(sock_recv(in, &data, &len), c.received);
        if (c.received > 0) {
            EXPECT_EQ(std::string(data, static_cast<size_t>(len)), "hello");
        }
        EXPECT_EQ(sock_received_ahead(in), 0);
        if (c.peer == SEND) {
            /* Later bytes are neither lost nor handed out twice. */
            ASSERT_EQ(sock_send(out, "world", 5), 5);
            EXPECT_EQ(sockset_poll(set, 10000), 1);
            ASSERT_EQ(sock_recv(in, &data, &len), 5);
            EXPECT_EQ(std::string(data, 5), "world");
            EXPECT_EQ(sockset_poll(set, 10), 0);
        }
        sockset_free(set, 0);
        sock_free(in);
        sock_free(out);
    }
    sock_free(l);
}

/* A descriptor that does not block (made so behind the socket layer's back) is still
 * waited on for the whole time: its wait must not turn into a spin of empty rounds. */
TEST_F(SockTest, WaitOnANonBlockingDescriptorLastsItsTime)
{
    Socket *l = listen_loopback();
    ASSERT_NE(l, nullptr);
    Socket *out = sock_new(1);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(sock_connect(out, "127.0.0.1", l->port), 0);
    Socket *in = accept_one(l);
    ASSERT_NE(in, nullptr);
    in->wait_receives = 1;
    ASSERT_EQ(fcntl(in->fd, F_SETFL, fcntl(in->fd, F_GETFL) | O_NONBLOCK), 0);
    SocketSet *set = sockset_new();
    ASSERT_EQ(sockset_add(set, in), 0);
    for (int round = 0; round < 2; round++) {
        const int64_t began = ksutil_monotonic_ms();
        EXPECT_EQ(sockset_poll(set, 300), 0);
        EXPECT_GE(ksutil_monotonic_ms() - began, 250) << round;
    }
    ASSERT_EQ(sock_send(out, "x", 1), 1);
    EXPECT_EQ(sockset_poll(set, 10000), 1);
    char *data = nullptr;
    int len = 0;
    EXPECT_EQ(sock_recv(in, &data, &len), 1);
    sockset_free(set, 0);
    sock_free(in);
    sock_free(out);
    sock_free(l);
}

} // namespace
