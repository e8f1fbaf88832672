/* Call points of the run sequence for services not built yet: each does nothing and reports success until its module replaces the body. */
#ifndef DAEMON_HOOKS_H
#define DAEMON_HOOKS_H

#include <atomic>

#include "daemon/sock.h"

/* Statistics program: start (0, or non-zero when it cannot be started) and stop. */
int hook_stats_program_start(void);
void hook_stats_program_stop(void);

/* DNS helper processes: start count helpers (negative on failure), stop them. */
int hook_dns_helpers_start(int count);
void hook_dns_helpers_stop(void);

/* Notification process: start (0, or non-zero on failure), stop. */
int hook_notify_process_start(void);
void hook_notify_process_stop(void);

/* Host cache: make it empty, clear it on reload, free it. */
void hook_host_cache_init(void);
void hook_host_cache_clear(void);
void hook_host_cache_free(void);

/* Download registry of progress pages: create (0, or non-zero on failure), wake every
 * waiting client at a stop, destroy. */
int hook_progress_list_create(void);
void hook_progress_list_cancel_all(void);
void hook_progress_list_destroy(void);

/* URL filter: start and restart (0, or non-zero: the start-up or reload fails) with
 * the flag it watches for a stop; stop (saves its cache); print its versions for
 * "--filter-version". */
int hook_urlfilter_start(const std::atomic<int> *stop_requested);
int hook_urlfilter_restart(const std::atomic<int> *stop_requested);
void hook_urlfilter_stop(void);
void hook_urlfilter_print_versions(void);

/* Access-control file: load the file at path (NULL: no file, every request allowed;
 * 0, or non-zero after its own message), unload it. */
int hook_acl_file_load(const char *path);
void hook_acl_file_unload(void);

/* Worker pool: 1 when it exists; until then WorkerPoolSize is ignored and the accept
 * loop serves. */
int hook_worker_pool_available(void);

/* Runs the pool of size workers on listeners until a stop. Returns 0 after a stop,
 * -1 when the pool could not be set up. */
int hook_worker_pool_run(int size, SocketSet *listeners);

#endif
