/* Category-service glue: runs the category-service client over the daemon's own sockets, shares one server connection among all session threads and keeps the client's session and server list in "storage.dat". */
#include "daemon/policy/catsvc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/rangelist.h"
#include "daemon/core/util.h"
#include "daemon/core/workdir.h"
#include "daemon/dns/dns.h"
#include "daemon/net/sock.h"
#include "daemon/policy/urlfilter.h"
#include "support/base64.h"
#include "urlrating/urlrating.h"

#ifndef PALISAR_TARZEL_CREDENTIAL
#define PALISAR_TARZEL_CREDENTIAL ""
#endif

namespace {

enum {
    MSG_CONNECTING = 10339,     /* connecting to {1}:{2} ... */
    MSG_DETERMINING = 10934,    /* determining {2} categories for request ({1}) */
    MSG_SEARCH_LIST = 10936,    /* searching for reply to query {1} in internal list */
    MSG_SEARCH_REPLY = 10937,   /* searching for reply to query {1} in {2} reply list */
    MSG_FOUND = 10938,          /* found reply for {2} query {1} */
    MSG_INITIALIZING = 10939,   /* initializing {1} library */
    MSG_INIT_FAILED = 10942,    /* initializing {2} library failed with error: {1} */
    MSG_ADDING = 10944,         /* adding {3} query request for URL {1} with id {2} */
    MSG_INIT_DONE = 10946,      /* initializing {1} library succeeded */
    MSG_RETRYING = 10948,       /* {1} query with id {2} failed, retrying request */
    MSG_PROXY_LINE_BREAK = 14040 /* the parent proxy's user name or password holds a line break ... */
};

const char NAME[] = "Ormak Velsacor";
const char STATE_FILE[] = "storage.dat";
const int IO_TIMEOUT_MS = 10000;
const int CACHE_SIZE = 30720;
const int WAIT_STEP_MS = 100;

enum { IO_NONE = 0, IO_RECEIVED = 1, IO_SENT = 2 };

/* The glue state; every field is used under g_lock only. */
struct Glue {
    uint32_t address = 0;   /* server address of the open connection (first byte most significant) */
    uint16_t port = 0;
    uint32_t target_address = 0; /* what the client asked the last send to reach */
    uint16_t target_port = 0;
    Socket *conn = nullptr;
    CatsvcQuery *pending = nullptr;
    TRZLServerSpec *servers = nullptr;
    TRZLServerSpec *current = nullptr;
    TRZLServerSpec *last_good = nullptr;
    const std::atomic<int> *stop = nullptr;
    std::string proxy_host;
    int proxy_port = 0;
    int io_state = IO_NONE;
    long answer_deadline = 0; /* monotonic ms by which catsvc_recv has the whole answer */
    uint32_t next_number = 1;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Glue g;
std::atomic<int> g_ready{-1};

bool stopping()
{
    return g.stop != nullptr && g.stop->load() != 0;
}

void *id_of(uint32_t number)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(number));
}

std::string dotted(uint32_t address)
{
    char text[16];
    ip_to_string(address, text, sizeof text);
    return text;
}

/* "host:port" to host and port (80 without a port). */
void split_spec(const char *spec, std::string *host, int *port)
{
    std::string s = spec != nullptr ? spec : "";
    size_t colon = s.rfind(':');
    *host = colon == std::string::npos ? s : s.substr(0, colon);
    long p = colon == std::string::npos ? 0 : strtol(s.c_str() + colon + 1, nullptr, 10);
    *port = p > 0 && p <= 65535 ? (int)p : 80;
}

void free_servers(TRZLServerSpec *list)
{
    while (list != nullptr) {
        TRZLServerSpec *next = list->next;
        free(list->spec);
        free(list);
        list = next;
    }
}

/* Appends a node "spec" to the list at *tail; false without memory. */
bool append_server(TRZLServerSpec ***tail, const std::string &spec)
{
    TRZLServerSpec *node = static_cast<TRZLServerSpec *>(calloc(1, sizeof *node));
    if (node == nullptr)
        return false;
    node->spec = strdup(spec.c_str());
    if (node->spec == nullptr) {
        free(node);
        return false;
    }
    **tail = node;
    *tail = &node->next;
    return true;
}

/* Appends a node "address:port" for each IPv4 address of host (a dotted host gives
 * itself; of a name's addresses the first comes first, the others follow in reverse
 * order). False when nothing resolves or memory is short. */
bool append_resolved(TRZLServerSpec ***tail, const char *host, int port)
{
    struct in_addr in;
    std::string suffix = ":" + std::to_string(port);
    if (inet_pton(AF_INET, host, &in) == 1)
        return append_server(tail, host + suffix);
    char out[4096];
    int use_cache = 1;
    if (dns_resolve(host, out, sizeof out, &use_cache) != 0)
        return false;
    std::vector<std::string> found;
    for (const char *p = out; *p != '\0';) {
        const char *blank = strchr(p, ' ');
        if (blank == nullptr)
            break;
        size_t n = (size_t)(blank - p);
        if (n >= 7 && n <= 15)
            found.push_back(std::string(p, n));
        p = blank + 1;
    }
    if (found.empty())
        return false;
    if (!append_server(tail, found[0] + suffix))
        return false;
    for (size_t i = found.size(); i-- > 1;)
        if (!append_server(tail, found[i] + suffix))
            return false;
    return true;
}

/* Closes the connection and makes a fresh socket for the next one. */
void reset_connection()
{
    if (g.conn != nullptr)
        sock_reset(g.conn, 1);
    g.io_state = IO_NONE;
}

/* The server after the current one (after the last, the first). */
TRZLServerSpec *after(TRZLServerSpec *node)
{
    return node != nullptr && node->next != nullptr ? node->next : g.servers;
}

/* Moves through the server list (see catsvc_next_server of the contract). */
int next_server(bool advance, std::string *host, int *port)
{
    if (g.servers == nullptr)
        return -1;
    if (g.current == nullptr)
        g.current = g.servers;
    if (advance) {
        g.current = after(g.current);
        if (g.current == (g.last_good != nullptr ? g.last_good : g.servers))
            return -1;
    }
    if (host != nullptr)
        split_spec(g.current->spec, host, port);
    return 0;
}

/* Completes record with the server-failure code. */
void fail_record(CatsvcQuery *record)
{
    record->rc = CATSVC_SERVER_FAILURE;
    record->server_failed = 1;
    record->done = 1;
}

/* The server connection broke or stayed silent: the client forgets its exchange, the
 * query is cancelled and fails, and the next server is taken. */
void drop_connection(CatsvcQuery *record)
{
    reset_connection();
    TRZL_ServerClosed(g.address, g.port);
    TRZL_CancelQuery(id_of(record->request_number));
    next_server(true, nullptr, nullptr);
    fail_record(record);
}

CatsvcQuery *find_pending(void *id)
{
    for (CatsvcQuery *r = g.pending; r != nullptr; r = r->next)
        if (id_of(r->request_number) == id)
            return r;
    return nullptr;
}

/* Hands completed answers to their records and wakes their threads. */
int collect_results(CatsvcQuery *self)
{
    TRZLResult *list = nullptr;
    int rc = TRZL_GetQueryResult(&list);
    log_msg(4, KSLOG_DEBUG, MSG_SEARCH_REPLY, 2, KSMRES_UINT, self->request_number,
            KSMRES_STRING, NAME);
    bool failed = false;
    while (list != nullptr) {
        TRZLResult *node = list;
        list = node->next;
        log_msg(4, KSLOG_DEBUG, MSG_SEARCH_LIST, 1, KSMRES_UINT, self->request_number);
        CatsvcQuery *record = find_pending(node->id);
        if (record != nullptr && !record->done) {
            record->rc = node->rc;
            if (node->rc == 0) {
                memcpy(record->categories, node->set.bytes, sizeof record->categories);
                g.last_good = g.current;
            } else if (node->rc == CATSVC_SERVER_FAILURE) {
                record->server_failed = 1;
                failed = true;
            }
            record->done = 1;
            log_msg(4, KSLOG_DEBUG, MSG_FOUND, 2, KSMRES_UINT, record->request_number,
                    KSMRES_STRING, NAME);
            if (record != self)
                pthread_cond_broadcast(&record->answered);
        }
        free(node);
    }
    if (failed) {
        next_server(true, nullptr, nullptr);
        reset_connection();
    }
    return rc;
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* ---- callbacks of the client (called with g_lock held) ---- */

void *catsvc_malloc(size_t size)
{
    return malloc(size);
}

void catsvc_free(void *block)
{
    if (block != nullptr)
        free(block);
}

void catsvc_noop(const char *, ...) {}
void catsvc_logv_noop(const char *, va_list) {}

int catsvc_resolve(const char *host, uint32_t *address)
{
    if (host == nullptr || address == nullptr)
        return -1;
    std::string name = host;
    size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name.resize(colon);
    struct in_addr in;
    if (inet_pton(AF_INET, name.c_str(), &in) == 1) {
        *address = ntohl(in.s_addr);
        return 0;
    }
    char out[1024];
    int use_cache = 1;
    if (name.empty() || dns_resolve(name.c_str(), out, sizeof out, &use_cache) != 0)
        return -1;
    char *blank = strchr(out, ' ');
    if (blank != nullptr)
        *blank = '\0';
    if (inet_pton(AF_INET, out, &in) != 1)
        return -1;
    *address = ntohl(in.s_addr);
    return 0;
}

uint32_t catsvc_get_server(uint32_t address, uint16_t port, uint32_t *address_out,
                           uint16_t *port_out)
{
    if (address != 0) {
        *address_out = address;
        *port_out = port != 0 ? port : 80;
        return address;
    }
    TRZLServerSpec *server = g.current != nullptr ? g.current : g.servers;
    if (server == nullptr) {
        *address_out = 0;
        *port_out = 0;
        return 0;
    }
    std::string host;
    int p;
    split_spec(server->spec, &host, &p);
    uint32_t resolved = 0;
    if (catsvc_resolve(host.c_str(), &resolved) != 0)
        resolved = 0;
    *address_out = resolved;
    *port_out = (uint16_t)p;
    return 1;
}

/* Connects for a send (see the contract's order: parent proxy, server walk, target). */
int connect_for(uint32_t address, uint16_t port)
{
    int rc;
    if (!g.proxy_host.empty()) {
        log_msg(3, KSLOG_DEBUG, MSG_CONNECTING, 2, KSMRES_STRING, g.proxy_host.c_str(),
                KSMRES_INT, g.proxy_port);
        rc = sock_connect(g.conn, g.proxy_host.c_str(), g.proxy_port);
    } else if (address == 0 && port == 0) {
        rc = -1;
        if (g.current == nullptr)
            g.current = g.servers;
        TRZLServerSpec *stop_at = g.last_good != nullptr ? g.last_good : g.servers;
        while (g.current != nullptr) {
            std::string host;
            int p;
            split_spec(g.current->spec, &host, &p);
            log_msg(3, KSLOG_DEBUG, MSG_CONNECTING, 2, KSMRES_STRING, host.c_str(), KSMRES_INT, p);
            rc = sock_connect(g.conn, host.c_str(), p);
            if (rc == 0)
                return 0;
            sock_reset(g.conn, 1);
            g.current = after(g.current);
            if (g.current == stop_at || stopping())
                break;
        }
    } else {
        std::string host = dotted(address);
        log_msg(3, KSLOG_DEBUG, MSG_CONNECTING, 2, KSMRES_STRING, host.c_str(), KSMRES_INT,
                (int)port);
        rc = sock_connect(g.conn, host.c_str(), port);
    }
    if (rc != 0) {
        g.current = after(g.current != nullptr ? g.current : g.servers);
        reset_connection();
        return rc < 0 ? rc : -1;
    }
    return 0;
}

int catsvc_send(uint32_t address, uint16_t port, const void *data, int length)
{
    if (g.conn == nullptr)
        return -1;
    if (data == nullptr || length <= 0) {
        reset_connection();
        return 0;
    }
    /* Every request starts on a new connection; the parts of one request share it. */
    if (g.conn->connected &&
        (address != g.target_address || port != g.target_port || g.io_state != IO_SENT))
        reset_connection();
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!g.conn->connected) {
            if (g.io_state == IO_SENT)
                return 0; /* an earlier part went out on a connection now gone */
            int rc = connect_for(address, port);
            if (rc != 0)
                return rc;
            g.target_address = address;
            g.target_port = port;
            uint32_t a = 0;
            uint16_t p = 0;
            catsvc_get_server(address, port, &a, &p);
            g.address = a;
            g.port = p;
        }
        int sent = sock_send(g.conn, static_cast<const char *>(data), length);
        if (sent == length) {
            g.io_state = IO_SENT;
            return 0;
        }
        reset_connection();
        if (stopping())
            return sent < 0 ? sent : -1;
    }
    return -1;
}

/* Waits for input on the connection in steps of WAIT_STEP_MS, so that a stop request
 * is seen at once even while a server sends a byte now and then. 0 when input waits,
 * -2 on a stop request, -1 when the answer's deadline passed or the wait failed. */
int wait_for_answer()
{
    for (;;) {
        if (stopping())
            return -2;
        long left = g.answer_deadline - now_ms();
        if (left <= 0) {
            log_msg(5, KSLOG_DEBUG, SOCK_MSG_UNABLE_RECV, 3, KSMRES_INT, g.conn->fd, KSMRES_INT,
                    ETIMEDOUT, KSMRES_STRING, util_strerror(ETIMEDOUT));
            return -1;
        }
        struct pollfd pfd = {g.conn->fd, POLLIN, 0};
        int ready = poll(&pfd, 1, left < WAIT_STEP_MS ? (int)left : WAIT_STEP_MS);
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return -1;
    }
}

int catsvc_recv(void **data, int *length)
{
    *data = nullptr;
    *length = 0;
    if (g.conn == nullptr || !g.conn->connected)
        return -1;
    /* The client reads an answer (start, reload) in a loop of receives; a time-out per
     * receive alone would let a server that trickles its answer hold it for ever, so the
     * whole answer gets the limit of a query, counted from its first receive. */
    if (g.io_state != IO_RECEIVED)
        g.answer_deadline = now_ms() + CATSVC_QUERY_LIMIT_MS;
    g.io_state = IO_RECEIVED;
    int waited = wait_for_answer();
    if (waited != 0) {
        reset_connection();
        return waited;
    }
    char *buffer = nullptr;
    int n = 0;
    int rc = sock_recv(g.conn, &buffer, &n);
    if (rc > 0) {
        void *block = malloc((size_t)rc);
        if (block == nullptr) {
            reset_connection();
            return -1;
        }
        memcpy(block, buffer, (size_t)rc);
        *data = block;
        *length = rc;
        return 0;
    }
    reset_connection();
    if (rc == 0)
        return 0; /* the end of the data */
    return stopping() ? -2 : -1;
}

/* ---- state file ---- */

/* Removes the temporary files "storage.dat.XXXXXX" that a daemon killed before its rename
 * left in the cache directory; load and save both run under g_lock, so none of them
 * belongs to a save under way. */
void remove_stale_state_temporaries(const char *path)
{
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    const std::string prefix = std::string(STATE_FILE) + ".";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strlen(e->d_name) == prefix.size() + 6 &&
            strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

/* Reads the session number and the stored servers; a missing file gives 0 and none. */
int state_load(TRZLServerSpec ***tail)
{
    char *path = workdir_path_join(workdir_cache(), STATE_FILE);
    if (path != nullptr)
        remove_stale_state_temporaries(path);
    FILE *f = path != nullptr ? fopen(path, "re") : nullptr;
    free(path);
    if (f == nullptr)
        return 0;
    int session = 0;
    bool first = true;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            continue;
        if (first) {
            session = (int)strtol(line, nullptr, 10);
            first = false;
        } else if (!append_server(tail, line)) {
            break;
        }
    }
    fclose(f);
    return session;
}

/* Writes the session number and the server list under a temporary name and renames it
 * into place, so a reader never sees half a file. */
void state_save(int session, const TRZLServerSpec *servers)
{
    char *path = workdir_path_join(workdir_cache(), STATE_FILE);
    if (path == nullptr)
        return;
    std::string tmp = std::string(path) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        free(path);
        return;
    }
    fchmod(fd, 0600);
    std::string text = std::to_string(session) + "\n";
    for (; servers != nullptr; servers = servers->next)
        if (servers->spec != nullptr)
            text += std::string(servers->spec) + "\n";
    /* Synced before the rename: after a crash the name holds the old or the new state,
     * never a cut server list. */
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(name.data(), path) != 0)
        unlink(name.data());
    free(path);
}

/* The deployment's credential and key-file key. A test build also takes them from
 * the environment, so tests bring their own. */
std::string credential()
{
#ifdef PALISAR_TEST_BUILD
    const char *env = getenv("KSPL_TEST_TARZEL_CREDENTIAL");
    if (env != nullptr)
        return env;
#endif
    return PALISAR_TARZEL_CREDENTIAL;
}

void apply_keyfile_key()
{
#ifdef PALISAR_TEST_BUILD
    const char *hex = getenv("KSPL_TEST_TARZEL_KEYFILE_KEY");
    if (hex == nullptr || strlen(hex) != 32)
        return;
    unsigned char key[16];
    for (int i = 0; i < 16; i++) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        char *end = nullptr;
        key[i] = (unsigned char)strtoul(pair, &end, 16);
        if (*end != '\0')
            return;
    }
    TRZL_SetKeyFileKey(key);
#endif
}

void log_init_failed(int rc)
{
    char number[24];
    snprintf(number, sizeof number, "%d", rc);
    log_msg(3, KSLOG_ERROR, MSG_INIT_FAILED, 2, KSMRES_STRING, number, KSMRES_STRING, NAME);
}

/* Frees the glue state (lock held). */
void clear_state()
{
    if (g.conn != nullptr)
        sock_free(g.conn);
    free_servers(g.servers);
    g = Glue{};
    g_ready = -1;
}

bool has_line_break(const char *text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

/* Adds "<li>" and "</li>" around each name (HTML-escaped) or ", " after it. */
void append_name(std::string *out, int number, bool as_item)
{
    const char *name = TRZL_GetCategoryName(number);
    std::string text = name != nullptr ? name : std::to_string(number);
    if (!as_item) {
        *out += text + ", ";
        return;
    }
    char *escaped = util_html_escape(text.c_str());
    *out += "<li>" + std::string(escaped != nullptr ? escaped : "") + "</li>";
    free(escaped);
}

char *matched_names(const CatsvcQuery *record, const char *blocked_text, bool as_items)
{
    if (record == nullptr)
        return nullptr;
    std::string out;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < 16; i++) {
        unsigned char byte = catset_mask_byte(record->categories[i], i, blocked_text);
        for (int b = 0; b < 8; b++)
            if (byte & (1u << b))
                append_name(&out, 8 * i + b, as_items);
    }
    pthread_mutex_unlock(&g_lock);
    return strdup(out.c_str());
}

} // namespace

int catsvc_proxy_headers(const char *user, const char *password, std::string *out)
{
    if (has_line_break(user) || has_line_break(password))
        return -1;
    out->clear();
    if (user != nullptr && user[0] != '\0') {
        std::string pair = std::string(user) + ":" + (password != nullptr ? password : "");
        std::vector<char> encoded(base64_encoded_size(pair.size()));
        base64_encode(encoded.data(), pair.data(), pair.size());
        *out += "Proxy-Authorization: Basic " + std::string(encoded.data()) + "\r\n";
    }
    *out += "Keep-Alive: 300\r\nProxy-Connection: keep-alive\r\n";
    return 0;
}

bool catsvc_ready(void)
{
    return g_ready == 0; /* 0: started; -1 before the start and after the stop */
}

int catsvc_init(const std::atomic<int> *stop_flag, int mask)
{
    pthread_mutex_lock(&g_lock);
    clear_state();
    pthread_mutex_unlock(&g_lock);
    if ((mask & URLFILTER_MASK_SERVICE) == 0)
        return 0;
    if (stop_flag == nullptr)
        return -1;
    std::string keyfile = config_text(CONFIG_WS_KEY_FILE);
    std::string cred = credential();
    if (keyfile.empty() || cred.empty() || has_line_break(cred.c_str())) {
        log_init_failed(-3);
        return -3;
    }
    apply_keyfile_key();

    pthread_mutex_lock(&g_lock);
    int rc = 0;
    TRZLServerSpec *old = nullptr, **tail = &old;
    int session = state_load(&tail);
    ConfigHostPort init = config_hostport(CONFIG_WS_INIT_SERVER);
    if (init == nullptr || init->host == nullptr ||
        !append_resolved(&tail, init->host, init->port))
        rc = -1;

    std::string proxy = config_text(CONFIG_HTTP_PROXY_SERVER);
    std::string headers;
    if (rc == 0) {
        g.stop = stop_flag;
        g.conn = sock_new(1);
        if (g.conn == nullptr)
            rc = -1;
        else
            sock_set_timeout(g.conn, IO_TIMEOUT_MS);
    }
    if (rc == 0 && !proxy.empty()) {
        g.proxy_host = proxy;
        g.proxy_port = (int)config_get_number(CONFIG_HTTP_PROXY_PORT, nullptr);
        std::string user = config_text(CONFIG_HTTP_PROXY_USERNAME);
        std::string password = config_text(CONFIG_HTTP_PROXY_PASSWORD);
        if (catsvc_proxy_headers(config_cstr(user), config_cstr(password), &headers) != 0) {
            log_msg(3, KSLOG_ERROR, MSG_PROXY_LINE_BREAK, 1, KSMRES_STRING, NAME);
            rc = -5;
        }
    }
    if (rc == 0) {
        log_msg(4, KSLOG_DEBUG, MSG_INITIALIZING, 1, KSMRES_STRING, NAME);
        TRZLSettings settings = {catsvc_get_server, g.proxy_host.empty() ? 0 : 1,
                                 headers.empty() ? nullptr : headers.c_str(), 0};
        TRZL_Customize(&settings);
        int new_session = 0;
        TRZLServerSpec *fresh = nullptr;
        /* The client walks the old list through the send callback's server walk. */
        g.servers = old;
        rc = TRZL_Init(keyfile.c_str(), cred.c_str(), session, old, CACHE_SIZE, 1, &new_session, &fresh,
                       catsvc_malloc, catsvc_free, catsvc_send, catsvc_noop, catsvc_logv_noop,
                       catsvc_recv, catsvc_resolve);
        g.servers = nullptr;
        g.current = nullptr;
        g.last_good = nullptr;
        reset_connection();
        if (rc == 0) {
            g.servers = fresh;
            g_ready = 0;
            state_save(new_session, fresh);
            log_msg(3, KSLOG_INFO, MSG_INIT_DONE, 1, KSMRES_STRING, NAME);
        } else {
            free_servers(fresh);
        }
    }
    free_servers(old);
    if (rc != 0) {
        /* A start cut short by a stop request has not failed. */
        if (rc != -5 && stop_flag->load() == 0)
            log_init_failed(rc);
        clear_state();
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}

void catsvc_exit(void)
{
    pthread_mutex_lock(&g_lock);
    TRZL_Exit();
    clear_state();
    pthread_mutex_unlock(&g_lock);
}

CatsvcQuery *catsvc_query(const char *url)
{
    if (url == nullptr || g_ready != 0)
        return nullptr;
    log_msg(4, KSLOG_DEBUG, MSG_DETERMINING, 2, KSMRES_STRING, url, KSMRES_STRING, NAME);
    CatsvcQuery *record = static_cast<CatsvcQuery *>(calloc(1, sizeof *record));
    if (record == nullptr)
        return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&record->answered, &attr);
    pthread_condattr_destroy(&attr);

    pthread_mutex_lock(&g_lock);
    if (g_ready != 0) { /* stopped meanwhile */
        pthread_mutex_unlock(&g_lock);
        catsvc_record_free(record);
        return nullptr;
    }
    record->request_number = g.next_number++;
    record->next = g.pending;
    if (g.pending != nullptr)
        g.pending->prev = record;
    g.pending = record;
    log_msg(4, KSLOG_DEBUG, MSG_ADDING, 3, KSMRES_STRING, url, KSMRES_UINT,
            record->request_number, KSMRES_STRING, NAME);

    int rc = TRZL_QueryURL(url, id_of(record->request_number));
    if (rc == TRZL_RC_NOITEM) {
        record->rc = rc;
        record->done = 1;
    }
    collect_results(record);
    long deadline = now_ms() + CATSVC_QUERY_LIMIT_MS;
    while (!record->done && !stopping()) {
        if (g.conn != nullptr && g.conn->connected) {
            struct pollfd pfd = {g.conn->fd, POLLIN, 0};
            if (poll(&pfd, 1, 0) > 0) {
                g.io_state = IO_RECEIVED;
                char *data = nullptr;
                int length = 0;
                int n = sock_recv(g.conn, &data, &length);
                if (n > 0)
                    TRZL_ReceivedFromServer(g.address, g.port, data, n);
                else
                    drop_connection(record);
                collect_results(record);
                if (record->done)
                    break;
            }
        }
        long now = now_ms();
        if (now >= deadline) {
            drop_connection(record);
            break;
        }
        long until = now + WAIT_STEP_MS < deadline ? now + WAIT_STEP_MS : deadline;
        struct timespec ts = {until / 1000, (until % 1000) * 1000000L};
        pthread_cond_timedwait(&record->answered, &g_lock, &ts);
    }
    if (record->prev != nullptr)
        record->prev->next = record->next;
    else if (g.pending == record)
        g.pending = record->next;
    if (record->next != nullptr)
        record->next->prev = record->prev;
    record->next = record->prev = nullptr;
    pthread_mutex_unlock(&g_lock);
    return record;
}

CatsvcQuery *catsvc_lookup(const char *url)
{
    CatsvcQuery *record = catsvc_query(url);
    for (int repeat = 0; repeat < 2 && record != nullptr && record->server_failed; repeat++) {
        log_msg(3, KSLOG_WARNING, MSG_RETRYING, 2, KSMRES_STRING, NAME, KSMRES_UINT,
                record->request_number);
        catsvc_record_free(record);
        record = catsvc_query(url);
    }
    return record;
}

int catsvc_decide(const CatsvcQuery *record, const char *blocked_text)
{
    /* A record is decided by its answer, also when a reload has stopped the client
     * since it was asked. */
    if (record == nullptr)
        return 0;
    if (record->rc != 0)
        return config_get_number(CONFIG_BLOCK_ON_FILTERING_ERROR, nullptr) != 0 ? 1 : 0;
    for (int i = 0; i < 16; i++)
        if (catset_mask_byte(record->categories[i], i, blocked_text) != 0)
            return 3;
    return 0;
}

char *catsvc_matched_categories(const CatsvcQuery *record, const char *blocked_text)
{
    return matched_names(record, blocked_text, false);
}

char *catsvc_matched_categories_li(const CatsvcQuery *record, const char *blocked_text)
{
    return matched_names(record, blocked_text, true);
}

void catsvc_category_names(std::string *text, const CatsvcQuery *record)
{
    if (record == nullptr)
        return;
    pthread_mutex_lock(&g_lock);
    for (int n = 0; n < 128; n++)
        if (record->categories[n / 8] & (1u << (n % 8)))
            append_name(text, n, false);
    pthread_mutex_unlock(&g_lock);
}

void catsvc_record_free(CatsvcQuery *record)
{
    if (record == nullptr)
        return;
    pthread_cond_destroy(&record->answered);
    free(record);
}
