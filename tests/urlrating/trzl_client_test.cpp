/* The category-service client through its interface, over an in-process fake transport
 * that captures the requests and feeds scripted answers in pieces. */
#include <gtest/gtest.h>

#include <string>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

namespace {

// Runs the client from start to exit against a fake transport that records each request and
// scripts its answer. An answer takes its shape when the request is sent, so a test changes the
// fixture's server before the call that sends. The start does its exchanges inside init(). After
// it, a query goes out at once if no batch is in flight and waits otherwise, deliver() feeds an
// answer and may send the next batch, and collect() takes the completed checks, newest first.
void *id(intptr_t n) { return reinterpret_cast<void *>(n); }

// The expected head for bodies of 96 to 111 bytes, which padding brings to 112. The cid is the
// customer id from the key file, 513.
const char *kHead112 =
    "POST /?cid=513 HTTP/1.1\r\nHost: FilterServer\r\nAccept: */*\r\nContent-Length: 112\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n\r\n";

// A clock moved by hand, so that a wait of 900 seconds can be tested at once. It takes effect only
// while g_now points to fake_now.
long g_fake_now = 1000000;
long fake_now() { return g_fake_now; }

}  // namespace

// The start asks the old server for the list, then sends chkal to each of the two listed servers,
// and fetches the category names last.
TEST_F(TrzlClientTest, StartFetchesListRatesAndNames) {
    server.servers = {"127.0.0.1:8001", "127.0.0.2:8002"};
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(t.requests.size(), 4u);
    EXPECT_EQ(t.requests[0].body, "cmd=getserverlist\r\nticket=ABCD\r\n");
    EXPECT_EQ(t.requests[0].addr, 0x7F000001u);
    EXPECT_EQ(t.requests[0].port, 8000);
    EXPECT_EQ(t.requests[1].body, "cmd=chkal\r\nhostinfo\r\n");
    EXPECT_EQ(t.requests[1].port, 8001);
    EXPECT_EQ(t.requests[2].addr, 0x7F000002u);
    EXPECT_EQ(t.requests[3].body, "cmd=getcat\r\nPK=ABCD\r\n");
    EXPECT_EQ(session, 77);
    std::vector<std::string> got;
    for (TRZLServerSpec *s = servers; s; s = s->next) got.push_back(s->spec);
    // Only the number of entries is checked, so the order of the new list stays free.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_STREQ(TRZL_GetCategoryName(5), "Games");
    EXPECT_EQ(TRZL_GetCategoryName(4), nullptr);
    EXPECT_EQ(TRZL_GetCategoryName(-1), nullptr);
    /* Starting a started client changes nothing. */
    EXPECT_EQ(init(), TRZL_RC_FAILED);
    // The second start is refused before it sends anything, so the count stays at four.
    EXPECT_EQ(t.requests.size(), 4u);
    EXPECT_STREQ(TRZL_GetCategoryName(5), "Games");
}

TEST_F(TrzlClientTest, RequestHeadIsByteExact) {
    ASSERT_EQ(init(), 0);
    // Both lengths give the same head: 100 bytes take 12 bytes of padding, and 96 take a whole
    // block of 16.
    for (int len : {100, 96}) {
        t.requests.clear();
        std::string body(len, 'q');
        ASSERT_EQ(sendrequest(0, 0, body.data(), len), 0);
        ASSERT_EQ(t.requests.size(), 1u);
        EXPECT_EQ(t.requests[0].head, kHead112) << len;
        EXPECT_EQ(t.requests[0].body, body);
    }
    // The second field turns on the proxy form, in which the request line carries the full address
    // instead of the path alone. The extra headers bring their own line end.
    TRZLSettings s{sameserver, 1, "X-A: 1\r\n", 1};
    ASSERT_EQ(TRZL_Customize(&s), 0);
    t.requests.clear();
    ASSERT_EQ(sendrequest(0x0A010203, 80, "x", 1), 0);
    // The first 45 characters reach just into the Host header, which shows that the request line
    // ends right after the version.
    EXPECT_EQ(t.requests[0].head.substr(0, 45), "POST http://10.1.2.3:80/?cid=513 HTTP/1.1\r\nHo");
    // The extra headers come last, directly before the empty line that ends the head.
    EXPECT_NE(t.requests[0].head.find("urlencoded\r\nX-A: 1\r\n\r\n"), std::string::npos);
    EXPECT_EQ(sendrequest(0, 0, "", 0), -1); /* nothing to encrypt */
}

// While the first URL is in flight, 60 more pile up. Each delivery then sends the next batch,
// first the full 49 and then the remaining 11, which makes 1 + 49 + 11 = 61 results.
TEST_F(TrzlClientTest, BatchesOf49AndOf11) {
    ASSERT_EQ(init(), 0);
    t.requests.clear();
    // The id must differ from the 1 to 60 used below, since a second check with the same id
    // replaces the first.
    ASSERT_EQ(TRZL_QueryURL("http://first.d/", id(1000)), 0);
    ASSERT_EQ(t.requests.size(), 1u);
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(TRZL_QueryURL(("http://h" + std::to_string(i) + ".d/").c_str(), id(i + 1)), 0);
    EXPECT_EQ(t.requests.size(), 1u); /* one batch at a time */
    t.deliver();
    ASSERT_EQ(t.requests.size(), 2u);
    EXPECT_EQ(t.requests[1].urls().size(), 49u);
    // URLs leave the queue in the order they came, although results come back newest first.
    EXPECT_EQ(t.requests[1].urls()[0], "http://h0.d/");
    t.deliver();
    ASSERT_EQ(t.requests.size(), 3u);
    EXPECT_EQ(t.requests[2].urls().size(), 11u);
    t.deliver();
    EXPECT_EQ(collect().size(), 61u);
    // The ticket, session and additionals lines have fixed places after the first line. Other
    // tests rely on this when they read the flag as lines()[3].
    const std::vector<std::string> lines = t.requests[2].lines();
    EXPECT_EQ(lines[1], "ticket=cred-1");
    EXPECT_EQ(lines[2], "session=77");
    EXPECT_EQ(lines[3], "additionals=0");
}

// Long URLs fill a batch before the limit of 49 is reached. Each one here is over 600 characters
// and is sent cut to 511; 19 of them fit, so the twentieth goes out alone.
TEST_F(TrzlClientTest, LongUrlsNineteenToABatch) {
    ASSERT_EQ(init(), 0);
    t.requests.clear();
    TRZL_QueryURL("http://first.d/", id(99));
    std::string tail(600, 'p');
    for (int i = 0; i < 20; i++) {
        // Each URL has its own host, so that no answer in the cache can serve a later one.
        std::string url = "http://h" + std::to_string(i) + ".d/" + tail;
        ASSERT_EQ(TRZL_QueryURL(url.c_str(), id(i + 1)), 0);
    }
    t.deliver();
    ASSERT_EQ(t.requests.size(), 2u);
    ASSERT_EQ(t.requests[1].urls().size(), 19u);
    EXPECT_EQ(t.requests[1].urls()[0].size(), 511u);
    t.deliver();
    ASSERT_EQ(t.requests.size(), 3u);
    EXPECT_EQ(t.requests[2].urls().size(), 1u);
}

// The flag is 1 on the first request and again after 100 requests or 900 seconds, whichever comes
// first. The loop sends 102 requests one second apart, so numbers 0 and 100 carry it.
TEST_F(TrzlClientTest, AdditionalsFlag) {
    // A database version is needed here, because without one the flag stays 0, as the next test
    // shows.
    server.version = "4.12";
    g_fake_now = 1000000;
    g_now = fake_now;
    ASSERT_EQ(init(), 0);
    std::vector<std::string> flags;
    for (int i = 0; i < 102; i++) {
        t.requests.clear();
        // A new host each time forces a request; a cache hit would send none and the flag could
        // not be read.
        ASSERT_EQ(TRZL_QueryURL(("http://n" + std::to_string(i) + ".d/").c_str(), id(1)), 0);
        ASSERT_EQ(t.requests.size(), 1u);
        flags.push_back(t.requests[0].lines()[3]);
        t.deliver();
        g_fake_now += 1;
    }
    EXPECT_EQ(flags[0], "additionals=1");
    for (int i = 1; i < 100; i++) EXPECT_EQ(flags[i], "additionals=0") << i;
    EXPECT_EQ(flags[100], "additionals=1");
    EXPECT_EQ(flags[101], "additionals=0");
    /* 900 seconds after the last enforced one. */
    g_fake_now += 900;
    t.requests.clear();
    TRZL_QueryURL("http://late.d/", id(2));
    EXPECT_EQ(t.requests[0].lines()[3], "additionals=1");
    t.deliver();
    // g_now is a global, so the real clock is put back for the tests that follow.
    g_now = [] { return (long)time(nullptr); };
}

// Even the first request, which would otherwise carry the flag, has 0 when the server reports no
// version.
TEST_F(TrzlClientTest, NoVersionNoAdditionals) {
    ASSERT_EQ(init(), 0);
    for (int i = 0; i < 3; i++) {
        t.requests.clear();
        TRZL_QueryURL(("http://v" + std::to_string(i) + ".d/").c_str(), id(1));
        EXPECT_EQ(t.requests[0].lines()[3], "additionals=0");
        t.deliver();
    }
}

TEST_F(TrzlClientTest, ResultsIdsCacheAndCancel) {
    server.sections["http://c.d/"] = entry(0, {4, 90});
    ASSERT_EQ(init(), 0);
    /* Same id twice: only the second check is returned. */
    TRZL_QueryURL("http://a.d/", id(1));
    // The request for a.d is already out when its id is used again. Its answer is still received,
    // but no result is returned for it.
    TRZL_QueryURL("http://c.d/", id(1));
    TRZL_QueryURL("http://b.d/", id(2));
    // The first delivery answers a.d and sends c.d and b.d as one batch; the second answers that
    // batch.
    t.deliver();
    t.deliver();
    auto got = collect();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 2); /* newest first */
    EXPECT_EQ(got[1].id, 1);
    EXPECT_EQ(got[1].cats, (std::vector<int>{4, 90}));
    /* A cache hit completes at once, without a request. */
    size_t before = t.requests.size();
    ASSERT_EQ(TRZL_QueryURL("http://c.d/other", id(3)), 0);
    EXPECT_EQ(t.requests.size(), before);
    got = collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rc, 0);
    EXPECT_EQ(got[0].cats, (std::vector<int>{4, 90}));
    /* Cancelled in flight: never returned; the others of the batch are. */
    TRZL_QueryURL("http://x.d/", id(4));
    TRZL_QueryURL("http://y.d/", id(5));
    // The batch with x.d has been sent and can't be recalled. Its answer must still come in before
    // y.d is sent, hence the two deliveries below.
    TRZL_CancelQuery(id(4));
    t.deliver();
    t.deliver();
    got = collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 5);
    /* Three completed, returned newest first. */
    for (int i = 6; i <= 8; i++) TRZL_QueryURL("http://c.d/", id(i));
    got = collect();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 8);
    EXPECT_EQ(got[2].id, 6);
}

// The request body is made of lines, so a line break inside a URL would start a line of its own,
// such as a second ticket line. Such a URL is refused before it reaches the queue for sending.
TEST_F(TrzlClientTest, LineBreaksInUrlsAreNeverSent) {
    ASSERT_EQ(init(), 0);
    size_t before = t.requests.size();
    EXPECT_EQ(TRZL_QueryURL("http://a.d/x\r\nticket=evil", id(1)), TRZL_RC_FAILED);
    EXPECT_EQ(TRZL_QueryURL("http://a.d/\n", id(2)), TRZL_RC_FAILED);
    EXPECT_EQ(t.requests.size(), before);
    // A refused URL still yields a completed check, so the caller sees the failure both in the
    // return value and on collection.
    auto got = collect();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rc, TRZL_RC_FAILED);
    EXPECT_EQ(got[1].rc, TRZL_RC_FAILED);
}

TEST_F(TrzlClientTest, Status404WithOneServerFails) {
    ASSERT_EQ(init(), 0);
    server.status = 404;
    TRZL_QueryURL("http://a.d/", id(1));
    // Read after the query, so that only the close caused by the failed answer is counted.
    int closes = t.closes;
    t.deliver();
    EXPECT_EQ(t.closes, closes + 1);
    auto got = collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rc, TRZL_RC_COMMFAIL);
}

// With two servers in the list a check survives one failed exchange. With one server, as in the
// test above, the first failure is final.
TEST_F(TrzlClientTest, FailedExchangeRetriesWhileTriesLast) {
    server.servers = {"127.0.0.1:8001", "127.0.0.1:8002"};
    ASSERT_EQ(init(), 0);
    server.status = 404;
    TRZL_QueryURL("http://a.d/", id(1));
    size_t sent = t.requests.size();
    t.deliver(); /* back to the input queue with one try less; nothing sent yet */
    EXPECT_EQ(t.requests.size(), sent);
    // The status must change before collect(), because that call sends the retry and so fixes its
    // answer.
    server.status = 200;
    EXPECT_TRUE(collect().empty()); /* collection sends the next batch */
    EXPECT_EQ(t.requests.size(), sent + 1);
    t.deliver();
    auto got = collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rc, 0);
}

TEST_F(TrzlClientTest, SendFailuresUseUpTries) {
    server.servers = {"127.0.0.1:8001", "127.0.0.1:8002"};
    ASSERT_EQ(init(), 0);
    // Set after init(), so that the start's own requests don't use up the failures.
    t.send_failures = 2;
    TRZL_QueryURL("http://a.d/", id(1)); /* first failure: requeued */
    auto got = collect();                /* second failure: completed */
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 1);
    EXPECT_EQ(got[0].rc, TRZL_RC_SENDFAIL);
}

// Covers a connection that closes before any byte of the answer. With ignore_early_eof at 1 the
// batch stays in flight and can still be answered; with 0 it fails at once.
TEST_F(TrzlClientTest, EarlyEndOfData) {
    ASSERT_EQ(init(), 0);
    for (int tolerate : {1, 0}) {
        TRZLSettings s{sameserver, 0, nullptr, tolerate};
        TRZL_Customize(&s);
        t.answers.clear();
        TRZL_QueryURL(("http://e" + std::to_string(tolerate) + ".d/").c_str(), id(10 + tolerate));
        // Drops the scripted answer, so that the close is the first thing the client sees.
        t.answers.clear();
        TRZL_ServerClosed(0, 0);
        auto got = collect();
        if (tolerate) {
            EXPECT_TRUE(got.empty()); /* still in flight */
            // The scripted answer was dropped, so a new one is made from the recorded request.
            t.answers.push_back(server(t.requests.back()));
            t.deliver();
            got = collect();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rc, 0);
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].rc, TRZL_RC_COMMFAIL);
        }
    }
}

// First an answer arrives one byte at a time and must give the same result as a whole one. Then an
// answer lacks its last ten bytes: it stays pending until the close, which turns it into a
// communication failure.
TEST_F(TrzlClientTest, AnswerInOneBytePiecesAndCutMidBody) {
    server.sections["http://p.d/"] = entry(0, {3});
    ASSERT_EQ(init(), 0);
    t.piece = 1;
    TRZL_QueryURL("http://p.d/", id(1));
    t.deliver();
    auto got = collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cats, std::vector<int>{3});
    t.piece = 0;
    TRZL_QueryURL("http://q.d/", id(2));
    // The answer is taken from the queue to be fed by hand, so deliver() has nothing left to send
    // for this request.
    std::string a = t.answers.front();
    t.answers.clear();
    std::string half = a.substr(0, a.size() - 10);
    TRZL_ReceivedFromServer(0, 0, half.data(), (int)half.size());
    EXPECT_TRUE(collect().empty());
    TRZL_ServerClosed(0, 0);
    got = collect();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rc, TRZL_RC_COMMFAIL);
}

// One surplus entry spoils every check of its batch, not just one of them. The batch before it,
// already answered correctly, keeps its result.
TEST_F(TrzlClientTest, ExtraLevelZeroEntryFailsTheBatch) {
    ASSERT_EQ(init(), 0);
    TRZL_QueryURL("http://one.d/", id(1));
    // The answer for one.d was fixed when it was sent, so only the batch with two.d and three.d
    // gets the extra entry.
    server.extra_level0 = 1;
    TRZL_QueryURL("http://two.d/", id(2));
    TRZL_QueryURL("http://three.d/", id(3));
    t.deliver(); /* answer to the first batch, which sends the second */
    t.deliver();
    auto got = collect();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].rc, TRZL_RC_COMMFAIL);
    EXPECT_EQ(got[1].rc, TRZL_RC_COMMFAIL);
    EXPECT_EQ(got[2].rc, 0);
}

// Versions compare by their numbers, not as text: 4.12 is newer than 4.9 although it would sort
// before it.
TEST_F(TrzlClientTest, NewerVersionClearsTheCache) {
    server.version = "4.9";
    server.sections["http://k.d/"] = entry(0, {1});
    ASSERT_EQ(init(), 0);
    TRZL_QueryURL("http://k.d/", id(1));
    t.deliver();
    collect();
    server.version = "4.12";
    // This answer brings the new version. The cache is cleared first and the answer stored
    // afterwards, since the other order would lose m.d as well.
    TRZL_QueryURL("http://m.d/", id(2));
    t.deliver();
    collect();
    EXPECT_STREQ(g.dbversion, "4.12");
    /* k.d was dropped with the cache; m.d, stored after the clearing, is still there. */
    size_t before = t.requests.size();
    TRZL_QueryURL("http://m.d/", id(3));
    EXPECT_EQ(t.requests.size(), before);
    TRZL_QueryURL("http://k.d/", id(4));
    EXPECT_EQ(t.requests.size(), before + 1);
    t.deliver();
}

TEST_F(TrzlClientTest, QueuedChecksAnsweredFromTheNewAnswer) {
    ASSERT_EQ(init(), 0);
    TRZL_QueryURL("http://r.d/", id(1));
    TRZL_QueryURL("http://r.d/", id(2)); /* same URL, queued while the first is in flight */
    size_t before = t.requests.size();
    // The answer completes the first check and is stored. The waiting check is then looked up
    // again before a batch is built, and finds it.
    t.deliver();
    EXPECT_EQ(t.requests.size(), before); /* nothing else was sent */
    EXPECT_EQ(collect().size(), 2u);
}

TEST_F(TrzlClientTest, StartFailures) {
    struct Case {
        const char *spec;
        const char *log;
    };
    // Unusable specs are port 0, a port above 65535, an empty text and a host name that does not
    // resolve. All of them end in the same message and no request.
    const Case cases[] = {
        {"127.0.0.1:0", "need at least one \"old\" server spec"},
        {"127.0.0.1:70000", "need at least one \"old\" server spec"},
        {"", "need at least one \"old\" server spec"},
        {"nohost.invalid:80", "need at least one \"old\" server spec"},
    };
    for (const auto &c : cases) {
        t.log.clear();
        // old_spec is the text the fixture's list node points to, so writing here changes what
        // init() gets.
        snprintf(old_spec, sizeof old_spec, "%s", c.spec);
        EXPECT_EQ(init(30720, 1), TRZL_RC_FAILED) << c.spec;
        EXPECT_TRUE(t.logged(c.log)) << c.spec;
        EXPECT_TRUE(t.requests.empty()) << c.spec;
    }
    /* A first empty spec fails even with a usable one behind it. */
    char good[] = "127.0.0.1:8000";
    TRZLServerSpec second{nullptr, good};
    old_node.next = &second;
    old_spec[0] = 0;
    EXPECT_EQ(init(), TRZL_RC_FAILED);
    // second lives on this test's stack, so it must leave the fixture's list before the test
    // returns.
    old_node.next = nullptr;
    /* A trailing line feed is trimmed in the caller's list; 0x50 is port 80. */
    snprintf(old_spec, sizeof old_spec, "127.0.0.1:0x50\n");
    EXPECT_EQ(init(), 0);
    EXPECT_STREQ(old_spec, "127.0.0.1:0x50");
    EXPECT_EQ(t.requests[0].port, 80);
}

TEST_F(TrzlClientTest, StartWithoutReceiveCallbackSendsNothing) {
    EXPECT_EQ(init(30720, 0, nullptr), TRZL_RC_FAILED);
    EXPECT_TRUE(t.requests.empty());
}

// When one old server fails, the start tries the next. The one that answered stays in use if the
// new list can't serve.
TEST_F(TrzlClientTest, StartGoesOnWithNextOldServerAndOldServerStays) {
    char second_spec[] = "127.0.0.2:8000";
    TRZLServerSpec second{nullptr, second_spec};
    old_node.next = &second;
    int calls = 0;
    t.server = [&](const FakeRequest &r) {
        if (calls++ == 0) return http_answer("<Data/>", 500); /* first old server fails */
        return server(r);
    };
    // A spec without a colon names no port, so the client can't use it.
    server.servers = {"firstnocolon"};
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(t.requests[1].addr, 0x7F000002u);
    /* The new list's first spec has no colon: the old server answers getcat. */
    EXPECT_EQ(t.requests.back().body, "cmd=getcat\r\nPK=ABCD\r\n");
    EXPECT_EQ(t.requests.back().addr, 0x7F000002u);
    old_node.next = nullptr;
}

TEST_F(TrzlClientTest, BlockingExchangeFailures) {
    // The first answer is complete but has a bad status. The second has a good status but loses
    // its last ten bytes, so the data ends before the announced length. Each logs its own cause
    // and then the common message.
    const struct { int status; size_t cut; const char *log; } cases[] = {
        {404, 0, "HTTP protocol error, stop receiving"},
        {200, 10, "HTTP receive EOF"},
    };
    for (const auto &c : cases) {
        t.log.clear();
        t.server = [&](const FakeRequest &r) {
            std::string a = http_answer("<Data/>", c.status);
            (void)r;
            return a.substr(0, a.size() - c.cut);
        };
        EXPECT_EQ(init(30720, 2), TRZL_RC_FAILED);
        EXPECT_TRUE(t.logged(c.log)) << c.log;
        EXPECT_TRUE(t.logged("HTTP receive problem"));
    }
}

TEST_F(TrzlClientTest, KeyFiles) {
    // A record needs 48 bytes: 47 are refused, while 16 extra bytes behind it are ignored. A file
    // of the right length still fails if its content does not decipher to a valid record, or if no
    // file key is set.
    const struct { Bytes data; bool set_key; int rc; int last; } cases[] = {
        {make_keyfile("ABCD", 513, test_commkey()), true, 0, 0},
        {[] {
             Bytes b = make_keyfile("ABCD", 513, test_commkey());
             b.resize(47);
             return b;
         }(),
         true, TRZL_RC_FAILED, TRZL_RC_KEYFILE},
        {[] {
             Bytes b = make_keyfile("ABCD", 513, test_commkey());
             b.insert(b.end(), 16, 0x55);
             return b;
         }(),
         true, 0, 0},
        {make_keyfile("ABCD", 513, test_commkey(), 32), true, TRZL_RC_FAILED, TRZL_RC_KEYFILE},
        {Bytes(48, 0x11), true, TRZL_RC_FAILED, TRZL_RC_KEYFILE},
        {make_keyfile("ABCD", 513, test_commkey()), false, TRZL_RC_FAILED, TRZL_RC_KEYFILE},
    };
    for (const auto &c : cases) {
        unlink(keyfile.c_str());
        keyfile = write_temp(c.data);
        if (c.set_key) TRZL_SetKeyFileKey(test_filekey());
        else TRZL_SetKeyFileKey(nullptr);
        // Reading the last error also clears it, so this call drops what an earlier case left
        // behind.
        TRZL_GetLastError();
        t.requests.clear();
        EXPECT_EQ(init(), c.rc) << c.data.size();
        EXPECT_EQ(TRZL_GetLastError(), c.last) << c.data.size();
        EXPECT_EQ(TRZL_GetLastError(), 0);
        if (c.rc == 0) {
            EXPECT_EQ(g.customer_id, 513u);
            EXPECT_STREQ(g.prodid, "ABCD");
        } else {
            EXPECT_TRUE(t.requests.empty());
        }
        // Without the exit the next case would be refused as already started.
        TRZL_Exit();
        freelist();
    }
    // The last case leaves no file key set, so the test key is put back.
    TRZL_SetKeyFileKey(test_filekey());
}

TEST_F(TrzlClientTest, LanguageFetch) {
    ASSERT_EQ(init(), 0);
    // Known codes are sent as language names; an unknown one such as fr goes out unchanged.
    const struct { const char *lang; const char *line; } cases[] = {
        {"de", "Deutsch"}, {"en", "English"}, {"fr", "fr"}};
    for (const auto &c : cases) {
        t.requests.clear();
        EXPECT_EQ(TRZL_FetchCategoryLanguage(c.lang), 0);
        ASSERT_EQ(t.requests.size(), 1u);
        EXPECT_EQ(t.requests[0].body, std::string("cmd=getlanguage\r\n") + c.line + "\r\n");
        EXPECT_EQ(t.requests[0].addr, 0u);
    }
    t.requests.clear();
    EXPECT_EQ(TRZL_FetchCategoryLanguage(nullptr), -1);
    EXPECT_EQ(TRZL_FetchCategoryLanguage(""), -1);
    // The code becomes a line of the request body, so one with a line break is refused, like a
    // null or empty one.
    EXPECT_EQ(TRZL_FetchCategoryLanguage("de\r\ncmd=x"), -1);
    EXPECT_TRUE(t.requests.empty());
    /* A failed fetch keeps the names. */
    server.status = 500;
    EXPECT_EQ(TRZL_FetchCategoryLanguage("de"), -1);
    EXPECT_STREQ(TRZL_GetCategoryName(5), "Games");
    // Unlike a failed fetch, the exit does drop the names.
    TRZL_Exit();
    EXPECT_EQ(TRZL_GetCategoryName(5), nullptr);
}

TEST(TrzlNames, Parse) {
    // Entries that can't be used are skipped without failing the parse: no group, a number of 128,
    // or a name of 60 characters. Numbers may be hexadecimal, so 0x3F is 63, and reading stops at
    // the first other character, so 12abc is 12. For a repeated number the later name wins.
    std::string text = "<Data><g i=\"1\" n=\"Group\"/><c i=\"0\" n=\"Zero\" g=\"1\"/>"
                       "<c i=\"5\" n=\"Five\" g=\"9\"/><c i=\"0x3F\" n=\"Hex\" g=\"1\"/>"
                       "<c i=\"12abc\" n=\"Twelve\" g=\"1\"/><c i=\"7\" n=\"NoGroup\"/>"
                       "<c i=\"128\" n=\"TooHigh\" g=\"1\"/><c i=\"8\" n=\"" +
                       std::string(60, 'n') + "\" g=\"1\"/><c i=\"5\" n=\"Later\" g=\"1\"/></Data>";
    ASSERT_EQ(parsecategories(text.c_str()), 0);
    const struct { int n; const char *name; } cases[] = {
        {0, "Zero"}, {5, "Later"}, {63, "Hex"}, {12, "Twelve"}, {7, nullptr},
        {8, nullptr}, {64, nullptr}, {128, nullptr}, {-1, nullptr},
    };
    for (const auto &c : cases) {
        const char *name = categoryname(c.n);
        if (c.name) {
            EXPECT_STREQ(name, c.name) << c.n;
        } else {
            EXPECT_EQ(name, nullptr) << c.n;
        }
    }
    freecategories();
    EXPECT_EQ(categoryname(0), nullptr);
}
