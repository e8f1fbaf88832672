/* URL filter contract: start and stop of the URL rating services, per-request rating and decision, block records and the category texts of pages and mails. */
#ifndef DAEMON_POLICY_URLFILTER_H
#define DAEMON_POLICY_URLFILTER_H

#include <atomic>

#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"

struct CatsvcQuery;

/* 16 bytes; URL category n is bit n%8 of byte n/8. Option texts name categories 0..79. */
typedef struct CategorySet {
    unsigned char bytes[16];
} CategorySet;

/* Decisions of urlfilter_decide. */
enum {
    URLFILTER_PASS = 0,
    URLFILTER_RATING_FAILED = 1,   /* rating failed while BlockOnFilteringError is on */
    URLFILTER_BLOCKED_LOCAL = 2,   /* blocked by the local category database */
    URLFILTER_BLOCKED_SERVICE = 3, /* blocked by the category service */
    URLFILTER_BLOCKED_ONLINE = 4   /* blocked by the cloud rating */
};

/* Filter mask bits (urlfilter_configured_mask). */
enum {
    URLFILTER_MASK_LOCAL = 4,   /* LocalFilter: the local category database */
    URLFILTER_MASK_CLOUD = 8,   /* VynqFilter: the cloud rating service */
    URLFILTER_MASK_SERVICE = 16 /* OnlineFilter: the category service */
};

/* The rating of one request's URL; owned by the request, freed with urlfilter_result_free. */
typedef struct UrlFilterResult {
    struct CatsvcQuery *catsvc; /* the category service's answer, or NULL */
    int category;               /* URLCategory of the URL-check library, 0 none */
    int status;                 /* URLCheckStatus: 0 not rated, 9 local, 10 cloud, else error */
    char *blocked_text;         /* the request policy's BlockCategories text, or NULL */
} UrlFilterResult;

/* ---- start and stop (main thread, while no rating is in flight) ---- */

/* The filters switched on by the options (URLFILTER_MASK_* added together). */
int urlfilter_configured_mask(void);

/* Starts the filters the options switch on, after parsing BlockCategories. stop_flag is
 * watched by the category service and the cloud rating while they wait (also by the
 * lookups until the next start): once it is set, a wait on a server ends within about a
 * second and the start fails without a failure message. 0 (also when filtering stays off), or
 * a non-zero error after its messages: the start-up or the reload fails, and until the
 * next start every request is decided as a failed rating. Blocks on the rating services
 * (each wait bounded). */
int urlfilter_start(const std::atomic<int> *stop_flag);
int urlfilter_restart(const std::atomic<int> *stop_flag);

/* Stops the running filters (the cloud cache file is saved). Nothing when none runs. */
void urlfilter_stop(void);

/* Saves the cloud rating cache file while sessions may still rate URLs, for a process
 * that ends without stopping the filters. Nothing when the cloud filter does not run. */
void urlfilter_save_cache(void);

/* "--filter-version": prints "URL Filtering DB Version: a.b.c.d" of the local database
 * on standard output, or logs why it cannot (11002 and the start error). 0, or -1 when
 * the version cannot be read while LocalFilter is on. */
int urlfilter_print_versions(void);

/* ---- rating and decision (any session thread) ---- */

/* Rates url for the request whose option view is view (NULL: the global options). A new
 * result, or NULL when filtering is off, the URL gives no text or memory is short.
 * Blocks on the rating services (each bounded). */
UrlFilterResult *urlfilter_lookup(const UrlRecord *url, PolicyView *view);

/* The decision for a result (URLFILTER_*), whatever the filter's state is now; NULL is
 * decided by BlockOnFilteringError while filtering is on or failed to start. Does not
 * block. */
int urlfilter_decide(const UrlFilterResult *result);

/* 1 while URLs are rated, so that a request whose URL gives no rating is not simply
 * passed: a filter is switched on and runs, or failed to start; 0 when filtering is off.
 * Waits while a reload runs (as urlfilter_lookup does). */
int urlfilter_rates_urls(void);

/* Logs, traps and records a decision other than URLFILTER_PASS: 10958 for a failed
 * rating; else the trap of the blocking filter, 10933 (10991 with forwarded_for) and a
 * statistics record. url_text carries no password; forwarded_for may be NULL. */
void urlfilter_log_block(int decision, const UrlFilterResult *result, const char *policy_name,
                         const char *url_text, const char *client_address,
                         const char *forwarded_for);

/* Frees a result and what it holds; NULL is ignored. */
void urlfilter_result_free(UrlFilterResult *result);

/* ---- category texts (new heap texts the caller frees; NULL when memory is short) ---- */

/* The blocked categories that matched: the URL-check category's name when it is
 * blocked, else the category service's blocked names joined by ", ". */
char *urlfilter_matched_categories(const UrlFilterResult *result);
/* The same as HTML list items "<li>NAME</li>". */
char *urlfilter_matched_categories_li(const UrlFilterResult *result);
/* Every category the raters named (NULL for no result), joined by ", ". */
char *urlfilter_category_names(const UrlFilterResult *result);

/* ---- category sets ---- */

/* Sets the bits of the items of text (numbers and ranges "a-b" of 0..79 separated by
 * blanks or tabs) in set, which is not cleared. 0; -2 for NULL text; -4 at the first
 * bad item (bits of the items before it stay). */
int catset_parse(CategorySet *set, const char *text);

/* Parses BlockCategories into the global set (cleared first); catset_parse's result. */
int catset_load_global(void);

/* Byte i of the request's blocked set ANDed with mask: the global set for NULL text,
 * else text's set (the global one when text does not parse). */
unsigned char catset_mask_byte(unsigned char mask, int i, const char *text);

/* 1 when category n is in the request's blocked set (chosen as above), else 0. */
int catset_contains(int n, const char *text);

/* 1 when the URL-check category (URLCategory) is blocked for the request, else 0. */
int urlcheck_category_blocked(int category, const char *text);

#endif
