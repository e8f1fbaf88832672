/* The response side of the HTTP proxy: origin heads, held bodies, scanning, re-framing and sending back. */
#include "daemon/http/http_response.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "daemon/http/access_log.h"
#include "daemon/http/http_ftp.h"
#include "daemon/net/conn.h"
#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/http_message.h"
#include "daemon/core/log.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"
#include "daemon/http/http_messages.h"
#include "daemon/http/http_page.h"
#include "daemon/http/http_request.h"
#include "daemon/http/http_scan.h"
#include "daemon/http/http_trickle.h"
#include "daemon/http/tls_hello.h"
#include "daemon/http/tunnel.h"
#include "daemon/verdict/verdict.h"
#include "scanner/scan_context.h"
#include "support/ks_stream.h"
#include "support/ksmres.h"

namespace {

/* Catalogue messages of the response side: name, id, English text (used while the
 * catalogue lacks the entry). */
enum {
    RESP_MSG_HEAD_RECV_FAILED = 10288, /* failed to get HTTP response header */
    RESP_MSG_EXCESS = 10951, /* excess data received from server, closing connection */
    RESP_MSG_SIMPLE = 10563, /* response does not begin with a status line, assume simple response */
    RESP_MSG_BODY_WRITE_FAILED = 10433, /* failed to write data to response body object */
    RESP_MSG_SIMPLE_HEAD_FAILED = 10019, /* failed to write HTTP header for HTTP response */
    RESP_MSG_HEAD_TOO_LARGE = 10357, /* maximum response header size ({1}) exceeded */
    RESP_MSG_SERVER_CLOSED = 10570, /* connection closed by server */
    RESP_MSG_HEAD_INCOMPLETE = 10264, /* HTTP response header incomplete (connection closed by server) */
    RESP_MSG_HEAD_COMPLETE = 10420, /* HTTP response header complete (size in bytes: {1}) */
    RESP_MSG_INVALID_RESPONSE = 10191, /* invalid HTTP response received */
    RESP_MSG_HEAD_PARSE_FAILED = 10510, /* failed to parse HTTP response header */
    RESP_MSG_SENDING_INTERIM = 10081, /* sending interim response ... */
    RESP_MSG_INTERIM_SEND_FAILED = 10275, /* failed to send interim response */
    RESP_MSG_NEXT_RESPONSE = 10820, /* getting next response ... */
    RESP_MSG_BODY_INCOMPLETE = 10094, /* HTTP response body incomplete (connection closed by server) */
    RESP_MSG_BODY_RECV_FAILED = 10748, /* failed to get HTTP response body */
    RESP_MSG_BODY_COMPLETE = 10564, /* HTTP response body complete (size in bytes: {1}) */
    RESP_MSG_PROCESSING = 10281, /* processing HTTP response ... */
    RESP_MSG_PROCESS_FAILED = 10056, /* failed to process HTTP response */
    RESP_MSG_SCANNING = 10424, /* scanning HTTP response ... */
    RESP_MSG_SCAN_FAILED = 10166, /* failed to scan HTTP response body */
    RESP_MSG_SCAN_ALERT = 10707, /* alert found in HTTP response body */
    RESP_MSG_SCAN_BLOCKED = 10766, /* HTTP response body scanned and blocked */
    RESP_MSG_SCAN_OK = 10393, /* HTTP response body scanned and found ok */
    RESP_MSG_TRICKLED_BLOCKED = 10091, /* bytes of blocked file already trickled to the client: {1} */
    RESP_MSG_SENDING = 10327, /* sending HTTP response ... */
    RESP_MSG_SEND_FAILED = 10376, /* failed to send HTTP response */
    RESP_MSG_NON_COMPLIANT = 10359, /* non-compliant HTTP {1} response received (message-body included): {2} */
    RESP_MSG_HEAD_NON_COMPLIANT = 10454, /* non-compliant HTTP response to HEAD request received (message-body included): {1} */
    RESP_MSG_NO_BODY = 10324, /* response without message body */
    RESP_MSG_MULTIPART = 10776, /* {1} contains multi-part message body */
    RESP_MSG_HEAD_TO_BODY_FAILED = 10779, /* failed to write HTTP header to response object */
    RESP_MSG_RESPONSE_FROM = 10431, /* response from {1}: {2} */
    RESP_MSG_NO_TRANSFER_LENGTH = 10752, /* failed to determine transfer length of message body */
    RESP_MSG_INVALID_STATUS = 10686, /* status line of response header is invalid */
    RESP_MSG_TE_ADD_FAILED = 10793, /* failed to add Transfer Encoding header to response */
    RESP_MSG_TE_ADDED = 10693, /* Transfer Encoding header added to response */
    RESP_MSG_TE_REMOVED = 10442, /* Transfer Encoding response header removed */
    RESP_MSG_CL_ADDED = 10399, /* Content Length: {1} header added to response */
    RESP_MSG_CL_ADD_FAILED = 10233, /* failed to add Content Length header to response */
    RESP_MSG_HEAD_SEND_FAILED = 10063, /* failed to send response header */
    RESP_MSG_CHUNK_SIZE_FAILED = 10459, /* failed to send chunk size */
    RESP_MSG_BODY_SEND_FAILED = 10215, /* failed to send response body */
    RESP_MSG_CRLF_FAILED = 10536, /* failed to send CRLF after chunk data */
    RESP_MSG_TUNNEL_SWITCH = 10569, /* switching to tunneling mode ... */
    RESP_MSG_NO_SERVER_HELLO = 10908, /* packet is not a valid server hello handshake packet */
    RESP_MSG_CLIENT_SEND_FAILED = 10427, /* failed to send data to client */
    RESP_MSG_TUNNEL_CLOSED = 10153, /* tunnel connection closed by server */
    RESP_MSG_TUNNEL_ERROR = 10503, /* error while tunneling data to client */
    RESP_MSG_BODY_INIT_FAILED = 10065, /* failed to initialize HTTP response body */
};

#define RLOG(sub, level, name, ...) log_msg((sub), (level), RESP_MSG_##name, __VA_ARGS__)

/* Status texts of the error page. */
const char TEXT_HEAD_UNPARSABLE[] = "Unable to parse response header.";
const char TEXT_ACL_FAILED[] = "Unable to evaluate access control list conditions";
const char TEXT_ACL_DENIED[] = "Access denied by access control list.";
const char TEXT_PROCESS_FAILED[] = "Error while processing response.";
const char TEXT_SCAN_FAILED[] = "Error while scanning response.";
const char TEXT_NO_RESPONSE[] = "Connection closed by server without a response.";
const char TEXT_INCOMPLETE[] = "Connection closed by server before the end of the response.";
const char TEXT_CHUNKED[] = "Malformed chunked response body.";
const char TEXT_SWITCH[] = "Protocol switch not requested.";

/* Fields of the origin's head that its Connection field never removes: the framing
 * has been read from them and is rewritten for the client. */
const char *const FRAMING_FIELDS[] = {"Content-Length", "Transfer-Encoding"};

Connection *client_conn(HttpSession *s)
{
    return s->client.endpoint != nullptr ? s->client.endpoint->connection : nullptr;
}

Connection *origin_conn(HttpSession *s)
{
    return s->origin.endpoint != nullptr ? s->origin.endpoint->connection : nullptr;
}

const char *origin_address(HttpSession *s)
{
    Connection *c = origin_conn(s);
    return c != nullptr && c->socket != nullptr ? c->socket->address_text : "";
}

/* Body bytes of store not yet handed out (64-bit, never negative). */
uint64_t store_unread(const BodyStore *store)
{
    uint64_t skip = store->start_offset + store->read_offset;
    if (skip < store->start_offset || skip >= store->size)
        return 0;
    return store->size - skip;
}

/* Body bytes held (without a leading copy of the head). */
uint64_t store_held(const BodyStore *store)
{
    return store->size > store->start_offset ? store->size - store->start_offset : 0;
}

int response_status(const HttpSession *s)
{
    const HttpStartLine *line = s->exchange->response_line;
    return line != nullptr ? line->status : 0;
}

/* 1 when the response's status and the request's method allow a body. Methods are
 * compared exactly, as the origin does: the answer to "head" (another method) has a body. */
int status_allows_body(const HttpSession *s)
{
    int status = response_status(s);
    if ((status >= 100 && status < 200) || status == 204 || status == 304)
        return 0;
    return strcmp(http_session_request_method(s), "HEAD") != 0;
}

/* A 1xx or 204 answer has no body and may carry no framing field: a next hop that read
 * a Content-Length or Transfer-Encoding there as a body would take the next answer's
 * bytes for it. (HEAD and 304 answers keep theirs: they describe the entity.) */
void drop_bodiless_framing(HttpSession *s)
{
    int status = response_status(s);
    if ((status >= 100 && status < 200) || status == 204)
        http_head_remove_headers(s->exchange->response_head, "Content-Length:",
                                 "Transfer-Encoding:", (const char *)nullptr);
}

/* 1 when the status word of the line is three digits from 100 to 599 followed by a
 * blank or the line's end. */
int status_word_valid(const HttpStartLine *line)
{
    const char *p = line->first_line;
    if (p == nullptr)
        return 0;
    p += strcspn(p, " ");
    p += strspn(p, " ");
    if (strspn(p, "0123456789") != 3 || (p[3] != ' ' && p[3] != '\0'))
        return 0;
    return line->status >= 100 && line->status <= 599;
}

/* 1 when a valid status line has the one spelling every reader takes alike: "HTTP/1."
 * and a digit, one blank, the code, one blank. */
int status_line_canonical(const HttpStartLine *line)
{
    const char *p = line->first_line;
    return strncmp(p, "HTTP/1.", 7) == 0 && p[8] == ' ' && p[12] == ' ';
}

/* A valid status line that is not canonical (the name in lower case, several blanks
 * between its words: a strict reader refuses or misreads it) or has no reason phrase is
 * rebuilt, with the catalogue's phrase for its code (or an empty one) where it had none,
 * and parsed anew. 0, or -1 when memory is short. */
int rebuild_status_line(HttpSession *s)
{
    HttpExchange *ex = s->exchange;
    HttpStartLine *line = ex->response_line;
    HttpHead *head = ex->response_head;
    if ((line->reason[0] != '\0' && status_line_canonical(line)) ||
        line->first_line_len > head->text_len)
        return 0;
    const char *reason = line->reason[0] != '\0' ? line->reason : http_reason_phrase(line->status);
    char version[] = "HTTP/1.0";
    version[7] = line->version[7];
    /* The new status line takes the old one's place in the head; one with a reason
     * phrase too long for the stack buffer (rare) is written on the heap. */
    char local[256];
    char *status_line = local;
    const char *phrase = reason != nullptr ? reason : "";
    int n = snprintf(local, sizeof local, "%s %d %s\r\n", version, line->status, phrase);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= sizeof local) {
        status_line = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (status_line == nullptr)
            return -1;
        snprintf(status_line, static_cast<size_t>(n) + 1, "%s %d %s\r\n", version, line->status,
                 phrase);
    }
    long set = http_head_splice(head, 0, line->first_line_len, status_line, static_cast<size_t>(n));
    if (status_line != local)
        free(status_line);
    if (set < 0)
        return -1;
    HttpStartLine *fresh = http_start_line_update(ex->response_line, head);
    if (fresh == nullptr)
        return -1;
    ex->response_line = fresh;
    return 0;
}

/* 1 when the version word is "HTTP/1." and one digit (the name in any case): the
 * versions a connection of this protocol carries, and all a client can read. */
int version_word_valid(const char *version)
{
    return version != nullptr && strncasecmp(version, "HTTP/1.", 7) == 0 &&
           version[7] >= '0' && version[7] <= '9' && version[8] == '\0';
}

/* 1 when a valid version word names HTTP/1.1 or a later minor version. */
int version_at_least_11(const char *version)
{
    return version_word_valid(version) && version[7] != '0';
}

/* Takes the origin's hop-by-hop fields out of its head: Connection, the fields it names
 * (never the framing fields) and Keep-Alive. A "close" there, or an HTTP/1.0 answer
 * without "keep-alive" or with a chunked body, keeps the origin's connection from being
 * asked again. A body that ends with the connection, or a client connection that ends
 * after this answer, is announced to the client with the proxy's own
 * "Connection: close". 0, or -1. */
int drop_hop_by_hop(HttpSession *s)
{
    HttpExchange *ex = s->exchange;
    HttpHead *head = ex->response_head;
    HttpStartLine *line = ex->response_line;
    static const char *const fields[] = {"Connection:", "Proxy-Connection:"};
    bool keep_alive = false;
    for (const char *field : fields) {
        if (http_header_get(line, field) != 0 || line->header_value == nullptr)
            continue;
        /* The value is the view's and the edits below change only the head: it is read
         * in place. */
        const char *cursor = line->header_value;
        const char *start;
        size_t length;
        /* Each token whole, however long: a field named by a token cut short would be
         * left in the head and reach the client. */
        while (http_connection_token_span(&cursor, &start, &length)) {
            const std::string token(start, length);
            if (strcasecmp(token.c_str(), "keep-alive") == 0)
                keep_alive = true;
            if (token.empty() || strcasecmp(token.c_str(), "keep-alive") == 0)
                continue;
            if (strcasecmp(token.c_str(), "close") == 0) {
                s->origin.decoder->close_after = 1;
                continue;
            }
            bool framing = false;
            for (const char *name : FRAMING_FIELDS)
                framing = framing || strcasecmp(token.c_str(), name) == 0;
            if (framing)
                continue;
            const std::string name = token + ":";
            http_head_remove_headers(head, name.c_str(), (const char *)nullptr);
        }
    }
    /* An HTTP/1.0 server ends its connection after the answer unless it said
     * "keep-alive": a next request sent on it would go unanswered. One that sent a
     * chunked body, which HTTP/1.0 does not know, framed it faultily: whatever it said,
     * what follows on its connection could be read out of step. */
    if (!version_at_least_11(line->version) &&
        (!keep_alive || s->origin.decoder->framing == TRANSFER_CHUNKED))
        s->origin.decoder->close_after = 1;
    if (http_head_remove_headers(head, "Connection:", "Proxy-Connection:", "Keep-Alive:",
                                 (const char *)nullptr) < 0)
        return -1;
    /* The client learns that the connection ends after this answer: its body ends with
     * it, or the client asked for the close (a client that expects another answer on
     * the connection would read the close as a failure). */
    if ((s->origin.decoder->framing == TRANSFER_CLOSE && status_allows_body(s)) ||
        s->client.close_after_response) {
        static const char close_line[] = "Connection: close\r\n";
        if (http_head_add_header(head, close_line, sizeof close_line - 1) < 0)
            return -1;
    }
    return 0;
}

/* The request's URL text for messages, never with a password (a new text). */
char *url_for_messages(HttpSession *s)
{
    char *text = nullptr;
    request_url_text(&text, s->exchange->request_line, s->url,
                     s->ftp.request ? URL_REQUEST_FTP : URL_REQUEST_HTTP);
    return text;
}

/* 1 when the first bytes of a tunnel from the origin must pass the handshake check:
 * CheckHttpsHandshake on and no tunnel verdict. */
int handshake_check_applies(HttpSession *s)
{
    return config_flag(CONFIG_CHECK_HTTPS_HANDSHAKE, s->policy.view) &&
           s->policy.access != HTTP_ACCESS_TUNNEL;
}

/* Sets the body store's object file name to the requested file's name. */
void set_object_file_name(HttpSession *s)
{
    BodyStore *body = s->exchange->response_body;
    if (s->url == nullptr || s->url->file_name == nullptr)
        return;
    char *name = kept_text_copy(&s->object_name, s->url->file_name);
    if (name == nullptr)
        return;
    free(body->object_file_name);
    body->object_file_name = name;
}

/* Empties the response body for the next answer; its object name text goes to the
 * session for the next answer's name instead of being freed. */
void reset_response_body(HttpSession *s)
{
    BodyStore *body = s->exchange->response_body;
    kept_text_return(&s->object_name, &body->object_file_name);
    body_store_reset(body);
}

/* Makes the bytes received so far the body of an HTTP/0.9 answer under a stand-in
 * head. 0, or -1. */
int make_simple_response(HttpSession *s, const char **rest, size_t *rest_len)
{
    HttpHead *head = s->exchange->response_head;
    BodyStore *body = s->exchange->response_body;
    RLOG(5, KSLOG_DEBUG, SIMPLE, 0);
    set_object_file_name(s);
    const struct {
        const char *data;
        size_t len;
    } parts[] = {{head->leading, head->leading_len},
                 {head->text, head->text_len},
                 {*rest, *rest_len}};
    for (const auto &p : parts) {
        if (p.len > 0 && body_store_append(body, p.data, p.len, 1) < 0) {
            RLOG(4, KSLOG_ERROR, BODY_WRITE_FAILED, 0);
            return -1;
        }
    }
    *rest = nullptr;
    *rest_len = 0;
    static const char stand_in[] = HTTP_SIMPLE_RESPONSE_HEAD;
    if (http_head_set(head, stand_in, sizeof stand_in - 1) < 0) {
        RLOG(4, KSLOG_ERROR, SIMPLE_HEAD_FAILED, 0);
        return -1;
    }
    free(head->leading);
    head->leading = nullptr;
    head->leading_len = 0;
    head->complete = 1;
    return 0;
}

/* The body-init step with the leftover bytes handed in and out: bytes taken into the
 * body or dropped are cleared, those left (after a bodiless interim answer) stay. */
int body_init(HttpSession *s, const char **rest, size_t *rest_len)
{
    HttpExchange *ex = s->exchange;
    BodyStore *body = ex->response_body;
    TransferDecoder *dec = s->origin.decoder;
    int status = response_status(s);
    int bodiless = !status_allows_body(s) ||
                   (dec->framing == TRANSFER_LENGTH && dec->remaining == 0);
    if (bodiless && *rest_len > 0) {
        /* A 204 or 304, or the final answer to HEAD, ends with its head: bytes behind it
         * are dropped, and the connection they came on is not asked again. Behind an
         * interim answer they are the next answer of the same request, HEAD or not. */
        int head_request = strcmp(http_session_request_method(s), "HEAD") == 0;
        int interim = status >= 100 && status < 200;
        if (!interim && (status == 204 || status == 304 || head_request)) {
            char *url = url_for_messages(s);
            if (head_request)
                RLOG(4, KSLOG_INFO, HEAD_NON_COMPLIANT, 1, KSMRES_STRING,
                     url != nullptr ? url : "");
            else
                RLOG(4, KSLOG_INFO, NON_COMPLIANT, 2, KSMRES_INT, status, KSMRES_STRING,
                     url != nullptr ? url : "");
            free(url);
            body_store_reset(body);
            dec->done = 1;
            dec->close_after = 1;
            body->complete = 1;
            *rest = nullptr;
            *rest_len = 0;
            return 0;
        }
    }
    if (bodiless) {
        RLOG(5, KSLOG_DEBUG, NO_BODY, 0);
        dec->done = 1;
        body->complete = 1;
        return 0;
    }

    set_object_file_name(s);
    if (ex->response_line != nullptr &&
        http_header_get(ex->response_line, "Content-Type:") == 0 &&
        ex->response_line->header_value != nullptr &&
        strncasecmp(ex->response_line->header_value, "multipart/", 10) == 0) {
        RLOG(5, KSLOG_DEBUG, MULTIPART, 1, KSMRES_STRING, "response");
        /* The scanner then sees a complete MIME entity; readers skip the head. */
        if (body_store_set_from_head(ex->response_head, body, 1) < 0) {
            RLOG(4, KSLOG_ERROR, HEAD_TO_BODY_FAILED, 0);
            return -1;
        }
    }
    if (*rest_len > 0) {
        long r = body_receive(body, *rest, *rest_len, dec);
        *rest = nullptr;
        *rest_len = 0;
        if (r < 0)
            return -1;
    }
    return 0;
}

/* Sends head and body; last_chunk 0 leaves a chunked body open (the connection is then
 * closed, so the client sees it was cut). The answer to HEAD is its head alone, also
 * when it is one of the proxy's own pages: a client reads no body there and would take
 * the page's bytes for what follows. */
int send_back(HttpSession *s, int last_chunk)
{
    Connection *c = client_conn(s);
    HttpHead *head = s->exchange->response_head;
    BodyStore *body = s->exchange->response_body;
    if (c == nullptr)
        return -1;
    int head_only = strcmp(http_session_request_method(s), "HEAD") == 0;

    if (!(s->progress.mode == KEEPALIVE_TRICKLE && s->progress.trickled_bytes > 0)) {
        /* A body sent as it is goes out with the head where it can. */
        BodyStore *with =
            s->client.framing != HTTP_CLIENT_FRAMING_CHUNKED && !head_only ? body : nullptr;
        int rc = conn_send_head_body(c, head, with, UINT64_MAX);
        if (s->debug_mode >= 1)
            util_debug_trace("sendBack.sendHead (result %d):\n", rc);
        if (s->debug_mode >= 2)
            http_head_dump(head);
        if (rc < 0) {
            RLOG(4, KSLOG_ERROR, HEAD_SEND_FAILED, 0);
            return -1;
        }
    }
    if (head_only)
        return 0;

    if (s->client.framing != HTTP_CLIENT_FRAMING_CHUNKED) {
        uint64_t want = store_unread(body);
        uint64_t sent = want > 0 ? conn_send_body(c, body, want) : 0;
        if (s->debug_mode >= 1)
            util_debug_trace("sendBack.sendBody (result %llu):\n", (unsigned long long)sent);
        if (s->debug_mode >= 2)
            body_store_dump(body);
        if (sent == UINT64_MAX || (sent != want && sent != 0)) {
            RLOG(4, KSLOG_ERROR, BODY_SEND_FAILED, 0);
            return -1;
        }
        return 0;
    }

    for (;;) {
        uint64_t unread = store_unread(body);
        uint64_t size;
        if (s->client.chunk_left > 0) {
            size = s->client.chunk_left < unread ? s->client.chunk_left : unread;
        } else {
            if (unread == 0 && !last_chunk)
                return 0;
            size = unread < HTTP_CHUNK_MAX ? unread : HTTP_CHUNK_MAX;
            char line[32];
            int n = snprintf(line, sizeof line, "%llx\r\n", (unsigned long long)size);
            int rc = conn_send(c, line, n);
            if (rc == SOCK_GONE)
                return 0;
            if (rc < 0) {
                RLOG(4, KSLOG_ERROR, CHUNK_SIZE_FAILED, 0);
                return -1;
            }
        }
        uint64_t sent = size > 0 ? conn_send_body(c, body, size) : 0;
        if (s->debug_mode >= 1)
            util_debug_trace("sendBack.sendBody (result %llu):\n", (unsigned long long)sent);
        if (s->debug_mode >= 2)
            body_store_dump(body);
        if (sent == UINT64_MAX || (sent != size && sent != 0)) {
            RLOG(4, KSLOG_ERROR, BODY_SEND_FAILED, 0);
            return -1;
        }
        s->client.chunk_left = 0;
        int rc = conn_send(c, "\r\n", 2);
        if (rc == SOCK_GONE)
            return 0;
        if (rc < 0) {
            RLOG(4, KSLOG_ERROR, CRLF_FAILED, 0);
            return -1;
        }
        if (sent == 0)
            return 0; /* the last chunk went out, or the client went away */
    }
}

/* sendBack for a chunked body that the origin cut short: the last chunk stays out, so
 * that a client the download is handed to later sees the cut when its connection ends. */
int send_back_cut(HttpSession *s)
{
    return send_back(s, 0);
}

/* After a block page replaced a response whose status line already reached the client,
 * the page's lines were added to the rest of the origin's head: the origin's lines that
 * describe its body, its validators and its freshness must not describe the page, or a
 * cache would keep the page as the object (and revalidate it as the object). */
void drop_origin_framing(HttpHead *head)
{
    if (head->sent == 0)
        return;
    http_head_remove_headers(head, "Content-Length:", "Transfer-Encoding:", "Content-Encoding:",
                             "Content-Range:", "Content-Type:", "Content-Language:",
                             "Content-Location:", "Content-Disposition:", "Content-MD5:",
                             "Digest:", "Content-Digest:", "Repr-Digest:", "ETag:",
                             "Last-Modified:", "Cache-Control:", "Expires:", "Age:", "Pragma:",
                             (const char *)nullptr);
    static const char page_lines[] = "Content-Type: text/html\r\nCache-Control: no-store\r\n";
    http_head_add_header(head, page_lines, sizeof page_lines - 1);
}

/* 1 when an "HTTP/1.0" status line went out already (the client was kept waiting with
 * header lines before the body came). */
int http10_status_line_sent(const HttpHead *head)
{
    return head->sent > 0 && head->text != nullptr && head->text_len > 8 &&
           strncmp(head->text, "HTTP/1.0 ", 9) == 0;
}

/* The completion phase: the body is complete (or judged). n is the result of this
 * call's receive; truncated says that the origin closed before the end its framing
 * announced. */
int complete_response(HttpSession *s, int n, int truncated)
{
    HttpExchange *ex = s->exchange;
    HttpHead *head = ex->response_head;
    BodyStore *body = ex->response_body;
    TransferDecoder *dec = s->origin.decoder;
    ScanContext *scan = s->scan;

    /* The body's file stays open: its writes are unbuffered, so the scanner sees all of
     * it already, and the descriptor is the one the body is sent from. The reset after
     * the answer closes it (with its close messages) as it empties the file. */
    if (scan->blocked && !(s->progress.mode == KEEPALIVE_TRICKLE && s->progress.trickled_bytes > 0)) {
        /* A page built while trickling replaced the response before any of it went
         * out: it carries its own head and goes out whole. */
        s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
        s->client.chunk_left = 0;
    }
    uint64_t held = store_held(body);
    if (held > 0 && body->complete && dec->done && !truncated)
        RLOG(3, KSLOG_DEBUG, BODY_COMPLETE, 1, KSMRES_ULONG, (unsigned long)held);

    /* A chunked body cut short stays chunked towards the client and goes out without
     * its last chunk: a length taken from what arrived would pass it off as whole. An
     * HTTP/1.0 client knows no chunked coding and could not see the cut: unless bytes
     * of the body went out already, it gets a bad gateway instead. So does a client
     * that was kept waiting under an HTTP/1.0 status line, which chunks cannot follow
     * (some readers would take them up to the close as the body). */
    int cut_unseen = 0;
    if (truncated && (dec->framing == TRANSFER_CHUNKED || dec->framing == TRANSFER_CLOSE)) {
        if (http_session_client_http11(s) && !http10_status_line_sent(head))
            s->client.framing = HTTP_CLIENT_FRAMING_CHUNKED;
        else
            cut_unseen = s->progress.trickled_bytes == 0;
    }

    if (!(s->progress.mode == KEEPALIVE_TRICKLE && s->progress.trickled_bytes > 0)) {
        RLOG(4, KSLOG_DEBUG, PROCESSING, 0);
        if (http_response_reframe(s) != 0) {
            RLOG(4, KSLOG_ERROR, PROCESS_FAILED, 0);
            http_session_set_status(s, 500, TEXT_PROCESS_FAILED);
            s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED; /* the error page goes out whole */
            return -1;
        }
    }

    int blocked = scan->blocked;
    if (!blocked) {
        if (s->progress.download != nullptr)
            progress_set_status(s->progress.download, PROGRESS_SCANNING);
        if (held > 0)
            RLOG(4, KSLOG_DEBUG, SCANNING, 0);
        verdict_held_begin(&s->record);
        int rc = http_scan_and_apply(s, HTTP_OBJECT_RESPONSE);
        if (s->client.gone) {
            /* The client left during the scan, which was aborted: nothing is sent and
             * the server's connection is not kept. */
            HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
            http_scan_record_release(s, 0);
            scan_result_clear(scan);
            http_session_close_origin(s);
            return 0;
        }
        if (rc < 0) {
            if (held > 0)
                RLOG(3, KSLOG_ERROR, SCAN_FAILED, 0);
            http_scan_record_release(s, 0);
            scan_result_clear(scan);
            http_session_set_status(s, 500, TEXT_SCAN_FAILED);
            s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
            return -1;
        }
        blocked = scan->blocked;
        if (held > 0) {
            if (rc > 0)
                RLOG(3, KSLOG_DEBUG, SCAN_ALERT, 0);
            else if (blocked)
                RLOG(2, KSLOG_DEBUG, SCAN_BLOCKED, 0);
            else
                RLOG(3, KSLOG_DEBUG, SCAN_OK, 0);
        }
        if (blocked && s->progress.mode == KEEPALIVE_TRICKLE && s->progress.trickled_bytes > 0) {
            RLOG(3, KSLOG_WARNING, TRICKLED_BLOCKED, 1, KSMRES_ULONG,
                 (unsigned long)s->progress.trickled_bytes);
            http_trickle_cut_client(s);
        }
    }
    if (blocked) {
        /* The page replaced the response: it goes out whole and closes the connection. */
        s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
        s->client.chunk_left = 0;
        drop_origin_framing(head);
        truncated = 0;
    } else if (cut_unseen) {
        http_scan_record_release(s, 0);
        http_session_set_status(s, 502, TEXT_INCOMPLETE);
        s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
        return -1;
    }

    /* A blocked object is logged now; a response passed on is logged once the send
     * shows that it went out, so that a client that left after the scan is never
     * reported as served. A download handed to the registry takes its line and record
     * along, for the delivery to a client that comes for it. */
    int registered = s->progress.download != nullptr;
    if (blocked) {
        http_log_access(s, blocked, 0);
        http_scan_record_release(s, 1);
    } else if (registered) {
        http_log_access_hold(s, &s->record);
    }
    if (blocked)
        scan_result_clear(scan);

    /* The response goes out once the verdict allows it. */
    if (registered) {
        /* A registered download goes to the clients its progress requests hand over. */
        http_progress_deliver(s, blocked, truncated ? send_back_cut : sendBack);
        s->client.close_after_response = 1;
        head = ex->response_head; /* the response went to the registry */
        body = ex->response_body;
    } else if (s->client.endpoint != nullptr && s->client.endpoint->connected) {
        RLOG(4, KSLOG_DEBUG, SENDING, 0);
        int sent = send_back(s, !truncated);
        http_scan_report_sent(s, sent, blocked);
        if (sent != 0) {
            RLOG(4, KSLOG_ERROR, SEND_FAILED, 0);
            return -1;
        }
    } else {
        http_scan_record_release(s, 0);
    }

    const int client_framing = s->client.framing;
    http_head_clear(head);
    reset_response_body(s);
    /* An origin that framed this answer in a way some peers misread is not asked
     * again on the same connection. */
    if (dec->close_after)
        http_session_close_origin(s);
    int result = blocked ? 0 : n;
    if (dec->excess) {
        /* Bytes behind the answer belong to no request: the connection they came on is
         * not asked again, while the client's session goes on. */
        RLOG(3, KSLOG_INFO, EXCESS, 0);
        http_session_close_origin(s);
    }
    if (truncated) {
        /* The client must see the cut: its connection ends here, with a reset where
         * neither a length nor chunks can show it (a body trickled to an HTTP/1.0
         * client until the close). */
        if (dec->framing != TRANSFER_LENGTH && client_framing != HTTP_CLIENT_FRAMING_CHUNKED)
            sock_abort_on_close(endpoint_socket(s->client.endpoint));
        if (s->client.endpoint != nullptr)
            endpoint_close_final(s->client.endpoint);
        result = 0;
    }
    if (s->client.close_after_response)
        result = 0; /* the client asked to close after this answer */
    transfer_decoder_init(dec, nullptr);
    scan_context_reset(scan);
    http_session_reset(s);
    return result;
}

/* A final answer that holds only a part of an object (the scan of a part says nothing
 * of the whole) goes out as the block page, before any of it and without the rest of
 * it, whose connection is dropped. Results as complete_response. */
int block_partial(HttpSession *s)
{
    HttpStartLine *line = s->exchange->response_line;
    const char *range = http_header_get(line, "Content-Range:") == 0 &&
                                line->header_value != nullptr
                            ? line->header_value
                            : "none";
    free(s->partial_range);
    s->partial_range = strdup(range);
    if (s->partial_range == nullptr ||
        http_send_block_page(s, VERDICT_REASON_PARTIAL_CONTENT, HTTP_OBJECT_RESPONSE) != 0) {
        http_session_set_status(s, 500, TEXT_PROCESS_FAILED);
        return -1;
    }
    s->scan->blocked = 1;
    http_session_close_origin(s);
    return complete_response(s, 0, 0);
}

/* 1 when the origin's connection ended with a reset (or a time-out): unlike a close, no
 * end of what it sent. */
int origin_reset(HttpSession *s)
{
    Socket *sock = endpoint_socket(s->origin.endpoint);
    return sock != nullptr && sock->recv_gone;
}

/* The exchange of a request with the tunnel verdict ends with its response's body (n
 * is the last receive's result, 0 when the origin closed): the origin connection is
 * closed and the session waits for the next request, unless the client can only see
 * the end by the close (a body until close or cut short, bytes beyond it, or the client
 * asked for it). Returns the session step's result. */
int tunnel_framed_end(HttpSession *s, int n)
{
    TransferDecoder *dec = s->origin.decoder;
    /* The origin's own close (its "Connection: close", an HTTP/1.0 answer) ends only the
     * origin connection, which closes here anyway; and a 204, a 304 or the answer to
     * HEAD without framing fields ends with its head, not with the close. The client's
     * head said nothing of a close in either case. */
    int close = n == 0 || !dec->done || dec->excess || s->client.close_after_response ||
                (dec->framing == TRANSFER_CLOSE && status_allows_body(s));
    /* A body the client reads up to the close (delimited so, or decoded from chunks)
     * that ended with the origin's reset, or a chunked body short of its last chunk, is
     * cut: the client's connection ends with a reset, never with a close that would pass
     * it off as whole (some clients take a close inside a chunk for the body's end). */
    if ((dec->framing == TRANSFER_CLOSE && n == 0 && origin_reset(s)) ||
        (dec->framing == TRANSFER_CHUNKED && !dec->done)) {
        RLOG(3, KSLOG_INFO, BODY_INCOMPLETE, 0);
        sock_abort_on_close(endpoint_socket(s->client.endpoint));
    }
    http_session_close_origin(s);
    s->tunnel_flags = 0;
    transfer_decoder_init(dec, nullptr);
    scan_context_reset(s->scan);
    http_session_reset(s);
    return close ? 0 : n;
}

/* The response to a request with the tunnel verdict: its head goes out at once and its
 * body is relayed unscanned as it arrives, by its own framing, so that the exchange
 * ends with the body and the bytes after it are never taken for it. rest holds the
 * bytes after the head in this read (n is its result). */
int tunnel_framed_start(HttpSession *s, int n, const char *rest, size_t rest_len)
{
    TransferDecoder *dec = s->origin.decoder;
    if (!status_allows_body(s) || (dec->framing == TRANSFER_LENGTH && dec->remaining == 0))
        dec->done = 1;
    /* An HTTP/1.0 client knows no chunked coding, and a chunked HTTP/1.0 message is one
     * that readers frame differently (by its chunks, or up to the close): such a body
     * goes to the client decoded and ends with the connection. */
    const HttpStartLine *line = s->exchange->response_line;
    int origin_http11 = line != nullptr && line->version != nullptr &&
                        version_at_least_11(line->version);
    if (!dec->done && dec->framing == TRANSFER_CHUNKED &&
        (!http_session_client_http11(s) || !origin_http11)) {
        HttpHead *head = s->exchange->response_head;
        if (http_head_remove_headers(head, "Transfer-Encoding:", (const char *)nullptr) < 0 ||
            http_response_end_with_connection(s) != 0)
            return -1;
        dec->relay_decoded = 1;
    }
    /* An answer that comes before the client's body has all gone on ends the client's
     * connection with it: the origin connection closes after the answer, so the rest of
     * that body can go nowhere and must not be read as the next request either. */
    if (http_request_body_unfinished(s) && http_response_end_with_connection(s) != 0)
        return -1;
    /* A chunked body relayed as it came: its chunk lines must end as every reader ends
     * them. */
    if (dec->framing == TRANSFER_CHUNKED && !dec->relay_decoded)
        dec->crlf_only = 1;
    drop_bodiless_framing(s);
    if (send_back(s, 1) != 0) {
        RLOG(4, KSLOG_ERROR, SEND_FAILED, 0);
        return -1;
    }
    http_log_access(s, 0, 0);
    RLOG(3, KSLOG_DEBUG, TUNNEL_SWITCH, 0);
    s->tunnel_flags |= HTTP_TUNNEL_ORIGIN | HTTP_TUNNEL_ORIGIN_CHECKED | HTTP_TUNNEL_FRAMED;
    http_head_clear(s->exchange->response_head);
    body_store_reset(s->exchange->response_body);
    size_t take = 0;
    const char *out = rest;
    size_t out_len = 0;
    char *decoded = nullptr;
    if (!dec->done && dec->framing == TRANSFER_LENGTH) {
        take = rest_len < dec->remaining ? rest_len : (size_t)dec->remaining;
        dec->remaining -= take;
        dec->done = dec->remaining == 0;
        out_len = take;
    } else if (!dec->done && dec->framing == TRANSFER_CHUNKED && rest_len > 0) {
        size_t decoded_len = 0;
        long used = transfer_decode_chunked(dec, rest, rest_len, &decoded, &decoded_len);
        if (used < 0) {
            free(decoded);
            return -1;
        }
        take = (size_t)used;
        out_len = take;
        if (dec->relay_decoded) {
            out = decoded;
            out_len = decoded_len;
        }
    } else if (!dec->done) {
        take = rest_len;
        out_len = take;
    }
    if (take < rest_len)
        dec->excess = 1;
    if (out_len > 0) {
        int rc = conn_send(client_conn(s), out, (int)out_len);
        if (rc < 0 && rc != SOCK_GONE) {
            free(decoded);
            RLOG(3, KSLOG_ERROR, CLIENT_SEND_FAILED, 0);
            return -1;
        }
    }
    free(decoded);
    if (n == 0 && !dec->done) {
        if (dec->framing == TRANSFER_CLOSE)
            dec->done = 1;
        else
            RLOG(3, KSLOG_INFO, BODY_INCOMPLETE, 0);
    }
    if (dec->done || n == 0)
        return tunnel_framed_end(s, n);
    return n > 0 ? n : 1;
}

/* One relay step of a response body with the tunnel verdict. */
int tunnel_framed_relay(HttpSession *s)
{
    TransferDecoder *dec = s->origin.decoder;
    int rc = conn_relay_body(origin_conn(s), s->client.endpoint, dec);
    if (rc > 0)
        return dec->done ? tunnel_framed_end(s, rc) : rc;
    if (rc == 0) {
        RLOG(3, KSLOG_DEBUG, TUNNEL_CLOSED, 0);
        if (dec->framing == TRANSFER_CLOSE)
            dec->done = 1;
        else if (!dec->done)
            RLOG(3, KSLOG_INFO, BODY_INCOMPLETE, 0);
        return tunnel_framed_end(s, 0);
    }
    if (rc == SOCK_GONE)
        return 0;
    RLOG(3, KSLOG_ERROR, TUNNEL_ERROR, 0);
    return -1;
}

/* The steps after a head became complete: parse, interim flag, and body set-up. 0 to
 * go on, else the call's result. */
int head_completed(HttpSession *s)
{
    HttpHead *head = s->exchange->response_head;
    RLOG(3, KSLOG_DEBUG, HEAD_COMPLETE, 1, KSMRES_ULONG, (unsigned long)head->text_len);
    int rc = http_response_parse_status(s);
    if (rc == 1) {
        RLOG(4, KSLOG_INFO, INVALID_RESPONSE, 0);
        return -2;
    }
    if (rc != 0) {
        RLOG(4, KSLOG_ERROR, HEAD_PARSE_FAILED, 0);
        http_session_set_status(s, 502, TEXT_HEAD_UNPARSABLE);
        return -1;
    }
    int status = response_status(s);
    if (status == 101) {
        /* The proxy never asks for a protocol switch (Upgrade goes no further than the
         * hop it was sent to): what follows would be read as HTTP by no one. */
        RLOG(4, KSLOG_INFO, INVALID_STATUS, 0);
        http_session_close_origin(s);
        http_session_set_status(s, 502, TEXT_SWITCH);
        return -1;
    }
    s->origin.interim_response = s->origin.response_expected && status >= 100 && status < 200;
    return 0;
}

/* Passes an interim answer (1xx other than 101) on to a client that knows them (HTTP/1.1)
 * and clears it: the final answer of the same request follows on the same connection. 0,
 * or -1 when it could not be sent. */
int pass_interim(HttpSession *s)
{
    if (http_session_client_http11(s)) {
        RLOG(4, KSLOG_DEBUG, SENDING_INTERIM, 0);
        drop_bodiless_framing(s);
        if (send_back(s, 1) != 0) {
            RLOG(4, KSLOG_ERROR, INTERIM_SEND_FAILED, 0);
            return -1;
        }
    }
    http_head_clear(s->exchange->response_head);
    body_store_reset(s->exchange->response_body);
    transfer_decoder_init(s->origin.decoder, nullptr);
    return 0;
}

/* Malformed chunks from the origin are a bad gateway; a body that could not be stored
 * (a full temporary directory) is the proxy's own failure, whatever its framing. */
void body_failure_status(HttpSession *s)
{
    if (s->origin.decoder->malformed && s->status == 0)
        http_session_set_status(s, 502, TEXT_CHUNKED);
}

/* body_init for a head just read; on failure logs it and sets the error status. */
int start_body(HttpSession *s, const char **rest, size_t *rest_len)
{
    if (body_init(s, rest, rest_len) == 0)
        return 0;
    RLOG(4, KSLOG_ERROR, BODY_INIT_FAILED, 0);
    body_failure_status(s);
    return -1;
}

/* The origin closed: the body ends here. Returns 1 when its framing promised more, or
 * when the connection ended with a reset (then even a body delimited by the close is
 * cut). */
int end_at_close(HttpSession *s, TransferDecoder *dec)
{
    RLOG(3, KSLOG_DEBUG, SERVER_CLOSED, 0);
    int truncated = 0;
    if (!dec->done && (dec->framing != TRANSFER_CLOSE || origin_reset(s))) {
        RLOG(3, KSLOG_INFO, BODY_INCOMPLETE, 0);
        truncated = 1;
    }
    dec->done = 1;
    return truncated;
}

/* Reads the next answer's head from the bytes behind the one just handled, advancing
 * *rest past what it took. 1 when it is complete, 0 when more must be received, -1 on
 * failure (status set for a head too large). */
int next_head(HttpSession *s, const char **rest, size_t *rest_len)
{
    HttpHead *head = s->exchange->response_head;
    RLOG(4, KSLOG_DEBUG, NEXT_RESPONSE, 0);
    const char *more = nullptr;
    size_t more_len = 0;
    if (http_head_receive(head, *rest, *rest_len, &more, &more_len) < 0)
        return -1;
    *rest = more;
    *rest_len = more_len;
    if (http_head_too_large(head)) {
        RLOG(3, KSLOG_INFO, HEAD_TOO_LARGE, 1, KSMRES_INT, HTTP_HEAD_MAX);
        http_session_set_status(s, 413, nullptr);
        return -1;
    }
    return head->complete ? 1 : 0;
}

/* A response head is complete; rest holds the bytes behind it in this read (n is that
 * read's result). Interim answers are passed on and the heads behind them read from the
 * same bytes, until a final answer's body is set up. Results as head_phase. */
int head_ready(HttpSession *s, int n, const char *rest, size_t rest_len)
{
    HttpHead *head = s->exchange->response_head;
    BodyStore *body = s->exchange->response_body;
    TransferDecoder *dec = s->origin.decoder;
    for (;;) {
        int rc = head_completed(s);
        if (rc != 0)
            return rc;
        if (http_session_acl_check(s, HTTP_ACL_REPLY) != 0) {
            http_session_set_status(s, 500, TEXT_ACL_FAILED);
            return -1;
        }
        if (s->policy.access == HTTP_ACCESS_DENY) {
            http_session_set_status(s, 403, TEXT_ACL_DENIED);
            return -1;
        }
        int connect = strcasecmp(http_session_request_method(s), "CONNECT") == 0;
        int status = response_status(s);
        /* A request's own answer is relayed by its framing, after its interim answers
         * (passed on below, as for any request: the connection stays one of requests,
         * each sent to its own server); a CONNECT's answer turns the connection into a
         * tunnel. */
        if (!connect && s->policy.access == HTTP_ACCESS_TUNNEL && (status < 100 || status >= 200))
            return tunnel_framed_start(s, n, rest, rest_len);
        if (connect && (status == 200 || s->policy.access == HTTP_ACCESS_TUNNEL)) {
            rc = http_switch_to_tunnel(s, rest, rest_len);
            http_head_clear(head);
            body_store_reset(body);
            return rc < 0 ? -1 : (n > 0 ? n : 1);
        }
        if (start_body(s, &rest, &rest_len) != 0)
            return -1;
        if (s->debug_mode > 1)
            body_store_dump(body);
        if (!http_session_is_continue(s))
            break;
        if (pass_interim(s) != 0)
            return -1;
        if (rest_len == 0)
            return n > 0 ? n : 1;
        int next = next_head(s, &rest, &rest_len);
        if (next <= 0)
            return next < 0 ? -1 : (n > 0 ? n : 1);
    }

    /* A bodiless final answer with more bytes behind it in the same read (interim
     * answers were passed on above): they are no answer of this request, so the answer
     * completes and its connection is dropped. */
    if (body->size == 0 && body->complete && rest_len > 0)
        dec->excess = 1;

    /* Ranges were taken out of the request, so a part comes only from a server that
     * sends one unasked (or was asked in a way it alone knows). */
    if (http_response_is_partial(s->exchange->response_line))
        return block_partial(s);

    int truncated = n == 0 ? end_at_close(s, dec) : 0;
    if (dec->done) {
        body->complete = 1;
        return complete_response(s, n, truncated);
    }
    return n;
}

/* Bytes without a status line where an answer is due, on a connection that already
 * carried an answer (kept from an earlier request, or behind an interim answer): they
 * are the rest of an earlier answer, sent beyond its end, and a simple (HTTP/0.9)
 * answer is only ever the first on a connection. The connection is out of step and
 * dropped; a request that is safe to repeat goes out again on a new one, any other
 * gets 502. Results as head_phase. */
int out_of_step(HttpSession *s)
{
    http_head_clear(s->exchange->response_head);
    if (!s->origin.interim_response) {
        RLOG(3, KSLOG_INFO, EXCESS, 0);
        if (http_session_resend_request(s) == 0)
            return 1;
    } else {
        RLOG(4, KSLOG_INFO, INVALID_STATUS, 0);
    }
    http_session_close_origin(s);
    http_session_set_status(s, 502, "Invalid status-line.");
    return -2;
}

int head_phase(HttpSession *s, time_t *last)
{
    HttpHead *head = s->exchange->response_head;
    const char *rest = nullptr;
    size_t rest_len = 0;
    (void)last;

    int n = conn_recv_head(origin_conn(s), head, &rest, &rest_len);
    if (n < 0) {
        /* A kept connection the server reset as the request reached it: once more on a
         * new one. */
        if (head->text_len == 0 && s->origin.response_expected && !s->origin.interim_response &&
            http_session_resend_request(s) == 0)
            return 1;
        RLOG(4, KSLOG_ERROR, HEAD_RECV_FAILED, 0);
        return -1;
    }
    if (n > 0 && !s->origin.response_expected && !s->origin.interim_response) {
        /* Bytes from an idle kept connection answer no request: they must never be
         * taken for the next request's answer. The connection is dropped and the next
         * request connects anew; the client's session goes on. */
        RLOG(3, KSLOG_INFO, EXCESS, 0);
        http_head_clear(head);
        http_session_close_origin(s);
        return 1;
    }

    /* First-data checks: when the head first reaches five bytes, completes, or the
     * origin closes. */
    uint64_t text_len = head->text_len;
    if (text_len < (uint64_t)n + 5 && (text_len > 4 || head->complete || n == 0) &&
        text_len > 0) {
        int status_line = text_len >= 5 && strncasecmp(head->text, "HTTP/", 5) == 0;
        /* A CONNECT has no simple answer: a parent proxy that answers it without a
         * status line has opened no tunnel. */
        if (!status_line && strcasecmp(http_session_request_method(s), "CONNECT") == 0) {
            RLOG(4, KSLOG_INFO, INVALID_STATUS, 0);
            http_session_set_status(s, 502, "Invalid status-line.");
            return -1;
        }
        if (!status_line && (s->origin.reused || s->origin.interim_response))
            return out_of_step(s);
        if (!status_line && config_flag(CONFIG_ALLOW_SIMPLE_RESPONSE, s->policy.view)) {
            if (make_simple_response(s, &rest, &rest_len) != 0)
                return -1;
        }
        /* An answer has begun: the request is not sent again. */
        s->origin.resend_len = 0;
    }

    if (http_head_too_large(head)) {
        RLOG(3, KSLOG_INFO, HEAD_TOO_LARGE, 1, KSMRES_INT, HTTP_HEAD_MAX);
        http_session_set_status(s, 413, nullptr);
        return -1;
    }
    if (s->debug_mode > 1)
        http_head_dump(head);

    if (!head->complete) {
        if (n > 0)
            return n;
        if (head->text_len == 0) {
            RLOG(3, KSLOG_DEBUG, SERVER_CLOSED, 0);
            if (!s->origin.response_expected && !s->origin.interim_response) {
                /* An idle kept connection that the origin closed: the client's session
                 * goes on and the next request connects anew. */
                http_session_close_origin(s);
                return 1;
            }
            /* A kept connection the server closed as the request reached it: once more
             * on a new one. */
            if (!s->origin.interim_response && http_session_resend_request(s) == 0)
                return 1;
            /* The request is answered all the same: the client learns that the server
             * gave none. */
            http_session_set_status(s, 502, TEXT_NO_RESPONSE);
            return -1;
        }
        RLOG(4, KSLOG_INFO, HEAD_INCOMPLETE, 0);
        /* Parsed for the log, never passed on: a head that never ended is no answer. */
        head->complete = 1;
        int rc = head_completed(s);
        if (rc != 0)
            return rc;
        http_session_set_status(s, 502, TEXT_HEAD_UNPARSABLE);
        return -1;
    }
    return head_ready(s, n, rest, rest_len);
}

int body_phase(HttpSession *s, time_t *last)
{
    HttpExchange *ex = s->exchange;
    BodyStore *body = ex->response_body;
    TransferDecoder *dec = s->origin.decoder;

    int n = conn_recv_body(origin_conn(s), body, dec);
    if (n < 0) {
        RLOG(4, KSLOG_ERROR, BODY_RECV_FAILED, 0);
        body_failure_status(s);
        return -1;
    }
    int truncated = n == 0 ? end_at_close(s, dec) : 0;
    if (s->debug_mode > 1)
        body_store_dump(body);
    if (dec->done) {
        body->complete = 1;
        return complete_response(s, n, truncated);
    }

    int kept = http_keep_client(s, last, PROGRESS_DOWNLOADING);
    if (kept < 0 && s->client.gone) {
        /* The client left during the scan of the data held so far: nothing is sent and
         * the server's connection is not kept. */
        HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
        http_session_close_origin(s);
        return 0;
    }
    if (kept < 0)
        return -1;
    if (kept == 1) {
        /* A finding in the data held so far: the rest is not fetched. */
        http_session_close_origin(s);
        return complete_response(s, 0, 0);
    }
    return n;
}

} // namespace

int manageClient(HttpSession *session, time_t *last)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    if (!(session->tunnel_flags & HTTP_TUNNEL_ORIGIN)) {
        if (session->ftp.request == 0)
            return http_handle_response(session, last);
        if (session->ftp.request == 1) {
            if (session->network_mode == 1)
                return http_handle_response(session, last);
            return ftp_http_handle_response(session, last);
        }
        return 0;
    }
    if (session->tunnel_flags & HTTP_TUNNEL_FRAMED)
        return tunnel_framed_relay(session);
    if (!(session->tunnel_flags & HTTP_TUNNEL_ORIGIN_CHECKED) && !handshake_check_applies(session))
        session->tunnel_flags |= HTTP_TUNNEL_ORIGIN_CHECKED;
    int rc;
    if (session->tunnel_flags & HTTP_TUNNEL_ORIGIN_CHECKED) {
        rc = conn_relay(origin_conn(session), session->client.endpoint);
    } else {
        /* The origin side is marked already, so this receives: 0 is the origin's close. */
        rc = tunnel_check_handshake(session, nullptr, 0);
    }
    if (rc > 0)
        return rc;
    if (rc == 0) {
        if ((session->tunnel_flags & HTTP_TUNNEL_CLIENT) &&
            strcasecmp(http_session_request_method(session), "CONNECT") == 0 &&
            http_tunnel_side_ended(session, HTTP_TUNNEL_ORIGIN_ENDED) != 0)
            return 1;
        RLOG(3, KSLOG_DEBUG, TUNNEL_CLOSED, 0);
        return 0;
    }
    if (rc == SOCK_GONE)
        return 0;
    RLOG(3, KSLOG_ERROR, TUNNEL_ERROR, 0);
    return -1;
}

int http_handle_response(HttpSession *session, time_t *last)
{
    if (session == nullptr || session->exchange == nullptr || origin_conn(session) == nullptr)
        return -1;
    HttpHead *head = session->exchange->response_head;
    if (head->text_len == 0 && head->leading_len == 0 && !head->complete)
        http_response_begin(session, last);
    if (!head->complete)
        return head_phase(session, last);
    return body_phase(session, last);
}

void http_response_begin(HttpSession *session, time_t *last)
{
    session->ftp.body = 0;
    if (last != nullptr)
        *last = time(nullptr);
    session->progress.mode = KEEPALIVE_UNDECIDED;
    session->progress.state = 0;
    session->progress.timer = 0;
    session->progress.trickle_interval =
        (int)config_get_number(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, session->policy.view);
    session->progress.next_trickle_time = 0;
    session->progress.trickled_bytes = 0;
    session->progress.trickle_pending = 0;
}

void http_response_drop_framing(HttpHead *head)
{
    drop_origin_framing(head);
}

int sendBack(HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    return send_back(session, 1);
}

int http_response_end_with_connection(HttpSession *session)
{
    session->client.close_after_response = 1;
    HttpStartLine *line = session->exchange->response_line;
    if (line != nullptr && http_header_find(line, "Connection:") != nullptr)
        return 0;
    static const char close_line[] = "Connection: close\r\n";
    return http_head_add_header(session->exchange->response_head, close_line,
                                sizeof close_line - 1) < 0
               ? -1
               : 0;
}

int http_response_reframe(HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    /* Bodiless answers keep their head: a length or coding there describes the entity
     * (HEAD, 304), never a body that follows; 1xx and 204 answers may carry neither. */
    if (!status_allows_body(session)) {
        drop_bodiless_framing(session);
        return 0;
    }
    HttpHead *head = session->exchange->response_head;
    const TransferDecoder *dec = session->origin.decoder;
    if (session->client.framing == HTTP_CLIENT_FRAMING_CHUNKED) {
        /* Chunked coding is HTTP/1.1's: under an HTTP/1.0 status line some readers
         * would take the body up to the close, chunk lines and all. The status line is
         * canonical here ("HTTP/1." and one digit). */
        if (head->sent == 0 && head->text != nullptr && head->text_len > 8 &&
            strncmp(head->text, "HTTP/1.0 ", 9) == 0)
            head->text[7] = '1';
        if (dec->framing == TRANSFER_LENGTH)
            http_head_remove_headers(head, "Content-Length:", (const char *)nullptr);
        if (dec->framing != TRANSFER_CHUNKED) {
            char line[64];
            int n = snprintf(line, sizeof line, "%s %s\r\n", "Transfer-Encoding:", "chunked");
            if (http_head_add_header(head, line, (size_t)n) < 0) {
                RLOG(4, KSLOG_INFO, TE_ADD_FAILED, 0);
                return -1;
            }
            RLOG(4, KSLOG_DEBUG, TE_ADDED, 0);
        }
        return 0;
    }
    if (dec->framing == TRANSFER_CHUNKED) {
        if (http_head_remove_headers(head, "Transfer-Encoding:", (const char *)nullptr) > 0)
            RLOG(4, KSLOG_DEBUG, TE_REMOVED, 0);
        /* A body still arriving (trickled to an HTTP/1.0 client) has no length yet: it
         * ends with the connection. */
        if (!session->exchange->response_body->complete)
            return 0;
        unsigned long long held = store_held(session->exchange->response_body);
        char line[64];
        int n = snprintf(line, sizeof line, "Content-Length: %llu\r\n", held);
        if (http_head_add_header(head, line, (size_t)n) < 0) {
            RLOG(4, KSLOG_INFO, CL_ADD_FAILED, 0);
            return 0;
        }
        RLOG(4, KSLOG_DEBUG, CL_ADDED, 1, KSMRES_ULONG, (unsigned long)held);
    }
    return 0;
}

int http_response_body_init(HttpSession *session, const char *leftover, size_t length)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    return body_init(session, &leftover, &length);
}

int http_response_parse_status(HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    HttpExchange *ex = session->exchange;
    /* Only what was understood of the origin's head goes on; what cannot be cleaned
     * is a bad gateway (set by the caller). */
    if (http_head_rebuild(ex->response_head) != HTTP_HEAD_FAULT_NONE)
        return -1;
    HttpStartLine *line = http_start_line_update(ex->response_line, ex->response_head);
    if (line == nullptr)
        return -1;
    ex->response_line = line;
    RLOG(4, KSLOG_DEBUG, RESPONSE_FROM, 2, KSMRES_STRING, origin_address(session), KSMRES_STRING,
         line->first_line != nullptr ? line->first_line : "");
    /* The reason phrase may be empty; the status code is three digits of a class
     * from 1xx to 5xx. */
    int valid = version_word_valid(line->version) && line->reason != nullptr &&
                status_word_valid(line);
    if (!valid) {
        RLOG(4, KSLOG_INFO, INVALID_STATUS, 0);
        http_session_set_status(session, 502, "Invalid status-line.");
        return 1;
    }
    if (rebuild_status_line(session) != 0)
        return -1;
    line = ex->response_line;
    /* A transfer coding other than chunked alone is refused as well: it cannot be
     * passed on without dropping the coding or the framing. */
    if (transfer_decoder_init(session->origin.decoder, line) != 0) {
        RLOG(4, KSLOG_WARNING, NO_TRANSFER_LENGTH, 0);
        return -1;
    }
    return drop_hop_by_hop(session);
}

int http_switch_to_tunnel(HttpSession *session, const char *leftover, size_t length)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    if (send_back(session, 1) != 0) {
        RLOG(4, KSLOG_ERROR, SEND_FAILED, 0);
        return -1;
    }
    if (http_session_client_reached(session))
        http_log_access(session, 0, 0);
    RLOG(3, KSLOG_DEBUG, TUNNEL_SWITCH, 0);
    if (tunnel_check_handshake(session, length > 0 ? leftover : nullptr, length) < 0) {
        RLOG(3, KSLOG_INFO, NO_SERVER_HELLO, 0);
        return -1;
    }
    if (length > 0 && session->origin.hello_len == 0) {
        int rc = conn_send(client_conn(session), leftover, (int)length);
        if (rc < 0 && rc != SOCK_GONE) {
            RLOG(3, KSLOG_ERROR, CLIENT_SEND_FAILED, 0);
            return -1;
        }
    }
    return 0;
}

int tunnel_check_handshake(HttpSession *session, const char *data, size_t length)
{
    if (session == nullptr)
        return -1;
    if (!handshake_check_applies(session)) {
        session->tunnel_flags |= HTTP_TUNNEL_ORIGIN | HTTP_TUNNEL_ORIGIN_CHECKED;
        return 0;
    }
    int rc;
    if (data == nullptr) {
        if (!(session->tunnel_flags & HTTP_TUNNEL_ORIGIN)) {
            session->tunnel_flags |= HTTP_TUNNEL_ORIGIN;
            return 0;
        }
        char *block = nullptr;
        int n = 0;
        HttpOriginSide *origin = &session->origin;
        rc = conn_recv(origin_conn(session), &block, &n);
        if (rc == 0 && origin->hello_len > 0) {
            /* The origin ended its stream within the start of a hello. */
            rc = ssl_check_server_hello(origin->hello, origin->hello_len);
        } else if (rc > 0) {
            rc = tunnel_server_hello_check(session, block, (size_t)n);
            if (rc == 1)
                return n; /* the rest of the hello is awaited */
            if (rc == 0)
                rc = tunnel_hello_send(client_conn(session), origin->hello, &origin->hello_len,
                                       block, n);
        }
    } else {
        rc = tunnel_server_hello_check(session, data, length);
        if (rc == 1) {
            /* Too few bytes of a hello came with the parent's answer: they are held. */
            session->tunnel_flags |= HTTP_TUNNEL_ORIGIN;
            return 0;
        }
    }
    if (rc < 0) {
        session->tunnel_flags |= HTTP_TUNNEL_ORIGIN;
        return rc;
    }
    /* A hello that passed, also one that came with the parent proxy's answer, lets
     * the origin side relay from now on. */
    if (data != nullptr || (session->tunnel_flags & HTTP_TUNNEL_ORIGIN))
        session->tunnel_flags |= HTTP_TUNNEL_ORIGIN_CHECKED;
    session->tunnel_flags |= HTTP_TUNNEL_ORIGIN;
    return rc;
}
