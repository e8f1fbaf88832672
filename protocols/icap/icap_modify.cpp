/* ICAP request and response modification: URL filter, scanning, verdict, block answers, head adaptation and access lines. */
#include "protocols/icap/icap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/msgcat.h"
#include "daemon/http/access_log.h"
#include "daemon/policy/urlfilter.h"
#include "daemon/verdict/quarantine.h"
#include "daemon/verdict/verdict.h"
#include "protocols/icap/icap_messages.h"
#include "scanner/scan_job.h"
#include "support/ksutil.h"

namespace {

UrlFilterResult *daemon_lookup(const UrlRecord *url)
{
    return urlfilter_lookup(url, nullptr);
}

const IcapUrlFilter k_daemon_filter = {
    daemon_lookup,         urlfilter_decide,
    urlfilter_log_block,   urlfilter_result_free,
    urlfilter_matched_categories, urlfilter_matched_categories_li,
    urlfilter_category_names,     urlfilter_rates_urls,
};

IcapUrlFilter g_filter = k_daemon_filter;

int error_response_on_blocked(void)
{
    return config_get_number(CONFIG_ICAP_ERROR_RESPONSE_ON_BLOCKED, nullptr) != 0;
}

int has_alerts(const ScanContext *scan)
{
    return scan->result != nullptr && scan->result->alerts != nullptr;
}

/* The client address of the ICAP connection. */
const char *client_address(const IcapSession *s)
{
    return s->client != nullptr ? s->client->address_text : "";
}

/* The URL filter's decision; a block is logged and answered with the URL-block page.
 * 1 blocked, 0 passed, -1 the page could not be made. */
int url_decision(IcapSession *s)
{
    IcapRequest *r = s->request;
    int decision = g_filter.decide(s->url_result);
    if (decision == 0)
        return 0;
    char buf[512];
    char *heap = nullptr;
    const char *url_text = url_to_string_in(r->url, URL_TEXT_USER, buf, sizeof buf, &heap);
    g_filter.log_block(decision, s->url_result, config_policy_name(nullptr),
                       url_text != nullptr ? url_text : "", client_address(s),
                       r->forwarded_for);
    free(heap);
    r->url_blocked = 1;
    if (icap_page_url_blocked(s) != 0) {
        log_msg(3, KSLOG_ERROR, ICAP_MSG_PAGE_FAILED, 0);
        return -1;
    }
    return 1;
}

/* The page for a blocked body, and the mail. 0, or -1 when the page failed. */
int block_page_and_mail(IcapSession *s)
{
    int alerts = has_alerts(s->scan);
    if (!error_response_on_blocked()) {
        if ((alerts ? icap_page_alert(s) : icap_page_blocked(s)) != 0) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_PAGE_FAILED, 0);
            return -1;
        }
        s->request->res_body->complete = 1;
    }
    char *to = config_text_dup(CONFIG_EMAIL_TO);
    if (to != nullptr && to[0] != '\0') {
        if (alerts)
            icap_mail_alert(s, to);
        else
            icap_mail_blocked(s, to);
    }
    free(to);
    return 0;
}

/* The answer list of one message: its head (none when the request carried none) and its
 * body (null-body when it holds nothing); status 200. request: the encapsulated request,
 * else the response. A body sent without its head comes back as a body even when empty:
 * a bare null-body would give the client no message at all, and a client such as
 * c-icap-client then waits for one. */
int answer_entities(IcapRequest *r, int request)
{
    HttpHead *head = request ? r->req_head : r->res_head;
    BodyStore *body = request ? r->req_body : r->res_body;
    icap_entities_clear(r);
    if (head != nullptr &&
        icap_entity_add(r, request ? ICAP_ENTITY_REQ_HDR : ICAP_ENTITY_RES_HDR,
                        head->text_len) == nullptr) {
        log_msg(4, KSLOG_ERROR,
                request ? ICAP_MSG_LIST_REQ_HEAD_FAILED : ICAP_MSG_LIST_RES_HEAD_FAILED, 0);
        return -1;
    }
    uint64_t held = icap_held_bytes(body);
    if (held > 0 || (head == nullptr && body != nullptr)) {
        if (icap_entity_add(r, request ? ICAP_ENTITY_REQ_BODY : ICAP_ENTITY_RES_BODY, held) ==
            nullptr) {
            log_msg(4, KSLOG_ERROR,
                    request ? ICAP_MSG_LIST_REQ_BODY_FAILED : ICAP_MSG_LIST_RES_BODY_FAILED, 0);
            return -1;
        }
    } else if (icap_entity_add(r, ICAP_ENTITY_NULL_BODY, 0) == nullptr) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_LIST_NULL_BODY_FAILED, 0);
        return -1;
    }
    r->status = 200;
    return 0;
}

/* The answer list of a blocked message: the page head and the page, which is complete. */
int blocked_entities(IcapRequest *r)
{
    if (r->res_head == nullptr) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_NO_ENCAP_RESPONSE_HEAD, 0);
        return -1;
    }
    if (r->res_body != nullptr)
        r->res_body->complete = 1;
    return answer_entities(r, 0);
}

/* The answer to a refused encapsulated request (REQMOD or RESPMOD alike): the HTTP error
 * page in place of the message, neither rated nor scanned. 0, or -1 when the page
 * failed. */
int refused_entities(IcapSession *s)
{
    if (icap_page_refused(s) != 0) {
        log_msg(3, KSLOG_ERROR, ICAP_MSG_PAGE_FAILED, 0);
        return -1;
    }
    return blocked_entities(s->request);
}

/* The local host name (at most 31 characters), "unknown" when it cannot be had. */
void local_host(char *buf, size_t size)
{
    char name[64];
    if (gethostname(name, sizeof name) != 0) {
        snprintf(buf, size, "unknown");
        return;
    }
    name[sizeof name - 1] = '\0';
    snprintf(buf, size, "%.31s", name);
}

/* Removes the range headers (Range with its older name Request-Range, If-Range; of a
 * response Accept-Ranges) and adds or merges Via; line is the head's parsed view. */
int adapt_head(HttpHead *head, HttpStartLine *line, int request)
{
    if (head == nullptr || !head->complete || line == nullptr || line->head != head)
        return -1;
    static const char *const request_fields[] = {"Range:", "Request-Range:", "If-Range:",
                                                 nullptr};
    static const char *const response_fields[] = {"Accept-Ranges:", nullptr};
    if (http_head_remove_header_list(head, request ? request_fields : response_fields) > 0)
        log_msg(4, KSLOG_DEBUG, request ? ICAP_MSG_RANGE_REMOVED : ICAP_MSG_ACCEPT_RANGES_REMOVED,
                0);
    if (config_get_number(CONFIG_ADD_VIA_HEADER, nullptr) != 0) {
        char host[40];
        local_host(host, sizeof host);
        const char *old = http_header_get(line, "Via:") == 0 ? line->header_value : nullptr;
        char *via = nullptr;
        int n = old != nullptr && old[0] != '\0'
                    ? asprintf(&via, "Via: %s, ICAP/%s %s\r\n", old, "1.0", host)
                    : asprintf(&via, "Via: ICAP/%s %s\r\n", "1.0", host);
        int ok = n > 0;
        /* Folded old values would break the line: it is one line, always ending CR LF. */
        for (char *p = via; ok && *p != '\0' && p[2] != '\0'; p++)
            if (*p == '\r' || *p == '\n')
                *p = ' ';
        if (ok && old != nullptr)
            ok = http_head_remove_headers(head, "Via:", nullptr) >= 0;
        if (ok)
            ok = http_head_add_header(head, via, strlen(via)) > 0;
        if (ok)
            log_msg(4, KSLOG_DEBUG,
                    old != nullptr
                        ? (request ? ICAP_MSG_VIA_REQ_MODIFIED : ICAP_MSG_VIA_RES_MODIFIED)
                        : (request ? ICAP_MSG_VIA_REQ_ADDED : ICAP_MSG_VIA_RES_ADDED),
                    0);
        else
            log_msg(4, KSLOG_INFO,
                    old != nullptr ? (request ? ICAP_MSG_VIA_MODIFY_REQ_FAILED
                                              : ICAP_MSG_VIA_MODIFY_RES_FAILED)
                                   : (request ? ICAP_MSG_VIA_ADD_REQ_FAILED
                                              : ICAP_MSG_VIA_ADD_RES_FAILED),
                    0);
        free(via);
    }
    return 0;
}

/* The Content-Range value of the encapsulated response, or NULL. */
const char *content_range(IcapRequest *r)
{
    if (r->res_line == nullptr || http_header_get(r->res_line, "Content-Range:") != 0)
        return nullptr;
    return r->res_line->header_value != nullptr ? r->res_line->header_value : "";
}

/* Formats an access-line part; NULL on failure. */
char *part(int msgid, int nargs, const char *a, const char *b, const char *c)
{
    char *out = nullptr;
    if (msg_format(msgid, nargs, &out, 0, KSMRES_STRING, a, KSMRES_STRING, b, KSMRES_STRING,
                   c) != 0)
        return nullptr;
    return out;
}

/* The status line of the encapsulated response for the access line. */
char *status_line_text(const HttpStartLine *line)
{
    return strdup(line->first_line != nullptr ? line->first_line : "");
}

} // namespace

void icap_set_url_filter(const IcapUrlFilter *filter)
{
    g_filter = k_daemon_filter;
    if (filter == nullptr)
        return;
    if (filter->lookup != nullptr) g_filter.lookup = filter->lookup;
    if (filter->decide != nullptr) g_filter.decide = filter->decide;
    if (filter->log_block != nullptr) g_filter.log_block = filter->log_block;
    if (filter->result_free != nullptr) g_filter.result_free = filter->result_free;
    if (filter->matched != nullptr) g_filter.matched = filter->matched;
    if (filter->matched_li != nullptr) g_filter.matched_li = filter->matched_li;
    if (filter->names != nullptr) g_filter.names = filter->names;
    if (filter->rates_urls != nullptr) g_filter.rates_urls = filter->rates_urls;
}

const IcapUrlFilter *icap_url_filter(void)
{
    return &g_filter;
}

HttpStartLine *icap_parse_entity_line(IcapRequest *r, int request)
{
    if (r == nullptr)
        return nullptr;
    HttpHead *head = request ? r->req_head : r->res_head;
    HttpStartLine **slot = request ? &r->req_line : &r->res_line;
    HttpStartLine **kept = request ? &r->kept_req_line : &r->kept_res_line;
    if (head == nullptr)
        return nullptr;
    HttpStartLine *reuse = *slot != nullptr ? *slot : *kept;
    HttpStartLine *line = http_start_line_update(reuse, head);
    if (line == nullptr)
        return nullptr;
    if (*slot == nullptr)
        *kept = nullptr; /* the kept view (if any) is the slot's now */
    *slot = line;
    return line;
}

int icap_parse_request_line(IcapRequest *r)
{
    if (r == nullptr || r->req_head == nullptr)
        return -1;
    if (icap_parse_entity_line(r, 1) == nullptr)
        return -1;
    return icap_check_request_line(r);
}

int icap_check_request_line(IcapRequest *r)
{
    if (r == nullptr || r->req_line == nullptr)
        return -1;
    HttpStartLine *line = r->req_line;
    if (line->method == nullptr || line->method[0] == '\0' || line->uri == nullptr ||
        line->uri[0] == '\0') {
        log_msg(4, KSLOG_INFO, ICAP_MSG_ENCAP_REQUEST_LINE_INVALID, 0);
        return 1;
    }
    const char *forwarded = icap_header_value(line, "X-Forwarded-For:");
    if (forwarded != nullptr &&
        icap_keep_text(&r->forwarded_for_text, &r->forwarded_for, forwarded,
                       strlen(forwarded)) != 0)
        return -1;
    return 0;
}

int icap_parse_request_url(IcapRequest *r)
{
    if (r == nullptr || r->req_line == nullptr)
        return -1;
    url_free(r->url);
    r->url = http_url_parse(r->req_line);
    return r->url != nullptr ? 0 : -1;
}

int icap_parse_response_line(IcapRequest *r)
{
    if (r == nullptr || r->res_head == nullptr)
        return -1;
    if (icap_parse_entity_line(r, 0) == nullptr)
        return -1;
    return icap_check_response_line(r);
}

int icap_check_response_line(IcapRequest *r)
{
    if (r == nullptr || r->res_line == nullptr)
        return -1;
    HttpStartLine *line = r->res_line;
    if (line->version == nullptr || strncasecmp(line->version, "HTTP", 4) != 0 ||
        line->status == 0) {
        log_msg(4, KSLOG_INFO, ICAP_MSG_ENCAP_STATUS_LINE_INVALID, 0);
        return 1;
    }
    return 0;
}

int icap_partial_response(IcapRequest *r)
{
    if (r == nullptr || r->res_line == nullptr)
        return 0;
    return http_response_is_partial(r->res_line);
}

int icap_adapt_request_head(IcapRequest *r)
{
    if (r == nullptr || r->req_line == nullptr)
        return -1;
    return adapt_head(r->req_head, r->req_line, 1);
}

int icap_adapt_response_head(IcapRequest *r)
{
    if (r == nullptr || r->res_line == nullptr)
        return -1;
    return adapt_head(r->res_head, r->res_line, 0);
}

void icap_log_scan_outcome(IcapSession *s, int rc, int alert_id, int blocked_id, int ok_id)
{
    if (rc > 0)
        log_msg(3, KSLOG_DEBUG, alert_id, 0);
    else if (s->scan->blocked)
        log_msg(2, KSLOG_DEBUG, blocked_id, 0);
    else
        log_msg(3, KSLOG_DEBUG, ok_id, 0);
}

/* Sends the statistics records and traps of a verdict on the current request (url_text
 * its URL, or NULL); those of a message passed on report it as served, so they are kept
 * until the answer went out. */
static void record_verdict(IcapSession *s, const ScanVerdict *verdict, const char *url_text)
{
    IcapRequest *r = s->request;
    const char *client = r->forwarded_for != nullptr ? r->forwarded_for : r->client_ip;
    char *categories = s->url_result != nullptr ? g_filter.names(s->url_result) : nullptr;
    const char *policy = config_policy_name(nullptr);
    if (s->scan->blocked)
        verdict_log_action(s->scan, client, url_text, categories, policy, verdict);
    else
        verdict_held_record(&s->record, verdict, client, url_text, categories, policy);
    free(categories);
}

/* Writes an access line, or keeps it when hold is set: the line of a message passed on,
 * which only the send shows delivered. */
static void write_or_hold(IcapSession *s, int hold, const char *const *fields, int sublevel,
                          int level)
{
    if (hold)
        verdict_held_line(&s->record, fields[0], fields[1], fields[2], fields[3], sublevel, level);
    else
        log_strings(fields[0], fields[1], fields[2], fields[3], sublevel, level);
}

/* The watch of a scan: an ICAP client that closed its connection (or a stop) ends the
 * scan at once and frees its service connection. The client is then taken as gone: the
 * failed scan is not answered with an error it would read as the service's. */
static int client_left(void *arg)
{
    IcapSession *s = static_cast<IcapSession *>(arg);
    if (g_stop.load(std::memory_order_relaxed) != 0)
        return -1;
    if (!sock_peer_gone(s->client))
        return 0;
    s->client_gone = 1;
    return -1;
}

int icap_scan_body(IcapSession *s, uint32_t kind)
{
    IcapRequest *r = s->request;
    if (kind != ICAP_ENTITY_REQ_BODY && kind != ICAP_ENTITY_RES_BODY) {
        log_msg(5, KSLOG_ERROR, ICAP_MSG_SCAN_ENTITY_FAILED, 0);
        return -1;
    }
    int request = kind == ICAP_ENTITY_REQ_BODY;
    BodyStore *store = request ? r->req_body : r->res_body;
    const char *what = request ? "encapsulated request body" : "encapsulated response body";
    const char *object = "unknown";
    if (!request && r->req_line != nullptr && r->req_line->uri != nullptr &&
        r->req_line->uri[0] != '\0')
        object = r->req_line->uri;
    /* Room for the URLs of typical requests; a longer one takes a heap text. */
    char url_buf[512];
    char *url_heap = nullptr;
    const char *url_text = url_to_string_in(r->url, URL_TEXT_USER, url_buf, sizeof url_buf,
                                            &url_heap);
    /* Objects are named without a password wherever they are shown. */
    const char *source = url_text != nullptr && !request ? url_text : object;
    int complete = store->complete;
    scan_context_set_watch(s->scan, client_left, s);
    int rc = scan_body_store(store, source, s->scan);
    scan_context_set_watch(s->scan, nullptr, nullptr);
    /* A scan aborted (the daemon stops, the client left) without a finding judged
     * nothing: it fails, so that the body never passes unscanned. */
    if (rc >= 0 && s->scan->result != nullptr &&
        s->scan->result->status == MORVEX_STATUS_ABORTED && s->scan->result->alerts == nullptr)
        rc = -1;
    verdict_log_scan_result(rc, complete, what, source, url_text);
    if (rc >= 0) {
        ScanVerdict verdict = {};
        verdict_from_scan_flags(s->scan->result, &verdict, complete, rc);
        s->scan->blocked = verdict_is_blocked(&verdict);
        if (s->scan->blocked) {
            verdict_log(&verdict, what, source);
            if (complete) {
                char *name = nullptr;
                if (quarantine_store(store, source, &name) == 0) {
                    free(s->scan->quarantine_file);
                    s->scan->quarantine_file = name;
                }
            }
        }
        record_verdict(s, &verdict, url_text);
    }
    free(url_heap);
    return rc;
}

int icap_reqmod(IcapSession *s)
{
    IcapRequest *r = s->request;
    if (r->refused_text != nullptr)
        return refused_entities(s);
    int blocked = url_decision(s);
    if (blocked < 0)
        return -1;
    int scanned = 0;
    if (!blocked && icap_held_bytes(r->req_body) > 0) {
        log_msg(4, KSLOG_DEBUG, ICAP_MSG_SCANNING_REQ_BODY, 0);
        int rc = icap_scan_body(s, ICAP_ENTITY_REQ_BODY);
        if (rc < 0) {
            log_msg(3, KSLOG_ERROR, ICAP_MSG_SCAN_REQ_BODY_FAILED, 0);
            scan_result_clear(s->scan);
            return -1;
        }
        scanned = 1;
        icap_log_scan_outcome(s, rc, ICAP_MSG_REQ_BODY_ALERT, ICAP_MSG_REQ_BODY_BLOCKED,
                              ICAP_MSG_REQ_BODY_OK);
        if (s->scan->blocked) {
            blocked = 1;
            if (block_page_and_mail(s) != 0)
                return -1;
            icap_access_log(s, ICAP_ACCESS_SCAN);
            scan_result_clear(s->scan);
            if (error_response_on_blocked()) {
                icap_entities_clear(r);
                r->status = 403;
                return 0;
            }
        } else {
            icap_access_log(s, ICAP_ACCESS_SCAN);
            scan_result_clear(s->scan);
        }
    }
    if (!scanned)
        icap_access_log(s, ICAP_ACCESS_PLAIN);
    if (blocked)
        return blocked_entities(r);
    /* The encapsulated head is optional (RFC 3507 4.4.1): a body alone comes back alone. */
    log_msg(5, KSLOG_DEBUG, ICAP_MSG_PROCESSING_REQ_HEAD, 0);
    if (r->req_head != nullptr && icap_adapt_request_head(r) != 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_ADAPT_REQUEST_FAILED, 0);
        return -1;
    }
    return answer_entities(r, 1);
}

int icap_respmod(IcapSession *s)
{
    IcapRequest *r = s->request;
    if (r->refused_text != nullptr)
        return refused_entities(s);
    int url_blocked = url_decision(s);
    if (url_blocked < 0)
        return -1;
    int scan_blocked = 0;
    int partial = !url_blocked && icap_partial_response(r);
    if (url_blocked) {
        r->res_body->complete = 1;
    } else if (partial) {
        /* A part of an object passes no scan as the whole: the page instead (the
         * access line first, while the head still names the range). */
        icap_access_log(s, ICAP_ACCESS_PARTIAL);
        if (icap_page_partial(s) != 0) {
            log_msg(4, KSLOG_ERROR, ICAP_MSG_PAGE_FAILED, 0);
            return -1;
        }
    } else if (!r->complete) {
        /* Trickling starts the answer before the body has ended. */
    } else if (icap_held_bytes(r->res_body) == 0) {
        icap_access_log(s, ICAP_ACCESS_PLAIN);
    } else {
        if (!s->scan->blocked) {
            log_msg(4, KSLOG_DEBUG, ICAP_MSG_SCANNING_RES_BODY, 0);
            if (s->keepalive_interval != 0)
                scan_context_set_progress(s->scan, icap_scan_progress, s);
            int rc = icap_scan_body(s, ICAP_ENTITY_RES_BODY);
            scan_context_clear_progress(s->scan);
            if (rc < 0) {
                log_msg(3, KSLOG_ERROR, ICAP_MSG_SCAN_RES_BODY_FAILED, 0);
                scan_result_clear(s->scan);
                return -1;
            }
            icap_log_scan_outcome(s, rc, ICAP_MSG_RES_BODY_ALERT, ICAP_MSG_RES_BODY_BLOCKED,
                                  ICAP_MSG_RES_BODY_OK);
        }
        if (!s->scan->blocked) {
            icap_access_log(s, ICAP_ACCESS_SCAN);
            scan_result_clear(s->scan);
        } else {
            scan_blocked = 1;
            if (block_page_and_mail(s) != 0)
                return -1;
            if (s->trickled > 0 || s->head_sent) {
                log_msg(2, KSLOG_WARNING, ICAP_MSG_ALREADY_TRICKLED, 1, KSMRES_ULONG,
                        static_cast<unsigned long>(s->trickled));
                sock_reset(s->client, 0);
            }
            icap_access_log(s, ICAP_ACCESS_SCAN);
            scan_result_clear(s->scan);
        }
    }
    if (s->head_sent)
        return 0;
    if (scan_blocked && error_response_on_blocked()) {
        icap_entities_clear(r);
        r->status = 403;
        return 0;
    }
    if (url_blocked || scan_blocked || partial)
        return blocked_entities(r);
    log_msg(5, KSLOG_DEBUG, ICAP_MSG_PROCESSING_RES_HEAD, 0);
    if (r->res_head != nullptr && icap_adapt_response_head(r) != 0) {
        log_msg(4, KSLOG_ERROR, ICAP_MSG_ADAPT_RESPONSE_FAILED, 0);
        return -1;
    }
    return answer_entities(r, 0);
}

char *icap_log_encapsulated_request(IcapSession *s, IcapRequest *r)
{
    if (r->req_line == nullptr)
        return nullptr;
    char *text = nullptr;
    if (r->url != nullptr) {
        char *url_text = url_to_string(r->url, URL_TEXT_USER);
        if (url_text == nullptr)
            return nullptr;
        if (asprintf(&text, "%s %s %s", r->req_line->method, url_text,
                     r->req_line->version != nullptr ? r->req_line->version : "") < 0)
            text = nullptr;
        free(url_text);
    } else {
        text = url_strip_password(r->req_line->first_line, 0);
    }
    if (text == nullptr)
        return nullptr;
    char *out;
    if (r->client_ip != nullptr && r->forwarded_for != nullptr)
        out = part(ICAP_MSG_ACCESS_ENCAP_BOTH, 3, r->client_ip, r->forwarded_for, text);
    else if (r->client_ip != nullptr || r->forwarded_for != nullptr)
        out = part(ICAP_MSG_ACCESS_ENCAP_ONE, 2,
                   r->forwarded_for != nullptr ? r->forwarded_for : r->client_ip, text, "");
    else
        out = part(ICAP_MSG_ACCESS_ENCAP, 1, text, "", "");
    (void)s;
    free(text);
    return out;
}

int icap_access_log(IcapSession *s, int with_scan)
{
    IcapRequest *r = s->request;
    /* No text is built for a log that keeps no line of this access. */
    int alert = with_scan == ICAP_ACCESS_PARTIAL;
    if (with_scan != ICAP_ACCESS_PLAIN && with_scan != ICAP_ACCESS_PARTIAL)
        alert = s->scan->blocked ||
                (s->scan->result != nullptr && s->scan->result->alerts != nullptr);
    if (log_enabled(with_scan == ICAP_ACCESS_PLAIN ? 3 : 2, alert ? KSLOG_ALERT : KSLOG_INFO) == 0)
        return 0;
    const char *client = client_address(s);
    const char *icap_line =
        r->icap_line != nullptr && r->icap_line->first_line != nullptr ? r->icap_line->first_line : "";
    char *p1 = part(ICAP_MSG_ACCESS_REQUEST, 2, client, icap_line, "");
    char *p2 = icap_log_encapsulated_request(s, r);
    char *p3 = nullptr;
    int ok = p1 != nullptr && (r->req_line == nullptr || p2 != nullptr);
    if (ok && r->res_line != nullptr) {
        char *status = status_line_text(r->res_line);
        p3 = status == nullptr ? nullptr
             : r->server_ip != nullptr
                 ? part(ICAP_MSG_ACCESS_RESPONSE_FROM, 2, r->server_ip, status, "")
                 : part(ICAP_MSG_ACCESS_RESPONSE, 1, status, "", "");
        free(status);
        ok = p3 != nullptr;
    }
    /* The parts present, in order. */
    const char *parts[4] = {nullptr, nullptr, nullptr, nullptr};
    int n = 0;
    parts[n++] = p1;
    if (p2 != nullptr)
        parts[n++] = p2;
    if (p3 != nullptr)
        parts[n++] = p3;
    int rc = 0;
    if (!ok) {
        rc = -1;
    } else if (with_scan == ICAP_ACCESS_PLAIN) {
        const char *all[4] = {parts[0], parts[1], parts[2], nullptr};
        write_or_hold(s, !r->url_blocked, all, 3, KSLOG_INFO);
    } else if (with_scan == ICAP_ACCESS_PARTIAL) {
        const char *range = content_range(r);
        char *tail = part(ICAP_MSG_PARTIAL_BLOCKED, 1, range != nullptr ? range : "none", "", "");
        if (tail == nullptr) {
            rc = -1;
        } else {
            const char *all[4] = {parts[0], parts[1], parts[2], parts[3]};
            all[n] = tail;
            log_strings(all[0], all[1], all[2], all[3], 2, KSLOG_ALERT);
            free(tail);
        }
    } else {
        const ScanResult *result = s->scan->result;
        const char *blocked_tail = nullptr;
        char *blocked_text = nullptr;
        if (s->scan->blocked) {
            blocked_text = part(ICAP_MSG_FILE_BLOCKED, 0, "", "", "");
            blocked_tail = blocked_text;
        }
        const ksutil_strlist *alerts = result != nullptr ? result->alerts : nullptr;
        int level = alerts != nullptr || s->scan->blocked ? KSLOG_ALERT : KSLOG_INFO;
        do {
            char *scan_part = nullptr;
            if (alerts != nullptr) {
                scan_part = part(ICAP_MSG_SCAN_RESULT, 1, alerts->text, "", "");
                alerts = alerts->next;
            } else {
                int id = log_scan_result_msgid(access_log_scan_flags(result));
                scan_part = part(id, 0, "", "", "");
            }
            char *p4 = nullptr;
            if (scan_part != nullptr && blocked_tail != nullptr) {
                if (asprintf(&p4, "%s ; %s", scan_part, blocked_tail) < 0)
                    p4 = nullptr;
                free(scan_part);
            } else {
                p4 = scan_part;
            }
            if (p4 == nullptr) {
                rc = -1;
                break;
            }
            const char *all[4] = {parts[0], parts[1], parts[2], parts[3]};
            all[n] = p4;
            write_or_hold(s, !s->scan->blocked, all, 2, level);
            free(p4);
        } while (alerts != nullptr);
        free(blocked_text);
    }
    if (rc != 0)
        log_msg(5, KSLOG_ERROR, ICAP_MSG_ACCESS_FAILED, 2, KSMRES_STRING, client, KSMRES_STRING,
                icap_line);
    free(p1);
    free(p2);
    free(p3);
    return rc;
}
