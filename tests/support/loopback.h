/* Test helper: TCP listeners on a loopback address at a port the system chooses, the port
 * and address a bound socket got, and ports for a program to bind later. No test framework
 * needed (fuzz targets use it too). */
#ifndef TESTS_SUPPORT_LOOPBACK_H
#define TESTS_SUPPORT_LOOPBACK_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace loopback {

/* The IPv4 address host:port, host in dotted form (127.0.0.1 unless given), port in host
 * order. */
inline sockaddr_in address(int port, const char *host = "127.0.0.1")
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

/* The port the bound IPv4 socket fd has, in host order; -1 when it cannot be read. */
inline int bound_port(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

/* A TCP socket (close-on-exec) listening with backlog on host at a port the system chooses;
 * *port gets that port. Returns the descriptor, which the caller closes, or -1 with errno
 * set and nothing left open. */
inline int listen_tcp(int *port, int backlog = 16, const char *host = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = address(0, host);
    int p = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        (p = bound_port(fd)) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *port = p;
    return fd;
}

/* A TCP socket connected to host:port; the descriptor, which the caller closes, or -1 with
 * errno set and nothing left open. */
inline int connect_tcp(int port, const char *host = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = address(port, host);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* A listening socket as listen_tcp makes it, closed on destruction; fd is -1 when it could
 * not be made. addr is the address to connect to. */
struct Listener {
    int fd = -1;
    int port = 0;
    sockaddr_in addr = {};
    explicit Listener(int backlog = 16, const char *host = "127.0.0.1")
    {
        fd = listen_tcp(&port, backlog, host);
        addr = address(port, host);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&addr); }
};

/* A loopback port (TCP, or UDP with SOCK_DGRAM) nothing holds now, for a program to bind
 * later (or for a connection that must be refused). It lies outside the system's ephemeral
 * range: a port the system chose for one test's bind(0) or outgoing connection must not take
 * it meanwhile. Returns 0 when none is found. */
inline int unused_port(int type = SOCK_STREAM)
{
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768, high = 60999;
        fclose(f);
    }
    // The wider of the two spans outside [low, high], above the well-known ports.
    int from = 10000, to = low - 1;
    if (to - from < 65535 - (high + 1)) {
        from = high + 1;
        to = 65535;
    }
    if (to < from)
        return 0;
    std::random_device seed;
    std::minstd_rand pick(seed());
    for (int tries = 0; tries < 200; tries++) {
        int port = from + static_cast<int>(pick() % static_cast<unsigned>(to - from + 1));
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return 0;
        sockaddr_in a = address(port);
        bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

} // namespace loopback

#endif
