/* Client of the scanning service's line protocol: the connection record, opening a
 * connection with its greeting and PID handshake, GET/SET/CLEAR exchanges and QUIT.
 * Self-contained: it never logs; every failure is a distinct negative code, and a
 * connection that failed once is never written to again. */
#ifndef SCANNER_MORVEX_CONN_H
#define SCANNER_MORVEX_CONN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "support/ks_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bound, in seconds, of each wait for a GET/SET/CLEAR reply when the caller gives none. */
#define MORVEX_REPLY_TIMEOUT_DEFAULT 30

/* Longest a blocking read of a connection waits without data (its receive time-out):
 * a waiting request looks at its client and deadline at least this often. */
#define MORVEX_RECEIVE_SLICE_SECONDS 1

/* One connection to the scanning service. Used by one thread at a time.
 *
 * Ownership: whoever gets the record from morvex_conn_new owns it and ends it exactly
 * once, with morvex_close (QUIT when the connection is usable, then shut down) followed
 * by morvex_conn_free; in C++ a MorvexConnHolder (below) does both on every way out.
 * Every function that is handed a MorvexConn * only borrows it for the call: it may
 * open, shut down or mark broken the connection, but never frees the record. Ownership
 * moves only whole: a scanner pool entry owns its record until it is destroyed, and a
 * scan context owns its record only while its own_connection is set (else it borrows
 * the pool entry's). */
typedef struct MorvexConn {
    int fd;             /* socket; -1 while closed */
    ks_stream *stream;  /* stream on fd ("w+") for reading lines; writes go to fd */
    int pid;            /* the service's process id from the handshake; 0 before */
    int broken;         /* 1 once an I/O or protocol step failed: nothing is written */
    int reply_timeout;  /* seconds each GET/SET/CLEAR reply is awaited (>= 1) */
    double answered_at; /* monotonic seconds of the last whole reply; 0 before one */
    int64_t deadline_ms; /* monotonic milliseconds by which every wait of the open and
                          * GET/SET/CLEAR steps ends, whatever their own time-out; 0 none
                          * (see morvex_set_deadline) */
} MorvexConn;

/* Request kinds of morvex_request. */
enum { MORVEX_REQ_GET = 1, MORVEX_REQ_SET = 2, MORVEX_REQ_CLEAR = 3 };

/* A new closed record (fd -1, reply time-out MORVEX_REPLY_TIMEOUT_DEFAULT), or NULL when
 * memory is short. Free with morvex_conn_free. */
MorvexConn *morvex_conn_new(void);

/* Shuts the socket down in both directions, closes it, and resets the record to closed
 * (fd -1, no stream, pid 0, broken 0, no reply seen; the reply time-out and the
 * deadline stay). NULL is ignored. */
void morvex_conn_shutdown(MorvexConn *conn);

/* Shuts the connection down, frees the record and sets *conn to NULL. */
void morvex_conn_free(MorvexConn **conn);

/* Shuts the connection down unless it is already broken, then marks it broken.
 * 0, or -1 for NULL. */
int morvex_mark_broken(MorvexConn *conn);

/* 1 when the connection is usable: open socket and stream, pid known, not broken. */
int morvex_is_connected(const MorvexConn *conn);

/* 1 when the record exists and is not broken. */
int morvex_is_healthy(const MorvexConn *conn);

/* 1 when the connection is usable (morvex_is_connected) and its last whole reply (of a
 * handshake, GET/SET/CLEAR, SCAN, MATCH or TYPE) came less than ms milliseconds ago. */
int morvex_answered_within(const MorvexConn *conn, int ms);

/* Sets the bound of each later GET/SET/CLEAR reply wait (seconds; below 1 restores
 * the default). NULL is ignored. */
void morvex_set_reply_timeout(MorvexConn *conn, int seconds);

/* Sets the deadline of later waits on the record (monotonic milliseconds as
 * ksutil_monotonic_ms gives them; 0 removes it): the connect, the greeting and every
 * GET/SET/CLEAR reply then end by it at the latest, so that the steps of one open cannot
 * add up their own time-outs beyond it. A wait that finds it passed fails at once as
 * one whose time-out passed. Shutting the connection down keeps it. NULL is ignored. */
void morvex_set_deadline(MorvexConn *conn, int64_t until_ms);

/* 1 when the first length bytes of text hold no CR, LF or NUL (so the text cannot
 * change what a request line does), else 0; 0 for NULL. */
int morvex_line_safe(const char *text, size_t length);

/* Connects to the service's Unix socket and performs the handshake. timeout (seconds)
 * bounds each wait of the handshake and, when at least 1, becomes the record's reply
 * time-out; below 1 the record's reply time-out bounds them. Blocks up to about that
 * long per step. Returns 0, or -31 no record or path, -32 socket() failed, -33 connect
 * failed (errno ENAMETOOLONG: the path does not fit a socket address, nothing was
 * tried), or a code of morvex_handshake. A failure leaves the record closed. */
int morvex_open(MorvexConn *conn, const char *socket_path, int timeout);

/* The same handshake over TCP to host (NULL: the machine's own name) and port. Returns
 * 0, -39 no record, -40 own host name unknown, -41 host not resolved, -42 socket()
 * failed, -43 connect failed, or a code of morvex_handshake. */
int morvex_open_tcp(MorvexConn *conn, const char *host, int port, int timeout);

/* Reads the greeting (it must begin "100 ") and asks for "PID" on an open socket.
 * Returns 0 with pid set, or -34 no record, -35 no stream, -36 no greeting line, -361
 * a greeting not beginning "100 ", -37 the GET of PID failed, -38 no "PID:" number in
 * the reply; every failure shuts the connection down (closed, not broken). */
int morvex_handshake(MorvexConn *conn, int timeout);

/* Sends "<command> <argument>\n" and reads one reply line, waiting at most timeout
 * seconds for the whole line (below 1: the record's reply time-out). When it begins
 * "100 ", copies the rest (at most out_size - 1 bytes) to out. Returns 0, or -12 an
 * argument missing or the command line would hold CR or LF (nothing sent), -130 broken
 * or no memory, -13 not open, -14 no whole reply line, or unread bytes or a hang-up of
 * the service before the request (nothing sent; the connection is then broken), -15 the
 * reply does not begin "100 ". */
int morvex_command(MorvexConn *conn, const char *command, const char *argument, char *out,
                   size_t out_size, int timeout);

/* morvex_command with "GET"; -11 when an argument is missing. */
int morvex_get(MorvexConn *conn, const char *keys, char *out, size_t out_size, int timeout);

/* Sends the command word of kind (MORVEX_REQ_*), a blank and the formatted text
 * (trailing white space cut), then reads one whole reply line of any length within the
 * record's reply time-out and leaves its text after the code in buffer. Returns 0, or
 * -1 a missing argument, a bad kind or a connection that is broken or not usable, -2
 * the request does not fit buffer, -3 the request would hold CR or LF (nothing sent),
 * -4 no whole reply line (time-out, lost connection) or a connection out of step
 * (unread bytes or a hang-up before the request; nothing sent), -5 the code is not 100
 * or not followed by white space or the end. */
int morvex_request(int kind, MorvexConn *conn, char *buffer, size_t buffer_size,
                   const char *format, va_list args);

/* morvex_request with GET, SET and CLEAR. On -1, -2 and -4 they mark the connection
 * broken; -3 and -5 leave it intact. */
int morvex_getf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int morvex_setf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int morvex_clearf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Sends a formatted line without a command word and reads the reply as morvex_request;
 * every failure marks the connection broken. */
int morvex_rawf(MorvexConn *conn, char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Sends "QUIT\n" when the connection is open and not broken, then shuts it down.
 * Always 0. */
int morvex_close(MorvexConn *conn);

/* Closes the record's old connection (QUIT when usable), then connects to
 * host_or_path: over TCP when port is above 0, else to that Unix socket path. Connects
 * that fail with ENOENT, ETIMEDOUT or ECONNREFUSED are retried (ten pauses of 0.1 s,
 * then pauses of 1 s) until timeout seconds (at least 1) have passed; then the
 * greeting and PID are read as in the handshake. Returns 0, or -1022 deadline passed,
 * -1023 rounds exhausted, -2042 greeting or PID step failed, -2043 no stream, -2044
 * other connect error, -2045 socket() failed, -2046 host not found, -2047 no record
 * or address. */
int morvex_connect_ex(MorvexConn *conn, const char *host_or_path, int port, int timeout);

/* 1 when a connection to socket_path opens within 10 seconds (it is closed again with
 * QUIT), else 0. */
int morvex_is_running(const char *socket_path);

/* Older name of morvex_is_running; prints a deprecation line on standard output. */
int scan_running(const char *socket_path);

#ifdef __cplusplus
}

/* Owns one record for a scope: makes it (or takes one already made) and, on every way
 * out, closes it with QUIT when usable and frees it. get() is NULL when memory was
 * short; release() hands the record on to a new owner. */
class MorvexConnHolder {
public:
    MorvexConnHolder() : conn_(morvex_conn_new()) {}
    explicit MorvexConnHolder(MorvexConn *conn) : conn_(conn) {}
    ~MorvexConnHolder()
    {
        morvex_close(conn_);
        morvex_conn_free(&conn_);
    }
    MorvexConnHolder(const MorvexConnHolder &) = delete;
    MorvexConnHolder &operator=(const MorvexConnHolder &) = delete;

    MorvexConn *get() const { return conn_; }
    MorvexConn *release()
    {
        MorvexConn *conn = conn_;
        conn_ = nullptr;
        return conn;
    }

private:
    MorvexConn *conn_;
};
#endif

#endif
