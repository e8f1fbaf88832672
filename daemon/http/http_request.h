/* The request side of the HTTP proxy: reading, checking and answering a client's request until it is forwarded. */
#ifndef DAEMON_HTTP_REQUEST_H
#define DAEMON_HTTP_REQUEST_H

#include "daemon/http/http_session.h"

/* Results of manageServer above 0. */
enum {
    HTTP_REQUEST_MORE = 1,    /* go on: the request (or the next one) is still arriving,
                               * or the step was handled completely */
    HTTP_REQUEST_FORWARD = 2, /* the request is complete and passed its checks: the
                               * session connects, sends it on and then calls
                               * http_request_forwarded */
    HTTP_REQUEST_TUNNEL = 3,  /* a CONNECT or a request with the tunnel verdict passed
                               * its checks: the session connects, starts the tunnel
                               * with the client bytes kept in client.tunnel_data and
                               * then calls http_request_tunnelled */
    HTTP_REQUEST_ANSWER = 4,  /* the request was answered here (a blocked upload): the
                               * session sends the response made ready and calls
                               * http_request_answered */
    HTTP_REQUEST_NOTICE = 5   /* as HTTP_REQUEST_ANSWER for a notice page (an unknown
                               * download), whose failed send ends the session quietly */
};

/* One step of the request side, run when the client's socket is readable (or when
 * client bytes kept from an earlier read are waiting). Returns one of HTTP_REQUEST_*,
 * 0 when the client closed or the session is to end quietly, -1
 * on failure and -2 when the request was refused or its server unreachable; with -1
 * and -2 the session's status is set and the session thread sends the error page.
 * Blocks while receiving, scanning and sending (each bounded). */
int manageServer(HttpSession *session);

/* After the session sent a complete request on: the answer is awaited from now on,
 * and the request's head, body (unless an ftp:// upload keeps it for the FTP client)
 * and scan result are cleared. */
void http_request_forwarded(HttpSession *session);

/* 1 while the body of a request relayed with the tunnel verdict is still arriving from
 * the client (its head went on, its body's end did not); 0 otherwise. */
int http_request_body_unfinished(const HttpSession *session);

/* After the session started the tunnel of an HTTP_REQUEST_TUNNEL request: the kept
 * client bytes are dropped (those of a CONNECT sent to the parent proxy wait for its
 * answer, see http_tunnel_parent_settled) and, when no more of the request's body is to
 * come, the request is cleared (a tunnelled request's answer is awaited from now on). */
void http_request_tunnelled(HttpSession *session);

/* After the session sent the response of an HTTP_REQUEST_ANSWER or HTTP_REQUEST_NOTICE
 * step (sent: sendBack's result): the session's end, 0 quiet or -1 when the answer of
 * a blocked upload could not be sent. */
int http_request_answered(HttpSession *session, int step, int sent);

/* Checks a complete request head: parses the start line into the exchange, keeps the
 * X-Forwarded-For and User-Agent values, sets up the request's framing, applies the
 * CONNECT options, ForbiddenUserAgents and reads the connection token. 0 accepted,
 * 1 refused (status set), -1 failure (also for conflicting or malformed lengths). */
int http_request_check_head(HttpSession *session);

/* 1 when the User-Agent text contains one of the names of ForbiddenUserAgents
 * (compared without regard to case), else 0 (also for NULL). */
int http_user_agent_forbidden(const char *user_agent);

/* Status texts of a request that cannot be read, shown on its error page (the ICAP server
 * shows them for encapsulated requests too). */
extern const char HTTP_TEXT_PARSE_HEAD[];
extern const char HTTP_TEXT_REQUEST_LINE[];
extern const char HTTP_TEXT_PARSE_URI[];

/* Parses the request's URL (the old one becomes previous_url) and starts its rating.
 * 0 ok, 1 refused (status set), -1 failure. */
int http_request_parse_url(HttpSession *session);

/* The URL-filter verdict: 0 go on, 1 blocked or rating failed (status or
 * category_blocked set). */
int http_request_url_decision(HttpSession *session);

/* Prepares an ftp:// request fetched directly (not through the parent proxy, which
 * gets it as HTTP): hands it to the FTP client. 0 or -1 (status set). */
int http_request_prepare_ftp(HttpSession *session);

/* Reads the connection token of a request head's Connection or Proxy-Connection
 * value into session->connection_token (the last "close" or "keep-alive" wins; a
 * value naming neither leaves it). */
void http_request_read_connection_token(HttpSession *session);

/* Reads the next token of a Connection or Proxy-Connection value at *cursor into token
 * (size bytes; tokens are cut to 62 characters) and advances *cursor past it and any
 * parameters that follow it. 1 when a token was read, 0 at the end of the value. */
int http_connection_token_next(const char **cursor, char *token, size_t size);

/* As http_connection_token_next, without a copy: *token points to the token in the
 * value, *length bytes long, whatever its length. 1 when a token was read, 0 at the
 * end of the value. */
int http_connection_token_span(const char **cursor, const char **token, size_t *length);

#endif
