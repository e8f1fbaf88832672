/* Tests of the session-thread machinery: the registry of slots, thread creation, the busy texts and the accept loop's connection limit and stop. */
#include "daemon/net/accept.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/control.h"
#include "tests/daemon/startup_fixture.h"

namespace {

// Of four slots, 1 and 3 are finished, so the first reap returns 2 and leaves 2. The second reap
// finds only running slots and returns 0.
TEST(Registry, ReapRemovesFinishedSlotsOnly)
{
    ThreadRegistry *registry = ptrlist_new();
    ThreadSlot *slots[4];
    for (int i = 0; i < 4; ++i) {
        slots[i] = thread_slot_new(pthread_t());
        // Made-up ids 100 to 103 tell the slots apart for the removal by id below. No real thread
        // stands behind them, so nothing here may join or signal one.
        slots[i]->thread_id = static_cast<pthread_t>(100 + i);
        ASSERT_EQ(ptrlist_append(registry, slots[i]), 0);
    }
    thread_slot_finish(slots[1]);
    thread_slot_finish(slots[3]);
    EXPECT_FALSE(thread_slot_alive(slots[1]));
    EXPECT_TRUE(thread_slot_alive(slots[0]));
    EXPECT_EQ(thread_registry_reap(registry, 1), 2);
    EXPECT_EQ(registry->count, 2u);
    EXPECT_EQ(thread_registry_reap(registry, 1), 0);

    // Id 102 belongs to slots[2], which is still running: removal by id does not ask whether the
    // slot is finished. The second call finds nothing and returns 0.
    EXPECT_EQ(thread_registry_remove_thread(registry, static_cast<pthread_t>(102)), 1);
    EXPECT_EQ(thread_registry_remove_thread(registry, static_cast<pthread_t>(102)), 0);
    EXPECT_EQ(registry->count, 1u);
    // Seeking to null puts the list's cursor back at the start, so that the next call yields the
    // first entry left, which is slots[0].
    ptrlist_seek(registry, nullptr);
    EXPECT_EQ(ptrlist_next(registry), slots[0]);
    thread_registry_free(registry);
    thread_registry_free(nullptr);
}

void *finish_slot(void *arg)
{
    // The slot pointer is copied out before the start is freed, because afterwards it could no
    // longer be reached through start. The slot itself lives on, as the test still reads it after
    // the join.
    ThreadStart *start = static_cast<ThreadStart *>(arg);
    ThreadSlot *slot = start->slot;
    thread_start_free(start);
    thread_slot_finish(slot);
    return nullptr;
}

// The start carries no client, only the slot. The attributes are the defaults, so the thread is
// joinable, and the join guarantees that finish_slot has run before the slot is looked at.
TEST(Registry, CreatedThreadFinishesItsSlot)
{
    ThreadSlot *slot = thread_slot_new(pthread_t());
    ThreadStart *start = thread_start_new(nullptr, slot);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t id;
    ASSERT_EQ(thread_create_retry(&id, &attr, finish_slot, start), 0);
    pthread_join(id, nullptr);
    EXPECT_FALSE(thread_slot_alive(slot));
    pthread_attr_destroy(&attr);
    free(slot);
}

// Only the addresses of these three entries matter: the test compares them with what
// session_entry_for returns and calls none of them.
void *entry_http(void *) { return nullptr; }
void *entry_ftp(void *) { return nullptr; }
void *entry_icap(void *) { return nullptr; }

// With only the http handler set, FTP and ICAP share one fallback entry that is not null. Once
// their own handlers are set each gets its own, and a socket without a protocol is served as HTTP.
TEST(SessionEntries, ChosenByProtocol)
{
    AcceptHandlers handlers = {};
    handlers.http = entry_http;
    accept_set_handlers(&handlers);
    SessionEntry closing = session_entry_for(SOCK_PROTO_FTP);
    EXPECT_NE(closing, nullptr);
    EXPECT_EQ(session_entry_for(SOCK_PROTO_ICAP), closing);
    handlers.ftp = entry_ftp;
    handlers.icap = entry_icap;
    accept_set_handlers(&handlers);
    EXPECT_EQ(session_entry_for(SOCK_PROTO_HTTP), entry_http);
    EXPECT_EQ(session_entry_for(SOCK_PROTO_NONE), entry_http);
    EXPECT_EQ(session_entry_for(SOCK_PROTO_FTP), entry_ftp);
    EXPECT_EQ(session_entry_for(SOCK_PROTO_ICAP), entry_icap);
    // The handlers outlive a test, so they are taken out again before the entries of this one can
    // reach the next.
    accept_set_handlers(nullptr);
}

// Clients see these bytes as they stand. In the FTP answer "421-" opens a reply of several lines
// and "421 " closes it, so both lines are needed. The HTTP head has to end with the blank line
// before the body begins.
TEST(SessionEntries, BusyAnswers)
{
    EXPECT_STREQ(ACCEPT_BUSY_FTP,
                 "421-Ormak Palisar is busy ...\r\n"
                 "421 Service not available, closing control connection.\r\n");
    EXPECT_EQ(std::string(ACCEPT_BUSY_HTTP_HEAD) + ACCEPT_BUSY_HTTP_BODY,
              "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
              "Proxy-Connection: close\r\n\r\n<HTML>\n<HEAD>\n<TITLE>Error: 503 Server overload"
              "</TITLE>\n</HEAD>\n<BODY>\n<H2>Ormak Palisar is busy ...</H2>\n</BODY>\n</HTML>\n");
}

/* Connects to port on loopback and, with read_answer, reads until the peer closes. */
std::string exchange(int port, bool read_answer = true)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && read_answer) {
        // The receive timeout only keeps a hanging server from blocking the test for good. When it
        // strikes, recv fails, the loop ends as on a close, and the caller compares whatever had
        // arrived.
        struct timeval tv = {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[1024];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

/* A listener of protocol on a free loopback port, added to listeners. */
Socket *listen_on_loopback(SocketSet *listeners, int protocol)
{
    Socket *listener = sock_new(1);
    EXPECT_EQ(sock_bind(listener, "127.0.0.1", 0), 0);
    EXPECT_EQ(sock_listen(listener, 16), 0);
    // The protocol set on the listener decides which busy text or session entry its clients get.
    // Port 0 above lets the kernel choose, so callers read the real number from the returned
    // socket's port.
    listener->protocol = protocol;
    sockset_add(listeners, listener);
    return listener;
}

TEST(AcceptLoop, RefusesBeyondMaxConnectionsAndStops)
{
    load_english_catalogue();
    TempDir dir;
    std::string conf = dir.file("k.conf", "LogLevel 0\nMaxConnections 1\n");
    ASSERT_EQ(config_load(conf.c_str(), nullptr), 0);
    // The stop flags are global to the process. One left set by an earlier test would end the
    // accept loop at once.
    control_reset_flags();

    SocketSet *listeners = sockset_new();
    int port = listen_on_loopback(listeners, SOCK_PROTO_HTTP)->port;

    /* One session counts as running: the next client gets the overload answer. */
    ThreadRegistry *registry = ptrlist_new();
    // This slot has no thread behind it. Being alive in the registry is enough to use up the one
    // connection that MaxConnections 1 allows.
    ThreadSlot *busy = thread_slot_new(pthread_t());
    ptrlist_append(registry, busy);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A value the loop is not expected to return, so that the 0 checked below must have come from
    // accept_loop_run. It is read only after the join.
    int result = -99;
    std::thread loop([&] { result = accept_loop_run(listeners, registry, &attr); });

    int length = 0;
    // The overload answer comes in two parts, numbered 0 and 1, and the client should receive them
    // joined.
    std::string overload = sock_overload_text(SOCK_PROTO_HTTP, 0, &length);
    overload += sock_overload_text(SOCK_PROTO_HTTP, 1, &length);
    // Asked twice, to show that a refusal neither ends the loop nor changes what the next client
    // gets.
    EXPECT_EQ(exchange(port), overload);
    EXPECT_EQ(exchange(port), overload);

    /* The session ends; a stop request is seen at the next wake-up, which a new
     * connection brings at once (nobody will answer it: the loop is stopping). */
    thread_slot_finish(busy);
    g_stop.store(1);
    g_stop_requested.store(1);
    exchange(port, false);
    loop.join();
    EXPECT_EQ(result, 0);
    // The loop itself has taken the finished slot out of the registry, as the test never removes
    // it.
    EXPECT_EQ(registry->count, 0u);

    pthread_attr_destroy(&attr);
    thread_registry_free(registry);
    sockset_free(listeners, 1);
    config_free();
    control_reset_flags();
}

/* The threads that served the hand-over test's sessions, in order. */
std::mutex g_served_lock;
// Filled by the session threads and read by the test, so additions and the count go through
// g_served_lock.
std::vector<pthread_t> g_served;

/* Session entry of the hand-over test: notes its thread, answers with the protocol's
 * name and ends the connection. */
void *note_session(void *arg)
{
    ThreadStart *start = static_cast<ThreadStart *>(arg);
    ThreadSlot *slot = start->slot;
    {
        // The thread is noted before the answer is sent. A client that has read its answer can
        // therefore rely on the entry being in g_served.
        std::lock_guard<std::mutex> hold(g_served_lock);
        g_served.push_back(pthread_self());
    }
    sock_send_strings(start->client, start->client->protocol == SOCK_PROTO_ICAP ? "icap" : "http",
                      nullptr);
    // Freeing the client ends the connection, which is what lets exchange() return. It comes
    // before the start is freed, since the pointer is held there.
    sock_free(start->client);
    thread_start_free(start);
    thread_slot_finish(slot);
    return nullptr;
}

size_t served_count()
{
    std::lock_guard<std::mutex> hold(g_served_lock);
    return g_served.size();
}

TEST(AcceptLoop, FinishedThreadServesTheNextConnectionOfAnyProtocol)
{
    load_english_catalogue();
    TempDir dir;
    std::string conf = dir.file("k.conf", "LogLevel 0\n");
    ASSERT_EQ(config_load(conf.c_str(), nullptr), 0);
    control_reset_flags();
    // One function serves both protocols and answers by the client's own protocol, so the replies
    // show that a reused thread was given the right connection.
    AcceptHandlers handlers = {};
    handlers.http = note_session;
    handlers.icap = note_session;
    accept_set_handlers(&handlers);
    g_served.clear();

    SocketSet *listeners = sockset_new();
    int http = listen_on_loopback(listeners, SOCK_PROTO_HTTP)->port;
    int icap = listen_on_loopback(listeners, SOCK_PROTO_ICAP)->port;
    ThreadRegistry *registry = ptrlist_new();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int result = -99;
    std::thread loop([&] { result = accept_loop_run(listeners, registry, &attr); });

    /* Each connection that comes while the last session's thread waits is its. */
    EXPECT_EQ(exchange(http), "http");
    // Without this wait the next connection could arrive before the thread is ready to take it,
    // and the loop might start another.
    ASSERT_TRUE(eventually([] { return accept_threads_waiting() == 1; }));
    EXPECT_EQ(exchange(icap), "icap");
    ASSERT_TRUE(eventually([] { return accept_threads_waiting() == 1; }));
    EXPECT_EQ(exchange(http), "http");
    ASSERT_EQ(served_count(), 3u);
    // Comparing ids is sound here because the thread was seen waiting between the sessions. After
    // a thread has ended, the system may give its id to a new one.
    EXPECT_TRUE(pthread_equal(g_served[1], g_served[0]));
    EXPECT_TRUE(pthread_equal(g_served[2], g_served[0]));

    /* A thread that waited in vain ends; the next connection gets a new one. */
    ASSERT_TRUE(eventually([] { return accept_threads_waiting() == 0; }));
    EXPECT_EQ(exchange(icap), "icap");
    ASSERT_TRUE(eventually([] { return accept_threads_waiting() == 1; }));

    /* The stop ends the waiting thread too. */
    g_stop.store(1);
    g_stop_requested.store(1);
    exchange(http, false);
    loop.join();
    EXPECT_EQ(result, 0);
    // The session threads are detached, so joining the loop does not wait for them. This wait
    // does, before the handlers and the configuration are taken away.
    EXPECT_TRUE(eventually([] { return accept_threads_waiting() == 0; }));
    // The connection that woke the loop for the stop was not served: the count stays at the four
    // sessions before it.
    EXPECT_EQ(served_count(), 4u);

    accept_set_handlers(nullptr);
    pthread_attr_destroy(&attr);
    thread_registry_free(registry);
    sockset_free(listeners, 1);
    config_free();
    control_reset_flags();
}

} // namespace
