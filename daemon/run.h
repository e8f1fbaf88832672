/* The run sequence of the daemon: bringing its services up in order, serving until a stop, and shutting down. */
#ifndef DAEMON_RUN_H
#define DAEMON_RUN_H

#include <stdint.h>

/* Stack size of session threads. Sanitizer builds need larger frames. */
#if defined(__SANITIZE_ADDRESS__)
#define RUN_SESSION_STACK_SIZE (1024 * 1024)
#else
#define RUN_SESSION_STACK_SIZE 131072
#endif

/* Brings the daemon up (working directories, signals, listeners, open-file limit,
 * statistics program, user switch, helpers, handlers, lists, scanning service, URL
 * filter, scanner pool, listening), reports readiness, serves until a stop and shuts
 * down. Returns 0 after a regular stop (also after a failed reload), 1 when start-up
 * failed, -1 when the URL filter or the scanner pool could not be started. Blocks for
 * the life of the daemon; main thread only. */
int daemon_run(void);

/* Sets the soft and hard open-file limits: open_max when not 0 (warning 11034 when
 * it is below three times MaxConnections), else the largest of the system's value,
 * 3072 and three times MaxConnections (unlimited when the system value cannot be
 * read). setrlimit's result (0 ok). */
int daemon_set_open_files_limit(uint64_t open_max);

/* The limit daemon_set_open_files_limit chooses for OpenMax 0 from the system's value
 * (negative: unknown) and MaxConnections; UINT64_MAX stands for unlimited. */
uint64_t daemon_open_files_default(long system_value, int64_t max_connections);

/* Switches to User and Group (names or numbers) after handing the directories this run
 * created, and the category-service and rating cache files, to them. 0, or -1 (logged)
 * when a name is unknown or an id cannot be set. */
int daemon_switch_user(void);

/* The ids User and Group resolve to, starting from *uid and *gid (which stay where
 * the options leave them unchanged). 0, or -1 (logged) for an unknown name. Exposed for
 * tests of the resolution rules. */
int daemon_resolve_user(const char *user, const char *group, long *uid, long *gid);

#endif
