/* Tests of scanning-service connections against the stand-in: the handshake and its
 * errors, GET/SET/CLEAR exchanges, bounded reply waits, the broken-connection rule,
 * refused line breaks, socket paths and QUIT. */
#include "scanner/morvex_conn.h"
#include "standin_harness.h"
#include "morvex_conn_holder.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using morvex_test::Conn;
using standin_test::Standin;
using standin_test::TempDir;

namespace {

using Lines = std::vector<std::string>;

// A fresh record is unconnected (fd -1) yet healthy, so healthy does not mean connected. Open
// fills in the pid from the handshake, and close puts fd and pid back to -1 and 0. The log is
// compared whole, so an extra or a missing request also fails the test.
TEST(MorvexConnTest, OpenLearnsThePidAndCloseSendsQuit)
{
    Standin s({"--pid", "4242"});
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_NE(conn.c, nullptr);
    EXPECT_EQ(conn.c->fd, -1);
    EXPECT_FALSE(morvex_is_connected(conn.c));
    EXPECT_TRUE(morvex_is_healthy(conn.c));
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    EXPECT_EQ(conn.c->pid, 4242);
    EXPECT_TRUE(morvex_is_connected(conn.c));
    EXPECT_EQ(morvex_close(conn.c), 0);
    EXPECT_EQ(conn.c->fd, -1);
    EXPECT_EQ(conn.c->pid, 0);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.received(), (Lines{"GET PID", "QUIT"}));
}

TEST(MorvexConnTest, HolderEndsTheRecordItStillOwns)
{
    /* A holder ends a usable connection with QUIT, a broken one silently, and one it
     * has handed on not at all (the new owner frees it, here without QUIT). */
    const struct {
        const char *what;
        bool mark_broken;
        bool hand_on;
        Lines received;
    } cases[] = {
        {"usable", false, false, {"GET PID", "QUIT"}},
        {"broken", true, false, {"GET PID"}},
        {"handed on", false, true, {"GET PID"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Standin s;
        ASSERT_TRUE(s.running());
        // Declared outside the inner block so that a record handed on outlives its holder.
        MorvexConn *taken = nullptr;
        {
            MorvexConnHolder holder;
            ASSERT_NE(holder.get(), nullptr);
            ASSERT_EQ(morvex_open(holder.get(), s.socket_path().c_str(), 5), 0);
            if (c.mark_broken)
                morvex_mark_broken(holder.get());
            if (c.hand_on) {
                taken = holder.release();
                // After release the holder gives null, so its destructor has no record left to
                // end; the test must free the one in taken.
                EXPECT_EQ(holder.get(), nullptr);
            }
        }
        if (taken != nullptr) {
            EXPECT_TRUE(morvex_is_connected(taken));
            morvex_conn_free(&taken);
        }
        EXPECT_EQ(s.stop(), 0);
        EXPECT_EQ(s.received(), c.received);
    }
}

TEST(MorvexConnTest, HandshakeFailuresLeaveTheRecordClosed)
{
    // 304 characters in all. The open must still read the greeting up to its line end, because a
    // leftover tail would be taken for the reply to GET PID and the pid would not come out as 9.
    const std::string long_greeting = "100 " + std::string(300, 'g');
    // The return code tells which step failed: -36 when no greeting comes, -361 when one comes
    // that is not 100 followed by a blank, -37 when GET PID is refused or left unanswered, -38
    // when its 100 reply holds no usable pid. Zero counts as unusable. In the hexadecimal case the
    // KSE field ahead of PID: is passed over and 0x1f gives 1 * 16 + 15 = 31.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *script;
        int rc;
        int pid;
    } cases[] = {
        {"greeting not 100", {"--greeting", "101 busy"}, "", -361, 0},
        {"greeting without blank", {"--greeting", "100"}, "", -361, 0},
        {"no greeting", {"--no-greeting"}, "", -36, 0},
        {"refused PID", {}, "get PID\n  send 500 no\nend\n", -37, 0},
        {"silent PID", {}, "get PID\n  silence\nend\n", -37, 0},
        {"no PID: in reply", {}, "get PID\n  send 100 NOPID\nend\n", -38, 0},
        {"PID: without number", {}, "get PID\n  send 100 PID:x\nend\n", -38, 0},
        {"PID zero", {}, "get PID\n  send 100 PID:0\nend\n", -38, 0},
        {"hexadecimal PID", {}, "get PID\n  send 100 KSE:1 PID:0x1f\nend\n", 0, 31},
        {"greeting longer than kept", {"--greeting", long_greeting.c_str(), "--pid", "9"}, "",
         0, 9},
    };
    for (const auto &t : cases) {
        Standin s(t.args, t.script);
        ASSERT_TRUE(s.running()) << t.what;
        Conn conn;
        // The timeout of one second keeps the two silent cases short, since they end by waiting it
        // out.
        EXPECT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 1), t.rc) << t.what;
        EXPECT_EQ(conn.c->pid, t.pid) << t.what;
        if (t.rc != 0) {
            EXPECT_EQ(conn.c->fd, -1) << t.what;
            EXPECT_EQ(conn.c->stream, nullptr) << t.what;
            EXPECT_EQ(conn.c->broken, 0) << t.what << ": closed, not broken";
        } else {
            EXPECT_TRUE(morvex_is_connected(conn.c)) << t.what;
        }
    }
}

TEST(MorvexConnTest, UnreachableServiceAndSocketPaths)
{
    TempDir dir;
    Conn conn;
    // Cleared first, so that an ENOENT left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(morvex_open(conn.c, (dir.path() + "/nobody").c_str(), 1), -33);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(morvex_open(conn.c, nullptr, 1), -31);
    EXPECT_EQ(morvex_open(nullptr, "/x", 1), -31);
    EXPECT_EQ(morvex_is_running((dir.path() + "/nobody").c_str()), 0);

    /* A stand-in on a path of exactly 107 characters, the most a socket address holds. */
    std::string base = "/tmp/scanner_test_XXXXXX/";
    std::string name(107 - base.size(), 'p');
    Standin s({}, "", name);
    ASSERT_TRUE(s.running());
    ASSERT_EQ(s.socket_path().size(), 107u);
    EXPECT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    morvex_close(conn.c);
    EXPECT_EQ(morvex_is_running(s.socket_path().c_str()), 1);
    /* A longer path is refused, not cut down to the 107 characters that would reach it. */
    std::string longer = s.socket_path() + "-other";
    errno = 0;
    EXPECT_EQ(morvex_open(conn.c, longer.c_str(), 5), -33);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The same code as for a null record: a path that is too long is a bad argument, not a service
    // to wait for, which would end in -1022.
    EXPECT_EQ(morvex_connect_ex(conn.c, longer.c_str(), 0, 1), -2047);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.count("#connect"), 2u) << "only the two opens of the exact path arrived";
}

TEST(MorvexConnTest, GetSetClearExchanges)
{
    Standin s({"--engine", "8.2", "--signatures", "7.11.3.0"},
              "set HEUR_LEVEL *\n  send 500 refused\nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    char buf[128];
    EXPECT_EQ(morvex_getf(conn.c, buf, sizeof buf, "%s %s", "KSE", "VDF"), 0);
    // The reply text comes back without its leading 100 code.
    EXPECT_STREQ(buf, "KSE:8.2 VDF:7.11.3.0");
    EXPECT_EQ(morvex_get(conn.c, "KSE", buf, sizeof buf, 5), 0);
    EXPECT_STREQ(buf, "KSE:8.2");
    /* A refused SET fails alone: the connection stays usable for the next one. */
    EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "HEUR_LEVEL %d", 3), -5);
    EXPECT_TRUE(morvex_is_connected(conn.c));
    // The blanks and the line feed at the end of the formatted text are trimmed, not refused as a
    // line break: the log below shows plain SET HEUR_MACRO 1.
    EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "HEUR_MACRO %d  \n", 1), 0);
    EXPECT_STREQ(buf, "OK");
    EXPECT_EQ(morvex_clearf(conn.c, buf, sizeof buf, "%s", "ALL"), 0);
    /* A request that does not fit the buffer is not sent and breaks the connection. */
    char small[12];
    // The argument text alone has 27 characters and the buffer 12 bytes. This code differs from
    // the -3 of a refused line break, which leaves the connection usable.
    EXPECT_EQ(morvex_setf(conn.c, small, sizeof small, "SCAN_TEMP %s", "/a/long/directory"),
              -2);
    EXPECT_EQ(conn.c->broken, 1);
    EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "X %d", 1), -1);
    EXPECT_EQ(s.stop(), 0);
    // Neither SCAN_TEMP nor X was sent, and there is no QUIT because the connection is broken.
    EXPECT_EQ(s.received(), (Lines{"GET PID", "GET KSE VDF", "GET KSE", "SET HEUR_LEVEL 3",
                                   "SET HEUR_MACRO 1", "CLEAR ALL"}));
}

TEST(MorvexConnTest, LineBreaksNeverReachTheService)
{
    Standin s;
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    char buf[128];
    const char *const bad[] = {"a\nSCAN /etc/passwd", "a\rb", "a\r\nQUIT"};
    for (const char *text : bad) {
        // The formatted calls report a line break as -3, morvex_command as -12. Neither sends a
        // part of the text, so what follows the break cannot be run as a request of its own.
        EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "MATCH_BLACK %s", text), -3) << text;
        EXPECT_EQ(morvex_command(conn.c, "GET", text, buf, sizeof buf, 5), -12) << text;
    }
    // The %c puts a NUL inside the formatted text: 9 bytes are produced, but a string function
    // would see the 2 before it. The check has to go by the formatted length to notice the rest.
    EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "A %c%s", 0, "hidden"), -3);
    EXPECT_TRUE(morvex_is_connected(conn.c)) << "refusing is not a connection failure";
    EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "A %d", 1), 0);

    // Lengths are given apart from the text because a NUL may lie inside it: "a\0.exe" is 6 bytes.
    // Empty text is accepted, a null pointer is refused even with length 0.
    const struct {
        const char *text;
        size_t len;
        int safe;
    } texts[] = {{"file.exe", 8, 1}, {"", 0, 1},           {"a\0.exe", 6, 0},
                 {"a\n.exe", 6, 0},  {"a\r", 2, 0},        {nullptr, 0, 0}};
    for (const auto &t : texts)
        EXPECT_EQ(morvex_line_safe(t.text, t.len), t.safe);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.received(), (Lines{"GET PID", "SET A 1"}));
}

TEST(MorvexConnTest, SilentRepliesTimeOutAndBreakTheConnection)
{
    /* The first GET PID (the handshake) is answered, later ones are not; SETs never. */
    const std::string script = "get PID\n  count 1\n  answer\nend\n"
                               "get PID\n  silence\nend\n"
                               "set *\n  silence\nend\n";
    const struct {
        const char *what;
        int set;
        int rc;
    } cases[] = {{"liveness GET PID", 0, -4}, {"SET", 1, -4}};
    for (const auto &t : cases) {
        Standin s({}, script);
        ASSERT_TRUE(s.running());
        Conn conn;
        ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 1), 0) << t.what;
        // The timeout given to open is kept in the record. The formatted calls take none of their
        // own, so this one bounds their wait below.
        EXPECT_EQ(conn.c->reply_timeout, 1);
        char buf[64];
        int rc = t.set ? morvex_setf(conn.c, buf, sizeof buf, "HEUR_LEVEL %d", 2)
                       : morvex_getf(conn.c, buf, sizeof buf, "PID");
        EXPECT_EQ(rc, t.rc) << t.what;
        EXPECT_EQ(conn.c->broken, 1) << t.what;
        EXPECT_EQ(conn.c->fd, -1) << t.what;
        /* Nothing more is written to it, QUIT included. */
        EXPECT_EQ(morvex_getf(conn.c, buf, sizeof buf, "KSE"), -1);
        EXPECT_EQ(morvex_setf(conn.c, buf, sizeof buf, "A %d", 1), -1);
        EXPECT_EQ(morvex_clearf(conn.c, buf, sizeof buf, "ALL"), -1);
        // morvex_command reports a broken connection as -130, where the formatted calls return -1.
        EXPECT_EQ(morvex_command(conn.c, "GET", "KSE", buf, sizeof buf, 1), -130);
        // Closing a broken record still succeeds.
        EXPECT_EQ(morvex_close(conn.c), 0);
        EXPECT_EQ(s.stop(), 0);
        Lines expect = {"GET PID", t.set ? "SET HEUR_LEVEL 2" : "GET PID"};
        EXPECT_EQ(s.received(), expect) << t.what;
    }
}

TEST(MorvexConnTest, CommandWaitsAreBoundedEvenWithoutATimeout)
{
    Standin s({}, "get KSE\n  silence\nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 1), 0);
    char buf[64];
    // A timeout of 0 does not mean to wait forever: the call comes back with -14, the code for a
    // reply that did not arrive, and the connection is broken like after any other missed reply.
    EXPECT_EQ(morvex_get(conn.c, "KSE", buf, sizeof buf, 0), -14);
    EXPECT_EQ(conn.c->broken, 1);
    EXPECT_EQ(morvex_get(conn.c, "KSE", buf, sizeof buf, 0), -130);
    // The connection is already broken here, yet the missing argument is what gets reported:
    // arguments are checked before the state of the connection. morvex_get has its own code, -11,
    // for this, and morvex_command gives -12.
    EXPECT_EQ(morvex_get(conn.c, nullptr, buf, sizeof buf, 0), -11);
    EXPECT_EQ(morvex_command(conn.c, "GET", nullptr, buf, sizeof buf, 0), -12);
    morvex_conn_shutdown(conn.c);
    // After the shutdown the record counts as not connected (-13) and no longer as broken (-130).
    EXPECT_EQ(morvex_command(conn.c, "GET", "PID", buf, sizeof buf, 0), -13);
}

TEST(MorvexConnTest, ReplyLongerThanTheBufferIsConsumedWhole)
{
    std::string value(400, 'v');
    Standin s({}, "get BIG\n  send 100 BIG:" + value + "\nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    char small[32];
    EXPECT_EQ(morvex_get(conn.c, "BIG", small, sizeof small, 5), 0);
    // morvex_get fills the buffer with reply text alone: 31 characters, "BIG:" and 27 of the 400
    // v's. The formatted call below loses four more to the code "100 ", so 64 - 1 - 4 = 59 remain.
    EXPECT_EQ(std::string(small), ("BIG:" + value).substr(0, sizeof small - 1));
    char buf[64];
    EXPECT_EQ(morvex_getf(conn.c, buf, sizeof buf, "BIG"), 0);
    /* The buffer held the line's first 63 bytes, code included. */
    EXPECT_EQ(std::string(buf), ("BIG:" + value).substr(0, sizeof buf - 1 - 4));
    /* The next reply is read in step. */
    EXPECT_EQ(morvex_get(conn.c, "PID", buf, sizeof buf, 5), 0);
    // Had the rest of either long line been left unread, it would have been returned here in place
    // of the pid.
    EXPECT_EQ(std::string(buf), "PID:" + std::to_string(s.pid()));
}

TEST(MorvexConnTest, RawRequestsBreakOnEveryFailure)
{
    Standin s;
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    char buf[64];
    EXPECT_EQ(morvex_rawf(conn.c, buf, sizeof buf, "GET %s", "KSE"), 0);
    EXPECT_STREQ(buf, "KSE:8.3.64.2");
    // A refusal gives -5 as it does for morvex_setf, but there the connection stays usable, while
    // a raw request breaks it.
    EXPECT_EQ(morvex_rawf(conn.c, buf, sizeof buf, "NOSUCH"), -5);
    EXPECT_EQ(conn.c->broken, 1);
    EXPECT_EQ(morvex_mark_broken(nullptr), -1);
    /* Reopening brings the record back. */
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    EXPECT_TRUE(morvex_is_connected(conn.c));
}

TEST(MorvexConnTest, ConnectExWaitsForTheServiceAndTimesOut)
{
    TempDir dir;
    Conn conn;
    // No socket exists at this path, so the call gives up with -1022 once its one second is over.
    EXPECT_EQ(morvex_connect_ex(conn.c, (dir.path() + "/none").c_str(), 0, 1), -1022);
    EXPECT_EQ(morvex_connect_ex(nullptr, "/x", 0, 1), -2047);
    Standin s({"--pid", "55"});
    ASSERT_TRUE(s.running());
    EXPECT_EQ(morvex_connect_ex(conn.c, s.socket_path().c_str(), 0, 5), 0);
    EXPECT_EQ(conn.c->pid, 55);
    /* A second connect closes the first one with QUIT. */
    EXPECT_EQ(morvex_connect_ex(conn.c, s.socket_path().c_str(), 0, 5), 0);
    morvex_close(conn.c);
    EXPECT_EQ(s.stop(), 0);
    /* The service serves each connection on its own: lines of the two connections can be
     * recorded in either order, except the first, answered before the second connect. */
    Lines got = s.received();
    // Must stop the test here, because front() on an empty vector is undefined.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "GET PID");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Lines{"GET PID", "GET PID", "QUIT", "QUIT"}));
}

TEST(MorvexConnTest, OpenOverTcp)
{
    int port = 0;
    int lfd = loopback::listen_tcp(&port, 1);
    ASSERT_GE(lfd, 0) << strerror(errno);
    std::string got;
    // The service side needs its own thread, since the open below blocks until both the greeting
    // and the PID reply have come.
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        const char greeting[] = "100 hello\n";
        const char reply[] = "100 PID:321\n";
        // The size less one leaves out the string's terminating NUL, which is not part of the
        // line.
        if (write(fd, greeting, sizeof greeting - 1) > 0) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n')
                got += c;
            // Recorded in the received text so that a failed write shows up in the comparison made
            // by the main thread.
            if (write(fd, reply, sizeof reply - 1) < 0)
                got += "<write failed>";
        }
        close(fd);
    });
    Conn conn;
    EXPECT_EQ(morvex_open_tcp(conn.c, "127.0.0.1", port, 5), 0);
    // Joined before got is read, because the server thread writes to it without a lock.
    server.join();
    close(lfd);
    EXPECT_EQ(conn.c->pid, 321);
    EXPECT_EQ(got, "GET PID");
    EXPECT_EQ(morvex_open_tcp(nullptr, "127.0.0.1", port, 5), -39);
    EXPECT_EQ(morvex_open_tcp(conn.c, "127.0.0.1", 0, 5), -41);
}

/* A reply need not arrive in one segment: it is read whole however it is split. Bytes
 * that wait before a request is sent answer no request of ours: the connection is out
 * of step, the request is refused without being sent and the connection is broken. */
TEST(MorvexConnTest, RepliesAreReadWhateverTheSegments)
{
    int port = 0;
    int lfd = loopback::listen_tcp(&port, 1);
    ASSERT_GE(lfd, 0) << strerror(errno);
    Lines got;
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            return;
        auto request = [&] {
            std::string line;
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n')
                line += c;
            // An empty line means the client closed without sending more, which is not a request
            // and is left out of the log.
            if (!line.empty())
                got.push_back(line);
        };
        auto put = [&](const std::string &bytes) {
            // Without MSG_NOSIGNAL, sending to a client that has already closed would raise
            // SIGPIPE and end the whole test program.
            if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
                got.push_back("<send failed>");
        };
        put("100 hello\n");
        request();
        put("100 PID:55\n");
        request();
        // Together the pieces make "100 first" and its line feed. The cuts fall inside the code as
        // well as inside the text, so neither may be expected in one read.
        for (const char *piece : {"1", "00 ", "fi", "r", "st", "\n"})
            put(piece);
        request();
        /* A second reply nobody asked for comes with the answer. */
        put("100 second\n100 stray\n");
        // Waits for the client to close, so the connection is still open from this side when C is
        // tried. If C were sent after all, it would be recorded here and fail the comparison.
        request();
        close(fd);
    });
    Conn conn;
    EXPECT_EQ(morvex_open_tcp(conn.c, "127.0.0.1", port, 5), 0);
    EXPECT_EQ(conn.c->pid, 55);
    char out[64];
    EXPECT_EQ(morvex_get(conn.c, "A", out, sizeof out, 5), 0);
    EXPECT_STREQ(out, "first");
    EXPECT_EQ(morvex_get(conn.c, "B", out, sizeof out, 5), 0);
    EXPECT_STREQ(out, "second");
    /* "100 stray" would pass for the answer to C. */
    EXPECT_EQ(morvex_get(conn.c, "C", out, sizeof out, 5), -14);
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(morvex_is_healthy(conn.c));
    server.join();
    close(lfd);
    EXPECT_EQ(got, (Lines{"GET PID", "GET A", "GET B"}));
}

TEST(MorvexConnTest, DeprecatedNamePrintsAWarning)
{
    Standin s;
    ASSERT_TRUE(s.running());
    testing::internal::CaptureStdout();
    int running = scan_running(s.socket_path().c_str());
    // The capture ends before the checks, so that their own failure messages are printed normally.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(running, 1);
    EXPECT_EQ(out, "warning scan_running DEPRECATED, use morvex_is_running()\n");
}

} // namespace
