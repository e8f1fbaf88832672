/* Per-thread directories for body files below TemporaryDir.
 *
 * Every body gets a file under a fresh name, so each body renames or creates a file,
 * and every such change takes its directory's lock. With all threads in one directory
 * that lock is where busy threads queue; one directory per running thread removes the
 * queue. Directories outlive their threads in a pool, so a thread per connection costs
 * no mkdir or rmdir in the steady state. */
#include "daemon/core/body_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "daemon/core/workdir.h"

namespace {

struct Slot {
    std::string parent;             /* TemporaryDir it was made in, as configured */
    std::string path;               /* the directory, without a trailing "/" */
    int fd = -1;                    /* descriptor of it, holding its flock(2) */
    bool held = false;              /* under the pool's lock */
    std::atomic<bool> stale{false}; /* not to be used any more; set under the lock */
};

/* Free directories kept for threads to come; a thread's directory beyond that goes
 * with the thread. */
constexpr size_t k_free_kept = 256;

/* "WARNING: could not create temporary directory {1} ({2} "{3}")" */
constexpr int k_msg_not_created = 12013;

/* Set once a failure to make a directory was logged, cleared when one is made again:
 * a TemporaryDir that cannot take one is logged once, not for every body. */
std::atomic<bool> g_failure_logged{false};

/* How many listed directories are stale: while there are none, a removed body file
 * leaves nothing to clean up. */
std::atomic<size_t> g_stale{0};

/* Never destroyed: a thread that ends while the process exits still gives its
 * directory back. */
struct Pool {
    std::mutex lock;
    std::vector<Slot *> all;  /* every directory made and not removed yet */
    std::vector<Slot *> free; /* those no thread holds, fit for reuse */
    bool closed = false;
};

Pool &pool()
{
    static Pool *const p = new Pool;
    return *p;
}

/* Marks a listed slot as not to be used any more. Under the pool's lock. */
void mark_stale_locked(Slot *slot)
{
    if (!slot->stale.exchange(true))
        g_stale++;
}

/* Removes the slot's directory and forgets it; a directory that cannot be removed
 * (something was left in it) stays listed, stale, until the last file in it is removed
 * (body_dir_file_removed), the next prune or the stop. A TemporaryDir given up on a
 * reload that this was the last directory in goes too. Under the pool's lock; the slot
 * is not in its free list. */
void drop_locked(Pool &p, Slot *slot)
{
    mark_stale_locked(slot);
    if (rmdir(slot->path.c_str()) != 0 && errno != ENOENT)
        return;
    p.all.erase(std::remove(p.all.begin(), p.all.end(), slot), p.all.end());
    if (slot->fd >= 0)
        close(slot->fd);
    delete slot;
    g_stale--;
    workdir_remove_retired(0);
}

/* Removes the directory of a stale slot that a thread still holds, when it is empty:
 * the thread forgets it at its next call. Under the pool's lock. */
void remove_held_locked(Slot *slot)
{
    if (rmdir(slot->path.c_str()) == 0)
        workdir_remove_retired(0);
}

/* 1 when the slot's directory was removed from outside (a cleaner of TemporaryDir, an
 * operator): no file can be made in it any more. */
bool gone(const Slot *slot)
{
    struct stat st;
    return fstat(slot->fd, &st) == 0 && st.st_nlink == 0;
}

void unfree_locked(Pool &p, Slot *slot)
{
    p.free.erase(std::remove(p.free.begin(), p.free.end(), slot), p.free.end());
}

/* Makes a directory below parent, locked for this process: its path in path and its
 * descriptor, or -1. */
int make_locked_dir(const std::string &parent, std::string &path)
{
    for (int attempt = 0; attempt < 4; attempt++) {
        path = parent;
        if (path.back() != '/')
            path += '/';
        path += BODY_DIR_TEMPLATE;
        if (mkdtemp(&path[0]) == nullptr)
            return -1;
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            rmdir(path.c_str());
            errno = err;
            return -1;
        }
        /* Another daemon's sweep may have found the directory before it was locked and
         * removed it: then another is made. */
        struct stat by_fd, by_name;
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &by_fd) == 0 &&
            lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
            by_fd.st_ino == by_name.st_ino)
            return fd;
        close(fd);
        errno = EEXIST;
    }
    return -1;
}

/* Logs that no directory could be made below parent (err says why), once until one is
 * made again. */
void report_not_made(const std::string &parent, int err)
{
    if (g_failure_logged.exchange(true))
        return;
    std::string path = parent;
    if (path.back() != '/')
        path += '/';
    path += BODY_DIR_TEMPLATE;
    log_msg(3, KSLOG_WARNING, k_msg_not_created, 3, KSMRES_STRING, path.c_str(), KSMRES_INT, err,
            KSMRES_STRING, util_strerror(err));
}

/* A directory below parent for the calling thread: a free one of the pool, else a new
 * one. NULL with errno set when none can be had. */
Slot *take(const std::string &parent)
{
    Pool &p = pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.closed) {
            errno = ENOENT;
            return nullptr;
        }
        for (size_t i = p.free.size(); i-- > 0;) {
            Slot *slot = p.free[i];
            if (slot->parent != parent)
                continue;
            p.free.erase(p.free.begin() + static_cast<long>(i));
            if (gone(slot)) {
                drop_locked(p, slot);
                continue;
            }
            slot->held = true;
            return slot;
        }
    }
    std::string path;
    int fd = -1;
    try {
        /* Directories a killed daemon left, with their body files (a running daemon's
         * stay: it holds a lock on each). */
        util_sweep_unheld_once(parent.c_str(), BODY_DIR_TEMPLATE, 1);
        fd = make_locked_dir(parent, path);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    }
    if (fd < 0) {
        const int err = errno;
        report_not_made(parent, err);
        errno = err;
        return nullptr;
    }
    Slot *slot = new (std::nothrow) Slot;
    if (slot != nullptr) {
        slot->parent = parent;
        slot->path = path;
        slot->held = true;
        slot->fd = fd;
    }
    std::lock_guard<std::mutex> guard(p.lock);
    if (slot == nullptr || p.closed) {
        const int err = slot == nullptr ? ENOMEM : ENOENT;
        rmdir(path.c_str());
        close(fd);
        delete slot;
        errno = err;
        return nullptr;
    }
    p.all.push_back(slot);
    g_failure_logged = false;
    return slot;
}

void give_back(Slot *slot)
{
    if (slot == nullptr)
        return;
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    slot->held = false;
    if (p.closed || slot->stale || p.free.size() >= k_free_kept)
        drop_locked(p, slot);
    else
        p.free.push_back(slot);
}

/* The calling thread's directory; given back when the thread ends. */
struct Holder {
    Slot *slot = nullptr;
    unsigned checked = 0;  /* config_changes() when slot was last found right */
    int error = 0;         /* why the last answer was empty (an errno value), else 0 */
    ~Holder() { give_back(slot); }
};

/* The answer when the thread has no directory. */
const std::string k_none;

thread_local Holder t_holder;

} // namespace

const std::string &body_dir_of_thread(void)
{
    Holder &holder = t_holder;
    /* A thread that has its directory reads TemporaryDir again only after an option
     * changed, or once a prune or the stop gave the directory up. */
    const unsigned changes = config_changes();
    if (holder.slot != nullptr && holder.checked == changes && !holder.slot->stale)
        return holder.slot->path;
    std::string parent = config_text(CONFIG_TEMPORARY_DIR);
    if (holder.slot != nullptr && (holder.slot->stale || holder.slot->parent != parent)) {
        give_back(holder.slot);
        holder.slot = nullptr;
    }
    /* Without a directory of its own there is no answer: a body file made in
     * TemporaryDir itself would be locked by nobody, so that a second daemon sharing it
     * could take it for a killed daemon's file, and the next daemon would never sweep it. */
    errno = ENOENT;
    if (!parent.empty() && holder.slot == nullptr)
        holder.slot = take(parent);
    if (holder.slot != nullptr) {
        holder.checked = changes;
        holder.error = 0;
        return holder.slot->path;
    }
    holder.error = errno;
    return k_none;
}

int body_dir_error(void)
{
    return t_holder.error;
}

int body_dir_lost(const char *dir)
{
    Slot *slot = t_holder.slot;
    if (slot == nullptr || dir == nullptr || slot->path != dir || !gone(slot))
        return 0;
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    mark_stale_locked(slot);
    return 1;
}

int body_dir_fd(const char *dir)
{
    const Slot *slot = t_holder.slot;
    return slot != nullptr && dir != nullptr && slot->path == dir ? slot->fd : -1;
}

void body_dirs_prune(void)
{
    std::string current = config_text(CONFIG_TEMPORARY_DIR);
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    const std::vector<Slot *> all = p.all;
    for (Slot *slot : all) {
        const bool moved = slot->parent != current;
        if (slot->held) {
            if (moved) {
                /* Its thread moves on at its next call; if empty, the old place can go
                 * now. */
                mark_stale_locked(slot);
                remove_held_locked(slot);
            }
        } else if (moved || slot->stale) {
            unfree_locked(p, slot);
            drop_locked(p, slot);
        }
    }
}

void body_dir_file_removed(const char *path)
{
    if (g_stale == 0 || path == nullptr)
        return;
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return;
    const size_t n = static_cast<size_t>(slash - path);
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    for (Slot *slot : p.all) {
        if (!slot->stale || slot->path.size() != n || slot->path.compare(0, n, path, n) != 0)
            continue;
        if (slot->held)
            remove_held_locked(slot);
        else
            drop_locked(p, slot);
        return;
    }
}

void body_dirs_remove(void)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.closed = true;
    p.free.clear();
    const std::vector<Slot *> all = p.all;
    for (Slot *slot : all) {
        if (slot->held) {
            mark_stale_locked(slot);
            rmdir(slot->path.c_str());
        } else {
            drop_locked(p, slot);
        }
    }
}

void body_dirs_reopen(void)
{
    Pool &p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    p.closed = false;
}
