/* Socket layer: TCP sockets with bounded waits, connect over every address of a host, socket sets and poll. */
#include "daemon/net/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "daemon/core/log.h"
#include "daemon/core/mutex.h"
#include "daemon/core/util.h"

namespace {

// Hooks of the rest of the daemon, read throughout this layer: the stop flag, a resolver, the
// removal of a cached name, the ICAP overload answer and the mutex around system look-ups. The
// callbacks are each tested for NULL before the call, so with the zeroed struct the layer still
// works: names go to the system resolver, the stop flag reads as unset and the built-in overload
// texts are used.
SockServices g_services = {};

/* Attempts per sock_connect call for interrupted connects, shared by all addresses. */
const int CONNECT_ATTEMPTS = 600;

/* Size of a buffer whose size the kernel does not tell. */
const int DEFAULT_BUFFER_SIZE = 16384;

/* Longest address list sock_connect works with. */
const size_t ADDRESS_LIST_SIZE = 512;

// These texts go into a socket's error_text through set_error. A receive, send or connect that
// ends softly (peer gone, time-out, stop) leaves the previous text in place, so the return value,
// not error_text, tells whether a call failed.
const char ERR_RECEIVING[] = "error while receiving";
const char ERR_SENDING[] = "error while sending";
const char ERR_CONNECTING[] = "error while connecting";
const char ERR_BINDING[] = "error while binding to an address";
const char ERR_LISTEN[] = "error while executing listen";

/* Catalogue messages of the built-in resolver (those of the DNS resolver). */
enum {
    MSG_RESOLVE_FAILED_ERRNO = 10367, /* failed to resolve hostname {1} ({2} "{3}") */
    MSG_RESOLVE_UNABLE = 10802,       /* unable to resolve hostname {1} ({2} "{3}") */
    MSG_RESOLVE_FAILED = 10897        /* failed to resolve hostname {1} */
};

// The hyphen after the first 421 tells an FTP client that the reply goes on; the 421 followed by a
// blank ends it. Both lines therefore have to go out together, which is why this is one part in
// sock_overload_text.
const char OVERLOAD_FTP[] =
    "421-Ormak Palisar connection limit reached!\r\n"
    "421 Service not available, closing control connection.\r\n";
// Used when no icap_overload hook is installed or when it yields nothing. null-body=0 states that
// no encapsulated HTTP message follows, so the blank line ends the whole answer.
const char OVERLOAD_ICAP[] =
    "ICAP/1.0 503 Service Overloaded\r\nEncapsulated: null-body=0\r\nConnection: close\r\n\r\n";
// No Content-Length is given: the client knows the page is complete when the connection closes, so
// the sender has to close after the page.
const char OVERLOAD_HTTP_HEAD[] =
    "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
    "Proxy-Connection: close\r\n\r\n";
// Sent as a part of its own after the head; see sock_overload_text, parts 0 and 1.
const char OVERLOAD_HTTP_PAGE[] =
    "<HTML>\n<HEAD>\n<TITLE>Server overload</TITLE>\n</HEAD>\n<BODY>\n"
    "<H2>Ormak Palisar is busy ...</H2>\n</BODY>\n</HTML>\n";

// Asks the hook anew at each call, so a loop that calls this once per round notices a stop that
// begins while it waits.
bool stopping()
{
    return g_services.stopping != nullptr && g_services.stopping() != 0;
}

// Cuts the text to the size of error_text and always terminates it.
void set_error(Socket *sock, const char *text)
{
    snprintf(sock->error_text, sizeof(sock->error_text), "%s", text);
}

// NULL is stored as an empty text, so log lines can pass address_text as a string without a test.
void set_address_text(Socket *sock, const char *text)
{
    snprintf(sock->address_text, sizeof(sock->address_text), "%s", text != nullptr ? text : "");
}

// Logs with the three values (descriptor, error number, its text) that these catalogue messages
// take. err is a parameter because errno may change before the message is built; callers that do
// other work first save it.
void log_errno(int sub, int level, int msgid, int fd, int err)
{
    log_msg(sub, level, msgid, 3, KSMRES_INT, fd, KSMRES_INT, err, KSMRES_STRING,
            util_strerror(err));
}

// Taken from the monotonic clock, so a change of the system's date neither shortens nor stretches
// a wait. The seconds are widened to 64 bits before the multiplication, which would overflow 32
// bits after about 24 days.
int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Outcomes of wait_io besides "ready" (1). */
enum { WAIT_TIMEOUT = 0, WAIT_FAILED = -1, WAIT_STOPPING = -2 };

/* Waits until fd reports events (or an error or hang-up), at most timeout_ms (below 1:
 * SOCK_WAIT_LIMIT_MS), looking at the stop flag at least once a second. Returns 1 when
 * ready, WAIT_TIMEOUT, WAIT_STOPPING, or WAIT_FAILED with errno set. */
int wait_io(int fd, short events, int timeout_ms)
{
    // Even a socket without a time-out of its own gets an end to its wait here.
    int64_t limit = timeout_ms > 0 ? timeout_ms : SOCK_WAIT_LIMIT_MS;
    // The end is fixed once; signals and the one-second slices then use up the same allowance
    // instead of starting it again.
    int64_t deadline = now_ms() + limit;
    for (;;) {
        int64_t left = deadline - now_ms();
        // A negative time would make poll wait without end.
        if (left < 0)
            left = 0;
        // Short slices are what makes the stop flag seen in time. With 2500 ms the polls last
        // about 1000, 1000 and 500 ms, followed by one of 0 ms that ends in WAIT_TIMEOUT.
        int slice = left > 1000 ? 1000 : static_cast<int>(left);
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, slice);
        // Readiness wins over a stop that came at the same moment. An error or hang-up counts as
        // ready too: the caller's next receive, send or SO_ERROR query finds out which it was.
        if (r > 0)
            return 1;
        // An interrupting signal is no failure: the loop looks at the stop flag and waits for the
        // time that is left.
        if (r < 0 && errno != EINTR)
            return WAIT_FAILED;
        if (stopping())
            return WAIT_STOPPING;
        // Gives up only after a poll with nothing left to wait, so an event that arrives during
        // the last slice is still found.
        if (r == 0 && left == 0)
            return WAIT_TIMEOUT;
    }
}

void set_nodelay(int fd)
{
    /* Heads and bodies go out in separate sends; without this a small second send
     * waits for the peer's delayed acknowledgement. */
    int on = 1;
    // The result is ignored: without the option the connection works, with more delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

/* A new TCP socket with address reuse on, or -1 (logged). */
int open_tcp_socket()
{
    // SOCK_CLOEXEC keeps the descriptor out of programs the daemon starts; an inherited copy would
    // hold the connection or port open after the close here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        log_msg(3, KSLOG_ERROR, SOCK_MSG_NEW_SOCKET_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return -1;
    }
    int on = 1;
    // Lets a restarted daemon bind its port while connections of the previous run are still in
    // TIME_WAIT. A failure is a warning because the socket is usable without it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        log_errno(3, KSLOG_WARNING, SOCK_MSG_SETSOCKOPT_FAILED, fd, errno);
    set_nodelay(fd);
    log_msg(5, KSLOG_DEBUG, SOCK_MSG_CREATED, 1, KSMRES_INT, fd);
    return fd;
}

/* How long a client connection closed with unread input is read off before the close. */
const int LINGER_MS = 2000;

/* Closing a descriptor with unread input makes the kernel reset the connection, and a
 * reset can destroy the answer just sent before the client has read it (a refused upload
 * whose body was not read, say). For an accepted connection with input waiting, the send
 * side is closed first and the input read off until the client closes, for at most
 * LINGER_MS and never while the daemon stops. */
void linger_unread(int fd)
{
    int pending = 0;
    // The order of the tests matters: the send side is shut down only once unread input is known
    // to be there. With nothing pending a plain close sends no reset, and the function returns at
    // once.
    if (ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0 || shutdown(fd, SHUT_WR) != 0)
        return;
    const int64_t deadline = now_ms() + LINGER_MS;
    char scratch[16384];
    for (;;) {
        const int64_t left = deadline - now_ms();
        // The time left is worked out again each round, so a client that keeps sending cannot
        // stretch the wait beyond LINGER_MS. Any result but ready, a stop included, ends the
        // reading.
        if (left <= 0 || wait_io(fd, POLLIN, static_cast<int>(left)) != 1)
            return;
        // Non-blocking, because a wake-up does not promise bytes and a blocking receive would
        // escape the deadline. The bytes are thrown away.
        ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        // 0 means the client has closed, so no input is left that could cause a reset. The passing
        // errors go back to the wait; others end it.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
    }
}

/* Closes sock's descriptor (logged) and sets it to -1. */
void close_descriptor(Socket *sock)
{
    // Makes a second close harmless; sock_connect relies on this when it starts without a
    // descriptor.
    if (sock->fd < 0)
        return;
    // Has to run while the descriptor is open and before abort_close is cleared below. A socket
    // marked by sock_abort_on_close skips it, since its reset is wanted.
    if (sock->state == SOCK_STATE_ACCEPTED && !sock->abort_close)
        linger_unread(sock->fd);
    int fd = sock->fd;
    // What is cleared from here on describes the descriptor, not the Socket: a later
    // open_tcp_socket must not inherit a peer marked as gone, a cached local port, a result
    // received ahead or a receive time-out the new descriptor was never given. The buffers,
    // timeout_ms and the address fields are kept.
    sock->fd = -1;
    sock->local_port = 0;
    sock->send_gone = 0;
    sock->recv_gone = 0;
    sock->abort_close = 0;
    sock->ahead = 0;
    sock->receive_timeout_ms = 0;
    sock->no_receive_wait = 0;
    // After EINTR Linux has released the descriptor already. Closing again could hit a descriptor
    // that another thread has just opened under the same number, so this is taken as closed.
    if (close(fd) != 0 && errno != EINTR)
        log_errno(3, KSLOG_ERROR, SOCK_MSG_CLOSE_FAILED, fd, errno);
    else
        log_msg(5, KSLOG_DEBUG, SOCK_MSG_CLOSED, 1, KSMRES_INT, fd);
}

// Accepts the four-part decimal form only and gives the address in network byte order, as
// sockaddr_in wants it. *address is untouched when false is returned, which lets sock_bind preset
// it.
bool dotted_address(const char *text, uint32_t *address)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        return false;
    *address = a.s_addr;
    return true;
}

// Takes the address in network byte order. A buffer of INET_ADDRSTRLEN bytes holds any result; if
// the conversion fails the text is empty.
void dotted_text(uint32_t address, char *buf, size_t size)
{
    struct in_addr a;
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(size)) == nullptr && size > 0)
        buf[0] = '\0';
}

/* The system's IPv4 look-up of name: 0 with the addresses in *he (storage in *buf,
 * freed by the caller), else the resolver's error code (1 to 4) or -1 with errno. */
int lookup(const char *name, struct hostent *he, char **buf, int *sys_err)
{
    // The resolver keeps names and addresses in the caller's buffer and reports ERANGE when it is
    // too small. The size doubles from 8192 up to 1 MiB, at most seven times, after which ERANGE
    // is returned as a failure.
    size_t size = 8192;
    *buf = nullptr;
    *sys_err = 0;
    for (;;) {
        // On failure realloc leaves the old block alive in *buf, so the caller's free covers the
        // error returns as well.
        char *b = static_cast<char *>(realloc(*buf, size));
        if (b == nullptr) {
            *sys_err = ENOMEM;
            return -1;
        }
        *buf = b;
        struct hostent *result = nullptr;
        int h_err = 0;
        int rc = gethostbyname_r(name, he, b, size, &result, &h_err);
        if (rc == ERANGE && size < 1024 * 1024) {
            size *= 2;
            continue;
        }
        // A return of 0 is not enough: an unknown name also gives 0, with result NULL. Callers
        // copy four bytes per address, so the length is checked here too.
        if (rc == 0 && result != nullptr && result->h_addrtype == AF_INET &&
            result->h_length == 4)
            return 0;
        if (rc == 0 && result != nullptr) {
            *sys_err = EAFNOSUPPORT;
            return -1;
        }
        // These are the resolver's own answers about the name; other codes mean the look-up itself
        // failed and are turned into an errno value.
        if (h_err >= 1 && h_err <= 4)
            return h_err;
        *sys_err = rc != 0 ? rc : errno;
        return -1;
    }
}

// Result 0 leaves a blank-separated address list in out. sock_connect hands any other result to
// its caller, apart from a negative one during a stop.
int resolve(const char *name, char *out, size_t size, int *use_cache)
{
    if (g_services.resolve != nullptr)
        return g_services.resolve(name, out, size, use_cache);
    return sock_resolve_direct(name, out, size, use_cache);
}

/* One attempt to connect fd within timeout_ms: 0, or -1 with errno (ETIMEDOUT for a
 * time-out or a failure reported after the wait, as the interrupted-connect handling
 * expects; the descriptor is then shut down). */
int connect_timed(int fd, const struct sockaddr *sa, socklen_t len, int timeout_ms)
{
    // The socket is made non-blocking for the attempt alone, so that connect returns at once and
    // wait_io can bound the wait and watch the stop flag.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    if (connect(fd, sa, len) == 0) {
        fcntl(fd, F_SETFL, flags);
        return 0;
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
        // The fcntl that restores the flags may change errno, and sock_connect chooses between
        // retry and next address by it.
        int err = errno;
        fcntl(fd, F_SETFL, flags);
        errno = err;
        return -1;
    }
    int w = wait_io(fd, POLLOUT, timeout_ms);
    int pending = 0;
    socklen_t plen = sizeof(pending);
    // A socket whose connect failed becomes writable as well, so readiness alone proves nothing:
    // SO_ERROR holds the real outcome, and 0 there means connected.
    bool ok = w == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) == 0 &&
              pending == 0;
    // Back to blocking mode, on which receive_wait depends.
    fcntl(fd, F_SETFL, flags);
    if (ok)
        return 0;
    // Ends an attempt that may still be under way in the kernel, so it cannot succeed after it was
    // reported as failed. sock_connect opens a new descriptor for the next address.
    shutdown(fd, SHUT_RDWR);
    errno = ETIMEDOUT;
    return -1;
}

// Errors that speak of the other host or the way to it rather than of this daemon. sock_connect
// answers them with SOCK_GONE and a debug line instead of an error.
bool soft_connect_error(int err)
{
    return err == ETIMEDOUT || err == ECONNREFUSED || err == ECONNRESET ||
           err == EHOSTUNREACH || err == ENETUNREACH;
}

// The same division for an established connection. EPIPE is in the list because a send to a closed
// connection reports it; ETIMEDOUT also stands for a wait of this layer that ran out.
bool soft_io_error(int err)
{
    return err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == ETIMEDOUT ||
           err == EHOSTUNREACH;
}

} // namespace

// Copies the struct, so the caller's need not outlive the call; NULL returns to the built-in
// behaviour. The copy takes no lock, so it belongs before the threads that use sockets are
// started.
void sock_set_services(const SockServices *services)
{
    if (services == nullptr)
        g_services = SockServices{};
    else
        g_services = *services;
}

// The codes 1 to 4 are the h_errno values that lookup passes through. The result is a constant
// string.
const char *sock_resolver_error_text(int code)
{
    switch (code) {
    case 1: return "Unknown host";
    case 2: return "Host name lookup failure";
    case 3: return "Unknown server error";
    case 4: return "No address associated with name";
    default: return "Unknown resolver error";
    }
}

// Stores at most max addresses and drops the rest. On failure *count is 0 and the result is that
// of lookup: 1 to 4, or -1 with the reason in *sys_err.
int sock_lookup_ipv4(const char *name, uint32_t *addresses, int max, int *count, int *sys_err)
{
    *count = 0;
    struct hostent he;
    char *buf = nullptr;
    int rc = lookup(name, &he, &buf, sys_err);
    if (rc == 0) {
        // The list points into buf, so the addresses are copied out before buf is freed.
        for (int i = 0; i < max && he.h_addr_list[i] != nullptr; i++)
            memcpy(&addresses[(*count)++], he.h_addr_list[i], 4);
    }
    free(buf);
    return rc;
}

void sock_format_addresses(const uint32_t *addresses, int count, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < count; i++) {
        // One byte more than an address needs, for the blank appended below.
        char text[INET_ADDRSTRLEN + 1];
        dotted_text(addresses[i], text, INET_ADDRSTRLEN);
        strcat(text, " ");
        size_t n = strlen(text);
        if (used + n > size - 1)
            break;
        memcpy(out + used, text, n + 1);
        used += n;
    }
}

// The resolver used without a hook. Returns 0 with the list in out, 1 when the resolver answered
// that it has no address to give, and -1 for bad arguments or a failed look-up.
int sock_resolve_direct(const char *name, char *out, size_t size, int *use_cache)
{
    // The answer does not come from a cache, so sock_connect must not try to remove an entry when
    // every address fails.
    if (use_cache != nullptr)
        *use_cache = 0;
    // Seven characters are the shortest address there is, such as 1.2.3.4.
    if (name == nullptr || out == nullptr || size < 7)
        return -1;
    uint32_t addresses[32];
    int count = 0;
    int sys_err = 0;
    int rc;
    {
        // Held for the look-up alone; logging and formatting work on local copies. sock_bind takes
        // the same mutex for its look-ups.
        MutexHold hold(g_services.resolver_mutex);
        rc = sock_lookup_ipv4(name, addresses, 32, &count, &sys_err);
    }
    if (rc != 0) {
        if (rc > 0) {
            // A name that does not exist or has no address is an everyday answer and is logged as
            // information; the other two codes point to trouble with name service.
            int level = rc == 1 || rc == 4 ? KSLOG_INFO : KSLOG_ERROR;
            log_msg(5, level, MSG_RESOLVE_UNABLE, 3, KSMRES_STRING, name, KSMRES_INT, rc,
                    KSMRES_STRING, sock_resolver_error_text(rc));
            return 1;
        }
        if (sys_err != 0)
            log_msg(4, KSLOG_ERROR, MSG_RESOLVE_FAILED_ERRNO, 3, KSMRES_STRING, name,
                    KSMRES_INT, sys_err, KSMRES_STRING, util_strerror(sys_err));
        else
            log_msg(4, KSLOG_ERROR, MSG_RESOLVE_FAILED, 1, KSMRES_STRING, name);
        return -1;
    }
    sock_format_addresses(addresses, count, out, size);
    return 0;
}

// With with_socket 1 the object comes with an open TCP descriptor, otherwise with none, for
// sock_accept or a later sock_connect to fill. NULL when memory or a descriptor is lacking, with
// nothing left allocated. The caller frees the object with sock_free.
Socket *sock_new(int with_socket)
{
    Socket *sock = static_cast<Socket *>(calloc(1, sizeof(Socket)));
    if (sock == nullptr) {
        int err = errno;
        log_msg(3, KSLOG_ERROR, SOCK_MSG_NEW_OBJECT_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return nullptr;
    }
    // calloc gives 0, which is a valid descriptor, so "none" has to be set explicitly.
    sock->fd = -1;
    // Below 1 means no time-out of its own: waits end at SOCK_WAIT_LIMIT_MS, and a connect blocks
    // as long as the kernel lets it.
    sock->timeout_ms = -1;
    if (with_socket == 1) {
        sock->fd = open_tcp_socket();
        if (sock->fd < 0) {
            free(sock);
            return nullptr;
        }
    }
    return sock;
}

// Closes first, which for an accepted connection with unread input can take up to LINGER_MS. The
// pointers sock_recv and sock_send_buffer gave out end here. The socket must have left any set
// that is still used, because sets hold plain pointers.
int sock_free(Socket *sock)
{
    if (sock == nullptr)
        return -1;
    close_descriptor(sock);
    free(sock->recv_buffer);
    free(sock->send_buffer);
    free(sock);
    return 0;
}

// Returns the object to its unconnected state for another connection, with a new descriptor when
// reopen is 1. Buffers already made are kept with their sizes, so they need not be allocated
// again. On -1 after a failed reopen the object is still valid, without a descriptor.
int sock_reset(Socket *sock, int reopen)
{
    if (sock == nullptr)
        return -1;
    close_descriptor(sock);
    sock->connected = 0;
    sock->ready = 0;
    sock->state = SOCK_STATE_NONE;
    if (reopen == 1) {
        sock->fd = open_tcp_socket();
        if (sock->fd < 0)
            return -1;
    }
    return 0;
}

// Applies to each single wait of sock_recv, sends and connect attempts, not to a whole transfer: a
// peer that takes a few bytes before every time-out keeps a send going.
void sock_set_timeout(Socket *sock, int ms)
{
    if (sock != nullptr)
        sock->timeout_ms = ms;
}

// Binds to host, a dotted address or a name, or to every local address when host is NULL or empty.
// The fields of sock change only after success, apart from error_text. The look-up of a name can
// block.
int sock_bind(Socket *sock, const char *host, int port)
{
    if (sock == nullptr || sock->fd < 0 || port < 0 || port > 65535)
        return -1;
    uint32_t address = htonl(INADDR_ANY);
    bool named = host != nullptr && host[0] != '\0';
    // A dotted address needs no look-up and no mutex. On false, address still holds the wildcard
    // and is replaced by the first address of the name.
    if (named && !dotted_address(host, &address)) {
        struct hostent he;
        char *buf = nullptr;
        int sys_err = 0;
        int rc;
        {
            MutexHold hold(g_services.resolver_mutex);
            rc = lookup(host, &he, &buf, &sys_err);
        }
        if (rc != 0 || he.h_addr_list[0] == nullptr) {
            free(buf);
            log_msg(3, KSLOG_ERROR, SOCK_MSG_HOST_ADDRESS_FAILED, 1, KSMRES_STRING, host);
            return -1;
        }
        // Copied before the free, since he points into buf.
        memcpy(&address, he.h_addr_list[0], 4);
        free(buf);
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    char dotted[INET_ADDRSTRLEN];
    dotted_text(address, dotted, sizeof(dotted));
    if (bind(sock->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        int err = errno;
        // The error number is saved above because setting the text and logging may change errno.
        set_error(sock, ERR_BINDING);
        log_msg(3, KSLOG_ERROR, SOCK_MSG_BIND_FAILED, 5, KSMRES_STRING, dotted, KSMRES_INT, port,
                KSMRES_INT, sock->fd, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        return -1;
    }
    /* Port 0 asks the system for a free port: keep the one it chose. */
    socklen_t len = sizeof(sa);
    // sa is reused for the answer. If the query fails, port stays 0, and so does sock->port.
    if (port == 0 && getsockname(sock->fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    log_msg(5, KSLOG_DEBUG, SOCK_MSG_BOUND, 3, KSMRES_STRING, dotted, KSMRES_INT, port,
            KSMRES_INT, sock->fd);
    sock->address = address;
    // For the wildcard the text is left as it was; address then holds INADDR_ANY.
    if (named)
        set_address_text(sock, host);
    sock->port = port;
    return 0;
}

// Needs a bound descriptor. state becomes SOCK_STATE_LISTENING only when the kernel agreed.
int sock_listen(Socket *sock, int backlog)
{
    if (sock == nullptr || sock->fd < 0)
        return -1;
    if (listen(sock->fd, backlog) != 0) {
        int err = errno;
        set_error(sock, ERR_LISTEN);
        log_errno(3, KSLOG_ERROR, SOCK_MSG_LISTEN_FAILED, sock->fd, err);
        return -1;
    }
    // A client can leave between the poll that announced it and the accept. On a blocking listener
    // that accept would hang until the next client; now it returns EAGAIN, which sock_accept
    // treats as nothing to do.
    int flags = fcntl(sock->fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK);
    sock->state = SOCK_STATE_LISTENING;
    return 0;
}

// Takes one waiting client as a new Socket, owned by the caller, or returns NULL. The new
// descriptor is blocking although the listener is not, since Linux does not pass that flag on;
// receive_wait counts on it.
Socket *sock_accept(Socket *listener)
{
    if (listener == nullptr || listener->fd < 0)
        return nullptr;
    struct sockaddr_in sa;
    socklen_t len;
    int fd;
    do {
        // accept4 overwrites len with the size it stored, so it is set again for each try.
        len = sizeof(sa);
        fd = accept4(listener->fd, reinterpret_cast<struct sockaddr *>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        // The client gave up before it was taken, or none was waiting: ordinary for a listener,
        // hence a debug line. Anything else is an error worth showing.
        if (err == ECONNABORTED || err == ECONNRESET || err == EAGAIN || err == EWOULDBLOCK)
            log_errno(4, KSLOG_DEBUG, SOCK_MSG_ACCEPT_SOFT, listener->fd, err);
        else
            log_errno(3, KSLOG_ERROR, SOCK_MSG_ACCEPT_FAILED, listener->fd, err);
        return nullptr;
    }
    char dotted[INET_ADDRSTRLEN];
    dotted_text(sa.sin_addr.s_addr, dotted, sizeof(dotted));
    log_msg(4, KSLOG_DEBUG, SOCK_MSG_ACCEPTED, 3, KSMRES_STRING, dotted, KSMRES_INT, fd,
            KSMRES_INT, listener->fd);
    Socket *sock = sock_new(0);
    if (sock == nullptr) {
        // No Socket owns the descriptor yet, so it has to be closed by hand.
        close(fd);
        return nullptr;
    }
    set_nodelay(fd);
    sock->fd = fd;
    sock->connected = 1;
    sock->address = sa.sin_addr.s_addr;
    set_address_text(sock, dotted);
    sock->port = ntohs(sa.sin_port);
    sock->state = SOCK_STATE_ACCEPTED;
    // Tells later code, such as sock_refuse_overload, in which protocol to answer this client.
    sock->protocol = listener->protocol;
    return sock;
}

// Gets an address list for host and tries one address after the other until one connects. Returns
// 0, SOCK_GONE when the daemon stops or the last failure was a soft one, SOCK_ERROR for other
// connect failures, -1 for bad arguments, no valid address or no descriptor, and otherwise the
// resolver's own result.
int sock_connect(Socket *sock, const char *host, int port)
{
    if (sock == nullptr || host == nullptr || host[0] == '\0' || port < 0 || port > 65535)
        return -1;

    char list[ADDRESS_LIST_SIZE];
    uint32_t literal;
    bool is_name = !dotted_address(host, &literal);
    int cached = 0;
    if (!is_name) {
        // A dotted host is put into the same form as a resolver's list, trailing blank included,
        // so one loop serves both.
        snprintf(list, sizeof(list), "%s ", host);
    } else {
        log_msg(5, KSLOG_DEBUG, SOCK_MSG_RESOLVING, 1, KSMRES_STRING, host);
        // Passed in as 1 and changed by the resolver; what comes back decides below whether a
        // cached entry is dropped.
        cached = 1;
        list[0] = '\0';
        int rc = resolve(host, list, sizeof(list), &cached);
        if (rc < 0 && stopping())
            return SOCK_GONE; /* the look-up was cut short by the stop */
        if (rc != 0)
            return rc;
        // Guards the string functions below against a resolver that filled the array without a
        // terminator.
        list[sizeof(list) - 1] = '\0';
        log_msg(5, KSLOG_DEBUG, SOCK_MSG_RESOLVED, 1, KSMRES_STRING, host);
    }

    // Counts down across all addresses: with a pause of a second per retry, 600 attempts keep the
    // call from going on for much more than ten minutes of retries.
    int attempts_left = CONNECT_ATTEMPTS;
    int last_err = 0;
    char last_address[INET_ADDRSTRLEN] = "";
    bool attempted = false;
    // Without a descriptor the first round opens one; with one, such as from sock_new(1), it is
    // used as it is.
    bool fresh_needed = sock->fd < 0;
    const char *p = list;
    while (*p != '\0') {
        const char *blank = strchr(p, ' ');
        size_t n = blank != nullptr ? static_cast<size_t>(blank - p) : strlen(p);
        char token[16];
        uint32_t address = 0;
        bool counts = blank != nullptr && n >= 7 && n <= 15;
        if (counts) {
            memcpy(token, p, n);
            token[n] = '\0';
            counts = dotted_address(token, &address);
        }
        p = blank != nullptr ? blank + 1 : p + n;
        if (!counts) {
            // A list that does not begin with an address is refused as a whole; a bad entry after
            // a tried one is skipped.
            if (!attempted) {
                log_msg(4, KSLOG_WARNING, SOCK_MSG_NO_VALID_ADDRESS, 1, KSMRES_STRING, host);
                return -1;
            }
            continue;
        }
        attempted = true;
        snprintf(last_address, sizeof(last_address), "%s", token);

        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = address;
        // Goes round again for the same address only after an interrupted attempt; success returns
        // and other failures leave for the next address.
        for (;;) {
            if (fresh_needed) {
                /* A descriptor whose connect failed may refuse another one. */
                close_descriptor(sock);
                sock->fd = open_tcp_socket();
                // Without a descriptor the remaining addresses have no chance either.
                if (sock->fd < 0) {
                    set_error(sock, ERR_CONNECTING);
                    return -1;
                }
                fresh_needed = false;
            }
            log_msg(5, KSLOG_DEBUG, SOCK_MSG_TRY_CONNECT, 1, KSMRES_STRING, token);
            int rc;
            if (sock->timeout_ms >= 1)
                rc = connect_timed(sock->fd, reinterpret_cast<struct sockaddr *>(&sa),
                                   sizeof(sa), sock->timeout_ms);
            else
                rc = connect(sock->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa));
            // EISCONN comes when an interrupted connect went on in the kernel and had finished by
            // the time of the retry: the connection stands.
            if (rc == 0 || errno == EISCONN) {
                log_msg(4, KSLOG_DEBUG, SOCK_MSG_CONNECTED, 2, KSMRES_STRING, token, KSMRES_INT,
                        sock->fd);
                sock->address = address;
                // Keeps the name that was asked for, not the address, so the log lines of later
                // transfers show the host.
                set_address_text(sock, host);
                sock->port = port;
                sock->state = SOCK_STATE_CONNECTED;
                sock->connected = 1;
                return 0;
            }
            int err = errno;
            // A stop also ends the wait in connect_timed, which reports it as ETIMEDOUT; asking
            // the flag here tells the two apart before another address is tried.
            if (stopping())
                return SOCK_GONE;
            // These errors can pass by themselves, so the same descriptor and address are tried
            // again after a second. A time-out is not among them and moves on to the next address.
            if ((err == EINTR || err == EADDRINUSE || err == EALREADY) && attempts_left > 0) {
                attempts_left--;
                log_msg(5, KSLOG_DEBUG, SOCK_MSG_INTERRUPTED, 1, KSMRES_STRING,
                        util_strerror(err));
                sleep(1);
                continue;
            }
            last_err = err;
            log_msg(5, KSLOG_DEBUG, SOCK_MSG_COULD_NOT_CONNECT, 3, KSMRES_STRING, token,
                    KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
            fresh_needed = true;
            break;
        }
    }
    if (!attempted) {
        log_msg(4, KSLOG_WARNING, SOCK_MSG_NO_VALID_ADDRESS, 1, KSMRES_STRING, host);
        return -1;
    }
    if (fresh_needed) {
        /* Leave a usable, unconnected descriptor for the next call. */
        close_descriptor(sock);
        sock->fd = open_tcp_socket();
    }
    // Every address of a cached answer failed, so the entry may be outdated: without it the next
    // connect to this name looks it up afresh. A dotted host leaves cached at 0 and has no entry.
    if (is_name && cached == 1 && g_services.cache_remove != nullptr) {
        if (g_services.cache_remove(host) == 0)
            log_msg(5, KSLOG_DEBUG, SOCK_MSG_CACHE_REMOVED, 1, KSMRES_STRING, host);
        else
            log_msg(5, KSLOG_INFO, SOCK_MSG_CACHE_REMOVE_FAILED, 1, KSMRES_STRING, host);
    }
    // Judged by the failure of the last address tried; earlier ones are found in the debug log.
    if (soft_connect_error(last_err)) {
        log_msg(4, KSLOG_DEBUG, SOCK_MSG_UNABLE_CONNECT, 3, KSMRES_STRING, host, KSMRES_INT,
                last_err, KSMRES_STRING, util_strerror(last_err));
        return SOCK_GONE;
    }
    set_error(sock, ERR_CONNECTING);
    log_msg(3, KSLOG_ERROR, SOCK_MSG_CONNECT_FAILED, 3, KSMRES_STRING, last_address, KSMRES_INT,
            last_err, KSMRES_STRING, util_strerror(last_err));
    return SOCK_ERROR;
}

// Reports whether the peer has closed or the connection has failed, without waiting and without
// taking input away. Unread bytes hide a close behind them, so such a connection still counts as
// alive.
int sock_peer_gone(const Socket *sock)
{
    if (sock == nullptr)
        return 0;
    /* What a wait received is no longer in the descriptor. */
    const int ahead = sock_received_ahead(sock);
    // 2 means the earlier wait met the end of the data or an error; 1 means it brought bytes,
    // which have yet to be handled.
    if (ahead != 0)
        return ahead == 2 ? 1 : 0;
    return sock_fd_peer_gone(sock->fd);
}

int sock_fd_peer_gone(int fd)
{
    if (fd < 0)
        return 0;
    // POLLRDHUP makes the poll also report a peer that closed its sending side. It is no verdict
    // by itself, as requests may still be unread; the peek below decides.
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    // With a time of 0 this is a look, not a wait. Nothing to report, or a failed poll, counts as
    // not gone.
    if (poll(&p, 1, 0) <= 0)
        return 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return 1;
    /* End of stream with nothing left to read; bytes of a further request alone do not
     * mean the peer left. */
    char c;
    // MSG_PEEK leaves the byte in place for the next sock_recv.
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The peer reads the end of the data while its own answer can still be received. Returns 0, or -1
// without a descriptor or on failure.
int sock_shutdown_write(Socket *sock)
{
    if (sock == nullptr || sock->fd < 0)
        return -1;
    return shutdown(sock->fd, SHUT_WR) == 0 ? 0 : -1;
}

// Linger on with a time of 0 makes close drop unsent data and reset the connection, so the peer
// can tell a broken transfer from a complete one. abort_close is set only when the option took
// hold; otherwise the close stays an ordinary one.
void sock_abort_on_close(Socket *sock)
{
    if (sock == nullptr || sock->fd < 0)
        return;
    struct linger reset = {1, 0};
    if (setsockopt(sock->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0)
        sock->abort_close = 1;
}

// The kernel's count of bytes in the send queue, sent but unacknowledged ones included. 0 also
// stands for "cannot tell", so it is no proof of delivery.
int sock_unacknowledged(const Socket *sock)
{
    int queued = 0;
    if (sock == nullptr || sock->fd < 0 || ioctl(sock->fd, TIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

// 0: nothing was received by a wait; 1: bytes are in the buffer; 2: the end of the data or an
// error is kept for the next sock_recv.
int sock_received_ahead(const Socket *sock)
{
    if (sock == nullptr || !sock->ahead)
        return 0;
    return sock->ahead_result > 0 ? 1 : 2;
}

/* Makes the socket's receive buffer, sized by SO_RCVBUF, on first use. 0, or -1
 * (logged). */
static int ensure_recv_buffer(Socket *sock)
{
    if (sock->recv_buffer != nullptr)
        return 0;
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(sock->fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size <= 0) {
        // Not being told the size is no reason to fail: the receive works with any buffer, in
        // smaller or larger pieces.
        log_errno(4, KSLOG_WARNING, SOCK_MSG_RECV_SIZE_FAILED, sock->fd, errno);
        size = DEFAULT_BUFFER_SIZE;
    }
    log_msg(6, KSLOG_DEBUG, SOCK_MSG_RECV_SIZE, 2, KSMRES_INT, size, KSMRES_INT, sock->fd);
    sock->recv_buffer = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (sock->recv_buffer == nullptr) {
        int err = errno;
        sock->recv_size = 0;
        log_msg(3, KSLOG_ERROR, SOCK_MSG_ALLOC_RECV_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return -1;
    }
    sock->recv_size = size;
    return 0;
}

// Waits for input if none is there and points *data into the socket's own buffer. Those bytes last
// until the next sock_recv or sockset_poll on this socket, either of which can overwrite them, and
// until sock_free. Returns the byte count, 0 at the end of the data, SOCK_GONE for a lost or
// silent peer or a stop, or SOCK_ERROR. A count can be less than the peer sent at once.
int sock_recv(Socket *sock, char **data, int *length)
{
    if (sock == nullptr || data == nullptr || length == nullptr)
        return SOCK_ERROR;
    *length = 0;
    if (ensure_recv_buffer(sock) != 0)
        return SOCK_ERROR;
    ssize_t n;
    int err = 0;
    for (;;) {
        if (sock->ahead) {
            /* The wait received already: its result is this receive's. */
            sock->ahead = 0;
            // The bytes, if any, are in recv_buffer already. The mark is cleared first, so the
            // result is used once and the next round or call reads the descriptor.
            n = sock->ahead_result;
            err = sock->ahead_errno;
            if (n >= 0)
                break;
            // A kept error goes through the same classification below as one from recv.
            errno = err;
        } else {
            // The receive is tried before any wait, which saves a poll when input is there
            // already. MSG_DONTWAIT keeps all the waiting in wait_io, where it is bounded and sees
            // the stop flag.
            n = recv(sock->fd, sock->recv_buffer, static_cast<size_t>(sock->recv_size),
                     MSG_DONTWAIT);
        }
        if (n >= 0)
            break;
        err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            break;
        int w = wait_io(sock->fd, POLLIN, sock->timeout_ms);
        if (w == 1)
            continue;
        // Turns the outcome of the wait into an errno value for the log and for soft_io_error: a
        // time-out becomes ETIMEDOUT and thus SOCK_GONE, while a failed poll keeps its own error.
        err = w == WAIT_TIMEOUT ? ETIMEDOUT : w == WAIT_STOPPING ? ECANCELED : errno;
        if (w == WAIT_STOPPING) {
            log_errno(5, KSLOG_DEBUG, SOCK_MSG_UNABLE_RECV, sock->fd, err);
            sock->recv_gone = 1;
            return SOCK_GONE;
        }
        break;
    }
    if (n > 0) {
        log_msg(6, KSLOG_DEBUG, SOCK_MSG_RECEIVED, 3, KSMRES_INT, static_cast<int>(n),
                KSMRES_STRING, sock->address_text, KSMRES_INT, sock->fd);
        *data = sock->recv_buffer;
        *length = static_cast<int>(n);
        return static_cast<int>(n);
    }
    if (n == 0) {
        log_msg(5, KSLOG_DEBUG, SOCK_MSG_EOF, 1, KSMRES_INT, sock->fd);
        return 0;
    }
    if (soft_io_error(err)) {
        log_errno(5, KSLOG_DEBUG, SOCK_MSG_UNABLE_RECV, sock->fd, err);
        sock->recv_gone = 1;
        return SOCK_GONE;
    }
    set_error(sock, ERR_RECEIVING);
    log_errno(3, KSLOG_ERROR, SOCK_MSG_RECV_FAILED, sock->fd, err);
    return SOCK_ERROR;
}

/* After a send on sock failed with err: 1 when it is worth trying again (interrupted,
 * or room came within the I/O time-out); else SOCK_GONE (peer gone, no room in time,
 * stopping; the socket is then marked send_gone) or SOCK_ERROR, logged. */
static int after_send_failure(Socket *sock, int err)
{
    if (err == EINTR)
        return 1;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // The kernel's send buffer is full: wait until the peer has taken some of it.
        int w = wait_io(sock->fd, POLLOUT, sock->timeout_ms);
        if (w == 1)
            return 1;
        err = w == WAIT_TIMEOUT ? ETIMEDOUT : w == WAIT_STOPPING ? ECANCELED : errno;
        if (w == WAIT_STOPPING) {
            log_errno(5, KSLOG_DEBUG, SOCK_MSG_UNABLE_SEND, sock->fd, err);
            sock->send_gone = 1;
            return SOCK_GONE;
        }
    }
    if (soft_io_error(err)) {
        /* A peer given up is not waited for again: each further send would wait the
         * whole time-out anew. */
        log_errno(5, KSLOG_DEBUG, SOCK_MSG_UNABLE_SEND, sock->fd, err);
        // From now on send_parts refuses data at once with SOCK_GONE, until the descriptor is
        // closed.
        sock->send_gone = 1;
        return SOCK_GONE;
    }
    set_error(sock, ERR_SENDING);
    log_errno(3, KSLOG_ERROR, SOCK_MSG_SEND_FAILED, sock->fd, err);
    return SOCK_ERROR;
}

static int send_parts(Socket *sock, struct iovec *parts, int count, int flags);

/* One piece of data sent as send_parts sends parts. */
static int send_one(Socket *sock, const char *data, int length, int flags)
{
    // Nothing to send is a success even with a NULL socket, so callers can pass an absent text.
    if (data == nullptr || length == 0)
        return 0;
    if (sock == nullptr || length < 0)
        return SOCK_ERROR;
    struct iovec part = {const_cast<char *>(data), static_cast<size_t>(length)};
    return send_parts(sock, &part, 1, flags);
}

// Sends everything or fails: returns length, or SOCK_GONE or SOCK_ERROR, after which an unknown
// share of the data may have gone out.
int sock_send(Socket *sock, const char *data, int length)
{
    return send_one(sock, data, length, 0);
}

int sock_local_address(Socket *sock, uint32_t *address, int *port)
{
    if (sock == nullptr || sock->fd < 0)
        return -1;
    // The local end of a connected socket does not change, so the kernel is asked once per
    // descriptor; port 0 marks "not asked yet" and close_descriptor sets it again.
    if (sock->local_port == 0) {
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        // Port 0 is refused because it would read as "not asked yet" and is not the address of a
        // bound socket.
        if (getsockname(sock->fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0 ||
            sa.sin_family != AF_INET || sa.sin_port == 0)
            return -1;
        sock->local_address = sa.sin_addr.s_addr;
        sock->local_port = ntohs(sa.sin_port);
    }
    *address = sock->local_address;
    *port = sock->local_port;
    return 0;
}

/* Sends the parts with flags added to those of every send; as sock_send_parts. */
static int send_parts(Socket *sock, struct iovec *parts, int count, int flags)
{
    if (sock == nullptr || count < 0 || (parts == nullptr && count > 0))
        return SOCK_ERROR;
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        // The result is an int, so the sum must fit in one. Written as a subtraction, the test
        // cannot overflow: total is at most INT32_MAX here.
        if (parts[i].iov_len > static_cast<size_t>(INT32_MAX) - total)
            return SOCK_ERROR;
        total += parts[i].iov_len;
    }
    if (sock->send_gone && total > 0)
        return SOCK_GONE;
    size_t sent = 0;
    int first = 0;
    while (sent < total) {
        // Bytes are still unsent, so a part that is not empty lies ahead and the loop stops within
        // the array.
        while (parts[first].iov_len == 0)
            first++;
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = parts + first;
        msg.msg_iovlen = static_cast<size_t>(count - first);
        // MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which would end the process by
        // default, into EPIPE. MSG_DONTWAIT leaves the waiting to after_send_failure.
        ssize_t n = sendmsg(sock->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            /* Drop what went out from the front of the parts. */
            size_t left = static_cast<size_t>(n);
            // With parts of 100 and 50 bytes and 120 sent, the first is used up and the second
            // goes on at byte 20 with 30 left. The caller's array is changed by this, so it cannot
            // be sent a second time as it stands.
            while (left > 0) {
                size_t k = parts[first].iov_len < left ? parts[first].iov_len : left;
                parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + k;
                parts[first].iov_len -= k;
                left -= k;
                // Stays on the last part when all is sent, so first remains a valid index.
                if (parts[first].iov_len == 0 && first < count - 1)
                    first++;
            }
            continue;
        }
        if (n == 0)
            break;
        // 1 means another try with the same remainder; anything else is the final result, and the
        // bytes already sent are not reported.
        int next = after_send_failure(sock, errno);
        if (next != 1)
            return next;
    }
    if (sent > 0)
        log_msg(6, KSLOG_DEBUG, SOCK_MSG_SENT, 3, KSMRES_INT, static_cast<int>(sent),
                KSMRES_STRING, sock->address_text, KSMRES_INT, sock->fd);
    return static_cast<int>(sent);
}

// The parts go out in order, as one stream and with as few calls as the kernel allows, without
// being copied together first. The array is used up by the call.
int sock_send_parts(Socket *sock, struct iovec *parts, int count)
{
    return send_parts(sock, parts, count, 0);
}

// MSG_MORE lets the kernel hold back a partly filled packet for the data that follows, such as a
// head before its body. The last piece has to go out by a plain send, or the rest may be delayed.
int sock_send_more(Socket *sock, const char *data, int length)
{
    return send_one(sock, data, length, MSG_MORE);
}

int sock_send_strings(Socket *sock, const char *text1, const char *text2)
{
    if (text1 == nullptr)
        return 0;
    int a = sock_send(sock, text1, static_cast<int>(strlen(text1)));
    if (a < 0)
        return a;
    if (text2 == nullptr)
        return 0;
    int b = sock_send(sock, text2, static_cast<int>(strlen(text2)));
    if (b < 0)
        return b;
    return a + b;
}

// Lends the caller a buffer as large as the kernel's send buffer, made on first use and reused
// afterwards. It belongs to the socket until sock_free, and each call hands out the same memory,
// so it holds one piece of data at a time.
int sock_send_buffer(Socket *sock, char **buffer, int *size)
{
    if (sock == nullptr || buffer == nullptr || size == nullptr)
        return -1;
    if (sock->send_buffer == nullptr) {
        int n = 0;
        socklen_t len = sizeof(n);
        if (getsockopt(sock->fd, SOL_SOCKET, SO_SNDBUF, &n, &len) != 0 || n <= 0) {
            log_errno(4, KSLOG_WARNING, SOCK_MSG_SEND_SIZE_FAILED, sock->fd, errno);
            n = DEFAULT_BUFFER_SIZE;
        }
        log_msg(6, KSLOG_DEBUG, SOCK_MSG_SEND_SIZE, 2, KSMRES_INT, n, KSMRES_INT, sock->fd);
        sock->send_buffer = static_cast<char *>(malloc(static_cast<size_t>(n)));
        if (sock->send_buffer == nullptr) {
            int err = errno;
            log_msg(3, KSLOG_ERROR, SOCK_MSG_ALLOC_SEND_FAILED, 2, KSMRES_INT, err,
                    KSMRES_STRING, util_strerror(err));
            return -1;
        }
        sock->send_size = n;
    }
    *buffer = sock->send_buffer;
    *size = sock->send_size;
    return 0;
}

/* The ICAP overload answer as the ICAP server builds it, per thread. */
static thread_local char t_icap_overload[512];

// Returns true when the hook wrote an answer into this thread's buffer; the buffer then holds the
// text that sock_overload_text returns.
static bool icap_overload_built()
{
    return g_services.icap_overload != nullptr &&
           g_services.icap_overload(t_icap_overload, sizeof t_icap_overload) > 0;
}

// The answer for a client turned away, in parts counted from 0; NULL with length 0 says there is
// no such part. HTTP has two, FTP and ICAP one, and an unknown protocol is answered as HTTP. A
// text from the ICAP hook lies in a buffer of the thread and lasts until this thread asks again.
const char *sock_overload_text(int protocol, int part, int *length)
{
    const char *text = nullptr;
    if (protocol == SOCK_PROTO_FTP)
        text = part == 0 ? OVERLOAD_FTP : nullptr;
    else if (protocol == SOCK_PROTO_ICAP)
        text = part != 0 ? nullptr : icap_overload_built() ? t_icap_overload : OVERLOAD_ICAP;
    else
        text = part == 0 ? OVERLOAD_HTTP_HEAD : part == 1 ? OVERLOAD_HTTP_PAGE : nullptr;
    if (length != nullptr)
        *length = text != nullptr ? static_cast<int>(strlen(text)) : 0;
    return text;
}

// Tells from the errno of a failed accept whether something is lacking here, such as descriptors
// or memory, rather than the client having left or a signal having come. In the first case the
// client stays in the queue and the listener remains ready.
int sock_accept_starved(int err)
{
    return err != 0 && err != ECONNABORTED && err != ECONNRESET && err != EAGAIN &&
           err != EWOULDBLOCK && err != EINTR;
}

// Takes one waiting client, sends it the overload answer and closes. Returns 0 once a client was
// taken, even if the answer did not get through, or -1 when none could be.
int sock_refuse_overload(Socket *listener)
{
    Socket *client = sock_accept(listener);
    if (client == nullptr)
        return -1;
    log_msg(4, KSLOG_DEBUG, SOCK_MSG_BUSY, 1, KSMRES_STRING, client->address_text);
    /* The accepting thread must not linger over the client's unread request. */
    client->state = SOCK_STATE_NONE;
    /* The answer is short; a client that does not read it must not hold the caller. */
    sock_set_timeout(client, 1000);
    int len = 0;
    const char *text = sock_overload_text(client->protocol, 0, &len);
    // The page follows only a head that went out; otherwise a second wait would be spent on a
    // client already given up.
    if (sock_send(client, text, len) >= 0) {
        text = sock_overload_text(client->protocol, 1, &len);
        if (text != nullptr)
            sock_send(client, text, len);
    }
    sock_free(client);
    return 0;
}

SocketSet *sockset_new(void)
{
    return static_cast<SocketSet *>(calloc(1, sizeof(SocketSet)));
}

// Compares pointers from the head on, which suits the few sockets a set holds.
static SocketSetNode *sockset_find(SocketSet *set, Socket *sock)
{
    for (SocketSetNode *n = set->head; n != nullptr; n = n->next) {
        if (n->socket == sock)
            return n;
    }
    return nullptr;
}

// Appends at the tail, so a walk meets the sockets in the order they were added. Adding one twice
// is a success without a second entry, which keeps count equal to the entries a poll needs. The
// set does not own the socket. -1 for NULL or no memory.
int sockset_add(SocketSet *set, Socket *sock)
{
    if (set == nullptr || sock == nullptr)
        return -1;
    if (sockset_find(set, sock) != nullptr)
        return 0;
    /* A set is cleared and filled again before every poll: its nodes are reused. */
    SocketSetNode *node = set->spare;
    if (node != nullptr)
        set->spare = node->next;
    else
        node = static_cast<SocketSetNode *>(malloc(sizeof(SocketSetNode)));
    if (node == nullptr)
        return -1;
    node->socket = sock;
    node->next = nullptr;
    node->prev = set->tail;
    if (set->tail != nullptr)
        set->tail->next = node;
    else
        set->head = node;
    set->tail = node;
    set->count++;
    return 0;
}

// Takes the socket out without closing or freeing it; -1 when it is not in the set. The node goes
// to the spare list for the next sockset_add.
int sockset_remove(SocketSet *set, Socket *sock)
{
    if (set == nullptr)
        return -1;
    SocketSetNode *node = sockset_find(set, sock);
    if (node == nullptr)
        return -1;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        set->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        set->tail = node->prev;
    // The cursor must not point to a spare node. The next sockset_next then starts again at the
    // head.
    if (set->cursor == node)
        set->cursor = nullptr;
    set->count--;
    node->next = set->spare;
    set->spare = node;
    return 0;
}

int sockset_clear(SocketSet *set)
{
    if (set == nullptr)
        return 0;
    if (set->tail != nullptr) {
        // Hangs the whole chain in front of the spare nodes in one step, whatever its length. The
        // prev links are left stale; sockset_add sets both links anew.
        set->tail->next = set->spare;
        set->spare = set->head;
    }
    set->head = set->tail = set->cursor = nullptr;
    set->count = 0;
    return 0;
}

int sockset_free(SocketSet *set, int close_sockets)
{
    if (set == nullptr)
        return 0;
    // Has to come before the clearing, which empties the list of sockets. With any other value the
    // sockets live on with their owners.
    if (close_sockets == 1) {
        for (SocketSetNode *n = set->head; n != nullptr; n = n->next)
            sock_free(n->socket);
    }
    // Moves every node to the spare list, so the single loop below frees them all.
    sockset_clear(set);
    for (SocketSetNode *n = set->spare; n != nullptr;) {
        SocketSetNode *next = n->next;
        free(n);
        n = next;
    }
    free(set);
    return 0;
}

// Sets where sockset_next goes on: after sock, or at the head for NULL. A socket that is not in
// the set gives NULL and leaves the cursor where it was.
Socket *sockset_seek(SocketSet *set, Socket *sock)
{
    if (set == nullptr)
        return nullptr;
    if (sock == nullptr) {
        set->cursor = nullptr;
        return nullptr;
    }
    SocketSetNode *node = sockset_find(set, sock);
    if (node == nullptr)
        return nullptr;
    set->cursor = node;
    return sock;
}

int sockset_contains(SocketSet *set, Socket *sock)
{
    return set != nullptr && sock != nullptr && sockset_find(set, sock) != nullptr ? 1 : 0;
}

// At the end it returns NULL but keeps the cursor on the last node, so a further call gives NULL
// again, or a socket added since. A new walk begins with sockset_seek(set, NULL).
Socket *sockset_next(SocketSet *set)
{
    if (set == nullptr)
        return nullptr;
    SocketSetNode *next = set->cursor == nullptr ? set->head : set->cursor->next;
    if (next == nullptr)
        return nullptr;
    set->cursor = next;
    return next->socket;
}

/* Outcome of receive_wait when the socket cannot be waited on by receiving. */
const int RECEIVE_WAIT_UNFIT = 2;

/* Waits up to timeout_ms (above 0) for input on a connected, blocking socket by
 * receiving it into the socket's buffer, kept for the next sock_recv: 1 when something
 * came (bytes, the end of the data or an error, as a poll would report it), 0 after
 * timeout_ms, -1 with errno EINTR, or RECEIVE_WAIT_UNFIT (nothing done) when the socket
 * is not fit for it. */
static int receive_wait(Socket *sock, int timeout_ms)
{
    // Listeners and unconnected sockets have nothing to receive, and the socket's user has to have
    // allowed this by wait_receives, because input is then taken out of the descriptor before
    // sock_recv is called.
    if (timeout_ms <= 0 || !sock->wait_receives || sock->fd < 0 || !sock->connected ||
        sock->no_receive_wait ||
        (sock->state != SOCK_STATE_ACCEPTED && sock->state != SOCK_STATE_CONNECTED))
        return RECEIVE_WAIT_UNFIT;
    if (sock->recv_buffer == nullptr && ensure_recv_buffer(sock) != 0)
        return RECEIVE_WAIT_UNFIT;
    // The time-out stays with the descriptor, so repeated waits of the same length save the call.
    // 1500 ms becomes 1 s and 500000 microseconds. The other receives of this layer pass
    // MSG_DONTWAIT and are not affected by it.
    if (sock->receive_timeout_ms != timeout_ms) {
        struct timeval tv;
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
        if (setsockopt(sock->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            sock->no_receive_wait = 1;
            return RECEIVE_WAIT_UNFIT;
        }
        sock->receive_timeout_ms = timeout_ms;
    }
    const int64_t began = now_ms();
    // One blocking receive does the work of a poll and a receive. An earlier result must have been
    // fetched before, as this overwrites the buffer; sockset_poll returns early while one is kept.
    ssize_t n = recv(sock->fd, sock->recv_buffer, static_cast<size_t>(sock->recv_size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        /* A descriptor that answers at once without waiting out the time-out does not
         * block (someone made it non-blocking): its waits poll from now on. */
        if (now_ms() - began < timeout_ms / 2) {
            sock->no_receive_wait = 1;
            return RECEIVE_WAIT_UNFIT;
        }
        return 0;
    }
    if (n < 0 && errno == EINTR)
        return -1;
    // The end of the data (0) and errors (-1 with their errno) are kept like bytes, since the
    // kernel may report an error only once.
    sock->ahead = 1;
    sock->ahead_result = n < 0 ? -1 : static_cast<int>(n);
    sock->ahead_errno = n < 0 ? errno : 0;
    sock->ready = 1;
    return 1;
}

// Waits for input on the sockets of the set and marks those that have some by ready. Returns how
// many, 0 after timeout_ms, or -1 with errno; an interruption gives EINTR without a log line.
// Unlike wait_io it does not look at the stop flag, so the caller does that between calls.
int sockset_poll(SocketSet *set, int timeout_ms)
{
    if (set == nullptr)
        return -1;
    /* What an earlier wait received is there already. */
    int waiting = 0;
    for (SocketSetNode *n = set->head; n != nullptr; n = n->next) {
        // A poll would not report these bytes, as they have left the descriptor: a session would
        // wait for input it already holds. ahead is 0 or 1, so the sum counts sockets.
        n->socket->ready = n->socket->ahead;
        waiting += n->socket->ahead;
    }
    if (waiting > 0)
        return waiting;
    // Receiving instead of polling works for a lone socket only: with more, blocking on one would
    // leave the others unseen.
    if (set->count == 1) {
        int r = receive_wait(set->head->socket, timeout_ms);
        if (r != RECEIVE_WAIT_UNFIT)
            return r;
    }
    /* A session waits on a few sockets: their entries need no allocation. */
    struct pollfd few[8];
    struct pollfd *fds = few;
    // With nine sockets or more the entries come from the heap; the comparison of fds with few
    // below tells whether they have to be freed.
    if (set->count > 8) {
        fds = static_cast<struct pollfd *>(calloc(static_cast<size_t>(set->count),
                                                  sizeof(struct pollfd)));
        if (fds == nullptr)
            return -1;
    }
    int i = 0;
    for (SocketSetNode *n = set->head; n != nullptr; n = n->next, i++) {
        n->socket->ready = 0;
        // Entry i belongs to the i-th node. The marking loop below walks the list in the same
        // order, so the set must not change in between. A socket without a descriptor has -1,
        // which poll passes over.
        fds[i].fd = n->socket->fd;
        fds[i].events = POLLIN;
    }
    int r = poll(fds, static_cast<nfds_t>(set->count), timeout_ms);
    if (r < 0) {
        // Saved because logging and free may change errno, and the caller reads it to tell an
        // interruption from a failure.
        int err = errno;
        if (err != EINTR)
            log_msg(3, KSLOG_ERROR, SOCK_MSG_POLL_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err));
        if (fds != few)
            free(fds);
        errno = err;
        return -1;
    }
    i = 0;
    for (SocketSetNode *n = set->head; n != nullptr; n = n->next, i++) {
        // Errors and hang-ups count as ready too: the next sock_recv then meets the error or the
        // end of the data, and the session learns that the connection is over.
        if (fds[i].revents & (POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL))
            n->socket->ready = 1;
    }
    if (fds != few)
        free(fds);
    return r;
}
