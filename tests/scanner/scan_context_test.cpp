/* Tests of scan contexts against the stand-in: their fields, pooled and own connections
 * across jobs, reconnection of a dead pooled connection, an exhausted pool, and a
 * scanning service that cannot be reached. */
#include "scanner/scan_context.h"
#include "scanner/scan_job.h"
#include "scanner/scanner_pool.h"
#include "scanner/scanner_setup.h"
#include "scanner_config_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using scanner_test::age_pooled_connection;
using scanner_test::count_logged;
using scanner_test::filtered;
using scanner_test::Lines;
using scanner_test::ScannerTest;

namespace {

// Keeps each context made through make(), so a test that stops at a failed ASSERT still has its
// contexts freed. Tests call start() before make(), because a new context takes its address and
// timeout from the loaded configuration.
class ScanContextTest : public ScannerTest {
protected:
    std::vector<ScanContext *> contexts;

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
    // only work in void functions. After a failure the null pointer is still stored and returned;
    // scan_context_free() accepts it in TearDown.
    ScanContext *make()
    {
        ScanContext *c = scan_context_new();
        EXPECT_NE(c, nullptr);
        contexts.push_back(c);
        return c;
    }

    void TearDown() override
    {
        // Contexts go before the pool: a test cut short may leave one still holding a pool slot,
        // which has to be given up while the pool exists.
        for (ScanContext *c : contexts)
            scan_context_free(c);
        contexts.clear();
        // Also runs after tests that never called scanner_pool_create(), so destroying an absent
        // pool has to be harmless.
        scanner_pool_destroy();
        ScannerTest::TearDown();
    }

    // The name is fixed, so repeated calls give the same path. The reload test relies on this when
    // it compares a later call's path with the SCAN commands received.
    std::string clean_file() { return standin->dir().write("tmp/kspl_clean1", "clean"); }
};

// Here arg is the int counter handed to scan_context_set_progress(); it must outlive the scans
// that use it.
int count_calls(void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

TEST_F(ScanContextTest, NewContextTakesItsOptionsAndResetEndsAJob)
{
    start({}, "", "ScanTimeout 90\n");
    ScanContext *ctx = make();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::string(ctx->listen_address), standin->socket_path());
    EXPECT_EQ(ctx->scan_timeout, 90);
    EXPECT_EQ(ctx->own_connection, 1);
    EXPECT_EQ(ctx->conn, nullptr);
    ASSERT_NE(ctx->result, nullptr);
    EXPECT_EQ(ctx->result->all_warned, -1);

    int calls = 0;
    EXPECT_EQ(scan_context_set_progress(nullptr, count_calls, &calls), -1);
    ASSERT_EQ(scan_context_set_progress(ctx, count_calls, &calls), 0);
    std::string file = clean_file();
    // scan_file() is called directly here, so the connection is opened first. The tests that use
    // scan_file_as() leave opening and closing to that call.
    ASSERT_EQ(scan_ensure_connection(ctx), 0);
    ASSERT_EQ(scan_file(ctx, file.c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(ctx->progress_calls, 0u) << "the stand-in sent no progress";
    // Set by hand so that the reset has something to clear. The path is a heap copy that the test
    // never frees itself, since it is handed over to the context.
    ctx->blocked = 1;
    ctx->extension_match = 1;
    ctx->quarantine_file = strdup("/q/kspl_qf_1");
    EXPECT_EQ(scan_context_reset(ctx), 0);
    EXPECT_EQ(ctx->blocked, 0);
    EXPECT_EQ(ctx->extension_match, 0);
    EXPECT_EQ(ctx->quarantine_file, nullptr);
    EXPECT_EQ(ctx->progress_fn, nullptr);
    // Nothing released the connection explicitly after the scan, so this shows that the reset also
    // ends an open connection.
    EXPECT_EQ(ctx->connected, 0);
    EXPECT_EQ(scan_context_reset(ctx), 0) << "an idle context resets quietly";
    EXPECT_EQ(scan_context_reset(nullptr), -1);
    scan_context_free(nullptr);
}

TEST_F(ScanContextTest, ProgressCallsAreCounted)
{
    start({"--progress", "3"});
    ScanContext *ctx = make();
    int calls = 0;
    ASSERT_EQ(scan_context_set_progress(ctx, count_calls, &calls), 0);
    std::string file = clean_file();
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, nullptr, "src", 0), 0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ctx->progress_calls, 3u);
    scan_context_clear_progress(ctx);
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, nullptr, "src", 0), 0);
    EXPECT_EQ(calls, 3) << "no callback, none called";
}

TEST_F(ScanContextTest, OwnConnectionIsOpenedPerJobAndClosedBetween)
{
    // With a pool size of 0 and no pool created, each job has to open its own connection: two jobs
    // give two connects and two QUITs.
    start({}, "", "ScannerPoolSize 0\n");
    ScanContext *ctx = make();
    std::string file = clean_file();
    for (int job = 0; job < 2; job++) {
        EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, nullptr, "src", 0), 0);
        EXPECT_EQ(ctx->connected, 0);
        EXPECT_EQ(ctx->own_connection, 1);
        EXPECT_NE(ctx->conn, nullptr) << "the record stays for the next job";
        EXPECT_EQ(scan_context_reset(ctx), 0);
    }
    // Unlike scan_context_reset(), which returns 0 on an idle context, releasing without a
    // connection is reported as -1.
    EXPECT_EQ(scan_release_connection(ctx), -1) << "nothing connected to release";
    // Stopped before counting, so that no command of the last job can still be on its way.
    ASSERT_EQ(standin->stop(), 0);
    EXPECT_EQ(standin->count("#connect"), 2u);
    EXPECT_EQ(standin->count("QUIT"), 2u);
    EXPECT_EQ(count_logged(log->texts(), "DEBUG connection to morvex daemon closed"), 2u);
}

TEST_F(ScanContextTest, PooledConnectionIsCheckedUsedAndGivenBack)
{
    start({}, "", "ScannerPoolSize 1\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    ScanContext *ctx = make();
    std::string file = clean_file();
    for (int job = 0; job < 3; job++) {
        // Moves the connection past the liveness window. Without this a quick loop could skip the
        // check, and the GET PID count would fall short of 4.
        age_pooled_connection();
        ASSERT_EQ(scan_acquire_connection(ctx), 0);
        EXPECT_EQ(ctx->own_connection, 0);
        EXPECT_NE(ctx->pool_slot, nullptr);
        // The context only borrows the slot's connection. Release therefore clears both pointers,
        // while the connection itself stays open in the pool for the next job.
        EXPECT_EQ(ctx->conn, ctx->pool_slot->conn);
        EXPECT_EQ(scan_file(ctx, file.c_str(), nullptr, "src", 0), 0);
        EXPECT_EQ(scan_release_connection(ctx), 0);
        EXPECT_EQ(ctx->conn, nullptr);
        EXPECT_EQ(ctx->pool_slot, nullptr);
    }
    ASSERT_EQ(standin->stop(), 0);
    EXPECT_EQ(standin->count("#connect"), 1u) << "the pool's connection served every job";
    EXPECT_EQ(standin->count("GET PID"), 1u + 3u)
        << "handshake, then a check per job that comes after the liveness window";
    EXPECT_EQ(standin->count("SCAN " + file), 3u);
}

TEST_F(ScanContextTest, DeadPooledConnectionIsReopenedInPlace)
{
    /* The pool's connection is dropped at its first liveness check. */
    start({"--engine", "6.6.6.6"}, "get PID\n  count 1\n  answer\nend\nget PID\n  count 1\n  drop\nend\n",
          "ScannerPoolSize 1\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    // Drops what the pool's first handshake cached, so the 1 expected after acquiring shows that
    // the reopening read the versions again.
    scanner_forget_versions();
    ScanContext *ctx = make();
    ScannerPoolEntry *slot_before = nullptr;
    age_pooled_connection();
    ASSERT_EQ(scan_acquire_connection(ctx), 0);
    slot_before = ctx->pool_slot;
    EXPECT_TRUE(morvex_is_connected(ctx->conn));
    EXPECT_EQ(scanner_versions_cached(), 1);
    scan_release_connection(ctx);
    EXPECT_EQ(scanner_pool_size(), 1);
    ScannerPoolEntry *e = scanner_pool_acquire();
    EXPECT_EQ(e, slot_before) << "still the pool's connection";
    scanner_pool_release(e);
    ASSERT_EQ(standin->stop(), 0);
    // One connect from creating the pool and one from reopening. The scan settings belong to a
    // connection, so SET SCAN_MODE has to be sent on both.
    EXPECT_EQ(standin->count("#connect"), 2u);
    EXPECT_EQ(count_logged(standin->received(), "SET SCAN_MODE ALL"), 2u);
}

TEST_F(ScanContextTest, PooledConnectionAndContextFollowAReload)
{
    start({}, "", "ScannerPoolSize 1\nScanTimeout 90\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    ScanContext *ctx = make();
    standin_test::Standin second;
    ASSERT_TRUE(second.running());
    // Repeated in each reloaded file so that the steps differ only in their own lines.
    const std::string tmp = "\nTemporaryDir " + tmp_dir() + "\n";
    const std::string conf = standin->dir().path() + "/reloaded.conf";
    /* Each step: the rest of the file a reload reads (the address is the second
     * stand-in's), the connections made to that stand-in so far and the ScanTimeout that
     * the context then has. */
    const struct {
        const char *lines;
        size_t second_connects;
        int scan_timeout;
    } steps[] = {
        {"ScannerPoolSize 1\nScanTimeout 7\n", 1, 7},
        /* Another option alone leaves the connection as it is. */
        {"ScannerPoolSize 1\nScanTimeout 7\nLogLevel 3\n", 1, 7},
        /* New scan settings: opened anew and set up with them. */
        {"ScannerPoolSize 1\nScanTimeout 8\nBlockExtensions exe\n", 2, 8},
    };
    for (const auto &step : steps) {
        std::string text = "ScannerListenAddress " + second.socket_path() + tmp + step.lines;
        standin->dir().write("reloaded.conf", text);
        ASSERT_EQ(config_load(conf.c_str(), scanner_test::config_error), 0);
        // Order matters: the configuration is loaded, the context adopts it, and only then is a
        // connection acquired. The context holds none at this point, because each step releases
        // its own at the end.
        scan_context_follow_config(ctx);
        EXPECT_EQ(std::string(ctx->listen_address), second.socket_path()) << step.lines;
        EXPECT_EQ(ctx->scan_timeout, step.scan_timeout) << step.lines;
        ASSERT_EQ(scan_acquire_connection(ctx), 0) << step.lines;
        EXPECT_EQ(scan_file_raw(ctx, clean_file().c_str()), 0) << step.lines;
        scan_release_connection(ctx);
        // The count runs on across steps: 1 after the move to the second service, still 1 after
        // the LogLevel change, 2 once the scan settings differ.
        EXPECT_EQ(second.count("#connect"), step.second_connects) << step.lines;
    }
    EXPECT_EQ(standin->count("SCAN " + clean_file()), 0u) << "no scan went to the old service";
    EXPECT_EQ(standin->count("QUIT"), 1u) << "the pooled connection, closed to be opened anew";
    // Only the last step blocks an extension, so only the connection opened there receives the
    // pattern, built from "exe" as an escaped, case-insensitive match on the file ending.
    EXPECT_EQ(count_logged(second.received(), "SET MATCH_BLACK /\\.exe$/i"), 1u);
}

TEST_F(ScanContextTest, ExhaustedPoolLeadsToAConnectionOfItsOwn)
{
    start({}, "", "ScannerPoolSize 1\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    ScanContext *holder = make();
    // Takes the only slot and keeps it during the other context's scan, which is what exhausts the
    // pool.
    ASSERT_EQ(scan_acquire_connection(holder), 0);
    ASSERT_EQ(holder->own_connection, 0);
    ScanContext *ctx = make();
    std::string file = clean_file();
    /* About 15 seconds of waiting for the pool, then a connection of its own. */
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, nullptr, "src", 0), 0);
    EXPECT_EQ(ctx->own_connection, 1);
    EXPECT_EQ(count_logged(log->texts(), "INFO all persistent connections to MORVEX are "
                                         "currently in use, attempting to open an extra "
                                         "connection"),
              1u);
    // Resetting ends the holder's job as a release would, while the service is still running. The
    // two connects counted below are the pool's and the extra one.
    EXPECT_EQ(scan_context_reset(holder), 0);
    ASSERT_EQ(standin->stop(), 0);
    EXPECT_EQ(standin->count("#connect"), 2u);
}

TEST_F(ScanContextTest, UnreachableServiceGivesUpAfterFiveAttempts)
{
    start();
    // Started first so that the configuration names a socket, then stopped so that nothing answers
    // there.
    ASSERT_EQ(standin->stop(), 0);
    ScanContext *ctx = make();
    std::string file = clean_file();
    /* About 14 seconds of waits between the attempts. */
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, nullptr, "src", 0), -1);
    Lines logged = log->texts();
    // Five attempts give five of these lines. The first four also end in "retry ...", so they
    // match the next count as well; the fifth does not, and is followed by one ERROR and one
    // WARNING.
    EXPECT_EQ(count_logged(logged, "INFO unable to open connection to morvex daemon ("),
              1u + 4u);
    EXPECT_EQ(count_logged(logged, "), retry ..."), 4u);
    EXPECT_EQ(count_logged(logged, "ERROR failed to open connection to morvex daemon"), 1u);
    EXPECT_EQ(count_logged(logged, "WARNING Connection to morvex daemon failed, please check if "
                                   "morvex is started and you have access permissions for " +
                                       standin->socket_path()),
              1u);
}

} // namespace
