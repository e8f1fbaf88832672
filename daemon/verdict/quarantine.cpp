/* Quarantine of blocked objects: copies "kspl_qf_XXXXXX" in MoveConcerningFilesTo and their lines in its "INDEX" file. */
#include "daemon/verdict/quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/body_dir.h"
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

/* A fresh name after QUARANTINE_TEMPLATE: its "XXXXXX" filled in. False when the
 * system's random source fails. */
bool fresh_name(std::string &out)
{
    out = QUARANTINE_TEMPLATE;
    return util_random_letters(&out[out.size() - 6], 6) == 0;
}

/* Gives the file src a fresh quarantine name in dir (its path in target) without ever
 * replacing a file there and without making the name first: a process killed at any
 * point leaves src or the whole file under the new name, never an empty quarantine file.
 * Where the file system knows no RENAME_NOREPLACE, link(2) (which refuses an existing
 * name, too) and an unlink do it; where it has no links either, the name is made empty
 * first and then renamed onto. Only a regular file is renamed. 0, or -1 with errno set
 * (EXDEV: another file system; src is as it was). */
int rename_fresh(const char *src, const char *dir, std::string &target)
{
    struct stat st;
    if (lstat(src, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; attempt++) {
        std::string name;
        if (!fresh_name(name))
            return -1;
        target = join(dir, name.c_str());
        if (renameat2(AT_FDCWD, src, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            body_dir_file_removed(src);
            return 0;
        }
        err = errno;
        if (err != EINVAL && err != ENOSYS)
            continue;
        if (link(src, target.c_str()) == 0) {
            unlink(src);
            body_dir_file_removed(src);
            return 0;
        }
        err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS)
            continue;
        char *reserved = util_temp_file(dir, QUARANTINE_TEMPLATE, nullptr);
        if (reserved == nullptr)
            return -1;
        int rc = rename(src, reserved);
        err = errno;
        if (rc == 0)
            target = reserved;
        else
            unlink(reserved);
        free(reserved);
        if (rc == 0) {
            body_dir_file_removed(src);
            return 0;
        }
    }
    errno = err;
    return -1;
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

/* Gives the partial copy (fd, path) a fresh quarantine name in dir (rename_fresh) and
 * lets it go; it is renamed while still locked, so that no sweep takes it for a left
 * copy. 0, or -1 with errno set (the partial copy removed). */
int partial_commit(int fd, const std::vector<char> &path, const char *dir, std::string &target)
{
    int rc = rename_fresh(path.data(), dir, target);
    int e = errno;
    if (rc != 0)
        unlink(path.data());
    /* The data was synced: a failing close loses nothing. */
    close(fd);
    errno = e;
    return rc;
}

/* Moves the store's temporary file into dir under a fresh quarantine name (its path in
 * target); the store is empty afterwards. 0, or -1 with errno set (the store keeps its
 * file). */
int move_file(BodyStore *held, const char *dir, std::string &target)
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
    if (rename_fresh(held->temp_file, dir, target) != 0)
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

/* INDEX of a directory held for writing: this process's mutex and a lock on the file.
 * A copy gets its name and its line under one hold, so that whoever holds INDEX never
 * finds a copy whose line is still to come. The file is opened without following a
 * symbolic link and without blocking on a FIFO put in its place. */
class IndexHold {
public:
    explicit IndexHold(const char *dir) : path_(join(dir, QUARANTINE_INDEX)), hold_(g_index_mutex)
    {
        open_locked(false);
    }
    ~IndexHold()
    {
        if (fd_ >= 0) {
            lock_file(fd_, F_UNLCK);
            close(fd_);
        }
    }
    IndexHold(const IndexHold &) = delete;
    IndexHold &operator=(const IndexHold &) = delete;

    /* The descriptor of INDEX (read and write where allowed), -1 when it is not held. */
    int fd() const { return fd_; }
    bool readable() const { return readable_; }

    /* Appends line in one write (a line that could not be written whole is cut off again),
     * opening INDEX first when it is not held (made with mode 0660 when missing). 0, or -1
     * (logged). */
    int append(const std::string &line)
    {
        if (fd_ < 0) {
            int rc = open_locked(true);
            if (rc != 0) {
                int e = errno;
                if (rc == -1)
                    log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_OPEN, 2, KSMRES_INT, e,
                            KSMRES_STRING, util_strerror(e));
                else
                    log_write_failed(e);
                return -1;
            }
        }
        /* Under the lock the end of the file is where this line starts. */
        struct stat st;
        off_t start = fstat(fd_, &st) == 0 ? st.st_size : -1;
        if (write_all(fd_, line.data(), line.size()) == 0)
            return 0;
        int e = errno;
        if (start >= 0 && ftruncate(fd_, start) != 0) {
            /* nothing more to do: the write error is reported below */
        }
        log_write_failed(e);
        return -1;
    }

private:
    /* Opens INDEX (made when create is set and it is missing) and locks it. 0; -1 when it
     * cannot be opened or is no regular file; -2 when it cannot be locked; errno set. */
    int open_locked(bool create)
    {
        const char *ip = path_.c_str();
        const int flags = O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        int access = O_RDWR;
        int fd = create ? open(ip, access | flags | O_CREAT | O_EXCL, k_mode) : -1;
        bool created = fd >= 0;
        if (fd < 0 && (!create || errno == EEXIST)) {
            fd = open(ip, access | flags);
            if (fd < 0 && errno == EACCES) {
                /* Writable but not readable: lines are still appended. */
                access = O_WRONLY;
                fd = open(ip, access | flags);
            }
        }
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if ((created && fchmod(fd, k_mode) != 0) || lock_file(fd, F_WRLCK) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -2;
        }
        fd_ = fd;
        readable_ = access == O_RDWR;
        return 0;
    }

    void log_write_failed(int e) const
    {
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_WRITE, 3, KSMRES_STRING, path_.c_str(),
                KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    }

    std::string path_;
    std::lock_guard<std::mutex> hold_;
    int fd_ = -1;
    bool readable_ = false;
};

/* The INDEX line of the copy path: "<path> <label>\n"; a NULL label is "unknown". */
std::string index_line(const std::string &path, const char *label)
{
    std::string line = path;
    line += ' ';
    append_label(line, label != nullptr ? label : "unknown");
    line += '\n';
    return line;
}

/* The directories whose unlisted copies this process has looked for; under
 * g_index_mutex. */
std::set<std::string> g_listed_dirs;

/* The copy names ("kspl_qf_XXXXXX") that the lines of INDEX (fd) name as their path:
 * the first "/kspl_qf_XXXXXX " of each line (a label after it may look alike). */
std::set<std::string> listed_names(int fd)
{
    std::set<std::string> names;
    std::string text;
    std::vector<char> block(65536);
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(block.data(), (size_t)n);
        at += n;
    }
    const std::string prefix = "/" + std::string(QUARANTINE_TEMPLATE, sizeof QUARANTINE_TEMPLATE - 7);
    const size_t length = sizeof QUARANTINE_TEMPLATE - 1;
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos)
            end = text.size();
        for (size_t at = text.find(prefix, line); at < end; at = text.find(prefix, at + 1)) {
            if (at + 1 + length < end && text[at + 1 + length] == ' ') {
                names.insert(text.substr(at + 1, length));
                break;
            }
        }
        line = end + 1;
    }
    return names;
}

/* Gives the copies that a writer killed between naming a copy and writing its line left
 * without a line the line "<path> unknown", once per process and directory, under the
 * hold of INDEX. Such a copy is this user's, named after the template and was named
 * after INDEX last changed; copies older than that stay as they are (their lines may
 * have been taken out on purpose), and so does everything when INDEX is missing or
 * empty. */
void list_unlisted_once(IndexHold &index, const char *dir)
{
    if (index.fd() < 0 || !index.readable() || !g_listed_dirs.insert(dir).second)
        return;
    struct stat ist;
    if (fstat(index.fd(), &ist) != 0 || ist.st_size == 0)
        return;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    std::vector<std::string> unlisted;
    const std::string prefix(QUARANTINE_TEMPLATE, sizeof QUARANTINE_TEMPLATE - 7);
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (strlen(e->d_name) != sizeof QUARANTINE_TEMPLATE - 1 ||
            strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        const bool newer = st.st_ctim.tv_sec != ist.st_mtim.tv_sec
                               ? st.st_ctim.tv_sec > ist.st_mtim.tv_sec
                               : st.st_ctim.tv_nsec >= ist.st_mtim.tv_nsec;
        if (newer)
            unlisted.push_back(e->d_name);
    }
    closedir(d);
    if (unlisted.empty())
        return;
    const std::set<std::string> listed = listed_names(index.fd());
    for (const std::string &name : unlisted) {
        if (listed.count(name) == 0)
            index.append(index_line(join(dir, name.c_str()), nullptr));
    }
}

/* Under the hold of dir's INDEX: lists what a killed writer left unlisted
 * (list_unlisted_once), names the new copy with name_copy(target) and appends its line
 * (label as in index_line). 0 with the copy's path in target, also when only the line
 * failed (logged); else what name_copy returned, with errno set. */
template <typename NameCopy>
int commit(const char *dir, const char *label, std::string &target, NameCopy name_copy)
{
    IndexHold index(dir);
    try {
        list_unlisted_once(index, dir);
    } catch (const std::bad_alloc &) {
        /* looked for by a later copy */
        g_listed_dirs.erase(dir);
    }
    int rc = name_copy(target);
    if (rc != 0)
        return rc;
    try {
        index.append(index_line(target, label));
    } catch (const std::bad_alloc &) {
        /* The copy stays; the next process lists it. */
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_NAME, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
    }
    return 0;
}

/* Copies the file src (when not NULL), else the size bytes at data, into a new
 * quarantine file in dir with its INDEX line. The copy is written and synced under a
 * partial name and only then renamed onto a fresh name (commit), so that a writer
 * killed while copying leaves a partial copy (which the next sweep removes), never a
 * quarantine file that lacks data. 0 with the new file's path in target; else errno is
 * set, nothing is left behind, and the result is QUARANTINE_PUT_FAILED (the copy failed)
 * or QUARANTINE_PUT_NO_NAME (no partial copy or new name could be made). */
int copy_to_new(const char *dir, const char *src, const void *data, uint64_t size,
                const char *label, std::string &target)
{
    std::vector<char> partial;
    int fd = partial_create(dir, partial);
    if (fd < 0)
        return QUARANTINE_PUT_NO_NAME;
    bool handed = false;
    int rc = QUARANTINE_PUT_FAILED;
    try {
        if (partial_fill(fd, src, data, size) == 0) {
            rc = commit(dir, label, target, [&](std::string &t) {
                handed = true;
                return partial_commit(fd, partial, dir, t) == 0 ? 0 : QUARANTINE_PUT_NO_NAME;
            });
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    }
    if (rc != 0 && !handed) {
        int e = errno;
        unlink(partial.data());
        close(fd);
        errno = e;
    }
    return rc;
}

/* copy_to_new for a BodyStore, logged: true with the new file's path in target. */
bool copy_to_quarantine(const char *dir, const BodyStore *held, const char *label,
                        std::string &target)
{
    int rc = copy_to_new(dir, held->temp_file, held->data, held->size, label, target);
    if (rc == 0)
        return true;
    int e = errno;
    if (rc == QUARANTINE_PUT_NO_NAME)
        log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_CREATE_FAILED, dir, e);
    else
        log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_STORE_FAILED,
                       held->temp_file != nullptr ? held->temp_file : dir, e);
    return false;
}

} // namespace

int quarantine_index_append(const char *dir, const char *path, const char *label)
{
    if (dir == nullptr || path == nullptr)
        return -1;
    /* A stop never ends the process in the middle of a line. */
    StopGuardHold guard;
    try {
        IndexHold index(dir);
        return index.append(index_line(path, label));
    } catch (const std::bad_alloc &) {
        log_msg(3, KSLOG_ERROR, QUARANTINE_MSG_INDEX_NAME, 2, KSMRES_INT, ENOMEM, KSMRES_STRING,
                util_strerror(ENOMEM));
        return -1;
    }
}

int quarantine_put(const char *dir, const char *file, const void *data, uint64_t size,
                   const char *label, char **target)
{
    if (target != nullptr)
        *target = nullptr;
    if (dir == nullptr || target == nullptr) {
        errno = EINVAL;
        return QUARANTINE_PUT_FAILED;
    }
    /* The copy and its INDEX line are written whole before a stop may end the process. */
    StopGuardHold guard;
    try {
        sweep_partials_once(dir);
        std::string path;
        int rc = file != nullptr
                     ? commit(dir, label, path, [&](std::string &t) { return rename_fresh(file, dir, t); })
                     : -1;
        if (rc == 0)
            rc = 1;
        else
            rc = copy_to_new(dir, file, data, size, label, path);
        if (rc < 0)
            return rc;
        *target = strdup(path.c_str());
        if (*target == nullptr) {
            /* The copy stays with its line; only the caller cannot name it. */
            errno = ENOMEM;
            return QUARANTINE_PUT_FAILED;
        }
        return rc;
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
    const char *text = label;
    if (text == nullptr || text[0] == '\0')
        text = held->kind == BODY_STORE_REQUEST ? "request" : "response";
    /* The copy and its INDEX line are written whole before a stop may end the process. */
    StopGuardHold guard;
    bool stored = false;
    std::string target;
    try {
        sweep_partials_once(dir);
        if (held->temp_file != nullptr)
            stored = commit(dir, text, target,
                            [&](std::string &t) { return move_file(held, dir, t); }) == 0;
        if (!stored)
            stored = copy_to_quarantine(dir, held, text, target);
    } catch (const std::bad_alloc &) {
        log_path_errno(KSLOG_ERROR, QUARANTINE_MSG_CREATE_FAILED, dir, ENOMEM);
    }
    free(dir);
    if (!stored)
        return -1;
    if (name_out != nullptr) {
        const size_t slash = target.rfind('/');
        *name_out = strdup(target.c_str() + (slash != std::string::npos ? slash + 1 : 0));
    }
    log_msg(3, KSLOG_INFO, QUARANTINE_MSG_STORED, 1, KSMRES_STRING, target.c_str());
    return 0;
}
