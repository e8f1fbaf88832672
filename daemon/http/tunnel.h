/* CONNECT tunnels and requests relayed with the tunnel verdict: opening, relaying client data and checking the TLS handshake. */
#ifndef DAEMON_HTTP_TUNNEL_H
#define DAEMON_HTTP_TUNNEL_H

#include <stddef.h>

#include "daemon/http/http_session.h"

/* Opens a tunnel for a CONNECT request or a request with the tunnel verdict, with the
 * client bytes that followed the head: 0 opened, -1 failure, -2 refused or not
 * available (status set; the session ends quietly). */
int http_tunnel_open(HttpSession *session, const char *leftover, int count);

/* Handles readable client data of an open tunnel: bytes relayed, 0 closed, -1 failure. */
int http_tunnel_client(HttpSession *session);

/* Checks the first bytes the origin sends into a tunnel (the server's hello): 0 or
 * more when they pass, negative when the tunnel must end. */
int tunnel_server_hello_check(HttpSession *session, const char *data, size_t length);

#endif
