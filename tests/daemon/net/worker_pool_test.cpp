/* Tests of the worker pool: connections served in the workers' own threads by protocol, the connection limit against busy workers, resizing on SIGHUP, the stop, and the guard over writes that a stop must not cut off. */
#include "daemon/net/workers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/stopguard.h"
#include "daemon/net/accept.h"
#include "tests/daemon-core/captured_log.h"
#include "tests/daemon/startup_fixture.h"

namespace {

/* What the test session entries saw: the protocol and thread of every connection, and
 * a gate that holds sessions while closed. */
struct Sessions {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> protocols;
    std::set<pthread_t> threads;
    std::vector<int> pool_in_use; /* worker_pool_available() as each session saw it */
    int running = 0;
    bool gate_open = true;
};
Sessions *g_sessions = nullptr;

void *serve(void *arg, int proto)
{
    ThreadStart *start = static_cast<ThreadStart *>(arg);
    ThreadSlot *slot = start->slot;
    Socket *client = start->client;
    thread_start_free(start);
    {
        std::unique_lock<std::mutex> hold(g_sessions->m);
        g_sessions->protocols.push_back(proto);
        g_sessions->threads.insert(pthread_self());
        g_sessions->pool_in_use.push_back(worker_pool_available());
        ++g_sessions->running;
        g_sessions->cv.notify_all();
        g_sessions->cv.wait(hold, [] { return g_sessions->gate_open; });
        --g_sessions->running;
    }
    sock_send_strings(client, proto == SOCK_PROTO_HTTP ? "http" : proto == SOCK_PROTO_FTP ? "ftp" : "icap",
                      nullptr);
    sock_free(client);
    thread_slot_finish(slot);
    return nullptr;
}
void *entry_http(void *a) { return serve(a, SOCK_PROTO_HTTP); }
void *entry_ftp(void *a) { return serve(a, SOCK_PROTO_FTP); }
void *entry_icap(void *a) { return serve(a, SOCK_PROTO_ICAP); }

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    struct timeval tv = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_to_close(int fd)
{
    std::string got;
    char buf[1024];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
}

int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

std::atomic<int> g_next_size{0};
std::atomic<int> g_reloads{0};

/* The reload of these tests: takes the next pool size and, like the daemon's reload,
 * holds the listeners for a moment (which wakes the polling worker). */
int test_reload(SocketSet *)
{
    int32_t size = g_next_size.load();
    config_set(CONFIG_WORKER_POOL_SIZE, &size);
    worker_pool_hold_listeners();
    worker_pool_release_listeners();
    g_reload.store(0);
    ++g_reloads;
    return 0;
}

/* A pool on three loopback listeners (HTTP, FTP, ICAP) run by its own thread, which
 * stands in for the daemon's main thread. */
class PoolTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<CapturedLog> log;
    SocketSet *listeners = nullptr;
    int ports[4] = {0, 0, 0, 0};
    Sessions sessions;
    std::thread runner;
    pthread_t runner_id{};
    std::atomic<int> result{-99};
    std::atomic<bool> finished{false};

    void SetUp() override
    {
        load_english_catalogue();
        log = std::make_unique<CapturedLog>();
        control_reset_flags();
        g_sessions = &sessions;
        AcceptHandlers handlers = {};
        handlers.http = entry_http;
        handlers.ftp = entry_ftp;
        handlers.icap = entry_icap;
        accept_set_handlers(&handlers);
        listeners = sockset_new();
        for (int proto : {SOCK_PROTO_HTTP, SOCK_PROTO_FTP, SOCK_PROTO_ICAP}) {
            Socket *l = sock_new(1);
            ASSERT_EQ(sock_bind(l, "127.0.0.1", 0), 0);
            ASSERT_EQ(sock_listen(l, 64), 0);
            l->protocol = proto;
            ports[proto] = l->port;
            sockset_add(listeners, l);
        }
    }

    void load(const std::string &text)
    {
        std::string conf = dir.file("k.conf", text);
        ASSERT_EQ(config_load(conf.c_str(), nullptr), 0);
    }

    /* Starts the pool; returns the process's thread count once its workers run. */
    int start(int size)
    {
        runner = std::thread([this, size] {
            WorkerPoolHooks hooks = {};
            hooks.reload_when_idle = test_reload;
            hooks.stack_size = 1024 * 1024;
            result = worker_pool_run(size, listeners, &hooks);
            finished = true;
        });
        runner_id = runner.native_handle();
        std::string started = "INFO thread pool started, number of running threads: " +
                              std::to_string(size);
        EXPECT_TRUE(eventually([&] { return logged(started); }));
        return thread_count();
    }

    /* Stops the pool with sig and returns worker_pool_run's result. */
    int stop(int sig = SIGTERM)
    {
        pthread_kill(runner_id, sig);
        runner.join();
        return result.load();
    }

    void TearDown() override
    {
        if (runner.joinable())
            stop();
        accept_set_handlers(nullptr);
        sockset_free(listeners, 1);
        g_sessions = nullptr;
        log.reset();
        config_free();
        control_reset_flags();
    }

    /* Whether text was logged since the last look at the log (which this is). */
    bool logged(const std::string &text)
    {
        bool found = false;
        for (const std::string &l : log->texts())
            found = found || l == text;
        return found;
    }
};

TEST_F(PoolTest, EachProtocolIsServedByItsEntryInTheWorkers)
{
    load("LogLevel 7\nMaxConnections 0\n");
    EXPECT_EQ(worker_pool_available(), 0);
    int running = start(2);
    const struct { int proto; const char *answer; } cases[] = {
        {SOCK_PROTO_HTTP, "http"}, {SOCK_PROTO_FTP, "ftp"}, {SOCK_PROTO_ICAP, "icap"},
        {SOCK_PROTO_HTTP, "http"}, {SOCK_PROTO_ICAP, "icap"}, {SOCK_PROTO_FTP, "ftp"}};
    for (const auto &c : cases)
        EXPECT_EQ(read_to_close(connect_to(ports[c.proto])), c.answer);
    /* Two workers served all six: no thread per connection. */
    EXPECT_LE(sessions.threads.size(), 2u);
    EXPECT_EQ(thread_count(), running);
    /* Every session knew that it holds a worker of the pool. */
    EXPECT_EQ(sessions.pool_in_use, std::vector<int>(6, 1));
    EXPECT_EQ(stop(SIGQUIT), 0);
    EXPECT_EQ(worker_pool_available(), 0);
    /* The workers and the pool's own thread are gone. */
    EXPECT_TRUE(eventually([&] { return thread_count() == running - 3; }));
    EXPECT_TRUE(g_stop.load() && g_stop_requested.load());
}

TEST_F(PoolTest, ConnectionsBeyondBusyWorkersGetTheOverloadAnswer)
{
    load("LogLevel 7\nMaxConnections 2\n");
    start(4);
    {
        std::lock_guard<std::mutex> hold(sessions.m);
        sessions.gate_open = false;
    }
    int held[2] = {connect_to(ports[SOCK_PROTO_HTTP]), connect_to(ports[SOCK_PROTO_ICAP])};
    {
        std::unique_lock<std::mutex> hold(sessions.m);
        ASSERT_TRUE(sessions.cv.wait_for(hold, std::chrono::seconds(60),
                                         [&] { return sessions.running == 2; }));
    }
    log->texts();
    for (int proto : {SOCK_PROTO_HTTP, SOCK_PROTO_FTP, SOCK_PROTO_ICAP}) {
        int length = 0;
        std::string expected = sock_overload_text(proto, 0, &length);
        if (const char *page = sock_overload_text(proto, 1, &length))
            expected += page;
        EXPECT_EQ(read_to_close(connect_to(ports[proto])), expected) << proto;
    }
    EXPECT_TRUE(logged("WARNING maximum number of connections (2) reached"));
    {
        std::lock_guard<std::mutex> hold(sessions.m);
        sessions.gate_open = true;
        sessions.cv.notify_all();
    }
    EXPECT_EQ(read_to_close(held[0]), "http");
    EXPECT_EQ(read_to_close(held[1]), "icap");
    /* Once the sessions have ended, clients are served again. */
    EXPECT_TRUE(eventually([&] { return read_to_close(connect_to(ports[SOCK_PROTO_FTP])) == "ftp"; }));
    EXPECT_EQ(stop(), 0);
}

TEST_F(PoolTest, SighupResizesThePool)
{
    load("LogLevel 7\nMaxConnections 0\nWorkerPoolSize 5\n");
    int base = start(5) - 6; /* without the workers and the pool's own thread */
    const struct { int size; int expected; } steps[] = {{3, 3}, {8, 8}, {0, 8}, {2, 2}};
    for (const auto &s : steps) {
        int reloads = g_reloads.load();
        g_next_size = s.size;
        log->texts();
        pthread_kill(runner_id, SIGHUP);
        ASSERT_TRUE(eventually([&] { return g_reloads.load() == reloads + 1; }));
        EXPECT_TRUE(eventually([&] { return thread_count() == base + 1 + s.expected; }))
            << "size " << s.size << ": " << thread_count() - base - 1 << " workers";
        if (s.size > 5) {
            EXPECT_TRUE(eventually([&] {
                return logged("INFO thread pool started, number of running threads: 8");
            }));
        }
        if (s.size == 0)
            /* A size of 0 never reaches the pool: the reload keeps the old one. */
            config_set(CONFIG_WORKER_POOL_SIZE, &s.expected);
    }
    EXPECT_EQ(read_to_close(connect_to(ports[SOCK_PROTO_HTTP])), "http");
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(eventually([&] { return thread_count() == base; }));
}

/* Workers grow the pool back to its target on every round; during a stop they must not,
 * or each worker that leaves is replaced by one that leaves in turn. */
TEST_F(PoolTest, AStoppingPoolStartsNoWorker)
{
    load("LogLevel 7\n");
    WorkerPool pool;
    WorkerContext ctx;
    ASSERT_EQ(worker_pool_init(&pool, 3), 0);
    ASSERT_EQ(worker_context_init(&ctx, listeners, &pool), 0);
    g_stop.store(1);
    int running = thread_count();
    EXPECT_EQ(worker_pool_grow(&ctx), 0);
    EXPECT_EQ(pool.workers.load(), 0);
    EXPECT_EQ(thread_count(), running);
    EXPECT_FALSE(logged("INFO thread pool started, number of running threads: 3"));
    worker_context_free(&ctx);
    worker_pool_free(&pool);
}

TEST_F(PoolTest, NoWorkerAtAllIsAFailure)
{
    load("LogLevel 7\n");
    /* A stack below the least size makes every worker start fail. */
    WorkerPoolHooks hooks = {};
    hooks.stack_size = 1;
    int running = thread_count();
    EXPECT_EQ(worker_pool_run(3, listeners, &hooks), -1);
    std::vector<std::string> lines = log->texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR could not create any threads in the thread pool"),
              lines.end());
    EXPECT_EQ(thread_count(), running);
    /* The calling thread's signal mask is given back. */
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGUSR1));
}

/* The guard's close cannot be undone, so its scenario runs in a child process; the
 * exit status names the first step that went wrong (0: none). */
int stopguard_scenario()
{
    if (stopguard_active() != 0)
        return 1;
    std::atomic<bool> release{false}, closed{false}, late_started{false};
    std::thread writer([&] {
        StopGuardHold outer;
        {
            StopGuardHold nested; /* nesting counts once */
        }
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    if (!eventually([] { return stopguard_active() == 1; }))
        return 2;
    std::thread closer([&] {
        stopguard_close();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (closed)
        return 3; /* the close did not wait for the write in progress */
    release = true;
    writer.join();
    closer.join();
    if (!closed || stopguard_active() != 0)
        return 4;
    /* A write that wants to start after the close waits for good (the process ends). */
    std::thread late([&] {
        stopguard_enter();
        late_started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (late_started)
        return 5;
    late.detach();
    return 0;
}

TEST(StopGuard, CloseWaitsForWritesInProgressAndHoldsNewOnes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(stopguard_scenario()), ::testing::ExitedWithCode(0), "");
}

} // namespace
