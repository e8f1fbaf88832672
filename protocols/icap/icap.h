/* ICAP/1.0 server: the transaction and session objects, the message layer, the request loop, REQMOD and RESPMOD handling, trickling, pages and mails. */
#ifndef PROTOCOLS_ICAP_ICAP_H
#define PROTOCOLS_ICAP_ICAP_H

#include <stdint.h>

#include "daemon/core/body_store.h"
#include "daemon/core/http_message.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "daemon/verdict/verdict.h"
#include "scanner/scan_context.h"

struct UrlFilterResult;

/* Method numbers (icap_method_id). */
enum {
    ICAP_METHOD_NONE = 0,
    ICAP_METHOD_OPTIONS = 1,
    ICAP_METHOD_REQMOD = 2,
    ICAP_METHOD_RESPMOD = 3
};

/* Encapsulated entity kinds (icap_entity_id). */
enum {
    ICAP_ENTITY_UNKNOWN = 0,
    ICAP_ENTITY_OPT_BODY = 1,
    ICAP_ENTITY_REQ_HDR = 2,
    ICAP_ENTITY_REQ_BODY = 3,
    ICAP_ENTITY_RES_HDR = 4,
    ICAP_ENTITY_RES_BODY = 5,
    ICAP_ENTITY_NULL_BODY = 6
};

/* Slots of an entity list. */
#define ICAP_ENTITY_MAX 8

/* Bodies held before trickling may start. */
#define ICAP_TRICKLE_THRESHOLD 10240

/* Default mode: bodies held whole up to this size whatever the client does (below the
 * 64 KiB that Squid sends before it waits). */
#define ICAP_HOLD_THRESHOLD 32768

/* Either mode: a client that sends nothing for this long while more than
 * ICAP_HOLD_THRESHOLD bytes of a RESPMOD body are held and the answer has not started
 * waits for the answer's heads (Squid sends no more of the body until answer data comes
 * back once its 64 KiB buffer has filled). Not shorter: a client or origin that merely
 * pauses would then get heads early, and a virus found after them can only cut the
 * connection instead of getting the block page. */
#define ICAP_HEADS_PAUSE_MS 100

/* Either mode: the pause that already means the client waits for the answer once it has
 * sent a whole client buffer (Squid's 64 KiB, less one byte) of the body held. Squid then
 * sends nothing more, however long the pause, and every transaction of a larger body
 * would wait ICAP_HEADS_PAUSE_MS; a client that streams on sends within this time. */
#define ICAP_CLIENT_BUFFER 65535
#define ICAP_HEADS_PAUSE_FULL_MS 10

/* Either mode: the pause when exactly a whole client buffer is held. That is where Squid
 * stops for good; a client that streams on rarely stands at that very byte. */
#define ICAP_HEADS_PAUSE_EXACT_MS 1

/* Default mode, once the heads are out: each further pause of the client this long
 * releases a single scanned byte. */
#define ICAP_HOLD_PAUSE_MS 100

/* The encapsulated head of every block page, before its Content-Length line. The length
 * is given because an ICAP client that re-frames the page for an HTTP/1.1 client cannot
 * always tell its end otherwise: Squid, answering a request that had a body with a
 * REQMOD page, chunks it and then closes without the last chunk. */
#define ICAP_PAGE_HEAD "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n"

/* The same for the error page of a refused encapsulated request. */
#define ICAP_ERROR_PAGE_HEAD "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n"

/* One entry of an encapsulated-entity list. */
typedef struct IcapEntity {
    uint32_t kind;    /* ICAP_ENTITY_* */
    uint64_t offset;  /* byte offset within the encapsulated part */
    uint64_t length;  /* response lists: the entity's length; request lists: unused */
} IcapEntity;

/* A text buffer kept across the requests of a connection (owned; grown, never shrunk). */
typedef struct IcapText {
    char *buf;
    size_t cap;
} IcapText;

/* One ICAP transaction on a connection; the session owns exactly one and resets it
 * between requests. The request owns everything it points to. */
typedef struct IcapRequest {
    HttpHead *icap_head;        /* the ICAP request head as received */
    HttpHead *response_head;    /* the ICAP response head built by icap_send_response_head */
    uint32_t complete;          /* all encapsulated entities received (or none) */
    HttpStartLine *icap_line;   /* parsed from icap_head */
    uint32_t method;            /* ICAP_METHOD_* */
    uint32_t status;            /* ICAP status of the answer, 0 = not decided */
    int64_t preview;            /* announced preview size, -1 without Preview */
    uint32_t preview_done;      /* the end of the preview has been seen */
    uint32_t allow_204;         /* "Allow: 204" was sent (recorded only) */
    char *client_ip;            /* X-Client-IP value (in client_ip_text), or NULL */
    char *server_ip;            /* X-Server-IP value (in server_ip_text), or NULL */
    BodyStore *opt_body;
    HttpHead *req_head;         /* encapsulated HTTP request head, or NULL */
    BodyStore *req_body;
    HttpHead *res_head;         /* encapsulated HTTP response head (or a page head), or NULL */
    BodyStore *res_body;        /* encapsulated response body (or a page), or NULL */
    HttpStartLine *req_line;
    HttpStartLine *res_line;
    UrlRecord *url;             /* parsed from the encapsulated request, or NULL */
    char *forwarded_for;        /* X-Forwarded-For of the encapsulated request (in
                                 * forwarded_for_text), or NULL */
    TransferDecoder *decoder;   /* chunked decoder of the encapsulated bodies */
    int64_t body_length;        /* the Content-Length of the body being read, as its head
                                 * declares it: -1 none, -2 one that cannot frame it */
    IcapEntity *entities[ICAP_ENTITY_MAX]; /* entries of entity_slots, NULL past the list */
    uint32_t entity_count;
    uint32_t entity_index;      /* reading: the entity being received; building: the entry
                                 * added last; sending: the entity being sent */
    uint32_t url_blocked;       /* the URL filter blocked the request */
    const char *refused_text;   /* the encapsulated request head is refused: the text of the
                                 * HTTP error page that answers it (static), else NULL */
    BodyFile spare;             /* a body file of an earlier request, emptied, for the next
                                 * request's store (kept across requests of the session) */
    /* What the requests of a connection keep for the next one, so that a request in the
     * steady state allocates nothing: the entity records, the encapsulated heads, their
     * parsed lines and the body stores of earlier requests, emptied (each slot NULL
     * while its object is in use or none has been made), the copy of a head being
     * judged, and the buffer of a response body's object file name. All owned. */
    IcapEntity entity_slots[ICAP_ENTITY_MAX];
    HttpHead *kept_req_head;
    HttpHead *kept_res_head;
    HttpStartLine *kept_req_line;
    HttpStartLine *kept_res_line;
    BodyStore *kept_body[3];    /* opt-body, req-body, res-body */
    IcapText own_text;          /* the copy of a head being judged */
    KeptText name_text;         /* lent to the response store as its object_file_name */
    IcapText client_ip_text;
    IcapText server_ip_text;
    IcapText forwarded_for_text;
} IcapRequest;

/* The state of one ICAP client connection, owned by its thread. */
typedef struct IcapSession {
    IcapRequest *request;
    ScanContext *scan;
    Socket *client;
    struct UrlFilterResult *url_result; /* rating of the current URL, or NULL */
    uint32_t keepalive_interval;        /* trickle interval in seconds, 0 = no trickling */
    uint32_t next_trickle;              /* time before which trickling does not start */
    uint32_t last_send;                 /* request start, later the last slice */
    uint64_t trickled;                  /* body bytes sent before the final verdict */
    uint64_t releasable;                /* scanned body bytes not yet sent */
    uint32_t head_sent;                 /* the answer of the request has begun: a part of
                                         * it was handed to the client's socket (a 100
                                         * Continue that went out whole does not count) */
    uint32_t close;                     /* close the connection after the answer */
    uint32_t client_gone;               /* a scan found the client's end of the connection:
                                         * it gets no answer, not even an error */
    /* Received bytes not consumed yet (the start of a further request); owned. */
    char *pending;
    size_t pending_len;
    /* A buffer of chunks being sent; owned. */
    char *chunk_buffer;
    size_t chunk_size;
    /* While an answer is sent: its small parts gathered to leave in one send; owned. */
    char *gather;
    size_t gather_len;
    uint32_t gathering;
    /* The access line and the statistics record of an answer that passes the message
     * on: they report it as served, so they wait until the answer went out (and are
     * dropped when it did not). */
    VerdictHeld record;
} IcapSession;

/* ---- message layer ---- */

/* The reason phrase of an ICAP status code (static text; "" when none is known). */
const char *icap_status_phrase(int code);

/* Method number of a method name (any case), entity kind of an entity name (exact);
 * NULL and unknown names give 0. */
uint32_t icap_method_id(const char *name);
uint32_t icap_entity_id(const char *name);

/* The entity name of a kind, NULL for kinds outside 1..6. */
const char *icap_entity_name(uint32_t kind);

/* A new empty transaction (preview -1, chunked decoder), or NULL (logged). Free with
 * icap_request_free. */
IcapRequest *icap_request_new(void);

/* Prepares the transaction for the next request on the connection (the parsed ICAP
 * line stays until the next head replaces it). 0, or -1 for NULL. */
int icap_request_reset(IcapRequest *request);

/* Frees everything the transaction owns and the record; NULL is ignored. */
void icap_request_free(IcapRequest *request);

/* Points *slot to a copy of the len bytes at text (terminated) in keep, which grows when
 * they do not fit; the text lives until the next copy into keep. 0, or -1 when memory is
 * short (*slot and keep unchanged). */
int icap_keep_text(IcapText *keep, char **slot, const char *text, size_t len);

/* Empties the entity list; count and index become 0. 0, or -1 for NULL. */
int icap_entities_clear(IcapRequest *request);

/* Appends a response-list entry of kind and length, its offset following the entry
 * added last. The entry, or NULL when the list is full or memory is short (logged). */
IcapEntity *icap_entity_add(IcapRequest *request, uint32_t kind, uint64_t length);

/* The entry at entity_index, NULL past the end. */
IcapEntity *icap_current_entity(IcapRequest *request);

/* Fills the entity list from an Encapsulated value, a comma-separated list of
 * "name=offset" items (offsets plain decimal numbers). The number of entries, or -1 (NULL
 * value, no memory), -2 (unknown name), -3 (more than 8), -4 (offsets out of order), -5
 * (an item that is not name "=" number). */
int icap_encapsulated_parse(IcapRequest *request, const char *value);

/* Room for the Encapsulated value of a full list, its terminator included. */
#define ICAP_ENCAPSULATED_MAX (ICAP_ENTITY_MAX * 34 + 1)

/* Writes the Encapsulated value of the list into buf (size bytes, terminated; size
 * ICAP_ENCAPSULATED_MAX holds every list). Its length, or -1 for an empty or bad list
 * or one that does not fit. */
int icap_encapsulated_format(IcapRequest *request, char *buf, size_t size);

/* The value of header name ("Name:") in line, several lines joined with ", " and the line
 * ends of folded lines turned into blanks (RFC 9112 obs-fold), so that no value read here
 * carries a line break into a page, mail or log; "" for an empty value, NULL when the
 * head has no such line or memory is short. The text belongs to line and lives until its
 * next header look-up. */
const char *icap_header_value(HttpStartLine *line, const char *name);

/* Parses the received ICAP head of the session's request, as strictly as the HTTP proxy
 * reads a request head: 0 accepted, 1 refused (logged; the status to answer is in
 * request->status: 400 for a malformed or ambiguous head, 418, 501, or 505 for a version
 * other than ICAP/1.0), -1 internal failure. */
int icap_parse_request_head(IcapSession *session);

/* Builds the response head for code (0: the request's status, or 500). 0, or -1. */
int icap_send_response_head(IcapSession *session, int code);

/* The answer to a client refused before its request is read (no connection free): the
 * head icap_send_response_head builds for 503 with Connection: close, ISTag included,
 * into buf (size bytes, terminated). Its length, or -1 when it does not fit or memory is
 * short. Does not wait for the scanning service (the ISTag takes its cached versions).
 * The form of SockServices.icap_overload. */
int icap_overload_answer(char *buf, size_t size);

/* The ISTag line (with CR LF) for the product's and the scanner's versions into buf
 * (at least 40 bytes); each number is clamped to 255. */
void icap_istag_line(const int product[4], const int engine[4], const int signatures[4],
                     char *buf, size_t size);

/* ---- session and request loop ---- */

/* A new session on sock, which it owns on success; NULL on failure (logged), when sock
 * stays the caller's, as with every session constructor. */
IcapSession *icap_session_new(Socket *sock);

/* Frees the request, scan context, socket, URL-filter result and the record. */
void icap_session_free(IcapSession *session);

/* The session thread entry (a ThreadStart; a session_frame_run over the connection
 * loop); serves the connection until it ends. */
void *icap_session_thread(void *start);

/* One step of the current request: above 0 the connection stays open, 0 finished, -1
 * failure, -2 an invalid request whose error answer is still to be sent. Blocks at most
 * one receive and the answer's work. */
int64_t icap_process_request(IcapSession *session);

/* The end of a connection whose last step or poll gave last: a failure (negative) is
 * answered with the recorded status, or 500, and the connection closes after it; not
 * while the daemon stops, when the client is gone, or once a part of the request's answer
 * went out (head_sent): the client would read that answer continued by another. Blocks
 * for the send. */
void icap_session_end(IcapSession *session, int64_t last);

/* OPTIONS answer list, 100 Continue for previews. 0, or -1. */
int icap_options(IcapSession *session);
int icap_preview_continue(IcapSession *session);

/* Sends the response head and the encapsulated entities; stops at a body that is not
 * complete yet. 0, or -1. Sets head_sent once a send of the answer was made (for 100
 * Continue only when that failed); on -1 with head_sent still clear nothing of the answer
 * went out. */
int icap_send_response(IcapSession *session);

/* Sends up to limit bytes of store in chunked coding (the last chunk only once the
 * store is complete and everything went out). The data bytes sent; 0 when none or the
 * peer is gone; UINT64_MAX on failure (logged). */
uint64_t icap_send_body_chunked(IcapSession *session, BodyStore *store, uint64_t limit);

/* ---- modification ---- */

int icap_reqmod(IcapSession *session);
int icap_respmod(IcapSession *session);

/* Scans the request body (kind 3) or response body (kind 5); the scanner's result. The
 * statistics record of a blocked body is sent at once, that of a body passed on is kept
 * in the session's record. */
int icap_scan_body(IcapSession *session, uint32_t kind);

/* Logs how a scan with result rc turned out: alert_id when it found an alert,
 * blocked_id when the scan blocked, else ok_id (catalogue messages without arguments). */
void icap_log_scan_outcome(IcapSession *session, int rc, int alert_id, int blocked_id,
                           int ok_id);

int icap_parse_request_line(IcapRequest *request);
int icap_parse_request_url(IcapRequest *request);
int icap_parse_response_line(IcapRequest *request);

/* Parses the first line of the encapsulated request head (request 1) or response head
 * (request 0) into req_line or res_line, reusing that view or one kept from an earlier
 * request. The view, or NULL when the head is missing or has no text or memory is short
 * (the old view then stays). */
HttpStartLine *icap_parse_entity_line(IcapRequest *r, int request);

/* icap_parse_request_line and icap_parse_response_line for a head whose line
 * icap_parse_entity_line has just parsed: the same checks, results and messages without
 * parsing the line again. */
int icap_check_request_line(IcapRequest *request);
int icap_check_response_line(IcapRequest *request);
int icap_adapt_request_head(IcapRequest *request);
int icap_adapt_response_head(IcapRequest *request);

/* A download is scanned whole: 1 when the encapsulated response holds a part of an
 * object only (http_response_is_partial), else 0. */
int icap_partial_response(IcapRequest *request);

/* What an access line ends with. */
enum {
    ICAP_ACCESS_PLAIN = 0,  /* nothing: no body was scanned */
    ICAP_ACCESS_SCAN = 1,   /* the scan result */
    ICAP_ACCESS_PARTIAL = 2 /* the block of a partial response and its range */
};

/* Writes the request's access line(s), ending as with_scan (ICAP_ACCESS_*) says. The
 * line of a message passed on (not blocked) is kept in the session's record until the
 * answer's send releases it (verdict_held_release). 0, or -1. */
int icap_access_log(IcapSession *session, int with_scan);

/* The encapsulated-request part of the access line (heap), or NULL. */
char *icap_log_encapsulated_request(IcapSession *session, IcapRequest *request);

/* The URL filter as the ICAP server uses it; tests put their own in place (NULL
 * members keep the daemon's). */
typedef struct IcapUrlFilter {
    struct UrlFilterResult *(*lookup)(const UrlRecord *url);
    int (*decide)(const struct UrlFilterResult *result);
    void (*log_block)(int decision, const struct UrlFilterResult *result, const char *policy,
                      const char *url_text, const char *client, const char *forwarded_for);
    void (*result_free)(struct UrlFilterResult *result);
    char *(*matched)(const struct UrlFilterResult *result);
    char *(*matched_li)(const struct UrlFilterResult *result);
    char *(*names)(const struct UrlFilterResult *result);
    int (*rates_urls)(void);
} IcapUrlFilter;

/* Installs filter (copied; NULL restores the daemon's). Call before sessions run. */
void icap_set_url_filter(const IcapUrlFilter *filter);
const IcapUrlFilter *icap_url_filter(void);

/* ---- trickling ---- */

/* Body bytes held from the store's start offset on; 0 for NULL. */
uint64_t icap_held_bytes(const BodyStore *store);

/* 0 nothing to do or a slice sent; 1 the part scanned so far is blocked; -1 failure. */
int icap_trickle(IcapSession *session);

/* Either mode: a RESPMOD client that stopped sending (ICAP_HEADS_PAUSE_MS) while more
 * than ICAP_HOLD_THRESHOLD body bytes are held and the answer has not started waits for
 * it. The part held is scanned and, when clean, the answer's heads go out without a body
 * byte; what that scan passed (all but the last ReserveDataSize bytes) may go out later as
 * the mode allows: trickle slices keep their interval. 0 nothing to do or the heads sent,
 * 1 blocked (URL, partial response or the part scanned), -1 failure. */
int icap_start_waiting_answer(IcapSession *session);

/* Default mode, a pause of the client while more than ICAP_HOLD_THRESHOLD body bytes are
 * held: the first call starts the answer (icap_start_waiting_answer), each further one
 * sends a single byte that a scan of the part held has found clean; the last
 * ReserveDataSize bytes stay held until the final verdict. 0 nothing to do or done, 1
 * blocked (URL, partial response or the part scanned), -1 failure. */
int icap_hold_keepalive(IcapSession *session);

/* Progress callback of the final RESPMOD scan: -1 aborts (daemon stopping). */
int icap_scan_progress(void *session);

/* ---- pages and mails ---- */

/* The blocked page and mail show the verdict's reason for the scan result
 * (verdict_reason_text). */
int icap_page_blocked(IcapSession *session);
int icap_page_alert(IcapSession *session);
int icap_page_url_blocked(IcapSession *session);
/* The blocked page for a partial response (reason VERDICT_REASON_PARTIAL_CONTENT); the
 * page is complete. */
int icap_page_partial(IcapSession *session);
/* The HTTP error page "400 Bad Request" of a refused encapsulated request, showing its
 * refused_text; the page is complete. */
int icap_page_refused(IcapSession *session);
int icap_mail_blocked(IcapSession *session, const char *recipients);
int icap_mail_alert(IcapSession *session, const char *recipients);

#endif
