/* Fuzz target: what the scanning service answers. The input is the service's side of
 * a connection (greeting, PID reply, then replies to one request), read through a
 * socket pair; the first byte picks the request: SCAN with a progress callback that
 * aborts at the third line, SCAN, MATCH, TYPE or a GET of options. */
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scanner/morvex_conn.h"
#include "scanner/morvex_scan.h"

namespace {

int abort_third(void *arg, ScanResult *, long, const char *)
{
    int *calls = static_cast<int *>(arg);
    return ++*calls >= 3 ? -1 : 0;
}

void request(MorvexConn *conn, int kind)
{
    ScanResult *result = morvex_result_new();
    if (result == nullptr)
        return;
    switch (kind) {
    case 0: {
        int calls = 0;
        MorvexProgressCb cb = {abort_third, &calls};
        (void)morvex_scan_progress(conn, "/var/tmp/kspl_AbCdEf.exe", result, 1, &cb);
        break;
    }
    case 1:
        (void)morvex_scan(conn, "/var/tmp/kspl_AbCdEf.zip", result, 1);
        break;
    case 2:
        (void)morvex_match(conn, "setup.exe", result, 1);
        break;
    case 3: {
        MorvexTypeInfo *info = morvex_typeinfo_new();
        (void)morvex_type(conn, "/var/tmp/kspl_AbCdEf", info, 1);
        morvex_typeinfo_free(&info);
        break;
    }
    default: {
        char buffer[512];
        (void)morvex_getf(conn, buffer, sizeof buffer, "%s", "SCANTIMEOUT FLAGS");
        break;
    }
    }
    morvex_result_free(&result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 60000)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    /* The whole answer is written before the client reads; the client's own requests
     * stay unread in the other direction. */
    size_t done = 1;
    while (done < size) {
        ssize_t n = write(pair[1], data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    {
        MorvexConnHolder conn;
        if (conn.get() != nullptr) {
            conn.get()->fd = pair[0]; /* closed with the record */
            if (morvex_handshake(conn.get(), 1) == 0)
                request(conn.get(), data[0] % 5);
        } else {
            close(pair[0]);
        }
    }
    close(pair[1]);
    return 0;
}
