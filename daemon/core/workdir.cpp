/* The working directories (temporary, cache, quarantine): check, create, switch, reload, hand over, remove. */
#include "daemon/core/workdir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/mutex.h"
#include "daemon/core/util.h"

static const mode_t WORKDIR_MODE = 0770;
static const int REPORT_SUBLEVEL = 3;
static const int CREATED_SUBLEVEL = 4;

static const WorkdirMessages kTemporaryMessages = {12004, 12014, 12000, 12005, 12012, 12013,
                                                   10964, 12009, 12011, 12003, 12007};
static const WorkdirMessages kCacheMessages = {12031, 12032, 12034, 12036, 12047, 12037,
                                               10964, 12049, 12046, 12041, 12039};
static const WorkdirMessages kQuarantineMessages = {12029, 12017, 12018, 12019, 12028, 12021,
                                                    10964, 12030, 12027, 12024, 12022};

static const WorkdirMessages *messages_for(int option_id)
{
    if (option_id == CONFIG_CACHE_DIR)
        return &kCacheMessages;
    if (option_id == CONFIG_MOVE_CONCERNING_FILES_TO)
        return &kQuarantineMessages;
    return &kTemporaryMessages;
}

/* ---- reports ---- */

static void report_path(int sublevel, int level, bool console, int msgid, const char *path)
{
    log_msg(sublevel, level, msgid, 1, KSMRES_STRING, path);
    if (console)
        msg_print(stderr, msgid, 1, KSMRES_STRING, path);
}

static void report_error(int sublevel, int level, bool console, int msgid, const char *path,
                         int err)
{
    const char *text = util_strerror(err);
    log_msg(sublevel, level, msgid, 3, KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING,
            text);
    if (console)
        msg_print(stderr, msgid, 3, KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING, text);
}

void workdir_report_not_deleted(const Workdir *obj)
{
    if (obj != nullptr)
        report_path(REPORT_SUBLEVEL, KSLOG_INFO, true, obj->msgs->not_deleted, obj->path);
}

void workdir_report_not_a_dir(const Workdir *obj)
{
    if (obj != nullptr)
        report_path(REPORT_SUBLEVEL, KSLOG_WARNING, true, obj->msgs->not_a_dir, obj->path);
}

void workdir_report_not_chowned(const Workdir *obj, int err)
{
    if (obj != nullptr)
        report_error(REPORT_SUBLEVEL, KSLOG_WARNING, false, obj->msgs->not_chowned, obj->path,
                     err);
}

void workdir_report_created(const Workdir *obj)
{
    if (obj != nullptr)
        report_path(CREATED_SUBLEVEL, KSLOG_DEBUG, false, obj->msgs->created, obj->path);
}

void workdir_report_not_created(const Workdir *obj, const char *path, int err)
{
    if (obj == nullptr)
        return;
    msg_print(stderr, obj->msgs->create_console, 1, KSMRES_STRING, path);
    report_error(REPORT_SUBLEVEL, KSLOG_WARNING, false, obj->msgs->create_log, path, err);
}

void workdir_report_not_chmoded(const Workdir *obj, const char *path, int err)
{
    if (obj != nullptr)
        report_error(REPORT_SUBLEVEL, KSLOG_WARNING, false, obj->msgs->not_chmoded, path, err);
}

void workdir_report_fallback(const Workdir *obj, const char *path)
{
    if (obj != nullptr)
        report_path(REPORT_SUBLEVEL, KSLOG_WARNING, true, obj->msgs->fallback, path);
}

void workdir_report_no_write(const Workdir *obj, int err)
{
    if (obj != nullptr)
        report_error(REPORT_SUBLEVEL, KSLOG_INFO, true, obj->msgs->no_write, obj->path, err);
}

void workdir_report_changed(const Workdir *obj, const char *old_path)
{
    if (obj == nullptr)
        return;
    report_path(CREATED_SUBLEVEL, KSLOG_DEBUG, false, obj->msgs->changed, obj->path);
    report_path(CREATED_SUBLEVEL, KSLOG_DEBUG, false, obj->msgs->old, old_path);
}

/* ---- objects ---- */

Workdir *workdir_new(int option_id, const char *path)
{
    Workdir *obj = static_cast<Workdir *>(calloc(1, sizeof *obj));
    if (obj == nullptr)
        return nullptr;
    if (path != nullptr) {
        obj->path = strdup(path);
        if (obj->path == nullptr) {
            free(obj);
            return nullptr;
        }
    }
    obj->option_id = option_id;
    obj->msgs = messages_for(option_id);
    pthread_mutex_init(&obj->lock, nullptr);
    return obj;
}

void workdir_free(Workdir *obj)
{
    if (obj == nullptr)
        return;
    pthread_mutex_destroy(&obj->lock);
    free(obj->path);
    free(obj);
}

void workdir_free_ptr(Workdir **objp)
{
    if (objp == nullptr)
        return;
    workdir_free(*objp);
    *objp = nullptr;
}

/* The process-wide objects; created and freed by the main thread, the mutex only
 * keeps two first calls from racing. */
static std::mutex g_singletons;
static Workdir *g_temporary = nullptr;
static Workdir *g_cache = nullptr;
static Workdir *g_quarantine = nullptr;

static Workdir *singleton(Workdir **slot, int option_id)
{
    std::lock_guard<std::mutex> hold(g_singletons);
    if (*slot == nullptr) {
        std::string path = config_text(option_id);
        *slot = workdir_new(option_id, config_cstr(path));
    }
    return *slot;
}

static void singleton_free(Workdir **slot)
{
    std::lock_guard<std::mutex> hold(g_singletons);
    workdir_free(*slot);
    *slot = nullptr;
}

Workdir *workdir_temporary(void)
{
    return singleton(&g_temporary, CONFIG_TEMPORARY_DIR);
}

Workdir *workdir_cache(void)
{
    return singleton(&g_cache, CONFIG_CACHE_DIR);
}

Workdir *workdir_quarantine(void)
{
    return singleton(&g_quarantine, CONFIG_MOVE_CONCERNING_FILES_TO);
}

void workdir_temporary_free(void)
{
    singleton_free(&g_temporary);
}

void workdir_cache_free(void)
{
    singleton_free(&g_cache);
}

void workdir_quarantine_free(void)
{
    singleton_free(&g_quarantine);
}

/* ---- plain helpers ---- */

char *workdir_join(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return nullptr;
    size_t n = strlen(a) + strlen(b) + 1;
    char *out = static_cast<char *>(malloc(n));
    if (out != nullptr)
        snprintf(out, n, "%s%s", a, b);
    return out;
}

char *workdir_join_slash(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return nullptr;
    size_t alen = strlen(a);
    const char *sep = alen > 0 && a[alen - 1] == '/' ? "" : "/";
    size_t n = alen + strlen(sep) + strlen(b) + 1;
    char *out = static_cast<char *>(malloc(n));
    if (out != nullptr)
        snprintf(out, n, "%s%s%s", a, sep, b);
    return out;
}

int workdir_rmdir(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return rmdir(path);
}

/* Sets mode 0770 on the directory at path through a descriptor opened without
 * following a symbolic link, and reports its identity. */
static int set_mode_of_dir(const char *path, dev_t *dev, ino_t *ino)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = fchmod(fd, WORKDIR_MODE) == 0 && fstat(fd, &st) == 0 ? 0 : -1;
    int saved = errno;
    close(fd);
    if (rc == 0) {
        *dev = st.st_dev;
        *ino = st.st_ino;
    }
    errno = saved;
    return rc;
}

int workdir_mkdir(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (mkdir(path, WORKDIR_MODE) != 0)
        return -1;
    dev_t dev;
    ino_t ino;
    return set_mode_of_dir(path, &dev, &ino);
}

char *workdir_path_copy(Workdir *obj)
{
    if (obj == nullptr)
        return nullptr;
    MutexHold hold(&obj->lock);
    return obj->path != nullptr ? strdup(obj->path) : nullptr;
}

char *workdir_path_join(Workdir *obj, const char *name)
{
    if (obj == nullptr || name == nullptr)
        return nullptr;
    MutexHold hold(&obj->lock);
    if (obj->path == nullptr)
        return strdup(name);
    return workdir_join_slash(obj->path, name);
}

/* ---- checks ---- */

/* path is a directory this process may write to and enter (errno set when not): a
 * file with those access rights is no directory. */
static bool writable_dir(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(path, W_OK | X_OK) == 0;
}

int workdir_check(Workdir *obj)
{
    if (obj == nullptr || obj->path == nullptr)
        return WORKDIR_BAD_ARG;
    struct stat st;
    if (stat(obj->path, &st) != 0)
        return WORKDIR_MISSING;
    if (S_ISDIR(st.st_mode)) {
        if (writable_dir(obj->path))
            return WORKDIR_OK;
        workdir_report_no_write(obj, errno);
        return WORKDIR_NO_WRITE;
    }
    workdir_report_not_a_dir(obj);
    return WORKDIR_NOT_A_DIR;
}

int workdir_check_access(Workdir *obj)
{
    if (obj == nullptr)
        return WORKDIR_BAD_ARG;
    if (obj->path == nullptr || writable_dir(obj->path))
        return WORKDIR_OK;
    return WORKDIR_NO_WRITE;
}

int workdir_ensure(Workdir *obj)
{
    if (obj == nullptr)
        return WORKDIR_BAD_ARG;
    if (obj->path == nullptr)
        return WORKDIR_OK;
    if (workdir_check(obj) != WORKDIR_MISSING)
        return WORKDIR_OK;
    if (mkdir(obj->path, WORKDIR_MODE) != 0) {
        workdir_report_not_created(obj, obj->path, errno);
        return WORKDIR_NOT_CREATED;
    }
    dev_t dev;
    ino_t ino;
    if (set_mode_of_dir(obj->path, &dev, &ino) != 0) {
        int err = errno;
        workdir_report_not_chmoded(obj, obj->path, err);
        workdir_report_not_created(obj, obj->path, err);
        return WORKDIR_NOT_CREATED;
    }
    workdir_report_created(obj);
    MutexHold hold(&obj->lock);
    obj->created = 1;
    obj->dev = dev;
    obj->ino = ino;
    return WORKDIR_OK;
}

/* 1 when the directory at the object's path is still the one this process created
 * (not replaced by another directory or a link since). */
static bool still_ours(const Workdir *obj)
{
    if (!obj->created || obj->path == nullptr)
        return false;
    struct stat st;
    if (lstat(obj->path, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_dev == obj->dev && st.st_ino == obj->ino;
}

/* Removes the directory when this process created it; reports a failure. */
static int remove_own(Workdir *obj)
{
    if (obj->path == nullptr || !still_ours(obj)) {
        obj->created = 0;
        return WORKDIR_OK;
    }
    if (rmdir(obj->path) != 0) {
        workdir_report_not_deleted(obj);
        return WORKDIR_NOT_DELETED;
    }
    obj->created = 0;
    return WORKDIR_OK;
}

int workdir_remove(Workdir *obj)
{
    if (obj == nullptr)
        return WORKDIR_BAD_ARG;
    return remove_own(obj);
}

/* TemporaryDirs this process made and moved away from on a reload while body
 * directories of running sessions were still in them: each goes once it is empty. */
namespace {
struct Retired {
    std::string path;
    dev_t dev;
    ino_t ino;
    const WorkdirMessages *msgs;
};
std::mutex g_retired_lock;
std::vector<Retired> g_retired;
std::atomic<size_t> g_retired_count{0};
} // namespace

/* Keeps the object's directory, made by this process and not empty now, for
 * workdir_remove_retired. false when it cannot be kept (no memory). */
static bool retire(const Workdir *obj)
{
    try {
        std::lock_guard<std::mutex> hold(g_retired_lock);
        g_retired.push_back(Retired{obj->path, obj->dev, obj->ino, obj->msgs});
        g_retired_count = g_retired.size();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

/* Takes the directory at path back from the retired ones when it is one of them (a
 * reload returned to it): its identity in *dev and *ino, true. */
static bool unretire(const char *path, dev_t *dev, ino_t *ino)
{
    if (g_retired_count == 0)
        return false;
    std::lock_guard<std::mutex> hold(g_retired_lock);
    for (size_t i = 0; i < g_retired.size(); i++) {
        if (g_retired[i].path != path)
            continue;
        *dev = g_retired[i].dev;
        *ino = g_retired[i].ino;
        g_retired.erase(g_retired.begin() + static_cast<long>(i));
        g_retired_count = g_retired.size();
        return true;
    }
    return false;
}

void workdir_remove_retired(int final_attempt)
{
    if (g_retired_count == 0)
        return;
    std::lock_guard<std::mutex> hold(g_retired_lock);
    for (size_t i = g_retired.size(); i-- > 0;) {
        const Retired &r = g_retired[i];
        struct stat st;
        const bool ours = lstat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          st.st_dev == r.dev && st.st_ino == r.ino;
        if (ours && rmdir(r.path.c_str()) != 0) {
            if (!final_attempt)
                continue;
            report_path(REPORT_SUBLEVEL, KSLOG_INFO, true, r.msgs->not_deleted, r.path.c_str());
        }
        g_retired.erase(g_retired.begin() + static_cast<long>(i));
    }
    g_retired_count = g_retired.size();
}

int workdir_change(Workdir *obj, const char *path)
{
    if (obj == nullptr || path == nullptr)
        return WORKDIR_BAD_ARG;
    /* The same directory again: removing the old one would remove the new one. */
    if (obj->path != nullptr && strcmp(obj->path, path) == 0)
        return workdir_ensure(obj);
    Workdir *next = workdir_new(obj->option_id, path);
    if (next == nullptr)
        return WORKDIR_NOT_CREATED;
    next->msgs = obj->msgs;
    int rc = workdir_ensure(next);
    if (rc != WORKDIR_OK) {
        workdir_free(next);
        return rc;
    }
    if (!writable_dir(next->path)) {
        remove_own(next);
        workdir_free(next);
        return WORKDIR_UNUSABLE;
    }
    dev_t dev;
    ino_t ino;
    if (!next->created && unretire(next->path, &dev, &ino)) {
        /* Back to a directory this process made: it is its own again, not one to
         * remove once empty. */
        next->created = 1;
        next->dev = dev;
        next->ino = ino;
    }
    if (obj->option_id == CONFIG_TEMPORARY_DIR && obj->path != nullptr && still_ours(obj) &&
        rmdir(obj->path) != 0 && (errno == ENOTEMPTY || errno == EEXIST) && retire(obj)) {
        /* Body directories of sessions still running keep it: it goes once they are
         * gone (workdir_remove_retired; once more here, in case the last went in
         * between). */
        obj->created = 0;
        workdir_remove_retired(0);
    }
    remove_own(obj);
    {
        MutexHold hold(&obj->lock);
        free(obj->path);
        obj->path = next->path;
        obj->created = next->created;
        obj->dev = next->dev;
        obj->ino = next->ino;
    }
    next->path = nullptr;
    workdir_free(next);
    return WORKDIR_OK;
}

int workdir_use_fallback(Workdir *obj, const char *path)
{
    if (obj == nullptr || obj->path == nullptr || path == nullptr)
        return WORKDIR_BAD_ARG;
    if (strcmp(obj->path, path) == 0)
        return WORKDIR_SAME_PATH;
    if (workdir_change(obj, path) != WORKDIR_OK)
        return WORKDIR_UNUSABLE;
    workdir_report_fallback(obj, path);
    config_set(obj->option_id, path);
    return WORKDIR_OK;
}

int workdir_reload(Workdir *obj)
{
    if (obj == nullptr)
        return WORKDIR_BAD_ARG;
    std::string value = config_text(obj->option_id);
    int rc = WORKDIR_OK;
    if (value.empty()) {
        remove_own(obj);
        MutexHold hold(&obj->lock);
        free(obj->path);
        obj->path = nullptr;
        obj->created = 0;
    } else if (obj->path == nullptr || value != obj->path) {
        rc = workdir_change(obj, value.c_str());
    }
    return rc;
}

int workdir_chown_path(const char *path, long uid, long gid)
{
    if (path == nullptr || uid < 0 || gid < 0)
        return WORKDIR_BAD_ARG;
    /* Through a descriptor of the file itself: a link planted under the name (by whoever
     * may write the directory) is not followed to another file while the process is
     * still root. O_NONBLOCK: a FIFO planted there does not hold the start. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return WORKDIR_NOT_CHOWNED;
    int rc = fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? WORKDIR_OK : WORKDIR_NOT_CHOWNED;
}

int workdir_chown(Workdir *obj, long uid, long gid)
{
    if (obj == nullptr || uid < 0 || gid < 0)
        return WORKDIR_BAD_ARG;
    if (obj->path == nullptr || !still_ours(obj))
        return WORKDIR_OK;
    /* Through a descriptor, so a link put in place of the directory is not followed. */
    int fd = open(obj->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int rc = fd >= 0 ? fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) : -1;
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (rc != 0) {
        workdir_report_not_chowned(obj, err);
        return WORKDIR_NOT_CHOWNED;
    }
    return WORKDIR_OK;
}
