// Expiring cache and gray list, URL splitting, pattern matching and the pattern list.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "tests/urlrating/cloud_test_util.h"

namespace {

// Exercises an expiring key and value cache, the gray-list records stored in it, the URL splitter,
// the wildcard matcher and the ordered pattern list. The cache tests start from a fresh cache of
// 16384 bytes with a life time of 1800 seconds, and the teardown checks that destroying it
// succeeds and nulls the pointer. Tests move g_test_now forward by hand, so expiry is checked to
// the second. The URL and pattern tests use the base fixture and parse into a temporary pool,
// which they destroy at the end.
class CacheTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cache_ = vynq_cache_create(vynq_url_global_pool, 16384, 1800);
    ASSERT_NE(cache_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(vynq_cache_destroy(&cache_), 0);
    EXPECT_EQ(cache_, nullptr);
    CloudTest::TearDown();
  }
  // The default stamp of -1 gives the entry the current test time; an explicit stamp, such as 1
  // further down, gives it an age of its own.
  int put(const std::string &key, const std::string &value, time_t stamp = -1) {
    return vynq_cache_put(cache_, key.data(), key.size(), value.data(), value.size(), stamp);
  }
  int get(const std::string &key, std::string *value = nullptr, time_t *stamp = nullptr) {
    char buf[64];
    size_t len = 0;
    int rc = vynq_cache_get(cache_, key.data(), key.size(), buf, sizeof buf, &len, stamp);
    // Copies the value out on success alone, and caps the length at the buffer size in case the
    // reported length is larger than what fits.
    if (rc == 0 && value) value->assign(buf, len < sizeof buf ? len : sizeof buf);
    return rc;
  }
  VynqCacheStats stats() {
    VynqCacheStats s;
    EXPECT_EQ(vynq_cache_stats(cache_, &s), 0);
    return s;
  }
  VynqCache *cache_ = nullptr;
};

TEST_F(CacheTest, EntryLivesExactlyItsLifeTime) {
  ASSERT_EQ(put("k", "v"), 0);
  // An age of exactly 1800 seconds still counts as valid; one second more and the entry is gone.
  g_test_now += 1800;
  time_t stamp = 0;
  EXPECT_EQ(get("k", nullptr, &stamp), 0);
  // The stamp is the time of the put, not of this lookup, which happens at 1700001800.
  EXPECT_EQ(stamp, 1700000000);
  g_test_now += 1;
  EXPECT_EQ(get("k"), -4);
  EXPECT_EQ(stats().count, 0u);  // the lookup removed it
  EXPECT_EQ(stats().misses, 1u);
  EXPECT_EQ(stats().hits, 1u);
}

TEST_F(CacheTest, BudgetRefusesUntilTheOldestExpire) {
  // 16-byte keys with 16-byte records: 512 entries fill 16384 bytes exactly.
  for (int i = 0; i < 512; i++) {
    // "key-" and twelve digits make 16 characters; the 17th byte holds the terminating zero, which
    // is not part of the stored key.
    char key[17];
    snprintf(key, sizeof key, "key-%012d", i);
    ASSERT_EQ(vynq_gray_put(cache_, key, 16, VYNQ_KIND_URL, i, VYNQ_FLAG_BLACK), 0);
    if (i == 0) g_test_now += 10;  // the first entry is the oldest by 10 seconds
  }
  EXPECT_EQ(stats().bytes, 16384u);
  // One more record needs 32 bytes, and the oldest entry is just 10 seconds old, so nothing can be
  // dropped to make room.
  EXPECT_EQ(vynq_gray_put(cache_, "key-extra-000000", 16, 0, 0, 3), -2);
  // The first entry is now 10 + 1791 = 1801 seconds old and the other 511 are 1791, so exactly one
  // makes way.
  g_test_now += 1791;  // only the first entry is older than 1800 seconds now
  EXPECT_EQ(vynq_gray_put(cache_, "key-extra-000000", 16, 0, 0, 3), 0);
  EXPECT_EQ(stats().count, 512u);
  VynqGrayRecord r;
  EXPECT_EQ(vynq_gray_get(cache_, "key-000000000000", 16, &r), -4);
}

TEST_F(CacheTest, DuplicatesKeepTheFirstValue) {
  ASSERT_EQ(put("k", "first"), 0);
  // A second put for a live key reports success although its value is not stored.
  ASSERT_EQ(put("k", "second"), 0);
  std::string v;
  EXPECT_EQ(get("k", &v), 0);
  EXPECT_EQ(v, "first");
  EXPECT_EQ(stats().duplicates, 1u);
  // One byte of key plus five of "first"; the refused "second" adds nothing.
  EXPECT_EQ(stats().bytes, 6u);
}

TEST_F(CacheTest, SettingsRemoveClearAndBadArguments) {
  // A refused budget leaves the previous one in force, as the next check shows.
  EXPECT_EQ(vynq_cache_set_budget(cache_, 100), -5);
  EXPECT_EQ(stats().budget, 16384u);
  EXPECT_EQ(vynq_cache_set_budget(cache_, 20000), 0);
  EXPECT_EQ(put("", "v"), -5);
  EXPECT_EQ(put("k", ""), -5);
  ASSERT_EQ(put("a", "1"), 0);
  ASSERT_EQ(put("b", "2"), 0);
  EXPECT_EQ(vynq_cache_remove(cache_, "a", 1), 0);
  EXPECT_EQ(vynq_cache_remove(cache_, "a", 1), -4);
  ASSERT_EQ(put("a", "3"), 0);  // a recycled entry record
  std::string v;
  EXPECT_EQ(get("a", &v), 0);
  EXPECT_EQ(v, "3");
  EXPECT_EQ(vynq_cache_clear(cache_), 0);
  EXPECT_EQ(stats().count, 0u);
  EXPECT_EQ(stats().bytes, 0u);
  EXPECT_EQ(vynq_cache_set_ttl(cache_, 0), 0);
  // Stamp 1 makes the entry about 1.7 billion seconds old, far past the former life time of 1800.
  ASSERT_EQ(put("old", "x", 1), 0);
  EXPECT_EQ(get("old"), 0);  // life time 0: never expires
  // The gray list's own setter refuses 0, whereas the cache accepts it as no expiry.
  EXPECT_EQ(vynq_set_gray_list_ttl(0), -2);
  EXPECT_EQ(vynq_set_gray_list_budget(100), -2);
  EXPECT_EQ(vynq_set_gray_list_budget(32768), 0);
}

TEST_F(CacheTest, GrayRecordsCarryTheirTimeAndCountHostHits) {
  ASSERT_EQ(vynq_gray_putz(cache_, "h.example", VYNQ_KIND_HOST, 0, VYNQ_FLAG_KNOWN), 0);
  // Kind 3 is outside the accepted kinds.
  EXPECT_EQ(vynq_gray_putz(cache_, "x", 3, 0, 0), -5);
  VynqGrayRecord r;
  ASSERT_EQ(vynq_gray_getz(cache_, "h.example", &r), 0);
  EXPECT_EQ(r.kind, VYNQ_KIND_HOST);
  EXPECT_EQ(r.flag, VYNQ_FLAG_KNOWN);
  EXPECT_EQ(r.time, 1700000000u);
  // The hit is counted here because the record found is of the host kind.
  EXPECT_EQ(stats().host_hits, 1u);
  // Plain values and gray records share one cache, so the gray lookup has to check the size: four
  // bytes are refused, not read as a record.
  ASSERT_EQ(put("short", "1234"), 0);
  EXPECT_EQ(vynq_gray_getz(cache_, "short", &r), -5);  // not a 16-byte record
}

// Expected outcome of one split. A null field must stay unset; port 0 means that no usable port
// was given, and -1 stands for the port "*".
struct Parsed {
  int rc;
  const char *scheme, *user, *password, *host;
  int port;
  const char *path;
};

void expect_field(const char *got, const char *want, const char *what, const char *in) {
  // A null expectation is compared as a pointer, so an empty string in place of an absent field
  // fails too.
  if (!want) { EXPECT_EQ(got, nullptr) << what << " of " << in; }
  else { EXPECT_STREQ(got, want) << what << " of " << in; }
}

TEST_F(CloudTest, UrlSplitting) {
  const struct {
    const char *in;
    Parsed want;
  } cases[] = {
      {"http://u:p@h.example:8080/a/b?q", {0, "http", "u", "p", "h.example", 8080, "a/b?q"}},
      {"mailto:someone@mail.example",
       {0, "mailto", "someone", nullptr, "mail.example", 0, nullptr}},
      {"file:///etc/passwd", {0, "file", nullptr, nullptr, "etc", 0, "passwd"}},
      {"https://h.example", {0, "https", nullptr, nullptr, "h.example", 0, nullptr}},
      {"https://h.example/", {0, "https", nullptr, nullptr, "h.example", 0, nullptr}},
      {"h.example/x://y", {0, nullptr, nullptr, nullptr, "h.example", 0, "x://y"}},
      {"h.example:*/p", {0, nullptr, nullptr, nullptr, "h.example", -1, "p"}},
      {"h.example:x", {0, nullptr, nullptr, nullptr, "h.example", 0, nullptr}},
      {"a:", {-1, nullptr, nullptr, nullptr, nullptr, 0, nullptr}},
      {"http://", {-1, nullptr, nullptr, nullptr, nullptr, 0, nullptr}},
      {"/path", {-1, nullptr, nullptr, nullptr, nullptr, 0, nullptr}},
      {"http://u@/x", {-1, nullptr, nullptr, nullptr, nullptr, 0, nullptr}},
  };
  apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
  for (const auto &c : cases) {
    VynqUrl u;
    // Makes a field that the parser does not set read as null or 0, not as leftover stack data.
    memset(&u, 0, sizeof u);
    ASSERT_EQ(vynq_url_parse(c.in, strlen(c.in), &u, pool), c.want.rc) << c.in;
    if (c.want.rc != 0) continue;
    expect_field(u.scheme, c.want.scheme, "scheme", c.in);
    expect_field(u.user, c.want.user, "user", c.in);
    expect_field(u.password, c.want.password, "password", c.in);
    expect_field(u.host, c.want.host, "host", c.in);
    EXPECT_EQ(u.port, c.want.port) << c.in;
    expect_field(u.path, c.want.path, "path", c.in);
  }
  VynqUrl u;
  EXPECT_EQ(vynq_url_parse("", 0, &u, pool), -2);
  apr_pool_destroy(pool);
}

TEST_F(CloudTest, PatternMatching) {
  const struct {
    const char *pattern, *url;
    int match;
  } cases[] = {
      {"*.b.c", "http://a.b.c/x", 1},          {"*.b.c", "http://A.B.C/x", 1},
      {"*.b.c", "http://b.c/x", 0},            {"h.example/x/*", "http://h.example/x/y", 1},
      {"h.example/x/*", "http://h.example/X/y", 0}, {"h.example:8080", "http://h.example/", 0},
      {"h.example:8080", "http://h.example:8080/", 1}, {"h.example:*", "http://h.example:81/", 1},
      {"h.example", "http://h.example:81/a", 1}, {"HTTPS://h.example/*", "https://h.example/a", 1},
      {"https://h.example/*", "http://h.example/a", 0}, {"*://h.example/*", "ftp://h.example/a", 1},
      {"h.example/a", "http://h.example/", 0},   {"h.example/*", "http://h.example", 1},
  };
  apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
  for (const auto &c : cases) {
    VynqUrl p, u;
    memset(&p, 0, sizeof p);
    memset(&u, 0, sizeof u);
    ASSERT_EQ(vynq_url_parse(c.pattern, strlen(c.pattern), &p, pool), 0) << c.pattern;
    ASSERT_EQ(vynq_url_parse(c.url, strlen(c.url), &u, pool), 0) << c.url;
    EXPECT_EQ(vynq_pattern_match(&u, &p), c.match) << c.pattern << " " << c.url;
  }
  apr_pool_destroy(pool);
}

TEST_F(CloudTest, PatternListKeepsOrderAndVersionOverClear) {
  VynqPatternList *l = nullptr;
  ASSERT_EQ(vynq_pattern_list_create(vynq_url_global_pool, &l), 0);
  l->version = 7;
  EXPECT_EQ(vynq_pattern_list_addz(l, "a.example", 0), 0);
  EXPECT_EQ(vynq_pattern_list_addz(l, "http://u:p@b.example:*/x", 1), 0);
  EXPECT_EQ(vynq_pattern_list_addz(l, "/bad", 1), -1);
  EXPECT_EQ(l->count, 2u);
  VynqUrl *p = nullptr;
  // Passing null starts at the head, and passing an entry gives the one after it. The end is a
  // null entry with result 0, not an error.
  ASSERT_EQ(vynq_pattern_list_next(l, nullptr, &p), 0);
  EXPECT_STREQ(p->host, "a.example");
  ASSERT_EQ(vynq_pattern_list_next(l, p, &p), 0);
  EXPECT_EQ(p->kind, 1);
  char *text = nullptr;
  // The wildcard port, kept as a number, is turned back into "*", so the text equals what was
  // added.
  ASSERT_EQ(vynq_pattern_format(l->pool, p, &text), 0);
  EXPECT_STREQ(text, "http://u:p@b.example:*/x");
  ASSERT_EQ(vynq_pattern_list_next(l, p, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vynq_pattern_list_clear(l), 0);
  EXPECT_EQ(l->count, 0u);
  EXPECT_EQ(l->version, 7u);
  ASSERT_EQ(vynq_pattern_list_next(l, nullptr, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vynq_pattern_list_destroy(&l), 0);
  EXPECT_EQ(l, nullptr);
}

}  // namespace
