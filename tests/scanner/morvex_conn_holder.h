/* Test helpers: a scanning-service connection record and a scan result, each freed at the
 * end of the test. */
#ifndef TESTS_SCANNER_MORVEX_CONN_HOLDER_H
#define TESTS_SCANNER_MORVEX_CONN_HOLDER_H

#include "scanner/morvex_conn.h"
#include "scanner/morvex_scan.h"

namespace morvex_test {

struct Conn {
    MorvexConn *c = morvex_conn_new();
    ~Conn() { morvex_conn_free(&c); }
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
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
