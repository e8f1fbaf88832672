/* Alert and blocked notification mails of the HTTP proxy, from their templates, sent through the notification module. */
#include "daemon/http/http_mail.h"

#include <stdlib.h>

#include "daemon/core/log.h"
#include "daemon/notify/notify.h"
#include "daemon/pages/template.h"
#include "daemon/http/template_http.h"
#include "support/ksmres.h"

namespace {

/* One kind of mail. */
struct MailKind {
    // Picks both the text that tpl_get loads and the mode that tpl_mode gives the expansion, so
    // the two always belong to the same template.
    int template_id;
    const TemplateVar *table;
    TemplateProvider provider;
    int notice_kind;
    // One message number per stage that can fail, so the log shows which kind of mail stopped and
    // where.
    int msg_template;
    int msg_expand;
    int msg_send;
};

const MailKind k_alert_mail = {TPL_ALERT_MAIL,          tpl_vars_alert,        tpl_mail_var,
                               NOTICE_ALERT,            MAIL_MSG_ALERT_TEMPLATE,
                               MAIL_MSG_ALERT_EXPAND,   MAIL_MSG_ALERT_SEND};
const MailKind k_blocked_mail = {TPL_BLOCKED_MAIL,        tpl_vars_blocked,
                                 tpl_common_only_var,     NOTICE_BLOCKED,
                                 MAIL_MSG_BLOCKED_TEMPLATE, MAIL_MSG_BLOCKED_EXPAND,
                                 MAIL_MSG_BLOCKED_SEND};

// Runs load, expand and send in turn; the first failure is logged and gives -1, though a NULL
// session returns -1 with no log entry.
int send_mail(HttpSession *session, const MailKind &kind, int object, const char *reason,
              const char *recipients)
{
    if (session == nullptr)
        return -1;
    char *tpl = tpl_get(kind.template_id);
    if (tpl == nullptr) {
        log_msg(3, KSLOG_ERROR, kind.msg_template, 0);
        return -1;
    }
    // The kind's table is const and serves every mail, so this mail's values go into a copy. If
    // the copy fails, text stays NULL and the expansion message is logged.
    TemplateVar *table = tpl_table_copy(kind.table);
    char *text = nullptr;
    if (table != nullptr) {
        tpl_table_set(table, TPL_VAR_DATA_DIRECTION, object == 0 ? "request" : "response");
        if (reason != nullptr)
            tpl_table_set(table, TPL_VAR_BLOCKED_REASON, reason);
        // Zeroed before filling, and cleared only after tpl_expand has read them.
        TemplateFacts facts = {};
        tpl_http_facts(session, &facts);
        text = tpl_expand(tpl, table, kind.provider, &facts, tpl_mode(kind.template_id));
        tpl_facts_clear(&facts);
    }
    // Released ahead of the check so that success and failure both free them; free accepts a NULL
    // table.
    free(table);
    free(tpl);
    if (text == nullptr) {
        log_msg(3, KSLOG_ERROR, kind.msg_expand, 0);
        return -1;
    }
    // The result is kept so that text is freed on either outcome.
    int rc = notify_send(text, kind.notice_kind, recipients);
    free(text);
    if (rc < 0) {
        log_msg(3, KSLOG_ERROR, kind.msg_send, 1, KSMRES_STRING,
                recipients != nullptr ? recipients : "");
        return -1;
    }
    return 0;
}

} // namespace

int mail_send_alert(HttpSession *session, int object, const char *recipients)
{
    // With no reason, the copied table's TPL_VAR_BLOCKED_REASON entry stays as it was.
    return send_mail(session, k_alert_mail, object, nullptr, recipients);
}

int mail_send_blocked(HttpSession *session, int object, const char *reason,
                      const char *recipients)
{
    return send_mail(session, k_blocked_mail, object, reason, recipients);
}
