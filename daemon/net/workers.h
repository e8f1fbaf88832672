/* Worker-pool mode: worker threads that take turns accepting and serving connections, while the main thread waits for signals. */
#ifndef DAEMON_NET_WORKERS_H
#define DAEMON_NET_WORKERS_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#include <atomic>

#include "daemon/core/ptrlist.h"
#include "daemon/net/sock.h"

/* What the layers above the pool plug in for one run. Every member may be NULL (0). */
typedef struct WorkerPoolHooks {
    /* Runs a pending reload once no URL rating is in flight (daemon_reload_when_idle);
     * called by the main thread with the supervisor mutex held. Its result is not used. */
    int (*reload_when_idle)(SocketSet *listeners);
    /* Reports readiness to the foreground parent, once the first workers run. */
    void (*ready)(void);
    /* Called once at a stop before the workers are waited for (wakes clients that wait
     * on downloads). */
    void (*stopping)(void);
    /* Stack size of the workers; 0: 131072 bytes. */
    size_t stack_size;
} WorkerPoolHooks;

/* One run's pool. The worker count, the target and the thread set are changed under
 * the supervisor mutex only, and every decision on them is taken under it. The counts
 * are atomic so that the worker holding the accept mutex may read them without wanting
 * the supervisor mutex: the busy count for MaxConnections, and the other two to skip
 * its poll when the pool is above its target. */
typedef struct WorkerPool {
    pthread_mutex_t supervisor;
    pthread_cond_t left;      /* signalled when a worker leaves the thread set */
    ThreadRegistry *threads;  /* one ThreadSlot per worker */
    std::atomic<int> workers;
    std::atomic<int> target;
    std::atomic<int> busy;    /* workers serving a connection */
} WorkerPool;

/* What every worker shares. */
typedef struct WorkerContext {
    SocketSet *listeners;
    pthread_mutex_t accept_mutex; /* held by the one worker that polls and accepts */
    sigset_t control_signals;     /* SIGINT, SIGTERM, SIGQUIT, SIGHUP */
    WorkerPool *pool;
    size_t stack_size;
    size_t next_listener;         /* where the next walk starts; under the accept mutex */
} WorkerContext;

/* 1 while a worker pool serves the connections (worker_pool_run has started its workers
 * and not yet seen them all leave), 0 with a thread per connection. */
int worker_pool_available(void);

/* 1 when a worker pool runs, every worker serves a connection and a connection waits
 * on a listener: a session idle between two requests then ends, so that its worker
 * takes the waiting one instead of the clients starving behind idle connections.
 * Else 0. Any session thread; does not block. */
int worker_pool_wanted(void);

/* Runs size workers on listeners until a stop: blocks the control signals in the
 * calling (main) thread, starts the workers, reports readiness, then takes SIGHUP
 * (reload with the supervisor mutex held; the pool then takes the new WorkerPoolSize)
 * and SIGINT, SIGTERM, SIGQUIT (stop) with sigwait. A stop wakes the workers with
 * SIGUSR1 and waits up to 10 s for them. The session entries are those of
 * session_entry_for (accept_set_handlers). Returns 0 after a stop once every worker has
 * left; 1 after a stop when workers were still serving after the wait: they still use
 * the pool, the listeners and every shared service, so the caller must end the process
 * without releasing them; -1 when the pool could not be set up or no worker could be
 * started. The calling thread's signal mask is restored before the return. Main thread
 * only; blocks. */
int worker_pool_run(int size, SocketSet *listeners, const WorkerPoolHooks *hooks);

/* Pool and context set-up and release (10999, 11001, 11000 logged on failure). init:
 * 0 or -1, with nothing left made on failure. The frees tolerate what init left. */
int worker_pool_init(WorkerPool *pool, int size);
void worker_pool_free(WorkerPool *pool);
int worker_context_init(WorkerContext *ctx, SocketSet *listeners, WorkerPool *pool);
void worker_context_free(WorkerContext *ctx);

/* Starts detached workers until the pool reaches its target (10968 when it does); none
 * once a stop is set (g_stop), as each worker calls it on every round. When
 * not all could be started (also when their thread attributes cannot be made) the target
 * is lowered to what runs (11025); with no worker at all 11045 and 11025 are logged and
 * -1 returned. Else 0. Takes the supervisor mutex. */
int worker_pool_grow(WorkerContext *ctx);

/* One accept round of a worker: takes the accept mutex; unless a stop or reload is
 * pending or the pool is above its target (the worker is to leave), polls the listeners for up to 10 s with SIGUSR1 unblocked only during the
 * poll; refuses connections beyond MaxConnections busy workers with the protocol's
 * overload answer (10161 once per round); accepts at most one connection, handed out
 * through *accepted (NULL when none) and already counted in the pool's busy count (the
 * caller lowers it when the connection is served). Releases the accept mutex. */
void worker_accept_round(WorkerContext *ctx, Socket **accepted);

/* Serves client in the calling thread through the session entry of its protocol (the
 * entry frees the client socket); closes it when the start record cannot be made. */
void worker_serve_connection(WorkerContext *ctx, Socket *client);

/* While a pool runs, the reload's listener step: wakes the polling worker with SIGUSR1
 * and takes the accept mutex, so that no worker polls or accepts on a listener that is
 * closed or freed meanwhile; release gives it back. Without a running pool both do
 * nothing. Main thread only, within the pool's reload (supervisor mutex held). */
void worker_pool_hold_listeners(void);
void worker_pool_release_listeners(void);

#endif
