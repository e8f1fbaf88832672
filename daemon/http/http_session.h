/* The HTTP proxy session: the per-connection session object, its thread entry, reset and the connect step. */
#ifndef DAEMON_HTTP_SESSION_H
#define DAEMON_HTTP_SESSION_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "daemon/core/http_exchange.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"

#include "daemon/ftpclient/ftpclient.h"
#include "daemon/http/tls_hello.h"
#include "daemon/policy/policy.h"
#include "daemon/progress/progress.h"
#include "daemon/verdict/verdict.h"

/* Types of other modules the session holds; only pointers are kept here. */
struct Socket;
struct Endpoint;
struct TransferDecoder;
struct ScanContext;
struct ThreadStart;
struct SocketSet;
struct ThreadSlot;

/* Bits of HttpSession.tunnel_flags. */
enum {
    HTTP_TUNNEL_CLIENT = 1u << 0,         /* client data is no longer read as HTTP */
    HTTP_TUNNEL_ORIGIN = 1u << 1,         /* origin data is no longer read as HTTP */
    HTTP_TUNNEL_CLIENT_CHECKED = 1u << 2, /* client bytes are relayed unchecked */
    HTTP_TUNNEL_ORIGIN_CHECKED = 1u << 3, /* origin bytes are relayed unchecked */
    HTTP_TUNNEL_FRAMED = 1u << 4,         /* origin bytes are relayed by the response's
                                           * framing (a request with the tunnel verdict) */
    HTTP_TUNNEL_CLIENT_ENDED = 1u << 5,   /* the client ended its stream; the origin was
                                           * told and may still answer */
    HTTP_TUNNEL_ORIGIN_ENDED = 1u << 6    /* the origin ended its stream; the client was
                                           * told and may still send */
};

/* HttpClientSide.connection_token: the client's connection wish from its request head. */
enum {
    HTTP_CONN_TOKEN_NONE = 0,
    HTTP_CONN_TOKEN_CLOSE = 1,          /* "close" in "Connection:" */
    HTTP_CONN_TOKEN_KEEP_ALIVE = 2,     /* "keep-alive" in "Connection:" */
    HTTP_CONN_TOKEN_PROXY_CLOSE = 3,    /* "close" in "Proxy-Connection:" */
    HTTP_CONN_TOKEN_PROXY_KEEP_ALIVE = 4
};

/* HttpClientSide.framing. */
enum {
    HTTP_CLIENT_FRAMING_UNDECIDED = -1,
    HTTP_CLIENT_FRAMING_CHUNKED = 1,
    HTTP_CLIENT_FRAMING_LENGTH = 2
};

/* The client side of a session: the accepted connection, how its requests are framed
 * and what it sent ahead. */
typedef struct HttpClientSide {
    struct Endpoint *endpoint;        /* the accepted client connection */
    time_t *activity_time;            /* the thread's last-activity time; not owned */
    struct TransferDecoder *decoder;  /* framing of the request body */
    int framing;                      /* HTTP_CLIENT_FRAMING_* of the response sent */
    uint32_t chunk_left;              /* bytes left of the chunk being sent to the client */
    int connection_token;             /* HTTP_CONN_TOKEN_* */
    /* Client bytes received after the end of a complete request (a pipelined next
     * request). They are handled as the next request once the response is done. */
    char *pending;
    size_t pending_len;
    /* Client bytes that came with the head of a request being tunnelled (the CONNECT
     * tunnel's first data, or the start of a tunnelled request's body), kept by the
     * request step until the session started the tunnel; and 1 when no more of that
     * request's body is to come. */
    char *tunnel_data;
    size_t tunnel_data_len;
    int tunnel_body_done;
    /* The client's first bytes in a CONNECT tunnel while they are too few to judge as a
     * hello: held back from the server until the rest comes. */
    char hello[SSL_HELLO_JUDGED];
    size_t hello_len;
    /* 1 when the client must not be read until the response is complete (a request
     * was forwarded and its answer is outstanding). Kept by the session thread. */
    int awaiting_response;
    /* 1 when the connection ends after the final response to the current request: the
     * client asked for it ("close" in Connection or Proxy-Connection, HTTP/1.0 without
     * "keep-alive") or its framing cannot carry a further request. Any part of the
     * request side may set it; a new request head decides it anew. */
    int close_after_response;
    /* 1 once the client was found gone while its response was held or scanned. */
    int gone;
    /* The verdict every request of this client starts from: HTTP_ACCESS_ALLOW, or
     * HTTP_ACCESS_DENY for an address that AllowClientAddresses refuses. */
    int access;
    /* Monotonic seconds at which the first byte of the head being received arrived,
     * 0 while no head is under way. */
    long head_started;
    /* Monotonic nanoseconds at which the client's last bytes were found waiting, or 0. */
    long long heard_ns;
} HttpClientSide;

/* The origin side: the connection to the origin server, parent proxy or FTP control
 * server, and the state of the response expected on it. */
typedef struct HttpOriginSide {
    struct Endpoint *endpoint;        /* origin server, parent proxy or FTP control */
    int connected;                    /* 1 while endpoint holds a connection made earlier */
    struct TransferDecoder *decoder;  /* framing of the response body */
    int response_expected;            /* set by the connect step for every request */
    int interim_response;             /* set by the response side for 1xx answers */
    long long quiet_ns;               /* when the poll that woke this turn found the
                                       * connection with nothing to read (monotonic
                                       * nanoseconds), or 0 */
    int reused;                       /* the current request went out on a connection
                                       * kept from an earlier one */
    char *resend;                     /* that request's head while it may go out again
                                       * (see http_session_resend_request) */
    size_t resend_len;                /* 0: nothing to send again */
    size_t resend_size;               /* allocated size of resend */
    char hello[SSL_HELLO_JUDGED];     /* the origin's first bytes in a CONNECT tunnel */
    size_t hello_len;                 /* while too few to judge as a hello (held back) */
} HttpOriginSide;

/* One HTTP client connection. Owned by its session thread, which frees it; every
 * pointer below is owned unless marked otherwise. */
typedef struct HttpSession {
    int network_mode;                 /* 1: every request goes to the parent proxy */
    int debug_mode;                   /* DebugMode at creation */
    struct Socket *ready_socket;      /* socket the last poll found ready; not owned */
    HttpClientSide client;
    HttpOriginSide origin;
    uint32_t tunnel_flags;            /* HTTP_TUNNEL_* */

    /* The exchange of the current request. */
    UrlRecord *url;                   /* URL of the current request */
    UrlRecord *previous_url;          /* URL of the previous request on this connection */
    struct ScanContext *scan;
    HttpExchange *exchange;           /* heads, bodies, start lines, X-Forwarded-For, UA */
    int status;                       /* status of the error page to send, 0 = none */
    char *status_text;                /* text of the error page, or NULL */
    char *partial_range;              /* Content-Range of an answer blocked as a part of an
                                       * object ("none" without one), for its access line;
                                       * NULL otherwise */
    KeptText object_name;         /* for the response body's object name */
    KeptText user_agent;          /* for the exchange's User-Agent */
    KeptText forwarded_for;       /* for the exchange's X-Forwarded-For */

    RequestPolicy policy;             /* access rules, URL filter, option overrides */
    DownloadProgress progress;        /* progress pages and trickling of a held body */
    FtpFetch ftp;                     /* ftp:// fetched directly */
    VerdictHeld record;               /* statistics record (and, for a download handed to
                                       * the registry, access line) of a response passed
                                       * on, awaiting its delivery */
} HttpSession;

/* Thread entry of an HTTP client connection (a session_frame_run over the request
 * loop): serves the ThreadStart's socket until the connection ends and frees the
 * ThreadStart, the socket and everything it made. Returns NULL. Blocks for the life of
 * the connection. */
void *http_session_thread(void *thread_start);

/* The request loop of a session: waits on the client, origin and FTP data sockets of
 * set (refreshed each turn) and hands each readable side to the request or response
 * step until the connection ends; slot (may be NULL) is marked working during a step.
 * Returns 0 for an orderly end, below 0 after an error (the session's status is then
 * set for the error page, which the caller sends). Blocks for the life of the
 * connection. */
int http_session_run(HttpSession *session, struct SocketSet *set, struct ThreadSlot *slot);

/* Makes a session over an accepted socket: client Endpoint, unconnected origin
 * Endpoint, policy view and scan context. On success the session owns the socket;
 * NULL on failure (logged; everything made is freed, and the socket stays the
 * caller's, as with every session constructor). */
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

/* Keeps the head of the request just sent when it may go out again: it went out on a kept
 * connection, has no body and its method is safe to repeat (GET, HEAD, OPTIONS). A server
 * may close a kept connection just as the next request reaches it. */
void http_session_keep_for_resend(HttpSession *session, const char *head, size_t len);

/* Sends the kept request head again on a new connection to the address the closed one led
 * to, once: for a request whose kept connection ended before any byte of an answer.
 * 0 sent, -1 when nothing was kept or that failed (the connection is then closed). */
int http_session_resend_request(HttpSession *session);

/* 1 when access is not deny and the parsed response is an interim answer (1xx other
 * than 101: the final response of the same request follows), else 0. */
int http_session_is_continue(const HttpSession *session);

/* 1 when the current request's version is HTTP/1.1 or later, else 0 (HTTP/1.0, none or
 * unreadable). */
int http_session_client_http11(const HttpSession *session);

/* The method of the request being served, "" when none has been read. */
const char *http_session_request_method(const HttpSession *session);

/* 1 when the client's connection has been closed or reset by the client (checked
 * without waiting; unread request bytes alone do not count), else 0. */
int http_session_client_gone(HttpSession *session);

/* 1 when the client's connection stands and no send on it found the client gone (a
 * send that did says so on its socket): what was sent to it went out. Else 0. */
int http_session_client_reached(const HttpSession *session);

/* http_session_client_gone, but 0 without a look at the socket while the client's last
 * bytes arrived less than SCAN_LATE_WATCH_MS ago (a request answered at once). */
int http_session_client_gone_lately(HttpSession *session);

/* Runs the access rules of phase (HTTP_ACL_REQUEST or HTTP_ACL_REPLY) on the current
 * request, storing the decision in session->policy.access. 0, or -1 when the rules
 * could not be evaluated. */
int http_session_acl_check(HttpSession *session, int phase);

/* The client's address text ("" when unknown); points into the session. */
const char *http_session_client_address(const HttpSession *session);

#endif
