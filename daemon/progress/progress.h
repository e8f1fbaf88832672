/* Progress pages and trickling of held downloads: the download registry, progress URLs, the waits and hand-over of client connections, the keep-alive decisions and the progress messages. */
#ifndef DAEMON_PROGRESS_PROGRESS_H
#define DAEMON_PROGRESS_PROGRESS_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "daemon/core/http_message.h"
#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"

struct ProgressObject;
struct Endpoint;
struct Socket;
struct BodyStore;

/* Keep-alive modes of DownloadProgress.mode: how a client waiting for a held body is
 * kept. */
enum {
    KEEPALIVE_UNDECIDED = 0,
    KEEPALIVE_HEADER_LINES = 1,
    KEEPALIVE_PROGRESS = 2,
    KEEPALIVE_TRICKLE = 3,
    KEEPALIVE_NONE = 4
};

/* Progress message types (ProgressObject.type, DownloadProgress.state). */
enum { PROGRESS_TYPE_REDIRECT = 1, PROGRESS_TYPE_REFRESH = 2 };

/* Download statuses. 5 is taken by progress_set_status as complete and blocked; 7 is
 * only an answer of progress_status. */
enum {
    PROGRESS_NONE = 0,
    PROGRESS_DOWNLOADING = 1,
    PROGRESS_SCANNING = 2,
    PROGRESS_COMPLETE = 3,
    PROGRESS_ABORTED = 4,
    PROGRESS_COMPLETE_BLOCKED = 5,
    PROGRESS_CANCELLED = 6,
    PROGRESS_REFRESH_TIMEOUT = 7
};

/* Connection lines of a progress message head. */
enum {
    PROGRESS_CONN_LENGTH = 0,
    PROGRESS_CONN_CLOSE = 1,
    PROGRESS_CONN_KEEP_ALIVE = 2,
    PROGRESS_CONN_PROXY_CLOSE = 3,
    PROGRESS_CONN_PROXY_KEEP_ALIVE = 4
};

/* Query keys of the progress URL's query form. */
#define PROGRESS_KEY_ID "palisar-progress-id"
#define PROGRESS_KEY_CRC "palisar-progress-crc"
#define PROGRESS_KEY_STATUS "status"
#define PROGRESS_KEY_COUNT "c"
#define PROGRESS_KEY_FILE "file"

/* The key of a download: a random id and the CRC text of its URL. */
typedef struct ProgressKey {
    unsigned long id;
    char crc[9];
} ProgressKey;

/* One held download shared between the thread that fetches it and the threads that
 * answer its progress requests. Reference counted: progress_new gives 1, progress_find
 * adds 1, progress_release takes 1 and frees at 0. Every field is guarded by lock. */
typedef struct ProgressObject {
    int refs;                       /* guarded by the list's mutex */
    pthread_mutex_t lock;
    pthread_cond_t status_changed;  /* complete, and at a stop */
    pthread_cond_t client_arrived;  /* a client connection was handed over, and at a stop */
    ProgressKey key;
    UrlRecord *url;                 /* own copy */
    HttpHead *response_head;        /* own copy once complete, else NULL */
    char *progress_host;            /* ProgressHost's host, NULL for none */
    int progress_port;              /* its port, 0 for none */
    int redirect_interval;
    int refresh_interval;
    int refresh_timeout;
    int hold_time;
    int no_redirect;
    int auto_send;
    int top_location;
    uint64_t expected_size;         /* 0 = unknown */
    uint64_t received;
    int type;                       /* PROGRESS_TYPE_*, 0 until set */
    int connection_mode;            /* PROGRESS_CONN_* */
    int status;
    int blocked;
    unsigned messages_sent;
    time_t last_sent;
    int last_status_sent;
    struct Socket *handed_client;   /* owned, not yet taken */
    /* The finished download, parked until a progress request fetches it (see
     * progress_park). */
    void *parcel;                   /* owned through parcel_ops, NULL when none */
    const struct ProgressParcelOps *parcel_ops;
    int parcel_busy;                /* a progress request is delivering it */
    int parcel_passes;              /* deliveries left */
    int parcel_further;             /* 1 after the first delivery */
    int parcel_hold;                /* seconds a further fetch is waited for */
    long parcel_deadline;           /* monotonic seconds at which the wait ends */
    pthread_cond_t parcel_back;     /* a busy parcel was put back or dropped */
} ProgressObject;

/* How the registry hands a parked download to the client that comes for it. deliver
 * sends it on client (the progress request's Endpoint) and closes that connection for
 * good; drop frees the parcel. Both are called without any registry lock held. */
typedef struct ProgressParcelOps {
    void (*deliver)(void *parcel, struct Endpoint *client);
    void (*drop)(void *parcel);
} ProgressParcelOps;

/* The progress part of an HTTP session: how the client is kept waiting while a body is
 * held. Owned by the session; download is released with progress_session_release. */
typedef struct DownloadProgress {
    int mode;                         /* KEEPALIVE_* */
    int state;                        /* 0 undecided, PROGRESS_TYPE_* */
    long timer;                       /* next progress decision (epoch seconds), 0 = none */
    int hold_time_after_get;          /* ProgressHoldTimeAfterGetFile at creation */
    ProgressObject *download;         /* registered download, or NULL */
    int trickle_interval;             /* seconds between trickle passes */
    long next_trickle_time;           /* epoch seconds of the next pass, 0 = none */
    uint64_t trickled_bytes;          /* held body bytes already trickled to the client */
    uint64_t trickle_pending;         /* bytes pending in the current trickle pass */
} DownloadProgress;

/* ---- registry ---- */

/* The process's download registry: create (0, or -1 when memory is short), wake every
 * waiting thread at a stop (status 6 on every listed object), destroy (objects are not
 * freed). */
int progress_list_create(void);
void progress_list_cancel_all(void);
void progress_list_destroy(void);

/* Lists object under its key; while the key is taken the id grows by 1, three tries in
 * all. 0, -2 when no free key was found, -1 without list or object. */
int progress_register(ProgressObject *object);

/* The listed object with key, with a reference added; NULL when not listed. */
ProgressObject *progress_find(const ProgressKey *key);

/* Unlists object (its references stay). 0, or -1 when not listed. */
int progress_list_remove(ProgressObject *object);

/* Drops one reference; the object is freed at 0. Returns the references left (-1 for
 * NULL). */
int progress_release(ProgressObject *object);

/* ---- objects ---- */

/* A new object (one reference) for url with the options of view; the id is random, the
 * crc that of the URL text with user and password. NULL when memory is short. */
ProgressObject *progress_new(const UrlRecord *url, uint64_t expected_size, PolicyView *view);

int progress_set_type(ProgressObject *object, int type);
int progress_set_connection_mode(ProgressObject *object, int mode);
int progress_set_received(ProgressObject *object, uint64_t received);
int progress_set_autosend(ProgressObject *object, int on);
int progress_set_no_redirect(ProgressObject *object, int on);
int progress_set_sent_count(ProgressObject *object, unsigned count);
int progress_set_response_head(ProgressObject *object, const HttpHead *head);
/* Stores status; 3 wakes the waiters, 5 stores 3 with the blocked flag and wakes them. */
int progress_set_status(ProgressObject *object, int status);

/* The status, or 7 when the client stopped fetching messages while downloading (the
 * last message showed 1 and interval + RefreshTimeout has passed since it). -1 for
 * NULL. */
int progress_status(ProgressObject *object);

/* Request side: waits (bounded by the message interval) before the next message.
 * type 0 is the object's type. 0 send the next message, 1 deliver the file, -1
 * failure, -2 cancelled. Blocks. */
int progress_wait_next(ProgressObject *object, int type);

/* Download side: waits for a handed-over client connection until timeout seconds (or,
 * for 0, the hold time plus three intervals) have passed. 0 a connection now sits in
 * *holder (a Socket there before is freed), 1 time-out, -1 failure, -2 cancelled.
 * Blocks. */
int progress_wait_client(ProgressObject *object, struct Socket **holder, int timeout);

/* Moves *holder into the object for the download's thread and clears *holder. 0, or -1. */
int progress_hand_over_client(ProgressObject *object, struct Socket **holder);

/* Download side, instead of waiting for a client: parks the finished download in the
 * registry and returns at once, so that no thread waits for the browser's progress
 * request. Sets the status (PROGRESS_COMPLETE or PROGRESS_COMPLETE_BLOCKED) and the
 * parcel together, so a progress request that sees the download complete finds it.
 * The caller's reference to object passes to the registry, which takes the object off
 * the list and releases it once the parcel is delivered for the last time (at most
 * passes times; further fetches only within hold_time_after_get seconds), the wait
 * ends (the hold time plus three message intervals, as progress_wait_client) or the
 * daemon stops. 0 parked (message 10445); -1 nothing parked (10598), the caller keeps
 * parcel and its reference; -2 cancelled by a stop (nothing parked). */
int progress_park(ProgressObject *object, int status, void *parcel, const ProgressParcelOps *ops,
                  int passes, int hold_time_after_get);

/* Request side, for a complete download: delivers its parcel on client (waits, bounded,
 * while another request delivers it), then parks it again for further fetches
 * (10670) or ends the download. 0 delivered, 1 nothing to deliver, -2 cancelled. */
int progress_deliver_parcel(ProgressObject *object, struct Endpoint *client);

/* Ends every parked download whose wait has run out (10642, or 10518 after a first
 * delivery). The registry's own thread runs it every second while downloads are parked;
 * exported for tests. Returns the number ended. */
int progress_sweep(void);

/* Answers a HEAD request on socket with the stored response head. 0 or the negative
 * send result. */
int progress_send_head(ProgressObject *object, struct Socket *socket);

/* The status word of a status ("downloading", ...; "unknown" for others). Static. */
const char *progress_status_word(int status);

/* The file name of url up to the first '?' or ';' (a new text, "" without one; NULL
 * when memory is short): the name a browser saves the download under. */
char *progress_save_name(const UrlRecord *url);

/* ---- progress URLs ---- */

/* The progress URL of object showing status (a new text), or NULL when memory is short
 * or the local address of client cannot be read. Call with the object's lock held or
 * from its only user. */
char *progress_url(ProgressObject *object, struct Socket *client, int status);

/* 1 when url is addressed to the progress host, 0 when not, -2 without a ProgressHost
 * host, -1 when the local address of client cannot be read. */
int progress_is_progress_host(const UrlRecord *url, struct Socket *client);

/* Parse a progress URL of the host form (path) or the query form: 1 show progress, 2
 * abort, 0 no progress URL, -1 no URL or path. key may be NULL. */
int progress_parse_path(const UrlRecord *url, ProgressKey *key);
int progress_parse_query(const UrlRecord *url, ProgressKey *key);

/* The host the access rules see for url: the host of the download a progress request
 * names, else the URL's own host (url->host itself, no copy). The download's host is
 * copied into buf (size bytes) when it fits there, else into a new text put in *heap,
 * which the caller frees (*heap is NULL otherwise). NULL when the named download is not
 * listed or memory is short. */
const char *progress_access_host(const UrlRecord *url, struct Socket *client, PolicyView *view,
                                 char *buf, size_t size, char **heap);

/* Answers a progress request for url on client (the Endpoint of the request's session).
 * method is the request's method, connection_token the client's connection wish (0-4).
 * Returns 0 when url is no progress request (go on), 1 when it was answered: *result
 * then is the request side's result (0 end the session, -1 error, 1 go on reading);
 * *status the error status to send (0 for none, 404 for a progress-host URL that does
 * not parse, 410 for a download not or no longer held). A connection handed to the download's thread leaves client without a
 * socket. */
int progress_request(const UrlRecord *url, struct Endpoint *client, const char *method,
                     int connection_token, int *result, int *status);

/* ---- messages ---- */

/* Sends the next progress message of object on socket (type 0: the object's type).
 * 0, or the negative send result (-1 when it cannot be built). Takes the object's
 * lock. */
int progress_send_message(ProgressObject *object, struct Socket *socket, int type);

/* As progress_send_message; with head_only the message's head alone goes out (the
 * answer to a HEAD request), its Content-Length still that of the body. */
int progress_send_message_for(ProgressObject *object, struct Socket *socket, int type,
                              int head_only);

/* The value provider of the progress pages' variables (context: the ProgressObject). */
struct TemplateVar;
char *progress_tpl_var_provider(const struct TemplateVar *table, int row, void *context);

/* text shortened to n characters ("first...last"), a new text; NULL when text is not
 * longer than n or memory is short. */
char *progress_shorten(const char *text, size_t n);

/* ---- decisions ---- */

/* What the decisions read of a session. Pointers are borrowed. */
typedef struct ProgressInputs {
    PolicyView *view;
    const UrlRecord *url;
    const char *user_agent;          /* the request's User-Agent, NULL for none */
    HttpStartLine *response_line;    /* the parsed response head, NULL for none */
    int ftp_request;                 /* the request is an ftp:// URL */
    int ftp_direct;                  /* fetched by the daemon's own FTP client */
    uint64_t ftp_expected;           /* FTP SIZE reply, 0 unknown */
    uint64_t ftp_received;
    const struct BodyStore *body;    /* the response body (HTTP) */
    uint64_t length_remaining;       /* bytes the origin's length framing still owes */
    int by_length;                   /* the origin frames the body by length */
    int connection_token;            /* 0-4 */
    struct Endpoint *client;
} ProgressInputs;

/* The keep-alive mode (KEEPALIVE_HEADER_LINES .. KEEPALIVE_NONE) of a held response. */
int keepalive_mode_decide(const ProgressInputs *in);

/* The progress step while the mode is KEEPALIVE_PROGRESS: 0 nothing due yet or the
 * first message went out (the client connection is then closed), -1 failure (mode
 * 4), -2 no progress messages for this download (mode 1, 3 or 4). Nothing when the
 * part already has a download. */
int progress_start(DownloadProgress *progress, const ProgressInputs *in, time_t start_time,
                   int initial_status);

/* 1 the download gets refresh pages, 0 not, -1 an option could not be read. */
int progress_type_qualifies(const ProgressInputs *in);

/* 1 when the requested file's extension begins with an item of list, 0 when not or
 * without extension, -1 without list. */
int progress_ext_listed(const UrlRecord *url, const char *list);

/* 1 when user_agent begins with an item of RefreshUserAgents, 0 when not or without
 * agent, -1 when the option cannot be read. */
int progress_agent_listed(const char *user_agent);

/* 1 when text begins (any case) with an item of list split at separators, at most
 * max_items items. */
int progress_list_match(const char *list, const char *separators, int max_items,
                        const char *text);

/* ---- trickling ---- */

/* The held bytes a first trickle pass waits for. */
#define PROGRESS_TRICKLE_MIN_HELD 10240u

/* 1 when held bytes may first be trickled: at least PROGRESS_TRICKLE_MIN_HELD, not
 * below reserve, and held minus reserve covers size. */
int progress_trickle_ready(uint64_t held, uint64_t reserve, uint64_t size);

/* The first pass's amount for the User-Agent agent: 256 for "MSIE", 1024 for Firefox
 * and Gecko rv:1.7/1.8 (agents beginning with "Mozilla"), else size. 0 while spare
 * (held minus reserve) cannot cover the browser's amount. */
uint64_t progress_trickle_first_amount(const char *agent, uint64_t size, uint64_t spare);

/* ---- session glue ---- */

/* The status of the part's registered download (0 without one). */
int progress_download_status(const DownloadProgress *progress);

/* Takes the part's download off the registry and releases it. */
void progress_session_release(DownloadProgress *progress);

#endif
