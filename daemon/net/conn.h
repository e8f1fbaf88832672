/* Connections and message framing: endpoints, head receiving, body framing and decoding, sends and relays. */
#ifndef DAEMON_CONN_H
#define DAEMON_CONN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "daemon/core/body_store.h"
#include "daemon/core/http_message.h"
#include "daemon/net/sock.h"

typedef struct PolicyView PolicyView;

/* Longest message head accepted (text without the skipped leading bytes); a longer one
 * is answered with 413. */
#define HTTP_HEAD_MAX 65535

/* Longest chunk-size line (digits and extension) and longest trailer of a chunked
 * body; longer ones are refused. */
#define TRANSFER_LINE_MAX 65535

/* Body framings of a TransferDecoder. */
enum {
    TRANSFER_CLOSE = 0,   /* no length known: a request without body, or a response
                           * that ends when the peer closes */
    TRANSFER_CHUNKED = 1,
    TRANSFER_LENGTH = 2
};

/* Result of transfer_decoder_init for a transfer coding other than "chunked". */
#define TRANSFER_UNSUPPORTED (-2)

/* Results of transfer_decode_chunked besides the count. */
enum {
    TRANSFER_FAILED = -1,     /* bad arguments or no memory */
    TRANSFER_MALFORMED = -2   /* malformed chunk framing */
};

/* Catalogue messages of this module. */
enum {
    CONN_MSG_NO_SOCKET_OBJECT = 10838,   /* failed to create socket object for new connection */
    CONN_MSG_NO_CONNECTION_OBJECT = 10839, /* failed to create new connection object */
    CONN_MSG_RECV_NOT_CONNECTED = 10840, /* failed to receive data: not connected */
    CONN_MSG_SEND_NOT_CONNECTED = 10841, /* failed to send data: not connected */
    CONN_MSG_HEAD_EOF = 10842,           /* reached EOF while receiving HTTP header data */
    CONN_MSG_HEAD_RECV_FAILED = 10843,   /* failed to receive HTTP header data */
    CONN_MSG_BODY_EOF = 10844,           /* reached EOF while receiving HTTP body data */
    CONN_MSG_BODY_RECV_FAILED = 10852,   /* failed to receive HTTP body data */
    CONN_MSG_HEAD_SEND_FAILED = 10853,   /* number of bytes of the HTTP header failed to send: {1} */
    CONN_MSG_TE_VALUE_FAILED = 10854,    /* failed to get value of Transfer Encoding header field */
    CONN_MSG_FRAMING_CHUNKED = 10855,    /* transfer length is defined by chunked transfer encoding */
    CONN_MSG_CL_VALUE_FAILED = 10856,    /* failed to get value of Content Length header field */
    CONN_MSG_CL_NEGATIVE = 10877,        /* content length can not be negative */
    CONN_MSG_FRAMING_LENGTH = 10878,     /* transfer length is indicated by content length in bytes: {1} */
    CONN_MSG_FRAMING_CLOSE = 10879,      /* transfer length is determined by the peer closing the connection */
    CONN_MSG_HEAD_APPENDED = 10880,      /* number of bytes of data stream appended to HTTP header: {1} */
    CONN_MSG_HEAD_APPEND_FAILED = 10881, /* number of bytes of data stream failed to append to HTTP header: {1} */
    CONN_MSG_CHUNK_ILLEGAL = 10882,      /* unable to decode chunked HTTP body: illegal chunk size ({1} "{2}") */
    CONN_MSG_CHUNK_INVALID = 10883,      /* unable to decode chunked HTTP body: invalid chunk size */
    CONN_MSG_CHUNK_SIZE_EXT = 10884,     /* decoding chunked HTTP body ... chunk-size: {1} (chunk-extension: \"{2}\") */
    CONN_MSG_CHUNK_SIZE = 10889,         /* decoding chunked HTTP body ... chunk size: {1} */
    CONN_MSG_CHUNK_DECODE_FAILED = 10890,/* failed to decode chunked HTTP body */
    CONN_MSG_BODY_APPEND_FAILED = 10891, /* failed to append number of bytes of data stream to HTTP body (bytes: {1}) */
    CONN_MSG_BODY_APPENDED = 10892,      /* number of bytes of data stream appended to HTTP body: {1} */
    CONN_MSG_BODY_READ_FAILED = 10893,   /* failed to read HTTP body */
    CONN_MSG_BODY_SEND_FAILED = 10894,   /* failed to send HTTP body */
    CONN_MSG_RELAY_RECV_FAILED = 10895,  /* failed to receive data */
    CONN_MSG_RELAY_EOF = 10896,          /* reached EOF while receiving data */
    CONN_MSG_RELAY_SEND_FAILED = 10901,  /* number of bytes of data failed to send: {1} */
    CONN_MSG_CL_INVALID = 10902,         /* invalid content length in HTTP header ({1}) */
    CONN_MSG_CL_CONFLICT = 10903,        /* conflicting content lengths in HTTP header ({1}) */
    CONN_MSG_TE_UNSUPPORTED = 10904,     /* unsupported transfer coding in HTTP header ({1}) */
    CONN_MSG_CHUNK_MALFORMED = 10905,    /* unable to decode chunked HTTP body: malformed chunk line */
    CONN_MSG_CHUNK_TOO_LONG = 10906,     /* unable to decode chunked HTTP body: chunk line or trailer too long */
    CONN_MSG_CLOSE_AFTER = 13917,        /* HTTP message framed by Transfer-Encoding with Content-Length or in HTTP/1.0: connection closes after the response */
    CONN_MSG_CHUNK_EXTENSION = 13918,    /* unable to decode chunked HTTP body: malformed chunk extension */
    CONN_MSG_CHUNK_TRAILER = 13919,      /* unable to decode chunked HTTP body: malformed trailer field */
    CONN_MSG_TOO_LARGE = 10495           /* file exceeds file size limit (file too large) */
};

/* The I/O unit over one Socket. Owns its socket. */
typedef struct Connection {
    Socket *socket;
    int connected;     /* 1 while the socket carries an established connection */
    int debug_level;   /* DebugMode when made; above 2 conn_recv writes a trace */
} Connection;

/* One side of a proxy session (client, origin or parent proxy, FTP data). Owns its
 * Connection. */
typedef struct Endpoint {
    Connection *connection;
    int connected;     /* mirrors the Connection's flag */
} Endpoint;

/* The framing state of one message body in one direction. All zero when made and
 * after transfer_decoder_init. One session thread owns it. */
typedef struct TransferDecoder {
    uint32_t done;              /* 1 when the body is complete */
    uint32_t framing;           /* TRANSFER_* */
    uint64_t remaining;         /* by length: bytes still expected; chunked: rest of the
                                 * current chunk (while a size line is read: its value so far) */
    uint32_t excess;            /* a block brought bytes beyond the end of the message */
    uint32_t malformed;         /* the chunked framing was found malformed */
    uint32_t close_after;       /* framed by Transfer-Encoding beside a Content-Length, or
                                 * chunked in HTTP/1.0: the connection ends after the
                                 * exchange */
    uint32_t relay_decoded;     /* conn_relay_body passes a chunked body on decoded (to
                                 * a reader that knows no chunked coding) */
    uint32_t crlf_only;         /* the chunked framing goes on as it came: a line end
                                 * without its CR is malformed, since a next hop may not
                                 * take LF alone for one */
    uint32_t in_size_line;      /* a chunk-size line is being read */
    uint32_t size_digits_seen;  /* digits of the current size line were read */
    char *extension;            /* chunk extension of the current size line (after the digits) */
    uint32_t extension_pending; /* the extension is still being collected */
    uint32_t expect_line_end;   /* a chunk's data is complete, its line end not yet seen */
    uint32_t in_trailer;        /* after the last chunk, while trailer lines are read */
    uint32_t trailer_line_open; /* the previous block ended inside a trailer line */
    char *trailer;              /* trailer lines so far, each with its line end */
    /* Kept across blocks so that the result never depends on where a block ends. */
    uint32_t cr_seen;           /* a CR was read; the line end needs its LF */
    uint32_t extension_has_semicolon; /* the extension's ";" was seen */
    uint64_t line_length;       /* bytes of the current size line */
    uint64_t extension_length;
    uint64_t trailer_length;
    /* After a call that set excess: the bytes beyond the end of the message in the block
     * just handled (they belong to the next message). They point into that block (the
     * socket's receive buffer for the conn_* calls) and are valid until the next receive
     * on that socket; NULL and 0 otherwise. */
    const char *excess_data;
    size_t excess_length;
} TransferDecoder;

/* ---- connections and endpoints ---- */

/* Wraps sock (taken over), or a new TCP socket when sock is NULL; connected copies the
 * socket's flag, debug_level is DebugMode. NULL when memory or the socket cannot be had
 * (logged); a given socket then stays the caller's. */
Connection *conn_new(Socket *sock);

/* Connects to host:port, first resetting an established connection to a fresh socket.
 * Returns 0 connected, 1 without connecting for no host or port 0 and when the name does
 * not resolve, SOCK_GONE unreachable/refused/timed out/stopping, -1 other failures.
 * Blocks. */
int conn_connect(Connection *conn, const char *host, int port);

/* Closes an established connection (sock_reset with reopen) and clears connected.
 * Returns the reset's result, 0 when there was nothing to close, -1 for NULL. */
int conn_close(Connection *conn, int reopen);

/* sock_free on the socket, then frees the Connection. sock_free's result; -1 for NULL. */
int conn_free(Connection *conn);

/* As conn_new, wrapped in an Endpoint whose flag copies the Connection's. NULL when
 * something cannot be made (logged); a given socket then stays the caller's. */
Endpoint *endpoint_new(Socket *sock);

/* A new Endpoint over a new, unconnected TCP socket (origin, parent proxy, FTP data). */
Endpoint *endpoint_new_outgoing(void);

/* Connects an Endpoint that is not connected; results as conn_connect, -1 at once for
 * a connected Endpoint or one without Connection. Sets both flags on success. */
int endpoint_connect(Endpoint *ep, const char *host, int port);

/* Closes the connection and leaves a fresh unconnected TCP socket in the same Socket
 * record (a new record when the socket was handed away), so that the Endpoint can
 * connect again; clears both flags. 0, or -1. */
int endpoint_close(Endpoint *ep);

/* The same without reopening: the Endpoint is finished. 0, or -1. */
int endpoint_close_final(Endpoint *ep);

/* The Endpoint's socket; NULL for NULL or an Endpoint without Connection. */
Socket *endpoint_socket(const Endpoint *ep);

/* Frees the Endpoint with its Connection and socket. conn_free's result; 0 for NULL,
 * -1 for an Endpoint without Connection (freed all the same). */
int endpoint_free(Endpoint *ep);

/* ---- receiving ---- */

/* Receives once (sock_recv). *data points into the socket's receive buffer until its
 * next receive. Returns the count, 0 peer closed, SOCK_GONE, -1 (also when not
 * connected, logged). Counts bytes from origin-side sockets in the statistics. */
int conn_recv(Connection *conn, char **data, int *length);

/* Receives one block into head (http_head_receive). Returns the bytes received; 0 at the
 * end of the stream or when the peer is gone (*rest cleared); -1 on failure. *rest and
 * *rest_length give the bytes after a completed head (in the receive buffer), else
 * NULL and 0. */
int conn_recv_head(Connection *conn, HttpHead *head, const char **rest, size_t *rest_length);

/* Receives one block and feeds it to body_receive. Returns the bytes received, 0 at the
 * end of the stream or when the peer is gone, -1 on failure. Bytes beyond the end of
 * the message are left in the decoder's excess fields. */
int conn_recv_body(Connection *conn, BodyStore *store, TransferDecoder *decoder);

/* Appends length bytes of data to head up to the end of the head. The end is the first
 * empty line, a line being ended by LF or CRLF: the first "\n\r\n" or "\n\n" in all the
 * bytes received for it, wherever blocks were cut. While the head has no text, leading
 * blanks, tabs, CR and LF are kept apart in head->leading (at most HTTP_HEAD_MAX + 1 of
 * them). Sets
 * head->complete at the end; *rest and *rest_length then give the bytes after the end
 * in data (NULL and 0 when none). Returns the bytes appended to the text, -1 on
 * failure (logged). */
long http_head_receive(HttpHead *head, const char *data, size_t length, const char **rest,
                       size_t *rest_length);

/* 1 when the head's text or its skipped leading bytes exceed HTTP_HEAD_MAX, else 0. */
int http_head_too_large(const HttpHead *head);

/* Decodes length bytes of data by the decoder's framing and appends the body bytes to
 * store (keeping its file open): until close all, by length up to the announced end,
 * chunked through transfer_decode_chunked. Bytes beyond the end of the message set
 * excess and are left in excess_data/excess_length. Returns the bytes appended (0
 * included), negative on failure (logged). */
long body_receive(BodyStore *store, const char *data, size_t length, TransferDecoder *decoder);

/* ---- framing ---- */

/* A new zeroed decoder, or NULL. */
TransferDecoder *transfer_decoder_new(void);

/* Frees the decoder with its extension and trailer texts; NULL is ignored. */
void transfer_decoder_free(TransferDecoder *decoder);

/* Outcomes of conn_content_length. */
enum {
    CONN_LENGTH_OK = 0,
    CONN_LENGTH_INVALID = 1,   /* not decimal numbers separated by commas */
    CONN_LENGTH_NEGATIVE = 2,
    CONN_LENGTH_TOO_LARGE = 3, /* 2^63 or more */
    CONN_LENGTH_CONFLICT = 4   /* numbers that differ */
};

/* Parses a Content-Length value: one or more decimal numbers separated by commas (as
 * repeated fields are joined), all equal; they mean the one length stored in *length.
 * Returns CONN_LENGTH_OK or the fault; logs nothing. */
int conn_content_length(const char *value, uint64_t *length);

/* What the framing fields of a parsed head say. */
typedef struct TransferFraming {
    int framing;     /* TRANSFER_CLOSE, TRANSFER_CHUNKED or TRANSFER_LENGTH */
    uint64_t length; /* TRANSFER_LENGTH: the one length its values mean */
    int has_length;  /* a Content-Length field is present (beside chunked, too) */
} TransferFraming;

/* Reads the framing fields of a parsed head by the rules of transfer_decoder_init,
 * without changing the head. Returns 0 with *out filled, TRANSFER_UNSUPPORTED for a
 * Transfer-Encoding other than exactly "chunked" (logged at INFO), -1 for a
 * Content-Length that is refused (negative, not decimal, 2^63 or more, values that
 * differ; logged at level, a KSLOG_* level) or a failure. */
int transfer_framing_check(HttpStartLine *line, TransferFraming *out, int level);

/* Resets the decoder. Without a head it is done. With a parsed head (one rebuilt by
 * http_head_rebuild) it takes the framing: a Transfer-Encoding of exactly "chunked"
 * gives TRANSFER_CHUNKED and removes every Content-Length line from the head (with one
 * present, or in an HTTP/1.0 request, close_after is set); otherwise Content-Length
 * gives TRANSFER_LENGTH (a length of 0 is done at once) and its lines are replaced by
 * one "Content-Length: N"; otherwise TRANSFER_CLOSE. Refused (logged): any other
 * Transfer-Encoding with TRANSFER_UNSUPPORTED; a Content-Length that is negative, not a
 * decimal number, 2^63 or more, or that differs between its values with -1. 0
 * otherwise. */
int transfer_decoder_init(TransferDecoder *decoder, HttpStartLine *line);

/* Decodes length bytes of a chunked body, continuing the state the decoder holds, and
 * stops at the end of the message (the empty line after the trailer; done is set and
 * bytes after it set excess). Chunk sizes are read as 64-bit values and may not exceed
 * 2^63 - 1. *decoded is a new buffer (the caller frees it) with the body bytes,
 * *decoded_length their count. Returns the number of input bytes consumed, or
 * TRANSFER_FAILED (bad arguments, no memory) or TRANSFER_MALFORMED (a size line
 * without digits, an overflowing size, an extension that is not ";name[=token or
 * quoted string]" repeated, a line end other than CRLF or LF (LF alone too with
 * crlf_only), data not followed by a line end, a trailer line that is no "name: value"
 * field, a size line or trailer longer than TRANSFER_LINE_MAX; malformed is set), both
 * logged; *decoded is NULL then. */
long transfer_decode_chunked(TransferDecoder *decoder, const char *data, size_t length,
                             char **decoded, size_t *decoded_length);

/* ---- sending ---- */

/* Sends length bytes. Bytes sent, or SOCK_GONE / -1 (also when not connected, logged). */
int conn_send(Connection *conn, const char *data, int length);

/* Sends the unsent part of head's text (from head->sent, at most limit bytes) and
 * advances head->sent by what went out. The bytes sent; 0 when nothing was left or the
 * peer is gone; -1 on failure (logged). */
int conn_send_head(Connection *conn, HttpHead *head, size_t limit);

/* As conn_send_head; when store (may be NULL) holds its body in memory, the body from
 * its read position (at most limit bytes) leaves in the same send behind the head, its
 * read position advancing over it (counted as conn_send_body counts), so that a head
 * and a small body cost one system call and go out in one segment. What is not sent
 * with the head is left for conn_send_body. When the body is in a file, the head is sent
 * so that the kernel holds it for the body's first bytes: the caller sends the body with
 * conn_send_body right after. */
int conn_send_head_body(Connection *conn, HttpHead *head, BodyStore *store, uint64_t limit);

/* Sends store's bytes from its read position, at most limit, in pieces of the socket's
 * send buffer. Returns the bytes sent; 0 when the store yields nothing or the peer went
 * away; UINT64_MAX on failure (logged). A piece that could not be sent is given back to
 * the store (its read position moves back). Counts bytes to origin-side sockets. */
uint64_t conn_send_body(Connection *conn, BodyStore *store, uint64_t limit);

/* Relays one block from from to to unchanged. Returns the bytes relayed; 0 at the end
 * of the stream or when from's peer is gone; SOCK_GONE when to's peer went away; -1 on
 * failure (logged). */
int conn_relay(Connection *from, Endpoint *to);

/* Relays one block of a request body from from to to, counted by the decoder: by length
 * only the bytes up to the announced end go out; chunked bodies are checked by the
 * chunked decoder and relayed unchanged up to their end (decoded when the decoder's
 * relay_decoded is set). Bytes beyond the end set excess
 * (left in the decoder's excess fields, not sent). Returns the bytes received; 0 at
 * the end of the stream or when from's peer is gone; SOCK_GONE when to's peer went
 * away; -1 on failure or malformed chunks (logged). */
int conn_relay_body(Connection *from, Endpoint *to, TransferDecoder *decoder);

/* Keeps a client waiting for a held response alive: when more than KeepaliveInterval
 * seconds (for policy) passed since *last, sets *last to now and sends the response's
 * status line (when nothing of the head went out yet; head->sent advances) or else the
 * line "X-Palisar-Status: processing...\r\n". 0 (also when the client is gone), or -1. */
int conn_send_keepalive(Endpoint *client, HttpHead *response, time_t *last, PolicyView *policy);

#endif
