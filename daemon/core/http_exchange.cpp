/* One HTTP request with its response: both heads, both bodies, their parsed first lines. */
#include "daemon/core/http_exchange.h"

#include <stdlib.h>

#include "daemon/core/log.h"

// Allocates and releases the record that joins a request to its response. Creation makes the heads
// and body stores one after another and leaves the start lines and strings NULL; on a failure it
// passes the partly filled record to the release function, which therefore also meets members that
// are still NULL.
HttpExchange *http_exchange_new(void)
{
    HttpExchange *x = static_cast<HttpExchange *>(calloc(1, sizeof *x));
    // No part has been tried yet, so there is no message to pick and nothing is logged.
    if (x == nullptr)
        return nullptr;
    int failed = 0;
    // The chain stops at the first part that fails: if the response head cannot be made, failed is
    // 10253 and response_body keeps the NULL that calloc gave it.
    if ((x->request_head = http_head_new(HTTP_HEAD_REQUEST)) == nullptr)
        failed = HTTP_EXCHANGE_MSG_REQUEST_HEAD;
    else if ((x->request_body = body_store_new(BODY_STORE_REQUEST)) == nullptr)
        failed = HTTP_EXCHANGE_MSG_REQUEST_BODY;
    else if ((x->response_head = http_head_new(HTTP_HEAD_RESPONSE)) == nullptr)
        failed = HTTP_EXCHANGE_MSG_RESPONSE_HEAD;
    else if ((x->response_body = body_store_new(BODY_STORE_RESPONSE)) == nullptr)
        failed = HTTP_EXCHANGE_MSG_RESPONSE_BODY;
    if (failed != 0) {
        http_exchange_free(x);
        log_msg(5, KSLOG_ERROR, failed, 0);
        return nullptr;
    }
    return x;
}

void http_exchange_free(HttpExchange *exchange)
{
    if (exchange == nullptr)
        return;
    /* Start lines point into their heads: they go first. */
    http_start_line_free(exchange->request_line);
    http_start_line_free(exchange->response_line);
    http_head_free(exchange->request_head);
    http_head_free(exchange->response_head);
    body_store_free(exchange->request_body);
    body_store_free(exchange->response_body);
    free(exchange->forwarded_for);
    free(exchange->user_agent);
    free(exchange);
}
