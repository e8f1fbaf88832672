/* The daemon's set-up of scanning-service connections: scan options from the
 * configuration, open-and-configure, and the process-wide cache of engine and
 * signature versions. */
#ifndef SCANNER_SCANNER_SETUP_H
#define SCANNER_SCANNER_SETUP_H

#include <string>

#include "scanner/morvex_conn.h"
#include "scanner/morvex_info.h"
#include "scanner/morvex_options.h"

/* Catalogue messages of this module. */
enum {
    SCANNER_MSG_GETTING_INFO = 10129,     /* "getting info from morvex daemon ..." */
    SCANNER_MSG_CONFIGURING = 10813,      /* "configuring morvex daemon ..." */
    SCANNER_MSG_CONFIGURE_FAILED = 10735  /* "failed to configure morvex daemon ({1}) ({2})" */
};

/* Time-out in seconds of the version query and of the own connection that
 * scanner_get_versions opens. */
#define SCANNER_VERSION_TIMEOUT 10

/* Fills options, which must hold the defaults (morvex_options_new or
 * morvex_options_init), from the configuration: archive limits (ArchiveMaxSize in
 * full), ArchiveScan, mailbox scan 1, the heuristics, scan progress 1, notify alert URL 1,
 * scan mode "ALL", one black pattern per BlockExtensions item with black-first order
 * (order none without a BlockExtensions value), scan temp a copy of TemporaryDir, and
 * the ten DETECT entries. 0, or the code of a failed morvex_options_add_detect (-1 for
 * a NULL record). Free what it filled with scan_options_free. */
int scan_options_from_config(MorvexScanOptions *options);

/* Frees the detect list, both pattern lists and the scan temp text, and sets the
 * defaults. NULL is ignored. */
void scan_options_free(MorvexScanOptions *options);

/* Opens conn to socket_path (morvex_open with timeout) and sends the options built from
 * the configuration; logs 10813, and 10735 when the options were refused. 0, or the
 * code of the failing step (after a refused SET the connection stays open). Blocks. */
int scanner_connect_configure(MorvexConn *conn, const char *socket_path, int timeout);

/* The text of what a connection is set up with: socket_path (NULL reads as "") and the
 * lines morvex_send_options sends for options, one per line. Connections set up from
 * equal texts scan alike. */
std::string scanner_settings_text(const char *socket_path, const MorvexScanOptions *options);

/* The scanner_settings_text of ScannerListenAddress and the scan options that the
 * configuration gives now; "" when the options cannot be built (no connection is ever
 * set up from that text). */
std::string scanner_settings_now(void);

/* scanner_connect_configure to ScannerListenAddress, the address and the options read
 * once from the configuration. settings (may be NULL) receives their
 * scanner_settings_text, and changes (may be NULL) config_changes() as it was before
 * they were read, whatever the result. 0, or the code of the failing step. Blocks. */
int scanner_connect_current(MorvexConn *conn, int timeout, std::string *settings,
                            unsigned *changes);

/* Logs 10129 and reads the versions over conn (time-out SCANNER_VERSION_TIMEOUT) into
 * the version cache. 0, or the code of morvex_get_versions (the cache is unchanged). */
int scanner_cache_versions(MorvexConn *conn);

/* Copies the cached versions into *info. When nothing is cached yet, first opens and
 * configures a connection of its own to ScannerListenAddress, reads the versions into
 * the cache and closes it again with QUIT (also after a failed step). 0 with *info
 * filled; a negative code, with *info all zeros, when the versions could not be read
 * (start-up and "--filter-version" must see that failure). Blocks up to about 20 s. */
int scanner_get_versions(MorvexVersionInfo *info);

/* 1 when the cache holds versions, else 0. */
int scanner_versions_cached(void);

/* Empties the version cache: a reload that moves ScannerListenAddress calls it, so
 * that the next reader asks the service now in use; tests start from empty. */
void scanner_forget_versions(void);

#endif
