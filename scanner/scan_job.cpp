/* Scan jobs: files, extension links, stored bodies and extension checks on a scan context. */
#include "scanner/scan_job.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "scanner/scanner_setup.h"

namespace {

const volatile sig_atomic_t *g_stop_flag = NULL;

bool stopping()
{
    return g_stop_flag != NULL && *g_stop_flag != 0;
}

/* The client library's progress callback: hands on to the context's own callback with
 * its own argument only, and counts the call. */
int progress_adapter(void *arg, ScanResult *, long, const char *)
{
    ScanContext *ctx = (ScanContext *)arg;
    if (ctx == NULL || ctx->progress_fn == NULL)
        return 0;
    ctx->progress_calls++;
    return ctx->progress_fn(ctx->progress_arg);
}

/* The client library's watch: hands on to the context's watch. */
int watch_adapter(void *arg)
{
    ScanContext *ctx = (ScanContext *)arg;
    return ctx != NULL && ctx->watch_fn != NULL ? ctx->watch_fn(ctx->watch_arg) : 0;
}

/* One scan with a fresh result and a deadline of timeout seconds (0: none), through
 * the adapters when a callback or watch is set. */
int scan_raw(ScanContext *ctx, const char *path, int timeout)
{
    morvex_cleanup_results(ctx->result);
    if (ctx->watch_fn != NULL) {
        MorvexProgressCb cb = {progress_adapter, ctx};
        return morvex_scan_watched(ctx->conn, path, ctx->result, timeout, &cb, watch_adapter,
                                   ctx);
    }
    if (ctx->progress_fn != NULL) {
        MorvexProgressCb cb = {progress_adapter, ctx};
        return morvex_scan_progress(ctx->conn, path, ctx->result, timeout, &cb);
    }
    return morvex_scan(ctx->conn, path, ctx->result, timeout);
}

/* The deadline of one file's scan, its repetitions included: ScanTimeout bounds the
 * whole job, so a service that keeps cutting scans off late cannot multiply it. */
struct JobClock {
    int64_t until_ms; /* monotonic; 0: no deadline */

    explicit JobClock(int timeout)
        : until_ms(timeout > 0 ? ksutil_monotonic_ms() + (int64_t)timeout * 1000 : 0)
    {
    }
    /* Seconds left for the next scan (rounded up, so at least 1 while any is left); 0
     * when there is no deadline; -1 once it has passed. */
    int left() const
    {
        if (until_ms == 0)
            return 0;
        int64_t ms = until_ms - ksutil_monotonic_ms();
        if (ms <= 0)
            return -1;
        int64_t seconds = (ms + 999) / 1000;
        return seconds > INT32_MAX ? INT32_MAX : (int)seconds;
    }
};

/* A fresh connection for the next attempt of a job, within the job's time: an own one
 * is closed and opened again; a pooled one keeps its slot (no other session's turn
 * comes first) and proves it is there or is reopened in place. Every attempt, wait and
 * step of that ends at the job's deadline. 0, MORVEX_SCAN_E_DEADLINE when the time ran
 * out first, or another negative code when the service could not be reached. */
int reconnect(ScanContext *ctx, const JobClock &clock)
{
    if (ctx->own_connection)
        scan_release_connection(ctx);
    ctx->until_ms = clock.until_ms;
    int rc = scan_ensure_connection(ctx);
    ctx->until_ms = 0;
    if (rc != 0 && clock.left() < 0)
        rc = MORVEX_SCAN_E_DEADLINE;
    return rc;
}

/* The connection a job starts with, sought within the job's time: a service that
 * accepts but never greets, or whose listen queue is full, holds the job no longer than
 * ScanTimeout, and is then given up as an unreachable one. 0, or the failure's code. */
int connect_for_job(ScanContext *ctx, const JobClock &clock)
{
    ctx->until_ms = clock.until_ms;
    int rc = scan_ensure_connection(ctx);
    int err = errno;
    ctx->until_ms = 0;
    if (rc == MORVEX_SCAN_E_DEADLINE)
        scan_connection_given_up(ctx, rc, err);
    errno = err;
    return rc;
}

/* A scan whose job has no time left: the result says the deadline passed. */
int out_of_time(ScanContext *ctx)
{
    morvex_cleanup_results(ctx->result);
    ctx->result->status = MORVEX_STATUS_DEADLINE;
    return MORVEX_SCAN_E_DEADLINE;
}

/* A scan and, when the callback aborted it, the result code that the alerts so far give. */
int scan_step(ScanContext *ctx, const char *path, const char *display, const char *source,
              const JobClock &clock)
{
    int timeout = clock.left();
    if (timeout < 0)
        return out_of_time(ctx);
    int rc = scan_raw(ctx, path, timeout);
    if (ctx->result->status == MORVEX_STATUS_ABORTED) {
        log_msg(3, KSLOG_DEBUG, SCAN_MSG_ABORTED, 2, KSMRES_STRING, display, KSMRES_STRING,
                source);
        rc = ctx->result->alerts != NULL ? 1 : 0;
    }
    return rc;
}

/* A scan cut off by the service (its restart) rather than finished: worth repeating. */
bool cut_off(const ScanContext *ctx, int rc)
{
    const ScanResult *r = ctx->result;
    if (rc == MORVEX_SCAN_E_READ && r->status != MORVEX_STATUS_DEADLINE)
        return true;
    return r->incomplete && r->aborted && !stopping() && r->status != MORVEX_STATUS_ABORTED;
}

void log_file_msg(int sublevel, int level, int msgid, const char *display, const char *source)
{
    log_msg(sublevel, level, msgid, 2, KSMRES_STRING, display, KSMRES_STRING, source);
}

void log_scan_failure(int sublevel, int level, int msgid, const char *display,
                      const char *source, int rc, int err)
{
    log_msg(sublevel, level, msgid, 4, KSMRES_STRING, display, KSMRES_STRING, source,
            KSMRES_INT, rc, KSMRES_INT, err);
}

/* The findings of a finished scan, one message each (the order operators know). */
void log_findings(const ScanContext *ctx, const char *display, const char *source, int quiet)
{
    const ScanResult *r = ctx->result;
    if (!quiet) {
        /* The limits are named only in the messages of a scan that reached one. */
        MorvexScanOptions options;
        morvex_options_init(&options);
        if (r->hit_max_size || r->hit_max_ratio || r->hit_max_recursion)
            scan_options_from_config(&options);
        if (r->matched)
            for (const ksutil_strlist *p = r->list_403; p != NULL; p = p->next)
                log_msg(3, KSLOG_DEBUG, SCAN_MSG_BLACKLIST_MATCH, 1, KSMRES_STRING, p->text);
        if (r->hit_max_size)
            log_msg(3, KSLOG_WARNING, SCAN_MSG_MAX_SIZE, 3, KSMRES_LONG,
                    (long)options.archive_max_size, KSMRES_STRING, display, KSMRES_STRING, source);
        if (r->hit_max_ratio)
            log_msg(3, KSLOG_WARNING, SCAN_MSG_MAX_RATIO, 3, KSMRES_INT, options.archive_max_ratio,
                    KSMRES_STRING, display, KSMRES_STRING, source);
        if (r->hit_max_recursion)
            log_msg(3, KSLOG_WARNING, SCAN_MSG_MAX_RECURSION, 3, KSMRES_INT,
                    options.archive_max_rec, KSMRES_STRING, display, KSMRES_STRING, source);
        const struct {
            int set;
            int level;
            int msgid;
        } conditions[] = {
            {r->encrypted, KSLOG_WARNING, SCAN_MSG_ENCRYPTED},
            {r->partial, KSLOG_WARNING, SCAN_MSG_MULTI_VOLUME},
            {r->unsupported, KSLOG_DEBUG, SCAN_MSG_UNSUPPORTED},
            {r->processing_error, KSLOG_WARNING, SCAN_MSG_PROCESSING_ERROR},
            {r->ole_damaged, KSLOG_WARNING, SCAN_MSG_OLE_DAMAGED},
            {r->suspicious, KSLOG_WARNING, SCAN_MSG_SUSPICIOUS},
            {r->archive_bomb, KSLOG_WARNING, SCAN_MSG_ARCHIVE_BOMB},
            {r->header_malformed, KSLOG_WARNING, SCAN_MSG_HEADER_MALFORMED},
        };
        for (const auto &c : conditions)
            if (c.set)
                log_file_msg(3, c.level, c.msgid, display, source);
        bool named = r->hit_max_size || r->hit_max_ratio || r->hit_max_recursion ||
                     r->encrypted || r->partial || r->unsupported || r->processing_error ||
                     r->ole_damaged || r->suspicious || r->archive_bomb || r->header_malformed;
        if (!named && r->incomplete && r->status != MORVEX_STATUS_ABORTED)
            log_file_msg(3, KSLOG_WARNING, SCAN_MSG_INCOMPLETE, display, source);
        scan_options_free(&options);
    }
    if (r->status == MORVEX_STATUS_DEADLINE)
        log_file_msg(4, KSLOG_WARNING, SCAN_MSG_TIMED_OUT, display, source);
}

void log_errno_msg(int sublevel, int level, int msgid, const char *first, int err)
{
    log_msg(sublevel, level, msgid, 3, KSMRES_STRING, first, KSMRES_INT, err, KSMRES_STRING,
            util_strerror(err));
}

/* The extension after the last "." of name, or NULL. */
const char *extension_of(const char *name)
{
    if (name == NULL)
        return NULL;
    const char *dot = strrchr(name, '.');
    return dot != NULL && dot[1] != '\0' ? dot + 1 : NULL;
}

} // namespace

void scan_set_stop_flag(const volatile sig_atomic_t *flag)
{
    g_stop_flag = flag;
}

int scan_extension_valid(const char *extension)
{
    return body_file_extension_valid(extension);
}

int scan_check_extension(ScanContext *ctx, const char *name, int quiet)
{
    if (name == NULL || strchr(name, '.') == NULL)
        return 0;
    /* A name that could end the MATCH line early is never sent; the check fails. */
    if (!morvex_line_safe(name, strlen(name)))
        return MORVEX_SCAN_E_UNSAFE;
    scan_context_follow_config(ctx);
    if (ctx == NULL || connect_for_job(ctx, JobClock(ctx->scan_timeout)) != 0)
        return -1;
    ctx->extension_match = 0;
    morvex_cleanup_results(ctx->result);
    int rc = morvex_match(ctx->conn, name, ctx->result, ctx->scan_timeout);
    if (rc < 0 && !quiet) {
        int err = errno;
        log_msg(4, KSLOG_INFO, SCAN_MSG_MATCH_FAILED, 3, KSMRES_STRING, name, KSMRES_INT, rc,
                KSMRES_INT, err);
    }
    if (rc == 1 || ctx->result->matched) {
        if (!quiet && ctx->result->list_403 != NULL)
            log_msg(3, KSLOG_DEBUG, SCAN_MSG_BLACKLIST_MATCH, 1, KSMRES_STRING,
                    ctx->result->list_403->text);
        ctx->extension_match = 1;
    }
    scan_release_connection(ctx);
    return rc;
}

namespace {

/* scan_file within the job's clock (which may have begun with the job's connection). */
int scan_file_within(ScanContext *ctx, const char *path, const char *display_name,
                     const char *source, int quiet, const JobClock &clock)
{
    const char *display = display_name != NULL ? display_name : path;
    const char *src = source != NULL ? source : "";

    const int64_t began = ksutil_monotonic_ms();
    int rc = scan_step(ctx, path, display, src, clock);
    int rescans = 0;
    bool capped = false;
    while (cut_off(ctx, rc)) {
        if (rescans == SCAN_RESCAN_MAX) {
            /* A service that keeps cutting scans off gets no endless rescans. */
            capped = true;
            break;
        }
        if (clock.left() < 0) {
            rc = out_of_time(ctx);
            break;
        }
        rescans++;
        log_file_msg(3, KSLOG_WARNING, SCAN_MSG_RESTART_RETRY, display, src);
        /* The service went away: the next connection, even one that answered just
         * now, must prove it is still there. */
        ctx->check_liveness = 1;
        int connected = reconnect(ctx, clock);
        if (connected == MORVEX_SCAN_E_DEADLINE) {
            rc = out_of_time(ctx);
            break;
        }
        if (connected != 0)
            return -1;
        rc = scan_step(ctx, path, display, src, clock);
    }
    if (capped && rc >= 0)
        rc = -1;

    if (ctx->result->status == MORVEX_STATUS_ABORTED && stopping()) {
        if (ctx->result->alerts != NULL) {
            rc = 1;
        } else {
            rc = -1;
            log_scan_failure(4, KSLOG_ERROR, SCAN_MSG_SCAN_FAILED, display, src, -1, errno);
        }
    } else if (rc < 0) {
        if (!quiet)
            log_scan_failure(4, KSLOG_INFO, SCAN_MSG_UNABLE_TO_SCAN, display, src, rc, errno);
        /* A connection that lost step with the service cannot carry the second attempt:
         * an answer still on its way would be taken for that attempt's. It is made on a
         * fresh one, unless the rescans were capped. */
        bool usable = morvex_is_healthy(ctx->conn);
        if (!usable && !capped && clock.left() >= 0)
            usable = reconnect(ctx, clock) == 0;
        /* Out of time, the step says so whatever the connection. */
        rc = usable || clock.left() < 0 ? scan_step(ctx, path, display, src, clock) : -1;
        /* A scan cut off again is no result either. */
        if (rc >= 0 && cut_off(ctx, rc))
            rc = -1;
        if (rc < 0)
            log_scan_failure(4, KSLOG_ERROR, SCAN_MSG_SCAN_FAILED, display, src, rc, errno);
    }

    /* The watch is asked about once a second while the service works, so a requester
     * can leave after its last call and before a clean answer comes: asked once more,
     * it makes that scan one aborted for a requester that left, like any other. Not
     * after a scan of a few milliseconds: a requester leaving within them cannot be told
     * from one leaving just after the answer, and the question would cost every quick
     * scan a system call. */
    if (rc == 0 && ctx->result->status != MORVEX_STATUS_ABORTED && ctx->watch_fn != NULL &&
        ksutil_monotonic_ms() - began >= SCAN_LATE_WATCH_MS &&
        ctx->watch_fn(ctx->watch_arg) < 0) {
        log_msg(3, KSLOG_DEBUG, SCAN_MSG_ABORTED, 2, KSMRES_STRING, display, KSMRES_STRING, src);
        ctx->result->status = MORVEX_STATUS_ABORTED;
    }
    /* A scan aborted before any finding judged nothing: it fails, so that no caller can
     * take it for a clean one. */
    if (rc >= 0 && ctx->result->status == MORVEX_STATUS_ABORTED &&
        ctx->result->alerts == NULL && !ctx->result->matched && !ctx->extension_match)
        rc = MORVEX_SCAN_E_ABORTED;

    log_findings(ctx, display, src, quiet);
    if (rc > 0)
        for (const ksutil_strlist *p = ctx->result->alerts; p != NULL; p = p->next)
            log_msg(3, KSLOG_DEBUG, SCAN_MSG_ALERT, 1, KSMRES_STRING, p->text);
    return rc;
}

} // namespace

int scan_file(ScanContext *ctx, const char *path, const char *display_name,
              const char *source, int quiet)
{
    if (ctx == NULL || path == NULL)
        return -1;
    scan_context_follow_config(ctx);
    return scan_file_within(ctx, path, display_name, source, quiet, JobClock(ctx->scan_timeout));
}

int scan_file_as(ScanContext *ctx, const char *path, const char *extension,
                 const char *display_name, const char *source, int quiet)
{
    if (ctx == NULL || path == NULL)
        return -1;
    /* ScanTimeout bounds the job from its connection on. */
    scan_context_follow_config(ctx);
    const JobClock clock(ctx->scan_timeout);
    if (connect_for_job(ctx, clock) != 0)
        return -1;
    if (extension != NULL && scan_extension_valid(extension)) {
        std::string link = std::string(path) + "." + extension;
        /* The link lies beside the file, so its target is the file's own name. */
        const char *slash = strrchr(path, '/');
        const char *target = slash != NULL ? slash + 1 : path;
        if (symlink(target, link.c_str()) == 0) {
            log_msg(5, KSLOG_DEBUG, SCAN_MSG_LINK_CREATED, 2, KSMRES_STRING, link.c_str(),
                    KSMRES_STRING, path);
            log_msg(4, KSLOG_DEBUG, SCAN_MSG_SCANNING, 1, KSMRES_STRING, link.c_str());
            int rc = scan_file_within(ctx, link.c_str(), display_name, source, quiet, clock);
            if (unlink(link.c_str()) != 0) {
                int err = errno;
                log_msg(5, KSLOG_WARNING, SCAN_MSG_UNLINK_LINK_FAILED, 4, KSMRES_STRING,
                        link.c_str(), KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING,
                        util_strerror(err));
            }
            scan_release_connection(ctx);
            return rc;
        }
        int err = errno;
        log_msg(4, KSLOG_INFO, SCAN_MSG_LINK_FAILED, 4, KSMRES_STRING, link.c_str(),
                KSMRES_STRING, path, KSMRES_INT, err, KSMRES_STRING, util_strerror(err));
    }
    log_msg(4, KSLOG_DEBUG, SCAN_MSG_SCANNING, 1, KSMRES_STRING, path);
    int rc = scan_file_within(ctx, path, display_name, source, quiet, clock);
    scan_release_connection(ctx);
    return rc;
}

int scan_data_view(ScanContext *ctx, const ScanDataView *view, const char *source)
{
    if (view == NULL)
        return -1;
    if (view->size == 0)
        return 0;
    if (ctx == NULL)
        return -1;
    const char *extension = extension_of(view->object_file_name);
    if (view->temp_file == NULL && view->data != NULL) {
        /* The context's body file takes the data under a fresh name that carries the
         * extension: no file to make or remove, no link. */
        const std::string &dir = body_dir_of_thread();
        int written = body_file_write(&ctx->body_file, dir.c_str(),
                                      scan_extension_valid(extension) ? extension : NULL,
                                      view->data, (size_t)view->size);
        if (written != 0)
            return -1;
        const char *path = ctx->body_file.path;
        log_msg(4, KSLOG_DEBUG, SCAN_MSG_DATA_WRITTEN, 2, KSMRES_STRING, path, KSMRES_ULONG,
                (unsigned long)view->size);
        /* Emptied when the session waits idle, not here: a busy connection's next
         * body overwrites it, and emptying it costs a write per body. */
        return scan_file_as(ctx, path, NULL, view->object_file_name, source,
                            view->complete ? 0 : 1);
    }
    char *file = NULL;
    if (view->temp_file != NULL) {
        if (view->stream != NULL && ks_fflush(view->stream) != 0) {
            log_errno_msg(4, KSLOG_ERROR, SCAN_MSG_FLUSH_FAILED, view->temp_file, errno);
            return -1;
        }
        file = strdup(view->temp_file);
        if (file == NULL) {
            int err = errno;
            log_msg(4, KSLOG_ERROR, SCAN_MSG_NO_NAME_MEMORY, 2, KSMRES_INT, err, KSMRES_STRING,
                    util_strerror(err));
            return -1;
        }
    } else {
        return -1;
    }

    /* A store's file made with the object's extension is scanned under its own name. */
    const char *own = body_file_extension_of(file);
    if (own != NULL && extension != NULL && strcmp(own, extension) == 0)
        extension = NULL;
    int rc = scan_file_as(ctx, file, extension, view->object_file_name, source,
                          view->complete ? 0 : 1);
    free(file);
    return rc;
}

int scan_body_store(BodyStore *store, const char *source, ScanContext *ctx)
{
    if (store == NULL)
        return -1;
    ScanDataView view;
    view.data = store->data;
    view.size = store->size;
    view.object_file_name = store->object_file_name;
    view.temp_file = store->temp_file;
    view.stream = store->stream;
    view.complete = store->complete;
    return scan_data_view(ctx, &view, source);
}

int scan_file_raw(ScanContext *ctx, const char *path)
{
    if (ctx == NULL || path == NULL)
        return -1;
    scan_context_follow_config(ctx);
    return scan_raw(ctx, path, ctx->scan_timeout);
}
