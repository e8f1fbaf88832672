/* DNS helper processes: the pool of forked resolver processes, their pipe protocol, and the borrowing of one helper for one look-up. */
#ifndef DAEMON_DNS_DNS_HELPER_H
#define DAEMON_DNS_DNS_HELPER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* A pipe message, NUL included, is at most this long. */
#define DNS_MESSAGE_MAX 320
/* Longest host name sent to a helper; longer names are cut. */
#define DNS_NAME_MAX 255
/* Most addresses a look-up answers. */
#define DNS_ADDRESSES_MAX 32
/* Most helper processes. */
#define DNS_HELPERS_MAX 64
/* Wait for one answer of a helper, in seconds. */
#define DNS_ANSWER_TIMEOUT 120
/* Wait for the answer to a quit request at the stop, in seconds. */
#define DNS_QUIT_TIMEOUT 2

/* Message kinds. A helper answers an unknown kind with DNS_KIND_UNKNOWN. */
enum {
    DNS_KIND_ECHO = 0,
    DNS_KIND_LOOKUP = 1,
    DNS_KIND_QUIT = 2,
    DNS_KIND_UNKNOWN = 3
};

/* Daemon to helper. The id is unique to the query, so a late answer of a query that
 * timed out is never taken for a later one. */
typedef struct DnsRequest {
    int kind;
    unsigned long id;
    char name[DNS_NAME_MAX + 1];
} DnsRequest;

/* Helper to daemon. For DNS_KIND_LOOKUP: status 0 resolved (addresses in network
 * order), 1 resolver error (resolver_error 1 to 4), -1 system error (system_error). */
typedef struct DnsAnswer {
    int kind;
    unsigned long id;
    int status;
    int resolver_error;
    int system_error;
    int count;
    uint32_t addresses[DNS_ADDRESSES_MAX];
} DnsAnswer;

/* ---- the pipe protocol ---- */

/* Formats request into buf (DNS_MESSAGE_MAX bytes): "kind:id", for a look-up ":name"
 * (cut to DNS_NAME_MAX), "\n" and the NUL. Returns the length including the NUL. */
size_t dns_format_request(const DnsRequest *request, char *buf);

/* Formats answer into buf (DNS_MESSAGE_MAX bytes): "kind:id", for a look-up
 * ":status:resolver_error:system_error", when resolved ":" and one "%lu " field per
 * address (the first octet most significant), "\n" and the NUL. Only whole address
 * fields that leave room for the line end are written. Returns the length including
 * the NUL. */
size_t dns_format_answer(const DnsAnswer *answer, char *buf);

/* Parses a request of len bytes: 0, or -1 when it does not begin with a kind and an
 * id. The name is the text after the second ":" up to a blank or line end. */
int dns_parse_request(const char *buf, size_t len, DnsRequest *request);

/* Parses an answer of len bytes: 0, or -1 when it does not begin with a kind and an
 * id, or a look-up answer lacks its three codes. Addresses are read only for a
 * resolved look-up: the fields after the last ":", each up to a blank, until the line
 * end or the end of the bytes; a field that is not a number ends them. */
int dns_parse_answer(const char *buf, size_t len, DnsAnswer *answer);

/* Formats and writes one request to fd. The number of bytes written, or -1 on a write
 * error (errno set; EINTR is retried). Blocks while the pipe is full. */
long dns_helper_send(int fd, const DnsRequest *request);

/* Reads one answer from fd, each wait bounded by timeout_s seconds (a signal does not
 * shorten it). The number of bytes received; 0 on time-out; -1 on a read or wait error
 * or the end of the pipe (errno EPIPE); -2 when the message is malformed. */
long dns_helper_read_answer(int fd, DnsAnswer *answer, int timeout_s);

/* The helper process's loop on its two descriptors: serves requests until a quit
 * request, the end of the request pipe, a malformed request or a stop signal. Returns
 * the exit status (0). Used by the forked helpers; exposed for tests. */
int dns_helper_serve(int request_fd, int answer_fd);

/* ---- the pool ---- */

/* Borrows an idle helper (waiting while all usable ones are busy) and looks name up.
 * Up to *count addresses (network order) go into addresses and *count is set to the
 * number stored (status 0 only); the codes are handed out whenever a look-up answer
 * came. Returns the answer's status (0, 1, -1); -1 when there is no pool or usable
 * helper, the request could not be written, the answer timed out or was of another
 * kind, or a stop request (g_stop) ended the wait; -2 when the helper used has just been
 * marked unusable. Blocks up to DNS_ANSWER_TIMEOUT seconds per answer wait, and about a
 * second after a stop request. */
int dns_helper_query(const char *name, uint32_t *addresses, int *count, int *resolver_error,
                     int *system_error);

/* As dns_helper_query, but DNS_QUERY_NO_HELPER when no helper could be borrowed (no
 * pool, or none usable any more after a wait), so that the caller can resolve
 * directly instead of failing. */
#define DNS_QUERY_NO_HELPER (-3)
int dns_helper_try_query(const char *name, uint32_t *addresses, int *count, int *resolver_error,
                         int *system_error);

/* Number of helpers not marked unusable (0 without a pool); lock-free hint. */
int dns_helpers_usable(void);

/* 1 when a pool exists. */
int dns_helpers_running(void);

/* Process id of helper index (from 0), or -1. */
pid_t dns_helper_pid(int index);

#endif
