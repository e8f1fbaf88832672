/* Quarantine of blocked objects: copies "kspl_qf_XXXXXX" in MoveConcerningFilesTo and their lines in its "INDEX" file. */
#include "daemon/verdict/quarantine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/stopguard.h"
#include "daemon/core/util.h"
#include "support/ksmres.h"

namespace {

const mode_t k_mode = 0660;

/* Name of a copy while it is written: hidden, and never matched by the quarantine
 * template, so that nobody takes a partial copy for a quarantined object. Its writer
 * holds an flock(2) on it until it is renamed away, so a partial copy that nobody holds
 * was left by a writer killed in between. */
const char k_partial_template[] = ".kspl_qf_XXXXXX";

/* Record locks belong to the process, so the threads of the daemon need a lock of
 * their own besides the one on the file. */
std::mutex g_index_mutex;

void log_path_errno(int level, int msgid, const char *path, int err)
{
    log_msg(3, level, msgid, 3, KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING,
            util_strerror(err));
}

std::string join(const char *dir, const char *name)
{
    std::string p = dir;
    if (p.empty() || p.back() != '/')
        p += '/';
    p += name;
    return p;
}

/* Writes len bytes to fd. 0, or -1 with errno set. */
int write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Copies the regular file src into fd. 0, or -1 with errno set. */
int copy_into(const char *src, int fd)
{
    int in = open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct stat st;
    int checked = fstat(in, &st);
    if (checked != 0 || !S_ISREG(st.st_mode)) {
        int e = checked != 0 ? errno : EINVAL;
        close(in);
        errno = e;
        return -1;
    }
    std::vector<char> block(65536);
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        if (write_all(fd, block.data(), (size_t)n) != 0) {
            rc = -1;
            break;
        }
    }
    int e = errno;
    close(in);
    errno = e;
    return rc;
}

/* Removes the partial copies in dir that no writer holds: those of a write that was
 * killed before renaming its copy. */
void sweep_partials_once(const char *dir)
{
    util_sweep_unheld_once(dir, k_partial_template, 0);
}

/* Makes a new partial copy in dir, locked for this writer: its descriptor, with its
 * name in path, or -1 with errno set. */
int partial_create(const char *dir, std::vector<char> &path)
{
    const std::string tmpl = join(dir, k_partial_template);
    for (int attempt = 0; attempt < 4; attempt++) {
        path.assign(tmpl.begin(), tmpl.end());
        path.push_back('\0');
        int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX) != 0) {
            int e = errno;
            close(fd);
            unlink(path.data());
            errno = e;
            return -1;
        }
        /* Another process's sweep may have found the file before it was locked and
         * removed it: the lock then holds a file without a name, and another is made. */
        struct stat by_fd, by_name;
        if (fstat(fd, &by_fd) == 0 && lstat(path.data(), &by_name) == 0 &&
            by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino)
            return fd;
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

/* Fills the partial copy fd with the file src (when not NULL), else the size bytes at
 * data, and syncs it. 0, or -1 with errno set. */
int partial_fill(int fd, const char *src, const void *data, uint64_t size)
{
    int rc = fchmod(fd, k_mode);
    if (rc == 0) {
        if (src != nullptr)
            rc = copy_into(src, fd);
        else if (data != nullptr)
            rc = write_all(fd, static_cast<const char *>(data), (size_t)size);
    }
    return rc == 0 ? fsync(fd) : -1;
}

/* Renames the partial copy (fd, path) onto target and lets it go; it is renamed while
 * still locked, so that no sweep takes it for a left copy. 0, or -1 with errno set (the
 * partial copy removed). */
int partial_commit(int fd, const std::vector<char> &path, const char *target)
{
    int rc = rename(path.data(), target);
    int e = errno;
    if (rc != 0)
        unlink(path.data());
    /* The data was synced: a failing close loses nothing. */
    close(fd);
    errno = e;
    return rc;
}

/* Moves the store's temporary file onto target; the store is empty afterwards. 0, or
 * -1 with errno set (the store keeps its file). */
int move_file(BodyStore *held, const char *target)
{
    if (held->stream != nullptr) {
        if (ks_fclose(held->stream) == 0) {
            log_msg(6, KSLOG_DEBUG, BODY_STORE_MSG_CLOSED, 1, KSMRES_STRING, held->temp_file);
        } else {
            int e = errno;
            log_msg(4, KSLOG_WARNING, BODY_STORE_MSG_CLOSE_FAILED, 3, KSMRES_STRING,
                    held->temp_file, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
        }
        held->stream = nullptr;
        held->stream_pos = BODY_STORE_POS_UNKNOWN;
    }
    if (rename(held->temp_file, target) != 0)
        return -1;
    /* The name is dropped before the store is emptied, so that emptying cannot remove a
     * new file that took the old name in the meantime. */
    free(held->temp_file);
    held->temp_file = nullptr;
    body_store_set(held, nullptr, 0, 0);
    return 0;
}

/* The label as one line's tail: CR and LF written as "%0D" and "%0A". */
void append_label(std::string &line, const char *label)
{
    for (const char *p = label; *p != '\0'; p++) {
        if (*p == '\r')
            line += "%0D";
        else if (*p == '\n')
            line += "%0A";
        else
            line += *p;
    }
}

/* Takes or gives back the lock on the whole of fd's file. 0, or -1 with errno set. */
int lock_file(int fd, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int op = type == F_UNLCK ? F_SETLK : F_SETLKW;
    while (fcntl(fd, op, &fl) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

/* Copies the file src (when not NULL), else the size bytes at data, into a new
 * quarantine file in dir. The copy is written and synced under a partial name before the
 * new file's unique name is made, so that a writer killed while copying leaves a partial
 * copy (which the next sweep removes), not an empty quarantine file without its INDEX
 * line. 0 with the new file's path in *target (heap); else errno is set, nothing is left
 * behind, and the result is QUARANTINE_PUT_FAILED (the copy failed) or
 * QUARANTINE_PUT_NO_NAME (no partial copy or unique name could be made). */
int copy_to_new(const char *dir, const char *src, const void *data, uint64_t size,
                char **target)
{
    *target = nullptr;
    std::vector<char> partial;
    int fd = partial_create(dir, partial);
    if (fd < 0)
        return QUARANTINE_PUT_NO_NAME;
    int rc = QUARANTINE_PUT_FAILED;
    if (partial_fill(fd, src, data, size) == 0) {
        *target = util_temp_file(dir, QUARANTINE_TEMPLATE, nullptr);
        if (*target == nullptr)
            rc = QUARANTINE_PUT_NO_NAME;
        else if (partial_commit(fd, partial, *target) == 0)
            return 0;
        else
            fd = -1;
    }
    int e = errno;
    if (fd >= 0) {
        unlink(partial.data());
        close(fd);
    }
    if (*target != nullptr)
        unlink(*target);
    free(*target);
    *target = nullptr;
    errno = e;
    return rc;
}

/* copy_to_new for a BodyStore, logged: the new file's path (heap), or NULL. */
char *copy_to_quarantine(const char *dir, const BodyStore *held)
{
    char *target = nullptr;
    int rc = copy_to_new(dir, held->temp_file, held->data, held->size, &target);
    if (rc == 0)
        return target;
    int e = errno;
    if (rc == QUARANTINE_PUT_NO_NAME)
        log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_CREATE_FAILED, dir, e);
    else
        log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_STORE_FAILED,
                       held->temp_file != nullptr ? held->temp_file : dir, e);
    return nullptr;
}

} // namespace

int quarantine_index_append(const char *dir, const char *path, const char *label)
{
    if (dir == nullptr || path == nullptr)
        return -1;
    std::string index;
    std::string line;
    try {
        index = join(dir, QUARANTINE_INDEX);
        line = path;
        line += ' ';
        append_label(line, label != nullptr ? label : "unknown");
        line += '\n';
    } catch (const std::bad_alloc &) {
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_NAME, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
        return -1;
    }
    const char *ip = index.c_str();

    /* A stop never ends the process in the middle of a line. */
    StopGuardHold guard;
    std::lock_guard<std::mutex> hold(g_index_mutex);
    /* O_NONBLOCK: a FIFO put in place of INDEX must not hold the thread. */
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(ip, flags | O_CREAT | O_EXCL, k_mode);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(ip, flags);
    if (fd < 0) {
        int e = errno;
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_OPEN, 2, KSMRES_INT, e, KSMRES_STRING,
                util_strerror(e));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_OPEN, 2, KSMRES_INT, EINVAL, KSMRES_STRING,
                util_strerror(EINVAL));
        return -1;
    }
    int rc = created ? fchmod(fd, k_mode) : 0;
    if (rc == 0)
        rc = lock_file(fd, F_WRLCK);
    if (rc == 0) {
        /* Under the lock the end of the file is where this line starts: a line that
         * could not be written whole is cut off again. */
        off_t start = fstat(fd, &st) == 0 ? st.st_size : -1;
        rc = write_all(fd, line.data(), line.size());
        if (rc != 0 && start >= 0) {
            int e = errno;
            if (ftruncate(fd, start) != 0) {
                /* nothing more to do: the write error is reported below */
            }
            errno = e;
        }
        int e = errno;
        lock_file(fd, F_UNLCK);
        errno = e;
    }
    int e = errno;
    if (close(fd) != 0 && rc == 0) {
        rc = -1;
        e = errno;
    }
    if (rc != 0)
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_WRITE, 3, KSMRES_STRING,
                     ip, KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    return rc;
}

int quarantine_put(const char *dir, const char *file, const void *data, uint64_t size,
                   char **target)
{
    if (target != nullptr)
        *target = nullptr;
    if (dir == nullptr || target == nullptr) {
        errno = EINVAL;
        return QUARANTINE_PUT_FAILED;
    }
    try {
        sweep_partials_once(dir);
        if (file != nullptr) {
            char *moved = util_temp_file(dir, QUARANTINE_TEMPLATE, nullptr);
            if (moved == nullptr)
                return QUARANTINE_PUT_NO_NAME;
            if (rename(file, moved) == 0) {
                *target = moved;
                return 1;
            }
            unlink(moved);
            free(moved);
        }
        return copy_to_new(dir, file, data, size, target);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return QUARANTINE_PUT_FAILED;
    }
}

int quarantine_store(BodyStore *held, const char *label, char **name_out)
{
    if (name_out != nullptr)
        *name_out = nullptr;
    if (held == nullptr)
        return -1;
    char *dir = config_text_dup(CONFIG_MOVE_CONCERNING_FILES_TO);
    if (dir == nullptr || dir[0] == '\0') {
        free(dir);
        return -1;
    }
    /* The copy and its INDEX line are written whole before a stop may end the process. */
    StopGuardHold guard;
    try {
        sweep_partials_once(dir);
    } catch (const std::bad_alloc &) {
        /* swept at a later store */
    }
    char *target = nullptr;
    if (held->temp_file != nullptr) {
        target = util_temp_file(dir, QUARANTINE_TEMPLATE, nullptr);
        if (target == nullptr) {
            log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_CREATE_FAILED, dir, errno);
            free(dir);
            return -1;
        }
        if (move_file(held, target) != 0) {
            unlink(target);
            free(target);
            target = nullptr;
        }
    }
    if (target == nullptr) {
        try {
            target = copy_to_quarantine(dir, held);
        } catch (const std::bad_alloc &) {
            log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_CREATE_FAILED, dir, ENOMEM);
        }
    }
    if (target == nullptr) {
        free(dir);
        return -1;
    }

    if (name_out != nullptr) {
        const char *slash = strrchr(target, '/');
        *name_out = strdup(slash != nullptr ? slash + 1 : target);
    }
    const char *text = label;
    if (text == nullptr || text[0] == '\0')
        text = held->kind == BODY_STORE_REQUEST ? "request" : "response";
    quarantine_index_append(dir, target, text);
    log_msg(3, KSLOG_INFO, QUARANTINE_MSG_STORED, 1, KSMRES_STRING, target);
    free(target);
    free(dir);
    return 0;
}
