/* Tests of the session-thread frame: what it counts in the statistics, logs, bounds, frees and finishes around a protocol's session, whether the session could be made or not. */
#include "daemon/net/session_frame.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/http/http_messages.h"
#include "support/genipc.h"
#include "support/kspl_stats.h"
#include "tests/daemon-core/captured_log.h"
#include "tests/support/sysv_queues.h"
#include "tests/support/test_files.h"

namespace {

/* What the stand-in protocol is to do, and what it saw. */
struct Probe {
    bool make;           /* the constructor succeeds */
    int run_result;
    Socket *client;      /* the socket the session took */
    int created, ran, freed;
    int bound_ms;        /* the client socket's wait bound, as the run saw it */
    bool empty_set;      /* the run got an empty socket set */
};

Probe g_probe;

void *probe_create(Socket *client)
{
    g_probe.created++;
    if (!g_probe.make)
        return nullptr;
    g_probe.client = client;
    return &g_probe;
}

int probe_run(void *session, const SessionFrame *frame)
{
    Probe *p = static_cast<Probe *>(session);
    p->ran++;
    p->bound_ms = p->client->timeout_ms;
    p->empty_set = frame->set != nullptr && frame->set->count == 0;
    return p->run_result;
}

void probe_free(void *session)
{
    Probe *p = static_cast<Probe *>(session);
    p->freed++;
    sock_free(p->client);
}

const SessionProtocol PROBE = {HTTP_MSG_SESSION_INIT, HTTP_MSG_SESSION_INIT_FAILED,
                               HTTP_MSG_NO_SOCKET_SET, HTTP_MSG_SESSION_END,
                               probe_create,          probe_run,
                               probe_free,            nullptr};

int quiet(int, int, ...)
{
    return 0;
}

/* The statistics program's end of the channel: a message queue made for the test, so
 * that the session counts the frame sends can be read back. Its key follows the inode of
 * its own directory: a key whose queue a test running alongside holds is left for a fresh
 * directory. */
class StatsQueue {
public:
    StatsQueue()
    {
        udp_was_ = genipc_set_transport(GENIPC_UDP, 0);
        /* Directories passed over stay until the queue is made: a fresh one could get one
         * of their inodes, and so their key, back. */
        std::vector<std::unique_ptr<test_files::TempDir>> passed_over;
        for (int attempt = 0; attempt < 20 && queue_ == nullptr; attempt++) {
            if (dir_ != nullptr)
                passed_over.push_back(std::move(dir_));
            dir_ = std::make_unique<test_files::TempDir>("session_frame_stats");
            path_ = dir_->path();
            if (genipc_open(&queue_, path_.c_str(), KSPL_STATS_PROJECT_ID, 0600, 1) != 0 &&
                errno != EEXIST)
                break;
        }
        ok_ = queue_ != nullptr && kspl_stats_init(path_.c_str(), 0) == 0;
    }
    ~StatsQueue()
    {
        kspl_stats_shutdown();
        genipc_close(&queue_, 1);
        genipc_set_transport(GENIPC_UDP, udp_was_);
    }
    bool ok() const { return ok_; }

    /* The session counts sent since the last call, sums held back included: they are
     * flushed, then a configuration-file record marks the end of what to read. */
    std::vector<int> session_counts()
    {
        kspl_stats_shutdown();
        EXPECT_EQ(kspl_stats_init(path_.c_str(), 0), 0);
        EXPECT_EQ(kspl_stats_config_file("end"), 0);
        std::vector<int> counts;
        for (;;) {
            kspl_stats_record record;
            long n = genipc_receive(queue_, &record, KSPL_STATS_QUEUE_PAYLOAD, 0, 1, nullptr);
            EXPECT_GT(n, 0);
            if (n <= 0 || record.event == KSPL_STATS_CONFIG_FILE)
                return counts;
            if (record.event == KSPL_STATS_SESSIONS)
                counts.push_back(record.payload.value32);
        }
    }

private:
    std::unique_ptr<test_files::TempDir> dir_;
    std::string path_;
    genipc_handle *queue_ = nullptr;
    int udp_was_ = 1;
    bool ok_ = false;
};

bool logged(const std::vector<std::string> &lines, const std::string &part)
{
    for (const auto &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(SessionFrame, CountsBoundsFreesAndFinishesTheSlotWhateverTheSessionDoes)
{
    REQUIRE_SYSV();
    CapturedLog log;
    test_files::TempDir dir("session_frame");
    std::string conf = dir.file("k.conf");
    std::ofstream(conf) << "ClientTimeout 7\n";
    ASSERT_EQ(config_load(conf.c_str(), quiet), 0);
    StatsQueue stats;
    ASSERT_TRUE(stats.ok());

    const struct {
        const char *name;
        bool make;
        int run_result;
        std::vector<int> counts; /* session counts sent: +1 when made, -1 when it ends */
        bool finished_line;
    } cases[] = {
        {"constructor fails", false, 0, {}, false},
        {"served through the loop", true, 0, {1, -1}, true},
        {"ended before the loop", true, 1, {1, -1}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_probe = Probe{c.make, c.run_result, nullptr, 0, 0, 0, 0, false};
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Socket *client = sock_new(0);
        ASSERT_NE(client, nullptr);
        client->fd = sv[0];
        client->connected = 1;
        client->state = SOCK_STATE_ACCEPTED;
        ThreadSlot *slot = thread_slot_new(pthread_t());
        ThreadStart *start = thread_start_new(client, slot);
        ASSERT_NE(start, nullptr);

        session_frame_run(start, &PROBE);

        EXPECT_FALSE(thread_slot_alive(slot));
        EXPECT_EQ(g_probe.created, 1);
        EXPECT_EQ(g_probe.ran, c.make ? 1 : 0);
        EXPECT_EQ(g_probe.freed, c.make ? 1 : 0);
        if (c.make) {
            EXPECT_EQ(g_probe.bound_ms, 7000) << "the client's waits are bound by ClientTimeout";
            EXPECT_TRUE(g_probe.empty_set);
        }
        /* The client's socket is closed either way (by the frame when no session took it,
         * after the busy answer). */
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(got, c.make ? std::string()
                              : std::string(ACCEPT_BUSY_HTTP_HEAD) + ACCEPT_BUSY_HTTP_BODY);
        close(sv[1]);
        EXPECT_EQ(stats.session_counts(), c.counts);
        std::vector<std::string> lines = log.texts();
        EXPECT_TRUE(logged(lines, "DEBUG initializing new session with id "));
        EXPECT_EQ(logged(lines, "ERROR failed to initialize new session"), !c.make);
        EXPECT_EQ(logged(lines, "DEBUG finished session with id "), c.finished_line);
        free(slot);
    }
    config_free();
}

} // namespace
