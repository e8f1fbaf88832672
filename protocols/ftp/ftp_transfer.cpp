/* FTP proxy transfer commands: PORT and PASV, RETR, STOR, STOU, LIST and NLST with the
 * server's replies, the data side of a poll pass and the upload tunnel. */
#include "protocols/ftp/ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/util.h"
#include "daemon/ftpclient/ftpclient.h"
#include "protocols/ftp/ftp_messages.h"
#include "support/kspl_stats.h"
#include "support/ksutil.h"

/* Helpers here answer 0 for success and -1 for failure; where a step has more than two
 * outcomes it names them in an enum, and questions answer bool. */
namespace {

/* What opening a transfer's data connection came to. */
enum class DataOpen {
    Ready,       /* connected, or nothing to open (no PORT or PASV before) */
    Unreachable, /* the peer could not be reached: the client gets 425 */
    Failed
};

/* What STOU's preliminary reply did to the transfer's file name. */
enum class UniqueName {
    Unchanged,
    Named, /* the reply named the stored file */
    Failed
};

/* What the current line means to a transfer command. */
enum class TransferStep {
    Command,      /* the client's command */
    Continuation, /* a continued or uncoded line, or a further preliminary reply: nothing
                   * to do yet */
    FirstReply,   /* the server's first positive reply to the command */
    FinalReply,   /* the server's positive final reply behind a preliminary one */
    Failed,       /* a reply of 300 or above while the command is at the server */
    Relay         /* any other reply: passed on */
};

int reply_client(FtpProxySession *s, int code, const char *text)
{
    return ftp_reply_send(s->client, code, text) < 0 ? -1 : 0;
}

/* The six numbers "a,b,c,d,e,f" of a PORT argument or a 227 reply line, read as the
 * ftp:// client reads them (ftp_find_address_numbers). 0 when they are there and the
 * port they give is not 0, else -1. */
int six_numbers(const char *text, int n[6])
{
    unsigned v[6];
    if (ftp_find_address_numbers(text, v) != 0)
        return -1;
    for (int i = 0; i < 6; i++)
        n[i] = static_cast<int>(v[i]);
    return 0;
}

/* The local IPv4 address of a connected socket, dotted, and its port. 0 or -1. */
int local_end(const Socket *sock, char *address, size_t size, int *port)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    memset(&sa, 0, sizeof(sa));
    if (getsockname(sock->fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0)
        return -1;
    if (inet_ntop(AF_INET, &sa.sin_addr, address, static_cast<socklen_t>(size)) == nullptr)
        return -1;
    if (port != nullptr)
        *port = ntohs(sa.sin_port);
    return 0;
}

/* The dotted IPv4 address of a socket's peer (or connected host). */
void peer_address(const Socket *sock, char *out, size_t size)
{
    struct in_addr in;
    in.s_addr = sock->address;
    if (inet_ntop(AF_INET, &in, out, static_cast<socklen_t>(size)) == nullptr)
        snprintf(out, size, "0.0.0.0");
}

/* Gives channel a new socket listening on address, port 0, and puts that port in *port.
 * 0 or -1. */
int listen_on(FtpDataChannel *channel, const char *address, int message, int *port)
{
    ftp_data_channel_reset(channel);
    channel->socket = sock_new(1);
    if (channel->socket == nullptr)
        return -1;
    if (sock_bind(channel->socket, address, 0) != 0 || sock_listen(channel->socket, 1) != 0)
        return -1;
    char bound[16];
    if (local_end(channel->socket, bound, sizeof(bound), port) != 0)
        return -1;
    log_msg(3, KSLOG_DEBUG, message, 2, KSMRES_STRING, address, KSMRES_INT, *port);
    return 0;
}

/* The argument of PORT and the text of 227 for address and port. */
int address_numbers(char *out, size_t size, const char *address, int port)
{
    unsigned a[4];
    if (sscanf(address, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4)
        return -1;
    snprintf(out, size, "%u,%u,%u,%u,%d,%d", a[0], a[1], a[2], a[3], port / 256, port % 256);
    return 0;
}

/* Binds an active-mode data socket to the control connection's address and port - 1
 * (with address reuse, as data connections from it follow each other); where that port
 * cannot be had, to any port. 0 or -1. */
int bind_data_port(Socket *sock, const char *address, int control_port)
{
    int port = control_port - 1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int reuse = 1;
    if (port > 0 && inet_pton(AF_INET, address, &sa.sin_addr) == 1 &&
        setsockopt(sock->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == 0 &&
        bind(sock->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0)
        return 0;
    int e = errno;
    log_msg(4, KSLOG_DEBUG, FTP_MSG_DATA_PORT_BIND_FAILED, 4, KSMRES_STRING, address,
            KSMRES_INT, port, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    return sock_bind(sock, address, 0) != 0 ? -1 : 0;
}

/* Connects channel to address:port (from bind_to, port control_port - 1, when given). */
DataOpen connect_data(FtpDataChannel *channel, const char *address, int port, const char *bind_to,
                      int control_port, int done_id, int failed_id)
{
    ftp_data_channel_reset(channel);
    channel->socket = sock_new(1);
    if (channel->socket == nullptr)
        return DataOpen::Failed;
    if (bind_to != nullptr && bind_data_port(channel->socket, bind_to, control_port) != 0)
        return DataOpen::Failed;
    int rc = sock_connect(channel->socket, address, port);
    if (rc != 0) {
        log_msg(3, KSLOG_INFO, failed_id, 2, KSMRES_STRING, address, KSMRES_INT, port);
        ftp_data_channel_reset(channel);
        return DataOpen::Unreachable;
    }
    log_msg(3, KSLOG_DEBUG, done_id, 2, KSMRES_STRING, address, KSMRES_INT, port);
    return DataOpen::Ready;
}

/* The proxy's side of the data connection that PORT or PASV prepared: after PORT it
 * connects to the client (from the control connection's port - 1), after PASV to the
 * server. */
DataOpen open_data(FtpProxySession *s)
{
    switch (s->data_mode) {
    case FtpDataMode::Active: {
        char own[16];
        int control_port = 0;
        if (local_end(s->client->socket, own, sizeof(own), &control_port) != 0)
            return DataOpen::Failed;
        return connect_data(s->client_data, s->client_data_address, s->client_data_port, own,
                            control_port, FTP_MSG_DATA_CLIENT_DONE, FTP_MSG_DATA_CLIENT_FAILED);
    }
    case FtpDataMode::Passive:
        return connect_data(s->server_data, s->server_data_address, s->server_data_port, nullptr, 0,
                            FTP_MSG_DATA_SERVER_DONE, FTP_MSG_DATA_SERVER_FAILED);
    case FtpDataMode::None:
        break;
    }
    return DataOpen::Ready;
}

int relay(FtpProxySession *s)
{
    if (ftp_reply_send(s->client, s->server->reply_code, s->server->reply_text) < 0)
        return -1;
    if (s->server->reply_code >= 200)
        s->state = FTP_AWAIT_COMMAND;
    return 0;
}

bool listening(const Socket *sock)
{
    return sock != nullptr && sock->fd >= 0 && sock->state == SOCK_STATE_LISTENING;
}

void reset_data(FtpProxySession *s)
{
    ftp_data_channel_reset(s->client_data);
    ftp_data_channel_reset(s->server_data);
}

/* Accepts on a listening data channel when the peer is allowed (address NULL: any);
 * others are closed and listening goes on. 0 or -1. */
int accept_data(FtpDataChannel *channel, const char *allowed)
{
    Socket *peer = sock_accept(channel->socket);
    if (peer == nullptr) {
        log_msg(3, KSLOG_ERROR, FTP_MSG_ACCEPT_FAILED, 0);
        return -1;
    }
    if (allowed != nullptr && strcmp(peer->address_text, allowed) != 0) {
        log_msg(3, KSLOG_INFO, FTP_MSG_DATA_PEER_REFUSED, 2, KSMRES_STRING, peer->address_text,
                KSMRES_STRING, allowed);
        sock_free(peer);
        return 0;
    }
    sock_free(channel->socket);
    channel->socket = peer;
    return 0;
}

/* One step on a data channel that is ready: accept, or receive. 0 or -1. */
int data_step(FtpProxySession *s, FtpDataChannel *channel, const char *allowed, int failed_id,
              int closed_id)
{
    channel->socket->ready = 0;
    if (channel->socket->state == SOCK_STATE_LISTENING)
        return accept_data(channel, allowed);
    if (channel->file_name == nullptr && channel->size == 0) {
        /* The first bytes of a transfer. */
        channel->file_name = strdup(s->file != nullptr ? s->file : "");
        if (channel->file_name == nullptr)
            return -1;
        bool upload = s->transfer_kind == FtpTransferKind::Upload;
        if (channel == s->client_data)
            s->last_keepalive = time(nullptr);
        if (s->trickle_interval > 0 &&
            (channel == s->client_data ? upload && s->server_progress > FtpServerProgress::Sent
                                       : !upload))
            ftp_trickle_restart(s);
    }
    int n = ftp_data_channel_receive(channel, s);
    if (n < 0) {
        log_msg(3, KSLOG_ERROR, failed_id, 0);
        return -1;
    }
    if (n == 0) {
        /* A reset is the peer's failure, not the proxy's: the transfer fails at the
         * client (ftp_transfer_broken), and the session goes on. */
        if (channel->broken)
            log_msg(3, KSLOG_INFO, failed_id, 0);
        else
            log_msg(3, KSLOG_DEBUG, closed_id, 0);
        sock_free(channel->socket);
        channel->socket = nullptr;
    }
    return 0;
}

/* STOU's preliminary reply "FILE: <name>" names the stored file: it becomes the
 * transfer's file. A path (RFC 1123's "pppp", as vsftpd sends it) stands as it is; a bare
 * name (as pyftpdlib sends it) lies in the directory the argument named. */
UniqueName unique_name(FtpProxySession *s)
{
    const char *text = s->server->reply_text;
    if (s->transfer_command == nullptr || strcasecmp(s->transfer_command, "STOU") != 0 ||
        text == nullptr || strncasecmp(text, "FILE: ", 6) != 0 || text[6] == '\0')
        return UniqueName::Unchanged;
    const char *name = text + 6;
    const char *slash = strrchr(s->file, '/');
    size_t dir_len = strchr(name, '/') == nullptr && slash != nullptr
                         ? static_cast<size_t>(slash - s->file) + 1
                         : 0;
    size_t len = dir_len + strlen(name) + 1;
    char *file = static_cast<char *>(malloc(len));
    if (file == nullptr)
        return UniqueName::Failed;
    snprintf(file, len, "%.*s%s", static_cast<int>(dir_len), s->file, name);
    free(s->file);
    s->file = file;
    return UniqueName::Named;
}

bool status_due(const FtpProxySession *s)
{
    return s->status_interval > 0 && time(nullptr) - s->last_status > s->status_interval;
}

bool blocked(const FtpProxySession *s)
{
    return s->blocked || s->scan->blocked;
}

FtpTransferKind transfer_kind_of(const char *command)
{
    if (strcasecmp(command, "LIST") == 0 || strcasecmp(command, "NLST") == 0)
        return FtpTransferKind::Listing;
    if (strcasecmp(command, "STOR") == 0 || strcasecmp(command, "STOU") == 0)
        return FtpTransferKind::Upload;
    return FtpTransferKind::Download;
}

/* The client's transfer command: the data connection is opened, the transfer's state
 * starts afresh and the command goes to the server (a held upload's once its data has
 * been found clean). */
int transfer_command(FtpProxySession *s)
{
    const char *name = s->client->command;
    if (strcasecmp(name, "APPE") == 0)
        return reply_client(s, 502, "Command not allowed.");
    switch (open_data(s)) {
    case DataOpen::Ready:
        break;
    case DataOpen::Unreachable:
        return reply_client(s, 425, "Can't open data connection");
    case DataOpen::Failed:
        return -1;
    }
    s->transfer_kind = transfer_kind_of(name);
    bool listing = s->transfer_kind == FtpTransferKind::Listing;
    bool upload = s->transfer_kind == FtpTransferKind::Upload;
    free(s->file);
    s->file = strdup(!listing && s->client->argument != nullptr ? s->client->argument : "");
    free(s->transfer_command);
    s->transfer_command = strdup(name);
    ftp_send_held_lines(s, 0);
    if (s->file == nullptr || s->transfer_command == nullptr)
        return -1;
    s->transfer_phase = FtpTransferPhase::Started;
    /* The last transfer's verdict stays in the scan context until this one is scanned;
     * a refusal that comes before that scan is this transfer's and reaches the client. */
    s->blocked = 0;
    s->scan->blocked = 0;
    s->upload_scanned = 0;
    s->abort_replies = 0;
    s->cut_off = 0;
    s->status_open = 0;
    s->status_due = 0;
    char *url = ftp_proxy_url(s, 1);
    if (url != nullptr)
        kspl_stats_request(url);
    free(url);
    s->state = FTP_AWAIT_REPLY;
    /* The peers that must connect to a listening data socket have their bounded time
     * from now on (the server's, for a held upload, once it has the command). */
    int64_t now = time(nullptr);
    s->client_data_wait = listening(s->client_data->socket) ? now : 0;
    s->server_data_wait = 0;
    if (upload && !s->upload_tunnel &&
        config_get_number(CONFIG_FTP_DELAY_UPLOAD_TRANSFER_COMMAND, nullptr) != 0) {
        /* The server sees the command only once the data has been found clean. */
        s->server_progress = FtpServerProgress::Held;
        s->upload_held = 1;
        return reply_client(s, 150, "Opening data connection.");
    }
    if (upload && s->upload_tunnel)
        log_msg(4, KSLOG_DEBUG, FTP_MSG_TUNNEL_MODE, 0);
    if (ftp_command_send(s->server, name, s->client->argument) < 0)
        return -1;
    s->upload_held = 0;
    s->server_progress = FtpServerProgress::Sent;
    s->server_data_wait = listening(s->server_data->socket) ? now : 0;
    return 0;
}

/* The server's final reply to a transfer: a download's or listing's data connection
 * standing now belongs to it, bytes or none, and its end is still to come; so does the
 * one the server makes later to the listening socket awaited for this transfer. */
void final_reply_came(FtpProxySession *s)
{
    s->server_progress = FtpServerProgress::Final;
    s->state = FTP_AWAIT_COMMAND;
    const Socket *data = s->server_data->socket;
    if (s->transfer_kind != FtpTransferKind::Upload && data != nullptr && data->fd >= 0 &&
        (data->state != SOCK_STATE_LISTENING || s->server_data_wait != 0))
        s->server_data->answered = 1;
}

/* The server's first positive reply: 1xx opens the transfer, 2xx ends it at once. */
int transfer_first_reply(FtpProxySession *s)
{
    int code = s->server->reply_code;
    bool preliminary = code < 200;
    if (preliminary)
        s->server_progress = FtpServerProgress::Preliminary;
    else
        final_reply_came(s);
    UniqueName named = preliminary ? unique_name(s) : UniqueName::Unchanged;
    if (named == UniqueName::Failed)
        return -1;
    if (!preliminary && s->transfer_kind == FtpTransferKind::Upload && !s->upload_tunnel) {
        /* The server ended the upload before the proxy released any of its data: what it
         * keeps is not the client's file, and the data is not sent behind the reply. */
        reset_data(s);
        ftp_send_held_lines(s, 0);
        scan_result_clear(s->scan);
        s->status_open = 0;
        s->status_due = 0;
        s->upload_held = 0;
        return reply_client(s, 426, "Connection closed; transfer aborted.");
    }
    /* A download's or listing's final reply is the proxy's own, sent once the data has
     * been released (ftp_download_complete); the server's is not relayed ahead of it. */
    if (!preliminary && s->transfer_kind != FtpTransferKind::Upload) {
        if (!s->cut_off)
            return 0;
        s->cut_off = 0;
        return reply_client(s, 426, "Connection closed; transfer aborted.");
    }
    /* A held STOU's name reaches the client in its final reply, under that reply's code
     * (the server may still fail the upload). */
    if (s->upload_held)
        return named == UniqueName::Named ? ftp_hold_line(s, s->server->reply_text) : 0;
    if (s->transfer_kind == FtpTransferKind::Download && s->status_interval > 0) {
        if (s->trickle_interval > 0 && preliminary)
            return reply_client(s, 150, "Opening data connection.");
        s->last_status = time(nullptr);
        s->status_open = 1;
        return reply_client(s, -150, "Transfer status: starting download ...");
    }
    return reply_client(s, code, s->server->reply_text);
}

/* The server's positive final reply behind its preliminary one. */
int transfer_final_reply(FtpProxySession *s)
{
    int code = s->server->reply_code;
    final_reply_came(s);
    if (s->cut_off) {
        s->cut_off = 0;
        ftp_send_held_lines(s, 0);
        return reply_client(s, 426, "Connection closed; transfer aborted.");
    }
    /* Downloads and listings get the proxy's own final reply once the data has been
     * released; a blocked upload has had its answer. A released upload's scan-result and
     * status lines come with the server's final reply. */
    if (s->transfer_kind != FtpTransferKind::Upload || blocked(s))
        return 0;
    if (ftp_send_held_lines(s, code) < 0)
        return -1;
    return reply_client(s, code, s->server->reply_text);
}

/* The server failed the transfer command (a reply of 300 or above). */
int transfer_failed(FtpProxySession *s)
{
    int code = s->server->reply_code;
    bool was_blocked = blocked(s);
    if (s->server_progress == FtpServerProgress::Preliminary && s->status_interval > 0 &&
        s->transfer_kind == FtpTransferKind::Download && s->status_open &&
        reply_client(s, 150, "Aborting transfer ...") < 0)
        return -1;
    reset_data(s);
    s->cut_off = 0;
    s->status_open = 0;
    /* A server that fails a released upload has the last word: the held lines are part
     * of its failure reply. */
    if (s->transfer_kind == FtpTransferKind::Upload && ftp_send_held_lines(s, code) < 0)
        return -1;
    if (was_blocked) {
        s->state = FTP_AWAIT_COMMAND;
        return 0;
    }
    return relay(s);
}

TransferStep transfer_step(const FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_COMMAND)
        return TransferStep::Command;
    if (s->server_progress != FtpServerProgress::Sent &&
        s->server_progress != FtpServerProgress::Preliminary)
        return TransferStep::Relay;
    int code = s->server->reply_code;
    if (code <= 0)
        return TransferStep::Continuation;
    if (code >= 300)
        return TransferStep::Failed;
    if (s->server_progress == FtpServerProgress::Sent)
        return TransferStep::FirstReply;
    /* A further preliminary reply (a restart marker, 150 behind 125) leaves the transfer
     * open; the client has had its preliminary reply. */
    return code < 200 ? TransferStep::Continuation : TransferStep::FinalReply;
}

} // namespace

int ftp_cmd_port(FtpProxySession *s)
{
    if (s->state != FTP_AWAIT_COMMAND)
        return relay(s);
    int n[6];
    if (six_numbers(s->client->argument, n) != 0)
        return reply_client(s, 501, "Bad PORT command.");
    snprintf(s->client_data_address, sizeof(s->client_data_address), "%d.%d.%d.%d", n[0],
             n[1], n[2], n[3]);
    s->client_data_port = n[4] * 256 + n[5];
    /* The proxy would connect from its own address: a privileged port of the client's
     * host is never a data port (RFC 2577). */
    if (s->client_data_port < 1024)
        return reply_client(s, 504, "Command not implemented for that parameter.");
    if (strcmp(s->client_data_address, s->client_address) != 0) {
        char text[160];
        char shown[80];
        snprintf(shown, sizeof(shown), "%s", s->client_address);
        snprintf(text, sizeof(text), "Illegal PORT command. Only connections to %s are accepted",
                 shown);
        return reply_client(s, 500, text);
    }
    char own[16];
    if (local_end(s->server->socket, own, sizeof(own), nullptr) != 0)
        return -1;
    int port = 0;
    if (listen_on(s->server_data, own, FTP_MSG_LISTEN_SERVER, &port) != 0)
        return -1;
    s->server_data_wait = 0;
    char argument[32];
    if (address_numbers(argument, sizeof(argument), own, port) != 0 ||
        ftp_command_send(s->server, "PORT", argument) < 0)
        return -1;
    s->data_mode = FtpDataMode::Active;
    s->state = FTP_AWAIT_REPLY;
    return 0;
}

int ftp_cmd_pasv(FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_COMMAND) {
        if (ftp_command_send(s->server, s->client->command, s->client->argument) < 0)
            return -1;
        s->pasv_numbers[0] = '\0';
        s->state = FTP_AWAIT_REPLY;
        return 0;
    }
    int n[6];
    if (s->server->open_code == 227) {
        /* A line of a multi-line 227 reply never reaches the client: it names the
         * server's data address, which the client must not take for the proxy's. The
         * reply's first address counts, as with ftp:// URLs. */
        if (s->pasv_numbers[0] == '\0' && six_numbers(s->server->reply_text, n) == 0)
            snprintf(s->pasv_numbers, sizeof(s->pasv_numbers), "%d,%d,%d,%d,%d,%d", n[0], n[1],
                     n[2], n[3], n[4], n[5]);
        return 0;
    }
    if (s->server->reply_code != 227)
        return relay(s);
    s->state = FTP_AWAIT_COMMAND;
    if (six_numbers(s->pasv_numbers, n) != 0 && six_numbers(s->server->reply_text, n) != 0)
        return reply_client(s, 501, "Bad PASV reply");
    /* The data connection goes to the host the control connection reached; another
     * address in the reply is not followed. */
    char named[16];
    snprintf(named, sizeof(named), "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    peer_address(s->server->socket, s->server_data_address, sizeof(s->server_data_address));
    if (strcmp(named, s->server_data_address) != 0)
        log_msg(3, KSLOG_INFO, FTP_MSG_PASV_OTHER_ADDRESS, 2, KSMRES_STRING, named,
                KSMRES_STRING, s->server_data_address);
    s->server_data_port = n[4] * 256 + n[5];
    char own[16];
    if (local_end(s->client->socket, own, sizeof(own), nullptr) != 0)
        return -1;
    int port = 0;
    if (listen_on(s->client_data, own, FTP_MSG_LISTEN_CLIENT, &port) != 0)
        return -1;
    s->client_data_wait = 0;
    char numbers[32];
    char text[64];
    if (address_numbers(numbers, sizeof(numbers), own, port) != 0)
        return -1;
    snprintf(text, sizeof(text), "Entering Passive Mode (%s)", numbers);
    s->data_mode = FtpDataMode::Passive;
    return reply_client(s, 227, text);
}

int ftp_cmd_transfer(FtpProxySession *s)
{
    switch (transfer_step(s)) {
    case TransferStep::Command:
        return transfer_command(s);
    case TransferStep::Continuation:
        return 0;
    case TransferStep::FirstReply:
        return transfer_first_reply(s);
    case TransferStep::FinalReply:
        return transfer_final_reply(s);
    case TransferStep::Failed:
        return transfer_failed(s);
    case TransferStep::Relay:
        break;
    }
    return relay(s);
}

namespace {

/* Relays one piece of upload data at once; 0, or -1. */
int upload_tunnel(FtpProxySession *s)
{
    char *data = nullptr;
    int len = 0;
    int n = sock_recv(s->client_data->socket, &data, &len);
    if (n == SOCK_GONE) {
        /* The client reset its data connection: the upload is cut, and the server must
         * not read the end of its data connection as the end of the file
         * (ftp_transfer_broken). */
        log_msg(3, KSLOG_INFO, FTP_MSG_CLIENT_DATA_READ_FAILED, 0);
        s->client_data->complete = 1;
        s->client_data->broken = 1;
        sock_free(s->client_data->socket);
        s->client_data->socket = nullptr;
        return 0;
    }
    if (n < 0) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_DATA_READ_FAILED, 0);
        return -1;
    }
    if (len == 0) {
        log_msg(5, KSLOG_DEBUG, FTP_MSG_DATA_EOF, 0);
        scan_result_clear(s->scan);
        reset_data(s);
        s->status_open = 0;
        return 0;
    }
    s->client_data->size += static_cast<uint64_t>(len);
    kspl_stats_memory_cache(len);
    /* A failed send to the server fails the pass: the upload would be cut short. */
    int sent = sock_send(s->server_data->socket, data, len);
    if (sent != len) {
        log_msg(3, KSLOG_ERROR, FTP_MSG_TUNNEL_FAILED, 0);
        ftp_upload_break(s);
        return -1;
    }
    ftp_stats_bytes(1, static_cast<uint64_t>(sent));
    return 0;
}

} // namespace

int ftp_proxy_data_pass(FtpProxySession *s)
{
    int mask = 0;
    if (s->client_data->socket != nullptr && s->client_data->socket->ready) {
        mask |= 4;
        if (s->transfer_kind == FtpTransferKind::Upload && s->upload_tunnel &&
            s->client_data->socket->state != SOCK_STATE_LISTENING) {
            s->client_data->socket->ready = 0;
            if (upload_tunnel(s) < 0)
                return -1;
        } else {
            /* After PASV only the client's own address may connect. */
            if (data_step(s, s->client_data, s->client_address, FTP_MSG_CLIENT_DATA_READ_FAILED,
                          FTP_MSG_DATA_CLIENT_CLOSED) < 0)
                return -1;
            bool upload = s->transfer_kind == FtpTransferKind::Upload;
            int64_t now = time(nullptr);
            /* A held upload keeps the server's control connection alive meanwhile. */
            if (s->keepalive_interval > 0 && s->keepalive_command != nullptr && upload &&
                s->server_progress == FtpServerProgress::Held &&
                now - s->last_keepalive > s->keepalive_interval) {
                if (ftp_command_send(s->server, s->keepalive_command, nullptr) < 0)
                    return -1;
                s->last_keepalive = now;
                s->keepalive_pending++;
            }
            if (s->trickle_interval > 0 && upload && s->server_progress > FtpServerProgress::Sent)
                ftp_trickle(s);
        }
    }
    if (s->server_data->socket != nullptr && s->server_data->socket->ready) {
        mask |= 8;
        /* After PORT only the server's address may connect. */
        char server_address[16];
        const char *allowed = nullptr;
        if (s->parent_host == nullptr && s->server->socket != nullptr) {
            peer_address(s->server->socket, server_address, sizeof(server_address));
            allowed = server_address;
        }
        if (data_step(s, s->server_data, allowed, FTP_MSG_SERVER_DATA_READ_FAILED,
                      FTP_MSG_DATA_SERVER_CLOSED) < 0)
            return -1;
        if (s->trickle_interval == 0 && s->transfer_kind == FtpTransferKind::Download &&
            s->server_progress == FtpServerProgress::Preliminary && status_due(s)) {
            char text[80];
            snprintf(text, sizeof(text), "Transfer status: %llu bytes received ...",
                     static_cast<unsigned long long>(s->server_data->size));
            if (ftp_reply_send(s->client, -150, text) < 0)
                return -1;
            s->last_status = time(nullptr);
            s->status_open = 1;
        }
        if (s->trickle_interval > 0 && s->transfer_kind != FtpTransferKind::Upload)
            ftp_trickle(s);
    }
    return mask;
}
