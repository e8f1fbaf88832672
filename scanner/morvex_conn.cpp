/* Connections to the scanning service: open with greeting and PID handshake, the
 * GET/SET/CLEAR exchanges, QUIT, and the rule that a failed connection stays silent. */
#include "scanner/morvex_conn.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "scanner/morvex_io.h"
#include "support/ksutil.h"

/* Longest greeting kept; a longer greeting line is still read whole. */
static const size_t GREETING_SIZE = 64;
/* Size of the PID reply buffer of the handshake. */
static const size_t PID_REPLY_SIZE = 256;

/* ---- shared helpers of the client library ---- */

int morvex_io_send(int fd, const char *a, size_t a_len, const char *b, size_t b_len)
{
    // Both pieces go out through one gathered send, so a caller can add the closing newline
    // without first copying the text into a larger buffer.
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char *>(a);
    iov[0].iov_len = a_len;
    iov[1].iov_base = const_cast<char *>(b);
    iov[1].iov_len = b_len;
    struct iovec *v = iov;
    int count = b_len > 0 ? 2 : 1;
    while (count > 0) {
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = v;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; without it SIGPIPE could
        // end the whole process. A send that outlasts SO_SNDTIMEO also comes back as an error and
        // ends in -1.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        size_t done = static_cast<size_t>(n);
        // A stream socket may take only part of the data. With pieces of 10 and 1 bytes, a send of
        // 4 leaves the first piece at offset 4 with 6 bytes to go; a send of 10 drops it and moves
        // on to the second.
        while (count > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            v++;
            count--;
        }
        if (count > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return 0;
}

// The first value of at least 1 wins: the caller's timeout, then the record's, then the default.
// The result is therefore at least 1, which matters because a socket send time-out of 0 means no
// limit.
int morvex_io_wait_seconds(const MorvexConn *conn, int timeout)
{
    if (timeout >= 1)
        return timeout;
    if (conn != nullptr && conn->reply_timeout >= 1)
        return conn->reply_timeout;
    return MORVEX_REPLY_TIMEOUT_DEFAULT;
}

int morvex_io_is_open(const MorvexConn *conn)
{
    return conn != nullptr && conn->fd != -1 && conn->stream != nullptr;
}

static double monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void morvex_io_answered(MorvexConn *conn)
{
    if (conn != nullptr)
        conn->answered_at = monotonic_seconds();
}

// Guards the pairing of requests and replies. The protocol carries no request numbers, so a
// leftover line would be taken as the answer to the next request, and each later answer would be
// off by one.
int morvex_io_out_of_step(const MorvexConn *conn)
{
    if (conn == nullptr || conn->fd == -1)
        return 0;
    // Pushed-back bytes have already left the socket, so poll cannot see them and they need a test
    // of their own.
    if (conn->stream != nullptr && conn->stream->pushback_len > 0)
        return 1;
    /* Readable now means bytes, the end of the data or an error: none is a reply that
     * the coming request may take for its own. */
    struct pollfd p = {conn->fd, POLLIN, 0};
    // A time-out of 0 makes this a look, not a wait. Hang-up and error are reported by poll even
    // though only POLLIN is asked for, so a connection the service has closed counts as out of
    // step too.
    return poll(&p, 1, 0) > 0 ? 1 : 0;
}

char *morvex_io_read_reply(MorvexConn *conn, char *buffer, size_t size, int seconds,
                           ksutil_overflow_fn overflow)
{
    if (seconds < 1)
        seconds = 1;
    // The end is fixed once as a point in time, so a service that sends its line in small bits
    // cannot extend the wait. The cast comes before the multiplication so that a large number of
    // seconds does not overflow int.
    int64_t until = ksutil_monotonic_ms() + int64_t(seconds) * 1000;
    if (conn->deadline_ms > 0 && conn->deadline_ms < until)
        until = conn->deadline_ms;
    return ksutil_read_long_line_until(conn->stream, buffer, size, until, overflow,
                                       KSUTIL_LINE_WHOLE);
}

/* seconds, cut to what is left (rounded up, at least 1) before the record's deadline. */
static int within_deadline(const MorvexConn *conn, int seconds)
{
    if (conn->deadline_ms <= 0)
        return seconds;
    // Adding 999 rounds up: 1500 ms left gives 2 seconds and 1 ms gives 1. A deadline already
    // passed also gives 1, because 0 would switch the socket time-out off.
    int64_t left = (conn->deadline_ms - ksutil_monotonic_ms() + 999) / 1000;
    if (left < 1)
        left = 1;
    return left < seconds ? static_cast<int>(left) : seconds;
}

/* Bounds connect and every send on fd: a service that neither accepts nor reads cannot
 * hold the caller. A blocking read of a reply returns after at most a second without
 * data, so that a request waiting on the service by reading (rather than polling first)
 * still looks at its client and deadline each second; every other read on fd happens
 * only once data is there. */
static void set_io_timeouts(int fd, int seconds)
{
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    // This has to be set before connect, since on Linux the send time-out also limits a blocking
    // connect.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    tv.tv_sec = MORVEX_RECEIVE_SLICE_SECONDS;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* ---- the record ---- */

MorvexConn *morvex_conn_new(void)
{
    MorvexConn *conn = static_cast<MorvexConn *>(calloc(1, sizeof(MorvexConn)));
    if (conn == nullptr)
        return nullptr;
    // calloc leaves fd at 0, which is a valid descriptor, so closed has to be set explicitly. The
    // zeros suit the other fields: no stream, no pid, not broken, no deadline.
    conn->fd = -1;
    conn->reply_timeout = MORVEX_REPLY_TIMEOUT_DEFAULT;
    return conn;
}

void morvex_conn_shutdown(MorvexConn *conn)
{
    if (conn == nullptr)
        return;
    // shutdown acts on the socket itself, so the peer sees the end even if another process still
    // holds a copy of the descriptor; close alone would only drop this one.
    if (conn->fd != -1)
        shutdown(conn->fd, SHUT_RDWR);
    if (conn->stream != nullptr) {
        /* The stream owns the descriptor. */
        ks_fclose(conn->stream);
    } else if (conn->fd != -1) {
        // Reached when the connection failed before a stream was made. With a stream, ks_fclose
        // has closed fd already, and a second close could hit a descriptor that another thread has
        // just been given.
        close(conn->fd);
    }
    conn->fd = -1;
    conn->stream = nullptr;
    conn->pid = 0;
    conn->broken = 0;
    conn->answered_at = 0;
}

void morvex_conn_free(MorvexConn **conn)
{
    if (conn == nullptr || *conn == nullptr)
        return;
    // No QUIT is sent on this path; a caller that wants to take leave of the service calls
    // morvex_close first.
    morvex_conn_shutdown(*conn);
    free(*conn);
    *conn = nullptr;
}

int morvex_mark_broken(MorvexConn *conn)
{
    if (conn == nullptr)
        return -1;
    if (!conn->broken)
        morvex_conn_shutdown(conn);
    // The flag is set after the shutdown because morvex_conn_shutdown clears it. A broken record
    // is therefore closed as well, and stays broken until a shutdown or a new open resets it.
    conn->broken = 1;
    return 0;
}

// False during the handshake, as pid is set only at its end. The formatted requests insist on this
// state, while morvex_command needs just an open stream.
int morvex_is_connected(const MorvexConn *conn)
{
    return morvex_io_is_open(conn) && conn->pid != 0 && !conn->broken;
}

int morvex_is_healthy(const MorvexConn *conn)
{
    return conn != nullptr && !conn->broken;
}

int morvex_answered_within(const MorvexConn *conn, int ms)
{
    if (!morvex_is_connected(conn) || conn->answered_at <= 0)
        return 0;
    // Both times come from the monotonic clock, so setting the wall clock has no effect. An answer
    // 0.3 s old passes for ms 500 (300 < 500) and fails for ms 300.
    double age = monotonic_seconds() - conn->answered_at;
    return age >= 0 && age * 1000.0 < ms;
}

void morvex_set_deadline(MorvexConn *conn, int64_t until_ms)
{
    if (conn != nullptr)
        conn->deadline_ms = until_ms > 0 ? until_ms : 0;
}

void morvex_set_reply_timeout(MorvexConn *conn, int seconds)
{
    if (conn != nullptr)
        conn->reply_timeout = seconds >= 1 ? seconds : MORVEX_REPLY_TIMEOUT_DEFAULT;
}

int morvex_line_safe(const char *text, size_t length)
{
    if (text == nullptr)
        return 0;
    for (size_t i = 0; i < length; i++) {
        // The length is explicit so that a NUL inside the text is found too; a check that stopped
        // at the first NUL would miss whatever follows it.
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0')
            return 0;
    }
    return 1;
}

/* ---- opening ---- */

int morvex_handshake(MorvexConn *conn, int timeout)
{
    if (conn == nullptr)
        return -34;
    int wait = morvex_io_wait_seconds(conn, timeout);
    // morvex_connect_ex arrives with the stream already made, the other openers with only fd set.
    // A second stream on the same descriptor would lead to two owners closing it.
    if (conn->stream == nullptr) {
        conn->stream = ks_fdopen(conn->fd, "w+");
        if (conn->stream == nullptr) {
            morvex_conn_shutdown(conn);
            return -35;
        }
    }
    /* The whole line is consumed even when it is longer than what is kept, so that the
     * PID reply is not mistaken for the rest of the greeting. */
    char greeting[GREETING_SIZE];
    if (morvex_io_read_reply(conn, greeting, sizeof greeting, wait, nullptr) == nullptr) {
        morvex_conn_shutdown(conn);
        return -36;
    }
    if (strncmp(greeting, "100 ", 4) != 0) {
        morvex_conn_shutdown(conn);
        return -361;
    }
    char reply[PID_REPLY_SIZE];
    // Uses morvex_command because morvex_getf would refuse a connection whose pid is still 0. A
    // failure in there may mark the record broken; the shutdown that follows clears the flag,
    // leaving it merely closed.
    if (morvex_command(conn, "GET", "PID", reply, sizeof reply, wait) != 0) {
        morvex_conn_shutdown(conn);
        return -37;
    }
    const char *p = strstr(reply, "PID:");
    if (p == nullptr) {
        morvex_conn_shutdown(conn);
        return -38;
    }
    p += 4;
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts decimal, 0x and leading-zero octal numbers, and strtol skips blanks, so "PID:
    // 4711" gives 4711. The upper limit in the next test keeps the cast to int from changing the
    // value.
    long pid = strtol(p, &end, 0);
    /* A pid of 0 would leave the connection unusable, so it counts as unreadable. */
    if (end == p || errno != 0 || pid <= 0 || pid > 0x7fffffffL) {
        morvex_conn_shutdown(conn);
        return -38;
    }
    conn->pid = static_cast<int>(pid);
    return 0;
}

int morvex_open(MorvexConn *conn, const char *socket_path, int timeout)
{
    if (conn == nullptr || socket_path == nullptr)
        return -31;
    // Drops any earlier connection without QUIT and clears the broken flag, which is what lets a
    // failed record be opened again.
    morvex_conn_shutdown(conn);
    if (timeout >= 1)
        conn->reply_timeout = timeout;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(socket_path);
    /* A path cut to fit could name another socket: refuse it instead. */
    if (len == 0 || len >= sizeof addr.sun_path) {
        errno = len == 0 ? ENOENT : ENAMETOOLONG;
        return -33;
    }
    // The terminating NUL is not copied: the memset has supplied it, and the length check has kept
    // at least one byte free for it.
    memcpy(addr.sun_path, socket_path, len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -32;
    set_io_timeouts(fd, within_deadline(conn, morvex_io_wait_seconds(conn, timeout)));
    if (ksutil_connect_retry(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr, 0,
                             nullptr, nullptr) != 0) {
        // close may overwrite errno, and the caller needs the reason why connect failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -33;
    }
    // The descriptor enters the record only once connected. Until then this function closes it
    // itself, and from here on morvex_conn_shutdown does.
    conn->fd = fd;
    return morvex_handshake(conn, timeout);
}

int morvex_open_tcp(MorvexConn *conn, const char *host, int port, int timeout)
{
    if (conn == nullptr)
        return -39;
    morvex_conn_shutdown(conn);
    if (timeout >= 1)
        conn->reply_timeout = timeout;
    char own[256];
    if (host == nullptr || host[0] == '\0') {
        if (gethostname(own, sizeof own) != 0)
            return -40;
        // gethostname need not terminate a name that it had to cut.
        own[sizeof own - 1] = '\0';
        host = own;
    }
    if (port < 1 || port > 65535)
        return -41;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr)
        return -41;
    // Only the first resolved address is tried; a host with several gets no second attempt at
    // another one.
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(list);
        return -42;
    }
    set_io_timeouts(fd, within_deadline(conn, morvex_io_wait_seconds(conn, timeout)));
    int rc = ksutil_connect_retry(fd, list->ai_addr, list->ai_addrlen, 0, nullptr, nullptr);
    // The list must outlive the connect, because ai_addr points into it.
    freeaddrinfo(list);
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -43;
    }
    conn->fd = fd;
    return morvex_handshake(conn, timeout);
}

/* ---- requests ---- */

int morvex_command(MorvexConn *conn, const char *command, const char *argument, char *out,
                   size_t out_size, int timeout)
{
    if (conn == nullptr || command == nullptr || argument == nullptr || out == nullptr ||
        out_size == 0)
        return -12;
    if (!morvex_line_safe(command, strlen(command)) ||
        !morvex_line_safe(argument, strlen(argument)))
        return -12;
    out[0] = '\0';
    // Tested before the open check because a broken record is also closed: this order reports -130
    // for a failed connection and keeps -13 for one that was never opened or was shut down
    // normally.
    if (conn->broken)
        return -130;
    if (!morvex_io_is_open(conn))
        return -13;
    if (morvex_io_out_of_step(conn)) {
        morvex_mark_broken(conn);
        return -14;
    }
    size_t clen = strlen(command);
    size_t alen = strlen(argument);
    // Two extra bytes hold the blank and the newline: "GET" and "PID" make the 8 bytes "GET
    // PID\n". There is no NUL, so the line is sent by length.
    char *line = static_cast<char *>(malloc(clen + alen + 2));
    if (line == nullptr) {
        morvex_mark_broken(conn);
        return -130;
    }
    memcpy(line, command, clen);
    line[clen] = ' ';
    memcpy(line + clen + 1, argument, alen);
    line[clen + 1 + alen] = '\n';
    int sent = morvex_io_send(conn->fd, line, clen + alen + 2, nullptr, 0);
    free(line);
    if (sent != 0) {
        morvex_mark_broken(conn);
        return -130;
    }
    // The reply buffer is larger than out so that the four bytes of "100 " do not use up room
    // meant for the text; the snprintf below does the final cut to out_size - 1.
    size_t size = out_size + 9;
    char *reply = static_cast<char *>(malloc(size));
    if (reply == nullptr) {
        morvex_mark_broken(conn);
        return -130;
    }
    if (morvex_io_read_reply(conn, reply, size, morvex_io_wait_seconds(conn, timeout),
                             nullptr) == nullptr) {
        free(reply);
        morvex_mark_broken(conn);
        return -14;
    }
    // Stamped before the code is looked at: a refusal is also proof that the service is alive.
    morvex_io_answered(conn);
    ksutil_rtrim(reply);
    if (strncmp(reply, "100 ", 4) != 0) {
        free(reply);
        // The connection is kept here. The refusal was read as a whole line, so the next request
        // still meets its own reply.
        return -15;
    }
    snprintf(out, out_size, "%s", reply + 4);
    free(reply);
    return 0;
}

int morvex_get(MorvexConn *conn, const char *keys, char *out, size_t out_size, int timeout)
{
    if (conn == nullptr || keys == nullptr || out == nullptr || out_size == 0)
        return -11;
    return morvex_command(conn, "GET", keys, out, out_size, timeout);
}

/* Formats word (may be NULL), a blank and the text into buffer, sends it with "\n"
 * and reads the reply into buffer. Codes as morvex_request; breaks nothing itself. */
static int exchange(MorvexConn *conn, const char *word, char *buffer, size_t size,
                    const char *format, va_list args)
{
    size_t used = 0;
    if (word != nullptr) {
        int n = snprintf(buffer, size, "%s ", word);
        // snprintf returns the length it wanted, so n >= size means the text was cut. With size 8,
        // "CLEAR " takes 6 and leaves 2 bytes, room for one character and the NUL.
        if (n < 0 || static_cast<size_t>(n) >= size)
            return -2;
        used = static_cast<size_t>(n);
    }
    int n = vsnprintf(buffer + used, size - used, format, args);
    if (n < 0 || static_cast<size_t>(n) >= size - used)
        return -2;
    /* A NUL inside the text would hide the rest of it; CR or LF would start another
     * request. Trailing line ends are cut like any trailing white space. */
    if (strlen(buffer) != used + static_cast<size_t>(n))
        return -3;
    ksutil_rtrim(buffer);
    size_t len = strlen(buffer);
    if (!morvex_line_safe(buffer, len))
        return -3;
    // The check runs before the send, so a stale reply stops the request from going out. From here
    // on buffer is reused for the reply and the request text is lost.
    if (morvex_io_out_of_step(conn) || morvex_io_send(conn->fd, buffer, len, "\n", 1) != 0)
        return -4;
    if (morvex_io_read_reply(conn, buffer, size, morvex_io_wait_seconds(conn, 0), nullptr) ==
        nullptr)
        return -4;
    morvex_io_answered(conn);
    ksutil_rtrim(buffer);
    char *end = nullptr;
    long code = strtol(buffer, &end, 0);
    // The number has to stand alone: "100" and "100 text" pass, "100x" fails on the character
    // after it, and "1000" fails on its value.
    if (end == buffer || code != 100 || (*end != '\0' && !isspace(static_cast<unsigned char>(*end))))
        return -5;
    while (*end != '\0' && isspace(static_cast<unsigned char>(*end)))
        end++;
    // The text moves to the front within the same buffer, so the ranges may overlap and memcpy
    // would not do; the extra byte carries the NUL. "100 PID: 7" becomes "PID: 7".
    memmove(buffer, end, strlen(end) + 1);
    return 0;
}

int morvex_request(int kind, MorvexConn *conn, char *buffer, size_t buffer_size,
                   const char *format, va_list args)
{
    // Indexed directly by kind, so the order must match the MORVEX_REQ_ values; slot 0 only fills
    // the gap below MORVEX_REQ_GET.
    static const char *const words[] = {nullptr, "GET", "SET", "CLEAR"};
    if (kind < MORVEX_REQ_GET || kind > MORVEX_REQ_CLEAR || conn == nullptr ||
        buffer == nullptr || buffer_size == 0 || format == nullptr)
        return -1;
    if (!morvex_is_connected(conn))
        return -1;
    return exchange(conn, words[kind], buffer, buffer_size, format, args);
}

/* The broken-connection rule of the formatted requests: -1, -2 and -4 break it. */
static int request_rule(MorvexConn *conn, int rc)
{
    // After -3 nothing was sent and after -5 a whole reply was read, so both leave requests and
    // replies paired. A -1 on a record that is merely closed marks it broken too.
    if (conn != nullptr && (rc == -1 || rc == -2 || rc == -4))
        morvex_mark_broken(conn);
    return rc;
}

// buffer serves for the request and then for the reply, so no argument of the format may point
// into it, and its former content is gone even when the call fails.
int morvex_getf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = morvex_request(MORVEX_REQ_GET, conn, buffer, size, format, args);
    va_end(args);
    return request_rule(conn, rc);
}

int morvex_setf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = morvex_request(MORVEX_REQ_SET, conn, buffer, size, format, args);
    va_end(args);
    return request_rule(conn, rc);
}

int morvex_clearf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = morvex_request(MORVEX_REQ_CLEAR, conn, buffer, size, format, args);
    va_end(args);
    return request_rule(conn, rc);
}

int morvex_rawf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
{
    int rc;
    if (conn == nullptr || buffer == nullptr || size == 0 || format == nullptr ||
        !morvex_is_connected(conn)) {
        rc = -1;
    } else {
        va_list args;
        va_start(args, format);
        rc = exchange(conn, nullptr, buffer, size, format, args);
        va_end(args);
    }
    // Stricter than request_rule: a refused text (-3) or a reply code other than 100 (-5) ends the
    // connection here as well.
    if (rc != 0 && conn != nullptr)
        morvex_mark_broken(conn);
    return rc;
}

int morvex_close(MorvexConn *conn)
{
    if (conn == nullptr)
        return 0;
    // The result of the send is ignored since the connection is shut down either way, and no reply
    // to QUIT is awaited.
    if (morvex_io_is_open(conn) && !conn->broken)
        morvex_io_send(conn->fd, "QUIT\n", 5, nullptr, 0);
    morvex_conn_shutdown(conn);
    return 0;
}

/* ---- one-shot connect with retries ---- */

int morvex_connect_ex(MorvexConn *conn, const char *host_or_path, int port, int timeout)
{
    if (conn == nullptr || host_or_path == nullptr)
        return -2047;
    if (morvex_is_connected(conn))
        morvex_close(conn);
    else
        morvex_conn_shutdown(conn);
    if (timeout < 1)
        timeout = 1;
    conn->reply_timeout = timeout;

    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    memset(&addr, 0, sizeof addr);
    if (port > 0) {
        if (port > 65535)
            return -2046;
        char service[16];
        snprintf(service, sizeof service, "%d", port);
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *list = nullptr;
        if (getaddrinfo(host_or_path, service, &hints, &list) != 0 || list == nullptr)
            return -2046;
        // The address is copied out so that the list can be freed now; the name is resolved once,
        // and each round of the loop reuses the copy.
        memcpy(&addr, list->ai_addr, list->ai_addrlen);
        addr_len = list->ai_addrlen;
        freeaddrinfo(list);
    } else {
        struct sockaddr_un *un = reinterpret_cast<struct sockaddr_un *>(&addr);
        size_t len = strlen(host_or_path);
        if (len == 0 || len >= sizeof un->sun_path) {
            errno = len == 0 ? ENOENT : ENAMETOOLONG;
            return -2047;
        }
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, host_or_path, len);
        addr_len = sizeof(struct sockaddr_un);
    }

    const double deadline = monotonic_seconds() + timeout;
    /* Ten short pauses for a service that is starting, then one-second pauses; the
     * round count bounds the loop even when the clock stands still. */
    const int max_rounds = 10 + timeout + 1;
    for (int round = 0;; round++) {
        // Each round takes a fresh socket, as the state of one whose connect failed is not defined
        // portably.
        int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -2045;
        set_io_timeouts(fd, timeout);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), addr_len) == 0 ||
            errno == EISCONN) {
            conn->fd = fd;
            conn->stream = ks_fdopen(fd, "w+");
            if (conn->stream == nullptr) {
                morvex_conn_shutdown(conn);
                return -2043;
            }
            // Retries cover the connect alone. Once the service has accepted, a failed greeting or
            // PID step ends the call at once.
            return morvex_handshake(conn, timeout) == 0 ? 0 : -2042;
        }
        int err = errno;
        close(fd);
        // These errors may pass: the socket file is not there yet, nobody is listening yet, or the
        // attempt timed out or was interrupted. Others, such as a lack of permission, would not
        // improve by waiting.
        if (err != ENOENT && err != ETIMEDOUT && err != ECONNREFUSED && err != EINTR) {
            errno = err;
            return -2044;
        }
        if (round + 1 >= max_rounds) {
            errno = err;
            return -1023;
        }
        // With timeout 3 and connects refused at once, ten pauses of 0.1 s use the first second
        // and two of 1 s the rest.
        double pause = round < 10 ? 0.1 : 1.0;
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
            errno = err;
            return -1022;
        }
        // The last pause is cut to the time left, so one more attempt is made close to the
        // deadline instead of sleeping past it.
        if (pause > left)
            pause = left;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(pause);
        ts.tv_nsec = static_cast<long>((pause - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}

int morvex_is_running(const char *socket_path)
{
    // The holder's destructor sends QUIT if the open succeeded and frees the record on both
    // outcomes, after the result has been worked out.
    MorvexConnHolder conn;
    return conn.get() != nullptr && morvex_open(conn.get(), socket_path, 10) == 0;
}

int scan_running(const char *socket_path)
{
    // Written on every call and to standard output, so it mixes with whatever the calling program
    // prints there.
    fputs("warning scan_running DEPRECATED, use morvex_is_running()\n", stdout);
    fflush(stdout);
    return morvex_is_running(socket_path);
}
