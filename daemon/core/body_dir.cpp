/* Per-thread directories for body files below TemporaryDir.
 *
 * Every body gets a file under a fresh name, so each body renames or creates a file,
 * and every such change takes its directory's lock. With all threads in one directory
 * that lock is where busy threads queue; one directory per running thread removes the
 * queue. Directories outlive their threads in a pool, so a thread per connection costs
 * no mkdir or rmdir in the steady state. */
#include "daemon/core/body_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "daemon/core/config.h"

namespace {

struct Slot {
    std::string parent;             /* TemporaryDir it was made in, as configured */
    std::string path;               /* the directory, without a trailing "/" */
    bool held = false;              /* under g_lock */
    std::atomic<bool> stale{false}; /* not to be used any more; set under g_lock */
};

/* Free directories kept for threads to come; a thread's directory beyond that goes
 * with the thread. */
constexpr size_t k_free_kept = 256;

std::mutex g_lock;
std::vector<Slot *> g_all;  /* every directory made and not removed yet */
std::vector<Slot *> g_free; /* those no thread holds, fit for reuse */
bool g_closed = false;

/* Removes the slot's directory and forgets it; a directory that cannot be removed
 * (something was left in it) stays listed, stale, for body_dirs_remove. Under g_lock;
 * the slot is not in g_free. */
void drop_locked(Slot *slot)
{
    slot->stale = true;
    if (rmdir(slot->path.c_str()) != 0 && errno != ENOENT)
        return;
    g_all.erase(std::remove(g_all.begin(), g_all.end(), slot), g_all.end());
    delete slot;
}

void unfree_locked(Slot *slot)
{
    g_free.erase(std::remove(g_free.begin(), g_free.end(), slot), g_free.end());
}

Slot *take(const std::string &parent)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_closed)
            return nullptr;
        for (size_t i = g_free.size(); i-- > 0;) {
            Slot *slot = g_free[i];
            if (slot->parent == parent) {
                g_free.erase(g_free.begin() + static_cast<long>(i));
                slot->held = true;
                return slot;
            }
        }
    }
    std::string path = parent;
    if (path.back() != '/')
        path += '/';
    path += BODY_DIR_TEMPLATE;
    if (mkdtemp(&path[0]) == nullptr)
        return nullptr;
    Slot *slot = new (std::nothrow) Slot;
    if (slot != nullptr) {
        slot->parent = parent;
        slot->path = path;
        slot->held = true;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    if (slot == nullptr || g_closed) {
        rmdir(path.c_str());
        delete slot;
        return nullptr;
    }
    g_all.push_back(slot);
    return slot;
}

void give_back(Slot *slot)
{
    if (slot == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    slot->held = false;
    if (g_closed || slot->stale || g_free.size() >= k_free_kept)
        drop_locked(slot);
    else
        g_free.push_back(slot);
}

/* The calling thread's directory; given back when the thread ends. */
struct Holder {
    Slot *slot = nullptr;
    ~Holder() { give_back(slot); }
};

thread_local Holder t_holder;

} // namespace

std::string body_dir_of_thread(void)
{
    std::string parent = config_text(CONFIG_TEMPORARY_DIR);
    if (parent.empty())
        return parent;
    Holder &holder = t_holder;
    if (holder.slot != nullptr && (holder.slot->stale || holder.slot->parent != parent)) {
        give_back(holder.slot);
        holder.slot = nullptr;
    }
    if (holder.slot == nullptr)
        holder.slot = take(parent);
    return holder.slot != nullptr ? holder.slot->path : parent;
}

void body_dirs_prune(void)
{
    std::string current = config_text(CONFIG_TEMPORARY_DIR);
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Slot *> all = g_all;
    for (Slot *slot : all) {
        if (slot->parent == current)
            continue;
        if (slot->held) {
            /* Its thread moves on at its next call; emptied, the old place can go now. */
            slot->stale = true;
            rmdir(slot->path.c_str());
        } else {
            unfree_locked(slot);
            drop_locked(slot);
        }
    }
}

void body_dirs_remove(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_closed = true;
    g_free.clear();
    std::vector<Slot *> all = g_all;
    for (Slot *slot : all) {
        if (slot->held) {
            slot->stale = true;
            rmdir(slot->path.c_str());
        } else {
            drop_locked(slot);
        }
    }
}

void body_dirs_reopen(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_closed = false;
}
