/* One-shot scans: connect, information, settings, one SCAN and QUIT on a record of their own. */
#include "scanner/morvex_once.h"

#include <stdio.h>

namespace {

/* Deadline of the older one-call scan. */
const int LEGACY_SCAN_TIMEOUT = 3600;

// Stores the failing step's own code when the caller asked for it and passes result through, so
// each failure is a single return.
int fail(int *code, int own, int result)
{
    if (code != nullptr)
        *code = own;
    return result;
}

} // namespace

int morvex_scan_once(const char *host_or_path, int port, int timeout, int scan_timeout,
                     const MorvexScanOptions *options, MorvexInfo *info, const char *path,
                     ScanResult *result, int *code)
{
    if (code != nullptr)
        *code = 0;
    if (path != nullptr && result == nullptr)
        return fail(code, MORVEX_SCAN_E_ARGS, MORVEX_ONCE_E_SCAN);
    // No path below closes the connection itself; that is left to the holder when it goes out of
    // scope.
    MorvexConnHolder holder;
    MorvexConn *conn = holder.get();
    // -2047 marks a holder without a record, which is then reported as a connect failure.
    int rc = conn != nullptr ? morvex_connect_ex(conn, host_or_path, port, timeout) : -2047;
    if (rc != 0)
        return fail(code, rc, MORVEX_ONCE_E_CONNECT);
    if (info != nullptr) {
        rc = morvex_get_info(conn, info, timeout);
        if (rc != 0)
            return fail(code, rc, MORVEX_ONCE_E_INFO);
    }
    if (options != nullptr) {
        rc = morvex_send_options(conn, options);
        if (rc != 0)
            return fail(code, rc, MORVEX_ONCE_E_OPTIONS);
    }
    if (path == nullptr)
        return 0;
    rc = morvex_scan(conn, path, result, scan_timeout);
    // Results of 0 or more pass through unchanged, with *code still 0 from the start.
    if (rc < 0)
        return fail(code, rc, MORVEX_ONCE_E_SCAN);
    return rc;
}

int scan(const char *path, const MorvexScanConfig *config, ScanResult *result,
         const char *socket_path)
{
    fputs("warning scan DEPRECATED, use morvex_open(),morvex_scan(),morvex_close()\n", stdout);
    // Tested before config->timeout is read below; the notice is printed even for a refused call.
    if (path == nullptr || config == nullptr || result == nullptr || socket_path == nullptr)
        return -60;
    MorvexConnHolder holder;
    MorvexConn *conn = holder.get();
    if (conn == nullptr || morvex_open(conn, socket_path, config->timeout) != 0)
        return -60;
    // Negative codes are returned as they are, where morvex_scan_once turns them into
    // MORVEX_ONCE_E_SCAN.
    return morvex_scan(conn, path, result, LEGACY_SCAN_TIMEOUT);
}
