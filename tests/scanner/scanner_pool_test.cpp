/* Tests of the scanner connection pool against the stand-in: creation (full, smaller than
 * asked, impossible), growing on reload, taking and giving back connections, shutdown. */
#include "scanner/scanner_pool.h"
#include "scanner/scanner_setup.h"
#include "scanner_config_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using scanner_test::count_logged;
using scanner_test::filtered;
using scanner_test::Lines;
using scanner_test::ScannerTest;

namespace {

class ScannerPoolTest : public ScannerTest {
protected:
    void TearDown() override
    {
        scanner_pool_destroy();
        ScannerTest::TearDown();
    }

    /* Reloads the configuration with another ScannerPoolSize. */
    void reload_size(int size)
    {
        // Writes palisar.conf again in the same directory; the "tmp" directory is already there,
        // and load_config ignores the failing mkdir.
        scanner_test::load_config(standin->dir(), standin->socket_path(),
                                  "ScannerPoolSize " + std::to_string(size) + "\n");
    }
};

TEST_F(ScannerPoolTest, CreatesEveryConnectionReadyAndConfigured)
{
    start({"--engine", "3.4.5.6"}, "", "ScannerPoolSize 3\n");
    // Versions left by an earlier test would hide whether creating the pool fills the cache.
    scanner_forget_versions();
    ASSERT_EQ(scanner_pool_create(), 0);
    EXPECT_EQ(scanner_pool_size(), 3);
    EXPECT_EQ(count_logged(log->texts(),
                           "INFO successfully created the morvex connection pool, persistent "
                           "connections created: 3"),
              1u);
    MorvexVersionInfo v;
    ASSERT_EQ(scanner_get_versions(&v), 0);
    EXPECT_EQ(v.engine[0], 3) << "the pool filled the version cache";

    // A set drops duplicates, so a size of 3 below proves that three different entries were handed
    // out.
    std::set<ScannerPoolEntry *> taken;
    for (int i = 0; i < 3; i++) {
        ScannerPoolEntry *e = scanner_pool_acquire();
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(morvex_is_connected(e->conn));
        taken.insert(e);
    }
    EXPECT_EQ(taken.size(), 3u);
    for (ScannerPoolEntry *e : taken)
        EXPECT_EQ(scanner_pool_release(e), 0);
    EXPECT_NE(scanner_pool_acquire(), nullptr) << "a released connection is handed out again";

    // One entry is still taken here, from the acquire just above; the three QUITs expected below
    // show that its connection is closed too.
    scanner_pool_destroy();
    EXPECT_EQ(scanner_pool_size(), 0);
    EXPECT_EQ(scanner_pool_acquire(), nullptr);
    ASSERT_EQ(standin->stop(), 0);
    Lines got = standin->received();
    // Three and not four: reading the versions above opened no connection of its own.
    EXPECT_EQ(standin->count("#connect"), 3u);
    EXPECT_EQ(count_logged(got, "SET SCAN_MODE ALL"), 3u);
    EXPECT_EQ(filtered(got, {"GET KSE", "QUIT"}),
              (Lines{"GET KSE VDF", "GET KSE VDF", "GET KSE VDF", "QUIT", "QUIT", "QUIT"}));
}

TEST_F(ScannerPoolTest, PoolSmallerThanAskedKeepsWhatTheServiceAllows)
{
    start({"--max-connections", "4"}, "", "ScannerPoolSize 10\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    EXPECT_EQ(scanner_pool_size(), 4);
    Lines logged = log->texts();
    EXPECT_EQ(count_logged(logged, "WARNING failed to create all the morvex connections in the "
                                   "pool, persistent connections created: 4"),
              1u);
    // One error for ten wanted connections: the fifth attempt is refused and the remaining five
    // are not tried.
    EXPECT_EQ(count_logged(logged, "ERROR failed to open connection to morvex daemon"), 1u);
    /* The four are real, working connections. */
    std::vector<ScannerPoolEntry *> taken;
    // All four are held until the loop ends, so each round has to get a different connection.
    for (int i = 0; i < 4; i++) {
        ScannerPoolEntry *e = scanner_pool_acquire();
        ASSERT_NE(e, nullptr);
        char reply[64];
        EXPECT_EQ(morvex_getf(e->conn, reply, sizeof reply, "PID"), 0);
        taken.push_back(e);
    }
    for (ScannerPoolEntry *e : taken)
        scanner_pool_release(e);
}

TEST_F(ScannerPoolTest, NoPoolWithoutAServiceOrWithSizeZero)
{
    start({}, "", "ScannerPoolSize 0\n");
    EXPECT_EQ(scanner_pool_create(), -1);
    EXPECT_FALSE(scanner_pool_exists());
    EXPECT_EQ(scanner_pool_resize(), -1);
    EXPECT_EQ(scanner_pool_acquire(), nullptr);
    ASSERT_EQ(standin->stop(), 0);
    EXPECT_EQ(standin->count("#connect"), 0u);

    reload_size(5);
    EXPECT_EQ(scanner_pool_create(), -1);
    EXPECT_FALSE(scanner_pool_exists());
    Lines logged = log->texts();
    // The log covers both attempts, so only one of the two failed creations writes this line.
    EXPECT_EQ(count_logged(logged, "ERROR failed to create the persistent morvex connections pool"),
              1u);
    EXPECT_EQ(count_logged(logged, "WARNING Connection to morvex daemon failed, please check if "
                                   "morvex is started and you have access permissions for " +
                                       standin->socket_path()),
              1u);
}

TEST_F(ScannerPoolTest, ReloadGrowsButNeverShrinks)
{
    start({}, "", "ScannerPoolSize 2\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    // Each step gives the size asked for, the result and the pool size afterwards. Asking for 1
    // succeeds and leaves 4; asking for 0 is an error and leaves 6.
    const struct {
        int size, rc, pool;
    } steps[] = {{4, 0, 4}, {1, 0, 4}, {4, 0, 4}, {6, 0, 6}, {0, -1, 6}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.size);
        reload_size(s.size);
        EXPECT_EQ(scanner_pool_resize(), s.rc);
        EXPECT_EQ(scanner_pool_size(), s.pool);
    }
    ASSERT_EQ(standin->stop(), 0);
    // 2 at creation, 2 more for size 4 and 2 more for size 6; the other steps open nothing.
    EXPECT_EQ(standin->count("#connect"), 6u);
}

TEST_F(ScannerPoolTest, ReleasingSomethingElseIsHarmless)
{
    start({}, "", "ScannerPoolSize 1\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    ScannerPoolEntry *e = scanner_pool_acquire();
    ASSERT_NE(e, nullptr);
    // An entry outside the pool is ignored with 0, whereas a null pointer gives -1.
    ScannerPoolEntry stranger = {};
    EXPECT_EQ(scanner_pool_release(&stranger), 0);
    EXPECT_EQ(scanner_pool_release(nullptr), -1);
    EXPECT_EQ(scanner_pool_release(e), 0);
    EXPECT_EQ(scanner_pool_acquire(), e) << "a pool of one always hands out its only connection";
    scanner_pool_release(e);
}

} // namespace
