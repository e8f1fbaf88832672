/* Download registry, progress URLs, waits, messages, keep-alive and progress-type decisions, and trickle amounts. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "daemon/core/http_message.h"
#include "daemon/core/url.h"
#include "daemon/net/sock.h"
#include "daemon/progress/progress.h"
#include "tests/daemon/option_fixture.h"
#include "tests/support/loopback.h"

namespace {

// Lets gtest compare and print a pointer that may be null; building a std::string from null is
// undefined.
std::string text_or_null(const char *s)
{
    return s != nullptr ? s : "<null>";
}

/* A parsed request with its URL. */
struct Req {
    HttpHead *head = nullptr;
    HttpStartLine *line = nullptr;
    UrlRecord *url = nullptr;
    // Each line in extra must end in CR LF, because the empty line that closes the head is added
    // right behind it.
    explicit Req(const std::string &target, const std::string &extra = "")
    {
        std::string text = "GET " + target + " HTTP/1.1\r\nHost: origin.example\r\n" + extra + "\r\n";
        head = http_head_new(HTTP_HEAD_REQUEST);
        http_head_set(head, text.data(), text.size());
        // Nothing is received here, so the head is marked complete by hand before it is parsed.
        head->complete = 1;
        line = http_start_line_parse(head);
        url = http_url_parse(line);
    }
    ~Req()
    {
        // Freed in the reverse order of building: the URL came from the start line, and the line
        // from the head. The pointers have a single owner, so a Req must not be copied.
        url_free(url);
        http_start_line_free(line);
        http_head_free(head);
    }
};

/* A parsed response head. */
struct Resp {
    HttpHead *head = nullptr;
    HttpStartLine *line = nullptr;
    explicit Resp(const std::string &content_type)
    {
        std::string text = "HTTP/1.1 200 OK\r\n";
        // An empty type leaves the header out altogether, which is how the tests make a response
        // without a Content-Type.
        if (!content_type.empty())
            text += "Content-Type: " + content_type + "\r\n";
        text += "\r\n";
        head = http_head_new(HTTP_HEAD_RESPONSE);
        http_head_set(head, text.data(), text.size());
        head->complete = 1;
        line = http_start_line_parse(head);
    }
    ~Resp()
    {
        http_start_line_free(line);
        http_head_free(head);
    }
};

/* A connected loopback pair: a Socket for the proxy's side and the peer's descriptor. */
struct Pair {
    Socket *sock = nullptr;
    int peer = -1;
    int port = 0;
    // Connecting before accepting works on one thread because the kernel completes the connection
    // in the listen queue.
    Pair()
    {
        loopback::Listener l(1);
        // The accepted socket has the listener's port as its local port, which is the port the
        // progress URLs are expected to name.
        port = l.port;
        peer = socket(AF_INET, SOCK_STREAM, 0);
        connect(peer, l.sa(), sizeof l.addr);
        sock = sock_new(0);
        // The descriptor and the connected flag are set by hand because the Socket did not make
        // the connection itself.
        sock->fd = accept(l.fd, nullptr, nullptr);
        sock->connected = 1;
    }
    ~Pair()
    {
        sock_free(sock);
        close(peer);
    }
    // Closes the sending side first, so that recv returns 0 after the last byte and does not
    // block. Nothing can be sent on the pair afterwards, so each message needs a new Pair.
    std::string read_all()
    {
        shutdown(sock->fd, SHUT_WR);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, 0)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
};

/* A new object for url with a fixed key and type. */
ProgressObject *object_for(const UrlRecord *url, unsigned long id, const char *crc, int type)
{
    // progress_new picks a random id and takes the CRC from the URL. Both are overwritten so that
    // tests can write out the expected URLs, which has to happen before the object is registered.
    // The caller owns the reference returned.
    ProgressObject *o = progress_new(url, 0, nullptr);
    o->key.id = id;
    strcpy(o->key.crc, crc);
    o->type = type;
    return o;
}

// Each test gets a new, empty registry, so a fixed key used in one test cannot clash with another.
class ProgressTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }
    void SetUp() override
    {
        OptionTest::SetUp();
        ASSERT_EQ(progress_list_create(), 0);
    }
    // Two tests destroy the registry themselves to wait for its thread, so this must also work
    // when it is already gone.
    void TearDown() override { progress_list_destroy(); }
};

TEST_F(ProgressTest, KeyClashesTakeTheNextTwoIdsThenFail)
{
    Req r("http://origin.example/a.bin");
    ProgressObject *o[4];
    for (auto &p : o) {
        p = progress_new(r.url, 0, nullptr);
        ASSERT_NE(p, nullptr);
    }
    // The value is above the signed 32-bit limit of 2147483647 but leaves room for the two steps
    // up in an unsigned 32-bit number.
    unsigned long n = 4000000000UL;
    for (auto &p : o)
        p->key.id = n;
    // All four objects start with the same id and CRC. The first keeps n, the second moves to n +
    // 1 and the third to n + 2; the fourth finds all three taken and gets -2.
    EXPECT_EQ(progress_register(o[0]), 0);
    EXPECT_EQ(progress_register(o[1]), 0);
    EXPECT_EQ(o[1]->key.id, n + 1);
    EXPECT_EQ(progress_register(o[2]), 0);
    EXPECT_EQ(o[2]->key.id, n + 2);
    EXPECT_EQ(progress_register(o[3]), -2);
    /* Another URL's CRC is another key. */
    Req other("http://origin.example/b.bin");
    ProgressObject *b = progress_new(other.url, 0, nullptr);
    b->key.id = n;
    EXPECT_EQ(progress_register(b), 0);

    ProgressKey key = o[1]->key;
    ProgressObject *found = progress_find(&key);
    EXPECT_EQ(found, o[1]);
    // progress_find adds a reference that the caller must give back. The count of 1 left is the
    // creator's, so the list itself holds none.
    EXPECT_EQ(progress_release(found), 1);
    for (ProgressObject *p : {o[0], o[1], o[2], b}) {
        // Removing an object takes it off the list without freeing it, so a second removal can
        // still be tried on it and returns -1.
        EXPECT_EQ(progress_list_remove(p), 0);
        EXPECT_EQ(progress_list_remove(p), -1);
    }
    EXPECT_EQ(progress_find(&key), nullptr);
    // o[3] was never listed, but its creator's reference has to be released like the others.
    for (auto &p : o)
        EXPECT_EQ(progress_release(p), 0);
    progress_release(b);
}

TEST_F(ProgressTest, IdsAreRandomAndCrcIsTheUrlsWithCredentials)
{
    Req r("http://u:pw@origin.example/a.bin");
    ProgressObject *a = progress_new(r.url, 0, nullptr);
    ProgressObject *b = progress_new(r.url, 0, nullptr);
    EXPECT_NE(a->key.id, b->key.id);
    EXPECT_EQ(strlen(a->key.crc), 8u);
    // The same URL gives the same CRC, so the random id is what tells two downloads of it apart.
    EXPECT_STREQ(a->key.crc, b->key.crc);
    Req plain("http://origin.example/a.bin");
    ProgressObject *c = progress_new(plain.url, 0, nullptr);
    EXPECT_STRNE(a->key.crc, c->key.crc);
    progress_release(a);
    progress_release(b);
    progress_release(c);
}

/* The access rules see the host of the download a progress request names (a copy, in
 * the caller's buffer or, when longer, on the heap), the request's own host otherwise
 * (that text itself), and none for a download no longer listed. */
TEST_F(ProgressTest, AccessHostIsTheNamedDownloadsHost)
{
    // With a bare port the progress values travel in the query of the origin's own URL; with a
    // host name they go into the path, as the host-form test shows.
    load("ProgressHost 80\n");
    // The name is 308 characters long, so it fits the buffer of 400 but not the one of 16.
    const std::string long_host = std::string(300, 'd') + ".example";
    Req download("http://" + long_host + "/f.bin");
    ProgressObject *o = object_for(download.url, 77, "0a1b2c3d", PROGRESS_TYPE_REDIRECT);
    ASSERT_EQ(progress_register(o), 0);
    const std::string query = "?palisar-progress-id=77&palisar-progress-crc=0a1b2c3d&status=x";

    const struct {
        std::string target;
        size_t size;      /* of the caller's buffer */
        const char *host; /* nullptr: none */
        int where;        /* 0 the URL's own text, 1 the buffer, 2 the heap */
    } cases[] = {
        {"http://origin.example/plain.bin", 400, "origin.example", 0},
        {"http://origin.example/a" + query, 400, long_host.c_str(), 1},
        {"http://origin.example/a" + query, 16, long_host.c_str(), 2},
        {"http://origin.example/a?palisar-progress-id=78&palisar-progress-crc=0a1b2c3d&status=x",
         400, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        Req r(c.target);
        ASSERT_NE(r.url, nullptr);
        std::vector<char> buf(c.size, 'z');
        // Starts as a bad non-null pointer, so the test fails if the function leaves it unset in
        // the cases that need no heap copy.
        char *heap = reinterpret_cast<char *>(1);
        const char *host = progress_access_host(r.url, nullptr, nullptr, buf.data(), c.size, &heap);
        EXPECT_EQ(text_or_null(host), text_or_null(c.host));
        // Comparing pointers, not texts, shows whether the name was copied and where it lives.
        if (c.host != nullptr && c.where == 0) {
            EXPECT_EQ(host, r.url->host);
        }
        if (c.where == 1) {
            EXPECT_EQ(host, buf.data());
        }
        EXPECT_EQ(heap != nullptr, c.where == 2);
        if (c.where == 2) {
            EXPECT_EQ(host, heap);
        }
        // The caller owns the heap copy; in the other cases the pointer is null and free does
        // nothing.
        free(heap);
    }
    EXPECT_EQ(progress_list_remove(o), 0);
    progress_release(o);
}

TEST_F(ProgressTest, QueryFormBuiltAndParsed)
{
    load("ProgressHost 80\n");
    Req r("http://origin.example/dir/f.bin?x=1;y");
    ProgressObject *o = object_for(r.url, 42, "0a1b2c3d", PROGRESS_TYPE_REDIRECT);
    // Two messages have gone out, so the redirect URL carries c=3, the number of the next one.
    // This makes the targets of successive redirects differ. The refresh form further down has no
    // such count.
    o->messages_sent = 2;
    char *url = progress_url(o, nullptr, PROGRESS_DOWNLOADING);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "http://origin.example/dir/f.bin?x=1;y&palisar-progress-id=42"
                      "&palisar-progress-crc=0a1b2c3d&status=downloading&c=3&file=f.bin");
    free(url);
    o->type = PROGRESS_TYPE_REFRESH;
    url = progress_url(o, nullptr, PROGRESS_ABORTED);
    EXPECT_STREQ(url, "http://origin.example/dir/f.bin?x=1;y&palisar-progress-id=42"
                      "&palisar-progress-crc=0a1b2c3d&status=aborted&file=f.bin");
    // Req copies the text into its own request, so the URL can be freed straight after.
    Req back(url);
    free(url);
    ProgressKey key = {};
    // The result is 2 when the status asks for an abort, 1 for another progress request and 0 for
    // a URL that is none.
    EXPECT_EQ(progress_parse_query(back.url, &key), 2);
    EXPECT_EQ(key.id, 42u);
    EXPECT_STREQ(key.crc, "0a1b2c3d");

    // Names and the status word match in any letter case, but a name must be whole:
    // "xpalisar-progress-id" does not count. "abort" is not "aborted", so it gives 1, not 2. A
    // short CRC is accepted at this stage.
    const struct {
        const char *target;
        int rc;
        const char *crc;
    } cases[] = {
        {"http://h/a?palisar-progress-id=7&palisar-progress-crc=1234&status=downloading", 1, "1234"},
        {"http://h/a?PALISAR-PROGRESS-ID=7&Palisar-Progress-Crc=12345678&STATUS=ABORTED", 2,
         "12345678"},
        {"http://h/a?palisar-progress-id=7&status=downloading", 0, nullptr},
        {"http://h/a?xpalisar-progress-id=7&palisar-progress-crc=12345678&status=x", 0, nullptr},
        {"http://h/a?palisar-progress-id=7&palisar-progress-crc=12345678&status=abort", 1,
         "12345678"},
        {"http://h/plain.bin", 0, nullptr},
    };
    for (const auto &c : cases) {
        Req q(c.target);
        ProgressKey k = {};
        EXPECT_EQ(progress_parse_query(q.url, &k), c.rc) << c.target;
        if (c.crc != nullptr) {
            EXPECT_STREQ(k.crc, c.crc) << c.target;
        }
    }
    EXPECT_EQ(progress_parse_query(nullptr, &key), -1);
    progress_release(o);
}

TEST_F(ProgressTest, ShortCrcNeverMatchesADownload)
{
    Req r("http://origin.example/a.bin");
    ProgressObject *o = progress_new(r.url, 0, nullptr);
    ASSERT_EQ(progress_register(o), 0);
    std::string crc(o->key.crc);
    // Sends seven of the eight CRC digits with the right id. Parsing accepts them, so the refusal
    // has to come from progress_find, which needs the full key.
    std::string target = "http://origin.example/a.bin?palisar-progress-id=" +
                         std::to_string(o->key.id) + "&palisar-progress-crc=" + crc.substr(0, 7) +
                         "&status=downloading";
    Req q(target);
    ProgressKey k = {};
    EXPECT_EQ(progress_parse_query(q.url, &k), 1);
    EXPECT_EQ(progress_find(&k), nullptr);
    progress_list_remove(o);
    progress_release(o);
}

TEST_F(ProgressTest, HostFormBuiltAndParsed)
{
    load("ProgressHost progress.example:8080\n");
    Req r("http://origin.example:81/dir/f.bin?q=1");
    ProgressObject *o = object_for(r.url, 9, "deadbeef", PROGRESS_TYPE_REDIRECT);
    char *url = progress_url(o, nullptr, PROGRESS_SCANNING);
    // The parts are id, CRC, status, message count, origin host, then path and query. The count is
    // 1 because nothing was sent yet, and the origin's port 81 is left out.
    EXPECT_STREQ(url, "http://progress.example:8080/9/deadbeef/scanning/1/origin.example/dir/f.bin?q=1");
    free(url);

    // Repeated slashes count as one, and "ABORTED" matches in capitals. Unlike in the query form,
    // an unknown status word such as "abort" gives 0, as does a missing one.
    const struct {
        const char *target;
        int rc;
    } cases[] = {
        {"http://progress.example/9/deadbeef/downloading/x/f.bin", 1},
        {"http://progress.example//9//deadbeef//ABORTED", 2},
        {"http://progress.example/9/deadbeef/abort/x", 0},
        {"http://progress.example/9/deadbeef", 0},
        {"http://progress.example/9/dead/complete/", 1},
    };
    for (const auto &c : cases) {
        Req q(c.target);
        ProgressKey k = {};
        EXPECT_EQ(progress_parse_path(q.url, &k), c.rc) << c.target;
        if (c.rc > 0) {
            EXPECT_EQ(k.id, 9u) << c.target;
        }
    }
    progress_release(o);
}

TEST_F(ProgressTest, AnyAddressProgressHostUsesTheLocalAddressAndPort)
{
    load("ProgressHost 0.0.0.0:8080\n");
    Pair pair;
    Req r("http://origin.example/f.bin");
    ProgressObject *o = object_for(r.url, 5, "00000001", PROGRESS_TYPE_REFRESH);
    char *url = progress_url(o, pair.sock, PROGRESS_DOWNLOADING);
    EXPECT_STREQ(url, "http://127.0.0.1:8080/5/00000001/downloading/origin.example/f.bin");
    free(url);
    /* Without a port the client connection's own local port is named. */
    o->progress_port = 0;
    url = progress_url(o, pair.sock, PROGRESS_DOWNLOADING);
    std::string want = "http://127.0.0.1:" + std::to_string(pair.port) +
                       "/5/00000001/downloading/origin.example/f.bin";
    EXPECT_EQ(std::string(url), want);
    free(url);
    // A client following such a link asks the daemon's own address and port, which must be
    // recognised as the progress host; the origin's name must not be.
    Req local(("http://127.0.0.1:" + std::to_string(pair.port) + "/5/00000001/downloading/x").c_str());
    EXPECT_EQ(progress_is_progress_host(local.url, pair.sock), 1);
    EXPECT_EQ(progress_is_progress_host(r.url, pair.sock), 0);
    progress_release(o);
}

TEST_F(ProgressTest, WaitRulesAAndB)
{
    Req r("http://origin.example/f.bin");
    // A refresh page waits for one more round: after completion the result is 0 until a page with
    // the complete status was sent, and then 1. An abort gives 0 here but -1 in the second table,
    // where the interval is still running.
    const struct {
        int type;
        int refresh;
        int status;
        int last_status_sent;
        int rc;
    } no_wait[] = {
        /* Rule A: the interval passed (or refresh pages). */
        {PROGRESS_TYPE_REDIRECT, 0, PROGRESS_COMPLETE, PROGRESS_DOWNLOADING, 1},
        {PROGRESS_TYPE_REFRESH, 2, PROGRESS_COMPLETE, PROGRESS_DOWNLOADING, 0},
        {PROGRESS_TYPE_REFRESH, 2, PROGRESS_COMPLETE, PROGRESS_COMPLETE, 1},
        {PROGRESS_TYPE_REDIRECT, 0, PROGRESS_CANCELLED, 0, -2},
        {PROGRESS_TYPE_REDIRECT, 0, PROGRESS_ABORTED, 0, 0},
        {PROGRESS_TYPE_REDIRECT, 0, PROGRESS_DOWNLOADING, 0, 0},
    };
    for (const auto &c : no_wait) {
        ProgressObject *o = progress_new(r.url, 0, nullptr);
        o->type = c.type;
        o->refresh_interval = c.refresh;
        // The last message is 10 seconds old and the interval is 5, so it has passed and the call
        // returns without waiting.
        o->redirect_interval = 5;
        o->last_sent = time(nullptr) - 10;
        o->status = c.status;
        o->last_status_sent = c.last_status_sent;
        EXPECT_EQ(progress_wait_next(o, 0), c.rc) << c.type << " " << c.status;
        progress_release(o);
    }
    /* Rule B: the status is final while the interval runs. */
    const struct {
        int type;
        int status;
        int rc;
    } changed[] = {{PROGRESS_TYPE_REDIRECT, PROGRESS_COMPLETE, 1},
                   {PROGRESS_TYPE_REDIRECT, PROGRESS_ABORTED, -1},
                   {PROGRESS_TYPE_REDIRECT, PROGRESS_CANCELLED, -2}};
    for (const auto &c : changed) {
        ProgressObject *o = progress_new(r.url, 0, nullptr);
        o->type = c.type;
        // With 100 seconds to go, a prompt return can come from the final status alone.
        o->redirect_interval = 100;
        o->last_sent = time(nullptr);
        o->status = c.status;
        EXPECT_EQ(progress_wait_next(o, 0), c.rc);
        progress_release(o);
    }
    /* A waiting request wakes when the download completes. */
    ProgressObject *o = progress_new(r.url, 0, nullptr);
    o->type = PROGRESS_TYPE_REDIRECT;
    o->redirect_interval = 100;
    o->last_sent = time(nullptr);
    o->status = PROGRESS_DOWNLOADING;
    // The pause lets the main thread start waiting first. If it is late, the status is already
    // final and the result is the same.
    std::thread t([o] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress_set_status(o, PROGRESS_COMPLETE);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(progress_wait_next(o, 0), 1);
    // The thread uses the object, so it has to end before the release below.
    t.join();
    // The bound is half the interval, so a wait that merely ran out its 100 seconds would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    progress_release(o);
}

TEST_F(ProgressTest, CancelAllWakesEveryWaiterAndHandOverMovesTheSocket)
{
    Req r("http://origin.example/f.bin");
    ProgressObject *o = progress_new(r.url, 0, nullptr);
    o->type = PROGRESS_TYPE_REDIRECT;
    // Both times are far longer than the test, so only a status change or the cancel can end the
    // waits below.
    o->redirect_interval = 100;
    o->hold_time = 1000;
    o->last_sent = time(nullptr);
    o->status = PROGRESS_DOWNLOADING;
    ASSERT_EQ(progress_register(o), 0);

    /* A client handed over reaches the download's holder. */
    Socket *handed = sock_new(0);
    Socket *holder = sock_new(0);
    // The giver has its own thread, so the test holds whether the client or the holder arrives
    // first.
    std::thread giver([o, &handed] { progress_hand_over_client(o, &handed); });
    EXPECT_EQ(progress_wait_client(o, &holder, 0), 0);
    giver.join();
    // The hand-over moves ownership and clears the giver's pointer, so the socket is freed once,
    // through holder.
    EXPECT_EQ(handed, nullptr);
    EXPECT_NE(holder, nullptr);

    // 99 differs from the -2 expected below, so a wait that set nothing would be noticed.
    int next = 99;
    int client = 99;
    std::thread waiter_next([o, &next] { next = progress_wait_next(o, 0); });
    std::thread waiter_client([o, &holder, &client] { client = progress_wait_client(o, &holder, 0); });
    // Gives both threads time to block, so that the cancel has to wake them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    progress_list_cancel_all();
    waiter_next.join();
    waiter_client.join();
    EXPECT_EQ(next, -2);
    EXPECT_EQ(client, -2);
    /* Cancelled stays cancelled. */
    progress_set_status(o, PROGRESS_COMPLETE);
    // A worker that finishes late must not turn a cancelled download into a complete one.
    EXPECT_EQ(progress_status(o), PROGRESS_CANCELLED);
    sock_free(holder);
    progress_list_remove(o);
    progress_release(o);
}

TEST_F(ProgressTest, WaitForClientTimesOut)
{
    Req r("http://origin.example/f.bin");
    ProgressObject *o = progress_new(r.url, 0, nullptr);
    Socket *holder = nullptr;
    // No client arrives, so the wait runs out. The 1 differs from 0 for a client received and from
    // -2 for a cancel, and holder stays null.
    EXPECT_EQ(progress_wait_client(o, &holder, 1), 1);
    EXPECT_EQ(holder, nullptr);
    progress_release(o);
}

/* A parcel that counts what the registry does with it. */
struct CountedParcel {
    // The registry's own thread may drop a parcel while the test reads the counts, so they are
    // atomic.
    std::atomic<int> delivered{0};
    std::atomic<int> dropped{0};
    static void deliver(void *p, Endpoint *) { static_cast<CountedParcel *>(p)->delivered++; }
    static void drop(void *p) { static_cast<CountedParcel *>(p)->dropped++; }
};
const ProgressParcelOps COUNTED_OPS = {CountedParcel::deliver, CountedParcel::drop};

TEST_F(ProgressTest, ParkedDownloadIsDeliveredOnTheRequestsThreadThenEnds)
{
    /* passes, hold time after the first fetch, fetches; deliveries, drops, still listed */
    const struct {
        int passes, hold, fetches, delivered, dropped;
        // In the first row the hold is 0, so the first fetch ends the download and the second
        // finds nothing. In the second, three fetches use three of ten passes and it stays listed.
        // In the third, both passes are used up and the parcel is dropped before the third fetch.
        bool listed;
    } cases[] = {{10, 0, 2, 1, 1, false}, {10, 30, 3, 3, 0, true}, {2, 30, 3, 2, 1, false}};
    Req r("http://origin.example/f.bin");
    for (const auto &c : cases) {
        // Every round uses the same key, which works because the cancel at the end of the round
        // before emptied the list.
        ProgressObject *o = object_for(r.url, 4242, "0badcafe", PROGRESS_TYPE_REDIRECT);
        ASSERT_EQ(progress_register(o), 0);
        ProgressKey key = o->key;
        CountedParcel parcel;
        // From here on the registry keeps the object and the parcel; the test gives back only the
        // references it gets from progress_find.
        ASSERT_EQ(progress_park(o, PROGRESS_COMPLETE, &parcel, &COUNTED_OPS, c.passes, c.hold), 0);
        for (int i = 0; i < c.fetches; i++) {
            ProgressObject *found = progress_find(&key);
            if (found == nullptr)
                break;
            EXPECT_EQ(progress_status(found), PROGRESS_COMPLETE);
            progress_deliver_parcel(found, nullptr);
            progress_release(found);
        }
        EXPECT_EQ(parcel.delivered.load(), c.delivered) << c.passes << " " << c.hold;
        EXPECT_EQ(parcel.dropped.load(), c.dropped) << c.passes << " " << c.hold;
        ProgressObject *left = progress_find(&key);
        EXPECT_EQ(left != nullptr, c.listed);
        // The object is gone in two of the rows, so release must accept null.
        progress_release(left);
        /* A stop ends what is still parked, once. */
        progress_list_cancel_all();
        // The count is 1 in every row: the cancel drops the parcel that was still held and does
        // not drop the others a second time.
        EXPECT_EQ(parcel.dropped.load(), 1);
        EXPECT_EQ(progress_find(&key), nullptr);
    }
}

TEST_F(ProgressTest, AFetchOfADownloadNoLongerHeldIsGone)
{
    /* Listed and complete, but its parcel already ended (the hold ran out as the fetch
     * came): the fetch is answered 410 like one that finds nothing, never left without
     * an answer. */
    load("ProgressHost 80\n");
    Req r("http://origin.example/f.bin");
    ProgressObject *o = object_for(r.url, 4343, "0badf00d", PROGRESS_TYPE_REDIRECT);
    ASSERT_EQ(progress_register(o), 0);
    // Sets the final status without progress_park, so the object is listed as complete but has no
    // parcel to deliver.
    progress_set_status(o, PROGRESS_COMPLETE);
    Req fetch("http://origin.example/f.bin?palisar-progress-id=4343"
              "&palisar-progress-crc=0badf00d&status=complete&c=9&file=f.bin");
    Req unknown("http://origin.example/f.bin?palisar-progress-id=4344"
                "&palisar-progress-crc=0badf00d&status=complete&c=9&file=f.bin");
    for (const Req *q : {&fetch, &unknown}) {
        // Both start with values that differ from the expected ones, so the call has to set them.
        int result = 7, status = 0;
        // The return value 1 means that the request was answered here, also when the answer is a
        // 410.
        EXPECT_EQ(progress_request(q->url, nullptr, "GET", 0, &result, &status), 1);
        EXPECT_EQ(status, 410);
        EXPECT_EQ(result, -1);
    }
    /* A parked download whose wait ran out leaves the list with its parcel. */
    CountedParcel parcel;
    // With no hold time and no interval the wait is over as soon as the download is parked.
    o->hold_time = 0;
    o->redirect_interval = 0;
    ASSERT_EQ(progress_park(o, PROGRESS_COMPLETE, &parcel, &COUNTED_OPS, 10, 0), 0);
    /* Ended by this sweep or by the registry's own thread, whichever comes first. */
    int swept = progress_sweep();
    EXPECT_TRUE(swept == 0 || swept == 1);
    ProgressKey key = {4343, "0badf00d"};
    EXPECT_EQ(progress_find(&key), nullptr);
    progress_list_destroy(); /* waits for the registry's thread */
    // The count is settled only now, because the registry's thread might have been the one
    // dropping the parcel.
    EXPECT_EQ(parcel.dropped.load(), 1);
}

TEST_F(ProgressTest, ParkedDownloadNobodyFetchesEndsWhenItsWaitRunsOut)
{
    Req r("http://origin.example/f.bin");
    ProgressObject *o = object_for(r.url, 77, "12345678", PROGRESS_TYPE_REDIRECT);
    o->hold_time = 0;
    o->redirect_interval = 0;
    ASSERT_EQ(progress_register(o), 0);
    CountedParcel parcel;
    // The blocked status is stored in two parts, as the checks below show: the plain complete
    // status and the blocked flag. Code that asks for the status alone cannot tell the two apart.
    ASSERT_EQ(progress_park(o, PROGRESS_COMPLETE_BLOCKED, &parcel, &COUNTED_OPS, 10, 0), 0);
    ProgressKey key = {77, "12345678"};
    ProgressObject *found = progress_find(&key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(progress_status(found), PROGRESS_COMPLETE);
    EXPECT_EQ(found->blocked, 1);
    progress_release(found);
    /* Ended by this sweep or by the registry's own thread, whichever comes first. */
    int swept = progress_sweep();
    EXPECT_TRUE(swept == 0 || swept == 1);
    progress_list_destroy(); /* waits for the registry's thread */
    EXPECT_EQ(parcel.dropped.load(), 1);
    EXPECT_EQ(parcel.delivered.load(), 0);
    // The registry is already destroyed, so a late sweep must find nothing to end.
    EXPECT_EQ(progress_sweep(), 0);
}

TEST_F(ProgressTest, StatusSevenWhenTheClientStoppedAsking)
{
    Req r("http://origin.example/f.bin");
    // The limit is the timeout plus the redirect interval, here 30 + 5 = 35 seconds: 36 seconds of
    // silence is too long, 34 is not. A timeout of 0 switches the check off. It also does not
    // apply when the last status sent was scanning, when no type is set, or to the refresh page
    // here.
    const struct {
        int type;
        int last_status_sent;
        int timeout;
        long ago;
        int status;
    } cases[] = {
        {PROGRESS_TYPE_REDIRECT, PROGRESS_DOWNLOADING, 30, 36, PROGRESS_REFRESH_TIMEOUT},
        {PROGRESS_TYPE_REDIRECT, PROGRESS_DOWNLOADING, 30, 34, PROGRESS_DOWNLOADING},
        {PROGRESS_TYPE_REDIRECT, PROGRESS_DOWNLOADING, 0, 3600, PROGRESS_DOWNLOADING},
        {PROGRESS_TYPE_REDIRECT, PROGRESS_SCANNING, 30, 3600, PROGRESS_DOWNLOADING},
        {0, PROGRESS_DOWNLOADING, 30, 3600, PROGRESS_DOWNLOADING},
        {PROGRESS_TYPE_REFRESH, PROGRESS_DOWNLOADING, 30, 3600, PROGRESS_DOWNLOADING},
    };
    for (const auto &c : cases) {
        ProgressObject *o = progress_new(r.url, 0, nullptr);
        o->type = c.type;
        o->redirect_interval = 5;
        o->refresh_interval = 0;
        o->refresh_timeout = c.timeout;
        o->status = PROGRESS_DOWNLOADING;
        o->last_status_sent = c.last_status_sent;
        o->last_sent = time(nullptr) - c.ago;
        // progress_status works out the timeout when asked; the status field was set to
        // downloading in every row.
        EXPECT_EQ(progress_status(o), c.status) << c.ago << " " << c.type;
        progress_release(o);
    }
}

TEST_F(ProgressTest, Shorten)
{
    std::string url(100, 'a');
    url.replace(0, 5, "BEGIN");
    url.replace(95, 5, "FINAL");
    char *s = progress_shorten(url.c_str(), 70);
    ASSERT_NE(s, nullptr);
    // The result is one longer than the limit: 34 characters from the start, three dots and 34
    // from the end make 71. A buffer for it must allow for that.
    EXPECT_EQ(strlen(s), 71u);
    EXPECT_EQ(std::string(s).substr(0, 5), "BEGIN");
    EXPECT_EQ(std::string(s).substr(34, 3), "...");
    EXPECT_EQ(std::string(s).substr(66), "FINAL");
    free(s);
    // Null means that the text already fits and can be used as it is, so there is nothing to free.
    EXPECT_EQ(progress_shorten(std::string(70, 'x').c_str(), 70), nullptr);
    s = progress_shorten(std::string(45, 'y').c_str(), 40);
    EXPECT_EQ(strlen(s), 41u);
    free(s);
}

TEST_F(ProgressTest, RedirectAndPagesShowEscapedValues)
{
    load("ProgressHost 80\n");
    // The name holds angle brackets, which may stand in the Location header but would become
    // markup in a page.
    Req r("http://origin.example/x%22%3E/a<b>.bin");
    // The total size is 1000, so the 500 bytes received further down make the 50% bar.
    ProgressObject *o = progress_new(r.url, 1000, nullptr);
    o->type = PROGRESS_TYPE_REDIRECT;
    o->status = PROGRESS_DOWNLOADING;
    o->connection_mode = PROGRESS_CONN_PROXY_KEEP_ALIVE;
    {
        Pair pair;
        ASSERT_EQ(progress_send_message(o, pair.sock, 0), 0);
        std::string out = pair.read_all();
        EXPECT_EQ(out.rfind("HTTP/1.0 302 Found\r\nLocation: http://origin.example/", 0), 0u) << out;
        EXPECT_NE(out.find("&file=a<b>.bin\r\n"), std::string::npos);
        EXPECT_NE(out.find("Proxy-Connection: keep-alive\r\nContent-Length: "), std::string::npos);
        EXPECT_NE(out.find("(a&lt;b&gt;.bin)"), std::string::npos);
        // The closing bracket keeps this search off the Location header, where the raw name is
        // followed by a line end.
        EXPECT_EQ(out.find("<b>.bin)"), std::string::npos);
    }
    o->type = PROGRESS_TYPE_REFRESH;
    o->refresh_interval = 2;
    o->received = 500;
    o->connection_mode = PROGRESS_CONN_CLOSE;
    {
        Pair pair;
        ASSERT_EQ(progress_send_message(o, pair.sock, 0), 0);
        std::string out = pair.read_all();
        EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\nRefresh: 2\r\nCache-Control: no-cache\r\n", 0), 0u)
            << out;
        EXPECT_NE(out.find("Connection: close\r\n\r\n"), std::string::npos);
        EXPECT_NE(out.find("width=\"50%\""), std::string::npos);
        EXPECT_NE(out.find("value=\"Abort download\""), std::string::npos);
        // A refresh page has no Location header, so the raw name must not appear anywhere in the
        // output.
        EXPECT_EQ(out.find("<b>"), std::string::npos);
    }
    o->status = PROGRESS_COMPLETE;
    o->blocked = 1;
    {
        Pair pair;
        ASSERT_EQ(progress_send_message(o, pair.sock, 0), 0);
        std::string out = pair.read_all();
        // A blocked download has nothing to fetch, so the page neither reloads nor offers the
        // file.
        EXPECT_EQ(out.find("Refresh:"), std::string::npos);
        EXPECT_EQ(out.find("Get file..."), std::string::npos);
    }
    o->blocked = 0;
    o->auto_send = 1;
    {
        Pair pair;
        ASSERT_EQ(progress_send_message(o, pair.sock, 0), 0);
        std::string out = pair.read_all();
        // With auto_send the page moves on after 1 second, not after the refresh interval of 2.
        EXPECT_NE(out.find("Refresh: 1\r\n"), std::string::npos);
        EXPECT_NE(out.find("Get file..."), std::string::npos);
    }
    o->status = PROGRESS_ABORTED;
    o->type = PROGRESS_TYPE_REDIRECT;
    {
        Pair pair;
        ASSERT_EQ(progress_send_message(o, pair.sock, 0), 0);
        // An aborted download ends the chain of redirects with an error, because another redirect
        // would keep the client asking.
        EXPECT_EQ(pair.read_all().rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    }
    progress_release(o);
}

TEST_F(ProgressTest, KeepAliveModeDecisions)
{
    // Trickle mode wins over a redirect interval, but an interval of 0 switches it off.
    // FTPProgressDisable matters for FTP requests alone: the same options give header lines for
    // FTP and progress otherwise.
    const struct {
        const char *options;
        int ftp;
        int mode;
    } cases[] = {
        {"", 0, KEEPALIVE_HEADER_LINES},
        {"KeepaliveInterval 0\n", 0, KEEPALIVE_NONE},
        {"RedirectInterval 5\n", 0, KEEPALIVE_PROGRESS},
        {"RefreshInterval 2\n", 0, KEEPALIVE_PROGRESS},
        /* Without progress the intervals, KeepaliveInterval included, read as 0. */
        {"RedirectInterval 5\nSendProgress no\n", 0, KEEPALIVE_NONE},
        {"RedirectInterval 5\nFTPProgressDisable yes\n", 1, KEEPALIVE_HEADER_LINES},
        {"RedirectInterval 5\nFTPProgressDisable yes\n", 0, KEEPALIVE_PROGRESS},
        {"RedirectInterval 5\nKeepAliveMode trickle\nKeepaliveInterval 1\n", 0, KEEPALIVE_TRICKLE},
        {"KeepAliveMode trickle\nKeepaliveInterval 0\n", 0, KEEPALIVE_NONE},
    };
    for (const auto &c : cases) {
        load(c.options);
        ProgressInputs in = {};
        in.ftp_request = c.ftp;
        EXPECT_EQ(keepalive_mode_decide(&in), c.mode) << c.options << c.ftp;
    }
}

TEST_F(ProgressTest, RefreshTypeQualification)
{
    // A known extension decides before the content type: a.html is refused even as octet-stream,
    // and a.exe qualifies even as text/html. For .dat or no extension the type decides, without
    // its parameters and in any letter case. A missing type qualifies.
    const struct {
        const char *file;
        const char *content_type;
        int rc;
    } cases[] = {
        {"a.html", "application/octet-stream", 0},
        {"a.exe", "text/html", 1},
        {"a.exe?x=1", "text/html", 1},
        {"a.dat", "text/plain; charset=utf-8", 0},
        {"a.dat", "IMAGE/png", 0},
        {"a.dat", "application/pdf", 1},
        {"a.dat", "", 1},
        {"noext", "text/html", 0},
    };
    for (const auto &c : cases) {
        Req r(std::string("http://origin.example/") + c.file);
        Resp resp(c.content_type);
        ProgressInputs in = {};
        in.url = r.url;
        in.response_line = resp.line;
        EXPECT_EQ(progress_type_qualifies(&in), c.rc) << c.file << " " << c.content_type;
    }
    EXPECT_EQ(progress_agent_listed("Mozilla/5.0 (X11)"), 1);
    EXPECT_EQ(progress_agent_listed("opera/9"), 1);
    EXPECT_EQ(progress_agent_listed("curl/7.88"), 0);
    EXPECT_EQ(progress_agent_listed(nullptr), 0);
    // Each character of the second argument separates items. "Eve" matches the last item "e", so
    // an item needs to match only the start of the text, in any letter case.
    EXPECT_EQ(progress_list_match("a;b:c, d\te", ";:, \t", 127, "Eve"), 1);
    // The limit of 2 ends the search before the third item, so "c" is not found.
    EXPECT_EQ(progress_list_match("a b c", " ", 2, "c"), 0);
    EXPECT_EQ(progress_ext_listed(nullptr, nullptr), -1);
}

TEST_F(ProgressTest, TrickleAmounts)
{
    // Two conditions must hold: at least 10240 bytes received, and at least the sum of the other
    // two arguments. 8192 + 4096 = 12288, so 12000 is too few; 20000 fails against 30001.
    EXPECT_FALSE(progress_trickle_ready(10239, 1024, 1));
    EXPECT_TRUE(progress_trickle_ready(10240, 1024, 1));
    EXPECT_FALSE(progress_trickle_ready(12000, 8192, 4096));
    EXPECT_TRUE(progress_trickle_ready(12288, 8192, 4096));
    EXPECT_FALSE(progress_trickle_ready(20000, 30000, 1));
    // MSIE gets 256 bytes and Gecko browsers 1024, but only when the agent starts with Mozilla:
    // "curl/8.0 MSIE" gets the normal 4096. When less than the amount is spare the result is 0,
    // not a smaller piece, as with 255 for MSIE.
    const struct {
        const char *agent;
        uint64_t spare;
        uint64_t amount;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", 9000, 256},
        {"Mozilla/4.0 (compatible; MSIE 6.0)", 255, 0},
        {"Mozilla/5.0 (X11; rv:109.0) Gecko/20100101 Firefox/115.0", 9000, 1024},
        {"Mozilla/5.0 (X11; U; rv:1.8.1) Gecko/20061010", 9000, 1024},
        {"Mozilla/5.0 (X11) Firefox/115.0", 1023, 0},
        {"Mozilla/5.0 (X11) AppleWebKit", 9000, 4096},
        {"curl/8.0 MSIE", 9000, 4096},
        {nullptr, 9000, 4096},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_trickle_first_amount(c.agent, 4096, c.spare), c.amount)
            << (c.agent ? c.agent : "(none)");
}

} // namespace
