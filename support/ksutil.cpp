/* Socket connects with retries, timed line reads, formatted descriptor writes and small wrappers. */
#include "support/ksutil.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

/* ---- sockets ---- */

static int default_wait(void *, int, int)
{
    sleep(1);
    return 0;
}

int ksutil_connect_retry(int fd, const struct sockaddr *address, socklen_t length, int tries,
                         ksutil_wait_fn wait, void *cookie)
{
    if (tries <= 0)
        tries = 60;
    if (wait == nullptr)
        wait = default_wait;
    for (int attempt = 1;; attempt++) {
        if (connect(fd, address, length) == 0)
            return 0;
        int err = errno;
        if (err == EISCONN)
            return 0;
        if (err != EINTR && err != EALREADY && err != EADDRINUSE)
            return -1;
        int left = tries - attempt;
        int stop = wait(cookie, err, left);
        errno = err;
        if (stop != 0 || left <= 0)
            return -1;
    }
}

/* ---- reading lines ---- */

/* Lets the signals the daemon uses for shutdown and alarms interrupt blocking reads
 * (what siginterrupt does). Only clears SA_RESTART when it is set, so repeated calls
 * never write the actions again and cannot undo a handler another thread installs. */
static void make_signals_interrupt()
{
    static std::mutex lock;
    static const int signals[] = {SIGHUP, SIGTERM, SIGALRM};
    int saved = errno;
    std::lock_guard<std::mutex> guard(lock);
    for (int sig : signals) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && (sa.sa_flags & SA_RESTART) != 0) {
            sa.sa_flags &= ~SA_RESTART;
            sigaction(sig, &sa, nullptr);
        }
    }
    errno = saved;
}

/* Takes one byte, from the stream's pushback first so that line reads mixed with
 * ks_fgets lose nothing. 1 when a byte was taken, 0 at the end of the data, -1 on a
 * read error. */
static int take_byte(ks_stream *stream, unsigned char *byte)
{
    if (stream->pushback_len > 0 && stream->pushback != nullptr) {
        *byte = stream->pushback[0];
        stream->pushback_len--;
        if (stream->pushback_len > 0)
            memmove(stream->pushback, stream->pushback + 1, stream->pushback_len);
        return 1;
    }
    ssize_t n = read(stream->fd, byte, 1);
    if (n == 0)
        stream->flags |= KS_STREAM_EOF;
    return n < 0 ? -1 : int(n);
}

enum read_status { RS_LINE, RS_FULL, RS_EOF, RS_TIMEOUT, RS_ERROR };

/* Milliseconds from now until deadline_ms (monotonic), at most INT_MAX; 0 once it passed. */
static int ms_until(int64_t deadline_ms)
{
    int64_t left = deadline_ms - ksutil_monotonic_ms();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

/* Reads bytes into buffer until a line feed (stored), room bytes, the end of the data,
 * an error or, with deadline_ms above 0, a wait for a byte past the monotonic time
 * deadline_ms: the bound is on all the bytes together, so a peer that paces its bytes
 * cannot stretch it. Does not terminate the buffer; *got receives the bytes stored. */
static read_status read_bytes(ks_stream *stream, char *buffer, size_t room, int64_t deadline_ms,
                              size_t *got)
{
    size_t n = 0;
    read_status status = RS_FULL;
    while (n < room) {
        if (deadline_ms > 0 && stream->pushback_len == 0) {
            /* Once the time is up, bytes already there are still taken: only waiting
             * for more ends. */
            struct pollfd p = {stream->fd, POLLIN, 0};
            if (poll(&p, 1, ms_until(deadline_ms)) <= 0) {
                status = RS_TIMEOUT;
                break;
            }
            /* A hang-up or error without input makes the read below report the end of
             * the data or the error itself. */
        }
        unsigned char byte;
        int r = take_byte(stream, &byte);
        if (r < 0) {
            status = RS_ERROR;
            break;
        }
        if (r == 0) {
            status = RS_EOF;
            break;
        }
        buffer[n++] = char(byte);
        if (byte == '\n') {
            status = RS_LINE;
            break;
        }
    }
    *got = n;
    return status;
}

/* The monotonic time seconds from now, in milliseconds; 0 (no bound) below 1 second. */
static int64_t deadline_of(int seconds)
{
    if (seconds < 1)
        return 0;
    return ksutil_monotonic_ms() + static_cast<int64_t>(seconds) * 1000;
}

char *ksutil_read_line(ks_stream *stream, char *buffer, size_t size, size_t start)
{
    if (stream == nullptr || buffer == nullptr || size <= start)
        return nullptr;
    make_signals_interrupt();
    size_t got = 0;
    read_status status = read_bytes(stream, buffer + start, size - 1 - start, 0, &got);
    buffer[start + got] = '\0';
    if (status == RS_ERROR || got == 0)
        return nullptr;
    return buffer + start;
}

char *ksutil_read_line_timeout_ex(ks_stream *stream, char *buffer, size_t size, int seconds,
                                  int *timed_out)
{
    if (timed_out != nullptr)
        *timed_out = 0;
    if (buffer == nullptr || size == 0)
        return nullptr;
    buffer[0] = '\0';
    if (stream == nullptr)
        return nullptr;
    if (seconds < 1)
        return ksutil_read_line(stream, buffer, size, 0);
    make_signals_interrupt();
    size_t got = 0;
    read_status status = read_bytes(stream, buffer, size - 1, deadline_of(seconds), &got);
    buffer[got] = '\0';
    if (status == RS_TIMEOUT) {
        if (timed_out != nullptr)
            *timed_out = 1;
        return nullptr;
    }
    if (status == RS_ERROR || got == 0)
        return nullptr;
    return buffer;
}

char *ksutil_read_line_timeout(ks_stream *stream, char *buffer, size_t size, int seconds)
{
    return ksutil_read_line_timeout_ex(stream, buffer, size, seconds, nullptr);
}

/* Hands the whole line over as ksutil_read_long_line does: copied when it fits, else to
 * overflow or cut to size-1 bytes. */
static void deliver_line(const char *line, size_t len, char *buffer, size_t size,
                         ksutil_overflow_fn overflow)
{
    if (len + 2 < size) {
        memcpy(buffer, line, len + 1);
    } else if (overflow == nullptr || overflow(line, len, buffer, size) != 0) {
        memcpy(buffer, line, size - 1);
        buffer[size - 1] = '\0';
    }
}

char *ksutil_read_long_line(ks_stream *stream, char *buffer, size_t size, int seconds,
                            ksutil_overflow_fn overflow)
{
    if (buffer == nullptr || size == 0)
        return nullptr;
    buffer[0] = '\0';
    if (stream == nullptr)
        return nullptr;
    make_signals_interrupt();

    const size_t step = 4096;
    const int64_t deadline_ms = deadline_of(seconds);
    size_t cap = step, len = 0;
    char *line = static_cast<char *>(malloc(cap));
    if (line == nullptr)
        return nullptr;
    for (;;) {
        if (len >= KSUTIL_LONG_LINE_MAX) {
            free(line);
            errno = EMSGSIZE;
            return nullptr;
        }
        if (cap - len < step) {
            char *grown = static_cast<char *>(realloc(line, cap + step));
            if (grown == nullptr) {
                free(line);
                return nullptr;
            }
            line = grown;
            cap += step;
        }
        size_t room = cap - 1 - len;
        if (room > KSUTIL_LONG_LINE_MAX - len)
            room = KSUTIL_LONG_LINE_MAX - len;
        size_t got = 0;
        read_status status = read_bytes(stream, line + len, room, deadline_ms, &got);
        len += got;
        if (status == RS_LINE)
            break;
        if (status == RS_EOF && len > 0)
            break;
        if (status != RS_FULL) {
            free(line);
            return nullptr;
        }
    }
    line[len] = '\0';
    deliver_line(line, len, buffer, size, overflow);
    free(line);
    return buffer;
}

/* Drops the first n bytes of the stream's pushback. Its memory stays with the stream for
 * the next receive, as the stream's own reads keep it. */
static void consume_pushback(ks_stream *stream, size_t n)
{
    if (n >= stream->pushback_len) {
        stream->pushback_len = 0;
        return;
    }
    memmove(stream->pushback, stream->pushback + n, stream->pushback_len - n);
    stream->pushback_len -= static_cast<uint32_t>(n);
}

char *ksutil_read_long_line_buffered(ks_stream *stream, char *buffer, size_t size,
                                     int seconds, ksutil_overflow_fn overflow)
{
    return ksutil_read_long_line_until(stream, buffer, size, deadline_of(seconds), overflow, 0);
}

char *ksutil_read_long_line_until(ks_stream *stream, char *buffer, size_t size,
                                  int64_t deadline_ms, ksutil_overflow_fn overflow, int flags)
{
    if (buffer == nullptr || size == 0)
        return nullptr;
    buffer[0] = '\0';
    if (stream == nullptr)
        return nullptr;
    /* Only a read without a time-out can block; a timed read reads after poll reported
     * input, and poll itself is never restarted after a signal. */
    if (deadline_ms <= 0)
        make_signals_interrupt();

    const bool timed = deadline_ms > 0;
    /* Most lines (the replies of services) are short: they are gathered on the stack. */
    char small[512];
    char *line = small;
    size_t cap = sizeof small, len = 0;
    bool ended = false, timed_out = false, cut_short = false;
    for (;;) {
        if (len >= KSUTIL_LONG_LINE_MAX) {
            if (line != small)
                free(line);
            errno = EMSGSIZE;
            return nullptr;
        }
        unsigned char chunk[16384];
        const unsigned char *src;
        size_t avail;
        const bool from_pushback = stream->pushback_len > 0 && stream->pushback != nullptr;
        if (from_pushback) {
            src = stream->pushback;
            avail = stream->pushback_len;
        } else {
            ssize_t n = -1;
            bool have = false;
            if (timed) {
                /* A reply is often there already (its arrival was waited for): a
                 * socket is read first, and waited on only when it has nothing. The
                 * wait is for what is left of the line's time, so a peer that sends
                 * its line a byte at a time cannot stretch it. */
                n = recv(stream->fd, chunk, sizeof chunk, MSG_DONTWAIT);
                have = n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK &&
                                  errno != ENOTSOCK && errno != EINTR);
                if (!have) {
                    int left = ms_until(deadline_ms);
                    struct pollfd p = {stream->fd, POLLIN, 0};
                    if (left <= 0 || poll(&p, 1, left) <= 0) {
                        timed_out = true;
                        break;
                    }
                }
            }
            if (!have)
                n = read(stream->fd, chunk, sizeof chunk);
            if (n < 0)
                break;
            if (n == 0) {
                stream->flags |= KS_STREAM_EOF;
                cut_short = len > 0 && (flags & KSUTIL_LINE_WHOLE) != 0;
                ended = len > 0 && !cut_short;
                break;
            }
            src = chunk;
            avail = static_cast<size_t>(n);
        }
        size_t take = avail;
        if (take > KSUTIL_LONG_LINE_MAX - len)
            take = KSUTIL_LONG_LINE_MAX - len;
        const void *lf = memchr(src, '\n', take);
        if (lf != nullptr)
            take = static_cast<size_t>(static_cast<const unsigned char *>(lf) - src) + 1;
        if (len + take + 1 > cap) {
            size_t grown_cap = cap < 4096 ? 4096 : cap * 2;
            if (grown_cap < len + take + 1)
                grown_cap = len + take + 1;
            char *grown = static_cast<char *>(realloc(line != small ? line : nullptr,
                                                      grown_cap));
            if (grown == nullptr)
                break;
            if (line == small)
                memcpy(grown, small, len);
            line = grown;
            cap = grown_cap;
        }
        memcpy(line + len, src, take);
        len += take;
        if (from_pushback) {
            consume_pushback(stream, take);
        } else if (take < avail) {
            /* Bytes after the line belong to the next read, in the stream's (empty)
             * pushback memory where it is large enough. */
            const size_t rest = avail - take;
            if (rest > stream->pushback_cap) {
                void *room = realloc(stream->pushback, rest);
                if (room == nullptr)
                    break;
                stream->pushback = static_cast<unsigned char *>(room);
                stream->pushback_cap = static_cast<uint32_t>(rest);
            }
            memcpy(stream->pushback, src + take, rest);
            stream->pushback_len = static_cast<uint32_t>(rest);
        }
        if (lf != nullptr) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        if (line != small)
            free(line);
        if (timed_out)
            errno = ETIMEDOUT;
        else if (cut_short)
            errno = EPIPE;
        return nullptr;
    }
    line[len] = '\0';
    deliver_line(line, len, buffer, size, overflow);
    if (line != small)
        free(line);
    return buffer;
}

long ksutil_read_available_line(ks_stream *stream, char *buffer, size_t size)
{
    if (stream == nullptr || buffer == nullptr || size == 0)
        return -1;
    size_t n = 0;
    buffer[0] = '\0';
    while (n + 1 < size) {
        if (stream->pushback_len == 0) {
            struct pollfd p = {stream->fd, POLLIN, 0};
            int r = poll(&p, 1, 0);
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            if ((p.revents & POLLIN) == 0) {
                /* Hang-up or error with nothing left to read. */
                buffer[n] = '\0';
                return -1;
            }
        }
        unsigned char byte;
        if (take_byte(stream, &byte) <= 0) {
            buffer[n] = '\0';
            return -1;
        }
        buffer[n++] = char(byte);
        if (byte == '\n' || byte == '\r')
            break;
    }
    buffer[n] = '\0';
    return long(n);
}

/* ---- formatted write ---- */

long ksutil_fd_printf(ks_stream *stream, const char *format, ...)
{
    if (stream == nullptr || format == nullptr)
        return 0;
    size_t size = 5120;
    char *text = nullptr;
    int len = 0;
    for (int enlargements = 0;; enlargements++) {
        char *bigger = static_cast<char *>(realloc(text, size));
        if (bigger == nullptr) {
            free(text);
            return 0;
        }
        text = bigger;
        va_list ap;
        va_start(ap, format);
        len = vsnprintf(text, size - 2, format, ap);
        va_end(ap);
        if (len < 0) {
            free(text);
            return 0;
        }
        if (size_t(len) <= size - 3 || enlargements == 8)
            break;
        size *= 2;
    }
    /* A text that did not fit the last buffer is written cut. */
    size_t total = size_t(len) <= size - 3 ? size_t(len) : size - 3;
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(stream->fd, text + done, total - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    free(text);
    return long(done);
}

/* ---- wrappers ---- */

int ksutil_lockf(int fd, int operation)
{
    int cmd;
    switch (operation) {
    case KSUTIL_LOCK:
        cmd = F_LOCK;
        break;
    case KSUTIL_TRYLOCK:
        cmd = F_TLOCK;
        break;
    case KSUTIL_UNLOCK:
        cmd = F_ULOCK;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    return lockf(fd, cmd, 0);
}

int ksutil_setenv(const char *name, const char *value)
{
    if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    /* setenv keeps its own copy of "name=value" (putenv of a heap string would leak
     * every string a later call for the same name replaces). */
    return setenv(name, value != nullptr ? value : "", 1) == 0 ? 0 : -1;
}

void ksutil_rtrim(char *text)
{
    if (text == nullptr)
        return;
    size_t n = strlen(text);
    while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1])))
        n--;
    text[n] = '\0';
}

int64_t ksutil_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ksutil_hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

size_t ksutil_utf8_whole(const char *text, size_t n)
{
    size_t i = n;
    size_t follow = 0;
    while (i > 0 && follow < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        i--;
        follow++;
    }
    if (i == 0)
        return n;
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return lead >= 0xC0 && need > follow + 1 ? i - 1 : n;
}

void ksutil_chomp(char *text)
{
    if (text == nullptr)
        return;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    text[n] = '\0';
}
