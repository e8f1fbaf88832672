/* dns_resolve: the host cache first, then a DNS helper process, else the daemon's own look-up under g_resolver_mutex. */
#include "daemon/dns/dns.h"

#include <stdint.h>
#include <time.h>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/mutex.h"
#include "daemon/core/util.h"
#include "daemon/dns/dns_helper.h"
#include "daemon/net/sock.h"

/* Catalogue messages of the resolver. */
enum {
    MSG_CACHE_ADD_FAILED = 10009,    /* failed to add DNS cache entry for {1} */
    MSG_CACHE_REMOVE_FAILED = 10050, /* failed to remove DNS cache entry with TTL exceeded ({1}) */
    MSG_CACHE_ADDED = 10114,         /* new DNS cache entry added for {1} */
    MSG_CACHE_EXPIRED = 10212,       /* found DNS cache entry with TTL exceeded ({1}) */
    MSG_CACHE_VALID = 10257,         /* valid DNS cache entry found for {1} */
    MSG_CACHE_FOUND = 10291,         /* DNS cache entry found for {1} */
    MSG_RESOLVE_FAILED_ERRNO = 10367, /* failed to resolve hostname {1} ({2} "{3}") */
    MSG_CACHE_LOOKUP_FAILED = 10577, /* failed to perform DNS cache lookup for {1} */
    MSG_NO_USABLE_HELPERS = 10710,   /* no usable dns helpers available, restart required */
    MSG_CACHE_REMOVED = 10761,       /* removed DNS cache entry with TTL exceeded ({1}) */
    MSG_RESOLVE_UNABLE = 10802,      /* unable to resolve hostname {1} ({2} "{3}") */
    MSG_RESOLVE_FAILED = 10897       /* failed to resolve hostname {1} */
};

/* The look-up in the daemon's own process, serialised by g_resolver_mutex. */
static int lookup_direct(const char *name, uint32_t *addresses, int *count, int *resolver_error,
                         int *system_error)
{
    int max = *count;
    int rc = sock_lookup_ipv4(name, addresses, max, count, system_error);
    if (rc > 0) {
        *resolver_error = rc;
        return 1;
    }
    return rc;
}

int dns_resolve(const char *name, char *out, size_t size, int *use_cache)
{
    bool cache_asked = use_cache != nullptr && *use_cache != 0;
    if (use_cache != nullptr)
        *use_cache = 0;
    if (name == nullptr || out == nullptr || size < 7)
        return -1;
    int64_t ttl = config_get_number(CONFIG_DNS_TTL, nullptr);
    cache_asked = cache_asked && ttl != 0;

    if (cache_asked) {
        time_t stored = 0;
        int found = host_cache_lookup(name, &stored, out, size);
        if (found < 0) {
            log_msg(5, KSLOG_WARNING, MSG_CACHE_LOOKUP_FAILED, 1, KSMRES_STRING, name);
        } else if (found == 1) {
            uint64_t age = static_cast<uint64_t>(time(nullptr) - stored);
            if (age <= static_cast<uint64_t>(ttl)) {
                log_msg(4, KSLOG_DEBUG, MSG_CACHE_VALID, 1, KSMRES_STRING, name);
                *use_cache = 1;
                return 0;
            }
            log_msg(5, KSLOG_DEBUG, MSG_CACHE_EXPIRED, 1, KSMRES_STRING, name);
            if (host_cache_remove(name) == 0)
                log_msg(4, KSLOG_DEBUG, MSG_CACHE_REMOVED, 1, KSMRES_STRING, name);
            else
                log_msg(3, KSLOG_DEBUG, MSG_CACHE_REMOVE_FAILED, 1, KSMRES_STRING, name);
        }
    }

    uint32_t addresses[DNS_ADDRESSES_MAX];
    int count = DNS_ADDRESSES_MAX;
    int resolver_error = 0;
    int system_error = 0;
    int status = DNS_QUERY_NO_HELPER;
    bool second_check = cache_asked;
    if (dns_helpers_running() && dns_helpers_usable() > 0) {
        status = dns_helper_try_query(name, addresses, &count, &resolver_error, &system_error);
        if (status == -2 && dns_helpers_usable() > 0) {
            count = DNS_ADDRESSES_MAX;
            status = dns_helper_try_query(name, addresses, &count, &resolver_error,
                                          &system_error);
        }
        /* A look-up whose helpers died (twice) is not lost: it goes the direct way. */
        if (status == -2) {
            status = DNS_QUERY_NO_HELPER;
            second_check = false;
        }
    }
    if (status == DNS_QUERY_NO_HELPER) {
        if (dns_helpers_running() && dns_helpers_usable() == 0)
            log_msg(3, KSLOG_DEBUG, MSG_NO_USABLE_HELPERS, 0);
        MutexHold hold(&g_resolver_mutex);
        if (second_check) {
            /* Another thread may have resolved the name meanwhile. */
            time_t stored = 0;
            if (host_cache_lookup(name, &stored, out, size) == 1) {
                log_msg(4, KSLOG_DEBUG, MSG_CACHE_FOUND, 1, KSMRES_STRING, name);
                *use_cache = 1;
                return 0;
            }
        }
        count = DNS_ADDRESSES_MAX;
        resolver_error = 0;
        system_error = 0;
        status = lookup_direct(name, addresses, &count, &resolver_error, &system_error);
    }

    if (status == 0) {
        sock_format_addresses(addresses, count, out, size);
        if (ttl != 0) {
            if (host_cache_store(name, time(nullptr), out) == 0)
                log_msg(4, KSLOG_DEBUG, MSG_CACHE_ADDED, 1, KSMRES_STRING, name);
            else
                log_msg(5, KSLOG_WARNING, MSG_CACHE_ADD_FAILED, 1, KSMRES_STRING, name);
        }
        return 0;
    }
    if (resolver_error == 0 && g_stop.load() != 0)
        return -1; /* a wait a stop request cut short is no failure to report */
    if (resolver_error == 0) {
        if (system_error != 0)
            log_msg(4, KSLOG_ERROR, MSG_RESOLVE_FAILED_ERRNO, 3, KSMRES_STRING, name, KSMRES_INT,
                    system_error, KSMRES_STRING, util_strerror(system_error));
        else
            log_msg(4, KSLOG_ERROR, MSG_RESOLVE_FAILED, 1, KSMRES_STRING, name);
        return -1;
    }
    int level = resolver_error == 1 || resolver_error == 4 ? KSLOG_INFO : KSLOG_ERROR;
    log_msg(5, level, MSG_RESOLVE_UNABLE, 3, KSMRES_STRING, name, KSMRES_INT, resolver_error,
            KSMRES_STRING, sock_resolver_error_text(resolver_error));
    return 1;
}
