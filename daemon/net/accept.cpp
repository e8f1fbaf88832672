/* Session threads of the thread-per-connection mode: the start record, thread creation with retries, the thread registry and the accept loop. */
#include "daemon/net/accept.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "daemon/core/control.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/mutex.h"
#include "daemon/core/util.h"
#include "daemon/core/product.h"
#include "support/ksutil.h"

/* Catalogue messages of the accept loop. */
enum {
    MSG_ACCEPT_FAILED = 10017,    /* "failed to accept new connection ({1} "{2}")" */
    MSG_SESSION_FAILED = 10037,   /* "failed to create new session ({1} "{2}")" */
    MSG_ACCEPTED = 10042,         /* "accepted new connection (fd {1})" */
    MSG_MAX_CONNECTIONS = 10161,  /* "maximum number of connections ({1}) reached" */
    MSG_THREAD_CREATED = 10229,   /* "new thread (id {1}) created (threads running: {2})" */
    MSG_POLL_FAILED = 10471,      /* "error while watching listen sockets ({1} "{2}")" */
    MSG_RECONFIGURING = 10521,    /* "signal received: reconfiguring {1} ..." */
    MSG_LIST_ADD_FAILED = 10709,  /* "failed to add session to session list ({1} "{2}")" */
    MSG_THREAD_FAILED = 10740,    /* "could not create new thread (running threads: {1})" */
    MSG_SHUTTING_DOWN = 10775,    /* "signal received: shutting down {1} ..." */
    MSG_START_FAILED = 10808,     /* "failed to initialize thread parameters ({1} "{2}")" */
    MSG_RETRY_SUCCESS = 10966,    /* "created new thread after {1} retries" */
    MSG_RETRY_GAVE_UP = 10967     /* "could not create new thread after {1} retries, giving up" */
};

const char ACCEPT_BUSY_FTP[] =
    "421-Ormak Palisar is busy ...\r\n421 Service not available, closing control connection.\r\n";
const char ACCEPT_BUSY_HTTP_HEAD[] = "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n"
                                     "Proxy-Connection: close\r\n\r\n";
const char ACCEPT_BUSY_HTTP_BODY[] =
    "<HTML>\n<HEAD>\n<TITLE>Error: 503 Server overload</TITLE>\n</HEAD>\n<BODY>\n"
    "<H2>Ormak Palisar is busy ...</H2>\n</BODY>\n</HTML>\n";

/* Rounds of the accept loop poll at most this long, so flags are seen in time and free
 * memory goes back to the system (release_free_memory) while long connections are busy. */
#define ACCEPT_POLL_MS 1000
/* Connections taken from one listener per round while more are waiting; a burst is
 * drained without a poll per connection, and the flags are still seen between bursts. */
#define ACCEPT_BATCH 64
/* Free memory goes back to the system at most this often (see release_free_memory). */
#define TRIM_INTERVAL_MS 1000
/* Retries of a thread creation that reports EAGAIN, and the step of their waits. */
#define THREAD_RETRIES 10
#define THREAD_RETRY_STEP_MS 400
/* Seconds the stop waits for session threads, looking this often whether they ended. */
#define STOP_WAIT_SECONDS 10
#define STOP_CHECK_MS 20
/* A session thread whose connection ended waits this long for the next one, and at most
 * this many wait at once (see park_wait). */
#define PARK_WAIT_MS 250
#define PARK_MAX 64
/* At MaxConnections, how long a new connection waits for a session to end before it is
 * refused: a session sees its client's close at its next poll of its sockets. */
#define SLOT_WAIT_MS 1000

namespace {

/* Sessions ended so far, announced to wait_for_slot. */
pthread_mutex_t g_ended_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ended_cond = PTHREAD_COND_INITIALIZER;
unsigned long g_ended = 0;

} // namespace

void accept_note_session_end(void)
{
    MutexHold hold(&g_ended_lock);
    ++g_ended;
    pthread_cond_broadcast(&g_ended_cond);
}

namespace {

/* The CLOCK_MONOTONIC time ms milliseconds from now. */
struct timespec monotonic_deadline(long ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    deadline.tv_sec += ms / 1000 + deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    return deadline;
}

/* Waits up to SLOT_WAIT_MS for sessions to end until full(arg) returns 0. 1 when a slot
 * is free, 0 when the wait ran out or a stop was requested. */
int wait_for_slot(int (*full)(void *), void *arg)
{
    struct timespec deadline = monotonic_deadline(SLOT_WAIT_MS);
    for (;;) {
        unsigned long seen;
        {
            MutexHold hold(&g_ended_lock);
            seen = g_ended;
        }
        /* Looked at after the count was taken: an end announced meanwhile is not missed. */
        if (!full(arg))
            return 1;
        MutexHold hold(&g_ended_lock);
        while (g_ended == seen) {
            if (g_stop || g_stop_requested)
                return 0;
            int rc = pthread_cond_clockwait(&g_ended_cond, &g_ended_lock, CLOCK_MONOTONIC,
                                            &deadline);
            if (rc == ETIMEDOUT)
                return 0;
        }
    }
}

} // namespace

int accept_slot_free(int (*full)(void *), void *arg, int *waited)
{
    if (!full(arg)) {
        *waited = 0;
        return 1;
    }
    if (*waited)
        return 0;
    if (wait_for_slot(full, arg)) {
        *waited = 0;
        return 1;
    }
    *waited = 1;
    return 0;
}

void thread_slot_finish(ThreadSlot *slot)
{
    if (slot == nullptr)
        return;
    __atomic_store_n(&slot->alive, 0, __ATOMIC_RELEASE);
    accept_note_session_end();
}

int thread_slot_alive(const ThreadSlot *slot)
{
    return slot != nullptr && __atomic_load_n(&slot->alive, __ATOMIC_ACQUIRE) != 0;
}

ThreadStart *thread_start_new(Socket *client, ThreadSlot *slot)
{
    ThreadStart *start = static_cast<ThreadStart *>(calloc(1, sizeof(ThreadStart)));
    if (start == nullptr)
        return nullptr;
    start->client = client;
    start->slot = slot;
    return start;
}

void thread_start_free(ThreadStart *start)
{
    free(start);
}

namespace {

AcceptHandlers g_handlers = {};

/* Serves a connection of a protocol without a session entry: closes it. */
void *close_connection(void *arg)
{
    ThreadStart *start = static_cast<ThreadStart *>(arg);
    ThreadSlot *slot = start->slot;
    sock_free(start->client);
    thread_start_free(start);
    thread_slot_finish(slot);
    return nullptr;
}

} // namespace

void accept_set_handlers(const AcceptHandlers *handlers)
{
    g_handlers = handlers != nullptr ? *handlers : AcceptHandlers{};
}

SessionEntry session_entry_for(int proto)
{
    SessionEntry entry = g_handlers.http;
    if (proto == SOCK_PROTO_FTP)
        entry = g_handlers.ftp;
    else if (proto == SOCK_PROTO_ICAP)
        entry = g_handlers.icap;
    return entry != nullptr ? entry : close_connection;
}

namespace {

/* Session threads that finished their connection and wait for another. Creating a
 * thread and ending it cost more than a short session itself (stack set-up, page
 * faults, and on the end the stack pages handed back with a flush of every CPU's
 * address translations), so at a high rate of short connections the accept loop hands
 * a new connection to a waiting thread instead. Each connection still has a thread of
 * its own for as long as it lasts. */
struct Park {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t handed;
    bool ready = false; /* handed is initialised */
    bool closed = false;
    int waiting = 0;    /* threads in park_wait; never fewer than queued */
    int queued = 0;
    ThreadStart *queue[PARK_MAX] = {};
};

Park g_park;

void park_open(void)
{
    MutexHold hold(&g_park.lock);
    if (!g_park.ready) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&g_park.handed, &attr);
        pthread_condattr_destroy(&attr);
        g_park.ready = true;
    }
    g_park.closed = false;
}

/* Wakes every waiting thread to end; nothing is handed over any more. */
void park_close(void)
{
    MutexHold hold(&g_park.lock);
    g_park.closed = true;
    if (g_park.ready)
        pthread_cond_broadcast(&g_park.handed);
}

/* Hands start to a waiting thread: true, or false when none waits. */
bool park_hand(ThreadStart *start)
{
    MutexHold hold(&g_park.lock);
    if (g_park.closed || !g_park.ready || g_park.waiting <= g_park.queued)
        return false;
    g_park.queue[g_park.queued++] = start;
    pthread_cond_signal(&g_park.handed);
    return true;
}

/* The next connection for the calling session thread, waiting up to PARK_WAIT_MS; NULL
 * when none came, too many wait already, or the loop stopped. */
ThreadStart *park_wait(void)
{
    MutexHold hold(&g_park.lock);
    if (g_park.closed || !g_park.ready || g_park.waiting >= PARK_MAX)
        return nullptr;
    g_park.waiting++;
    struct timespec deadline = monotonic_deadline(PARK_WAIT_MS);
    while (g_park.queued == 0 && !g_park.closed) {
        if (pthread_cond_timedwait(&g_park.handed, &g_park.lock, &deadline) == ETIMEDOUT)
            break;
    }
    /* A handed connection is taken even after a time-out or the close: the hand-over
     * counted on this thread. */
    ThreadStart *start = g_park.queued > 0 ? g_park.queue[--g_park.queued] : nullptr;
    g_park.waiting--;
    return start;
}

} // namespace

int accept_threads_waiting(void)
{
    MutexHold hold(&g_park.lock);
    return g_park.waiting;
}

namespace {

/* Body of a session thread: serves its connection, then those handed to it while it
 * waits in the park. */
void *session_thread(void *arg)
{
    ThreadStart *start = static_cast<ThreadStart *>(arg);
    while (start != nullptr) {
        session_entry_for(start->client->protocol)(start);
        start = park_wait();
    }
    return nullptr;
}

} // namespace

static void loop_stopping(void)
{
    park_close();
    if (g_handlers.stopping != nullptr)
        g_handlers.stopping();
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop)
        ;
}

int thread_create_retry(pthread_t *id, const pthread_attr_t *attr, SessionEntry entry,
                        void *arg)
{
    int rc = pthread_create(id, attr, entry, arg);
    int retries = 0;
    while (rc == EAGAIN && retries < THREAD_RETRIES && !g_stop) {
        ++retries;
        sleep_ms(static_cast<long>(retries) * THREAD_RETRY_STEP_MS);
        rc = pthread_create(id, attr, entry, arg);
    }
    if (retries > 0)
        log_msg(3, KSLOG_DEBUG, rc == 0 ? MSG_RETRY_SUCCESS : MSG_RETRY_GAVE_UP, 1, KSMRES_INT,
                retries);
    return rc;
}

static int slot_keep(void *item, void *arg)
{
    (void)arg;
    return thread_slot_alive(static_cast<ThreadSlot *>(item));
}

static void slot_release(void *item)
{
    free(item);
}

int thread_registry_reap(ThreadRegistry *registry, int free_them)
{
    if (registry == nullptr)
        return 0;
    return ptrlist_remove_if(registry, slot_keep, nullptr, free_them == 1 ? slot_release : nullptr);
}

static int slot_other_thread(void *item, void *arg)
{
    return !pthread_equal(static_cast<ThreadSlot *>(item)->thread_id, *static_cast<pthread_t *>(arg));
}

int thread_registry_remove_thread(ThreadRegistry *registry, pthread_t id)
{
    if (registry == nullptr)
        return 0;
    /* Only the first slot of the thread: a thread id is held once at most. */
    ptrlist_seek(registry, nullptr);
    void *item;
    while ((item = ptrlist_next(registry)) != nullptr) {
        if (!slot_other_thread(item, &id)) {
            ptrlist_remove(registry, item);
            free(item);
            return 1;
        }
    }
    return 0;
}

void thread_registry_free(ThreadRegistry *registry)
{
    ptrlist_free(registry, slot_release);
}

void accept_send_busy(Socket *client)
{
    if (client->protocol == SOCK_PROTO_FTP)
        sock_send_strings(client, ACCEPT_BUSY_FTP, nullptr);
    else if (client->protocol == SOCK_PROTO_ICAP)
        sock_send_strings(client, sock_overload_text(SOCK_PROTO_ICAP, 0, nullptr), nullptr);
    else
        sock_send_strings(client, ACCEPT_BUSY_HTTP_HEAD, ACCEPT_BUSY_HTTP_BODY);
}

/* State of one run of the accept loop. */
struct AcceptLoop {
    SocketSet *listeners;
    ThreadRegistry *registry;
    const pthread_attr_t *attr;
    int max_connections;
    int warned; /* 10161 logged since the last accept attempt */
    int waited; /* a wait for a free slot ran out (see accept_slot_free) */
    int debug;
    int starved; /* an accept failed for want of descriptors or memory this round */
    int64_t trimmed_ms; /* when free memory last went back to the system */
};

static int max_connections_option(void)
{
    return static_cast<int>(config_get_number(CONFIG_MAX_CONNECTIONS, nullptr));
}

/* Lists the slot of a session that runs. */
static void register_slot(ThreadRegistry *registry, ThreadSlot *slot)
{
    if (ptrlist_append(registry, slot) != 0) {
        /* The running thread still writes its slot, which must stay allocated. */
        int err = errno;
        log_msg(1, KSLOG_ERROR, MSG_LIST_ADD_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
    }
}

static bool at_limit(const AcceptLoop *loop)
{
    return loop->max_connections != 0 &&
           loop->registry->count >= static_cast<uint32_t>(loop->max_connections);
}

/* For accept_slot_free: 1 while the sessions fill the limit; threads that ended since
 * the last round no longer count. */
static int registry_full(void *arg)
{
    AcceptLoop *loop = static_cast<AcceptLoop *>(arg);
    if (!at_limit(loop))
        return 0;
    thread_registry_reap(loop->registry, 1);
    return at_limit(loop) ? 1 : 0;
}

static void serve_listener(AcceptLoop *loop, Socket *listener)
{
    if (!accept_slot_free(registry_full, loop, &loop->waited)) {
        if (!loop->warned)
            log_msg(1, KSLOG_WARNING, MSG_MAX_CONNECTIONS, 1, KSMRES_INT, loop->max_connections);
        loop->warned = 1;
        errno = 0;
        if (sock_refuse_overload(listener) != 0 && sock_accept_starved(errno))
            loop->starved = 1;
        thread_registry_reap(loop->registry, 1);
        return;
    }

    ThreadSlot *slot = thread_slot_new(pthread_t());
    if (slot == nullptr) {
        int err = errno;
        log_msg(1, KSLOG_ERROR, MSG_SESSION_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return;
    }
    errno = 0;
    Socket *client = sock_accept(listener);
    if (client == nullptr) {
        int err = errno;
        if (err != ECONNABORTED && err != ECONNRESET && err != EAGAIN && err != EWOULDBLOCK)
            log_msg(1, KSLOG_ERROR, MSG_ACCEPT_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err));
        if (sock_accept_starved(err))
            loop->starved = 1;
        free(slot);
        return;
    }
    log_msg(3, KSLOG_DEBUG, MSG_ACCEPTED, 1, KSMRES_INT, client->fd);
    /* Closed here unless a session thread took it. */
    SocketHold held(client);

    ThreadStart *start = thread_start_new(client, slot);
    if (start == nullptr) {
        int err = errno;
        free(slot);
        log_msg(1, KSLOG_ERROR, MSG_START_FAILED, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return;
    }

    if (park_hand(start)) {
        held.release();
        register_slot(loop->registry, slot);
        loop->warned = 0;
        return;
    }

    /* Session threads start with the stop and reload signals blocked, so that these
     * always interrupt the main thread's poll rather than land in a session. */
    sigset_t control_signals, previous;
    sigemptyset(&control_signals);
    sigaddset(&control_signals, SIGINT);
    sigaddset(&control_signals, SIGTERM);
    sigaddset(&control_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &control_signals, &previous);
    pthread_t tid;
    int rc = thread_create_retry(&tid, loop->attr, session_thread, start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc == 0) {
        held.release();
        /* The session thread never reads or writes the id: no race with it. */
        slot->thread_id = tid;
        if (loop->debug)
            util_debug_trace("Thread %lu created\n", static_cast<unsigned long>(tid));
        log_msg(3, KSLOG_DEBUG, MSG_THREAD_CREATED, 2, KSMRES_ULONG,
                static_cast<unsigned long>(tid), KSMRES_UINT, loop->registry->count + 1);
        register_slot(loop->registry, slot);
    } else {
        accept_send_busy(client);
        free(slot);
        thread_start_free(start);
        log_msg(1, KSLOG_ERROR, MSG_THREAD_FAILED, 1, KSMRES_UINT, loop->registry->count);
    }
    loop->warned = 0;
}

/* 1 when another connection waits on listener. */
static bool another_waiting(const Socket *listener)
{
    struct pollfd p = {listener->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

/* Waits (at most STOP_WAIT_SECONDS) for the session threads to end. */
static void wait_for_sessions(ThreadRegistry *registry)
{
    for (int i = 0; i < STOP_WAIT_SECONDS * 1000 / STOP_CHECK_MS; ++i) {
        thread_registry_reap(registry, 1);
        if (registry->count == 0)
            return;
        sleep_ms(STOP_CHECK_MS);
    }
    thread_registry_reap(registry, 1);
}

/* Runs the pending reload once no URL rating is in flight (the wait releases the
 * reload mutex, which ratings need to end). The reload's result; 0 without a reload
 * when a stop was requested meanwhile, and 0 when a stop request cut the reload short
 * (the stop then ends the daemon as any stop does). */
static int reload_when_no_lookups(SocketSet *listeners)
{
    MutexHold hold(g_reload_mutex);
    if (control_wait_lookups_idle() != 0)
        return 0;
    int begun = control_reload_begin();
    int rc = g_handlers.reload != nullptr ? g_handlers.reload(listeners) : 0;
    control_reload_end(begun);
    return g_stop_requested ? 0 : rc;
}

/* Hands the allocator's free pages back to the system, at most once a TRIM_INTERVAL_MS.
 * Each session thread allocates from one of several heaps; pages freed in the middle of
 * a heap stay resident, so a busy daemon's resident size kept creeping up with the
 * number of connections served although the memory in use stayed the same. */
static void release_free_memory(AcceptLoop *loop)
{
    int64_t now = ksutil_monotonic_ms();
    if (now - loop->trimmed_ms < TRIM_INTERVAL_MS)
        return;
    loop->trimmed_ms = now;
    malloc_trim(0);
}

int accept_loop_run(SocketSet *listeners, ThreadRegistry *registry, const pthread_attr_t *attr)
{
    AcceptLoop loop{};
    loop.listeners = listeners;
    loop.registry = registry;
    loop.attr = attr;
    loop.max_connections = max_connections_option();
    loop.debug = config_get_number(CONFIG_DEBUG_MODE, nullptr) != 0;
    park_open();

    for (;;) {
        if (g_reload && !g_stop_requested) {
            log_msg(1, KSLOG_INFO, MSG_RECONFIGURING, 1, KSMRES_STRING, PRODUCT_NAME);
            int rc = reload_when_no_lookups(listeners);
            if (rc != 0) {
                /* A failed reload stops the daemon; sessions are told to end and
                 * waited for like at any stop, so none outlives what it uses. */
                g_stop.store(1);
                g_stop_requested.store(1);
                loop_stopping();
                wait_for_sessions(registry);
                return rc;
            }
            loop.max_connections = max_connections_option();
        }

        /* A flag raised while the last round was serving must not wait for the next
         * connection or the poll's time-out. */
        int timeout = g_stop_requested || g_reload ? 0 : ACCEPT_POLL_MS;
        errno = 0;
        int ready = sockset_poll(listeners, timeout);
        int poll_errno = errno;
        if (loop.debug)
            util_debug_trace("Watching...\n");

        if (g_stop_requested) {
            log_msg(1, KSLOG_INFO, MSG_SHUTTING_DOWN, 1, KSMRES_STRING, PRODUCT_NAME);
            loop_stopping();
            wait_for_sessions(registry);
            return 0;
        }
        if (ready < 0) {
            if (poll_errno != EINTR)
                log_msg(1, KSLOG_ERROR, MSG_POLL_FAILED, 2, KSMRES_INT, poll_errno, KSMRES_STRING,
                        util_strerror(poll_errno));
            continue;
        }

        sockset_seek(listeners, nullptr);
        Socket *listener;
        while ((listener = sockset_next(listeners)) != nullptr) {
            if (!listener->ready)
                continue;
            listener->ready = 0;
            for (int n = 0; n < ACCEPT_BATCH && !g_stop_requested && !loop.starved; n++) {
                serve_listener(&loop, listener);
                if (!another_waiting(listener))
                    break;
            }
        }
        thread_registry_reap(registry, 1);
        release_free_memory(&loop);
        if (loop.starved) {
            loop.starved = 0;
            sleep_ms(SOCK_ACCEPT_STARVED_PAUSE_MS);
        }
    }
}
