/* The request side of the HTTP proxy: reading, checking and answering a client's request until it is forwarded. */
#include "daemon/http/http_request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "daemon/http/access_log.h"
#include "daemon/net/conn.h"
#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/http/http_forward.h"
#include "daemon/http/tunnel.h"
#include "daemon/http/http_messages.h"
#include "daemon/http/http_page.h"
#include "daemon/http/http_response.h"
#include "daemon/http/http_scan.h"
#include "scanner/scan_context.h"
#include "support/ks_stream.h"

const char HTTP_TEXT_PARSE_HEAD[] = "Unable to parse request header.";
const char HTTP_TEXT_REQUEST_LINE[] = "Invalid request-line.";
const char HTTP_TEXT_PARSE_URI[] = "Unable to parse request URI.";

namespace {

/* Status texts of the request side. */
const char TEXT_CONNECT[] = "Method CONNECT not allowed.";
const char TEXT_AGENT[] = "User agent not allowed.";
const char TEXT_SCHEME[] = "Unsupported scheme.";
const char TEXT_HOST_PORT[] = "Invalid host or port.";
const char TEXT_ACL_FAILED[] = "Unable to evaluate access control list conditions";
const char TEXT_ACL_DENIED[] = "Access denied by access control list.";
const char TEXT_RATING_FAILED[] = "Error while processing query for categorization";
const char TEXT_SCAN_FAILED[] = "Error while scanning request.";
const char TEXT_CODING[] = "Unsupported transfer coding.";
const char TEXT_CHUNKED[] = "Malformed chunked request body.";
const char TEXT_VERSION[] = "HTTP version not supported.";
const char TEXT_FRAGMENT[] = "Fragment in request target.";
const char TEXT_CONNECT_BODY[] = "CONNECT request with a body.";
const char TEXT_MAX_FORWARDS[] = "Max-Forwards reached zero at this proxy.";
const char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";

/* Characters that end a token of a Connection value, and those that separate tokens. */
const char TOKEN_END[] = "()<>@,;:\\\"/[]?={} \t\r\n";
const char TOKEN_GAP[] = ", \t\r\n";
/* Longest token kept; longer ones are cut. */
const size_t TOKEN_MAX = 62;

int is_method(const HttpSession *session, const char *method)
{
    const HttpStartLine *line = session->exchange->request_line;
    return line != nullptr && line->method != nullptr && strcasecmp(line->method, method) == 0;
}

int is_scheme(const UrlRecord *url, const char *scheme)
{
    return url != nullptr && url->scheme != nullptr && strcasecmp(url->scheme, scheme) == 0;
}

/* An ftp:// URL with the tunnel verdict fetched directly: it skips the URL verdict and
 * the scan, since the FTP client handles it. */
int ftp_tunnel_direct(const HttpSession *session)
{
    return session->policy.access == HTTP_ACCESS_TUNNEL && session->network_mode != 1 &&
           is_scheme(session->url, "ftp");
}

/* The request line for logs: the URI without any password. */
std::string loggable_request_line(const HttpStartLine *line)
{
    if (line == nullptr)
        return "";
    int authority = line->method != nullptr && strcasecmp(line->method, "CONNECT") == 0;
    char *uri = line->uri != nullptr ? url_strip_password(line->uri, authority) : nullptr;
    std::string r = std::string(line->method != nullptr ? line->method : "") + " " +
                    (uri != nullptr ? uri : "") + " " +
                    (line->version != nullptr ? line->version : "");
    free(uri);
    return r;
}

/* 1 when the request's Content-Type names a multipart body. */
int request_is_multipart(HttpSession *session)
{
    HttpStartLine *line = session->exchange->request_line;
    if (http_header_get(line, "Content-Type:") != 0 || line->header_value == nullptr)
        return 0;
    return strncasecmp(line->header_value, "multipart/", 10) == 0;
}

/* Keeps client bytes that followed a complete request for the next round. 0, or -1
 * when memory is short (the request is then answered and the connection closed). */
int keep_pending(HttpSession *session, const char *data, size_t len)
{
    if (data == nullptr || len == 0)
        return 0;
    char *copy = static_cast<char *>(malloc(session->client.pending_len + len));
    if (copy == nullptr)
        return -1;
    if (session->client.pending_len > 0)
        memcpy(copy, session->client.pending, session->client.pending_len);
    memcpy(copy + session->client.pending_len, data, len);
    free(session->client.pending);
    session->client.pending = copy;
    session->client.pending_len += len;
    HLOG(4, KSLOG_DEBUG, PIPELINED_KEPT, 1, KSMRES_ULONG, (unsigned long)session->client.pending_len);
    return 0;
}

/* Copies the client bytes that came with the head of a request being tunnelled: they
 * live in a buffer of this step, and the session sends them once the tunnel is open.
 * 0, or -1 when out of memory. */
int keep_tunnel_data(HttpSession *session, const char *data, size_t len)
{
    if (len == 0)
        return 0;
    session->client.tunnel_data = static_cast<char *>(malloc(len));
    if (session->client.tunnel_data == nullptr)
        return -1;
    memcpy(session->client.tunnel_data, data, len);
    session->client.tunnel_data_len = len;
    return 0;
}

/* Moves the bytes the decoder found beyond the end of the body into the pending buffer. */
int keep_excess(HttpSession *session)
{
    TransferDecoder *dec = session->client.decoder;
    if (!dec->excess || dec->excess_data == nullptr || dec->excess_length == 0)
        return 0;
    int rc = keep_pending(session, dec->excess_data, dec->excess_length);
    dec->excess_data = nullptr;
    dec->excess_length = 0;
    return rc;
}

/* Closes the request body's open temporary file, so the scanner sees all of it. */
void close_body_file(BodyStore *store)
{
    if (store->stream == nullptr)
        return;
    int fd = ks_fileno(store->stream);
    const char *name = store->temp_file != nullptr ? store->temp_file : "";
    if (ks_fclose(store->stream) == 0) {
        HLOG(6, KSLOG_DEBUG, TEMP_CLOSED, 1, KSMRES_STRING, name);
    } else {
        int e = errno;
        HLOG(4, KSLOG_WARNING, TEMP_CLOSE_FAILED, 4, KSMRES_STRING, name, KSMRES_INT, fd,
             KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    }
    store->stream = nullptr;
    store->stream_pos = BODY_STORE_POS_UNKNOWN;
}

/* A request body failed to arrive: malformed chunked framing is the client's fault. */
void body_failure_status(HttpSession *session)
{
    if (session->client.decoder->malformed)
        http_session_set_status(session, 400, TEXT_CHUNKED);
}

/* TRACE and OPTIONS with Max-Forwards: this proxy is the last hop the client allows
 * when the value is 0 (it answers 501 rather than echo the request), otherwise the
 * value goes on one less. 0 to go on, 1 refused (status set), -1 when memory is short. */
int max_forwards_step(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpStartLine *line = ex->request_line;
    if (!is_method(session, "TRACE") && !is_method(session, "OPTIONS"))
        return 0;
    if (http_header_get(line, "Max-Forwards:") != 0 || line->header_value == nullptr)
        return 0;
    const char *v = line->header_value;
    size_t digits = strspn(v, "0123456789");
    if (digits == 0 || v[digits] != '\0') {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST, 0);
        http_session_set_status(session, 400, HTTP_TEXT_PARSE_HEAD);
        return 1;
    }
    /* Leading zeros and overlong values: only whether it is 0 and its value less one
     * matter, and a value beyond any path length stays what it is. */
    while (digits > 1 && *v == '0') {
        v++;
        digits--;
    }
    if (digits == 1 && *v == '0') {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST, 0);
        http_session_set_status(session, 501, TEXT_MAX_FORWARDS);
        return 1;
    }
    unsigned long long value = digits > 18 ? 999999999999999999ULL : strtoull(v, nullptr, 10);
    std::string field = "Max-Forwards: " + std::to_string(value - 1) + "\r\n";
    if (http_head_remove_headers(ex->request_head, "Max-Forwards:", nullptr) < 0 ||
        http_head_add_header(ex->request_head, field.data(), field.size()) < 0)
        return -1;
    return 0;
}

/* Writes the "Host" field line for the URL's authority into buf (size bytes,
 * zero-ended), the port only when it is not the scheme's own; returns its length, which
 * is size or more when it did not fit. */
size_t host_field(const UrlRecord *url, char *buf, size_t size)
{
    int own = is_scheme(url, "ftp") ? 21 : is_scheme(url, "https") ? 443 : 80;
    int n = url->port != own ? snprintf(buf, size, "Host: %s:%d\r\n", url->host, url->port)
                             : snprintf(buf, size, "Host: %s\r\n", url->host);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

/* Clears the request's head and body after it was handled. */
void clear_request(HttpSession *session)
{
    http_head_clear(session->exchange->request_head);
    body_store_reset(session->exchange->request_body);
}

uint64_t body_bytes(const BodyStore *store)
{
    return store->size > store->start_offset ? store->size - store->start_offset : 0;
}

/* Step 5 of a request: it is complete (head and body). Returns HTTP_REQUEST_FORWARD
 * when it passed every check and goes upstream, else as manageServer. */
int complete_request(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    BodyStore *store = ex->request_body;
    close_body_file(store);
    if (body_bytes(store) > 0)
        HLOG(3, KSLOG_DEBUG, BODY_COMPLETE, 1, KSMRES_ULONG, (unsigned long)body_bytes(store));

    int ftp_direct = ftp_tunnel_direct(session);
    if (!ftp_direct && http_request_url_decision(session) != 0)
        return -1;

    if (config_get_number(CONFIG_SEND_PROGRESS, session->policy.view) != 0) {
        int result = 0;
        int status = 0;
        const HttpStartLine *line = ex->request_line;
        if (progress_request(session->url, session->client.endpoint,
                             line != nullptr ? line->method : nullptr,
                             session->client.connection_token, &result, &status) != 0) {
            if (status == 410) {
                /* An unknown or expired download: nothing of anyone else's is shown. */
                static const char no_cache[] = "Cache-Control: no-cache\r\n";
                http_session_set_status(session, 410,
                                        "The requested resource is no longer available.");
                if (http_send_error_page(session) == 0) {
                    http_head_add_header(ex->response_head, no_cache, sizeof no_cache - 1);
                    return HTTP_REQUEST_NOTICE;
                }
                result = 0;
            } else if (status != 0) {
                http_session_set_status(session, status, nullptr);
            }
            clear_request(session);
            scan_context_reset(session->scan);
            return result > 0 ? HTTP_REQUEST_MORE : result;
        }
    }

    int blocked = 0;
    if (body_bytes(store) > 0 && !ftp_direct) {
        HLOG(4, KSLOG_DEBUG, SCANNING, 0);
        int rc = http_scan_and_apply(session, 0);
        if (session->client.gone) {
            /* The client left during the scan: nothing goes upstream or back. */
            HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
            scan_result_clear(session->scan);
            return 0;
        }
        if (rc < 0) {
            HLOG(3, KSLOG_ERROR, SCAN_FAILED, 0);
            scan_result_clear(session->scan);
            http_session_set_status(session, 500, TEXT_SCAN_FAILED);
            return -1;
        }
        if (rc > 0)
            HLOG(3, KSLOG_DEBUG, SCAN_ALERT, 0);
        blocked = session->scan->blocked;
        if (blocked) {
            HLOG(2, KSLOG_DEBUG, SCAN_BLOCKED, 0);
            http_log_access(session, 1, 1);
            scan_result_clear(session->scan);
            HLOG(4, KSLOG_DEBUG, SENDING_RESPONSE, 0);
            return HTTP_REQUEST_ANSWER;
        }
        HLOG(3, KSLOG_DEBUG, SCAN_OK, 0);
    }

    return HTTP_REQUEST_FORWARD;
}

/* 1 when the request's Connection or Proxy-Connection value names token. */
int connection_option(HttpStartLine *line, const char *token)
{
    static const char *const fields[] = {"Connection:", "Proxy-Connection:"};
    for (const char *field : fields) {
        if (http_header_get(line, field) != 0 || line->header_value == nullptr)
            continue;
        const char *cursor = line->header_value;
        char word[TOKEN_MAX + 1];
        while (http_connection_token_next(&cursor, word, sizeof word))
            if (strcasecmp(word, token) == 0)
                return 1;
    }
    return 0;
}

/* 1 when the client does not keep its connection after this request's response: it
 * said "close" (or the head check decided so), or it speaks HTTP/1.0 (or older)
 * without "keep-alive". */
int client_wants_close(HttpSession *session)
{
    HttpStartLine *line = session->exchange->request_line;
    int token = session->client.connection_token;
    if (token == HTTP_CONN_TOKEN_CLOSE || token == HTTP_CONN_TOKEN_PROXY_CLOSE ||
        connection_option(line, "close"))
        return 1;
    return !http_session_client_http11(session) && !connection_option(line, "keep-alive");
}

/* A client that waits for "100 Continue" before its body gets it now that the body
 * is wanted (an HTTP/1.0 client never gets a 1xx); the body goes on together with the
 * head, so the next hop is not asked to wait for it. 0, or -1 when sending failed. */
int continue_expected(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpStartLine *line = ex->request_line;
    if (http_header_get(line, "Expect:") != 0 || line->header_value == nullptr ||
        strcasecmp(line->header_value, "100-continue") != 0)
        return 0;
    http_head_remove_headers(ex->request_head, "Expect:", nullptr);
    if (!http_session_client_http11(session))
        return 0;
    Connection *conn = session->client.endpoint->connection;
    int rc = conn_send(conn, CONTINUE_LINE, (int)(sizeof CONTINUE_LINE - 1));
    if (rc < 0 && rc != SOCK_GONE) {
        HLOG(4, KSLOG_ERROR, RESPONSE_SEND_FAILED, 0);
        return -1;
    }
    return 0;
}

/* Step 3: the head has just been completed; rest holds the bytes after it. Results as
 * complete_request. */
int head_complete(HttpSession *session, const char *rest, size_t rest_len)
{
    HttpExchange *ex = session->exchange;
    TransferDecoder *dec = session->client.decoder;

    /* Every request starts from the client's own verdict: the last request's (a tunnel
     * or scan verdict) must not pass on to this one's rating and rules. */
    session->policy.access = session->client.access;
    session->policy.acl_state = 0;
    HLOG(3, KSLOG_DEBUG, HEAD_COMPLETE, 1, KSMRES_ULONG,
         (unsigned long)ex->request_head->text_len);
    HLOG(2, KSLOG_DEBUG, PARSING_HEAD, 0);
    session->client.close_after_response = 0;
    int rc = http_request_check_head(session);
    if (rc == 0 && client_wants_close(session))
        session->client.close_after_response = 1;
    if (rc < 0) {
        HLOG(4, KSLOG_ERROR, HEAD_PARSE_FAILED, 0);
        http_session_set_status(session, 400, HTTP_TEXT_PARSE_HEAD);
        return -1;
    }
    if (rc == 1) {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST, 0);
        return -2;
    }
    HLOG(3, KSLOG_DEBUG, PARSING_URI, 0);
    rc = http_request_parse_url(session);
    if (rc < 0) {
        HLOG(4, KSLOG_ERROR, URI_PARSE_FAILED, 0);
        http_session_set_status(session, 400, HTTP_TEXT_PARSE_URI);
        return -1;
    }
    if (rc == 1) {
        HLOG(4, KSLOG_INFO, INVALID_URI, 0);
        return -2;
    }
    if (session->policy.access != HTTP_ACCESS_DENY &&
        http_session_acl_check(session, HTTP_ACL_REQUEST) != 0) {
        http_session_set_status(session, 500, TEXT_ACL_FAILED);
        return -1;
    }
    if (session->policy.access == HTTP_ACCESS_DENY) {
        HLOG(3, KSLOG_INFO, ACL_DENIED, 1, KSMRES_STRING, http_session_client_address(session));
        http_session_set_status(session, 403, TEXT_ACL_DENIED);
        return -1;
    }

    int body_follows = dec->framing == TRANSFER_CHUNKED ||
                       (dec->framing == TRANSFER_LENGTH && !dec->done && dec->remaining > 0);
    int connect = is_method(session, "CONNECT");
    if (connect || (session->policy.access == HTTP_ACCESS_TUNNEL && !ftp_tunnel_direct(session))) {
        /* A CONNECT tunnel takes every byte that follows. A request with the tunnel
         * verdict takes only its own body, by its framing: the decoder counts the body
         * bytes that came with the head so that the relay of the rest ends in the right
         * place, and the bytes after the body are the next request, read and checked
         * as every request is. */
        size_t body_len = connect ? rest_len : 0;
        /* The body goes on as it came: its chunk lines must end as every reader ends
         * them. */
        if (!connect && dec->framing == TRANSFER_CHUNKED)
            dec->crlf_only = 1;
        if (!connect && body_follows && rest_len > 0) {
            if (dec->framing == TRANSFER_LENGTH) {
                uint64_t n = rest_len < dec->remaining ? rest_len : dec->remaining;
                dec->remaining -= n;
                dec->done = dec->remaining == 0;
                body_len = (size_t)n;
            } else {
                char *decoded = nullptr;
                size_t decoded_len = 0;
                long used = transfer_decode_chunked(dec, rest, rest_len, &decoded, &decoded_len);
                if (used < 0) {
                    body_failure_status(session);
                    return -1;
                }
                free(decoded);
                body_len = (size_t)used;
            }
            body_follows = !dec->done;
        }
        int checked = http_tunnel_check(session);
        if (checked < 0)
            return checked;
        if (keep_tunnel_data(session, rest, body_len) != 0)
            return -1;
        session->client.tunnel_body_done = !body_follows;
        if (!connect && keep_pending(session, rest + body_len, rest_len - body_len) != 0)
            return -1;
        return HTTP_REQUEST_TUNNEL;
    }

    BodyStore *store = ex->request_body;
    if (request_is_multipart(session) &&
        body_store_set_from_head(ex->request_head, store, 1) < 0) {
        HLOG(4, KSLOG_ERROR, HEAD_TO_BODY_FAILED, 0);
        return -1;
    }
    if (body_follows && continue_expected(session) != 0)
        return -1;
    if (body_follows) {
        if (rest_len > 0 && body_receive(store, rest, rest_len, dec) < 0) {
            HLOG(4, KSLOG_ERROR, BODY_INIT_FAILED, 0);
            body_failure_status(session);
            return -1;
        }
    } else {
        HLOG(5, KSLOG_DEBUG, NO_BODY, 0);
        dec->done = 1;
        if (store->start_offset == 0)
            body_store_set(store, nullptr, 0, 0);
        if (keep_pending(session, rest, rest_len) != 0)
            return -1;
    }
    if (session->debug_mode > 1)
        body_store_dump(store);
    if (!dec->done)
        return HTTP_REQUEST_MORE;
    store->complete = 1;
    if (keep_excess(session) != 0)
        return -1;
    return complete_request(session);
}

} // namespace

int http_connection_token_span(const char **cursor, const char **token, size_t *length)
{
    const char *p = *cursor;
    if (p == nullptr)
        return 0;
    p += strspn(p, TOKEN_GAP);
    if (*p == '\0') {
        *cursor = p;
        return 0;
    }
    size_t len = strcspn(p, TOKEN_END);
    *token = p;
    *length = len;
    p += len;
    /* Parameters after the token (";q=1") up to the next separator are passed over. */
    p += strcspn(p, TOKEN_GAP);
    *cursor = p;
    return 1;
}

int http_connection_token_next(const char **cursor, char *token, size_t size)
{
    const char *start;
    size_t len;
    if (size == 0 || !http_connection_token_span(cursor, &start, &len))
        return 0;
    size_t keep = len < TOKEN_MAX ? len : TOKEN_MAX;
    if (keep >= size)
        keep = size - 1;
    memcpy(token, start, keep);
    token[keep] = '\0';
    return 1;
}

void http_request_read_connection_token(HttpSession *session)
{
    HttpStartLine *line = session->exchange->request_line;
    int close_value = HTTP_CONN_TOKEN_CLOSE;
    int keep_value = HTTP_CONN_TOKEN_KEEP_ALIVE;
    if (http_header_get(line, "Connection:") != 0) {
        if (http_header_get(line, "Proxy-Connection:") != 0) {
            session->client.connection_token = HTTP_CONN_TOKEN_NONE;
            return;
        }
        close_value = HTTP_CONN_TOKEN_PROXY_CLOSE;
        keep_value = HTTP_CONN_TOKEN_PROXY_KEEP_ALIVE;
    }
    const char *cursor = line->header_value;
    char token[TOKEN_MAX + 1];
    while (http_connection_token_next(&cursor, token, sizeof token)) {
        if (strcasecmp(token, "keep-alive") == 0)
            session->client.connection_token = keep_value;
        else if (strcasecmp(token, "close") == 0)
            session->client.connection_token = close_value;
    }
}

int http_user_agent_forbidden(const char *user_agent)
{
    if (user_agent == nullptr)
        return 0;
    char *list = config_text_dup(CONFIG_FORBIDDEN_USER_AGENTS);
    if (list == nullptr)
        return 0;
    int forbidden = 0;
    char *save = nullptr;
    for (char *name = strtok_r(list, ";:, \t", &save); name != nullptr && !forbidden;
         name = strtok_r(nullptr, ";:, \t", &save))
        forbidden = util_strcasestr(user_agent, name) != nullptr;
    free(list);
    return forbidden;
}

int http_request_check_head(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    /* From here on the head is what was understood of it, and only that goes on. */
    int fault = http_head_rebuild(ex->request_head);
    if (fault < 0)
        return -1;
    if (fault == HTTP_HEAD_FAULT_START_LINE) {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST_LINE, 0);
        http_session_set_status(session, 400, HTTP_TEXT_REQUEST_LINE);
        return 1;
    }
    if (fault != HTTP_HEAD_FAULT_NONE) {
        http_session_set_status(session, 400, HTTP_TEXT_PARSE_HEAD);
        return 1;
    }
    HttpStartLine *line = http_start_line_update(ex->request_line, ex->request_head);
    if (line == nullptr)
        return -1;
    ex->request_line = line;

    /* The texts of the request's X-Forwarded-For and User-Agent reuse the last ones'. */
    kept_text_return(&session->forwarded_for, &ex->forwarded_for);
    /* Both messages below are debug messages: the line is built only when one is kept. */
    std::string shown = log_enabled(2, KSLOG_DEBUG) ? loggable_request_line(line) : std::string();
    const char *client = http_session_client_address(session);
    if (http_header_get(line, "X-Forwarded-For:") == 0 && line->header_value != nullptr) {
        ex->forwarded_for = kept_text_copy(&session->forwarded_for, line->header_value);
        HLOG(2, KSLOG_DEBUG, REQUEST_FORWARDED_FOR, 3, KSMRES_STRING, client, KSMRES_STRING,
             line->header_value, KSMRES_STRING, shown.c_str());
    } else {
        HLOG(2, KSLOG_DEBUG, REQUEST_FROM, 2, KSMRES_STRING, client, KSMRES_STRING, shown.c_str());
    }

    if (line->method == nullptr || line->method[0] == '\0' || line->uri == nullptr ||
        line->uri[0] == '\0' || line->version == nullptr || line->version[0] == '\0') {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST_LINE, 0);
        http_session_set_status(session, 400, HTTP_TEXT_REQUEST_LINE);
        return 1;
    }
    if (strcmp(line->version, "HTTP/1.1") != 0 && strcmp(line->version, "HTTP/1.0") != 0) {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST_LINE, 0);
        http_session_set_status(session, 505, TEXT_VERSION);
        return 1;
    }
    /* A fragment is the client's own business and never part of a request target. */
    if (strchr(line->uri, '#') != nullptr) {
        HLOG(4, KSLOG_INFO, INVALID_REQUEST_LINE, 0);
        http_session_set_status(session, 400, TEXT_FRAGMENT);
        return 1;
    }
    int forwards = max_forwards_step(session);
    if (forwards != 0)
        return forwards;
    int framing = transfer_decoder_init(session->client.decoder, line);
    if (framing == TRANSFER_UNSUPPORTED) {
        http_session_set_status(session, 501, TEXT_CODING);
        return 1;
    }
    if (framing != 0) {
        HLOG(4, KSLOG_WARNING, NO_TRANSFER_LENGTH, 0);
        return -1;
    }
    /* A request without length or chunked coding has no body. */
    if (session->client.decoder->framing == TRANSFER_CLOSE)
        session->client.decoder->done = 1;
    /* A CONNECT has no body: the bytes behind its head are tunnel data to the proxy and
     * a body to a next hop that reads the framing field. */
    if (strcasecmp(line->method, "CONNECT") == 0 && !session->client.decoder->done) {
        http_session_set_status(session, 400, TEXT_CONNECT_BODY);
        return 1;
    }

    if (strcasecmp(line->method, "CONNECT") == 0 &&
        config_get_number(CONFIG_ALLOW_HTTP_CONNECT, session->policy.view) == 0 &&
        config_get_number(CONFIG_ALLOW_HTTPS_TUNNEL, session->policy.view) == 0) {
        HLOG(4, KSLOG_INFO, CONNECT_NOT_ALLOWED, 0);
        http_session_set_status(session, 403, TEXT_CONNECT);
        return 1;
    }
    if (config_get_number(CONFIG_SEND_PROGRESS, session->policy.view) != 0) {
        kept_text_return(&session->user_agent, &ex->user_agent);
        if (http_header_get(line, "User-Agent:") == 0 && line->header_value != nullptr) {
            if (http_user_agent_forbidden(line->header_value)) {
                HLOG(4, KSLOG_INFO, AGENT_NOT_ALLOWED, 1, KSMRES_STRING, line->header_value);
                http_session_set_status(session, 403, TEXT_AGENT);
                return 1;
            }
            ex->user_agent = kept_text_copy(&session->user_agent, line->header_value);
        }
        http_request_read_connection_token(session);
    }
    /* A request framed in a way some peers misread leaves no further request on this
     * connection that could be read out of step. */
    if (session->client.decoder->close_after)
        session->client.connection_token = HTTP_CONN_TOKEN_CLOSE;
    return 0;
}

int http_request_parse_url(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    UrlRecord *url = http_url_parse(ex->request_line);
    if (url == nullptr)
        return -1;
    url_filter_release(&session->policy);
    url_free(session->previous_url);
    session->previous_url = session->url;
    session->url = url;

    if (session->network_mode != 1 && !is_method(session, "CONNECT") &&
        !is_scheme(url, "http") && !is_scheme(url, "ftp")) {
        HLOG(4, KSLOG_INFO, UNSUPPORTED_SCHEME, 1, KSMRES_STRING,
             url->scheme != nullptr ? url->scheme : "");
        http_session_set_status(session, 400, TEXT_SCHEME);
        return 1;
    }
    if (url->host == nullptr || url->host[0] == '\0' || url->port == 0) {
        HLOG(4, KSLOG_INFO, BAD_HOST_PORT, 0);
        http_session_set_status(session, 400, TEXT_HOST_PORT);
        return 1;
    }
    /* An ftp:// URL that no FTP command could carry as the client meant is answered
     * here, before any rule, connection or command; a parent proxy would make the same
     * commands of it. */
    if (is_scheme(url, "ftp") && !is_method(session, "CONNECT")) {
        int refused = ftp_url_refusal(url);
        /* Fetched directly, a request may only ask what the FTP client does (fetch or
         * store a whole file); a parent proxy judges the method itself. */
        if (refused == 0 && session->network_mode != 1)
            refused = ftp_request_refusal(
                ex->request_line->method,
                http_header_find(ex->request_line, "Content-Range:") != nullptr);
        if (refused != 0) {
            http_session_set_status(session, refused, nullptr);
            return 1;
        }
    }
    /* The URL names the host: the client's Host field gives way to it, so that the
     * access line, the URL filter and the next hop name the same one. */
    if (!is_method(session, "CONNECT")) {
        /* Host names fit the stack buffer (a DNS name has at most 253 bytes); a longer
         * one takes the heap. */
        char local[320];
        char *field = local;
        size_t len = host_field(url, local, sizeof local);
        if (len >= sizeof local) {
            field = static_cast<char *>(malloc(len + 1));
            if (field == nullptr)
                return -1;
            host_field(url, field, len + 1);
        }
        int failed = http_head_remove_headers(ex->request_head, "Host:", nullptr) < 0 ||
                     http_head_add_header(ex->request_head, field, len) < 0;
        if (field != local)
            free(field);
        if (failed)
            return -1;
    }
    if (session->policy.access == HTTP_ACCESS_ALLOW)
        session->policy.url_filter = urlfilter_lookup(session->url, session->policy.view);
    return 0;
}

int http_request_url_decision(HttpSession *session)
{
    if (session->policy.access == HTTP_ACCESS_SCAN)
        return 0;
    int decision = urlfilter_decide(session->policy.url_filter);
    if (decision == URLFILTER_PASS)
        return 0;
    char *url_text = url_to_string(session->url, URL_TEXT_USER);
    urlfilter_log_block(decision, session->policy.url_filter,
                        config_policy_name(session->policy.view), url_text,
                        http_session_client_address(session), session->exchange->forwarded_for);
    free(url_text);
    if (decision == URLFILTER_RATING_FAILED)
        http_session_set_status(session, 503, TEXT_RATING_FAILED);
    else
        session->policy.category_blocked = 1;
    return 1;
}

int http_request_prepare_ftp(HttpSession *session)
{
    HttpStartLine *line = session->exchange->request_line;
    const char *method = line != nullptr && line->method != nullptr ? line->method : "";
    const char *length = nullptr;
    if (line != nullptr && http_header_find(line, "Content-Length:") != nullptr &&
        http_header_get(line, "Content-Length:") == 0)
        length = line->header_value;
    int rc = ftpclient_prepare(&session->ftp, session->url, method, length);
    if (rc >= 400) {
        http_session_set_status(session, rc, nullptr);
        return -1;
    }
    /* A body without a length (chunked) counts by what arrived. */
    BodyStore *body = session->exchange->request_body;
    FtpControl *control = rc == 0 ? session->ftp.client->control : nullptr;
    if (control != nullptr && control->upload && control->announced_size == 0 && body->size > 0)
        control->announced_size = body->size - body->start_offset;
    return rc;
}

int manageServer(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpHead *head = ex->request_head;
    TransferDecoder *dec = session->client.decoder;
    Connection *conn = session->client.endpoint->connection;

    /* Tunnel data of an open CONNECT tunnel. */
    if ((session->tunnel_flags & HTTP_TUNNEL_CLIENT) && is_method(session, "CONNECT")) {
        int r = http_tunnel_client(session);
        if (r == SOCK_GONE)
            return 0;
        if (r < 0) {
            HLOG(3, KSLOG_ERROR, TUNNEL_ERROR, 0);
            return -1;
        }
        if (r == 0) {
            if (http_tunnel_side_ended(session, HTTP_TUNNEL_CLIENT_ENDED) != 0)
                return HTTP_REQUEST_MORE;
            HLOG(3, KSLOG_DEBUG, TUNNEL_CLOSED, 0);
            return 0;
        }
        return HTTP_REQUEST_MORE;
    }

    /* Step 2: the head. */
    if (!head->complete) {
        const char *rest = nullptr;
        size_t rest_len = 0;
        char *held = nullptr;
        size_t had = head->text_len;
        int received;
        if (session->client.pending_len > 0) {
            /* Bytes of this request arrived with the previous one. */
            held = session->client.pending;
            size_t len = session->client.pending_len;
            session->client.pending = nullptr;
            session->client.pending_len = 0;
            if (http_head_receive(head, held, len, &rest, &rest_len) < 0) {
                free(held);
                HLOG(3, KSLOG_ERROR, HEAD_RECV_FAILED, 0);
                return -1;
            }
            received = len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
        } else {
            received = conn_recv_head(conn, head, &rest, &rest_len);
            if (received < 0) {
                HLOG(3, KSLOG_ERROR, HEAD_RECV_FAILED, 0);
                return -1;
            }
        }
        int rc;
        if (http_head_too_large(head)) {
            HLOG(3, KSLOG_INFO, HEAD_TOO_LARGE, 1, KSMRES_INT, HTTP_HEAD_MAX);
            http_session_set_status(session, 413, nullptr);
            rc = -1;
        } else if (http_head_has_bare_cr(head, had)) {
            /* Refused at once: a head that ends lines with CR alone would otherwise
             * never complete. */
            log_msg(4, KSLOG_INFO, HTTP_HEAD_FAULT_BARE_CR, 0);
            http_session_set_status(session, 400, HTTP_TEXT_PARSE_HEAD);
            rc = -2;
        } else {
            if (session->debug_mode > 1)
                http_forward_dump_head(head);
            if (!head->complete) {
                if (received == 0)
                    HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
                rc = received > 0 ? HTTP_REQUEST_MORE : 0;
            } else {
                rc = head_complete(session, rest, rest_len);
            }
        }
        free(held);
        return rc;
    }

    /* Step 4: the body. */
    BodyStore *store = ex->request_body;
    if (!store->complete) {
        int relay = session->policy.access == HTTP_ACCESS_TUNNEL && !ftp_tunnel_direct(session);
        int r = relay ? conn_relay_body(conn, session->origin.endpoint, dec)
                      : conn_recv_body(conn, store, dec);
        if (r == SOCK_GONE)
            r = 0;
        if (r < 0) {
            HLOG(3, KSLOG_ERROR, BODY_RECV_FAILED, 0);
            body_failure_status(session);
            return -1;
        }
        if (r == 0) {
            HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
            return 0;
        }
        if (session->debug_mode > 1)
            body_store_dump(store);
        if (!dec->done)
            return HTTP_REQUEST_MORE;
        store->complete = 1;
        if (keep_excess(session) != 0)
            return -1;
        if (relay) {
            clear_request(session);
            session->client.awaiting_response = 1;
            return HTTP_REQUEST_MORE;
        }
        return complete_request(session);
    }
    /* Nothing is expected from the client now; the bytes stay for the next request. */
    return HTTP_REQUEST_MORE;
}

int http_request_body_unfinished(const HttpSession *session)
{
    return session->exchange->request_head->complete && !session->client.decoder->done &&
           session->policy.access == HTTP_ACCESS_TUNNEL && !ftp_tunnel_direct(session) &&
           !is_method(session, "CONNECT");
}

void http_request_tunnelled(HttpSession *session)
{
    int connect = is_method(session, "CONNECT");
    /* The bytes behind a CONNECT sent to the parent proxy stay until its answer. */
    if (!(connect && session->network_mode == 1)) {
        free(session->client.tunnel_data);
        session->client.tunnel_data = nullptr;
        session->client.tunnel_data_len = 0;
    }
    if (!session->client.tunnel_body_done)
        return;
    clear_request(session);
    session->client.decoder->done = 1;
    /* The answer is awaited before anything more is read from the client. */
    if (!connect)
        session->client.awaiting_response = 1;
}

int http_request_answered(HttpSession *session, int step, int sent)
{
    if (sent != 0 && step == HTTP_REQUEST_ANSWER) {
        HLOG(4, KSLOG_ERROR, RESPONSE_SEND_FAILED, 0);
        return -1;
    }
    clear_request(session);
    scan_context_reset(session->scan);
    return 0;
}

void http_request_forwarded(HttpSession *session)
{
    session->client.awaiting_response = 1;
    /* An upload over ftp:// keeps its body for the FTP client. */
    if (!(session->network_mode != 1 && is_scheme(session->url, "ftp") && is_method(session, "PUT")))
        clear_request(session);
    scan_context_reset(session->scan);
}
