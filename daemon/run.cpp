/* The run sequence of the daemon: bringing its services up in order, serving until a stop, and shutting down. */
#include "daemon/run.h"

#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/net/accept.h"
#include "daemon/core/control.h"
#include "daemon/core/allow_lists.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/snmp_notify.h"
#include "daemon/core/stopguard.h"
#include "daemon/core/util.h"
#include "daemon/core/workdir.h"
#include "daemon/http/http_session.h"
#include "daemon/dns/dns.h"
#include "daemon/net/workers.h"
#include "daemon/notify/notify.h"
#include "daemon/notify/stats_program.h"
#include "daemon/policy/policy.h"
#include "daemon/progress/progress.h"
#include "daemon/net/listeners.h"
#include "daemon/core/product.h"
#include "daemon/reload.h"
#include "daemon/startup.h"
#include "protocols/ftp/ftp.h"
#include "protocols/icap/icap.h"
#include "scanner/morvex_conn.h"
#include "scanner/morvex_info.h"
#include "scanner/scanner_pool.h"
#include "scanner/scanner_setup.h"
#include "support/kspl_stats.h"

/* Catalogue messages of the run sequence. */
enum {
    MSG_BACKGROUND = 10003,          /* "running in the background as daemon" */
    MSG_RETRY_SCANNER = 10005,       /* "unable to open connection to morvex daemon ({1}), retry ..." */
    MSG_STACK_SIZE_LOG = 10028,      /* "failed to set thread attributes ({1})" */
    MSG_UNKNOWN_USER = 10031,        /* "could not find uid for user {1}" */
    MSG_REGISTRY_LOG = 10033,        /* "failed to create session set ({1} "{2}")" */
    MSG_SET_GID = 10069,             /* "could not set gid to {1} ({2} "{3}")" */
    MSG_SET_EGID = 10077,            /* "could not set egid to {1} ({2} "{3}")" */
    MSG_GET_INFO = 10095,            /* "get morvex info ..." */
    MSG_SET_EUID = 10098,            /* "could not set euid to {1} ({2} "{3}")" */
    MSG_NOTIFY_CREATED = 10158,      /* "notification process created" */
    MSG_INFO_FAILED_LOG = 10174,     /* "failed to get morvex info ({1})" */
    MSG_FINISHED = 10175,            /* "--- {1}, version {2} finished ---" */
    MSG_LISTS_READY = 10179,         /* "access control lists initialized" */
    MSG_UNKNOWN_GROUP = 10181,       /* "could not find gid for group {1}" */
    MSG_DNS_CACHE_READY = 10196,     /* "internal DNS cache initialized" */
    MSG_OPEN_SCANNER = 10207,        /* "open connection to morvex daemon ..." */
    MSG_STACK_SIZE_CONSOLE = 10221,  /* "WARNING: failed to set thread attributes" */
    MSG_NOTIFY_FAILED = 10269,       /* "failed to create notification process" */
    MSG_ATTR_LOG = 10280,            /* "failed to set thread attributes" */
    MSG_PROGRESS_FAILED = 10307,     /* "failed to create progress objects list" */
    MSG_SWITCH_USER_TO = 10308,      /* "switching user to {1} (uid: {2}) ..." */
    MSG_STARTED = 10337,             /* "--- {1}, version {2} started ---" */
    MSG_CLOSE_SCANNER_FAILED = 10342,/* "failed to close connection to morvex daemon" */
    MSG_SCANNER_FAILED_LOG = 10364,  /* "unable to open connection to morvex daemon ({1})" */
    MSG_NOT_ALL_BOUND = 10404,       /* "ERROR: not all listen ports could be bound - see log file" */
    MSG_READY = 10477,               /* "ready to accept connections ..." */
    MSG_REGISTRY_CONSOLE = 10487,    /* "ERROR: failed to create session set" */
    MSG_SCANNER_FAILED = 10490,      /* "ERROR: unable to open connection to MORVEX daemon" */
    MSG_SCANNER_CLOSED = 10499,      /* "connection to morvex daemon closed" */
    MSG_SET_CONSOLE = 10500,         /* "ERROR: failed to create listen socket set" */
    MSG_NO_USER_ID = 10523,          /* "no user for id {1}" */
    MSG_SETGROUPS = 10533,           /* "could not set groups ({1} "{2}")" */
    MSG_NOT_ALL_LISTENING = 10535,   /* "ERROR: not all ports are listening - see log file" */
    MSG_DNS_HELPERS_FAILED = 10538,  /* "failed to create dns helpers" */
    MSG_SWITCH_GROUP_TO = 10578,     /* "switching group to {1} (gid: {2}) ..." */
    MSG_INFO_FAILED = 10580,         /* "ERROR: failed to get MORVEX info" */
    MSG_HANDLERS = 10600,            /* "signal handlers installed" */
    MSG_SET_LOG = 10665,             /* "failed to create listen socket set ({1} "{2}")" */
    MSG_LISTS_FAILED_CONSOLE = 10669,/* "WARNING: could not initialize access control lists" */
    MSG_SET_UID = 10684,             /* "could not set uid to {1} ({2} "{3}")" */
    MSG_RUNNING_AS = 10696,          /* "running as uid={1}, euid={2} / gid={3}, egid={4}" */
    MSG_LISTS_FAILED = 10712,        /* "could not initialize access control lists" */
    MSG_SWITCH_FAILED_LOG = 10730,   /* "failed to switch user" */
    MSG_ATTR_DESTROY = 10783,        /* "failed to destroy thread attributes" */
    MSG_DEBUG_MODE = 10794,          /* "debug mode enabled (debug-level: {1})" */
    MSG_PROGRESS_READY = 10809,      /* "progress objects list created" */
    MSG_ATTR_CONSOLE = 10831,        /* "ERROR: failed to set thread attributes" */
    MSG_NO_GROUP_ID = 10835,         /* "no group for id {1}" */
    MSG_SWITCH_FAILED = 10837,       /* "ERROR: failed to switch user" */
    MSG_VERSIONS = 10851,            /* "engine version: {1}.{2}.{3}.{4}, vdf version: ..." */
    MSG_OPEN_FILES = 10899,          /* "changing number of maximum opened file descriptors to {1}" */
    MSG_OPEN_FILES_FAILED = 10900,   /* "failed to change the number of maximum opened file ..." */
    MSG_STORAGE_CHOWN = 10945,       /* "could not change ownership of {4} library storage file ..." */
    MSG_SCANNER_CHECK = 10965,       /* "Connection to morvex daemon failed, please check ..." */
    MSG_CACHE_CHOWN = 10977,         /* "could not change ownership of VYNQ cache file {1} ({2}) " */
    MSG_THREAD_POOL_OFF = 11029,     /* "Thread pool is disabled" */
    MSG_SCANNER_POOL_OFF = 11030,    /* "Scanner pool is disabled" */
    MSG_OPEN_MAX_LOW = 11034,        /* "For the current value of MaxConnections, the value of OpenMax ..." */
    MSG_TEMPDIR_CONSOLE = 12002,     /* "Temporary directory is {1}" */
    MSG_TEMPDIR_LOG = 12006,         /* "temporary directory is {1}" */
    MSG_SWITCH_FAILED_WHO = 14500,   /* "could not run as user "{1}", group "{2}" ..." */
    MSG_SCANNER_CONNECT_CAUSE = 14501, /* "{1}() "{2}" failed ({3}: {4})" */
    MSG_QUARANTINE_CONSOLE = 12020,  /* "Quarantine directory is {1}" */
    MSG_QUARANTINE_LOG = 12026,      /* "quarantine directory is {1}" */
    MSG_CACHE_LOG = 12045,           /* "cache directory is {1}" */
    MSG_CACHE_CONSOLE = 12048,       /* "Cache directory is {1}" */
    MSG_RELOAD_FAILED = 14020,       /* "reconfigure: reconfiguration of {1} {2} failed, stopping" */
    MSG_POOL_GAVE_UP = 14021         /* "the thread pool could not be started {1} times in a row, stopping" */
};

/* Fallback directories of the working directories. */
#define RUN_FALLBACK_TMP "/var/tmp/"
#define RUN_FALLBACK_CACHE "/var/cache/palisar"
/* Display name of the category service in messages. */
#define RUN_CATEGORY_SERVICE_NAME "Ormak Velsacor"
/* Connection attempts to the scanning service and the time-out of each. */
#define RUN_SCANNER_ATTEMPTS 5
#define RUN_SCANNER_TIMEOUT 10
/* Attempts in a row to start the worker pool before the daemon gives up. */
#define RUN_POOL_ATTEMPTS 10
/* Least open-file limit chosen for OpenMax 0. */
#define RUN_OPEN_FILES_FLOOR 3072

static int32_t number(int id)
{
    return static_cast<int32_t>(config_get_number(id, nullptr));
}

/* Sleeps seconds unless a stop is requested; 1 when a stop ended the wait. */
static int sleep_unless_stopped(int seconds)
{
    struct timespec ts = {seconds, 0};
    while (!g_stop && nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
    return g_stop ? 1 : 0;
}

/* ---- open-file limit ---- */

uint64_t daemon_open_files_default(long system_value, int64_t max_connections)
{
    if (system_value < 0)
        return UINT64_MAX;
    uint64_t limit = static_cast<uint64_t>(system_value);
    uint64_t three = max_connections > 0 ? 3u * static_cast<uint64_t>(max_connections) : 0;
    if (limit < RUN_OPEN_FILES_FLOOR)
        limit = RUN_OPEN_FILES_FLOOR;
    if (limit < three)
        limit = three;
    return limit;
}

int daemon_set_open_files_limit(uint64_t open_max)
{
    int64_t max_connections = number(CONFIG_MAX_CONNECTIONS);
    uint64_t three = max_connections > 0 ? 3u * static_cast<uint64_t>(max_connections) : 0;
    uint64_t limit;
    if (open_max != 0) {
        limit = open_max;
        if (open_max <= UINT32_MAX && open_max < three)
            log_msg(1, KSLOG_WARNING, MSG_OPEN_MAX_LOW, 1, KSMRES_ULONG,
                    static_cast<unsigned long>(three));
    } else {
        limit = daemon_open_files_default(sysconf(_SC_OPEN_MAX), max_connections);
    }
    struct rlimit rl;
    rl.rlim_cur = limit == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(limit);
    rl.rlim_max = rl.rlim_cur;
    log_msg(3, KSLOG_DEBUG, MSG_OPEN_FILES, 1, KSMRES_ULONG, static_cast<unsigned long>(rl.rlim_cur));
    return setrlimit(RLIMIT_NOFILE, &rl);
}

/* ---- user and group ---- */

static int all_digits(const char *s)
{
    if (s == nullptr || *s == '\0')
        return 0;
    for (; *s; ++s) {
        if (!isdigit(static_cast<unsigned char>(*s)))
            return 0;
    }
    return 1;
}

/* Scratch buffer sized for the reentrant password and group look-ups. */
static std::vector<char> lookup_buffer()
{
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    long g = sysconf(_SC_GETGR_R_SIZE_MAX);
    if (g > n)
        n = g;
    return std::vector<char>(n > 0 ? static_cast<size_t>(n) + 4096 : 65536);
}

int daemon_resolve_user(const char *user, const char *group, long *uid, long *gid)
{
    std::vector<char> buf = lookup_buffer();
    int user_set = user != nullptr && *user != '\0';
    int group_set = group != nullptr && *group != '\0';

    if (user_set) {
        struct passwd pw, *found = nullptr;
        std::string shown = user;
        if (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            *uid = static_cast<long>(found->pw_uid);
            *gid = static_cast<long>(found->pw_gid);
        } else if (all_digits(user)) {
            long id = strtol(user, nullptr, 10);
            found = nullptr;
            if (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &found) == 0 &&
                found != nullptr) {
                *gid = static_cast<long>(found->pw_gid);
                shown = found->pw_name;
            } else {
                log_msg(3, KSLOG_DEBUG, MSG_NO_USER_ID, 1, KSMRES_STRING, user);
            }
            *uid = id;
        } else {
            log_msg(1, KSLOG_ERROR, MSG_UNKNOWN_USER, 1, KSMRES_STRING, user);
            return -1;
        }
        log_msg(3, KSLOG_DEBUG, MSG_SWITCH_USER_TO, 2, KSMRES_STRING, shown.c_str(), KSMRES_ULONG,
                static_cast<unsigned long>(*uid));
    }

    struct group gr, *gfound = nullptr;
    if (group_set) {
        std::string shown = group;
        if (getgrnam_r(group, &gr, buf.data(), buf.size(), &gfound) == 0 && gfound != nullptr) {
            *gid = static_cast<long>(gfound->gr_gid);
        } else if (all_digits(group)) {
            long id = strtol(group, nullptr, 10);
            gfound = nullptr;
            if (getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &gfound) == 0 &&
                gfound != nullptr)
                shown = gfound->gr_name;
            else
                log_msg(3, KSLOG_DEBUG, MSG_NO_GROUP_ID, 1, KSMRES_STRING, group);
            *gid = id;
        } else {
            log_msg(1, KSLOG_ERROR, MSG_UNKNOWN_GROUP, 1, KSMRES_STRING, group);
            return -1;
        }
        log_msg(3, KSLOG_DEBUG, MSG_SWITCH_GROUP_TO, 2, KSMRES_STRING, shown.c_str(), KSMRES_ULONG,
                static_cast<unsigned long>(*gid));
    } else if (user_set) {
        if (getgrgid_r(static_cast<gid_t>(*gid), &gr, buf.data(), buf.size(), &gfound) == 0 &&
            gfound != nullptr)
            log_msg(3, KSLOG_DEBUG, MSG_SWITCH_GROUP_TO, 2, KSMRES_STRING, gfound->gr_name,
                    KSMRES_ULONG, static_cast<unsigned long>(*gid));
    }
    return 0;
}

/* Hands a file of the cache directory to the new owner. When the owner changes, the
 * file of a rating service in use is created first when missing, so that the new owner
 * can write it after the switch; otherwise none is made (an empty file would keep a
 * cache directory this run made from being removed at the end). */
static void chown_cache_file(const char *name, long uid, long gid, int msgid, int in_use)
{
    char *path = workdir_path_join(workdir_cache(), name);
    if (path != nullptr && in_use)
        file_can_append(path);
    struct stat st;
    if (path != nullptr && lstat(path, &st) == 0 && workdir_chown_path(path, uid, gid) != 0) {
        int err = errno;
        if (msgid == MSG_STORAGE_CHOWN)
            log_msg(1, KSLOG_WARNING, msgid, 4, KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err), KSMRES_STRING, RUN_CATEGORY_SERVICE_NAME);
        else
            log_msg(1, KSLOG_WARNING, msgid, 2, KSMRES_STRING, path, KSMRES_INT, err);
    }
    free(path);
}

static int set_id_failed(int msgid, long id)
{
    int err = errno;
    log_msg(1, KSLOG_ERROR, msgid, 3, KSMRES_ULONG, static_cast<unsigned long>(id), KSMRES_INT, err,
            KSMRES_STRING, util_strerror(err));
    return -1;
}

int daemon_switch_user(void)
{
    long uid = static_cast<long>(getuid());
    long gid = static_cast<long>(getgid());
    std::string user = config_text(CONFIG_USER);
    std::string group = config_text(CONFIG_GROUP);
    int any = !user.empty() || !group.empty();
    int rc = daemon_resolve_user(config_cstr(user), config_cstr(group), &uid, &gid);
    if (rc != 0)
        return -1;

    workdir_chown(workdir_temporary(), uid, gid);
    workdir_chown(workdir_quarantine(), uid, gid);
    workdir_chown(workdir_cache(), uid, gid);
    int switching = uid != static_cast<long>(geteuid()) || gid != static_cast<long>(getegid());
    chown_cache_file("storage.dat", uid, gid, MSG_STORAGE_CHOWN,
                     switching && config_get_number(CONFIG_ONLINE_FILTER, nullptr) != 0);
    chown_cache_file("urlcheck.dat", uid, gid, MSG_CACHE_CHOWN,
                     switching && config_get_number(CONFIG_VYNQ_FILTER, nullptr) != 0);

    if (any) {
        gid_t one = static_cast<gid_t>(gid);
        if (setgroups(1, &one) != 0) {
            int err = errno;
            log_msg(1, KSLOG_WARNING, MSG_SETGROUPS, 2, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err));
        }
    }
    if (static_cast<gid_t>(gid) != getgid() && setgid(static_cast<gid_t>(gid)) != 0)
        return set_id_failed(MSG_SET_GID, gid);
    if (static_cast<gid_t>(gid) != getegid() && setegid(static_cast<gid_t>(gid)) != 0)
        return set_id_failed(MSG_SET_EGID, gid);
    if (static_cast<uid_t>(uid) != getuid() && setuid(static_cast<uid_t>(uid)) != 0)
        return set_id_failed(MSG_SET_UID, uid);
    if (static_cast<uid_t>(uid) != geteuid() && seteuid(static_cast<uid_t>(uid)) != 0)
        return set_id_failed(MSG_SET_EUID, uid);
    return 0;
}

/* ---- working directories ---- */

/* Makes sure dir exists, else switches it to the fallbacks in turn (NULL ends the
 * list). 0, or -1 when none worked. check_only: test access instead of creating. */
static int workdir_settle(Workdir *dir, int check_only, const char *fallback1,
                          const char *fallback2)
{
    int rc = check_only ? workdir_check_access(dir) : workdir_ensure(dir);
    if (rc == 0)
        return 0;
    if (fallback1 != nullptr && workdir_use_fallback(dir, fallback1) == 0)
        return 0;
    if (fallback2 != nullptr && workdir_use_fallback(dir, fallback2) == 0)
        return 0;
    return -1;
}

static int workdirs_settle(int check_only)
{
    if (workdir_settle(workdir_temporary(), check_only, RUN_FALLBACK_TMP, nullptr) != 0)
        return -1;
    workdir_settle(workdir_quarantine(), check_only, RUN_FALLBACK_TMP, nullptr);
    workdir_settle(workdir_cache(), check_only, RUN_FALLBACK_CACHE, RUN_FALLBACK_TMP);
    return 0;
}

static void report_directory(Workdir *dir, int console_msg, int log_msg_id)
{
    char *path = workdir_path_copy(dir);
    if (path == nullptr)
        return;
    msg_print(stdout, console_msg, 1, KSMRES_STRING, path);
    log_msg(1, KSLOG_INFO, log_msg_id, 1, KSMRES_STRING, path);
    free(path);
}

/* ---- scanning service ---- */

/* Opens conn to the scanning service in up to five attempts, sleeping 1 to 4 seconds
 * between them. 0, the last failure code, or 1 when a stop was requested meanwhile. */
static int connect_scanner(MorvexConn *conn, const char *address, int *stopped)
{
    int rc = -1;
    *stopped = 0;
    for (int attempt = 1; attempt <= RUN_SCANNER_ATTEMPTS; ++attempt) {
        rc = morvex_open(conn, address, RUN_SCANNER_TIMEOUT);
        if (rc == 0)
            return 0;
        if (attempt == RUN_SCANNER_ATTEMPTS)
            break;
        log_msg(3, KSLOG_DEBUG, MSG_RETRY_SCANNER, 1, KSMRES_INT, rc);
        if (sleep_unless_stopped(attempt)) {
            *stopped = 1;
            return rc;
        }
    }
    return rc;
}

/* ---- the run ---- */

/* Ends a run that failed or was stopped before serving. */
static int stop_with(int result, SocketSet *listeners)
{
    if (listeners != nullptr)
        sockset_free(listeners, 1);
    daemon_shutdown();
    return result;
}

static void report_console(int msgid)
{
    msg_print(stderr, msgid, 0);
    fflush(stderr);
}

/* Serves in thread-per-connection mode until a stop. 0, 1 when the thread
 * attributes could not be made, 2 when the loop ended because a reload failed. */
static int serve_with_accept_loop(SocketSet *listeners, ThreadRegistry *registry)
{
    log_msg(1, KSLOG_INFO, MSG_THREAD_POOL_OFF, 0);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 ||
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        report_console(MSG_ATTR_CONSOLE);
        log_msg(1, KSLOG_ERROR, MSG_ATTR_LOG, 0);
        return 1;
    }
    int rc = pthread_attr_setstacksize(&attr, RUN_SESSION_STACK_SIZE);
    if (rc != 0) {
        report_console(MSG_STACK_SIZE_CONSOLE);
        log_msg(1, KSLOG_WARNING, MSG_STACK_SIZE_LOG, 1, KSMRES_INT, rc);
    }
    log_msg(1, KSLOG_INFO, MSG_READY, 0);
    startup_report_ready();
    snmp_notify_service_up();
    AcceptHandlers handlers = {};
    handlers.http = http_session_thread;
    handlers.ftp = ftp_proxy_session_thread;
    handlers.icap = icap_session_thread;
    handlers.reload = daemon_reload;
    handlers.stopping = progress_list_cancel_all;
    accept_set_handlers(&handlers);
    int served = accept_loop_run(listeners, registry, &attr);
    accept_set_handlers(nullptr);
    snmp_notify_service_down();
    if (pthread_attr_destroy(&attr) != 0)
        log_msg(1, KSLOG_WARNING, MSG_ATTR_DESTROY, 0);
    return served != 0 ? 2 : 0;
}

static void log_finished(int debug)
{
    if (debug)
        util_debug_trace("FINISH (%s, version %s)\n", PRODUCT_NAME, PRODUCT_VERSION);
    log_msg(1, KSLOG_INFO, MSG_FINISHED, 2, KSMRES_STRING, PRODUCT_NAME, KSMRES_STRING,
            PRODUCT_VERSION);
}

/* Ends the process while session threads or workers that outlived the stop wait still
 * use the shared services, without releasing anything they could touch: first no
 * quarantine copy, INDEX line or notice file may be in the middle of being written,
 * and none can start. The cloud ratings learnt so far are saved as at a full stop.
 * The DNS helpers end at the end of their pipes; the statistics program is told. */
[[noreturn]] static void end_with_sessions_running(int result, int debug)
{
    stopguard_close();
    urlfilter_save_cache();
    stats_program_terminate();
    log_finished(debug);
    fflush(stdout);
    fflush(stderr);
    _exit(result);
}

/* Serves in worker-pool mode until a stop: 0 after a stop, 1 when workers were still
 * serving after the stop wait, 2 when the pool could not be started RUN_POOL_ATTEMPTS
 * times in a row (logged). */
static int serve_with_worker_pool(SocketSet *listeners)
{
    /* SIGQUIT stops the pool like SIGTERM, also while no pool runs between attempts. */
    signal_install(SIGQUIT, on_stop_signal);
    log_msg(1, KSLOG_INFO, MSG_READY, 0);
    AcceptHandlers handlers = {};
    handlers.http = http_session_thread;
    handlers.ftp = ftp_proxy_session_thread;
    handlers.icap = icap_session_thread;
    accept_set_handlers(&handlers);
    WorkerPoolHooks hooks = {};
    hooks.reload_when_idle = daemon_reload_when_idle;
    hooks.ready = startup_report_ready;
    hooks.stopping = progress_list_cancel_all;
    hooks.stack_size = RUN_SESSION_STACK_SIZE;
    int failures = 0;
    int served = 0;
    while (!g_stop) {
        snmp_notify_service_up();
        int rc = worker_pool_run(number(CONFIG_WORKER_POOL_SIZE), listeners, &hooks);
        snmp_notify_service_down();
        if (rc == 1) {
            served = 1;
            break;
        }
        if (rc == 0) {
            failures = 0;
            continue;
        }
        /* No worker could be started: a pause before the next attempt, and a bound. */
        if (++failures >= RUN_POOL_ATTEMPTS) {
            log_msg(1, KSLOG_ERROR, MSG_POOL_GAVE_UP, 1, KSMRES_INT, failures);
            served = 2;
            break;
        }
        sleep_unless_stopped(1);
    }
    /* Workers that outlived the stop wait keep the handlers. */
    if (served != 1)
        accept_set_handlers(nullptr);
    return served;
}

int daemon_run(void)
{
    int32_t worker_pool_size = number(CONFIG_WORKER_POOL_SIZE);
    int32_t debug = number(CONFIG_DEBUG_MODE);
    log_msg(1, KSLOG_INFO, MSG_STARTED, 2, KSMRES_STRING, PRODUCT_NAME, KSMRES_STRING,
            PRODUCT_VERSION);
    if (debug)
        log_msg(3, KSLOG_DEBUG, MSG_DEBUG_MODE, 1, KSMRES_INT, debug);
    if (number(CONFIG_DAEMON_MODE) != 0)
        log_msg(3, KSLOG_DEBUG, MSG_BACKGROUND, 0);
    if (debug)
        util_debug_trace("START (%s, version %s)\n", PRODUCT_NAME, PRODUCT_VERSION);

    if (workdirs_settle(0) != 0)
        return stop_with(1, nullptr);

    signal_install(SIGPIPE, SIG_IGN);
    signal_install(SIGXFSZ, SIG_IGN);
    /* From here on a stop or reload request during the start is taken once the start is
     * done, never ending the daemon outright with the programs it started still running.
     * Its child processes set their own handling. */
    signal_install(SIGINT, on_stop_signal);
    signal_install(SIGTERM, on_stop_signal);
    signal_install(SIGHUP, on_reload_signal);
    log_msg(3, KSLOG_DEBUG, MSG_HANDLERS, 0);

    SocketSet *listeners = sockset_new();
    if (listeners == nullptr) {
        int err = errno;
        report_console(MSG_SET_CONSOLE);
        startup_report(MSG_SET_CONSOLE, 0);
        log_msg(1, KSLOG_ERROR, MSG_SET_LOG, 2, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
        return stop_with(1, nullptr);
    }
    {
        ConfigHostPort http = config_hostport(CONFIG_HTTP_PORT);
        ConfigHostPort ftp = config_hostport(CONFIG_FTP_PORT);
        ConfigHostPort icap = config_hostport(CONFIG_ICAP_PORT);
        listeners_set_reporter(startup_report);
        int rc = listeners_bind(listeners, http.get(), ftp.get(), icap.get());
        if (rc != 0) {
            report_console(MSG_NOT_ALL_BOUND);
            return stop_with(1, listeners);
        }
    }

    if (daemon_set_open_files_limit(static_cast<uint64_t>(config_get_number(CONFIG_OPEN_MAX, nullptr))) != 0)
        log_msg(1, KSLOG_WARNING, MSG_OPEN_FILES_FAILED, 0);

    int stats_wanted = number(CONFIG_DB_SUPPORT) || number(CONFIG_GUI_SUPPORT);
    if (stats_wanted) {
        int started = stats_program_start();
        if (started == -2) { /* a stop request ended the wait: a stop like any other */
            int result = stop_with(0, listeners);
            log_finished(debug);
            return result;
        }
        if (started != 0)
            return stop_with(1, listeners);
    }

    if (daemon_switch_user() != 0) {
        report_console(MSG_SWITCH_FAILED);
        log_msg(1, KSLOG_ERROR, MSG_SWITCH_FAILED_LOG, 0);
        std::string user = config_text(CONFIG_USER);
        std::string group = config_text(CONFIG_GROUP);
        log_msg(1, KSLOG_ERROR, MSG_SWITCH_FAILED_WHO, 2, KSMRES_STRING, user.c_str(),
                KSMRES_STRING, group.c_str());
        workdir_remove(workdir_quarantine());
        workdir_remove(workdir_cache());
        return stop_with(1, listeners);
    }
    log_msg(1, KSLOG_INFO, MSG_RUNNING_AS, 4, KSMRES_ULONG, static_cast<unsigned long>(getuid()),
            KSMRES_ULONG, static_cast<unsigned long>(geteuid()), KSMRES_ULONG,
            static_cast<unsigned long>(getgid()), KSMRES_ULONG,
            static_cast<unsigned long>(getegid()));

    if (dns_helpers_start(number(CONFIG_DNS_HELPERS)) < 0)
        log_msg(1, KSLOG_ERROR, MSG_DNS_HELPERS_FAILED, 0);
    if (number(CONFIG_NOTIFICATION_PROCESS)) {
        if (notify_process_start() < 0)
            log_msg(1, KSLOG_ERROR, MSG_NOTIFY_FAILED, 0);
        else
            log_msg(3, KSLOG_DEBUG, MSG_NOTIFY_CREATED, 0);
    }

    host_cache_init();
    log_msg(3, KSLOG_DEBUG, MSG_DNS_CACHE_READY, 0);

    if (allow_lists_load() != 0) {
        report_console(MSG_LISTS_FAILED_CONSOLE);
        log_msg(1, KSLOG_WARNING, MSG_LISTS_FAILED, 0);
        return stop_with(1, listeners);
    }
    log_msg(3, KSLOG_DEBUG, MSG_LISTS_READY, 0);
    if (progress_list_create() == 0)
        log_msg(3, KSLOG_DEBUG, MSG_PROGRESS_READY, 0);
    else
        log_msg(1, KSLOG_ERROR, MSG_PROGRESS_FAILED, 0);

    if (workdirs_settle(1) != 0)
        return stop_with(1, listeners);

    log_msg(3, KSLOG_DEBUG, MSG_OPEN_SCANNER, 0);
    std::string scanner_address = config_text(CONFIG_SCANNER_LISTEN_ADDRESS);
    MorvexConn *conn = morvex_conn_new();
    int stopped = 0;
    int rc = conn != nullptr ? connect_scanner(conn, config_cstr(scanner_address), &stopped) : -1;
    int open_errno = errno;
    if (stopped) {
        morvex_conn_free(&conn);
        int result = stop_with(0, listeners);
        log_finished(debug);
        return result;
    }
    if (rc != 0) {
        report_console(MSG_SCANNER_FAILED);
        startup_report(MSG_SCANNER_FAILED, 0);
        log_msg(1, KSLOG_ERROR, MSG_SCANNER_FAILED_LOG, 1, KSMRES_INT, rc);
        /* morvex_open leaves errno from the failing socket() (-32) or connect() (-33). */
        if (rc == -32 || rc == -33)
            log_msg(1, KSLOG_ERROR, MSG_SCANNER_CONNECT_CAUSE, 4, KSMRES_STRING,
                    rc == -32 ? "socket" : "connect", KSMRES_STRING,
                    scanner_address.c_str(), KSMRES_INT, open_errno,
                    KSMRES_STRING, util_strerror(open_errno));
        log_msg(1, KSLOG_WARNING, MSG_SCANNER_CHECK, 1, KSMRES_STRING, scanner_address.c_str());
        morvex_conn_free(&conn);
        return stop_with(1, listeners);
    }

    snmp_notifier_init();
    if (urlfilter_start(&g_stop_requested) != 0) {
        morvex_close(conn);
        morvex_conn_free(&conn);
        /* A stop that cut the filter's start short ends the daemon like any stop. */
        if (g_stop_requested.load() != 0) {
            int result = stop_with(0, listeners);
            log_finished(debug);
            return result;
        }
        return stop_with(-1, listeners);
    }

    log_msg(3, KSLOG_DEBUG, MSG_GET_INFO, 0);
    MorvexVersionInfo versions{};
    rc = scanner_cache_versions(conn);
    if (rc == 0)
        rc = scanner_get_versions(&versions);
    if (rc != 0) {
        report_console(MSG_INFO_FAILED);
        log_msg(1, KSLOG_ERROR, MSG_INFO_FAILED_LOG, 1, KSMRES_INT, rc);
        morvex_close(conn);
        morvex_conn_free(&conn);
        return stop_with(1, listeners);
    }
    log_msg(1, KSLOG_INFO, MSG_VERSIONS, 8, KSMRES_INT, versions.engine[0], KSMRES_INT,
            versions.engine[1], KSMRES_INT, versions.engine[2], KSMRES_INT, versions.engine[3],
            KSMRES_INT, versions.signatures[0], KSMRES_INT, versions.signatures[1], KSMRES_INT,
            versions.signatures[2], KSMRES_INT, versions.signatures[3]);
    if (morvex_close(conn) != 0)
        log_msg(1, KSLOG_ERROR, MSG_CLOSE_SCANNER_FAILED, 0);
    else
        log_msg(3, KSLOG_DEBUG, MSG_SCANNER_CLOSED, 0);
    morvex_conn_free(&conn);

    if (number(CONFIG_SCANNER_POOL_SIZE) < 1)
        log_msg(1, KSLOG_INFO, MSG_SCANNER_POOL_OFF, 0);
    else if (scanner_pool_create() != 0)
        return stop_with(-1, listeners);

    if (stats_wanted) {
        char engine[20], signatures[20];
        snprintf(engine, sizeof engine, "%d.%d.%d.%d", versions.engine[0], versions.engine[1],
                 versions.engine[2], versions.engine[3]);
        snprintf(signatures, sizeof signatures, "%d.%d.%d.%d", versions.signatures[0],
                 versions.signatures[1], versions.signatures[2], versions.signatures[3]);
        std::string config_file = config_text(CONFIG_CONFIG_FILE);
        if (!config_file.empty())
            kspl_stats_config_file(config_file.c_str());
        kspl_stats_signature_version(signatures);
        kspl_stats_engine_version(engine);
    }

    report_directory(workdir_temporary(), MSG_TEMPDIR_CONSOLE, MSG_TEMPDIR_LOG);
    report_directory(workdir_quarantine(), MSG_QUARANTINE_CONSOLE, MSG_QUARANTINE_LOG);
    report_directory(workdir_cache(), MSG_CACHE_CONSOLE, MSG_CACHE_LOG);
    fflush(stdout);

    if (listeners_listen(listeners) != 0) {
        report_console(MSG_NOT_ALL_LISTENING);
        return stop_with(1, listeners);
    }

    ThreadRegistry *registry = ptrlist_new();
    if (registry == nullptr) {
        int err = errno;
        report_console(MSG_REGISTRY_CONSOLE);
        log_msg(1, KSLOG_ERROR, MSG_REGISTRY_LOG, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return stop_with(1, listeners);
    }

    int result = 0;
    if (worker_pool_size > 0) {
        int served = serve_with_worker_pool(listeners);
        if (served == 1)
            end_with_sessions_running(0, debug);
        if (served == 2)
            result = 1;
    } else {
        int served = serve_with_accept_loop(listeners, registry);
        if (served == 1) {
            thread_registry_free(registry);
            return stop_with(1, listeners);
        }
        if (served == 2) {
            /* A stop after a failed reload is a failure, not a regular end. */
            log_msg(1, KSLOG_ERROR, MSG_RELOAD_FAILED, 2, KSMRES_STRING, PRODUCT_NAME,
                    KSMRES_STRING, PRODUCT_VERSION);
            result = 1;
        }
    }

    thread_registry_reap(registry, 1);
    if (registry->count > 0)
        end_with_sessions_running(result, debug);
    thread_registry_free(registry);
    sockset_free(listeners, 1);
    daemon_shutdown();
    log_finished(debug);
    return result;
}
