/* Fuzz target: the FTP proxy's control connections. The client's command lines (USER
 * destinations, PORT arguments, directory changes) and the server's replies (multi-line,
 * the PASV reply's numbers) arrive over socket pairs and go through the session's
 * handlers, with a parent proxy set so that no USER connects anywhere. The input is
 * records: a byte whose top bit picks the side (clear: client, set: server) and whose low
 * bits give the length, then that many bytes. Transfer commands are not run: they open
 * data connections. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/net/sock.h"
#include "protocols/ftp/ftp.h"
#include "tests/daemon/fuzz/fuzz_daemon.h"
#include "tests/support/fuzz_dir.h"

namespace {

bool set_up()
{
    const std::string &dir = fuzz_dir("fuzz-ftp-control");
    return !dir.empty() &&
           fuzz_load_options(dir, "TemporaryDir " + dir + "/\nScannerListenAddress " + dir +
                                      "/no-scanner\nFTPProxyServer 127.0.0.1\nFTPProxyPort 2121\n"
                                      "FTPDefaultServer ftp.example:2100\n");
}

/* A socket on one end of a new socket pair; *peer gets the other end. */
Socket *pair_socket(int *peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    Socket *sock = sock_new(0);
    if (sock == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return nullptr;
    }
    sock->fd = sv[0];
    sock->connected = 1;
    sock->state = SOCK_STATE_ACCEPTED;
    snprintf(sock->address_text, sizeof sock->address_text, "127.0.0.1");
    sock_set_timeout(sock, 10000);
    *peer = sv[1];
    return sock;
}

void drain(int fd)
{
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

/* The handlers that need no data connection. */
bool runs(const FtpCommandRow *row)
{
    return row != nullptr && row->handler != ftp_cmd_transfer;
}

/* The client's lines as the session takes them; false when the session would end. */
bool client_lines(FtpProxySession *s)
{
    for (;;) {
        int rc = ftp_channel_read_command(s->client);
        if (rc == 1)
            return true;
        if (rc != 0)
            return rc == FTP_LINE_NUL;
        const FtpCommandRow *row = ftp_cmd_lookup(s->client->command);
        if (!runs(row))
            continue;
        if (s->user == nullptr && row->handler != ftp_cmd_user) {
            if (strcasecmp(row->name, "QUIT") == 0)
                return false;
            continue;
        }
        if (row->handler(s) < 0)
            return false;
    }
}

bool server_lines(FtpProxySession *s)
{
    for (;;) {
        if (s->login_phase == 0 && !runs(ftp_cmd_lookup(s->client->command))) {
            /* The reply belongs to a command not run: only read. */
            int rc = ftp_channel_read_reply(s->server);
            if (rc == 1)
                return true;
            if (rc != 0)
                return false;
            continue;
        }
        int rc = ftp_proxy_server_reply(s);
        if (rc == 1)
            return true;
        if (rc < 0)
            return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready)
        return 0;
    int client_peer = -1, server_peer = -1;
    Socket *client = pair_socket(&client_peer);
    if (client == nullptr)
        return 0;
    FtpProxySession *s = ftp_proxy_session_new(client);
    if (s == nullptr) {
        close(client_peer);
        return 0;
    }
    s->server->socket = pair_socket(&server_peer);
    if (s->server->socket == nullptr) {
        ftp_proxy_session_free(s);
        close(client_peer);
        return 0;
    }
    s->login_phase = 1;

    bool going = true;
    for (size_t at = 0; going && at < size;) {
        bool server = (data[at] & 0x80) != 0;
        size_t n = data[at] & 0x7f;
        at++;
        if (n > size - at)
            n = size - at;
        int peer = server ? server_peer : client_peer;
        FtpChannel *channel = server ? s->server : s->client;
        if (n > 0 && send(peer, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
        at += n;
        if (n == 0 || channel->socket == nullptr || ftp_channel_receive(channel) <= 0)
            break;
        going = server ? server_lines(s) : client_lines(s);
        drain(client_peer);
        drain(server_peer);
    }
    ftp_proxy_session_free(s);
    close(client_peer);
    close(server_peer);
    return 0;
}
