/* Tests of the DNS helpers' pipe messages, the helper processes (started, killed from outside, stopped) and dns_resolve with its host cache. */
#include "daemon/dns/dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>

#include "daemon/core/child.h"
#include "daemon/dns/dns_helper.h"
#include "tests/daemon/option_fixture.h"

namespace {

uint32_t addr(const char *dotted)
{
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(DnsMessages, RequestsCarryKindIdAndANameCutTo255)
{
    DnsRequest r{};
    r.kind = DNS_KIND_LOOKUP;
    // Above 2147483647, so an id squeezed through a signed 32-bit number on its way out or back
    // would show up here.
    r.id = 4000000123UL;
    std::string name(300, 'n');
    snprintf(r.name, sizeof r.name, "%s", name.c_str());
    char buf[DNS_MESSAGE_MAX];
    size_t len = dns_format_request(&r, buf);
    std::string expected = "1:4000000123:" + std::string(255, 'n') + "\n";
    // The returned length counts the closing NUL, which is part of the message: 13 bytes of kind
    // and id, 255 of name, the newline and the NUL make 270.
    EXPECT_EQ(std::string(buf, len), expected + std::string(1, '\0'));

    DnsRequest back{};
    ASSERT_EQ(dns_parse_request(buf, len, &back), 0);
    EXPECT_EQ(back.kind, 1);
    EXPECT_EQ(back.id, 4000000123UL);
    EXPECT_EQ(std::string(back.name), std::string(255, 'n'));

    // r.name still holds its 255 characters, yet the quit request is written with kind and id
    // alone.
    r.kind = DNS_KIND_QUIT;
    len = dns_format_request(&r, buf);
    EXPECT_EQ(std::string(buf, len), std::string("2:4000000123\n") + '\0');

    // Kind and id must both be numbers with a colon between them. The name may be missing, which
    // leaves it empty, and it ends at the first white space, so "two words" yields "two".
    const struct {
        const char *text;
        int rc;
        const char *name;
    } parsed[] = {
        {"1:7:host.test\n", 0, "host.test"},
        {"1:7:two words\n", 0, "two"},
        {"0:7\n", 0, ""},
        {"1:x:host\n", -1, ""},
        {":7:host\n", -1, ""},
        {"17\n", -1, ""},
        {"", -1, ""},
    };
    for (const auto &c : parsed) {
        DnsRequest q{};
        EXPECT_EQ(dns_parse_request(c.text, strlen(c.text) + 1, &q), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(q.name, c.name) << c.text;
        }
    }
}

TEST(DnsMessages, AnswersHoldOnlyWholeAddressFieldsWithin320Bytes)
{
    const struct {
        const char *address; /* each of the 33 addresses */
        int expected;        /* fields written */
    } cases[] = {
        {"1.0.0.0", 32},          /* "16777216 ": the first 32 fit */
        {"255.255.255.255", 27},  /* "4294967295 ": 11 bytes each */
    };
    for (const auto &c : cases) {
        DnsAnswer a{};
        a.kind = DNS_KIND_LOOKUP;
        a.id = 4294967295UL;
        a.count = 33;
        for (int i = 0; i < DNS_ADDRESSES_MAX; i++)
            a.addresses[i] = addr(c.address);
        char buf[DNS_MESSAGE_MAX];
        size_t len = dns_format_answer(&a, buf);
        ASSERT_LE(len, size_t(DNS_MESSAGE_MAX)) << c.address;
        EXPECT_EQ(buf[len - 1], '\0');
        EXPECT_EQ(buf[len - 2], '\n');
        // Each field ends in a space. A number cut short would put a digit before the newline, and
        // the reader would take it for a different address.
        EXPECT_EQ(buf[len - 3], ' ') << "whole fields only";
        DnsAnswer back{};
        ASSERT_EQ(dns_parse_answer(buf, len, &back), 0) << buf;
        EXPECT_EQ(back.count, c.expected) << buf;
        // The last field kept is the one a wrong size check would damage, so its value is compared
        // as well as the count.
        EXPECT_EQ(back.addresses[back.count - 1], addr(c.address));
        EXPECT_EQ(back.id, 4294967295UL);
    }
}

TEST(DnsMessages, MalformedAndOtherAnswers)
{
    // The text is kind:id:status:resolver_error:system_error:addresses. Kinds 0 and 3 need only
    // the first two parts. A lookup needs the three codes too, and with status 0 also the colon
    // before the addresses, even if none follow.
    const struct {
        const char *text;
        int rc;
        int kind, status, resolver_error, system_error, count;
    } cases[] = {
        {"1:5:0:0:0:2130706433 167772161 \n", 0, 1, 0, 0, 0, 2},
        {"1:5:0:0:0:\n", 0, 1, 0, 0, 0, 0},           /* resolved, no address */
        {"1:5:0:0:0:12 abc 34\n", 0, 1, 0, 0, 0, 1},  /* a bad field ends them */
        {"1:5:0:0:0:99999999999 \n", 0, 1, 0, 0, 0, 0},
        {"1:5:1:2:0\n", 0, 1, 1, 2, 0, 0},
        {"1:5:-1:0:110\n", 0, 1, -1, 0, 110, 0},
        {"0:5\n", 0, 0, 0, 0, 0, 0},
        {"3:5\n", 0, 3, 0, 0, 0, 0},
        {"1:5:0:0:0\n", -1, 0, 0, 0, 0, 0},  /* resolved without the address part */
        {"1:5:0:0\n", -1, 0, 0, 0, 0, 0},
        {"1:5\n", -1, 0, 0, 0, 0, 0},
        {"1:\n", -1, 0, 0, 0, 0, 0},
        {"garbage", -1, 0, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        DnsAnswer a{};
        ASSERT_EQ(dns_parse_answer(c.text, strlen(c.text) + 1, &a), c.rc) << c.text;
        // A rejected message has no contents to compare; the zeros in those rows are only fillers.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(a.status, c.status) << c.text;
        EXPECT_EQ(a.resolver_error, c.resolver_error) << c.text;
        EXPECT_EQ(a.system_error, c.system_error) << c.text;
        EXPECT_EQ(a.count, c.count) << c.text;
    }
    // The table checks only how many addresses are read; this checks their values and order.
    // 167772161 is 10 * 2^24 + 1, hence 10.0.0.1.
    DnsAnswer a{};
    const char *two = "1:5:0:0:0:2130706433 167772161 \n";
    ASSERT_EQ(dns_parse_answer(two, strlen(two) + 1, &a), 0);
    EXPECT_EQ(a.addresses[0], addr("127.0.0.1"));
    EXPECT_EQ(a.addresses[1], addr("10.0.0.1"));
}

TEST(DnsMessages, ReadingAnswersFromAPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char good[] = "1:9:0:0:0:2130706433 \n";
    ASSERT_EQ(write(p[1], good, sizeof good), ssize_t(sizeof good));
    DnsAnswer a{};
    // sizeof good includes the string's NUL, which marks the end of a message on the pipe, and the
    // reader counts it in its result.
    EXPECT_EQ(dns_helper_read_answer(p[0], &a, 5), long(sizeof good));
    EXPECT_EQ(a.id, 9UL);
    EXPECT_EQ(a.count, 1);

    const char bad[] = "nonsense\n";
    ASSERT_EQ(write(p[1], bad, sizeof bad), ssize_t(sizeof bad));
    // A malformed message gives -2 but is still taken off the pipe whole; leftover bytes would
    // spoil the reads that follow.
    EXPECT_EQ(dns_helper_read_answer(p[0], &a, 5), -2);

    /* 320 bytes without a NUL end the read; the message is then malformed. */
    std::string full(DNS_MESSAGE_MAX, '7');
    ASSERT_EQ(write(p[1], full.data(), full.size()), ssize_t(full.size()));
    EXPECT_EQ(dns_helper_read_answer(p[0], &a, 5), -2);

    // The write end must still be open here. Once it is closed, the same empty pipe reports its
    // end with -1 instead of the time-out's 0.
    EXPECT_EQ(dns_helper_read_answer(p[0], &a, 1), 0) << "nothing arrives: time-out";
    close(p[1]);
    // Cleared first so that the EPIPE checked below can only come from this read.
    errno = 0;
    EXPECT_EQ(dns_helper_read_answer(p[0], &a, 5), -1) << "end of the pipe";
    EXPECT_EQ(errno, EPIPE);
    close(p[0]);
}

/* A helper loop in a child process on two fresh pipes. */
struct ServedHelper {
    int request[2];
    int answer[2];
    pid_t pid = -1;

    // Forks a child that serves requests from one pipe and answers on the other, while the parent
    // keeps the two opposite ends for ask().
    ServedHelper()
    {
        EXPECT_EQ(pipe(request), 0);
        EXPECT_EQ(pipe(answer), 0);
        pid = fork();
        if (pid == 0) {
            // The child must drop its own copy of the write end, or its read of the request pipe
            // would never see the end when the parent closes.
            close(request[1]);
            close(answer[0]);
            // _exit makes the loop's result the exit status and skips the exit handlers and
            // buffered output inherited from the test runner.
            _exit(dns_helper_serve(request[0], answer[1]));
        }
        // With the parent's copy of answer[1] gone, a read of answer[0] reports the end as soon as
        // the helper has exited.
        close(request[0]);
        close(answer[1]);
    }
    ~ServedHelper()
    {
        // Closing the request pipe has to come before the wait: it is what makes a helper that is
        // still serving end. After status() pid is -1 and there is nothing left to wait for.
        close(request[1]);
        close(answer[0]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    // Sends one request and blocks for its answer, so requests and answers stay paired. The id is
    // not compared here; callers check it where it matters.
    DnsAnswer ask(int kind, unsigned long id, const char *name = "")
    {
        DnsRequest r{};
        r.kind = kind;
        r.id = id;
        snprintf(r.name, sizeof r.name, "%s", name);
        EXPECT_GT(dns_helper_send(request[1], &r), 0);
        DnsAnswer a{};
        EXPECT_GT(dns_helper_read_answer(answer[0], &a, 60), 0);
        return a;
    }
    /* Exit status once the helper ended by itself. */
    int status()
    {
        // Waits without closing the request pipe, so it blocks unless the helper already has a
        // reason to end. A helper killed by a signal gives -1. Resetting pid keeps the destructor
        // from waiting again.
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

TEST(DnsHelperProcess, AnswersEachKindAndEndsOnQuit)
{
    ServedHelper h;
    DnsAnswer a = h.ask(DNS_KIND_LOOKUP, 11, "localhost");
    EXPECT_EQ(a.kind, DNS_KIND_LOOKUP);
    EXPECT_EQ(a.id, 11UL);
    EXPECT_EQ(a.status, 0);
    ASSERT_GE(a.count, 1);
    EXPECT_EQ(a.addresses[0], addr("127.0.0.1"));

    a = h.ask(DNS_KIND_LOOKUP, 12, "nosuch.invalid");
    EXPECT_EQ(a.id, 12UL);
    EXPECT_EQ(a.status, 1);
    // Which code comes back depends on the resolver of the machine running the test, so a range is
    // accepted.
    EXPECT_GE(a.resolver_error, 1);
    EXPECT_LE(a.resolver_error, 4);

    EXPECT_EQ(h.ask(DNS_KIND_ECHO, 13).kind, DNS_KIND_ECHO);
    // An unknown kind gets an answer of its own and does not end the loop: the quit request after
    // it is still served.
    EXPECT_EQ(h.ask(9, 14).kind, DNS_KIND_UNKNOWN);
    a = h.ask(DNS_KIND_QUIT, 15);
    EXPECT_EQ(a.kind, DNS_KIND_QUIT);
    EXPECT_EQ(a.id, 15UL);
    EXPECT_EQ(h.status(), 0);
}

TEST(DnsHelperProcess, EndsAtTheEndOfItsPipeAndOnAMalformedRequest)
{
    {
        ServedHelper h;
        close(h.request[1]);
        // Keeps the destructor from closing the same number again, which might by then belong to
        // another descriptor.
        h.request[1] = -1;
        EXPECT_EQ(h.status(), 0);
    }
    {
        ServedHelper h;
        const char bad[] = "not a request\n";
        ASSERT_EQ(write(h.request[1], bad, sizeof bad), ssize_t(sizeof bad));
        // The request pipe is still open, so it is the malformed message that ended the helper,
        // not the end of the pipe.
        EXPECT_EQ(h.status(), 0);
        char c;
        EXPECT_EQ(read(h.answer[0], &c, 1), 0) << "no answer";
    }
    {
        ServedHelper h;
        std::string endless(DNS_MESSAGE_MAX, 'x');
        ASSERT_EQ(write(h.request[1], endless.data(), endless.size()), ssize_t(endless.size()));
        EXPECT_EQ(h.status(), 0) << "320 bytes without a NUL";
    }
}

TEST(ChildDescriptors, OnlyTheKeptOnesStayOpen)
{
    // Covers the kept descriptors in both orders, none kept, and the first with the last. In the
    // row with lowest 4, descriptor 3 must stay open although it is not kept.
    const struct {
        int lowest;
        int keep_a, keep_b; /* indexes into the opened descriptors, -1 none */
    } cases[] = {{3, 1, 4}, {3, 4, 1}, {3, -1, -1}, {3, 0, 5}, {4, 2, -1}};
    for (const auto &c : cases) {
        // Done in a child because the call would otherwise close the test runner's own
        // descriptors. The child reports through its exit status alone.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fds[6];
            for (int &fd : fds)
                fd = open("/dev/null", O_RDONLY);
            int keep_a = c.keep_a >= 0 ? fds[c.keep_a] : -1;
            int keep_b = c.keep_b >= 0 ? fds[c.keep_b] : -1;
            child_close_descriptors(c.lowest, keep_a, keep_b);
            int wrong = 0;
            for (int fd = 0; fd < 64; fd++) {
                bool open_now = fcntl(fd, F_GETFD) != -1;
                // An absent keep is -1 and matches no fd. Numbers below 3 are skipped, so the
                // first condition only matters for descriptor 3 in the row with lowest 4.
                bool expected = fd < c.lowest || fd == keep_a || fd == keep_b;
                if (fd <= 2)
                    continue; /* the standard descriptors are the test runner's */
                wrong += open_now != expected;
            }
            _exit(wrong == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.keep_a << "," << c.keep_b;
    }
}

bool process_gone(pid_t pid)
{
    // Signal 0 only asks whether the process exists. A child that ended but was not waited for
    // still exists, so true also means it was reaped.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

class DnsPool : public OptionTest {
protected:
    bool with_scanner() override { return false; }
    void SetUp() override
    {
        /* As in the daemon: a write to a dead helper fails with EPIPE, no signal. */
        signal(SIGPIPE, SIG_IGN);
        OptionTest::SetUp();
    }
    void TearDown() override
    {
        // The pool and the host cache belong to the whole process, and a pool left running would
        // make the next dns_helpers_start return 1. Both calls also run after tests that started
        // no pool or filled no cache.
        dns_helpers_stop();
        host_cache_free();
        OptionTest::TearDown();
    }

    /* dns_resolve with the cache asked (*cached set to 1 first) or not (NULL). */
    static std::string resolve(const char *name, int *cached, int *rc = nullptr)
    {
        // The flag goes both ways: 1 on entry asks for the cache, and afterwards it tells whether
        // the answer came from there. Setting it on every call lets tests reuse one variable.
        if (cached != nullptr)
            *cached = 1;
        char out[512];
        int r = dns_resolve(name, out, sizeof out, cached);
        if (rc != nullptr)
            *rc = r;
        return r == 0 ? std::string(out) : "<" + std::to_string(r) + ">";
    }
};

TEST_F(DnsPool, StartsAtMost64AndStopsEveryOne)
{
    EXPECT_EQ(dns_helpers_start(-1), -1);
    EXPECT_EQ(dns_helpers_start(0), 0);
    EXPECT_FALSE(dns_helpers_running());

    // One too many is cut to 64 and logged as an error, but the call still succeeds.
    ASSERT_EQ(dns_helpers_start(65), 0);
    // logged() hands out each line once, so the lines are kept for the several checks below.
    std::vector<std::string> lines = logged();
    EXPECT_TRUE(contains(lines, "ERROR maximum number of dns helpers is limited to 64"));
    EXPECT_TRUE(contains(lines, "DEBUG 64 dns helper processes created"));
    EXPECT_TRUE(contains(lines, "DEBUG dns helper 64 with pid"));
    EXPECT_EQ(dns_helpers_usable(), 64);
    // A set, so that two slots reporting the same pid would leave fewer than 64 entries.
    std::set<pid_t> pids;
    for (int i = 0; i < 64; i++)
        pids.insert(dns_helper_pid(i));
    EXPECT_EQ(pids.size(), 64u);
    EXPECT_EQ(pids.count(-1), 0u);
    EXPECT_EQ(dns_helper_pid(64), -1);
    EXPECT_EQ(dns_helpers_start(2), 1) << "a pool runs already";

    dns_helpers_stop();
    EXPECT_FALSE(dns_helpers_running());
    for (pid_t p : pids)
        EXPECT_TRUE(process_gone(p)) << p;
    EXPECT_TRUE(contains(logged(), "destroyed (fd "));
}

TEST_F(DnsPool, AHelperKilledFromOutsideIsMarkedUnusableAndTheLookUpStillResolves)
{
    // With the cache off, every resolve below has to go to a helper or to the direct look-up.
    load("DNSTTL 0\n");
    ASSERT_EQ(dns_helpers_start(2), 0);
    pid_t first = dns_helper_pid(0);
    ASSERT_EQ(kill(first, SIGKILL), 0);

    int cached = 1;
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ");
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(dns_helpers_usable(), 1);
    std::vector<std::string> lines = logged();
    // Helpers are numbered from 1 in the log but from 0 in dns_helper_pid, so slot 0 appears as
    // helper 1.
    EXPECT_TRUE(contains(lines, "INFO marked dns helper 1 with pid " + std::to_string(first) +
                                    " as unusable"));
    EXPECT_TRUE(contains(lines, "returned 1 ip address(es) for localhost"));
    EXPECT_FALSE(contains(lines, "no more dns helpers alive"));

    kill(dns_helper_pid(1), SIGKILL);
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ") << "the direct way";
    EXPECT_EQ(dns_helpers_usable(), 0);
    lines = logged();
    EXPECT_TRUE(contains(lines, "WARNING no more dns helpers alive, restart of Ormak Palisar is "
                                "required"));
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ");
    lines = logged();
    EXPECT_TRUE(contains(lines, "DEBUG no usable dns helpers available, restart required"));
    EXPECT_FALSE(contains(lines, "no more dns helpers alive")) << "logged once";

    // Asked directly, the pool reports -1; the fallback to a direct look-up belongs to
    // dns_resolve.
    uint32_t a[4];
    int n = 4, rerr = 0, serr = 0;
    EXPECT_EQ(dns_helper_query("localhost", a, &n, &rerr, &serr), -1) << "none usable";
}

TEST_F(DnsPool, HostCacheWithinAndBeyondDnsTtl)
{
    load("DNSTTL 100\nDNSHelpers 0\n");
    host_cache_init();
    ASSERT_EQ(dns_helpers_start(1), 0);
    int cached = 1;
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ");
    EXPECT_EQ(cached, 0);
    EXPECT_TRUE(contains(logged(), "DEBUG new DNS cache entry added for localhost"));
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ");
    EXPECT_EQ(cached, 1);
    EXPECT_TRUE(contains(logged(), "DEBUG valid DNS cache entry found for localhost"));

    time_t now = time(nullptr);
    ASSERT_EQ(host_cache_store("localhost", now - 95, "10.1.2.3 "), 0);
    EXPECT_EQ(resolve("localhost", &cached), "10.1.2.3 ") << "still within DNSTTL";
    ASSERT_EQ(host_cache_store("localhost", now - 105, "10.1.2.3 "), 0);
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ") << "older: resolved afresh";
    EXPECT_EQ(cached, 0);
    std::vector<std::string> lines = logged();
    EXPECT_TRUE(contains(lines, "found DNS cache entry with TTL exceeded (localhost)"));
    EXPECT_TRUE(contains(lines, "removed DNS cache entry with TTL exceeded (localhost)"));

    ASSERT_EQ(host_cache_store("localhost", now, "10.1.2.3 "), 0);
    EXPECT_EQ(resolve("localhost", nullptr), "127.0.0.1 ") << "no cache look-up asked";
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ") << "but the result was stored";

    char small[6];
    EXPECT_EQ(dns_resolve("localhost", small, sizeof small, &cached), -1);
    EXPECT_EQ(dns_resolve("localhost", nullptr, 512, &cached), -1);
    EXPECT_EQ(dns_resolve(nullptr, small, sizeof small, &cached), -1);

    int rc = 0;
    resolve("nosuch.invalid", &cached, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(contains(logged(), "unable to resolve hostname nosuch.invalid ("));
}

TEST_F(DnsPool, DnsTtlZeroNeitherReadsNorWritesTheCache)
{
    load("DNSTTL 0\n");
    host_cache_init();
    // host_cache_store itself takes the entry whatever DNSTTL says. Its time is fresh, so only the
    // zero setting keeps dns_resolve from using it.
    ASSERT_EQ(host_cache_store("localhost", time(nullptr), "10.9.9.9 "), 0);
    int cached = 1;
    EXPECT_EQ(resolve("localhost", &cached), "127.0.0.1 ");
    EXPECT_EQ(cached, 0);
    time_t stored;
    char buf[64];
    // The entry still holds the planted address, which shows that the look-up above did not store
    // its own result over it.
    ASSERT_EQ(host_cache_lookup("localhost", &stored, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "10.9.9.9 ");
    EXPECT_FALSE(contains(logged(), "no usable dns helpers")) << "no pool: no 10710";
}

} // namespace
