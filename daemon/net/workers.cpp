/* Worker-pool mode while it is not built in: the pool is reported unavailable. */
#include "daemon/net/workers.h"

int worker_pool_available(void)
{
    return 0;
}

int worker_pool_run(int size, SocketSet *listeners)
{
    (void)size;
    (void)listeners;
    return -1;
}
