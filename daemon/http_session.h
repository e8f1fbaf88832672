/* The HTTP proxy session: the per-connection session object, its thread entry, reset and the connect step. */
#ifndef DAEMON_HTTP_SESSION_H
#define DAEMON_HTTP_SESSION_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "daemon/core/http_exchange.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"

/* Types of other modules the session holds; only pointers are kept here. */
struct Socket;
struct Endpoint;
struct TransferDecoder;
struct ScanContext;
struct FtpClient;
struct ProgressObject;
struct UrlFilterResult;
struct ThreadStart;

/* Access decisions of a request (the access-control rules' actions). */
enum {
    HTTP_ACCESS_ALLOW = 0,   /* URL filter and scanning */
    HTTP_ACCESS_DENY = 1,    /* answered with 403 */
    HTTP_ACCESS_SCAN = 2,    /* URL-filter decision skipped, body scanned */
    HTTP_ACCESS_TUNNEL = 3   /* forwarded without scanning */
};

/* Bits of HttpSession.tunnel_flags. */
enum {
    HTTP_TUNNEL_CLIENT = 1u << 0,         /* client data is no longer read as HTTP */
    HTTP_TUNNEL_ORIGIN = 1u << 1,         /* origin data is no longer read as HTTP */
    HTTP_TUNNEL_CLIENT_CHECKED = 1u << 2, /* client bytes are relayed unchecked */
    HTTP_TUNNEL_ORIGIN_CHECKED = 1u << 3  /* origin bytes are relayed unchecked */
};

/* HttpSession.connection_token: the client's connection wish from its request head. */
enum {
    HTTP_CONN_TOKEN_NONE = 0,
    HTTP_CONN_TOKEN_CLOSE = 1,          /* "close" in "Connection:" */
    HTTP_CONN_TOKEN_KEEP_ALIVE = 2,     /* "keep-alive" in "Connection:" */
    HTTP_CONN_TOKEN_PROXY_CLOSE = 3,    /* "close" in "Proxy-Connection:" */
    HTTP_CONN_TOKEN_PROXY_KEEP_ALIVE = 4
};

/* HttpSession.client_framing. */
enum {
    HTTP_CLIENT_FRAMING_UNDECIDED = -1,
    HTTP_CLIENT_FRAMING_CHUNKED = 1,
    HTTP_CLIENT_FRAMING_LENGTH = 2
};

/* One HTTP client connection. Owned by its session thread, which frees it; every
 * pointer below is owned unless marked otherwise. */
typedef struct HttpSession {
    int network_mode;                 /* 1: every request goes to the parent proxy */
    int access;                       /* HTTP_ACCESS_* of the current request */
    time_t *activity_time;            /* the thread's last-activity time; not owned */
    struct Endpoint *client;          /* the accepted client connection */
    struct Endpoint *origin;          /* origin server, parent proxy or FTP control */
    struct Socket *ready_socket;      /* socket the last poll found ready; not owned */
    int origin_connected;             /* 1 while origin holds a connection made earlier */
    UrlRecord *url;                   /* URL of the current request */
    UrlRecord *previous_url;          /* URL of the previous request on this connection */
    int ftp_request;                  /* 1 when origin carries an FTP control connection */
    struct ScanContext *scan;
    HttpExchange *exchange;           /* heads, bodies, start lines, X-Forwarded-For, UA */
    struct TransferDecoder *request_decoder;
    struct TransferDecoder *response_decoder;
    struct FtpClient *ftp;            /* made on first ftp:// use; NULL before */
    struct Endpoint *ftp_data;        /* FTP data connection; NULL before first use */
    int ftp_body;                     /* 1 when the response body is the FTP data store */
    int client_framing;               /* HTTP_CLIENT_FRAMING_* */
    uint32_t chunk_left;              /* bytes left of the chunk being sent to the client */
    int response_expected;            /* set by the connect step for every request */
    int interim_response;             /* set by the response side for 100 and 101 */
    int status;                       /* status of the error page to send, 0 = none */
    char *status_text;                /* text of the error page, or NULL */
    uint32_t tunnel_flags;            /* HTTP_TUNNEL_* */
    int progress_mode;                /* 0 undecided, 1 header lines, 2 progress, 3 trickle, 4 none */
    int progress_state;               /* 0 undecided, 1 redirect, 2 refresh */
    int connection_token;             /* HTTP_CONN_TOKEN_* */
    int progress_timer;               /* next progress decision (epoch seconds), 0 = none */
    int hold_time_after_get;          /* ProgressHoldTimeAfterGetFile at creation */
    struct ProgressObject *download;  /* registered download, or NULL */
    int trickle_interval;             /* seconds between trickle passes */
    int next_trickle_time;            /* epoch seconds of the next pass, 0 = none */
    uint64_t trickled_bytes;          /* held body bytes already trickled to the client */
    uint64_t trickle_pending;         /* bytes pending in the current trickle pass */
    int debug_mode;                   /* DebugMode at creation */
    int acl_state;                    /* access-rule check state of the current request */
    struct UrlFilterResult *url_filter; /* URL-filter result of the current URL, or NULL */
    int category_blocked;             /* 1 when the URL filter blocked by category */
    PolicyView *policy;               /* the request's option view with rule overrides */

    /* Client bytes received after the end of a complete request (a pipelined next
     * request). They are handled as the next request once the response is done. */
    char *pending;
    size_t pending_len;
    /* 1 when the client must not be read until the response is complete (a request
     * was forwarded and its answer is outstanding). Kept by the session thread. */
    int awaiting_response;
} HttpSession;

/* Thread entry of an HTTP client connection: serves the ThreadStart's socket until the
 * connection ends and frees the ThreadStart, the socket and everything it made.
 * Returns NULL. Blocks for the life of the connection. */
void *http_session_thread(void *thread_start);

/* Makes a session over an accepted socket, which it takes over: client Endpoint,
 * unconnected origin Endpoint, policy view and scan context. NULL on failure (logged;
 * everything made is freed and the socket closed). */
HttpSession *http_session_new(struct Socket *accepted);

/* Assembles a session from parts made by the caller: NULL unless origin, policy and
 * scan are given. On success the session owns all five parts; on failure it frees
 * what it made itself but none of the given parts. */
HttpSession *http_session_alloc(struct Endpoint *client, struct Endpoint *origin,
                                struct Endpoint *ftp_data, PolicyView *policy,
                                struct ScanContext *scan);

/* Frees the session and everything it owns (sockets are closed); NULL is ignored. */
void http_session_free(HttpSession *session);

/* Prepares the session for the next request on the same connection; after an interim
 * "100 Continue" the request's policy view and access-rule state stay. Returns 0. */
int http_session_reset(HttpSession *session);

/* Sets status and replaces status_text by a copy of text (NULL clears it). Returns 0
 * (also when the copy could not be made: status_text is then NULL). */
int http_session_set_status(HttpSession *session, int code, const char *text);

/* Closes an open origin connection (the Endpoint stays usable), clearing tunnel_flags
 * and origin_connected: 0. 1 when there was none. */
int http_session_close_origin(HttpSession *session);

/* 1 when access is allow or scan and the parsed response is "100 Continue", else 0. */
int http_session_is_continue(const HttpSession *session);

/* The connect step of a request: keeps a usable connection to the same server or
 * connects anew, applying the port 25 rule, AllowDestinationPorts and the forwarding
 * loop check. Returns 0 connected or kept, 1 refused (status set), -2 the server could
 * not be reached (status 503 set), -1 failure. Blocks while connecting (bounded). */
int http_session_connect_origin(HttpSession *session);

/* The client's address text ("" when unknown); points into the session. */
const char *http_session_client_address(const HttpSession *session);

#endif
