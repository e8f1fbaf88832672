/* Scanning of held HTTP bodies and applying the verdict: logs, quarantine, block or alert page, mail, statistics records. */
#include "daemon/http/http_scan.h"

#include <stdlib.h>
#include <strings.h>

#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/url.h"
#include "daemon/http/access_log.h"
#include "daemon/http/http_mail.h"
#include "daemon/http/http_page.h"
#include "daemon/http/http_trickle.h"
#include "daemon/verdict/quarantine.h"
#include "daemon/verdict/verdict.h"
#include "scanner/scan_job.h"
#include "support/ksmres.h"

namespace {

/* Progress callback of a scan: aborts it once the client has gone or the daemon stops;
 * during a response's final scan it also keeps the waiting client served. */
int watch_client(void *session)
{
    return http_scan_progress_cb(session);
}

/* The watch of a scan: the client is watched while the service is silent, so that one
 * that left ends the scan and frees its slot at once. */
int client_left(void *session)
{
    HttpSession *s = static_cast<HttpSession *>(session);
    return g_stop.load(std::memory_order_relaxed) != 0 || http_session_client_gone(s) ? -1 : 0;
}

} // namespace

int http_body_is_multipart(const HttpSession *session, int object)
{
    if (object != HTTP_OBJECT_REQUEST && object != HTTP_OBJECT_RESPONSE) {
        log_msg(4, KSLOG_ERROR, HTTP_SCAN_MSG_NO_DATA, 0);
        return -1;
    }
    if (session == nullptr || session->exchange == nullptr)
        return 0;
    HttpStartLine *line = object == HTTP_OBJECT_REQUEST ? session->exchange->request_line
                                                        : session->exchange->response_line;
    if (line == nullptr || http_header_get(line, "Content-Type:") != 0 ||
        line->header_value == nullptr || strncasecmp(line->header_value, "multipart/", 10) != 0)
        return 0;
    log_msg(5, KSLOG_DEBUG, HTTP_SCAN_MSG_MULTIPART, 1, KSMRES_STRING,
            object == HTTP_OBJECT_REQUEST ? "request" : "response");
    return 1;
}

int http_scan_and_apply(HttpSession *session, int object)
{
    if (session == nullptr || session->exchange == nullptr || session->scan == nullptr)
        return -1;
    if (object != HTTP_OBJECT_REQUEST && object != HTTP_OBJECT_RESPONSE) {
        log_msg(4, KSLOG_ERROR, HTTP_SCAN_MSG_NO_OBJECT, 0);
        return -1;
    }

    HttpExchange *ex = session->exchange;
    ScanContext *scan = session->scan;
    BodyStore *store = object == HTTP_OBJECT_REQUEST ? ex->request_body : ex->response_body;
    const char *kind = object == HTTP_OBJECT_REQUEST ? "request" : "response";
    /* The target without its password and the URL text: texts of the request or stack
     * buffers; a URL longer than a buffer (rare) takes the heap. */
    char target_buf[1024];
    char url_buf[1024];
    char *target_heap = nullptr;
    char *url_heap = nullptr;
    const HttpStartLine *line = ex->request_line;
    const char *target =
        line != nullptr && line->uri != nullptr
            ? url_strip_password_in(line->uri,
                                    line->method != nullptr &&
                                        strcasecmp(line->method, "CONNECT") == 0,
                                    target_buf, sizeof target_buf, &target_heap)
            : nullptr;
    const char *url_text =
        url_to_string_in(session->url, URL_TEXT_USER, url_buf, sizeof url_buf, &url_heap);
    const char *source = object == HTTP_OBJECT_REQUEST ? http_session_client_address(session)
                                                       : (target != nullptr ? target : "");
    int complete = store->complete;
    int rc;
    if (store->size <= store->start_offset) {
        const char *name = session->url != nullptr ? session->url->file_name : nullptr;
        rc = name != nullptr ? scan_check_extension(scan, name, 0) : 0;
        if (rc < 0)
            rc = 0; /* an empty body holds nothing to scan; only its name can block it */
    } else if (http_session_client_gone_lately(session)) {
        rc = 0;
    } else {
        scan_context_set_progress(scan, watch_client, session);
        scan_context_set_watch(scan, client_left, session);
        rc = scan_body_store(store, source, scan);
        scan_context_clear_progress(scan);
    }
    if (session->client.gone) {
        /* Nothing is applied for a client that left: the caller ends the session. */
        free(target_heap);
        free(url_heap);
        return 0;
    }
    verdict_log_scan_result(rc, complete, kind, source, url_text);
    if (rc < 0) {
        free(target_heap);
        free(url_heap);
        return rc;
    }

    const char *client = ex->forwarded_for != nullptr ? ex->forwarded_for
                                                      : http_session_client_address(session);
    ScanVerdict verdict = {};
    verdict_from_scan_flags(scan->result, &verdict, complete, rc);
    scan->blocked = verdict_is_blocked(&verdict);
    if (scan->blocked) {
        verdict_log(&verdict, kind, source);
        if (complete) {
            char *name = nullptr;
            if (quarantine_store(store, source, &name) == 0) {
                free(scan->quarantine_file);
                scan->quarantine_file = name;
            }
        }
        log_msg(4, KSLOG_DEBUG, HTTP_SCAN_MSG_GENERATING, 0);
        int alerts = scan->result != nullptr && scan->result->alerts != nullptr;
        int page = alerts ? http_send_alert_page(session, object)
                          : http_send_block_page(session, verdict.reason_text, object);
        if (page != 0) {
            log_msg(4, KSLOG_ERROR, HTTP_SCAN_MSG_PAGE_FAILED, 0);
            rc = -1;
        }
        std::string to = config_text(CONFIG_EMAIL_TO);
        if (!to.empty()) {
            if (alerts)
                mail_send_alert(session, object, to.c_str());
            else
                mail_send_blocked(session, object, verdict.reason_text, to.c_str());
        }
    }
    if (object == HTTP_OBJECT_RESPONSE && !scan->blocked && session->record.hold) {
        verdict_held_record(&session->record, &verdict, client, url_text, nullptr,
                            config_policy_name(session->policy.view));
    } else {
        verdict_log_action(scan, client, url_text, nullptr,
                           config_policy_name(session->policy.view), &verdict);
    }
    free(target_heap);
    free(url_heap);
    return rc;
}

void http_scan_record_release(HttpSession *session, int delivered)
{
    if (session != nullptr)
        verdict_held_release(&session->record, delivered);
}

void http_scan_report_sent(HttpSession *session, int sent, int blocked)
{
    if (session == nullptr || blocked)
        return;
    int delivered = sent == 0 && http_session_client_reached(session);
    if (delivered)
        http_log_access(session, 0, 0);
    http_scan_record_release(session, delivered);
}
