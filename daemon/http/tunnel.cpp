/* CONNECT tunnels and requests relayed with the tunnel verdict: opening, relaying client data and checking the TLS handshake. */
#include "daemon/http/tunnel.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "daemon/core/allow_lists.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/http/access_log.h"
#include "daemon/http/http_forward.h"
#include "daemon/http/http_request.h"
#include "daemon/http/tls_hello.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"

namespace {

enum {
    MSG_PARSING_URI = 13990,     /* parsing request URI portion of CONNECT request ... */
    MSG_URI_FAILED = 13991,      /* failed to parse request URI portion of CONNECT request */
    MSG_PORT_REFUSED = 13992,    /* CONNECT to port {1} is not allowed */
    MSG_ESTABLISHED = 13993,     /* tunnel connection between {1} and {2} established */
    MSG_SENDING_200 = 13994,     /* sending "200 Connection established" response ... */
    MSG_NO_CLIENT_HELLO = 13995, /* packet is not a valid client hello handshake packet */
    MSG_SERVER_SEND = 13996,     /* failed to send data to server */
    MSG_SEND_FAILED = 10376,     /* failed to send HTTP response */
    MSG_SWITCHING = 10569        /* switching to tunneling mode ... */
};

const char TEXT_ACCESS_DENIED[] = "Access denied.";
const char ESTABLISHED[] = "HTTP/1.0 200 Connection established\r\n\r\n";

Connection *client_connection(HttpSession *s)
{
    return s->client.endpoint != nullptr ? s->client.endpoint->connection : nullptr;
}

Connection *origin_connection(HttpSession *s)
{
    return s->origin.endpoint != nullptr ? s->origin.endpoint->connection : nullptr;
}

const char *address_of(Connection *c)
{
    return c != nullptr && c->socket != nullptr ? c->socket->address_text : "";
}

int is_connect(const HttpSession *s)
{
    const HttpStartLine *line = s->exchange->request_line;
    return line != nullptr && line->method != nullptr && strcasecmp(line->method, "CONNECT") == 0;
}

/* The handshake check applies: CheckHttpsHandshake on and no tunnel verdict. */
int handshake_checked(HttpSession *s)
{
    return config_get_number(CONFIG_CHECK_HTTPS_HANDSHAKE, s->policy.view) != 0 &&
           s->policy.access != HTTP_ACCESS_TUNNEL;
}

/* Answers a direct CONNECT with exactly the 39 bytes of the established line. */
int send_established(HttpSession *s)
{
    log_msg(4, KSLOG_DEBUG, MSG_SENDING_200, 0);
    int rc = conn_send(client_connection(s), ESTABLISHED, (int)(sizeof ESTABLISHED - 1));
    if (rc < 0) {
        log_msg(4, KSLOG_ERROR, MSG_SEND_FAILED, 0);
        return -1;
    }
    http_log_access(s, 0, 1);
    http_head_clear(s->exchange->response_head);
    body_store_reset(s->exchange->response_body);
    return 0;
}

} // namespace

int tunnel_hello_judge(char *held, size_t *held_len, const char *block, size_t length,
                       int client)
{
    char first[SSL_HELLO_JUDGED];
    size_t have = *held_len;
    memcpy(first, held, have);
    size_t taken = length < sizeof first - have ? length : sizeof first - have;
    if (taken > 0)
        memcpy(first + have, block, taken);
    size_t total = have + taken;
    if (total == have + length && ssl_hello_incomplete(first, total, client)) {
        memcpy(held + have, block, length);
        *held_len = total;
        return 1;
    }
    return client ? ssl_check_client_hello(first, total) : ssl_check_server_hello(first, total);
}

int tunnel_hello_send(Connection *conn, char *held, size_t *held_len, const char *block,
                      int length)
{
    if (*held_len > 0) {
        int rc = conn_send(conn, held, (int)*held_len);
        *held_len = 0;
        if (rc < 0)
            return rc;
    }
    return length > 0 ? conn_send(conn, block, length) : 0;
}

int tunnel_check_client_handshake(HttpSession *session, const char *data, size_t length)
{
    if (!handshake_checked(session)) {
        session->tunnel_flags |= HTTP_TUNNEL_CLIENT | HTTP_TUNNEL_CLIENT_CHECKED;
        return 0;
    }
    HttpClientSide *client = &session->client;
    int rc;
    if (data != nullptr) {
        rc = tunnel_hello_judge(client->hello, &client->hello_len, data, length, 1);
        /* A hello that came with the CONNECT head has passed: the client side relays
         * from now on. Too few bytes of one are held until the rest comes. */
        session->tunnel_flags |= HTTP_TUNNEL_CLIENT;
        if (rc == 0)
            session->tunnel_flags |= HTTP_TUNNEL_CLIENT_CHECKED;
        return rc < 0 ? rc : 0;
    }
    if (!(session->tunnel_flags & HTTP_TUNNEL_CLIENT)) {
        session->tunnel_flags |= HTTP_TUNNEL_CLIENT;
        return 0; /* the client's first bytes are checked when they come */
    }
    char *block = nullptr;
    int n = 0;
    rc = conn_recv(client_connection(session), &block, &n);
    if (rc == 0 && client->hello_len > 0) {
        /* The client ended its stream within the start of a hello. */
        ssl_check_client_hello(client->hello, client->hello_len);
        log_msg(3, KSLOG_INFO, MSG_NO_CLIENT_HELLO, 0);
        return -1;
    }
    if (rc > 0) {
        int judged = tunnel_hello_judge(client->hello, &client->hello_len, block, (size_t)n, 1);
        if (judged < 0) {
            log_msg(3, KSLOG_INFO, MSG_NO_CLIENT_HELLO, 0);
            return -1;
        }
        if (judged == 1)
            return n; /* the rest of the hello is awaited */
        rc = tunnel_hello_send(origin_connection(session), client->hello, &client->hello_len,
                               block, n);
        if (rc >= 0)
            session->tunnel_flags |= HTTP_TUNNEL_CLIENT_CHECKED;
    }
    return rc;
}

int http_tunnel_check(HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    int connect = is_connect(session);
    if (connect)
        log_msg(3, KSLOG_DEBUG, MSG_PARSING_URI, 0);
    /* The request side parsed the URL already; without one the target is unknown. */
    if (session->url == nullptr) {
        log_msg(4, KSLOG_ALERT, MSG_URI_FAILED, 0);
        http_session_set_status(session, 400, HTTP_TEXT_PARSE_URI);
        return -1;
    }
    if (http_request_url_decision(session) != 0)
        return -1;
    int tunnel_verdict = session->policy.access == HTTP_ACCESS_TUNNEL;
    int port = session->url->port;
    if (connect && !tunnel_verdict &&
        config_get_number(CONFIG_ALLOW_HTTP_CONNECT, session->policy.view) == 0 &&
        allow_connect_port_denied(port)) {
        log_msg(2, KSLOG_INFO, MSG_PORT_REFUSED, 1, KSMRES_INT, port);
        http_session_set_status(session, 403, TEXT_ACCESS_DENIED);
        return -2;
    }
    return 0;
}

int http_tunnel_start(HttpSession *session, const char *leftover, size_t count)
{
    int connect = is_connect(session);
    log_msg(3, KSLOG_DEBUG, MSG_ESTABLISHED, 2, KSMRES_STRING,
            address_of(client_connection(session)), KSMRES_STRING,
            address_of(origin_connection(session)));

    const char *bytes = count > 0 ? leftover : nullptr;
    size_t length = count;
    if (session->network_mode == 1 || !connect) {
        /* The parent proxy (or, for a tunnelled request, the server) answers through
         * the response side. */
        if (http_request_forward(session) < 0)
            return -1;
    } else {
        if (send_established(session) != 0)
            return -1;
        log_msg(4, KSLOG_DEBUG, MSG_SWITCHING, 0);
    }
    if (connect) {
        if (tunnel_check_client_handshake(session, bytes, length) < 0) {
            log_msg(3, KSLOG_INFO, MSG_NO_CLIENT_HELLO, 0);
            http_session_set_status(session, 403, TEXT_ACCESS_DENIED);
            return -2;
        }
        if (session->network_mode != 1)
            session->tunnel_flags |= HTTP_TUNNEL_ORIGIN; /* the server's first bytes are checked */
    }
    /* Bytes behind a CONNECT sent to the parent proxy wait for its answer: a parent that
     * refuses would read them as a request of their own, which no rule or scan saw. The
     * start of a hello too short to judge waits for its rest. */
    if (bytes != nullptr && !(connect && session->network_mode == 1) &&
        session->client.hello_len == 0) {
        int sent = conn_send(origin_connection(session), bytes, (int)length);
        if (sent < 0 && sent != SOCK_GONE) {
            log_msg(4, KSLOG_ERROR, MSG_SERVER_SEND, 0);
            return -1;
        }
    }
    return 0;
}

int http_tunnel_client(HttpSession *session)
{
    if (session == nullptr)
        return -1;
    if (session->tunnel_flags & HTTP_TUNNEL_CLIENT_CHECKED)
        return conn_relay(client_connection(session), session->origin.endpoint);
    /* The client side is marked since the opening, so this receives: 0 is its close. */
    return tunnel_check_client_handshake(session, nullptr, 0);
}

int http_tunnel_side_ended(HttpSession *session, uint32_t side)
{
    session->tunnel_flags |= side;
    const uint32_t both = HTTP_TUNNEL_CLIENT_ENDED | HTTP_TUNNEL_ORIGIN_ENDED;
    if ((session->tunnel_flags & both) == both)
        return 0;
    /* A half-closed stream (a client that shut its sending side after its request) still
     * waits for the answer: the other peer learns of the end and goes on. */
    Connection *other = side == HTTP_TUNNEL_CLIENT_ENDED ? origin_connection(session)
                                                         : client_connection(session);
    if (other == nullptr || sock_shutdown_write(other->socket) != 0)
        return 0;
    return 1;
}

int http_tunnel_parent_settled(HttpSession *session)
{
    char *held = session->client.tunnel_data;
    size_t length = session->client.tunnel_data_len;
    session->client.tunnel_data = nullptr;
    session->client.tunnel_data_len = 0;
    int rc = 0;
    if (session->tunnel_flags & HTTP_TUNNEL_ORIGIN) {
        /* Bytes held as the start of a hello go once the rest of it came and passed. */
        if (length > 0 && session->client.hello_len == 0) {
            int sent = conn_send(origin_connection(session), held, (int)length);
            if (sent < 0 && sent != SOCK_GONE) {
                log_msg(4, KSLOG_ERROR, MSG_SERVER_SEND, 0);
                rc = -1;
            }
        }
    } else {
        session->tunnel_flags = 0;
        session->client.hello_len = 0;
        rc = length > 0 ? 1 : 0;
    }
    free(held);
    return rc;
}

int tunnel_server_hello_check(HttpSession *session, const char *data, size_t length)
{
    HttpOriginSide *origin = &session->origin;
    return tunnel_hello_judge(origin->hello, &origin->hello_len, data, length, 0);
}
