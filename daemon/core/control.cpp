/* Process-wide control flags, shared mutexes and the signal handlers of the daemon. */
#include "daemon/core/control.h"

#include <string.h>
#include <time.h>

#include "daemon/core/mutex.h"
#include "daemon/core/util.h"

std::atomic<int> g_stop{0};
std::atomic<int> g_stop_requested{0};
std::atomic<int> g_reload{0};
/* Counts reload requests, so that one coming during a reload is not lost when the
 * reload clears g_reload. */
static std::atomic<unsigned> g_reload_requests{0};
int g_lookups_in_flight = 0;
pthread_mutex_t *g_reload_mutex = nullptr;
pthread_mutex_t g_resolver_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Signalled when g_lookups_in_flight drops to 0; waited on with g_reload_mutex. */
static pthread_cond_t g_lookups_idle = PTHREAD_COND_INITIALIZER;

static_assert(std::atomic<int>::is_always_lock_free, "flags are set in signal handlers");
static_assert(std::atomic<unsigned>::is_always_lock_free, "counted in a signal handler");

int signal_install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    int rc = sigaction(sig, &sa, nullptr);
    if (sig == SIGPIPE && rc == 0)
        util_note_sigpipe_ignored(handler == SIG_IGN);
    return rc;
}

void on_stop_signal(int sig)
{
    (void)sig;
    if (g_stop_requested.load() == 0) {
        g_stop.store(1);
        g_stop_requested.store(1);
    }
}

void on_reload_signal(int sig)
{
    (void)sig;
    /* The handler stays installed (no SA_RESETHAND); a pending reload absorbs
     * further SIGHUPs. */
    g_reload_requests.fetch_add(1);
    int expected = 0;
    g_reload.compare_exchange_strong(expected, 1);
}

int control_reload_begin(void)
{
    return static_cast<int>(g_reload_requests.load());
}

void control_reload_end(int begun)
{
    /* Cleared first: a request counted before the clear raises the flag again here, one
     * after it raises the flag itself. */
    g_reload.store(0);
    if (static_cast<int>(g_reload_requests.load()) != begun)
        g_reload.store(1);
}

void control_reset_flags(void)
{
    g_stop.store(0);
    g_stop_requested.store(0);
    g_reload.store(0);
    g_lookups_in_flight = 0;
}

void control_lookups_add(int delta)
{
    MutexHold hold(g_reload_mutex);
    g_lookups_in_flight += delta;
    if (g_lookups_in_flight == 0)
        pthread_cond_broadcast(&g_lookups_idle);
}

int control_wait_lookups_idle(void)
{
    while (g_lookups_in_flight > 0) {
        if (g_stop_requested.load())
            return -1;
        /* A stop signal cannot signal the condition: the wait is bounded, so the stop
         * flag is looked at again within a second. */
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        pthread_cond_timedwait(&g_lookups_idle, g_reload_mutex, &until);
    }
    return g_stop_requested.load() ? -1 : 0;
}
