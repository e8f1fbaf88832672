/* Fixed-size messages between local processes over a System V message queue or
 * loopback UDP datagrams, with lock-file probes. */
#ifndef GENIPC_H
#define GENIPC_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel kinds (genipc_kind, genipc_set_transport). */
enum {
    GENIPC_NONE = 0,
    GENIPC_QUEUE = 1, /* System V message queue */
    GENIPC_UDP = 2    /* datagrams on 127.0.0.1 */
};

/* The base of the well-known UDP ports derived from keys. */
#define GENIPC_PORT_BASE 49152

/* An open channel; owned by the caller through a pointer, opaque. */
typedef struct genipc_handle genipc_handle;

/* The sender of a received message. For a queue nothing beyond the kind is known;
 * for UDP addr is the sender's address, to which genipc_send can answer. */
typedef struct genipc_peer {
    int kind;
    struct sockaddr_in addr;
} genipc_peer;

/* Message layout: every message starts with a 32-bit message type (greater than 0
 * for a queue), followed by the payload; sizes passed to send and receive count the
 * payload only. Over UDP the whole message is one datagram of payload size + 4 bytes. */

/* Opens a channel on the key ftok(path, project_id). *handle must be null and path
 * non-empty. With create 0 the queue is tried first, then UDP bound to an ephemeral
 * port; with create non-zero UDP bound to the key's well-known port first, then a new
 * queue (IPC_CREAT | IPC_EXCL, permissions as given). Disabled transports are
 * skipped. Returns 0 with *handle set, or -1 (errno of the last failure, nothing
 * allocated). Does not block. */
int genipc_open(genipc_handle **handle, const char *path, int project_id, int permissions,
                int create);

/* Closes the channel: a queue is removed when remove is non-zero, a UDP socket is
 * shut down and closed. Frees the handle and sets *handle to null. Returns 0; -1 for
 * a null pointer, or when removing the queue fails (the handle then stays). */
int genipc_close(genipc_handle **handle, int remove);

/* Sends one message of payload_size bytes after the 32-bit type at message. nowait:
 * IPC_NOWAIT / MSG_DONTWAIT, so a full queue or socket buffer fails with EAGAIN.
 * UDP goes to peer when given, else to the channel's well-known port; a channel that
 * this side created needs a peer. Returns 0 when the whole message went out, else -1
 * with errno (also for a null handle or message, or size 0). */
int genipc_send(genipc_handle *handle, const void *message, size_t payload_size, int nowait,
                const genipc_peer *peer);

/* Receives one message into buffer (room for the 32-bit type and payload_size bytes),
 * waiting for it. type 0 takes any type; otherwise only that type (UDP datagrams of
 * another type are discarded). noerror non-zero cuts a longer queue message to the
 * buffer instead of failing (E2BIG); a longer datagram is always cut. A datagram
 * shorter than 4 bytes gives -1 (EBADMSG). When peer is non-null, *peer receives a
 * heap record that the caller frees with genipc_peer_free. Returns the payload bytes
 * received, or -1 with errno. */
long genipc_receive(genipc_handle *handle, void *buffer, size_t payload_size, long type,
                    int noerror, genipc_peer **peer);

void genipc_peer_free(genipc_peer *peer);

/* GENIPC_QUEUE, GENIPC_UDP, or GENIPC_NONE for a null handle. */
int genipc_kind(const genipc_handle *handle);

/* Enables or disables transport kind (1 or 2) for later opens in this process.
 * Returns the previous setting (0 or 1), or -1 for another kind. */
int genipc_set_transport(int kind, int enable);

/* The socket of a UDP channel (for polling), else -1. */
int genipc_socket(const genipc_handle *handle);

/* The queue id of a queue channel, else -1. */
int genipc_queue_id(const genipc_handle *handle);

/* The key's well-known UDP port of a UDP channel, else -1. */
int genipc_port(const genipc_handle *handle);

/* The local port of a UDP channel (the well-known port for the creating side, the
 * system's choice otherwise), else -1. */
int genipc_bound_port(const genipc_handle *handle);

/* The well-known port of a key: GENIPC_PORT_BASE plus the sum of its 12-bit groups,
 * taken from the low end while the key, as a signed number, is above 0. */
int genipc_port_for_key(int32_t key);

/* Frees the handle without closing its queue or socket; sets *handle to null. */
void genipc_free(genipc_handle **handle);

/* Probes the lock of the file path: 1 when another process holds it, 0 when the file
 * does not exist or the lock was free (the probe's own lock is released at once), -3
 * when the file cannot be opened for writing, -4 when the lock attempt fails
 * otherwise. A process must not probe a lock it holds itself: closing the probe's
 * descriptor would release it. Does not block. */
int genipc_lock_held(const char *path);

/* Probes path + ".lck" with genipc_lock_held: once with tries 0, else up to tries
 * times one second apart until the result is not 0. Returns the last result; -1 for
 * a null path or negative tries, -2 when the name cannot be allocated. Blocks up to
 * tries - 1 seconds. */
int genipc_wait_lock(const char *path, int tries);

#ifdef __cplusplus
}
#endif

#endif
