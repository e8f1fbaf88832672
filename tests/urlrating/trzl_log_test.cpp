/* The client's log (level filter, callbacks, cut texts, dumps) and its settings. */
#include <gtest/gtest.h>

#include <string>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

namespace {

// Checks what the client's log and settings calls pass on. Two callbacks collect finished texts in
// these lists: plain takes variable arguments, formatted takes a va_list. The fixture empties both
// lists and installs only plain, at level 3, before each test, and clears the callbacks afterwards
// because they are globals.
std::vector<std::string> g_plain, g_formatted;

void plain(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Larger than the client's own limit of 1023 characters, so any cut seen in a test was made by
    // the client.
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_plain.push_back(buf);
}

void formatted(const char *fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_formatted.push_back(buf);
}

class TrzlLog : public ::testing::Test {
protected:
    void SetUp() override {
        g_plain.clear();
        g_formatted.clear();
        g.log_fn = plain;
        g.logv_fn = nullptr;
        g.loglevel = 3;
    }
    void TearDown() override {
        g.log_fn = nullptr;
        g.logv_fn = nullptr;
        g.loglevel = 0;
    }
};

}  // namespace

TEST_F(TrzlLog, LevelsCallbacksAndCutting) {
    g.loglevel = 2;
    logmsg(3, "dropped");
    logmsg(2, "kept %d", 2);
    ASSERT_EQ(g_plain, std::vector<std::string>{"kept 2"});
    // A message is cut to 1023 characters, with no mark at the end.
    logmsg(1, "%s", std::string(1500, 'x').c_str());
    EXPECT_EQ(g_plain.back(), std::string(1023, 'x'));
    // With both callbacks set only the va_list one is called, so the plain list stays at two
    // entries.
    g.logv_fn = formatted;
    logmsg(1, "both %s", "set");
    EXPECT_EQ(g_formatted, std::vector<std::string>{"both set"});
    EXPECT_EQ(g_plain.size(), 2u);
    g.loglevel = 0;
    logmsg(1, "silent");
    EXPECT_EQ(g_formatted.size(), 1u);
}

TEST_F(TrzlLog, DumpEscapesAndSplitsLines) {
    const char data[] = {'A', 'B', '\t', '\\', '\r', '\n', 'C'};
    // After a title line each data line is indented by 2. Bytes such as a tab, a backslash and
    // line ends appear as hex escapes, and a line feed also ends the output line.
    logdump(3, "title", 2, data, 7);
    ASSERT_EQ(g_plain.size(), 3u);
    EXPECT_NE(g_plain[0].find("title (7 bytes at "), std::string::npos);
    EXPECT_EQ(g_plain[1], "  AB\\x09\\x5C\\x0D\\x0A");
    EXPECT_EQ(g_plain[2], "  C");

    g_plain.clear();
    std::string big(2000, 'p');
    logdump(3, nullptr, 0, big.data(), (int)big.size());
    ASSERT_EQ(g_plain.size(), 2u);
    EXPECT_NE(g_plain[0].find("data dump (2000 bytes"), std::string::npos);
    // A long line is cut to 1018 characters before the mark is added.
    EXPECT_EQ(g_plain[1], std::string(1018, 'p') + " ...");

    /* An escape that would pass 1019 characters ends the line in " ...". */
    g_plain.clear();
    // An escape takes four characters, and 1016 + 4 = 1020 passes the limit. The rest of that
    // line, "tail" included, is dropped, and output resumes after the line feed.
    std::string near(1016, 'p');
    near += '\x01';
    near += "tail\nnext";
    logdump(3, "t", 0, near.data(), (int)near.size());
    ASSERT_EQ(g_plain.size(), 3u);
    EXPECT_EQ(g_plain[1], std::string(1016, 'p') + " ...");
    EXPECT_EQ(g_plain[2], "next");

    /* Nothing without a plain callback, above the level, or without data. */
    g_plain.clear();
    logdump(4, "t", 0, "x", 1);
    logdump(3, "t", 0, nullptr, 1);
    logdump(3, "t", 0, "x", 0);
    g.log_fn = nullptr;
    // Dumps go to the plain callback only, so the va_list one gets nothing here.
    g.logv_fn = formatted;
    logdump(3, "t", 0, "x", 1);
    EXPECT_TRUE(g_plain.empty());
    EXPECT_TRUE(g_formatted.empty());
}

TEST(TrzlSettings, CustomizeAndReset) {
    TRZLSettings s{sameserver, 1, "X-One: 1\r\n", 0};
    EXPECT_EQ(TRZL_Customize(&s), 0);
    s.extra_headers = "X-Two: 2\r\n";
    EXPECT_EQ(TRZL_Customize(&s), 0);
    EXPECT_STREQ(g_settings.extra_headers, "X-Two: 2\r\n");
    EXPECT_EQ(g_settings.use_proxy, 1);
    EXPECT_EQ(g_settings.ignore_early_eof, 0);
    // A null pointer is refused and leaves the current settings as they were.
    EXPECT_EQ(TRZL_Customize(nullptr), -1);
    EXPECT_STREQ(g_settings.extra_headers, "X-Two: 2\r\n");
    // The exit restores the defaults even if the client was never started: no proxy, no extra
    // headers, an early end of data ignored.
    TRZL_Exit();
    EXPECT_EQ(g_settings.extra_headers, nullptr);
    EXPECT_EQ(g_settings.use_proxy, 0);
    EXPECT_EQ(g_settings.ignore_early_eof, 1);
    EXPECT_EQ(g_settings.select_server, &sameserver);
    uint32_t a = 0;
    uint16_t p = 0;
    // The default choice hands back the address and port it was given.
    sameserver(0x0A010203, 80, &a, &p);
    EXPECT_EQ(a, 0x0A010203u);
    EXPECT_EQ(p, 80);
}
