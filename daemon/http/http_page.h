/* Pages the HTTP proxy generates itself: response heads, and the error, block, alert and category-block pages from their templates. */
#ifndef DAEMON_HTTP_PAGE_H
#define DAEMON_HTTP_PAGE_H

#include "daemon/http/http_session.h"

/* Catalogue messages of the pages (all at ERROR). */
enum {
    PAGE_MSG_ERROR_HEAD = 10733,     /* failed to build HTTP header for error message */
    PAGE_MSG_ERROR_EXPAND = 10131,   /* failed to parse template for error message */
    PAGE_MSG_ERROR_BODY = 10139,     /* failed to write HTTP body for error message */
    PAGE_MSG_ERROR_TEMPLATE = 10767, /* failed to get template for error message */
    PAGE_MSG_BLOCKED_HEAD = 10822,   /* failed to build HTTP header for blocked message */
    PAGE_MSG_BLOCKED_EXPAND = 10741, /* failed to parse template for blocked message */
    PAGE_MSG_BLOCKED_BODY = 10008,   /* failed to write HTTP body for blocked message */
    PAGE_MSG_BLOCKED_TEMPLATE = 10332, /* failed to get template for blocked message */
    PAGE_MSG_ALERT_HEAD = 10804,     /* failed to build HTTP header for alert message */
    PAGE_MSG_ALERT_EXPAND = 10360,   /* failed to parse template for alert message */
    PAGE_MSG_ALERT_BODY = 10372,     /* failed to write HTTP body for alert message */
    PAGE_MSG_ALERT_TEMPLATE = 10214  /* failed to get template for alert message */
};

/* The "Server:" value of generated responses: the product name with blanks as "-",
 * "/" and the first three numbers of the version ("Ormak-Palisar/3.2.0"). Static. */
const char *http_page_server_value(void);

/* Replaces the session's response head by "HTTP/1.0 <code> <reason>" with Date and
 * Server lines; code 0 means the session's status (500 when that is 0 too). When part
 * of the response head already went to the client nothing is replaced (0): a page then
 * follows under the status line already sent. 0, or -1 (logged). */
int http_response_head_new(HttpSession *session, int code);

/* The pages below replace the session's response head and body with a generated page
 * (HTTP/1.0, Date, Server, "Content-Type: text/html", "Proxy-Connection: close", no
 * Content-Length; the connection closes after it). The text comes from the page's
 * template (its file in TemplateDir, else the built-in default); values put into it
 * are HTML-escaped. When the expansion fails a short fallback text is sent. 0, or -1
 * (logged) when the head, the template or the body could not be made. They read the
 * scanner's versions (asking the scanning service only when they are not cached). */

/* The error page (template "error.html") for the session's status (set to 500 when it
 * is 0), with the session's error text as ERROR_DESC. */
int http_send_error_page(HttpSession *session);

/* The 403 block page (template "blocked.html") of a blocked object (0 request, 1
 * response), with reason as BLOCKED_REASON (NULL for none). */
int http_send_block_page(HttpSession *session, const char *reason, int object);

/* The 403 alert page (template "alert.html") of an object (0 request, 1 response) in
 * which the scanner found malware: ALERT and its parts from the first alert line of the
 * session's scan result. */
int http_send_alert_page(HttpSession *session, int object);

/* The 403 page of a URL blocked by its categories (template "ws_blocked.html"):
 * matched is the text of the matched categories joined with "," (put in escaped),
 * matched_li the same as HTML list items "<li>...</li>", put in as it is: the caller
 * escapes the names in it. Either may be NULL (shown as "N/A"). */
int http_send_category_block_page(HttpSession *session, const char *matched,
                                  const char *matched_li);

/* A new heap text of the request's target as shown in pages (without any password),
 * or NULL when there is no request. */
char *http_page_request_target(const HttpSession *session);

#endif
