/* Alert and blocked notification mails of the HTTP proxy, from their templates, sent through the notification module. */
#ifndef DAEMON_HTTP_MAIL_H
#define DAEMON_HTTP_MAIL_H

#include "daemon/http/http_session.h"

/* Catalogue messages of the mails (all at ERROR). */
enum {
    MAIL_MSG_ALERT_TEMPLATE = 10787,   /* failed to get template for alert email */
    MAIL_MSG_BLOCKED_TEMPLATE = 10455, /* failed to get template for blocked email */
    MAIL_MSG_ALERT_EXPAND = 10197,     /* failed to parse template for alert email */
    MAIL_MSG_BLOCKED_EXPAND = 10323,   /* failed to parse template for blocked email */
    MAIL_MSG_ALERT_SEND = 10655,       /* failed to send alert email to {1} */
    MAIL_MSG_BLOCKED_SEND = 10384      /* failed to send blocked email to {1} */
};

/* Mails the alert notice of an object (0 request, 1 response) in which the scanner
 * found malware: template "alert.mail" (values put in as they are), subject
 * "Ormak Palisar Alert", to recipients (NULL: EmailTo). 0, or -1 (logged) when the
 * template could not be had or expanded (nothing is sent) or the mail failed. Blocks
 * while the mail program runs when there is no notification process. */
int mail_send_alert(HttpSession *session, int object, const char *recipients);

/* Mails the blocked notice of an object with reason as BLOCKED_REASON: template
 * "blocked.mail", subject "Ormak Palisar Notice". Otherwise as mail_send_alert. */
int mail_send_blocked(HttpSession *session, int object, const char *reason,
                      const char *recipients);

#endif
