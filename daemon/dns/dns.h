/* Name resolution of the daemon: DNS helper processes, the host cache in front of them, and dns_resolve, which every outgoing connection by name uses. */
#ifndef DAEMON_DNS_DNS_H
#define DAEMON_DNS_DNS_H

#include <stddef.h>

#include "daemon/dns/host_cache.h"

/* Forks count helper processes (at most 64; more are cut to 64 with 10294). 0 when
 * they run or count is 0 (none: every look-up is direct), 1 when helpers run already
 * (nothing done), -1 for a negative count or a failure (logged; the helpers made so
 * far are stopped again). Main thread, before the session threads start. */
int dns_helpers_start(int count);

/* Asks every helper to quit, closes its pipes and waits for it; a helper that has not
 * answered within DNS_QUIT_TIMEOUT seconds of the request (inside a look-up that hangs)
 * is killed, so the stop never waits on a name server. Frees the pool. Nothing without
 * a pool.
 * Main thread, once no thread is inside dns_resolve: a daemon whose session threads
 * outlived the stop wait ends without calling it, and its helpers end at the end of
 * their request pipes. */
void dns_helpers_stop(void);

/* Resolves name into out (size bytes) as dotted IPv4 addresses, each followed by one
 * blank (an empty text for a name without address). *use_cache: in, non-zero lets the
 * host cache answer (entries at most DNSTTL seconds old); out, 1 when it did, else 0;
 * NULL: no cache look-up (a fresh result is still stored). Look-ups go through a DNS
 * helper, or directly under g_resolver_mutex when none is usable. Returns 0 resolved,
 * 1 resolver error, -1 any other failure (also for a NULL name or out, or size below
 * 7). Blocks during the look-up (bounded by the helpers' answer time-out). */
int dns_resolve(const char *name, char *out, size_t size, int *use_cache);

#endif
