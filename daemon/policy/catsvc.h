/* Category-service glue inside the policy folder: start and stop of the category-service client, queries shared by many session threads, decisions and category texts. */
#ifndef DAEMON_POLICY_CATSVC_H
#define DAEMON_POLICY_CATSVC_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>

/* The client's result code of a failed exchange with the server. */
#define CATSVC_SERVER_FAILURE 0x781003

/* Longest wait for the answer of one query; a query still open then is cancelled and
 * completes with the server-failure code. */
#define CATSVC_QUERY_LIMIT_MS 10000

/* One query; returned to the caller and freed with catsvc_record_free. */
typedef struct CatsvcQuery {
    struct CatsvcQuery *next, *prev; /* pending list */
    uint32_t request_number;         /* the caller id given to the client */
    pthread_cond_t answered;         /* broadcast when another thread completes it */
    int done;                        /* an answer or a failure was recorded */
    int server_failed;               /* the answer was CATSVC_SERVER_FAILURE */
    int rc;                          /* the answer's code, 0 when the categories are known */
    unsigned char categories[16];
} CatsvcQuery;

/* Starts the client when mask holds the category service (16); else 0 and the service
 * stays off. -1 without stop flag, -3 without key file or credential (logged 10942),
 * another non-zero code when the start failed (logged 10942). Main thread; blocks on the
 * servers: each answer for at most CATSVC_QUERY_LIMIT_MS, a stop request ends the wait. */
int catsvc_init(const std::atomic<int> *stop_flag, int mask);

/* Stops the client and frees the glue state. Main thread, no query in flight. */
void catsvc_exit(void);

/* true while the client runs (started and not stopped), else false. */
bool catsvc_ready(void);

/* Rates url (with user name, no password): catsvc_query, asked again up to twice while
 * the server failed (10948). The last record, or NULL (service off, no memory). Blocks
 * up to CATSVC_QUERY_LIMIT_MS per query. */
CatsvcQuery *catsvc_lookup(const char *url);

/* One query; a record (done or, after a stop, not) or NULL. */
CatsvcQuery *catsvc_query(const char *url);

/* 0 allow, 3 blocked, or BlockOnFilteringError (1/0) for an answer with an error;
 * whether the client still runs does not matter. */
int catsvc_decide(const CatsvcQuery *record, const char *blocked_text);

/* The names of the record's blocked categories, each followed by ", " (NULL for no
 * record), or as "<li>NAME</li>" items. */
char *catsvc_matched_categories(const CatsvcQuery *record, const char *blocked_text);
char *catsvc_matched_categories_li(const CatsvcQuery *record, const char *blocked_text);

/* Appends the names of every category of the record, each followed by ", ". */
void catsvc_category_names(std::string *text, const CatsvcQuery *record);

void catsvc_record_free(CatsvcQuery *record);

/* The header lines sent with every request through the parent proxy: the proxy's
 * credentials (when user is set, Basic of "user:password") and the keep-alive lines,
 * each ended by CR LF. -1 when user or password holds CR or LF. */
int catsvc_proxy_headers(const char *user, const char *password, std::string *out);

#endif
