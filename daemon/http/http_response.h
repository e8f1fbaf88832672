/* The response side of the HTTP proxy: origin heads, held bodies, scanning, re-framing and sending back. */
#ifndef DAEMON_HTTP_RESPONSE_H
#define DAEMON_HTTP_RESPONSE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "daemon/http/http_session.h"

/* Bytes of the head that stands in for an origin answer without a status line. */
#define HTTP_SIMPLE_RESPONSE_HEAD "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"

/* Largest chunk written towards a client, so that receivers with 32-bit chunk
 * arithmetic read every size line right. */
#define HTTP_CHUNK_MAX 0x7fffffffULL

/* Entry of the response side, run when the origin (or FTP data) socket is readable or
 * the response side must have a turn; last is the session thread's last-activity time,
 * which the keep-alive senders update. Returns above 0 the bytes received (go on); 0
 * to end the session in an orderly way (origin closed, response blocked or cut short,
 * excess data); -1 after an error and -2 after an invalid response, in both cases with
 * the session's status set (500 when none) for the error page. Blocks while receiving,
 * scanning and sending (each bounded). */
int manageClient(HttpSession *session, time_t *last);

/* Resets the per-response state of the waiting client for a new response (keep-alive
 * mode, progress timers, trickle counters) and sets *last (when given) to now. */
void http_response_begin(HttpSession *session, time_t *last);

/* After a block page replaced a response whose head already partly reached the client:
 * drops the lines that describe the replaced body and adds the page's content type. */
void http_response_drop_framing(HttpHead *head);

/* One turn of HTTP response processing (head phase, body phase, completion); results
 * as manageClient. */
int http_handle_response(HttpSession *session, time_t *last);

/* Sends the response head (unless already sent) and the held body to the client:
 * re-chunked when client_framing is chunked (ending with the last chunk), else as is.
 * 0 when done or when the client went away, -1 on failure (logged). Blocks while the
 * client is slow (bounded). */
int sendBack(HttpSession *session);

/* The client's connection ends after this answer: marks it so and announces it with
 * "Connection: close" unless the response head has a Connection field already. 0, or -1
 * when the field could not be added. */
int http_response_end_with_connection(HttpSession *session);

/* Adapts Content-Length and Transfer-Encoding of the response head to the client
 * framing: chunked towards the client, or a de-chunked body with its length (none while
 * the body is still arriving: it then ends with the connection). Bodiless
 * responses (1xx, 204, 304, HEAD) are left as they are. 0, or -1 when a needed header
 * could not be added. */
int http_response_reframe(HttpSession *session);

/* Decides whether the response carries a body and feeds the bytes that followed the
 * head (leftover) into the body store; see the implementation for bodiless answers
 * that carry bytes anyway. 0, or -1. */
int http_response_body_init(HttpSession *session, const char *leftover, size_t length);

/* Rebuilds the response head (http_head_rebuild), parses its status line into the
 * exchange and sets up the response decoder. 0 valid; 1 invalid status line (status 502
 * "Invalid status-line." set); -1 when the head cannot be parsed or cleaned, or its
 * framing is malformed, conflicting or of a coding other than chunked. */
int http_response_parse_status(HttpSession *session);

/* Sends the response head to the client, logs the access line and turns the session
 * into a relay; the leftover bytes (already from the tunnel) are checked and sent. 0,
 * or -1. */
int http_switch_to_tunnel(HttpSession *session, const char *leftover, size_t length);

/* First-packet step of a relay from the origin: with CheckHttpsHandshake on (and no
 * tunnel verdict) the server's first bytes must pass the handshake check. Without data
 * the first call only marks the origin side as relaying (0); later calls receive one
 * block, check it and send it on (the bytes sent, 0 when the origin closed, negative on
 * failure). With data the data is only checked. */
int tunnel_check_handshake(HttpSession *session, const char *data, size_t length);

#endif
