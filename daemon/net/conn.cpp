/* Connections and message framing: endpoints, head receiving, body framing and decoding, sends and relays. */
#include "daemon/net/conn.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "daemon/core/config.h"
#include "daemon/core/http_syntax.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "support/kspl_stats.h"
#include "support/ksutil.h"

namespace {

const char KEEPALIVE_LINE[] = "X-Palisar-Status: processing...\r\n";

/* Largest chunk size and content length: body sizes are signed 64-bit elsewhere. */
const uint64_t LENGTH_MAX = static_cast<uint64_t>(INT64_MAX);

bool origin_side(const Connection *conn)
{
    return conn->socket != nullptr && conn->socket->state == SOCK_STATE_CONNECTED;
}

void count_received(const Connection *conn, uint64_t n)
{
    if (origin_side(conn))
        kspl_stats_bytes_received(static_cast<uint32_t>(n >> 32), static_cast<uint32_t>(n),
                                  config_policy_name(nullptr));
}

void count_sent(const Connection *conn, uint64_t n)
{
    if (origin_side(conn))
        kspl_stats_bytes_sent(static_cast<uint32_t>(n >> 32), static_cast<uint32_t>(n),
                              config_policy_name(nullptr));
}

int debug_mode()
{
    return config_flag(CONFIG_DEBUG_MODE) ? 1 : 0;
}

/* Appends n bytes to the heap text *text of *len bytes (kept zero-terminated). */
bool append_bytes(char **text, uint64_t *len, const char *data, size_t n)
{
    if (n == 0)
        return true;
    char *t = static_cast<char *>(realloc(*text, *len + n + 1));
    if (t == nullptr)
        return false;
    memcpy(t + *len, data, n);
    *len += n;
    t[*len] = '\0';
    *text = t;
    return true;
}

/* Frees the decoder's texts and zeroes every field. */
void decoder_clear(TransferDecoder *d)
{
    free(d->extension);
    free(d->trailer);
    memset(d, 0, sizeof(*d));
}

bool is_ows(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The end (offset just past it) of the earliest head end marker in the bytes formed by
 * tail (the last bytes of the text so far, at most 3) and block, counting only markers
 * that reach into block; 0 when there is none. A marker is a line end followed by an
 * empty line; lines end with LF, a CR before it belongs to the line end. Markers reach
 * at most 3 bytes, so a marker that starts in the earlier text always starts within
 * tail. */
size_t find_head_end(const char *tail, size_t tail_len, const char *block, size_t n)
{
    static const char *const markers[] = {"\n\r\n", "\n\n"};
    static const size_t lengths[] = {3, 2};
    const int count = 2;
    auto byte_at = [&](size_t i) -> char { return i < tail_len ? tail[i] : block[i - tail_len]; };
    size_t total = tail_len + n;
    /* Markers starting in the tail (they end inside block or not at all). */
    for (size_t i = 0; i < tail_len; i++) {
        for (int m = 0; m < count; m++) {
            size_t len = lengths[m];
            if (i + len > total || i + len <= tail_len)
                continue;
            size_t j = 0;
            while (j < len && byte_at(i + j) == markers[m][j])
                j++;
            if (j == len)
                return i + len - tail_len;
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (block[i] != '\n')
            continue;
        for (int m = 0; m < count; m++) {
            size_t len = lengths[m];
            if (i + len <= n && memcmp(block + i, markers[m], len) == 0)
                return i + len;
        }
    }
    return 0;
}

/* 1 when the bytes after a chunk size are well formed: any number of
 * ";name[=value]" with blanks around the parts, the value a token or a quoted string.
 * Control bytes were refused as they arrived. */
bool extension_ok(const char *e)
{
    const char *p = e;
    for (;;) {
        p = http_skip_blanks(p);
        if (*p == '\0')
            return true;
        if (*p != ';')
            return false;
        p = http_skip_blanks(p + 1);
        const char *name_end = http_skip_token(p);
        if (name_end == p)
            return false;
        p = http_skip_blanks(name_end);
        if (*p != '=')
            continue;
        p = http_skip_blanks(p + 1);
        if (*p != '"') {
            const char *value_end = http_skip_token(p);
            if (value_end == p)
                return false;
            p = value_end;
            continue;
        }
        for (p++; *p != '"'; p++) {
            if (*p == '\\')
                p++;
            if (*p == '\0')
                return false;
        }
        p++;
    }
}

/* 1 when a trailer line (without its line end) is a field: a token, a colon, a value
 * without control bytes (HTAB aside). */
bool trailer_line_ok(const char *line, size_t len)
{
    size_t i = 0;
    while (i < len && http_is_tchar(static_cast<unsigned char>(line[i])))
        i++;
    if (i == 0 || i == len || line[i] != ':')
        return false;
    for (i++; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (http_is_ctl(c) && c != '\t')
            return false;
    }
    return true;
}

/* 1 when a Transfer-Encoding value names exactly the one coding "chunked" (without
 * regard to case, white space around it allowed). */
bool exactly_chunked(const char *value)
{
    const char *p = value;
    while (is_ows(*p))
        p++;
    if (strncasecmp(p, "chunked", 7) != 0)
        return false;
    p += 7;
    while (is_ows(*p))
        p++;
    return *p == '\0';
}

/* Parses a Content-Length value as conn_content_length does; 0 with the length, -1
 * when refused (logged at level). */
int parse_content_length(const char *value, uint64_t *length, int level)
{
    switch (conn_content_length(value, length)) {
    case CONN_LENGTH_OK:
        return 0;
    case CONN_LENGTH_NEGATIVE:
        log_msg(4, level, CONN_MSG_CL_NEGATIVE, 0);
        return -1;
    case CONN_LENGTH_TOO_LARGE:
        log_msg(4, level, CONN_MSG_TOO_LARGE, 0);
        return -1;
    case CONN_LENGTH_CONFLICT:
        log_msg(4, level, CONN_MSG_CL_CONFLICT, 1, KSMRES_STRING, value);
        return -1;
    default:
        log_msg(4, level, CONN_MSG_CL_INVALID, 1, KSMRES_STRING, value);
        return -1;
    }
}

void log_chunk_line(const TransferDecoder *d, uint64_t size)
{
    if (d->extension != nullptr && d->extension[0] != '\0')
        log_msg(6, KSLOG_DEBUG, CONN_MSG_CHUNK_SIZE_EXT, 2, KSMRES_ULONG,
                static_cast<unsigned long>(size), KSMRES_STRING, d->extension);
    else
        log_msg(6, KSLOG_DEBUG, CONN_MSG_CHUNK_SIZE, 1, KSMRES_ULONG,
                static_cast<unsigned long>(size));
}

long malformed(int msgid)
{
    log_msg(5, KSLOG_INFO, msgid, 0);
    return TRANSFER_MALFORMED;
}

/* Appends to the store after framing; the result of body_store_append. */
long store_append(BodyStore *store, const char *data, size_t n)
{
    if (n == 0)
        return 0;
    int64_t r = body_store_append(store, data, n, 1);
    if (r < 0) {
        log_msg(4, KSLOG_ERROR, CONN_MSG_BODY_APPEND_FAILED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(n));
        return static_cast<long>(r);
    }
    log_msg(6, KSLOG_DEBUG, CONN_MSG_BODY_APPENDED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(n));
    return static_cast<long>(r);
}

void set_excess(TransferDecoder *d, const char *data, size_t consumed, size_t length)
{
    if (consumed < length) {
        d->excess = 1;
        d->excess_data = data + consumed;
        d->excess_length = length - consumed;
    }
}

/* Frames one block by length: the count that belongs to the message. */
size_t frame_by_length(TransferDecoder *d, const char *data, size_t length)
{
    uint64_t take = d->remaining < length ? d->remaining : length;
    d->remaining -= take;
    if (d->remaining == 0)
        d->done = 1;
    set_excess(d, data, static_cast<size_t>(take), length);
    return static_cast<size_t>(take);
}

void trace_received(const char *data, int result, int length)
{
    char shown[1024];
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (n > 1023) {
        size_t at = 0;
        memcpy(shown, data, 123);
        at = 123;
        memcpy(shown + at, "\n...\n", 5);
        at += 5;
        memcpy(shown + at, data + n - 127, 127);
        at += 127;
        shown[at] = '\0';
    } else {
        if (n > 0)
            memcpy(shown, data, n);
        shown[n] = '\0';
    }
    util_debug_trace("conn_recv (recvBytes: %d, dataLen: %d):\n%s\n*****\n", result, length,
                     shown);
}

/* Defined with transfer_decode_chunked below. */
long decode_chunked_into(TransferDecoder *decoder, const char *data, size_t length, char *out,
                         size_t *decoded_length);

} // namespace

int conn_content_length(const char *value, uint64_t *length)
{
    if (value == nullptr || length == nullptr)
        return CONN_LENGTH_INVALID;
    bool have = false;
    uint64_t first = 0;
    const char *p = value;
    for (;;) {
        while (is_ows(*p))
            p++;
        if (*p == '-')
            return CONN_LENGTH_NEGATIVE;
        if (*p < '0' || *p > '9')
            return CONN_LENGTH_INVALID;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            uint64_t d = static_cast<uint64_t>(*p - '0');
            if (v > (LENGTH_MAX - d) / 10)
                return CONN_LENGTH_TOO_LARGE;
            v = v * 10 + d;
            p++;
        }
        while (is_ows(*p))
            p++;
        if (have && v != first)
            return CONN_LENGTH_CONFLICT;
        have = true;
        first = v;
        if (*p == '\0')
            break;
        if (*p != ',')
            return CONN_LENGTH_INVALID;
        p++;
    }
    *length = first;
    return CONN_LENGTH_OK;
}

/* ---- connections and endpoints ---- */

Connection *conn_new(Socket *sock)
{
    Connection *conn = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    Socket *s = sock;
    if (conn != nullptr && s == nullptr)
        s = sock_new(1);
    if (conn == nullptr || s == nullptr) {
        log_msg(3, KSLOG_ERROR, CONN_MSG_NO_SOCKET_OBJECT, 0);
        free(conn);
        return nullptr;
    }
    conn->socket = s;
    conn->connected = s->connected;
    conn->debug_level = debug_mode();
    return conn;
}

int conn_connect(Connection *conn, const char *host, int port)
{
    if (conn == nullptr || conn->socket == nullptr)
        return -1;
    if (conn->connected) {
        if (sock_reset(conn->socket, 1) != 0)
            return -1;
        conn->connected = 0;
    }
    if (host == nullptr || host[0] == '\0' || port == 0)
        return 1;
    int r = sock_connect(conn->socket, host, port);
    if (r == 0) {
        conn->connected = 1;
        return 0;
    }
    if (r == 1 || r == SOCK_GONE)
        return r;
    return -1;
}

int conn_close(Connection *conn, int reopen)
{
    if (conn == nullptr)
        return -1;
    if (!conn->connected)
        return 0;
    conn->connected = 0;
    return sock_reset(conn->socket, reopen);
}

int conn_free(Connection *conn)
{
    if (conn == nullptr)
        return -1;
    int r = sock_free(conn->socket);
    free(conn);
    return r;
}

Endpoint *endpoint_new(Socket *sock)
{
    Connection *conn = conn_new(sock);
    Endpoint *ep = conn != nullptr ? static_cast<Endpoint *>(calloc(1, sizeof(Endpoint)))
                                   : nullptr;
    if (ep == nullptr) {
        log_msg(4, KSLOG_ERROR, CONN_MSG_NO_CONNECTION_OBJECT, 0);
        if (conn != nullptr) {
            if (sock != nullptr)
                conn->socket = nullptr; /* the caller's socket stays the caller's */
            conn_free(conn);
        }
        return nullptr;
    }
    ep->connection = conn;
    ep->connected = conn->connected;
    return ep;
}

Endpoint *endpoint_new_outgoing(void)
{
    return endpoint_new(nullptr);
}

int endpoint_connect(Endpoint *ep, const char *host, int port)
{
    if (ep == nullptr || ep->connected || ep->connection == nullptr)
        return -1;
    int r = conn_connect(ep->connection, host, port);
    if (r == 0)
        ep->connected = 1;
    return r;
}

static int endpoint_reset(Endpoint *ep, int reopen)
{
    if (ep == nullptr || ep->connection == nullptr)
        return -1;
    Connection *conn = ep->connection;
    ep->connected = 0;
    conn->connected = 0;
    if (conn->socket == nullptr) {
        if (!reopen)
            return 0;
        conn->socket = sock_new(1);
        return conn->socket != nullptr ? 0 : -1;
    }
    return sock_reset(conn->socket, reopen);
}

int endpoint_close(Endpoint *ep)
{
    return endpoint_reset(ep, 1);
}

Socket *endpoint_socket(const Endpoint *ep)
{
    return ep != nullptr && ep->connection != nullptr ? ep->connection->socket : nullptr;
}

int endpoint_close_final(Endpoint *ep)
{
    return endpoint_reset(ep, 0);
}

int endpoint_free(Endpoint *ep)
{
    if (ep == nullptr)
        return 0;
    int r = ep->connection != nullptr ? conn_free(ep->connection) : -1;
    free(ep);
    return r;
}

/* ---- receiving ---- */

int conn_recv(Connection *conn, char **data, int *length)
{
    if (length != nullptr)
        *length = 0;
    if (conn == nullptr || !conn->connected || conn->socket == nullptr) {
        log_msg(5, KSLOG_ERROR, CONN_MSG_RECV_NOT_CONNECTED, 0);
        return -1;
    }
    int r = sock_recv(conn->socket, data, length);
    if (r >= 0)
        count_received(conn, static_cast<uint64_t>(r));
    if (conn->debug_level > 2)
        trace_received(r > 0 ? *data : "", r, length != nullptr ? *length : 0);
    return r;
}

/* Appends count bytes at p to the NUL-ended text *buf of *len bytes. On a failed
 * allocation logs reported (the size the caller was adding) and returns -1. */
static int append_text(char **buf, size_t *len, const char *p, size_t count, size_t reported)
{
    char *t = static_cast<char *>(realloc(*buf, *len + count + 1));
    if (t == nullptr) {
        log_msg(4, KSLOG_ERROR, CONN_MSG_HEAD_APPEND_FAILED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(reported));
        return -1;
    }
    memcpy(t + *len, p, count);
    *len += count;
    t[*len] = '\0';
    *buf = t;
    return 0;
}

long http_head_receive(HttpHead *head, const char *data, size_t length, const char **rest,
                       size_t *rest_length)
{
    if (rest != nullptr)
        *rest = nullptr;
    if (rest_length != nullptr)
        *rest_length = 0;
    if (head == nullptr || (data == nullptr && length > 0))
        return -1;
    if (head->complete) {
        /* Nothing more belongs to this head. */
        if (length > 0 && rest != nullptr && rest_length != nullptr) {
            *rest = data;
            *rest_length = length;
        }
        return 0;
    }
    const char *p = data;
    size_t n = length;
    if (head->text_len == 0) {
        size_t skip = util_span_accept(p, " \t\r\n", n);
        if (skip > 0) {
            /* Kept up to one byte beyond the limit, which marks the head as too large. */
            size_t room = head->leading_len <= HTTP_HEAD_MAX ? HTTP_HEAD_MAX + 1 - head->leading_len
                                                             : 0;
            size_t keep = skip < room ? skip : room;
            if (keep > 0 && append_text(&head->leading, &head->leading_len, p, keep, skip) < 0)
                return -1;
            p += skip;
            n -= skip;
        }
        if (n == 0)
            return 0;
    }

    size_t tail_len = head->text_len < 3 ? head->text_len : 3;
    const char *tail = head->text != nullptr ? head->text + head->text_len - tail_len : "";
    size_t end = find_head_end(tail, tail_len, p, n);
    size_t take = end > 0 ? end : n;

    /* The head's buffer is kept from its connection's earlier heads. */
    if (http_head_append(head, p, take) < 0) {
        log_msg(4, KSLOG_ERROR, CONN_MSG_HEAD_APPEND_FAILED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(take));
        return -1;
    }
    log_msg(6, KSLOG_DEBUG, CONN_MSG_HEAD_APPENDED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(take));
    if (end > 0) {
        head->complete = 1;
        if (take < n && rest != nullptr && rest_length != nullptr) {
            *rest = p + take;
            *rest_length = n - take;
        }
    }
    return static_cast<long>(take);
}

int http_head_too_large(const HttpHead *head)
{
    if (head == nullptr)
        return 0;
    return head->text_len > HTTP_HEAD_MAX || head->leading_len > HTTP_HEAD_MAX ? 1 : 0;
}

/* One receive for the callers below: returns the count, 0 when the peer closed (logging
 * eof_msg) or went away, -1 on an error (logging fail_msg). */
static int recv_once(Connection *conn, char **data, int *n, int eof_msg, int fail_msg)
{
    int r = conn_recv(conn, data, n);
    if (r == 0) {
        log_msg(5, KSLOG_DEBUG, eof_msg, 0);
        return 0;
    }
    if (r == SOCK_GONE)
        return 0;
    if (r < 0) {
        log_msg(5, KSLOG_ERROR, fail_msg, 0);
        return -1;
    }
    return r;
}

int conn_recv_head(Connection *conn, HttpHead *head, const char **rest, size_t *rest_length)
{
    if (rest != nullptr)
        *rest = nullptr;
    if (rest_length != nullptr)
        *rest_length = 0;
    char *data = nullptr;
    int n = 0;
    int r = recv_once(conn, &data, &n, CONN_MSG_HEAD_EOF, CONN_MSG_HEAD_RECV_FAILED);
    if (r <= 0)
        return r;
    if (http_head_receive(head, data, static_cast<size_t>(n), rest, rest_length) < 0)
        return -1;
    return r;
}

int conn_recv_body(Connection *conn, BodyStore *store, TransferDecoder *decoder)
{
    char *data = nullptr;
    int n = 0;
    int r = recv_once(conn, &data, &n, CONN_MSG_BODY_EOF, CONN_MSG_BODY_RECV_FAILED);
    if (r <= 0)
        return r;
    if (body_receive(store, data, static_cast<size_t>(n), decoder) < 0)
        return -1;
    return r;
}

long body_receive(BodyStore *store, const char *data, size_t length, TransferDecoder *decoder)
{
    if (store == nullptr || decoder == nullptr || (data == nullptr && length > 0))
        return -1;
    decoder->excess_data = nullptr;
    decoder->excess_length = 0;
    if (length == 0)
        return 0;
    if (decoder->done) {
        set_excess(decoder, data, 0, length);
        return 0;
    }
    switch (decoder->framing) {
    case TRANSFER_CHUNKED: {
        char *decoded = nullptr;
        size_t decoded_length = 0;
        /* A body held in memory takes the decoded bytes in place: no copy between. */
        char *room = body_store_room(store, length);
        if (room != nullptr) {
            if (decode_chunked_into(decoder, data, length, room, &decoded_length) < 0) {
                log_msg(3, KSLOG_INFO, CONN_MSG_CHUNK_DECODE_FAILED, 0);
                return -1;
            }
            if (decoded_length == 0)
                return 0;
            body_store_commit(store, decoded_length);
            log_msg(6, KSLOG_DEBUG, CONN_MSG_BODY_APPENDED, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(decoded_length));
            return static_cast<long>(decoded_length);
        }
        long consumed = transfer_decode_chunked(decoder, data, length, &decoded, &decoded_length);
        if (consumed < 0) {
            log_msg(3, KSLOG_INFO, CONN_MSG_CHUNK_DECODE_FAILED, 0);
            return -1;
        }
        long r = store_append(store, decoded, decoded_length);
        free(decoded);
        return r;
    }
    case TRANSFER_LENGTH:
        return store_append(store, data, frame_by_length(decoder, data, length));
    default:
        return store_append(store, data, length);
    }
}

/* ---- framing ---- */

TransferDecoder *transfer_decoder_new(void)
{
    return static_cast<TransferDecoder *>(calloc(1, sizeof(TransferDecoder)));
}

void transfer_decoder_free(TransferDecoder *decoder)
{
    if (decoder == nullptr)
        return;
    decoder_clear(decoder);
    free(decoder);
}

int transfer_framing_check(HttpStartLine *line, TransferFraming *out, int level)
{
    if (line == nullptr || out == nullptr || line->head == nullptr || line->head->text == nullptr)
        return -1;
    *out = TransferFraming{};
    out->has_length = http_header_find(line, "Content-Length:") != nullptr;

    if (http_header_find(line, "Transfer-Encoding:") != nullptr) {
        if (http_header_get(line, "Transfer-Encoding:") < 0) {
            log_msg(4, KSLOG_ERROR, CONN_MSG_TE_VALUE_FAILED, 0);
            return -1;
        }
        const char *value = line->header_value != nullptr ? line->header_value : "";
        /* Any other coding would reach the next hop decoded but still named, or named
         * but undecoded: neither can be passed on as it was meant. */
        if (!exactly_chunked(value)) {
            log_msg(4, KSLOG_INFO, CONN_MSG_TE_UNSUPPORTED, 1, KSMRES_STRING, value);
            return TRANSFER_UNSUPPORTED;
        }
        out->framing = TRANSFER_CHUNKED;
        return 0;
    }

    if (out->has_length) {
        if (http_header_get(line, "Content-Length:") < 0) {
            log_msg(4, KSLOG_ERROR, CONN_MSG_CL_VALUE_FAILED, 0);
            return -1;
        }
        const char *value = line->header_value != nullptr ? line->header_value : "";
        if (parse_content_length(value, &out->length, level) != 0)
            return -1;
        out->framing = TRANSFER_LENGTH;
        return 0;
    }
    out->framing = TRANSFER_CLOSE;
    return 0;
}

int transfer_decoder_init(TransferDecoder *decoder, HttpStartLine *line)
{
    if (decoder == nullptr)
        return -1;
    decoder_clear(decoder);
    if (line == nullptr) {
        decoder->done = 1;
        return 0;
    }
    TransferFraming framing;
    int rc = transfer_framing_check(line, &framing, KSLOG_ERROR);
    if (rc != 0)
        return rc;
    HttpHead *head = line->head;
    bool request = head->kind == HTTP_HEAD_REQUEST;

    if (framing.framing == TRANSFER_CHUNKED) {
        /* The coding frames the message; a Content-Length beside it must not reach the
         * next hop, and the peer that sent both is not trusted with another message. */
        if (framing.has_length && http_head_remove_headers(head, "Content-Length:", nullptr) < 0)
            return -1;
        bool http10 = request && line->version != nullptr &&
                      strcmp(line->version, "HTTP/1.0") == 0;
        if (framing.has_length || http10) {
            decoder->close_after = 1;
            log_msg(4, KSLOG_INFO, CONN_MSG_CLOSE_AFTER, 0);
        }
        decoder->framing = TRANSFER_CHUNKED;
        log_msg(4, KSLOG_DEBUG, CONN_MSG_FRAMING_CHUNKED, 0);
        return 0;
    }

    if (framing.framing == TRANSFER_LENGTH) {
        uint64_t length = framing.length;
        /* Repeated equal values go on as the one length they mean. */
        char field[48];
        int n = snprintf(field, sizeof field, "Content-Length: %llu\r\n",
                         static_cast<unsigned long long>(length));
        if (http_head_remove_headers(head, "Content-Length:", nullptr) < 0 ||
            http_head_add_header(head, field, static_cast<size_t>(n)) < 0)
            return -1;
        decoder->framing = TRANSFER_LENGTH;
        decoder->remaining = length;
        decoder->done = length == 0 ? 1 : 0;
        log_msg(4, KSLOG_DEBUG, CONN_MSG_FRAMING_LENGTH, 1, KSMRES_ULONG,
                static_cast<unsigned long>(length));
        return 0;
    }

    decoder->framing = TRANSFER_CLOSE;
    if (!request)
        log_msg(4, KSLOG_DEBUG, CONN_MSG_FRAMING_CLOSE, 0);
    return 0;
}

namespace {

/* transfer_decode_chunked into out, which has room for length bytes: the count consumed
 * with the body bytes' count in *decoded_length, or the failure. */
long decode_chunked_into(TransferDecoder *decoder, const char *data, size_t length, char *out,
                         size_t *decoded_length)
{
    decoder->excess_data = nullptr;
    decoder->excess_length = 0;
    *decoded_length = 0;
    size_t out_len = 0;
    size_t i = 0;
    TransferDecoder *d = decoder;
    long fail = 0;

    while (i < length && !d->done && fail == 0) {
        unsigned char c = static_cast<unsigned char>(data[i]);

        if (d->in_trailer) {
            /* Trailer lines are collected and never reach the body. */
            i++;
            if (d->cr_seen && c != '\n') {
                fail = malformed(CONN_MSG_CHUNK_MALFORMED);
                break;
            }
            if (c == '\r') {
                d->cr_seen = 1;
                continue;
            }
            if (c == '\n') {
                if (d->crlf_only && !d->cr_seen) {
                    fail = malformed(CONN_MSG_CHUNK_MALFORMED);
                    break;
                }
                const char *end = d->cr_seen ? "\r\n" : "\n";
                d->cr_seen = 0;
                if (!d->trailer_line_open) {
                    d->in_trailer = 0;
                    d->done = 1;
                    break;
                }
                const char *t = d->trailer;
                const char *prev = static_cast<const char *>(
                    memrchr(t, '\n', static_cast<size_t>(d->trailer_length)));
                size_t from = prev != nullptr ? static_cast<size_t>(prev - t) + 1 : 0;
                if (!trailer_line_ok(t + from, static_cast<size_t>(d->trailer_length) - from)) {
                    fail = malformed(CONN_MSG_CHUNK_TRAILER);
                    break;
                }
                if (!append_bytes(&d->trailer, &d->trailer_length, end, strlen(end))) {
                    fail = TRANSFER_FAILED;
                    break;
                }
                d->trailer_line_open = 0;
                continue;
            }
            if (d->trailer_length >= TRANSFER_LINE_MAX) {
                fail = malformed(CONN_MSG_CHUNK_TOO_LONG);
                break;
            }
            /* Whole runs of the line at once. */
            size_t run = 1;
            while (i - 1 + run < length && data[i - 1 + run] != '\r' &&
                   data[i - 1 + run] != '\n' &&
                   d->trailer_length + run < TRANSFER_LINE_MAX)
                run++;
            if (!append_bytes(&d->trailer, &d->trailer_length, data + i - 1, run)) {
                fail = TRANSFER_FAILED;
                break;
            }
            i += run - 1;
            d->trailer_line_open = 1;
            continue;
        }

        if (d->expect_line_end) {
            i++;
            if (c == '\r' && !d->cr_seen) {
                d->cr_seen = 1;
                continue;
            }
            if (c == '\n' && (d->cr_seen || !d->crlf_only)) {
                d->cr_seen = 0;
                d->expect_line_end = 0;
                continue;
            }
            fail = malformed(CONN_MSG_CHUNK_MALFORMED);
            break;
        }

        if (!d->in_size_line && d->remaining > 0) {
            size_t avail = length - i;
            size_t take = d->remaining < avail ? static_cast<size_t>(d->remaining) : avail;
            memcpy(out + out_len, data + i, take);
            out_len += take;
            i += take;
            d->remaining -= take;
            if (d->remaining == 0)
                d->expect_line_end = 1;
            continue;
        }

        if (!d->in_size_line) {
            /* A new chunk-size line starts. */
            d->in_size_line = 1;
            d->size_digits_seen = 0;
            d->extension_pending = 0;
            d->extension_has_semicolon = 0;
            free(d->extension);
            d->extension = nullptr;
            d->extension_length = 0;
            d->line_length = 0;
            d->remaining = 0;
        }

        /* One byte of the size line. */
        i++;
        if (++d->line_length > TRANSFER_LINE_MAX) {
            fail = malformed(CONN_MSG_CHUNK_TOO_LONG);
            break;
        }
        if (d->cr_seen && c != '\n') {
            fail = malformed(CONN_MSG_CHUNK_MALFORMED);
            break;
        }
        if (c == '\r') {
            d->cr_seen = 1;
            continue;
        }
        if (c == '\n') {
            if (d->crlf_only && !d->cr_seen) {
                fail = malformed(CONN_MSG_CHUNK_MALFORMED);
                break;
            }
            d->cr_seen = 0;
            if (!d->size_digits_seen) {
                fail = malformed(CONN_MSG_CHUNK_INVALID);
                break;
            }
            if (d->extension != nullptr && !extension_ok(d->extension)) {
                fail = malformed(CONN_MSG_CHUNK_EXTENSION);
                break;
            }
            uint64_t size = d->remaining;
            log_chunk_line(d, size);
            d->in_size_line = 0;
            d->size_digits_seen = 0;
            d->extension_pending = 0;
            if (size == 0) {
                d->in_trailer = 1;
                d->trailer_line_open = 0;
            }
            continue;
        }
        int v = ksutil_hex_value(c);
        if (v >= 0 && !d->extension_pending) {
            if (d->remaining > (LENGTH_MAX - static_cast<uint64_t>(v)) / 16) {
                log_msg(4, KSLOG_INFO, CONN_MSG_CHUNK_ILLEGAL, 2, KSMRES_INT, ERANGE,
                        KSMRES_STRING, util_strerror(ERANGE));
                fail = TRANSFER_MALFORMED;
                break;
            }
            d->remaining = d->remaining * 16 + static_cast<uint64_t>(v);
            d->size_digits_seen = 1;
            continue;
        }
        if (!d->size_digits_seen) {
            fail = malformed(CONN_MSG_CHUNK_INVALID);
            break;
        }
        /* After the digits: blanks, then ";" and the extension, then the line end. */
        bool allowed;
        if (d->extension_has_semicolon)
            allowed = c == '\t' || (c >= 0x20 && c != 0x7f);
        else
            allowed = c == ' ' || c == '\t' || c == ';';
        if (!allowed) {
            fail = malformed(CONN_MSG_CHUNK_MALFORMED);
            break;
        }
        if (c == ';')
            d->extension_has_semicolon = 1;
        d->extension_pending = 1;
        /* Whole runs of the extension at once: a byte at a time made a long line cost
         * a copy of all before it per byte. */
        size_t run = 1;
        if (d->extension_has_semicolon) {
            while (i - 1 + run < length && d->line_length + run <= TRANSFER_LINE_MAX) {
                unsigned char e = static_cast<unsigned char>(data[i - 1 + run]);
                if (e != '\t' && (e < 0x20 || e == 0x7f))
                    break;
                run++;
            }
        }
        if (!append_bytes(&d->extension, &d->extension_length, data + i - 1, run)) {
            fail = TRANSFER_FAILED;
            break;
        }
        i += run - 1;
        d->line_length += run - 1;
    }

    if (fail != 0) {
        if (fail == TRANSFER_MALFORMED)
            d->malformed = 1;
        return fail;
    }
    set_excess(d, data, i, length);
    *decoded_length = out_len;
    return static_cast<long>(i);
}

} // namespace

long transfer_decode_chunked(TransferDecoder *decoder, const char *data, size_t length,
                             char **decoded, size_t *decoded_length)
{
    if (decoded != nullptr)
        *decoded = nullptr;
    if (decoded_length != nullptr)
        *decoded_length = 0;
    if (decoder == nullptr || decoded == nullptr || decoded_length == nullptr ||
        (data == nullptr && length > 0))
        return TRANSFER_FAILED;
    char *out = static_cast<char *>(malloc(length + 1));
    if (out == nullptr)
        return TRANSFER_FAILED;
    long consumed = decode_chunked_into(decoder, data, length, out, decoded_length);
    if (consumed < 0) {
        free(out);
        return consumed;
    }
    *decoded = out;
    return consumed;
}

/* ---- sending ---- */

int conn_send(Connection *conn, const char *data, int length)
{
    if (conn == nullptr || !conn->connected || conn->socket == nullptr) {
        log_msg(5, KSLOG_ERROR, CONN_MSG_SEND_NOT_CONNECTED, 0);
        return -1;
    }
    return sock_send(conn->socket, data, length);
}

/* conn_send_head; with more, the kernel holds the head for the body sent right behind it. */
static int send_head(Connection *conn, HttpHead *head, size_t limit, bool more)
{
    if (head == nullptr || head->text == nullptr || head->sent >= head->text_len)
        return 0;
    size_t n = head->text_len - head->sent;
    if (n > limit)
        n = limit;
    if (n > INT32_MAX)
        n = INT32_MAX;
    if (n == 0)
        return 0;
    int r;
    if (more && conn != nullptr && conn->connected && conn->socket != nullptr)
        r = sock_send_more(conn->socket, head->text + head->sent, static_cast<int>(n));
    else
        r = conn_send(conn, head->text + head->sent, static_cast<int>(n));
    if (r >= 0) {
        head->sent += static_cast<size_t>(r);
        return r;
    }
    if (r == SOCK_GONE)
        return 0;
    log_msg(4, KSLOG_ERROR, CONN_MSG_HEAD_SEND_FAILED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(n));
    return -1;
}

int conn_send_head(Connection *conn, HttpHead *head, size_t limit)
{
    return send_head(conn, head, limit, false);
}

int conn_send_head_body(Connection *conn, HttpHead *head, BodyStore *store, uint64_t limit)
{
    const uint64_t pos = store != nullptr ? store->start_offset + store->read_offset : 0;
    const uint64_t unread = store != nullptr && store->size > pos ? store->size - pos : 0;
    if (store == nullptr || store->data == nullptr || store->temp_file != nullptr ||
        conn == nullptr || !conn->connected || conn->socket == nullptr || head == nullptr ||
        head->text == nullptr || head->sent >= head->text_len) {
        /* A body in a file follows by conn_send_body: the head waits for its first bytes. */
        bool file_follows = store != nullptr && store->temp_file != nullptr && unread > 0 &&
                            limit > 0;
        return send_head(conn, head, head != nullptr ? head->text_len : 0, file_follows);
    }
    uint64_t body = unread;
    if (body > limit)
        body = limit;
    size_t n = head->text_len - head->sent;
    if (body == 0 || n + body > static_cast<uint64_t>(INT32_MAX))
        return conn_send_head(conn, head, head->text_len);
    struct iovec parts[2];
    parts[0].iov_base = head->text + head->sent;
    parts[0].iov_len = n;
    parts[1].iov_base = store->data + pos;
    parts[1].iov_len = static_cast<size_t>(body);
    int r = sock_send_parts(conn->socket, parts, 2);
    if (r == SOCK_GONE)
        return 0;
    if (r < 0) {
        log_msg(4, KSLOG_ERROR, CONN_MSG_HEAD_SEND_FAILED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(n));
        return -1;
    }
    size_t out = static_cast<size_t>(r);
    size_t head_out = out < n ? out : n;
    head->sent += head_out;
    store->read_offset += out - head_out;
    count_sent(conn, out - head_out);
    return static_cast<int>(head_out);
}

uint64_t conn_send_body(Connection *conn, BodyStore *store, uint64_t limit)
{
    const uint64_t failed = UINT64_MAX;
    if (conn == nullptr || store == nullptr)
        return failed;
    if (!conn->connected || conn->socket == nullptr) {
        log_msg(5, KSLOG_ERROR, CONN_MSG_SEND_NOT_CONNECTED, 0);
        log_msg(4, KSLOG_ERROR, CONN_MSG_BODY_SEND_FAILED, 0);
        return failed;
    }
    char *buffer = nullptr;
    int size = 0;
    if (sock_send_buffer(conn->socket, &buffer, &size) != 0 || size <= 0)
        return failed;
    uint64_t sent = 0;
    while (sent < limit) {
        uint64_t want = limit - sent;
        const uint64_t pos = store->start_offset + store->read_offset;
        const uint64_t avail = store->size > pos ? store->size - pos : 0;
        if (want > avail)
            want = avail;
        /* Copied, never sent from the file's pages (sendfile): the socket's queue, and on
         * loopback the peer's unread data, keep referring to those pages, and the file is
         * emptied for the next body or removed as soon as this returns, which has let a
         * peer read zeros in place of a part of the body it was sent. */
        if (want > static_cast<uint64_t>(size))
            want = static_cast<uint64_t>(size);
        size_t got = 0;
        int64_t r = body_store_read(store, static_cast<size_t>(want), buffer, &got, 1);
        if (r < 0) {
            log_msg(4, KSLOG_ERROR, CONN_MSG_BODY_READ_FAILED, 0);
            return failed;
        }
        if (got == 0)
            break;
        int s = sock_send(conn->socket, buffer, static_cast<int>(got));
        if (s < 0 || static_cast<size_t>(s) != got) {
            /* Give the piece back, so that a later send starts with it. */
            store->read_offset -= got;
            store->stream_pos = BODY_STORE_POS_UNKNOWN;
            if (s == SOCK_GONE)
                return 0;
            log_msg(4, KSLOG_ERROR, CONN_MSG_BODY_SEND_FAILED, 0);
            return failed;
        }
        count_sent(conn, got);
        sent += got;
    }
    return sent;
}

/* Sends n bytes of a relayed block to to; the count, SOCK_GONE or -1 (logged). */
static int relay_send(Endpoint *to, const char *data, int n)
{
    if (n == 0)
        return 0;
    Connection *out = to != nullptr ? to->connection : nullptr;
    int s = conn_send(out, data, n);
    if (s >= 0) {
        count_sent(out, static_cast<uint64_t>(s));
        return s;
    }
    if (s == SOCK_GONE)
        return SOCK_GONE;
    log_msg(5, KSLOG_ERROR, CONN_MSG_RELAY_SEND_FAILED, 1, KSMRES_INT, n);
    return -1;
}

int conn_relay(Connection *from, Endpoint *to)
{
    char *data = nullptr;
    int n = 0;
    int r = recv_once(from, &data, &n, CONN_MSG_RELAY_EOF, CONN_MSG_RELAY_RECV_FAILED);
    if (r <= 0)
        return r;
    return relay_send(to, data, n);
}

int conn_relay_body(Connection *from, Endpoint *to, TransferDecoder *decoder)
{
    if (decoder == nullptr)
        return -1;
    char *data = nullptr;
    int n = 0;
    int r = recv_once(from, &data, &n, CONN_MSG_BODY_EOF, CONN_MSG_BODY_RECV_FAILED);
    if (r <= 0)
        return r;
    decoder->excess_data = nullptr;
    decoder->excess_length = 0;
    size_t length = static_cast<size_t>(n);
    size_t forward;
    char *decoded = nullptr;
    if (decoder->done) {
        set_excess(decoder, data, 0, length);
        forward = 0;
    } else if (decoder->framing == TRANSFER_LENGTH) {
        forward = frame_by_length(decoder, data, length);
    } else if (decoder->framing == TRANSFER_CHUNKED) {
        /* The decoder finds the end and checks the framing; the bytes go on as they
         * came, or decoded. */
        size_t decoded_length = 0;
        long consumed = transfer_decode_chunked(decoder, data, length, &decoded, &decoded_length);
        if (consumed < 0) {
            free(decoded);
            log_msg(3, KSLOG_INFO, CONN_MSG_CHUNK_DECODE_FAILED, 0);
            return -1;
        }
        forward = static_cast<size_t>(consumed);
        if (decoder->relay_decoded) {
            data = decoded;
            forward = decoded_length;
        }
    } else {
        forward = length;
    }
    int s = relay_send(to, data, static_cast<int>(forward));
    free(decoded);
    if (s < 0)
        return s;
    return r;
}

int conn_send_keepalive(Endpoint *client, HttpHead *response, time_t *last, PolicyView *policy)
{
    if (client == nullptr || response == nullptr || last == nullptr)
        return -1;
    time_t now = time(nullptr);
    /* Within the second of the last line nothing is due whatever the interval: most
     * blocks of a body return here without reading the option. */
    if (now - *last <= 0)
        return 0;
    if (now - *last <= static_cast<time_t>(config_number(CONFIG_KEEPALIVE_INTERVAL, policy)))
        return 0;
    *last = now;
    if (response->sent == 0) {
        /* The status line goes out first, so the client sees the response start. */
        HttpStartLine *line = http_start_line_parse(response);
        if (line == nullptr)
            return -1;
        size_t end = line->first_line_len < response->text_len ? line->first_line_len
                                                                : response->text_len;
        http_start_line_free(line);
        return conn_send_head(client->connection, response, end) < 0 ? -1 : 0;
    }
    size_t attempted = sizeof(KEEPALIVE_LINE) - 1;
    int r = conn_send(client->connection, KEEPALIVE_LINE, static_cast<int>(attempted));
    if (r >= 0 || r == SOCK_GONE)
        return 0;
    log_msg(4, KSLOG_ERROR, CONN_MSG_HEAD_SEND_FAILED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(attempted));
    return -1;
}
