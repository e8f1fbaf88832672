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
#include "protocols/ftp/ftp_messages.h"
#include "support/kspl_stats.h"
#include "support/ksutil.h"

namespace {

/* Reads six numbers "a,b,c,d,e,f" from the first digit of text on. 1 when all six are
 * bytes (0-255) and the port they give is 1-65535, else 0. */
int six_numbers(const char *text, int n[6])
{
    if (text == nullptr)
        return 0;
    while (*text != '\0' && (*text < '0' || *text > '9'))
        text++;
    if (sscanf(text, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
        return 0;
    for (int i = 0; i < 6; i++)
        if (n[i] < 0 || n[i] > 255)
            return 0;
    int port = n[4] * 256 + n[5];
    return port >= 1 && port <= 65535;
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

/* Gives channel a new socket listening on address, port 0; its port, or -1. */
int listen_on(FtpDataChannel *channel, const char *address, int message)
{
    ftp_data_channel_reset(channel);
    channel->socket = sock_new(1);
    if (channel->socket == nullptr)
        return -1;
    if (sock_bind(channel->socket, address, 0) != 0 || sock_listen(channel->socket, 1) != 0)
        return -1;
    char bound[16];
    int port = 0;
    if (local_end(channel->socket, bound, sizeof(bound), &port) != 0)
        return -1;
    log_msg(3, KSLOG_DEBUG, message, 2, KSMRES_STRING, address, KSMRES_INT, port);
    return port;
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

/* Connects channel to address:port (from bind_to, port control_port - 1, when given);
 * 0, 1 when it could not be reached, -1. */
int connect_data(FtpDataChannel *channel, const char *address, int port, const char *bind_to,
                 int control_port, int done_id, int failed_id)
{
    ftp_data_channel_reset(channel);
    channel->socket = sock_new(1);
    if (channel->socket == nullptr)
        return -1;
    if (bind_to != nullptr && bind_data_port(channel->socket, bind_to, control_port) != 0)
        return -1;
    int rc = sock_connect(channel->socket, address, port);
    if (rc != 0) {
        log_msg(3, KSLOG_INFO, failed_id, 2, KSMRES_STRING, address, KSMRES_INT, port);
        ftp_data_channel_reset(channel);
        return 1;
    }
    log_msg(3, KSLOG_DEBUG, done_id, 2, KSMRES_STRING, address, KSMRES_INT, port);
    return 0;
}

int relay(FtpProxySession *s)
{
    if (ftp_reply_send(s->client, s->server->reply_code, s->server->reply_text) < 0)
        return -1;
    if (s->server->reply_code >= 200)
        s->state = FTP_AWAIT_COMMAND;
    return 0;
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

/* One step on a data channel that is ready: accept, or receive. -1 on failure. */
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
        int upload = s->transfer_kind == 2;
        if (channel == s->client_data)
            s->last_keepalive = time(nullptr);
        if (s->trickle_interval > 0 &&
            (channel == s->client_data ? upload && s->server_progress > 1 : !upload))
            ftp_trickle_restart(s);
    }
    int n = ftp_data_channel_receive(channel, s);
    if (n < 0) {
        log_msg(3, KSLOG_ERROR, failed_id, 0);
        return -1;
    }
    if (n == 0) {
        log_msg(3, KSLOG_DEBUG, closed_id, 0);
        sock_free(channel->socket);
        channel->socket = nullptr;
    }
    return 0;
}

/* STOU's preliminary reply "FILE: <name>" names the stored file: it becomes the
 * transfer's file, in the directory the argument named. 1 when named, 0, or -1. */
int unique_name(FtpProxySession *s)
{
    const char *text = s->server->reply_text;
    if (s->transfer_command == nullptr || strcasecmp(s->transfer_command, "STOU") != 0 ||
        text == nullptr || strncasecmp(text, "FILE: ", 6) != 0 || text[6] == '\0')
        return 0;
    const char *name = text + 6;
    const char *slash = strrchr(s->file, '/');
    size_t dir_len = name[0] != '/' && slash != nullptr ? static_cast<size_t>(slash - s->file) + 1
                                                      : 0;
    size_t len = dir_len + strlen(name) + 1;
    char *file = static_cast<char *>(malloc(len));
    if (file == nullptr)
        return -1;
    snprintf(file, len, "%.*s%s", static_cast<int>(dir_len), s->file, name);
    free(s->file);
    s->file = file;
    return 1;
}

int status_due(const FtpProxySession *s)
{
    return s->status_interval > 0 && time(nullptr) - s->last_status > s->status_interval;
}

} // namespace

int ftp_cmd_port(FtpProxySession *s)
{
    if (s->state != FTP_AWAIT_COMMAND)
        return relay(s);
    int n[6];
    if (!six_numbers(s->client->argument, n))
        return ftp_reply_send(s->client, 501, "Bad PORT command.") < 0 ? -1 : 0;
    snprintf(s->client_data_address, sizeof(s->client_data_address), "%d.%d.%d.%d", n[0],
             n[1], n[2], n[3]);
    s->client_data_port = n[4] * 256 + n[5];
    /* The proxy would connect from its own address: a privileged port of the client's
     * host is never a data port (RFC 2577). */
    if (s->client_data_port < 1024)
        return ftp_reply_send(s->client, 504, "Command not implemented for that parameter.") < 0
            ? -1 : 0;
    if (strcmp(s->client_data_address, s->client_address) != 0) {
        char text[160];
        char shown[80];
        snprintf(shown, sizeof(shown), "%s", s->client_address);
        snprintf(text, sizeof(text), "Illegal PORT command. Only connections to %s are accepted",
                 shown);
        return ftp_reply_send(s->client, 500, text) < 0 ? -1 : 0;
    }
    char own[16];
    if (local_end(s->server->socket, own, sizeof(own), nullptr) != 0)
        return -1;
    int port = listen_on(s->server_data, own, FTP_MSG_LISTEN_SERVER);
    if (port < 0)
        return -1;
    char argument[32];
    if (address_numbers(argument, sizeof(argument), own, port) != 0 ||
        ftp_command_send(s->server, "PORT", argument) < 0)
        return -1;
    s->data_mode = 1;
    s->state = FTP_AWAIT_REPLY;
    return 0;
}

int ftp_cmd_pasv(FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_COMMAND) {
        if (ftp_command_send(s->server, s->client->command, s->client->argument) < 0)
            return -1;
        s->state = FTP_AWAIT_REPLY;
        return 0;
    }
    if (s->server->reply_code != 227)
        return relay(s);
    int n[6];
    s->state = FTP_AWAIT_COMMAND;
    if (!six_numbers(s->server->reply_text, n))
        return ftp_reply_send(s->client, 501, "Bad PASV reply") < 0 ? -1 : 0;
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
    int port = listen_on(s->client_data, own, FTP_MSG_LISTEN_CLIENT);
    if (port < 0)
        return -1;
    char numbers[32];
    char text[64];
    if (address_numbers(numbers, sizeof(numbers), own, port) != 0)
        return -1;
    snprintf(text, sizeof(text), "Entering Passive Mode (%s)", numbers);
    s->data_mode = 2;
    return ftp_reply_send(s->client, 227, text) < 0 ? -1 : 0;
}

int ftp_cmd_transfer(FtpProxySession *s)
{
    if (s->state == FTP_AWAIT_COMMAND) {
        const char *name = s->client->command;
        if (strcasecmp(name, "APPE") == 0)
            return ftp_reply_send(s->client, 502, "Command not allowed.") < 0 ? -1 : 0;
        if (s->data_mode == 1) {
            char own[16];
            int control_port = 0;
            if (local_end(s->client->socket, own, sizeof(own), &control_port) != 0)
                return -1;
            int rc = connect_data(s->client_data, s->client_data_address, s->client_data_port,
                                  own, control_port, FTP_MSG_DATA_CLIENT_DONE,
                                  FTP_MSG_DATA_CLIENT_FAILED);
            if (rc < 0)
                return -1;
            if (rc > 0)
                return ftp_reply_send(s->client, 425, "Can't open data connection") < 0 ? -1 : 0;
        } else if (s->data_mode == 2) {
            int rc = connect_data(s->server_data, s->server_data_address, s->server_data_port,
                                  nullptr, 0, FTP_MSG_DATA_SERVER_DONE,
                                  FTP_MSG_DATA_SERVER_FAILED);
            if (rc < 0)
                return -1;
            if (rc > 0)
                return ftp_reply_send(s->client, 425, "Can't open data connection") < 0 ? -1 : 0;
        }
        int listing = strcasecmp(name, "LIST") == 0 || strcasecmp(name, "NLST") == 0;
        int upload = strcasecmp(name, "STOR") == 0 || strcasecmp(name, "STOU") == 0;
        s->transfer_kind = listing ? 0 : upload ? 2 : 1;
        free(s->file);
        s->file = strdup(!listing && s->client->argument != nullptr ? s->client->argument : "");
        free(s->transfer_command);
        s->transfer_command = strdup(name);
        ftp_send_held_lines(s, 0);
        if (s->file == nullptr || s->transfer_command == nullptr)
            return -1;
        s->transfer_phase = 0;
        s->blocked = 0;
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
        if (upload && !s->upload_tunnel &&
            config_get_number(CONFIG_FTP_DELAY_UPLOAD_TRANSFER_COMMAND, nullptr) != 0) {
            /* The server sees the command only once the data has been found clean. */
            s->server_progress = 0;
            s->upload_held = 1;
            return ftp_reply_send(s->client, 150, "Opening data connection.") < 0 ? -1 : 0;
        }
        if (upload && s->upload_tunnel)
            log_msg(4, KSLOG_DEBUG, FTP_MSG_TUNNEL_MODE, 0);
        if (ftp_command_send(s->server, name, s->client->argument) < 0)
            return -1;
        s->upload_held = 0;
        s->server_progress = 1;
        return 0;
    }
    int code = s->server->reply_code;
    int upload = s->transfer_kind == 2;
    int blocked = s->blocked || s->scan->blocked;
    if (s->server_progress == 1 || s->server_progress == 2) {
        if (code <= 0)
            return 0;
        if (code < 300) {
            if (s->server_progress == 1) {
                s->server_progress = code < 200 ? 2 : 3;
                if (code >= 200)
                    s->state = FTP_AWAIT_COMMAND;
                int named = code < 200 && unique_name(s);
                if (named < 0)
                    return -1;
                /* A held STOU's name reaches the client in its final reply. */
                if (s->upload_held)
                    return named ? (ftp_reply_send(s->client, -226, s->server->reply_text) < 0
                                        ? -1 : 0)
                                 : 0;
                if (s->transfer_kind == 1 && s->status_interval > 0) {
                    if (s->trickle_interval > 0 && code < 200)
                        return ftp_reply_send(s->client, 150, "Opening data connection.") < 0
                            ? -1 : 0;
                    s->last_status = time(nullptr);
                    s->status_open = 1;
                    return ftp_reply_send(s->client, -150,
                                          "Transfer status: starting download ...") < 0 ? -1 : 0;
                }
                return ftp_reply_send(s->client, code, s->server->reply_text) < 0 ? -1 : 0;
            }
            s->server_progress = 3;
            s->state = FTP_AWAIT_COMMAND;
            if (s->cut_off) {
                s->cut_off = 0;
                return ftp_reply_send(s->client, 426, "Connection closed; transfer aborted.") < 0
                    ? -1 : 0;
            }
            /* Downloads and listings get the proxy's own final reply once the data has
             * been released; a blocked upload has had its answer. A released upload's
             * scan-result and status lines come with the server's final reply. */
            if (!upload || blocked)
                return 0;
            if (ftp_send_held_lines(s, code) < 0)
                return -1;
            return ftp_reply_send(s->client, code, s->server->reply_text) < 0 ? -1 : 0;
        }
        if (s->server_progress == 2 && s->status_interval > 0 && s->transfer_kind == 1 &&
            s->status_open && ftp_reply_send(s->client, 150, "Aborting transfer ...") < 0)
            return -1;
        reset_data(s);
        s->cut_off = 0;
        s->status_open = 0;
        /* A server that fails a released upload has the last word: the held lines are
         * part of its failure reply. */
        if (upload && code >= 200 && ftp_send_held_lines(s, code) < 0)
            return -1;
        if (blocked && code >= 200) {
            s->state = FTP_AWAIT_COMMAND;
            return 0;
        }
        return relay(s);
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
    if (n == SOCK_GONE)
        return 0;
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
        if (s->transfer_kind == 2 && s->upload_tunnel &&
            s->client_data->socket->state != SOCK_STATE_LISTENING) {
            s->client_data->socket->ready = 0;
            if (upload_tunnel(s) < 0)
                return -1;
        } else {
            /* After PASV only the client's own address may connect. */
            if (data_step(s, s->client_data, s->client_address, FTP_MSG_CLIENT_DATA_READ_FAILED,
                          FTP_MSG_DATA_CLIENT_CLOSED) < 0)
                return -1;
            int upload = s->transfer_kind == 2;
            int64_t now = time(nullptr);
            /* A held upload keeps the server's control connection alive meanwhile. */
            if (s->keepalive_interval > 0 && s->keepalive_command != nullptr && upload &&
                s->server_progress == 0 && now - s->last_keepalive > s->keepalive_interval) {
                if (ftp_command_send(s->server, s->keepalive_command, nullptr) < 0)
                    return -1;
                s->last_keepalive = now;
                s->keepalive_pending++;
            }
            if (s->trickle_interval > 0 && upload && s->server_progress > 1)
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
        if (s->trickle_interval == 0 && s->transfer_kind == 1 && s->server_progress == 2 &&
            status_due(s)) {
            char text[80];
            snprintf(text, sizeof(text), "Transfer status: %llu bytes received ...",
                     static_cast<unsigned long long>(s->server_data->size));
            if (ftp_reply_send(s->client, -150, text) < 0)
                return -1;
            s->last_status = time(nullptr);
            s->status_open = 1;
        }
        if (s->trickle_interval > 0 && s->transfer_kind != 2)
            ftp_trickle(s);
    }
    return mask;
}
