/* vynq-bench: the measurements behind bench/cloudrating. Checks of a URL whose verdict is
 * in the gray list, each with a fresh session (client, INFO POST) as the daemon makes
 * them, against plain libcurl POSTs with a fresh easy handle; gray-list look-ups against
 * a std::unordered_map under a mutex; resident memory after many checks.
 * usage: vynq-bench HTTP_URL HTTPS_URL CA_FILE SECONDS
 * Prints "name value" lines. */
#include "urlrating/cloud/vynq.h"
#include "urlrating/urlrating.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char kUrl[] = "http://cached.example/page";

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

bool plain_post(const char *url, const char *ca) {
  CURL *h = curl_easy_init();
  if (!h) return false;
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "INFO\n");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  if (ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  return ok;
}

bool checked() {
  URLCheckSession *s = CreateURLCheckSession();
  if (!s) return false;
  URLCategory cat = 0;
  bool ok = ApplyURLCheckSession(s) == 0 && CheckURL(s, kUrl, &cat) == 10 && cat == 1;
  DestroyURLCheckSession(&s);
  return ok;
}

/* Operations per second of op over the given seconds on n threads; -1 on a failure. */
template <class Op>
double rate(int threads, double seconds, Op op) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false}, stop{false};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      while (!stop.load()) {
        if (!op()) {
          failed = true;
          return;
        }
        done++;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread &t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : done / elapsed;
}

long rss_kb() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool run_checks(long count, int threads) {
  std::atomic<long> left{count};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      while (left-- > 0)
        if (!checked()) failed = true;
    });
  for (std::thread &t : pool) t.join();
  return !failed;
}

/* Starts the front end against one server with the URL blacklisted in the gray list
 * (its host known), so a check costs a fresh client and its INFO POST but no query. */
bool start(const char *server, const char *ca) {
  ShutdownURLCheck();
  if (InitURLCheck() != 0) return false;
  SetUseOnline(nullptr, 1);
  if (SetServiceAddress(nullptr, server, nullptr, nullptr) != 0) return false;
  if (ca && SetCACertificate(nullptr, ca) != 0) return false;
  if (SetProxyAddress(nullptr, "", 4, nullptr, nullptr) != 0) return false;
  if (vynq_gray_putz(vynq_gray_list, "cached.example", VYNQ_KIND_HOST, 0, VYNQ_FLAG_KNOWN) != 0 ||
      vynq_gray_putz(vynq_gray_list, kUrl, VYNQ_KIND_URL, 10, VYNQ_FLAG_BLACK) != 0)
    return false;
  return checked();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fputs("usage: vynq-bench HTTP_URL HTTPS_URL CA_FILE SECONDS\n", stderr);
    return 1;
  }
  const char *ca = argv[3];
  double seconds = atof(argv[4]);
  struct Target {
    const char *name, *url, *ca;
  } targets[] = {{"http", argv[1], nullptr}, {"https", argv[2], ca}};
  for (const Target &t : targets) {
    if (!start(t.url, t.ca)) {
      fprintf(stderr, "start against %s failed\n", t.url);
      return 1;
    }
    for (int threads : {1, 8}) {
      double checks = rate(threads, seconds, checked);
      double posts = rate(threads, seconds, [&] { return plain_post(t.url, t.ca); });
      if (checks < 0 || posts < 0) {
        fprintf(stderr, "%s: a check or POST failed\n", t.name);
        return 1;
      }
      printf("%s_checks_%d %.1f\n%s_posts_%d %.1f\n", t.name, threads, checks, t.name, threads,
             posts);
      fflush(stdout);
    }
  }

  /* Gray-list look-ups against a hash map of the same keys under a mutex. */
  if (!start(argv[1], nullptr)) return 1;
  vynq_set_gray_list_budget(64u << 20);
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; i++) keys.push_back("http://host" + std::to_string(i) + ".example/p");
  std::unordered_map<std::string, VynqGrayRecord> map;
  std::mutex map_mutex;
  for (const std::string &k : keys) {
    vynq_gray_putz(vynq_gray_list, k.c_str(), VYNQ_KIND_URL, 3, VYNQ_FLAG_BLACK);
    map[k] = VynqGrayRecord{};
  }
  size_t next = 0;
  double lookups = rate(1, seconds, [&] {
    const std::string &k = keys[next++ % keys.size()];
    VynqGrayRecord r;
    return vynq_gray_get(vynq_gray_list, k.data(), k.size(), &r) == 0;
  });
  next = 0;
  double map_lookups = rate(1, seconds, [&] {
    std::lock_guard<std::mutex> lock(map_mutex);
    auto it = map.find(keys[next++ % keys.size()]);
    VynqGrayRecord r = it->second;
    (void)r;
    return it != map.end();
  });
  printf("graylist_lookups %.1f\nmap_lookups %.1f\n", lookups, map_lookups);

  /* Resident memory after 1,000 and 100,000 checks. */
  if (!start(argv[1], nullptr) || !run_checks(1000, 8)) return 1;
  long after_1k = rss_kb();
  if (!run_checks(99000, 8)) return 1;
  long after_100k = rss_kb();
  printf("rss_1k_kb %ld\nrss_100k_kb %ld\n", after_1k, after_100k);
  ShutdownURLCheck();
  return 0;
}
