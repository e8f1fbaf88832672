/* A process-wide guard over writes that must never be cut off (a quarantine copy with its INDEX line, a notice file), so that a stop may end the process between them. */
#include "daemon/core/stopguard.h"

#include <pthread.h>

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
int g_active = 0;  /* threads inside a guarded write */
bool g_closed = false;
thread_local int t_depth = 0;

} // namespace

void stopguard_enter(void)
{
    if (t_depth++ > 0)
        return;
    pthread_mutex_lock(&g_mutex);
    /* After the close the process ends without this thread: it waits for that. */
    while (g_closed)
        pthread_cond_wait(&g_changed, &g_mutex);
    ++g_active;
    pthread_mutex_unlock(&g_mutex);
}

void stopguard_leave(void)
{
    if (t_depth <= 0 || --t_depth > 0)
        return;
    pthread_mutex_lock(&g_mutex);
    if (--g_active == 0)
        pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_mutex);
}

void stopguard_close(void)
{
    pthread_mutex_lock(&g_mutex);
    g_closed = true;
    /* A thread that closes while inside a guarded write of its own counts itself out. */
    int own = t_depth > 0 ? 1 : 0;
    while (g_active > own)
        pthread_cond_wait(&g_changed, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
}

int stopguard_active(void)
{
    pthread_mutex_lock(&g_mutex);
    int n = g_active;
    pthread_mutex_unlock(&g_mutex);
    return n;
}
