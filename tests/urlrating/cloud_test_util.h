// Fixtures of the cloud rating client tests: the library set up around each test, a
// clock the test moves, and the library's log lines collected from trace level up.
#ifndef TESTS_URLRATING_CLOUD_TEST_UTIL_H
#define TESTS_URLRATING_CLOUD_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "urlrating/cloud/vynq.h"

inline time_t g_test_now = 1700000000;
inline time_t test_clock() { return g_test_now; }

inline std::mutex g_log_mutex;
inline std::vector<std::string> g_log_lines;
inline void collect_line(unsigned, const char *line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_lines.push_back(line);
}

inline bool logged(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const std::string &l : g_log_lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Installs a library logger that collects every line from trace level up, for the
// lifetime of the object (vynq_log_open would pass on nothing below info).
class LogCapture {
 public:
  LogCapture() {
    g_log_lines.clear();
    logger_ = vynq_logger_new(0, 0, nullptr, collect_line);
    vynq_log_replace(logger_);
  }
  ~LogCapture() {
    vynq_log_replace(nullptr);
    vynq_logger_free(logger_);
  }

 private:
  VynqLogger *logger_;
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_test_now = 1700000000;
    vynq_set_clock(test_clock);
    ASSERT_EQ(vynq_lib_init(), 0);
    capture_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    capture_.reset();
    EXPECT_EQ(vynq_lib_shutdown(), 0);
    vynq_set_clock(nullptr);
  }
  std::unique_ptr<LogCapture> capture_;
};

#endif
