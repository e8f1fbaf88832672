/* zorbel-bench: the measurements behind bench/localdb. Loads a database chain with
 * zb_create and looks URLs up at 1 and 8 threads, each against a plain baseline: the
 * same records read into an array and sorted by digest, and the same probes made with
 * OpenSSL's MD5 and std::lower_bound over the sorted digests, without locks.
 * Prints "name value" lines. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "urlrating/localdb/db_file.h"
#include "urlrating/localdb/url_database.h"
#include "urlrating/localdb_api.h"

namespace {

using Clock = std::chrono::steady_clock;
using Digest = std::array<uint8_t, 16>;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The second field of statm counts resident pages, so a count of 500 with 4096-byte pages gives
// 500 * 4 = 2000 KiB. Both fields start at 0, so an unreadable file gives 0.
long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* The baseline load: the records of one file read into a plain array and sorted. */
std::vector<std::array<uint8_t, 24>> baseline_load(const std::string &path) {
  std::vector<std::array<uint8_t, 24>> records;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return records;
  // An int holds EOF apart from the byte 0xFF. The loop consumes the header text through its 0x1A;
  // if none turns up, the next fread gets nothing and the result stays empty.
  int c;
  while ((c = getc_unlocked(f)) != EOF && c != 0x1A) {
  }
  uint8_t words[8];
  if (std::fread(words, 1, 8, f) == 8) {
    // The first word is read past, and the second is the record count, low byte first: bytes 10 27
    // 00 00 give 0x2710, or 10000.
    uint32_t count = uint32_t(words[4]) | uint32_t(words[5]) << 8 | uint32_t(words[6]) << 16 |
                     uint32_t(words[7]) << 24;
    records.resize(count);
    // Shrinks to the whole records really read: a count of 10 in a file holding 7 leaves 7.
    records.resize(std::fread(records.data(), 24, count, f));
  }
  std::fclose(f);
  // Only the 16 digest bytes decide the order. It is the same byte order in which std::array
  // compares, which the binary search in main relies on.
  std::sort(records.begin(), records.end(),
            [](const std::array<uint8_t, 24> &a, const std::array<uint8_t, 24> &b) {
              return std::memcmp(a.data(), b.data(), 16) < 0;
            });
  return records;
}

/* Runs work(thread index) on n threads, returns the wall time. */
template <class Work>
double run_threads(int n, Work work) {
  std::vector<std::thread> threads;
  // The clock starts before the first thread does, so the result includes creating and joining the
  // threads.
  auto t = Clock::now();
  for (int i = 0; i < n; i++) threads.emplace_back(work, i);
  for (auto &th : threads) th.join();
  return seconds_since(t);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zorbel-bench DIR URL-FILE ROUNDS\n");
    return 64;
  }
  std::string dir = argv[1];
  // Text that is not a number gives 0 from atoi and is raised to 1. Round 0 must run, because it
  // fills the digests.
  int rounds = std::max(1, std::atoi(argv[3]));
  std::vector<std::string> urls;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) urls.push_back(line);
  }
  /* Bring the file into the page cache so that both loads read from memory. */
  baseline_load(dir + "/zorbel0.dat");

  long before = resident_kib();
  UrlDatabase *db = nullptr;
  auto t = Clock::now();
  int rc = zb_create(&db, dir.c_str());
  double load_s = seconds_since(t);
  long after = resident_kib();
  if (rc != ZB_OK) {
    std::fprintf(stderr, "load failed: code %d\n", rc);
    return 1;
  }
  UrlDatabaseInfo info;
  zb_get_info(db, &info);

  double base_load_s = 1e30;
  std::vector<Digest> digests;
  for (int r = 0; r < rounds; r++) {
    t = Clock::now();
    auto records = baseline_load(dir + "/zorbel0.dat");
    // The time is taken before the digests are copied out, so the copy is not counted. The fastest
    // round is kept.
    base_load_s = std::min(base_load_s, seconds_since(t));
    if (r == 0) {
      // Copying in record order keeps the digests sorted. The other 8 bytes of a record are
      // dropped, so they play no part in baseline hits.
      digests.resize(records.size());
      for (size_t i = 0; i < records.size(); i++)
        std::memcpy(digests[i].data(), records[i].data(), 16);
    }
  }

  // Keys are made before the clock starts, so baseline look-ups time only the probing, while
  // zb_check is handed the URL text.
  std::vector<UrlKey> keys(urls.size());
  for (size_t i = 0; i < urls.size(); i++) url_key_lookup(urls[i].c_str(), &keys[i]);

  std::printf("entries %lu\n", (unsigned long)info.entry_count);
  std::printf("load_s %.6f\nbaseline_load_s %.6f\n", load_s, base_load_s);
  std::printf("load_rss_kib %ld\n", after - before);
  std::printf("urls %zu\n", urls.size());

  for (int threads : {1, 8}) {
    double best = 1e30, base_best = 1e30;
    std::atomic<long> hits{0}, base_hits{0};
    for (int r = 0; r < rounds; r++) {
      // Reset in each round, so the hits printed below are those of the last round, summed over
      // its threads.
      hits = 0;
      best = std::min(best, run_threads(threads, [&](int id) {
        // A local count keeps the threads from contending for the shared atomic on every look-up.
        long h = 0;
        size_t n = urls.size();
        for (size_t i = 0; i < n; i++) {
          uint32_t word;
          // Every thread visits all URLs but starts an eighth further on: with 1000 URLs, thread 3
          // starts at 3 * 1000 / 8 = 375 and wraps to 0 after 999.
          h += zb_check(db, urls[(i + id * n / 8) % n].c_str(), &word) == ZB_OK;
        }
        hits += h;
      }));
      base_hits = 0;
      base_best = std::min(base_best, run_threads(threads, [&](int id) {
        long h = 0;
        size_t n = keys.size();
        for (size_t i = 0; i < n; i++) {
          const UrlKey &key = keys[(i + id * n / 8) % n];
          h += url_database_probe(key, [&](const char *s, size_t len, bool, uint32_t *word) {
                 Digest d;
                 MD5(reinterpret_cast<const unsigned char *>(s), len, d.data());
                 if (!std::binary_search(digests.begin(), digests.end(), d)) return false;
                 *word = 1;
                 return true;
               }) != 0;
        }
        base_hits += h;
      }));
    }
    // Each thread looks up the whole list, so 1000 URLs on 8 threads make 8000 look-ups per round.
    double total = double(urls.size()) * threads;
    std::printf("lookups_%d_per_s %.0f\nbaseline_lookups_%d_per_s %.0f\n", threads, total / best,
                threads, total / base_best);
    std::printf("hits_%d %ld\nbaseline_hits_%d %ld\n", threads, hits.load(), threads,
                base_hits.load());
  }
  zb_destroy(&db);
  return 0;
}
