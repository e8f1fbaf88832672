/* The HTTP proxy session: the per-connection session object, its thread entry, reset and the connect step. */
#include "daemon/http/http_session.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include "daemon/net/accept.h"
#include "daemon/net/conn.h"
#include "daemon/net/session_frame.h"
#include "daemon/net/workers.h"
#include "daemon/core/control.h"
#include "daemon/core/allow_lists.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/http/http_forward.h"
#include "daemon/http/http_messages.h"
#include "daemon/http/http_page.h"
#include "daemon/http/http_request.h"
#include "daemon/http/http_response.h"
#include "daemon/http/http_trickle.h"
#include "daemon/http/tunnel.h"
#include "daemon/net/sock.h"
#include "scanner/scan_context.h"
#include "scanner/scan_job.h"
#include "support/kspl_stats.h"

namespace {

/* Poll period of a session; time-outs are counted in idle polls of this length. */
const int POLL_MS = 1000;

/* Status texts of the connect step. */
const char TEXT_ACL_DENIED[] = "Access denied by access control list.";
const char TEXT_TIMEOUT[] = "Timeout while waiting for response.";
const char TEXT_CONNECT_FAILED[] = "Connection failed.";

/* How long a poll that found the kept origin connection quiet stands for the connect
 * step's own check of it. */
const long long ORIGIN_QUIET_FRESH_NS = 1000000;

/* How long after its last request arrived a client is taken as still there without a
 * look at its socket before a body is scanned: the watch of a scan asks again once the
 * scan has taken as long. */
const long long CLIENT_HEARD_FRESH_NS = SCAN_LATE_WATCH_MS * 1000000LL;

/* Seconds of a clock that no change of the system time moves. */
long monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

/* The same clock in nanoseconds. */
long long monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Notes when the head being received got its first byte, so that the whole head is
 * bounded by ClientTimeout however slowly its bytes trickle in. */
void track_head_start(HttpSession *session)
{
    const HttpHead *head = session->exchange->request_head;
    if (head->complete || (head->text_len == 0 && head->leading_len == 0))
        session->client.head_started = 0;
    else if (session->client.head_started == 0)
        session->client.head_started = monotonic_seconds();
}

/* 1 at most once a second: when the client of a held response is to be checked. */
int watch_due(long *last_watch)
{
    long now = monotonic_seconds();
    if (now == *last_watch)
        return 0;
    *last_watch = now;
    return 1;
}

int parent_connect_awaited(const HttpSession *session);

/* 1 when the client whose answer is awaited has gone (checked at most once a second):
 * the server connection is then closed, since nothing held for it is worth receiving.
 * The parent proxy's answer to a CONNECT is awaited alike. */
int answer_abandoned(HttpSession *session, long *last_watch)
{
    int awaited = (session->client.awaiting_response && session->tunnel_flags == 0) ||
                  parent_connect_awaited(session);
    if (!awaited || !watch_due(last_watch) || !http_session_client_gone(session))
        return 0;
    HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
    http_session_close_origin(session);
    return 1;
}

/* 1 when a head under way has had ClientTimeout seconds since its first byte. */
int head_overdue(const HttpSession *session, int client_timeout)
{
    return client_timeout > 0 && session->client.head_started != 0 &&
           monotonic_seconds() - session->client.head_started >= client_timeout;
}

/* Removes what would let a client fetch a scanned object in pieces that each pass the
 * scan: Range, its older name Request-Range (which servers still honour) and If-Range
 * from the request, Accept-Ranges from the response. */
void strip_range_fields(HttpSession *session, int phase)
{
    HttpExchange *ex = session->exchange;
    if (phase == HTTP_ACL_REQUEST) {
        static const char *const request_fields[] = {"Range:", "Request-Range:", "If-Range:",
                                                     nullptr};
        if (http_head_remove_header_list(ex->request_head, request_fields) > 0)
            HLOG(4, KSLOG_DEBUG, RANGE_REMOVED, 0);
    } else {
        static const char *const response_fields[] = {"Accept-Ranges:", nullptr};
        if (http_head_remove_header_list(ex->response_head, response_fields) > 0)
            HLOG(4, KSLOG_DEBUG, ACCEPT_RANGES_REMOVED, 0);
    }
}

int endpoint_fd(const Endpoint *ep)
{
    Socket *s = endpoint_socket(ep);
    return s != nullptr ? s->fd : -1;
}

/* Equal texts, both NULL counting as equal; hosts compare without regard to case. */
int same_text(const char *a, const char *b, int nocase)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return nocase ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

/* 1 when the kept origin connection may carry the next request: nothing waits unread
 * on it. Bytes an idle server sent (an answer to no request) would be read as the next
 * request's answer, and a closed connection would take the request unanswered: such a
 * connection is not used again (logged). The poll that woke this turn answers that when
 * it watched the connection just now; bytes later than that were sent after the client's
 * next request had already arrived, as late as any answer to it. */
int origin_still_open(HttpSession *session)
{
    int fd = endpoint_fd(session->origin.endpoint);
    long long quiet = session->origin.quiet_ns;
    session->origin.quiet_ns = 0;
    if (fd < 0)
        return 0;
    /* What a wait received already is no longer in the descriptor. */
    const int ahead = sock_received_ahead(endpoint_socket(session->origin.endpoint));
    if (ahead == 0 && quiet != 0 && monotonic_ns() - quiet < ORIGIN_QUIET_FRESH_NS)
        return 1;
    char c;
    ssize_t n = ahead == 1 ? 1 : ahead == 2 ? 0 : recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 1;
    if (n > 0)
        HLOG(3, KSLOG_INFO, EXCESS, 0);
    else
        HLOG(3, KSLOG_DEBUG, SERVER_CLOSED, 0);
    return 0;
}

/* A time-out option as the bound of one wait in milliseconds (0: the socket layer's
 * own limit). */
int wait_bound_ms(int seconds)
{
    return seconds > 0 ? seconds * 1000 : SOCK_WAIT_LIMIT_MS;
}

/* The forwarding-loop check after connecting: 1 when the origin connection leads back
 * to the listener the client came in on. The client connection's own address is read
 * once per connection, and the origin's peer is the address just connected to. */
int forwarding_loop(HttpSession *session, int port, char *addr_text, size_t addr_size)
{
    uint32_t client_local = 0;
    int client_port = 0;
    errno = 0;
    if (sock_local_address(endpoint_socket(session->client.endpoint), &client_local,
                           &client_port) != 0) {
        int e = errno != 0 ? errno : EAFNOSUPPORT;
        HLOG(3, KSLOG_WARNING, NO_SERVER_NAME, 2, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
        return 0;
    }
    const Socket *origin = endpoint_socket(session->origin.endpoint);
    struct in_addr origin_peer;
    origin_peer.s_addr = origin->address;
    inet_ntop(AF_INET, &origin_peer, addr_text, (socklen_t)addr_size);
    if (client_port != port)
        return 0;
    if (origin_peer.s_addr == client_local)
        return 1;
    /* A connection to one of the machine's own addresses on the listening port also
     * comes back here, whichever address the client used. */
    struct sockaddr_in origin_local;
    socklen_t len = sizeof origin_local;
    return getsockname(origin->fd, (struct sockaddr *)&origin_local, &len) == 0 &&
           origin_local.sin_addr.s_addr == origin_peer.s_addr;
}

/* Sets a socket's I/O bound, which also bounds its sends. */
void bound_socket(Endpoint *ep, int seconds)
{
    Socket *s = endpoint_socket(ep);
    if (s != nullptr)
        sock_set_timeout(s, wait_bound_ms(seconds));
}

int request_is_connect(const HttpSession *session)
{
    const HttpStartLine *line = session->exchange->request_line;
    return line != nullptr && line->method != nullptr && strcasecmp(line->method, "CONNECT") == 0;
}

/* Keeps the socket set in line with the session's Endpoints for the next poll: the
 * client (unless a forwarded request's answer is outstanding: its further bytes stay
 * in the kernel until then), the origin and the FTP data connection while connected
 * (and not left unread for a HEAD).
 * 0, or -1 when a socket could not be added (logged). */
int update_socket_set(SocketSet *set, HttpSession *session)
{
    sockset_clear(set);
    /* The client's bytes behind a CONNECT stay unread until the parent proxy opened the
     * tunnel. */
    int read_client = (!session->client.awaiting_response ||
                       (session->tunnel_flags & HTTP_TUNNEL_CLIENT) != 0) &&
                      !(session->tunnel_flags & HTTP_TUNNEL_CLIENT_ENDED) &&
                      !parent_connect_awaited(session);
    /* A tunnel peer that ended its stream has nothing more to read. */
    int read_origin = session->origin.connected &&
                      !(session->tunnel_flags & HTTP_TUNNEL_ORIGIN_ENDED);
    struct Item {
        Endpoint *ep;
        int want;
        int which;
    } items[3] = {{session->client.endpoint, read_client, 0},
                  {session->origin.endpoint, read_origin, 1},
                  {session->ftp.data, ftpclient_reads_data(&session->ftp), 2}};
    for (const Item &it : items) {
        Socket *s = endpoint_socket(it.ep);
        if (!it.want || s == nullptr || s->fd < 0 || !it.ep->connected)
            continue;
        /* The client and the origin (or parent proxy, or FTP control connection) are read
         * only through the connection layer: a wait on one of them alone may receive. */
        s->wait_receives = it.which != 2;
        if (sockset_add(set, s) != 0) {
            int e = errno;
            if (it.which == 0)
                HLOG(2, KSLOG_ERROR, ADD_CLIENT_FAILED, 3, KSMRES_INT, s->fd, KSMRES_INT, e,
                     KSMRES_STRING, util_strerror(e));
            else if (it.which == 1)
                HLOG(2, KSLOG_ERROR, ADD_ORIGIN_FAILED, 3, KSMRES_INT, s->fd, KSMRES_INT, e,
                     KSMRES_STRING, util_strerror(e));
            else
                HLOG(2, KSLOG_ERROR, ADD_FTP_FAILED, 3, KSMRES_INT, s->fd, KSMRES_INT, e,
                     KSMRES_STRING, util_strerror(e));
            return -1;
        }
    }
    return 0;
}

/* Sends the error page for the session's status after a failed request, unless the
 * client already received part of a response or is gone. A CONNECT sent to the parent
 * proxy has opened no tunnel before the parent's answer switched it: its client still
 * waits for an answer, as for any request. */
void send_error_page(HttpSession *session)
{
    int tunnel_open = session->tunnel_flags != 0 &&
                      !(session->network_mode == 1 && request_is_connect(session) &&
                        !(session->tunnel_flags & HTTP_TUNNEL_ORIGIN));
    if (session->progress.trickled_bytes != 0 || session->exchange->response_head->sent != 0 ||
        tunnel_open || !session->client.endpoint->connected)
        return;
    if (session->status == 0)
        session->status = 500;
    HLOG(4, KSLOG_DEBUG, SENDING_ERROR, 0);
    int rc;
    if (session->policy.category_blocked) {
        session->status = 403;
        char *matched = urlfilter_matched_categories(session->policy.url_filter);
        char *matched_li = urlfilter_matched_categories_li(session->policy.url_filter);
        rc = http_send_category_block_page(session, matched, matched_li);
        free(matched);
        free(matched_li);
    } else {
        rc = http_send_error_page(session);
    }
    if (rc == 0)
        rc = sendBack(session);
    if (rc == 0)
        HLOG(4, KSLOG_DEBUG, ERROR_SENT, 1, KSMRES_INT, session->status);
    else
        HLOG(4, KSLOG_ERROR, ERROR_SEND_FAILED, 0);
}

} // namespace

const char *http_session_client_address(const HttpSession *session)
{
    Socket *s = session != nullptr ? endpoint_socket(session->client.endpoint) : nullptr;
    return s != nullptr ? s->address_text : "";
}

HttpSession *http_session_alloc(Endpoint *client, Endpoint *origin, Endpoint *ftp_data,
                                PolicyView *policy, ScanContext *scan)
{
    if (origin == nullptr || policy == nullptr || scan == nullptr)
        return nullptr;
    HttpSession *s = static_cast<HttpSession *>(calloc(1, sizeof(HttpSession)));
    if (s == nullptr)
        return nullptr;
    s->network_mode = (int)config_get_number(CONFIG_NETWORK_CONFIGURATION, nullptr);
    s->policy.access = HTTP_ACCESS_ALLOW;
    s->origin.connected = origin->connected;
    s->exchange = http_exchange_new();
    if (s->exchange == nullptr) {
        HLOG(5, KSLOG_ERROR, NO_HTTP_OBJECT, 0);
        free(s);
        return nullptr;
    }
    s->client.decoder = transfer_decoder_new();
    if (s->client.decoder == nullptr) {
        HLOG(5, KSLOG_ERROR, NO_REQUEST_EOT, 0);
        http_exchange_free(s->exchange);
        free(s);
        return nullptr;
    }
    s->origin.decoder = transfer_decoder_new();
    if (s->origin.decoder == nullptr) {
        HLOG(5, KSLOG_ERROR, NO_EOT, 0);
        transfer_decoder_free(s->client.decoder);
        http_exchange_free(s->exchange);
        free(s);
        return nullptr;
    }
    s->client.endpoint = client;
    s->origin.endpoint = origin;
    s->ftp.data = ftp_data;
    s->policy.view = policy;
    s->scan = scan;
    s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
    s->progress.hold_time_after_get =
        (int)config_get_number(CONFIG_PROGRESS_HOLD_TIME_AFTER_GET_FILE, nullptr);
    s->debug_mode = (int)config_get_number(CONFIG_DEBUG_MODE, nullptr);
    return s;
}

/* Frees the client Endpoint of a session that could not be made; the accepted socket
 * under it stays the caller's. */
static void client_endpoint_free(Endpoint *client)
{
    client->connection->socket = nullptr;
    endpoint_free(client);
}

HttpSession *http_session_new(Socket *accepted)
{
    Endpoint *client = endpoint_new(accepted);
    if (client == nullptr) {
        HLOG(5, KSLOG_ERROR, NO_SERVER_OBJECT, 0);
        return nullptr;
    }
    Endpoint *origin = endpoint_new_outgoing();
    if (origin == nullptr) {
        HLOG(5, KSLOG_ERROR, NO_CLIENT_OBJECT, 0);
        client_endpoint_free(client);
        return nullptr;
    }
    PolicyView *policy = policy_view_new();
    ScanContext *scan = policy != nullptr ? scan_context_new() : nullptr;
    if (scan == nullptr) {
        HLOG(5, KSLOG_ERROR, NO_MORVEX_OBJECT, 0);
        policy_view_free(policy);
        endpoint_free(origin);
        client_endpoint_free(client);
        return nullptr;
    }
    HttpSession *s = http_session_alloc(client, origin, nullptr, policy, scan);
    if (s == nullptr) {
        scan_context_free(scan);
        policy_view_free(policy);
        endpoint_free(origin);
        client_endpoint_free(client);
    }
    return s;
}

void http_session_free(HttpSession *session)
{
    if (session == nullptr)
        return;
    progress_session_release(&session->progress);
    verdict_held_release(&session->record, 0);
    free(session->status_text);
    free(session->partial_range);
    free(session->object_name.text);
    free(session->user_agent.text);
    free(session->forwarded_for.text);
    transfer_decoder_free(session->client.decoder);
    transfer_decoder_free(session->origin.decoder);
    ftpclient_release(&session->ftp);
    endpoint_free(session->ftp.data);
    http_exchange_free(session->exchange);
    url_free(session->url);
    url_free(session->previous_url);
    endpoint_free(session->origin.endpoint);
    free(session->origin.resend);
    endpoint_free(session->client.endpoint);
    scan_context_free(session->scan);
    url_filter_release(&session->policy);
    policy_view_free(session->policy.view);
    free(session->client.pending);
    free(session->client.tunnel_data);
    free(session);
}

int http_session_reset(HttpSession *session)
{
    if (session == nullptr)
        return 0;
    HttpExchange *ex = session->exchange;
    free(session->partial_range);
    session->partial_range = nullptr;
    kept_text_return(&session->forwarded_for, &ex->forwarded_for);
    kept_text_return(&session->user_agent, &ex->user_agent);
    session->ftp.body = 0;
    session->client.chunk_left = 0;
    session->origin.response_expected = 0;
    session->progress.trickled_bytes = 0;
    session->progress.trickle_pending = 0;
    session->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
    url_filter_release(&session->policy);
    session->policy.category_blocked = 0;
    if (http_session_is_continue(session))
        return 0; /* the final response of the same request follows */
    policy_view_clear(session->policy.view);
    session->policy.acl_state = 0;
    session->client.awaiting_response = 0;
    return 0;
}

int http_session_set_status(HttpSession *session, int code, const char *text)
{
    if (session == nullptr)
        return 0;
    session->status = code;
    free(session->status_text);
    session->status_text = text != nullptr ? strdup(text) : nullptr;
    return 0;
}

int http_session_close_origin(HttpSession *session)
{
    if (session == nullptr || !session->origin.connected)
        return 1;
    endpoint_close(session->origin.endpoint);
    session->tunnel_flags = 0;
    session->origin.connected = 0;
    return 0;
}

void http_session_keep_for_resend(HttpSession *session, const char *head, size_t len)
{
    HttpOriginSide *o = &session->origin;
    o->resend_len = 0;
    if (!o->reused || len == 0 || session->exchange->request_body->size != 0 ||
        http_header_find(session->exchange->request_line, "Transfer-Encoding:") != nullptr)
        return;
    /* Methods as the server compares them: exactly. */
    const HttpStartLine *line = session->exchange->request_line;
    const char *method = line != nullptr && line->method != nullptr ? line->method : "";
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 &&
        strcmp(method, "OPTIONS") != 0)
        return;
    if (len > o->resend_size) {
        char *grown = static_cast<char *>(realloc(o->resend, len));
        if (grown == nullptr)
            return;
        o->resend = grown;
        o->resend_size = len;
    }
    memcpy(o->resend, head, len);
    o->resend_len = len;
}

int http_session_resend_request(HttpSession *session)
{
    HttpOriginSide *o = &session->origin;
    const size_t len = o->resend_len;
    o->resend_len = 0;
    o->reused = 0;
    Socket *sock = endpoint_socket(o->endpoint);
    if (len == 0 || sock == nullptr)
        return -1;
    /* The address itself, not the name again: the same server is asked. */
    char addr[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = sock->address;
    const int port = sock->port;
    if (inet_ntop(AF_INET, &a, addr, sizeof addr) == nullptr)
        return -1;
    http_session_close_origin(session);
    HLOG(3, KSLOG_DEBUG, CONNECTING, 2, KSMRES_STRING, addr, KSMRES_INT, port);
    if (endpoint_connect(o->endpoint, addr, port) != 0) {
        http_session_close_origin(session);
        return -1;
    }
    o->connected = 1;
    HLOG(2, KSLOG_DEBUG, CONNECTED, 2, KSMRES_STRING, addr, KSMRES_INT, port);
    if (sock_send(endpoint_socket(o->endpoint), o->resend, static_cast<int>(len)) !=
        static_cast<int>(len)) {
        http_session_close_origin(session);
        return -1;
    }
    return 0;
}

int http_session_is_continue(const HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return 0;
    /* A relayed request (the tunnel verdict) waits for its final answer as a scanned one
     * does: an interim answer taken for it would end the request, and the final answer
     * that follows would be dropped as bytes nobody asked for. */
    if (session->policy.access == HTTP_ACCESS_DENY)
        return 0;
    const HttpStartLine *line = session->exchange->response_line;
    return line != nullptr && line->status >= 100 && line->status < 200 && line->status != 101;
}

namespace {

/* Reads the decimal digits at *p (at least one) into *n, capped so as not to overflow;
 * false when *p is no digit. */
bool read_number(const char **p, int *n)
{
    if (!isdigit(static_cast<unsigned char>(**p)))
        return false;
    int v = 0;
    for (; isdigit(static_cast<unsigned char>(**p)); (*p)++)
        v = v < 100000 ? v * 10 + (**p - '0') : v;
    *n = v;
    return true;
}

} // namespace

const char *http_session_request_method(const HttpSession *session)
{
    const HttpStartLine *line = session->exchange != nullptr ? session->exchange->request_line
                                                             : nullptr;
    return line != nullptr && line->method != nullptr ? line->method : "";
}

int http_session_client_http11(const HttpSession *session)
{
    const HttpStartLine *line = session != nullptr && session->exchange != nullptr
                                    ? session->exchange->request_line
                                    : nullptr;
    /* "HTTP/" major "." minor; asked several times per request, so read by hand. */
    const char *p = line != nullptr ? line->version : nullptr;
    int major = 0;
    int minor = 0;
    if (p == nullptr || strncmp(p, "HTTP/", 5) != 0)
        return 0;
    p += 5;
    if (!read_number(&p, &major) || *p++ != '.' || !read_number(&p, &minor))
        return 0;
    return major > 1 || (major == 1 && minor >= 1);
}

int http_session_client_gone_lately(HttpSession *session)
{
    if (session == nullptr)
        return 0;
    long long heard = session->client.heard_ns;
    if (!session->client.gone && heard != 0 && monotonic_ns() - heard < CLIENT_HEARD_FRESH_NS)
        return 0;
    return http_session_client_gone(session);
}

int http_session_client_reached(const HttpSession *session)
{
    const Endpoint *ep = session != nullptr ? session->client.endpoint : nullptr;
    const Connection *c = ep != nullptr ? ep->connection : nullptr;
    return c != nullptr && c->socket != nullptr && !c->socket->send_gone;
}

int http_session_client_gone(HttpSession *session)
{
    if (session == nullptr)
        return 0;
    if (session->client.gone)
        return 1;
    int gone = sock_peer_gone(endpoint_socket(session->client.endpoint));
    if (gone)
        session->client.gone = 1;
    return gone;
}

/* The session's connect step: keeps a usable connection to the same server or connects
 * anew, applying the port 25 rule, AllowDestinationPorts and the forwarding loop check.
 * Returns 0 connected or kept, 1 refused (status set), -2 the server could not be reached
 * (status 503 set), -1 failure. Blocks while connecting (bounded). */
static int connect_origin(HttpSession *session)
{
    session->origin.response_expected = 1;
    session->origin.interim_response = 0;
    session->origin.reused = 0;
    session->origin.resend_len = 0;
    const UrlRecord *url = session->url;
    if (url == nullptr)
        return -1;

    /* Where to connect, and whether the kept connection leads there already. */
    int parent = session->network_mode == 1;
    /* The parent's name is a copy of the option's (freed below); the URL's host is used
     * where it is. */
    char *parent_host = nullptr;
    const char *host = nullptr;
    int port = 0;
    if (parent) {
        parent_host = config_text_dup(CONFIG_HTTP_PROXY_SERVER);
        host = parent_host;
        port = (int)config_get_number(CONFIG_HTTP_PROXY_PORT, nullptr);
    } else {
        host = url->host;
        port = url->port;
    }
    int same = 0;
    const UrlRecord *prev = session->previous_url;
    if (session->origin.connected && prev != nullptr) {
        if (parent)
            same = same_text(prev->scheme, url->scheme, 1);
        else
            same = same_text(prev->scheme, url->scheme, 1) && same_text(prev->host, url->host, 1) &&
                   same_text(prev->user, url->user, 0) &&
                   same_text(prev->password, url->password, 0) && prev->port == url->port;
    }
    url_free(session->previous_url);
    session->previous_url = nullptr;
    const char *shown_host = host != nullptr ? host : "";

    /* The port rules go first: a connection kept from before a reload that tightened them
     * carries no request they now refuse. */
    if (url->port == 25 && !parent &&
        config_get_number(CONFIG_ALLOW_SMTP_CONNECT, nullptr) == 0) {
        HLOG(2, KSLOG_WARNING, SMTP_REFUSED, 2, KSMRES_STRING, shown_host, KSMRES_INT, port);
        http_session_set_status(session, 403, nullptr);
        free(parent_host);
        return 1;
    }
    int tunnel_exempt = request_is_connect(session) && (url->port == 443 || url->port == 563) &&
                        config_get_number(CONFIG_ALLOW_HTTPS_TUNNEL, nullptr) != 0;
    if (!tunnel_exempt && allow_destination_port_denied(url->port)) {
        HLOG(3, KSLOG_INFO, PORT_DENIED, 1, KSMRES_INT, url->port);
        http_session_set_status(session, 403, TEXT_ACL_DENIED);
        free(parent_host);
        return 1;
    }

    if (same && session->origin.endpoint->connected && !request_is_connect(session) &&
        session->policy.access != HTTP_ACCESS_TUNNEL && session->tunnel_flags == 0 &&
        origin_still_open(session)) {
        HLOG(3, KSLOG_DEBUG, ALREADY_CONNECTED, 2, KSMRES_STRING, shown_host, KSMRES_INT, port);
        session->origin.reused = 1;
        free(parent_host);
        return 0;
    }

    if (session->origin.endpoint->connected || session->origin.connected) {
        endpoint_close(session->origin.endpoint);
        session->origin.connected = 0;
        session->tunnel_flags = 0;
    }
    HLOG(3, KSLOG_DEBUG, CONNECTING, 2, KSMRES_STRING, shown_host, KSMRES_INT, port);
    bound_socket(session->origin.endpoint, (int)config_get_number(CONFIG_SERVER_TIMEOUT, nullptr));
    int rc = endpoint_connect(session->origin.endpoint, host, port);
    if (rc == 0) {
        HLOG(2, KSLOG_DEBUG, CONNECTED, 2, KSMRES_STRING, shown_host, KSMRES_INT, port);
        char addr[INET_ADDRSTRLEN] = "";
        if (forwarding_loop(session, port, addr, sizeof addr)) {
            HLOG(2, KSLOG_WARNING, LOOP, 2, KSMRES_STRING, addr, KSMRES_INT, port);
            endpoint_close(session->origin.endpoint);
            http_session_set_status(session, 404, nullptr);
            free(parent_host);
            return 1;
        }
        session->origin.connected = 1;
        session->ftp.request =
            !parent && url->scheme != nullptr && strcasecmp(url->scheme, "ftp") == 0;
        free(parent_host);
        return 0;
    }
    if (rc == 1 || rc == SOCK_GONE) {
        HLOG(3, KSLOG_INFO, COULD_NOT_CONNECT, 2, KSMRES_STRING, shown_host, KSMRES_INT, port);
        /* The whole host name, however long: a name cut short would be another one. */
        const std::string where = std::string(shown_host) + ":" + std::to_string(port);
        const std::string text = rc == 1
                                     ? "Unable to connect to " + where + " (DNS lookup failed)."
                                     : "Could not connect to " + where + ".";
        http_session_set_status(session, 503, text.c_str());
        free(parent_host);
        return rc == 1 ? 1 : -2;
    }
    HLOG(3, KSLOG_ERROR, CONNECT_FAILED, 2, KSMRES_STRING, shown_host, KSMRES_INT, port);
    free(parent_host);
    return -1;
}

namespace {

/* The phases of the session loop. Each turn starts at WATCH; the turn's handlers pass
 * it on until it comes back to WATCH, or to DONE when the session ends. */
enum SessionState {
    SESSION_WATCH,        /* refresh the socket set; end on stop, overdue head, aborted download */
    SESSION_WAIT,         /* wait for a readable socket, or take pending client bytes */
    SESSION_IDLE,         /* a poll period passed without data: time-outs, abandoned answers */
    SESSION_CLIENT_TURN,  /* the request side reads and checks what the client sent */
    SESSION_CONNECT,      /* a complete, passed request: reach its server */
    SESSION_FORWARD,      /* send it on (HTTP) or hand it to the FTP client (ftp://) */
    SESSION_TUNNEL,       /* start the tunnel of a CONNECT or a tunnelled request */
    SESSION_ANSWER,       /* send the response the request side made ready */
    SESSION_CLIENT_DONE,  /* the end of the client's turn */
    SESSION_ORIGIN_TURN,  /* the response side handles what the origin (or FTP data) sent */
    SESSION_DONE
};

/* What the phases of one session's loop share. */
struct SessionLoop {
    HttpSession *session;
    SocketSet *set;
    ThreadSlot *slot;
    int debug;
    int client_timeout;
    int server_timeout;
    int idle;          /* poll periods without data since the last progress */
    int drained;       /* idle polls in a row that ended with the client holding all sent */
    long long sent_ns; /* when the request whose answer is awaited went out */
    long last_watch;   /* when the client of a held answer was last checked */
    int have_pending;  /* this turn serves client bytes kept from an earlier read */
    int was_awaiting;  /* an answer was awaited when the client's turn began */
    long long woke_ns; /* when the last poll returned with a ready socket */
    int step;          /* result of the client's turn, as manageServer's */
    int result;        /* the session's end: 0 orderly, below 0 after an error */
};

SessionState session_done(SessionLoop *loop, int result)
{
    loop->result = result;
    return SESSION_DONE;
}

/* 1 while a CONNECT sent to the parent proxy waits for the parent's final answer: the
 * client side of the tunnel is open (its bytes go to the parent), the parent's side is
 * still read as HTTP and no final answer came yet (interim ones may have). */
int parent_connect_awaited(const HttpSession *session)
{
    return session->network_mode == 1 && session->origin.connected &&
           session->origin.response_expected &&
           (session->tunnel_flags & (HTTP_TUNNEL_CLIENT | HTTP_TUNNEL_ORIGIN)) ==
               HTTP_TUNNEL_CLIENT &&
           request_is_connect(session);
}

/* 1 when the session waits for the answer to what it sent upstream: a forwarded
 * request's, or the parent proxy's to a CONNECT. */
int answer_awaited(const HttpSession *session)
{
    return (session->client.awaiting_response && session->tunnel_flags == 0) ||
           parent_connect_awaited(session);
}

/* 1 when a forwarded request's (or a CONNECT's, sent to the parent proxy) final answer
 * head is not in ServerTimeout seconds after the request went out. Interim answers
 * (1xx) and head bytes trickled in make no progress towards it: an origin or parent
 * that sends either without end, each within the idle time-out, holds the session no
 * longer than one that stays silent. An FTP server's reply, however many lines it has,
 * is bounded alike from its first byte. */
int answer_head_overdue(const SessionLoop *loop)
{
    const HttpSession *session = loop->session;
    if (loop->server_timeout <= 0 || !answer_awaited(session))
        return 0;
    if (session->ftp.request != 0)
        return ftpclient_reply_overdue(&session->ftp, loop->server_timeout);
    return !session->exchange->response_head->complete &&
           monotonic_ns() - loop->sent_ns >= loop->server_timeout * 1000000000LL;
}

/* The awaited answer did not come within ServerTimeout: the 504 page, unless part of an
 * answer went out already. */
SessionState answer_timed_out(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    Socket *o = endpoint_socket(session->origin.endpoint);
    HLOG(3, KSLOG_DEBUG, SERVER_TIMEOUT, 1, KSMRES_STRING, o != nullptr ? o->address_text : "");
    http_session_set_status(session, 504, TEXT_TIMEOUT);
    if (session->progress.trickled_bytes == 0 && session->exchange->response_head->sent == 0 &&
        http_send_error_page(session) == 0)
        sendBack(session);
    return session_done(loop, 0);
}

/* 1 when, the answer of an ftp:// fetch gone out, the FTP server's reply to the QUIT
 * (all the control connection is still read for) is under way since ServerTimeout
 * seconds: its lines or bytes trickled in hold the session no longer. */
int ftp_logout_overdue(const SessionLoop *loop)
{
    const HttpSession *session = loop->session;
    return loop->server_timeout > 0 && session->ftp.request != 0 &&
           !session->client.awaiting_response && session->origin.connected &&
           ftpclient_reply_overdue(&session->ftp, loop->server_timeout);
}

SessionState session_watch(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    if (ftp_logout_overdue(loop)) {
        Socket *o = endpoint_socket(session->origin.endpoint);
        HLOG(3, KSLOG_DEBUG, SERVER_TIMEOUT, 1, KSMRES_STRING, o != nullptr ? o->address_text : "");
        http_session_close_origin(session);
    }
    if (update_socket_set(loop->set, session) != 0)
        return session_done(loop, -1);
    Socket *client_sock = endpoint_socket(session->client.endpoint);
    if (client_sock != nullptr && client_sock->send_gone) {
        /* A send found the client gone, or not reading for ClientTimeout seconds: the
         * session ends, and the requests it sent behind that answer are not served. */
        HLOG(3, KSLOG_DEBUG, CLIENT_CLOSED, 0);
        return session_done(loop, 0);
    }
    if (session_frame_stopping()) {
        HLOG(2, KSLOG_INFO, SIGNAL_END, 0);
        return session_done(loop, 0);
    }
    if (answer_head_overdue(loop))
        return answer_timed_out(loop);
    if (head_overdue(session, loop->client_timeout)) {
        HLOG(3, KSLOG_DEBUG, CLIENT_TIMEOUT, 1, KSMRES_STRING,
             http_session_client_address(session));
        return session_done(loop, 0);
    }
    if (session->progress.download != nullptr) {
        int st = progress_download_status(&session->progress);
        if (st == PROGRESS_ABORTED) {
            HLOG(3, KSLOG_DEBUG, DOWNLOAD_ABORTED, 0);
            return session_done(loop, 0);
        }
        if (st == PROGRESS_REFRESH_TIMEOUT) {
            HLOG(3, KSLOG_DEBUG, REFRESH_TIMEOUT, 0);
            return session_done(loop, 0);
        }
    }
    return SESSION_WAIT;
}

SessionState session_wait(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    loop->have_pending = session->client.pending_len > 0 && !session->client.awaiting_response &&
                         session->tunnel_flags == 0;
    /* A request that arrived behind the previous one is served without waiting. */
    if (loop->have_pending)
        return SESSION_CLIENT_TURN;
    /* No connection is left to wait on. */
    if (loop->set->count == 0)
        return session_done(loop, 0);
    if (loop->debug > 0)
        util_debug_trace("Watching...\n");
    int n = sockset_poll(loop->set, POLL_MS);
    if (n > 0) {
        loop->woke_ns = monotonic_ns();
        loop->drained = 0;
        return SESSION_CLIENT_TURN;
    }
    if (n == 0)
        return SESSION_IDLE;
    if (errno == EINTR)
        return SESSION_WATCH;
    int e = errno;
    HLOG(4, KSLOG_ERROR, POLL_FAILED, 2, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    return session_done(loop, -1);
}

SessionState session_idle(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    int awaited = answer_awaited(session);
    int timeout = session->client.awaiting_response || awaited ? loop->server_timeout
                                                               : loop->client_timeout;
    scan_context_idle(session->scan);
    if (answer_abandoned(session, &loop->last_watch))
        return session_done(loop, 0);
    /* Idle between two requests, the connection gives its worker up to a connection
     * that waits for one (the client opens another when it needs one). Idle counts from
     * when the client's side held the whole answer: an answer that went into the send
     * buffers may take the client seconds to take, and its next request would then
     * meet a closed connection. */
    const HttpHead *next = session->exchange->request_head;
    if (!session->client.awaiting_response && !awaited && session->tunnel_flags == 0 &&
        session->progress.download == nullptr && session->client.pending_len == 0 &&
        !next->complete && next->text_len == 0 && next->leading_len == 0 &&
        worker_pool_available()) {
        loop->drained = sock_unacknowledged(endpoint_socket(session->client.endpoint)) == 0
                            ? loop->drained + 1
                            : 0;
        if (loop->drained > 1 && worker_pool_wanted())
            return session_done(loop, 0);
    } else {
        loop->drained = 0;
    }
    if (timeout == 0 || ++loop->idle < timeout)
        return SESSION_WATCH;
    if (awaited)
        return answer_timed_out(loop);
    HLOG(3, KSLOG_DEBUG, CLIENT_TIMEOUT, 1, KSMRES_STRING, http_session_client_address(session));
    return session_done(loop, 0);
}

/* The client first, then the origin side, as the set holds them. */
SessionState session_client_turn(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    Socket *client_sock = endpoint_socket(session->client.endpoint);
    int client_ready = loop->have_pending || (client_sock != nullptr && client_sock->ready);
    if (client_sock != nullptr)
        client_sock->ready = 0;
    if (!client_ready)
        return SESSION_ORIGIN_TURN;
    /* A kept origin connection that the poll just watched and found quiet needs no
     * second look before it carries this request. */
    Socket *origin_sock = endpoint_socket(session->origin.endpoint);
    session->origin.quiet_ns = 0;
    if (!loop->have_pending && origin_sock != nullptr && !origin_sock->ready &&
        sockset_contains(loop->set, origin_sock))
        session->origin.quiet_ns = loop->woke_ns;
    session->client.heard_ns = loop->have_pending ? monotonic_ns() : loop->woke_ns;
    session->ready_socket = client_sock;
    session_frame_set_working(loop->slot, 1);
    loop->was_awaiting = session->client.awaiting_response;
    if (loop->debug > 0)
        util_debug_trace("manageServer...\n");
    loop->step = manageServer(session);
    switch (loop->step) {
    case HTTP_REQUEST_FORWARD:
    case HTTP_REQUEST_TUNNEL:
        return SESSION_CONNECT;
    case HTTP_REQUEST_ANSWER:
    case HTTP_REQUEST_NOTICE:
        return SESSION_ANSWER;
    default:
        return SESSION_CLIENT_DONE;
    }
}

SessionState session_connect(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    if (session->debug_mode > 0)
        util_debug_trace("Connecting %s %d...\n", url_host(session->url), url_port(session->url));
    int rc = connect_origin(session);
    if (rc == 1 || rc == -2) {
        loop->step = -2;
        return SESSION_CLIENT_DONE;
    }
    if (rc != 0) {
        http_session_set_status(session, 503, TEXT_CONNECT_FAILED);
        loop->step = -1;
        return SESSION_CLIENT_DONE;
    }
    if (session->debug_mode > 0)
        util_debug_trace("Connected\n");
    return loop->step == HTTP_REQUEST_TUNNEL ? SESSION_TUNNEL : SESSION_FORWARD;
}

SessionState session_forward(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    const UrlRecord *url = session->url;
    if (kspl_stats_enabled()) {
        char *text = url_to_string(url, URL_TEXT_USER);
        if (text != nullptr)
            kspl_stats_request(text);
        free(text);
    }
    const char *scheme = url->scheme != nullptr ? url->scheme : "";
    int rc;
    if (session->network_mode == 1 || strcasecmp(scheme, "http") == 0) {
        rc = http_request_forward(session);
    } else if (strcasecmp(scheme, "ftp") == 0) {
        rc = http_request_prepare_ftp(session);
    } else {
        HLOG(3, KSLOG_INFO, UNSUPPORTED_SCHEME, 1, KSMRES_STRING, scheme);
        http_session_set_status(session, 500, nullptr);
        rc = -1;
    }
    if (rc != 0) {
        loop->step = -1;
        return SESSION_CLIENT_DONE;
    }
    http_request_forwarded(session);
    loop->step = HTTP_REQUEST_MORE;
    return SESSION_CLIENT_DONE;
}

SessionState session_tunnel(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    int rc = http_tunnel_start(session, session->client.tunnel_data,
                               session->client.tunnel_data_len);
    if (rc < 0) {
        loop->step = rc;
        return SESSION_CLIENT_DONE;
    }
    http_request_tunnelled(session);
    if (parent_connect_awaited(session)) {
        /* The CONNECT went to the parent proxy: its answer is waited for from now on. */
        loop->idle = 0;
        loop->sent_ns = monotonic_ns();
    }
    loop->step = HTTP_REQUEST_MORE;
    return SESSION_CLIENT_DONE;
}

SessionState session_answer(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    loop->step = http_request_answered(session, loop->step, sendBack(session));
    return SESSION_CLIENT_DONE;
}

SessionState session_client_done(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    int rc = loop->step;
    if (loop->debug > 0)
        util_debug_trace("manageServer done (result: %d)\n", rc);
    session_frame_set_working(loop->slot, 0);
    track_head_start(session);
    if (rc <= 0) {
        if (loop->debug > 0)
            util_debug_trace(rc == 0 ? "looping = 0 (server eof)\n" : "looping = 0 (server error)\n");
        return session_done(loop, rc);
    }
    if (session->client.awaiting_response && !loop->was_awaiting) {
        /* The request went upstream: its answer is waited for from now on. */
        loop->idle = 0;
        loop->sent_ns = monotonic_ns();
        transfer_decoder_init(session->client.decoder, nullptr);
    }
    return SESSION_ORIGIN_TURN;
}

SessionState session_origin_turn(SessionLoop *loop)
{
    HttpSession *session = loop->session;
    /* Read after the client's turn: a reconnection there leaves a fresh socket whose
     * ready flag is clear. */
    Socket *origin_sock = endpoint_socket(session->origin.endpoint);
    Socket *ftp_sock = endpoint_socket(session->ftp.data);
    Socket *ready_origin = nullptr;
    if (origin_sock != nullptr && origin_sock->ready && session->origin.connected)
        ready_origin = origin_sock;
    else if (ftp_sock != nullptr && ftp_sock->ready)
        ready_origin = ftp_sock;
    if (origin_sock != nullptr)
        origin_sock->ready = 0;
    if (ftp_sock != nullptr)
        ftp_sock->ready = 0;
    if (ready_origin == nullptr)
        return SESSION_WATCH;
    if (answer_abandoned(session, &loop->last_watch))
        return session_done(loop, 0);
    /* Bytes that answer nothing (a server's once its answer went out) are no progress
     * of the session: they do not put off the end of the client's idle wait. */
    int answering = session->client.awaiting_response || session->tunnel_flags != 0;
    int connect_awaited = parent_connect_awaited(session);
    session->ready_socket = ready_origin;
    session_frame_set_working(loop->slot, 1);
    if (loop->debug > 0)
        util_debug_trace("manageClient...\n");
    int rc = manageClient(session, session->client.activity_time);
    if (loop->debug > 0)
        util_debug_trace("manageClient done (result: %d)\n", rc);
    session_frame_set_working(loop->slot, 0);
    if (rc <= 0) {
        if (loop->debug > 0)
            util_debug_trace(rc == 0 ? "looping = 0 (client eof)\n" : "looping = 0 (client error)\n");
        return session_done(loop, rc);
    }
    if (connect_awaited && !parent_connect_awaited(session)) {
        int settled = http_tunnel_parent_settled(session);
        if (settled != 0)
            return session_done(loop, settled < 0 ? -1 : 0);
    }
    if (answering)
        loop->idle = 0;
    return SESSION_WATCH;
}

} // namespace

int http_session_run(HttpSession *session, SocketSet *set, ThreadSlot *slot)
{
    SessionLoop loop = {};
    loop.session = session;
    loop.set = set;
    loop.slot = slot;
    loop.debug = (int)config_get_number(CONFIG_DEBUG_MODE, nullptr);
    loop.client_timeout = (int)config_get_number(CONFIG_CLIENT_TIMEOUT, nullptr);
    loop.server_timeout = (int)config_get_number(CONFIG_SERVER_TIMEOUT, nullptr);
    SessionState state = SESSION_WATCH;
    while (state != SESSION_DONE) {
        switch (state) {
        case SESSION_WATCH:
            state = session_watch(&loop);
            break;
        case SESSION_WAIT:
            state = session_wait(&loop);
            break;
        case SESSION_IDLE:
            state = session_idle(&loop);
            break;
        case SESSION_CLIENT_TURN:
            state = session_client_turn(&loop);
            break;
        case SESSION_CONNECT:
            state = session_connect(&loop);
            break;
        case SESSION_FORWARD:
            state = session_forward(&loop);
            break;
        case SESSION_TUNNEL:
            state = session_tunnel(&loop);
            break;
        case SESSION_ANSWER:
            state = session_answer(&loop);
            break;
        case SESSION_CLIENT_DONE:
            state = session_client_done(&loop);
            break;
        case SESSION_ORIGIN_TURN:
            state = session_origin_turn(&loop);
            break;
        case SESSION_DONE:
            break;
        }
    }
    /* The session ends in the middle of a body relayed with the tunnel verdict (the
     * client left, stalled or sent a malformed chunk): the origin connection ends with a
     * reset, so that the part it got never ends like a whole request (a chunked body cut
     * behind its last-chunk line, say). */
    if (session->origin.connected && http_request_body_unfinished(session)) {
        sock_abort_on_close(endpoint_socket(session->origin.endpoint));
        http_session_close_origin(session);
    }
    /* The session ends in the middle of a trickled response body (the origin stalled,
     * the daemon stops): the client's connection never ends as if the part it got were
     * the whole body. */
    if (session->progress.trickled_bytes != 0 && session->client.endpoint != nullptr &&
        session->client.endpoint->connected)
        http_trickle_cut_client(session);
    return loop.result;
}

namespace {

/* The request loop of a session thread: serves the client until the connection ends
 * (the frame's run callback; the frame bounds the client's waits by ClientTimeout). */
int serve_session(void *arg, const SessionFrame *frame)
{
    HttpSession *session = static_cast<HttpSession *>(arg);
    ThreadSlot *slot = frame->slot;
    SocketSet *set = frame->set;
    time_t last_activity = time(nullptr);
    session->client.activity_time = &last_activity;
    HLOG(4, KSLOG_DEBUG, SESSION_READY, 1, KSMRES_ULONG, frame->id);

    Socket *client_sock = endpoint_socket(session->client.endpoint);
    if (client_sock != nullptr && allow_client_address_denied(ntohl(client_sock->address))) {
        session->client.access = HTTP_ACCESS_DENY;
        session->policy.access = HTTP_ACCESS_DENY;
        HLOG(3, KSLOG_DEBUG, CLIENT_DENIED, 1, KSMRES_STRING,
             http_session_client_address(session));
    } else {
        session->policy.access = HTTP_ACCESS_ALLOW;
        HLOG(3, KSLOG_DEBUG, CLIENT_GRANTED, 1, KSMRES_STRING,
             http_session_client_address(session));
    }
    HLOG(3, KSLOG_DEBUG, PROCESSING, 0);
    int last = http_session_run(session, set, slot);

    if (last < 0 && !session_frame_stopping())
        send_error_page(session);
    session->client.activity_time = nullptr;
    return 0;
}

void *create_session(Socket *client)
{
    return http_session_new(client);
}

void free_session(void *session)
{
    http_session_free(static_cast<HttpSession *>(session));
}

/* The thread's start and end in the debug trace. */
void trace_thread(int ending, unsigned long id)
{
    if (config_get_number(CONFIG_DEBUG_MODE, nullptr) > 0)
        util_debug_trace(ending ? "DEL THREAD: %lu\n" : "NEW THREAD: %lu\n", id);
}

const SessionProtocol HTTP_FRAME = {
    HTTP_MSG_SESSION_INIT, HTTP_MSG_SESSION_INIT_FAILED, HTTP_MSG_NO_SOCKET_SET,
    HTTP_MSG_SESSION_END,  create_session,               serve_session,
    free_session,          trace_thread};

} // namespace

void *http_session_thread(void *arg)
{
    session_frame_run(static_cast<ThreadStart *>(arg), &HTTP_FRAME);
    return nullptr;
}

int http_session_acl_check(HttpSession *session, int phase)
{
    AclRequest request = {};
    request.url = session->url;
    request.client_address = http_session_client_address(session);
    request.request_line = session->exchange->request_line;
    request.response_line = phase == HTTP_ACL_REPLY ? session->exchange->response_line : nullptr;
    request.user_agent = session->exchange->user_agent;
    request.forwarded_for = session->exchange->forwarded_for;
    /* A host name fits the stack buffer (a DNS name has at most 253 bytes). */
    char host_buf[256];
    char *host_heap = nullptr;
    request.host = progress_access_host(session->url, endpoint_socket(session->client.endpoint),
                                        session->policy.view, host_buf, sizeof host_buf,
                                        &host_heap);
    int state = session->policy.acl_state;
    int rc = acl_check(&session->policy, phase, &request);
    free(host_heap);
    /* An interim answer ends no check: the reply rules still judge the final answer,
     * so that no 1xx sent first lets it pass unchecked. */
    if (rc == 0 && phase == HTTP_ACL_REPLY && http_session_is_continue(session))
        session->policy.acl_state = state;
    if (session->policy.access != HTTP_ACCESS_TUNNEL)
        strip_range_fields(session, phase);
    return rc;
}
