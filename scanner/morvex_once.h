/* One-shot use of the scanning service: connect, optionally read its information and
 * send scan settings, scan one path, QUIT. For tools and callers outside the daemon,
 * which keeps its connections in scan contexts and the pool. Self-contained: never logs. */
#ifndef SCANNER_MORVEX_ONCE_H
#define SCANNER_MORVEX_ONCE_H

#include "scanner/morvex_info.h"
#include "scanner/morvex_options.h"
#include "scanner/morvex_scan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of morvex_scan_once that are not the scan's own. */
enum {
    MORVEX_ONCE_E_CONNECT = -1,   /* morvex_connect_ex failed (its code in *code) */
    MORVEX_ONCE_E_INFO = -3,      /* morvex_get_info failed (its code in *code) */
    MORVEX_ONCE_E_OPTIONS = -4,   /* morvex_send_options failed (its code in *code) */
    MORVEX_ONCE_E_SCAN = -5       /* the scan returned a negative code, an error reply's -1
                                   * included (in *code) */
};

/* Connects to host_or_path (TCP when port is above 0, else that Unix socket) with
 * morvex_connect_ex and timeout, fills info with morvex_get_info when info is given,
 * sends options when given, SCANs path (when given) into result with scan_timeout
 * (seconds; 0 no overall deadline), then QUITs and closes. Returns the scan's result
 * code (0 when no path was given) or a MORVEX_ONCE_E_* code; *code (when given) gets the
 * failing step's own code, 0 on success. A path without a result is refused with
 * MORVEX_ONCE_E_SCAN and MORVEX_SCAN_E_ARGS before anything is sent. Blocks. */
int morvex_scan_once(const char *host_or_path, int port, int timeout, int scan_timeout,
                     const MorvexScanOptions *options, MorvexInfo *info, const char *path,
                     ScanResult *result, int *code);

/* Settings of the older one-call scan. */
typedef struct MorvexScanConfig {
    int timeout;    /* seconds each reply of the handshake is awaited (below 1: default) */
} MorvexScanConfig;

/* Older one-call scan: prints "warning scan DEPRECATED, use morvex_open(),morvex_scan(),
 * morvex_close()" on standard output, opens socket_path with the configuration's
 * time-out (-60 when that fails or an argument is missing), SCANs path into result with
 * a deadline of 3600 seconds and closes with QUIT. Returns the scan's result or code. */
int scan(const char *path, const MorvexScanConfig *config, ScanResult *result,
         const char *socket_path);

#ifdef __cplusplus
}
#endif

#endif
