/* Child processes over pipes: start without a shell, feed or read them, collect their status. */
#include "support/ksutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

/* Every child started and not yet closed, newest first. */
static std::mutex child_lock;
static ksutil_child *child_list = nullptr;

static void list_unlink(ksutil_child *child)
{
    std::lock_guard<std::mutex> guard(child_lock);
    for (ksutil_child **p = &child_list; *p != nullptr; p = &(*p)->next) {
        if (*p == child) {
            *p = child->next;
            child->next = nullptr;
            return;
        }
    }
}

/* Closes every open descriptor from lowest up. Runs in a freshly forked child of a
 * possibly threaded process, so it uses only system calls (no malloc, no opendir) and
 * visits only open descriptors instead of every number up to the open-file limit. */
static void close_from(int lowest)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)lowest, ~0u, 0u) == 0)
        return;
#endif
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + off);
                int fd = 0;
                bool number = d->d_name[0] != '\0';
                for (const char *c = d->d_name; *c != '\0'; c++) {
                    if (*c < '0' || *c > '9') {
                        number = false;
                        break;
                    }
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= lowest && fd != dir)
                    close(fd);
                off += d->d_reclen;
            }
        }
        close(dir);
        return;
    }
    /* No /proc: the last resort is every possible number. */
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = lowest; fd < max; fd++)
        close(fd);
}

/* Puts /dev/null on descriptor target, opened with flags. */
static void null_on(int target, int flags)
{
    int fd = open("/dev/null", flags);
    if (fd < 0 || fd == target)
        return;
    dup2(fd, target);
    close(fd);
}

[[noreturn]] static void child_exec(char *const argv[], int mode, int pipe_read, int pipe_write)
{
    int target = mode == 'r' ? 1 : 0;
    int mine = mode == 'r' ? pipe_write : pipe_read;
    int other = mode == 'r' ? pipe_read : pipe_write;
    if (mine == target) {
        /* Already in place: only the close-on-exec flag must go. */
        if (fcntl(mine, F_SETFD, 0) < 0)
            _exit(1);
    } else if (dup2(mine, target) < 0) {
        _exit(1);
    }
    if (other != target)
        close(other);
    if (mine != target)
        close(mine);
    if (mode == 'r')
        null_on(0, O_RDONLY);
    else
        null_on(1, O_WRONLY);
    null_on(2, O_WRONLY);
    close_from(3);
    /* Default signal handling and no inherited signal mask for the new program. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv);
    _exit(1);
}

static pid_t wait_pid(pid_t pid, int *status)
{
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

ksutil_child *ksutil_spawn(char *const argv[], int mode)
{
    if ((mode != 'r' && mode != 'w') || argv == nullptr || argv[0] == nullptr ||
        argv[0][0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    ksutil_child *child = static_cast<ksutil_child *>(calloc(1, sizeof *child));
    if (child == nullptr)
        return nullptr;
    child->read_fd = -1;
    child->write_fd = -1;
    child->mode = mode;

    /* Close-on-exec keeps these ends out of children that other threads start. */
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        free(child);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        free(child);
        errno = err;
        return nullptr;
    }
    if (pid == 0)
        child_exec(argv, mode, fds[0], fds[1]);

    child->pid = pid;
    int keep;
    if (mode == 'r') {
        close(fds[1]);
        keep = fds[0];
    } else {
        close(fds[0]);
        keep = fds[1];
    }
    child->stream = ks_fdopen(keep, mode == 'r' ? "r" : "w");
    if (child->stream == nullptr) {
        int err = errno;
        close(keep);
        int status;
        wait_pid(pid, &status);
        free(child);
        errno = err;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(child_lock);
    child->next = child_list;
    child_list = child;
    return child;
}

ks_stream *ksutil_popen(char *const argv[], int mode)
{
    ksutil_child *child = ksutil_spawn(argv, mode);
    return child != nullptr ? child->stream : nullptr;
}

int ksutil_wait_child(ksutil_child *child)
{
    if (child == nullptr || child->pid <= 0)
        return -1;
    list_unlink(child);
    if (child->mode == 'r') {
        /* Take the rest of the output so that the child is not killed by SIGPIPE. */
        char sink[512];
        if (child->stream != nullptr) {
            while (ks_fread(sink, 1, sizeof sink, child->stream) > 0) {
            }
        } else if (child->read_fd >= 0) {
            ssize_t n;
            while ((n = read(child->read_fd, sink, sizeof sink)) > 0 ||
                   (n < 0 && errno == EINTR)) {
            }
        }
    }
    if (child->stream != nullptr) {
        ks_fclose(child->stream);
        child->stream = nullptr;
    }
    if (child->read_fd >= 0) {
        close(child->read_fd);
        child->read_fd = -1;
    }
    if (child->write_fd >= 0) {
        close(child->write_fd);
        child->write_fd = -1;
    }
    int status = 0;
    if (wait_pid(child->pid, &status) != child->pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1;
}

int ksutil_pclose(ks_stream *stream)
{
    if (stream == nullptr)
        return -1;
    ksutil_child *found = nullptr;
    {
        std::lock_guard<std::mutex> guard(child_lock);
        for (ksutil_child **p = &child_list; *p != nullptr; p = &(*p)->next) {
            if ((*p)->stream == stream) {
                found = *p;
                *p = found->next;
                found->next = nullptr;
                break;
            }
        }
    }
    if (found == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int rc = ksutil_wait_child(found);
    free(found);
    return rc;
}

int ksutil_run_write(char *const argv[], const ksutil_strlist *list)
{
    ks_stream *stream = ksutil_popen(argv, 'w');
    if (stream == nullptr)
        return -1;

    /* A child that stops reading must not kill the caller: SIGPIPE is held back in this
     * thread while writing, and one it raised is taken away again before unblocking. */
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken = false;
    for (const ksutil_strlist *node = list; node != nullptr; node = node->next) {
        size_t len = node->text != nullptr ? strlen(node->text) : 0;
        if (len > 0 && ks_fwrite(node->text, 1, len, stream) != len) {
            broken = true;
            break;
        }
    }
    if (broken && !was_pending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return ksutil_pclose(stream);
}

int ksutil_run_read_lines(char *const argv[], ksutil_strlist **list, size_t size)
{
    if (size < 2) {
        errno = EINVAL;
        return -1;
    }
    char *line = static_cast<char *>(malloc(size));
    if (line == nullptr)
        return -1;
    ks_stream *stream = ksutil_popen(argv, 'r');
    if (stream == nullptr) {
        free(line);
        return -1;
    }
    while (ksutil_read_long_line(stream, line, size, 0, nullptr) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        if (list != nullptr)
            ksutil_strlist_append(list, line);
    }
    free(line);
    return ksutil_pclose(stream);
}
