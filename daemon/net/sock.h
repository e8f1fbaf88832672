/* Socket layer: the daemon's TCP socket record, socket sets with poll, and the overload answer. */
#ifndef DAEMON_SOCK_H
#define DAEMON_SOCK_H

#include <pthread.h>
#include <sys/uio.h>
#include <stddef.h>
#include <stdint.h>

/* Results of the socket operations: 0 or a byte count on success, SOCK_GONE when the
 * peer is gone, refused, unreachable or timed out or the daemon is stopping (callers
 * end the exchange quietly), SOCK_ERROR for other failures (error_text says which). */
enum {
    SOCK_ERROR = -1,
    SOCK_GONE = -2
};

/* Socket states. */
enum {
    SOCK_STATE_NONE = 0,
    SOCK_STATE_LISTENING = 1,
    SOCK_STATE_ACCEPTED = 2,  /* client side: accepted from a listener */
    SOCK_STATE_CONNECTED = 3  /* server side: connected to an origin, parent proxy, ... */
};

/* Protocol of a listener, copied to the sockets it accepts. */
enum {
    SOCK_PROTO_NONE = 0,
    SOCK_PROTO_HTTP = 1,
    SOCK_PROTO_FTP = 2,
    SOCK_PROTO_ICAP = 3
};

/* Longest wait on a peer when a socket has no I/O time-out of its own: the largest
 * idle time the options allow a client or server. */
#define SOCK_WAIT_LIMIT_MS 600000

/* Catalogue messages of this module. */
enum {
    SOCK_MSG_RECV_SIZE_FAILED = 10101,   /* failed to get recv buffer size on fd {1} ... */
    SOCK_MSG_INTERRUPTED = 10126,        /* connection interrupted ({1}), waiting ... */
    SOCK_MSG_ALLOC_SEND_FAILED = 10165,  /* failed to allocate send buffer ({1} "{2}") */
    SOCK_MSG_RESOLVING = 10168,          /* resolving host name {1} ... */
    SOCK_MSG_NO_VALID_ADDRESS = 10180,   /* unable to connect to {1} (no valid ip address) */
    SOCK_MSG_SETSOCKOPT_FAILED = 10199,  /* could not set socket options on fd {1} ... */
    SOCK_MSG_UNABLE_CONNECT = 10213,     /* unable to connect to {1} ({2} "{3}") */
    SOCK_MSG_CACHE_REMOVED = 10220,      /* invalid DNS cache entry removed for {1} */
    SOCK_MSG_COULD_NOT_CONNECT = 10226,  /* could not connect to {1} ({2} "{3}") */
    SOCK_MSG_BIND_FAILED = 10240,        /* failed to bind address {1}:{2} to socket fd {3} ... */
    SOCK_MSG_BUSY = 10278,               /* sending busy message to {1} ... */
    SOCK_MSG_ALLOC_RECV_FAILED = 10283,  /* failed to allocate receive buffer ({1} "{2}") */
    SOCK_MSG_CLOSE_FAILED = 10287,       /* failed to close socket on fd {1} ({2} "{3}") */
    SOCK_MSG_UNABLE_RECV = 10297,        /* unable to receive data on fd {1} ({2} "{3}") */
    SOCK_MSG_NEW_SOCKET_FAILED = 10316,  /* failed to create new socket ({1} "{2}") */
    SOCK_MSG_NEW_OBJECT_FAILED = 10333,  /* failed to create new socket object ({1} "{2}") */
    SOCK_MSG_CONNECTED = 10374,          /* successfully connected to {1} (fd {2}) */
    SOCK_MSG_SENT = 10463,               /* bytes sent to {2} (fd {3}): {1} */
    SOCK_MSG_ACCEPTED = 10505,           /* accepted new connection from {1} on fd {2} ... */
    SOCK_MSG_EOF = 10534,                /* reached EOF on fd {1} */
    SOCK_MSG_BOUND = 10549,              /* bound address {1}:{2} to socket fd {3} */
    SOCK_MSG_ACCEPT_SOFT = 10568,        /* could not accept new connection on fd {1} ... */
    SOCK_MSG_CLOSED = 10571,             /* socket closed on fd {1} */
    SOCK_MSG_TRY_CONNECT = 10584,        /* try connecting to {1} ... */
    SOCK_MSG_CREATED = 10601,            /* new socket created on fd {1} */
    SOCK_MSG_SEND_SIZE_FAILED = 10647,   /* failed to get send buffer size on fd {1} ... */
    SOCK_MSG_POLL_FAILED = 10663,        /* poll() failed ({1} "{2}") */
    SOCK_MSG_SEND_SIZE = 10690,          /* send buffer size in bytes: {1} (fd {2}) */
    SOCK_MSG_RECV_SIZE = 10723,          /* recv buffer size in bytes: {1} (fd {2}) */
    SOCK_MSG_RESOLVED = 10736,           /* host name {1} successfully resolved */
    SOCK_MSG_RECV_FAILED = 10742,        /* failed to receive data on fd {1} ({2} "{3}") */
    SOCK_MSG_CACHE_REMOVE_FAILED = 10745,/* failed to remove invalid DNS cache entry ({1}) */
    SOCK_MSG_CONNECT_FAILED = 10759,     /* failed to connect to {1} ({2} "{3}") */
    SOCK_MSG_HOST_ADDRESS_FAILED = 10763,/* failed to get host address of {1} */
    SOCK_MSG_ACCEPT_FAILED = 10770,      /* failed to accept new connection on fd {1} ... */
    SOCK_MSG_UNABLE_SEND = 10827,        /* unable to send data on fd {1} ({2} "{3}") */
    SOCK_MSG_LISTEN_FAILED = 10833,      /* failed to listen for connections on fd {1} ... */
    SOCK_MSG_RECEIVED = 10089,           /* bytes received from {2}: {1} (fd {3}) */
    SOCK_MSG_SEND_FAILED = 10071         /* failed to send data on fd {1} ({2} "{3}") */
};

/* One TCP endpoint of the daemon. The record owns its descriptor and both buffers;
 * sock_free releases all three. A Socket belongs to one thread at a time. */
typedef struct Socket {
    int fd;                  /* descriptor, -1 when none */
    int connected;           /* 1 after an accept or a successful connect */
    int ready;               /* set by sockset_poll on input or error; consumers clear it */
    char error_text[80];     /* the last failure ("error while receiving", ...) */
    uint32_t address;        /* IPv4 address in network order: peer, connected or bound */
    char address_text[49];   /* peer's dotted address, host connected to, or bound host */
    int port;                /* peer, connected or bound port */
    int state;               /* SOCK_STATE_* */
    int protocol;            /* SOCK_PROTO_*: set on listeners, copied when accepting */
    char *recv_buffer;       /* made by the first sock_recv */
    int recv_size;
    char *send_buffer;       /* made by the first sock_send_buffer */
    int send_size;
    int timeout_ms;          /* I/O time-out; below 1 means none */
    uint32_t local_address;  /* own address in network order, kept by sock_local_address */
    int local_port;          /* own port with it; 0 while not known */
    int send_gone;           /* a send found the peer gone or not reading within the I/O
                              * time-out: further sends return SOCK_GONE at once (until
                              * the descriptor is closed) */
    int recv_gone;           /* a receive ended in SOCK_GONE (a reset, a time-out, the
                              * stop): unlike a close, no end of data the peer sent */
    int abort_close;         /* sock_abort_on_close was called: the close resets */
    int ahead;               /* 1: a wait of sockset_poll received already; the next
                              * sock_recv answers with that (ahead_result, ahead_errno,
                              * the bytes in recv_buffer) */
    int ahead_result;        /* what that receive returned: a count, 0, or -1 */
    int ahead_errno;         /* its errno when ahead_result is -1 */
    int receive_timeout_ms;  /* SO_RCVTIMEO on the descriptor; 0 none (until closed) */
    int no_receive_wait;     /* 1: waits on this descriptor poll (it did not block) */
    int wait_receives;       /* set by the owner: sockset_poll may wait on the socket by
                              * receiving, since every read of it goes through sock_recv
                              * and every look at its input through sock_peer_gone or
                              * sock_received_ahead */
} Socket;

/* A list of sockets (each at most once) with a cursor; it does not own its sockets
 * unless sockset_free is told to close them. */
typedef struct SocketSetNode {
    struct SocketSetNode *prev;
    struct SocketSetNode *next;
    Socket *socket;
} SocketSetNode;

typedef struct SocketSet {
    SocketSetNode *cursor;   /* NULL: before the first node */
    SocketSetNode *head;
    SocketSetNode *tail;
    int count;
    SocketSetNode *spare;    /* nodes of removed sockets, kept for the next adds */
} SocketSet;

/* What the socket layer takes from the rest of the daemon. Each member may be NULL:
 * no stop flag; the built-in direct look-up without a cache; no cache to clean; no
 * lock around the system look-up (the look-up used is reentrant). */
typedef struct SockServices {
    /* Non-zero once the daemon is stopping (the stop flag). */
    int (*stopping)(void);
    /* Resolves name into out (size bytes) as dotted IPv4 addresses, each followed by one
     * blank. *use_cache: in, non-zero lets a cache answer; out, 1 when it did. Returns 0,
     * a positive resolver error, or -1. */
    int (*resolve)(const char *name, char *out, size_t size, int *use_cache);
    /* Removes name from the host cache; 0 when removed. */
    int (*cache_remove)(const char *name);
    /* Taken around the system's host-name look-up of sock_bind and the built-in resolver. */
    pthread_mutex_t *resolver_mutex;
    /* Writes the ICAP overload answer into buf (size bytes, terminated), as the ICAP
     * server builds its answer heads (with the service's current ISTag); its length, or
     * -1. Must not block. NULL, or -1: a fixed answer without ISTag. */
    int (*icap_overload)(char *buf, size_t size);
} SockServices;

/* Installs the services (copied; NULL restores the defaults). Call before threads
 * start: the socket calls read them without a lock. */
void sock_set_services(const SockServices *services);

/* The built-in direct resolver, in the form of SockServices.resolve: the system's IPv4
 * look-up (under the resolver mutex when one is installed), no cache (*use_cache
 * becomes 0). Returns 0, 1 to 4 for the resolver's own error codes (host not found,
 * try again, non-recoverable, no address), -1 for other failures. */
int sock_resolve_direct(const char *name, char *out, size_t size, int *use_cache);

/* The system's blocking IPv4 look-up of name, without any lock: 0 with up to max
 * addresses (network order) in addresses and their number in *count; 1 to 4 for the
 * resolver's own error codes; -1 with *sys_err set (0 when unknown) otherwise. */
int sock_lookup_ipv4(const char *name, uint32_t *addresses, int max, int *count, int *sys_err);

/* The text of a resolver error code (1 to 4; "Unknown resolver error" for others). */
const char *sock_resolver_error_text(int code);

/* Writes the addresses (network order) into out as dotted quads, each followed by one
 * blank; only whole addresses that fit into size - 1 characters. out is terminated. */
void sock_format_addresses(const uint32_t *addresses, int count, char *out, size_t size);

/* ---- sockets ---- */

/* A new record; with_socket 1 also makes a TCP socket with address reuse on (logs
 * 10601). Returns the record or NULL (logged). The I/O time-out starts at -1. */
Socket *sock_new(int with_socket);

/* Closes the descriptor (10571, or 10287 when close fails), frees both buffers and the
 * record. 0; -1 for NULL. */
int sock_free(Socket *sock);

/* Closes the descriptor and clears connected, ready and state (descriptor -1); with
 * reopen 1 makes a fresh TCP socket with address reuse on. Buffers, address text, port
 * and protocol stay. 0; -1 for NULL or when the fresh socket cannot be made. */
int sock_reset(Socket *sock, int reopen);

/* Sets the I/O time-out in milliseconds (below 1: none, and the waits of sock_recv and
 * sock_send are bounded by SOCK_WAIT_LIMIT_MS instead). */
void sock_set_timeout(Socket *sock, int ms);

/* Binds to host (NULL or "": any address; a dotted address; else the first address of
 * the system's look-up) and port; stores address, host text and port. 0, or -1
 * (logged: 10763 unknown name, 10240 bind failure). */
int sock_bind(Socket *sock, const char *host, int port);

/* Listens with backlog; state LISTENING. The listener is made non-blocking so that a
 * connection that vanished between poll and accept cannot hold sock_accept. 0, or -1
 * (10833). */
int sock_listen(Socket *sock, int backlog);

/* Accepts one waiting connection: a new record in state ACCEPTED with the peer's
 * address and port and the listener's protocol. NULL when none is waiting or on
 * failure (10568 for aborted, reset or no waiting connection; 10770 otherwise).
 * Never blocks. */
Socket *sock_accept(Socket *listener);

/* Connects to host:port, trying every IPv4 address of the host in turn (a fresh
 * descriptor for each further address). With an I/O time-out each attempt waits at
 * most that long. Returns 0 (state CONNECTED), SOCK_GONE (unreachable, refused, timed
 * out, or stopping), SOCK_ERROR, or the resolver's non-zero result unchanged (1 for a
 * name that does not resolve, -1 for a failed look-up). Blocks. */
int sock_connect(Socket *sock, const char *host, int port);

/* 1 when the peer of a connected socket has left: it closed its side with nothing left
 * to read, reset the connection, or the descriptor failed. Bytes waiting to be read do
 * not count as leaving. Never blocks, reads nothing; 0 for NULL or no descriptor. */
int sock_peer_gone(const Socket *sock);
/* The same for a bare descriptor; 0 for -1. */
int sock_fd_peer_gone(int fd);

/* Bytes sent on a connected socket that its peer has not acknowledged yet (unsent ones
 * included): 0 once the peer's side holds everything sent. Never blocks; 0 for NULL, no
 * descriptor, or when the count cannot be had. */
int sock_unacknowledged(const Socket *sock);

/* What a wait of sockset_poll received on sock and sock_recv has not handed out yet:
 * 0 nothing, 1 bytes, 2 the end of the data or an error. A check that peeks at the
 * descriptor asks this first: those are no longer in the descriptor. */
int sock_received_ahead(const Socket *sock);

/* Shuts the write side of a connected socket: the peer reads the end of the stream
 * while it may still send. 0, or -1 (no descriptor, or the system refused). */
int sock_shutdown_write(Socket *sock);

/* Makes the next close of the socket end the connection with a reset, without first
 * reading off unread input: the peer sees the connection broken, never an orderly end
 * that could pass what it got for whole. Nothing for NULL or no descriptor. */
void sock_abort_on_close(Socket *sock);

/* Receives once into the socket's receive buffer (made on first use, sized by
 * SO_RCVBUF), or hands out what a wait of sockset_poll received into it; *data points
 * into it until the next receive or wait, *length is the count.
 * Returns the count, 0 when the peer closed, SOCK_GONE (reset, time-out, stopping;
 * recv_gone is then set), SOCK_ERROR. Waits at most the I/O time-out (or
 * SOCK_WAIT_LIMIT_MS) for data. */
int sock_recv(Socket *sock, char **data, int *length);

/* Sends all length bytes. Returns length (0 for no data), SOCK_GONE (peer gone, no
 * progress within the I/O time-out or SOCK_WAIT_LIMIT_MS, stopping; send_gone is then
 * set, and every later send returns SOCK_GONE without waiting) or SOCK_ERROR.
 * Blocks while the peer is slow, each wait bounded as said. */
int sock_send(Socket *sock, const char *data, int length);

/* The socket's own IPv4 address (network order) and port, asked of the system once per
 * descriptor and kept. 0, or -1 (no descriptor, not IPv4, or the system refused). */
int sock_local_address(Socket *sock, uint32_t *address, int *port);

/* Sends the count buffers of parts as one byte sequence, with one system call when the
 * socket has room (a head and a small body leave in one segment). The parts may be
 * changed. Waits for room and returns as sock_send: the bytes sent, SOCK_GONE or
 * SOCK_ERROR. */
int sock_send_parts(Socket *sock, struct iovec *parts, int count);

/* As sock_send, telling the kernel that more data follows at once (MSG_MORE): a head
 * sent right before a file body then shares its segments instead of waking the peer for
 * itself. The caller must send the rest without delay; the last send goes without. */
int sock_send_more(Socket *sock, const char *data, int length);

/* Sends text1 and then, when given, text2 (zero-terminated). The sum of the counts, 0
 * without text1, or the first negative result. */
int sock_send_strings(Socket *sock, const char *text1, const char *text2);

/* Hands out the socket's send buffer (made on first use, sized by SO_SNDBUF). 0, or -1
 * when it cannot be made (10165). The buffer belongs to the socket. */
int sock_send_buffer(Socket *sock, char **buffer, int *size);

/* Accepts one connection from listener, sends the overload answer of the listener's
 * protocol and closes it. 0, or -1 when nothing could be accepted. */
int sock_refuse_overload(Socket *listener);

/* 1 when an accept failed (errno err) for a reason that persists while the connection
 * waits (no descriptor, no memory), not for a connection that went away meanwhile: the
 * listener stays ready, and polling it again at once would spin until a session ends, so
 * the accepting thread pauses SOCK_ACCEPT_STARVED_PAUSE_MS first. */
int sock_accept_starved(int err);
#define SOCK_ACCEPT_STARVED_PAUSE_MS 500

/* The overload answer sent for a protocol (SOCK_PROTO_*): its bytes and count. For HTTP
 * the head and the page are two parts: part 0 the head, part 1 the page; other
 * protocols have only part 0. NULL for a part that does not exist. The ICAP answer comes
 * from SockServices.icap_overload when installed and lives until the calling thread's
 * next call. */
const char *sock_overload_text(int protocol, int part, int *length);

/* ---- socket sets ---- */

/* A new empty set, or NULL. */
SocketSet *sockset_new(void);

/* Appends sock unless it is already in the set. 0; -1 when memory is short or an
 * argument is NULL. */
int sockset_add(SocketSet *set, Socket *sock);

/* Unlinks sock; when it was at the cursor the cursor goes back before the first node.
 * 0; -1 when it is not in the set. */
int sockset_remove(SocketSet *set, Socket *sock);

/* Frees all nodes (not the sockets). 0. */
int sockset_clear(SocketSet *set);

/* Frees the nodes and the set; with close_sockets 1 also sock_free on every socket. 0. */
int sockset_free(SocketSet *set, int close_sockets);

/* NULL moves the cursor before the first node and returns NULL; else moves it to
 * sock's node and returns sock (NULL when sock is not in the set). */
Socket *sockset_seek(SocketSet *set, Socket *sock);

/* 1 when sock is in the set, else 0; the cursor stays where it is. */
int sockset_contains(SocketSet *set, Socket *sock);

/* Steps the cursor: from before the first node to the head, then onward. The socket
 * there, or NULL after the tail. */
Socket *sockset_next(SocketSet *set);

/* Polls every socket of the set for input (clearing all ready flags first) and marks
 * those with input, urgent input, error, hang-up or an invalid descriptor. Returns the
 * number of ready descriptors, 0 after timeout_ms, -1 on failure (errno EINTR when a
 * signal interrupted it; other failures log 10663). A socket holding what an earlier
 * wait received is ready at once. A set of one connected, blocking socket whose owner
 * set wait_receives is waited on by receiving (a receive time-out of timeout_ms, above
 * 0) rather than polling: input then costs one system call instead of two, and the next
 * sock_recv hands out what came (sock_received_ahead). */
int sockset_poll(SocketSet *set, int timeout_ms);

/* ---- holders ---- */

/* Owns a Socket for a scope, so that error paths just return: frees it (sock_free) when
 * the holder ends unless release() handed it on first. NULL is allowed. */
struct SocketHold {
    explicit SocketHold(Socket *sock) : sock_(sock) {}
    ~SocketHold() { sock_free(sock_); }
    SocketHold(const SocketHold &) = delete;
    SocketHold &operator=(const SocketHold &) = delete;

    Socket *get() const { return sock_; }
    /* Gives the socket up to a new owner and returns it. */
    Socket *release()
    {
        Socket *sock = sock_;
        sock_ = nullptr;
        return sock;
    }

private:
    Socket *sock_;
};

/* Owns a SocketSet for a scope: frees it when the holder ends (sockset_free, closing its
 * sockets only when close_sockets is 1) unless release() handed it on first. */
struct SocketSetHold {
    explicit SocketSetHold(SocketSet *set, int close_sockets = 0)
        : set_(set), close_sockets_(close_sockets)
    {
    }
    ~SocketSetHold() { sockset_free(set_, close_sockets_); }
    SocketSetHold(const SocketSetHold &) = delete;
    SocketSetHold &operator=(const SocketSetHold &) = delete;

    SocketSet *get() const { return set_; }
    SocketSet *release()
    {
        SocketSet *set = set_;
        set_ = nullptr;
        return set;
    }

private:
    SocketSet *set_;
    int close_sockets_;
};

#endif
