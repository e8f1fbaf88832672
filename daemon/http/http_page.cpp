/* Pages the HTTP proxy generates itself: response heads, and the error, block, alert and category-block pages from their templates. */
#include "daemon/http/http_page.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "daemon/core/body_store.h"
#include "daemon/core/http_message.h"
#include "daemon/core/log.h"
#include "daemon/core/url.h"
#include "daemon/core/util.h"
#include "daemon/http/http_messages.h"
#include "daemon/core/product.h"
#include "daemon/pages/template.h"
#include "daemon/http/template_http.h"

namespace {

/* Day and month names of HTTP dates, independent of the process locale. */
const char *const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* One kind of generated page. */
struct PageKind {
    // Picks both the text, through tpl_get, and the expansion mode, through tpl_mode, so the two
    // always belong to the same template.
    int template_id;
    // Shared by each page of this kind: send_page fills in a copy, never this table itself.
    const TemplateVar *table;
    TemplateProvider provider;
    const char *fallback; /* sent when the expansion fails */
    int msg_head;
    // Logged for a failed expansion and also when the table copy cannot be made.
    int msg_expand;
    int msg_body;
    int msg_template;
};

const PageKind k_error_page = {
    TPL_ERROR_PAGE,        tpl_vars_error,        tpl_http_var,        "ERROR",
    PAGE_MSG_ERROR_HEAD,   PAGE_MSG_ERROR_EXPAND, PAGE_MSG_ERROR_BODY, PAGE_MSG_ERROR_TEMPLATE};
const PageKind k_block_page = {
    TPL_BLOCKED_PAGE,      tpl_vars_blocked,        tpl_common_only_var,   "",
    PAGE_MSG_BLOCKED_HEAD, PAGE_MSG_BLOCKED_EXPAND, PAGE_MSG_BLOCKED_BODY, PAGE_MSG_BLOCKED_TEMPLATE};
const PageKind k_alert_page = {
    TPL_ALERT_PAGE,        tpl_vars_alert,        tpl_mail_var,        "Quellor Alert!",
    PAGE_MSG_ALERT_HEAD,   PAGE_MSG_ALERT_EXPAND, PAGE_MSG_ALERT_BODY, PAGE_MSG_ALERT_TEMPLATE};
/* The category page shares the messages of the block page. */
const PageKind k_category_page = {
    TPL_CATEGORY_PAGE,     tpl_vars_category,       tpl_common_only_var,   "",
    PAGE_MSG_BLOCKED_HEAD, PAGE_MSG_BLOCKED_EXPAND, PAGE_MSG_BLOCKED_BODY, PAGE_MSG_BLOCKED_TEMPLATE};

/* A fixed text of a page's table. */
struct Fixed {
    int id;
    // Borrowed: it has to stay valid until send_page returns. NULL is passed on to the table as it
    // is.
    const char *text;
};

void log_page(int msgid)
{
    log_msg(4, KSLOG_ERROR, msgid, 0);
}

/* Adds the header lines every generated page carries. 0, or -1. */
int add_page_headers(HttpHead *head)
{
    // Both lines go in with one call; sizeof less 1 leaves out the terminating zero.
    static const char lines[] = "Content-Type: text/html\r\nProxy-Connection: close\r\n";
    return http_head_add_header(head, lines, sizeof lines - 1) < 0 ? -1 : 0;
}

/* Builds a page of kind with status code into the session's response: head, template,
 * expansion with the fixed texts (count of them) and the session's facts, body. 0, or
 * -1 (logged). */
int send_page(HttpSession *session, const PageKind &kind, int code, const Fixed *fixed,
              int count)
{
    // The block, alert and category pages rely on this check, as they pass their session on
    // untested.
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    // Works on a private copy, so that one request's texts cannot show up in another's page. From
    // here on every way out has to free it.
    TemplateVar *table = tpl_table_copy(kind.table);
    if (table == nullptr) {
        log_page(kind.msg_expand);
        return -1;
    }
    for (int i = 0; i < count; i++)
        tpl_table_set(table, fixed[i].id, fixed[i].text);

    HttpHead *head = session->exchange->response_head;
    // The order matters: http_response_head_new replaces the whole head, so content lines added
    // before it would be lost.
    if (http_response_head_new(session, code) != 0 || add_page_headers(head) != 0) {
        log_page(kind.msg_head);
        free(table);
        return -1;
    }
    // A failure from here on returns with the new head already in place but the body not yet
    // replaced.
    char *tpl = tpl_get(kind.template_id);
    if (tpl == nullptr) {
        log_page(kind.msg_template);
        free(table);
        return -1;
    }
    TemplateFacts facts = {};
    tpl_http_facts(session, &facts); /* what could not be copied shows as "N/A" */
    char *page = tpl_expand(tpl, table, kind.provider, &facts, tpl_mode(kind.template_id));
    // Facts, template and table are needed only during the expansion; the page is a heap text of
    // its own, freed at the end.
    tpl_facts_clear(&facts);
    free(tpl);
    free(table);
    if (page == nullptr)
        log_page(kind.msg_expand);
    // A failed expansion is logged but is no failure of the page: the fallback goes out and the
    // result is still 0 if the body takes it.
    const char *text = page != nullptr ? page : kind.fallback;
    BodyStore *body = session->exchange->response_body;
    int rc = 0;
    if (body_store_set(body, text, strlen(text), 0) < 0) {
        log_page(kind.msg_body);
        rc = -1;
    } else {
        // Marked only once the text is stored, so a failed write does not pass for a finished
        // body.
        body->complete = 1;
    }
    // Must come after the body is set, because text may point into page. With the fallback page is
    // NULL and this does nothing.
    free(page);
    return rc;
}

// Any value other than 0 counts as the response.
const char *direction_of(int object)
{
    return object == 0 ? "request" : "response";
}

} // namespace

const char *http_page_server_value(void)
{
    // Built on the first call and kept for the life of the process, so callers may hold the
    // pointer and must not free it. C++ makes this initialisation run once even with several
    // threads.
    static const std::string value = [] {
        std::string name = PRODUCT_NAME;
        // Blanks would split the name into several products in a Server value.
        for (char &c : name)
            if (c == ' ' || c == '\t')
                c = '-';
        // Numbers that the version text lacks stay 0: "3.2" gives "3.2.0".
        int v[3] = {0, 0, 0};
        sscanf(PRODUCT_VERSION, "%i.%i.%i", &v[0], &v[1], &v[2]);
        return name + "/" + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
               std::to_string(v[2]);
    }();
    return value.c_str();
}

char *http_page_request_target(const HttpSession *session)
{
    const HttpStartLine *line = session->exchange != nullptr ? session->exchange->request_line
                                                             : nullptr;
    if (line == nullptr || line->uri == nullptr)
        return nullptr;
    // The target of CONNECT is a bare host:port rather than a URL, so the password stripping has
    // to be told which form it gets.
    int authority = line->method != nullptr && strcasecmp(line->method, "CONNECT") == 0;
    return url_strip_password(line->uri, authority);
}

int http_response_head_new(HttpSession *session, int code)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    HttpHead *head = session->exchange->response_head;
    if (head->sent > 0)
        return 0;
    if (code == 0)
        code = session->status != 0 ? session->status : 500;
    const char *reason = http_reason_phrase(code);
    char line[128];
    // The empty line already ends the head here; the header lines that follow are added to this
    // finished form.
    int n = snprintf(line, sizeof line, "HTTP/1.0 %i %s\r\n\r\n", code,
                     reason != nullptr ? reason : "");
    if (http_head_set(head, line, (size_t)n) < 0) {
        HLOG(4, KSLOG_ERROR, PAGE_HEAD_FAILED, 0);
        return -1;
    }
    time_t now = time(nullptr);
    struct tm tm;
    // HTTP dates are in GMT, and the _r form keeps the result in a local struct instead of a
    // buffer shared between threads.
    gmtime_r(&now, &tm);
    char lines[160];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as "Jan 2024".
    n = snprintf(lines, sizeof lines,
                 "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\nServer: %s\r\n",
                 DAYS[tm.tm_wday % 7], tm.tm_mday, MONTHS[tm.tm_mon % 12], tm.tm_year + 1900,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, http_page_server_value());
    if (http_head_add_header(head, lines, (size_t)n) < 0) {
        HLOG(4, KSLOG_ERROR, PAGE_HEAD_FAILED, 0);
        return -1;
    }
    // Reached only when the status line and both header lines are in.
    head->complete = 1;
    return 0;
}


int http_send_error_page(HttpSession *session)
{
    if (session == nullptr || session->exchange == nullptr)
        return -1;
    // Stored in the session, not just used for this page, so whatever reads the status later sees
    // 500 as well.
    if (session->status == 0)
        session->status = 500;
    const Fixed fixed[] = {
        {TPL_VAR_ERROR_DESC, session->status_text != nullptr ? session->status_text : ""}};
    return send_page(session, k_error_page, session->status, fixed, 1);
}

// The 403 goes only into the head; the session's status is left as it was. This holds for the
// alert and category pages too.
int http_send_block_page(HttpSession *session, const char *reason, int object)
{
    const Fixed fixed[] = {{TPL_VAR_DATA_DIRECTION, direction_of(object)},
                           {TPL_VAR_BLOCKED_REASON, reason}};
    return send_page(session, k_block_page, 403, fixed, 2);
}

int http_send_alert_page(HttpSession *session, int object)
{
    // Only the direction is fixed here. The alert texts come through the kind's provider from the
    // session's scan result, so call this before that result is cleared.
    const Fixed fixed[] = {{TPL_VAR_DATA_DIRECTION, direction_of(object)}};
    return send_page(session, k_alert_page, 403, fixed, 1);
}

int http_send_category_block_page(HttpSession *session, const char *matched,
                                  const char *matched_li)
{
    // Both forms are handed over unchanged; any escaping done during expansion depends on the
    // table's entry, not on this function.
    const Fixed fixed[] = {{TPL_VAR_MATCHED_CATEGORIES, matched},
                           {TPL_VAR_MATCHED_CATEGORIES_LI, matched_li}};
    return send_page(session, k_category_page, 403, fixed, 2);
}
