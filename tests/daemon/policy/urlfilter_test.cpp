/* Tests of the URL filter and the category-service glue: category sets, decisions, category texts, and queries against the category-server stand-in. */
#include "daemon/policy/urlfilter.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/workdir.h"
#include "daemon/policy/catsvc.h"
#include "tests/daemon/option_fixture.h"

namespace {

// String literals join at compile time, so the scripts are found in the source tree whatever
// directory the tests run from.
const std::string k_tools = PALISAR_SOURCE_DIR "/tools";
const char k_filekey[] = "00112233445566778899aabbccddeeff";
const char k_commkey[] = "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f";
// SetUp writes this table to the file "names", which tarzel() hands to each server. CategoryTexts
// expects News for 7 and Gambling for 12, so a change here must be matched there.
const char k_names[] = "g 1 Security\nc 59 Spam 1\nc 60 Malware 1\nc 7 News 1\nc 12 Gambling 1\n";

/* ---- category sets ---- */

TEST(CatsetTest, ParseTable)
{
    // Numbers run from 0 to 79 and a range includes both ends, so "59-61 63" sets four bits.
    // "0079" is refused although 79 is in range.
    const struct {
        const char *text;
        int rc;
        std::vector<int> bits; /* categories set afterwards */
    } cases[] = {
        {"59-61 63", 0, {59, 60, 61, 63}},
        {" 0\t79 ", 0, {0, 79}},
        {"", 0, {}},
        {"80", -4, {}},
        {"5x", -4, {}},
        {"3 5x 7", -4, {3}},   /* bits of items before the bad one stay */
        {"10-8", -4, {}},
        {"1-", -4, {}},
        {"-3", -4, {}},
        {"0079", -4, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The set must start at zero, because catset_parse adds bits and clears none.
        CategorySet set{};
        EXPECT_EQ(catset_parse(&set, c.text), c.rc);
        CategorySet want{};
        // Category n is bit n % 8 of byte n / 8: 59 is bit 3 of byte 7.
        for (int n : c.bits)
            want.bytes[n / 8] |= (unsigned char)(1u << (n % 8));
        // Comparing the whole array also catches a bit set for a category that was not asked for.
        EXPECT_EQ(memcmp(set.bytes, want.bytes, sizeof want.bytes), 0);
    }
    CategorySet set{};
    EXPECT_EQ(catset_parse(&set, nullptr), -2);
    // 0x80 is category 7. Parsing "1" adds 0x02 to it, which gives 0x82.
    set.bytes[0] = 0x80; /* the set is not cleared */
    EXPECT_EQ(catset_parse(&set, "1"), 0);
    EXPECT_EQ(set.bytes[0], 0x82);
}

/* ---- the fixture: options, a cache directory and the category-server stand-in ---- */

/* A stand-in server (python script of tools/) on a free port, read from "ready <port>". */
class PortStandin {
public:
    // Forks the script with its standard output on a pipe, then blocks until the first line is
    // complete or the pipe ends. If anything fails on the way, port_ stays 0, which tarzel()
    // reports as a test failure.
    explicit PortStandin(const std::vector<std::string> &args)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // The setting survives execv, so the script gets SIGTERM even when the test dies
            // without running the destructor.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char *> argv;
            // execv wants writable char pointers, so argv points into this copy, which must stay
            // alive and unchanged until the call.
            std::vector<std::string> all = args;
            for (auto &a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit leaves out the exit handlers and stdio buffers
            // copied from the parent, and the closed pipe ends the parent's read loop.
            _exit(127);
        }
        // While the parent held its own write end, a child that died before printing would never
        // bring the read below to its end.
        close(out[1]);
        std::string line;
        char ch;
        // Reading byte by byte stops exactly at the newline; end of file or an error also ends the
        // loop.
        while (line.find('\n') == std::string::npos && read(out[0], &ch, 1) == 1)
            line += ch;
        close(out[0]);
        // For "ready 41234" the number starts after six characters, so port_ becomes 41234.
        if (line.rfind("ready ", 0) == 0)
            port_ = atoi(line.c_str() + 6);
    }

    // Waits for the process after the signal, so the server has ended and its port is closed when
    // the destructor returns. StateFileCarriesSessionAndServers relies on this to get a dead port.
    ~PortStandin()
    {
        // pid_ is -1 when no child was started, and kill with -1 would signal every process the
        // user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Each test runs the filter against servers of its own. SetUp makes the cache directory, the key
// file and the names table, tarzel() starts a server, and start() loads the options that point to
// it, so the calls must come in that order.
class UrlFilterTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }
    // urlfilter_start gets its address, so it must outlive the running filter; TearDown stops the
    // filter while the fixture still exists. No test here sets it.
    std::atomic<int> stop{0};
    std::string keyfile;
    // Holding pointers keeps the addresses returned by tarzel() valid when a second server makes
    // the vector grow.
    std::vector<std::unique_ptr<PortStandin>> standins;

    void SetUp() override
    {
#ifndef PALISAR_TEST_BUILD
        // The skip returns from SetUp and the test body does not run, but gtest still calls
        // TearDown, so urlfilter_stop is then called with nothing started.
        GTEST_SKIP() << "needs a build with PALISAR_TEST_SEAMS";
#endif
        OptionTest::SetUp();
        std::filesystem::create_directory(dir + "/cache");
        ASSERT_EQ(workdir_change(workdir_cache(), (dir + "/cache").c_str()), 0);
        // Both variables must be set before start(). Some tests unset the credential, and this
        // call restores it for the next test.
        setenv("KSPL_TEST_TARZEL_KEYFILE_KEY", k_filekey, 1);
        setenv("KSPL_TEST_TARZEL_CREDENTIAL", "unit-test-ticket-0001", 1);
        keyfile = dir + "/wskeyfile";
        std::string cmd = "/usr/bin/python3 " + k_tools + "/tarzel-keyfile/tarzel-keyfile --out " +
                          keyfile + " --key-file-key " + k_filekey +
                          " --product-id PLSR --customer-id 9 --comm-key " + k_commkey;
        ASSERT_EQ(system(cmd.c_str()), 0);
        write("names", k_names);
    }

    void TearDown() override
    {
        // The filter stops first, while its servers are still there to answer, and before the base
        // class takes down the options.
        urlfilter_stop();
        standins.clear();
        OptionTest::TearDown();
    }

    /* Starts a category-server stand-in with the table text and further arguments. */
    PortStandin *tarzel(const std::string &table, std::vector<std::string> more = {})
    {
        // The count in the name gives each server its own table file: table0, table1 and so on.
        std::string table_path = write("table" + std::to_string(standins.size()), table);
        // Port 0 lets the system pick a free port, which the server then reports in its ready
        // line.
        std::vector<std::string> args = {"/usr/bin/python3",
                                         k_tools + "/tarzel-standin/tarzel-standin",
                                         "--port", "0", "--key-file", keyfile,
                                         "--key-file-key", k_filekey, "--table", table_path,
                                         "--names", dir + "/names"};
        args.insert(args.end(), more.begin(), more.end());
        standins.push_back(std::make_unique<PortStandin>(args));
        EXPECT_GT(standins.back()->port(), 0);
        return standins.back().get();
    }

    /* Loads the options of the category service at server plus more, and starts. */
    int start(PortStandin *server, const std::string &more = "")
    {
        // The extra lines come last so that they can override the ones before: "OnlineFilter no"
        // in them switches off the filter enabled here.
        load("LocalFilter no\nOnlineFilter yes\nVynqFilter no\nWSKeyFile " + keyfile +
             "\nWSInitServer " + server->address() + "\nCacheDir " + dir + "/cache\n" + more);
        return urlfilter_start(&stop);
    }

    // Takes ownership of the text and frees it. A null pointer becomes "(null)", so an unexpected
    // null shows as a mismatch and does not crash the test.
    static std::string text_of(char *text)
    {
        std::string s = text != nullptr ? text : "(null)";
        free(text);
        return s;
    }
};

// Builds an answered record without asking a server. The caller owns it until it is freed with
// catsvc_record_free or attached to a result that goes to urlfilter_result_free.
CatsvcQuery *record(int rc, std::vector<int> categories)
{
    CatsvcQuery *r = static_cast<CatsvcQuery *>(calloc(1, sizeof *r));
    pthread_cond_init(&r->answered, nullptr);
    r->done = 1;
    r->rc = rc;
    for (int n : categories)
        r->categories[n / 8] |= (unsigned char)(1u << (n % 8));
    return r;
}

TEST_F(UrlFilterTest, DecisionTable)
{
    PortStandin *server = tarzel("");
    ASSERT_EQ(start(server, "BlockCategories 12 59-61\n"), 0);
    // Must differ from 0, which stands for a record that was answered, possibly with no
    // categories.
    const int none = -100; /* no category-service record */
    // A status of -24 with BlockOnFilteringError on fails the rating even though the service
    // reported blocked category 12; with it off, the service's answer decides. The request's own
    // set replaces the global one: with "63", category 2 passes although the global set blocks it.
    const struct {
        int status, category, service_rc;
        std::vector<int> service;
        const char *blocked_text; /* the request's own BlockCategories */
        int on_error;             /* BlockOnFilteringError */
        int decision;
    } cases[] = {
        {0, 0, none, {}, nullptr, 1, URLFILTER_PASS},
        {9, 2, none, {}, nullptr, 1, URLFILTER_BLOCKED_LOCAL},
        {10, 4, none, {}, nullptr, 1, URLFILTER_BLOCKED_ONLINE},
        {10, 8, 0, {}, nullptr, 1, URLFILTER_PASS},         /* Fraud (63) is not blocked */
        {9, 2, none, {}, "63", 1, URLFILTER_PASS},          /* the request's own set */
        {9, 2, none, {}, "5x", 1, URLFILTER_BLOCKED_LOCAL}, /* bad own set: the global one */
        {0, 0, 0, {12}, nullptr, 0, URLFILTER_BLOCKED_SERVICE},
        {0, 0, 0, {7}, nullptr, 1, URLFILTER_PASS},
        {0, 0, CATSVC_SERVER_FAILURE, {}, nullptr, 1, URLFILTER_RATING_FAILED},
        {0, 0, CATSVC_SERVER_FAILURE, {}, nullptr, 0, URLFILTER_PASS},
        {-24, 0, 0, {12}, nullptr, 1, URLFILTER_RATING_FAILED},
        {-24, 0, 0, {12}, nullptr, 0, URLFILTER_BLOCKED_SERVICE},
        {-24, 0, 0, {7}, nullptr, 0, URLFILTER_PASS},
        {-4, 0, none, {}, nullptr, 0, URLFILTER_PASS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.category << " "
                                          << c.service_rc << " " << c.on_error);
        // The filter is started once, before the loop, so a changed BlockOnFilteringError has to
        // take effect without a restart.
        load("LocalFilter no\nOnlineFilter yes\nBlockCategories 12 59-61\n"
             "BlockOnFilteringError " + std::string(c.on_error ? "yes" : "no") + "\n");
        // The result and its text come from the C allocator because urlfilter_result_free releases
        // them together with the record.
        UrlFilterResult *r = static_cast<UrlFilterResult *>(calloc(1, sizeof *r));
        r->status = c.status;
        r->category = c.category;
        r->catsvc = c.service_rc == none ? nullptr : record(c.service_rc, c.service);
        r->blocked_text = c.blocked_text != nullptr ? strdup(c.blocked_text) : nullptr;
        EXPECT_EQ(urlfilter_decide(r), c.decision);
        urlfilter_result_free(r);
    }
    load("BlockOnFilteringError yes\n");
    // No result at all counts as a failed rating while the filter runs, but as a pass once it is
    // stopped.
    EXPECT_EQ(urlfilter_decide(nullptr), URLFILTER_RATING_FAILED);
    /* A result rated before the filter was stopped (a reload) keeps its decision. */
    UrlFilterResult *rated = static_cast<UrlFilterResult *>(calloc(1, sizeof *rated));
    rated->status = 9;
    rated->category = 2;
    urlfilter_stop();
    EXPECT_EQ(urlfilter_decide(nullptr), URLFILTER_PASS); /* filtering off */
    // The last options loaded name no BlockCategories, yet category 2 is still blocked, so the
    // decision uses a set kept from earlier.
    EXPECT_EQ(urlfilter_decide(rated), URLFILTER_BLOCKED_LOCAL);
    urlfilter_result_free(rated);
}

TEST_F(UrlFilterTest, CategoryTexts)
{
    PortStandin *server = tarzel("");
    // Category 7 is added to the blocked set so that News counts as a match.
    ASSERT_EQ(start(server, "BlockCategories 12 59-61 7\n"), 0);
    // In the third row the result's own category wins: the matched text is Malware alone, although
    // blocked category 7 came from the service, while the full list names both. List items follow
    // each other without a separator.
    const struct {
        int category;
        std::vector<int> service;
        const char *matched, *items, *all;
    } cases[] = {
        {4, {}, "Spam", "<li>Spam</li>", "Spam"},
        {0, {7, 12}, "News, Gambling", "<li>News</li><li>Gambling</li>", "News, Gambling"},
        {2, {7}, "Malware", "<li>Malware</li>", "Malware, News"},
        {0, {}, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.matched);
        UrlFilterResult r{};
        r.category = c.category;
        r.catsvc = c.service.empty() ? nullptr : record(0, c.service);
        EXPECT_EQ(text_of(urlfilter_matched_categories(&r)), c.matched);
        EXPECT_EQ(text_of(urlfilter_matched_categories_li(&r)), c.items);
        EXPECT_EQ(text_of(urlfilter_category_names(&r)), c.all);
        // Two rows have no record, so this call must accept null.
        catsvc_record_free(r.catsvc);
    }
    EXPECT_EQ(urlfilter_category_names(nullptr), nullptr);
}

TEST_F(UrlFilterTest, BlockCategoriesDecideWhetherFilteringRuns)
{
    PortStandin *server = tarzel("");
    // A missing line only warns and the start succeeds; a bad item or a number above 79 fails it
    // with -4.
    const struct {
        const char *line;
        int rc;
        const char *message;
    } cases[] = {
        {"", 0, "WARNING blocked categories missing, no pages will be blocked"},
        {"BlockCategories 5x\n", -4,
         "ERROR invalid value encountered while parsing Ormak Velsacor block categories"},
        {"BlockCategories 80\n", -4,
         "ERROR invalid value encountered while parsing Ormak Velsacor block categories"},
        {"BlockCategories 7\nOnlineFilter no\n", 0,
         "INFO all URL filters disabled, no URL checking will be done"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Takes the lines logged so far, so that the check below sees those of this start.
        logged();
        EXPECT_EQ(start(server, c.line), c.rc);
        EXPECT_TRUE(contains(logged(), c.message));
        UrlRecord url{}; /* filtering is off: the URL is not even looked at */
        EXPECT_EQ(urlfilter_lookup(&url, nullptr), nullptr);
        /* A filter switched on that could not start decides every request as a failed
         * rating (BlockOnFilteringError is on by default), also once stopped. */
        int decision = c.rc != 0 ? URLFILTER_RATING_FAILED : URLFILTER_PASS;
        EXPECT_EQ(urlfilter_decide(nullptr), decision);
        urlfilter_stop();
        EXPECT_EQ(urlfilter_decide(nullptr), decision);
    }
}

TEST_F(UrlFilterTest, MissingCredentialIsLogged)
{
    PortStandin *server = tarzel("");
    unsetenv("KSPL_TEST_TARZEL_CREDENTIAL");
    EXPECT_EQ(start(server, "BlockCategories 7\n"), -3);
    EXPECT_TRUE(contains(logged(), "ERROR initializing Ormak Velsacor library failed with error: -3"));
}

TEST_F(UrlFilterTest, ReadyOnlyWhileTheServiceRuns)
{
    PortStandin *server = tarzel("");
    const struct {
        const char *lines;
        bool credential;
        int rc;
        bool ready;
    } cases[] = {
        {"BlockCategories 7\n", true, 0, true},
        {"BlockCategories 7\nOnlineFilter no\n", true, 0, false}, /* service off */
        {"BlockCategories 7\n", false, -3, false},                /* start failed */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lines << " credential " << c.credential);
        // Set or unset explicitly in each round, so that no row depends on the one before.
        if (c.credential)
            setenv("KSPL_TEST_TARZEL_CREDENTIAL", "unit-test-ticket-0001", 1);
        else
            unsetenv("KSPL_TEST_TARZEL_CREDENTIAL");
        EXPECT_EQ(start(server, c.lines), c.rc);
        EXPECT_EQ(catsvc_ready(), c.ready);
        urlfilter_stop();
        EXPECT_FALSE(catsvc_ready());
    }
}

// A null password is encoded as an empty one: "user:" gives dXNlcjo=. A null user leaves out the
// authorization line.
TEST(CatsvcTest, ParentProxyHeadersAreBuiltWhole)
{
    std::string out;
    ASSERT_EQ(catsvc_proxy_headers("user", nullptr, &out), 0);
    EXPECT_EQ(out, "Proxy-Authorization: Basic dXNlcjo=\r\nKeep-Alive: 300\r\n"
                   "Proxy-Connection: keep-alive\r\n");
    ASSERT_EQ(catsvc_proxy_headers(nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, "Keep-Alive: 300\r\nProxy-Connection: keep-alive\r\n");
    // 300 characters, the colon and "pw" make 303 bytes, and Base64 turns every 3 into 4, so 404
    // characters must appear unbroken.
    std::string long_user(300, 'u');
    ASSERT_EQ(catsvc_proxy_headers(long_user.c_str(), "pw", &out), 0);
    EXPECT_EQ(out.size(), strlen("Proxy-Authorization: Basic \r\nKeep-Alive: 300\r\n"
                                 "Proxy-Connection: keep-alive\r\n") + 404);
    // A line break in either value would end the header and start another, so both are refused.
    EXPECT_EQ(catsvc_proxy_headers("us\r\ner", "pw", &out), -1);
    EXPECT_EQ(catsvc_proxy_headers("user", "p\nw", &out), -1);
}

/* ---- queries against the stand-in ---- */

std::vector<int> categories_of(const CatsvcQuery *r)
{
    std::vector<int> out;
    // Reverses the bit layout used by record(). The numbers come out in ascending order, which the
    // expected lists must follow.
    for (int n = 0; n < 128; n++)
        if (r->categories[n / 8] & (1u << (n % 8)))
            out.push_back(n);
    return out;
}

TEST_F(UrlFilterTest, TwoThreadsAreAnsweredByOneBatch)
{
    /* The first check holds the connection while two more threads queue theirs. */
    std::string script = write("script", "sgeturl delay=2000 count=1\n");
    PortStandin *server = tarzel("first.example 7\na.example 12\nb.example 60\n",
                                 {"--script", script, "--log", dir + "/tarzel.log"});
    ASSERT_EQ(start(server, "BlockCategories 12\n"), 0);

    // Each thread writes its own slot and the slots are read after the joins, so no lock is
    // needed.
    CatsvcQuery *results[3] = {};
    const char *urls[3] = {"http://first.example/", "http://a.example/", "http://b.example/"};
    std::thread first([&] { results[0] = catsvc_lookup(urls[0]); });
    /* The two queue theirs once the stand-in holds the first check (it logs a request
     * before its delay), not before: started earlier, either could be sent first. The
     * bound only ends a run whose first check never arrives. */
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read(dir + "/tarzel.log").find("first.example") == std::string::npos &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread a([&] { results[1] = catsvc_lookup(urls[1]); });
    std::thread b([&] { results[2] = catsvc_lookup(urls[2]); });
    first.join();
    a.join();
    b.join();
    const std::vector<int> want[3] = {{7}, {12}, {60}};
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(results[i], nullptr);
        EXPECT_EQ(results[i]->rc, 0);
        EXPECT_EQ(categories_of(results[i]), want[i]) << urls[i];
    }
    // Category 12 is in the blocked set and gives 3; category 60 is not and gives 0.
    EXPECT_EQ(catsvc_decide(results[1], nullptr), 3);
    EXPECT_EQ(catsvc_decide(results[2], nullptr), 0);
    for (auto *r : results)
        catsvc_record_free(r);

    /* One request body carried both queued URLs. */
    std::string log = read(dir + "/tarzel.log");
    int together = 0;
    size_t pos = 0;
    while ((pos = log.find('\n', pos)) != std::string::npos) {
        // Finds the end of the previous line. With newlines at 10 and 25, the line taken is the 15
        // characters from 11, its own newline included.
        size_t start = log.rfind('\n', pos - 1);
        std::string line = log.substr(start == std::string::npos ? 0 : start + 1, pos - start);
        if (line.find("a.example") != std::string::npos &&
            line.find("b.example") != std::string::npos)
            together++;
        pos++;
    }
    EXPECT_EQ(together, 1) << log;
}

TEST_F(UrlFilterTest, ServerClosingMidAnswerIsAskedTwiceMore)
{
    // One failure costs one repeat and then succeeds. Three failures use up the first query and
    // both repeats, so the lookup fails after two warnings.
    const struct {
        int failures;
        int rc;
    } cases[] = {{1, 0}, {3, CATSVC_SERVER_FAILURE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        /* Without the state of the last round, whose server would come first. */
        std::filesystem::remove(dir + "/cache/storage.dat");
        std::string script = write("script", "sgeturl close=mid count=" +
                                                 std::to_string(c.failures) + "\n");
        PortStandin *server = tarzel("a.example 12\n", {"--script", script});
        ASSERT_EQ(start(server, "BlockCategories 12\n"), 0);
        logged();
        CatsvcQuery *r = catsvc_lookup("http://a.example/x");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->rc, c.rc);
        int repeats = 0;
        for (const auto &l : logged())
            repeats += l.find("WARNING Ormak Velsacor query with id") == 0;
        EXPECT_EQ(repeats, std::min(c.failures, 2));
        catsvc_record_free(r);
        urlfilter_stop();
    }
}

TEST_F(UrlFilterTest, SilentServerMeetsTheDeadline)
{
    // With count=1 the delay applies to one request, so the repeat finds the same server
    // answering.
    std::string script = write("script", "sgeturl delay=60000 count=1\n");
    PortStandin *server = tarzel("a.example 12\n", {"--script", script});
    ASSERT_EQ(start(server, "BlockCategories 12\n"), 0);
    auto began = std::chrono::steady_clock::now();
    CatsvcQuery *r = catsvc_lookup("http://a.example/x");
    ASSERT_NE(r, nullptr);
    /* The first query was cancelled; the repeat got the answer. */
    EXPECT_EQ(r->rc, 0);
    EXPECT_EQ(categories_of(r), std::vector<int>{12});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(50));
    catsvc_record_free(r);
}

TEST_F(UrlFilterTest, StateFileCarriesSessionAndServers)
{
    PortStandin *stored = tarzel("", {"--log", dir + "/stored.log"});
    PortStandin *init = tarzel("", {"--log", dir + "/init.log"});
    // The inner block ends the server and leaves a port number that was valid but has no listener.
    int dead = 0;
    {
        PortStandin gone({"/usr/bin/python3", k_tools + "/tarzel-standin/tarzel-standin",
                          "--port", "0", "--key-file", keyfile, "--key-file-key", k_filekey});
        dead = gone.port();
    }
    // The first line is the session number, followed by one server address per line.
    write("cache/storage.dat", "7\n" + stored->address() + "\n127.0.0.1:" +
                                   std::to_string(dead) + "\n");
    /* What a daemon killed before its rename leaves: removed at the next start. */
    write("cache/storage.dat.Ab12Cd", "8\n127.0.0.1:");
    ASSERT_EQ(start(init, "BlockCategories 12\n"), 0);
    /* The stored servers come first: the first of them gave the server list. */
    EXPECT_EQ(read(dir + "/cache/storage.dat"), "7\n" + stored->address() + "\n");
    EXPECT_NE(read(dir + "/stored.log"), "");
    EXPECT_EQ(read(dir + "/init.log"), "");
    for (const auto &e : std::filesystem::directory_iterator(dir + "/cache"))
        EXPECT_EQ(e.path().filename(), "storage.dat"); /* no temporary file left */
}

} // namespace
