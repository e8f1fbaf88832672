/* Process-wide control of the daemon: the stop and reload flags, the shared mutexes and the signal handlers that set the flags. */
#ifndef DAEMON_CONTROL_H
#define DAEMON_CONTROL_H

#include <pthread.h>
#include <signal.h>

#include <atomic>

/* Set (to 1) once a stop was requested; never cleared. Session threads, connection
 * retries and progress steps watch it. Lock-free, so signal handlers may set it. */
extern std::atomic<int> g_stop;

/* Set together with g_stop by a stop signal; the accept loop watches it and the URL
 * filter receives its address. */
extern std::atomic<int> g_stop_requested;

/* 1 while a reload is pending (set by SIGHUP). Tested and cleared by the reload path
 * under g_reload_mutex. */
extern std::atomic<int> g_reload;

/* Number of URL ratings running now; changed only under g_reload_mutex. A reload
 * starts only while it is 0. */
extern int g_lookups_in_flight;

/* Made by the start-up (daemon_load_config), freed by daemon_cleanup; NULL before. */
extern pthread_mutex_t *g_reload_mutex;

/* Raises (delta 1) or lowers (delta -1) g_lookups_in_flight under g_reload_mutex; a
 * reload waiting for the ratings is woken when the count drops to 0. Blocks while a
 * reload runs. */
void control_lookups_add(int delta);

/* Call with g_reload_mutex held: waits, releasing the mutex meanwhile, until no URL
 * rating is in flight. 0 then (the mutex is held again), or -1 when a stop was
 * requested first. A stop is seen within a second. */
int control_wait_lookups_idle(void);

/* Serialises the system's blocking host-name look-up (gethostbyname and friends). */
extern pthread_mutex_t g_resolver_mutex;

/* Installs handler for sig (or SIG_DFL / SIG_IGN) with an empty mask and no flags, so
 * an interrupted call returns EINTR instead of restarting. sigaction's result. */
int signal_install(int sig, void (*handler)(int));

/* Handler of SIGINT and SIGTERM: the first call sets g_stop and g_stop_requested,
 * later calls change nothing. Async-signal-safe. */
void on_stop_signal(int sig);

/* Handler of SIGHUP: sets g_reload unless a reload is pending. Async-signal-safe;
 * also called directly by the worker pool's signal loop. */
void on_reload_signal(int sig);

/* A reload starts serving the pending request: returns what control_reload_end needs to
 * tell whether a SIGHUP came while the reload ran. */
int control_reload_begin(void);

/* The reload that began with begun has ended: g_reload is cleared, unless a SIGHUP came
 * after the reload began (it may name a configuration the reload did not read), which
 * leaves a reload pending. */
void control_reload_end(int begun);

/* Clears every flag (for tests and a fresh start-up). Not for use while threads run. */
void control_reset_flags(void);

#endif
