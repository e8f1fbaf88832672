/* The frame of a session thread, shared by the HTTP, ICAP and FTP sessions: start record, session creation, statistics count, client send bound, socket set, teardown. */
#ifndef DAEMON_NET_SESSION_FRAME_H
#define DAEMON_NET_SESSION_FRAME_H

#include "daemon/core/ptrlist.h"
#include "daemon/net/accept.h"
#include "daemon/net/sock.h"

/* What a protocol's run callback gets from the frame. */
typedef struct SessionFrame {
    ThreadSlot *slot;  /* the thread's slot (may be NULL); see session_frame_set_working */
    SocketSet *set;    /* an empty set for the session's polls; the frame frees it, never
                        * the sockets in it */
    unsigned long id;  /* the thread's number, as the log shows it */
} SessionFrame;

/* A protocol's part of the frame. Constructors of sessions follow one ownership rule:
 * they take the client socket only when they succeed; on failure it stays the caller's
 * (here the frame's, which closes it). */
typedef struct SessionProtocol {
    /* Catalogue messages, each logged with sub-level 3: the thread starts (DEBUG, {1} the
     * id), the session could not be made (ERROR), the socket set could not be made
     * (ERROR, {1} errno, {2} its text), the session finished (DEBUG, {1} the id). */
    int msg_starting;
    int msg_init_failed;
    int msg_no_socket_set;
    int msg_finished;
    /* Makes the session on the accepted client socket, or NULL (logging why). */
    void *(*create)(Socket *client);
    /* Serves the connection until it ends. 0 once it went through the protocol's loop;
     * non-zero when it ended before (refused, greeting failed): then the finishing line
     * is not logged. Blocks. */
    int (*run)(void *session, const SessionFrame *frame);
    /* Frees the session with every socket it holds. */
    void (*free)(void *session);
    /* Called with ending 0 after the starting line and with 1 after the finishing
     * point (debug traces); may be NULL. */
    void (*trace)(int ending, unsigned long id);
} SessionProtocol;

/* Runs a session thread for start's client socket: takes and frees the start record,
 * logs the start, bounds every wait on the client, sends included, by ClientTimeout
 * (SOCK_WAIT_LIMIT_MS when 0), makes the session, counts it in the statistics
 * (+1, and -1 when it ends), makes the socket set, runs the protocol, frees the session
 * and set, logs the end and, as the thread's last act, finishes the slot
 * (thread_slot_finish). When the session cannot be made the socket is closed, nothing
 * is counted and the slot is finished. Blocks until the connection ends. */
void session_frame_run(ThreadStart *start, const SessionProtocol *protocol);

/* The bound of one wait on a client in milliseconds: ClientTimeout, or
 * SOCK_WAIT_LIMIT_MS when that is 0. */
int session_frame_client_bound_ms(void);

/* 1 once the daemon is stopping (g_stop), else 0. */
int session_frame_stopping(void);

/* Marks the slot's thread as serving a request (1) or waiting (0); NULL is ignored. */
void session_frame_set_working(ThreadSlot *slot, int value);

#endif
