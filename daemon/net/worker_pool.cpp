/* Worker-pool mode: worker threads that take turns accepting and serving connections, while the main thread waits for signals. */
#include "daemon/net/workers.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <new>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/net/accept.h"

/* Catalogue messages of the worker pool. */
enum {
    MSG_ACCEPT_FAILED = 10017,    /* "failed to accept new connection ({1} "{2}")" */
    MSG_MAX_CONNECTIONS = 10161,  /* "maximum number of connections ({1}) reached" */
    MSG_POLL_FAILED = 10471,      /* "error while watching listen sockets ({1} "{2}")" */
    MSG_POOL_STARTED = 10968,     /* "thread pool started, number of running threads: {1}" */
    MSG_SUPERVISOR_MUTEX = 10999, /* "failed to allocate memory for supervisor mutex" */
    MSG_ACCEPT_MUTEX = 11000,     /* "failed to allocate memory for accept request mutex" */
    MSG_THREAD_SET = 11001,       /* "failed to allocate memory for the thread set" */
    MSG_POOL_PARTIAL = 11025,     /* "thread pool started but couldn't create all the threads, ..." */
    MSG_POOL_NONE = 11045         /* "could not create any threads in the thread pool" */
};

/* A worker's poll lasts at most this long, so the flags are seen in time. */
#define WORKER_POLL_MS 10000
/* Seconds a stop waits for busy workers. */
#define WORKER_STOP_WAIT_SECONDS 10
#define WORKER_DEFAULT_STACK 131072

namespace {

/* The context of the running pool, for the reload's listener step; main thread only. */
WorkerContext *g_running = nullptr;
bool g_holding_listeners = false;
/* 1 from the start of the first worker of a run to the end of its last. */
std::atomic<int> g_pool_in_use{0};
/* The context of the running pool for its workers' sessions (worker_pool_wanted): set
 * before the first worker starts, cleared once the last has left. */
std::atomic<WorkerContext *> g_serving{nullptr};

/* SIGUSR1 only interrupts a worker's poll. */
void on_wakeup_signal(int)
{
}

/* Sends SIGUSR1 to every worker of the thread set. Call with the supervisor mutex
 * held: a worker leaves the set under it before it ends, so every id is alive. */
void wake_workers(WorkerPool *pool)
{
    ptrlist_seek(pool->threads, nullptr);
    void *item;
    while ((item = ptrlist_next(pool->threads)) != nullptr)
        pthread_kill(static_cast<ThreadSlot *>(item)->thread_id, SIGUSR1);
}

void *worker_thread(void *arg);

int max_connections_option(void)
{
    return static_cast<int>(config_get_number(CONFIG_MAX_CONNECTIONS, nullptr));
}

/* A wait for a free worker ran out at MaxConnections (see accept_slot_free). Under the
 * accept mutex. */
int g_waited_at_limit = 0;

struct BusyLimit {
    WorkerPool *pool;
    int max;
};

/* For accept_slot_free: 1 while the busy workers fill the limit (never without one). */
int busy_full(void *arg)
{
    const BusyLimit *limit = static_cast<const BusyLimit *>(arg);
    return limit->max > 0 && limit->pool->busy.load() >= limit->max ? 1 : 0;
}

} // namespace

int worker_pool_available(void)
{
    return g_pool_in_use.load();
}

int worker_pool_wanted(void)
{
    WorkerContext *ctx = g_serving.load();
    if (ctx == nullptr || g_stop || ctx->pool->busy.load() < ctx->pool->workers.load())
        return 0;
    /* Held by another, the accept mutex means a worker polls the listeners or a reload
     * changes them: either way this caller must not look at them. */
    if (pthread_mutex_trylock(&ctx->accept_mutex) != 0)
        return 0;
    bool waiting = false;
    for (SocketSetNode *n = ctx->listeners->head; n != nullptr && !waiting; n = n->next) {
        struct pollfd p = {n->socket->fd, POLLIN, 0};
        waiting = poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }
    pthread_mutex_unlock(&ctx->accept_mutex);
    return waiting ? 1 : 0;
}

int worker_pool_init(WorkerPool *pool, int size)
{
    pool->threads = nullptr;
    pool->workers.store(0);
    pool->target.store(size);
    pool->busy.store(0);
    if (pthread_mutex_init(&pool->supervisor, nullptr) != 0) {
        log_msg(1, KSLOG_ERROR, MSG_SUPERVISOR_MUTEX, 0);
        return -1;
    }
    /* The stop's wait is measured on the monotonic clock. */
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        rc = pthread_cond_init(&pool->left, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        pthread_mutex_destroy(&pool->supervisor);
        log_msg(1, KSLOG_ERROR, MSG_SUPERVISOR_MUTEX, 0);
        return -1;
    }
    pool->threads = ptrlist_new();
    if (pool->threads == nullptr) {
        pthread_cond_destroy(&pool->left);
        pthread_mutex_destroy(&pool->supervisor);
        log_msg(1, KSLOG_ERROR, MSG_THREAD_SET, 0);
        return -1;
    }
    return 0;
}

void worker_pool_free(WorkerPool *pool)
{
    if (pool == nullptr || pool->threads == nullptr)
        return;
    thread_registry_free(pool->threads);
    pool->threads = nullptr;
    pthread_cond_destroy(&pool->left);
    pthread_mutex_destroy(&pool->supervisor);
}

int worker_context_init(WorkerContext *ctx, SocketSet *listeners, WorkerPool *pool)
{
    ctx->listeners = listeners;
    ctx->pool = pool;
    ctx->stack_size = WORKER_DEFAULT_STACK;
    ctx->next_listener = 0;
    sigemptyset(&ctx->control_signals);
    sigaddset(&ctx->control_signals, SIGINT);
    sigaddset(&ctx->control_signals, SIGTERM);
    sigaddset(&ctx->control_signals, SIGQUIT);
    sigaddset(&ctx->control_signals, SIGHUP);
    if (pthread_mutex_init(&ctx->accept_mutex, nullptr) != 0) {
        log_msg(1, KSLOG_ERROR, MSG_ACCEPT_MUTEX, 0);
        ctx->pool = nullptr;
        return -1;
    }
    return 0;
}

void worker_context_free(WorkerContext *ctx)
{
    if (ctx == nullptr || ctx->pool == nullptr)
        return;
    pthread_mutex_destroy(&ctx->accept_mutex);
    ctx->pool = nullptr;
}

int worker_pool_grow(WorkerContext *ctx)
{
    WorkerPool *pool = ctx->pool;
    pthread_mutex_lock(&pool->supervisor);
    /* A stopping pool only shrinks: a worker replacing one that left for the stop would
     * leave in turn and be replaced again, over and over. */
    if (g_stop || pool->workers >= pool->target) {
        pthread_mutex_unlock(&pool->supervisor);
        return 0;
    }
    /* Attributes that cannot be made start no worker: a pool left without any is a
     * failure like any other, not a pool that serves nothing. */
    pthread_attr_t attr;
    bool have_attr = pthread_attr_init(&attr) == 0;
    bool usable = have_attr && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_attr_setstacksize(&attr, ctx->stack_size) == 0;
    int started = 0;
    while (usable && pool->workers < pool->target) {
        /* The slot is made first, so that a started worker always has its slot. */
        ThreadSlot *slot = thread_slot_new(pthread_t());
        if (slot == nullptr)
            break;
        pthread_t tid;
        if (thread_create_retry(&tid, &attr, worker_thread, ctx) != 0) {
            free(slot);
            break;
        }
        /* The new worker first wants the supervisor mutex, held here: it cannot leave
         * before its slot is listed. */
        slot->thread_id = tid;
        if (ptrlist_append(pool->threads, slot) != 0) {
            /* Unlisted, it still counts; its exit check finds no slot to remove. */
            free(slot);
            ++pool->workers;
            ++started;
            break;
        }
        ++pool->workers;
        ++started;
    }
    if (have_attr)
        pthread_attr_destroy(&attr);

    int rc = 0;
    if (pool->workers >= pool->target) {
        if (started > 0)
            log_msg(1, KSLOG_INFO, MSG_POOL_STARTED, 1, KSMRES_INT, pool->workers.load());
    } else if (pool->workers > 0) {
        pool->target.store(pool->workers.load());
        log_msg(1, KSLOG_WARNING, MSG_POOL_PARTIAL, 1, KSMRES_INT, pool->workers.load());
    } else {
        pool->target = 0;
        log_msg(1, KSLOG_ERROR, MSG_POOL_NONE, 0);
        log_msg(1, KSLOG_WARNING, MSG_POOL_PARTIAL, 1, KSMRES_INT, 0);
        rc = -1;
    }
    pthread_mutex_unlock(&pool->supervisor);
    return rc;
}

void worker_accept_round(WorkerContext *ctx, Socket **accepted)
{
    *accepted = nullptr;
    pthread_mutex_lock(&ctx->accept_mutex);
    if (g_stop || g_reload || ctx->pool->workers.load() > ctx->pool->target.load()) {
        pthread_mutex_unlock(&ctx->accept_mutex);
        return;
    }
    std::vector<struct pollfd> fds;
    std::vector<Socket *> socks;
    try {
        for (SocketSetNode *n = ctx->listeners->head; n != nullptr; n = n->next) {
            fds.push_back(pollfd{n->socket->fd, POLLIN, 0});
            socks.push_back(n->socket);
        }
    } catch (const std::bad_alloc &) {
        pthread_mutex_unlock(&ctx->accept_mutex);
        return;
    }
    /* SIGUSR1 is unblocked only inside the poll, atomically: a wake-up sent after the
     * flags were looked at stays pending until then and ends the poll at once. */
    sigset_t during;
    pthread_sigmask(SIG_BLOCK, nullptr, &during);
    sigdelset(&during, SIGUSR1);
    struct timespec limit = {WORKER_POLL_MS / 1000, (WORKER_POLL_MS % 1000) * 1000000L};
    int ready = ppoll(fds.data(), fds.size(), &limit, &during);
    if (ready < 0) {
        int err = errno;
        if (err != EINTR)
            log_msg(1, KSLOG_ERROR, MSG_POLL_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err));
        pthread_mutex_unlock(&ctx->accept_mutex);
        return;
    }
    int max_connections = ready > 0 ? max_connections_option() : 0;
    bool warned = false;
    bool starved = false;
    /* The walk starts after the listener that gave the last connection, so that a
     * listener that always has a connection waiting cannot starve the others. */
    size_t count = fds.size();
    for (size_t k = 0; k < count && ready > 0 && !g_stop; ++k) {
        size_t i = (ctx->next_listener + k) % count;
        if ((fds[i].revents & (POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL)) == 0)
            continue;
        Socket *listener = socks[i];
        listener->ready = 0;
        BusyLimit limit = {ctx->pool, max_connections};
        if (!accept_slot_free(busy_full, &limit, &g_waited_at_limit)) {
            errno = 0;
            if (sock_refuse_overload(listener) != 0 && sock_accept_starved(errno))
                starved = true;
            if (!warned)
                log_msg(1, KSLOG_WARNING, MSG_MAX_CONNECTIONS, 1, KSMRES_INT, max_connections);
            warned = true;
            continue;
        }
        errno = 0;
        Socket *client = sock_accept(listener);
        if (client != nullptr) {
            /* Counted busy before the accept mutex goes: the next worker's check against
             * MaxConnections already sees this connection. */
            ctx->pool->busy.fetch_add(1);
            /* One connection per round; the listeners not walked are polled again. */
            *accepted = client;
            ctx->next_listener = i + 1;
            break;
        }
        int err = errno;
        if (err != ECONNABORTED && err != ECONNRESET && err != EAGAIN && err != EWOULDBLOCK)
            log_msg(1, KSLOG_ERROR, MSG_ACCEPT_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err));
        starved = starved || sock_accept_starved(err);
    }
    if (starved && *accepted == nullptr && !g_stop) {
        /* Still holding the accept mutex, so that no other worker polls meanwhile; a
         * stop or reload ends the pause through SIGUSR1 like a poll. */
        struct timespec pause = {SOCK_ACCEPT_STARVED_PAUSE_MS / 1000,
                                 (SOCK_ACCEPT_STARVED_PAUSE_MS % 1000) * 1000000L};
        ppoll(nullptr, 0, &pause, &during);
    }
    pthread_mutex_unlock(&ctx->accept_mutex);
}

void worker_serve_connection(WorkerContext *ctx, Socket *client)
{
    (void)ctx;
    ThreadSlot *slot = thread_slot_new(pthread_self());
    ThreadStart *start = slot != nullptr ? thread_start_new(client, slot) : nullptr;
    if (start == nullptr) {
        free(slot);
        sock_free(client);
        return;
    }
    /* The entry frees the record and the client socket; the slot stays the worker's. */
    session_entry_for(client->protocol)(start);
    free(slot);
}

namespace {

/* Leaves the pool when it is above its target or stopping: the slot leaves the thread
 * set under the supervisor mutex. True when the worker is to end. */
bool worker_leaves(WorkerPool *pool)
{
    pthread_mutex_lock(&pool->supervisor);
    bool leave = g_stop || pool->workers > pool->target;
    if (leave) {
        thread_registry_remove_thread(pool->threads, pthread_self());
        --pool->workers;
        pthread_cond_broadcast(&pool->left);
    }
    /* Nothing of the pool is touched after this unlock when leaving: a stop may free
     * it as soon as the set is empty. */
    pthread_mutex_unlock(&pool->supervisor);
    return leave;
}

void *worker_thread(void *arg)
{
    WorkerContext *ctx = static_cast<WorkerContext *>(arg);
    /* Inherited already; made sure of, since only sigwait may take these. */
    sigset_t blocked = ctx->control_signals;
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (;;) {
        worker_pool_grow(ctx);
        Socket *client = nullptr;
        if (!g_stop && !g_reload)
            worker_accept_round(ctx, &client);
        if (client != nullptr) {
            /* The accept round counted it busy. */
            worker_serve_connection(ctx, client);
            ctx->pool->busy.fetch_sub(1);
            accept_note_session_end();
        }
        if (worker_leaves(ctx->pool))
            return nullptr;
    }
}

/* Waits for the workers after a stop; true when all have left. */
bool wait_for_workers(WorkerPool *pool)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += WORKER_STOP_WAIT_SECONDS;
    pthread_mutex_lock(&pool->supervisor);
    while (pool->workers > 0) {
        if (pthread_cond_timedwait(&pool->left, &pool->supervisor, &until) == ETIMEDOUT)
            break;
    }
    bool gone = pool->workers == 0;
    pthread_mutex_unlock(&pool->supervisor);
    return gone;
}

} // namespace

void worker_pool_hold_listeners(void)
{
    if (g_running == nullptr || g_holding_listeners)
        return;
    wake_workers(g_running->pool);
    pthread_mutex_lock(&g_running->accept_mutex);
    g_holding_listeners = true;
}

void worker_pool_release_listeners(void)
{
    if (g_running == nullptr || !g_holding_listeners)
        return;
    g_holding_listeners = false;
    pthread_mutex_unlock(&g_running->accept_mutex);
}

int worker_pool_run(int size, SocketSet *listeners, const WorkerPoolHooks *hooks)
{
    WorkerPoolHooks none{};
    if (hooks == nullptr)
        hooks = &none;
    /* On the heap: workers that outlive the stop wait still use both. */
    WorkerPool *pool = new (std::nothrow) WorkerPool;
    WorkerContext *ctx = new (std::nothrow) WorkerContext;
    if (pool == nullptr || ctx == nullptr) {
        log_msg(1, KSLOG_ERROR, pool == nullptr ? MSG_SUPERVISOR_MUTEX : MSG_ACCEPT_MUTEX, 0);
        delete pool;
        delete ctx;
        return -1;
    }
    if (worker_pool_init(pool, size) != 0) {
        delete pool;
        delete ctx;
        return -1;
    }
    if (worker_context_init(ctx, listeners, pool) != 0) {
        worker_pool_free(pool);
        delete pool;
        delete ctx;
        return -1;
    }
    if (hooks->stack_size > 0)
        ctx->stack_size = hooks->stack_size;

    /* Workers inherit this mask: the control signals reach sigwait here alone, and
     * SIGUSR1 reaches a worker only inside its poll. */
    sigset_t blocked = ctx->control_signals, previous;
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    signal_install(SIGUSR1, on_wakeup_signal);

    /* Before the first worker starts: its first session already asks. */
    g_pool_in_use.store(1);
    g_serving.store(ctx);
    if (worker_pool_grow(ctx) != 0) {
        g_serving.store(nullptr);
        g_pool_in_use.store(0);
        worker_context_free(ctx);
        worker_pool_free(pool);
        delete ctx;
        delete pool;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return -1;
    }
    g_running = ctx;
    if (hooks->ready != nullptr)
        hooks->ready();

    for (;;) {
        /* Threads started before the pool (helpers, the scanner pool's) may take a
         * control signal through its handler instead: the flags it sets are looked at
         * at least once a second, so such a stop or reload is not missed. */
        int sig = 0;
        if (!g_stop && !g_reload) {
            struct timespec second = {1, 0};
            sig = sigtimedwait(&ctx->control_signals, nullptr, &second);
        }
        if (g_stop || (sig > 0 && sig != SIGHUP))
            break;
        if (sig != SIGHUP && !g_reload)
            continue;
        on_reload_signal(SIGHUP);
        pthread_mutex_lock(&pool->supervisor);
        if (hooks->reload_when_idle != nullptr) {
            /* The reload waits on peers (the category service's start among them): a
             * stop signal goes to its handler meanwhile, so those waits see the stop
             * flag instead of the signal waiting here until the reload is over. */
            sigset_t stop_signals = ctx->control_signals;
            sigdelset(&stop_signals, SIGHUP);
            pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
            hooks->reload_when_idle(listeners);
            pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        } else {
            g_reload.store(0);
        }
        int target = static_cast<int>(config_get_number(CONFIG_WORKER_POOL_SIZE, nullptr));
        bool grow = false;
        if (target > 0 && target != pool->target.load()) {
            grow = target > pool->target.load();
            pool->target.store(target);
            /* The polling worker ends its round: the pool shrinks at once. */
            wake_workers(pool);
        }
        worker_pool_release_listeners();
        pthread_mutex_unlock(&pool->supervisor);
        /* The new workers start here: when every worker is serving a connection, none
         * comes to its next round to start them while clients wait. */
        if (grow)
            worker_pool_grow(ctx);
    }

    g_stop.store(1);
    g_stop_requested.store(1);
    if (hooks->stopping != nullptr)
        hooks->stopping();
    pthread_mutex_lock(&pool->supervisor);
    wake_workers(pool);
    pthread_mutex_unlock(&pool->supervisor);
    bool gone = wait_for_workers(pool);
    g_running = nullptr;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!gone)
        return 1;
    g_serving.store(nullptr);
    g_pool_in_use.store(0);
    worker_context_free(ctx);
    worker_pool_free(pool);
    delete ctx;
    delete pool;
    return 0;
}
