/* Scanning of held HTTP bodies through the session's scan context and applying the verdict with the built-in pages. */
#include "daemon/http_scan.h"

#include <stdlib.h>

#include "daemon/core/body_store.h"
#include "daemon/core/config.h"
#include "daemon/core/url.h"
#include "daemon/http_hooks.h"
#include "daemon/http_page.h"
#include "daemon/verdict.h"
#include "scanner/scan_job.h"

int http_scan_and_apply(HttpSession *session, int object)
{
    // Checked ahead of the hook, so an installed hook is called only with a session that has both
    // an exchange and a scan context.
    if (session == nullptr || session->exchange == nullptr || session->scan == nullptr)
        return -1;
    const HttpHooks *hooks = http_hooks_get();
    if (hooks->scan_and_apply != nullptr)
        return hooks->scan_and_apply(session, object);
    // Only the built-in path checks the object number; a hook receives it as the caller gave it.
    if (object != HTTP_OBJECT_REQUEST && object != HTTP_OBJECT_RESPONSE)
        return -1;

    HttpExchange *ex = session->exchange;
    ScanContext *scan = session->scan;
    BodyStore *store = object == HTTP_OBJECT_REQUEST ? ex->request_body : ex->response_body;
    const char *kind = object == HTTP_OBJECT_REQUEST ? "request" : "response";
    char *target = http_page_request_target(session);
    char *url_text = url_to_string(session->url, URL_TEXT_USER);
    // For a response the source is the target text itself, not a copy, so target must stay
    // allocated until the last use of source in verdict_log. A request names the client's address
    // instead.
    const char *source = object == HTTP_OBJECT_REQUEST ? http_session_client_address(session)
                                                       : (target != nullptr ? target : "");
    int rc;
    // Bytes count as body only beyond start_offset: with size 180 and start_offset 180 there is
    // nothing to scan, and just the URL's file name is checked. Without a name the result is 0.
    if (store->size <= store->start_offset) {
        const char *name = session->url != nullptr ? session->url->file_name : nullptr;
        rc = name != nullptr ? scan_check_extension(scan, name, 0) : 0;
        if (rc < 0)
            rc = 0; /* an empty body holds nothing to scan; only its name can block it */
    } else {
        rc = scan_body_store(store, source, scan);
    }
    // Logged before the error return, so a failed scan leaves a record too.
    verdict_log_scan_result(rc, store->complete, kind, source, url_text);
    // On a failed scan no verdict is formed: scan->blocked keeps its earlier value and no page is
    // built, so the caller has to act on the negative result.
    if (rc < 0) {
        free(target);
        free(url_text);
        return rc;
    }

    // A forwarded-for value takes precedence over the peer address in the action record. Both
    // pointers are borrowed and must not be freed here.
    const char *client = ex->forwarded_for != nullptr ? ex->forwarded_for
                                                      : http_session_client_address(session);
    ScanVerdict verdict = {};
    verdict_from_scan_flags(scan->result, &verdict, store->complete, rc);
    // Blocking follows the verdict, not the sign of rc, so callers should read this flag as well
    // as the return value.
    scan->blocked = verdict_is_blocked(&verdict);
    if (scan->blocked) {
        verdict_log(&verdict, kind, source);
        if (http_send_block_page(session, object, verdict.reason_text) != 0)
            rc = -1;
    }
    // Runs for objects that pass as well as for blocked ones.
    verdict_log_action(scan, client, url_text, nullptr, config_policy_name(session->policy),
                       &verdict);
    free(target);
    free(url_text);
    return rc;
}
