/* Scan requests to the scanning service (SCAN, MATCH, TYPE), the structured result
 * they fill from the reply stream, progress callbacks with SCAN_ABORT, and the parser
 * of alert lines. */
#ifndef SCANNER_MORVEX_SCAN_H
#define SCANNER_MORVEX_SCAN_H

#include "scanner/morvex_conn.h"
#include "support/ksutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request modes of morvex_scan_request. */
enum { MORVEX_MODE_SCAN = 0, MORVEX_MODE_TYPE = 1, MORVEX_MODE_MATCH = 2 };

/* ScanResult.status values. */
enum {
    MORVEX_STATUS_OK = 0,
    MORVEX_STATUS_DEADLINE = 1,      /* the scan's deadline passed */
    MORVEX_STATUS_PROTOCOL = 2,      /* a reply that does not fit the request */
    MORVEX_STATUS_ABORTED = 11,      /* the progress callback aborted the scan */
    MORVEX_STATUS_SERVICE_ERROR = 12 /* the service answered 350 */
};

/* Codes of a failed request (results 0, 1, 2 and -1 are the reply's, see
 * morvex_scan_request). */
enum {
    MORVEX_SCAN_E_ARGS = -61,        /* missing connection, path or result, or bad mode */
    MORVEX_SCAN_E_BROKEN = -611,     /* the connection is broken */
    MORVEX_SCAN_E_UNSAFE = -612,     /* the path holds CR or LF; nothing was sent */
    MORVEX_SCAN_E_NOT_OPEN = -62,    /* the connection is not open (now marked broken) */
    MORVEX_SCAN_E_NO_TYPEINFO = -621,
    MORVEX_SCAN_E_MEMORY = -641,
    MORVEX_SCAN_E_DEADLINE = -651,   /* deadline passed between replies */
    MORVEX_SCAN_E_ABORTED = -652,    /* broken between replies, or aborted by the callback */
    MORVEX_SCAN_E_READ = -65         /* no reply line (time-out, lost connection) */
};

/* What one request found. Fresh: every field 0 except all_warned and all_removable,
 * which are -1. The lists own their texts. */
typedef struct ScanResult {
    ksutil_strlist *alerts;  /* text after the code of each 300 and 310 reply */
    int incomplete;          /* INCOMPLETE, or any limit, ENCRYPTED, PARTIAL, UNSUPPORTED */
    int hit_max_ratio;       /* HIT_MAX_RATIO */
    int hit_max_size;        /* HIT_MAX_SIZE */
    int hit_max_recursion;   /* HIT_MAX_REC */
    int hit_max_count;       /* HIT_MAX_COUNT */
    int encrypted;           /* ENCRYPTED */
    int partial;             /* PARTIAL */
    int unsupported;         /* UNSUPPORTED */
    int timeout;             /* TIMEOUT */
    int ole_damaged;         /* OLE_DAMAGED */
    int suspicious;          /* SUSPICIOUS */
    int archive_bomb;        /* ARCH_BOMB */
    int header_malformed;    /* HEADER_MALFORMED */
    int status;              /* MORVEX_STATUS_* */
    int object_count;        /* 210 and 319 replies */
    int processing_error;    /* PROC_ERROR */
    int aborted;             /* ABORTED */
    /* From the last 401 object information line: */
    int object_level;        /* its level number */
    int strict;              /* 1 unless its second field holds "!strict" */
    int removable;           /* "removable" in its second field; cleared, see above */
    long info_number;        /* third field's number */
    long info_number_second; /* third field's optional second number */
    long info_fourth;        /* fourth field's number */
    long info_fifth;         /* fifth field's number */
    int active;              /* "i_active" behind the fifth field's number */
    int macro;               /* "i_macro" behind the fifth field's number */
    int suspicious_warning;  /* "w_susp" behind the fourth field's number */
    /* Over all 401 lines: */
    int any_active;
    int any_macro;           /* also set by a 422 reply */
    int all_warned;          /* -1 until a 401 line with a level; then all had "w_susp" */
    int all_removable;       /* the same for "removable" */
    ksutil_strlist *list_402;     /* text before the first ";" of each 402 reply */
    int matched;                  /* MATCHED, or any 403 reply */
    ksutil_strlist *list_403;     /* each 403 reply's text (the patterns that matched) */
    ksutil_strlist *list_406_412; /* each 406 and 412 reply's text */
    ksutil_strlist *list_430;     /* each 430 reply's text after " <<< " */
    int error;                    /* a 350 reply came */
    ksutil_strlist *errors;       /* each 350 reply's text */
} ScanResult;

/* Answer of TYPE. Strings are owned; details is "" when the reply had none. */
typedef struct MorvexTypeInfo {
    char *type;
    char *details;
    int archive; /* 1 for the types "compressed", "mailbox" and "archive" */
} MorvexTypeInfo;

/* Progress callback: called on the requesting thread with (arg, the result being
 * filled, the progress number, the rest of the line, valid during the call only); a
 * negative return aborts the scan: "SCAN_ABORT" is sent once, no further progress line
 * reaches the callback, and the request ends after the service's final reply. */
typedef int (*MorvexProgressFn)(void *arg, ScanResult *result, long number, const char *text);

typedef struct MorvexProgressCb {
    MorvexProgressFn fn;
    void *arg;
} MorvexProgressCb;

/* Watch callback: called with its argument about once a second while the request runs,
 * whether the service is silent or keeps sending lines; a negative return ends the
 * request at once (the requester is gone). */
typedef int (*MorvexWatchFn)(void *arg);

/* ---- results ---- */

/* A new fresh result, or NULL when memory is short. */
ScanResult *morvex_result_new(void);

/* Makes result fresh without freeing its lists. NULL is ignored. */
void morvex_result_init(ScanResult *result);

/* Frees the lists of result and makes it fresh. NULL is ignored. */
void morvex_cleanup_results(ScanResult *result);

/* Cleans up, frees and sets *result to NULL. */
void morvex_result_free(ScanResult **result);

/* Older name of morvex_cleanup_results; prints a deprecation line on standard output. */
void scan_cleanup(ScanResult *result);

/* ---- type information and progress records ---- */

MorvexTypeInfo *morvex_typeinfo_new(void);
/* Frees both strings and zeroes the record. NULL is ignored. */
void morvex_typeinfo_clear(MorvexTypeInfo *info);
void morvex_typeinfo_free(MorvexTypeInfo **info);

MorvexProgressCb *morvex_progress_new(void);
/* No function, no argument. NULL is ignored. */
void morvex_progress_init(MorvexProgressCb *cb);
void morvex_progress_free(MorvexProgressCb **cb);

/* ---- requests ---- */

/* Sends "SCAN", "TYPE" or "MATCH" (mode), a blank and path, then reads replies until a
 * final one, filling result (which the caller has made fresh). With timeout above 0
 * the request ends after about timeout + 1 seconds, however the service paces its
 * bytes; 0 sets no deadline, but each whole reply line is then awaited at most the
 * connection's reply time-out (-65 with status MORVEX_STATUS_DEADLINE when none comes).
 * A line that the service's hang-up cuts short is no reply (-65), and so are bytes that
 * wait unread before the request is sent (-65, nothing sent): they answer no request
 * of ours. Blocks.
 * Returns 0 clean (200, 210) or TYPE answered, 1 alert (300) or MATCH hit (320), 2 the
 * final reply was 319, -1 an error reply (350: status 12) or one that does not fit the
 * request (status 2; the connection stays usable); or a
 * MORVEX_SCAN_E_* code. After -65 and -651 the connection is broken (a scan left
 * running on it would answer the next request). */
int morvex_scan_request(int mode, MorvexConn *conn, const char *path, ScanResult *result,
                        int timeout, MorvexTypeInfo *type_info, const MorvexProgressCb *progress);

/* SCAN with a progress callback (progress may be NULL) and a watch (NULL for none):
 * while the request runs, watch is called with watch_arg about once a second (also
 * while the service keeps sending progress lines), and
 * a negative return ends the request at once with MORVEX_SCAN_E_ABORTED (status 11);
 * the connection is then broken, since the service may still be working on it. Else as
 * morvex_scan_request. */
int morvex_scan_watched(MorvexConn *conn, const char *path, ScanResult *result, int timeout,
                        const MorvexProgressCb *progress, MorvexWatchFn watch, void *watch_arg);

/* SCAN without, and with, a progress callback. */
int morvex_scan(MorvexConn *conn, const char *path, ScanResult *result, int timeout);
int morvex_scan_progress(MorvexConn *conn, const char *path, ScanResult *result, int timeout,
                         const MorvexProgressCb *progress);

/* MATCH of a file name against the patterns set on the connection: 1 hit, 0 none,
 * negative on failure. A name holding CR or LF is never sent (-612). */
int morvex_match(MorvexConn *conn, const char *name, ScanResult *result, int timeout);

/* TYPE of a file into info (cleared first). 0 when the reply was a 100 with a type,
 * -1 for another reply or no info record, or the request's negative code. */
int morvex_type(MorvexConn *conn, const char *path, MorvexTypeInfo *info, int timeout);

/* ---- alert lines ---- */

/* Splits "object <<< name ; type ; description" into new heap strings for each output
 * given (any may be NULL; the caller frees them). Without " <<< " the object is NULL;
 * without " ; " the type is "alert" and the description ""; with one " ; " the
 * description is "". Returns 1, or 0 when memory is short or line is NULL (outputs
 * then NULL). */
int morvex_parse_alert(const char *line, char **name, char **type, char **description,
                       char **object);

/* Older name of morvex_parse_alert; prints a deprecation line on standard output. */
int scan_virusinfo(const char *line, char **name, char **type, char **description,
                   char **object);

#ifdef __cplusplus
}
#endif

#endif
