/* Forwarding of a complete HTTP request to the origin server or the parent proxy: head rewriting and sending. */
#include "daemon/http/http_forward.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "daemon/net/conn.h"
#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/http/http_messages.h"
#include "daemon/http/http_request.h"
#include "support/base64.h"

namespace {

const char TEXT_PROCESS_FAILED[] = "Error while processing request.";

/* Headers whose removal would change how the origin frames or routes the request; a
 * client's connection tokens never remove them. */
const char *const PROTECTED_HEADERS[] = {"Content-Length", "Transfer-Encoding", "Host"};

uint64_t body_bytes(const BodyStore *store)
{
    return store->size > store->start_offset ? store->size - store->start_offset : 0;
}

/* Adds a header line of len bytes (with its line end); 0, or -1. */
int add_line(HttpHead *head, const char *line, size_t len)
{
    return http_head_add_header(head, line, len) < 0 ? -1 : 0;
}

int add_line(HttpHead *head, const std::string &line)
{
    return add_line(head, line.data(), line.size());
}

/* Appends the value with its line ends (from folded lines) turned into blanks, so that
 * it fits on one header line. */
void append_one_line(std::string *out, const char *value)
{
    size_t from = out->size();
    out->append(value != nullptr ? value : "");
    for (size_t i = from; i < out->size(); i++)
        if ((*out)[i] == '\r' || (*out)[i] == '\n')
            (*out)[i] = ' ';
}

/* Scratch text for the header lines built here, kept by each thread so that a request
 * costs no allocation once it has grown. */
thread_local std::string t_line;

int is_protected(const char *token)
{
    for (const char *name : PROTECTED_HEADERS)
        if (strcasecmp(token, name) == 0)
            return 1;
    return 0;
}

/* The request target for the origin: the URL's path with parameters and query, or "*"
 * (OPTIONS in origin form). The empty path of an absolute target is "*" for OPTIONS,
 * which then asks about the server as a whole, and "/" for any other method (RFC 9112,
 * 3.2.1 and 3.2.4). *slash is set when a "/" must go before the returned path, which
 * has none. */
const char *origin_target(const UrlRecord *url, int options, bool *slash)
{
    const char *path = url != nullptr && url->path != nullptr ? url->path : "";
    *slash = false;
    if (path[0] == '\0')
        return options ? "*" : "/";
    if (path[0] != '/' && path[0] != '*')
        *slash = true;
    return path;
}

/* The request target for a parent proxy, made of what the proxy understood of the
 * client's (RFC 9112, 3.2.2): CONNECT's "host:port", else the absolute form "scheme://
 * host[:port]path" with the canonical host and the port only when it is not the
 * scheme's own, so that the parent reads the host that the rules, the ratings and the
 * Host field name (never the client's spelling, which it might read otherwise). User
 * information goes on in an ftp:// URL alone, for the parent's FTP login (RFC 9110,
 * 4.2.4: never in an http target); its checked percent-encoded form is kept. */
std::string parent_target(const HttpSession *session)
{
    const UrlRecord *url = session->url;
    const HttpStartLine *line = session->exchange->request_line;
    std::string port = std::to_string(url->port);
    if (line->method != nullptr && strcasecmp(line->method, "CONNECT") == 0)
        return std::string(url->host) + ":" + port;
    const char *scheme = url->scheme != nullptr ? url->scheme : "http";
    std::string target = std::string(scheme) + "://";
    if (strcmp(scheme, "ftp") == 0 && url->user != nullptr) {
        target += url->user;
        if (url->password != nullptr)
            target += std::string(":") + url->password;
        target += "@";
    }
    target += url->host;
    int own = strcmp(scheme, "ftp") == 0 ? 21 : strcmp(scheme, "https") == 0 ? 443 : 80;
    if (url->port != own)
        target += ":" + port;
    /* The path is "/..." or empty (an absolute target) or "*" (OPTIONS in origin form);
     * the last two are the empty path, which for OPTIONS stands for the server itself
     * (RFC 9112, 3.2.4) and for another method for "/". */
    const char *path = url->path != nullptr ? url->path : "";
    int options = line->method != nullptr && strcasecmp(line->method, "OPTIONS") == 0;
    if (path[0] == '/')
        target += path;
    else if (!options)
        target += "/";
    return target;
}

/* Rewrites the request line's target: the origin form for the origin server, the
 * parent's form (parent_target) for a parent proxy. 0, or -1 when memory is short. */
int rewrite_request_line(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpHead *head = ex->request_head;
    const HttpStartLine *line = ex->request_line;
    if (head->text == nullptr || line == nullptr || line->uri == nullptr ||
        line->method == nullptr || session->url == nullptr || session->url->host == nullptr)
        return -1;
    size_t ulen = strlen(line->uri);
    /* The URI is searched after the method, so that a method text can never match. */
    const char *found = nullptr;
    size_t mlen = strlen(line->method);
    if (ulen > 0 && mlen < head->text_len)
        found = static_cast<const char *>(
            memmem(head->text + mlen, head->text_len - mlen, line->uri, ulen));
    if (found == nullptr)
        return -1;
    size_t at = (size_t)(found - head->text);
    size_t after = at + ulen;
    bool slash = false;
    std::string parent;
    const char *target;
    size_t target_len;
    if (session->network_mode == 1) {
        parent = parent_target(session);
        target = parent.data();
        target_len = parent.size();
    } else {
        target = origin_target(session->url, strcasecmp(line->method, "OPTIONS") == 0, &slash);
        target_len = strlen(target);
    }
    size_t sent = head->sent;
    int complete = head->complete;
    /* A rebuilt request line is the method, one space and the URI: the URI alone is
     * replaced, in place. Any other line is written anew. */
    long set;
    if (!slash && at == mlen + 1 && memcmp(head->text, line->method, mlen) == 0 &&
        head->text[mlen] == ' ') {
        set = http_head_splice(head, at, ulen, target, target_len);
    } else {
        std::string text = std::string(line->method) + " " + (slash ? "/" : "");
        text.append(target, target_len);
        text.append(head->text + after, head->text_len - after);
        set = http_head_set(head, text.data(), text.size());
    }
    if (set < 0) {
        HLOG(4, KSLOG_ERROR, NO_HEAD_MEMORY, 0);
        return -1;
    }
    head->sent = sent < head->text_len ? sent : 0;
    head->complete = complete;
    return 0;
}

/* A chunked body relayed with the tunnel verdict goes on as it came; HTTP/1.0 has no
 * chunked coding, and a server must not trust the framing of an HTTP/1.0 request that
 * names one (RFC 9112, 6.1): one that reads no body would take the chunks for a request
 * of their own. Such a request goes on as HTTP/1.1, which frames it as the proxy did,
 * and asks the server to close after it, as the client's connection closes; an
 * expectation, which a server ignores in HTTP/1.0, is left out. 0, or -1 when memory is
 * short. */
int relay_chunked_as_http11(HttpSession *session)
{
    HttpHead *head = session->exchange->request_head;
    if (session->policy.access != HTTP_ACCESS_TUNNEL ||
        session->client.decoder->framing != TRANSFER_CHUNKED || http_session_client_http11(session))
        return 0;
    /* The rebuilt request line ends with its version and CRLF. */
    static const char v10[] = "HTTP/1.0";
    const char *eol = static_cast<const char *>(memchr(head->text, '\n', head->text_len));
    size_t end = eol != nullptr ? static_cast<size_t>(eol - head->text) : 0;
    if (end < sizeof v10 || head->text[end - 1] != '\r' ||
        memcmp(head->text + end - sizeof v10, v10, sizeof v10 - 1) != 0)
        return 0;
    static const char close_line[] = "Connection: close\r\n";
    if (http_head_splice(head, end - sizeof v10, sizeof v10 - 1, "HTTP/1.1", 8) < 0 ||
        http_head_remove_headers(head, "Connection:", "Expect:", nullptr) < 0 ||
        add_line(head, close_line, sizeof close_line - 1) != 0)
        return -1;
    return 0;
}

/* Adds the client's address to X-Forwarded-For; failures are only logged. */
void add_forwarded_for(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpHead *head = ex->request_head;
    const char *addr = http_session_client_address(session);
    std::string &line = t_line;
    line.assign("X-Forwarded-For: ");
    if (http_header_get(ex->request_line, "X-Forwarded-For:") == 0) {
        append_one_line(&line, ex->request_line->header_value);
        line.append(", ").append(addr).append("\r\n");
        if (http_head_remove_headers(head, "X-Forwarded-For:", nullptr) >= 0 &&
            add_line(head, line) == 0)
            HLOG(4, KSLOG_DEBUG, XFF_APPENDED, 1, KSMRES_STRING, addr);
        else
            HLOG(4, KSLOG_INFO, XFF_APPEND_FAILED, 0);
    } else {
        line.append(addr).append("\r\n");
        if (add_line(head, line) == 0)
            HLOG(4, KSLOG_DEBUG, XFF_ADDED, 1, KSMRES_STRING, addr);
        else
            HLOG(4, KSLOG_INFO, XFF_ADD_FAILED, 0);
    }
}

} // namespace

char *http_forward_proxy_auth_line(const char *user, const char *password)
{
    if (user == nullptr || password == nullptr)
        return nullptr;
    std::string plain = std::string(user) + ":" + password;
    size_t size = base64_encoded_size(plain.size());
    const char prefix[] = "Proxy-Authorization: Basic ";
    size_t total = sizeof prefix - 1 + size + 2;
    char *line = static_cast<char *>(malloc(total));
    if (line == nullptr)
        return nullptr;
    memcpy(line, prefix, sizeof prefix - 1);
    size_t n = base64_encode(line + sizeof prefix - 1, plain.data(), plain.size());
    /* The Base64 alphabet holds no CR or LF, so the credentials stay on their line. */
    if (n == 0) {
        free(line);
        return nullptr;
    }
    memcpy(line + sizeof prefix - 1 + n - 1, "\r\n", 3);
    /* Scrub the plain credentials from the heap copy before it is freed. */
    volatile char *p = &plain[0];
    for (size_t i = 0; i < plain.size(); i++)
        p[i] = '\0';
    return line;
}

void http_forward_dump_head(const HttpHead *head)
{
    if (head == nullptr || head->text == nullptr)
        return;
    std::string out;
    const char *t = head->text;
    size_t n = head->text_len;
    size_t pos = 0;
    while (pos < n) {
        const char *nl = static_cast<const char *>(memchr(t + pos, '\n', n - pos));
        size_t end = nl != nullptr ? (size_t)(nl - t) + 1 : n;
        size_t len = end - pos;
        const char *line = t + pos;
        static const char *const secret[] = {"Authorization:", "Proxy-Authorization:"};
        bool masked = false;
        for (const char *name : secret) {
            size_t nl_len = strlen(name);
            if (len >= nl_len && strncasecmp(line, name, nl_len) == 0) {
                out.append(line, nl_len);
                out += " ********";
                size_t eol = len;
                while (eol > nl_len && (line[eol - 1] == '\r' || line[eol - 1] == '\n'))
                    eol--;
                out.append(line + eol, len - eol);
                masked = true;
                break;
            }
        }
        if (!masked)
            out.append(line, len);
        pos = end;
    }
    HttpHead *copy = http_head_copy(head);
    if (copy == nullptr)
        return;
    if (http_head_set(copy, out.data(), out.size()) >= 0)
        http_head_dump(copy);
    http_head_free(copy);
}

void http_request_connection_tokens(HttpSession *session, const char *header_name)
{
    HttpExchange *ex = session->exchange;
    HttpHead *head = ex->request_head;
    if (http_header_get(ex->request_line, header_name) != 0)
        return;
    /* The value is the view's and the edits below change only the head: it is read in
     * place. */
    const char *cursor = ex->request_line->header_value != nullptr
                             ? ex->request_line->header_value
                             : "";
    int keep_alive = 0;
    int close = 0;
    const char *start;
    size_t length;
    /* Each token whole, however long: one cut short would leave the field it names in
     * the head and could take away another field, named by its first part. */
    while (http_connection_token_span(&cursor, &start, &length)) {
        if (length == 0)
            continue;
        std::string &name = t_line;
        name.assign(start, length);
        if (strcasecmp(name.c_str(), "keep-alive") == 0) {
            /* The token names the Keep-Alive field too: its parameters were the client's
             * for this hop. */
            keep_alive = 1;
            http_head_remove_headers(head, "Keep-Alive:", nullptr);
        } else if (strcasecmp(name.c_str(), "close") == 0) {
            close = 1;
        } else if (!is_protected(name.c_str())) {
            name += ':';
            if (http_head_remove_headers(head, name.c_str(), nullptr) > 0) {
                name.pop_back();
                HLOG(4, KSLOG_DEBUG, TOKEN_REMOVED, 1, KSMRES_STRING, name.c_str());
            }
        }
    }
    http_head_remove_headers(head, header_name, nullptr);
    HLOG(4, KSLOG_DEBUG, CONNECTION_REMOVED, 0);
    static const char keep_alive_line[] = "Connection: keep-alive\r\n";
    static const char close_line[] = "Connection: close\r\n";
    if (keep_alive)
        add_line(head, keep_alive_line, sizeof keep_alive_line - 1);
    if (close)
        add_line(head, close_line, sizeof close_line - 1);
}

int http_request_rewrite(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpHead *head = ex->request_head;
    if (head->text == nullptr || ex->request_line == nullptr)
        return -1;

    /* A held chunked body goes out by its length; one relayed with the tunnel verdict
     * keeps its own framing. */
    if (session->client.decoder->framing == TRANSFER_CHUNKED &&
        session->policy.access != HTTP_ACCESS_TUNNEL) {
        if (http_head_remove_headers(head, "Transfer-Encoding:", nullptr) > 0)
            HLOG(4, KSLOG_DEBUG, TE_REMOVED, 0);
        unsigned long long size = body_bytes(ex->request_body);
        char line[48];
        int n = snprintf(line, sizeof line, "Content-Length: %llu\r\n", size);
        if (add_line(head, line, static_cast<size_t>(n)) == 0)
            HLOG(4, KSLOG_DEBUG, CL_ADDED, 1, KSMRES_ULONG, (unsigned long)size);
        else
            HLOG(4, KSLOG_INFO, CL_ADD_FAILED, 0);
    }

    if (session->network_mode == 1) {
        char *user = config_text_dup(CONFIG_HTTP_PROXY_USERNAME);
        char *password = config_text_dup(CONFIG_HTTP_PROXY_PASSWORD);
        int rc = 0;
        if (user != nullptr && password != nullptr &&
            http_header_find(ex->request_line, "Proxy-Authorization:") == nullptr) {
            char *line = http_forward_proxy_auth_line(user, password);
            if (line == nullptr || http_head_add_header(head, line, strlen(line)) < 0) {
                HLOG(4, KSLOG_DEBUG, AUTH_ADD_FAILED, 0);
                rc = -1;
            } else {
                HLOG(4, KSLOG_DEBUG, AUTH_ADDED, 0);
            }
            if (line != nullptr) {
                volatile char *p = line;
                for (size_t i = 0; line[i] != '\0'; i++)
                    p[i] = '\0';
            }
            free(line);
        }
        if (password != nullptr) {
            volatile char *p = password;
            for (size_t i = 0; password[i] != '\0'; i++)
                p[i] = '\0';
        }
        free(user);
        free(password);
        if (rc != 0 || rewrite_request_line(session) != 0)
            return -1;
    } else {
        if (rewrite_request_line(session) != 0)
            return -1;
        /* Credentials meant for this proxy are not handed to the origin server. */
        if (http_head_remove_headers(head, "Proxy-Authorization:", nullptr) > 0)
            HLOG(4, KSLOG_DEBUG, CLIENT_AUTH_REMOVED, 0);
    }

    int has_connection = http_header_find(ex->request_line, "Connection:") != nullptr;
    if (has_connection)
        http_request_connection_tokens(session, "Connection:");
    if (http_header_find(ex->request_line, "Proxy-Connection:") != nullptr) {
        if (has_connection)
            http_head_remove_headers(head, "Proxy-Connection:", nullptr);
        else
            http_request_connection_tokens(session, "Proxy-Connection:");
    }
    if (relay_chunked_as_http11(session) != 0)
        return -1;
    if (config_get_number(CONFIG_REMOVE_X_FORWARDED_FOR_HEADER, session->policy.view) != 0)
        http_head_remove_headers(head, "X-Forwarded-For:", nullptr);
    if (config_get_number(CONFIG_ADD_X_FORWARDED_FOR_HEADER, session->policy.view) != 0)
        add_forwarded_for(session);
    return 0;
}

int sendRequest(HttpSession *session)
{
    HttpExchange *ex = session->exchange;
    HttpHead *head = ex->request_head;
    BodyStore *store = ex->request_body;
    Connection *conn = session->origin.endpoint->connection;

    int rc = conn_send_head_body(conn, head, store, store->size);
    if (session->debug_mode > 0)
        util_debug_trace("sendRequest.sendHead (result %d):\n", rc);
    if (session->debug_mode > 1)
        http_forward_dump_head(head);
    if (rc < 0) {
        HLOG(4, KSLOG_ERROR, HEAD_SEND_FAILED, 0);
        return -1;
    }
    uint64_t before = body_bytes(store);
    before = before > store->read_offset ? before - store->read_offset : 0;
    uint64_t sent = conn_send_body(conn, store, store->size);
    if (session->debug_mode > 0)
        util_debug_trace("sendRequest.sendBody (result %llu):\n", (unsigned long long)sent);
    if (session->debug_mode > 1)
        body_store_dump(store);
    if (sent == UINT64_MAX || (sent != before && sent != 0)) {
        HLOG(4, KSLOG_ERROR, BODY_SEND_FAILED, 0);
        return -1;
    }
    http_session_keep_for_resend(session, head->text, head->text_len);
    return 0;
}

int http_request_forward(HttpSession *session)
{
    HLOG(4, KSLOG_DEBUG, PROCESSING_REQUEST, 0);
    if (http_request_rewrite(session) != 0) {
        HLOG(4, KSLOG_ERROR, PROCESS_FAILED, 0);
        http_session_set_status(session, 500, TEXT_PROCESS_FAILED);
        return -1;
    }
    HLOG(4, KSLOG_DEBUG, SENDING_REQUEST, 0);
    if (sendRequest(session) != 0) {
        HLOG(4, KSLOG_ERROR, SEND_FAILED, 0);
        return -1;
    }
    return 0;
}
