/* Tests of the daemon's scanner set-up against the stand-in: the exact SET sequence built
 * from the configuration, refused settings, and the version cache. */
#include "scanner/scanner_setup.h"
#include "scanner_config_fixture.h"
#include "morvex_conn_holder.h"

#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <string>

using morvex_test::Conn;
using scanner_test::count_logged;
using scanner_test::filtered;
using scanner_test::Lines;
using scanner_test::ScannerTest;

namespace {

using Four = std::array<int, 4>;

class ScannerSetupTest : public ScannerTest {
protected:
    // The cache outlives a test, so versions read by an earlier one would otherwise satisfy the
    // next without any connection.
    void SetUp() override { scanner_forget_versions(); }

    /* Opens and configures one connection, closes it, and returns what the stand-in got. */
    Lines configure_once(int expected_rc = 0)
    {
        Conn conn;
        EXPECT_EQ(scanner_connect_configure(conn.c, standin->socket_path().c_str(), 5),
                  expected_rc);
        morvex_close(conn.c);
        EXPECT_EQ(standin->stop(), 0);
        return standin->received();
    }
};

TEST_F(ScannerSetupTest, DefaultConfigurationSendsTheFullSequence)
{
    start();
    // TemporaryDir is configured without a trailing slash; the setting is sent with one.
    const std::string temp = "SET SCAN_TEMP " + tmp_dir() + "/";
    // The whole list is compared, so order counts and an additional command fails the test. With
    // no blocked extensions the match order is cleared and then set to none, and no limit on the
    // number of archive members is sent. The archive size 2147483648 is 2 GiB, one more than a
    // signed 32-bit number holds.
    EXPECT_EQ(configure_once(),
              (Lines{"GET PID",
                     "SET DETECT_ADSPY 1", "SET DETECT_APPL 0", "SET DETECT_BDC 1",
                     "SET DETECT_DIAL 1", "SET DETECT_GAME 0", "SET DETECT_HIDDENEXT 1",
                     "SET DETECT_JOKE 0", "SET DETECT_PCK 0", "SET DETECT_PHISH 1",
                     "SET DETECT_SPR 0", "SET SCAN_MODE ALL", "SET ARCHIVE_SCAN 1",
                     "SET MAILBOX_SCAN 1", "SET ARCHIVE_MAX_REC 20",
                     "SET ARCHIVE_MAX_SIZE 2147483648", "SET ARCHIVE_MAX_RATIO 150", temp,
                     "SET HEUR_MACRO 1", "SET HEUR_LEVEL 2", "SET MATCH_ORDER clear",
                     "SET MATCH_ORDER none", "SET MORVEX_SCAN_DETAILS 0",
                     "SET MORVEX_SCAN_APPFLAGS 0", "SET MORVEX_SCAN_DUMPNESTED 0",
                     "SET MORVEX_SCAN_PROGRESS 1", "SET MORVEX_NOTIFY_ALERTURL 1", "QUIT"}));
    EXPECT_EQ(count_logged(log->texts(), "DEBUG configuring morvex daemon ..."), 1u);
}

TEST_F(ScannerSetupTest, CustomOptionsChangeTheirSettings)
{
    const Lines match = {"SET MATCH_"};
    const Lines archive = {"SET ARCHIVE_", "SET HEUR_"};
    // Only lines with the given prefixes are compared, so a case lists just the settings it is
    // about. In the first case "exe" and ".com" both become patterns of the form /\.com$/i, while
    // an item already written as a pattern is sent unchanged. DetectAllTypes wins over DetectAPPL
    // no, so APPL is sent as 1. The size 4294967296 is 2 to the power 32: cut to 32 bits it would
    // be sent as 0.
    const struct {
        std::string config;
        Lines prefixes;
        Lines expected;
    } cases[] = {
        {"BlockExtensions exe;.com,/\\.bat$/i\n", match,
         {"SET MATCH_ORDER clear", "SET MATCH_BLACK /\\.exe$/i", "SET MATCH_BLACK /\\.com$/i",
          "SET MATCH_BLACK /\\.bat$/i", "SET MATCH_ORDER black,white"}},
        {"BlockExtensions \"exe\tdll : scr\"\n", match,
         {"SET MATCH_ORDER clear", "SET MATCH_BLACK /\\.exe$/i", "SET MATCH_BLACK /\\.dll$/i",
          "SET MATCH_BLACK /\\.scr$/i", "SET MATCH_ORDER black,white"}},
        /* Only separators: no pattern, yet black-first. */
        {"BlockExtensions ;;,:\n", match, {"SET MATCH_ORDER clear", "SET MATCH_ORDER black,white"}},
        /* A long item is cut to 127 characters. */
        {"BlockExtensions " + std::string(200, 'x') + "\n", match,
         {"SET MATCH_ORDER clear", "SET MATCH_BLACK /\\." + std::string(124, 'x'),
          "SET MATCH_ORDER black,white"}},
        {"DetectAllTypes yes\nDetectAPPL no\n", {"SET DETECT_"},
         {"SET DETECT_ADSPY 1", "SET DETECT_APPL 1", "SET DETECT_BDC 1", "SET DETECT_DIAL 1",
          "SET DETECT_GAME 1", "SET DETECT_HIDDENEXT 1", "SET DETECT_JOKE 1", "SET DETECT_PCK 1",
          "SET DETECT_PHISH 1", "SET DETECT_SPR 1"}},
        /* Sizes of 4 GiB and more are sent whole, not cut to 32 bits. */
        {"ArchiveMaxSize 8589934592\nArchiveMaxRatio 0\nArchiveMaxRecursion 5\nArchiveScan no\n"
         "HeuristicsMacro no\nHeuristicsLevel 0\n",
         archive,
         {"SET ARCHIVE_SCAN 0", "SET ARCHIVE_MAX_REC 5", "SET ARCHIVE_MAX_SIZE 8589934592",
          "SET ARCHIVE_MAX_RATIO 0", "SET HEUR_MACRO 0", "SET HEUR_LEVEL 0"}},
        {"ArchiveMaxSize 4294967296\n", {"SET ARCHIVE_MAX_SIZE"},
         {"SET ARCHIVE_MAX_SIZE 4294967296"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        start({}, "", c.config);
        EXPECT_EQ(filtered(configure_once(), c.prefixes), c.expected);
        // Ends the case by hand, since the framework does so only once, after the whole test. The
        // last case is therefore torn down twice, which works on pointers already reset. SetUp
        // does not run again between cases.
        TearDown();
    }
}

TEST_F(ScannerSetupTest, RefusedSettingFailsTheSetUp)
{
    start({}, "set HEUR_LEVEL *\n  send 501 no such level\nend\n");
    Lines got = configure_once(MORVEX_OPT_ERR_HEUR_LEVEL);
    // Guards the index below: with fewer than two lines the unsigned size() - 2 would wrap around.
    ASSERT_GE(got.size(), 2u);
    // In the full sequence SET MATCH_ORDER clear comes next. Here only the QUIT from closing the
    // connection follows, so the set-up stops at the first refusal.
    EXPECT_EQ(got[got.size() - 2], "SET HEUR_LEVEL 2") << "nothing sent after the refusal";
    EXPECT_EQ(got.back(), "QUIT");
    EXPECT_EQ(count_logged(log->texts(), "ERROR failed to configure morvex daemon (-483)"), 1u);
}

TEST_F(ScannerSetupTest, UnreachableServiceIsReportedByItsOpenCode)
{
    start();
    ASSERT_EQ(standin->stop(), 0);
    Conn conn;
    EXPECT_LT(scanner_connect_configure(conn.c, standin->socket_path().c_str(), 2), 0);
    EXPECT_FALSE(morvex_is_connected(conn.c));
    // The "configuring" line belongs to the step after a successful open, so it must be missing
    // here.
    EXPECT_EQ(count_logged(log->texts(), "configuring"), 0u);
}

TEST_F(ScannerSetupTest, VersionsAreFetchedOnceOverAConnectionOfTheirOwn)
{
    start({"--engine", "9.1.2.3", "--signatures", "7.40.0.17"});
    // Confirms the empty starting point; otherwise the first call below might not open a
    // connection.
    ASSERT_FALSE(scanner_versions_cached());
    MorvexVersionInfo v;
    ASSERT_EQ(scanner_get_versions(&v), 0);
    EXPECT_EQ((Four{v.engine[0], v.engine[1], v.engine[2], v.engine[3]}), (Four{9, 1, 2, 3}));
    EXPECT_EQ((Four{v.signatures[0], v.signatures[1], v.signatures[2], v.signatures[3]}),
              (Four{7, 40, 0, 17}));
    ASSERT_EQ(scanner_get_versions(&v), 0) << "from the cache";
    EXPECT_EQ(v.engine[0], 9);
    ASSERT_EQ(standin->stop(), 0);
    Lines got = standin->received();
    // The first call opens, configures, asks and closes; the second adds no connection, no GET KSE
    // VDF and no log line.
    EXPECT_EQ(standin->count("#connect"), 1u) << "the second call used the cache";
    EXPECT_EQ(filtered(got, {"GET KSE", "QUIT"}), (Lines{"GET KSE VDF", "QUIT"}));
    EXPECT_EQ(count_logged(got, "SET SCAN_MODE ALL"), 1u) << "the connection was configured";
    EXPECT_EQ(count_logged(log->texts(), "getting info from morvex daemon"), 1u);
}

TEST_F(ScannerSetupTest, VersionsThatCannotBeReadAreAFailure)
{
    /* The service answers, but not with versions: a failure with zeros, and QUIT is sent. */
    start({}, "get KSE VDF\n  send 100 nothing here\nend\n");
    MorvexVersionInfo v;
    // Fills the result with non-zero bytes, so the zeros expected below must have been written by
    // the failing call.
    memset(&v, 0x55, sizeof v);
    EXPECT_NE(scanner_get_versions(&v), 0);
    EXPECT_EQ((Four{v.engine[0], v.engine[1], v.signatures[0], v.signatures[3]}),
              (Four{0, 0, 0, 0}));
    // A failed read must not count as cached, or later callers would get zeros as if they were
    // versions.
    EXPECT_FALSE(scanner_versions_cached());
    ASSERT_EQ(standin->stop(), 0);
    EXPECT_EQ(standin->received().back(), "QUIT");

    /* No service at all. */
    memset(&v, 0x55, sizeof v);
    EXPECT_NE(scanner_get_versions(&v), 0);
    EXPECT_EQ(v.engine[0], 0);
    EXPECT_EQ(v.signatures[0], 0);
    EXPECT_EQ(scanner_get_versions(nullptr), -1);
}

TEST_F(ScannerSetupTest, EveryNewConnectionRefreshesTheCache)
{
    start({"--engine", "1.1.1.1", "--signatures", "1.2.3.4"});
    // Three services run side by side, each with its own socket, so the cache can be refreshed
    // from different ones within a test.
    standin_test::Standin updated({"--engine", "2.0.0.0", "--signatures", "2.5.6.7"});
    standin_test::Standin broken({}, "get KSE VDF\n  send 100 KSE:x\nend\n");
    const struct {
        const standin_test::Standin *service;
        int rc;
        // The first engine number and the last signature number are enough to tell the services
        // apart: 1 and 4 for the first, 2 and 7 for the second.
        int engine, signature_last; /* cached afterwards */
    } steps[] = {
        {standin.get(), 0, 1, 4},
        {&updated, 0, 2, 7},
        /* A reply that cannot be read leaves the cache as it was. */
        {&broken, MORVEX_VER_ERR_KSE, 2, 7},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.service->socket_path());
        Conn conn;
        ASSERT_EQ(morvex_open(conn.c, s.service->socket_path().c_str(), 5), 0);
        EXPECT_EQ(scanner_cache_versions(conn.c), s.rc);
        MorvexVersionInfo v;
        // Served from the cache, so it shows what the step above left there, even when that step
        // failed.
        ASSERT_EQ(scanner_get_versions(&v), 0);
        EXPECT_EQ(v.engine[0], s.engine);
        EXPECT_EQ(v.signatures[3], s.signature_last);
        morvex_close(conn.c);
    }
}

/* A record with every setting sent: a detect entry, both pattern lists, all numbers. */
void fill_record(MorvexScanOptions *o)
{
    // Static, because the record keeps only the pointer after this function returns. It is not
    // heap memory, so callers set scan_temp to null before they clear the record.
    static char temp[] = "/var/tmp/scan/";
    // At least one entry is needed, as the "detect value" case writes through o->detect.
    morvex_options_add_detect(o, "ADSPY", 1);
    o->scan_mode = "ALL";
    o->archive_scan = 1;
    o->mailbox_scan = 1;
    o->archive_max_rec = 20;
    o->archive_max_size = 2147483648LL;
    o->archive_max_ratio = 150;
    // A negative number means that the setting is not sent; the last case changes it to -7 and
    // expects the same text.
    o->archive_max_count = -1;
    o->scan_temp = temp;
    o->heur_macro = 1;
    o->heur_level = 2;
    morvex_options_add_match(o, MORVEX_MATCH_WHITE, "/\\.txt$/i");
    morvex_options_add_match(o, MORVEX_MATCH_BLACK, "/\\.exe$/i");
    o->match_order = MORVEX_ORDER_BLACK_FIRST;
    o->scan_details = 1;
    o->app_flags = 0;
    o->dump_nested = 0;
    o->scan_progress = 1;
    o->notify_alert_url = 1;
}

// The text must change exactly when the commands sent would change. Each case builds the same
// record, changes one thing and compares its text with that of the unchanged record. A setting
// missing from the text would make two different set-ups look equal.
TEST(ScannerSettingsTextTest, FollowsEveryChangeOfWhatIsSent)
{
    using Change = void (*)(MorvexScanOptions *);
    const struct {
        const char *field;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        Change change;
        bool differs; /* whether the SET lines, and so the text, differ */
    } cases[] = {
        {"detect value", [](MorvexScanOptions *o) { o->detect->value = 0; }, true},
        {"detect entry", [](MorvexScanOptions *o) { morvex_options_add_detect(o, "APPL", 0); },
         true},
        {"scan_mode", [](MorvexScanOptions *o) { o->scan_mode = "SMART"; }, true},
        {"scan_mode unset", [](MorvexScanOptions *o) { o->scan_mode = nullptr; }, true},
        {"archive_scan", [](MorvexScanOptions *o) { o->archive_scan = 0; }, true},
        {"mailbox_scan", [](MorvexScanOptions *o) { o->mailbox_scan = -1; }, true},
        {"archive_max_rec", [](MorvexScanOptions *o) { o->archive_max_rec = 21; }, true},
        /* The same low 32 bits: the size is compared whole. */
        {"archive_max_size", [](MorvexScanOptions *o) { o->archive_max_size = 6442450944LL; },
         true},
        {"archive_max_ratio", [](MorvexScanOptions *o) { o->archive_max_ratio = 151; }, true},
        {"archive_max_count", [](MorvexScanOptions *o) { o->archive_max_count = 5000; }, true},
        {"scan_temp",
         [](MorvexScanOptions *o) {
             // Static, so that the pointer stays valid after the lambda returns.
             static char other[] = "/var/tmp/other/";
             o->scan_temp = other;
         },
         true},
        {"heur_macro", [](MorvexScanOptions *o) { o->heur_macro = 0; }, true},
        {"heur_level", [](MorvexScanOptions *o) { o->heur_level = 3; }, true},
        {"white",
         [](MorvexScanOptions *o) { morvex_options_add_match(o, MORVEX_MATCH_WHITE, "/a/"); },
         true},
        {"black",
         [](MorvexScanOptions *o) { morvex_options_add_match(o, MORVEX_MATCH_BLACK, "/b/"); },
         true},
        {"match_order", [](MorvexScanOptions *o) { o->match_order = MORVEX_ORDER_NONE; }, true},
        {"scan_details", [](MorvexScanOptions *o) { o->scan_details = 0; }, true},
        {"app_flags", [](MorvexScanOptions *o) { o->app_flags = 1; }, true},
        {"dump_nested", [](MorvexScanOptions *o) { o->dump_nested = 1; }, true},
        {"scan_progress", [](MorvexScanOptions *o) { o->scan_progress = 0; }, true},
        {"notify_alert_url", [](MorvexScanOptions *o) { o->notify_alert_url = 0; }, true},
        /* Values sent alike leave connections set up with the others in use. */
        {"scan_details sent as 1", [](MorvexScanOptions *o) { o->scan_details = 7; }, false},
        {"archive_max_count not sent", [](MorvexScanOptions *o) { o->archive_max_count = -7; },
         false},
    };
    MorvexScanOptions base;
    morvex_options_init(&base);
    fill_record(&base);
    // The same socket path is used for the cases below, so a difference can come only from the
    // changed setting.
    const std::string before = scanner_settings_text("/run/scanner.sock", &base);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        // A new record for each case keeps changes from adding up. It is initialised before
        // fill_record, which adds to its lists.
        MorvexScanOptions changed;
        morvex_options_init(&changed);
        fill_record(&changed);
        c.change(&changed);
        // For the archive size, 6442450944 is 2147483648 plus 4294967296, so comparing only the
        // low 32 bits would see no change. For scan_details, 7 and 1 are both sent as 1 and give
        // equal texts.
        EXPECT_EQ(scanner_settings_text("/run/scanner.sock", &changed) != before, c.differs);
        changed.scan_temp = nullptr; /* not the record's to free */
        morvex_options_clear(&changed);
    }
    // The address is part of the text too: equal settings for another socket do not match.
    EXPECT_NE(scanner_settings_text("/run/other.sock", &base), before);
    base.scan_temp = nullptr;
    morvex_options_clear(&base);
}

} // namespace
