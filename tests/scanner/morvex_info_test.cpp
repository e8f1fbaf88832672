/* Tests of reading engine and signature versions ("GET KSE VDF") and the information
 * record from the stand-in, and of the reply value reader. */
#include "scanner/morvex_info.h"
#include "standin_harness.h"
#include "morvex_conn_holder.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <array>
#include <string>

using morvex_test::Conn;
using standin_test::Standin;

namespace {

using Four = std::array<int, 4>;

// Copies a C array of four version numbers into a std::array, whose operator== compares them by
// value. Two raw int arrays handed to EXPECT_EQ would be compared by address and never be equal.
Four four(const int v[4])
{
    return Four{v[0], v[1], v[2], v[3]};
}

TEST(MorvexInfoTest, VersionReplies)
{
    // The keys may come in either order, and numbers absent from the end count as 0: "KSE:8.2"
    // gives {8, 2, 0, 0}. The engine needs two numbers. The signature version needs three and a
    // dot after the third, so "1.2.3." is read as {1, 2, 3, 0} while "7.11.3" is refused.
    const struct {
        const char *reply;
        int rc;
        Four engine, signatures;
    } cases[] = {
        {"100 KSE:8.2 VDF:7.11.3.0", 0, {8, 2, 0, 0}, {7, 11, 3, 0}},
        {"100 KSE:8.3.64.2 VDF:8.19.3.114", 0, {8, 3, 64, 2}, {8, 19, 3, 114}},
        {"100 VDF:7.11.3.1 KSE:8.2.5", 0, {8, 2, 5, 0}, {7, 11, 3, 1}},
        {"100 KSE:1.2 VDF:1.2.3.", 0, {1, 2, 0, 0}, {1, 2, 3, 0}},
        {"100 KSE:8 VDF:7.11.3.0", MORVEX_VER_ERR_KSE, {}, {}},
        {"100 VDF:7.11.3.0", MORVEX_VER_ERR_NO_KSE, {}, {}},
        {"100 KSE:8.2", MORVEX_VER_ERR_NO_VDF, {}, {}},
        {"100 KSE:8.2 VDF:7", MORVEX_VER_ERR_VDF1, {}, {}},
        {"100 KSE:8.2 VDF:7.11", MORVEX_VER_ERR_VDF2, {}, {}},
        {"100 KSE:8.2 VDF:7.11.3", MORVEX_VER_ERR_VDF3, {}, {}},
        {"500 no versions", -15, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        Standin s({}, std::string("get KSE VDF\n  send ") + c.reply + "\nend\n");
        Conn conn;
        ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
        MorvexVersionInfo v;
        memset(&v, 0x55, sizeof v); /* left as it was on failure */
        MorvexVersionInfo before = v;
        EXPECT_EQ(morvex_get_versions(conn.c, &v, 5), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(four(v.engine), c.engine);
            EXPECT_EQ(four(v.signatures), c.signatures);
        } else {
            EXPECT_EQ(memcmp(&v, &before, sizeof v), 0);
        }
        morvex_close(conn.c);
        ASSERT_EQ(s.stop(), 0);
        // Exactly one query line was received, so both versions come out of a single request.
        EXPECT_EQ(s.count("GET KSE VDF"), 1u);
    }
}

TEST(MorvexInfoTest, VersionsNeedAUsableConnection)
{
    Conn conn;
    MorvexVersionInfo v;
    EXPECT_EQ(morvex_get_versions(nullptr, &v, 5), MORVEX_VER_ERR_CONN);
    // A record that was never opened only has to fail here, the exact code being left open. Once
    // its broken mark is set, the code must be the same as for a null connection.
    EXPECT_NE(morvex_get_versions(conn.c, &v, 5), 0);
    conn.c->broken = 1;
    EXPECT_EQ(morvex_get_versions(conn.c, &v, 5), MORVEX_VER_ERR_CONN);
}

TEST(MorvexInfoTest, SilentServiceEndsTheVersionQuery)
{
    /* Answers the handshake, then never the version query. */
    Standin s({}, "get KSE VDF\n  silence\nend\n");
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    MorvexVersionInfo v;
    // The query's own limit of 1 s applies here, not the 5 s given to morvex_open.
    EXPECT_LT(morvex_get_versions(conn.c, &v, 1), 0);
}

TEST(MorvexInfoTest, InformationRecord)
{
    Standin s({"--engine", "8.3.64.2", "--signatures", "8.19.3.114"});
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    MorvexInfo *info = morvex_info_new();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(morvex_get_info(conn.c, info, 5), 0);
    EXPECT_STREQ(info->engine_version, "8.3.64.2");
    EXPECT_EQ(four(info->engine), (Four{8, 3, 64, 2}));
    EXPECT_STREQ(info->signature_version, "8.19.3.114");
    EXPECT_EQ(four(info->signatures), (Four{8, 19, 3, 114}));
    EXPECT_EQ(info->engine_date, 1700000000L);
    // One day after the engine date: 1700000000 + 86400.
    EXPECT_EQ(info->signature_date, 1700086400L);
    // The expected calendar fields come from localtime_r, so the test holds in whatever time zone
    // it runs. tm_year counts from 1900 and tm_mon from 0, hence the added 1900 and 1.
    time_t t = 1700086400;
    struct tm local;
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    EXPECT_EQ(info->signature_year, local.tm_year + 1900);
    EXPECT_EQ(info->signature_month, local.tm_mon + 1);
    EXPECT_EQ(info->signature_day, local.tm_mday);
    EXPECT_EQ(info->signature_hour, local.tm_hour);
    EXPECT_STREQ(info->engine_path, "/opt/morvex/engine.so");
    EXPECT_STREQ(info->signature_path, "/opt/morvex/signatures.vdf");
    EXPECT_EQ(info->signature_count, 4242);
    morvex_info_free(&info);
    EXPECT_EQ(info, nullptr);
    // A missing record is reported with the same code as an unusable connection.
    EXPECT_EQ(morvex_get_info(conn.c, nullptr, 5), MORVEX_INFO_ERR_CONN);
}

TEST(MorvexInfoTest, InformationPartThatCannotBeRead)
{
    /* An engine version of two numbers is refused; the signature part is still read. */
    Standin s({}, "get KSE KSEDATE KSEPATH\n  send 100 KSE:8.3 KSEDATE:1 KSEPATH:/x\nend\n");
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    MorvexInfo info;
    // The record lives on the stack and did not come from morvex_info_new, so its pointers must be
    // null before they are filled, compared or cleared.
    memset(&info, 0, sizeof info);
    EXPECT_EQ(morvex_get_info(conn.c, &info, 5), MORVEX_INFO_ERR_READ);
    EXPECT_EQ(info.engine_version, nullptr);
    EXPECT_EQ(info.signature_count, 4242);
    morvex_info_clear(&info);
    Conn closed;
    EXPECT_EQ(morvex_get_info(closed.c, &info, 5), MORVEX_INFO_ERR_CONN);
}

TEST(MorvexInfoTest, ReplyValueReader)
{
    // The characters a value may hold. "8.2x" is refused as a whole because of its "x", not
    // shortened to "8.2".
    const char *ver = "0123456789.";
    // The key must match a whole word: "KSEDATE:5" holds no "KSE". A colon or a blank may follow
    // the key, and a key with nothing after it gives an empty value, which is not the same as
    // none.
    const struct {
        const char *text, *key;
        const char *value; /* NULL: none */
        const char *rest;  /* where next points */
    } cases[] = {
        {"KSE:8.2.1 KSEDATE:5", "KSE", "8.2.1", "KSEDATE:5"},
        {"  KSE 8.2", "KSE", "8.2", ""},
        {"KSE:", "KSE", "", ""},
        {"KSE", "KSE", "", ""},
        {"KSEDATE:5", "KSE", NULL, NULL},
        {"KSE:8.2x", "KSE", NULL, NULL},
        {"VDF:1.2", "KSE", NULL, NULL},
        {"KSE:8.2\tVDF:1", "KSE", "8.2", "VDF:1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The reader takes a non-const char *, so each case works on a writable copy, not on the
        // literal.
        std::string buf = c.text;
        char *next = nullptr;
        char *v = morvex_reply_value(&buf[0], c.key, ver, &next);
        if (c.value == NULL) {
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.value);
        ASSERT_NE(next, nullptr);
        // The blank or tab after the value is skipped, so next stands on the following word, or on
        // the empty end of the text.
        EXPECT_STREQ(next, c.rest);
    }
}

TEST(MorvexInfoTest, RemovedCallSaysSo)
{
    testing::internal::CaptureStdout();
    // The call still links but only prints its notice and returns -2. Output is captured first so
    // the wording can be compared.
    EXPECT_EQ(get_verinfo(), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "warning get_verinfo HAS BEEN REMOVED!, use morvex_get_info()\n");
}

} // namespace
