/* Heap-allocated mutexes shared between threads, a scoped holder, and a NULL-safe free. */
#ifndef DAEMON_CORE_MUTEX_H
#define DAEMON_CORE_MUTEX_H

#include <pthread.h>

/* Initialises a mutex for the short sections that many session threads pass per
 * request: a thread that finds it held spins briefly before it sleeps, since waking a
 * sleeper costs more than such a section. 0, or the pthread error. */
int mutex_init_contended(pthread_mutex_t *m);

/* Returns a new mutex made by mutex_init_contended, or NULL when memory or initialisation
 * fails. Free it with mutex_free. */
pthread_mutex_t *mutex_new(void);

/* Destroys and frees a mutex; NULL is ignored. The mutex must not be held. */
void mutex_free(pthread_mutex_t *m);

/* Lock and unlock; the POSIX result (0 on success, EINVAL for NULL). Locking blocks. */
int mutex_lock(pthread_mutex_t *m);
int mutex_unlock(pthread_mutex_t *m);

/* Frees p unless it is NULL. */
void mem_free(void *p);

/* Holds a mutex for the lifetime of the holder, so that early returns unlock. A NULL
 * mutex is not locked. */
struct MutexHold {
    explicit MutexHold(pthread_mutex_t *m) : m_(m)
    {
        if (m_ != nullptr && mutex_lock(m_) != 0)
            m_ = nullptr;
    }
    ~MutexHold()
    {
        if (m_ != nullptr)
            mutex_unlock(m_);
    }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

private:
    pthread_mutex_t *m_;
};

#endif
