// Cloud rating protocol: encoders and their size limits, answer parsing, and the
// dispatch of answer lines fed through the write function as libcurl would.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/urlrating/cloud_test_util.h"

namespace {

// Checks both directions of the line protocol. Encoders build command lines under a size limit,
// parsers take answer lines apart, and the dispatch tests pass answer text to the write function
// that libcurl would call, then look at verdicts, gray list, pattern list and servers. Their order
// is fixed: set the command or call batch(), then feed(), then check, because the meaning of an
// answer depends on the command in flight and the URLs still pending. The last tests cover checks
// that end without a request, and the choice of servers under the test clock.
std::string text_of(const VynqCommand &c) { return std::string(c.text, c.text_len); }

TEST_F(CloudTest, EncodersAndSizeLimits) {
  apr_pool_t *pool = vynq_pool_create(vynq_url_global_pool);
  VynqCommand c;
  std::string url100(100, 'u');
  // The limit counts the whole line, so a URL of 100 bytes fails at 100 and just fits at 107.
  EXPECT_EQ(vynq_encode_query(pool, url100.data(), 100, 100, &c, 0), -12);
  ASSERT_EQ(vynq_encode_query(pool, url100.data(), 100, 107, &c, 0), 0);
  EXPECT_EQ(c.text_len, 107u);  // 5 + 1 + 100 + 1
  EXPECT_EQ(std::string(c.arg, c.arg_len), url100);
  EXPECT_EQ(vynq_encode_query(pool, "u", 1, 9, &c, 1), -2);  // below name + 3
  // -1 means no limit; another negative value is a bad argument.
  EXPECT_EQ(vynq_encode_query(pool, "u", 1, -2, &c, 1), -2);
  ASSERT_EQ(vynq_encode_query(pool, "http://a/", 9, -1, &c, 1), 0);
  EXPECT_EQ(text_of(c), "QUERYEX http://a/\n");
  ASSERT_EQ(vynq_encode_info(pool, &c), 0);
  EXPECT_EQ(text_of(c), "INFO\n");
  EXPECT_EQ(c.arg, nullptr);
  ASSERT_EQ(vynq_encode_getlist(pool, 0, 4294967295u, -1, &c), 0);
  EXPECT_EQ(text_of(c), "GETWLIST 4294967295\n");
  // A limit of 1 accepts version 3 and refuses 12, so it is compared with the digits of the
  // version and not with the line of eleven bytes.
  ASSERT_EQ(vynq_encode_getlist(pool, 1, 3, 1, &c), 0);
  EXPECT_EQ(text_of(c), "GETBLIST 3\n");
  EXPECT_EQ(vynq_encode_getlist(pool, 0, 12, 1, &c), -12);
  // 0 selects the white list and 1 the black list; nothing else is accepted.
  EXPECT_EQ(vynq_encode_getlist(pool, 2, 1, -1, &c), -2);
  ASSERT_EQ(vynq_encode_usl(pool, 5, 9, -1, &c), 0);
  EXPECT_EQ(text_of(c), "USL 5 9\n");
  EXPECT_EQ(std::string(c.arg, c.arg_len), "5 9");

  VynqCommandChain *ch = nullptr;
  ASSERT_EQ(vynq_chain_create(pool, &ch), 0);
  char *body = nullptr;
  size_t len = 0;
  // An empty chain has no body to send, which is an error and not an empty text.
  EXPECT_EQ(vynq_chain_join(ch, &body, &len), -14);
  vynq_encode_info(pool, &c);
  vynq_chain_append(ch, &c);
  // The same command variable is filled again, and the joined body still begins with INFO, so the
  // chain does not depend on it after the append.
  vynq_encode_usl(pool, 1, 2, -1, &c);
  vynq_chain_append(ch, &c);
  ASSERT_EQ(vynq_chain_join(ch, &body, &len), 0);
  EXPECT_EQ(std::string(body, len), "INFO\nUSL 1 2\n");
  EXPECT_EQ(ch->count, 2u);
  vynq_chain_destroy(ch);
  apr_pool_destroy(pool);
}

TEST(CloudProto, ParseAnswer) {
  // -15 means that the line end has not arrived yet, -11 that the line is malformed and -10 that
  // there is no input. On success the line is consumed: 12 bytes minus the 7 of "203 10\n" leave
  // 5.
  const struct {
    const char *in;
    int rc, code;
    const char *text;  // nullptr: no text
    size_t left;
  } cases[] = {
      {"203 10\n210 \n", 0, 203, "10", 5}, {"351 \n", 0, 351, nullptr, 0},
      {"20", -15, 0, nullptr, 0},           {"200", -15, 0, nullptr, 0},
      {"200 7", -15, 0, nullptr, 0},        {"2x0 7\n", -11, 0, nullptr, 0},
      {"200-7\n", -11, 0, nullptr, 0},      {"", -10, 0, nullptr, 0},
  };
  for (const auto &c : cases) {
    VynqText buf = {c.in, strlen(c.in)}, text = {nullptr, 0};
    int code = 0;
    ASSERT_EQ(vynq_parse_answer(&buf, &code, &text), c.rc) << c.in;
    if (c.rc != 0) continue;
    EXPECT_EQ(code, c.code);
    if (c.text) { EXPECT_EQ(std::string(text.ptr, text.len), c.text); }
    else { EXPECT_EQ(text.ptr, nullptr); }
    EXPECT_EQ(buf.len, c.left);
  }
  VynqText t = {"5 http://x/\n", 12}, tok;
  // Takes the token and the space after it, so the rest starts at the URL.
  ASSERT_EQ(vynq_next_token(&t, &tok), 0);
  EXPECT_EQ(std::string(tok.ptr, tok.len), "5");
  EXPECT_EQ(std::string(t.ptr, t.len), "http://x/\n");
  // A space at the very start means an empty token, which is refused.
  VynqText empty = {" x", 2};
  EXPECT_EQ(vynq_next_token(&empty, &tok), -10);

  char line[32];
  EXPECT_EQ(vynq_format_answer(line, sizeof line, 7, "x"), 0);
  EXPECT_STREQ(line, "007 x\n");
  // Codes are written with three digits, so 7 becomes "007" and 1000 does not fit.
  EXPECT_EQ(vynq_format_answer(line, sizeof line, 1000, "x"), -2);
  // BINARY gives the length of its data first: 3 is the count, and the argument is "abc" without
  // it.
  const char *cmds = "QUERY http://a/\nINFO\nBINARY 3 abc\n";
  VynqText cmd = {cmds, strlen(cmds)}, arg;
  int id = -1;
  ASSERT_EQ(vynq_parse_command(&cmd, &id, &arg), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(std::string(arg.ptr, arg.len), "http://a/");
  ASSERT_EQ(vynq_parse_command(&cmd, &id, &arg), 0);
  EXPECT_EQ(id, 2);
  ASSERT_EQ(vynq_parse_command(&cmd, &id, &arg), 0);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(std::string(arg.ptr, arg.len), "abc");
  EXPECT_EQ(vynq_parse_command(&cmd, &id, &arg), -10);
  VynqText bad = {"NOPE x\n", 7};
  EXPECT_EQ(vynq_parse_command(&bad, &id, &arg), -11);
}

// One call of the check callback. The URL is copied into a string, so it does not depend on the
// pointer passed in; the comparison operator lets whole vectors be checked at once.
struct Verdict {
  std::string url;
  int status, category;
  bool operator==(const Verdict &o) const {
    return url == o.url && status == o.status && category == o.category;
  }
};

// The user pointer is the verdicts_ vector that the fixture placed in cb_.
int record(const char *url, int status, int category, void *user) {
  static_cast<std::vector<Verdict> *>(user)->push_back({url, status, category});
  return 0;
}

// A client whose server is never contacted: answers are fed to the write function.
class DispatchTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    c_ = vynq_client_create();
    ASSERT_NE(c_, nullptr);
    ASSERT_EQ(vynq_server_add(c_, "http://127.0.0.1:9/", 19), 0);
    // Kept as a member because the query holds its address and uses it while answers are fed.
    cb_ = {record, &verdicts_};
    c_->query->cb = &cb_;
  }
  void TearDown() override {
    vynq_client_destroy(c_);
    CloudTest::TearDown();
  }
  // A batch of queries for urls in flight, as vynq_send_chain sets it up.
  void batch(std::vector<std::string> urls) {
    urls_ = std::move(urls);
    ptrs_.clear();
    // These pointers reach into the strings of urls_, so urls_ must stay unchanged until the next
    // batch.
    for (std::string &u : urls_) ptrs_.push_back(&u[0]);
    ptrs_.push_back(nullptr);
    c_->urls = ptrs_.data();
    c_->command = VYNQ_CMD_QUERY;
    c_->query->pending = static_cast<uint32_t>(urls_.size());
    // No URL has been answered yet; an answer to a URL moves the index on to the next one.
    c_->answer_index = -1;
    c_->error = 0;
  }
  // Feeds the pieces; the error of the transfer (0 when every piece was taken).
  int feed(const std::vector<std::string> &pieces) {
    for (const std::string &p : pieces) {
      // The callback takes writable memory, and this copy is gone after the round, as libcurl's
      // buffer would be, so leftovers must be kept by the client.
      std::string copy = p;
      // A count other than the one offered is how a write function tells libcurl to abort the
      // transfer.
      if (vynq_url_data_callback(&copy[0], 1, copy.size(), c_) != copy.size()) return c_->error;
    }
    // -15 is the state of waiting for the rest of a line, not a failure. The leftover is then
    // dropped so that it cannot join the next feed.
    int rc = c_->error == -15 ? 0 : c_->error;
    vynq_drop_input(c_);
    return rc;
  }
  VynqGrayRecord gray(const char *key) {
    VynqGrayRecord r;
    memset(&r, 0, sizeof r);
    // Preset to a value that is no kind, so that -1 shows a key that was not found.
    r.kind = -1;
    vynq_gray_getz(vynq_gray_list, key, &r);
    return r;
  }
  VynqClient *c_ = nullptr;
  VynqCheckCallback cb_;
  std::vector<Verdict> verdicts_;
  std::vector<std::string> urls_;
  std::vector<char *> ptrs_;
};

TEST_F(DispatchTest, UrlHostAndExtraAnswersFillTheGrayList) {
  batch({"http://a.example/1", "http://b.example/2"});
  // 200 answers the first URL with category 0, and 210 then marks that URL's host as known. 222
  // brings a URL of its own with category 5 and uses up no query. 203 answers the second URL as
  // black with category 7, and 213 marks its host black.
  ASSERT_EQ(feed({"200 0\n210 \n222 5 http://a.example/more\n203 7\n213 \n"}), 0);
  std::vector<Verdict> want = {{"http://a.example/1", 1, 0}, {"http://b.example/2", 3, 7}};
  EXPECT_EQ(verdicts_, want);
  EXPECT_EQ(gray("a.example").flag, VYNQ_FLAG_KNOWN);
  EXPECT_EQ(gray("a.example").kind, VYNQ_KIND_HOST);
  EXPECT_EQ(gray("http://a.example/more").flag, VYNQ_FLAG_BLACK);
  EXPECT_EQ(gray("http://a.example/more").category, 5);
  EXPECT_EQ(gray("http://a.example/more").kind, VYNQ_KIND_EXTRA);
  EXPECT_EQ(gray("http://b.example/2").category, 7);
  EXPECT_EQ(gray("b.example").flag, VYNQ_FLAG_BLACK);
  EXPECT_EQ(gray("http://a.example/1").kind, -1);  // 200 caches nothing
}

TEST_F(DispatchTest, StatusOfEachUrlCode) {
  // Without host answers the strings need not be real URLs. 200, 201, 202 and 203 give the
  // statuses 1, 0, 2 and 3, and a category of "?" is reported as -1.
  batch({"u0", "u1", "u2", "u3"});
  ASSERT_EQ(feed({"200 11\n201 ?\n202 ?\n203 12\n"}), 0);
  std::vector<Verdict> want = {{"u0", 1, 11}, {"u1", 0, -1}, {"u2", 2, -1}, {"u3", 3, 12}};
  EXPECT_EQ(verdicts_, want);
  EXPECT_EQ(gray("u1").flag, VYNQ_FLAG_UNKNOWN);
  EXPECT_EQ(gray("u1").category, -1);
}

TEST_F(DispatchTest, AnswersSplitAnywhereGiveTheSameResult) {
  const std::string body = "200 11\n210 \n203 12\n";
  // Runs over each split into two non-empty pieces, within a line as well as between lines.
  for (size_t cut = 1; cut < body.size(); cut++) {
    verdicts_.clear();
    batch({"http://x.example/a", "http://y.example/b"});
    g_log_lines.clear();
    ASSERT_EQ(feed({body.substr(0, cut), body.substr(cut)}), 0) << cut;
    std::vector<Verdict> want = {{"http://x.example/a", 1, 11}, {"http://y.example/b", 3, 12}};
    EXPECT_EQ(verdicts_, want) << cut;
  }
  // The log is cleared in each round, so this is the last one: the cut before the final line feed,
  // which leaves "203 12" waiting.
  EXPECT_TRUE(logged("Incoming answer is incomplete, keeping leftover data"));
}

TEST_F(DispatchTest, RefusedAnswers) {
  // The first case comes without a message and is judged by its result alone. In the second the
  // batch holds one URL, so the second 200 has nothing left to answer.
  const struct {
    const char *body;
    int pending;
    uint32_t command;
    const char *message;
  } cases[] = {
      {"210 \n", 1, VYNQ_CMD_QUERY, nullptr},  // host answer before any URL answer
      {"200 1\n200 2\n", 1, VYNQ_CMD_QUERY, "Received answer to more queries than performed"},
      {"999 x\n", 1, VYNQ_CMD_QUERY, "Unknown protocol code from the server: [999]"},
      {"200 x\n", 1, VYNQ_CMD_QUERY, "Error getting category from reply"},
      {"210 \n", 0, VYNQ_CMD_QUERY, "Got an unexpected answer (H)"},
      {"222 x y\n", 1, VYNQ_CMD_QUERY, "Error getting category"},
      {"301 4096\n", 1, VYNQ_CMD_QUERY, "Invalid state for receiving INFO answer"},
      {"abc\n", 1, VYNQ_CMD_QUERY, "Protocol error while extracting server answer"},
  };
  for (const auto &c : cases) {
    batch({"http://a.example/"});
    // Replaces the count set by batch(): with 0 pending, a host answer is unexpected.
    c_->query->pending = static_cast<uint32_t>(c.pending);
    c_->command = c.command;
    g_log_lines.clear();
    EXPECT_EQ(feed({c.body}), -1) << c.body;
    if (c.message) { EXPECT_TRUE(logged(c.message)) << c.body; }
    // After a refusal the batch state is reset, so later answers cannot be matched to old URLs.
    EXPECT_EQ(c_->answer_index, -1);
    EXPECT_EQ(c_->query->pending, 0u);
  }
}

TEST_F(DispatchTest, LineOverTheJoinLimitEndsTheTransfer) {
  batch({"http://a.example/"});
  // The second piece brings the unfinished line to 65600 bytes, more than the client will join.
  std::string first = "200 " + std::string(64996, '1');  // 65000 bytes, no line end
  EXPECT_EQ(feed({first, std::string(600, '1')}), -1);
  EXPECT_TRUE(logged("Temporary buffer size exceeded"));
  batch({"http://a.example/"});
  std::string fits = "200 " + std::string(65530, '1');  // 65534 bytes with the line feed
  // 30000 bytes, then the rest: the joined line is accepted for its size, and the refusal comes
  // from the category, which is far too large for a number.
  EXPECT_EQ(feed({fits.substr(0, 30000), fits.substr(30000) + "\n"}), -1);
  EXPECT_TRUE(logged("Error getting category from reply"));  // joined, then parsed
}

TEST_F(DispatchTest, InfoSetsTheMaximumQuerySize) {
  c_->command = VYNQ_CMD_INFO;
  // The 300 line is accepted ahead of the 301 line, whose number becomes the server's limit for
  // later queries.
  ASSERT_EQ(feed({"300 v1\n301 4096\n"}), 0);
  EXPECT_EQ(c_->current_server->max_query_size, 4096);
  EXPECT_EQ(c_->current_server->info_answered, 1);
  c_->command = VYNQ_CMD_INFO;
  EXPECT_EQ(feed({"301 big\n"}), -1);
}

TEST_F(DispatchTest, GetwlistBuildsTheNewList) {
  // The answers go into this separate list, which has to exist before they arrive; vynq_wb_list is
  // not what they fill.
  ASSERT_EQ(vynq_pattern_list_create(vynq_url_global_pool, &c_->query->new_list), 0);
  c_->command = VYNQ_CMD_GETWLIST;
  // 352 sets the version, 355 changes nothing checked here, 360 adds a pattern of kind 0 and 370
  // one of kind 1.
  ASSERT_EQ(feed({"352 12\n355 ignored\n360 a.example\n370 b.example/x*\n"}), 0);
  VynqPatternList *l = c_->query->new_list;
  EXPECT_EQ(l->version, 12u);
  ASSERT_EQ(l->count, 2u);
  // The list is a ring around head: next is the first entry and prev the last.
  EXPECT_EQ(l->head->next->kind, 0);
  EXPECT_EQ(l->head->prev->kind, 1);
  // 351 says that there is no newer list, reported as -30 and not as a general failure.
  EXPECT_EQ(feed({"351 \n"}), -30);
  EXPECT_EQ(feed({"352 x\n"}), -1);
  EXPECT_EQ(feed({"360 /bad\n"}), -1);
  vynq_pattern_list_destroy(&c_->query->new_list);
}

TEST_F(DispatchTest, UslAddsServersAndVersion) {
  c_->command = VYNQ_CMD_USL;
  // 450 adds a server behind the one from SetUp, and 451 sets the version of the server list.
  ASSERT_EQ(feed({"450 http://127.0.0.1:10/\n451 4\n452 x\n"}), 0);
  EXPECT_EQ(c_->server_list_version, 4u);
  ASSERT_NE(c_->first_server->next, nullptr);
  EXPECT_STREQ(c_->first_server->next->url, "http://127.0.0.1:10/");
  EXPECT_EQ(feed({"459 \n"}), -30);
  c_->command = VYNQ_CMD_QUERY;
  // The same line that was accepted during USL is refused while a query is in flight.
  EXPECT_EQ(feed({"451 4\n"}), -1);
}

// Verdicts from the pattern list and gray list need no request: the client's server
// (port 9, discard) is never reached because nothing is sent.
TEST_F(DispatchTest, CachesAnswerWithoutARequest) {
  ASSERT_EQ(vynq_pattern_list_addz(vynq_wb_list, "*.black.example", 1), 0);
  ASSERT_EQ(vynq_pattern_list_addz(vynq_wb_list, "white.example/ok/*", 0), 0);
  // A known host gives no verdict by itself: the URL's own record decides, so "/bad" is black with
  // category 7 and "/unk" is unknown. An unknown or black host settles its URLs without a record
  // of their own.
  vynq_gray_putz(vynq_gray_list, "known.example", VYNQ_KIND_HOST, 0, VYNQ_FLAG_KNOWN);
  vynq_gray_putz(vynq_gray_list, "http://known.example/bad", VYNQ_KIND_URL, 7, VYNQ_FLAG_BLACK);
  vynq_gray_putz(vynq_gray_list, "http://known.example/unk", VYNQ_KIND_URL, -1,
                 VYNQ_FLAG_UNKNOWN);
  vynq_gray_putz(vynq_gray_list, "unknown.example", VYNQ_KIND_HOST, 0, VYNQ_FLAG_UNKNOWN);
  vynq_gray_putz(vynq_gray_list, "bad.example", VYNQ_KIND_HOST, 0, VYNQ_FLAG_BLACK);
  // The empty entry and the URL with a line break get no verdict. The protocol works by lines, so
  // "INFO" after the break would read as a command of its own.
  const char *urls[] = {"http://www.black.example/x", "http://white.example/ok/1",
                        "http://known.example/bad",   "http://known.example/unk",
                        "http://unknown.example/z",   "http://bad.example/q",
                        "",                           "http://a.example/\r\nINFO",
                        nullptr};
  ASSERT_EQ(vynq_check_url_list(c_, urls, &cb_), 0);
  std::vector<Verdict> want = {{urls[0], 3, -1}, {urls[1], 2, -1}, {urls[2], 3, 7},
                               {urls[3], 0, -1}, {urls[4], 0, -1}, {urls[5], 3, -1}};
  EXPECT_EQ(verdicts_, want);
  // No command was set up, which shows that no request was built.
  EXPECT_EQ(c_->command, static_cast<uint32_t>(VYNQ_CMD_NONE));
}

TEST_F(DispatchTest, SingleQueryOverTheServersLimitEndsTheCheck) {
  // The line for the first URL takes 8 + 30 + 1 = 39 bytes. Splitting the batch cannot help with a
  // single query, so the check stops there and the second URL gets no verdict.
  c_->current_server->max_query_size = 20;
  const char *urls[] = {"http://long.example/abcdefghij", "http://b.example/", nullptr};
  EXPECT_EQ(vynq_check_url_list(c_, urls, &cb_), -12);
  EXPECT_TRUE(logged("Single QUERYEX too large to be accepted by the server"));
  EXPECT_TRUE(verdicts_.empty());
}

TEST_F(CloudTest, ServerListSplittingAndBackoff) {
  VynqClient *c = vynq_client_create();
  ASSERT_NE(c, nullptr);
  c->info_after_switch = 0;  // select without sending INFO
  ASSERT_EQ(vynq_set_servers(c, "http://a/, http://b/;;http://c/\thttp://d/ http://a/"), 0);
  std::vector<std::string> urls;
  for (VynqServer *s = c->first_server; s; s = s->next) urls.push_back(s->url);
  EXPECT_EQ(urls, std::vector<std::string>({"http://a/", "http://b/", "http://c/", "http://d/"}));
  EXPECT_EQ(vynq_set_servers(c, " ,;\t"), -2);

  ASSERT_EQ(vynq_set_servers(c, "http://only/"), 0);
  VynqServer *s = c->current_server;
  EXPECT_EQ(vynq_server_failed(c, 0), -7);  // no other server, current not allowed
  EXPECT_EQ(s->state, 1);
  // The wait is 30 seconds after the first failure and 60 after the second.
  EXPECT_EQ(s->retry_time, g_test_now + 30);
  c->current_server = s;
  EXPECT_EQ(vynq_server_failed(c, 0), -7);
  EXPECT_EQ(s->retry_time, g_test_now + 60);
  EXPECT_EQ(vynq_server_failed(c, 0), -7);
  EXPECT_EQ(s->state, 2);  // the third failure makes it dead

  ASSERT_EQ(vynq_set_servers(c, "http://one/ http://two/"), 0);
  VynqServer *one = c->first_server, *two = one->next;
  c->current_server = one;
  // With a second server available the same call succeeds, because it can switch.
  EXPECT_EQ(vynq_server_failed(c, 0), 0);
  EXPECT_EQ(c->current_server, two);
  // Marks the other server dead, so the one still in back-off is the sole candidate.
  two->state = 2;
  EXPECT_EQ(vynq_switch_server(c, 0, 1), -7);  // one's back-off ends in 30 s
  // The time has to be past retry_time, not equal to it. Choosing the server then puts its state
  // back to 0.
  g_test_now = one->retry_time;
  EXPECT_EQ(vynq_switch_server(c, 0, 1), -7);  // ending now does not count yet
  g_test_now += 1;
  EXPECT_EQ(vynq_switch_server(c, 0, 1), 0);
  EXPECT_EQ(c->current_server, one);
  EXPECT_EQ(one->state, 0);
  EXPECT_EQ(vynq_set_max_failures(c, 0), -2);
  EXPECT_EQ(vynq_set_backoff(c, 0), -2);
  EXPECT_EQ(vynq_set_proxy_credentials(c, "u", "p"), -1);  // before any proxy
  EXPECT_EQ(vynq_set_proxy(c, "", 4), -2);
  // A null proxy is a valid setting, and credentials are accepted once a proxy call has succeeded.
  EXPECT_EQ(vynq_set_proxy(c, nullptr, 0), 0);
  EXPECT_EQ(vynq_set_proxy_credentials(c, "u", "p"), 0);
  vynq_client_destroy(c);
}

}  // namespace
