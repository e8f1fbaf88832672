// Cloud client logger, debug dump, number parsers, globs and small helpers.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/urlrating/cloud_test_util.h"

namespace {

// Checks the client's logger, the debug dump for libcurl traffic, the number parsers, the globs,
// some buffer helpers and the mapping of libcurl results to the client's own codes. The parsers,
// the globs and the mapping run through tables of inputs with expected results. The log callbacks
// are plain functions that append to the shared g_lines, so the test using them clears it first.
// There is no fixture here: the test that needs a pool starts and stops APR itself.
std::vector<std::pair<unsigned, std::string>> g_lines;
void keep(unsigned level, const char *line) { g_lines.emplace_back(level, line); }
// Level 99 is not used in the loop below, so a line from this callback would stand out if the
// second open replaced the first.
void other(unsigned, const char *) { g_lines.emplace_back(99, "other"); }

TEST(CloudLog, SilentWithoutLoggerAndOpenRaisesLowLevelsToInfo) {
  // Starts without a logger, whatever ran earlier in the same program.
  vynq_log_close();
  g_lines.clear();
  vynq_log(VYNQ_ERROR, "dropped %d", 1);  // no logger: nothing happens
  ASSERT_EQ(vynq_log_open(0, keep), 0);
  ASSERT_EQ(vynq_log_open(0, other), 0);  // the first logger and callback stay
  // Opened with level 0, the logger works from level 2 up, so the lines of levels 0 and 1 are
  // dropped.
  for (unsigned level = 0; level <= 4; level++) vynq_log(level, "line %u", level);
  vynq_log_close();
  vynq_log(VYNQ_ERROR, "after close");
  std::vector<std::pair<unsigned, std::string>> want = {
      {2, "line 2"}, {3, "line 3"}, {4, "line 4"}};
  EXPECT_EQ(g_lines, want);
}

TEST(CloudLog, StreamLinesCarryLevelTagsAndAreCutToTheBuffer) {
  char path[] = "/tmp/vynq_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The logger opens the path itself; mkstemp is used just for a unique name.
  close(fd);
  VynqLogger *l = vynq_logger_new(0, 4, path, nullptr);
  ASSERT_NE(l, nullptr);
  // vynq_logger_write takes a va_list, so this wrapper turns ordinary arguments into one.
  auto write = [l](unsigned level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vynq_logger_write(l, level, fmt, ap);
    va_end(ap);
  };
  // Level 7 has no name of its own and gets the "unkn" tag.
  write(7, "odd %s", "level");
  write(4, "%s", std::string(5000, 'y').c_str());
  // Freed before the file is read, so that no line is still held in a buffer.
  vynq_logger_free(l);
  FILE *f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  // Larger than the longest line written, so one fgets returns a whole line.
  char buf[8192];
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "[unkn ] odd level\n");
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  // The tag counts towards the limit: 8 characters of "[error] " leave room for 2039 of the 5000
  // letters.
  EXPECT_EQ(strlen(buf), 2047u + 1);  // 2047 characters, then the line feed
  EXPECT_EQ(std::string(buf, 8), "[error] ");
  fclose(f);
  unlink(path);
  EXPECT_EQ(vynq_logger_new(0, 4, "/nonexistent/dir/log", nullptr), nullptr);
}

std::string dump(int type, const std::string &data) {
  char *out = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&out, &len);
  vynq_debug_dump(f, type, data.data(), data.size());
  // The pointer and length set by open_memstream are valid once the stream is closed, and the
  // buffer is then the caller's to free.
  fclose(f);
  std::string s(out, len);
  free(out);
  return s;
}

TEST(CloudLog, DebugDumpTitlesRulesAndLinesOfSeventy) {
  std::string d = dump(3, std::string(150, 'a'));
  // The rule is as long as the title: "CURL-debug: Incoming data" has 25 characters. 150 bytes
  // split into 70, 70 and 10, and the short last line gets no line feed.
  EXPECT_EQ(d, "\n\nCURL-debug: Incoming data\n" + std::string(25, '-') + "\n" +
                   std::string(70, 'a') + "\n" + std::string(70, 'a') + "\n" +
                   std::string(10, 'a'));
  // A line feed in the data is kept, while the control byte 0x01 is shown as a dot.
  EXPECT_EQ(dump(9, "x\ny\x01"), "\n\nCURL-debug: Unknown\n" + std::string(19, '-') + "\nx\ny.");
  EXPECT_EQ(dump(0, ""), "\n\nCURL-debug: Informational data\n" + std::string(30, '-') + "\n");
  EXPECT_EQ(vynq_curl_debug_callback(nullptr, CURLINFO_TEXT, const_cast<char *>("x"), 1, nullptr),
            -1);
}

TEST(CloudHelpers, ParseI32) {
  // The whole input has to be the number: a plus sign, a leading space or trailing letters refuse
  // it, and a value past the range is refused instead of wrapping.
  const struct {
    const char *in;
    int rc;
    int32_t v;
  } cases[] = {{"0", 0, 0},           {"7", 0, 7},        {"-2147483647", 0, -2147483647},
               {"2147483647", 0, 2147483647}, {"2147483648", -1, 0}, {"-", -1, 0},
               {"", -1, 0},           {"12a", -1, 0},     {"+1", -1, 0},
               {" 1", -1, 0},         {"99999999999999999999", -1, 0}};
  for (const auto &c : cases) {
    int32_t v = 0;
    EXPECT_EQ(vynq_parse_i32(c.in, strlen(c.in), &v), c.rc) << c.in;
    if (c.rc == 0) { EXPECT_EQ(v, c.v) << c.in; }
  }
  EXPECT_EQ(vynq_parse_i32(nullptr, 3, nullptr), -1);
  uint32_t u = 0;
  EXPECT_EQ(vynq_parse_u32("4294967295", 10, &u), 0);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(vynq_parse_u32("4294967296", 10, &u), -1);
  long l = 0;
  EXPECT_EQ(vynq_parse_long("-12", &l), 0);
  EXPECT_EQ(l, -12);
  EXPECT_EQ(vynq_parse_long("12x", &l), -1);
  EXPECT_EQ(vynq_parse_long("", &l), -1);
}

TEST(CloudHelpers, Globs) {
  // "?" takes exactly one character and "*" may take none. "*ab" against "aab" needs a second try:
  // with "*" empty the "b" meets the second "a", so "*" has to take the first "a".
  const struct {
    const char *pattern, *text;
    int exact, nocase;
  } cases[] = {
      {"*.b.c", "a.b.c", 1, 1},  {"*.b.c", "A.B.C", 0, 1}, {"*.b.c", "b.c", 0, 0},
      {"x/*", "x/y", 1, 1},      {"x/*", "X/y", 0, 1},     {"a?c", "abc", 1, 1},
      {"a?c", "ac", 0, 0},       {"*", "anything", 1, 1},  {"a*b*c", "aXbYbZc", 1, 1},
      {"a*b*c", "aXbYbZ", 0, 0}, {"", "x", 0, 0},          {"x", "", 0, 0},
      {"**", "z", 1, 1},         {"*ab", "aab", 1, 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(vynq_glob_match(c.pattern, strlen(c.pattern), c.text, strlen(c.text)), c.exact)
        << c.pattern << " " << c.text;
    EXPECT_EQ(vynq_glob_match_nocase(c.pattern, strlen(c.pattern), c.text, strlen(c.text)),
              c.nocase)
        << c.pattern << " " << c.text;
  }
}

TEST(CloudHelpers, MemmemJoinStrerrorVersion) {
  const char text[] = "abc://def";
  EXPECT_EQ(vynq_memmem(text, 9, "://", 3), text + 3);
  // An empty search text is not found, unlike with the usual memmem.
  EXPECT_EQ(vynq_memmem(text, 9, "", 0), nullptr);
  EXPECT_EQ(vynq_memmem(text, 2, "abc", 3), nullptr);

  // Pools need APR running, and the apr_terminate below pairs with this call.
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  apr_pool_t *pool = vynq_pool_create(nullptr);
  char *out = nullptr;
  size_t len = 0;
  EXPECT_EQ(vynq_buffer_join(pool, "ab", 2, "cd", 2, &out, &len), 0);
  EXPECT_EQ(std::string(out, len), "abcd");
  // One side may be null if its length is 0. Null with a length of 2 is refused, and so are two
  // empty sides.
  EXPECT_EQ(vynq_buffer_join(pool, nullptr, 0, "cd", 2, &out, &len), 0);
  EXPECT_EQ(vynq_buffer_join(pool, nullptr, 2, "cd", 2, &out, &len), -2);
  EXPECT_EQ(vynq_buffer_join(pool, nullptr, 0, nullptr, 0, &out, &len), -2);
  EXPECT_EQ(vynq_strdup(nullptr, "x"), nullptr);
  EXPECT_STREQ(vynq_strdup(pool, "x"), "x");
  apr_pool_destroy(pool);
  apr_terminate();

  EXPECT_STREQ(vynq_strerror(-30), "no update available");
  // The cache file functions return -8 too, but it has no text of its own.
  EXPECT_STREQ(vynq_strerror(-8), "unknown error");
  EXPECT_STREQ(vynq_strerror(-4), "VYNQ server error");
  unsigned a, b, c, d;
  EXPECT_EQ(vynq_get_version(&a, &b, &c, &d), 0);
  EXPECT_EQ(std::vector<unsigned>({a, b, c, d}), std::vector<unsigned>({1, 1, 0, 40}));
  EXPECT_EQ(vynq_get_version(&a, &b, &c, nullptr), -2);
}

TEST(CloudHelpers, CurlResultMap) {
  // Several libcurl results share one code: the certificate problems 58, 60, 77 and 83 give -28,
  // and the unresolved proxy and host, 5 and 6, give -23.
  const struct {
    int curl, code;
  } cases[] = {{0, 0},    {5, -23},  {6, -23},  {7, -22},  {35, -22}, {26, -21}, {27, -3},
               {28, -24}, {34, -4},  {42, -27}, {53, -29}, {80, -29}, {58, -28}, {60, -28},
               {77, -28}, {83, -28}, {23, -1},  {56, -1}};
  for (const auto &c : cases)
    EXPECT_EQ(vynq_curl_result_code(static_cast<CURLcode>(c.curl)), c.code) << c.curl;
}

}  // namespace
