/* The host cache: the address texts of resolved host names with the time they were stored, one process-wide map under its own mutex. */
#ifndef DAEMON_DNS_HOST_CACHE_H
#define DAEMON_DNS_HOST_CACHE_H

#include <stddef.h>
#include <time.h>

/* Largest number of entries; storing beyond it empties the cache first. */
#define HOST_CACHE_LIMIT 10240

/* Makes the cache (empty) and its mutex. Call once, before the threads that use it. */
void host_cache_init(void);

/* Removes every entry (reload). */
void host_cache_clear(void);

/* Frees the cache; no other thread may use it any more. host_cache_init may follow. */
void host_cache_free(void);

/* Stores the address text of name (replacing an older one) with its time. 0, or -1
 * for a NULL name, a cache not made, no memory or a failed insertion. */
int host_cache_store(const char *name, time_t stored, const char *addresses);

/* Looks name up: 1 with *stored set and the address text in buf (cut to size - 1
 * characters), 0 when absent, -1 for a NULL name or buffer, size 0, no memory or a
 * stored value with nothing after its time. */
int host_cache_lookup(const char *name, time_t *stored, char *buf, size_t size);

/* Removes name's entry: 0, or -1 when absent or on failure. */
int host_cache_remove(const char *name);

/* Number of entries held. */
int host_cache_count(void);

/* The cache key of name: the first four hexadecimal digits of its CRC-32 followed by
 * the name. A new text the caller frees, or NULL for a NULL name or no memory. */
char *host_cache_key(const char *name);

#endif
