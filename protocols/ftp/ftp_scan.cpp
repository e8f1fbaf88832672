/* FTP proxy scanning: the scan of held transfer data, the verdict, the own quarantine
 * copy with its INDEX line, and the access lines of transfers. */
#include "protocols/ftp/ftp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/msgcat.h"
#include "daemon/core/stopguard.h"
#include "daemon/core/util.h"
#include "daemon/http/access_log.h"
#include "daemon/verdict/quarantine.h"
#include "daemon/verdict/verdict.h"
#include "protocols/ftp/ftp_messages.h"
#include "scanner/scan_job.h"

namespace {

/* "text" + ":%u" when port is not 21. */
char *with_port(const char *head, const char *host, uint32_t port, const char *tail)
{
    char port_text[16] = "";
    if (port != 21)
        snprintf(port_text, sizeof(port_text), ":%u", port);
    size_t len = strlen(head) + strlen(host) + strlen(port_text) + strlen(tail) + 1;
    char *out = static_cast<char *>(malloc(len));
    if (out != nullptr)
        snprintf(out, len, "%s%s%s%s", head, host, port_text, tail);
    return out;
}

/* Moves or copies the held data into a new "kspl_qf_" file of the quarantine directory
 * with its INDEX line (quarantine_put: a copy, also one across file systems, appears
 * whole or not at all). 0 stored, 1 quarantine off, -1 failure. A stop of the
 * daemon waits for the copy and its INDEX line to be complete. */
int quarantine(FtpDataChannel *c, const char *name, char **quarantine_name)
{
    StopGuardHold hold;
    char *dir = config_text_dup(CONFIG_MOVE_CONCERNING_FILES_TO);
    if (dir == nullptr || dir[0] == '\0') {
        free(dir);
        return 1;
    }
    if (c->temp_name != nullptr) {
        /* The file is read by name from here on; the data serves nothing else: the
         * transfer is blocked. */
        if (c->stream != nullptr)
            fclose(c->stream);
        c->stream = nullptr;
        c->stream_position = 0;
    }
    char *path = nullptr;
    int rc = quarantine_put(dir, c->temp_name, c->memory, c->size,
                            name != nullptr && name[0] != '\0' ? name : "ftp data", &path);
    if (rc < 0) {
        int e = errno;
        if (rc == QUARANTINE_PUT_NO_NAME)
            log_msg(4, KSLOG_ERROR, FTP_MSG_QUARANTINE_CREATE_FAILED, 3, KSMRES_STRING, dir,
                    KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
        else
            log_msg(4, KSLOG_ERROR, FTP_MSG_QUARANTINE_FAILED, 3, KSMRES_STRING,
                    c->temp_name != nullptr ? c->temp_name : dir, KSMRES_INT, e,
                    KSMRES_STRING, util_strerror(e));
        free(dir);
        return -1;
    }
    if (rc == 1) {
        free(c->temp_name);
        c->temp_name = nullptr;
    }
    const char *base = strrchr(path, '/');
    free(*quarantine_name);
    *quarantine_name = strdup(base != nullptr ? base + 1 : path);
    log_msg(3, KSLOG_INFO, FTP_MSG_QUARANTINED, 1, KSMRES_STRING, path);
    free(path);
    free(dir);
    return 0;
}

} // namespace

void ftp_path_resolve_dots(char *path)
{
    if (path[0] != '/')
        return;
    size_t out = 0; /* path[0, out) is the resolved part, "/a/b" */
    bool directory = false;
    for (char *seg = path + 1;;) {
        char *end = strchrnul(seg, '/');
        size_t n = static_cast<size_t>(end - seg);
        bool last = *end == '\0';
        bool dot = n == 1 && seg[0] == '.';
        bool dotdot = n == 2 && seg[0] == '.' && seg[1] == '.';
        if (dotdot) {
            const char *up = static_cast<const char *>(memrchr(path, '/', out));
            out = up != nullptr ? static_cast<size_t>(up - path) : 0;
        } else if (!dot && n > 0) {
            /* The text only shrinks: out never passes the slash before seg. */
            path[out++] = '/';
            memmove(path + out, seg, n);
            out += n;
        }
        if (last) {
            directory = n == 0 || dot || dotdot;
            break;
        }
        seg = end + 1;
    }
    if (directory || out == 0)
        path[out++] = '/';
    path[out] = '\0';
}

char *ftp_proxy_file_path(const FtpProxySession *s)
{
    const char *file = s->file != nullptr ? s->file : "";
    char *out;
    if (file[0] == '/') {
        out = strdup(file);
    } else {
        size_t len = strlen(s->directory) + strlen(file) + 1;
        out = static_cast<char *>(malloc(len));
        if (out != nullptr)
            snprintf(out, len, "%s%s", s->directory, file);
    }
    if (out != nullptr)
        ftp_path_resolve_dots(out);
    return out;
}

char *ftp_proxy_url(const FtpProxySession *s, int with_user)
{
    char *path = ftp_proxy_file_path(s);
    if (path == nullptr)
        return nullptr;
    const char *user = with_user && s->user != nullptr ? s->user : nullptr;
    size_t head_len = 8 + (user != nullptr ? strlen(user) + 1 : 0);
    char *head = static_cast<char *>(malloc(head_len));
    char *out = nullptr;
    if (head != nullptr) {
        snprintf(head, head_len, "ftp://%s%s", user != nullptr ? user : "",
                 user != nullptr ? "@" : "");
        out = with_port(head, s->server_host != nullptr ? s->server_host : "", s->server_port,
                        path);
    }
    free(head);
    free(path);
    return out;
}

int ftp_access_log(FtpProxySession *s, int with_result)
{
    /* The user name is the client's and may be of any length: cut short, its "@" would
     * go and the line would name another server. */
    const std::string head = std::string(s->client_address) + ": ftp://" +
                             (s->user != nullptr ? s->user : "") + "@";
    char *who = with_port(head.c_str(), s->server_host != nullptr ? s->server_host : "",
                          s->server_port, "");
    char *path = ftp_proxy_file_path(s);
    char *first = nullptr;
    if (who != nullptr && path != nullptr)
        msg_format(s->transfer_kind == FtpTransferKind::Upload ? FTP_MSG_ACCESS_UPLOAD
                                                               : FTP_MSG_ACCESS_DOWNLOAD,
                   3, &first, 0, KSMRES_STRING, s->client_address, KSMRES_STRING, who,
                   KSMRES_STRING, path);
    free(who);
    free(path);
    if (first == nullptr) {
        log_msg(5, KSLOG_ERROR, FTP_MSG_ACCESS_FAILED, 1, KSMRES_STRING, s->client_address);
        return -1;
    }
    int blocked = s->scan->blocked;
    char *blocked_text = nullptr;
    if (blocked)
        msg_format(ACCESS_MSG_FILE_BLOCKED, 0, &blocked_text, 0);
    const ksutil_strlist *alerts = s->scan->result != nullptr ? s->scan->result->alerts : nullptr;
    int rc = 0;
    if (!with_result) {
        log_strings(first, nullptr, nullptr, nullptr, 3, KSLOG_INFO);
    } else if (alerts != nullptr) {
        for (const ksutil_strlist *a = alerts; a != nullptr; a = a->next) {
            char *result = nullptr;
            msg_format(ACCESS_MSG_SCAN_RESULT, 1, &result, 0, KSMRES_STRING, a->text);
            if (result == nullptr)
                rc = -1;
            else
                log_strings(first, result, blocked_text, nullptr, 1, KSLOG_ALERT);
            free(result);
        }
    } else {
        char *result = nullptr;
        msg_format(log_scan_result_msgid(access_log_scan_flags(s->scan->result)), 0, &result, 0);
        if (result == nullptr)
            rc = -1;
        else
            log_strings(first, result, blocked_text, nullptr, 2,
                        blocked ? KSLOG_ALERT : KSLOG_INFO);
        free(result);
    }
    if (rc < 0)
        log_msg(5, KSLOG_ERROR, FTP_MSG_ACCESS_FAILED, 1, KSMRES_STRING, s->client_address);
    free(blocked_text);
    free(first);
    return rc;
}

int ftp_data_scan(FtpDataChannel *c, const char *name, ScanContext *scan)
{
    if (scan == nullptr)
        return -1;
    const char *object = c->file_name != nullptr ? c->file_name : "";
    if (c->size == 0) {
        int rc = scan_check_extension(scan, object, 0);
        return rc > 0 ? 0 : rc;
    }
    const char *dot = strrchr(object, '.');
    const char *extension = dot != nullptr ? dot + 1 : nullptr;
    int quiet = c->complete ? 0 : 1;
    if (c->temp_name != nullptr) {
        /* A file-held transfer is scanned in place. */
        if (c->stream != nullptr && fflush(c->stream) != 0)
            return -1;
        char *path = strdup(c->temp_name);
        if (path == nullptr) {
            int e = errno;
            log_msg(4, KSLOG_ERROR, SCAN_MSG_NO_NAME_MEMORY, 2, KSMRES_INT, e, KSMRES_STRING,
                    util_strerror(e));
            return -1;
        }
        int rc = scan_file_as(scan, path, extension, object, name, quiet);
        free(path);
        return rc;
    }
    const std::string dir = body_dir_of_thread();
    char *path = util_temp_file(dir.c_str(), "kspl_XXXXXX", nullptr);
    if (path == nullptr) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, SCAN_MSG_NO_TEMP_NAME, 2, KSMRES_INT, e, KSMRES_STRING,
                util_strerror(e));
        return -1;
    }
    if (util_write_file(c->memory, static_cast<size_t>(c->size), path) != 0) {
        int e = errno;
        log_msg(4, KSLOG_ERROR, SCAN_MSG_WRITE_TEMP_FAILED, 3, KSMRES_STRING, path, KSMRES_INT,
                e, KSMRES_STRING, util_strerror(e));
        unlink(path);
        free(path);
        return -1;
    }
    log_msg(4, KSLOG_DEBUG, SCAN_MSG_DATA_WRITTEN, 2, KSMRES_STRING, path, KSMRES_ULONG,
            static_cast<unsigned long>(c->size));
    int rc = scan_file_as(scan, path, extension, object, name, quiet);
    if (unlink(path) != 0) {
        int e = errno;
        log_msg(4, KSLOG_WARNING, FTP_MSG_SCAN_TEMP_DELETE_FAILED, 3, KSMRES_STRING, path,
                KSMRES_INT, e, KSMRES_STRING, util_strerror(e));
    } else {
        body_dir_file_removed(path);
    }
    free(path);
    return rc;
}

/* The watch of a scan: a client that closed its control connection (or a stop) ends
 * the scan at once and frees its service connection; so does one that closed its data
 * connection of a download (an abort: the data can reach it no more). */
static int client_left(void *arg)
{
    const FtpProxySession *s = static_cast<const FtpProxySession *>(arg);
    const Socket *data = s->client_data->socket;
    int data_gone = s->transfer_kind != FtpTransferKind::Upload && data != nullptr &&
                    data->state != SOCK_STATE_LISTENING && sock_peer_gone(data);
    return g_stop.load(std::memory_order_relaxed) != 0 || sock_peer_gone(s->client->socket) ||
                   data_gone
               ? -1
               : 0;
}

int ftp_proxy_scan_data(FtpProxySession *s, int upload)
{
    FtpDataChannel *c = upload ? s->client_data : s->server_data;
    const char *kind = upload ? "uploaded ftp data" : "downloaded ftp data";
    const char *name = upload ? s->client_address
                              : (s->server_host != nullptr ? s->server_host : "");
    scan_context_set_watch(s->scan, client_left, s);
    int rc = ftp_data_scan(c, name, s->scan);
    scan_context_set_watch(s->scan, nullptr, nullptr);
    /* A scan aborted (the client left, the daemon stops) before any finding judged
     * nothing: it fails, so that the data is never released unscanned. */
    const ScanResult *result = s->scan->result;
    if (rc == 0 && result != nullptr && result->status == MORVEX_STATUS_ABORTED &&
        result->alerts == nullptr && !result->matched && !s->scan->extension_match)
        rc = -1;
    char *url = ftp_proxy_url(s, 1);
    verdict_log_scan_result(rc, c->complete, kind, name, url);
    if (rc < 0) {
        free(url);
        return rc;
    }
    ScanVerdict verdict = {};
    verdict_from_scan_flags(s->scan->result, &verdict, c->complete, rc);
    s->scan->blocked = verdict_is_blocked(&verdict);
    if (s->scan->blocked) {
        verdict_log(&verdict, kind, name);
        if (c->complete)
            quarantine(c, name, &s->scan->quarantine_file);
        char *to = config_text_dup(CONFIG_EMAIL_TO);
        if (to != nullptr && to[0] != '\0')
            ftp_proxy_mail(s, upload, to);
        free(to);
    }
    /* The record of data that passed its final scan reports it as delivered: it waits
     * for the release. */
    if (!s->scan->blocked && s->record.hold && c->complete)
        verdict_held_record(&s->record, &verdict, s->client_address, url, nullptr,
                            config_policy_name(nullptr));
    else
        verdict_log_action(s->scan, s->client_address, url, nullptr,
                           config_policy_name(nullptr), &verdict);
    free(url);
    return rc;
}
