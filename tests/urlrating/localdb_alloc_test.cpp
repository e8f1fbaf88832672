// Memory exhaustion in the local category database: every allocation of a load, an add
// and a commit is made to fail in turn; each ends with ZB_ERR_NOMEM and leaves nothing
// half-done. This program replaces the global allocation functions to inject failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/urlrating/localdb_test_files.h"
#include "urlrating/localdb_api.h"

namespace {

// Allocations left before one fails; negative: none fails.
std::atomic<long> allocations_left{-1};

void *allocate(size_t n) {
  if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) == 0) return nullptr;
  return std::malloc(n ? n : 1);
}

struct FailAfter {
  explicit FailAfter(long n) { allocations_left = n; }
  ~FailAfter() { allocations_left = -1; }
};

}  // namespace

// The replacements below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t n) {
  void *p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

class LocalDbAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<UrlEntry> entries;
    for (int i = 0; i < 100; i++)
      entries.push_back(localdb_entry(("h" + std::to_string(i) + ".example/").c_str(), 4));
    UrlEntry del = entries[0];
    del.remove = 1;
    localdb_write_file(dir.file("zorbel0.dat"), "First\r\nNext: second.dat", entries);
    localdb_write_file(dir.file("second.dat"), "Second", {del});
  }
  LocalDbDir dir;
};

TEST_F(LocalDbAlloc, LoadEndsWithNoMemory) {
  int failures = 0;
  for (long n = 0;; n++) {
    UrlDatabase *db = reinterpret_cast<UrlDatabase *>(1);
    int rc;
    {
      FailAfter fail(n);
      rc = zb_create(&db, dir.path.c_str());
    }
    if (rc == ZB_OK) {
      uint32_t word = 0;
      EXPECT_EQ(zb_check(db, "h1.example", &word), ZB_OK);
      EXPECT_EQ(zb_check(db, "h0.example", &word), ZB_NOT_RATED);
      zb_destroy(&db);
      break;
    }
    ASSERT_EQ(rc, ZB_ERR_NOMEM) << "allocation " << n;
    EXPECT_EQ(db, nullptr);
    failures++;
  }
  EXPECT_GT(failures, 3);
}

TEST_F(LocalDbAlloc, AddAndCommitKeepEverythingOnNoMemory) {
  UrlDatabase *db = nullptr;
  ASSERT_EQ(zb_create(&db, dir.path.c_str()), ZB_OK);
  uint32_t word = 0;
  int add_failures = 0, commit_failures = 0;
  for (long n = 0;; n++) {
    int rc;
    {
      FailAfter fail(n);
      rc = zb_add(db, "added.example/", 2);
    }
    if (rc == ZB_OK) break;
    ASSERT_EQ(rc, ZB_ERR_NOMEM);
    add_failures++;
  }
  for (long n = 0;; n++) {
    int rc;
    {
      FailAfter fail(n);
      rc = zb_commit(db);
    }
    if (rc == ZB_OK) break;
    ASSERT_EQ(rc, ZB_ERR_NOMEM);
    commit_failures++;
    // The old table answers as before; the pending entry waits for the next commit.
    EXPECT_EQ(zb_check(db, "h1.example", &word), ZB_OK);
    EXPECT_EQ(zb_check(db, "added.example", &word), ZB_NOT_RATED);
  }
  EXPECT_GT(add_failures, 0);
  EXPECT_GT(commit_failures, 0);
  EXPECT_EQ(zb_check(db, "added.example", &word), ZB_OK);
  EXPECT_EQ(word, 2u);
  zb_destroy(&db);
}

}  // namespace
