/* Access lines of the HTTP proxy: one log line per answered, forwarded or blocked request. */
#ifndef DAEMON_ACCESS_LOG_H
#define DAEMON_ACCESS_LOG_H

#include "scanner/morvex_scan.h"

struct HttpSession;
struct VerdictHeld;

/* Catalogue messages of this module. The entries marked "own text" are not in the
 * catalogue yet (their ids are provisional); until they are, the English text given
 * here is used in their place. */
enum {
    ACCESS_MSG_REQUEST = 10857,           /* "request from {1} : {2}" */
    ACCESS_MSG_REQUEST_FORWARDED = 10858, /* "request from {1} (forwarded for {2}) : {3}" */
    ACCESS_MSG_RESPONSE = 13500,          /* " response from {1} : {2}" (own text) */
    ACCESS_MSG_SCAN_RESULT = 13501,       /* "scan result : {1}" (own text) */
    ACCESS_MSG_FILE_BLOCKED = 13502,      /* "file blocked" (own text) */
    ACCESS_MSG_BUILD_FAILED = 13503,      /* "failed to build log message for request from
                                             {1}: {2}" (own text) */
    ACCESS_MSG_FTP_LISTING = 13504,       /* "FTP directory listing" (own text) */
    ACCESS_MSG_FTP_DATA = 13505,          /* "FTP data" (own text) */
    ACCESS_MSG_PARTIAL_BLOCKED = 14247    /* "partial content blocked (range: {1})" */
};

/* Everything one access line shows, gathered by the caller. Texts are borrowed. */
typedef struct AccessLineInput {
    const char *client_address;  /* the client's dotted address */
    const char *forwarded_for;   /* the client's X-Forwarded-For value, or NULL */
    const char *url_text;        /* the request's URL text, never with a password */
    const char *request_line;    /* request line without password (for the failure
                                    message), or NULL */
    const char *origin_address;  /* address text of the origin connection, or NULL */
    const char *status_text;     /* the response field's text, or NULL for "" */
    const ScanResult *scan;      /* result of the scan of the object, or NULL */
    int blocked;                 /* the scan context's blocked flag */
    const char *result_text;     /* with per_result, the third field's text in place of
                                    the scan's, or NULL */
} AccessLineInput;

/* Writes the access line(s) for in: field 1 (request), field 2 (response) unless
 * request_only, and with per_result one line per alert line of in->scan (ALERT) or one
 * line with the scan's summary (INFO), each with "file blocked" (ALERT) when
 * in->blocked. Without per_result one line of fields 1 and 2 at INFO. Returns 0, or -1
 * after logging the build-failure message when a field could not be made (nothing
 * else is written then). */
int access_log_write(const AccessLineInput *in, int per_result, int request_only);

/* The LOG_SCAN_* flags (log.h) of a scan result; 0 for NULL. */
unsigned int access_log_scan_flags(const ScanResult *scan);

/* Writes the session's access line(s), as access_log_write with the session's client
 * address, X-Forwarded-For value, request URL text (with the user name, never the
 * password), origin address, http_access_status_text, scan result and blocked flag.
 * per_result: the scanned object's findings are reported (set when it was blocked; for
 * an answer blocked as a part of an object, "partial content blocked" with its range);
 * request_only: no response was received. 0, or -1 when a message could not be built. */
int http_log_access(struct HttpSession *session, int per_result, int request_only);

/* Keeps in into the access line that http_log_access(session, 0, 0) would write (that
 * of a response passed on), to be written once it went out (verdict_held_release). 0,
 * or -1 when a message could not be built (the failure message is then written). */
int http_log_access_hold(struct HttpSession *session, struct VerdictHeld *into);

/* New heap text of the response field (free with free()): for a direct ftp:// fetch
 * "FTP directory listing" or "FTP data"; otherwise the response's status line, or ""
 * when there is no response line. NULL when memory is short. */
char *http_access_status_text(struct HttpSession *session);

#endif
