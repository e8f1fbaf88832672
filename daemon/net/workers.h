/* Worker-pool mode: worker threads that take turns accepting and serving connections. */
#ifndef DAEMON_NET_WORKERS_H
#define DAEMON_NET_WORKERS_H

#include "daemon/net/sock.h"

/* 1 when the worker pool is built in; until then WorkerPoolSize is ignored and the
 * accept loop serves. */
int worker_pool_available(void);

/* Runs the pool of size workers on listeners until a stop. Returns 0 after a stop, -1
 * when the pool could not be set up. Blocks. */
int worker_pool_run(int size, SocketSet *listeners);

#endif
