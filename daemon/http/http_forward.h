/* Forwarding of a complete HTTP request to the origin server or the parent proxy: head rewriting and sending. */
#ifndef DAEMON_HTTP_FORWARD_H
#define DAEMON_HTTP_FORWARD_H

#include "daemon/http/http_session.h"

/* Rewrites the request head for the next hop and sends head and body to the origin
 * Endpoint. 0; -1 on failure (status 500 "Error while processing request." when the
 * head could not be rewritten). Blocks while sending (bounded). */
int http_request_forward(HttpSession *session);

/* Rewrites the request head in place: framing of a de-chunked body, proxy
 * credentials (parent mode) or origin-form request line (direct mode, where a
 * client's Proxy-Authorization is removed), connection tokens and X-Forwarded-For.
 * 0, or -1 when memory is short. */
int http_request_rewrite(HttpSession *session);

/* Handles "Connection:" or "Proxy-Connection:" (header_name with its colon): removes
 * the headers its tokens name and the header itself, then adds "Connection:
 * keep-alive" and/or "Connection: close" for those tokens. */
void http_request_connection_tokens(HttpSession *session, const char *header_name);

/* Sends the unsent part of the request head and the request body to the origin.
 * 0, or -1. */
int sendRequest(HttpSession *session);

/* The "Proxy-Authorization: Basic ...\r\n" line for user and password, whatever their
 * length (Base64 keeps every byte of them on the one line): a new heap text that the
 * caller frees, or NULL when an argument is NULL or memory is short. */
char *http_forward_proxy_auth_line(const char *user, const char *password);

/* Writes the head to the thread's debug trace with the values of Authorization and
 * Proxy-Authorization lines replaced by "********". */
void http_forward_dump_head(const HttpHead *head);

#endif
