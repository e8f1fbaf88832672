/* One HTTP request with its response: both heads, both bodies, their parsed first lines. */
#ifndef DAEMON_CORE_HTTP_EXCHANGE_H
#define DAEMON_CORE_HTTP_EXCHANGE_H

#include "daemon/core/body_store.h"
#include "daemon/core/http_message.h"

/* Catalogue messages of this module (ERROR, sub-level 5). */
enum {
    HTTP_EXCHANGE_MSG_REQUEST_HEAD = 10186,  /* failed to create HTTP request header object */
    HTTP_EXCHANGE_MSG_RESPONSE_HEAD = 10253, /* failed to create HTTP response header object */
    HTTP_EXCHANGE_MSG_REQUEST_BODY = 10502,  /* failed to create HTTP request body object */
    HTTP_EXCHANGE_MSG_RESPONSE_BODY = 10682  /* failed to create HTTP response body object */
};

/* Owns everything it points to. The start lines and strings are made by the session
 * code; each may be NULL. */
typedef struct HttpExchange {
    HttpHead *request_head;        /* kind HTTP_HEAD_REQUEST */
    BodyStore *request_body;       /* kind BODY_STORE_REQUEST */
    HttpHead *response_head;       /* kind HTTP_HEAD_RESPONSE */
    BodyStore *response_body;      /* kind BODY_STORE_RESPONSE */
    HttpStartLine *request_line;   /* parsed first line of request_head, or NULL */
    HttpStartLine *response_line;  /* parsed first line of response_head, or NULL */
    char *forwarded_for;           /* value of the request's "X-Forwarded-For:", or NULL */
    char *user_agent;              /* value of the request's "User-Agent:", or NULL */
} HttpExchange;

/* A new exchange with empty heads and bodies and no start lines or strings. When a part
 * cannot be made, the parts made so far are freed, the part's message is logged and
 * NULL returned (also when the record itself cannot be allocated). */
HttpExchange *http_exchange_new(void);

/* Frees both start lines, heads and body stores (deleting their temporary files), both
 * strings and the record; NULL is ignored. */
void http_exchange_free(HttpExchange *exchange);

#endif
