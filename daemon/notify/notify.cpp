/* Notification mail: notice files in TemporaryDir, the notification process that sends them in the background, and the run of the mail transfer program. */
#include "daemon/notify/notify.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/stopguard.h"
#include "daemon/core/util.h"
#include "daemon/core/product.h"
#include "support/ksutil.h"

namespace {

int mail_run_stream(ks_stream *file, const char *subject, const char *recipients, bool in_daemon);
int mail_run_path(const char *path, const char *subject, const char *recipients, bool in_daemon);

/* The mail programs of the system, tried in this order. */
const char *const k_sendmail_programs[] = {"/usr/sbin/sendmail", "/usr/lib/sendmail"};
const char *const k_mail_programs[] = {"/usr/local/bin/mail", "/usr/bin/mail", "/bin/mail"};

const int k_sendmail_recipients = 6;
const int k_mail_recipients = 5;

/* Hand-overs that may fail before the notification process is given up. */
const int k_max_failures = 9;

/* Time a mail program has to take its message and end (milliseconds); then it is
 * killed, so that a stalled program never holds the thread that waits for it. */
const int k_default_time_limit_ms = 60 * 1000;
std::atomic<int> g_time_limit_ms{k_default_time_limit_ms};

/* The notification process, as the daemon sees it. The mutex keeps each request record
 * together on the pipe and guards these fields. */
std::mutex g_pipe_mutex;
pid_t g_pid = 0;
int g_fd = -1;
int g_failures = 0;

/* Test override of the mail programs (mail_set_programs). */
std::mutex g_programs_mutex;
bool g_programs_set = false;
std::string g_sendmail_list;
std::string g_mail_list;

/* Set by SIGTERM and SIGINT inside the notification process. */
volatile sig_atomic_t g_child_stop = 0;

/* Once the daemon stops, a mail program that it runs itself has this long to take its
 * message and end, then it is killed (milliseconds): well within the stop's wait for the
 * sessions, which would otherwise end the process with the program still running and its
 * notice file left behind. A detached mail process (run_detached) has the time limit. */
const int k_stop_grace_ms = 5000;

/* Longest single wait on a mail program run by the daemon itself, so that a stop is seen
 * soon (milliseconds). */
const int k_stop_check_ms = 100;

/* The bounds of one mail program's run. */
struct MailClock {
    long long deadline;   /* the time limit (ksutil_monotonic_ms) */
    bool in_daemon;       /* run by the daemon itself: a stop shortens the run */
    long long stop_by;    /* the end of the stop's grace once a stop was seen, else 0 */

    /* 0 while the run may go on, else ETIMEDOUT (time limit) or ECANCELED (stop). */
    int check()
    {
        long long now = ksutil_monotonic_ms();
        if (in_daemon && stop_by == 0 && g_stop.load(std::memory_order_relaxed) != 0)
            stop_by = now + k_stop_grace_ms;
        if (stop_by != 0 && now >= stop_by && stop_by < deadline)
            return ECANCELED;
        return now >= deadline ? ETIMEDOUT : 0;
    }

    /* The longest poll before the next check (milliseconds). */
    int slice() const
    {
        long long end = stop_by != 0 && stop_by < deadline ? stop_by : deadline;
        long long left = end - ksutil_monotonic_ms();
        long long most = in_daemon ? k_stop_check_ms : 1000000;
        return left <= 0 ? 0 : left > most ? (int)most : (int)left;
    }
};

void log_errno(int sublevel, int level, int msgid, int err)
{
    log_msg(sublevel, level, msgid, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
}

void log_path_errno(int sublevel, int level, int msgid, const char *path, int err)
{
    log_msg(sublevel, level, msgid, 3, KSMRES_STRING, path != nullptr ? path : "", KSMRES_INT,
            err, KSMRES_STRING, util_strerror(err));
}

bool has_line_break(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

std::vector<std::string> split_paths(const char *list)
{
    std::vector<std::string> out;
    if (list == nullptr)
        return out;
    std::string s = list;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(':', start);
        if (end == std::string::npos)
            end = s.size();
        if (end > start)
            out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

/* The mail program to run: its path and whether it takes sendmail's arguments. False
 * when none is executable. */
bool choose_program(std::string *program, bool *sendmail)
{
    std::vector<std::string> sendmails;
    std::vector<std::string> mails;
    bool chosen_lists = false;
    {
        std::lock_guard<std::mutex> hold(g_programs_mutex);
        if (g_programs_set) {
            sendmails = split_paths(g_sendmail_list.c_str());
            mails = split_paths(g_mail_list.c_str());
            chosen_lists = true;
        }
    }
#ifdef PALISAR_TEST_BUILD
    if (!chosen_lists) {
        const char *s = getenv("KSPL_TEST_SENDMAIL");
        const char *m = getenv("KSPL_TEST_MAIL");
        if (s != nullptr || m != nullptr) {
            sendmails = split_paths(s);
            mails = split_paths(m);
            chosen_lists = true;
        }
    }
#endif
    if (!chosen_lists) {
        sendmails.assign(std::begin(k_sendmail_programs), std::end(k_sendmail_programs));
        mails.assign(std::begin(k_mail_programs), std::end(k_mail_programs));
    }
    for (const std::string &p : sendmails) {
        if (access(p.c_str(), X_OK) == 0) {
            *program = p;
            *sendmail = true;
            return true;
        }
    }
    for (const std::string &p : mails) {
        if (access(p.c_str(), X_OK) == 0) {
            *program = p;
            *sendmail = false;
            return true;
        }
    }
    return false;
}

/* Writes all of data to fd: true when every byte went out. */
bool write_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= (size_t)n;
    }
    return true;
}

/* Writes len bytes to the non-blocking descriptor fd, waiting for room within the bounds
 * of clock. 0, or -1 with errno set (ETIMEDOUT when the time ran out, ECANCELED when the
 * stop's grace did). */
int feed(int fd, const char *data, size_t len, MailClock *clock)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int why = clock->check();
        if (why != 0) {
            errno = why;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, clock->slice()) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

/* Copies the notice file into the mail program's pipe fd in blocks of 128 bytes. 0, or
 * -1 with errno set (as feed). */
int copy_file(ks_stream *file, int fd, MailClock *clock)
{
    char block[128];
    for (;;) {
        errno = 0;
        size_t n = ks_fread(block, 1, sizeof block, file);
        if (n < sizeof block && !ks_feof(file)) {
            if (errno == 0)
                errno = EIO;
            return -1;
        }
        if (n > 0 && feed(fd, block, n, clock) != 0)
            return -1;
        if (n < sizeof block)
            return 0;
    }
}

/* How the wait for a mail program ended. */
enum WaitEnd { WAIT_ENDED, WAIT_TIME_UP, WAIT_STOPPED };

/* Waits until the child pid has ended (without reaping it) or a bound of clock has
 * passed. WAIT_ENDED also when it cannot be waited for. */
WaitEnd wait_end(pid_t pid, MailClock *clock)
{
#ifdef SYS_pidfd_open
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pfd >= 0) {
        for (;;) {
            int why = clock->check();
            struct pollfd p = {pfd, POLLIN, 0};
            int r = poll(&p, 1, why != 0 ? 0 : clock->slice());
            if (r > 0 || (r < 0 && errno != EINTR)) {
                close(pfd);
                return WAIT_ENDED;
            }
            if (why != 0) {
                close(pfd);
                return why == ECANCELED ? WAIT_STOPPED : WAIT_TIME_UP;
            }
        }
    }
#endif
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return WAIT_ENDED;
        }
        if (info.si_pid == pid)
            return WAIT_ENDED;
        int why = clock->check();
        if (why != 0)
            return why == ECANCELED ? WAIT_STOPPED : WAIT_TIME_UP;
        struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

/* ---- the notification process ---- */

void on_stop_signal(int)
{
    g_child_stop = 1;
}

void on_child_signal(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void set_handler(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

/* Closes every descriptor from 3 up except keep. */
void close_other_descriptors(int keep)
{
#ifdef SYS_close_range
    bool done = true;
    if (keep > 3 && syscall(SYS_close_range, 3u, (unsigned)(keep - 1), 0u) != 0)
        done = false;
    if (done && syscall(SYS_close_range, (unsigned)(keep + 1), ~0u, 0u) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1048576)
        max = 1048576;
    for (long fd = max - 1; fd >= 3; fd--)
        if (fd != keep)
            close((int)fd);
}

/* Reads one request record (up to its NUL) into buf, and the descriptor of its notice
 * file that came with it into *notice_fd (-1 when none did). 1 when one was read, 0 at
 * the end of the pipe, on an error or when asked to stop. A signal does not lose the
 * bytes already read. */
int read_request(int fd, char *buf, size_t size, int *notice_fd)
{
    memset(buf, 0, size);
    *notice_fd = -1;
    size_t got = 0;
    while (got < size) {
        struct iovec iov = {buf + got, 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            if (g_child_stop)
                break;
            continue;
        }
        if (n <= 0)
            break;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            int received;
            memcpy(&received, CMSG_DATA(c), sizeof received);
            if (*notice_fd >= 0)
                close(*notice_fd);
            *notice_fd = received;
        }
        if (buf[got] == '\0')
            return 1;
        got++;
    }
    if (got == size) {
        buf[size - 1] = '\0';
        return 1;
    }
    if (*notice_fd >= 0)
        close(*notice_fd);
    *notice_fd = -1;
    return 0;
}

/* Next field of a request: skips line ends and returns the text up to the next one. */
char *next_field(char **cursor)
{
    char *p = *cursor;
    while (*p == '\n')
        p++;
    if (*p == '\0')
        return nullptr;
    char *end = strchr(p, '\n');
    if (end != nullptr) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = p + strlen(p);
    }
    return p;
}

/* Only our own notice files are mailed and removed on request. */
bool is_notice_path(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return strncmp(base, "kspl_notify_", 12) == 0;
}

/* Runs one mail in a detached grandchild, which removes the notice file afterwards.
 * request_fd: the request pipe, which the grandchild closes, so that a daemon whose
 * notification process is gone finds no reader on the pipe while a mail still runs.
 * notice_fd: the notice file as the daemon had it open (-1: opened by path), holding its
 * lock until the grandchild ends. */
void run_detached(int request_fd, int notice_fd, const char *path, const char *subject,
                  const char *recipients)
{
    pid_t first = fork();
    if (first < 0) {
        unlink(path);
        return;
    }
    if (first == 0) {
        setsid();
        pid_t second = fork();
        if (second == 0) {
            close(request_fd);
            /* mail_run waits for its mail program itself. */
            set_handler(SIGCHLD, SIG_DFL, 0);
            ks_stream *file = notice_fd >= 0 && lseek(notice_fd, 0, SEEK_SET) == 0
                                  ? ks_fdopen(notice_fd, "r")
                                  : nullptr;
            if (file != nullptr)
                mail_run_stream(file, subject, recipients, false);
            else
                mail_run_path(path, subject, recipients, false);
            unlink(path);
            _exit(0);
        }
        if (second < 0)
            unlink(path);
        _exit(0);
    }
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void notification_process(int fd)
{
    g_child_stop = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    set_handler(SIGTERM, on_stop_signal, 0);
    set_handler(SIGINT, on_stop_signal, 0);
    set_handler(SIGCHLD, on_child_signal, SA_RESTART | SA_NOCLDSTOP);
    set_handler(SIGHUP, SIG_IGN, 0);
    set_handler(SIGPIPE, SIG_IGN, 0);
    close_other_descriptors(fd);

    static char request[NOTIFY_REQUEST_MAX];
    while (!g_child_stop) {
        int notice_fd = -1;
        if (!read_request(fd, request, sizeof request, &notice_fd))
            break;
        /* The grandchild keeps the notice's descriptor; this process lets it go. */
        struct NoticeFd {
            int fd;
            ~NoticeFd()
            {
                if (fd >= 0)
                    close(fd);
            }
        } held{notice_fd};
        char *cursor = request;
        char *path = next_field(&cursor);
        char *subject = next_field(&cursor);
        char *recipients = next_field(&cursor);
        if (path == nullptr)
            continue;
        if (!is_notice_path(path)) {
            log_msg(3, KSLOG_ERROR, NOTIFY_MSG_BAD_REQUEST, 1,
                         KSMRES_STRING, path);
            continue;
        }
        if (subject == nullptr || recipients == nullptr) {
            unlink(path);
            continue;
        }
        run_detached(fd, notice_fd, path, subject, recipients);
    }
    close(fd);
    _exit(0);
}

/* Sends the record (len bytes) on the request socket fd, with the notice file's
 * descriptor notice_fd (when not -1) on its first byte. True when every byte went out. */
bool send_record(int fd, int notice_fd, const char *data, size_t len)
{
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    struct iovec iov = {const_cast<char *>(data), len};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (notice_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &notice_fd, sizeof(int));
    }
    ssize_t n;
    while ((n = sendmsg(fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return false;
    return write_all(fd, data + n, len - (size_t)n);
}

/* Writes a request record to the notification process, with the descriptor of the
 * notice file (notice_fd), so that the notice stays held by its lock (which belongs to
 * the open file) from this process to the one that mails it. False when no process
 * runs, the record does not fit or the write failed (counted as a failed hand-over). */
bool hand_over(const char *path, int notice_fd, const char *subject, const char *recipients,
               bool *attempted)
{
    std::string record = std::string(path) + "\n" + subject + "\n" + recipients;
    /* A record cut short would mail the wrong recipients: such a mail is run here. */
    if (record.size() + 1 > NOTIFY_REQUEST_MAX)
        return false;
    std::lock_guard<std::mutex> hold(g_pipe_mutex);
    if (g_pid == 0 || g_fd < 0)
        return false;
    *attempted = true;
    int fd = g_fd;
    return util_without_sigpipe(
        [&] { return send_record(fd, notice_fd, record.c_str(), record.size() + 1); });
}

bool process_running(void)
{
    std::lock_guard<std::mutex> hold(g_pipe_mutex);
    return g_pid != 0;
}

} // namespace

/* ---- notices ---- */

namespace {

/* Opens the notice file path with mode and locks it (flock(2)) for as long as it stays
 * open: a notice file that nobody holds was left by a process that was killed. NULL
 * (errno set) when it cannot be opened or locked, or when it lost its name before it was
 * locked (another process's removal of left files took it). */
ks_stream *open_held(const char *path, const char *mode)
{
    ks_stream *stream = ks_fopen_flags(path, mode, O_NOFOLLOW | O_CLOEXEC, 0660);
    if (stream == nullptr)
        return nullptr;
    int fd = ks_fileno(stream);
    struct stat by_fd, by_name;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0 && fstat(fd, &by_fd) == 0 && lstat(path, &by_name) == 0 &&
        by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino)
        return stream;
    int err = rc != 0 ? errno : ENOENT;
    ks_fclose(stream);
    errno = err;
    return nullptr;
}

} // namespace

Notice *notice_new(int kind)
{
    Notice *notice = static_cast<Notice *>(calloc(1, sizeof *notice));
    if (notice == nullptr)
        return nullptr;
    notice->kind = kind;
    /* The notice files that a killed daemon left (a running one holds each of its own)
     * go before this process makes its first one. */
    try {
        const std::string dir = config_text(CONFIG_TEMPORARY_DIR);
        if (!dir.empty())
            util_sweep_unheld_once(dir.c_str(), NOTICE_TEMPLATE, 0);
    } catch (const std::bad_alloc &) {
        /* swept with a later notice */
    }
    int err = 0;
    for (int attempt = 0; attempt < 4 && notice->stream == nullptr; attempt++) {
        notice->path = util_temp_file(nullptr, NOTICE_TEMPLATE, nullptr);
        if (notice->path == nullptr) {
            err = errno;
            break;
        }
        notice->stream = open_held(notice->path, "w+");
        if (notice->stream == nullptr) {
            err = errno;
            unlink(notice->path);
            free(notice->path);
            notice->path = nullptr;
        }
    }
    if (notice->stream == nullptr) {
        free(notice);
        errno = err;
        return nullptr;
    }
    return notice;
}

int notice_printf(Notice *notice, const char *format, ...)
{
    if (notice == nullptr || format == nullptr)
        return -1;
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int len = vasprintf(&text, format, ap);
    va_end(ap);
    if (len < 0)
        return -1;

    bool reopened = false;
    if (notice->stream == nullptr) {
        if (notice->path == nullptr) {
            notice->path = util_temp_file(nullptr, NOTICE_TEMPLATE, nullptr);
            if (notice->path == nullptr) {
                log_errno(3, KSLOG_ERROR, NOTIFY_MSG_NOTICE_CREATE, errno);
                free(text);
                return -1;
            }
        }
        notice->stream = open_held(notice->path, "a+");
        if (notice->stream == nullptr) {
            log_path_errno(3, KSLOG_ERROR, NOTIFY_MSG_NOTICE_OPEN, notice->path, errno);
            free(text);
            return -1;
        }
        reopened = true;
    }
    int rc = len;
    if (len > 0 && ks_fwrite(text, 1, (size_t)len, notice->stream) != (size_t)len)
        rc = -1;
    free(text);
    if (reopened) {
        if (ks_fclose(notice->stream) != 0) {
            log_path_errno(3, KSLOG_ERROR, NOTIFY_MSG_NOTICE_CLOSE, notice->path, errno);
            rc = -1;
        }
        notice->stream = nullptr;
    }
    return rc;
}

void notice_free(Notice *notice)
{
    if (notice == nullptr)
        return;
    /* Removed while still held, so that nobody takes it for a left one meanwhile. */
    if (notice->path != nullptr) {
        unlink(notice->path);
        free(notice->path);
    }
    if (notice->stream != nullptr)
        ks_fclose(notice->stream);
    free(notice);
}

char *notify_subject(int kind, char *buf, size_t size)
{
    static const char *const words[] = {"Notice", "Alert", "Error", "Warning", "Notice", "Info"};
    const char *word = kind >= 0 && kind < (int)(sizeof words / sizeof words[0]) ? words[kind] : "";
    char subject[80];
    snprintf(subject, sizeof subject, "%s %s", PRODUCT_NAME, word);
    if (buf != nullptr && size > 0)
        snprintf(buf, size, "%s", subject);
    return buf;
}

/* ---- sending ---- */

int notify_send(const char *text, int kind, const char *recipients)
{
    char *configured = nullptr;
    if (recipients == nullptr || recipients[0] == '\0') {
        configured = config_text_dup(CONFIG_EMAIL_TO);
        recipients = configured;
    }
    if (recipients == nullptr || recipients[0] == '\0') {
        free(configured);
        return 0;
    }
    /* The recipients end up in a mail header and in a line of the request record. */
    if (has_line_break(recipients)) {
        log_msg(3, KSLOG_ERROR, NOTIFY_MSG_BAD_RECIPIENTS, 0);
        free(configured);
        return -1;
    }
    std::string to = recipients;
    free(configured);

    /* A stop never ends the process while the notice file is being written. */
    stopguard_enter();
    Notice *notice = notice_new(kind);
    if (notice == nullptr) {
        stopguard_leave();
        log_errno(3, KSLOG_ERROR, NOTIFY_MSG_NOTICE_FAILED, errno);
        return -1;
    }
    int written = notice_printf(notice, "%s", text != nullptr ? text : "");
    stopguard_leave();
    if (written < 0) {
        notice_free(notice);
        return -1;
    }
    /* The text is in the file before anyone reads it; the notice stays open, and so
     * held, until it is mailed or handed over with its descriptor. */
    if (ks_fflush(notice->stream) != 0) {
        log_path_errno(3, KSLOG_ERROR, NOTIFY_MSG_NOTICE_CLOSE, notice->path, errno);
        notice_free(notice);
        return -1;
    }
    log_msg(3, KSLOG_DEBUG, NOTIFY_MSG_SENDING, 1, KSMRES_STRING, to.c_str());
    char subject[80];
    notify_subject(kind, subject, sizeof subject);

    if (process_running()) {
        log_msg(3, KSLOG_DEBUG, NOTIFY_MSG_HANDING_OVER, 0);
        bool attempted = false;
        if (hand_over(notice->path, ks_fileno(notice->stream), subject, to.c_str(),
                      &attempted)) {
            /* The notification process removes the file once the mail is out. */
            free(notice->path);
            notice->path = nullptr;
            notice_free(notice);
            return 0;
        }
        if (attempted) {
            log_msg(3, KSLOG_ERROR, NOTIFY_MSG_REQUEST_FAILED, 0);
            int rc = mail_run(notice->path, subject, to.c_str());
            bool give_up;
            {
                std::lock_guard<std::mutex> hold(g_pipe_mutex);
                give_up = ++g_failures > k_max_failures;
            }
            if (give_up)
                notify_process_stop();
            notice_free(notice);
            return rc;
        }
    }
    int rc = mail_run(notice->path, subject, to.c_str());
    notice_free(notice);
    return rc;
}

int mail_run(const char *path, const char *subject, const char *recipients)
{
    return mail_run_path(path, subject, recipients, true);
}

namespace {

/* mail_run; in_daemon: run by the daemon itself, whose stop cuts the run short. */
int mail_run_path(const char *path, const char *subject, const char *recipients, bool in_daemon)
{
    if (path == nullptr || subject == nullptr || recipients == nullptr)
        return -1;
    if (has_line_break(recipients) || has_line_break(subject)) {
        log_msg(3, KSLOG_ERROR, NOTIFY_MSG_BAD_RECIPIENTS, 0);
        return -1;
    }
    ks_stream *file = ks_fopen_flags(path, "r", O_NOFOLLOW | O_CLOEXEC, 0);
    if (file == nullptr)
        return -1;
    int rc = mail_run_stream(file, subject, recipients, in_daemon);
    ks_fclose(file);
    return rc;
}

/* mail_run for the notice file open as file (read from where it stands; left open). */
int mail_run_stream(ks_stream *file, const char *subject, const char *recipients, bool in_daemon)
{
    if (has_line_break(recipients) || has_line_break(subject)) {
        log_msg(3, KSLOG_ERROR, NOTIFY_MSG_BAD_RECIPIENTS, 0);
        return -1;
    }
    std::string program;
    bool sendmail = false;
    if (!choose_program(&program, &sendmail)) {
        log_msg(3, KSLOG_WARNING, NOTIFY_MSG_NO_MTA, 0);
        return -1;
    }

    std::vector<std::string> args;
    args.push_back(program);
    if (sendmail) {
        args.push_back("-oi");
    } else {
        args.push_back("-s");
        args.push_back(subject);
    }
    int room = sendmail ? k_sendmail_recipients : k_mail_recipients;
    int kept = 0;
    int left_out = 0;
    std::string rest = recipients;
    for (char *save = nullptr, *tok = strtok_r(&rest[0], NOTIFY_RECIPIENT_SEPARATORS, &save);
         tok != nullptr; tok = strtok_r(nullptr, NOTIFY_RECIPIENT_SEPARATORS, &save)) {
        if (tok[0] == '-') {
            /* It would be read as an option of the mail program. */
            log_msg(3, KSLOG_WARNING, NOTIFY_MSG_OPTION_RECIPIENT, 1, KSMRES_STRING, tok);
            left_out++;
        } else if (kept < room) {
            args.push_back(tok);
            kept++;
        } else {
            left_out++;
        }
    }
    if (kept == 0)
        return -1;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    ksutil_child *child = ksutil_spawn(argv.data(), 'w');
    if (child == nullptr)
        return -1;
    int fd = ks_fileno(child->stream);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    MailClock clock = {ksutil_monotonic_ms() + g_time_limit_ms.load(), in_daemon, 0};
    struct stat st;
    bool has_text = fstat(ks_fileno(file), &st) == 0 && st.st_size > 0;
    int fed = 0;
    int feed_error = 0;
    if (has_text) {
        std::string head;
        if (sendmail)
            head = std::string("To: ") + recipients + "\nSubject: " + subject + "\n\n";
        util_without_sigpipe([&] {
            fed = feed(fd, head.data(), head.size(), &clock);
            if (fed == 0)
                fed = copy_file(file, fd, &clock);
            feed_error = errno;
            return fed == 0;
        });
    }
    /* The end of its input lets the program finish; one that does not within the time
     * limit, or within the grace of a stop, is killed. */
    ks_fclose(child->stream);
    child->stream = nullptr;
    WaitEnd end = fed != 0 && feed_error == ECANCELED
                      ? WAIT_STOPPED
                      : wait_end(child->pid, &clock);
    if (end != WAIT_ENDED)
        kill(child->pid, SIGKILL);
    int status = ksutil_wait_child(child);
    free(child);
    if (end == WAIT_STOPPED) {
        log_msg(3, KSLOG_WARNING, NOTIFY_MSG_MTA_STOPPED, 1, KSMRES_STRING, program.c_str());
        return -1;
    }
    if (end == WAIT_TIME_UP) {
        log_msg(3, KSLOG_WARNING, NOTIFY_MSG_MTA_TIME_LIMIT, 2, KSMRES_STRING, program.c_str(),
                KSMRES_INT, (g_time_limit_ms.load() + 999) / 1000);
        return -1;
    }
    if (status != 0) {
        log_msg(3, KSLOG_WARNING, NOTIFY_MSG_MTA_STATUS,
                     2, KSMRES_STRING, program.c_str(), KSMRES_INT, status);
        return -1;
    }
    if (fed != 0) {
        /* The program ended without taking the whole message: the mail is cut. */
        log_msg(3, KSLOG_WARNING, NOTIFY_MSG_MTA_INPUT, 3, KSMRES_STRING, program.c_str(),
                KSMRES_INT, feed_error, KSMRES_STRING, util_strerror(feed_error));
        return -1;
    }
    return left_out > 0 ? 1 : 0;
}

} // namespace

void mail_set_time_limit(int milliseconds)
{
    g_time_limit_ms.store(milliseconds > 0 ? milliseconds : k_default_time_limit_ms);
}

void mail_set_programs(const char *sendmail_paths, const char *mail_paths)
{
    std::lock_guard<std::mutex> hold(g_programs_mutex);
    g_programs_set = sendmail_paths != nullptr || mail_paths != nullptr;
    g_sendmail_list = sendmail_paths != nullptr ? sendmail_paths : "";
    g_mail_list = mail_paths != nullptr ? mail_paths : "";
}

/* ---- the process ---- */

int notify_process_start(void)
{
    std::lock_guard<std::mutex> hold(g_pipe_mutex);
    if (g_pid != 0)
        return 1;
    int fds[2];
    /* A socket pair, so that a request carries the notice file's descriptor. Close-on-
     * exec keeps the daemon's end out of mail programs, so that the process sees the end
     * of its input when the daemon closes it. */
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        log_errno(3, KSLOG_ERROR, NOTIFY_MSG_PIPE_FAILED, errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        log_errno(3, KSLOG_ERROR, NOTIFY_MSG_FORK_FAILED, err);
        return -1;
    }
    if (pid == 0) {
        close(fds[1]);
        notification_process(fds[0]);
    }
    close(fds[0]);
    g_pid = pid;
    g_fd = fds[1];
    g_failures = 0;
    log_msg(3, KSLOG_DEBUG, NOTIFY_MSG_STARTED, 2, KSMRES_LONG, (long)pid, KSMRES_INT, g_fd);
    return 0;
}

int notify_process_stop(void)
{
    pid_t pid;
    int fd;
    int closed;
    {
        std::lock_guard<std::mutex> hold(g_pipe_mutex);
        if (g_pid == 0)
            return 0;
        pid = g_pid;
        fd = g_fd;
        g_pid = 0;
        g_fd = -1;
        closed = fd >= 0 ? close(fd) : -1;
    }
    /* The end of the pipe ends the process; a signal only when the pipe would not close. */
    if (closed != 0 && kill(pid, 0) == 0 && kill(pid, SIGTERM) != 0) {
        int err = errno;
        log_msg(3, KSLOG_INFO, NOTIFY_MSG_KILL_FAILED, 3, KSMRES_LONG, (long)pid, KSMRES_INT, err,
                KSMRES_STRING, util_strerror(err));
        return -1;
    }
    pid_t r;
    while ((r = waitpid(pid, nullptr, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        int err = errno;
        log_msg(3, KSLOG_INFO, NOTIFY_MSG_WAIT_FAILED, 3, KSMRES_LONG, (long)pid, KSMRES_INT, err,
                KSMRES_STRING, util_strerror(err));
        return -1;
    }
    log_msg(3, KSLOG_DEBUG, NOTIFY_MSG_STOPPED, 2, KSMRES_LONG, (long)pid, KSMRES_INT, fd);
    return 0;
}

pid_t notify_process_pid(void)
{
    std::lock_guard<std::mutex> hold(g_pipe_mutex);
    return g_pid;
}
