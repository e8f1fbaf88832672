/* Helpers shared by the modules of the scanning-service client library. */
#ifndef SCANNER_MORVEX_IO_H
#define SCANNER_MORVEX_IO_H

#include <stddef.h>

#include "scanner/morvex_conn.h"
#include "support/ksutil.h"

/* Sends a_len bytes of a, then b_len bytes of b (b may be NULL when b_len is 0), whole,
 * without raising SIGPIPE. 0, or -1 when a send failed or timed out. */
int morvex_io_send(int fd, const char *a, size_t a_len, const char *b, size_t b_len);

/* The seconds to wait for a reply: timeout when at least 1, else the record's reply
 * time-out, else the default. */
int morvex_io_wait_seconds(const MorvexConn *conn, int timeout);

/* 1 when the record has an open socket and stream. */
int morvex_io_is_open(const MorvexConn *conn);

/* Notes that the service has just finished a reply on conn. */
void morvex_io_answered(MorvexConn *conn);

/* 1 when something waits unread on an open connection before a request is sent: bytes
 * the service sent beyond its last reply (a reply that no request of ours asked for, so
 * it would pass for the answer to the next one) or its hang-up. Such a connection is
 * out of step and must not carry a request. Does not block. */
int morvex_io_out_of_step(const MorvexConn *conn);

/* Reads one whole reply line (its line feed included) into buffer as
 * ksutil_read_long_line_until does, within seconds (at least 1) from now for the whole
 * line, however the service paces its bytes; a line that the service's hang-up cuts
 * short is no reply. Returns buffer, or NULL (errno ETIMEDOUT after the time ran out). */
char *morvex_io_read_reply(MorvexConn *conn, char *buffer, size_t size, int seconds,
                           ksutil_overflow_fn overflow);

#endif
