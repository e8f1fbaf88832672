/* CONNECT tunnels and requests relayed with the tunnel verdict: opening, relaying client data and checking the TLS handshake. */
#ifndef DAEMON_HTTP_TUNNEL_H
#define DAEMON_HTTP_TUNNEL_H

#include <stddef.h>
#include <stdint.h>

#include "daemon/http/http_session.h"
#include "daemon/net/conn.h"

/* Checks a CONNECT request or a request with the tunnel verdict before its server is
 * reached: its URL, the URL-filter verdict and the CONNECT port. 0 go on, -1 failure,
 * -2 refused (status set; the session ends quietly). */
int http_tunnel_check(HttpSession *session);

/* Starts the tunnel once the session reached the server: sends the request on (a
 * tunnelled request, or any request through the parent proxy) or answers the CONNECT
 * itself, checks and sends the client bytes that followed the head. 0 started, -1
 * failure, -2 refused (status set). */
int http_tunnel_start(HttpSession *session, const char *leftover, size_t count);

/* The client-side handshake check. With data (the bytes that came with the CONNECT
 * head) only tests them; without, the first call marks the client side as a tunnel
 * (0) and later calls receive one block, test it and send it to the server (the
 * bytes sent, 0 when the client closed). Once a hello passed, or when no check applies
 * (CheckHttpsHandshake off or the tunnel verdict), the client side is relayed
 * unchecked. Negative when the bytes are not a client hello or on failure. */
int tunnel_check_client_handshake(HttpSession *session, const char *data, size_t length);

/* Handles readable client data of an open tunnel: bytes relayed, 0 closed, -1 failure
 * (also when the first bytes are not a client hello), SOCK_GONE when the server went
 * away. */
int http_tunnel_client(HttpSession *session);

/* The parent proxy's final answer to a CONNECT has come (the session held the client's
 * bytes meanwhile). When it opened the tunnel, the client bytes kept from the CONNECT's
 * read go to it first; when it refused, the connection carries requests again. Frees the
 * kept bytes. 0 to go on, 1 when the client's connection ends (it sent tunnel data for a
 * tunnel that never opened), -1 when sending failed (logged). */
int http_tunnel_parent_settled(HttpSession *session);

/* One peer of an open CONNECT tunnel ended its stream (side HTTP_TUNNEL_CLIENT_ENDED or
 * HTTP_TUNNEL_ORIGIN_ENDED): the end is passed on by shutting the write side toward the
 * other peer, whose bytes are still relayed. 1 while the other peer's stream goes on, 0
 * when both have ended (or the end could not be passed on). */
int http_tunnel_side_ended(HttpSession *session, uint32_t side);

/* Judges a side's next block in a tunnel together with the bytes of that side held
 * before it (held, *held_len of them, room for SSL_HELLO_JUDGED): 1 when all of them are still too few
 * to judge and may begin a hello (the block joins the held bytes), 0 when they begin
 * with a hello of the side (client 1: the client's), -1 when not. */
int tunnel_hello_judge(char *held, size_t *held_len, const char *block, size_t length,
                       int client);

/* Sends a side's held bytes, then block (length bytes, may be 0), to conn and clears the
 * held bytes. The bytes of block sent, or conn_send's failure. */
int tunnel_hello_send(Connection *conn, char *held, size_t *held_len, const char *block,
                      int length);

/* Checks the first bytes the origin sends into a tunnel (the server's hello), after the
 * origin's bytes held before them: 0 when they pass (the held bytes go to the client
 * first), 1 when still too few to judge (the bytes are held), negative when the tunnel
 * must end. */
int tunnel_server_hello_check(HttpSession *session, const char *data, size_t length);

#endif
