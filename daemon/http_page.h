/* Pages the HTTP proxy generates itself: response heads, the error page and the alert page, from built-in texts. */
#ifndef DAEMON_HTTP_PAGE_H
#define DAEMON_HTTP_PAGE_H

#include "daemon/http_session.h"

/* The "Server:" value of generated responses: the product name with blanks as "-",
 * "/" and the first three numbers of the version ("Ormak-Palisar/3.2.0"). Static. */
const char *http_page_server_value(void);

/* Replaces the session's response head by "HTTP/1.0 <code> <reason>" with Date and
 * Server lines; code 0 means the session's status (500 when that is 0 too). When part
 * of the response head already went to the client nothing is replaced. 0, or -1. */
int http_response_head_new(HttpSession *session, int code);

/* Builds the error page for the session's status (500 when none) and text into the
 * response head and body; the page closes the connection. 0, or -1. */
int http_send_error_page(HttpSession *session);

/* Builds the 403 page of a blocked object (object 0 request, 1 response) naming the
 * first finding of the session's scan result, or reason when there is none. 0, or -1. */
int http_send_block_page(HttpSession *session, int object, const char *reason);

/* A new heap text of the request's target as shown in pages (without any password),
 * or NULL when there is no request. */
char *http_page_request_target(const HttpSession *session);

#endif
