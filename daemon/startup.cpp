/* Start-up of the daemon: command-line handling, configuration load, the informational options, detaching with the start-up status pipe, and the final release. */
#include "daemon/startup.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/cmdline.h"
#include "daemon/core/control.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/mutex.h"
#include "daemon/core/util.h"
#include "daemon/policy/policy.h"
#include "daemon/core/product.h"
#include "daemon/net/sock.h"
#include "scanner/morvex_conn.h"
#include "scanner/morvex_info.h"

// Takes the process from its command line to a loaded configuration and, on request, into the
// background. Parsing first gathers the options, then loads the file, lays the command-line
// overrides over it and answers the informational options; the returned bits tell the caller
// whether to go on. Detaching forks twice: the foreground process stays behind to relay records
// from the status pipe, while the grandchild returns and reports through the write end. Reports
// depend on both the pipe's state and the loaded DaemonMode, so the configuration must be loaded
// before they are sent. The program name must be set before parsing, because the usage texts print
// it.
const char *g_program_path = nullptr;
char g_program_name[32] = "";
int g_dump_mode = 0;
// Each process has its own copy after a fork and closes the end it does not use: the foreground
// keeps the read end [0], the daemon the write end [1].
int g_status_pipe[2] = {-1, -1};

/* Catalogue messages of the start-up. */
enum {
    // The {n} in a text is filled by the nth (kind, value) pair of the call, so the pairs must
    // match the text in number and order.
    MSG_WARN_ERROR_STRINGS = 10015, /* "WARNING: failed to initialize error strings" */
    MSG_MUTEX_FAILED = 10178,       /* "ERROR: failed to create mutex" */
    MSG_LOAD_FAILED = 10436,        /* "ERROR: could not load config file {1}" */
    MSG_USAGE = 10468,              /* "Usage: {1} [-N] [-C <config-file>] ..." */
    MSG_SCANNER_OPEN = 10508,       /* "unable to open connection to morvex daemon ({1}) ({2})" */
    MSG_NO_SESSION = 10624,         /* "ERROR: could not create new session ({1} "{2}")" */
    MSG_FORK_FAILED = 10664,        /* "ERROR: sub fork() failed ({1} "{2}")" */
    MSG_PIPE_FAILED = 10692,        /* "ERROR: failed to create pipe for daemon process ..." */
    MSG_ABORTED_ABNORMALLY = 10847, /* "{1} aborted abnormally!" */
    MSG_OS = 10848,                 /* "operating system: {1}" */
    MSG_PRODUCT = 10849,            /* "product:          {1}" */
    MSG_VERSION = 10850,            /* "product version:  {1}" */
    MSG_ENGINE_VERSION = 10992,     /* "Ormak Engine Version:     {1}.{2}.{3}.{4}" */
    MSG_VDF_VERSION = 10993,        /* "VDF Version:              {1}.{2}.{3}.{4}" */
    MSG_MORVEX_VERSION = 10994,     /* "MORVEX Version:           {1}" */
    MSG_STATUS_ALL = 11009,         /* "Status: all listening ports were bound" */
    MSG_STATUS_NOT_ALL = 11010,     /* "Status: not all listening ports were bound" */
    MSG_HELP = 11026,               /* "Usage is: {1} [OPTION] ..." */
    MSG_DEBUG_RANGE = 11060         /* "Option '-{1}' only accepts values between 0 and 9" */
};

/* The build's operating-system text for "-V". */
#if defined(__linux__) && defined(__x86_64__)
#define STARTUP_OS_TEXT "Linux (x86_64)"
#elif defined(__linux__) && defined(__aarch64__)
#define STARTUP_OS_TEXT "Linux (aarch64)"
#elif defined(__linux__)
#define STARTUP_OS_TEXT "Linux"
#else
#define STARTUP_OS_TEXT "Unix"
#endif

/* Time-outs (seconds) of the scanner queries of "--filter-version". */
#define FILTER_VERSION_TIMEOUT 10

/* I/O time-out of the "--status" probes. */
#define STATUS_PROBE_TIMEOUT_MS 2000

void startup_set_program(const char *argv0)
{
    // Only the pointer is kept, so argv0 must stay valid as long as g_program_path is used. A null
    // argv0 gives an empty program name.
    g_program_path = argv0;
    log_set_program_path(argv0);
    const char *base = argv0 != nullptr ? argv0 : "";
    const char *slash = strrchr(base, '/');
    if (slash != nullptr)
        base = slash + 1;
    snprintf(g_program_name, sizeof g_program_name, "%s", base);
}

/* ---- command line ---- */

static int option_number(int id)
{
    return static_cast<int>(config_get_number(id, nullptr));
}

int daemon_parse_options(int argc, char *const argv[])
{
    /* Kept whole: a path cut to a buffer's size would name another file. */
    std::string path;
    int foreground = 0;
    // -1 means that no debug option was given, so that a level of 0 can still override the file.
    int debug_level = -1;
    int result = 0;
    int failed = 0;

    cmdline_reset();
    g_dump_mode = 0;
    for (;;) {
        int longindex = -1;
        int c = cmdline_getopt(argc, argv, CMDLINE_SHORT_OPTIONS, cmdline_long_options,
                               &longindex);
        if (c == -1)
            break;
        switch (c) {
        case 'N':
            foreground = 1;
            break;
        case 'V':
            msg_print(stdout, MSG_OS, 1, KSMRES_STRING, STARTUP_OS_TEXT);
            msg_print(stdout, MSG_PRODUCT, 1, KSMRES_STRING, PRODUCT_NAME);
            msg_print(stdout, MSG_VERSION, 1, KSMRES_STRING, PRODUCT_VERSION);
            // Does not end the loop: later options are still read, and a bad one after it turns
            // the result from 1 into 3.
            result = STARTUP_END;
            break;
        case 'C':
            path = cmdline_optarg != nullptr ? cmdline_optarg : "";
            break;
        case 'd':
        case 'D':
            // Exactly one digit is accepted and then capped at 3: "7" gives level 3, while "12"
            // fails because its second character is not the terminator.
            if (cmdline_optarg != nullptr &&
                isdigit(static_cast<unsigned char>(cmdline_optarg[0])) &&
                cmdline_optarg[1] == '\0') {
                debug_level = cmdline_optarg[0] - '0';
                if (debug_level > 3)
                    debug_level = 3;
            } else {
                msg_print(stderr, MSG_DEBUG_RANGE, 1, KSMRES_CHAR, c);
                failed = 1;
            }
            break;
        case 0:
            if (longindex == CMDLINE_HELP_INDEX) {
                msg_print(stdout, MSG_HELP, 2, KSMRES_STRING, g_program_name, KSMRES_STRING,
                          PRODUCT_DEFAULT_CONFIG);
                result = STARTUP_END;
            }
            break;
        case ':':
            // An option without its argument: a bare -d means level 1, a bare -D changes nothing,
            // and any other option is an error.
            if (cmdline_optopt == 'd')
                debug_level = 1;
            else if (cmdline_optopt != 'D')
                failed = 1;
            break;
        default:
            failed = 1;
            break;
        }
        // The breaks above leave only the switch; this one leaves the loop, so options after the
        // first bad one are not read.
        if (failed)
            break;
    }
    fflush(stdout);

    if (failed) {
        msg_print(stderr, MSG_USAGE, 1, KSMRES_STRING, g_program_name);
        if (!opt_filter_version && !opt_dump_config)
            return STARTUP_END | STARTUP_FAILED;
    }
    // With only "-V" or "--help" the program ends before the configuration is read, so these
    // answers need no valid file.
    if (result == STARTUP_END && !opt_filter_version && !opt_dump_config)
        return STARTUP_END;

    if (path.empty())
        path = PRODUCT_DEFAULT_CONFIG;
    // Must come before the load, since daemon_load_config takes its short path by this flag.
    if (opt_dump_config)
        g_dump_mode = 1;

    // A failed load may have left the mutex, the table or the log behind, hence the full-cleanup
    // bit in the result.
    if (daemon_load_config(path.c_str()) != 0) {
        msg_print(stderr, MSG_ABORTED_ABNORMALLY, 1, KSMRES_STRING, PRODUCT_NAME);
        return STARTUP_END | STARTUP_FAILED | STARTUP_FULL_CLEANUP;
    }
    if (g_dump_mode)
        return STARTUP_END | STARTUP_FULL_CLEANUP;

    /* After the file, so that the command line wins over it. */
    if (foreground) {
        // Mode 0 also silences the status pipe, because reports are sent only while the mode is
        // above 0.
        int32_t zero = 0;
        config_set(CONFIG_DAEMON_MODE, &zero);
    }
    if (debug_level >= 0) {
        int32_t level = debug_level;
        config_set(CONFIG_DEBUG_MODE, &level);
    }

    if (opt_status) {
        result = STARTUP_END | STARTUP_FULL_CLEANUP;
        if (daemon_status_check() != 1)
            result |= STARTUP_FAILED;
    }
    if (opt_filter_version) {
        result = daemon_print_filter_versions();
        // The bits are merged, so a failure here turns a successful 5 from the scanner query into
        // 7.
        if (urlfilter_print_versions() != 0)
            result |= STARTUP_END | STARTUP_FAILED | STARTUP_FULL_CLEANUP;
    }
    return result;
}

int daemon_load_config(const char *path)
{
    // Failure is only a warning; the load goes on.
    if (util_strerror_cache_init() != 0)
        msg_print(stderr, MSG_WARN_ERROR_STRINGS, 0);

    // An existing mutex is kept, so a repeated load neither leaks it nor replaces it under a
    // thread that uses it.
    if (g_reload_mutex == nullptr)
        g_reload_mutex = mutex_new();
    if (g_reload_mutex == nullptr) {
        msg_print(stderr, MSG_MUTEX_FAILED, 0);
        return -1;
    }

    // Only a negative result counts as failure. Neither the log nor the access-control file is
    // opened in this mode.
    if (g_dump_mode)
        return config_load_initial(path) < 0 ? -1 : 0;

    // Messages go to standard error because the log is opened only after the file has been read.
    if (config_load(path, log_msg_stderr) != 0) {
        msg_print(stderr, MSG_LOAD_FAILED, 1, KSMRES_STRING, path);
        return -1;
    }
    if (log_open() != 0)
        return -1;
    config_set_message_callback(msgcat_log_callback);

    std::string acl = config_text(CONFIG_ACL_CONFIG_FILE);
    int rc = acl_file_load(config_cstr(acl));
    return rc == 0 ? 0 : -1;
}

/* ---- informational options ---- */

int daemon_print_filter_versions(void)
{
    std::string address = config_text(CONFIG_SCANNER_LISTEN_ADDRESS);
    MorvexConn *conn = morvex_conn_new();
    // When no connection object could be made, -31 takes the place of the open result, and both
    // failures share the path below.
    int rc = conn != nullptr ? morvex_open(conn, config_cstr(address), FILTER_VERSION_TIMEOUT) : -31;
    if (rc != 0) {
        // Saved first, since the printing calls may change errno.
        int err = errno;
        msg_print(stdout, MSG_SCANNER_OPEN, 2, KSMRES_INT, rc, KSMRES_INT, err);
        log_msg(3, KSLOG_INFO, MSG_SCANNER_OPEN, 2, KSMRES_INT, rc, KSMRES_INT, err);
        morvex_conn_free(&conn);
        return STARTUP_END | STARTUP_FAILED | STARTUP_FULL_CLEANUP;
    }

    // Failure is assumed; only the branch that prints all three versions lowers the result to 5.
    int result = STARTUP_END | STARTUP_FAILED | STARTUP_FULL_CLEANUP;
    MorvexVersionInfo info{};
    char *buffer = nullptr;
    if (morvex_get_versions(conn, &info, FILTER_VERSION_TIMEOUT) == 0) {
        // Zeroed, so an unanswered query prints an empty version.
        buffer = static_cast<char *>(calloc(1, 1024));
        if (buffer == nullptr) {
            fputs("error: out of memory\n", stdout);
        } else {
            /* A service that does not answer the query leaves the version empty; one
             * that answers without the key is not the service we expect. */
            char answer[1024] = "";
            int answered = morvex_get(conn, "MORVEX", answer, sizeof answer,
                                      FILTER_VERSION_TIMEOUT) == 0;
            const char *key = answered ? strstr(answer, "MORVEX:") : nullptr;
            if (key != nullptr) {
                key += strlen("MORVEX:");
                // The value ends at the line break: "MORVEX:4.1\r\n" gives "4.1".
                size_t n = strcspn(key, "\r\n");
                if (n > 1023)
                    n = 1023;
                memcpy(buffer, key, n);
                buffer[n] = '\0';
            }
            // The engine and signature versions wait for this test too, so a service that answers
            // without the key gets no version lines at all.
            if (!answered || key != nullptr) {
                msg_print(stdout, MSG_ENGINE_VERSION, 4, KSMRES_INT, info.engine[0], KSMRES_INT,
                          info.engine[1], KSMRES_INT, info.engine[2], KSMRES_INT, info.engine[3]);
                msg_print(stdout, MSG_VDF_VERSION, 4, KSMRES_INT, info.signatures[0], KSMRES_INT,
                          info.signatures[1], KSMRES_INT, info.signatures[2], KSMRES_INT,
                          info.signatures[3]);
                msg_print(stdout, MSG_MORVEX_VERSION, 1, KSMRES_STRING, buffer);
                result = STARTUP_END | STARTUP_FULL_CLEANUP;
            }
        }
    }
    free(buffer);
    morvex_close(conn);
    morvex_conn_free(&conn);
    fflush(stdout);
    return result;
}

int daemon_status_check(void)
{
    Socket *probe = sock_new(1);
    if (probe == nullptr)
        return 0;
    sock_set_timeout(probe, STATUS_PROBE_TIMEOUT_MS);
    static const int ports[] = {CONFIG_HTTP_PORT, CONFIG_FTP_PORT, CONFIG_ICAP_PORT};
    int all = 1;
    for (int id : ports) {
        ConfigHostPort hp = config_hostport(id);
        // Listeners without a port are skipped. If none has one, the result stays 1.
        if (hp == nullptr || hp->port == 0)
            continue;
        const char *host = hp->host != nullptr && hp->host[0] != '\0' ? hp->host : "127.0.0.1";
        int rc = sock_connect(probe, host, hp->port);
        // One socket serves all probes, so it is reset after each attempt, before the result is
        // examined.
        sock_reset(probe, 1);
        if (rc != 0) {
            all = 0;
            break;
        }
    }
    sock_free(probe);
    msg_print(stdout, all ? MSG_STATUS_ALL : MSG_STATUS_NOT_ALL, 0);
    fflush(stdout);
    return all;
}

/* ---- detaching and the status pipe ---- */

static int write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // A partial write continues after the bytes already taken; a result of 0 counts as an
        // error, as retrying it could loop forever.
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int status_pipe_write_text(int fd, const char *text)
{
    // Layout: 4 tag bytes, the text, a zero byte. "abc" makes 4 + 3 + 1 = 8 bytes, and the longest
    // record has 260. A null text is sent as an empty one.
    char record[4 + STATUS_PIPE_TEXT_MAX + 1];
    uint32_t tag = STATUS_PIPE_TEXT;
    memcpy(record, &tag, 4);
    size_t n = text != nullptr ? strnlen(text, STATUS_PIPE_TEXT_MAX) : 0;
    if (n > 0)
        memcpy(record + 4, text, n);
    record[4 + n] = '\0';
    return write_all(fd, record, 4 + n + 1);
}

int status_pipe_write_ready(int fd)
{
    // The ready record is the bare tag, with no text or terminator after it.
    uint32_t tag = STATUS_PIPE_READY;
    return write_all(fd, &tag, 4);
}

int status_pipe_read(int fd, int *ready, char **text)
{
    if (ready == nullptr || text == nullptr)
        return 2;
    *ready = 0;
    *text = nullptr;
    unsigned char tagbuf[4];
    size_t got = 0;
    // A read may return fewer than 4 bytes, so the tag is collected piece by piece; an end of
    // stream before the fourth byte gives 1.
    while (got < sizeof tagbuf) {
        ssize_t n = read(fd, tagbuf + got, sizeof tagbuf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        got += static_cast<size_t>(n);
    }
    uint32_t tag;
    memcpy(&tag, tagbuf, 4);
    if (tag == STATUS_PIPE_READY) {
        *ready = 1;
        return 0;
    }
    if (tag != STATUS_PIPE_TEXT)
        return 1;
    /* The record's text and terminator fill at most the 256-byte buffer; a writer
     * that sent more loses the rest, and the text is terminated in any case. */
    char *buf = static_cast<char *>(malloc(STATUS_PIPE_TEXT_MAX + 1));
    if (buf == nullptr)
        return 3;
    size_t len = 0;
    // Reads single bytes so that nothing of the next record is consumed. For a 255-character text
    // the 256th read takes the zero and ends the loop with len 255.
    while (len < STATUS_PIPE_TEXT_MAX + 1) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // An end of stream or read error inside the text is not reported: what has arrived so far
        // is returned as the text.
        if (n <= 0 || c == '\0')
            break;
        buf[len++] = c;
    }
    // len reaches 256 only when no zero came; dropping the last byte leaves index 255 for the
    // terminator.
    if (len > STATUS_PIPE_TEXT_MAX)
        len = STATUS_PIPE_TEXT_MAX;
    buf[len] = '\0';
    *text = buf;
    return 0;
}

static int pipe_reports_wanted(void)
{
    // The descriptor test also turns reports after the ready record into no-ops.
    return g_status_pipe[1] >= 0 && option_number(CONFIG_DAEMON_MODE) > 0;
}

void startup_report(int msgid, int nargs, ...)
{
    if (!pipe_reports_wanted())
        return;
    va_list ap;
    va_start(ap, nargs);
    char *text = nullptr;
    int rc = msg_vformat(&text, msgid, nargs, ap);
    va_end(ap);
    // The write result is ignored, so start-up goes on even when a report cannot be delivered.
    if (rc == 0 && text != nullptr)
        status_pipe_write_text(g_status_pipe[1], text);
    free(text);
}

void startup_report_ready(void)
{
    if (!pipe_reports_wanted())
        return;
    status_pipe_write_ready(g_status_pipe[1]);
    close(g_status_pipe[1]);
    // Marked closed at once: the number may be reused for another file or socket, which a later
    // report would otherwise write into.
    g_status_pipe[1] = -1;
}

/* Reopens a standard stream that is a terminal on /dev/null. */
static void detach_stream(int fd, int flags)
{
    // A stream redirected to a file or pipe is left alone, so its output still arrives there after
    // detaching.
    if (!isatty(fd))
        return;
    int null = open("/dev/null", flags | O_CLOEXEC);
    if (null < 0)
        return;
    if (null != fd) {
        // The duplicate does not inherit O_CLOEXEC, so the standard stream stays open in programs
        // the daemon executes.
        dup2(null, fd);
        close(null);
    }
}

/* The foreground side: relays the daemon's texts, then ends the process. The exit
 * status is 0 only when the daemon reported that it is ready. */
[[noreturn]] static void detach_parent(pid_t child, int with_pipe)
{
    if (with_pipe) {
        // The foreground must drop its own copy of the write end; otherwise reading would never
        // meet the end of the stream when the daemon dies, and this process would hang.
        close(g_status_pipe[1]);
        g_status_pipe[1] = -1;
    }
    int status = 0;
    pid_t w;
    do {
        // Waits for the intermediate process, not for the daemon: it exits with 0 right after the
        // second fork succeeds, and with 1 when setsid or that fork failed.
        w = waitpid(child, &status, 0);
    } while (w < 0 && errno == EINTR);
    int code;
    if (w < 0 || !WIFEXITED(status)) {
        code = 1;
    } else if (WEXITSTATUS(status) != 0) {
        code = WEXITSTATUS(status);
    } else if (!with_pipe) {
        code = 0;
    } else {
        // Stays 1 unless a ready record arrives, so a daemon that ends early and thereby closes
        // the pipe is reported as a failure.
        code = 1;
        for (;;) {
            int ready = 0;
            char *text = nullptr;
            if (status_pipe_read(g_status_pipe[0], &ready, &text) != 0)
                break;
            if (ready) {
                code = 0;
                break;
            }
            fprintf(stderr, "%s\n", text);
            fflush(stderr);
            free(text);
        }
    }
    if (with_pipe) {
        close(g_status_pipe[0]);
        g_status_pipe[0] = -1;
    }
    // Releases only this process's copies; after the forks the daemon has its own.
    daemon_cleanup();
    exit(code);
}

int daemon_detach(int with_pipe)
{
    // Created before the forks so that the daemon inherits it. O_CLOEXEC keeps executed programs
    // from holding the write end open, which would delay the end of the stream for the foreground.
    if (with_pipe && pipe2(g_status_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        msg_print(stderr, MSG_PIPE_FAILED, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        exit(1);
    }
    /* Nothing buffered may be written twice by the processes about to be made. */
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        msg_print(stderr, MSG_FORK_FAILED, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        exit(1);
    }
    // Does not return: the foreground process ends in there.
    if (child > 0)
        detach_parent(child, with_pipe);

    // Leaves the terminal's session. It needs a process that is not a group leader, which the
    // first fork ensures.
    if (setsid() < 0) {
        int err = errno;
        msg_print(stderr, MSG_NO_SESSION, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        // _exit skips the exit handlers and stream flushing inherited from the foreground process,
        // which runs them itself.
        _exit(1);
    }
    // The grandchild is not a session leader, so opening a terminal later cannot make that its
    // controlling terminal.
    pid_t grandchild = fork();
    if (grandchild < 0) {
        int err = errno;
        msg_print(stderr, MSG_FORK_FAILED, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        _exit(1);
    }
    if (grandchild > 0)
        _exit(0);

    // Done only after the last fork, so the error messages above still reach the terminal.
    detach_stream(STDIN_FILENO, O_RDONLY);
    detach_stream(STDOUT_FILENO, O_WRONLY);
    detach_stream(STDERR_FILENO, O_WRONLY);
    if (!with_pipe)
        return 0;
    close(g_status_pipe[0]);
    g_status_pipe[0] = -1;
    return g_status_pipe[1];
}

/* ---- release ---- */

void daemon_cleanup(void)
{
    config_free();
    mutex_free(g_reload_mutex);
    // Cleared so that a later daemon_load_config makes a new mutex instead of using the freed one.
    g_reload_mutex = nullptr;
    acl_file_unload();
    util_strerror_cache_free();
    log_close();
    msg_catalogue_close();
}
