/* The process-wide pool of ready, configured connections to the scanning service. */
#ifndef SCANNER_SCANNER_POOL_H
#define SCANNER_SCANNER_POOL_H

#include <stdint.h>

#include <string>

#include "scanner/morvex_conn.h"

/* Catalogue messages of this module. */
enum {
    SCANNER_POOL_MSG_OPEN_FAILED = 10828,   /* "failed to open connection to morvex daemon ({1} "{2}")" */
    SCANNER_POOL_MSG_CHECK_SERVICE = 10965, /* "Connection to morvex daemon failed, please check ..." */
    SCANNER_POOL_MSG_CREATE_FAILED = 11003, /* "failed to create the persistent morvex connections pool" */
    SCANNER_POOL_MSG_NO_CONNECTION = 11004, /* "couldn't retrieve a valid persistent morvex connection ..." */
    SCANNER_POOL_MSG_RELEASE_FAILED = 11005,
    SCANNER_POOL_MSG_RESIZE_FAILED = 11006,
    SCANNER_POOL_MSG_CREATED = 11007,       /* "... persistent connections created: {1}" */
    SCANNER_POOL_MSG_CREATED_FEWER = 11008, /* "failed to create all ... persistent connections created: {1}" */
    SCANNER_POOL_MSG_ALL_BUSY = 11043       /* "all persistent connections to MORVEX are currently in use ..." */
};

/* Handshake time-out in seconds of each pooled connection. */
#define SCANNER_POOL_OPEN_TIMEOUT 5

/* One pooled value: the holder of a connection. A scan context keeps the holder to give
 * it back and uses the connection inside; it may reopen that connection in place. */
typedef struct ScannerPoolEntry {
    MorvexConn *conn;
    char *settings;   /* scanner_settings_text the connection was set up with (owned);
                       * NULL: none, set it up anew before use */
    unsigned checked; /* config_changes() when settings was last found in force */
} ScannerPoolEntry;

/* Start-up: creates the pool with ScannerPoolSize connections, each opened and
 * configured (time-out SCANNER_POOL_OPEN_TIMEOUT) with the versions read into the cache.
 * -1 when ScannerPoolSize is below 1 (nothing made) or when not even the first
 * connection could be made (messages 10828, 10965, 11003); else 0 after message 11007
 * (all made) or 11008 (fewer, with the number made). Blocks while connecting. */
int scanner_pool_create(void);

/* Reload: grows the pool to ScannerPoolSize (never shrinks; creates it when there is
 * none yet). -1 for a size below 1, or after message 11006 when growing failed; else 0.
 * Sessions go on with the connections the pool has while new ones are opened; those
 * waiting for a busy pool get the new ones first. Blocks while connecting. */
int scanner_pool_resize(void);

/* A free pooled connection's holder, or NULL: without a pool; after message 11043 when
 * all stay busy for SLOT_POOL_WAIT_SECONDS (waiters are served in the order they came,
 * as soon as a connection is given back); after message 11004 on other failures.
 * Blocks during that wait. */
ScannerPoolEntry *scanner_pool_acquire(void);

/* scanner_pool_acquire whose wait for a busy pool also ends at until_ms (monotonic ms;
 * 0: none), with message 11043 as when the whole wait ran out, or as soon as watch (may
 * be NULL; asked about once a second) answers negative: then without a message and with
 * *abandoned set (abandoned may be NULL). Blocks. */
ScannerPoolEntry *scanner_pool_acquire_by(int64_t until_ms, int (*watch)(void *arg),
                                          void *watch_arg, int *abandoned);

/* Gives a holder back. 0, or -1 after message 11005. */
int scanner_pool_release(ScannerPoolEntry *entry);

/* 1 when the connection of entry (held by the caller) was set up with the address and
 * scan options in force now, else 0 (a reload changed them: reopen it in place and call
 * scanner_pool_entry_set_up). Reads the configuration only when it changed since the
 * last check. */
int scanner_pool_entry_current(ScannerPoolEntry *entry);

/* Records that the connection of entry (held by the caller) has just been set up with
 * settings, read after config_changes() gave changes (scanner_connect_current gives
 * both). */
void scanner_pool_entry_set_up(ScannerPoolEntry *entry, const std::string &settings,
                               unsigned changes);

/* Reload: closes with QUIT every free pooled connection set up with settings no longer
 * in force, so that none stays with a service or settings given up; each is opened anew
 * with the settings in force when it is next used. A held one is reopened by its next
 * user. Does not wait for the service. */
void scanner_pool_close_outdated(void);

/* Shutdown: closes every pooled connection with QUIT and frees the pool. No holder may
 * still be in use. */
void scanner_pool_destroy(void);

/* Number of connections in the pool; 0 without a pool. */
int scanner_pool_size(void);

/* 1 while a pool exists. */
int scanner_pool_exists(void);

/* The pool's callbacks (SlotPoolOps order); exposed for tests of the pool itself. */
int scanner_pool_conn_create(void **value);
void scanner_pool_conn_destroy(void *value);
void scanner_pool_lock(void);
void scanner_pool_unlock(void);
int scanner_pool_lock_init(void);
void scanner_pool_lock_destroy(void);

#endif
