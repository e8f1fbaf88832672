/* FTP proxy release of transfers: the scan of a finished download, listing or upload,
 * the status replies and keep-alive commands while it runs, the release of clean data,
 * and the early forwarding of data found clean so far in trickle mode. */
#include "protocols/ftp/ftp.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/verdict/verdict.h"
#include "protocols/ftp/ftp_messages.h"

namespace {

/* How long a session whose client is gone waits for the server's reply to ABOR. */
const int ABANDON_WAIT_MS = 5000;

/* Data a trickled transfer must hold before anything is forwarded early. */
const uint64_t TRICKLE_MIN_HELD = 10240;

int reply(FtpProxySession *s, int code, const char *text)
{
    return ftp_reply_send(s->client, code, text) < 0 ? -1 : 0;
}

void reset_data(FtpProxySession *s)
{
    ftp_data_channel_reset(s->client_data);
    ftp_data_channel_reset(s->server_data);
}

/* 1 when sock is a connected data socket (not listening, not gone). */
int connected(const Socket *sock)
{
    return sock != nullptr && sock->fd >= 0 && sock->state != SOCK_STATE_LISTENING;
}

/* 1 unless a send on the data socket of c found the peer gone (a send that did says
 * so on its socket): what was released on it went out. */
int data_reached(const FtpDataChannel *c)
{
    return c->socket == nullptr || !c->socket->send_gone;
}

/* The two data channels exchange their sockets and their places: the channel holding
 * the data ends up with the other side's socket, in the other side's place. */
void swap_channels(FtpProxySession *s)
{
    Socket *sock = s->client_data->socket;
    s->client_data->socket = s->server_data->socket;
    s->server_data->socket = sock;
    FtpDataChannel *c = s->client_data;
    s->client_data = s->server_data;
    s->server_data = c;
}

} // namespace

int ftp_reply_blocked(FtpProxySession *s)
{
    const ksutil_strlist *alerts = s->scan->result != nullptr ? s->scan->result->alerts : nullptr;
    if (alerts != nullptr) {
        if (reply(s, -550, "Scan result: ALERT") < 0)
            return -1;
        char *url = ftp_proxy_url(s, 0);
        int rc = 0;
        for (const ksutil_strlist *a = alerts; a != nullptr && rc == 0; a = a->next) {
            char *shown = verdict_alert_shown(a->text, url);
            rc = shown != nullptr ? reply(s, -550, shown) : -1;
            free(shown);
        }
        free(url);
        if (rc < 0)
            return -1;
    } else if (const char *reason = verdict_reason_text(s->scan->result)) {
        char text[80];
        snprintf(text, sizeof(text), "Scan result: %s", reason);
        if (reply(s, -550, text) < 0)
            return -1;
    }
    return reply(s, 550, "File blocked. Transfer aborted!");
}

namespace {

/* Sends ABOR and a NOOP to the server, whose transfer command has its final reply still
 * to come, when it is connected; ftp_abort_reply takes the replies. 0 or -1. */
int send_abort(FtpProxySession *s)
{
    if (s->server->socket == nullptr)
        return 0;
    if (ftp_command_send(s->server, "ABOR", nullptr) < 0 ||
        ftp_command_send(s->server, "NOOP", nullptr) < 0)
        return -1;
    s->abort_replies = 2;
    s->abort_extra = 1;
    s->abort_since = time(nullptr);
    s->state = FTP_AWAIT_REPLY;
    return 0;
}

/* 1 for a code that fails a transfer command and never answers ABOR: ABOR's failures
 * are those of any command (421 closing, 500-502 not understood). */
int transfer_failure_code(int code)
{
    return code >= 400 && code != 421 && (code < 500 || code > 502);
}

/* Asks the server to abort a running upload before its data connection closes (with a
 * reset), so that it does not keep the data as a finished file. 0 or -1. */
int abort_upload(FtpProxySession *s)
{
    if (s->server_progress != FtpServerProgress::Preliminary)
        return 0;
    ftp_upload_break(s);
    return send_abort(s);
}

/* Registers the progress callback for the scan of a finished transfer when anything is
 * to be done while it runs; 1 when registered. */
int watch_scan(FtpProxySession *s)
{
    if (s->status_interval <= 0 && s->keepalive_interval <= 0 && s->trickle_interval <= 0)
        return 0;
    int64_t now = time(nullptr);
    s->last_keepalive = now;
    s->last_status = now;
    scan_context_set_progress(s->scan, ftp_proxy_scan_progress, s);
    return 1;
}

/* Logs the outcome of a finished scan with the messages of its direction. */
void log_outcome(FtpProxySession *s, int rc, int upload)
{
    if (rc > 0)
        log_msg(3, KSLOG_INFO, upload ? FTP_MSG_SCAN_CLIENT_ALERT : FTP_MSG_SCAN_SERVER_ALERT, 0);
    else if (s->scan->blocked)
        log_msg(2, KSLOG_DEBUG, upload ? FTP_MSG_SCAN_CLIENT_BLOCKED : FTP_MSG_SCAN_SERVER_BLOCKED,
                0);
    else
        log_msg(3, KSLOG_DEBUG, upload ? FTP_MSG_SCAN_CLIENT_OK : FTP_MSG_SCAN_SERVER_OK, 0);
}

/* 1 when the scan running now has already reported something that blocks. */
int running_scan_found(const ScanContext *scan)
{
    const ScanResult *r = scan->result;
    return scan->extension_match || (r != nullptr && (r->matched || r->alerts != nullptr));
}

/* Forwards up to amount bytes of d from its read offset to the destination socket. */
int trickle_send(FtpProxySession *s, FtpDataChannel *d, Socket *to, uint64_t amount)
{
    int upload = s->transfer_kind == FtpTransferKind::Upload;
    Socket *own = d->socket;
    d->socket = to;
    int64_t sent = ftp_data_channel_send(d, s, amount);
    d->socket = own;
    if (sent < 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_TRICKLE_SEND_FAILED, 1, KSMRES_ULONG,
                static_cast<unsigned long>(amount));
        return -1;
    }
    uint64_t n = static_cast<uint64_t>(sent);
    s->forwarded += n;
    s->cleared = s->cleared > n ? s->cleared - n : 0;
    log_msg(5, KSLOG_DEBUG, upload ? FTP_MSG_TRICKLED_TO_SERVER : FTP_MSG_TRICKLED_TO_CLIENT, 1,
            KSMRES_ULONG, static_cast<unsigned long>(n));
    s->trickle_time = time(nullptr);
    return 0;
}

/* The client closed its side of a download's or listing's data connection before the
 * release: the transfer ends there, and the client still gets a final reply (at once
 * when the server's has come, else when it comes). 0 or -1. */
int client_cut_off(FtpProxySession *s)
{
    reset_data(s);
    /* An open status reply ends with its own code first: the 426 is a reply of its own. */
    if (s->status_open && reply(s, 150, "Aborting transfer ...") < 0)
        return -1;
    s->status_open = 0;
    if (s->server_progress < FtpServerProgress::Final) {
        s->cut_off = 1;
        return 0;
    }
    return reply(s, 426, "Connection closed; transfer aborted.");
}

} // namespace

void ftp_upload_break(FtpProxySession *s)
{
    if (s->transfer_kind == FtpTransferKind::Upload && connected(s->server_data->socket))
        sock_abort_on_close(s->server_data->socket);
}

int ftp_hold_line(FtpProxySession *s, const char *text)
{
    size_t old = s->held_lines != nullptr ? strlen(s->held_lines) : 0;
    char *grown = static_cast<char *>(realloc(s->held_lines, old + strlen(text) + 2));
    if (grown == nullptr)
        return -1;
    snprintf(grown + old, strlen(text) + 2, "%s\n", text);
    s->held_lines = grown;
    return 0;
}

int ftp_send_held_lines(FtpProxySession *s, int code)
{
    char *lines = s->held_lines;
    s->held_lines = nullptr;
    int rc = 0;
    for (char *at = lines; code != 0 && rc == 0 && at != nullptr && *at != '\0';) {
        char *end = strchr(at, '\n');
        *end = '\0';
        rc = reply(s, -code, at);
        at = end + 1;
    }
    free(lines);
    return rc;
}

int ftp_reply_scan_clean(FtpProxySession *s)
{
    if (s->transfer_kind == FtpTransferKind::Listing)
        return 0;
    char *path = ftp_proxy_file_path(s);
    char *text = nullptr;
    if (path != nullptr) {
        size_t len = strlen(path) + 40;
        text = static_cast<char *>(malloc(len));
        if (text != nullptr)
            snprintf(text, len, "Scan result: no alert found in: %s", path);
    }
    free(path);
    const char *line = text != nullptr ? text : "Scan result: no alert found";
    /* The line opens a 226 reply, which must close with 226: it waits for the end of
     * the release (a download's client may leave during it and get 426) or for the
     * server's final reply to an upload (which may be a failure). */
    int rc = ftp_hold_line(s, line);
    free(text);
    return rc;
}

namespace {

/* Drops the open transfer at the proxy: its held data, data connections and status
 * lines. 1 when the origin has the transfer command and no final reply to it yet, 0 when
 * not, -1 on failure. */
int drop_transfer(FtpProxySession *s)
{
    int at_origin = s->server_progress == FtpServerProgress::Sent ||
                    s->server_progress == FtpServerProgress::Preliminary;
    if (s->status_open && s->transfer_kind != FtpTransferKind::Upload &&
        reply(s, 150, "Aborting transfer ...") < 0)
        return -1;
    if (at_origin)
        ftp_upload_break(s);
    reset_data(s);
    scan_result_clear(s->scan);
    ftp_send_held_lines(s, 0);
    s->status_open = 0;
    s->status_due = 0;
    s->cut_off = 0;
    s->upload_held = 0;
    s->server_progress = FtpServerProgress::Final;
    s->transfer_phase = FtpTransferPhase::Started;
    return at_origin;
}

/* Aborts the transfer at an origin that has the transfer command (send_abort). 0 or -1. */
int abort_at_origin(FtpProxySession *s)
{
    s->state = FTP_AWAIT_COMMAND;
    return send_abort(s);
}

/* Fails the open transfer with code and text to the client: its held data is dropped
 * and an origin that has the transfer command gets ABOR. 0 or -1. */
int fail_transfer(FtpProxySession *s, int code, const char *text)
{
    int at_origin = drop_transfer(s);
    if (at_origin < 0 || reply(s, code, text) < 0)
        return -1;
    s->state = FTP_AWAIT_COMMAND;
    return at_origin ? abort_at_origin(s) : 0;
}

} // namespace

int ftp_transfer_no_data_connection(FtpProxySession *s)
{
    return fail_transfer(s, 425, "Can't open data connection");
}

int ftp_transfer_broken(FtpProxySession *s)
{
    if (!ftp_proxy_transfer_unanswered(s)) {
        reset_data(s);
        return 0;
    }
    /* The other side's peer reads a break too, never an end that could pass for the
     * whole file (a server keeps an upload that ends so as a finished file). */
    FtpDataChannel *other =
        s->transfer_kind == FtpTransferKind::Upload ? s->server_data : s->client_data;
    if (connected(other->socket))
        sock_abort_on_close(other->socket);
    return fail_transfer(s, 426, "Connection closed; transfer aborted.");
}

int ftp_transfer_abort(FtpProxySession *s, int quit)
{
    log_msg(4, KSLOG_DEBUG, FTP_MSG_TRANSFER_ABORTED, 2, KSMRES_STRING,
            quit ? "QUIT" : "ABOR", KSMRES_STRING, s->client_address);
    int at_origin = drop_transfer(s);
    if (at_origin < 0 || reply(s, 426, "Connection closed; transfer aborted.") < 0)
        return -1;
    if (quit) {
        if (s->server->socket != nullptr && ftp_command_send(s->server, "QUIT", nullptr) < 0)
            return -1;
        reply(s, 221, "Goodbye.");
        log_msg(4, KSLOG_DEBUG, FTP_MSG_CLOSING_CLIENT, 0);
        sock_free(s->client->socket);
        s->client->socket = nullptr;
        return 0;
    }
    s->state = FTP_AWAIT_COMMAND;
    if (at_origin && abort_at_origin(s) < 0)
        return -1;
    return reply(s, 226, "ABOR command successful.");
}

void ftp_upload_abandoned(FtpProxySession *s)
{
    if (s->server->socket == nullptr || s->server->socket->fd < 0)
        return;
    log_msg(3, KSLOG_INFO, FTP_MSG_UPLOAD_ABANDONED, 1, KSMRES_STRING, s->client_address);
    ftp_upload_break(s);
    if (ftp_command_send(s->server, "ABOR", nullptr) < 0)
        return;
    int64_t deadline = time(nullptr) * 1000 + ABANDON_WAIT_MS;
    for (;;) {
        int rc = ftp_channel_read_reply(s->server);
        if (rc == 0 && s->server->reply_code >= 200)
            return;
        if (rc == 0)
            continue;
        if (rc != 1)
            return;
        int64_t left = deadline - time(nullptr) * 1000;
        if (left <= 0)
            return;
        struct pollfd p = {s->server->socket->fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0 || ftp_channel_receive(s->server) <= 0)
            return;
    }
}

void ftp_abort_reply(FtpProxySession *s)
{
    int code = s->server->reply_code;
    s->abort_since = time(nullptr);
    /* Continuation lines, and preliminary replies (the aborted command's late 150). */
    if (code < 200)
        return;
    /* Every command has one final reply, but the aborted one may have had its own before
     * ABOR's or not (RFC 959: 426 then 226 while it ran, 226 alone when it was done, and
     * servers that send ABOR's alone): a transfer failure where ABOR's is owed, or a
     * positive reply other than 200 where the NOOP's is owed, shows that the reply
     * before it answered the aborted command. */
    if (s->abort_extra &&
        (s->abort_replies == 2 ? transfer_failure_code(code) : code != 200 && code < 300)) {
        s->abort_extra = 0;
        return;
    }
    /* ABOR is answered with 225 or 226, never 200: a 200 that comes where ABOR's reply is
     * owed after the aborted command's failure is the NOOP's, from a server that let its
     * 426 answer ABOR too. Nothing more is owed. */
    if (code == 200 && s->abort_replies == 2 && !s->abort_extra)
        s->abort_replies = 1;
    if (--s->abort_replies > 0)
        return;
    s->abort_extra = 0;
    s->state = FTP_AWAIT_COMMAND;
}

int ftp_proxy_scan_progress(void *arg)
{
    FtpProxySession *s = static_cast<FtpProxySession *>(arg);
    if (g_stop.load(std::memory_order_relaxed) != 0)
        return -1;
    int64_t now = time(nullptr);
    int upload = s->transfer_kind == FtpTransferKind::Upload;
    if (s->status_interval > 0 && now - s->last_status > s->status_interval) {
        if (upload) {
            /* A "226-" line now would open the upload's final reply as a success that
             * a block could no longer take back: its status lines wait for a clean
             * verdict. */
            s->status_due = 1;
        } else if (s->transfer_kind == FtpTransferKind::Download && s->trickle_interval == 0) {
            if (reply(s, -150, "Transfer status: scanning data ...") < 0)
                return -1;
            s->status_open = 1;
        }
        s->last_status = now;
    }
    if (s->keepalive_interval > 0 && s->keepalive_command != nullptr &&
        now - s->last_keepalive > s->keepalive_interval) {
        /* An upload's command already sent would take the keep-alive command as data
         * of its own exchange; only a held one leaves the server idle. */
        if (!upload || s->server_progress == FtpServerProgress::Held) {
            if (ftp_command_send(s->server, s->keepalive_command, nullptr) < 0)
                return -1;
            s->keepalive_pending++;
        }
        s->last_keepalive = now;
    }
    if (s->trickle_interval > 0 && ftp_trickle(s) == 1)
        return -1;
    return 0;
}

void ftp_trickle_restart(FtpProxySession *s)
{
    s->trickle_time = time(nullptr);
    s->trickle_start = 0;
    s->forwarded = 0;
    s->cleared = 0;
}

int ftp_trickle(FtpProxySession *s)
{
    int upload = s->transfer_kind == FtpTransferKind::Upload;
    /* A held upload reaches the server only as a whole, after a clean verdict. */
    if (upload && s->upload_held)
        return 0;
    FtpDataChannel *d = upload ? s->client_data : s->server_data;
    Socket *to = upload ? s->server_data->socket : s->client_data->socket;
    /* Data whose connection was reset is not forwarded further (ftp_transfer_broken). */
    if (d->broken)
        return 0;
    /* Nothing can go early before the other side's data connection stands. */
    if (!connected(to))
        return 0;
    uint64_t reserve = config_get_number(CONFIG_RESERVE_DATA_SIZE, nullptr);
    uint64_t piece = config_get_number(CONFIG_TRICKLE_DATA_SIZE, nullptr);
    uint64_t held = d->size;
    int64_t now = time(nullptr);
    if (s->forwarded == 0) {
        if (s->trickle_start == 0) {
            int64_t delay = static_cast<int64_t>(
                config_get_number(CONFIG_TRICKLE_KEEPALIVE_DELAY, nullptr));
            s->trickle_start = s->trickle_time + (delay != 0 ? delay : s->trickle_interval);
        }
        if (now < s->trickle_start)
            return 0;
        if (held < TRICKLE_MIN_HELD || reserve > held || piece > held - reserve)
            return 0;
    } else if (now - s->trickle_time < s->trickle_interval) {
        return 0;
    }
    if (d->complete) {
        /* The final scan of the whole data is running (this is its progress callback). */
        if (s->scan->progress_calls <= 1)
            return s->cleared >= piece ? trickle_send(s, d, to, piece) : 0;
        if (running_scan_found(s->scan))
            return 1;
    }
    if (s->cleared >= piece)
        return trickle_send(s, d, to, piece);
    /* The last ReserveDataSize bytes always wait for the final scan. */
    uint64_t room = held > s->forwarded + reserve ? held - s->forwarded - reserve : 0;
    if (piece > room)
        piece = room;
    if (piece == 0)
        return 0;
    if (d->complete) {
        s->cleared = room;
        return trickle_send(s, d, to, piece);
    }
    log_msg(4, KSLOG_DEBUG, FTP_MSG_TRICKLE_SCANNED, 1, KSMRES_ULONG,
            static_cast<unsigned long>(held));
    int rc = ftp_proxy_scan_data(s, upload);
    if (rc < 0) {
        log_msg(3, KSLOG_ERROR, FTP_MSG_TRICKLE_SCAN_FAILED, 0);
        scan_result_clear(s->scan);
        return -1;
    }
    if (rc > 0)
        log_msg(3, KSLOG_INFO, FTP_MSG_TRICKLE_ALERT, 0);
    else if (s->scan->blocked)
        log_msg(2, KSLOG_DEBUG, FTP_MSG_TRICKLE_BLOCKED, 0);
    else
        log_msg(3, KSLOG_DEBUG, FTP_MSG_TRICKLE_OK, 0);
    if (s->scan->blocked) {
        if (s->forwarded > 0)
            log_msg(2, KSLOG_WARNING,
                    upload ? FTP_MSG_TRICKLED_TO_SERVER_BLOCKED : FTP_MSG_TRICKLED_TO_CLIENT_BLOCKED,
                    1, KSMRES_ULONG, static_cast<unsigned long>(s->forwarded));
        s->blocked = 1;
        /* No status line precedes an upload's verdict, so its 550 stands alone. */
        if (reply(s, 550, "File blocked. Transfer aborted!") < 0)
            return -1;
        if (s->transfer_kind != FtpTransferKind::Listing)
            ftp_access_log(s, 1);
        if (upload && abort_upload(s) < 0)
            return -1;
        reset_data(s);
        scan_result_clear(s->scan);
        s->status_open = 0;
        s->status_due = 0;
        return 1;
    }
    scan_result_clear(s->scan);
    s->cleared = room;
    return trickle_send(s, d, to, piece);
}

int ftp_download_complete(FtpProxySession *s)
{
    if (s->transfer_kind == FtpTransferKind::Upload) {
        /* The server closed its side of an upload's data connection. */
        if (s->server_data->size == 0)
            reset_data(s);
        return 0;
    }
    if (s->server_progress < FtpServerProgress::Final)
        return 0;
    log_msg(4, KSLOG_DEBUG, FTP_MSG_SCAN_SERVER_DATA, 0);
    s->transfer_phase = FtpTransferPhase::Scanning;
    int download = s->transfer_kind == FtpTransferKind::Download;
    int status_lines = s->status_interval > 0 && s->trickle_interval == 0 && download;
    if (status_lines) {
        char text[80];
        snprintf(text, sizeof(text), "Transfer status: %llu bytes received.",
                 static_cast<unsigned long long>(s->server_data->size));
        if (reply(s, -150, text) < 0 || reply(s, -150, "Transfer status: scanning data ...") < 0)
            return -1;
        s->status_open = 1;
    }
    int watched = watch_scan(s);
    verdict_held_begin(&s->record);
    int rc = ftp_proxy_scan_data(s, 0);
    if (watched)
        scan_context_clear_progress(s->scan);
    if (rc < 0) {
        verdict_held_release(&s->record, 0);
        log_msg(3, KSLOG_ERROR, FTP_MSG_SCAN_SERVER_FAILED, 0);
        /* A client that abandoned the download (closed its data connection) during the
         * scan reads that it was aborted, and its session goes on. */
        if (s->scan->result->status != MORVEX_STATUS_ABORTED ||
            g_stop.load(std::memory_order_relaxed) != 0)
            return -1;
        if (status_lines && reply(s, 150, "Transfer status: aborted") < 0)
            return -1;
        s->status_open = 0;
        scan_result_clear(s->scan);
        return client_cut_off(s);
    }
    log_outcome(s, rc, 0);
    if (status_lines && reply(s, 150, "Transfer status: complete") < 0)
        return -1;
    int blocked = s->scan->blocked;
    int gone = 0;
    if (blocked) {
        if (ftp_reply_blocked(s) < 0)
            return -1;
        if (s->forwarded > 0)
            log_msg(2, KSLOG_WARNING, FTP_MSG_TRICKLED_TO_CLIENT_BLOCKED, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(s->forwarded));
    } else {
        swap_channels(s);
        if (ftp_reply_scan_clean(s) < 0)
            return -1;
        log_msg(4, KSLOG_DEBUG, FTP_MSG_SENDING_TO_CLIENT, 0);
        s->transfer_phase = FtpTransferPhase::Releasing;
        FtpDataChannel *held = s->client_data;
        uint64_t remaining = held->size - held->read_offset;
        int64_t sent = ftp_data_channel_send(held, s, remaining);
        if (sent < 0 || (sent != 0 && static_cast<uint64_t>(sent) != remaining)) {
            verdict_held_release(&s->record, 0);
            log_msg(4, KSLOG_ERROR, FTP_MSG_SEND_TO_CLIENT_FAILED, 0);
            return -1;
        }
        gone = (sent == 0 && remaining > 0) || !data_reached(held);
    }
    /* Data passed on is logged and recorded once the release showed that it reached
     * the client; blocked data is logged as blocked. */
    if (s->transfer_kind != FtpTransferKind::Listing && !gone)
        ftp_access_log(s, 1);
    verdict_held_release(&s->record, !gone);
    reset_data(s);
    /* A client that went away during the release must not read success: the held
     * scan-result line goes only with the 226 that closes its reply. */
    if (!blocked &&
        (ftp_send_held_lines(s, gone ? 0 : 226) < 0 ||
         reply(s, gone ? 426 : 226,
               gone ? "Connection closed; transfer aborted." : "Transfer complete.") < 0))
        return -1;
    scan_result_clear(s->scan);
    s->status_open = 0;
    return 0;
}

int ftp_upload_complete(FtpProxySession *s)
{
    if (s->transfer_kind != FtpTransferKind::Upload) {
        if (s->client_data->size == 0)
            return client_cut_off(s);
        return 0;
    }
    if (!s->upload_held && s->server_progress < FtpServerProgress::Preliminary)
        return 0;
    int held_done = s->upload_held && s->server_progress > FtpServerProgress::Held;
    if (!held_done && !s->upload_scanned) {
        log_msg(4, KSLOG_DEBUG, FTP_MSG_SCAN_CLIENT_DATA, 0);
        s->transfer_phase = FtpTransferPhase::Scanning;
        int watched = watch_scan(s);
        verdict_held_begin(&s->record);
        int rc = ftp_proxy_scan_data(s, 1);
        if (watched)
            scan_context_clear_progress(s->scan);
        if (rc < 0) {
            verdict_held_release(&s->record, 0);
            log_msg(3, KSLOG_ERROR, FTP_MSG_SCAN_CLIENT_FAILED, 0);
            /* The server must not keep the unscanned upload as a finished file. */
            abort_upload(s);
            return -1;
        }
        log_outcome(s, rc, 1);
        if (s->scan->blocked) {
            /* The client has had no line of this reply yet: a plain failure. */
            if (ftp_reply_blocked(s) < 0)
                return -1;
            if (s->server_progress == FtpServerProgress::Held)
                s->state = FTP_AWAIT_COMMAND;
            if (s->forwarded > 0)
                log_msg(2, KSLOG_WARNING, FTP_MSG_TRICKLED_TO_SERVER_BLOCKED, 1, KSMRES_ULONG,
                        static_cast<unsigned long>(s->forwarded));
            /* The server must not keep what it has received so far as a finished file. */
            if (abort_upload(s) < 0)
                return -1;
            ftp_access_log(s, 1);
            verdict_held_release(&s->record, 1);
            reset_data(s);
            scan_result_clear(s->scan);
            s->status_open = 0;
            s->status_due = 0;
            return 0;
        }
        s->upload_scanned = 1;
        if (s->server_progress == FtpServerProgress::Held) {
            /* The held command goes to the server now that the data is clean. */
            if (ftp_command_send(s->server, s->transfer_command,
                                 s->file[0] != '\0' ? s->file : nullptr) < 0)
                return -1;
            s->server_progress = FtpServerProgress::Sent;
            if (s->server_data->socket != nullptr &&
                s->server_data->socket->state == SOCK_STATE_LISTENING)
                s->server_data_wait = time(nullptr);
            return 0;
        }
    }
    if (s->server_progress <= FtpServerProgress::Sent || !connected(s->server_data->socket))
        return 0;
    swap_channels(s);
    log_msg(4, KSLOG_DEBUG, FTP_MSG_SENDING_TO_SERVER, 0);
    if (ftp_reply_scan_clean(s) < 0)
        return -1;
    s->transfer_phase = FtpTransferPhase::Releasing;
    /* The status lines held back during a long scan follow the clean verdict. */
    int status_lines = s->status_interval > 0 && (s->status_open || s->status_due);
    if (status_lines && ftp_hold_line(s, "Transfer status: starting upload ...") < 0)
        return -1;
    FtpDataChannel *held = s->server_data;
    uint64_t remaining = held->size - held->read_offset;
    int64_t sent = ftp_data_channel_send(held, s, remaining);
    if (sent < 0 || (sent != 0 && static_cast<uint64_t>(sent) != remaining)) {
        verdict_held_release(&s->record, 0);
        log_msg(4, KSLOG_ERROR, FTP_MSG_SEND_TO_SERVER_FAILED, 0);
        ftp_upload_break(s);
        return -1;
    }
    /* As a download is logged by its release to the client, an upload is by its
     * release to the server. */
    int delivered = !(sent == 0 && remaining > 0) && data_reached(held);
    if (status_lines) {
        char text[80];
        snprintf(text, sizeof(text), "Transfer status: %lu bytes sent.",
                 static_cast<unsigned long>(static_cast<uint32_t>(sent)));
        if (ftp_hold_line(s, text) < 0)
            return -1;
    }
    if (delivered)
        ftp_access_log(s, 1);
    else
        s->cut_off = 1; /* the client must not read success, whatever the server says */
    verdict_held_release(&s->record, delivered);
    reset_data(s);
    scan_result_clear(s->scan);
    s->status_open = 0;
    s->status_due = 0;
    return 0;
}

int ftp_proxy_data_complete(FtpProxySession *s)
{
    /* The connection that brought the data was reset: none of it is released. */
    if ((s->transfer_kind == FtpTransferKind::Upload ? s->client_data : s->server_data)->broken)
        return ftp_transfer_broken(s);
    /* A download whose server side has already closed has no server data socket left. */
    if (s->transfer_kind != FtpTransferKind::Upload && s->client_data->complete &&
        s->client_data->size == 0 && s->server_data->socket == nullptr && s->server_data->complete)
        return client_cut_off(s);
    if (s->client_data->complete && s->server_data->socket != nullptr && !s->upload_tunnel &&
        ftp_upload_complete(s) < 0)
        return -1;
    /* The release waits until the client's data connection stands. */
    if (s->server_data->complete && connected(s->client_data->socket) &&
        ftp_download_complete(s) < 0)
        return -1;
    return 0;
}
