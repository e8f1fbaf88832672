/* Byte-level tests of the first handshake message of SSL 2.0, SSL 3.0 and TLS in a tunnel. */
#ifndef DAEMON_HTTP_TLS_HELLO_H
#define DAEMON_HTTP_TLS_HELLO_H

#include <stddef.h>

/* The four single tests on the first bytes of a block: 0 when they begin with that
 * hello, -1 when not or when the block is too short or missing (logged at INFO). */
int ssl2_client_hello(const unsigned char *data, size_t length);
int ssl3_client_hello(const unsigned char *data, size_t length);
int ssl2_server_hello(const unsigned char *data, size_t length);
int ssl3_server_hello(const unsigned char *data, size_t length);

/* 0 when the block begins with a client hello (SSL 2.0 form, else SSL 3.0/TLS form),
 * else -1. */
int ssl_check_client_hello(const char *data, size_t length);

/* 0 when the block begins with a server hello (SSL 3.0/TLS form, else SSL 2.0 form),
 * else -1. */
int ssl_check_server_hello(const char *data, size_t length);

#endif
