/* Per-session scan contexts and the handling of their scanning-service connection. */
#include "scanner/scan_context.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/snmp_notify.h"
#include "scanner/scanner_setup.h"
#include "support/ksutil.h"

namespace {

/* Seconds slept before the second to fifth attempt of scan_ensure_connection. */
const unsigned int RETRY_WAITS[] = {2, 2, 4, 6};

/* 1 when the context's job has a deadline and it has passed. */
bool job_over(const ScanContext *ctx)
{
    return ctx->until_ms != 0 && ksutil_monotonic_ms() >= ctx->until_ms;
}

/* Sleeps seconds before the next attempt of scan_ensure_connection, asking the watch of
 * the scan (when one is set) about every 200 ms. 0 after the wait; -1 as soon as the
 * watch says to stop (the client is gone or the daemon stops): nobody waits for the
 * connection any more, and the worker and any pool slot it holds are freed at once; 1
 * when the job's deadline (until_ms) came first. */
int retry_wait(ScanContext *ctx, unsigned int seconds)
{
    int64_t until = ksutil_monotonic_ms() + (int64_t)seconds * 1000;
    const bool deadline_first = ctx->until_ms != 0 && ctx->until_ms < until;
    if (deadline_first)
        until = ctx->until_ms;
    for (;;) {
        if (ctx->watch_fn != NULL && ctx->watch_fn(ctx->watch_arg) < 0)
            return -1;
        int64_t left = until - ksutil_monotonic_ms();
        if (left <= 0)
            return deadline_first ? 1 : 0;
        if (left > 200)
            left = 200;
        struct timespec pause = {0, (long)left * 1000000L};
        nanosleep(&pause, NULL);
    }
}

/* Closes an own connection with QUIT and logs how that went. */
void close_own(ScanContext *ctx)
{
    errno = 0;
    if (morvex_close(ctx->conn) != 0) {
        int err = errno;
        log_msg(4, KSLOG_WARNING, SCAN_MSG_CLOSE_FAILED, 1, KSMRES_INT, err);
    } else {
        log_msg(5, KSLOG_DEBUG, SCAN_MSG_CLOSED, 0);
    }
}

/* Bounds every wait on the context's connection by the job's deadline while it is
 * checked or opened; the record (perhaps the pool's) carries none afterwards. */
class DeadlineHold {
public:
    explicit DeadlineHold(const ScanContext *ctx) : ctx_(ctx)
    {
        morvex_set_deadline(ctx_->conn, ctx_->until_ms);
    }
    ~DeadlineHold() { morvex_set_deadline(ctx_->conn, 0); }
    DeadlineHold(const DeadlineHold &) = delete;
    DeadlineHold &operator=(const DeadlineHold &) = delete;

private:
    const ScanContext *ctx_;
};

/* Reads the context's copies of ScannerListenAddress and ScanTimeout. */
void read_options(ScanContext *ctx)
{
    ctx->config_seen = config_changes();
    free(ctx->listen_address);
    ctx->listen_address = config_text_dup(CONFIG_SCANNER_LISTEN_ADDRESS);
    int64_t timeout = config_get_number(CONFIG_SCAN_TIMEOUT, NULL);
    ctx->scan_timeout = timeout > INT32_MAX ? INT32_MAX : timeout < 0 ? 0 : (int)timeout;
}

} // namespace

ScanContext *scan_context_new(void)
{
    ScanContext *ctx = (ScanContext *)calloc(1, sizeof(ScanContext));
    if (ctx == NULL)
        return NULL;
    ctx->result = morvex_result_new();
    if (ctx->result == NULL) {
        free(ctx);
        return NULL;
    }
    read_options(ctx);
    ctx->own_connection = 1;
    ctx->body_file = BODY_FILE_INIT;
    return ctx;
}

void scan_context_follow_config(ScanContext *ctx)
{
    if (ctx != NULL && ctx->config_seen != config_changes())
        read_options(ctx);
}

void scan_context_free(ScanContext *ctx)
{
    if (ctx == NULL)
        return;
    if (ctx->conn != NULL) {
        if (!ctx->own_connection)
            scan_release_connection(ctx);
        else if (ctx->connected)
            close_own(ctx);
    }
    if (ctx->own_connection)
        morvex_conn_free(&ctx->conn);
    morvex_result_free(&ctx->result);
    body_file_remove(&ctx->body_file);
    free(ctx->listen_address);
    free(ctx->quarantine_file);
    free(ctx);
}

int scan_context_reset(ScanContext *ctx)
{
    if (ctx == NULL)
        return -1;
    int rc = 0;
    /* An idle context (no connection, or an own one already closed) has nothing to give
     * back; only a failed release of a held connection counts as a failure. */
    if (ctx->conn != NULL && (!ctx->own_connection || ctx->connected))
        rc = scan_release_connection(ctx);
    ctx->extension_match = 0;
    ctx->blocked = 0;
    free(ctx->quarantine_file);
    ctx->quarantine_file = NULL;
    scan_context_clear_progress(ctx);
    return rc;
}

void scan_result_clear(ScanContext *ctx)
{
    if (ctx != NULL)
        morvex_cleanup_results(ctx->result);
}

int scan_context_set_progress(ScanContext *ctx, ScanProgressFn fn, void *arg)
{
    if (ctx == NULL)
        return -1;
    ctx->progress_fn = fn;
    ctx->progress_arg = arg;
    ctx->progress_calls = 0;
    return 0;
}

int scan_context_set_watch(ScanContext *ctx, ScanProgressFn fn, void *arg)
{
    if (ctx == NULL)
        return -1;
    ctx->watch_fn = fn;
    ctx->watch_arg = arg;
    return 0;
}

void scan_context_idle(ScanContext *ctx)
{
    if (ctx != NULL)
        body_file_clear(&ctx->body_file);
}

void scan_context_clear_progress(ScanContext *ctx)
{
    if (ctx == NULL)
        return;
    ctx->progress_fn = NULL;
    ctx->progress_arg = NULL;
    ctx->progress_calls = 0;
    ctx->watch_fn = NULL;
    ctx->watch_arg = NULL;
}

int scan_acquire_connection(ScanContext *ctx)
{
    if (ctx == NULL)
        return -1;
    if (job_over(ctx)) {
        errno = ETIMEDOUT;
        return MORVEX_SCAN_E_DEADLINE;
    }
    if (ctx->conn == NULL) {
        /* The wait for a busy pool is part of the job's time, and ends when the watch
         * says nobody waits for the scan any more. */
        int abandoned = 0;
        ScannerPoolEntry *entry =
            scanner_pool_acquire_by(ctx->until_ms, ctx->watch_fn, ctx->watch_arg, &abandoned);
        if (abandoned) {
            errno = ECANCELED;
            return MORVEX_SCAN_E_ABORTED;
        }
        if (entry != NULL && entry->conn != NULL) {
            ctx->pool_slot = entry;
            ctx->conn = entry->conn;
            ctx->own_connection = 0;
        } else {
            if (entry != NULL)
                scanner_pool_release(entry);
            /* No time is left for a connection of its own. */
            if (job_over(ctx)) {
                errno = ETIMEDOUT;
                return MORVEX_SCAN_E_DEADLINE;
            }
            ctx->conn = morvex_conn_new();
            if (ctx->conn == NULL)
                return -1;
            ctx->own_connection = 1;
            /* A fresh record is closed; it is opened below. */
        }
    }

    /* A pooled connection that a reload left with another service or other settings
     * is not used as it is, however well it answers. */
    const bool outdated = !ctx->own_connection && !scanner_pool_entry_current(ctx->pool_slot);
    if (!outdated && !ctx->check_liveness &&
        morvex_answered_within(ctx->conn, SCAN_LIVENESS_MS)) {
        ctx->connected = 1;
        return 0;
    }
    ctx->check_liveness = 0;
    const DeadlineHold bounded(ctx);
    if (!outdated && morvex_is_healthy(ctx->conn) && morvex_is_connected(ctx->conn)) {
        char reply[256];
        if (morvex_getf(ctx->conn, reply, sizeof reply, "PID") == 0) {
            ctx->connected = 1;
            return 0;
        }
    }

    if (outdated)
        morvex_close(ctx->conn);
    else
        morvex_conn_shutdown(ctx->conn);
    std::string settings;
    unsigned changes = 0;
    int rc = scanner_connect_current(ctx->conn, SCAN_OPEN_TIMEOUT, &settings, &changes);
    if (rc == 0)
        rc = scanner_cache_versions(ctx->conn);
    if (rc != 0) {
        /* A connection whose set-up failed must not pass the next PID check as ready. */
        int err = errno;
        morvex_conn_shutdown(ctx->conn);
        errno = err;
        return rc;
    }
    if (!ctx->own_connection)
        scanner_pool_entry_set_up(ctx->pool_slot, settings, changes);
    ctx->connected = 1;
    return 0;
}

int scan_ensure_connection(ScanContext *ctx)
{
    if (ctx == NULL)
        return -1;
    int rc = scan_acquire_connection(ctx);
    if (rc == 0 || rc == MORVEX_SCAN_E_ABORTED)
        return rc;
    int err = errno;
    if (job_over(ctx))
        return MORVEX_SCAN_E_DEADLINE;
    log_msg(4, KSLOG_INFO, SCAN_MSG_OPEN_FAILED, 2, KSMRES_INT, rc, KSMRES_INT, err);
    for (unsigned int wait : RETRY_WAITS) {
        int waited = retry_wait(ctx, wait);
        if (waited < 0)
            return rc;
        if (waited > 0)
            return MORVEX_SCAN_E_DEADLINE;
        rc = scan_acquire_connection(ctx);
        err = errno;
        log_msg(4, KSLOG_INFO, SCAN_MSG_RETRY, 1, KSMRES_INT, rc);
        if (rc == 0)
            return 0;
        if (job_over(ctx))
            return MORVEX_SCAN_E_DEADLINE;
    }
    scan_connection_given_up(ctx, rc, err);
    return rc;
}

void scan_connection_given_up(const ScanContext *ctx, int rc, int err)
{
    if (ctx == NULL)
        return;
    log_msg(4, KSLOG_ERROR, SCAN_MSG_GAVE_UP, 2, KSMRES_INT, rc, KSMRES_INT, err);
    log_msg(4, KSLOG_WARNING, SCAN_MSG_CHECK_SERVICE, 1, KSMRES_STRING, ctx->listen_address);
    snmp_notify_scanner_unreachable();
}

int scan_release_connection(ScanContext *ctx)
{
    if (ctx == NULL)
        return -1;
    int rc = 0;
    if (ctx->own_connection) {
        if (ctx->conn != NULL && ctx->connected)
            close_own(ctx);
        else
            rc = -1;
    } else {
        if (scanner_pool_release(ctx->pool_slot) != 0)
            rc = -1;
        ctx->conn = NULL;
        ctx->pool_slot = NULL;
        ctx->own_connection = 1;
    }
    ctx->connected = 0;
    return rc;
}
