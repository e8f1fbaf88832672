// URL-check front end without a network: lookups enabled or not, the local database and
// its load results, session settings pushed into the cloud client, and log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/urlrating/cloud_test_util.h"
#include "tests/urlrating/localdb_test_files.h"
#include "urlrating/urlrating.h"

namespace {

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitURLCheck(), 0);
    capture_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    capture_.reset();
    EXPECT_EQ(ShutdownURLCheck(), 0);
  }
  // A database of two entries: a.example with the word 6, z.example with 16.
  void load_db() {
    localdb_write_file(dir_.file("zorbel0.dat"), "Test\r\nVersion: 1.2.3.4\r\n",
                       {localdb_entry("a.example/", 6), localdb_entry("z.example/", 16)});
    ASSERT_EQ(LoadLocalDB(dir_.path.c_str()), 0);
  }
  int check(URLCheckSession *s, const char *url, URLCategory *cat) {
    *cat = -99;
    return CheckURL(s, url, cat);
  }
  std::unique_ptr<LogCapture> capture_;
  LocalDbDir dir_;
};

TEST(StoreOnlineCategory, ServiceNumbersToCategories) {
  const struct {
    int service, category;
  } cases[] = {{1, 4}, {2, 1},  {10, 1}, {3, 2},  {11, 2}, {8, 8},
               {12, 8}, {-1, 0}, {0, 0},  {4, 0},  {9, 0},  {13, 0}};
  for (const auto &c : cases) {
    URLCategory cat = -99;
    EXPECT_EQ(StoreOnlineCategory("u", 1, c.service, &cat), 0);
    EXPECT_EQ(cat, c.category) << c.service;
  }
  EXPECT_EQ(StoreOnlineCategory("u", 1, 2, nullptr), 0);
}

TEST_F(FrontEndTest, LookupsEnabledOrNot) {
  URLCheckSession *s = CreateURLCheckSession();
  ASSERT_NE(s, nullptr);
  URLCategory cat;
  EXPECT_EQ(check(s, "http://a.example/", &cat), 3);  // neither lookup
  EXPECT_EQ(cat, 0);
  EXPECT_TRUE(logged("Nor online, nor local lookup where enabled"));
  EXPECT_EQ(CheckURL(s, nullptr, &cat), -2);
  EXPECT_EQ(CheckURL(nullptr, "x", &cat), -2);
  SetUseLocal(s, 1);
  EXPECT_EQ(check(s, "http://a.example/", &cat), 4);  // no database loaded
  SetUseOnline(s, 1);
  SetUseLocal(s, 0);
  EXPECT_EQ(check(s, "http://a.example/", &cat), -6);  // not applied: no cloud client
  EXPECT_EQ(DestroyURLCheckSession(&s), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(DestroyURLCheckSession(&s), -2);
}

TEST_F(FrontEndTest, LocalDatabaseHitsAndMisses) {
  load_db();
  LocalDBInfo info;
  ASSERT_EQ(GetLocalDBInfo(&info), 0);
  EXPECT_EQ(info.version[3], 4);
  EXPECT_EQ(info.entries, 2u);
  EXPECT_EQ(LoadLocalDB(dir_.path.c_str()), -1);  // loaded already: the first stays
  SetUseLocal(nullptr, 1);
  URLCheckSession *s = CreateURLCheckSession();
  URLCategory cat;
  EXPECT_EQ(check(s, "http://a.example/x", &cat), 9);
  EXPECT_EQ(cat, 2);  // word 6: bit 2 before bit 4
  EXPECT_EQ(check(s, "http://z.example/", &cat), 9);
  EXPECT_EQ(cat, 0);  // none of the bits 1, 2, 4, 8
  EXPECT_EQ(check(s, "http://m.example/", &cat), 0);
  EXPECT_EQ(cat, 0);
  EXPECT_EQ(AddLocalURL("m.example/", 8), 0);
  EXPECT_EQ(CommitLocalDB(), 0);
  EXPECT_EQ(check(s, "http://m.example/", &cat), 9);
  EXPECT_EQ(cat, 8);
  DestroyURLCheckSession(&s);
}

TEST_F(FrontEndTest, LoadResults) {
  const struct {
    const char *what;
    std::string data;  // empty: no file
    int rc;
  } cases[] = {
      {"no file", "", 6},
      {"header without its end", std::string(300000, 'h'), 7},
      {"format word 5", std::string("T\x1a\x05\0\0\0\0\0\0\0", 10), 8},
  };
  for (const auto &c : cases) {
    LocalDbDir dir;
    if (!c.data.empty()) {
      FILE *f = fopen(dir.file("zorbel0.dat").c_str(), "wb");
      fwrite(c.data.data(), 1, c.data.size(), f);
      fclose(f);
    }
    EXPECT_EQ(LoadLocalDB(dir.path.c_str()), c.rc) << c.what;
    LocalDBInfo info;
    EXPECT_EQ(GetLocalDBInfo(&info), 4) << c.what;  // nothing loaded
  }
  EXPECT_EQ(LoadLocalDB(nullptr), -2);
}

TEST_F(FrontEndTest, SettingsAndTheirLogLines) {
  EXPECT_EQ(SetProxyAddress(nullptr, "p:3128", 0, nullptr, "secret"), -2);
  EXPECT_EQ(SetProxyAddress(nullptr, "", 4, "pu", "proxy-secret"), 0);
  EXPECT_EQ(SetServiceAddress(nullptr, "", nullptr, nullptr), 0);  // no servers: no INFO
  EXPECT_EQ(SetServerMaxFailures(nullptr, 0), -2);
  EXPECT_EQ(SetConnectTimeout(nullptr, 0), -2);
  EXPECT_EQ(SetCacheFile(""), -2);
  URLCheckSession *s = CreateURLCheckSession();
  EXPECT_EQ(SetCACertificate(s, "/no/ca.pem"), -6);
  EXPECT_EQ(ApplyURLCheckSession(s), -2);  // the empty server list is refused
  EXPECT_TRUE(logged("Disabling proxy"));
  EXPECT_TRUE(logged("Setting proxy auth to [pu]:[****]"));
  EXPECT_TRUE(logged("Error setting service address"));
  EXPECT_EQ(SetProxyAddress(s, "", 4, "pu", "proxy-secret"), 0);
  EXPECT_EQ(SetConnectTimeout(s, 5), 0);
  EXPECT_EQ(SetProductId(s, 3), 0);
  EXPECT_EQ(UpdateWhitelist(s), -7);  // no current server
  URLCategory cat;
  SetUseOnline(s, 1);
  EXPECT_EQ(check(s, "http://user:secret@h.example/p", &cat), -7);
  EXPECT_TRUE(logged("Checking locally for [http://user@h.example/p]"));
  for (const std::string &line : g_log_lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  DestroyURLCheckSession(&s);

  SetProxyAddress(nullptr, "p:3128", 7, nullptr, nullptr);  // no such proxy type
  SetServiceAddress(nullptr, "http://127.0.0.1:9/", nullptr, nullptr);
  s = CreateURLCheckSession();
  EXPECT_EQ(ApplyURLCheckSession(s), -2);  // failed before the servers were set
  EXPECT_TRUE(logged("Error setting proxy"));
  DestroyURLCheckSession(&s);
  EXPECT_EQ(SetCacheTTL(0), -2);
  EXPECT_EQ(SetCacheSize(100), -2);
  EXPECT_EQ(SetCacheSize(1 << 20), 0);
  uint32_t v[4];
  EXPECT_EQ(GetURLCheckVersion(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(v[3], 40u);
}

TEST(FrontEndLifecycle, WithoutInitialisation) {
  URLCheckSession *s = CreateURLCheckSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ApplyURLCheckSession(s), -6);
  EXPECT_EQ(LoadLocalDB("/tmp"), 4);
  EXPECT_EQ(SetCacheTTL(60), -6);
  DestroyURLCheckSession(&s);
  EXPECT_EQ(ShutdownURLCheck(), 0);
}

}  // namespace
