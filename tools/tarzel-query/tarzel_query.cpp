/* tarzel-query: a thin driver of the category-service client with blocking callbacks.
 * It starts the client against the given servers, queues every URL at once, feeds the
 * answers until each check has a result and prints one line per URL. Each request goes
 * out on a new connection; every receive waits at most --timeout milliseconds. */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "urlrating/urlrating.h"

namespace {

// One URL and its outcome. Its index plus one is the id given to TRZL_QueryURL, so the vector must
// keep its order once the queries are queued. done is also set when queueing itself fails, with rc
// holding that error.
struct Query {
    std::string url;
    bool done = false;
    int rc = 0;
    TRZLCategorySet set{};
};

// The single connection, or -1 for none. sendcb opens it, and the main loop takes an open one as
// the sign that an answer may still come.
int g_fd = -1;
bool g_sending = false;         /* the last action on the connection was a send */
// The peer of the last connection, in host byte order. closeconn leaves address and port as they
// are, because main still passes them to TRZL_ServerClosed after closing.
uint32_t g_addr = 0;
uint16_t g_port = 0;
int g_timeout_ms = 10000;
TRZLServerSpec *g_servers = nullptr; /* the new list, once the client has started */

// May be called with no connection open.
void closeconn() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_sending = false;
}

// Gives the first IPv4 address in host byte order. On failure it returns -1 and leaves *addr
// untouched.
int resolve(const char *host, uint32_t *addr) {
    struct addrinfo hints {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    *addr = ntohl(reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return 0;
}

/* "host[:port]" to address and port (80 without a port). */
bool specaddr(const char *spec, uint32_t *addr, uint16_t *port) {
    std::string s(spec);
    size_t colon = s.rfind(':');
    std::string host = colon == std::string::npos ? s : s.substr(0, colon);
    // "host:8080" gives 8080 and "host" gives 80. "host:" parses as 0 and is refused by the range
    // check below.
    long p = colon == std::string::npos ? 80 : strtol(s.c_str() + colon + 1, nullptr, 10);
    if (host.empty() || p < 1 || p > 65535) return false;
    *port = (uint16_t)p;
    return resolve(host.c_str(), addr) == 0;
}

// Takes address and port in host byte order, as resolve and specaddr give them. The connect blocks
// and is not bound by g_timeout_ms.
int connectto(uint32_t addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // A request goes out in several small sends. Without this option the kernel could hold back a
    // later part until the earlier one is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* The parts of one request share a connection; a new request opens a new one. */
int sendcb(uint32_t addr, uint16_t port, const void *data, int len) {
    // A send without data is a request to close the connection.
    if (!data || len <= 0) {
        closeconn();
        return 0;
    }
    // Address 0 with port 0 stands for the first server of the new list. While there is no such
    // list the send fails.
    if (addr == 0 && port == 0) {
        if (!g_servers || !g_servers->spec || !specaddr(g_servers->spec, &addr, &port))
            return -1;
    }
    // The connection is kept only if the last action was a send to the same peer. A head opens it
    // and the body follows on it; reading the answer clears g_sending, so the next head closes it
    // and connects afresh.
    if (g_fd >= 0 && (!g_sending || addr != g_addr || port != g_port)) closeconn();
    if (g_fd < 0) {
        g_fd = connectto(addr, port);
        if (g_fd < 0) return -1;
        g_addr = addr;
        g_port = port;
    }
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // send may take only part of the data, so the loop goes on with the rest. After an error
        // the connection is closed, so that a half-sent request is not continued.
        ssize_t n = send(g_fd, p, (size_t)len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeconn();
            return -1;
        }
        p += n;
        len -= (int)n;
    }
    g_sending = true;
    return 0;
}

/* Waits for input; 1 readable, 0 time-out, -1 error. */
int waitinput() {
    struct pollfd pfd {g_fd, POLLIN, 0};
    for (;;) {
        // After an interrupting signal the wait starts again with the full time-out. A hang-up or
        // socket error also counts as readable, and the recv that follows reports it.
        int r = poll(&pfd, 1, g_timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
}

/* Reads what is there: >0 bytes, 0 end of data, -1 error, -2 time-out. */
long readsome(char *buf, size_t size) {
    if (g_fd < 0) return -1;
    // Cleared even if the wait then times out, so the next send starts a new connection.
    g_sending = false;
    int w = waitinput();
    if (w == 0) return -2;
    if (w < 0) return -1;
    for (;;) {
        ssize_t n = recv(g_fd, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : (long)n;
    }
}

// Blocking receive for the client. An error and a time-out both close the connection and return
// -1; an orderly end gives null, length 0 and success. The data is copied to a malloc buffer,
// matching the allocator given to TRZL_Init, and the caller takes it over.
int recvcb(void **data, int *len) {
    char buf[16384];
    long n = readsome(buf, sizeof buf);
    if (n < 0) {
        closeconn();
        return -1;
    }
    *data = nullptr;
    *len = 0;
    if (n == 0) {
        closeconn();
        return 0;
    }
    *data = malloc((size_t)n);
    if (!*data) return -1;
    memcpy(*data, buf, (size_t)n);
    *len = (int)n;
    return 0;
}

// Log text goes to stderr, so that stdout carries only the results. The line end is added here.
void logcb(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void logvcb(const char *fmt, va_list ap) {
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void nolog(const char *, ...) {}
void nologv(const char *, va_list) {}

// The length is checked first, so each pair of digits exists. Each pair is parsed alone: "0f"
// gives 15, while "0g" stops at the g and fails. After a failure out may be partly written.
bool parsehex(const char *hex, unsigned char *out, size_t n) {
    if (strlen(hex) != 2 * n) return false;
    for (size_t i = 0; i < n; i++) {
        char b[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end = nullptr;
        out[i] = (unsigned char)strtoul(b, &end, 16);
        if (*end) return false;
    }
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: tarzel-query --key-file FILE --key-file-key HEX32 --server H:P "
            "[--server H:P ...] [--credential TEXT] [--session N] [--strict-eof] "
            "[--timeout MS] [--names] [--log-level N] URL...\n");
}

// For the list returned by TRZL_Init, whose nodes and texts are freed one by one. The list passed
// in must not come here, as it lives in vectors.
void freelist(TRZLServerSpec *l) {
    while (l) {
        TRZLServerSpec *n = l->next;
        free(l->spec);
        free(l);
        l = n;
    }
}

// Turns each id back into an index: id 3 is queries[2], and id 0 wraps to a huge number that the
// range check rejects. The first result for a query counts; a later one is only freed.
bool collect(std::vector<Query> &queries) {
    TRZLResult *list = nullptr;
    int rc = TRZL_GetQueryResult(&list);
    while (list) {
        TRZLResult *n = list->next;
        size_t i = (size_t)reinterpret_cast<uintptr_t>(list->id) - 1;
        if (i < queries.size() && !queries[i].done) {
            queries[i].done = true;
            queries[i].rc = list->rc;
            queries[i].set = list->set;
        }
        free(list);
        list = n;
    }
    return rc == 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const char *keyfile = nullptr, *credential = "";
    std::vector<std::string> specs;
    int session = 0, loglevel = 0;
    bool strict_eof = false, names = false;
    unsigned char filekey[16];
    bool have_filekey = false;
    std::vector<Query> queries;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that needs a value but comes last fails its own test, falls through to the
        // "--" case and prints the usage.
        bool more = i + 1 < argc;
        if (a == "--key-file" && more) keyfile = argv[++i];
        else if (a == "--key-file-key" && more) {
            if (!parsehex(argv[++i], filekey, 16)) {
                fprintf(stderr, "tarzel-query: --key-file-key needs 32 hexadecimal digits\n");
                return 1;
            }
            have_filekey = true;
        } else if (a == "--server" && more) specs.push_back(argv[++i]);
        else if (a == "--credential" && more) credential = argv[++i];
        else if (a == "--session" && more) session = atoi(argv[++i]);
        else if (a == "--timeout" && more) g_timeout_ms = atoi(argv[++i]);
        else if (a == "--log-level" && more) loglevel = atoi(argv[++i]);
        else if (a == "--strict-eof") strict_eof = true;
        else if (a == "--names") names = true;
        else if (a.rfind("--", 0) == 0) {
            usage();
            return 1;
        } else {
            Query q;
            q.url = a;
            queries.push_back(q);
        }
    }
    // atoi gives 0 for text that is not a number, so a bad --timeout is refused here. A negative
    // value would make poll wait without limit.
    if (!keyfile || specs.empty() || g_timeout_ms <= 0) {
        usage();
        return 1;
    }
    if (have_filekey) TRZL_SetKeyFileKey(filekey);

    std::vector<std::vector<char>> spectext;
    // Sized in advance, so the &old[i + 1] links stay valid. The texts are copied to writable
    // buffers, and their pointers are taken in the second loop, when spectext no longer grows.
    std::vector<TRZLServerSpec> old(specs.size());
    for (size_t i = 0; i < specs.size(); i++) {
        spectext.emplace_back(specs[i].begin(), specs[i].end());
        spectext.back().push_back(0);
    }
    for (size_t i = 0; i < specs.size(); i++) {
        old[i].spec = spectext[i].data();
        old[i].next = i + 1 < specs.size() ? &old[i + 1] : nullptr;
    }
    TRZLSettings settings{nullptr, 0, nullptr, strict_eof ? 0 : 1};
    TRZL_Customize(&settings);
    int new_session = 0;
    // During the start, answers are pulled through recvcb. Afterwards the loop below reads the
    // socket itself and pushes the data in with TRZL_ReceivedFromServer.
    int rc = TRZL_Init(keyfile, credential, session, &old[0], 30720, loglevel, &new_session,
                       &g_servers, malloc, free, sendcb, loglevel ? logcb : nolog,
                       loglevel ? logvcb : nologv, recvcb, resolve);
    if (rc != 0) {
        int last = TRZL_GetLastError();
        fprintf(stderr, "init failed: 0x%06X (last error 0x%06X): ", (unsigned)rc, (unsigned)last);
        /* The codes tell a bad key file from nothing else: name the cause here. */
        FILE *f = last == TRZL_RC_KEYFILE ? nullptr : fopen(keyfile, "rb");
        if (last == TRZL_RC_KEYFILE) {
            fprintf(stderr, "key file %s is unusable (too short, or not for this key file key)\n",
                    keyfile);
        } else if (!f) {
            // errno still holds the reason from the fopen above, so nothing that may change it can
            // go between the two. If the file does open, the servers are named as the cause.
            fprintf(stderr, "key file %s: %s\n", keyfile, strerror(errno));
        } else {
            fclose(f);
            std::string list;
            for (const std::string &spec : specs) list += (list.empty() ? "" : ", ") + spec;
            fprintf(stderr, "no server answered: %s\n", list.c_str());
        }
        closeconn();
        return 2;
    }
    // Drops what the start left open, so that from here an open g_fd means a request sent for the
    // URLs.
    closeconn();
    printf("session %d\n", new_session);
    for (TRZLServerSpec *s = g_servers; s; s = s->next) printf("server %s\n", s->spec);
    if (names)
        for (int n = 0; n < 128; n++)
            if (const char *name = TRZL_GetCategoryName(n)) printf("name %d %s\n", n, name);

    for (size_t i = 0; i < queries.size(); i++) {
        int q = TRZL_QueryURL(queries[i].url.c_str(), reinterpret_cast<void *>(i + 1));
        // A URL that could not be queued is settled at once; otherwise the loop below would wait
        // for a result that is not coming.
        if (q != 0) {
            queries[i].done = true;
            queries[i].rc = q;
        }
    }
    auto pending = [&] {
        for (const Query &q : queries)
            if (!q.done) return true;
        return false;
    };
    int status = 0;
    // Collects results that need no answer from the network before the first wait.
    collect(queries);
    while (pending()) {
        if (g_fd < 0) { /* nothing in flight on a connection: nothing more will come */
            status = 3;
            break;
        }
        char buf[16384];
        long n = readsome(buf, sizeof buf);
        if (n == -2) {
            status = 3;
            break;
        }
        if (n > 0) {
            // The data may be any part of an answer, as it is passed on just as recv returned it.
            TRZL_ReceivedFromServer(g_addr, g_port, buf, (int)n);
        } else {
            // End of data and a read error are treated alike. The connection is closed before the
            // client is told, so a request it sends from inside TRZL_ServerClosed gets a new one
            // that stays open.
            closeconn();
            TRZL_ServerClosed(g_addr, g_port);
        }
        collect(queries);
    }
    // Lines come out in the order of the command line, whatever order the answers had.
    for (const Query &q : queries) {
        if (!q.done) {
            printf("pending -\n");
            continue;
        }
        std::string cats;
        // Category n is bit n % 8 of byte n / 8, lowest bit first: 0x20 in byte 0 is category 5,
        // and 0x01 in byte 1 is category 8.
        for (int n = 0; n < 96; n++)
            if (q.set.bytes[n / 8] & (1 << (n % 8))) cats += (cats.empty() ? "" : ",") + std::to_string(n);
        if (q.rc == 0) printf("0 %s\n", cats.empty() ? "-" : cats.c_str());
        else printf("0x%06X %s\n", (unsigned)q.rc, cats.empty() ? "-" : cats.c_str());
    }
    if (status == 3) fprintf(stderr, "tarzel-query: timed out waiting for the category server\n");
    closeconn();
    TRZL_Exit();
    // Freed after TRZL_Exit, when the client can no longer call sendcb, which reads this list.
    freelist(g_servers);
    return status;
}
