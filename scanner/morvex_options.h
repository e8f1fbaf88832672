/* Scan settings of a scanning-service connection: the options record, the SET sequence
 * that sends it, and the service's environment settings. Self-contained: never logs. */
#ifndef SCANNER_MORVEX_OPTIONS_H
#define SCANNER_MORVEX_OPTIONS_H

#include <stdint.h>

#include "scanner/morvex_conn.h"
#include "support/ksutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest black or white pattern kept; longer ones are cut. */
#define MORVEX_PATTERN_MAX 127

/* Pattern kinds of morvex_options_add_match. */
enum { MORVEX_MATCH_WHITE = 1, MORVEX_MATCH_BLACK = 2 };

/* Match orders: sent as "none", "white,black" and "black,white". */
enum { MORVEX_ORDER_NONE = 0, MORVEX_ORDER_WHITE_FIRST = 1, MORVEX_ORDER_BLACK_FIRST = 2 };

/* One "DETECT_<NAME> <value>" setting; the list owns its names. */
typedef struct MorvexDetect {
    char *name;                 /* in capitals */
    int value;
    struct MorvexDetect *next;
} MorvexDetect;

/* The settings sent to a connection. Numbers of -1 are not sent (heuristics: sent when
 * 0 or more; archive limits: sent when 0 or more). */
typedef struct MorvexScanOptions {
    int archive_scan;            /* "ARCHIVE_SCAN %d" */
    int mailbox_scan;            /* "MAILBOX_SCAN %d" */
    int64_t archive_max_size;    /* "ARCHIVE_MAX_SIZE %lld", the full 64-bit byte count */
    int archive_max_ratio;       /* "ARCHIVE_MAX_RATIO %u" */
    int archive_max_rec;         /* "ARCHIVE_MAX_REC %u" */
    int archive_max_count;       /* "ARCHIVE_MAX_COUNT %u" */
    int heur_macro;              /* "HEUR_MACRO %d" */
    int heur_level;              /* "HEUR_LEVEL %d" */
    int match_order;             /* MORVEX_ORDER_*; anything else counts as none */
    ksutil_strlist *white;       /* "MATCH_WHITE %s" each */
    ksutil_strlist *black;       /* "MATCH_BLACK %s" each */
    int scan_details;            /* "MORVEX_SCAN_DETAILS %d", 1 when not 0 */
    int app_flags;               /* "MORVEX_SCAN_APPFLAGS %d", 1 when not 0 */
    int dump_nested;             /* "MORVEX_SCAN_DUMPNESTED %d", 1 when not 0 */
    int scan_progress;           /* "MORVEX_SCAN_PROGRESS %d" */
    int notify_alert_url;        /* "MORVEX_NOTIFY_ALERTURL %d" */
    char *scan_temp;             /* "SCAN_TEMP %s" when set; belongs to whoever set it */
    MorvexDetect *detect;        /* "DETECT_%s %d" each, in the order added */
    const char *scan_mode;       /* "SCAN_MODE %s" when set; not owned */
} MorvexScanOptions;

/* Codes of morvex_send_options: the step that failed. */
enum {
    MORVEX_OPT_ERR_ARG = -44,          /* no connection or record */
    MORVEX_OPT_ERR_BROKEN = -441,      /* the connection is broken */
    MORVEX_OPT_ERR_NOT_OPEN = -45,     /* the connection is not open (now marked broken) */
    MORVEX_OPT_ERR_MEMORY = -460,
    MORVEX_OPT_ERR_DETECT = -46,
    MORVEX_OPT_ERR_SCAN_MODE = -463,
    MORVEX_OPT_ERR_ARCHIVE_SCAN = -461,
    MORVEX_OPT_ERR_MAILBOX_SCAN = -462,
    MORVEX_OPT_ERR_MAX_REC = -47,
    MORVEX_OPT_ERR_MAX_SIZE = -48,
    MORVEX_OPT_ERR_MAX_RATIO = -481,   /* also ARCHIVE_MAX_COUNT */
    MORVEX_OPT_ERR_SCAN_TEMP = -489,
    MORVEX_OPT_ERR_HEUR_MACRO = -482,
    MORVEX_OPT_ERR_HEUR_LEVEL = -483,
    MORVEX_OPT_ERR_MATCH_CLEAR = -484,
    MORVEX_OPT_ERR_MATCH_WHITE = -485,
    MORVEX_OPT_ERR_MATCH_BLACK = -486,
    MORVEX_OPT_ERR_MATCH_ORDER = -487,
    MORVEX_OPT_ERR_FLAGS = -488        /* one of the five MORVEX_ settings */
};

/* A new record with the defaults (numbers -1, the MORVEX_ flags and the order 0, no
 * lists, no texts), or NULL when memory is short. Free with morvex_options_free. */
MorvexScanOptions *morvex_options_new(void);

/* Sets the defaults without freeing anything the record holds. NULL is ignored. */
void morvex_options_init(MorvexScanOptions *options);

/* Frees both pattern lists and the detect list, then sets the defaults (scan_temp is
 * not freed: it belongs to whoever set it). NULL is ignored. */
void morvex_options_clear(MorvexScanOptions *options);

/* morvex_options_clear, then frees the record and sets *options to NULL. */
void morvex_options_free(MorvexScanOptions **options);

/* Frees the detect entries and empties the list. NULL is ignored. */
void morvex_options_free_detect(MorvexScanOptions *options);

/* Appends a detect entry whose name is name in capitals. 0; -1 without record or name,
 * -2 or -3 when memory is short. */
int morvex_options_add_detect(MorvexScanOptions *options, const char *name, int value);

/* Appends pattern (cut to MORVEX_PATTERN_MAX characters) to the white (kind 1) or
 * black (kind 2) list. 0; -1 for another kind or a missing record or pattern, -2 when
 * memory is short. */
int morvex_options_add_match(MorvexScanOptions *options, int kind, const char *pattern);

/* Sets the match order (0, 1 or 2). 0, or -1 for another value or no record. */
int morvex_options_set_match_order(MorvexScanOptions *options, int order);

/* Match order 0 and both pattern lists emptied. NULL is ignored. */
void morvex_options_clear_match(MorvexScanOptions *options);

/* Sends the record as SET commands (morvex_setf), the lines of morvex_options_lines in
 * this order: the DETECT lines, SCAN_MODE, ARCHIVE_SCAN, MAILBOX_SCAN, ARCHIVE_MAX_REC,
 * ARCHIVE_MAX_SIZE, ARCHIVE_MAX_RATIO, ARCHIVE_MAX_COUNT, SCAN_TEMP, HEUR_MACRO,
 * HEUR_LEVEL, "MATCH_ORDER clear", the MATCH_WHITE and MATCH_BLACK lines, MATCH_ORDER
 * with its word, then MORVEX_SCAN_DETAILS, MORVEX_SCAN_APPFLAGS, MORVEX_SCAN_DUMPNESTED,
 * MORVEX_SCAN_PROGRESS and MORVEX_NOTIFY_ALERTURL. Stops at the first failure and
 * returns its MORVEX_OPT_ERR_* code; 0 when all were accepted. A refused SET leaves the
 * connection open. Blocks for each reply (within the record's reply time-out). */
int morvex_send_options(MorvexConn *conn, const MorvexScanOptions *options);

/* ---- environment settings of a service started from this process ---- */

/* Formats a text of at most 127 characters, splits it at its first "=" into name and
 * value (empty without "=") and puts the pair into the environment. 0, or -1. Not safe
 * while other threads read the environment. */
int morvex_setenvf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The four numbers of morvex_set_proxy_env; 0 means not set. */
typedef struct MorvexProxyEnv {
    int proxy_workers;         /* QUELLOR_PROXY_WORKERS */
    int proxy_clients;         /* QUELLOR_PROXY_CLIENTS */
    int listen_backlog;        /* QUELLOR_LISTEN_BACKLOG */
    int proxy_worker_rotate;   /* QUELLOR_PROXY_WORKER_ROTATE */
} MorvexProxyEnv;

/* Sets each non-zero number as its environment variable. 0, or -1 when one cannot be
 * set or settings is NULL. */
int morvex_set_proxy_env(const MorvexProxyEnv *settings);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* One SET request of morvex_send_options: the text after "SET " and the code returned
 * when it fails. */
struct MorvexSetLine {
    std::string text;
    int code;
};

/* The requests that morvex_send_options sends for options, in its order; empty for
 * NULL. The one description of what a connection is set up with. May throw
 * std::bad_alloc. */
std::vector<MorvexSetLine> morvex_options_lines(const MorvexScanOptions *options);
#endif

#endif
