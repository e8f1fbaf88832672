/* FTP proxy notification mails: the alert mail and the blocked mail of a blocked
 * transfer, from the mail templates with the transfer's values. */
#include "protocols/ftp/ftp.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/core/config.h"
#include "daemon/notify/notify.h"
#include "daemon/pages/template.h"
#include "daemon/verdict/verdict.h"
#include "protocols/ftp/ftp_messages.h"
#include "scanner/scanner_setup.h"
#include "support/ksutil.h"

namespace {

// Expands a mail template with the values of one transfer and hands the text to the notifier.
// ftp_proxy_mail picks the template and variable table by whether the scan left alerts, fill_facts
// collects the session's values, and tpl_expand joins the two. Both functions read
// s->scan->result, so the call must come before that result is cleared.
void fill_facts(FtpProxySession *s, TemplateFacts *f)
{
    memset(f, 0, sizeof *f);
    f->response_status = -1;
    f->versions_ok = 1;
    MorvexVersionInfo v = {};
    // When this fails, engine and signatures keep the zeroes from the memset.
    if (scanner_get_versions(&v) == 0) {
        memcpy(f->engine, v.engine, sizeof f->engine);
        memcpy(f->signatures, v.signatures, sizeof f->signatures);
    }
    f->requested_url = ftp_proxy_url(s, 1);
    if (s->transfer_command != nullptr)
        f->method = strdup(s->transfer_command);
    f->client_ip = strdup(s->client_address);
    // An address of 0 counts as unknown and leaves server_ip null.
    if (s->server->socket != nullptr && s->server->socket->address != 0) {
        char text[16];
        struct in_addr in;
        in.s_addr = s->server->socket->address;
        if (inet_ntop(AF_INET, &in, text, sizeof text) != nullptr)
            f->server_ip = strdup(text);
    }
    if (s->server_host != nullptr)
        f->requested_host = strdup(s->server_host);
    if (s->scan->quarantine_file != nullptr)
        f->quarantine_file = strdup(s->scan->quarantine_file);
    // Only the first alert of the list is shown. This step needs requested_url, so it must follow
    // the URL lookup above.
    if (s->scan->result != nullptr && s->scan->result->alerts != nullptr)
        f->alert = verdict_alert_shown(s->scan->result->alerts->text,
                                       f->requested_url != nullptr ? f->requested_url
                                                                   : "ftp data");
}

} // namespace

int ftp_proxy_mail(FtpProxySession *s, int upload, const char *recipients)
{
    int alert = s->scan->result != nullptr && s->scan->result->alerts != nullptr;
    int template_id = alert ? TPL_ALERT_MAIL : TPL_BLOCKED_MAIL;
    // A copy, because the transfer's own values are set in it below; each later exit must free it.
    TemplateVar *table = tpl_table_copy(alert ? tpl_vars_alert : tpl_vars_blocked);
    if (table == nullptr)
        return -1;
    tpl_table_set(table, TPL_VAR_DATA_DIRECTION, upload ? "upload" : "download");
    if (!alert)
        tpl_table_set(table, TPL_VAR_BLOCKED_REASON, verdict_reason_text(s->scan->result));
    char *tpl = tpl_get(template_id);
    if (tpl == nullptr) {
        log_msg(4, KSLOG_ERROR, alert ? FTP_MSG_MAIL_ALERT_GET : FTP_MSG_MAIL_BLOCKED_GET, 0);
        free(table);
        return -1;
    }
    TemplateFacts facts;
    fill_facts(s, &facts);
    // The facts, template and table must live until the expansion returns; the text is freed
    // separately after sending.
    char *text = tpl_expand(tpl, table, tpl_mail_var, &facts, tpl_mode(template_id));
    tpl_facts_clear(&facts);
    free(tpl);
    free(table);
    if (text == nullptr) {
        log_msg(4, KSLOG_ERROR, alert ? FTP_MSG_MAIL_ALERT_PARSE : FTP_MSG_MAIL_BLOCKED_PARSE, 0);
        return -1;
    }
    int rc = notify_send(text, alert ? 1 : 4, recipients);
    free(text);
    // Only a negative result counts as a failed send.
    if (rc < 0) {
        log_msg(4, KSLOG_ERROR, alert ? FTP_MSG_MAIL_ALERT_SEND : FTP_MSG_MAIL_BLOCKED_SEND, 1,
                KSMRES_STRING, recipients);
        return -1;
    }
    return 0;
}
