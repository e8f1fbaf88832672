/* Shared declarations of the scanning-service stand-in: settings, script rules and the
 * per-connection protocol session. */
#ifndef SCANNER_STANDIN_H
#define SCANNER_STANDIN_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace standin {

/* One step of a scripted answer. */
struct Step {
    enum Kind {
        SEND, SLEEP, AWAIT_ABORT, AWAIT_LINE, ANSWER, SILENCE, DROP, RAW, TRICKLE, FLOOD,
        REPEAT
    };
    Kind kind;
    std::string text; /* SEND, RAW, TRICKLE: the text, "%p" standing for the request's
                         argument, "%n" for a line feed (TRICKLE: empty for
                         endless filler bytes) */
    long ms;          /* SLEEP, TRICKLE: milliseconds; FLOOD: number of bytes */
};

/* A scripted answer for the requests of one kind whose argument matches a pattern. */
struct Rule {
    enum Kind { CONNECT, GET, SET, CLEAR, SCAN, MATCH, TYPE };
    Kind kind;
    std::string glob;              /* fnmatch pattern on the argument; "*" for all */
    long limit = -1;               /* applies to this many requests in all; -1 no limit */
    std::atomic<long> used{0};
    bool has_on_abort = false;
    std::string on_abort;          /* final line after SCAN_ABORT (empty: send nothing) */
    std::vector<Step> steps;
    int line = 0;                  /* line of the script, for messages */
};

/* Everything the command line and the script set; read-only once serving starts. */
struct Settings {
    std::string socket_path;
    std::string log_path;
    std::string greeting = "100 Morvex stand-in ready";
    bool send_greeting = true;
    bool silent = false;
    bool fast = false;
    long pid = 0;                  /* 0: the process id */
    std::string engine = "8.3.64.2";
    std::string signatures = "8.19.3.114";
    long delay_ms = 0;
    long progress_lines = 0;
    long progress_interval_ms = 0;
    long max_connections = 0;      /* 0: no limit */
    long accept_limit = -1;        /* accept only this many connections; -1: no limit */
    std::vector<std::unique_ptr<Rule>> rules;
};

/* Reads a script file into settings.rules. Returns true, or false after printing
 * "FILE:LINE: reason" on standard error. */
bool script_load(const std::string &path, Settings &settings);

/* The first rule of kind whose pattern matches argument and whose limit is not used up
 * (taking one use of it), or nullptr. Safe to call from several threads. */
Rule *script_find(const Settings &settings, Rule::Kind kind, const std::string &argument);

/* Appends one line "<connection>\t<text>\n" to the log file, when one is open. */
void log_line(unsigned long connection, const std::string &text);

/* Serves one accepted connection until it ends; leaves fd open (shut down when the
 * script dropped it) for the caller to close. Blocks. */
void session_run(const Settings &settings, int fd, unsigned long connection);

/* The EICAR anti-malware test string, assembled at run time. */
const std::string &eicar_text();

} // namespace standin

#endif
