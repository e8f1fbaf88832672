/* soap-standin: the management SOAP service over HTTPS (or plain HTTP) on loopback, for
 * tests and the example run. One thread per connection; answers every operation with
 * fixed values or scripted processed objects, and can be told to fail, replace, hold or
 * drop an operation's answer, or to answer nothing at all. */
#include "uxproductH.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace uxproduct {
// The prefix-to-URI table that belongs to the SOAP code in this namespace. main passes it to
// soap_set_namespaces before the first connection, and every copied context then works with it.
extern struct Namespace namespaces[];
}

namespace {

// Filled once by parse_args before main starts a thread and only read afterwards, which is why the
// connection threads use g_opt without a lock.
struct Options {
    std::string host = "127.0.0.1";
    // 0 lets the kernel choose a free port; main then reads the real one back for the "ready"
    // line.
    int port = 0;
    std::string cert, cafile, log, trace;
    bool plain = false;
    bool hold = false;
    bool mute = false;
    std::string objects;      /* scripted processed objects, read anew for every request */
    // -1 switches the drop off, since real indexes start at 0.
    long drop_index = -1;     /* the first get-processedObject of it loses its connection */
    std::string fault_op, raw_op, raw_file, silent_op;
    std::string release_with = "fault"; /* a released get-processedObject's answer */
    int drip_ms = 0;                    /* raw answers go out a byte at a time, this apart */
};

Options g_opt;
FILE *g_log = nullptr;
FILE *g_trace = nullptr; /* what the service did: registrations, indexes asked, releases */
// Guards both g_log and g_trace. It is taken while g_clients_mutex is held, in the register,
// unregister and release paths, so code holding this one must not take g_clients_mutex.
std::mutex g_log_mutex;
/* Set by the signal thread on SIGTERM or SIGINT. */
std::atomic<bool> g_stop{false};

/* Registered clients; a held get-processedObject waits until none is left. */
std::mutex g_clients_mutex;
// Used with g_clients_mutex. Signalled only when a registered client really goes; the scripted
// wait therefore also wakes by a time limit.
std::condition_variable g_clients_changed;
std::set<unsigned long> g_clients;
// Ids are handed out in rising order from 1 and are not reused after an unregister-client.
unsigned long g_next_id = 1;
// A counter and not a flag, so that each waiting call can compare it with the value it saw at its
// own start.
unsigned long g_unregistered = 0; /* unregister-client calls so far */

// Odd, so fill_object makes the last object a blocked one; kspl__get_lastRequestedFile names the
// same number in its URL.
const unsigned int kLastIndex = 41;
// Bounds a held get-processedObject, and also each single receive in wait_for_close.
const int kHoldSeconds = 60;

// Does not return. The argument checks rely on that: after calling it they go on as if the value
// were good.
void usage(int status)
{
    fprintf(status == 0 ? stdout : stderr,
            "usage: soap-standin [--listen 127.0.0.1:PORT] (--cert PEM [--cafile FILE] | --plain)\n"
            "                    [--log FILE] [--fault OP] [--raw OP FILE] [--silent OP] [--hold]\n"
            "                    [--objects FILE] [--drop-once INDEX] [--mute] [--trace FILE]\n"
            "                    [--release-with fault|empty|last] [--drip MS]\n"
            "OP is a request's XML name such as get-processedObject. --fault OP answers it with\n"
            "a Server fault, --raw OP FILE with the envelope in FILE as it is, --silent OP not\n"
            "at all; --hold keeps get-processedObject waiting while a registered client has\n"
            "not unregistered (at most 60 s). Prints \"ready PORT\" once listening.\n"
            "--objects FILE scripts the processed objects: one \"INDEX STATUS INFO URL\" line\n"
            "each (tab-separated, STATUS a number, \"-\" for an absent text); the last line is\n"
            "the last processed object; get-processedObject N answers the first line whose\n"
            "index is N or more, and waits (the file is read again) until one comes or an\n"
            "unregister-client releases it. --drop-once INDEX closes\n"
            "the connection of the first request for that index without answering. --mute\n"
            "accepts connections and never answers on them. --trace FILE records what the\n"
            "service did: \"registered ID\", \"unregistered ID\", \"asked INDEX\", \"released INDEX\".\n"
            "--release-with fault|empty|last answers a scripted get-processedObject that an\n"
            "unregister-client released with a Server fault (the default), an empty object or\n"
            "the last scripted object. --drip MS sends --raw answers a byte at a time, MS\n"
            "milliseconds apart.\n");
    exit(status);
}

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, by reference, so the
        // loop does not read the value as an option of its own.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(2);
            return argv[++i];
        };
        if (a == "--listen") {
            std::string v = next();
            // The last colon separates the port, so a host may contain colons itself: "::1:8080"
            // gives host "::1" and port 8080.
            size_t colon = v.rfind(':');
            if (colon == std::string::npos)
                usage(2);
            g_opt.host = v.substr(0, colon);
            char *end = nullptr;
            long port = strtol(v.c_str() + colon + 1, &end, 10);
            if (end == v.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535)
                usage(2);
            g_opt.port = (int)port;
            continue;
        }
        // Options that take one value and store it unchanged. A new option of that kind needs only
        // a row here; an option given twice keeps its last value.
        const struct {
            const char *name;
            std::string *value;
        } valued[] = {{"--cert", &g_opt.cert},       {"--cafile", &g_opt.cafile},
                      {"--log", &g_opt.log},         {"--fault", &g_opt.fault_op},
                      {"--trace", &g_opt.trace},
                      {"--silent", &g_opt.silent_op},
                      {"--release-with", &g_opt.release_with}};
        bool known = false;
        for (const auto &v : valued) {
            if (a == v.name) {
                *v.value = next();
                known = true;
            }
        }
        if (known)
            continue;
        if (a == "--raw") {
            g_opt.raw_op = next();
            g_opt.raw_file = next();
        } else if (a == "--plain") {
            g_opt.plain = true;
        } else if (a == "--hold") {
            g_opt.hold = true;
        } else if (a == "--mute") {
            g_opt.mute = true;
        } else if (a == "--objects") {
            g_opt.objects = next();
        } else if (a == "--drip") {
            // atoi gives 0 for text that is not a number, and 0 means that the raw answer goes out
            // in one piece.
            g_opt.drip_ms = atoi(next().c_str());
        } else if (a == "--drop-once") {
            g_opt.drop_index = atol(next().c_str());
        } else if (a == "--help") {
            usage(0);
        } else {
            usage(2);
        }
    }
    // Exactly one of --plain and --cert must be given: with both, the two sides are true, with
    // neither, both are false, and either way they are equal.
    if (g_opt.plain == !g_opt.cert.empty())
        usage(2);
    if (g_opt.release_with != "fault" && g_opt.release_with != "empty" &&
        g_opt.release_with != "last")
        usage(2);
}

// Needs a peeked element, because soap->tag holds the request's name only after that. The line is
// flushed at once so that a test can read the log while the service runs.
void log_request(struct soap *soap)
{
    if (g_log == nullptr)
        return;
    std::string action = soap->action ? "\"" + std::string(soap->action) + "\"" : "-";
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fprintf(g_log, "%s %s %s\n", soap->tag, action.c_str(), soap->path);
    fflush(g_log);
}

// Writes to the trace file. Some callers hold g_clients_mutex meanwhile, which keeps the trace
// lines in the same order as the registration changes they report.
void log_text(const std::string &text)
{
    if (g_trace == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fprintf(g_trace, "%s\n", text.c_str());
    fflush(g_trace);
}

/* One scripted processed object. */
struct Scripted {
    unsigned int index = 0;
    int status = 12;
    std::string info, url;
};

/* The scripted objects in file order; false when the file cannot be read. */
bool read_objects(std::vector<Scripted> *out)
{
    std::string text;
    if (!read_file(g_opt.objects, &text))
        return false;
    // Reached only after a successful read, so on failure the caller's vector stays as it was.
    out->clear();
    std::istringstream in(text);
    std::string line;
    // The fields are split at tabs. An empty field in the middle stays an empty text, but nothing
    // behind a final tab counts as a field: "5, tab, 12, tab" has two fields, and its info becomes
    // "-".
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string part;
        while (std::getline(fields, part, '\t'))
            f.push_back(part);
        // Blank lines and lines without a status are passed over instead of failing the whole
        // file.
        if (f.size() < 2)
            continue;
        Scripted o;
        o.index = (unsigned int)strtoul(f[0].c_str(), nullptr, 10);
        o.status = atoi(f[1].c_str());
        o.info = f.size() > 2 ? f[2] : "-";
        o.url = f.size() > 3 ? f[3] : "-";
        out->push_back(o);
    }
    return true;
}

/* Reads the rest of a request whose element has been peeked but not read. */
int skip_request(struct soap *soap)
{
    // The calls follow the message from the inside out: the operation element, the end of the
    // body, the end of the envelope, then the end of the input. The first one that fails stops the
    // chain and leaves its code in soap->error.
    if (uxproduct::soap_ignore_element(soap) || soap_body_end_in(soap) ||
        soap_envelope_end_in(soap) || soap_end_recv(soap))
        return soap->error;
    return SOAP_OK;
}

/* Answers with the envelope in the raw file as it is, read anew for every request so
 * that a test can change it between calls. */
void send_raw(struct soap *soap)
{
    std::string body;
    // Without a readable file the client gets no bytes at all, only the closed connection, and the
    // reason goes to stderr.
    if (!read_file(g_opt.raw_file, &body)) {
        fprintf(stderr, "soap-standin: cannot read %s: %s\n", g_opt.raw_file.c_str(),
                strerror(errno));
        return;
    }
    // The length is that of the file just read, and "Connection: close" agrees with
    // serve_connection, which returns after a raw answer.
    std::ostringstream head;
    head << "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: "
         << body.size() << "\r\nConnection: close\r\n\r\n";
    std::string reply = head.str() + body;
    if (g_opt.drip_ms <= 0) {
        // Calls the context's send function directly, so gSOAP adds no HTTP header or envelope of
        // its own to the prepared bytes.
        soap->fsend(soap, reply.data(), reply.size());
        return;
    }
    // The HTTP header drips as well, being part of reply: 300 bytes with --drip 10 take at least 3
    // seconds. A stop request or a failed send ends it early.
    for (size_t i = 0; i < reply.size() && !g_stop; ++i) {
        if (soap->fsend(soap, reply.data() + i, 1) != SOAP_OK)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_opt.drip_ms));
    }
}

/* Answers nothing; returns when the client closes the connection (or after a bound). */
void wait_for_close(struct soap *soap)
{
    char buf[256];
    // The limit counts for each receive and not for the whole wait, so a client that keeps sending
    // keeps the connection open longer.
    soap->recv_timeout = kHoldSeconds;
    while (soap->frecv(soap, buf, sizeof buf) > 0) {
    }
}

/* The XML name of the request element without its prefix. */
std::string operation(const struct soap *soap)
{
    // "ns:get-processedObject" becomes "get-processedObject"; a tag without a prefix is returned
    // whole. The result is what --raw, --silent and --fault are compared with.
    const char *colon = strchr(soap->tag, ':');
    return colon ? colon + 1 : soap->tag;
}

/* Set while a connection thread must close its connection without an answer. */
thread_local bool t_drop = false;
// Guards g_dropped, which is shared by all connections: the drop happens once in the life of the
// process, not once per client.
std::mutex g_drop_mutex;
bool g_dropped = false;

// Runs one connection from handshake to close. Each request is peeked, logged and then either
// handled by one of the scripted behaviours or dispatched to the kspl__ functions. Every return
// leaves the clean-up to connection_thread.
void serve_connection(struct soap *soap)
{
    // Tested before the TLS handshake, so with --mute even the client's first handshake message
    // stays unanswered.
    if (g_opt.mute) {
        /* Accepts, reads and never answers, until the client gives up (or a bound). */
        wait_for_close(soap);
        return;
    }
    // Both are in seconds. The receive limit also ends a kept-open connection on which no further
    // request arrives.
    soap->recv_timeout = 120;
    soap->send_timeout = 60;
    if (!g_opt.plain && soap_ssl_accept(soap)) {
        fprintf(stderr, "soap-standin: TLS handshake refused: ");
        soap_print_fault(soap, stderr);
        return;
    }
    // One more than the limit because the loop subtracts one before the first request: a limit of
    // 100 starts at 101 and serves the first request at 100.
    soap->keep_alive = soap->max_keep_alive + 1;
    do {
        if (soap->keep_alive > 0 && soap->max_keep_alive > 0)
            soap->keep_alive--;
        if (soap_begin_serve(soap)) {
            // Codes from SOAP_STOP on mean that gSOAP has already dealt with the message. In this
            // do loop continue goes to the keep_alive test at the bottom, so the connection may
            // still end here.
            if (soap->error >= SOAP_STOP)
                continue;
            return;
        }
        // Peeking reads the start tag without consuming it, so soap_serve_request can still match
        // the same element later.
        if (soap_peek_element(soap))
            return;
        log_request(soap);
        std::string op = operation(soap);
        // The three overrides are tried in the order raw, silent, fault; if one operation is named
        // in several, the first match decides. Each reads the request to its end before acting and
        // then ends the connection.
        if (op == g_opt.raw_op) {
            if (skip_request(soap) == SOAP_OK)
                send_raw(soap);
            return;
        }
        if (op == g_opt.silent_op) {
            if (skip_request(soap) == SOAP_OK)
                wait_for_close(soap);
            return;
        }
        if (op == g_opt.fault_op) {
            if (skip_request(soap) == SOAP_OK) {
                soap_receiver_fault(soap, ("stand-in fault for " + op).c_str(), NULL);
                soap_send_fault(soap);
            }
            return;
        }
        // Cleared before each dispatch, so only the handler of this very request can ask for the
        // drop.
        t_drop = false;
        // The drop must be recognised before the general error test below; otherwise the SOAP_EOF
        // of the handler would be sent to the client as a fault.
        if (uxproduct::soap_serve_request(soap) && t_drop)
            return;
        if (soap->error && soap->error < SOAP_STOP) {
            soap_send_fault(soap);
            return;
        }
        // Frees what the request and its answer allocated in the context, including the
        // soap_strdup texts, so a long-lived connection does not grow with every request.
        // soap_destroy comes first because soap_end releases the remaining memory.
        soap_destroy(soap);
        soap_end(soap);
    } while (soap->keep_alive);
}

// Owns the context that main copied for it and releases it however serve_connection ended.
void connection_thread(struct soap *soap)
{
    serve_connection(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

/* SIGTERM and SIGINT are blocked in every thread and taken here. A handler would not do:
 * ThreadSanitizer runs a handler only when its thread next enters a function it intercepts,
 * and the accept loop waits in gSOAP's select(), which is not one, so the stand-in never
 * stopped under it. */
void wait_for_stop(sigset_t signals)
{
    int sig = 0;
    // Retries if sigwait fails. After one signal the thread is done; the accept loop, the scripted
    // wait and the drip loop each notice g_stop by themselves.
    while (sigwait(&signals, &sig) != 0) {
    }
    g_stop = true;
}

} // namespace

/* The operations, with fixed values (every long below 2^32). */
namespace uxproduct {

static void fill_object(struct soap *soap, unsigned int index, struct kspl__processedObject *o)
{
    // Even indexes are clean and odd ones blocked: 40 gives "passed" with neither alert URL nor
    // info, 41 gives "blocked" with both.
    bool clean = index % 2 == 0;
    o->status = clean ? BLOCKED_CLEAN : BLOCKED_ALERT;
    // The texts are copied into the context's memory because the answer is written after the
    // handler has returned; the temporary string here is gone by then.
    o->url = soap_strdup(soap, ("http://www.example.com/file" + std::to_string(index)).c_str());
    o->alert_url = clean ? NULL : soap_strdup(soap, "http://www.example.com/");
    o->info = clean ? NULL : soap_strdup(soap, "Eicar-Test-Signature");
    o->action = soap_strdup(soap, clean ? "passed" : "blocked");
    o->source = soap_strdup(soap, "127.0.0.1");
    o->engine = soap_strdup(soap, "8.3.64.2");
    o->date = soap_strdup(soap, "2026-12-14 12:00:00");
    o->vdf = soap_strdup(soap, "8.19.12.90");
    o->index = index;
}

int kspl__get_versionInfo(struct soap *, struct kspl__versionInfo *result)
{
    result->interface_version = 2;
    return SOAP_OK;
}

int kspl__get_currentConffile(struct soap *soap, char **current_conffile)
{
    *current_conffile = soap_strdup(soap, "/etc/ormak/kspalisar.conf");
    return SOAP_OK;
}

int kspl__get_lastRequestedFile(struct soap *soap, char **last_requested_file)
{
    *last_requested_file = soap_strdup(soap, "http://www.example.com/file41");
    return SOAP_OK;
}

static char *scripted_text(struct soap *soap, const std::string &s)
{
    // "-" becomes NULL, an absent element, while an empty text stays an empty string.
    return s == "-" ? NULL : soap_strdup(soap, s.c_str());
}

// Sets only these four members; the others keep what they held when the handler was called. The
// status number is cast as it stands in the file.
static void fill_scripted(struct soap *soap, const Scripted &s, struct kspl__processedObject *o)
{
    o->status = (enum kspl__blockedReason)s.status;
    o->info = scripted_text(soap, s.info);
    o->url = scripted_text(soap, s.url);
    o->index = s.index;
}

int kspl__get_lastProcessedObject(struct soap *soap, struct kspl__processedObject *result)
{
    std::vector<Scripted> objects;
    // Without --objects, or while the file is unreadable or has no usable line, the fixed object
    // 41 is answered instead.
    if (!g_opt.objects.empty() && read_objects(&objects) && !objects.empty()) {
        fill_scripted(soap, objects.back(), result);
        return SOAP_OK;
    }
    fill_object(soap, kLastIndex, result);
    return SOAP_OK;
}

/* Answers the first scripted object of index or more; waits for one while the caller's
 * registrations stand. */
static int scripted_object(struct soap *soap, unsigned int index, struct kspl__processedObject *result)
{
    // Taken before the first look at the file, so an unregister-client that arrives while the file
    // is being read still counts as a release.
    unsigned long seen;
    {
        std::lock_guard<std::mutex> lock(g_clients_mutex);
        seen = g_unregistered;
    }
    for (;;) {
        std::vector<Scripted> objects;
        // The result is not needed: an unreadable file leaves this pass's new vector empty, which
        // is treated like a file without a match. The lock is not held here, so clients can
        // register during the read.
        read_objects(&objects);
        for (const Scripted &o : objects) {
            // The first match in file order wins, not the nearest index: with lines for 9 and then
            // 5, a request for 4 gets 9. A match also wins over a release that has already
            // happened, since it is looked for first.
            if (o.index >= index) {
                fill_scripted(soap, o, result);
                return SOAP_OK;
            }
        }
        std::unique_lock<std::mutex> lock(g_clients_mutex);
        /* The service cannot tell which registration a connection carries: any
         * unregister-client since the call began releases it. */
        if (g_unregistered != seen || g_stop) {
            log_text("released " + std::to_string(index));
            // The answer is built without the lock, so other clients are not held up.
            lock.unlock();
            if (g_opt.release_with == "empty")
                return SOAP_OK; /* the result as the skeleton cleared it */
            // With no scripted line to repeat, "last" falls through to the fault.
            if (g_opt.release_with == "last" && !objects.empty()) {
                fill_scripted(soap, objects.back(), result);
                return SOAP_OK;
            }
            return soap_receiver_fault(soap, "released by unregister-client", NULL);
        }
        // The time limit is needed besides the signal: a changed objects file, a stop request and
        // an unregister-client with an unknown id notify nobody.
        g_clients_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

int kspl__get_processedObject(struct soap *soap, unsigned int index,
                              struct kspl__processedObject *result)
{
    // Traced before anything else, so a request whose connection is dropped still shows up as
    // asked.
    log_text("asked " + std::to_string(index));
    if (g_opt.drop_index >= 0 && index == (unsigned long)g_opt.drop_index) {
        std::lock_guard<std::mutex> lock(g_drop_mutex);
        if (!g_dropped) {
            g_dropped = true;
            t_drop = true;
            // The error alone would be answered with a fault; together with t_drop it makes
            // serve_connection return in silence. A repeated request for this index finds
            // g_dropped set and is answered normally.
            return SOAP_EOF;
        }
    }
    if (!g_opt.objects.empty())
        return scripted_object(soap, index, result);
    if (g_opt.hold) {
        std::unique_lock<std::mutex> lock(g_clients_mutex);
        // With no client registered the condition is already true and the answer comes at once.
        // Unlike the scripted wait, this one needs all clients to be gone, not just one call to
        // unregister-client.
        if (!g_clients_changed.wait_for(lock, std::chrono::seconds(kHoldSeconds),
                                        [] { return g_clients.empty(); }))
            return soap_receiver_fault(soap, "held get-processedObject was never released", NULL);
    }
    fill_object(soap, index, result);
    return SOAP_OK;
}

int kspl__get_currentStats(struct soap *, struct kspl__currentStats *result)
{
    result->current_connections = 3;
    result->current_total_memory = 1048576;
    // Both byte counters need more than 32 bits: cut to 32, this one would read 705032704 and the
    // next one, exactly 2^32, would read 0.
    result->received_bytes = 5000000000LL;
    result->sent_bytes = 4294967296LL;
    return SOAP_OK;
}

int kspl__get_logChanged(struct soap *, bool *log_changed)
{
    *log_changed = true;
    return SOAP_OK;
}

int kspl__get_kseVersionNumber(struct soap *soap, char **ver)
{
    *ver = soap_strdup(soap, "8.3.64.2");
    return SOAP_OK;
}

int kspl__get_vdfVersionNumber(struct soap *soap, char **ver)
{
    *ver = soap_strdup(soap, "8.19.12.90");
    return SOAP_OK;
}

int kspl__reload(struct soap *)
{
    return SOAP_OK;
}

// Reports success and changes nothing; the service goes on answering.
int kspl__stop(struct soap *)
{
    return SOAP_OK;
}

int kspl__ping(struct soap *, int *foo)
{
    *foo = 1;
    return SOAP_OK;
}

int kspl__register_client(struct soap *, unsigned long *id)
{
    // The id, the set and the trace line change under one lock, so ids appear in the trace in
    // rising order.
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    *id = g_next_id++;
    g_clients.insert(*id);
    log_text("registered " + std::to_string(*id));
    return SOAP_OK;
}

int kspl__unregister_client(struct soap *, unsigned long id)
{
    std::lock_guard<std::mutex> lock(g_clients_mutex);
    // Only a known id can empty the set, so only then are the waiters woken. The count below rises
    // for unknown ids too, which releases scripted waits but not held ones. The waiters cannot run
    // before the lock is released, so notifying ahead of the count is fine.
    if (g_clients.erase(id) > 0)
        g_clients_changed.notify_all();
    g_unregistered++;
    log_text("unregistered " + std::to_string(id));
    return SOAP_OK;
}

} // namespace uxproduct

int main(int argc, char **argv)
{
    parse_args(argc, argv);
    // A client that closes early must make the send fail with an error, not end the whole process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL); /* before any thread starts */
    std::thread(wait_for_stop, stop_signals).detach();

    if (!g_opt.log.empty()) {
        g_log = fopen(g_opt.log.c_str(), "a");
        if (g_log == nullptr) {
            fprintf(stderr, "soap-standin: cannot open %s: %s\n", g_opt.log.c_str(), strerror(errno));
            return 2;
        }
    }

    if (!g_opt.trace.empty()) {
        g_trace = fopen(g_opt.trace.c_str(), "a");
        if (g_trace == nullptr) {
            fprintf(stderr, "soap-standin: cannot open %s: %s\n", g_opt.trace.c_str(), strerror(errno));
            return 2;
        }
    }

    /* Connections stay open between requests, as the statistics program keeps them. */
    struct soap *master = soap_new1(SOAP_IO_KEEPALIVE);
    soap_set_namespaces(master, uxproduct::namespaces);
    if (!g_opt.plain) {
        soap_ssl_init();
        // With a CA file every client must present a certificate that it can verify; without one
        // clients are not asked to prove themselves.
        unsigned short flags = g_opt.cafile.empty() ? SOAP_SSL_NO_AUTHENTICATION
                                                    : SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
        if (soap_ssl_server_context(master, flags, g_opt.cert.c_str(), NULL,
                                    g_opt.cafile.empty() ? NULL : g_opt.cafile.c_str(), NULL,
                                    NULL, NULL, "soap-standin")) {
            fprintf(stderr, "soap-standin: TLS set-up failed: ");
            soap_print_fault(master, stderr);
            return 1;
        }
    }
    // Lets a restarted service bind the same port while old connections are still timing out.
    master->bind_flags = SO_REUSEADDR;
    if (!soap_valid_socket(soap_bind(master, g_opt.host.c_str(), g_opt.port, 16))) {
        fprintf(stderr, "soap-standin: cannot listen on %s:%d: ", g_opt.host.c_str(), g_opt.port);
        soap_print_fault(master, stderr);
        return 1;
    }
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    getsockname(master->master, (struct sockaddr *)&addr, &len);
    int port = addr.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6 *)&addr)->sin6_port)
                                          : ntohs(((struct sockaddr_in *)&addr)->sin_port);
    // Printed only after bind and listen, so whoever waits for this line can connect at once. The
    // flush matters because stdout is fully buffered when it is a pipe.
    printf("ready %d\n", port);
    fflush(stdout);

    /* A bounded accept lets the loop see a stop signal. */
    master->accept_timeout = -200000; /* microseconds */
    while (!g_stop) {
        // A timeout also gives an invalid socket, so an idle service comes round to the g_stop
        // test about five times a second.
        if (!soap_valid_socket(soap_accept(master)))
            continue;
        struct soap *conn = soap_copy(master);
        if (conn == nullptr) {
            // No thread will take this connection over, so it is closed here.
            soap_force_closesock(master);
            continue;
        }
        // The copy owns the connection from here on; the master forgets it so that later work on
        // the master cannot touch a socket that a thread is serving.
        master->socket = SOAP_INVALID_SOCKET;
        std::thread(connection_thread, conn).detach();
    }
    /* Connection threads may still be serving; end without waiting for them. */
    if (g_log != nullptr)
        fflush(g_log);
    fflush(stdout);
    // Ends without running static destructors, because detached threads may still be using g_opt,
    // the mutexes and the client set. It does not flush stdio either, hence the flushes before it.
    _exit(0);
}
