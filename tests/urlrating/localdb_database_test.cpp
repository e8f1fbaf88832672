// The local category database through its zb_ interface: the probe order of lookups,
// arguments refused, entries added at run time, and lookups running during commits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/urlrating/localdb_test_files.h"
#include "urlrating/localdb/url_database.h"
#include "urlrating/localdb_api.h"

namespace {

// Returning false from the callback means no match, so the walk runs to its natural end and the
// whole order is recorded. The prefix keeps the non_fixed flag visible: "a " for false, "p " for
// true.
std::vector<std::string> probes_of(const char *url) {
  UrlKey key;
  EXPECT_TRUE(url_key_lookup(url, &key));
  std::vector<std::string> seen;
  url_database_probe(key, [&seen](const char *s, size_t n, bool non_fixed, uint32_t *) {
    seen.push_back((non_fixed ? "p " : "a ") + std::string(s, n));
    return false;
  });
  return seen;
}

// For each host suffix the full key is tried first among all entries, then the bare host and ever
// longer path prefixes among non-fixed ones; after that the leading label is dropped.
// "a.b.example/x/y?z" has three suffixes with five probes each, fifteen in all.
TEST(LocalDbDatabase, ProbeOrder) {
  const struct {
    const char *url;
    std::vector<std::string> probes;  // "a": every entry, "p": non-fixed entries only
  } cases[] = {
      {"a.b.example/x/y?z",
       {"a a.b.example/x/y?z", "p a.b.example", "p a.b.example/x", "p a.b.example/x/y",
        "p a.b.example/x/y?z", "a b.example/x/y?z", "p b.example", "p b.example/x",
        "p b.example/x/y", "p b.example/x/y?z", "a example/x/y?z", "p example",
        "p example/x", "p example/x/y", "p example/x/y?z"}},
      // A fragment without "?": no query position, straight to the end of the key.
      {"host/a#frag", {"a host/a#frag", "p host", "p host/a#frag"}},
      // A single-label host is tried once.
      {"host", {"a host", "p host"}},
      // A "/" inside the query is a boundary too; the query step goes back to the "?".
      {"h.example/a?b/c",
       {"a h.example/a?b/c", "p h.example", "p h.example/a?b", "p h.example/a",
        "p h.example/a?b", "p h.example/a?b/c", "a example/a?b/c", "p example",
        "p example/a?b", "p example/a", "p example/a?b", "p example/a?b/c"}},
  };
  for (const auto &c : cases) EXPECT_EQ(probes_of(c.url), c.probes) << c.url;
}

TEST(LocalDbDatabase, ArgumentsRefused) {
  // A non-null start value makes the null check below meaningful: zb_create has to clear the
  // handle even when it refuses its arguments.
  UrlDatabase *db = reinterpret_cast<UrlDatabase *>(1);
  EXPECT_EQ(zb_create(nullptr, "/tmp"), ZB_ERR_ARG);
  EXPECT_EQ(zb_create(&db, nullptr), ZB_ERR_ARG);
  EXPECT_EQ(db, nullptr);
  uint32_t word = 7;
  EXPECT_EQ(zb_check(nullptr, "host", &word), ZB_ERR_ARG);
  EXPECT_EQ(zb_add(nullptr, "host", 1), ZB_ERR_ARG);
  EXPECT_EQ(zb_commit(nullptr), ZB_ERR_ARG);
  // Destroy has to accept both a null argument and a handle that already holds null.
  zb_destroy(nullptr);
  zb_destroy(&db);

  LocalDbDir dir;
  // A file with no records still loads, which gives the remaining checks a live database, so that
  // a refusal can come from the bad argument alone.
  localdb_write_file(dir.file("zorbel0.dat"), "Empty", {});
  ASSERT_EQ(zb_create(&db, dir.path.c_str()), ZB_OK);
  EXPECT_EQ(zb_check(db, nullptr, &word), ZB_ERR_ARG);
  EXPECT_EQ(zb_check(db, "host", nullptr), ZB_ERR_ARG);
  EXPECT_EQ(zb_check(db, "host", &word), ZB_NOT_RATED);
  // word started as 7, so 0 shows that no stale category is left for the caller after a miss.
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(zb_add(db, nullptr, 1), ZB_ERR_ARG);
  // "@" is a valid argument but yields no key, hence a different error from that for a null URL.
  EXPECT_EQ(zb_add(db, "@", 1), ZB_ERR_NOKEY);
  zb_destroy(&db);
  EXPECT_EQ(db, nullptr);
}

TEST(LocalDbDatabase, AddedEntryFoundOnlyAfterCommit) {
  LocalDbDir dir;
  localdb_write_file(dir.file("zorbel0.dat"), "One\r\nVersion: 1.2.3.4",
                     {localdb_entry("known.example/", 4)});
  UrlDatabase *db = nullptr;
  ASSERT_EQ(zb_create(&db, dir.path.c_str()), ZB_OK);
  uint32_t word = 0;
  ASSERT_EQ(zb_add(db, "added.example/", 8), ZB_OK);
  // zb_add leaves the entry pending; lookups go on using the table from before it until zb_commit.
  EXPECT_EQ(zb_check(db, "www.added.example/page", &word), ZB_NOT_RATED);
  ASSERT_EQ(zb_commit(db), ZB_OK);
  // The final "/" made the entry non-fixed with key "added.example". The walk drops "www" and then
  // probes that bare host among non-fixed entries, which is the hit.
  EXPECT_EQ(zb_check(db, "www.added.example/page", &word), ZB_OK);
  EXPECT_EQ(word, 8u);
  EXPECT_EQ(zb_check(db, "known.example", &word), ZB_OK);
  EXPECT_EQ(word, 4u);
  // The entry count stays that of the load.
  UrlDatabaseInfo info;
  ASSERT_EQ(zb_get_info(db, &info), ZB_OK);
  EXPECT_EQ(info.entry_count, 1u);
  EXPECT_EQ(info.version[3], 4);
  // An added entry without a final "/" rates only its exact key.
  ASSERT_EQ(zb_add(db, "exact.example/a", 2), ZB_OK);
  ASSERT_EQ(zb_commit(db), ZB_OK);
  EXPECT_EQ(zb_check(db, "exact.example/a", &word), ZB_OK);
  // This lookup does probe "exact.example/a" on its way, but as a prefix, where fixed entries do
  // not count.
  EXPECT_EQ(zb_check(db, "exact.example/a/b", &word), ZB_NOT_RATED);
  zb_destroy(&db);
}

TEST(LocalDbDatabase, LookupsDuringCommits) {
  LocalDbDir dir;
  std::vector<UrlEntry> entries;
  // The category follows from the host number, 1 + i % 8, so a reader can work out the expected
  // word without sharing a table.
  for (int i = 0; i < 2000; i++)
    entries.push_back(localdb_entry(("h" + std::to_string(i) + ".example/").c_str(), 1 + i % 8));
  localdb_write_file(dir.file("zorbel0.dat"), "Many", entries);
  UrlDatabase *db = nullptr;
  ASSERT_EQ(zb_create(&db, dir.path.c_str()), ZB_OK);

  const int rounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<int> committed{0};
  std::atomic<long> errors{0};
  auto reader = [&](int id) {
    // Each reader keeps its own record of the added hosts it has found, so this needs no locking.
    std::vector<bool> seen(rounds, false);
    running++;
    for (long n = 0; !stop; n++) {
      // 7 and 2000 share no factor, so the steps pass through all 2000 hosts before repeating; id
      // shifts the start of each reader.
      int i = int((n * 7 + id) % 2000);
      uint32_t word = 0;
      std::string url = "www.h" + std::to_string(i) + ".example/x";
      if (zb_check(db, url.c_str(), &word) != ZB_OK || word != uint32_t(1 + i % 8)) errors++;
      // An added entry committed before this check must be found, and stay found.
      int done = committed.load();
      int r = int(n % rounds);
      std::string added = "new" + std::to_string(r) + ".example";
      int rc = zb_check(db, added.c_str(), &word);
      // done has to be read before the check: read afterwards, it could include a commit that
      // finished after the lookup and count a false error. With done at 5, new0 to new4 must be
      // found, while new5 may already be visible because committed is raised after zb_commit
      // returns.
      if ((r < done || seen[r]) && rc != ZB_OK) errors++;
      if (rc == ZB_OK) seen[r] = true;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back(reader, t);
  while (running < 4) std::this_thread::yield();
  for (int r = 0; r < rounds; r++) {
    std::string url = "new" + std::to_string(r) + ".example/";
    ASSERT_EQ(zb_add(db, url.c_str(), 2), ZB_OK);
    ASSERT_EQ(zb_commit(db), ZB_OK);
    committed = r + 1;
  }
  // The readers use db until they see stop, so they are joined before the error count is read and
  // the database destroyed.
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  zb_destroy(&db);
}

}  // namespace
