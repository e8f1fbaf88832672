/* Stand-in for the statistics program: receives statistics records over the System V
 * message queue and loopback UDP of the statistics directory and prints each one
 * decoded as a JSON line. */
#include "support/genipc.h"
#include "support/kspl_stats.h"
#include "support/ksutil.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char USAGE[] =
    "usage: stats-receiver [-d DIR] [-o FILE] [-n COUNT] [--queue-only | --udp-only]\n"
    "                      [-s TEXT] [-h HOST] [-r FILE] [-C FILE]\n"
    "Creates the statistics channels of DIR (default: the directory of this program),\n"
    "holds DIR/kspl_stats.lck while it runs and writes one JSON object per line to FILE\n"
    "(default: $STATS_RECEIVER_OUTPUT, else standard output): first a \"ready\" line,\n"
    "then one line per record, last a \"stopped\" line. Strings are written byte by\n"
    "byte: each byte outside printable ASCII is \\u00XX. Stops on SIGTERM or SIGINT, or\n"
    "after COUNT records. -s, -h, -r and -C are the statistics program's options; their\n"
    "values are shown in the ready line. Exit status: 0 done, 1 usage, 2 set-up failed,\n"
    "3 the channel or lock is in use.\n";

/* Largest payload accepted; longer queue messages are cut. */
const size_t MAX_PAYLOAD = 65536;

// Held while a line is written and while g_count changes, since the queue thread and the main
// thread both emit records.
std::mutex g_out_lock;
// Standard output unless -o or the environment names a file; main closes it only if it is not 1.
int g_out_fd = 1;
long g_count_limit = 0; /* 0: no limit */
long g_count = 0;       /* under g_out_lock */
std::atomic<bool> g_stop{false};
// A pipe that ends the poll of the main loop. on_signal and emit_record write to its second end,
// and main reads from the first.
int g_wake[2] = {-1, -1};

// Uses nothing but write, so it may be called from a signal handler. The byte's value has no
// meaning; its arrival is the message.
void wake_main()
{
    char c = 1;
    ssize_t n = write(g_wake[1], &c, 1);
    (void)n;
}

void on_signal(int)
{
    // The handler can run between a failed call and the code that looks at errno, so it must leave
    // errno as it found it. g_stop is set before the wake-up, so the woken loop already sees it.
    int saved = errno;
    g_stop.store(true);
    wake_main();
    errno = saved;
}

/* ---- JSON ---- */

void json_string(std::string &out, const unsigned char *s, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void json_key(std::string &out, const char *key)
{
    // Expects out to begin with "{" and nothing else, so a length above 1 means that a member is
    // already there and a comma is due.
    if (out.size() > 1)
        out += ',';
    json_string(out, reinterpret_cast<const unsigned char *>(key), strlen(key));
    out += ':';
}

void add_str(std::string &out, const char *key, const void *s, size_t n)
{
    json_key(out, key);
    json_string(out, static_cast<const unsigned char *>(s), n);
}

void add_cstr(std::string &out, const char *key, const char *s)
{
    add_str(out, key, s, strlen(s));
}

void add_num(std::string &out, const char *key, long long v)
{
    json_key(out, key);
    out += std::to_string(v);
}

/* A character code as a one-character string when printable, else as a number. */
void add_code(std::string &out, const char *key, int32_t v)
{
    // 65 is written as "A" and 7 as the number 7, so a reader of the line must accept both types
    // for these keys.
    if (v >= 0x20 && v < 0x7f) {
        char c = char(v);
        add_str(out, key, &c, 1);
    } else {
        add_num(out, key, v);
    }
}

/* ---- decoding ---- */

int32_t rd32(const unsigned char *rec, size_t off)
{
    // Copied because the offset need not be aligned for the type. The value is taken in the byte
    // order of this machine, and the caller must keep off + 4 inside the record.
    int32_t v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

int64_t rd64(const unsigned char *rec, size_t off)
{
    int64_t v;
    memcpy(&v, rec + off, sizeof v);
    return v;
}

/* True when every byte of rec[from, to) is 0. */
bool zero_range(const unsigned char *rec, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        if (rec[i] != 0)
            return false;
    return true;
}

/* A string of a binary form at off (length, bytes, cut flag); clears *tail_zero when
 * a byte behind the string's length is not 0. */
void add_binary_string(std::string &out, const unsigned char *rec, size_t off,
                       const char *suffix, bool *tail_zero)
{
    // The form takes 1008 bytes: the length at off, 1000 bytes of text at off + 4 and the cut flag
    // at off + 1004. A string at 32 thus ends at 1040, where the second one starts and runs to
    // 2048.
    int32_t len = rd32(rec, off);
    std::string k = std::string("length") + suffix;
    add_num(out, k.c_str(), len);
    // The length is printed as received, but only 0 to 1000 bytes are shown: -1 shows none and
    // 1500 shows 1000, so a wrong length cannot lead outside the text area.
    size_t shown = len < 0 ? 0 : len > 1000 ? 1000 : size_t(len);
    k = std::string("string") + suffix;
    add_str(out, k.c_str(), rec + off + 4, shown);
    k = std::string("cut") + suffix;
    add_num(out, k.c_str(), rd32(rec, off + 1004));
    // Only ever clears the flag, so two calls can share it. For a length of 5 the bytes from off +
    // 9 up to the cut flag must be 0.
    if (!zero_range(rec, off + 4 + shown, off + 1004))
        *tail_zero = false;
}

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Compares plain ASCII ranges and so does not depend on the locale. A key starts with a letter;
// its second character may also be a digit.
bool key_char(unsigned char c, bool digit_ok)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (digit_ok && c >= '0' && c <= '9');
}

/* Splits the text form into fields "\nKK=value" and undoes the "\xHH" escapes. */
void add_text_fields(std::string &out, const unsigned char *text, size_t used)
{
    size_t i = 0;
    int fields = 0;
    bool error = false;
    while (i < used && !error) {
        // The shortest field is a newline, two key characters and "=", four bytes in all. The
        // length is tested first, so the bytes looked at after it lie inside the text.
        if (used - i < 4 || text[i] != '\n' || !key_char(text[i + 1], false) ||
            !key_char(text[i + 2], true) || text[i + 3] != '=') {
            error = true;
            break;
        }
        // The prefix keeps the sender's keys apart from the fixed ones: the field "A1" becomes
        // "f_A1".
        char key[5] = {'f', '_', char(text[i + 1]), char(text[i + 2]), 0};
        std::string value;
        size_t j = i + 4;
        // A bare newline starts the next field, so a newline that belongs to a value has to come
        // as "\x0a".
        while (j < used && text[j] != '\n') {
            if (text[j] != '\\') {
                value += char(text[j++]);
                continue;
            }
            // A backslash is valid only as the start of a complete escape: "\x41" gives 4 * 16 + 1
            // = 65, the letter A. Anything else ends the parsing, and the field it stands in is
            // not printed, while the fields before it remain.
            if (used - j < 4 || text[j + 1] != 'x' || hex_digit(text[j + 2]) < 0 ||
                hex_digit(text[j + 3]) < 0) {
                error = true;
                break;
            }
            value += char(hex_digit(text[j + 2]) * 16 + hex_digit(text[j + 3]));
            j += 4;
        }
        if (error)
            break;
        add_str(out, key, value.data(), value.size());
        fields++;
        // j is at the newline of the next field or at the end of the text.
        i = j;
    }
    add_num(out, "fields", fields);
    if (error)
        add_num(out, "parse_error", 1);
}

std::string decode(const char *transport, const unsigned char *message, long payload,
                   const genipc_peer *peer)
{
    // Both receiving threads may be in here at once; it works on local data only and needs no
    // lock.
    unsigned char rec[KSPL_STATS_RECORD_SIZE];
    // A short message leaves the rest at 0, so every offset below can be read, and bytes that
    // never arrived count as zero in tail_zero.
    memset(rec, 0, sizeof rec);
    // The payload length leaves out the 4-byte type in front. A message longer than a record is
    // cut for decoding, but "size" still gives its full length.
    size_t size = size_t(payload) + 4;
    memcpy(rec, message, size < sizeof rec ? size : sizeof rec);

    std::string out = "{";
    add_cstr(out, "transport", transport);
    add_num(out, "size", (long long)size);
    if (peer != nullptr && peer->kind == GENIPC_UDP)
        add_num(out, "from_port", ntohs(peer->addr.sin_port));
    add_num(out, "mtype", rd32(rec, 0));
    add_str(out, "sender", rec + 4, 4);
    add_str(out, "tag", rec + 8, 4);
    add_num(out, "r12", rd32(rec, 12));
    add_code(out, "rtype", rd32(rec, 16));
    add_num(out, "event", rd32(rec, 20));
    // The first 32 bytes have the same layout in all records; this value decides how the bytes
    // from 32 on are read.
    int32_t form = rd32(rec, 24);
    add_code(out, "form", form);
    add_num(out, "r28", rd32(rec, 28));

    // Ends up as 1 when every byte outside the fields of the form is 0, which shows whether the
    // sender cleared its record before filling it.
    bool tail_zero = true;
    switch (form) {
    case KSPL_STATS_FORM_STRING:
        add_binary_string(out, rec, 32, "", &tail_zero);
        tail_zero = tail_zero && zero_range(rec, 1040, sizeof rec);
        break;
    case KSPL_STATS_FORM_TWO_STRINGS:
        add_binary_string(out, rec, 32, "", &tail_zero);
        add_binary_string(out, rec, 1040, "2", &tail_zero);
        tail_zero = tail_zero && zero_range(rec, 2048, sizeof rec);
        break;
    case KSPL_STATS_FORM_INT:
        add_num(out, "value", rd32(rec, 32));
        tail_zero = zero_range(rec, 36, sizeof rec);
        break;
    case KSPL_STATS_FORM_INT64:
        add_num(out, "value", (long long)rd64(rec, 32));
        tail_zero = zero_range(rec, 40, sizeof rec);
        break;
    // The text lies from 32 up to 3032, followed by three counters at 3032, 3036 and 3040;
    // whatever comes from 3044 on belongs to the tail.
    case KSPL_STATS_FORM_TEXT: {
        int32_t used = rd32(rec, 3032);
        add_num(out, "used", used);
        add_num(out, "free", rd32(rec, 3036));
        add_num(out, "overflow", rd32(rec, 3040));
        // Limits the sender's count to the text area before it is used as a length; "used" above
        // is still printed as received.
        size_t n = used < 0 ? 0 : used > KSPL_STATS_TEXT_SIZE ? KSPL_STATS_TEXT_SIZE : size_t(used);
        add_str(out, "text", rec + 32, n);
        add_text_fields(out, rec + 32, n);
        tail_zero = zero_range(rec, 32 + n, 3032) && zero_range(rec, 3044, sizeof rec);
        break;
    }
    default:
        // The header of an unknown form is still printed, and the whole body is tested as tail.
        tail_zero = zero_range(rec, 32, sizeof rec);
        break;
    }
    add_num(out, "tail_zero", tail_zero ? 1 : 0);
    out += "}\n";
    return out;
}

/* Writes one line in a single write, so that lines of both transports never mix. */
bool write_line(const std::string &line)
{
    size_t done = 0;
    // A write may take only part of the line, so the rest is sent in further rounds. Callers hold
    // g_out_lock for that time, which keeps another line from getting in between.
    while (done < line.size()) {
        ssize_t n = write(g_out_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

/* Prints a record unless the count is reached; stops the receiver at the count. */
void emit_record(const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_out_lock);
    // Tested under the lock, because the other thread may have reached the limit while this one
    // waited: with -n 3 a fourth record that is already decoded is discarded.
    if (g_stop.load() || (g_count_limit > 0 && g_count >= g_count_limit))
        return;
    bool ok = write_line(line);
    g_count++;
    // A failed write, for example to a closed pipe, stops the receiver just as the count does.
    if (!ok || (g_count_limit > 0 && g_count >= g_count_limit)) {
        g_stop.store(true);
        wake_main();
    }
}

void *queue_reader(void *arg)
{
    genipc_handle *queue = static_cast<genipc_handle *>(arg);
    // The 4 extra bytes hold the message type in front of the payload, where decode expects it.
    std::vector<unsigned char> buffer(MAX_PAYLOAD + 4);
    while (!g_stop.load()) {
        // Waits in the call and does not look at g_stop meanwhile; main ends the wait by removing
        // the queue.
        long n = genipc_receive(queue, buffer.data(), MAX_PAYLOAD, 0, 1, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; /* the queue was removed: the receiver stops */
        }
        emit_record(decode("queue", buffer.data(), n, nullptr));
    }
    return nullptr;
}

struct Options {
    std::string dir;
    std::string output;
    bool queue = true;
    bool udp = true;
    // Kept in command-line order and only repeated in the ready line; nothing else here acts on
    // them.
    std::vector<std::pair<std::string, std::string>> program_options;
};

int parse_options(int argc, char **argv, Options *o)
{
    static const struct option longopts[] = {{"count", required_argument, nullptr, 'n'},
                                             {"queue-only", no_argument, nullptr, 'Q'},
                                             {"udp-only", no_argument, nullptr, 'U'},
                                             {"help", no_argument, nullptr, 'H'},
                                             {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "d:o:n:s:h:r:C:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'd':
            o->dir = optarg;
            break;
        case 'o':
            o->output = optarg;
            break;
        case 'n': {
            char *end = nullptr;
            // strtol reports a number that is too large only through errno, so an old value has to
            // be cleared first. 0 is refused because g_count_limit uses it for "no limit".
            errno = 0;
            long v = strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || v < 1) {
                fprintf(stderr, "stats-receiver: bad count \"%s\"\n", optarg);
                return 1;
            }
            g_count_limit = v;
            break;
        }
        // Each "only" option switches the other transport off, so giving both leaves none, which
        // is refused after the loop.
        case 'Q':
            o->udp = false;
            break;
        case 'U':
            o->queue = false;
            break;
        case 's':
        case 'h':
        case 'r':
        case 'C':
            o->program_options.emplace_back(std::string("opt_") + char(c), optarg);
            break;
        case 'H':
            fputs(USAGE, stdout);
            exit(0);
        default:
            fputs(USAGE, stderr);
            return 1;
        }
    }
    if (optind != argc || (!o->queue && !o->udp)) {
        fputs(USAGE, stderr);
        return 1;
    }
    if (o->dir.empty()) {
        /* Started as <dir>/kspl_stats, the directory is that of the program. */
        std::string self = argv[0];
        size_t slash = self.rfind('/');
        // "/opt/x/kspl_stats" gives "/opt/x", "/kspl_stats" gives "/", and a bare name gives the
        // current directory.
        o->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : self.substr(0, slash);
    }
    // The environment counts only when -o was not given.
    if (o->output.empty() && getenv("STATS_RECEIVER_OUTPUT") != nullptr)
        o->output = getenv("STATS_RECEIVER_OUTPUT");
    return 0;
}

// The two errors that mean another receiver holds the channel, one from creating the queue and one
// from binding the port; main turns them into exit status 3.
bool in_use(int err)
{
    return err == EEXIST || err == EADDRINUSE;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (parse_options(argc, argv, &o) != 0)
        return 1;

    if (!o.output.empty()) {
        // Appends, so the lines of earlier runs stay in the file.
        g_out_fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_out_fd < 0) {
            fprintf(stderr, "stats-receiver: cannot open %s: %s\n", o.output.c_str(),
                    strerror(errno));
            return 2;
        }
    }
    // Created before the handlers and the reader thread, both of which may write to it.
    if (pipe2(g_wake, O_CLOEXEC) != 0) {
        perror("stats-receiver: pipe");
        return 2;
    }
    // If the reader of the output goes away, the write fails and emit_record stops the receiver in
    // the ordinary way, with the queue removed.
    signal(SIGPIPE, SIG_IGN);

    // ftok needs an existing directory, so a wrong DIR ends here before any channel has been
    // created.
    key_t key = ftok(o.dir.c_str(), KSPL_STATS_PROJECT_ID);
    if (key == -1) {
        fprintf(stderr, "stats-receiver: no key for %s: %s\n", o.dir.c_str(), strerror(errno));
        return 2;
    }

    genipc_handle *queue = nullptr;
    genipc_handle *udp = nullptr;
    if (o.queue) {
        // The transport switches take no handle, so one is turned off before each open to get a
        // queue handle and a UDP handle separately.
        genipc_set_transport(GENIPC_UDP, 0);
        genipc_set_transport(GENIPC_QUEUE, 1);
        if (genipc_open(&queue, o.dir.c_str(), KSPL_STATS_PROJECT_ID, 0600, 1) != 0) {
            // Saved at once, because printing the message may change errno before the exit status
            // is chosen.
            int err = errno;
            fprintf(stderr, "stats-receiver: cannot create the queue of key 0x%08x: %s%s\n",
                    unsigned(key), strerror(err),
                    err == EEXIST ? " (a stale one can be removed with ipcrm -Q)" : "");
            // A queue that is in use always ends the program. Another failure does so only with
            // --queue-only; otherwise the receiver goes on with UDP alone and queue stays null.
            if (in_use(err) || !o.udp)
                return in_use(err) ? 3 : 2;
        }
    }
    if (o.udp) {
        genipc_set_transport(GENIPC_QUEUE, 0);
        genipc_set_transport(GENIPC_UDP, 1);
        if (genipc_open(&udp, o.dir.c_str(), KSPL_STATS_PROJECT_ID, 0600, 1) != 0) {
            int err = errno;
            fprintf(stderr, "stats-receiver: cannot bind UDP port %d: %s\n",
                    genipc_port_for_key(int32_t(key)), strerror(err));
            genipc_close(&queue, 1);
            return in_use(err) ? 3 : 2;
        }
    }
    genipc_set_transport(GENIPC_QUEUE, 1);

    std::string lock_path = o.dir + "/kspl_stats.lck";
    // The lock on the file counts, not its existence: it stays behind after a run and is simply
    // locked again by the next one. O_NOFOLLOW refuses a symbolic link in its place.
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0 || ksutil_lockf(lock_fd, KSUTIL_TRYLOCK) != 0) {
        int err = errno;
        fprintf(stderr, "stats-receiver: cannot lock %s: %s\n", lock_path.c_str(), strerror(err));
        genipc_close(&queue, 1);
        genipc_close(&udp, 0);
        return err == EAGAIN || err == EACCES ? 3 : 2;
    }

    /* Signals go to the main thread: the reader thread starts with them blocked. */
    sigset_t stop_signals, old;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // A new thread inherits this mask. A signal that arrives before the handlers are in place
    // stays pending and is delivered when the old mask returns.
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
    pthread_t reader;
    bool reader_started =
        queue != nullptr && pthread_create(&reader, nullptr, queue_reader, queue) == 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    {
        std::string ready = "{";
        add_cstr(ready, "status", "ready");
        add_num(ready, "pid", getpid());
        add_cstr(ready, "dir", o.dir.c_str());
        char key_text[16];
        snprintf(key_text, sizeof key_text, "0x%08x", unsigned(key));
        add_cstr(ready, "key", key_text);
        add_num(ready, "queue_id", genipc_queue_id(queue));
        add_num(ready, "port", udp != nullptr ? genipc_port(udp) : -1);
        add_cstr(ready, "lock", lock_path.c_str());
        for (const auto &opt : o.program_options)
            add_cstr(ready, opt.first.c_str(), opt.second.c_str());
        ready += "}\n";
        std::lock_guard<std::mutex> guard(g_out_lock);
        write_line(ready);
    }

    std::vector<unsigned char> buffer(MAX_PAYLOAD + 4);
    while (!g_stop.load()) {
        // There is no time limit, so without the pipe a stop request from the queue thread would
        // go unnoticed. The socket is the second entry because it is polled only when UDP is open.
        struct pollfd fds[2] = {{g_wake[0], POLLIN, 0}, {genipc_socket(udp), POLLIN, 0}};
        int n = poll(fds, udp != nullptr ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Empties the pipe; whether to stop is decided by g_stop at the top of the loop, not by
        // what was read.
        if (fds[0].revents != 0) {
            char drain[16];
            ssize_t r = read(g_wake[0], drain, sizeof drain);
            (void)r;
        }
        if (udp != nullptr && (fds[1].revents & POLLIN) != 0) {
            genipc_peer *peer = nullptr;
            // One datagram per round; a failed receive is passed over and the loop goes on. The
            // peer is freed only after decode has taken the port from it.
            long got = genipc_receive(udp, buffer.data(), MAX_PAYLOAD, 0, 0, &peer);
            if (got >= 0)
                emit_record(decode("udp", buffer.data(), got, peer));
            genipc_peer_free(peer);
        }
    }
    // Also covers the end through a failed poll, where nobody has set the flag yet and the reader
    // thread would otherwise continue.
    g_stop.store(true);

    /* Removing the queue ends the reader's wait. */
    if (queue != nullptr)
        msgctl(genipc_queue_id(queue), IPC_RMID, nullptr);
    // Must come before the queue handle is closed, since the reader still uses it, and before the
    // last line, so that the count in it is final.
    if (reader_started)
        pthread_join(reader, nullptr);
    genipc_close(&queue, 0);
    genipc_close(&udp, 0);
    // Gives up the lock, after both channels have been closed.
    close(lock_fd);

    std::string stopped = "{";
    add_cstr(stopped, "status", "stopped");
    {
        std::lock_guard<std::mutex> guard(g_out_lock);
        add_num(stopped, "records", g_count);
        stopped += "}\n";
        write_line(stopped);
    }
    if (g_out_fd != 1)
        close(g_out_fd);
    return 0;
}
