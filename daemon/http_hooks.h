/* Entry points of the HTTP proxy that other modules plug in: access rules, URL filter, CONNECT, ftp:// and progress pages. */
#ifndef DAEMON_HTTP_HOOKS_H
#define DAEMON_HTTP_HOOKS_H

struct HttpSession;
struct UrlFilterResult;
struct FtpClient;

/* Phases of HttpHooks.acl_check. */
enum {
    HTTP_ACL_REQUEST = 0, /* the http_access rules, after the request head */
    HTTP_ACL_REPLY = 1    /* the http_reply_access rules, after the response head */
};

/* URL-filter decisions of HttpHooks.url_decide. */
enum {
    HTTP_URL_PASS = 0,
    HTTP_URL_RATING_FAILED = 1,   /* rating failed while BlockOnFilteringError is on */
    HTTP_URL_BLOCKED_LOCAL = 2,   /* blocked by the local category database */
    HTTP_URL_BLOCKED_SERVICE = 3, /* blocked by the category service */
    HTTP_URL_BLOCKED_ONLINE = 4   /* blocked by the online rating */
};

/* Every member may be NULL; the session then behaves as described at the member.
 * All run on the session's own thread. */
typedef struct HttpHooks {
    /* Evaluates the access rules of a phase and sets session->access. 0, or -1 when the
     * rules cannot be evaluated. NULL: every request and reply is allowed. */
    int (*acl_check)(struct HttpSession *session, int phase);

    /* Rates session->url at once (the session holds verdict allow); stores the result
     * in session->url_filter. NULL: nothing is rated. */
    void (*url_lookup)(struct HttpSession *session);

    /* The URL-filter decision of the current request: HTTP_URL_*. Logs a block itself.
     * NULL: every URL passes. */
    int (*url_decide)(struct HttpSession *session);

    /* Frees a URL-filter result. NULL: results are never made, nothing to free. */
    void (*url_filter_free)(struct UrlFilterResult *result);

    /* Opens a tunnel for a CONNECT request or a request with the tunnel verdict, with
     * the client bytes that followed the head: 0 ok, -2 refused or unreachable (status
     * set), -1 failure. NULL: such requests are answered with 501. */
    int (*tunnel_open)(struct HttpSession *session, const char *leftover, int count);

    /* Handles readable client data of an open tunnel; the result of the request side's
     * handler (bytes, 0 closed, -1 failure). NULL: the tunnel ends (0). */
    int (*tunnel_client)(struct HttpSession *session);

    /* Prepares an ftp:// request fetched directly (not through the parent proxy): 0 or
     * -1. NULL: such requests are answered with 501. */
    int (*ftp_prepare)(struct HttpSession *session);

    /* Frees the session's FTP client. NULL: none is ever made. */
    void (*ftp_free)(struct FtpClient *ftp);

    /* Answers a progress-page request: 0 when the request is no progress request (go on
     * forwarding), 1 when it was answered, with the request side's result in *result.
     * NULL: there are no progress requests. */
    int (*progress_request)(struct HttpSession *session, int *result);

    /* The status of the session's registered download (4 aborted, 7 refresh time-out
     * end the session). NULL: 0. */
    int (*download_status)(struct HttpSession *session);

    /* Takes the session's download off the registry and releases it. NULL: nothing. */
    void (*download_release)(struct HttpSession *session);

    /* Builds the page of a URL blocked by category into the response. 0 or -1. NULL:
     * the error page with status 403 is built instead. */
    int (*category_block_page)(struct HttpSession *session);

    /* Scans the held request (object 0) or response (object 1) body and applies the
     * verdict (block page, logs, quarantine): positive alert, 0 clean, negative error;
     * sets the scan context's blocked flag. NULL: http_scan_and_apply scans through
     * the session's scan context and applies the verdict with the built-in pages. */
    int (*scan_and_apply)(struct HttpSession *session, int object);
} HttpHooks;

/* Installs the hooks (copied; NULL removes all). Call before sessions start. */
void http_hooks_set(const HttpHooks *hooks);

/* The hooks in force (never NULL; members may be NULL). */
const HttpHooks *http_hooks_get(void);

#endif
