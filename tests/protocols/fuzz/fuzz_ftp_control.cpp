/* Fuzz target: the FTP proxy's control connections. The client's command lines (USER
 * destinations, PORT arguments, directory changes) and the server's replies (multi-line,
 * the PASV reply's numbers) arrive over loopback connections and go through the session's
 * handlers as the session's loop takes them, with a parent proxy set so that no USER
 * connects anywhere. The input is
 * records: a byte whose top bit picks the side (clear: client, set: server) and whose low
 * bits give the length, then that many bytes. Transfer commands are not run: they open
 * data connections. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/net/sock.h"
#include "protocols/ftp/ftp.h"
#include "tests/daemon/fuzz/fuzz_daemon.h"
#include "tests/support/fuzz_dir.h"
#include "tests/support/loopback.h"

namespace {

bool set_up()
{
    const std::string &dir = fuzz_dir("fuzz-ftp-control");
    return !dir.empty() &&
           fuzz_load_options(dir, "TemporaryDir " + dir + "/\nScannerListenAddress " + dir +
                                      "/no-scanner\nFTPProxyServer 127.0.0.1\nFTPProxyPort 2121\n"
                                      "FTPDefaultServer ftp.example:2100\n");
}

/* A loopback listener made once: the control connections are TCP, as the proxy takes the
 * address its data sockets listen on from them (on 127.0.0.1, port chosen by the system). */
int listener(int *port)
{
    static int fd = -1;
    static int bound = 0;
    if (fd < 0)
        fd = loopback::listen_tcp(&bound, 16);
    *port = bound;
    return fd;
}

/* Small lines go out at once (no wait for the peer's delayed acknowledgement), and
 * closing resets the connection: no TIME_WAIT is left behind by thousands of runs. */
void tune(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

/* The accepted end of a new loopback connection as a socket; *peer gets the other end. */
Socket *pair_socket(int *peer)
{
    int port = 0;
    int l = listener(&port);
    if (l < 0)
        return nullptr;
    struct sockaddr_in a = loopback::address(port);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0)
        return nullptr;
    tune(c);
    if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(c);
        return nullptr;
    }
    int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    Socket *sock = fd >= 0 ? sock_new(0) : nullptr;
    if (sock == nullptr) {
        if (fd >= 0)
            close(fd);
        close(c);
        return nullptr;
    }
    tune(fd);
    sock->fd = fd;
    sock->connected = 1;
    sock->state = SOCK_STATE_ACCEPTED;
    snprintf(sock->address_text, sizeof sock->address_text, "127.0.0.1");
    sock_set_timeout(sock, 10000);
    *peer = c;
    return sock;
}

/* Waits (bounded) until the bytes just sent can be read, so that no receive blocks. */
bool readable(const Socket *sock)
{
    struct pollfd p = {sock->fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

void drain(int fd)
{
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

/* A client command line as ftp_proxy_client_command takes it, but a transfer command is
 * only read: it would open a data connection. 0 taken, 1 no complete line, -1 the
 * session ends. */
int client_command(FtpProxySession *s)
{
    int rc = ftp_channel_read_command(s->client);
    if (rc == 1 || rc == FTP_LINE_REFUSED)
        return rc == 1 ? 1 : 0;
    if (rc != 0)
        return -1;
    const FtpCommandRow *row = ftp_cmd_lookup(s->client->command);
    if (row == nullptr || row->handler == ftp_cmd_transfer)
        return 0;
    if (s->server->socket == nullptr || s->user == nullptr) {
        if (row->handler != ftp_cmd_user)
            return strcasecmp(row->name, "QUIT") == 0 ? -1 : 0;
    }
    return row->handler(s) < 0 ? -1 : 0;
}

/* The line handling of ftp_proxy_loop: commands while one is awaited, else replies, until
 * no complete line is left. False when the session ends. */
bool take_lines(FtpProxySession *s)
{
    for (;;) {
        int rc = s->state == FTP_AWAIT_COMMAND ? client_command(s) : ftp_proxy_server_reply(s);
        if (rc < 0)
            return false;
        if (rc != 0)
            return true;
        if (s->client->socket == nullptr)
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
        sock_free(client);
        close(client_peer);
        return 0;
    }
    s->server->socket = pair_socket(&server_peer);
    if (s->server->socket == nullptr) {
        ftp_proxy_session_free(s);
        close(client_peer);
        return 0;
    }
    /* As the session starts with a parent proxy: its greeting is awaited. */
    s->login_phase = 1;
    s->state = FTP_AWAIT_REPLY;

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
        if (n == 0 || channel->socket == nullptr || !readable(channel->socket) ||
            ftp_channel_receive(channel) <= 0)
            break;
        going = take_lines(s);
        drain(client_peer);
        drain(server_peer);
    }
    ftp_proxy_session_free(s);
    close(client_peer);
    close(server_peer);
    return 0;
}
