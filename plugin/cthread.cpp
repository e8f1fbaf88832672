/* Locks and threads of the plug-in. */
#include "plugin/cthread.h"

#include <algorithm>
#include <exception>

// Wraps POSIX mutexes and threads so that a body's end, result and exception can be collected by
// its owner. Start creates the system thread, which passes through ThreadProc and _Run into the
// derived Run; Wait joins it, and Stop requests the end first. m_joinLock keeps creation and
// joining apart, while the atomic m_running tells whether the body is active. A thread group
// applies Stop to its listed threads under its own lock.
CriticalSection::CriticalSection()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
}

int CriticalSection::Enter()
{
    return pthread_mutex_lock(&m_mutex);
}

int CriticalSection::Leave()
{
    return pthread_mutex_unlock(&m_mutex);
}

bool CriticalSection::Lock(unsigned int)
{
    Enter();
    return true;
}

void CriticalSection::Unlock()
{
    Leave();
}

/* ---- cThread ---- */

cThread::cThread(const std::string &name) : m_name(name)
{
    pthread_mutex_init(&m_joinLock, nullptr);
}

cThread::~cThread()
{
    Wait(-1);
    pthread_mutex_destroy(&m_joinLock);
}

// A finished body still counts as started until Wait joins it, so a second Start before that
// throws. Start does not clear m_stop; Reset does.
void cThread::Start()
{
    Initial();
    pthread_mutex_lock(&m_joinLock);
    if (m_joinable) {
        pthread_mutex_unlock(&m_joinLock);
        throw Exception("Thread " + m_name + " failed to start", 0);
    }
    /* Set before the thread exists, so a body that ends before Start returns clears it. */
    m_running = true;
    int rc = pthread_create(&m_handle, nullptr, ThreadProc, this);
    if (rc != 0) {
        m_running = false;
        pthread_mutex_unlock(&m_joinLock);
        throw Exception("Thread " + m_name + " failed to start", 0);
    }
    m_joinable = true;
    pthread_mutex_unlock(&m_joinLock);
}

// _Run lets no exception out, so Final also runs after a body that threw, on the new thread and
// before m_running turns false.
void *cThread::ThreadProc(void *arg)
{
    cThread *self = static_cast<cThread *>(arg);
    long result = self->_Run();
    self->Final();
    self->m_running = false;
    return reinterpret_cast<void *>(result);
}

int cThread::_Run()
{
    try {
        // An Exception keeps its own code as the result. With code 0 the result is 0, so only
        // GetException tells such a failure from a body that returned 0.
        m_result = Run();
    } catch (const Exception &e) {
        m_exception.reset(new Exception(e));
        m_result = e.code();
    } catch (const std::exception &e) {
        m_exception.reset(new Exception(e.what(), 0));
        m_result = -1;
    } catch (...) {
        m_exception.reset(new Exception("Unknown Exception", 0));
        m_result = -1;
    }
    return m_result;
}

// The lock is held during the join, so a second waiter blocks until the first is done, then finds
// m_joinable false and does not join twice.
bool cThread::Wait(int)
{
    pthread_mutex_lock(&m_joinLock);
    bool ok = true;
    if (m_joinable) {
        ok = pthread_join(m_handle, nullptr) == 0;
        m_joinable = false;
    }
    pthread_mutex_unlock(&m_joinLock);
    return ok;
}

bool cThread::Stop(int timeout)
{
    if (!m_running) {
        Wait(timeout); /* a body that already returned is joined here */
        return true;
    }
    SignalStop();
    return Wait(timeout);
}

bool cThread::Kill()
{
    if (m_running) SignalStop();
    return true;
}

void cThread::Reset()
{
    // Joining first means the thread can no longer write the fields cleared below. No stop is
    // requested, so this lasts until the body ends.
    Wait(-1);
    m_stop = false;
    m_running = false;
    m_result = 0;
    m_exception.reset();
}

/* ---- cThreadGroup ---- */

void cThreadGroup::AddThread(cThread *thread)
{
    AutoLock hold(m_lock);
    m_threads.push_back(thread);
}

void cThreadGroup::RemoveThread(cThread *thread)
{
    AutoLock hold(m_lock);
    auto it = std::find(m_threads.begin(), m_threads.end(), thread);
    if (it != m_threads.end()) m_threads.erase(it);
}

void cThreadGroup::StopAllThreads(int timeout)
{
    // The lock stays held through every join, so a listed body must not call this group's methods
    // while it is being stopped: each would wait for the other.
    AutoLock hold(m_lock);
    for (cThread *t : m_threads) t->Stop(timeout);
}

void cThreadGroup::RemoveAllThreads()
{
    AutoLock hold(m_lock);
    m_threads.clear();
}

std::vector<cThread *> cThreadGroup::Threads()
{
    AutoLock hold(m_lock);
    return m_threads;
}
