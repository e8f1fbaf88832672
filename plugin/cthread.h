/* Locks and threads of the plug-in: a recursive mutex with its scoped lock, the thread base
 * class whose bodies end on a stop request, and a list of threads stopped together. */
#ifndef PLUGIN_CTHREAD_H
#define PLUGIN_CTHREAD_H

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "plugin/ep_interface.h"

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable &) = delete;
    noncopyable &operator=(const noncopyable &) = delete;
};

class CKSSyncObject : noncopyable {
public:
    virtual ~CKSSyncObject() {}
    virtual bool Lock(unsigned int timeout) = 0;
    virtual void Unlock() = 0;
};

/* A recursive POSIX mutex: the holder may lock it again and unlocks it as often. */
class CriticalSection : public CKSSyncObject {
public:
    CriticalSection();
    ~CriticalSection() override;
    int Enter();
    int Leave();
    /* Enters without a time limit (the argument is not used); returns true. */
    bool Lock(unsigned int timeout) override;
    void Unlock() override;

private:
    pthread_mutex_t m_mutex;
};

class AutoLock : noncopyable {
public:
    explicit AutoLock(CKSSyncObject &lock) : m_lock(lock) { m_lock.Lock(~0u); }
    ~AutoLock() { m_lock.Unlock(); }

private:
    CKSSyncObject &m_lock;
};

/* One system thread running Run(). Every started thread is joined exactly once: by Wait or
 * Stop, or at the latest by the destructor, so an object never outlives its thread's use of
 * it. A body ends on its stop request; nothing here cancels a thread. */
class cThread : noncopyable {
public:
    explicit cThread(const std::string &name);
    /* Joins a thread still started (derived owners stop their bodies first). */
    virtual ~cThread();
    virtual void Initial() {}
    virtual int Run() = 0;
    virtual void Final() {}
    /* Asks the body to end; it polls CheckStop at its own pace. */
    virtual void SignalStop() { m_stop = true; }
    virtual bool CheckStop() { return m_stop; }

    /* Initial() on the caller's thread, then the system thread. Throws Exception
     * "Thread <name> failed to start" (code 0) when the system refuses. */
    void Start();
    /* Joins the thread when one was started and not yet joined (no time limit; the argument
     * is not used). False only when the join fails. */
    bool Wait(int timeout);
    /* True at once when the body is not running; else SignalStop() and Wait(). */
    bool Stop(int timeout);
    /* Asks a running body to end (SignalStop) without waiting; true. No thread is
     * cancelled: the plug-in's bodies all end on their stop request. */
    bool Kill();
    bool IsRunning() const { return m_running; }
    /* Joins a started thread, then clears the flags, result and kept exception. */
    void Reset();

    int GetResult() const { return m_result; }
    /* The exception that ended the body, or null. */
    const Exception *GetException() const { return m_exception.get(); }
    const std::string &GetName() const { return m_name; }

protected:
    std::atomic<bool> m_stop{false};

private:
    static void *ThreadProc(void *self);
    int _Run();

    std::string m_name;
    std::atomic<bool> m_running{false};
    int m_result = 0;
    std::unique_ptr<Exception> m_exception;
    pthread_t m_handle{};
    bool m_joinable = false;   /* a system thread exists and is not joined yet */
    pthread_mutex_t m_joinLock; /* guards m_joinable and m_handle */
};

/* Threads stopped together; the group never owns or deletes them. */
class cThreadGroup : noncopyable {
public:
    ~cThreadGroup() { RemoveAllThreads(); }
    void AddThread(cThread *thread);
    /* Removes the first entry equal to thread. */
    void RemoveThread(cThread *thread);
    /* Stop(timeout) on every listed thread in list order, holding the group's lock. */
    void StopAllThreads(int timeout);
    void RemoveAllThreads();
    /* A copy of the list. */
    std::vector<cThread *> Threads();

private:
    CriticalSection m_lock;
    std::vector<cThread *> m_threads;
};

#endif
