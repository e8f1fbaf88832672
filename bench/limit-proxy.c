/* limit-proxy: the least an HTTP proxy that scans every body must do, as bench/http's
 * "limit" row. Not part of the product.
 *
 *   limit-proxy PORT ORIGIN_HOST ORIGIN_PORT SCANNER_SOCKET TEMP_DIR [THREADS]
 *
 * One epoll loop per thread (THREADS, default the number of CPUs), each with its own
 * SO_REUSEPORT listening socket on 127.0.0.1:PORT and its own persistent connection to
 * the scanning service. Clients speak HTTP/1.1 with keep-alive; each GET goes to the one
 * origin over the client connection's own keep-alive origin connection. The response
 * body is written to the connection's file under TEMP_DIR (reused from request to
 * request), the scanner is asked "SCAN <path>" once per body, and only after its clean
 * answer ("200") do the origin's head and the body (sendfile from that file) go out;
 * any other answer gives 403. Bodies must carry Content-Length (chunked and close-
 * delimited origin bodies are answered 502). Sockets are edge-triggered and registered
 * once, so the steady state makes no epoll_ctl call. The SCAN requests of one epoll round
 * go out in one write, pipelined; the answers come back in order and each lets its
 * connection go on.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define HEAD_MAX 16384
#define CHUNK 65536

static int listen_port, origin_port;
static const char *origin_host, *scanner_path, *temp_dir;
static struct sockaddr_in origin_addr;
static volatile sig_atomic_t stopping;

enum state { READ_REQ, SEND_ORIGIN, READ_HEAD, READ_BODY, SCANNING, WRITE_HEAD, WRITE_BODY };

struct conn;
struct end { struct conn *c; int origin; };

struct conn {
    int cfd, ofd, file;
    enum state st;
    struct end ce, oe;
    char path[256];
    char req[HEAD_MAX];      /* client bytes; the request being served starts at 0 */
    size_t req_len, req_used;
    char out[HEAD_MAX];      /* the request as sent to the origin */
    size_t out_len, out_off;
    char head[HEAD_MAX];     /* the origin's response head, then leftover body bytes */
    size_t head_len, head_end, head_off;
    long long body_len, body_got, body_sent, file_size;
    int close_after, origin_close;
    int clean;               /* the scanner's verdict on the body */
    struct conn *next_scan;  /* in the thread's queue of scans awaiting their answer */
};

struct worker {
    int id, ep, lfd, scan;
    char sbuf[65536];        /* scanner answers not yet taken */
    size_t slen;
    char sout[65536];        /* SCAN requests not yet sent */
    size_t sout_len;
    struct conn *scan_head, *scan_tail;
    char chunk[CHUNK];
    unsigned long serial;
};

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static int set_nonblock(int fd)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

/* One line from the scanner, blocking; its length without "\n", -1 on failure. */
static int scan_line(struct worker *w, char *line, size_t cap)
{
    for (;;) {
        char *nl = memchr(w->sbuf, '\n', w->slen);
        if (nl) {
            size_t n = (size_t)(nl - w->sbuf);
            size_t k = n < cap - 1 ? n : cap - 1;
            memcpy(line, w->sbuf, k);
            line[k] = 0;
            memmove(w->sbuf, nl + 1, w->slen - n - 1);
            w->slen -= n + 1;
            return (int)k;
        }
        if (w->slen == sizeof w->sbuf)
            return -1;
        ssize_t r = read(w->scan, w->sbuf + w->slen, sizeof w->sbuf - w->slen);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        w->slen += (size_t)r;
    }
}

static void scanner_connect(struct worker *w)
{
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", scanner_path);
    w->scan = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (w->scan < 0 || connect(w->scan, (struct sockaddr *)&a, sizeof a) < 0)
        die("scanner connect");
    char line[512];
    if (scan_line(w, line, sizeof line) < 0 || strncmp(line, "100", 3) != 0) {
        fprintf(stderr, "scanner greeting: %s\n", line);
        exit(1);
    }
}

/* Sends the queued SCAN requests in one write: the requests of one epoll round are
 * pipelined on the thread's scanner connection. */
static void scan_flush(struct worker *w)
{
    size_t off = 0;
    while (off < w->sout_len) {
        ssize_t r = write(w->scan, w->sout + off, w->sout_len - off);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            die("scanner write");
        off += (size_t)r;
    }
    w->sout_len = 0;
}

/* Queues "SCAN <path>" for c; its answer comes in the order of the requests. */
static void scan_ask(struct worker *w, struct conn *c)
{
    if (w->sout_len + sizeof c->path + 8 > sizeof w->sout)
        scan_flush(w);
    w->sout_len += (size_t)snprintf(w->sout + w->sout_len, sizeof w->sout - w->sout_len,
                                    "SCAN %s\n", c->path);
    c->next_scan = NULL;
    if (w->scan_tail)
        w->scan_tail->next_scan = c;
    else
        w->scan_head = c;
    w->scan_tail = c;
    c->st = SCANNING;
}

static void conn_close(struct worker *w, struct conn *c)
{
    (void)w;
    close(c->cfd);
    if (c->ofd >= 0)
        close(c->ofd);
    close(c->file);
    unlink(c->path);
    free(c);
}

static int origin_open(struct worker *w, struct conn *c)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* Loopback: the connect completes at once; the socket turns non-blocking after. */
    if (connect(fd, (struct sockaddr *)&origin_addr, sizeof origin_addr) < 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblock(fd);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                             .data.ptr = &c->oe};
    if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
        close(fd);
        return -1;
    }
    c->ofd = fd;
    return 0;
}

static void origin_drop(struct conn *c)
{
    if (c->ofd >= 0)
        close(c->ofd);  /* closing also leaves the epoll set */
    c->ofd = -1;
}

static char *find_head_end(char *p, size_t n)
{
    char *e = memmem(p, n, "\r\n\r\n", 4);
    return e ? e + 4 : NULL;
}

/* Header value of name in head[0..n) (a pointer into it, up to CR), or NULL. */
static const char *header(const char *h, size_t n, const char *name, size_t *vlen)
{
    size_t nl = strlen(name);
    const char *end = h + n, *p = memchr(h, '\n', n);
    while (p && p + 1 < end) {
        p++;
        if ((size_t)(end - p) > nl + 1 && strncasecmp(p, name, nl) == 0 && p[nl] == ':') {
            const char *v = p + nl + 1;
            while (v < end && (*v == ' ' || *v == '\t'))
                v++;
            const char *e = memchr(v, '\r', (size_t)(end - v));
            *vlen = e ? (size_t)(e - v) : 0;
            return v;
        }
        p = memchr(p, '\n', (size_t)(end - p));
    }
    return NULL;
}

static int has_token(const char *v, size_t n, const char *tok)
{
    size_t t = strlen(tok);
    for (size_t i = 0; i + t <= n; i++)
        if (strncasecmp(v + i, tok, t) == 0)
            return 1;
    return 0;
}

/* Answers the client with a small error of our own; the connection closes after it. */
static void local_answer(struct conn *c, const char *status)
{
    c->head_len = c->head_end = (size_t)snprintf(
        c->head, sizeof c->head, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        status);
    c->head_off = 0;
    c->body_len = 0;
    c->close_after = 1;
    c->st = WRITE_HEAD;
}

/* The same, keeping the connection unless the request asked to close it. */
static void local_answer_keep(struct conn *c, const char *status)
{
    int close_after = c->close_after;
    local_answer(c, status);
    c->close_after = close_after;
    c->head_len = c->head_end = (size_t)snprintf(
        c->head, sizeof c->head, "HTTP/1.1 %s\r\nContent-Length: 0\r\n%s\r\n", status,
        close_after ? "Connection: close\r\n" : "");
}

/* Turns the complete request at c->req into c->out; 0 or -1 (answered locally). */
static int take_request(struct conn *c, size_t head_len)
{
    char *r = c->req, *le = memchr(r, '\r', head_len);
    char *sp1 = memchr(r, ' ', head_len);
    if (!le || !sp1 || sp1 > le) {
        local_answer(c, "400 Bad Request");
        return -1;
    }
    char *uri = sp1 + 1, *sp2 = memchr(uri, ' ', (size_t)(le - uri));
    if (!sp2) {
        local_answer(c, "400 Bad Request");
        return -1;
    }
    c->req_used = head_len;
    c->close_after = (size_t)(le - sp2) >= 9 && memcmp(sp2 + 1, "HTTP/1.0", 8) == 0;
    size_t vl;
    const char *v = header(r, head_len, "Connection", &vl);
    if (v && has_token(v, vl, "close"))
        c->close_after = 1;
    if (sp1 - r != 3 || memcmp(r, "GET", 3) != 0 || header(r, head_len, "Content-Length", &vl) ||
        header(r, head_len, "Transfer-Encoding", &vl)) {
        local_answer(c, "501 Not Implemented");
        return -1;
    }
    const char *path = uri;
    if ((size_t)(sp2 - uri) > 7 && strncasecmp(uri, "http://", 7) == 0) {
        path = memchr(uri + 7, '/', (size_t)(sp2 - uri - 7));
        if (!path)
            path = sp2;
    }
    size_t o = 0;
    o += (size_t)snprintf(c->out, sizeof c->out, "GET ");
    if (path == sp2)
        c->out[o++] = '/';
    size_t pl = (size_t)(sp2 - path);
    memcpy(c->out + o, path, pl);
    o += pl;
    /* The rest of the head, without Proxy-Connection lines. */
    const char *p = sp2, *end = r + head_len;
    const char *eol = memchr(p, '\n', (size_t)(end - p)) + 1;
    memcpy(c->out + o, p, (size_t)(eol - p));
    o += (size_t)(eol - p);
    for (p = eol; p < end; p = eol) {
        eol = memchr(p, '\n', (size_t)(end - p));
        eol = eol ? eol + 1 : end;
        if ((size_t)(eol - p) > 17 && strncasecmp(p, "Proxy-Connection:", 17) == 0)
            continue;
        if (o + (size_t)(eol - p) > sizeof c->out) {
            local_answer(c, "431 Request Header Fields Too Large");
            return -1;
        }
        memcpy(c->out + o, p, (size_t)(eol - p));
        o += (size_t)(eol - p);
    }
    c->out_len = o;
    c->out_off = 0;
    c->head_len = 0;
    return 0;
}

/* The origin's head is complete at c->head[0..head_end): read its framing. */
static int take_response(struct conn *c)
{
    size_t vl;
    const char *v;
    int status = 0;
    if (c->head_end < 12 || sscanf(c->head + 9, "%3d", &status) != 1)
        return -1;
    c->origin_close = 0;
    if ((v = header(c->head, c->head_end, "Connection", &vl)) && has_token(v, vl, "close"))
        c->origin_close = 1;
    if (header(c->head, c->head_end, "Transfer-Encoding", &vl))
        return -1;
    if (status == 204 || status == 304 || status / 100 == 1)
        c->body_len = 0;
    else if ((v = header(c->head, c->head_end, "Content-Length", &vl)))
        c->body_len = atoll(v);
    else
        return -1;
    c->body_got = 0;
    return 0;
}

static int body_write(struct conn *c, const char *p, size_t n)
{
    if (pwrite(c->file, p, n, c->body_got) != (ssize_t)n)
        return -1;
    c->body_got += (long long)n;
    return 0;
}

/* Makes every step the sockets allow; returns -1 when the connection is to be closed. */
static int drive(struct worker *w, struct conn *c)
{
    for (;;) {
        switch (c->st) {
        case READ_REQ: {
            char *e = find_head_end(c->req, c->req_len);
            if (!e) {
                if (c->req_len == sizeof c->req) {
                    local_answer(c, "431 Request Header Fields Too Large");
                    break;
                }
                ssize_t r = recv(c->cfd, c->req + c->req_len, sizeof c->req - c->req_len, 0);
                if (r < 0 && errno == EAGAIN)
                    return 0;
                if (r <= 0)
                    return -1;
                c->req_len += (size_t)r;
                break;
            }
            if (take_request(c, (size_t)(e - c->req)) < 0)
                break;
            if (c->ofd < 0 && origin_open(w, c) < 0) {
                local_answer_keep(c, "502 Bad Gateway");
                break;
            }
            c->clean = -1;
            c->st = SEND_ORIGIN;
            break;
        }
        case SEND_ORIGIN: {
            ssize_t r = send(c->ofd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
            if (r < 0 && errno == EAGAIN)
                return 0;
            if (r < 0) {
                origin_drop(c);
                local_answer_keep(c, "502 Bad Gateway");
                break;
            }
            c->out_off += (size_t)r;
            if (c->out_off == c->out_len)
                c->st = READ_HEAD;
            break;
        }
        case READ_HEAD: {
            ssize_t r = recv(c->ofd, c->head + c->head_len, sizeof c->head - c->head_len, 0);
            if (r < 0 && errno == EAGAIN)
                return 0;
            if (r <= 0) {
                origin_drop(c);
                local_answer_keep(c, "502 Bad Gateway");
                break;
            }
            c->head_len += (size_t)r;
            char *e = find_head_end(c->head, c->head_len);
            if (!e) {
                if (c->head_len == sizeof c->head) {
                    origin_drop(c);
                    local_answer_keep(c, "502 Bad Gateway");
                }
                break;
            }
            c->head_end = (size_t)(e - c->head);
            if (take_response(c) < 0) {
                origin_drop(c);
                local_answer_keep(c, "502 Bad Gateway");
                break;
            }
            size_t extra = c->head_len - c->head_end;
            if ((long long)extra > c->body_len)
                extra = (size_t)c->body_len;
            if (extra && body_write(c, c->head + c->head_end, extra) < 0)
                return -1;
            c->st = READ_BODY;
            break;
        }
        case READ_BODY: {
            if (c->body_got < c->body_len) {
                size_t want = (size_t)(c->body_len - c->body_got);
                ssize_t r = recv(c->ofd, w->chunk, want < CHUNK ? want : CHUNK, 0);
                if (r < 0 && errno == EAGAIN)
                    return 0;
                if (r <= 0) {
                    origin_drop(c);
                    return -1;  /* the head may not go out for a cut body */
                }
                if (body_write(c, w->chunk, (size_t)r) < 0)
                    return -1;
                break;
            }
            /* The file is reused: cut it only when an earlier body was longer. */
            if (c->file_size > c->body_len && ftruncate(c->file, c->body_len) < 0)
                return -1;
            c->file_size = c->body_len;
            if (c->origin_close)
                origin_drop(c);
            if (c->body_len > 0) {
                scan_ask(w, c);
                return 0;
            }
            c->clean = 1;
            c->st = SCANNING;
            break;
        }
        case SCANNING: {
            if (c->clean < 0)
                return 0;  /* the answer is still to come */
            if (!c->clean) {
                local_answer_keep(c, "403 Forbidden");
                break;
            }
            c->head_off = 0;
            c->body_sent = 0;
            c->st = WRITE_HEAD;
            break;
        }
        case WRITE_HEAD: {
            ssize_t r = send(c->cfd, c->head + c->head_off, c->head_end - c->head_off,
                             MSG_NOSIGNAL | (c->body_len ? MSG_MORE : 0));
            if (r < 0 && errno == EAGAIN)
                return 0;
            if (r <= 0)
                return -1;
            c->head_off += (size_t)r;
            if (c->head_off == c->head_end)
                c->st = WRITE_BODY;
            break;
        }
        case WRITE_BODY: {
            if (c->body_sent < c->body_len) {
                off_t off = c->body_sent;
                ssize_t r = sendfile(c->cfd, c->file, &off, (size_t)(c->body_len - c->body_sent));
                if (r < 0 && errno == EAGAIN)
                    return 0;
                if (r <= 0)
                    return -1;
                c->body_sent += r;
                break;
            }
            if (c->close_after)
                return -1;
            /* Bytes the client sent after this request (pipelining) start the next. */
            memmove(c->req, c->req + c->req_used, c->req_len - c->req_used);
            c->req_len -= c->req_used;
            c->req_used = 0;
            c->st = READ_REQ;
            break;
        }
        }
    }
}

static void accept_all(struct worker *w)
{
    for (;;) {
        int fd = accept4(w->lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        struct conn *c = calloc(1, sizeof *c);
        if (!c) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->cfd = fd;
        c->ofd = -1;
        c->ce = (struct end){c, 0};
        c->oe = (struct end){c, 1};
        snprintf(c->path, sizeof c->path, "%s/body-%d-%lu", temp_dir, w->id, w->serial++);
        c->file = open(c->path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                 .data.ptr = &c->ce};
        if (c->file < 0 || epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
            if (c->file >= 0) {
                close(c->file);
                unlink(c->path);
            }
            close(fd);
            free(c);
        }
    }
}

static int drive(struct worker *w, struct conn *c);
static void conn_close(struct worker *w, struct conn *c);

static struct end scanner_end;  /* marks the scanner connection's events */

/* Closes c; events of it later in this epoll batch are dropped. */
static void close_in_batch(struct worker *w, struct conn *c, struct epoll_event *evs, int from,
                           int n)
{
    for (int j = from; j < n; j++) {
        struct end *f = evs[j].data.ptr;
        if (f && f != &scanner_end && f->c == c)
            evs[j].events = 0;
    }
    conn_close(w, c);
}

/* Reads what the scanner answered and lets each connection whose verdict came go on. */
static void scan_answers(struct worker *w, struct epoll_event *evs, int from, int n)
{
    ssize_t r = read(w->scan, w->sbuf + w->slen, sizeof w->sbuf - w->slen);
    if (r <= 0) {
        if (r < 0 && errno == EINTR)
            return;
        die("scanner read");
    }
    w->slen += (size_t)r;
    char *p = w->sbuf, *end = w->sbuf + w->slen, *nl;
    while ((nl = memchr(p, '\n', (size_t)(end - p)))) {
        int progress = nl - p >= 3 && memcmp(p, "410", 3) == 0;
        int clean = nl - p >= 3 && memcmp(p, "200", 3) == 0;
        p = nl + 1;
        if (progress)
            continue;
        struct conn *c = w->scan_head;
        if (!c)
            die("scanner answer without a request");
        w->scan_head = c->next_scan;
        if (!w->scan_head)
            w->scan_tail = NULL;
        c->clean = clean;
        if (drive(w, c) < 0)
            close_in_batch(w, c, evs, from, n);
    }
    memmove(w->sbuf, p, (size_t)(end - p));
    w->slen = (size_t)(end - p);
}

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(w->ep, EPOLL_CTL_ADD, w->lfd, &ev);
    ev.data.ptr = &scanner_end;
    epoll_ctl(w->ep, EPOLL_CTL_ADD, w->scan, &ev);
    struct epoll_event evs[256];
    while (!stopping) {
        int n = epoll_wait(w->ep, evs, 256, 500);
        for (int i = 0; i < n; i++) {
            struct end *e = evs[i].data.ptr;
            if (!evs[i].events)
                continue;
            if (!e) {
                accept_all(w);
                continue;
            }
            if (e == &scanner_end) {
                scan_answers(w, evs, i + 1, n);
                continue;
            }
            /* An event for an origin socket already dropped this round is stale. */
            if (e->origin && e->c->ofd < 0)
                continue;
            if (drive(w, e->c) < 0)
                close_in_batch(w, e->c, evs, i + 1, n);
        }
        scan_flush(w);
    }
    return NULL;
}

static void on_stop(int sig)
{
    (void)sig;
    stopping = 1;
}

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 7) {
        fprintf(stderr, "usage: limit-proxy PORT ORIGIN_HOST ORIGIN_PORT SCANNER_SOCKET "
                        "TEMP_DIR [THREADS]\n");
        return 2;
    }
    listen_port = atoi(argv[1]);
    origin_host = argv[2];
    origin_port = atoi(argv[3]);
    scanner_path = argv[4];
    temp_dir = argv[5];
    long threads = argc == 7 ? atol(argv[6]) : sysconf(_SC_NPROCESSORS_ONLN);
    if (threads < 1)
        threads = 1;
    origin_addr.sin_family = AF_INET;
    origin_addr.sin_port = htons((uint16_t)origin_port);
    if (inet_pton(AF_INET, origin_host, &origin_addr.sin_addr) != 1) {
        fprintf(stderr, "origin host must be an IPv4 address\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {.sa_handler = on_stop};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    struct worker *ws = calloc((size_t)threads, sizeof *ws);
    pthread_t *ts = calloc((size_t)threads, sizeof *ts);
    for (long i = 0; i < threads; i++) {
        struct worker *w = &ws[i];
        w->id = (int)i;
        scanner_connect(w);
        w->lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(w->lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(w->lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)listen_port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
        if (bind(w->lfd, (struct sockaddr *)&a, sizeof a) < 0 || listen(w->lfd, 4096) < 0)
            die("listen");
    }
    for (long i = 0; i < threads; i++) {
        if (pthread_create(&ts[i], NULL, worker_main, &ws[i]) != 0)
            die("pthread_create");
    }
    printf("ready %d\n", listen_port);
    fflush(stdout);
    for (long i = 0; i < threads; i++)
        pthread_join(ts[i], NULL);
    return 0;
}
