/* Per-session scan contexts: the session's scanning-service connection (pooled or its
 * own), its reconnection, and the result of its last scan. The scan jobs that use a
 * context are in scan_job.h. */
#ifndef SCANNER_SCAN_CONTEXT_H
#define SCANNER_SCAN_CONTEXT_H

#include "daemon/core/body_store.h"
#include "scanner/morvex_conn.h"
#include "scanner/morvex_scan.h"
#include "scanner/scanner_pool.h"

/* Catalogue messages of this module. */
enum {
    SCAN_MSG_RETRY = 10005,            /* "unable to open connection to morvex daemon ({1}), retry ..." */
    SCAN_MSG_CLOSED = 10499,           /* "connection to morvex daemon closed" */
    SCAN_MSG_OPEN_FAILED = 10508,      /* "unable to open connection to morvex daemon ({1}) ({2})" */
    SCAN_MSG_CLOSE_FAILED = 10640,     /* "failed to close connection to morvex daemon ({1})" */
    SCAN_MSG_GAVE_UP = 10828,          /* "failed to open connection to morvex daemon ({1} "{2}")" */
    SCAN_MSG_CHECK_SERVICE = 10965     /* "Connection to morvex daemon failed, please check ..." */
};

/* Handshake time-out in seconds when a context (re)opens a connection. */
#define SCAN_OPEN_TIMEOUT 10

/* A connection that answered within this many milliseconds is taken as alive without
 * asking GET PID; a scan that finds it lost after all is repeated on a fresh one. */
#define SCAN_LIVENESS_MS 1000

/* Called on every progress reply of the service during a scan with the argument given
 * to scan_context_set_progress; a negative return aborts the scan. */
typedef int (*ScanProgressFn)(void *arg);

/* The scan state of one session; used by the session's thread only. */
typedef struct ScanContext {
    char *listen_address;        /* ScannerListenAddress (owned), as of config_seen */
    MorvexConn *conn;            /* connection in use, or NULL */
    ScanResult *result;          /* result of the last scan or match (owned) */
    int scan_timeout;            /* ScanTimeout in seconds, as of config_seen */
    int connected;               /* 1 once the connection was checked or opened for the job */
    int extension_match;         /* 1 when the last extension check found a blocked one */
    int blocked;                 /* set by the session's verdict code; cleared by a reset */
    char *quarantine_file;       /* quarantine copy of the current job (owned), or NULL */
    ScanProgressFn progress_fn;
    void *progress_arg;
    ScanProgressFn watch_fn;     /* asked about once a second while the service is silent */
    void *watch_arg;
    unsigned int progress_calls; /* progress callbacks since the callback was set */
    ScannerPoolEntry *pool_slot; /* the pool holder of conn when it came from the pool */
    int own_connection;          /* 1: conn is the context's own record; 0: the pool's */
    BodyFile body_file;          /* the file that bodies held in memory are scanned in */
    int check_liveness;          /* 1: the next acquire asks GET PID even of a connection
                                  * that answered just now (set after a lost scan) */
    int64_t until_ms;            /* monotonic ms by which the scan job under way must end,
                                  * its connection and reconnections included; 0 none. Set
                                  * by the scan jobs while they connect within ScanTimeout */
    unsigned config_seen;        /* config_changes() when the two options above were read */
} ScanContext;

/* A new context (listen address and scan time-out from the options, a fresh result,
 * no connection, own connection 1), or NULL when memory is short. */
ScanContext *scan_context_new(void);

/* Reads ScannerListenAddress and ScanTimeout again when a reload may have changed them
 * since they were read, so that a session begun before the reload follows it; the scan
 * jobs call it as they begin. NULL is ignored. */
void scan_context_follow_config(ScanContext *ctx);

/* Releases the connection (a pooled one back to the pool; an own connected one closed
 * with QUIT, logging 10499 or 10640), removes the body file and frees the context and
 * all it owns. NULL is ignored. */
void scan_context_free(ScanContext *ctx);

/* Ends a job: releases the connection, clears extension match and blocked, frees the
 * quarantine file name and removes the progress callback. 0, or -1 without a context
 * or when a held connection could not be released. */
int scan_context_reset(ScanContext *ctx);

/* Frees the lists of the context's result and makes it fresh. NULL is ignored. */
void scan_result_clear(ScanContext *ctx);

/* Sets the progress callback (fn may be NULL) and zeroes the call count; -1 without a
 * context. */
int scan_context_set_progress(ScanContext *ctx, ScanProgressFn fn, void *arg);

/* Sets the watch of the scans (fn may be NULL): while a scan runs (the service silent or
 * sending progress lines), fn is called with arg about once a second, and a negative
 * return ends the scan at once as aborted, its connection dropped (so its slot is free
 * again); it is asked once more when a clean answer has come (see scan_file). -1
 * without a context. */
int scan_context_set_watch(ScanContext *ctx, ScanProgressFn fn, void *arg);

/* Removes the progress callback and the watch. NULL is ignored. */
void scan_context_clear_progress(ScanContext *ctx);

/* Called by a session whose wait found nothing to do for a while: empties the body
 * file (its name stays for the next body), so that no scanned body stays on disk
 * while the connection is idle. Costs no system call when it holds none. NULL is
 * ignored. */
void scan_context_idle(ScanContext *ctx);

/* Makes sure the context holds a working, configured connection: a pooled one (or a
 * new own record when the pool gives none), checked with GET PID unless it answered
 * within SCAN_LIVENESS_MS, else (re)opened and
 * configured (time-out SCAN_OPEN_TIMEOUT) with the versions read into the cache. Every
 * open goes to the ScannerListenAddress and sends the scan options in force at that
 * moment; a pooled connection set up with others (a reload changed them) is closed with
 * QUIT and opened anew. A pooled connection is reopened in place and stays in the
 * pool. 0, or the failing step's negative code (a connection that could not be
 * configured is shut down). With until_ms set every wait of the check and the open
 * ends by it, the wait for a busy pool included, and once it has passed nothing is
 * tried: MORVEX_SCAN_E_DEADLINE (errno ETIMEDOUT). Blocks (up to about 15 s when
 * every pooled connection is busy). */
int scan_acquire_connection(ScanContext *ctx);

/* scan_acquire_connection with up to five attempts (waits of 2, 2, 4 and 6 seconds;
 * messages 10508 and 10005); after the fifth failure logs 10828 and 10965, sends the
 * "scanning service unreachable" SNMP trap and returns the last code. Blocks; a wait
 * between attempts ends early, with the last code and nothing more logged, when the
 * watch set for the scan says to stop. With until_ms set the attempts end there: once it
 * has passed, MORVEX_SCAN_E_DEADLINE without 10828, 10965 or the trap (the scan that
 * waited has timed out, see scan_file). */
int scan_ensure_connection(ScanContext *ctx);

/* The service is given up as unreachable: logs 10828 (with rc and err) and 10965 and
 * sends the "scanning service unreachable" SNMP trap. NULL is ignored. */
void scan_connection_given_up(const ScanContext *ctx, int rc, int err);

/* Gives the connection back: a pooled one to the pool (the context then has none); an
 * own connected one is closed with QUIT (10499), the record kept for the next job.
 * connected becomes 0. 0; -1 without a context, for an own connection that was not
 * connected, or when the pool refused it. */
int scan_release_connection(ScanContext *ctx);

#endif
