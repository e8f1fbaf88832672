/* Tests of socket connects, timed line reads, descriptor writes and the small wrappers. */
#include "support/ksutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using loopback::Listener;

/* A connected loopback pair: `local` is wrapped in a stream, `peer` is the far end. */
struct Pair {
    // Takes over the connecting socket, which is released by closing the stream; the destructor
    // does not close it separately.
    ks_stream *stream = nullptr;
    // The accepted end, a plain descriptor; -1 means there is none to close.
    int peer = -1;
    Pair()
    {
        // The listener is needed just until the connection is accepted; an established connection
        // outlives the socket that was listening.
        Listener l;
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel finishes the handshake and queues the connection before accept is called, so
        // a single thread can connect first and accept afterwards.
        EXPECT_EQ(connect(c, l.sa(), sizeof l.addr), 0);
        peer = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(peer, 0);
        stream = ks_fdopen(c, "r");
    }
    ~Pair()
    {
        if (stream != nullptr)
            ks_fclose(stream);
        if (peer >= 0)
            close(peer);
    }
    void send(const std::string &s) const
    {
        // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
        // would end the test program. The socket blocks, so a text larger than the socket buffers
        // keeps the caller here until the other side reads; tests with such texts send from a
        // thread.
        ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
    }
    void hang_up()
    {
        close(peer);
        // Marks the end as closed, so that the destructor does not close the same number again,
        // which could by then belong to another descriptor.
        peer = -1;
    }
    /* What is waiting on the local socket, taken without the stream. */
    std::string waiting() const
    {
        char buf[256];
        // The receive does not wait, and it consumes what it returns. It goes past the stream, so
        // bytes the stream already holds do not show up. An empty string stands for no data, a
        // hang-up or an error, and at most 256 bytes are returned.
        ssize_t n = recv(ks_fileno(stream), buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

struct Calls {
    std::vector<std::pair<int, int>> seen; /* errno, tries left */
    // What the wait callback returns: 0 lets the retries go on, anything else ends them, as the
    // case with result 1 shows.
    int result = 0;
};

// The cookie is the Calls object of the test. Each call stores the failed attempt's errno and the
// number of tries left.
int record_wait(void *cookie, int err, int left)
{
    Calls *calls = static_cast<Calls *>(cookie);
    calls->seen.emplace_back(err, left);
    errno = 0; /* the caller must restore the attempt's errno */
    return calls->result;
}

/* A socket whose connect is under way and cannot finish: the listener's accept queue
 * is full, so its handshake is dropped and further connects report EALREADY. */
int stuck_socket(const Listener &full, std::vector<int> *fillers)
{
    // Connects sockets until one gets stuck. Those that succeed hold places in the queue and must
    // stay open, so they are handed to the caller, who closes them. The result is -1 if a connect
    // fails in another way or if 64 sockets were not enough.
    for (int i = 0; i < 64; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{0, 200 * 1000};
        // On Linux the send time-out also bounds a blocking connect. After 200 ms it returns with
        // EINPROGRESS while the handshake stays under way, and that is the state wanted here.
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(s, full.sa(), sizeof full.addr) == 0) {
            fillers->push_back(s);
            continue;
        }
        if (errno == EINPROGRESS)
            return s;
        close(s);
        return -1;
    }
    return -1;
}

} // namespace

/* ---- connects ---- */

TEST(KsutilConnect, ConnectsOrStopsAtOnce)
{
    // Nobody accepts on this listener; a place in its queue is enough for a connect to succeed.
    Listener open_port;
    int closed_port = loopback::unused_port();
    ASSERT_GT(closed_port, 0);
    sockaddr_in closed_addr = loopback::address(closed_port);

    const struct {
        const char *name;
        const sockaddr_in *addr;
        int rc, err;
    } cases[] = {
        {"listening", &open_port.addr, 0, 0},
        {"closed port", &closed_addr, -1, ECONNREFUSED},
    };
    for (const auto &c : cases) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Calls calls;
        errno = 0;
        int rc = ksutil_connect_retry(s, reinterpret_cast<const sockaddr *>(c.addr),
                                      sizeof *c.addr, 3, record_wait, &calls);
        EXPECT_EQ(rc, c.rc) << c.name;
        // errno says something after a failure only, so it is not compared when the connect
        // succeeded.
        if (c.rc != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
        /* Neither success nor a refusal is worth another attempt. */
        EXPECT_TRUE(calls.seen.empty()) << c.name;
        if (rc == 0) {
            /* Connecting a connected socket again (EISCONN) counts as connected. */
            EXPECT_EQ(ksutil_connect_retry(s, open_port.sa(), sizeof open_port.addr, 3,
                                           record_wait, &calls),
                      0);
            EXPECT_TRUE(calls.seen.empty());
        }
        close(s);
    }
}

TEST(KsutilConnect, RetriesAConnectStillUnderWay)
{
    const struct {
        int tries, result;
        // The callback is also called after the last attempt, so 3 tries count down 2, 1, 0 and a
        // single try gives one call with 0 left. A result of 1 stops the series after the first
        // call.
        std::vector<std::pair<int, int>> seen;
    } cases[] = {
        {3, 0, {{EALREADY, 2}, {EALREADY, 1}, {EALREADY, 0}}},
        {3, 1, {{EALREADY, 2}}},
        {1, 0, {{EALREADY, 0}}},
    };
    for (const auto &c : cases) {
        Listener full(0);
        std::vector<int> fillers;
        int s = stuck_socket(full, &fillers);
        ASSERT_GE(s, 0);
        Calls calls;
        calls.result = c.result;
        errno = 0;
        EXPECT_EQ(ksutil_connect_retry(s, full.sa(), sizeof full.addr, c.tries, record_wait,
                                       &calls),
                  -1);
        // record_wait has set errno to 0, so finding EALREADY shows that the function put the
        // attempt's value back.
        EXPECT_EQ(errno, EALREADY);
        EXPECT_EQ(calls.seen, c.seen) << c.tries << " " << c.result;
        close(s);
        for (int f : fillers)
            close(f);
    }
}

TEST(KsutilConnect, DefaultWaitEndsAfterTheLastTry)
{
    Listener full(0);
    std::vector<int> fillers;
    int s = stuck_socket(full, &fillers);
    ASSERT_GE(s, 0);
    // Without a callback the built-in wait is used. With a single try allowed, the call has to
    // come back with the error of that attempt.
    EXPECT_EQ(ksutil_connect_retry(s, full.sa(), sizeof full.addr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EALREADY);
    close(s);
    for (int f : fillers)
        close(f);
}

/* ---- timed line reads ---- */

TEST(KsutilReadLine, ReadsOneLineAndLeavesTheRest)
{
    const struct {
        // The third row has a byte of value 0xff, which must not be taken for the end of the data
        // when char is signed. In the last row a size of 5 leaves room for four characters and the
        // terminator, so "abcd" is returned and "efghij" with its line feed stays unread.
        std::string data;
        size_t size;
        const char *line;
        std::string rest;
    } cases[] = {
        {"abc\ndef\n", 64, "abc\n", "def\n"},
        {"\nx\n", 64, "\n", "x\n"},
        {"\xff\xfe\n", 64, "\xff\xfe\n", ""},
        {"abcdefghij\n", 5, "abcd", "efghij\n"},
    };
    for (const auto &c : cases) {
        Pair p;
        p.send(c.data);
        char buf[64];
        // Set to a value the reader does not report, so that a 0 afterwards must have been written
        // by the call.
        int timed_out = -1;
        EXPECT_STREQ(ksutil_read_line_timeout_ex(p.stream, buf, c.size, 1, &timed_out), c.line);
        EXPECT_EQ(timed_out, 0);
        /* Bytes are taken one at a time: the rest is still on the socket. */
        EXPECT_EQ(p.waiting(), c.rest);
    }
}

TEST(KsutilReadLine, TimesOutWhenNothingArrives)
{
    Pair p;
    // The old text shows that a read which times out leaves an empty string behind.
    char buf[32] = "stale";
    int timed_out = 0;
    EXPECT_EQ(ksutil_read_line_timeout_ex(p.stream, buf, sizeof buf, 1, &timed_out), nullptr);
    EXPECT_EQ(timed_out, 1);
    EXPECT_STREQ(buf, "");
}

TEST(KsutilReadLine, TimesOutWhenThePeerStopsInMidLine)
{
    Pair p;
    p.send("AB");
    char buf[32];
    int timed_out = 0;
    // Two bytes have arrived, but without a line feed there is no line: the time-out wins over the
    // partial data.
    EXPECT_EQ(ksutil_read_line_timeout_ex(p.stream, buf, sizeof buf, 1, &timed_out), nullptr);
    EXPECT_EQ(timed_out, 1);
}

TEST(KsutilReadLine, HangUpIsNoTimeOut)
{
    // Bytes before a hang-up count as a last line without a line feed; with no bytes there is no
    // line. The flag stays 0 in both cases, which is how a caller tells a hang-up from a silent
    // peer.
    const struct {
        std::string data;
        const char *line;
    } cases[] = {{"", nullptr}, {"tail", "tail"}};
    for (const auto &c : cases) {
        Pair p;
        if (!c.data.empty())
            p.send(c.data);
        p.hang_up();
        char buf[32];
        int timed_out = -1;
        char *r = ksutil_read_line_timeout_ex(p.stream, buf, sizeof buf, 1, &timed_out);
        if (c.line == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            EXPECT_STREQ(r, c.line);
        }
        EXPECT_EQ(timed_out, 0);
    }
}

TEST(KsutilReadLine, RestOfLineMayFollowTheFirstByte)
{
    Pair p;
    p.send("A");
    // The pause splits the line into two arrivals, well within the limit of 5 seconds. The thread
    // uses the pair, so it has to be joined before the pair goes out of scope.
    std::thread late([&p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.send("BC\n");
    });
    char buf[32];
    EXPECT_STREQ(ksutil_read_line_timeout(p.stream, buf, sizeof buf, 5), "ABC\n");
    late.join();
}

TEST(KsutilReadLine, NoLimitBelowOneSecond)
{
    Pair p;
    std::thread late([&p] {
        // Longer than one second, so a limit of 0 that was rounded up to 1 would show as a
        // time-out.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        p.send("late\n");
    });
    char buf[32];
    int timed_out = -1;
    EXPECT_STREQ(ksutil_read_line_timeout_ex(p.stream, buf, sizeof buf, 0, &timed_out), "late\n");
    EXPECT_EQ(timed_out, 0);
    late.join();
}

TEST(KsutilReadLine, TakesPushbackFirst)
{
    Pair p;
    p.send("one\ntwo\nthree\n");
    char buf[64];
    /* A stream line read leaves what it fetched beyond its line feed as pushback. */
    ASSERT_STREQ(ks_fgets(buf, sizeof buf, p.stream), "one\n");
    // These bytes have already left the socket. A reader that looked at the descriptor first would
    // wait for data that does not come.
    EXPECT_STREQ(ksutil_read_line_timeout(p.stream, buf, sizeof buf, 1), "two\n");
    EXPECT_STREQ(ksutil_read_line(p.stream, buf, sizeof buf, 0), "three\n");
}

TEST(KsutilReadLine, ReadsFromAnOffset)
{
    Pair p;
    p.send("line\n");
    char buf[16] = "XY";
    // The line goes to buf + 2 and that address is returned; the two characters before it stay.
    // The size is that of the whole buffer and not of the part after the offset.
    char *r = ksutil_read_line(p.stream, buf, sizeof buf, 2);
    EXPECT_EQ(r, buf + 2);
    EXPECT_STREQ(buf, "XYline\n");
    // An offset equal to the size leaves no room even for a terminator, so the read fails.
    EXPECT_EQ(ksutil_read_line(p.stream, buf, 2, 2), nullptr);
    EXPECT_EQ(ksutil_read_line(nullptr, buf, sizeof buf, 0), nullptr);
    EXPECT_EQ(ksutil_read_line(p.stream, nullptr, sizeof buf, 0), nullptr);
}

// Does nothing on purpose: having a handler makes the alarm interrupt the read instead of ending
// the process.
static void on_alarm(int) {}

TEST(KsutilReadLine, AlarmEndsABlockingRead)
{
    /* A handler installed to restart system calls: the read must still end. */
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    // With this flag the kernel restarts an interrupted read by itself, so a reader that relied on
    // a plain blocking read would not notice the alarm.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // The write end stays open and nothing is written, so neither data nor an end of file can
    // finish the read before the alarm does.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ks_stream *s = ks_fdopen(fds[0], "r");
    char buf[16];
    alarm(1);
    EXPECT_EQ(ksutil_read_line(s, buf, sizeof buf, 0), nullptr);
    EXPECT_EQ(errno, EINTR);
    // Cancels any alarm still pending before the former handler is put back, since the default
    // action of SIGALRM ends the process.
    alarm(0);
    ks_fclose(s);
    close(fds[1]);
    sigaction(SIGALRM, &old, nullptr);
}

/* ---- long lines ---- */

namespace {
// The callbacks get no cookie, so they report through these globals. The count is reset before
// each case; the length is not, and is therefore looked at just when a call has taken place.
int overflow_calls = 0;
size_t overflow_length = 0;

// Returning 0 means the callback has dealt with the line: what it put into the buffer becomes the
// reader's result.
int take_over(const char *, size_t length, char *buffer, size_t)
{
    overflow_calls++;
    overflow_length = length;
    strcpy(buffer, "CB");
    return 0;
}

// Returning non-zero turns the line down, and the reader then delivers it itself as if there were
// no callback.
int decline(const char *, size_t length, char *, size_t)
{
    overflow_calls++;
    overflow_length = length;
    return 1;
}
} // namespace

TEST(KsutilReadLongLine, CopiesShortLinesAndHandsOverLongOnes)
{
    // With a buffer of 10 the callback is asked from a length of 8 on, a little before the line
    // stops fitting: "123456" with its line feed has 7 and is copied, "1234567" has 8 and is
    // handed over. A line of 9 plus the terminator just fills the buffer, so the declined one
    // comes back whole.
    const struct {
        std::string line;
        ksutil_overflow_fn fn;
        const char *result;
        int calls;
    } cases[] = {
        {"123456\n", take_over, "123456\n", 0},
        {"1234567\n", take_over, "CB", 1},
        {"12345678\n", take_over, "CB", 1},
        {"12345678\n", decline, "12345678\n", 1},
        {"12345678\n", nullptr, "12345678\n", 0},
    };
    for (const auto &c : cases) {
        Pair p;
        p.send(c.line + "next\n");
        overflow_calls = 0;
        char buf[10];
        EXPECT_STREQ(ksutil_read_long_line(p.stream, buf, sizeof buf, 1, c.fn), c.result)
            << c.line;
        EXPECT_EQ(overflow_calls, c.calls) << c.line;
        if (c.calls > 0) {
            EXPECT_EQ(overflow_length, c.line.size());
        }
        // However the line was delivered, the reader must have stopped right behind its line feed.
        EXPECT_EQ(p.waiting(), "next\n") << c.line;
    }
}

TEST(KsutilReadLongLine, ConsumesAVeryLongLineWhole)
{
    Pair p;
    std::string big(20000, 'x');
    // Sending from a thread keeps the test from blocking when the text does not fit the socket
    // buffers, as the reading happens in this thread.
    std::thread writer([&] { p.send(big + "\nafter\n"); });
    char buf[100];
    char *r = ksutil_read_long_line(p.stream, buf, sizeof buf, 2, nullptr);
    ASSERT_NE(r, nullptr);
    // 99 characters and the terminator fill the buffer. The rest of the line is read and dropped;
    // otherwise the next read would return more x characters instead of "after".
    EXPECT_EQ(std::string(r), std::string(99, 'x'));
    EXPECT_STREQ(ksutil_read_long_line(p.stream, buf, sizeof buf, 2, nullptr), "after\n");
    writer.join();
}

TEST(KsutilReadLongLine, EndsAtEndOfDataTimeOutAndLimit)
{
    char buf[32];
    {
        Pair p;
        p.send("partial");
        p.hang_up();
        EXPECT_STREQ(ksutil_read_long_line(p.stream, buf, sizeof buf, 1, nullptr), "partial");
        // The partial line was given out by the first read; the second finds just the end of the
        // data and clears the buffer.
        EXPECT_EQ(ksutil_read_long_line(p.stream, buf, sizeof buf, 1, nullptr), nullptr);
        EXPECT_STREQ(buf, "");
    }
    {
        Pair p;
        p.send("no line feed yet");
        EXPECT_EQ(ksutil_read_long_line(p.stream, buf, sizeof buf, 1, nullptr), nullptr);
        EXPECT_STREQ(buf, "");
    }
    {
        /* A peer that never ends its line cannot make the reader collect forever. */
        Pair p;
        std::thread writer([&] {
            std::string chunk(65536, 'z');
            // The condition lets one more chunk go out when the total has reached the limit, so
            // the sum sent goes beyond it.
            for (size_t sent = 0; sent <= KSUTIL_LONG_LINE_MAX; sent += chunk.size()) {
                // Sends directly instead of through Pair::send, because a failure is a normal end
                // here: the reader may have given up and closed its side.
                if (::send(p.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
        });
        errno = 0;
        EXPECT_EQ(ksutil_read_long_line(p.stream, buf, sizeof buf, 5, nullptr), nullptr);
        EXPECT_EQ(errno, EMSGSIZE);
        shutdown(ks_fileno(p.stream), SHUT_RD);
        p.hang_up();
        writer.join();
    }
}

/* ---- lines available now ---- */

/* ---- buffered long lines ---- */

namespace {
/* Reads lines with the buffered reader until it fails; each line as read, then "<end>". */
std::vector<std::string> buffered_lines(ks_stream *stream, size_t size, int seconds)
{
    // The buffer of the caller's size is used again for each line, so every line is copied before
    // the next read.
    std::vector<std::string> out;
    std::vector<char> buf(size);
    while (ksutil_read_long_line_buffered(stream, buf.data(), size, seconds, nullptr) !=
           nullptr)
        out.emplace_back(buf.data());
    // After the failing read the buffer must hold an empty string; if not, the other marker makes
    // the comparison in the test fail.
    out.emplace_back(buf[0] == '\0' ? "<end>" : "<dirty buffer>");
    return out;
}
} // namespace

TEST(KsutilReadLongLineBuffered, SplitsWhatArrivesIntoLinesInOrder)
{
    const struct {
        // TCP keeps no borders between sends, so segments may arrive joined or apart. The expected
        // lines hold for either, which makes the result independent of timing.
        std::vector<std::string> segments; /* sent one by one, then the peer hangs up */
        size_t size;
        std::vector<std::string> lines;
    } cases[] = {
        /* two replies in one segment */
        {{"200 OK\n201 more\n"}, 64, {"200 OK\n", "201 more\n", "<end>"}},
        /* a line split across many segments, the next one starting in the last */
        {{"3", "1", "0 a", "b", "c\n4", "00\n"}, 64, {"310 abc\n", "400\n", "<end>"}},
        /* the end of the data ends an unfinished last line */
        {{"a\nb"}, 64, {"a\n", "b", "<end>"}},
        {{""}, 64, {"<end>"}},
        /* a line that does not fit is cut, the next one is read whole */
        {{"123456789\nnext\n"}, 6, {"12345", "next\n", "<end>"}},
        /* empty lines are lines */
        {{"\n\n", "x\n"}, 64, {"\n", "\n", "x\n", "<end>"}},
        /* long lines grow past the first storage, whole or in pieces */
        {{std::string(5000, 'a') + "\nb\n"}, 8192,
         {std::string(5000, 'a') + "\n", "b\n", "<end>"}},
        {{std::string(300, 'c'), std::string(400, 'd'), "\n"}, 8192,
         {std::string(300, 'c') + std::string(400, 'd') + "\n", "<end>"}},
    };
    for (const auto &c : cases) {
        Pair p;
        std::thread writer([&] {
            for (const std::string &s : c.segments) {
                if (!s.empty())
                    p.send(s);
            }
            // Hanging up after the last segment is what ends the reading loop with "<end>" before
            // its time-out.
            p.hang_up();
        });
        std::vector<std::string> got = buffered_lines(p.stream, c.size, 2);
        writer.join();
        EXPECT_EQ(got, c.lines) << c.segments[0];
    }
}

TEST(KsutilReadLongLineBuffered, KeepsWhatFollowsTheLineForTheNextRead)
{
    Pair p;
    p.send("first\nsecond\nthi");
    char buf[64];
    ASSERT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                 "first\n");
    /* Nothing is left on the socket: the rest is held by the stream. */
    EXPECT_EQ(p.waiting(), "");
    /* Checked first, as the unbounded ks_fgets below would wait for lost bytes. */
    ASSERT_EQ(p.stream->pushback_len, strlen("second\nthi"));
    /* Other readers of the stream see it first. */
    EXPECT_STREQ(ks_fgets(buf, sizeof buf, p.stream), "second\n");
    p.send("rd\n");
    EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                 "third\n");
    EXPECT_EQ(p.stream->pushback_len, 0u);
    /* Bytes put back by an earlier reader come before the socket's. */
    p.send("one\ntwo\n");
    // Room for two characters and a terminator: this read takes "on" and leaves "e", its line feed
    // and the next line in the stream.
    char small[3];
    EXPECT_STREQ(ks_fgets(small, sizeof small, p.stream), "on");
    EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr), "e\n");
    EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                 "two\n");
}


/* A service's replies are gathered by receives into the stream's pushback and taken by
 * the line readers, a byte or a line at a time; whichever reader empties it, the next
 * receive and the next reader that leaves bytes behind its line work on the stream's
 * kept memory, and every line reads as sent. */
TEST(KsutilReadLongLineBuffered, ReceivesAfterTheReadersEmptiedThePushback)
{
    using Reader = char *(*)(ks_stream *, char *, size_t);
    const struct {
        const char *name;
        // Gives both readers one signature. The lambdas capture nothing, so they convert to plain
        // function pointers and can stand in the table.
        Reader read;
    } readers[] = {
        {"line reader",
         [](ks_stream *s, char *b, size_t n) {
             return ksutil_read_long_line_buffered(s, b, n, 1, nullptr);
         }},
        {"byte reader",
         [](ks_stream *s, char *b, size_t n) { return ksutil_read_line(s, b, n, 0); }},
    };
    for (const auto &r : readers) {
        SCOPED_TRACE(r.name);
        Pair p;
        char buf[64];
        // Two rounds are needed: the second receive meets a pushback that held data and was
        // emptied by the reader under test.
        for (const char *reply : {"200 one\n", "210 two\n"}) {
            p.send(reply);
            // Receives into the pushback without taking a line, and returns the number of bytes
            // added. The reader then has to find its line there, as nothing is left on the socket.
            ASSERT_EQ(ks_stream_receive(p.stream), static_cast<long>(strlen(reply)));
            EXPECT_STREQ(r.read(p.stream, buf, sizeof buf), reply);
            EXPECT_EQ(p.stream->pushback_len, 0u);
        }
        /* A reader that fetches beyond its line keeps the rest in that memory. */
        p.send("a\nb\n");
        EXPECT_STREQ(ks_fgets(buf, sizeof buf, p.stream), "a\n");
        EXPECT_STREQ(r.read(p.stream, buf, sizeof buf), "b\n");
    }
}
TEST(KsutilReadLongLineBuffered, HandsOverLongLinesLikeTheByteReader)
{
    const struct {
        std::string line;
        ksutil_overflow_fn fn;
        const char *result;
        int calls;
    } cases[] = {
        {"123456\n", take_over, "123456\n", 0},
        {"1234567\n", take_over, "CB", 1},
        {"12345678\n", decline, "12345678\n", 1},
        {"12345678\n", nullptr, "12345678\n", 0},
        {std::string(20000, 'y') + "\n", take_over, "CB", 1},
    };
    for (const auto &c : cases) {
        Pair p;
        // The longest line exceeds the buffer by far, so it is sent from a thread while this one
        // reads.
        std::thread writer([&] { p.send(c.line + "next\n"); });
        overflow_calls = 0;
        char buf[10];
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 2, c.fn),
                     c.result)
            << c.line.size();
        writer.join();
        EXPECT_EQ(overflow_calls, c.calls) << c.line.size();
        if (c.calls > 0) {
            // The callback is told the full length, 20001 for the longest line, although the
            // buffer holds 10 bytes.
            EXPECT_EQ(overflow_length, c.line.size());
        }
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                     "next\n");
    }
}

TEST(KsutilReadLongLineBuffered, TimeOutInMidLineAndLimit)
{
    char buf[32];
    {
        /* A peer silent in mid-line: the read ends after the time-out with nothing. */
        Pair p;
        p.send("no line feed yet");
        EXPECT_EQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                  nullptr);
        EXPECT_STREQ(buf, "");
        /* A line held in the stream is returned without waiting for the socket. */
        p.send("\nnext\nrest\n");
        // The empty line shows that the bytes gathered before the time-out were dropped: had they
        // been kept, this read would return "no line feed yet" in front of the line feed.
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                     "\n");
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 1, nullptr),
                     "next\n");
    }
    {
        /* A line of exactly the limit passes; what follows it stays for the next read. */
        Pair p;
        // One less than the limit, as the line feed counts towards it.
        std::string line(KSUTIL_LONG_LINE_MAX - 1, 'q');
        std::thread writer([&] { p.send(line + "\nafter\n"); });
        // The buffer of 32 takes 31 characters and the terminator; the rest of the line is
        // discarded, so that the next read starts at "after".
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 5, nullptr),
                     std::string(31, 'q').c_str());
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 5, nullptr),
                     "after\n");
        writer.join();
    }
    {
        /* One byte more and the reader gives up instead of collecting forever; the bytes
         * beyond the limit are not taken. */
        Pair p;
        std::string line(KSUTIL_LONG_LINE_MAX, 'z');
        std::thread writer([&] { p.send(line + "tail\n"); });
        errno = 0;
        EXPECT_EQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 5, nullptr),
                  nullptr);
        EXPECT_EQ(errno, EMSGSIZE);
        EXPECT_STREQ(buf, "");
        // The failed read took exactly the limit, which is all of the z characters. The next one
        // begins at the first byte behind them and finds a complete line.
        EXPECT_STREQ(ksutil_read_long_line_buffered(p.stream, buf, sizeof buf, 5, nullptr),
                     "tail\n");
        writer.join();
    }
}

namespace {
/* The timed line readers, each bounding a line by seconds. */
char *read_timeout_ex(ks_stream *s, char *b, size_t n, int seconds)
{
    // The time-out flag may be null when the caller does not want it.
    return ksutil_read_line_timeout_ex(s, b, n, seconds, nullptr);
}
char *read_long(ks_stream *s, char *b, size_t n, int seconds)
{
    return ksutil_read_long_line(s, b, n, seconds, nullptr);
}
char *read_buffered(ks_stream *s, char *b, size_t n, int seconds)
{
    return ksutil_read_long_line_buffered(s, b, n, seconds, nullptr);
}
char *read_until(ks_stream *s, char *b, size_t n, int seconds)
{
    // This reader takes a point in time and not a duration, so the seconds are added to the
    // monotonic clock as milliseconds. It also insists on a line feed, which the others do not.
    return ksutil_read_long_line_until(s, b, n, ksutil_monotonic_ms() + seconds * 1000,
                                       nullptr, KSUTIL_LINE_WHOLE);
}
} // namespace

TEST(KsutilTimedLineReaders, APeerTricklingALineIsBoundedByTheLineNotEachByte)
{
    const struct {
        const char *name;
        char *(*read)(ks_stream *, char *, size_t, int);
    } readers[] = {{"timeout_ex", read_timeout_ex},
                   {"long_line", read_long},
                   {"buffered", read_buffered},
                   {"until", read_until}};
    for (const auto &r : readers) {
        Pair p;
        // Written by the test and read by the sending thread, hence atomic. It lets the thread
        // stop early instead of running its full 8 seconds.
        std::atomic<bool> stop{false};
        /* One byte every 100 ms for up to 8 s, never a line feed. */
        std::thread trickler([&] {
            for (int i = 0; i < 80 && !stop; i++) {
                if (::send(p.peer, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // Larger than the 80 bytes that can arrive, so a full buffer cannot be what ends the read.
        char buf[4096];
        const int64_t start = ksutil_monotonic_ms();
        errno = 0;
        EXPECT_EQ(r.read(p.stream, buf, sizeof buf, 1), nullptr) << r.name;
        const int64_t took = ksutil_monotonic_ms() - start;
        stop = true;
        trickler.join();
        // The lower bound allows for rounding just under one second. The upper one is generous for
        // a slow machine but far below 8 seconds; a reader that restarted its limit at each byte
        // would last until the trickle stopped.
        EXPECT_GE(took, 900) << r.name;
        EXPECT_LT(took, 4000) << r.name;
        // ETIMEDOUT is checked for these two readers; for the other two the test looks at the
        // result and the duration.
        if (r.read == read_buffered || r.read == read_until) {
            EXPECT_EQ(errno, ETIMEDOUT) << r.name;
        }
    }
}

TEST(KsutilReadLongLineUntil, ALineCutShortByAHangUpIsNoLineWhenItMustBeWhole)
{
    const struct {
        std::string data;
        // With KSUTIL_LINE_WHOLE an unfinished "200 " is withheld and reported as EPIPE, so a cut
        // reply cannot pass for a complete one. Without the flag it is returned as it stands.
        int flags;
        const char *line; /* nullptr: none */
        // 0 means that errno is not compared. That covers the empty case, where the peer hung up
        // between lines and no line was cut.
        int err;
    } cases[] = {
        {"200 ", KSUTIL_LINE_WHOLE, nullptr, EPIPE},
        {"200 ", 0, "200 ", 0},
        {"200 OK\n", KSUTIL_LINE_WHOLE, "200 OK\n", 0},
        {"", KSUTIL_LINE_WHOLE, nullptr, 0},
    };
    for (const auto &c : cases) {
        Pair p;
        if (!c.data.empty())
            p.send(c.data);
        p.hang_up();
        char buf[32];
        errno = 0;
        char *got = ksutil_read_long_line_until(p.stream, buf, sizeof buf,
                                                ksutil_monotonic_ms() + 5000, nullptr, c.flags);
        if (c.line == nullptr) {
            EXPECT_EQ(got, nullptr) << c.data;
            EXPECT_STREQ(buf, "") << c.data;
            if (c.err != 0) {
                EXPECT_EQ(errno, c.err) << c.data;
            }
        } else {
            EXPECT_STREQ(got, c.line) << c.data;
        }
    }
}

TEST(KsutilReadLongLineBuffered, NoLimitBelowOneSecondAndBadArguments)
{
    // A pipe instead of a socket pair: the buffered reader must work on descriptors that recv does
    // not accept.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ks_stream *s = ks_fdopen(fds[0], "r");
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], "x", 1), 1);
        EXPECT_EQ(write(fds[1], "y\nz", 3), 3);
        close(fds[1]);
    });
    // The first line is put together from two writes, and closing the pipe ends the second. With a
    // limit of 0 seconds the reads wait for data as long as it takes.
    EXPECT_EQ(buffered_lines(s, 16, 0), (std::vector<std::string>{"xy\n", "z", "<end>"}));
    writer.join();
    EXPECT_EQ(ks_feof(s), 1);
    // Filled beforehand to show that a call with a null stream still empties the buffer it was
    // given.
    char buf[4] = "abc";
    EXPECT_EQ(ksutil_read_long_line_buffered(nullptr, buf, sizeof buf, 1, nullptr), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ksutil_read_long_line_buffered(s, nullptr, 4, 1, nullptr), nullptr);
    EXPECT_EQ(ksutil_read_long_line_buffered(s, buf, 0, 1, nullptr), nullptr);
    ks_fclose(s);
}

TEST(KsutilReadAvailable, CollectsWhatIsWaiting)
{
    Pair p;
    char buf[16];
    // Returns 0 at once when nothing is waiting; this call does not block for data.
    EXPECT_EQ(ksutil_read_available_line(p.stream, buf, sizeof buf), 0);
    p.send("ab\rcd");
    // A carriage return ends a line as well, so 3 bytes are returned and "cd" is left. The next
    // call gives out "cd" without waiting for an end of line.
    EXPECT_EQ(ksutil_read_available_line(p.stream, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ab\r");
    EXPECT_EQ(ksutil_read_available_line(p.stream, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "cd");
    p.send("0123456789abcdefgh\n");
    // The buffer of 16 takes 15 characters and the terminator. Of the 19 bytes sent, "fgh" and the
    // line feed remain, which are the 4 of the next call.
    EXPECT_EQ(ksutil_read_available_line(p.stream, buf, sizeof buf), 15);
    EXPECT_STREQ(buf, "0123456789abcde");
    EXPECT_EQ(ksutil_read_available_line(p.stream, buf, sizeof buf), 4);
    p.hang_up();
    // After a hang-up the result is -1, which sets the end of the data apart from the 0 for
    // nothing waiting yet.
    EXPECT_EQ(ksutil_read_available_line(p.stream, buf, sizeof buf), -1);
}

/* ---- formatted write ---- */

TEST(KsutilFdPrintf, WritesEverythingAfterEnlarging)
{
    char dir[] = "/tmp/ksutil_printf_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const struct {
        size_t len;
        // The count returned is what was really written. The last row asks for 2000000 bytes and
        // gets 1310717, so there is an upper limit beyond which the text is cut.
        long written;
    } cases[] = {{0, 0}, {10, 10}, {5117, 5117}, {6000, 6000}, {200000, 200000},
                 {2000000, 1310717}};
    for (const auto &c : cases) {
        std::string path = std::string(dir) + "/out";
        ks_stream *s = ks_fopen(path.c_str(), "w");
        ASSERT_NE(s, nullptr);
        std::string text(c.len, 'q');
        EXPECT_EQ(ksutil_fd_printf(s, "%s", text.c_str()), c.written) << c.len;
        ks_fclose(s);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The file size confirms the returned count, so a short write that was reported as
        // complete would be noticed.
        EXPECT_EQ(st.st_size, c.written) << c.len;
        unlink(path.c_str());
    }
    EXPECT_EQ(ksutil_fd_printf(nullptr, "%d", 1), 0);
    rmdir(dir);
}

/* ---- wrappers ---- */

TEST(KsutilLockf, OperationCodes)
{
    char path[] = "/tmp/ksutil_lock_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The order matters, as the rows act on one descriptor: locking again while holding the lock
    // succeeds for the same process, and the third row releases it. Codes other than the three
    // named ones give -1.
    const struct {
        int op, rc;
    } cases[] = {{KSUTIL_LOCK, 0}, {KSUTIL_TRYLOCK, 0}, {KSUTIL_UNLOCK, 0},
                 {3, -1},          {0, -1},             {4, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(ksutil_lockf(fd, c.op), c.rc) << c.op;

    /* Another process cannot take a held lock without waiting, and can after unlock. */
    auto other_tries = [&path] {
        // A lock does not stand in the way of its own holder, so the attempt has to come from
        // another process. The child opens the path anew and reports through its exit status: 0
        // for taken, 1 for refused. A lock it did get ends with it.
        pid_t pid = fork();
        if (pid == 0) {
            int f = open(path, O_RDWR);
            _exit(ksutil_lockf(f, KSUTIL_TRYLOCK) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    ASSERT_EQ(ksutil_lockf(fd, KSUTIL_LOCK), 0);
    EXPECT_EQ(other_tries(), 1);
    ASSERT_EQ(ksutil_lockf(fd, KSUTIL_UNLOCK), 0);
    EXPECT_EQ(other_tries(), 0);
    close(fd);
    unlink(path);
}

TEST(KsutilSetenv, PutsNameAndValue)
{
    EXPECT_EQ(ksutil_setenv("KSUTIL_TEST_VAR", "a=b c"), 0);
    EXPECT_STREQ(getenv("KSUTIL_TEST_VAR"), "a=b c");
    // An empty value keeps the variable defined: getenv must return an empty string here and not
    // null.
    EXPECT_EQ(ksutil_setenv("KSUTIL_TEST_VAR", ""), 0);
    EXPECT_STREQ(getenv("KSUTIL_TEST_VAR"), "");
    // The name may not contain "=", since the environment stores "name=value" and the first such
    // sign ends the name.
    EXPECT_EQ(ksutil_setenv("BAD=NAME", "x"), -1);
    EXPECT_EQ(ksutil_setenv("", "x"), -1);
    EXPECT_EQ(ksutil_setenv(nullptr, "x"), -1);
}

TEST(KsutilTrim, RtrimAndChomp)
{
    const struct {
        // rtrim removes all white space at the end, chomp just line feeds and carriage returns,
        // however many there are: "abc \t\r\n" becomes "abc" with the first and keeps its blank
        // and tab with the second.
        const char *in, *rtrim, *chomp;
    } cases[] = {
        {"abc \t\r\n", "abc", "abc \t"},
        {"a b\n\r\n", "a b", "a b"},
        {" \n", "", " "},
        {"", "", ""},
        {"x", "x", "x"},
    };
    for (const auto &c : cases) {
        // Both functions shorten the text in place, so each gets its own writable copy. For an
        // empty string &a[0] is the address of the terminator, which may be read.
        std::string a = c.in, b = c.in;
        ksutil_rtrim(&a[0]);
        ksutil_chomp(&b[0]);
        // Compared through c_str because the functions cut the text with a terminator, of which
        // the string object's size knows nothing.
        EXPECT_STREQ(a.c_str(), c.rtrim) << c.in;
        EXPECT_STREQ(b.c_str(), c.chomp) << c.in;
    }
    ksutil_rtrim(nullptr);
    ksutil_chomp(nullptr);
}
