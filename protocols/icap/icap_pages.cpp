/* ICAP block pages, mails and template variables: the blocked, alert and URL-block pages carried as an encapsulated 403 response, the error page of a refused request as a 400 one, and the blocked and alert mails. */
#include "protocols/icap/icap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/core/log.h"
#include "daemon/notify/notify.h"
#include "daemon/pages/template.h"
#include "daemon/verdict/verdict.h"
#include "protocols/icap/icap_messages.h"
#include "scanner/scanner_setup.h"

namespace {

#define ICAP_ROW(id) {id, nullptr, nullptr, 0}

/* Rows by id; names are filled from the common numbering when a table is copied. Every
 * table has COPYRIGHT: the built-in mails end with it. */
const int k_common_ids[] = {0, 1, 2, 3, TPL_VAR_COPYRIGHT, 6, 7, 8, 9, 10, 11, 12, 13, 14};

/* Which rows each table holds besides the common ones (-1 ends a list). */
const int k_blocked_ids[] = {15, 16, 17, 18, 19, TPL_VAR_BLOCKED_REASON, -1};
const int k_alert_ids[] = {15, 16, 17, 18, 19, TPL_VAR_ALERT, TPL_VAR_ALERT_NAME,
                           TPL_VAR_ALERT_TYPE, TPL_VAR_ALERT_DESC, -1};
const int k_url_ids[] = {18, TPL_VAR_MATCHED_CATEGORIES, TPL_VAR_MATCHED_CATEGORIES_LI, -1};

/* A new variable table of the common rows and extra (free with free()). */
TemplateVar *make_table(const int *extra)
{
    size_t n = sizeof k_common_ids / sizeof k_common_ids[0];
    size_t m = 0;
    while (extra[m] >= 0)
        m++;
    TemplateVar *t = static_cast<TemplateVar *>(calloc(n + m + 1, sizeof *t));
    if (t == nullptr)
        return nullptr;
    size_t i = 0;
    for (size_t k = 0; k < n; k++, i++) {
        t[i].id = k_common_ids[k];
        t[i].name = tpl_var_name(k_common_ids[k]);
    }
    for (size_t k = 0; k < m; k++, i++) {
        t[i].id = extra[k];
        t[i].name = tpl_var_name(extra[k]);
        t[i].markup = extra[k] == TPL_VAR_MATCHED_CATEGORIES_LI;
    }
    return t;
}

/* What the providers show of the transaction. */
int fill_facts(IcapSession *s, TemplateFacts *f)
{
    memset(f, 0, sizeof *f);
    f->response_status = -1;
    IcapRequest *r = s->request;
    f->versions_ok = 1;
    MorvexVersionInfo v = {};
    if (scanner_get_versions(&v) == 0) {
        memcpy(f->engine, v.engine, sizeof f->engine);
        memcpy(f->signatures, v.signatures, sizeof f->signatures);
    }
    if (r->url != nullptr)
        f->requested_url = url_to_string(r->url, URL_TEXT_USER);
    else if (r->req_line != nullptr && r->req_line->uri != nullptr && r->req_line->uri[0] != '\0')
        f->requested_url = url_strip_password(r->req_line->uri, 0);
    if (r->url != nullptr && r->url->file_name != nullptr)
        f->requested_file = strdup(r->url->file_name);
    if (r->req_line != nullptr && r->req_line->method != nullptr)
        f->method = strdup(r->req_line->method);
    if (r->res_line != nullptr && r->res_line->status > 0 && r->res_line->status < 1000)
        f->response_status = r->res_line->status;
    if (r->client_ip != nullptr)
        f->client_ip = strdup(r->client_ip);
    if (r->forwarded_for != nullptr)
        f->forwarded_for = strdup(r->forwarded_for);
    if (r->server_ip != nullptr)
        f->server_ip = strdup(r->server_ip);
    /* DETERMINED_SERVER_ADDRESS: the URL's host, else X-Server-IP. */
    f->via_parent = 1;
    const char *host = r->url != nullptr && r->url->host != nullptr ? r->url->host : r->server_ip;
    if (host != nullptr)
        f->requested_host = strdup(host);
    if (s->scan->quarantine_file != nullptr)
        f->quarantine_file = strdup(s->scan->quarantine_file);
    if (s->scan->result != nullptr && s->scan->result->alerts != nullptr)
        f->alert = verdict_alert_shown(s->scan->result->alerts->text,
                                       f->requested_url != nullptr ? f->requested_url : "unknown");
    return 0;
}

const char *direction(const IcapRequest *r)
{
    if (r->req_body != nullptr)
        return "request";
    if (r->res_body != nullptr)
        return "response";
    return nullptr;
}

/* Expands template id with table, provider and the transaction's facts, the HTTP status
 * of a refused request among them when status is not 0; NULL when it cannot be had or
 * expanded (the messages say which). */
char *expand(IcapSession *s, int template_id, TemplateVar *table, TemplateProvider provider,
             int msg_get, int msg_parse, int *got_template, int status = 0,
             const char *status_text = nullptr)
{
    *got_template = 0;
    char *tpl = tpl_get(template_id);
    if (tpl == nullptr) {
        log_msg(4, KSLOG_ERROR, msg_get, 0);
        return nullptr;
    }
    *got_template = 1;
    const char *dir = direction(s->request);
    if (dir != nullptr)
        tpl_table_set(table, TPL_VAR_DATA_DIRECTION, dir);
    TemplateFacts facts;
    fill_facts(s, &facts);
    if (status != 0) {
        facts.status = status;
        facts.status_text = strdup(status_text != nullptr ? status_text : "");
    }
    char *text = tpl_expand(tpl, table, provider, &facts, tpl_mode(template_id));
    tpl_facts_clear(&facts);
    free(tpl);
    if (text == nullptr)
        log_msg(4, KSLOG_ERROR, msg_parse, 0);
    return text;
}

/* Puts the page head (status line and Content-Type, page_head) and page into the
 * request's encapsulated response. */
int put_page(IcapSession *s, const char *page_head, const char *page, int alert)
{
    IcapRequest *r = s->request;
    if (r->res_head == nullptr) {
        r->res_head = http_head_new(HTTP_HEAD_RESPONSE);
        if (r->res_head == nullptr) {
            log_msg(5, KSLOG_ERROR, ICAP_MSG_PAGE_HEAD_OBJECT_FAILED, 0);
            return -1;
        }
    }
    const size_t len = strlen(page);
    char head[128];
    const int n = snprintf(head, sizeof head, "%sContent-Length: %zu\r\n\r\n", page_head, len);
    const size_t head_len = n > 0 ? static_cast<size_t>(n) : 0;
    if (head_len == 0 || head_len >= sizeof head ||
        http_head_set(r->res_head, head, head_len) != static_cast<long>(head_len)) {
        log_msg(4, KSLOG_ERROR,
                alert ? ICAP_MSG_ALERT_HEAD_WRITE_FAILED : ICAP_MSG_BLOCKED_HEAD_WRITE_FAILED, 0);
        return -1;
    }
    r->res_head->complete = 1;
    if (r->res_body == nullptr) {
        r->res_body = body_store_new(BODY_STORE_RESPONSE);
        if (r->res_body == nullptr) {
            log_msg(5, KSLOG_ERROR, ICAP_MSG_PAGE_BODY_OBJECT_FAILED, 0);
            return -1;
        }
    }
    /* The page replaces the held body, its leading head copy included. */
    body_store_reset(r->res_body);
    r->res_body->start_offset = 0;
    r->res_body->read_offset = 0;
    if (len > 0 && body_store_set(r->res_body, page, len, 0) < 0) {
        log_msg(4, KSLOG_ERROR,
                alert ? ICAP_MSG_ALERT_BODY_WRITE_FAILED : ICAP_MSG_BLOCKED_BODY_WRITE_FAILED, 0);
        return -1;
    }
    return 0;
}

int make_page(IcapSession *s, int template_id, const int *extra, TemplateProvider provider,
              const char *reason, int alert)
{
    TemplateVar *table = make_table(extra);
    if (table == nullptr)
        return -1;
    if (reason != nullptr)
        tpl_table_set(table, TPL_VAR_BLOCKED_REASON, reason);
    char *matched = nullptr;
    char *matched_li = nullptr;
    if (template_id == TPL_CATEGORY_PAGE && s->url_result != nullptr) {
        const IcapUrlFilter *f = icap_url_filter();
        matched = f->matched(s->url_result);
        matched_li = f->matched_li(s->url_result);
        tpl_table_set(table, TPL_VAR_MATCHED_CATEGORIES, matched);
        tpl_table_set(table, TPL_VAR_MATCHED_CATEGORIES_LI, matched_li);
    }
    int got = 0;
    char *text = expand(s, template_id, table, provider,
                        alert ? ICAP_MSG_TPL_ALERT_GET : ICAP_MSG_TPL_BLOCKED_GET,
                        alert ? ICAP_MSG_TPL_ALERT_PARSE : ICAP_MSG_TPL_BLOCKED_PARSE, &got);
    free(table);
    free(matched);
    free(matched_li);
    if (!got)
        return -1;
    int rc = put_page(s, ICAP_PAGE_HEAD, text != nullptr ? text : (alert ? "Quellor Alert!" : ""),
                      alert);
    free(text);
    return rc;
}

int send_mail(IcapSession *s, int template_id, const int *extra, TemplateProvider provider,
              const char *reason, int kind, const char *recipients)
{
    int alert = template_id == TPL_ALERT_MAIL;
    TemplateVar *table = make_table(extra);
    if (table == nullptr)
        return -1;
    if (reason != nullptr)
        tpl_table_set(table, TPL_VAR_BLOCKED_REASON, reason);
    int got = 0;
    char *text = expand(s, template_id, table, provider,
                        alert ? ICAP_MSG_MAIL_ALERT_GET : ICAP_MSG_MAIL_BLOCKED_GET,
                        alert ? ICAP_MSG_MAIL_ALERT_PARSE : ICAP_MSG_MAIL_BLOCKED_PARSE, &got);
    free(table);
    if (text == nullptr)
        return -1;
    int rc = notify_send(text, kind, recipients);
    free(text);
    if (rc < 0) {
        log_msg(4, KSLOG_ERROR, alert ? ICAP_MSG_MAIL_ALERT_SEND : ICAP_MSG_MAIL_BLOCKED_SEND, 1,
                KSMRES_STRING, recipients != nullptr ? recipients : "");
        return -1;
    }
    return 0;
}

} // namespace

int icap_page_blocked(IcapSession *s)
{
    return make_page(s, TPL_BLOCKED_PAGE, k_blocked_ids, tpl_common_only_var,
                     verdict_reason_text(s->scan->result), 0);
}

int icap_page_alert(IcapSession *s)
{
    return make_page(s, TPL_ALERT_PAGE, k_alert_ids, tpl_mail_var, nullptr, 1);
}

int icap_page_partial(IcapSession *s)
{
    int rc = make_page(s, TPL_BLOCKED_PAGE, k_blocked_ids, tpl_common_only_var,
                       VERDICT_REASON_PARTIAL_CONTENT, 0);
    if (rc == 0)
        s->request->res_body->complete = 1;
    return rc;
}

int icap_page_url_blocked(IcapSession *s)
{
    int rc = make_page(s, TPL_CATEGORY_PAGE, k_url_ids, tpl_common_only_var, nullptr, 0);
    if (rc == 0)
        s->request->res_body->complete = 1;
    return rc;
}

int icap_page_refused(IcapSession *s)
{
    /* The HTTP proxy's error page: its template, variables and provider. */
    TemplateVar *table = tpl_table_copy(tpl_vars_error);
    if (table == nullptr)
        return -1;
    int got = 0;
    char *text = expand(s, TPL_ERROR_PAGE, table, tpl_http_var, ICAP_MSG_TPL_BLOCKED_GET,
                        ICAP_MSG_TPL_BLOCKED_PARSE, &got, 400, s->request->refused_text);
    free(table);
    if (!got)
        return -1;
    int rc = put_page(s, ICAP_ERROR_PAGE_HEAD, text != nullptr ? text : "ERROR", 0);
    free(text);
    if (rc == 0)
        s->request->res_body->complete = 1;
    return rc;
}

int icap_mail_blocked(IcapSession *s, const char *recipients)
{
    return send_mail(s, TPL_BLOCKED_MAIL, k_blocked_ids, tpl_common_only_var,
                     verdict_reason_text(s->scan->result), NOTICE_BLOCKED, recipients);
}

int icap_mail_alert(IcapSession *s, const char *recipients)
{
    return send_mail(s, TPL_ALERT_MAIL, k_alert_ids, tpl_mail_var, nullptr, NOTICE_ALERT,
                     recipients);
}
