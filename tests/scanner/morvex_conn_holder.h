/* Test helpers: a scanning-service connection record and a scan result, each ended at the
 * end of the test. */
#ifndef TESTS_SCANNER_MORVEX_CONN_HOLDER_H
#define TESTS_SCANNER_MORVEX_CONN_HOLDER_H

#include "scanner/morvex_conn.h"
#include "scanner/morvex_scan.h"

namespace morvex_test {

/* A record the test owns, ended as every owner ends one (QUIT when usable, then freed). */
struct Conn {
    MorvexConnHolder holder;
    MorvexConn *const c = holder.get();
};

/* A fresh result whose lists are freed at the end. */
struct Result {
    ScanResult r;
    Result() { morvex_result_init(&r); }
    ~Result() { morvex_cleanup_results(&r); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    void reset() { morvex_cleanup_results(&r); }
};

} // namespace morvex_test

#endif
