/* Session threads of the thread-per-connection mode: the start record, thread creation with retries, the thread registry and the accept loop. */
#ifndef DAEMON_ACCEPT_H
#define DAEMON_ACCEPT_H

#include <pthread.h>

#include "daemon/core/ptrlist.h"
#include "daemon/net/sock.h"

/* The record handed to a new session thread. The session thread owns it and frees it
 * with thread_start_free (which leaves the client socket alone: the session owns and
 * frees that); it never frees the slot, which the registry owns. As the thread's last
 * act it clears slot->alive (when slot is not NULL). */
typedef struct ThreadStart {
    Socket *client;
    ThreadSlot *slot;
} ThreadStart;

/* Marks the slot's thread as finished (alive 0, with release ordering, so the main
 * thread may reap and free the slot at once). The session thread's last act; it must
 * not touch the slot afterwards. The main thread fills the slot's thread id; session
 * threads leave that field alone. NULL is ignored. */
void thread_slot_finish(ThreadSlot *slot);

/* 1 while the slot's thread has not finished, else 0 (acquire ordering). */
int thread_slot_alive(const ThreadSlot *slot);

/* A new record for client and slot, or NULL when memory is short. */
ThreadStart *thread_start_new(Socket *client, ThreadSlot *slot);

/* Frees the record only; NULL is ignored. */
void thread_start_free(ThreadStart *start);

/* Signature of the session thread entries (the argument is the ThreadStart). */
typedef void *(*SessionEntry)(void *start);

/* What the layers above the accept loop plug in at start-up. Every member may be NULL. */
typedef struct AcceptHandlers {
    /* Session entries by protocol. Each serves the ThreadStart's client socket until the
     * connection ends, frees the record, the socket and everything it made, and calls
     * thread_slot_finish as its last act. NULL: connections of that protocol are
     * closed at once. */
    SessionEntry http;
    SessionEntry ftp;
    SessionEntry icap;
    /* Runs a pending reload with the listeners: 0, or non-zero when the daemon must
     * stop. NULL: reloads are only acknowledged. */
    int (*reload)(SocketSet *listeners);
    /* Called once when the loop stops, before it waits for the sessions (wakes clients
     * that wait on downloads). */
    void (*stopping)(void);
} AcceptHandlers;

/* Installs the handlers (copied; NULL removes all). Call before the loop starts. */
void accept_set_handlers(const AcceptHandlers *handlers);

/* The entry that serves a client socket of protocol type proto: FTP proxy for
 * SOCK_PROTO_FTP, ICAP for SOCK_PROTO_ICAP, HTTP for any other; an entry that closes
 * the connection when none is installed for the protocol. */
SessionEntry session_entry_for(int proto);

/* pthread_create, retried while it reports EAGAIN: up to 10 retries, waiting 0.4 s
 * before the first and 0.4 s longer before each further one. Returns 0 or the error
 * number of the last attempt. Blocks during the waits. */
int thread_create_retry(pthread_t *id, const pthread_attr_t *attr, SessionEntry entry,
                        void *arg);

/* Unlinks every slot whose thread has finished (alive 0), freeing it when free_them
 * is 1. Returns the number unlinked. Main thread only. */
int thread_registry_reap(ThreadRegistry *registry, int free_them);

/* Unlinks and frees the slot holding thread id. 1 when found, else 0. */
int thread_registry_remove_thread(ThreadRegistry *registry, pthread_t id);

/* Frees every slot and the registry; NULL is ignored. */
void thread_registry_free(ThreadRegistry *registry);

/* Exact bytes of the busy answer sent when no session thread could be started (ICAP
 * clients get the overload answer, sock_overload_text). */
extern const char ACCEPT_BUSY_FTP[];
extern const char ACCEPT_BUSY_HTTP_HEAD[];
extern const char ACCEPT_BUSY_HTTP_BODY[];

/* Sends the protocol's busy answer (above) on a client that gets no session: no thread
 * could be started, or the session could not be made for want of descriptors or memory.
 * A failed send is ignored; the caller closes the client. */
void accept_send_busy(Socket *client);

/* Counts a session as ended and wakes a wait in accept_slot_free. thread_slot_finish calls
 * it; a worker calls it once its busy count is down. Any thread; does not block. */
void accept_note_session_end(void);

/* Whether a new connection may be served under MaxConnections: 1 when full(arg) (which
 * may tidy up before it answers) says a slot is free, or when one frees within 1 s of
 * waiting for sessions to end; 0 otherwise, or when a stop was requested. A client that
 * closes a kept connection and at once opens another never holds more connections than
 * it may, but the new one may arrive before the old one's session has seen the close; it
 * waits here instead of being refused. *waited, kept by the caller (start with 0), is set
 * when a wait runs out: until a slot is free again, later calls refuse at once, so a
 * limit that is really full refuses as fast as without the wait. Blocks. */
int accept_slot_free(int (*full)(void *), void *arg, int *waited);

/* Session threads that finished their connection and now wait, briefly, for the accept
 * loop to hand them the next one instead of starting a thread for it. */
int accept_threads_waiting(void);

/* The accept loop: polls listeners (1 s rounds), gives each connection a session
 * thread of its own (one that finished its connection and waits, else a new detached
 * one with attr), refuses connections beyond MaxConnections with the protocol's
 * overload answer, runs pending reloads and ends on a stop request after waiting up to
 * 10 s for the session threads. Returns 0 after a stop, or the non-zero result of a
 * reload that failed. Main thread only; blocks. */
int accept_loop_run(SocketSet *listeners, ThreadRegistry *registry,
                    const pthread_attr_t *attr);

#endif
