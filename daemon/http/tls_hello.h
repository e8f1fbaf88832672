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

/* The SSL 3.0/TLS tests read a hello's type and version behind the first record's
 * header even when the sender cut the message into several records: they look at the
 * first SSL_HELLO_VIEW bytes of the record header and the handshake bytes joined. A
 * side's first bytes are judged once SSL_HELLO_JUDGED of them came (or fewer, see
 * ssl_hello_incomplete), enough for a hello cut into records of one byte each. */
enum { SSL_HELLO_VIEW = 16, SSL_HELLO_JUDGED = 128 };

/* 1 when the bytes (a side's first bytes in a tunnel, client 1 for the client's) are
 * fewer than the tests need and every byte present agrees with a hello of that side:
 * TCP may deliver a hello in pieces, so the side's next bytes are awaited before a
 * verdict. 0 when the bytes can be judged now. Logs nothing. */
int ssl_hello_incomplete(const char *data, size_t length, int client);

#endif
