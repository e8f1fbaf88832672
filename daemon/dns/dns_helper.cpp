/* DNS helper processes: the pool of forked resolver processes, their pipe protocol, and the borrowing of one helper for one look-up. */
#include "daemon/dns/dns_helper.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "daemon/core/child.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/product.h"
#include "daemon/core/util.h"
#include "daemon/dns/dns.h"
#include "daemon/net/sock.h"
#include "support/ksutil.h"

/* Catalogue messages of the helper pool. */
enum {
    MSG_WRITE_FAILED = 10001,     /* failed to write request to dns helper {1} with pid {2} ... */
    MSG_LIST_FAILED = 10062,      /* failed to create dns helper list ({1} "{2}") */
    MSG_DESTROYED = 10072,        /* dns helper {1} with pid {2} destroyed (fd {3}, {4} closed) */
    MSG_CREATED = 10087,          /* dns helper {1} with pid {2} created (fd {3}, {4}) */
    MSG_WAIT_FAILED = 10142,      /* failed to wait for dns helper {1} with pid {2} ... */
    MSG_ANSWER_PIPE_FAILED = 10177, /* failed to create dns helper response pipe ... */
    MSG_POOL_FAILED = 10202,      /* failed to create dns helper pool ({1} "{2}") */
    MSG_PASS_NAME = 10277,        /* pass host name {1} to dns helper {2} with pid {3} ... */
    MSG_FORK_FAILED = 10285,      /* failed to fork dns helper process ({1} "{2}") */
    MSG_LIMITED = 10294,          /* maximum number of dns helpers is limited to {1} */
    MSG_RETURNED = 10457,         /* dns helper {1} with pid {2} returned {3} ip address(es) for {4} */
    MSG_TIMEOUT = 10478,          /* timeout while waiting for result from dns helper {1} ... */
    MSG_UNUSABLE = 10497,         /* marked dns helper {1} with pid {2} as unusable */
    MSG_WRONG_KIND = 10517,       /* failed to read result from dns helper ... (bytes read: {3}) */
    MSG_KILL_FAILED = 10613,      /* failed to kill dns helper {1} with pid {2} ({3} "{4}") */
    MSG_REQUEST_PIPE_FAILED = 10627, /* failed to create dns helper request pipe ({1} "{2}") */
    MSG_NONE_ALIVE = 10643,       /* no more dns helpers alive, restart of {1} is required */
    MSG_READ_FAILED = 10671,      /* failed to read result from dns helper {1} with pid {2} ... */
    MSG_ALL_CREATED = 10778,      /* {1} dns helper processes created */
    MSG_READ_RESPONSE = 10807     /* read response from dns helper {1} with pid {2} */
};

enum { SLOT_UNUSABLE = -1, SLOT_IDLE = 0, SLOT_BUSY = 1 };

namespace {

struct HelperSlot {
    int state;
    int answer_fd;  /* the daemon's read end of the answer pipe */
    int request_fd; /* the daemon's write end of the request pipe */
    pid_t pid;
    bool quit_sent; /* at the stop: the quit request went out */
};

struct HelperPool {
    HelperSlot *slots = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t released = PTHREAD_COND_INITIALIZER;
    int created = 0;
    std::atomic<int> usable{0};
};

/* Made and freed by the main thread while no session thread resolves. */
HelperPool *g_pool = nullptr;
std::atomic<unsigned long> g_next_id{0};

/* Raised in a helper process by SIGTERM, SIGINT and a quit request. */
volatile sig_atomic_t g_helper_stop = 0;

unsigned long next_id(void)
{
    return g_next_id.fetch_add(1) + 1;
}

/* Reads "kind:id" at the start of text; the rest in *rest. */
bool parse_head(const char *text, int *kind, unsigned long *id, const char **rest)
{
    char *end = nullptr;
    errno = 0;
    long k = strtol(text, &end, 10);
    if (end == text || *end != ':' || errno != 0 || k < -1000000 || k > 1000000)
        return false;
    const char *p = end + 1;
    if (*p < '0' || *p > '9')
        return false;
    unsigned long v = strtoul(p, &end, 10);
    if (errno != 0)
        return false;
    *kind = static_cast<int>(k);
    *id = v;
    *rest = end;
    return true;
}

/* Reads ":number" at *p, advancing it. */
bool parse_code(const char **p, int *value)
{
    if (**p != ':')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(*p + 1, &end, 10);
    if (end == *p + 1 || errno != 0 || v < -2147483647L || v > 2147483647L)
        return false;
    *value = static_cast<int>(v);
    *p = end;
    return true;
}

/* Copies a message of len bytes into work (DNS_MESSAGE_MAX + 1 bytes, terminated
 * there) and reads its "kind:id"; the rest in *rest. */
bool read_head(const char *buf, size_t len, char *work, int *kind, unsigned long *id,
               const char **rest)
{
    if (len > DNS_MESSAGE_MAX)
        len = DNS_MESSAGE_MAX;
    memcpy(work, buf, len);
    work[len] = '\0';
    return parse_head(work, kind, id, rest);
}

/* Writes len bytes whole; 0, or -1 with errno (EINTR is retried). */
long write_whole(int fd, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

void on_helper_signal(int)
{
    g_helper_stop = 1;
}

void set_signal(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

/* A pipe in packet mode where the kernel has it, so one read never takes the bytes
 * of two messages; the daemon's ends do not survive an exec. */
int make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC | O_DIRECT) == 0)
        return 0;
    return pipe2(fds, O_CLOEXEC);
}

[[noreturn]] void helper_main(int request_fd, int answer_fd)
{
    set_signal(SIGTERM, on_helper_signal);
    set_signal(SIGINT, on_helper_signal);
    set_signal(SIGHUP, SIG_IGN);
    set_signal(SIGPIPE, SIG_IGN);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTERM);
    sigaddset(&unblock, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    child_close_descriptors(3, request_fd, answer_fd);
    _exit(dns_helper_serve(request_fd, answer_fd));
}

void log_errno(int sublevel, int level, int msgid, int err)
{
    log_msg(sublevel, level, msgid, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
}

/* Gives a borrowed slot back as idle. */
void release_slot(HelperPool *pool, int index)
{
    pthread_mutex_lock(&pool->mutex);
    pool->slots[index].state = SLOT_IDLE;
    pthread_mutex_unlock(&pool->mutex);
    pthread_cond_signal(&pool->released);
}

/* Marks a borrowed slot unusable after its helper failed; -2. */
int mark_unusable(HelperPool *pool, int index)
{
    pthread_mutex_lock(&pool->mutex);
    pool->slots[index].state = SLOT_UNUSABLE;
    int left = --pool->usable;
    pthread_mutex_unlock(&pool->mutex);
    /* Waiters must see that no helper may be left to wait for. */
    pthread_cond_broadcast(&pool->released);
    log_msg(4, KSLOG_INFO, MSG_UNUSABLE, 2, KSMRES_INT, index + 1, KSMRES_INT,
            static_cast<int>(pool->slots[index].pid));
    if (left == 0)
        log_msg(4, KSLOG_WARNING, MSG_NONE_ALIVE, 1, KSMRES_STRING, PRODUCT_NAME);
    return -2;
}

/* Takes the idle slot with the lowest index, waiting while usable ones are busy. The
 * index, or -1 when no helper is usable. */
int borrow_slot(HelperPool *pool)
{
    int index = -1;
    pthread_mutex_lock(&pool->mutex);
    while (pool->usable > 0) {
        for (int i = 0; i < pool->created; i++) {
            if (pool->slots[i].state == SLOT_IDLE) {
                index = i;
                break;
            }
        }
        if (index >= 0)
            break;
        pthread_cond_wait(&pool->released, &pool->mutex);
    }
    if (index >= 0)
        pool->slots[index].state = SLOT_BUSY;
    pthread_mutex_unlock(&pool->mutex);
    if (index < 0)
        pthread_cond_signal(&pool->released);
    return index;
}

} // namespace

/* ---- the pipe protocol ---- */

size_t dns_format_request(const DnsRequest *request, char *buf)
{
    int n = snprintf(buf, DNS_MESSAGE_MAX, "%i:%lu", request->kind, request->id);
    if (request->kind == DNS_KIND_LOOKUP)
        n += snprintf(buf + n, DNS_MESSAGE_MAX - static_cast<size_t>(n), ":%.*s", DNS_NAME_MAX,
                      request->name);
    n += snprintf(buf + n, DNS_MESSAGE_MAX - static_cast<size_t>(n), "\n");
    return static_cast<size_t>(n) + 1;
}

size_t dns_format_answer(const DnsAnswer *answer, char *buf)
{
    size_t n = static_cast<size_t>(snprintf(buf, DNS_MESSAGE_MAX, "%i:%lu", answer->kind,
                                            answer->id));
    if (answer->kind == DNS_KIND_LOOKUP) {
        n += static_cast<size_t>(snprintf(buf + n, DNS_MESSAGE_MAX - n, ":%i:%i:%i",
                                          answer->status, answer->resolver_error,
                                          answer->system_error));
        if (answer->status == 0) {
            buf[n++] = ':';
            int count = answer->count < DNS_ADDRESSES_MAX ? answer->count : DNS_ADDRESSES_MAX;
            for (int i = 0; i < count; i++) {
                char field[16];
                int len = snprintf(field, sizeof field, "%lu ",
                                   static_cast<unsigned long>(ntohl(answer->addresses[i])));
                /* The field, the line end and the NUL must fit. */
                if (n + static_cast<size_t>(len) + 2 > DNS_MESSAGE_MAX)
                    break;
                memcpy(buf + n, field, static_cast<size_t>(len));
                n += static_cast<size_t>(len);
            }
        }
    }
    buf[n++] = '\n';
    buf[n++] = '\0';
    return n;
}

int dns_parse_request(const char *buf, size_t len, DnsRequest *request)
{
    char work[DNS_MESSAGE_MAX + 1];
    memset(request, 0, sizeof *request);
    const char *rest = nullptr;
    if (!read_head(buf, len, work, &request->kind, &request->id, &rest))
        return -1;
    if (*rest == ':') {
        size_t n = strcspn(rest + 1, " \n");
        if (n > DNS_NAME_MAX)
            n = DNS_NAME_MAX;
        memcpy(request->name, rest + 1, n);
        request->name[n] = '\0';
    }
    return 0;
}

int dns_parse_answer(const char *buf, size_t len, DnsAnswer *answer)
{
    char work[DNS_MESSAGE_MAX + 1];
    memset(answer, 0, sizeof *answer);
    const char *p = nullptr;
    if (!read_head(buf, len, work, &answer->kind, &answer->id, &p))
        return -1;
    if (answer->kind != DNS_KIND_LOOKUP)
        return 0;
    if (!parse_code(&p, &answer->status) || !parse_code(&p, &answer->resolver_error) ||
        !parse_code(&p, &answer->system_error))
        return -1;
    if (answer->status != 0)
        return 0;
    if (*p != ':')
        return -1;
    p++;
    while (*p != '\0' && *p != '\n' && answer->count < DNS_ADDRESSES_MAX) {
        if (*p < '0' || *p > '9')
            break;
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(p, &end, 10);
        if (errno != 0 || v > 0xffffffffUL || (*end != ' ' && *end != '\n' && *end != '\0'))
            break;
        answer->addresses[answer->count++] = htonl(static_cast<uint32_t>(v));
        p = *end == ' ' ? end + 1 : end;
    }
    return 0;
}

long dns_helper_send(int fd, const DnsRequest *request)
{
    char buf[DNS_MESSAGE_MAX];
    size_t len = dns_format_request(request, buf);
    return write_whole(fd, buf, len);
}

namespace {

/* dns_helper_read_answer until the monotonic deadline_ms; with watch_stop, a stop
 * request ends the wait within a second (-3), so that no start-up, reload or request
 * waits on a helper whose resolver hangs. */
long read_answer(int fd, DnsAnswer *answer, long long deadline_ms, bool watch_stop)
{
    char buf[DNS_MESSAGE_MAX];
    size_t got = 0;
    while (got == 0 || (buf[got - 1] != '\0' && got < sizeof buf)) {
        long long left = deadline_ms - ksutil_monotonic_ms();
        if (left <= 0)
            return 0;
        if (watch_stop && g_stop.load() != 0)
            return -3;
        if (watch_stop && left > 1000)
            left = 1000;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r == 0)
            continue;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n == 0) {
            errno = EPIPE;
            return -1;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    if (dns_parse_answer(buf, got, answer) != 0)
        return -2;
    return static_cast<long>(got);
}

} // namespace

long dns_helper_read_answer(int fd, DnsAnswer *answer, int timeout_s)
{
    return read_answer(fd, answer, ksutil_monotonic_ms() + timeout_s * 1000LL, false);
}

int dns_helper_serve(int request_fd, int answer_fd)
{
    for (;;) {
        char buf[DNS_MESSAGE_MAX];
        size_t got = 0;
        while (got == 0 || buf[got - 1] != '\0') {
            if (got == sizeof buf)
                return 0;
            ssize_t n = read(request_fd, buf + got, sizeof buf - got);
            if (n == 0)
                return 0;
            if (n < 0) {
                if (errno != EINTR)
                    return 0;
                if (g_helper_stop)
                    return 0;
                got = 0;
                continue;
            }
            got += static_cast<size_t>(n);
        }
        DnsRequest request;
        if (dns_parse_request(buf, got, &request) != 0)
            return 0;
        DnsAnswer answer;
        memset(&answer, 0, sizeof answer);
        answer.id = request.id;
        switch (request.kind) {
        case DNS_KIND_LOOKUP: {
            answer.kind = DNS_KIND_LOOKUP;
            int sys_err = 0;
            int rc = sock_lookup_ipv4(request.name, answer.addresses, DNS_ADDRESSES_MAX,
                                      &answer.count, &sys_err);
            if (rc == 0) {
                answer.status = 0;
            } else if (rc > 0) {
                answer.status = 1;
                answer.resolver_error = rc;
            } else {
                answer.status = -1;
                answer.system_error = sys_err;
            }
            break;
        }
        case DNS_KIND_ECHO:
            answer.kind = DNS_KIND_ECHO;
            break;
        case DNS_KIND_QUIT:
            answer.kind = DNS_KIND_QUIT;
            g_helper_stop = 1;
            break;
        default:
            answer.kind = DNS_KIND_UNKNOWN;
            break;
        }
        char out[DNS_MESSAGE_MAX];
        size_t len = dns_format_answer(&answer, out);
        if (write_whole(answer_fd, out, len) < 0)
            return 0;
        if (g_helper_stop)
            return 0;
    }
}

/* ---- the pool ---- */

int dns_helpers_start(int count)
{
    if (g_pool != nullptr)
        return 1;
    if (count < 0)
        return -1;
    if (count == 0)
        return 0;
    if (count > DNS_HELPERS_MAX) {
        log_msg(3, KSLOG_ERROR, MSG_LIMITED, 1, KSMRES_INT, DNS_HELPERS_MAX);
        count = DNS_HELPERS_MAX;
    }
    HelperPool *pool = new (std::nothrow) HelperPool();
    if (pool == nullptr) {
        log_errno(4, KSLOG_ERROR, MSG_POOL_FAILED, ENOMEM);
        return -1;
    }
    pool->slots = static_cast<HelperSlot *>(calloc(static_cast<size_t>(count), sizeof(HelperSlot)));
    if (pool->slots == nullptr) {
        log_errno(4, KSLOG_ERROR, MSG_LIST_FAILED, ENOMEM);
        delete pool;
        return -1;
    }
    g_pool = pool;
    for (int i = 0; i < count; i++) {
        int request[2], answer[2];
        if (make_pipe(request) != 0) {
            log_errno(4, KSLOG_ERROR, MSG_REQUEST_PIPE_FAILED, errno);
            dns_helpers_stop();
            return -1;
        }
        if (make_pipe(answer) != 0) {
            int err = errno;
            close(request[0]);
            close(request[1]);
            log_errno(4, KSLOG_ERROR, MSG_ANSWER_PIPE_FAILED, err);
            dns_helpers_stop();
            return -1;
        }
        pid_t pid = fork();
        if (pid == 0)
            helper_main(request[0], answer[1]);
        if (pid < 0) {
            int err = errno;
            close(request[0]);
            close(request[1]);
            close(answer[0]);
            close(answer[1]);
            log_errno(4, KSLOG_ERROR, MSG_FORK_FAILED, err);
            dns_helpers_stop();
            return -1;
        }
        close(request[0]);
        close(answer[1]);
        HelperSlot &slot = pool->slots[i];
        slot.state = SLOT_IDLE;
        slot.answer_fd = answer[0];
        slot.request_fd = request[1];
        slot.pid = pid;
        pool->created++;
        pool->usable++;
        log_msg(6, KSLOG_DEBUG, MSG_CREATED, 4, KSMRES_INT, i + 1, KSMRES_INT,
                static_cast<int>(pid), KSMRES_INT, slot.answer_fd, KSMRES_INT, slot.request_fd);
    }
    log_msg(3, KSLOG_DEBUG, MSG_ALL_CREATED, 1, KSMRES_INT, count);
    return 0;
}

void dns_helpers_stop(void)
{
    HelperPool *pool = g_pool;
    if (pool == nullptr)
        return;
    /* Every helper is asked to quit before any answer is awaited, so that all share one
     * bounded wait; one that has not answered then (its resolver hangs, or it stopped)
     * is killed, as it would neither read the end of its pipe nor exit. */
    for (int i = pool->created - 1; i >= 0; i--) {
        HelperSlot &slot = pool->slots[i];
        DnsRequest quit;
        memset(&quit, 0, sizeof quit);
        quit.kind = DNS_KIND_QUIT;
        quit.id = next_id();
        slot.quit_sent = dns_helper_send(slot.request_fd, &quit) > 0;
    }
    long long deadline = ksutil_monotonic_ms() + DNS_QUIT_TIMEOUT * 1000LL;
    for (int i = pool->created - 1; i >= 0; i--) {
        HelperSlot &slot = pool->slots[i];
        int pid = static_cast<int>(slot.pid);
        DnsAnswer ignored;
        bool answered =
            slot.quit_sent && read_answer(slot.answer_fd, &ignored, deadline, false) > 0;
        int failed = close(slot.answer_fd) != 0;
        failed |= close(slot.request_fd) != 0;
        if (!answered && kill(slot.pid, 0) == 0)
            kill(slot.pid, SIGKILL);
        if (failed && kill(slot.pid, 0) == 0 && kill(slot.pid, SIGTERM) != 0) {
            int err = errno;
            log_msg(5, KSLOG_INFO, MSG_KILL_FAILED, 4, KSMRES_INT, i + 1, KSMRES_INT, pid,
                    KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
            continue;
        }
        pid_t r;
        do
            r = waitpid(slot.pid, nullptr, 0);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            int err = errno;
            log_msg(5, KSLOG_INFO, MSG_WAIT_FAILED, 4, KSMRES_INT, i + 1, KSMRES_INT, pid,
                    KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        }
        log_msg(6, KSLOG_DEBUG, MSG_DESTROYED, 4, KSMRES_INT, i + 1, KSMRES_INT, pid, KSMRES_INT,
                slot.answer_fd, KSMRES_INT, slot.request_fd);
    }
    pthread_mutex_destroy(&pool->mutex);
    pthread_cond_destroy(&pool->released);
    free(pool->slots);
    delete pool;
    g_pool = nullptr;
}

int dns_helper_try_query(const char *name, uint32_t *addresses, int *count, int *resolver_error,
                          int *system_error)
{
    HelperPool *pool = g_pool;
    if (pool == nullptr)
        return DNS_QUERY_NO_HELPER;
    int index = borrow_slot(pool);
    if (index < 0)
        return DNS_QUERY_NO_HELPER;
    HelperSlot &slot = pool->slots[index];
    int pid = static_cast<int>(slot.pid);

    DnsRequest request;
    memset(&request, 0, sizeof request);
    request.kind = DNS_KIND_LOOKUP;
    request.id = next_id();
    snprintf(request.name, sizeof request.name, "%s", name);
    log_msg(5, KSLOG_DEBUG, MSG_PASS_NAME, 3, KSMRES_STRING, request.name, KSMRES_INT, index + 1,
            KSMRES_INT, pid);

    long written = dns_helper_send(slot.request_fd, &request);
    int err = 0;
    if (written < 0) {
        err = errno;
        log_msg(4, KSLOG_ERROR, MSG_WRITE_FAILED, 4, KSMRES_INT, index + 1, KSMRES_INT, pid,
                KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
    } else if (written == 0) {
        release_slot(pool, index);
        return -1;
    } else {
        for (;;) {
            DnsAnswer answer;
            long got = read_answer(slot.answer_fd, &answer,
                                   ksutil_monotonic_ms() + DNS_ANSWER_TIMEOUT * 1000LL, true);
            if (got == -3) {
                /* Stopping: the answer, should it still come, is skipped by its id. */
                release_slot(pool, index);
                return -1;
            }
            if (got == 0) {
                log_msg(4, KSLOG_INFO, MSG_TIMEOUT, 2, KSMRES_INT, index + 1, KSMRES_INT, pid);
                release_slot(pool, index);
                return -1;
            }
            if (got < 0) {
                err = got == -2 ? EPROTO : errno;
                log_msg(4, KSLOG_ERROR, MSG_READ_FAILED, 4, KSMRES_INT, index + 1, KSMRES_INT,
                        pid, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
                break;
            }
            if (answer.id != request.id)
                continue; /* the late answer of an earlier query that timed out */
            if (answer.kind != DNS_KIND_LOOKUP) {
                log_msg(5, KSLOG_ERROR, MSG_WRONG_KIND, 3, KSMRES_INT, index + 1, KSMRES_INT, pid,
                        KSMRES_LONG, got);
                release_slot(pool, index);
                return -1;
            }
            if (answer.status == 0) {
                int n = answer.count < *count ? answer.count : *count;
                memcpy(addresses, answer.addresses, static_cast<size_t>(n) * sizeof(uint32_t));
                *count = n;
                log_msg(5, KSLOG_DEBUG, MSG_RETURNED, 4, KSMRES_INT, index + 1, KSMRES_INT, pid,
                        KSMRES_INT, n, KSMRES_STRING, request.name);
            } else {
                log_msg(5, KSLOG_DEBUG, MSG_READ_RESPONSE, 2, KSMRES_INT, index + 1, KSMRES_INT,
                        pid);
            }
            *resolver_error = answer.resolver_error;
            *system_error = answer.system_error;
            release_slot(pool, index);
            return answer.status;
        }
    }
    if (err == EINTR) {
        release_slot(pool, index);
        return -1;
    }
    return mark_unusable(pool, index);
}

int dns_helper_query(const char *name, uint32_t *addresses, int *count, int *resolver_error,
                     int *system_error)
{
    int rc = dns_helper_try_query(name, addresses, count, resolver_error, system_error);
    return rc == DNS_QUERY_NO_HELPER ? -1 : rc;
}

int dns_helpers_usable(void)
{
    HelperPool *pool = g_pool;
    return pool != nullptr ? pool->usable.load() : 0;
}

int dns_helpers_running(void)
{
    return g_pool != nullptr;
}

pid_t dns_helper_pid(int index)
{
    HelperPool *pool = g_pool;
    if (pool == nullptr || index < 0 || index >= pool->created)
        return -1;
    return pool->slots[index].pid;
}
