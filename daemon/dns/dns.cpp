/* Name resolution while DNS helpers and the host cache are not built in: names are resolved directly by the socket layer. */
#include "daemon/dns/dns.h"

int dns_helpers_start(int count)
{
    (void)count;
    return 0;
}

void dns_helpers_stop(void) {}
void host_cache_init(void) {}
void host_cache_clear(void) {}
void host_cache_free(void) {}
