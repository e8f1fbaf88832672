/* Scan jobs on a session's scan context: scanning files (through a link that carries the
 * object's extension), stored bodies, and checking file names against the blocked
 * extensions. */
#ifndef SCANNER_SCAN_JOB_H
#define SCANNER_SCAN_JOB_H

#include <signal.h>
#include <stdint.h>

#include "daemon/core/body_store.h"
#include "scanner/scan_context.h"
#include "support/ks_stream.h"

/* Catalogue messages of this module. */
enum {
    SCAN_MSG_WRITE_TEMP_FAILED = 10043,    /* failed to write data into temporary file {1} ... */
    SCAN_MSG_ABORTED = 10058,              /* scan aborted while scanning file {1} (source {2}) */
    SCAN_MSG_UNLINK_LINK_FAILED = 10106,   /* could not delete symbolic link {1} ... */
    SCAN_MSG_UNSUPPORTED = 10195,
    SCAN_MSG_LINK_CREATED = 10200,         /* symbolic link {1} created for scanning file {2} */
    SCAN_MSG_MULTI_VOLUME = 10223,
    SCAN_MSG_BLACKLIST_MATCH = 10224,      /* blacklist match: {1} */
    SCAN_MSG_LINK_FAILED = 10227,          /* could not create symbolic link {1} ... */
    SCAN_MSG_UNLINK_TEMP_FAILED = 10284,   /* could not delete temporary file {1} ... */
    SCAN_MSG_SCAN_FAILED = 10303,          /* failed to scan file {1} (source {2}) ({3}) ({4}) */
    SCAN_MSG_MAX_RECURSION = 10329,
    SCAN_MSG_UNABLE_TO_SCAN = 10334,       /* unable to scan file {1} (source {2}) ({3}) ({4}) */
    SCAN_MSG_PROCESSING_ERROR = 10350,
    SCAN_MSG_NO_TEMP_NAME = 10546,         /* failed to get temporary file name for file to scan */
    SCAN_MSG_ALERT = 10552,                /* alert: {1} */
    SCAN_MSG_SCANNING = 10575,             /* scanning file {1} ... */
    SCAN_MSG_DATA_WRITTEN = 10604,         /* data written to temporary file {1} for scanning ... */
    SCAN_MSG_TIMED_OUT = 10606,            /* scan timed out while scanning file {1} (source {2}) */
    SCAN_MSG_INCOMPLETE = 10616,           /* unable to scan file {1} completely ... */
    SCAN_MSG_MAX_RATIO = 10630,
    SCAN_MSG_MAX_SIZE = 10645,
    SCAN_MSG_ENCRYPTED = 10666,
    SCAN_MSG_MATCH_FAILED = 10695,         /* unable to match extension of file {1} ({2}) ({3}) */
    SCAN_MSG_NO_NAME_MEMORY = 10757,       /* failed to allocate memory for name of file to scan */
    SCAN_MSG_FLUSH_FAILED = 10806,         /* failed to write buffered data into temporary file ... */
    SCAN_MSG_RESTART_RETRY = 10898,        /* ... due to MORVEX restart, retrying */
    SCAN_MSG_OLE_DAMAGED = 10978,
    SCAN_MSG_SUSPICIOUS = 10979,
    SCAN_MSG_ARCHIVE_BOMB = 10980,
    SCAN_MSG_HEADER_MALFORMED = 10981
};

/* Rescans of one file after a lost connection or an aborted incomplete scan; after
 * that many the scan is handled as a failed one. */
#define SCAN_RESCAN_MAX 3

/* A scan that lasted at least this many milliseconds asks its watch once more when a
 * clean answer comes. */
#define SCAN_LATE_WATCH_MS 10

/* Longest extension that a scan path carries. */
#define SCAN_EXTENSION_MAX BODY_FILE_EXTENSION_MAX

/* Data to scan, wherever it is kept: memory (data, size bytes) or a temporary file
 * (temp_file, with an open stream or none). Everything is borrowed. */
typedef struct ScanDataView {
    const char *data;
    uint64_t size;
    const char *object_file_name;  /* gives the extension and the name in messages */
    const char *temp_file;
    ks_stream *stream;
    int complete;                  /* 0 while more data may come: findings are not logged */
} ScanDataView;

/* Registers the daemon's stopping flag (set when SIGINT or SIGTERM asks the daemon to
 * stop; read without a lock). While it is non-zero aborted scans are not repeated.
 * NULL means never stopping. Call before session threads start. */
void scan_set_stop_flag(const volatile sig_atomic_t *flag);

/* 1 when extension may be put behind a scan path: 1 to SCAN_EXTENSION_MAX letters,
 * digits, "_" and "-" (so no CR, LF, blank, "/" or "." can reach a command line). */
int scan_extension_valid(const char *extension);

/* MATCH of name against the blocked-extension patterns. 0 for a name without "."
 * (nothing is asked), MORVEX_SCAN_E_UNSAFE for a name holding CR or LF (never sent), -1
 * when no connection could be had within ScanTimeout (as scan_file_as), else the MATCH
 * result: 1 hit (extension match set; 10224 unless quiet), 0 none, negative on failure
 * (10695 unless quiet). Releases the connection. Blocks. */
int scan_check_extension(ScanContext *ctx, const char *name, int quiet);

/* Scans path on the context's connection (which the caller has ensured), repeating a
 * scan cut off by a lost connection or a service restart up to SCAN_RESCAN_MAX times on
 * a fresh connection, then once more as a failed scan; ScanTimeout bounds all of these
 * together, the reconnections to a service that keeps dropping or stalling them
 * included (a repetition gets what is left, none once it is used up: the scan then
 * timed out, status MORVEX_STATUS_DEADLINE, 10606 and 10303). A repetition goes on a
 * fresh connection; a pooled one keeps its slot for it. Logs the findings
 * (unless quiet). display_name (NULL: path) and source (NULL: "") name the file in
 * messages. A scan that the progress callback or the watch aborted (status
 * MORVEX_STATUS_ABORTED) counts by what it found before: 1 with an alert, 0 with only a
 * blacklist match, else it fails (MORVEX_SCAN_E_ABORTED); the watch is asked once more
 * when a clean answer has come, and a requester that left meanwhile makes that scan an
 * aborted one too. Returns 0 clean, 1 alert or hit, 2 see morvex_scan_request, or a
 * negative code (-1 when a reconnection failed). The result stays in ctx->result.
 * Blocks. */
int scan_file(ScanContext *ctx, const char *path, const char *display_name,
              const char *source, int quiet);

/* Ensures a connection, scans path so that the service sees extension (through a
 * symbolic link path + "." + extension when the extension is valid and the link can be
 * made; else path itself), removes the link and releases the connection. ScanTimeout
 * bounds the connection (a wait for a busy pool included) and the scan together: a
 * service not reached by then is given up as unreachable (10828, 10965, the SNMP trap).
 * Returns as scan_file; -1 without context or path or when no connection could be had.
 * Blocks. */
int scan_file_as(ScanContext *ctx, const char *path, const char *extension,
                 const char *display_name, const char *source, int quiet);

/* Scans the data of view: 0 for no data (nothing scanned), -1 without a context or
 * when the data could not be put into a file; else as scan_file_as with the object
 * file name's extension. Data in memory is written into the context's body file under
 * a fresh name that ends in that extension (when valid); the file keeps it until the
 * next body replaces it or the session, idle, empties it (scan_context_idle); a file is
 * scanned in place, through a link only when its name does not
 * already end in that extension. Blocks. */
int scan_data_view(ScanContext *ctx, const ScanDataView *view, const char *source);

/* scan_data_view of a body store (its memory data or temporary file, a leading head
 * included, the object file name, complete). Blocks. */
int scan_body_store(BodyStore *store, const char *source, ScanContext *ctx);

/* One scan of path on the context's current connection: no connection handling,
 * retries or logging; the progress callback is used when set. Returns as
 * morvex_scan_request. */
int scan_file_raw(ScanContext *ctx, const char *path);

#endif
