/* Helpers shared by the modules of the scanning-service client library. */
#ifndef SCANNER_MORVEX_IO_H
#define SCANNER_MORVEX_IO_H

#include <stddef.h>

#include "scanner/morvex_conn.h"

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

#endif
