/* Tests of the scan options record and the SET sequence it sends, checked through the
 * stand-in's log of received lines; and of the environment settings. */
#include "scanner/morvex_options.h"
#include "standin_harness.h"
#include "morvex_conn_holder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

using morvex_test::Conn;
using standin_test::Standin;

namespace {

using Lines = std::vector<std::string>;

// Owns one options record for the length of a test, so a failed ASSERT that returns early still
// frees it. Copying is deleted because two holders of the same pointer would both free the record.
struct Options {
    MorvexScanOptions *o = morvex_options_new();
    ~Options() { morvex_options_free(&o); }
    Options() = default;
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
};

/* The lines the stand-in received after the handshake's "GET PID". */
Lines sets_received(Standin &s)
{
    EXPECT_EQ(s.stop(), 0);
    Lines all = s.received();
    if (!all.empty() && all.front() == "GET PID")
        all.erase(all.begin());
    return all;
}

// A new record has its settings unset, and unset settings send nothing. The match order is sent
// even so, first "clear" and then "none", and the five flags are sent as 0.
TEST(MorvexOptionsTest, DefaultRecordSendsOnlyTheMatchOrderAndTheFiveFlags)
{
    Standin s;
    Conn conn;
    Options opt;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    ASSERT_EQ(morvex_send_options(conn.c, opt.o), 0);
    EXPECT_EQ(sets_received(s),
              (Lines{"SET MATCH_ORDER clear", "SET MATCH_ORDER none", "SET MORVEX_SCAN_DETAILS 0",
                     "SET MORVEX_SCAN_APPFLAGS 0", "SET MORVEX_SCAN_DUMPNESTED 0",
                     "SET MORVEX_SCAN_PROGRESS 0", "SET MORVEX_NOTIFY_ALERTURL 0"}));
}

// Fills every setting and compares the complete list of lines, so a missing, doubled or moved SET
// fails. The fields are not assigned strictly in sending order: the sequence is fixed by
// morvex_send_options.
TEST(MorvexOptionsTest, EverySettingInItsPlace)
{
    Standin s;
    Conn conn;
    Options opt;
    char temp[] = "/var/tmp/scan area/";
    MorvexScanOptions *o = opt.o;
    // The name goes out in upper case behind "DETECT_", and the number is the value sent:
    // "HiddenExt" with 0 becomes "DETECT_HIDDENEXT 0".
    ASSERT_EQ(morvex_options_add_detect(o, "adspy", 1), 0);
    ASSERT_EQ(morvex_options_add_detect(o, "HiddenExt", 0), 0);
    o->scan_mode = "ALL";
    o->archive_scan = 1;
    // Zero is a real value and is sent, unlike the unset state, which leaves the line out.
    o->mailbox_scan = 0;
    o->archive_max_rec = 20;
    o->archive_max_size = 6442450944LL; /* 6 GiB: beyond 32 bits */
    o->archive_max_ratio = 150;
    o->archive_max_count = 5000;
    o->scan_temp = temp;
    o->heur_macro = 0;
    o->heur_level = 3;
    ASSERT_EQ(morvex_options_add_match(o, MORVEX_MATCH_WHITE, "/\\.txt$/i"), 0);
    // The two black patterns must arrive in the order they were added. The lines for patterns
    // stand between "MATCH_ORDER clear" and the final order, so the order chosen below is sent
    // last of the three.
    ASSERT_EQ(morvex_options_add_match(o, MORVEX_MATCH_BLACK, "/\\.exe$/i"), 0);
    ASSERT_EQ(morvex_options_add_match(o, MORVEX_MATCH_BLACK, "/\\.com$/i"), 0);
    ASSERT_EQ(morvex_options_set_match_order(o, MORVEX_ORDER_WHITE_FIRST), 0);
    o->scan_details = 7; /* any non-zero sends 1 */
    o->app_flags = 0;
    o->dump_nested = -3;
    o->scan_progress = 1;
    o->notify_alert_url = 1;

    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    ASSERT_EQ(morvex_send_options(conn.c, o), 0);
    o->scan_temp = nullptr; /* not the record's to free */
    EXPECT_EQ(sets_received(s),
              (Lines{"SET DETECT_ADSPY 1", "SET DETECT_HIDDENEXT 0", "SET SCAN_MODE ALL",
                     "SET ARCHIVE_SCAN 1", "SET MAILBOX_SCAN 0", "SET ARCHIVE_MAX_REC 20",
                     "SET ARCHIVE_MAX_SIZE 6442450944", "SET ARCHIVE_MAX_RATIO 150",
                     "SET ARCHIVE_MAX_COUNT 5000", "SET SCAN_TEMP /var/tmp/scan area/",
                     "SET HEUR_MACRO 0", "SET HEUR_LEVEL 3", "SET MATCH_ORDER clear",
                     "SET MATCH_WHITE /\\.txt$/i", "SET MATCH_BLACK /\\.exe$/i",
                     "SET MATCH_BLACK /\\.com$/i", "SET MATCH_ORDER white,black",
                     "SET MORVEX_SCAN_DETAILS 1", "SET MORVEX_SCAN_APPFLAGS 0",
                     "SET MORVEX_SCAN_DUMPNESTED 1", "SET MORVEX_SCAN_PROGRESS 1",
                     "SET MORVEX_NOTIFY_ALERTURL 1"}));
}

TEST(MorvexOptionsTest, ARefusedSetStopsTheSequenceAndKeepsTheConnection)
{
    // Each row refuses one SET, and the last line received must be that very one, which proves
    // that nothing was sent after it. "MATCH_ORDER black*" does not fit the earlier "MATCH_ORDER
    // clear", so the refusal falls on the final order. The flags share one code, whichever of them
    // is refused.
    const struct {
        const char *refused; /* SET pattern the stand-in answers with 500 */
        int rc;
        const char *last;    /* last line received */
    } cases[] = {
        {"DETECT_*", MORVEX_OPT_ERR_DETECT, "SET DETECT_PCK 1"},
        {"HEUR_LEVEL *", MORVEX_OPT_ERR_HEUR_LEVEL, "SET HEUR_LEVEL 2"},
        {"ARCHIVE_MAX_SIZE *", MORVEX_OPT_ERR_MAX_SIZE, "SET ARCHIVE_MAX_SIZE 100"},
        {"MATCH_BLACK *", MORVEX_OPT_ERR_MATCH_BLACK, "SET MATCH_BLACK /x/"},
        {"MATCH_ORDER black*", MORVEX_OPT_ERR_MATCH_ORDER, "SET MATCH_ORDER black,white"},
        {"MORVEX_SCAN_PROGRESS *", MORVEX_OPT_ERR_FLAGS, "SET MORVEX_SCAN_PROGRESS 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refused);
        Standin s({}, std::string("set ") + c.refused + "\n  send 500 refused\nend\n");
        Conn conn;
        Options opt;
        // The same settings are made for all rows, so each refused SET really occurs in the
        // sequence and only the script decides where it stops.
        morvex_options_add_detect(opt.o, "pck", 1);
        opt.o->heur_level = 2;
        opt.o->archive_max_size = 100;
        morvex_options_add_match(opt.o, MORVEX_MATCH_BLACK, "/x/");
        morvex_options_set_match_order(opt.o, MORVEX_ORDER_BLACK_FIRST);
        ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
        EXPECT_EQ(morvex_send_options(conn.c, opt.o), c.rc);
        // A refusal is a complete reply, so requests and replies are still in step and the
        // connection can be kept.
        EXPECT_TRUE(morvex_is_connected(conn.c));
        Lines got = sets_received(s);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.last);
    }
}

TEST(MorvexOptionsTest, ConnectionStateIsChecked)
{
    Options opt;
    Conn conn;
    EXPECT_EQ(morvex_send_options(nullptr, opt.o), MORVEX_OPT_ERR_ARG);
    // The arguments are checked before the state of the connection. This call does not mark the
    // closed record, or the next one would already return the broken code.
    EXPECT_EQ(morvex_send_options(conn.c, nullptr), MORVEX_OPT_ERR_ARG);
    /* A closed record is not open: refused and marked broken, then refused as broken. */
    EXPECT_EQ(morvex_send_options(conn.c, opt.o), MORVEX_OPT_ERR_NOT_OPEN);
    EXPECT_EQ(conn.c->broken, 1);
    EXPECT_EQ(morvex_send_options(conn.c, opt.o), MORVEX_OPT_ERR_BROKEN);
}

TEST(MorvexOptionsTest, RecordHelpers)
{
    Options opt;
    MorvexScanOptions *o = opt.o;
    EXPECT_EQ(morvex_options_add_detect(o, nullptr, 1), -1);
    EXPECT_EQ(morvex_options_add_detect(nullptr, "x", 1), -1);
    ASSERT_EQ(morvex_options_add_detect(o, "heur-Dbl", 1), 0);
    ASSERT_NE(o->detect, nullptr);
    // The name is turned to upper case when it is stored, not when it is sent.
    EXPECT_STREQ(o->detect->name, "HEUR-DBL");

    // 3 and 0 name neither the black nor the white list, so no pattern is stored.
    EXPECT_EQ(morvex_options_add_match(o, 3, "/x/"), -1);
    EXPECT_EQ(morvex_options_add_match(o, 0, "/x/"), -1);
    EXPECT_EQ(morvex_options_add_match(nullptr, MORVEX_MATCH_BLACK, "/x/"), -1);
    std::string long_pattern(300, 'p');
    ASSERT_EQ(morvex_options_add_match(o, MORVEX_MATCH_BLACK, long_pattern.c_str()), 0);
    // A pattern that is too long is cut to MORVEX_PATTERN_MAX characters, and the call still
    // reports success.
    EXPECT_EQ(std::string(o->black->text), long_pattern.substr(0, MORVEX_PATTERN_MAX));

    // The orders 0, 1 and 2 are accepted. A refused value leaves the last accepted one in place,
    // which is why 3 and -1 both find 2 still stored.
    const struct {
        int order, rc, stored;
    } orders[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, -1, 2}, {-1, -1, 2}};
    for (const auto &c : orders) {
        EXPECT_EQ(morvex_options_set_match_order(o, c.order), c.rc) << c.order;
        EXPECT_EQ(o->match_order, c.stored) << c.order;
    }
    // Clearing the match settings drops the patterns and the order but keeps the detect list;
    // morvex_options_clear empties that too.
    morvex_options_clear_match(o);
    EXPECT_EQ(o->match_order, 0);
    EXPECT_EQ(o->black, nullptr);
    EXPECT_NE(o->detect, nullptr);
    morvex_options_clear(o);
    EXPECT_EQ(o->detect, nullptr);
    // -1 marks a setting as unset, since 0 would be sent as a value.
    EXPECT_EQ(o->archive_max_size, -1);
}

TEST(MorvexOptionsTest, EnvironmentSettings)
{
    // Removed first, so that values inherited from the caller's environment can neither pass nor
    // fail the checks.
    unsetenv("QUELLOR_PROXY_WORKERS");
    unsetenv("QUELLOR_PROXY_CLIENTS");
    unsetenv("QUELLOR_LISTEN_BACKLOG");
    unsetenv("QUELLOR_PROXY_WORKER_ROTATE");
    MorvexProxyEnv env = {4, 0, 128, 0};
    ASSERT_EQ(morvex_set_proxy_env(&env), 0);
    EXPECT_STREQ(getenv("QUELLOR_PROXY_WORKERS"), "4");
    // A field of 0 sets no variable, so the name stays absent and is not set to "0".
    EXPECT_EQ(getenv("QUELLOR_PROXY_CLIENTS"), nullptr);
    EXPECT_STREQ(getenv("QUELLOR_LISTEN_BACKLOG"), "128");
    EXPECT_EQ(morvex_set_proxy_env(nullptr), -1);

    ASSERT_EQ(morvex_setenvf("PALISAR_T1=a=b"), 0);
    // The text is split at the first "=", and later ones belong to the value.
    EXPECT_STREQ(getenv("PALISAR_T1"), "a=b");
    ASSERT_EQ(morvex_setenvf("PALISAR_T2"), 0);
    // Without an "=" the whole text is the name and the value is empty, though the variable does
    // exist.
    EXPECT_STREQ(getenv("PALISAR_T2"), "");
    /* The text is cut at 127 characters. */
    std::string value(200, 'v');
    ASSERT_EQ(morvex_setenvf("PALISAR_T3=%s", value.c_str()), 0);
    // The limit covers name and value together: "PALISAR_T3=" takes 11 of the 127 characters,
    // which leaves 116 of the 200 for the value.
    EXPECT_EQ(std::string(getenv("PALISAR_T3")), value.substr(0, 127 - 11));
    // An empty name is refused.
    EXPECT_EQ(morvex_setenvf("=x"), -1);
}

} // namespace
