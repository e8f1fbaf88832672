/* Test helper: a scanning-service connection record freed at the end of the test. */
#ifndef TESTS_SCANNER_MORVEX_CONN_HOLDER_H
#define TESTS_SCANNER_MORVEX_CONN_HOLDER_H

#include "scanner/morvex_conn.h"

namespace morvex_test {

struct Conn {
    MorvexConn *c = morvex_conn_new();
    ~Conn() { morvex_conn_free(&c); }
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

} // namespace morvex_test

#endif
