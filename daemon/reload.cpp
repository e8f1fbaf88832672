/* Reconfiguration on SIGHUP and the orderly release of the running daemon's services at a stop. */
#include "daemon/reload.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "daemon/core/control.h"
#include "daemon/core/allow_lists.h"
#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/mutex.h"
#include "daemon/core/snmp_notify.h"
#include "daemon/core/util.h"
#include "daemon/core/workdir.h"
#include "daemon/dns/dns.h"
#include "daemon/net/workers.h"
#include "daemon/notify/notify.h"
#include "daemon/notify/stats_program.h"
#include "daemon/policy/policy.h"
#include "daemon/progress/progress.h"
#include "daemon/net/listeners.h"
#include "daemon/core/product.h"
#include "scanner/scanner_pool.h"
#include "scanner/scanner_setup.h"
#include "support/kspl_stats.h"

/* Catalogue messages of reload and shutdown. */
enum {
    MSG_LISTS_FAILED_CONSOLE = 10057, /* "WARNING: reconfigure: could not initialize access control lists" */
    MSG_REREAD_FAILED = 10146,        /* "ERROR: reconfigure: could not load config file {1}" */
    MSG_DNS_HELPERS_GONE = 10173,     /* "dns helper processes destroyed" */
    MSG_PROGRESS_GONE = 10290,        /* "progress objects list destroyed" */
    MSG_RELOADING = 10379,            /* "reconfigure: reloading configuration from {1} ..." */
    MSG_NO_CONFIG_NAME = 10398,       /* "reconfigure: failed to get name of config file ..." */
    MSG_NOTIFY_GONE = 10423,          /* "notification process destroyed" */
    MSG_LISTS_GONE = 10556,           /* "access control lists destroyed" */
    MSG_LISTS_RELOADED = 10572,       /* "reconfigure: access control lists reinitialized" */
    MSG_RELOADED = 10650,             /* "reconfigure: reconfiguration of {1} {2} successful" */
    MSG_DNS_CACHE_CLEARED = 10652,    /* "reconfigure: DNS cache cleared" */
    MSG_LISTS_FAILED = 10727,         /* "reconfigure: could not initialize access control lists" */
    MSG_DNS_CACHE_GONE = 10749,       /* "internal DNS cache destroyed" */
    MSG_POOL_MODE_FIXED = 10998,      /* "cannot enable/disable thread pool during reconfigure" */
    MSG_LOGGING_KEPT = 11061,         /* "Could not reconfigure the logging system" */
    MSG_LOGFILE_KEPT = 11062,         /* "Could not change LogFile during reconfigure, ..." */
    MSG_TEMPDIR_KEPT = 12050          /* "Temporary directory cannot be disabled." */
};

int daemon_reload_when_idle(SocketSet *listeners)
{
    if (!g_reload)
        return -1;
    MutexHold hold(g_reload_mutex);
    if (control_wait_lookups_idle() != 0)
        return -1;
    int begun = control_reload_begin();
    int result = daemon_reload(listeners);
    control_reload_end(begun);
    return result;
}

static int32_t number(int id)
{
    return static_cast<int32_t>(config_get_number(id, nullptr));
}

static char *text(int id)
{
    return config_text_dup(id);
}

static int same_text(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

/* Reopens logging after LogLevel or DebugLevel changed. The new logger replaces the
 * old one only when it could be opened; else the old levels are stored back, and the
 * old logger, opened with them, stays. */
static void reload_logging(int32_t old_log_level, int32_t old_debug_level)
{
    if (number(CONFIG_LOG_LEVEL) == old_log_level && number(CONFIG_DEBUG_LEVEL) == old_debug_level)
        return;
    if (log_reopen() == 0)
        return;
    config_set(CONFIG_LOG_LEVEL, &old_log_level);
    config_set(CONFIG_DEBUG_LEVEL, &old_debug_level);
    log_msg(1, KSLOG_WARNING, MSG_LOGGING_KEPT, 0);
}

static void reload_listeners(SocketSet *listeners, HostPortValue *old_ports[3])
{
    static const int ids[3] = {CONFIG_HTTP_PORT, CONFIG_FTP_PORT, CONFIG_ICAP_PORT};
    HostPortValue *new_ports[3];
    for (int i = 0; i < 3; ++i) {
        new_ports[i] = config_hostport(ids[i]).release();
        listeners_compare_setting(&old_ports[i], &new_ports[i], ids[i]);
    }
    listeners_close_changed(listeners, old_ports[0], old_ports[1], old_ports[2]);
    listeners_bind(listeners, new_ports[0], new_ports[1], new_ports[2]);
    listeners_listen(listeners);
    for (int i = 0; i < 3; ++i)
        config_hostport_free(new_ports[i]);
}

int daemon_reload(SocketSet *listeners)
{
    char *path = text(CONFIG_CONFIG_FILE);
    if (path == nullptr) {
        int err = errno;
        log_msg(1, KSLOG_ERROR, MSG_NO_CONFIG_NAME, 2, KSMRES_INT, err, KSMRES_STRING,
                util_strerror(err));
        return 1;
    }
    log_msg(1, KSLOG_INFO, MSG_RELOADING, 1, KSMRES_STRING, path);

    static const int port_ids[3] = {CONFIG_HTTP_PORT, CONFIG_FTP_PORT, CONFIG_ICAP_PORT};
    HostPortValue *old_ports[3];
    for (int i = 0; i < 3; ++i)
        old_ports[i] = config_hostport(port_ids[i]).release();
    int32_t old_pool = number(CONFIG_WORKER_POOL_SIZE);
    char *old_log_file = text(CONFIG_LOG_FILE);
    char *old_scanner = text(CONFIG_SCANNER_LISTEN_ADDRESS);
    int32_t old_debug_level = number(CONFIG_DEBUG_LEVEL);
    int32_t old_log_level = number(CONFIG_LOG_LEVEL);

    int result = 0;
    if (config_load(path, log_msg_stderr) != 0) {
        msg_print(stderr, MSG_REREAD_FAILED, 1, KSMRES_STRING, path);
        fflush(stderr);
        log_msg(1, KSLOG_ERROR, MSG_REREAD_FAILED, 1, KSMRES_STRING, path);
        goto done;
    }

    host_cache_clear();
    log_msg(3, KSLOG_DEBUG, MSG_DNS_CACHE_CLEARED, 0);
    urlfilter_stop();

    {
        /* A load replaces the rules only when the whole file is good. The steps after
         * still run: a daemon that goes on after the failure (worker-pool mode) keeps
         * the old rules, but never a stopped URL filter or lists of the old options. */
        char *acl = text(CONFIG_ACL_CONFIG_FILE);
        if (acl_file_load(acl) != 0)
            result = -1;
        free(acl);
    }

    {
        char *log_file = text(CONFIG_LOG_FILE);
        if (!same_text(log_file, old_log_file)) {
            config_set(CONFIG_LOG_FILE, old_log_file);
            log_msg(1, KSLOG_WARNING, MSG_LOGFILE_KEPT, 1, KSMRES_STRING,
                    old_log_file != nullptr ? old_log_file : "");
        }
        free(log_file);
    }
    reload_logging(old_log_level, old_debug_level);

    if (allow_lists_load() != 0) {
        msg_print(stderr, MSG_LISTS_FAILED_CONSOLE, 0);
        fflush(stderr);
        log_msg(1, KSLOG_WARNING, MSG_LISTS_FAILED, 0);
    } else {
        log_msg(3, KSLOG_DEBUG, MSG_LISTS_RELOADED, 0);
    }

    {
        char *tmp = text(CONFIG_TEMPORARY_DIR);
        if (tmp != nullptr) {
            /* Body directories in a TemporaryDir given up go first, so it can go too. */
            body_dirs_prune();
            Workdir *dir = workdir_temporary();
            if (workdir_reload(dir) != WORKDIR_OK) {
                /* A TemporaryDir that cannot be used (reported): the old one serves on,
                 * as a fallback does at the start, instead of every body file failing. */
                char *old = workdir_path_copy(dir);
                if (old != nullptr && config_set(CONFIG_TEMPORARY_DIR, old) == 1)
                    workdir_report_fallback(dir, old);
                free(old);
            }
        } else {
            log_msg(1, KSLOG_WARNING, MSG_TEMPDIR_KEPT, 0);
        }
        free(tmp);
    }
    /* A filter that cannot start is decided by BlockOnFilteringError; the steps after
     * still run. */
    if (urlfilter_restart(&g_stop_requested) != 0)
        result = -1;
    workdir_reload(workdir_quarantine());
    workdir_reload(workdir_cache());

    {
        int32_t pool = number(CONFIG_WORKER_POOL_SIZE);
        if ((old_pool == 0) != (pool == 0)) {
            config_set(CONFIG_WORKER_POOL_SIZE, &old_pool);
            log_msg(1, KSLOG_INFO, MSG_POOL_MODE_FIXED, 0);
        }
    }

    if (listeners != nullptr) {
        /* In worker-pool mode no worker polls or accepts while listeners change. */
        worker_pool_hold_listeners();
        reload_listeners(listeners, old_ports);
        worker_pool_release_listeners();
    }

    snmp_notifier_reload();
    if (number(CONFIG_SCANNER_POOL_SIZE) >= 1)
        scanner_pool_resize();
    /* Idle pooled connections to a service or with settings that the file gave up. */
    scanner_pool_close_outdated();
    {
        /* The versions of a service given up are not those of the one that scans now:
         * the next reader asks the new one. */
        char *scanner = text(CONFIG_SCANNER_LISTEN_ADDRESS);
        if (!same_text(scanner, old_scanner))
            scanner_forget_versions();
        free(scanner);
    }

    if (!number(CONFIG_DB_SUPPORT) && !number(CONFIG_GUI_SUPPORT)) {
        stats_program_stop();
    } else {
        char *config_file = text(CONFIG_CONFIG_FILE);
        if (config_file != nullptr)
            kspl_stats_config_file(config_file);
        free(config_file);
        if (stats_program_start() != 0)
            result = -1;
    }

    if (result == 0)
        log_msg(1, KSLOG_INFO, MSG_RELOADED, 2, KSMRES_STRING, PRODUCT_NAME, KSMRES_STRING,
                PRODUCT_VERSION);

done:
    for (int i = 0; i < 3; ++i)
        config_hostport_free(old_ports[i]);
    free(old_log_file);
    free(old_scanner);
    free(path);
    return result;
}

void daemon_shutdown(void)
{
    body_dirs_remove();
    workdir_remove(workdir_temporary());
    workdir_remove_retired(1);
    workdir_remove(workdir_quarantine());
    workdir_remove(workdir_cache());
    workdir_temporary_free();
    workdir_quarantine_free();
    workdir_cache_free();
    snmp_notifier_shutdown();
    scanner_pool_destroy();
    stats_program_stop();
    progress_list_destroy();
    log_msg(3, KSLOG_DEBUG, MSG_PROGRESS_GONE, 0);
    allow_lists_free();
    log_msg(3, KSLOG_DEBUG, MSG_LISTS_GONE, 0);
    host_cache_free();
    log_msg(3, KSLOG_DEBUG, MSG_DNS_CACHE_GONE, 0);
    urlfilter_stop();
    notify_process_stop();
    log_msg(3, KSLOG_DEBUG, MSG_NOTIFY_GONE, 0);
    dns_helpers_stop();
    log_msg(3, KSLOG_DEBUG, MSG_DNS_HELPERS_GONE, 0);
}
