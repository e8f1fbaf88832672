/* Fixed-size messages between local processes over a System V message queue or
 * loopback UDP datagrams, with lock-file probes. */
#include "support/genipc.h"

#include "support/ksutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

// Carries typed messages between processes on one machine, over either a System V queue or a
// loopback UDP socket. Opening turns a path into a key, tries the enabled transports in an order
// that depends on whether the caller creates the channel, and records the one that worked in kind.
// Sending, receiving and the accessors then branch on kind. The process-wide switches are read
// only while opening, so a handle keeps its transport when they change later. The lock probes at
// the end use no channel.
struct genipc_handle {
    int kind;
    key_t key;
    int queue_id; /* -1 when closed */
    int socket;   /* -1 when closed */
    int port;     /* the key's well-known port */
    int bound_port;
    int created;
};

/* Transports enabled for later opens, process-wide. */
static std::atomic<int> g_queue_enabled{1};
static std::atomic<int> g_udp_enabled{1};

/* Messages up to this payload size are staged on the stack for msgsnd. */
static const size_t STACK_PAYLOAD = 4096;

/* Keeps errno of a failing call across clean-up calls. */
struct ErrnoKeeper {
    // Read when the object is constructed, so the object has to be declared after the failing call
    // and before the first clean-up call.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

int genipc_port_for_key(int32_t key)
{
    int sum = 0;
    int32_t k = key;
    // Key 0x01020304 splits into 0x304, 0x020 and 0x1, that is 772 + 32 + 1 = 805, so the port is
    // 49957. The largest sum, for 0x7fffffff, is 8317, which keeps the port within 16 bits. A
    // negative key skips the loop and gets the base port itself.
    while (k > 0) {
        sum += k & 0xfff;
        k >>= 12;
    }
    return GENIPC_PORT_BASE + sum;
}

static int open_queue(genipc_handle *h, int permissions, int create)
{
    int flags = permissions & 0777;
    // IPC_EXCL makes msgget fail when the queue already exists, so created is set only on the
    // handle whose call made the queue.
    if (create)
        flags |= IPC_CREAT | IPC_EXCL;
    int id = msgget(h->key, flags);
    // The handle is not touched before msgget succeeds, so after a failure genipc_open can try the
    // other transport with the same record.
    if (id == -1)
        return -1;
    h->kind = GENIPC_QUEUE;
    h->queue_id = id;
    h->created = create ? 1 : 0;
    return 0;
}

static int open_udp(genipc_handle *h, int create)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int port = genipc_port_for_key(int32_t(h->key));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port for the side that does not create the channel.
    addr.sin_port = htons(uint16_t(create ? port : 0));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        ErrnoKeeper keep;
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    // For a bind to port 0 the number is known only afterwards, so it is read back from the socket
    // here.
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        ErrnoKeeper keep;
        close(fd);
        return -1;
    }
    h->kind = GENIPC_UDP;
    h->socket = fd;
    h->port = port;
    h->bound_port = ntohs(addr.sin_port);
    h->created = create ? 1 : 0;
    return 0;
}

int genipc_open(genipc_handle **handle, const char *path, int project_id, int permissions,
                int create)
{
    // Requiring a null *handle keeps an open channel from being overwritten and leaked; callers
    // must initialise the pointer before the first call.
    if (handle == nullptr || *handle != nullptr || path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    // ftok looks at the file itself, so path must exist, and both sides need the same file and
    // project_id to arrive at the same key.
    key_t key = ftok(path, project_id);
    if (key == -1)
        return -1;

    genipc_handle h;
    h.kind = GENIPC_NONE;
    h.key = key;
    h.queue_id = -1;
    h.socket = -1;
    h.port = -1;
    h.bound_port = -1;
    h.created = 0;

    // Opening UDP without create only binds a local socket, so it succeeds even when no creator is
    // running. Trying the queue first lets an existing queue win over that.
    const int order[2] = {create ? GENIPC_UDP : GENIPC_QUEUE,
                          create ? GENIPC_QUEUE : GENIPC_UDP};
    int opened = -1;
    // This value is what the caller sees when both transports are disabled and no open call runs.
    errno = ENOENT;
    for (int kind : order) {
        if (kind == GENIPC_QUEUE && g_queue_enabled.load())
            opened = open_queue(&h, permissions, create);
        else if (kind == GENIPC_UDP && g_udp_enabled.load())
            opened = open_udp(&h, create);
        if (opened == 0)
            break;
    }
    if (opened != 0)
        return -1;

    // The record is built on the stack and copied to the heap only after a transport has opened,
    // so the earlier failure returns have nothing to free.
    genipc_handle *copy = static_cast<genipc_handle *>(malloc(sizeof *copy));
    if (copy == nullptr) {
        ErrnoKeeper keep;
        if (h.socket >= 0)
            close(h.socket);
        // Only a queue made by this call is removed; one that was merely opened may be in use by
        // other processes.
        if (h.queue_id != -1 && h.created)
            msgctl(h.queue_id, IPC_RMID, nullptr);
        // The destructor writes saved back to errno, so the caller gets ENOMEM whatever the
        // clean-up calls did.
        keep.saved = ENOMEM;
        return -1;
    }
    *copy = h;
    *handle = copy;
    return 0;
}

int genipc_close(genipc_handle **handle, int remove)
{
    if (handle == nullptr)
        return -1;
    genipc_handle *h = *handle;
    if (h == nullptr)
        return 0;
    // Removal comes before any release, so when it fails the handle is still whole and the call
    // can be repeated. It does not depend on created: an opener that passes remove deletes the
    // queue as well.
    if (h->kind == GENIPC_QUEUE && remove && h->queue_id != -1) {
        if (msgctl(h->queue_id, IPC_RMID, nullptr) != 0)
            return -1;
        h->queue_id = -1;
    }
    if (h->socket >= 0) {
        shutdown(h->socket, SHUT_RDWR);
        close(h->socket);
    }
    free(h);
    *handle = nullptr;
    return 0;
}

static int send_queue(genipc_handle *h, const void *message, size_t payload_size, int nowait)
{
    /* msgsnd wants the type as a long in front of the payload, while the message
     * carries a 32-bit type. */
    union {
        // The long member gives the byte array the alignment that msgsnd needs for the type at its
        // start.
        long type;
        unsigned char bytes[sizeof(long) + STACK_PAYLOAD];
    } stack_buffer;
    unsigned char *buffer = stack_buffer.bytes;
    unsigned char *heap = nullptr;
    if (payload_size > STACK_PAYLOAD) {
        heap = static_cast<unsigned char *>(malloc(sizeof(long) + payload_size));
        if (heap == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        buffer = heap;
    }
    // The type is copied with memcpy because message need not be aligned. Where long has 8 bytes,
    // the payload moves from offset 4 in the message to offset 8 in the buffer.
    int32_t type32;
    memcpy(&type32, message, sizeof type32);
    long type = type32;
    memcpy(buffer, &type, sizeof type);
    memcpy(buffer + sizeof(long), static_cast<const unsigned char *>(message) + 4, payload_size);
    // The size given to msgsnd leaves out the leading long. The kernel rejects a type below 1 with
    // EINVAL.
    int rc = msgsnd(h->queue_id, buffer, payload_size, nowait ? IPC_NOWAIT : 0);
    ErrnoKeeper keep;
    free(heap);
    return rc == 0 ? 0 : -1;
}

static int send_udp(genipc_handle *h, const void *message, size_t payload_size, int nowait,
                    const genipc_peer *peer)
{
    struct sockaddr_in to;
    if (peer != nullptr) {
        to = peer->addr;
    } else {
        // The creating side is itself bound to the well-known port, so the default destination
        // would be its own socket.
        if (h->created) {
            errno = EDESTADDRREQ;
            return -1;
        }
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(h->port));
    }
    // The 4 bytes are the message type, sent in host byte order; both ends are on the same
    // machine.
    size_t total = payload_size + 4;
    ssize_t n = sendto(h->socket, message, total, nowait ? MSG_DONTWAIT : 0,
                       reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    if (n < 0)
        return -1;
    if (size_t(n) != total) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

int genipc_send(genipc_handle *handle, const void *message, size_t payload_size, int nowait,
                const genipc_peer *peer)
{
    if (handle == nullptr || message == nullptr || payload_size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (handle->kind == GENIPC_QUEUE)
        return send_queue(handle, message, payload_size, nowait);
    if (handle->kind == GENIPC_UDP)
        return send_udp(handle, message, payload_size, nowait, peer);
    errno = EBADF;
    return -1;
}

static genipc_peer *new_peer(int kind, const struct sockaddr_in *addr)
{
    genipc_peer *p = static_cast<genipc_peer *>(calloc(1, sizeof *p));
    if (p == nullptr)
        return nullptr;
    p->kind = kind;
    if (addr != nullptr)
        p->addr = *addr;
    return p;
}

static long receive_queue(genipc_handle *h, void *buffer, size_t payload_size, long type,
                          int noerror, genipc_peer **peer)
{
    // The kernel writes a long before the payload while the caller's buffer has only 4 bytes for
    // the type, so the message is received into a separate buffer and repacked.
    unsigned char *staging = static_cast<unsigned char *>(malloc(sizeof(long) + payload_size));
    if (staging == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t n = msgrcv(h->queue_id, staging, payload_size, type, noerror ? MSG_NOERROR : 0);
    if (n < 0) {
        ErrnoKeeper keep;
        free(staging);
        return -1;
    }
    long got_type;
    memcpy(&got_type, staging, sizeof got_type);
    int32_t type32 = int32_t(got_type);
    memcpy(buffer, &type32, sizeof type32);
    memcpy(static_cast<unsigned char *>(buffer) + 4, staging + sizeof(long), size_t(n));
    free(staging);
    // The message has already left the queue, so a failed allocation here does not fail the call:
    // *peer is then null and the payload size is still returned.
    if (peer != nullptr)
        *peer = new_peer(GENIPC_QUEUE, nullptr);
    return long(n);
}

static long receive_udp(genipc_handle *h, void *buffer, size_t payload_size, long type,
                        genipc_peer **peer)
{
    // Repeats only for datagrams of another type. Each of them is consumed and overwrites buffer,
    // and the wait lasts until a matching one arrives or recvfrom fails.
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        memset(&from, 0, sizeof from);
        ssize_t n = recvfrom(h->socket, buffer, payload_size + 4, 0,
                             reinterpret_cast<struct sockaddr *>(&from), &len);
        if (n < 0)
            return -1;
        if (n < 4) {
            errno = EBADMSG;
            return -1;
        }
        if (type != 0) {
            int32_t got;
            memcpy(&got, buffer, sizeof got);
            if (got != type)
                continue;
        }
        if (peer != nullptr)
            *peer = new_peer(GENIPC_UDP, &from);
        return long(n - 4);
    }
}

long genipc_receive(genipc_handle *handle, void *buffer, size_t payload_size, long type,
                    int noerror, genipc_peer **peer)
{
    // Cleared before any check, so after a failure the caller can pass *peer to genipc_peer_free
    // without effect.
    if (peer != nullptr)
        *peer = nullptr;
    if (handle == nullptr || buffer == nullptr || payload_size == 0) {
        errno = EINVAL;
        return -1;
    }
    if (handle->kind == GENIPC_QUEUE)
        return receive_queue(handle, buffer, payload_size, type, noerror, peer);
    if (handle->kind == GENIPC_UDP)
        return receive_udp(handle, buffer, payload_size, type, peer);
    errno = EBADF;
    return -1;
}

void genipc_peer_free(genipc_peer *peer)
{
    free(peer);
}

int genipc_kind(const genipc_handle *handle)
{
    return handle != nullptr ? handle->kind : GENIPC_NONE;
}

int genipc_set_transport(int kind, int enable)
{
    std::atomic<int> *flag = kind == GENIPC_QUEUE ? &g_queue_enabled
                             : kind == GENIPC_UDP ? &g_udp_enabled
                                                  : nullptr;
    if (flag == nullptr)
        return -1;
    // The exchange stores the new setting and fetches the old one in a single atomic step, so
    // concurrent callers each get the value they replaced.
    return flag->exchange(enable ? 1 : 0);
}

int genipc_socket(const genipc_handle *handle)
{
    return handle != nullptr && handle->kind == GENIPC_UDP ? handle->socket : -1;
}

int genipc_queue_id(const genipc_handle *handle)
{
    return handle != nullptr && handle->kind == GENIPC_QUEUE ? handle->queue_id : -1;
}

int genipc_port(const genipc_handle *handle)
{
    return handle != nullptr && handle->kind == GENIPC_UDP ? handle->port : -1;
}

int genipc_bound_port(const genipc_handle *handle)
{
    return handle != nullptr && handle->kind == GENIPC_UDP ? handle->bound_port : -1;
}

void genipc_free(genipc_handle **handle)
{
    if (handle == nullptr)
        return;
    // The descriptor stays open, so a caller who still needs it must fetch it with genipc_socket
    // before this call.
    free(*handle);
    *handle = nullptr;
}

int genipc_lock_held(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -3;
    }
    // Without O_CREAT a probe never makes the file. Write access is needed because lockf refuses a
    // read-only descriptor.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -3;
    int rc = 0;
    if (ksutil_lockf(fd, KSUTIL_TRYLOCK) != 0)
        /* lockf may report a conflicting lock with EACCES as well as EAGAIN. */
        rc = errno == EAGAIN || errno == EACCES ? 1 : -4;
    // Keeps the errno of a failed lock attempt across close, so the caller can look into a result
    // of -4.
    ErrnoKeeper keep;
    close(fd);
    return rc;
}

int genipc_wait_lock(const char *path, int tries)
{
    if (path == nullptr || tries < 0)
        return -1;
    // sizeof ".lck" is 5 because it counts the zero byte: "/tmp/a" needs 6 + 5 = 11 bytes.
    size_t size = strlen(path) + sizeof ".lck";
    char *name = static_cast<char *>(malloc(size));
    if (name == nullptr)
        return -2;
    snprintf(name, size, "%s.lck", path);
    int rc = 0;
    // The pause comes before each probe but the first, so 3 tries sleep for 2 seconds at most and
    // none follows the last probe.
    for (int i = 0; i < (tries == 0 ? 1 : tries); i++) {
        if (i > 0)
            sleep(1);
        // A result of 0 (lock free or file missing) keeps the loop going, so this waits for a
        // holder to appear, not for a lock to be released. Errors end the wait too.
        rc = genipc_lock_held(name);
        if (rc != 0)
            break;
    }
    free(name);
    return rc;
}
