/* The host cache: the address texts of resolved host names with the time they were stored, one process-wide map under its own mutex. */
#include "daemon/dns/host_cache.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/core/crc.h"
#include "daemon/core/hexmap.h"
#include "daemon/core/mutex.h"

/* The cache mutex is innermost: nothing else is locked while it is held. */
static pthread_mutex_t g_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
// A null root marks a map not made yet, the state host_cache_init tests for.
static HexMap g_cache = {nullptr, 0};

void host_cache_init(void)
{
    MutexHold hold(&g_cache_mutex);
    // A repeated call leaves a map that already has a root, and its entries, untouched.
    if (g_cache.root == nullptr)
        hexmap_init(&g_cache);
}

void host_cache_clear(void)
{
    MutexHold hold(&g_cache_mutex);
    hexmap_clear(&g_cache);
}

void host_cache_free(void)
{
    MutexHold hold(&g_cache_mutex);
    hexmap_free(&g_cache);
}

// The name's bytes go into the key unchanged, so names that differ only in case get separate
// entries.
char *host_cache_key(const char *name)
{
    if (name == nullptr)
        return nullptr;
    char crc[9];
    crc32_hex(name, crc, sizeof crc);
    size_t n = strlen(name);
    // Four digits, the name and its NUL: "a.org" takes 4 + 5 + 1 = 10 bytes.
    char *key = static_cast<char *>(malloc(n + 5));
    if (key == nullptr)
        return nullptr;
    memcpy(key, crc, 4);
    memcpy(key + 4, name, n + 1);
    return key;
}

int host_cache_store(const char *name, time_t stored, const char *addresses)
{
    char *key = host_cache_key(name);
    if (key == nullptr)
        return -1;
    const char *text = addresses != nullptr ? addresses : "";
    // A 64-bit time takes at most 20 characters, so 24 also covers the blank and the NUL.
    size_t size = strlen(text) + 24;
    char *value = static_cast<char *>(malloc(size));
    if (value == nullptr) {
        free(key);
        return -1;
    }
    snprintf(value, size, "%ld %s", static_cast<long>(stored), text);
    int ok;
    {
        // One hold spans removal, limit check and insertion, so no other thread finds the name
        // missing in between.
        MutexHold hold(&g_cache_mutex);
        // Removing first keeps a replacement from emptying a full cache: 10240 entries drop to
        // 10239, which passes the check below, while a new name at 10240 clears everything. If the
        // insertion then fails, the older entry is lost too.
        hexmap_remove(&g_cache, key);
        if (hexmap_count(&g_cache) > HOST_CACHE_LIMIT - 1)
            hexmap_clear(&g_cache);
        ok = hexmap_insert(&g_cache, key, value);
    }
    free(value);
    free(key);
    return ok ? 0 : -1;
}

int host_cache_lookup(const char *name, time_t *stored, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return -1;
    buf[0] = '\0';
    char *key = host_cache_key(name);
    if (key == nullptr)
        return -1;
    /* Room for the time and its blank in front of the address text. */
    size_t work_size = size + 17;
    char *work = static_cast<char *>(malloc(work_size));
    if (work == nullptr) {
        free(key);
        return -1;
    }
    int found;
    {
        MutexHold hold(&g_cache_mutex);
        found = hexmap_lookup(&g_cache, key, work, work_size);
    }
    free(key);
    int result = 0;
    if (found) {
        char *end = nullptr;
        // The parse needs no lock, as it works on this call's own buffer. It stops at the blank
        // after the time.
        long t = strtol(work, &end, 0);
        if (end == nullptr || *end == '\0') {
            result = -1;
        } else {
            if (stored != nullptr)
                *stored = static_cast<time_t>(t);
            size_t n = strnlen(end + 1, size - 1);
            memcpy(buf, end + 1, n);
            buf[n] = '\0';
            result = 1;
        }
    }
    free(work);
    return result;
}

int host_cache_remove(const char *name)
{
    char *key = host_cache_key(name);
    if (key == nullptr)
        return -1;
    int removed;
    {
        MutexHold hold(&g_cache_mutex);
        removed = hexmap_remove(&g_cache, key);
    }
    free(key);
    return removed ? 0 : -1;
}

int host_cache_count(void)
{
    MutexHold hold(&g_cache_mutex);
    return hexmap_count(&g_cache);
}
