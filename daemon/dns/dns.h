/* Name resolution of the daemon: DNS helper processes and the host cache. */
#ifndef DAEMON_DNS_DNS_H
#define DAEMON_DNS_DNS_H

/* Starts count helper processes (0 or a count: resolution stays direct). 0, or
 * negative on failure. */
int dns_helpers_start(int count);

/* Stops the helper processes. */
void dns_helpers_stop(void);

/* The host cache: make it empty, clear it (on reload), free it. */
void host_cache_init(void);
void host_cache_clear(void);
void host_cache_free(void);

#endif
