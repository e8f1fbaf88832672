// Cloud client transfers against a small loopback HTTP server: batches cut at the
// server's maximum query size, many clients checking at once over shared caches, and a
// stop check that ends the wait on a silent server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/urlrating/cloud_test_util.h"

namespace {

// HTTP/1.1 with keep-alive on 127.0.0.1; answer() turns a request body into the response
// body. Every request body is recorded.
class MiniServer {
 public:
  explicit MiniServer(std::function<std::string(const std::string &)> answer)
      : answer_(std::move(answer)) {
    fd_ = loopback::listen_tcp(&port_, 64);
    if (fd_ < 0) abort();
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MiniServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (std::thread &t : conns_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        close(c);
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
      while (in.size() < head_end + 4 + length) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      std::string body = in.substr(head_end + 4, length);
      in.erase(0, head_end + 4 + length);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(body);
      }
      std::string out = answer_(body);
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(out.size()) +
                         "\r\n\r\n" + out;
      if (send(c, resp.data(), resp.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(resp.size())) {
        close(c);
        return;
      }
    }
  }

  std::function<std::string(const std::string &)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// Per command line: INFO gives the maximum query size, a query of a URL ending in digit
// d gives "203 d" and marks the host known.
std::string answers(const std::string &body, const char *max) {
  std::string out;
  size_t start = 0, end;
  while ((end = body.find('\n', start)) != std::string::npos) {
    std::string line = body.substr(start, end - start);
    start = end + 1;
    if (line == "INFO") {
      out += std::string("300 mini\n301 ") + max + "\n";
    } else if (line.rfind("QUERY", 0) == 0) {
      out += std::string("203 ") + line.back() + "\n210 \n";
    }
  }
  return out;
}

struct Verdicts {
  std::mutex mutex;
  std::vector<std::string> seen;
};

int record(const char *url, int status, int category, void *user) {
  Verdicts *v = static_cast<Verdicts *>(user);
  std::lock_guard<std::mutex> lock(v->mutex);
  v->seen.push_back(std::string(url) + " " + std::to_string(status) + " " +
                    std::to_string(category));
  return 0;
}

TEST_F(CloudTest, BatchesAreCutAtTheMaximumQuerySize) {
  MiniServer server([](const std::string &body) { return answers(body, "60"); });
  VynqClient *c = vynq_client_create();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(vynq_set_proxy(c, "", 0), 0);  // no proxy from the environment
  ASSERT_EQ(vynq_set_servers(c, server.url().c_str()), 0);
  EXPECT_EQ(c->current_server->max_query_size, 60);
  // Each command is 27 bytes: two fit below 60, a third would reach it.
  const char *urls[] = {"http://h1.example/1", "http://h2.example/2", "http://h3.example/3",
                        "http://h4.example/4", "http://h5.example/5", nullptr};
  Verdicts v;
  VynqCheckCallback cb = {record, &v};
  ASSERT_EQ(vynq_check_url_list(c, urls, &cb), 0);
  std::vector<std::string> want_bodies = {
      "INFO\n",
      "QUERYEX http://h1.example/1\nQUERYEX http://h2.example/2\n",
      "QUERYEX http://h3.example/3\nQUERYEX http://h4.example/4\n",
      "QUERYEX http://h5.example/5\n"};
  EXPECT_EQ(server.bodies(), want_bodies);
  std::vector<std::string> want = {"http://h1.example/1 3 1", "http://h2.example/2 3 2",
                                   "http://h3.example/3 3 3", "http://h4.example/4 3 4",
                                   "http://h5.example/5 3 5"};
  EXPECT_EQ(v.seen, want);
  EXPECT_EQ(c->current_server->failures, 0u);
  // Now cached: the hosts are known and the URLs blacklisted; nothing more is sent.
  v.seen.clear();
  ASSERT_EQ(vynq_check_url_list(c, urls, &cb), 0);
  EXPECT_EQ(v.seen, want);
  EXPECT_EQ(server.bodies().size(), 4u);
  vynq_client_destroy(c);
}

// A transfer that ends without an answer for every query of the batch fails the check:
// the URLs left without a verdict must not pass as unrated. Answers that did arrive keep
// their callbacks.
TEST_F(CloudTest, QueriesLeftUnansweredFailTheCheck) {
  struct Case {
    const char *answers;        // the body for the batch of two queries
    const char *answered;       // the verdict seen, or ""
  } cases[] = {
      {"", ""},                                   // an empty body
      {"203 1", ""},                              // a last line cut before its line feed
      {"203 1\n", "http://a.example/1 3 1"},      // the second query left unanswered
      {"203 1\n210 \n203 2", "http://a.example/1 3 1"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.answers);
    std::string batch = k.answers;
    MiniServer server([&batch](const std::string &body) {
      return body == "INFO\n" ? std::string("300 mini\n301 4096\n") : batch;
    });
    ASSERT_EQ(vynq_cache_clear(vynq_gray_list), 0);
    VynqClient *c = vynq_client_create();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(vynq_set_proxy(c, "", 0), 0);
    ASSERT_EQ(vynq_set_servers(c, server.url().c_str()), 0);
    const char *urls[] = {"http://a.example/1", "http://b.example/2", nullptr};
    Verdicts v;
    VynqCheckCallback cb = {record, &v};
    EXPECT_EQ(vynq_check_url_list(c, urls, &cb), -1);
    std::vector<std::string> want;
    if (*k.answered) want.push_back(k.answered);
    EXPECT_EQ(v.seen, want);
    std::vector<std::string> want_bodies = {
        "INFO\n", "QUERYEX http://a.example/1\nQUERYEX http://b.example/2\n"};
    EXPECT_EQ(server.bodies(), want_bodies);
    vynq_client_destroy(c);
  }
}

TEST_F(CloudTest, ManyClientsCheckAtOnce) {
  capture_.reset();  // the collected lines would only slow the threads down
  MiniServer server([](const std::string &body) { return answers(body, "4096"); });
  ASSERT_EQ(vynq_set_gray_list_budget(1 << 20), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; i++) {
        VynqClient *c = vynq_client_create();
        // Every thread asks for the same URLs, so the caches are filled and read at once.
        std::string url =
            "http://shared" + std::to_string(i) + ".example/" + std::to_string(i % 10);
        Verdicts v;
        VynqCheckCallback cb = {record, &v};
        if (!c || vynq_set_proxy(c, "", 0) != 0 ||
            vynq_set_servers(c, server.url().c_str()) != 0 ||
            vynq_check_url(c, url.c_str(), &cb) != 0 || v.seen.size() != 1 ||
            v.seen[0] != url + " 3 " + std::to_string(i % 10))
          wrong++;
        if (c) vynq_client_destroy(c);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  VynqCacheStats s;
  vynq_cache_stats(vynq_gray_list, &s);
  EXPECT_EQ(s.count, 50u);  // 25 hosts and 25 URLs, each stored once
}

// A server that accepts connections and never answers; the first connection sets the stop
// flag, as a stop request would while the client waits.
std::atomic<bool> g_stop_asked{false};
int stop_asked() { return g_stop_asked.load() ? 1 : 0; }

TEST_F(CloudTest, AStopCheckEndsTheWaitOnASilentServerAtOnce) {
  int port = 0;
  int fd = loopback::listen_tcp(&port, 16);
  ASSERT_GE(fd, 0);
  std::atomic<int> connections{0};
  std::vector<int> held;
  std::thread acceptor([&] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      held.push_back(c);
      connections++;
      g_stop_asked = true;
    }
  });
  g_stop_asked = false;
  vynq_set_abort_check(stop_asked);
  VynqClient *c = vynq_client_create();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(vynq_set_proxy(c, "", 0), 0);
  // Three servers, each silent for the client's whole time-out without the stop check.
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string list = base + "1 " + base + "2 " + base + "3";
  EXPECT_EQ(vynq_set_servers(c, list.c_str()), -27);  // INFO, ended by the stop check
  EXPECT_EQ(connections.load(), 1);                    // no other server is tried
  vynq_client_destroy(c);
  vynq_set_abort_check(nullptr);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  acceptor.join();
  for (int h : held) close(h);
}

}  // namespace
