/* FTP proxy session: creation with the options, the thread and its poll loop, the
 * handling of client commands and server replies, and the login. */
#include "protocols/ftp/ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include "daemon/core/allow_lists.h"
#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"
#include "daemon/net/accept.h"
#include "daemon/net/session_frame.h"
#include "daemon/net/workers.h"
#include "protocols/ftp/ftp_messages.h"
#include "support/kspl_stats.h"
#include "support/ksutil.h"

namespace {

const int POLL_MS = 1000;

const char LOGIN_FIRST[] = "Login with USER <username>@<host>[:port] first.";

int socket_open(const Socket *sock)
{
    return sock != nullptr && sock->fd >= 0;
}

/* A send to the client found it gone or not reading: nothing more is served to it. */
int client_given_up(const FtpProxySession *s)
{
    return s->client->socket != nullptr && s->client->socket->send_gone;
}

int number_option(int id)
{
    return static_cast<int>(config_get_number(id, nullptr));
}

void replace(char **field, char *value)
{
    free(*field);
    *field = value;
}

/* The current command's name, "" before one was read. */
const char *command_name(const FtpProxySession *s)
{
    return s->client->command != nullptr ? s->client->command : "";
}

/* Answers 451 for the current command, its text form with the command's name. */
void reply_command_failed(FtpProxySession *s, const char *form)
{
    char text[160];
    char shown[128];
    snprintf(shown, sizeof(shown), "%s", command_name(s));
    snprintf(text, sizeof(text), form, shown);
    ftp_reply_send(s->client, 451, text);
}

/* Answers 451 for the current command and logs failed_id; always -1. */
int processing_failed(FtpProxySession *s, int failed_id, const char *form)
{
    log_msg(4, KSLOG_ERROR, failed_id, 1, KSMRES_STRING, command_name(s));
    reply_command_failed(s, form);
    return -1;
}

/* The proxy's own side of a transfer failed (logged where it failed): no room or
 * descriptor for its data, no scan, a data connection that broke. The client reads that
 * its command failed (an open download status reply ends first) before the session
 * ends, rather than a control connection that closes without a final reply. Always -1. */
int transfer_broke(FtpProxySession *s)
{
    /* The session ends: an upload's server must not keep what it has as the file. */
    ftp_upload_break(s);
    if (!socket_open(s->client->socket) || client_given_up(s))
        return -1;
    if (s->status_open && s->transfer_kind != FtpTransferKind::Upload &&
        ftp_reply_send(s->client, 150, "Aborting transfer ...") < 0)
        return -1;
    s->status_open = 0;
    if (ftp_send_held_lines(s, 451) < 0)
        return -1;
    /* No command to name when the data connection came before it was read. */
    if (*command_name(s) == '\0')
        ftp_reply_send(s->client, 451, "Requested action aborted: local error in processing.");
    else
        reply_command_failed(s, "Error while processing %s command.");
    return -1;
}

/* Makes a new socket for the server channel and connects it: 0, SOCK_GONE for a peer
 * that cannot be reached or a name that does not resolve, SOCK_ERROR otherwise. */
int connect_server(FtpProxySession *s, const char *host, int port)
{
    ftp_channel_reset(s->server);
    s->server->socket = sock_new(1);
    if (s->server->socket == nullptr)
        return SOCK_ERROR;
    log_msg(3, KSLOG_DEBUG, FTP_MSG_CONNECTING, 2, KSMRES_STRING, host, KSMRES_INT, port);
    int rc = sock_connect(s->server->socket, host, port);
    if (rc == 0)
        return 0;
    sock_free(s->server->socket);
    s->server->socket = nullptr;
    if (rc == SOCK_GONE || rc == 1) {
        log_msg(3, KSLOG_INFO, FTP_MSG_COULD_NOT_CONNECT, 2, KSMRES_STRING, host, KSMRES_INT,
                port);
        return SOCK_GONE;
    }
    log_msg(3, KSLOG_ERROR, FTP_MSG_CONNECT_FAILED, 2, KSMRES_STRING, host, KSMRES_INT, port);
    return SOCK_ERROR;
}

/* 1 while the client's last command is a transfer whose final reply is still to come. */
int transfer_open(const FtpProxySession *s)
{
    if (s->state != FTP_AWAIT_REPLY || s->login_phase != 0 || s->abort_replies != 0)
        return 0;
    const FtpCommandRow *row = ftp_cmd_lookup(s->client->command);
    return row != nullptr && row->handler == ftp_cmd_transfer;
}

/* 1 while the server's final reply to a download or listing is held back from the
 * client (the transfer command's reply is not sent yet). */
int final_reply_held(const FtpProxySession *s)
{
    return s->state == FTP_AWAIT_COMMAND && s->login_phase == 0 && s->abort_replies == 0 &&
        s->transfer_kind != FtpTransferKind::Upload &&
        s->server_progress == FtpServerProgress::Final;
}

/* 1 while a download or listing whose final reply the server has sent waits for its
 * release: its data is all there and the client's data connection must stand, or its
 * data connection has not ended yet (the final reply may come before the last bytes,
 * or before the end of an empty file, or before the server's active connection). The
 * client has not had the transfer command's final reply yet, and a command taken now
 * (a transfer, PASV, PORT) would drop the held data. A data connection that the server
 * opened for the next transfer (some open it on PORT) has had no bytes and no final
 * reply yet. */
int release_pending(const FtpProxySession *s)
{
    const Socket *data = s->server_data->socket;
    int arriving = socket_open(data) && data->state != SOCK_STATE_LISTENING &&
        (s->server_data->file_name != nullptr || s->server_data->answered);
    /* In active mode the server may connect only after its final reply; the wait for it
     * is bounded (data_wait_over). */
    int awaited = socket_open(data) && data->state == SOCK_STATE_LISTENING &&
        s->server_data_wait != 0;
    return final_reply_held(s) && (s->server_data->complete || arriving || awaited);
}

/* The client closed or was given up: an upload it left unfinished is abandoned at the
 * origin, and the session ends (0). */
int client_left(FtpProxySession *s)
{
    log_msg(3, KSLOG_DEBUG, FTP_MSG_CLIENT_CLOSED, 0);
    if (s->transfer_kind == FtpTransferKind::Upload && transfer_open(s) &&
        s->transfer_phase < FtpTransferPhase::Releasing &&
        (s->server_progress == FtpServerProgress::Sent ||
         s->server_progress == FtpServerProgress::Preliminary))
        ftp_upload_abandoned(s);
    return 0;
}

/* Most bytes of queued commands taken from a client whose commands wait behind an open
 * one, once the session has been idle (see take_backlog). */
const uint32_t BACKLOG_MAX = 1024 * 1024;

/* 1 while the client's commands wait in its socket behind an open one. */
int client_backlogged(const FtpProxySession *s)
{
    return socket_open(s->client->socket) && socket_open(s->server->socket) &&
        ftp_channel_pending(s->client) >= FTP_LINE_MAX;
}

/* A client that queued more commands than its socket holds and then closed has its close
 * behind the bytes that wait there: nothing shows it while the session waits on a silent
 * server. After ClientTimeout idle seconds the waiting bytes are taken into the channel,
 * so that the close comes to light. 1 when the client is still there, 0 when it has gone,
 * 2 when BACKLOG_MAX bytes are queued and more wait (nothing more can be held to look
 * behind them), -1 on failure. */
int take_backlog(FtpProxySession *s)
{
    for (;;) {
        struct pollfd p = {s->client->socket->fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) <= 0)
            return 1;
        if (ftp_channel_pending(s->client) >= BACKLOG_MAX)
            return 2;
        int n = ftp_channel_receive(s->client);
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
    }
}

/* 1 when the client's commands are left in its socket (a line's worth is queued behind an
 * open command) and the client has closed or reset its connection: no poll would show it,
 * and a server that never answers would keep the session for ever. */
int client_left_unpolled(const FtpProxySession *s)
{
    return client_backlogged(s) && sock_peer_gone(s->client->socket);
}

/* 1 while the client has not had the final reply of the open transfer. */
int transfer_unanswered(const FtpProxySession *s)
{
    return transfer_open(s) || final_reply_held(s);
}

/* 1 while the open transfer waits for a peer to connect to a listening data socket. */
int data_wait_armed(const FtpProxySession *s)
{
    const FtpDataChannel *channels[] = {s->client_data, s->server_data};
    const int64_t since[] = {s->client_data_wait, s->server_data_wait};
    for (int i = 0; i < 2; i++) {
        const Socket *sock = channels[i]->socket;
        if (since[i] != 0 && socket_open(sock) && sock->state == SOCK_STATE_LISTENING)
            return 1;
    }
    return 0;
}

/* A peer that was to connect to the proxy's listening data socket for the open transfer
 * and has not within its time-out (the server ServerTimeout, the client ClientTimeout;
 * 0 none): the transfer fails with 425 and the listening socket is freed. 1 when it did
 * (or the transfer is done and only the socket was freed), 0 when nothing is due, -1 on
 * failure. */
int data_wait_over(FtpProxySession *s)
{
    struct {
        FtpDataChannel *channel;
        int64_t *since;
        int timeout_id;
        int failed_id;
        const char *peer;
    } sides[] = {
        {s->server_data, &s->server_data_wait, CONFIG_SERVER_TIMEOUT,
         FTP_MSG_DATA_SERVER_FAILED,
         socket_open(s->server->socket) ? s->server->socket->address_text : ""},
        {s->client_data, &s->client_data_wait, CONFIG_CLIENT_TIMEOUT,
         FTP_MSG_DATA_CLIENT_FAILED, s->client_address},
    };
    int64_t now = time(nullptr);
    for (auto &side : sides) {
        const Socket *sock = side.channel->socket;
        if (*side.since == 0 || !socket_open(sock) || sock->state != SOCK_STATE_LISTENING)
            continue;
        int limit = number_option(side.timeout_id);
        if (limit <= 0 || now - *side.since < limit)
            continue;
        *side.since = 0;
        struct sockaddr_in own;
        socklen_t own_len = sizeof(own);
        memset(&own, 0, sizeof(own));
        getsockname(sock->fd, reinterpret_cast<struct sockaddr *>(&own), &own_len);
        log_msg(3, KSLOG_INFO, side.failed_id, 2, KSMRES_STRING, side.peer, KSMRES_INT,
                static_cast<int>(ntohs(own.sin_port)));
        if (!transfer_unanswered(s)) {
            /* The server has ended the transfer without it: the client has its reply. */
            ftp_data_channel_reset(s->client_data);
            ftp_data_channel_reset(s->server_data);
            return 1;
        }
        return ftp_transfer_no_data_connection(s) < 0 ? -1 : 1;
    }
    return 0;
}

/* 1 while the session waits for the client's next command with no transfer running. */
int waits_for_client(const FtpProxySession *s)
{
    const Socket *data[] = {s->client_data->socket, s->server_data->socket};
    for (const Socket *d : data)
        if (socket_open(d) && d->state != SOCK_STATE_LISTENING)
            return 0;
    /* A transfer that waits for a peer's data connection has its own time-out. */
    return s->state == FTP_AWAIT_COMMAND && s->keepalive_pending == 0 &&
        !data_wait_armed(s);
}

/* 1 while the server has a reply to send: to the client's command, to the greeting
 * awaited, or to the clean-up behind an ABOR (keep-alive commands are counted apart). A
 * held upload's command has not gone to the server yet. */
int server_owes_reply(const FtpProxySession *s)
{
    if (s->state != FTP_AWAIT_REPLY)
        return 0;
    if (s->login_phase != 0 || s->abort_replies > 0)
        return 1;
    const FtpCommandRow *row = ftp_cmd_lookup(s->client->command);
    return !(row != nullptr && row->handler == ftp_cmd_transfer &&
             s->server_progress == FtpServerProgress::Held);
}

/* Reads what the server's control connection has: 1, or 0 when the server has closed
 * (logged), -1 on failure (logged). */
int server_receive(FtpProxySession *s)
{
    int n = ftp_channel_receive(s->server);
    if (n < 0) {
        log_msg(3, KSLOG_ERROR, FTP_MSG_SERVER_READ_FAILED, 0);
        return -1;
    }
    if (n == 0) {
        log_msg(3, KSLOG_DEBUG, FTP_MSG_SERVER_CLOSED, 0);
        return 0;
    }
    return 1;
}

/* Takes in what the server has sent and the session has not read yet, without waiting:
 * 1, or 0 when the server has closed (logged), -1 on failure. */
int server_heard(FtpProxySession *s)
{
    if (!socket_open(s->server->socket))
        return 1;
    struct pollfd p = {s->server->socket->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 1;
    return server_receive(s);
}

/* The clean-up behind an ABOR still owes replies after the server has been silent for
 * ServerTimeout: which of them it sent cannot be told any more. Logged, 421 to the
 * client; 1 when the session is to end, else 0. */
int abort_wait_over(FtpProxySession *s)
{
    int limit = number_option(CONFIG_SERVER_TIMEOUT);
    if (s->abort_replies == 0 || limit <= 0 || time(nullptr) - s->abort_since < limit)
        return 0;
    log_msg(3, KSLOG_INFO, FTP_MSG_SERVER_TIMEOUT, 1, KSMRES_STRING,
            socket_open(s->server->socket) ? s->server->socket->address_text : "");
    ftp_reply_send(s->client, 421, "Timeout.");
    return 1;
}

/* 1 while the session waits for the server alone: for a reply to the client's command
 * (the greeting included) or to a keep-alive command, or for the end of a download's
 * data connection behind its final reply. Not while a peer's data connection is awaited
 * or an ABOR's clean-up runs (each has its own time-out), nor while an upload's data
 * still comes from the client. */
int waits_for_server(const FtpProxySession *s)
{
    if (!socket_open(s->server->socket) || s->abort_replies > 0 || data_wait_armed(s))
        return 0;
    if (s->keepalive_pending > 0)
        return 1;
    if (transfer_open(s) && s->transfer_kind == FtpTransferKind::Upload &&
        socket_open(s->client_data->socket) && !s->client_data->complete)
        return 0;
    if (server_owes_reply(s))
        return 1;
    return release_pending(s) && socket_open(s->server_data->socket) &&
        !s->server_data->complete;
}

/* The server has been silent for ServerTimeout idle polls while the session waits for
 * it alone (waits_for_server): logged, and the client gets 421 (an open status reply
 * ends first); the session ends. */
void server_wait_over(FtpProxySession *s)
{
    log_msg(3, KSLOG_INFO, FTP_MSG_SERVER_TIMEOUT, 1, KSMRES_STRING,
            s->server->socket->address_text);
    if (s->status_open && s->transfer_kind != FtpTransferKind::Upload &&
        ftp_reply_send(s->client, 150, "Aborting transfer ...") < 0)
        return;
    s->status_open = 0;
    ftp_reply_send(s->client, 421, "Timeout.");
}

/* Server bytes while no command is open: logged, 421 to the client; always 0 (the
 * session ends). A server that ends the session itself says why in a one-line 421,
 * which RFC 959 allows at any time (vsftpd and ProFTPD send it on their idle
 * time-out): the client gets that reply rather than a protocol error. */
int unsolicited_reply(FtpProxySession *s)
{
    char *line = nullptr;
    ftp_channel_take_line(s->server, &line, nullptr);
    const char *text = line != nullptr ? line : "";
    char shown[128];
    snprintf(shown, sizeof(shown), "%s", text);
    shown[strcspn(shown, "\r\n")] = '\0';
    log_msg(3, KSLOG_INFO, FTP_MSG_UNSOLICITED_REPLY, 2, KSMRES_STRING,
            s->server->socket->address_text, KSMRES_STRING, shown);
    if (strncmp(text, "421 ", 4) == 0) {
        std::string reason(text + 4, strcspn(text + 4, "\r\n"));
        ftp_reply_send(s->client, 421, reason.c_str());
    } else {
        ftp_reply_send(s->client, 421, "Protocol error: unsolicited reply from the FTP server.");
    }
    free(line);
    return 0;
}

/* The USER line of the login through the parent proxy, made of what the proxy parsed
 * (the user name, the canonical host, the port when it is not 21), never the client's
 * spelling, which the parent might split otherwise: "user@host[:port]" for a destination
 * (from the line or FTPDefaultServer), the bare user name without one (the parent's own
 * default then serves it, and the parent stands for the server). 0 or -1. */
int user_to_parent(FtpProxySession *s)
{
    std::string line = s->user;
    if (s->server_host != nullptr) {
        line += "@";
        line += s->server_host;
        if (s->server_port != 21)
            line += ":" + std::to_string(s->server_port);
    } else {
        replace(&s->server_host, strdup(s->parent_host));
        if (s->server_host == nullptr)
            return -1;
        s->server_port = s->parent_port;
    }
    if (ftp_command_send(s->server, "USER", line.c_str()) < 0)
        return -1;
    s->state = FTP_AWAIT_REPLY;
    return 0;
}

/* Splits the USER argument into user name, host (in its canonical form) and port. 0; 1
 * when the host has no canonical form or the port is not a number in 1-65535; -1 when
 * memory is short. */
int split_user(FtpProxySession *s, const char *argument, int *has_at)
{
    const char *at = strrchr(argument, '@');
    *has_at = at != nullptr;
    if (at == nullptr) {
        s->user = strdup(argument);
        if (s->user == nullptr)
            return -1;
        HostPortValue *fallback = config_hostport(CONFIG_FTP_DEFAULT_SERVER).release();
        if (fallback != nullptr && fallback->host != nullptr) {
            s->server_host = strdup(fallback->host);
            s->server_port = fallback->port > 0 ? static_cast<uint32_t>(fallback->port) : 21;
        }
        config_hostport_free(fallback);
        return 0;
    }
    s->user = strndup(argument, static_cast<size_t>(at - argument));
    const char *destination = at + 1;
    const char *colon = strchr(destination, ':');
    s->server_host = colon != nullptr
        ? strndup(destination, static_cast<size_t>(colon - destination))
        : strdup(destination);
    if (s->user == nullptr || s->server_host == nullptr)
        return -1;
    char *canonical = nullptr;
    int canon = url_canonical_host(s->server_host, &canonical);
    if (canon != 0)
        return canon < 0 ? -1 : 1;
    replace(&s->server_host, canonical);
    s->server_port = 21;
    if (colon != nullptr) {
        /* The whole rest must be a port number; "host:abc" or "host:99999" name no
         * destination that could be reached. */
        char *end = nullptr;
        errno = 0;
        long port = strtol(colon + 1, &end, 10);
        if (colon[1] == '\0' || *end != '\0' || errno != 0 || port < 1 || port > 65535)
            return 1;
        s->server_port = static_cast<uint32_t>(port);
    }
    return 0;
}

} // namespace

FtpProxySession *ftp_proxy_session_new(Socket *client)
{
    FtpProxySession *s = static_cast<FtpProxySession *>(calloc(1, sizeof(FtpProxySession)));
    if (s == nullptr) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_NO_CONTROL_OBJECT, 0);
        return nullptr;
    }
    s->client = ftp_channel_new(nullptr);
    s->server = ftp_channel_new(nullptr);
    if (s->client == nullptr || s->server == nullptr) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_NO_CONTROL_OBJECT, 0);
        ftp_proxy_session_free(s);
        return nullptr;
    }
    s->client_data = ftp_data_channel_new(nullptr);
    s->server_data = ftp_data_channel_new(nullptr);
    if (s->client_data == nullptr || s->server_data == nullptr) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_NO_DATA_OBJECT, 0);
        ftp_proxy_session_free(s);
        return nullptr;
    }
    s->scan = scan_context_new();
    if (s->scan == nullptr) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_NO_SCAN_OBJECT, 0);
        ftp_proxy_session_free(s);
        return nullptr;
    }
    snprintf(s->client_address, sizeof(s->client_address), "%s", client->address_text);
    s->parent_host = config_text_dup(CONFIG_FTP_PROXY_SERVER);
    if (s->parent_host != nullptr && s->parent_host[0] == '\0')
        replace(&s->parent_host, nullptr);
    s->parent_port = static_cast<uint32_t>(number_option(CONFIG_FTP_PROXY_PORT));
    s->directory = strdup("/");
    s->file = strdup("");
    int refresh = number_option(CONFIG_REFRESH_INTERVAL);
    s->status_interval = refresh != 0 ? refresh : number_option(CONFIG_KEEPALIVE_INTERVAL);
    char *noop = config_text_dup(CONFIG_FTP_NOOP_COMMAND);
    if (noop == nullptr)
        noop = strdup("NOOP");
    else if (strcasecmp(noop, "NONE") == 0)
        replace(&noop, nullptr);
    s->keepalive_command = noop;
    s->keepalive_interval = number_option(CONFIG_KEEPALIVE_INTERVAL);
    s->trickle_interval = number_option(CONFIG_TRICKLE_KEEPALIVE_INTERVAL);
    s->upload_tunnel = number_option(CONFIG_FTP_UPLOAD_TUNNEL) != 0;
    s->state = FTP_AWAIT_COMMAND;
    if (s->directory == nullptr || s->file == nullptr) {
        ftp_proxy_session_free(s);
        return nullptr;
    }
    /* The socket is taken last, so that no failure above owns it. */
    s->client->socket = client;
    return s;
}

void ftp_proxy_session_free(FtpProxySession *s)
{
    if (s == nullptr)
        return;
    ftp_channel_free(s->client);
    ftp_channel_free(s->server);
    ftp_data_channel_free(s->client_data);
    ftp_data_channel_free(s->server_data);
    scan_context_free(s->scan);
    free(s->parent_host);
    free(s->user);
    free(s->server_host);
    free(s->directory);
    free(s->file);
    free(s->transfer_command);
    free(s->keepalive_command);
    free(s->held_lines);
    verdict_held_release(&s->record, 0);
    free(s);
}

int ftp_proxy_session_reset(FtpProxySession *s)
{
    ftp_data_channel_reset(s->client_data);
    ftp_data_channel_reset(s->server_data);
    if (s->parent_host == nullptr)
        ftp_channel_reset(s->server);
    int rc = scan_context_reset(s->scan) < 0 ? -1 : 0;
    s->login_phase = 0;
    replace(&s->user, nullptr);
    replace(&s->server_host, nullptr);
    s->server_port = 0;
    replace(&s->directory, strdup("/"));
    replace(&s->file, strdup(""));
    replace(&s->transfer_command, nullptr);
    s->data_mode = FtpDataMode::None;
    s->client_data_wait = 0;
    s->server_data_wait = 0;
    if (s->directory == nullptr || s->file == nullptr)
        return -1;
    return rc;
}

int ftp_proxy_poll_set(FtpProxySession *s, SocketSet *set)
{
    sockset_clear(set);
    if (!socket_open(s->client->socket))
        return 0;
    /* Commands behind an open one wait in the socket once a line's worth is queued. */
    Socket *client = ftp_channel_pending(s->client) < FTP_LINE_MAX ||
            !socket_open(s->server->socket)
        ? s->client->socket
        : nullptr;
    struct {
        Socket *sock;
        int failed_id;
    } members[] = {
        {client, FTP_MSG_ADD_CLIENT_CONTROL_FAILED},
        {socket_open(s->server->socket) ? s->server->socket : nullptr,
         FTP_MSG_ADD_SERVER_CONTROL_FAILED},
        /* A tunnelled upload is read only while the server's data connection stands. */
        {socket_open(s->client_data->socket) &&
                 !(s->transfer_kind == FtpTransferKind::Upload && s->upload_tunnel &&
                   s->client_data->socket->state != SOCK_STATE_LISTENING &&
                   !(socket_open(s->server_data->socket) &&
                     s->server_data->socket->state != SOCK_STATE_LISTENING))
             ? s->client_data->socket
             : nullptr,
         FTP_MSG_ADD_CLIENT_DATA_FAILED},
        {socket_open(s->server_data->socket) ? s->server_data->socket : nullptr,
         FTP_MSG_ADD_SERVER_DATA_FAILED},
    };
    for (auto &m : members) {
        if (m.sock == nullptr)
            continue;
        if (sockset_add(set, m.sock) != 0) {
            int e = errno;
            log_msg(2, KSLOG_ERROR, m.failed_id, 3, KSMRES_INT, m.sock->fd, KSMRES_INT, e,
                    KSMRES_STRING, util_strerror(e));
            return -1;
        }
    }
    return set->count;
}

int ftp_proxy_client_command(FtpProxySession *s)
{
    int rc = ftp_channel_read_command(s->client);
    if (rc == 1)
        return 1;
    if (rc == FTP_LINE_TOO_LONG) {
        log_msg(4, KSLOG_INFO, FTP_MSG_LINE_TOO_LONG, 2, KSMRES_STRING, s->client_address,
                KSMRES_INT, FTP_LINE_MAX);
        ftp_reply_send(s->client, 500, "Command line too long.");
        sock_free(s->client->socket);
        s->client->socket = nullptr;
        return 1;
    }
    if (rc == FTP_LINE_REFUSED)
        return ftp_reply_send(s->client, 501, "Syntax error in parameters or arguments.") < 0
            ? -1 : 0;
    if (rc < 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_GET_COMMAND_FAILED, 0);
        return -1;
    }
    const FtpCommandRow *row = ftp_cmd_lookup(s->client->command);
    if (row == nullptr) {
        log_msg(5, KSLOG_INFO, FTP_MSG_UNKNOWN_COMMAND, 1, KSMRES_STRING, s->client->command);
        return ftp_reply_send(s->client, 502, "Command not implemented.") < 0 ? -1 : 0;
    }
    if (!socket_open(s->server->socket) || s->user == nullptr) {
        if (row->handler == ftp_cmd_user) {
            /* handled below */
        } else if (strcasecmp(row->name, "QUIT") == 0) {
            ftp_reply_send(s->client, 221, "Goodbye.");
            log_msg(4, KSLOG_DEBUG, FTP_MSG_CLOSING_CLIENT, 0);
            sock_free(s->client->socket);
            s->client->socket = nullptr;
            return 0;
        } else {
            return ftp_reply_send(s->client, 530, LOGIN_FIRST) < 0 ? -1 : 0;
        }
    }
    if (row->handler(s) < 0)
        return processing_failed(s, FTP_MSG_COMMAND_ERROR, "Error while processing %s command.");
    return 0;
}

int ftp_proxy_transfer_unanswered(const FtpProxySession *s)
{
    return transfer_unanswered(s);
}

int ftp_proxy_server_reply(FtpProxySession *s)
{
    int rc = ftp_channel_read_reply(s->server);
    if (rc == 1)
        return 1;
    if (rc == FTP_LINE_TOO_LONG)
        log_msg(4, KSLOG_INFO, FTP_MSG_LINE_TOO_LONG, 2, KSMRES_STRING,
                s->server->socket->address_text, KSMRES_INT, FTP_LINE_MAX);
    if (rc != 0) {
        log_msg(4, KSLOG_ERROR, FTP_MSG_GET_REPLY_FAILED, 0);
        return processing_failed(s, FTP_MSG_REPLY_ERROR, "Error while processing %s reply.");
    }
    if (s->login_phase != 0 && s->parent_host != nullptr) {
        int code = s->server->reply_code;
        if (s->login_phase == 1 && (code == 220 || code == -220)) {
            if (ftp_reply_send(s->client, -220, "Ormak Palisar FTP proxy.") < 0)
                return -1;
            s->login_phase = 2;
        }
        if (ftp_reply_send(s->client, code, s->server->reply_text) < 0)
            return -1;
        if (code >= 200) {
            s->login_phase = 0;
            s->state = FTP_AWAIT_COMMAND;
        }
        return 0;
    }
    if (s->abort_replies > 0) {
        /* The replies to an aborted transfer, to ABOR and to the NOOP behind it: the
         * client has had its answer. */
        ftp_abort_reply(s);
        return 0;
    }
    const FtpCommandRow *row = ftp_cmd_lookup(s->client->command);
    if (row == nullptr) {
        log_msg(5, KSLOG_INFO, FTP_MSG_UNKNOWN_COMMAND, 1, KSMRES_STRING,
                s->client->command != nullptr ? s->client->command : "");
        return ftp_reply_send(s->client, 502, "Command not implemented.") < 0 ? -1 : 0;
    }
    if (row->handler(s) < 0)
        return processing_failed(s, FTP_MSG_REPLY_ERROR, "Error while processing %s reply.");
    return 0;
}

int ftp_cmd_user(FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_REPLY) {
        int code = s->server->reply_code;
        if (s->login_phase == 1) {
            if (code == 220) {
                s->login_phase = 0;
                return ftp_command_send(s->server, "USER", s->user) < 0 ? -1 : 0;
            }
            if (code < 200)
                return 0;
            /* A server that refuses the session in its greeting (421, 530, ...) has no
             * reply coming for a USER that was never sent: the login ends here, and the
             * client's next commands are answered by the proxy again. */
            if (ftp_reply_send(s->client, code, s->server->reply_text) < 0)
                return -1;
            ftp_channel_reset(s->server);
            replace(&s->user, nullptr);
            s->login_phase = 0;
            s->state = FTP_AWAIT_COMMAND;
            return 0;
        }
        if (ftp_reply_send(s->client, code, s->server->reply_text) < 0)
            return -1;
        if (code >= 200)
            s->state = FTP_AWAIT_COMMAND;
        return 0;
    }
    if (ftp_proxy_session_reset(s) < 0)
        return -1;
    const char *argument = s->client->argument;
    if (argument == nullptr)
        return ftp_reply_send(s->client, 530, "Login with USER <username>@<host>[:port]") < 0
            ? -1 : 0;
    int has_at = 0;
    int split = split_user(s, argument, &has_at);
    if (split < 0)
        return -1;
    if (split > 0) {
        replace(&s->user, nullptr);
        return ftp_reply_send(s->client, 501, "Login failed. Unknown destination.") < 0 ? -1 : 0;
    }
    /* A parent proxy that takes the first '@' of "a@b@host" would log in elsewhere than
     * the host this proxy took from the last one: such a user name cannot go to it. */
    if (s->parent_host != nullptr && has_at && strchr(s->user, '@') != nullptr) {
        replace(&s->user, nullptr);
        replace(&s->server_host, nullptr);
        return ftp_reply_send(s->client, 501,
                              "Login failed. A user name with '@' cannot go through the "
                              "parent FTP proxy.") < 0
            ? -1 : 0;
    }
    if (s->parent_host == nullptr && (s->server_host == nullptr || s->server_host[0] == '\0')) {
        replace(&s->user, nullptr);
        return ftp_reply_send(s->client, 501, "Login failed. Unknown destination.") < 0 ? -1 : 0;
    }
    /* The destination's port is judged as without a parent (as for HTTP URLs through a
     * parent proxy); a login without a destination leaves the choice to the parent. */
    if (s->server_host != nullptr &&
        allow_destination_port_denied(static_cast<int>(s->server_port))) {
        log_msg(3, KSLOG_INFO, FTP_MSG_PORT_DENIED, 1, KSMRES_INT,
                static_cast<int>(s->server_port));
        replace(&s->user, nullptr);
        replace(&s->server_host, nullptr);
        return ftp_reply_send(s->client, 421, "Access denied by access control list.") < 0
            ? -1 : 0;
    }
    if (s->parent_host != nullptr)
        return user_to_parent(s);
    int rc = connect_server(s, s->server_host, static_cast<int>(s->server_port));
    if (rc == SOCK_GONE) {
        replace(&s->user, nullptr);
        return ftp_reply_send(s->client, 501,
                              "Could not establish control connection to FTP server.") < 0
            ? -1 : 0;
    }
    if (rc != 0)
        return -1;
    s->login_phase = 1;
    s->state = FTP_AWAIT_REPLY;
    return 0;
}

namespace {

int take_lines(FtpProxySession *s);

/* The greeting and poll loop of a session thread: serves the client until the
 * connection ends (the frame's run callback; the frame bounds the client's waits, sends
 * included, by ClientTimeout). 0 after the loop; 1 when the session ended before it. */
int serve_session(void *arg, const SessionFrame *frame)
{
    FtpProxySession *s = static_cast<FtpProxySession *>(arg);
    ThreadSlot *slot = frame->slot;
    SocketSet *set = frame->set;
    int client_timeout = number_option(CONFIG_CLIENT_TIMEOUT);
    int server_timeout = number_option(CONFIG_SERVER_TIMEOUT);
    /* Clients send ABOR's Telnet Synch (or the line's last byte) as urgent data: it stays
     * in the stream, where the command reader skips the Telnet bytes. */
    int inline_urgent = 1;
    setsockopt(s->client->socket->fd, SOL_SOCKET, SO_OOBINLINE, &inline_urgent,
               sizeof(inline_urgent));
    log_msg(4, KSLOG_DEBUG, FTP_MSG_SESSION_READY, 1, KSMRES_STRING, s->client_address);

    int go_on = 1;
    if (allow_client_address_denied(ntohl(s->client->socket->address))) {
        log_msg(3, KSLOG_INFO, FTP_MSG_CLIENT_DENIED, 1, KSMRES_STRING, s->client_address);
        ftp_reply_send(s->client, 421, "Access denied by access control list.");
        go_on = 0;
    } else {
        log_msg(3, KSLOG_DEBUG, FTP_MSG_CLIENT_GRANTED, 1, KSMRES_STRING, s->client_address);
    }
    if (go_on && s->parent_host != nullptr) {
        if (connect_server(s, s->parent_host, static_cast<int>(s->parent_port)) != 0) {
            ftp_reply_send(s->client, 421,
                           "Ormak Palisar could not establish connection to FTP proxy server.");
            go_on = 0;
        } else {
            s->login_phase = 1;
            s->state = FTP_AWAIT_REPLY;
        }
    } else if (go_on) {
        if (ftp_reply_send(s->client, 220,
                           "Ormak Palisar FTP proxy. Login with <username>@<host>[:<port>]") < 0) {
            log_msg(3, KSLOG_ERROR, FTP_MSG_GREETING_FAILED, 0);
            go_on = 0;
        }
    }
    if (go_on) {
        log_msg(3, KSLOG_DEBUG, FTP_MSG_READY, 0);
        int idle = 0;
        /* Idle polls since the session began: until a server control connection
         * exists, the client has ClientTimeout of them in all, however it spaces its
         * bytes, and a command line has ClientTimeout seconds from its first byte. */
        int idle_total = 0;
        int64_t line_started = 0;
        uint32_t lines_seen = 0;
        /* A worker of the pool is not held by a logged-in client that sits idle. */
        int pooled = worker_pool_available();
        for (;;) {
            if (client_left_unpolled(s)) {
                client_left(s);
                break;
            }
            int over = data_wait_over(s);
            if (over < 0 || abort_wait_over(s))
                break;
            /* Commands queued behind the failed transfer go on now. */
            if (over > 0 && s->state == FTP_AWAIT_COMMAND && ftp_channel_pending(s->client) > 0 &&
                take_lines(s) <= 0) {
                if (client_given_up(s))
                    client_left(s);
                break;
            }
            if (ftp_proxy_poll_set(s, set) <= 0)
                break;
            if (session_frame_stopping()) {
                log_msg(2, KSLOG_INFO, FTP_MSG_SIGNAL_END, 0);
                break;
            }
            int n = sockset_poll(set, POLL_MS);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                int e = errno;
                log_msg(4, KSLOG_ERROR, FTP_MSG_WATCH_FAILED, 2, KSMRES_INT, e, KSMRES_STRING,
                        util_strerror(e));
                break;
            }
            if (n == 0) {
                idle++;
                idle_total++;
                if (client_backlogged(s) && idle >= (client_timeout > 0 ? client_timeout : 1)) {
                    int there = take_backlog(s);
                    if (there == 2) {
                        /* Whether it is still there cannot be told: it is given up as
                         * one that stopped reading is. */
                        log_msg(3, KSLOG_DEBUG, FTP_MSG_CLIENT_TIMEOUT, 1, KSMRES_STRING,
                                s->client_address);
                        ftp_reply_send(s->client, 421, "Timeout.");
                        client_left(s);
                        break;
                    }
                    if (there <= 0) {
                        if (there == 0)
                            client_left(s);
                        break;
                    }
                }
                if (client_timeout > 0 &&
                    ((!socket_open(s->server->socket) && idle_total >= client_timeout) ||
                     (idle >= client_timeout && pooled && waits_for_client(s)))) {
                    log_msg(3, KSLOG_DEBUG, FTP_MSG_CLIENT_TIMEOUT, 1, KSMRES_STRING,
                            s->client_address);
                    ftp_reply_send(s->client, 421, "Timeout.");
                    break;
                }
                if (server_timeout > 0 && idle >= server_timeout && waits_for_server(s)) {
                    server_wait_over(s);
                    break;
                }
                continue;
            }
            idle = 0;
            session_frame_set_working(slot, 1);
            int rc = ftp_proxy_loop(s);
            session_frame_set_working(slot, 0);
            if (rc <= 0)
                break;
            if (!socket_open(s->server->socket) && socket_open(s->client->socket) &&
                ftp_channel_pending(s->client) > 0) {
                int64_t now = ksutil_monotonic_ms();
                if (line_started == 0 || s->client->lines_taken != lines_seen) {
                    /* The bytes left are the start of a line that came after the last. */
                    line_started = now;
                    lines_seen = s->client->lines_taken;
                } else if (client_timeout > 0 &&
                           now - line_started >= static_cast<int64_t>(client_timeout) * 1000) {
                    log_msg(3, KSLOG_DEBUG, FTP_MSG_CLIENT_TIMEOUT, 1, KSMRES_STRING,
                            s->client_address);
                    ftp_reply_send(s->client, 421, "Timeout.");
                    break;
                }
            } else {
                line_started = 0;
            }
        }
    }
    /* Only a session that went through the loop logs its finish. */
    return go_on ? 0 : 1;
}

void *create_session(Socket *client)
{
    return ftp_proxy_session_new(client);
}

void free_session(void *session)
{
    ftp_proxy_session_free(static_cast<FtpProxySession *>(session));
}

const SessionProtocol FTP_FRAME = {
    FTP_MSG_SESSION_STARTING, FTP_MSG_SESSION_INIT_FAILED, FTP_MSG_NO_SOCKET_SET,
    FTP_MSG_SESSION_FINISHED, create_session,              serve_session,
    free_session,             nullptr};

} // namespace

void *ftp_proxy_session_thread(void *arg)
{
    session_frame_run(static_cast<ThreadStart *>(arg), &FTP_FRAME);
    return nullptr;
}

namespace {

/* Takes the queued control lines (commands while none is open, else replies): 1 when
 * none is left to take, 0 when the session ends, -1 on failure. */
int take_lines(FtpProxySession *s)
{
    for (;;) {
        while (s->keepalive_pending > 0) {
            int rc = ftp_channel_read_reply(s->server);
            if (rc == 1)
                break;
            if (rc != 0) {
                log_msg(4, KSLOG_ERROR, FTP_MSG_NOOP_REPLY_FAILED, 0);
                return -1;
            }
            /* A reply is dropped whole: its continuation lines do not count. */
            if (s->server->reply_code >= 200)
                s->keepalive_pending--;
        }
        if (!server_owes_reply(s) && s->keepalive_pending == 0) {
            /* What the server has sent by now cannot answer a command sent after it. A
             * line taken in already is not lost to a close that follows it. */
            if (ftp_channel_pending(s->server) == 0) {
                int heard = server_heard(s);
                if (heard <= 0)
                    return heard;
            }
            if (ftp_channel_pending(s->server) > 0)
                return unsolicited_reply(s);
        }
        if (s->login_phase == 1 && ftp_channel_next_is(s->client, "QUIT")) {
            /* The server has not greeted yet, and may never do: the client's QUIT is
             * answered here, and the session ends without sending it anything. */
            if (ftp_channel_read_command(s->client) != 0)
                return -1;
            ftp_reply_send(s->client, 221, "Goodbye.");
            log_msg(4, KSLOG_DEBUG, FTP_MSG_CLOSING_CLIENT, 0);
            sock_free(s->client->socket);
            s->client->socket = nullptr;
            return 0;
        }
        int releasing = release_pending(s);
        if (transfer_open(s) || releasing) {
            /* ABOR and QUIT are served while the transfer runs; other commands wait (the
             * client's transfer command still has its reply to come). */
            int quit = ftp_channel_next_is(s->client, "QUIT");
            if (quit || ftp_channel_next_is(s->client, "ABOR")) {
                if (ftp_channel_read_command(s->client) != 0 || ftp_transfer_abort(s, quit) < 0)
                    return -1;
                if (!socket_open(s->client->socket) || client_given_up(s))
                    return 0;
                continue;
            }
            if (releasing)
                break;
        }
        int rc = s->state == FTP_AWAIT_COMMAND ? ftp_proxy_client_command(s)
                                               : ftp_proxy_server_reply(s);
        if (rc < 0)
            return -1;
        if (rc != 0)
            break;
        if (!socket_open(s->client->socket) || client_given_up(s))
            return 0;
    }
    return 1;
}

} // namespace

int ftp_proxy_loop(FtpProxySession *s)
{
    int mask = 0;
    if (s->client->socket != nullptr && s->client->socket->ready) {
        s->client->socket->ready = 0;
        mask |= 1;
        int n = ftp_channel_receive(s->client);
        if (n < 0) {
            log_msg(3, KSLOG_ERROR, FTP_MSG_CLIENT_READ_FAILED, 0);
            return -1;
        }
        if (n == 0)
            return client_left(s);
    }
    if (s->server->socket != nullptr && s->server->socket->ready) {
        s->server->socket->ready = 0;
        mask |= 2;
        int heard = server_receive(s);
        if (heard <= 0)
            return heard;
    }
    int data = ftp_proxy_data_pass(s);
    if (data < 0)
        return transfer_broke(s);
    mask |= data;
    int taken = take_lines(s);
    if (taken <= 0)
        return client_given_up(s) ? client_left(s) : taken;
    if (ftp_proxy_data_complete(s) < 0)
        return transfer_broke(s);
    /* A release or a verdict may have ended the open command: the commands queued
     * behind it go on now, as their socket may hold nothing new to wake the poll. */
    if (s->state == FTP_AWAIT_COMMAND && ftp_channel_pending(s->client) > 0) {
        taken = take_lines(s);
        if (taken <= 0)
            return client_given_up(s) ? client_left(s) : taken;
    }
    if (client_given_up(s))
        return client_left(s);
    return mask != 0 ? mask : 1;
}
