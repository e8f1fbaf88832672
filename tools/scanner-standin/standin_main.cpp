/* scanner-standin: a stand-in for the malware-scanning service that speaks its line
 * protocol on a Unix stream socket, one thread per connection, for tests, benchmarks
 * and example runs. */
#include "standin.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Both printing routes treat this as plain text, fputs directly and usage_error as a "%s"
// argument, so the "%p", "%n" and "%%" in it come out as written. Using it as a format string
// itself would break that.
const char USAGE[] =
    "usage: scanner-standin --socket PATH [options]\n"
    "Answers the scanning service's line protocol on the Unix stream socket PATH, one\n"
    "thread per connection: a greeting, GET (PID, KSE, VDF, KSEDATE, KSEPATH, VDFDATE,\n"
    "VDFPATH, VDFCOUNT), SET, CLEAR, SCAN, MATCH, TYPE, SCAN_ABORT and QUIT. SCAN reports\n"
    "a file that contains the EICAR anti-malware test string as\n"
    "  300 <path> <<< Eicar-Test-Signature ; virus ; <description>\n"
    "every other readable file as \"200 \" and an unreadable one with a 350 line. MATCH\n"
    "tests a name against the MATCH_BLACK and MATCH_WHITE patterns SET on the same\n"
    "connection under its MATCH_ORDER (a hit: \"403 <pattern>\", then \"320 <name>\n"
    "MATCHED\"; else \"200 \"). SCAN tests the file name of its path the same way and\n"
    "sends \"403 <pattern>\" for a hit ahead of its own reply (with --fast too). Once\n"
    "listening it prints \"ready <pid>\" on standard output. SIGTERM or SIGINT closes\n"
    "every connection, removes PATH and exits 0.\n"
    "\n"
    "options:\n"
    "  --socket PATH            socket to listen on (an old socket there is replaced)\n"
    "  --log FILE               append every received line to FILE as\n"
    "                           \"<connection>\\t<line>\", connections numbered from 1;\n"
    "                           events as \"#connect\", \"#close\", \"#refused\", \"#drop\",\n"
    "                           \"#silence\". A line is logged before it is answered.\n"
    "  --fast                   answer every SCAN \"200 \" at once without reading the file\n"
    "  --greeting TEXT          greeting line (default \"100 Morvex stand-in ready\")\n"
    "  --no-greeting            send no greeting, answer the rest as usual\n"
    "  --silent                 accept and log, never send anything\n"
    "  --pid N                  process id reported for GET PID (default: its own)\n"
    "  --engine VERSION         reported for GET KSE (default 8.3.64.2)\n"
    "  --signatures VERSION     reported for GET VDF (default 8.19.3.114)\n"
    "  --delay MS               wait MS milliseconds before each SCAN answer\n"
    "  --progress N             send N progress lines \"410 <percent> <path>\" first\n"
    "  --progress-interval MS   wait between progress lines (default 0)\n"
    "  --max-connections N      at most N connections at a time; more are closed at once\n"
    "                           without a greeting\n"
    "  --accept N               accept the first N connections only; with a listen\n"
    "                           backlog of 0, one more then waits unaccepted and every\n"
    "                           further connect blocks (a service whose queue is full)\n"
    "  --script FILE            scripted answers (below)\n"
    "  --help                   this text\n"
    "During a SCAN answer's waits a SCAN_ABORT from the client ends the answer with\n"
    "\"200 ABORTED\".\n"
    "\n"
    "Script: '#' comments; rules of the form\n"
    "  KIND [PATTERN]           connect, get, set, clear, scan, match or type; PATTERN is a\n"
    "                           shell pattern on the request's argument (for set: \"KEY\n"
    "                           VALUE\"), default \"*\"; the first rule that fits applies\n"
    "    count N                the rule applies to the first N requests only\n"
    "    on-abort [TEXT]        final line after a SCAN_ABORT (none when TEXT is empty)\n"
    "    send TEXT              send the line TEXT (\"%p\": the argument, \"%n\": a line\n"
    "                           feed, so that lines go out in one write, \"%%\": \"%\")\n"
    "    sleep MS               wait MS milliseconds, watching for SCAN_ABORT\n"
    "    await-abort            wait (at most 60 s) for a SCAN_ABORT\n"
    "    await-line             wait (at most 60 s) until the client sends another line\n"
    "    answer                 the built-in answer (for connect: the greeting)\n"
    "    silence                from now on read and log, never answer\n"
    "    drop                   close the connection at once\n"
    "    raw TEXT               send TEXT without a line feed\n"
    "    trickle MS [TEXT]      send TEXT one byte every MS milliseconds, no line feed;\n"
    "                           without TEXT filler bytes until the client leaves\n"
    "    flood N                send N filler bytes without a line feed\n"
    "    repeat                 run the rule's steps again from the first\n"
    "  end\n"
    "Exit status: 0 stopped by a signal, 1 bad usage or script, 2 cannot listen.\n";

// Filled by main before the first connection thread starts, then handed to each session as a const
// reference without a lock. Being a global, it outlives the detached threads that read it.
standin::Settings g_settings;
std::mutex g_log_lock;
// Opened before any connection thread exists and closed after the last session has ended, so
// log_line can read it without a lock. -1 means no log was asked for.
int g_log_fd = -1;
// Read end at 0, write end at 1. It turns a signal into something poll can wait for alongside the
// listening socket.
int g_signal_pipe[2] = {-1, -1};

/* Open connections, so that a stop can shut them down and wait for their threads. */
std::mutex g_conn_lock;
std::condition_variable g_conn_done;
// Holds a descriptor from just before its thread starts until serve closes it. Its size is also
// the number compared with --max-connections. Touch it only with g_conn_lock held.
std::set<int> g_conn_fds;

// Does nothing but write one byte, because a handler may call only async-signal-safe functions;
// the real shutdown work happens in main once poll sees the byte. errno is put back because the
// handler may interrupt code between a failed call and its check of errno.
void on_signal(int)
{
    int saved = errno;
    char c = 1;
    ssize_t n = write(g_signal_pipe[1], &c, 1);
    (void)n;
    errno = saved;
}

// Accepts a whole decimal number of 0 or more: "250" gives 250, while "", "12x", "-1" and a value
// too big for long are refused. out is written only on success. Since negatives are refused, the
// -1 that stands for no accept limit can come only from the default, not from the option.
bool parse_long(const char *text, long &out)
{
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0)
        return false;
    out = v;
    return true;
}

// Returns the exit status for bad usage, so that main can report and leave in a single return
// statement.
int usage_error(const char *what)
{
    fprintf(stderr, "scanner-standin: %s\n%s", what, USAGE);
    return 1;
}

// Body of each connection thread. session_run leaves fd open, so this function owns closing it.
void serve(int fd, unsigned long id)
{
    standin::session_run(g_settings, fd, id);
    // Erasing and closing happen under one lock. The kernel may give the number to a new
    // connection as soon as it is closed, and main can't insert that one until the old entry is
    // gone. It also means that the shutdown loop in main never touches a number that is already
    // closed.
    std::lock_guard<std::mutex> lock(g_conn_lock);
    g_conn_fds.erase(fd);
    close(fd);
    g_conn_done.notify_all();
}

// Returns the listening descriptor, or -1 after printing the reason on standard error.
int listen_on(const std::string &path, int backlog)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path completely is refused too, so the zeros from memset always end
    // the copied string. With a 108-byte sun_path the longest accepted path has 107 bytes.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "scanner-standin: socket path empty or longer than %zu bytes: %s\n",
                sizeof addr.sun_path - 1, path.c_str());
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is refused even when it points to a
    // socket. Only a socket is removed, so a mistyped path can't delete an ordinary file.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "scanner-standin: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        // bind fails with EADDRINUSE while the path exists, even when no process listens on it any
        // more.
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("scanner-standin: socket");
        return -1;
    }
    // bind creates the socket file with a mode cut down by the umask; chmod then lets clients
    // running as other users connect. It comes before listen, so the mode is already right when
    // the first connect can succeed.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, backlog) != 0) {
        fprintf(stderr, "scanner-standin: cannot listen on %s: %s\n", path.c_str(),
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

namespace standin {

// Called from connection threads and from the accept loop, which already holds g_conn_lock. The
// order is therefore g_conn_lock first, then g_log_lock; taking g_conn_lock in here would
// deadlock.
void log_line(unsigned long connection, const std::string &text)
{
    if (g_log_fd < 0)
        return;
    std::string out = std::to_string(connection) + "\t" + text + "\n";
    // Held across the whole loop, so a line that needs several writes is not mixed with one from
    // another thread. A write error drops the rest of the line and the connection carries on.
    std::lock_guard<std::mutex> lock(g_log_lock);
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = write(g_log_fd, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

} // namespace standin

// Runs in a fixed order: options, script, log file, signal pipe and handlers, listening socket,
// ready line, accept loop, shutdown. Each step relies on the ones before it, and threads start
// only in the loop, when the settings are complete.
int main(int argc, char **argv)
{
    enum {
        // Starting at 1000 keeps these codes clear of character values such as the '?' that
        // getopt_long returns for an unknown option.
        O_SOCKET = 1000, O_LOG, O_FAST, O_GREETING, O_NO_GREETING, O_SILENT, O_PID, O_ENGINE,
        O_SIGNATURES, O_DELAY, O_PROGRESS, O_PROGRESS_INTERVAL, O_MAX_CONN, O_ACCEPT, O_SCRIPT,
        O_HELP
    };
    static const struct option options[] = {
        {"socket", required_argument, nullptr, O_SOCKET},
        {"log", required_argument, nullptr, O_LOG},
        {"fast", no_argument, nullptr, O_FAST},
        {"greeting", required_argument, nullptr, O_GREETING},
        {"no-greeting", no_argument, nullptr, O_NO_GREETING},
        {"silent", no_argument, nullptr, O_SILENT},
        {"pid", required_argument, nullptr, O_PID},
        {"engine", required_argument, nullptr, O_ENGINE},
        {"signatures", required_argument, nullptr, O_SIGNATURES},
        {"delay", required_argument, nullptr, O_DELAY},
        {"progress", required_argument, nullptr, O_PROGRESS},
        {"progress-interval", required_argument, nullptr, O_PROGRESS_INTERVAL},
        {"max-connections", required_argument, nullptr, O_MAX_CONN},
        {"accept", required_argument, nullptr, O_ACCEPT},
        {"script", required_argument, nullptr, O_SCRIPT},
        {"help", no_argument, nullptr, O_HELP},
        {nullptr, 0, nullptr, 0}};
    standin::Settings &s = g_settings;
    std::string script;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        // Numeric options only point this at their field; the shared check after the switch parses
        // the value and reports errors for all of them.
        long *number = nullptr;
        switch (opt) {
        case O_SOCKET: s.socket_path = optarg; break;
        case O_LOG: s.log_path = optarg; break;
        case O_FAST: s.fast = true; break;
        case O_GREETING: s.greeting = optarg; break;
        case O_NO_GREETING: s.send_greeting = false; break;
        case O_SILENT: s.silent = true; break;
        case O_PID: number = &s.pid; break;
        case O_ENGINE: s.engine = optarg; break;
        case O_SIGNATURES: s.signatures = optarg; break;
        case O_DELAY: number = &s.delay_ms; break;
        case O_PROGRESS: number = &s.progress_lines; break;
        case O_PROGRESS_INTERVAL: number = &s.progress_interval_ms; break;
        case O_MAX_CONN: number = &s.max_connections; break;
        case O_ACCEPT: number = &s.accept_limit; break;
        case O_SCRIPT: script = optarg; break;
        case O_HELP: fputs(USAGE, stdout); return 0;
        default: fputs(USAGE, stderr); return 1;
        }
        if (number != nullptr && !parse_long(optarg, *number))
            return usage_error("option value must be a whole number of 0 or more");
    }
    if (optind < argc)
        return usage_error("unexpected argument");
    if (s.socket_path.empty())
        return usage_error("--socket is required");
    if (!script.empty() && !standin::script_load(script, s))
        return 1;
    if (!s.log_path.empty()) {
        g_log_fd = open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_log_fd < 0) {
            fprintf(stderr, "scanner-standin: cannot open %s: %s\n", s.log_path.c_str(),
                    strerror(errno));
            return 1;
        }
    }

    // The pipe must exist before the handlers are installed, because on_signal writes to it. A
    // signal that arrives during the remaining setup stays in the pipe as a byte, and the loop
    // finds it at its first poll.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
        perror("scanner-standin: pipe");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Without this, writing to a client that has already left would kill the whole process instead
    // of returning EPIPE to one session.
    signal(SIGPIPE, SIG_IGN);

    // With an accept limit the backlog is 0, so the queue fills after one waiting connection and
    // further connects block.
    int lfd = listen_on(s.socket_path, s.accept_limit >= 0 ? 0 : SOMAXCONN);
    if (lfd < 0)
        return 2;
    char ready[64];
    // Written only after listen has succeeded, so whoever waits for this line can connect at once.
    // It carries the real process id, even when --pid sets another one for GET PID.
    int len = snprintf(ready, sizeof ready, "ready %ld\n", long(getpid()));
    if (write(1, ready, size_t(len)) < 0) {
        /* Nobody waits for the line; serving goes on. */
    }

    unsigned long next_id = 0;
    for (;;) {
        /* Past the accept limit only the signal pipe is watched: later connections stay
         * in the listen queue. */
        struct pollfd p[2] = {{g_signal_pipe[0], POLLIN, 0}, {lfd, POLLIN, 0}};
        // Ids count refused connections too. With --accept 2, ids 1 and 2 are taken; then next_id
        // is 2, the test fails and only the signal pipe is polled. With --accept 0 nothing is ever
        // accepted.
        bool accepting = s.accept_limit < 0 || next_id < (unsigned long)s.accept_limit;
        if (poll(p, accepting ? 2 : 1, -1) < 0) {
            // A signal interrupts poll itself; polling again finds the byte the handler wrote.
            if (errno == EINTR)
                continue;
            perror("scanner-standin: poll");
            break;
        }
        // Checked before the listening socket, so a stop wins over a connection that is ready at
        // the same moment. The byte is never read, as one is enough to end the loop.
        if (p[0].revents != 0)
            break;
        if (!accepting || (p[1].revents & POLLIN) == 0)
            continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        unsigned long id = ++next_id;
        // Held until the end of this pass, so the limit check, the insert and a failed thread
        // start form one step as seen by finishing threads.
        std::lock_guard<std::mutex> lock(g_conn_lock);
        if (s.max_connections > 0 && g_conn_fds.size() >= size_t(s.max_connections)) {
            standin::log_line(id, "#refused");
            close(fd);
            continue;
        }
        // Inserted before the thread starts; otherwise a short session could erase its entry
        // before it was added, leaving a stale one that the final wait would never see go.
        g_conn_fds.insert(fd);
        try {
            // Detached, so nothing joins these threads; the set and g_conn_done are what tell main
            // they have finished.
            std::thread(serve, fd, id).detach();
        } catch (const std::system_error &) {
            // No thread exists to run serve, so its cleanup is done here, with the lock already
            // held.
            g_conn_fds.erase(fd);
            close(fd);
        }
    }

    // The listener and its path go first, so no new client can connect while the open sessions are
    // being ended.
    close(lfd);
    unlink(s.socket_path.c_str());
    std::unique_lock<std::mutex> lock(g_conn_lock);
    // shutdown wakes a thread blocked reading the socket but keeps the descriptor number reserved;
    // closing remains the job of serve.
    for (int fd : g_conn_fds)
        shutdown(fd, SHUT_RDWR);
    // The wait releases g_conn_lock so that each serve can erase its entry. Returning earlier
    // would let the process exit, and the log be closed, under running sessions.
    g_conn_done.wait(lock, [] { return g_conn_fds.empty(); });
    if (g_log_fd >= 0)
        close(g_log_fd);
    return 0;
}
