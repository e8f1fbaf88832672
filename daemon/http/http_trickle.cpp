/* Keeping a client served while its response is held: the keep-alive step, trickling of held body data, the final scan's progress callback and the delivery of a registered download to handed-over clients. */
#include "daemon/http/http_trickle.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <utility>

#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/http/http_response.h"
#include "daemon/http/http_scan.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "scanner/scan_context.h"
#include "support/ks_stream.h"
#include "support/ksmres.h"

namespace {

enum {
    MSG_TRICKLED = 10000,          /* number of bytes of data trickled to client: {1} */
    MSG_PART_OK = 10020,           /* part of HTTP response body scanned and found ok */
    MSG_HEAD_SEND_FAILED = 10063,  /* failed to send response header */
    MSG_TRICKLED_BLOCKED = 10091,  /* bytes of blocked file already trickled to the client: {1} */
    MSG_PART_BLOCKED = 10100,      /* part of HTTP response body scanned and blocked */
    MSG_READ_FAILED = 10150,       /* failed to read part of HTTP body for trickling */
    MSG_PROCESSING_HEAD = 10151,   /* processing HTTP response header ... */
    MSG_HEAD_FAILED = 10183,       /* failed to process HTTP response header */
    MSG_CRLF_FAILED = 10435,       /* failed to send CRLF after trickle data chunk */
    MSG_PART_SCANNED = 10583,      /* number of bytes of received data for trickling scanned: {1} ... */
    MSG_CHUNK_FAILED = 10626,      /* failed to send chunk size for trickle data */
    MSG_PART_SCAN_FAILED = 10629,  /* failed to scan part of HTTP response body */
    MSG_PART_ALERT = 10746,        /* alert found in part of HTTP response body */
    MSG_SEND_FAILED = 10797        /* number of bytes of trickle data failed to send: {1} */
};

/* Deliveries of one download to clients that come back for it. */
const int MAX_DELIVERIES = 10;

/* A finished download parked in the registry: its response, taken from the session,
 * in a session of its own that holds only what sending it needs (the exchange, the
 * client framing, the keep-alive mode and the debug mode) and the access line and
 * statistics record of a download passed on, written by the first delivery that goes
 * out; the client is the progress request's connection while a delivery runs. */
struct Parcel {
    HttpSession shell;
    size_t head_sent;
    uint64_t read_offset;
    int (*send)(HttpSession *);
};

void parcel_deliver(void *arg, Endpoint *client)
{
    Parcel *p = static_cast<Parcel *>(arg);
    HttpSession *s = &p->shell;
    s->exchange->response_head->sent = p->head_sent;
    BodyStore *body = s->exchange->response_body;
    body->read_offset = p->read_offset;
    body->stream_pos = BODY_STORE_POS_UNKNOWN;
    s->client.chunk_left = 0;
    s->client.endpoint = client;
    if (client != nullptr && client->connected) {
        if (p->send(s) == 0 && http_session_client_reached(s))
            verdict_held_release(&s->record, 1);
    }
    endpoint_close_final(client);
    s->client.endpoint = nullptr;
}

void parcel_drop(void *arg)
{
    Parcel *p = static_cast<Parcel *>(arg);
    verdict_held_release(&p->shell.record, 0);
    http_exchange_free(p->shell.exchange);
    free(p);
}

const ProgressParcelOps PARCEL_OPS = {parcel_deliver, parcel_drop};

uint64_t held_bytes(const BodyStore *b)
{
    return b->size > b->start_offset ? b->size - b->start_offset : 0;
}

uint64_t policy_size(int id, PolicyView *view)
{
    int64_t v = config_get_number(id, view);
    return v > 0 ? (uint64_t)v : 0;
}

/* Raises "HTTP/0.x" and "HTTP/1.0" in the response's status line to 1.1 in place,
 * keeping each number's width. */
void raise_version(HttpHead *head)
{
    if (head->text == nullptr || head->text_len < 8 || strncasecmp(head->text, "HTTP/", 5) != 0)
        return;
    char *p = head->text + 5;
    char *end = head->text + head->text_len;
    char *major = p;
    while (p < end && *p >= '0' && *p <= '9')
        p++;
    if (p == major || p >= end || *p != '.')
        return;
    char *minor = p + 1;
    char *q = minor;
    while (q < end && *q >= '0' && *q <= '9')
        q++;
    if (q == minor)
        return;
    long maj = strtol(major, nullptr, 10);
    long min = strtol(minor, nullptr, 10);
    if (maj < 1) {
        memset(major, '0', (size_t)(p - major));
        p[-1] = '1';
    }
    if (maj <= 1 && min < 1) {
        memset(minor, '0', (size_t)(q - minor));
        q[-1] = '1';
    }
}

/* Settles how the response is framed towards the client before the first pass. */
void settle_framing(HttpSession *s)
{
    if (s->client.framing != HTTP_CLIENT_FRAMING_UNDECIDED)
        return;
    const TransferDecoder *dec = s->origin.decoder;
    int http11 = http_session_client_http11(s);
    if (dec->framing == TRANSFER_CHUNKED && http11) {
        s->client.framing = HTTP_CLIENT_FRAMING_CHUNKED;
    } else if (dec->framing == TRANSFER_CHUNKED) {
        /* An HTTP/1.0 client knows no chunked coding: the decoded body goes out as it is
         * and ends with the connection. */
        http_head_remove_headers(s->exchange->response_head, "Transfer-Encoding:",
                                 (const char *)nullptr);
        http_response_end_with_connection(s);
    } else if (dec->framing == TRANSFER_CLOSE && http11) {
        s->client.framing = HTTP_CLIENT_FRAMING_CHUNKED;
        raise_version(s->exchange->response_head);
        /* The origin's connection ends with this body: it is not asked again. */
        http_response_end_with_connection(s);
    }
}

/* Scans the data held so far before more of it is released. 0 clean, 1 blocked or
 * alert (the connection is cut when bytes went out already), -1 scan error. */
int scan_part(HttpSession *s, uint64_t held)
{
    BodyStore *body = s->exchange->response_body;
    if (body->stream != nullptr) {
        /* The scanner reads the file: everything written so far must be in it. */
        ks_fclose(body->stream);
        body->stream = nullptr;
        body->stream_pos = BODY_STORE_POS_UNKNOWN;
    }
    log_msg(4, KSLOG_DEBUG, MSG_PART_SCANNED, 1, KSMRES_ULONG, (unsigned long)held);
    int rc = http_scan_and_apply(s, HTTP_OBJECT_RESPONSE);
    if (s->client.gone) {
        /* The client left during the scan, which judged nothing: nothing is released
         * and the transfer ends. */
        scan_result_clear(s->scan);
        return -1;
    }
    if (rc < 0) {
        log_msg(3, KSLOG_ERROR, MSG_PART_SCAN_FAILED, 0);
        http_session_set_status(s, 500, "Error while scanning response.");
        scan_result_clear(s->scan);
        return -1;
    }
    if (rc > 0)
        log_msg(3, KSLOG_DEBUG, MSG_PART_ALERT, 0);
    else
        log_msg(3, KSLOG_DEBUG, s->scan->blocked ? MSG_PART_BLOCKED : MSG_PART_OK, 0);
    if (s->scan->blocked) {
        if (s->progress.trickled_bytes > 0) {
            log_msg(3, KSLOG_WARNING, MSG_TRICKLED_BLOCKED, 1, KSMRES_ULONG,
                    (unsigned long)s->progress.trickled_bytes);
            http_trickle_cut_client(s);
        }
        return 1;
    }
    scan_result_clear(s->scan);
    return 0;
}

/* How many of the held bytes passes may have released in all, from the count outside
 * the reserve. An ftp:// file sent with its SIZE reply's length keeps its last announced
 * byte back until the data's end shows that it is exactly that long: data that turns
 * out longer can then still end short, so the client sees the cut, and nothing beyond
 * the announced length ever goes out. */
uint64_t releasable(const HttpSession *s, uint64_t outside_reserve, uint64_t held)
{
    const FtpClient *ftp = s->ftp.client;
    if (!s->ftp.request || s->network_mode == 1 || ftp == nullptr ||
        ftp->control->listing_mode || s->origin.decoder->framing != TRANSFER_LENGTH)
        return outside_reserve;
    uint64_t announced = ftp->control->announced_size;
    if (announced == 0)
        return outside_reserve;
    uint64_t limit = s->exchange->response_body->complete && held == announced ? announced
                                                                             : announced - 1;
    return outside_reserve < limit ? outside_reserve : limit;
}

/* Sends the pending bytes of a pass, at most amount. 0, or -1. */
int send_pass(HttpSession *s, uint64_t amount, time_t *last)
{
    Connection *c = s->client.endpoint != nullptr ? s->client.endpoint->connection : nullptr;
    BodyStore *body = s->exchange->response_body;
    char *buffer = nullptr;
    int size = 0;
    if (c == nullptr || sock_send_buffer(c->socket, &buffer, &size) != 0 || size <= 0)
        return -1;
    DownloadProgress *p = &s->progress;
    int chunked = s->client.framing == HTTP_CLIENT_FRAMING_CHUNKED;
    uint64_t sent_pass = 0;
    while (sent_pass < amount && p->trickle_pending > 0) {
        uint64_t piece = amount - sent_pass;
        if (piece > (uint64_t)size)
            piece = (uint64_t)size;
        if (piece > p->trickle_pending)
            piece = p->trickle_pending;
        if (chunked && s->client.chunk_left > 0 && piece > s->client.chunk_left)
            piece = s->client.chunk_left;
        size_t got = 0;
        if (body_store_read(body, (size_t)piece, buffer, &got, 1) < 0) {
            log_msg(4, KSLOG_ERROR, MSG_READ_FAILED, 0);
            return -1;
        }
        if (got == 0)
            break;
        if (chunked && s->client.chunk_left == 0) {
            /* The pending bytes go out in chunks of at most HTTP_CHUNK_MAX (a block read
             * is far smaller), so that the announced size fits the count kept of it. */
            uint64_t chunk = p->trickle_pending < HTTP_CHUNK_MAX ? p->trickle_pending
                                                                 : HTTP_CHUNK_MAX;
            char line[32];
            int n = snprintf(line, sizeof line, "%llx\r\n", (unsigned long long)chunk);
            int rc = conn_send(c, line, n);
            if (rc < 0) {
                body->read_offset -= got;
                body->stream_pos = BODY_STORE_POS_UNKNOWN;
                if (rc != SOCK_GONE)
                    log_msg(4, KSLOG_ERROR, MSG_CHUNK_FAILED, 0);
                return -1;
            }
            s->client.chunk_left = (uint32_t)chunk;
        }
        int rc = conn_send(c, buffer, (int)got);
        if (rc < 0) {
            body->read_offset -= got;
            body->stream_pos = BODY_STORE_POS_UNKNOWN;
            if (rc != SOCK_GONE)
                log_msg(4, KSLOG_ERROR, MSG_SEND_FAILED, 1, KSMRES_ULONG, (unsigned long)got);
            return -1;
        }
        p->trickled_bytes += got;
        p->trickle_pending -= got;
        sent_pass += got;
        if (chunked) {
            s->client.chunk_left -= (uint32_t)got;
            if (s->client.chunk_left == 0) {
                rc = conn_send(c, "\r\n", 2);
                if (rc < 0) {
                    if (rc != SOCK_GONE)
                        log_msg(4, KSLOG_ERROR, MSG_CRLF_FAILED, 0);
                    return -1;
                }
            }
        }
    }
    log_msg(4, KSLOG_DEBUG, MSG_TRICKLED, 1, KSMRES_ULONG, (unsigned long)sent_pass);
    if (last != nullptr)
        *last = time(nullptr);
    return 0;
}

} // namespace

void http_progress_inputs(HttpSession *s, ProgressInputs *in)
{
    memset(in, 0, sizeof *in);
    in->view = s->policy.view;
    in->url = s->url;
    in->user_agent = s->exchange->user_agent;
    in->response_line = s->exchange->response_line;
    in->ftp_request = s->url != nullptr && s->url->scheme != nullptr &&
                      strcasecmp(s->url->scheme, "ftp") == 0;
    in->body = s->exchange->response_body;
    in->by_length = s->origin.decoder->framing == TRANSFER_LENGTH;
    in->length_remaining = in->by_length ? s->origin.decoder->remaining : 0;
    in->connection_token = s->client.connection_token;
    in->client = s->client.endpoint;
    const FtpClient *ftp = s->ftp.client;
    if (s->ftp.request && s->network_mode != 1 && ftp != nullptr) {
        in->ftp_direct = 1;
        in->ftp_expected = ftp->control->listing_mode ? 0 : ftp->control->announced_size;
        in->ftp_received = ftp->control->listing_mode ? ftp->data->size : held_bytes(in->body);
    }
}

int http_keep_client(HttpSession *s, time_t *last, int initial_status)
{
    ProgressInputs in;
    http_progress_inputs(s, &in);
    DownloadProgress *p = &s->progress;
    if (p->mode == KEEPALIVE_UNDECIDED) {
        p->mode = keepalive_mode_decide(&in);
        /* The answer to HEAD is its head alone (an ftp:// file is still fetched for its
         * length): its client waits with header lines at most, never with body data or
         * a progress message in the head's place. */
        if (strcmp(http_session_request_method(s), "HEAD") == 0 &&
            (p->mode == KEEPALIVE_PROGRESS || p->mode == KEEPALIVE_TRICKLE))
            p->mode = config_number(CONFIG_KEEPALIVE_INTERVAL, s->policy.view) >= 1
                          ? KEEPALIVE_HEADER_LINES
                          : KEEPALIVE_NONE;
    }
    if (p->mode == KEEPALIVE_PROGRESS) {
        if (p->download == nullptr)
            progress_start(p, &in, last != nullptr ? *last : time(nullptr), initial_status);
        if (p->download != nullptr)
            progress_set_received(p->download, held_bytes(s->exchange->response_body));
        return 0;
    }
    if (p->mode == KEEPALIVE_TRICKLE)
        return http_trickle(s, last);
    if (p->mode == KEEPALIVE_HEADER_LINES && s->client.endpoint != nullptr &&
        s->client.endpoint->connected)
        return conn_send_keepalive(s->client.endpoint, s->exchange->response_head, last,
                                   s->policy.view) < 0
                   ? -1
                   : 0;
    return 0;
}

int http_trickle(HttpSession *s, time_t *last)
{
    DownloadProgress *p = &s->progress;
    BodyStore *body = s->exchange->response_body;
    PolicyView *view = s->policy.view;
    uint64_t held = held_bytes(body);
    uint64_t reserve = policy_size(CONFIG_RESERVE_DATA_SIZE, view);
    uint64_t amount = policy_size(CONFIG_TRICKLE_DATA_SIZE, view);
    time_t now = time(nullptr);
    time_t since = last != nullptr ? *last : now;
    if (s->client.endpoint == nullptr || !s->client.endpoint->connected)
        return 0;

    if (p->trickled_bytes > 0) {
        if (now - since < p->trickle_interval)
            return 0;
    } else {
        if (p->next_trickle_time == 0) {
            long delay = (long)config_get_number(CONFIG_TRICKLE_KEEPALIVE_DELAY, view);
            p->next_trickle_time = (long)since + (delay > 0 ? delay : p->trickle_interval);
        }
        if (now < p->next_trickle_time)
            return 0;
        if (!progress_trickle_ready(held, reserve, amount))
            return 0;
        if (p->trickle_pending == 0) {
            amount = progress_trickle_first_amount(s->exchange->user_agent, amount,
                                                   held - reserve);
            if (amount == 0)
                return 0;
        }
        settle_framing(s);
    }

    if (body->complete) {
        /* The final scan is running: its own findings end the transfer. */
        if (s->scan->progress_calls < 2) {
            if (p->trickle_pending == 0 || p->trickle_pending < amount)
                return 0;
        } else if (s->scan->extension_match ||
                   (s->scan->result != nullptr &&
                    (s->scan->result->matched || s->scan->result->alerts != nullptr))) {
            return 1;
        }
    }
    if (p->trickle_pending < amount) {
        if (held <= reserve)
            return 0;
        uint64_t release = releasable(s, held - reserve, held);
        if (release <= p->trickled_bytes)
            return 0;
        uint64_t spare = release - p->trickled_bytes;
        if (amount > spare)
            amount = spare;
        if (amount == 0)
            return 0;
        if (!body->complete) {
            int rc = scan_part(s, held);
            if (rc != 0)
                return rc;
        }
        p->trickle_pending = release - p->trickled_bytes;
        if (p->trickled_bytes == 0 && s->exchange->response_head->sent == 0) {
            log_msg(4, KSLOG_DEBUG, MSG_PROCESSING_HEAD, 0);
            if (http_response_reframe(s) != 0) {
                log_msg(4, KSLOG_ERROR, MSG_HEAD_FAILED, 0);
                http_session_set_status(s, 500, "Error while processing response.");
                return -1;
            }
            HttpHead *head = s->exchange->response_head;
            if (conn_send_head(s->client.endpoint->connection, head, head->text_len) < 0) {
                log_msg(4, KSLOG_ERROR, MSG_HEAD_SEND_FAILED, 0);
                return -1;
            }
        }
    }
    return send_pass(s, amount, last);
}

void http_trickle_cut_client(HttpSession *s)
{
    if (s->client.endpoint == nullptr)
        return;
    /* Only a body the client reads by its announced length shows the cut by itself.
     * A close inside an open chunk is read as the body's end by some clients (wget
     * saves the part and reports success), so a chunked body ends with a reset too. */
    if (s->origin.decoder->framing != TRANSFER_LENGTH ||
        s->client.framing == HTTP_CLIENT_FRAMING_CHUNKED)
        sock_abort_on_close(endpoint_socket(s->client.endpoint));
    endpoint_close_final(s->client.endpoint);
}

int http_scan_progress_cb(void *arg)
{
    HttpSession *s = static_cast<HttpSession *>(arg);
    if (g_stop.load(std::memory_order_relaxed) != 0 || http_session_client_gone(s))
        return -1;
    /* Only the final scan of a response keeps the client served. */
    if (!s->exchange->response_body->complete || s->client.awaiting_response == 0)
        return 0;
    return http_keep_client(s, s->client.activity_time, PROGRESS_SCANNING) == 1 ? -1 : 0;
}

int http_progress_deliver(HttpSession *s, int blocked, int (*send)(HttpSession *))
{
    ProgressObject *o = s->progress.download;
    if (o == nullptr)
        return -1;
    if (blocked)
        progress_set_autosend(o, 1);
    HttpExchange *ex = s->exchange;
    progress_set_response_head(o, ex->response_head);
    int status = blocked ? PROGRESS_COMPLETE_BLOCKED : PROGRESS_COMPLETE;
    Parcel *p = static_cast<Parcel *>(calloc(1, sizeof(Parcel)));
    HttpExchange *own = p != nullptr ? http_exchange_new() : nullptr;
    int rc;
    if (own == nullptr) {
        rc = progress_park(o, status, nullptr, &PARCEL_OPS, MAX_DELIVERIES,
                           s->progress.hold_time_after_get);
    } else {
        /* The parcel takes the response over; the session goes on with empty ones. */
        std::swap(own->response_head, ex->response_head);
        std::swap(own->response_body, ex->response_body);
        HttpSession *shell = &p->shell;
        shell->exchange = own;
        shell->debug_mode = s->debug_mode;
        shell->client.framing = s->client.framing;
        shell->progress.mode = s->progress.mode;
        shell->progress.trickled_bytes = s->progress.trickled_bytes;
        p->head_sent = own->response_head->sent;
        p->read_offset = own->response_body->read_offset;
        p->send = send;
        verdict_held_move(&shell->record, &s->record);
        rc = progress_park(o, status, p, &PARCEL_OPS, MAX_DELIVERIES,
                           s->progress.hold_time_after_get);
        if (rc == 0) {
            /* The registry holds the download now, and ends it. */
            s->progress.download = nullptr;
            return 0;
        }
        verdict_held_move(&s->record, &shell->record);
        std::swap(own->response_head, ex->response_head);
        std::swap(own->response_body, ex->response_body);
        http_exchange_free(own);
    }
    free(p);
    /* A download that could not be parked reaches no client. */
    verdict_held_release(&s->record, 0);
    progress_session_release(&s->progress);
    return 0;
}
