/* Heap-allocated mutexes and a NULL-safe free. */
#include "daemon/core/mutex.h"

#include <errno.h>
#include <stdlib.h>

int mutex_init_contended(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

pthread_mutex_t *mutex_new(void)
{
    pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof *m));
    if (m == nullptr)
        return nullptr;
    if (mutex_init_contended(m) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

void mutex_free(pthread_mutex_t *m)
{
    if (m == nullptr)
        return;
    pthread_mutex_destroy(m);
    free(m);
}

int mutex_lock(pthread_mutex_t *m)
{
    return m == nullptr ? EINVAL : pthread_mutex_lock(m);
}

int mutex_unlock(pthread_mutex_t *m)
{
    return m == nullptr ? EINVAL : pthread_mutex_unlock(m);
}

void mem_free(void *p)
{
    if (p != nullptr)
        free(p);
}
