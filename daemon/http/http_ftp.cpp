/* The response side of ftp:// URLs fetched directly: the FTP dialogue's turns, the data, scanning and sending. */
#include "daemon/http/http_ftp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/core/body_store.h"
#include "daemon/core/http_message.h"
#include "daemon/core/log.h"
#include "daemon/ftpclient/ftp_listing.h"
#include "daemon/ftpclient/ftp_messages.h"
#include "daemon/http/access_log.h"
#include "daemon/http/http_response.h"
#include "daemon/http/http_scan.h"
#include "daemon/http/http_trickle.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "scanner/scan_context.h"
#include "support/ksmres.h"

namespace {

enum {
    MSG_TRICKLED_BLOCKED = 10091,  /* bytes of blocked file already trickled to the client: {1} */
    MSG_HEAD_SEND_FAILED = 10063,  /* failed to send response header */
    MSG_BLOCKED = 10119,           /* FTP data scanned and blocked */
    MSG_LISTING_SEND_FAILED = 10245, /* failed to send HTTP response (FTP directory listing) */
    MSG_SCAN_OK = 10302,           /* FTP data scanned and found ok */
    MSG_SCAN_FAILED = 10422,       /* failed to scan FTP data */
    MSG_BUILD_FAILED = 10461,      /* failed to create HTTP object for FTP data */
    MSG_DATA_CLOSED = 10493,       /* FTP data connection closed by server */
    MSG_GET_DATA_FAILED = 10649,   /* failed to get FTP data */
    MSG_ALERT = 10800,             /* alert found in FTP data */
    MSG_FILE_SEND_FAILED = 10929   /* failed to send HTTP response (FTP data) */
};

const char RESPONSE_HEAD[] = "HTTP/1.0 200 OK\r\n\r\n";
const char TEXT_ACL_FAILED[] = "Unable to evaluate access control list conditions";
const char TEXT_ACL_DENIED[] = "Access denied by access control list.";
const char TEXT_SCAN_FAILED[] = "Error while scanning FTP data.";
const char TEXT_CONTROL_LOST[] = "FTP control connection closed by server.";

/* Result of a relay whose client went away. */
const int CLIENT_GONE = -2;

const char TEXT_DATA_BROKEN[] = "Unable to retrieve FTP data.";

uint64_t body_held(const BodyStore *b)
{
    return b->size > b->start_offset ? b->size - b->start_offset : 0;
}

Connection *client_conn(HttpSession *s)
{
    return s->client.endpoint != nullptr ? s->client.endpoint->connection : nullptr;
}

int is_tunnel_file(const HttpSession *s)
{
    return s->policy.access == HTTP_ACCESS_TUNNEL && !s->ftp.client->control->listing_mode;
}

/* The head that stands in for the FTP server's answer. 0, or -1 (logged). */
int begin_response(HttpSession *s, time_t *last)
{
    HttpExchange *ex = s->exchange;
    http_response_begin(s, last);
    if (http_head_set(ex->response_head, RESPONSE_HEAD, sizeof RESPONSE_HEAD - 1) < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_HEADER_FAILED, 0);
        return -1;
    }
    ex->response_head->complete = 1;
    http_start_line_free(ex->response_line);
    ex->response_line = http_start_line_parse(ex->response_head);
    return 0;
}

/* Copies the fetch's failure status to the session. */
void take_status(HttpSession *s)
{
    FtpFetch *f = &s->ftp;
    if (f->status != 0)
        http_session_set_status(s, f->status, f->status_text);
    f->status = 0;
    free(f->status_text);
    f->status_text = nullptr;
}

int add_line(HttpHead *head, const char *line)
{
    if (http_head_add_header(head, line, strlen(line)) < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_HEADER_FAILED, 0);
        return -1;
    }
    return 0;
}

/* Set-up on the first data of a transfer: the object's name, FTP data mode, the framing
 * the keep-alive steps read, and the SIZE reply's length when it is known. */
int first_data(HttpSession *s, time_t *last)
{
    FtpControl *c = s->ftp.client->control;
    FtpDataStore *store = s->ftp.client->data;
    BodyStore *body = s->exchange->response_body;
    s->ftp.body = 1;
    if (last != nullptr)
        *last = time(nullptr);
    const char *name = s->url != nullptr ? s->url->file_name : nullptr;
    if (name != nullptr && name[0] != '\0') {
        free(store->file_name);
        store->file_name = strdup(name);
        if (!c->listing_mode) {
            free(body->object_file_name);
            body->object_file_name = strdup(name);
        }
    }
    TransferDecoder *dec = s->origin.decoder;
    transfer_decoder_init(dec, nullptr);
    dec->done = 0;
    int sized = !c->listing_mode && c->announced_size > 0;
    dec->framing = sized ? TRANSFER_LENGTH : TRANSFER_CLOSE;
    dec->remaining = sized ? c->announced_size : 0;
    if (sized && !is_tunnel_file(s)) {
        char line[64];
        snprintf(line, sizeof line, "Content-Length: %llu\r\n",
                 (unsigned long long)c->announced_size);
        return add_line(s->exchange->response_head, line);
    }
    return 0;
}

/* Receives one block of a file into the response body. Bytes, 0 at the end, -1. */
int receive_file_block(HttpSession *s)
{
    char *data = nullptr;
    int r = conn_recv_ftp_block(s->ftp.data->connection, &data);
    if (r <= 0)
        return r;
    if (body_store_append(s->exchange->response_body, data, (size_t)r, 1) < 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_DATA_WRITE_FAILED, 1, KSMRES_INT, r);
        return -1;
    }
    TransferDecoder *dec = s->origin.decoder;
    if (dec->framing == TRANSFER_LENGTH)
        dec->remaining = dec->remaining > (uint64_t)r ? dec->remaining - (uint64_t)r : 0;
    return r;
}

/* Clears the exchange and the client's per-transfer flags after a response. */
void end_exchange(HttpSession *s)
{
    FtpClient *client = s->ftp.client;
    http_head_clear(s->exchange->response_head);
    http_start_line_free(s->exchange->response_line);
    s->exchange->response_line = nullptr;
    body_store_reset(s->exchange->response_body);
    transfer_decoder_init(s->origin.decoder, nullptr);
    scan_context_reset(s->scan);
    client->control->finished = 0;
    client->control->transfer_done = 0;
    client->control->upload_stored = 0;
    ftp_data_store_reset(client->data);
    s->ftp.body = 0;
    http_session_reset(s);
    /* The control connection ends with its fetch: the next ftp:// request makes a new
     * one, so its URL must not look like this one's. It stays open only for the reply to
     * the QUIT sent; with none to come (it came already, or no QUIT went out) it is
     * closed now, so that nothing its server sends later holds the session. */
    url_free(s->url);
    s->url = nullptr;
    if (client->control->stage != FTP_STAGE_LOGOUT)
        http_session_close_origin(s);
}

/* Sends the head of a file passed on as it arrives: framed by the SIZE reply's length,
 * or without one by the close. 0, or -1 (logged). */
int send_relay_head(HttpSession *s)
{
    FtpFetch *f = &s->ftp;
    HttpHead *head = s->exchange->response_head;
    uint64_t size = f->client->control->announced_size;
    char line[64];
    f->relay_length = size;
    f->relayed = 0;
    f->relay_held = 0;
    f->relay_overlong = 0;
    if (size > 0) {
        snprintf(line, sizeof line, "Content-Length: %llu\r\n", (unsigned long long)size);
    } else {
        snprintf(line, sizeof line, "Connection: close\r\n");
        s->client.close_after_response = 1;
    }
    if (add_line(head, line) != 0)
        return -1;
    if (conn_send_head(client_conn(s), head, head->text_len) < 0) {
        log_msg(4, KSLOG_ERROR, MSG_HEAD_SEND_FAILED, 0);
        return -1;
    }
    return 0;
}

/* A file passed on while it arrived: the exchange ends with the data. */
int finish_tunnel(HttpSession *s, int step)
{
    /* No data came (an empty file, or a HEAD that the SIZE reply answered): the head
     * goes out now, or the client would get no answer at all. */
    if (s->exchange->response_head->sent == 0 && send_relay_head(s) != 0)
        return -1;
    http_log_access(s, 0, 0);
    /* Data that ended short of the announced length leaves the client waiting for the
     * rest: the connection closes, so the next response is never read as part of it. A
     * HEAD answered from the SIZE reply has no data to wait for. */
    if (s->ftp.relay_length > 0 && s->ftp.relayed != s->ftp.relay_length &&
        !s->ftp.client->control->size_only)
        s->client.close_after_response = 1;
    int close = s->client.close_after_response;
    end_exchange(s);
    return close ? 0 : step;
}

/* Scans a file, logs, sends the response and resets. Returns the step result to use
 * (0 ends the session). */
int complete(HttpSession *s, int step)
{
    FtpClient *client = s->ftp.client;
    FtpControl *c = client->control;
    HttpExchange *ex = s->exchange;
    BodyStore *body = ex->response_body;
    ScanContext *scan = s->scan;
    int listing = c->listing_mode;
    int trickled = s->progress.mode == KEEPALIVE_TRICKLE && s->progress.trickled_bytes > 0;
    uint64_t held = body_held(body);
    s->ftp.body = 0;

    int blocked = scan->blocked;
    /* A HEAD answered from the SIZE reply has no data to scan. */
    if (!blocked && !listing && !c->size_only) {
        if (s->progress.download != nullptr)
            progress_set_status(s->progress.download, PROGRESS_SCANNING);
        verdict_held_begin(&s->record);
        int rc = http_scan_and_apply(s, HTTP_OBJECT_RESPONSE);
        if (s->client.gone) {
            http_scan_record_release(s, 0);
            scan_result_clear(scan);
            http_session_close_origin(s);
            return 0;
        }
        if (rc < 0) {
            log_msg(3, KSLOG_ERROR, MSG_SCAN_FAILED, 0);
            http_scan_record_release(s, 0);
            scan_result_clear(scan);
            http_session_set_status(s, 500, TEXT_SCAN_FAILED);
            return -1;
        }
        blocked = scan->blocked;
        if (held > 0) {
            if (rc > 0)
                log_msg(3, KSLOG_DEBUG, MSG_ALERT, 0);
            else if (blocked)
                log_msg(2, KSLOG_DEBUG, MSG_BLOCKED, 0);
            else
                log_msg(3, KSLOG_DEBUG, MSG_SCAN_OK, 0);
        }
    }
    if (blocked && trickled) {
        log_msg(3, KSLOG_WARNING, MSG_TRICKLED_BLOCKED, 1, KSMRES_ULONG,
                (unsigned long)s->progress.trickled_bytes);
        http_trickle_cut_client(s);
    }
    /* A length announced to the client that the data did not meet: the client must see
     * the cut, so its connection ends with this response. */
    int cut = trickled && !blocked && s->origin.decoder->framing == TRANSFER_LENGTH &&
              held != c->announced_size;
    /* Data longer than announced goes out one byte short of the announced length (the
     * trickle passes held that byte back), so that the closed connection shows the cut;
     * bytes beyond it would be read as the start of the next response. */
    if (cut && held > c->announced_size)
        body->size = body->start_offset + c->announced_size - 1;
    if (trickled && !blocked && s->client.framing != HTTP_CLIENT_FRAMING_CHUNKED &&
        s->origin.decoder->framing != TRANSFER_LENGTH)
        s->client.close_after_response = 1;
    if (blocked) {
        s->client.framing = HTTP_CLIENT_FRAMING_UNDECIDED;
        s->client.chunk_left = 0;
        http_response_drop_framing(ex->response_head);
    }

    /* As for HTTP responses: a blocked file is logged now, a file or listing passed on
     * once the send shows that it went out, and a download handed to the registry by
     * the delivery to the client that comes for it. */
    int registered = s->progress.download != nullptr;
    if (blocked) {
        http_log_access(s, 1, 0);
        http_scan_record_release(s, 1);
        scan_result_clear(scan);
    } else if (registered) {
        http_log_access_hold(s, &s->record);
    }

    /* A HEAD request gets the head with the length, never the data. */
    if (!blocked && strcmp(http_session_request_method(s), "HEAD") == 0)
        body_store_reset(body);
    if (registered) {
        if (listing)
            progress_set_autosend(s->progress.download, 1);
        http_progress_deliver(s, blocked, sendBack);
        s->client.close_after_response = 1;
    } else if (s->client.endpoint != nullptr && s->client.endpoint->connected) {
        int sent = sendBack(s);
        http_scan_report_sent(s, sent, blocked);
        if (sent != 0) {
            log_msg(4, KSLOG_ERROR, listing ? MSG_LISTING_SEND_FAILED : MSG_FILE_SEND_FAILED, 0);
            return -1;
        }
    } else {
        http_scan_record_release(s, 0);
    }
    if (cut && s->client.endpoint != nullptr)
        endpoint_close_final(s->client.endpoint);
    int close = s->client.close_after_response || cut;
    end_exchange(s);
    if (blocked || close)
        return 0;
    return step;
}

/* Builds the response from the data once the transfer is done; the SIZE reply's length
 * gives way to the length of what arrived. 0, or -1. */
int build(HttpSession *s)
{
    HttpExchange *ex = s->exchange;
    int trickled = s->progress.mode == KEEPALIVE_TRICKLE && s->progress.trickled_bytes > 0;
    if (trickled) {
        ex->response_body->complete = 1;
        return 0;
    }
    http_head_remove_headers(ex->response_head, "Content-Length:", (const char *)nullptr);
    if (ftp_http_build_response(s->ftp.client, ex, s->url) != 0) {
        log_msg(4, KSLOG_ERROR, MSG_BUILD_FAILED, 0);
        return -1;
    }
    return 0;
}

/* The control connection closed: a fetch that did not get its data ends with it. */
int control_closed(HttpSession *s)
{
    FtpControl *c = s->ftp.client->control;
    c->control_closed = 1;
    http_session_close_origin(s);
    return c->transfer_done ? 1 : -1;
}

} // namespace

int conn_relay_ftp_data(HttpSession *s)
{
    char *data = nullptr;
    int r = conn_recv_ftp_block(s->ftp.data->connection, &data);
    Connection *cc = client_conn(s);
    FtpFetch *f = &s->ftp;
    if (r == 0 && f->relay_held) {
        /* The data ended at exactly the announced length: its last byte goes out. */
        f->relay_held = 0;
        int rc = conn_send(cc, reinterpret_cast<const char *>(&f->relay_last), 1);
        if (rc < 0)
            return rc == SOCK_GONE ? SOCK_GONE : -1;
        f->relayed++;
    }
    if (r == SOCK_GONE)
        return FTP_DATA_BROKEN;
    if (r <= 0)
        return r;
    if (s->exchange->response_head->sent == 0 && send_relay_head(s) != 0)
        return -1;
    /* The answer to HEAD is its head alone: the data only runs to its end, counted, so
     * that data which does not meet the announced length still closes the connection. */
    if (strcmp(http_session_request_method(s), "HEAD") == 0) {
        f->relayed += (uint64_t)r;
        return r;
    }
    /* The client reads at most the announced length, and its last byte only once the data
     * ended there: data beyond it (a size that changed, or a SIZE that counted otherwise)
     * is not sent, the held byte is dropped and the connection closes after the response,
     * so that the client sees the cut and no byte can pass for the start of the next one. */
    int send = r;
    if (f->relay_length > 0) {
        uint64_t room = f->relay_held || f->relay_overlong ? 0
                                                            : f->relay_length - 1 - f->relayed;
        if ((uint64_t)r > room) {
            send = (int)room;
            int rest = r - send;
            if (!f->relay_held && !f->relay_overlong) {
                f->relay_held = 1;
                f->relay_last = static_cast<unsigned char>(data[send]);
                rest--;
            }
            if (rest > 0 && !f->relay_overlong) {
                f->relay_overlong = 1;
                f->relay_held = 0;
                s->client.close_after_response = 1;
            }
        }
    }
    int rc = send > 0 ? conn_send(cc, data, send) : 0;
    if (rc < 0) {
        if (rc != SOCK_GONE)
            log_msg(4, KSLOG_ERROR, CONN_MSG_RELAY_SEND_FAILED, 1, KSMRES_INT, send);
        return rc == SOCK_GONE ? SOCK_GONE : -1;
    }
    f->relayed += (uint64_t)send;
    return r;
}

int ftp_http_receive_data(HttpSession *s, time_t *last)
{
    FtpClient *client = s->ftp.client;
    FtpControl *c = client->control;
    if (!s->ftp.body && first_data(s, last) != 0)
        return -1;
    int tunnel = is_tunnel_file(s);
    int n;
    if (tunnel)
        n = conn_relay_ftp_data(s);
    else if (c->listing_mode)
        n = conn_recv_ftp_data(s->ftp.data->connection, client->data);
    else
        n = receive_file_block(s);
    if (n == SOCK_GONE && tunnel)
        return CLIENT_GONE;
    if ((n == FTP_DATA_BROKEN || n == SOCK_GONE) && s->ftp.data_received == 0 &&
        c->preliminary_replies == 0 && !c->transfer_done) {
        /* Reset before any data and before the server began the transfer: a server
         * drops the passive connection of a transfer it refuses (a 550 to RETR, which
         * the next attempt follows). The reply to the transfer command decides. */
        endpoint_close(s->ftp.data);
        s->ftp.data_lost = 1;
        return 1;
    }
    if (n == FTP_DATA_BROKEN || n == SOCK_GONE) {
        /* The server reset the data connection: what came may be cut, and never passes
         * for the whole file or listing. Where part of the answer went out already, the
         * client's connection ends with a reset too: an answer framed by the close would
         * otherwise end as if whole. */
        log_msg(4, KSLOG_INFO, MSG_GET_DATA_FAILED, 0);
        http_session_set_status(s, 502, TEXT_DATA_BROKEN);
        endpoint_close(s->ftp.data);
        if (s->exchange->response_head->sent != 0 || s->progress.trickled_bytes != 0)
            sock_abort_on_close(endpoint_socket(s->client.endpoint));
        return -1;
    }
    if (n < 0) {
        log_msg(4, KSLOG_ERROR, MSG_GET_DATA_FAILED, 0);
        return -1;
    }
    s->ftp.data_received += (uint64_t)n;
    if (s->progress.download != nullptr)
        progress_set_received(s->progress.download,
                              c->listing_mode ? client->data->size
                                              : body_held(s->exchange->response_body));
    if (n == 0) {
        log_msg(3, KSLOG_DEBUG, MSG_DATA_CLOSED, 0);
        client->data->complete = 1;
        endpoint_close(s->ftp.data);
        return 0;
    }
    if (!tunnel && http_keep_client(s, last, PROGRESS_DOWNLOADING) < 0)
        return -1;
    return n;
}

namespace {

/* One step of the fetch's answer; results as ftp_http_handle_response. */
int response_step(HttpSession *s, time_t *last)
{
    FtpClient *client = s->ftp.client;
    FtpControl *c = client->control;
    Socket *ready = s->ready_socket;
    Socket *control_sock = endpoint_socket(s->origin.endpoint);
    Socket *data_sock = endpoint_socket(s->ftp.data);

    if (!s->client.awaiting_response) {
        /* The response went out: what follows on the control connection is the end of
         * the dialogue, the reply to the QUIT; the connection is not used again. Once
         * that reply came, or anything else did, it is closed (a reply under way is
         * bounded by ServerTimeout from its first byte, by the session's watch). */
        if (ready == control_sock &&
            (ftp_http_fetch(&s->ftp, s->origin.endpoint, s->url, s->exchange) <= 0 ||
             c->stage != FTP_STAGE_LOGOUT)) {
            take_status(s);
            s->status = 0;
            http_session_close_origin(s);
        } else if (ready != nullptr && ready == data_sock) {
            endpoint_close(s->ftp.data);
        }
        return 1;
    }

    HttpHead *head = s->exchange->response_head;
    if (head->text_len == 0 && begin_response(s, last) != 0)
        return -1;
    if (http_session_acl_check(s, HTTP_ACL_REPLY) != 0) {
        http_session_set_status(s, 500, TEXT_ACL_FAILED);
        return -1;
    }
    if (s->policy.access == HTTP_ACCESS_DENY) {
        http_session_set_status(s, 403, TEXT_ACL_DENIED);
        return -1;
    }

    int step = 0;
    if (ready != nullptr && ready == control_sock) {
        step = ftp_http_fetch(&s->ftp, s->origin.endpoint, s->url, s->exchange);
        if (step < 0) {
            take_status(s);
            return -1;
        }
        if (s->ftp.data_lost && (c->preliminary_replies > 0 || c->transfer_done)) {
            /* The transfer began, or passed for done, on the data connection that the
             * server had reset: its data is lost. */
            log_msg(4, KSLOG_INFO, MSG_GET_DATA_FAILED, 0);
            http_session_set_status(s, 502, TEXT_DATA_BROKEN);
            return -1;
        }
        if (step == 0) {
            step = control_closed(s);
            if (step < 0) {
                if (s->status == 0) {
                    log_msg(3, KSLOG_INFO, FTP_MSG_CONTROL_LOST, 0);
                    http_session_set_status(s, 502, TEXT_CONTROL_LOST);
                }
                return -1;
            }
        }
    } else if (ready != nullptr && ready == data_sock) {
        if (c->active_listen) {
            Socket *cs = control_sock;
            int rc = ftp_data_accept(&s->ftp, cs != nullptr ? cs->address : 0);
            if (rc < 0)
                return -1;
            return 1;
        }
        int n = ftp_http_receive_data(s, last);
        if (n == CLIENT_GONE)
            return 0;
        if (n < 0)
            return -1;
        step = n > 0 ? n : 1;
    } else {
        return 0;
    }

    FtpDataStore *store = client->data;
    int done = c->transfer_done && store->complete;
    if (is_tunnel_file(s)) {
        if (done)
            return finish_tunnel(s, step);
        return step;
    }
    int blocked_early = s->progress.mode == KEEPALIVE_TRICKLE && s->scan->blocked;
    if (done && !blocked_early && build(s) != 0)
        return -1;
    if (done || blocked_early) {
        if (blocked_early)
            http_session_close_origin(s);
        return complete(s, step);
    }
    return step;
}

} // namespace

int ftp_http_handle_response(HttpSession *s, time_t *last)
{
    if (s == nullptr || s->exchange == nullptr || s->ftp.client == nullptr || s->ftp.data == nullptr)
        return -1;
    int rc = response_step(s, last);
    if (rc >= 0)
        return rc;
    /* A fetch that fails once part of its answer went out (the server's failure reply to
     * the transfer, or its control connection closed before one) gets no error page: the
     * client's connection ends with a reset, so that a file framed by the close never
     * ends as if whole. The answer to HEAD was whole with its head. */
    const HttpHead *head = s->exchange->response_head;
    int head_answered = strcmp(http_session_request_method(s), "HEAD") == 0 &&
                        head->sent > 0 && head->sent == head->text_len;
    if ((head->sent != 0 || s->progress.trickled_bytes != 0) && !head_answered)
        sock_abort_on_close(endpoint_socket(s->client.endpoint));
    return rc;
}
