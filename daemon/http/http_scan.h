/* Scanning of held HTTP bodies and applying the verdict: logs, quarantine, block or alert page, mail, statistics records. */
#ifndef DAEMON_HTTP_SCAN_H
#define DAEMON_HTTP_SCAN_H

#include "daemon/http/http_session.h"

/* Objects of http_scan_and_apply and http_body_is_multipart. */
enum {
    HTTP_OBJECT_REQUEST = 0,
    HTTP_OBJECT_RESPONSE = 1
};

/* Catalogue messages of this module. */
enum {
    HTTP_SCAN_MSG_NO_OBJECT = 10184,    /* scan object not specified */
    HTTP_SCAN_MSG_NO_DATA = 10182,      /* data object not specified */
    HTTP_SCAN_MSG_MULTIPART = 10776,    /* {1} contains multi-part message body */
    HTTP_SCAN_MSG_GENERATING = 10676,   /* generating response from template */
    HTTP_SCAN_MSG_PAGE_FAILED = 10791   /* failed to generate response from template */
};

/* 1 when the request (object 0) or response (object 1) has a Content-Type beginning
 * with "multipart/" (any case), 0 when not; -1 (logged) for another object. */
int http_body_is_multipart(const HttpSession *session, int object);

/* Scans the held request (object 0) or response (object 1) body and applies the
 * verdict: logs the scan and the verdict, sets the scan context's blocked flag, and for
 * a blocked object keeps a quarantine copy (when it is complete and
 * MoveConcerningFilesTo is set; its name goes into the scan context), makes the
 * response the 403 alert page (alert lines) or block page (the verdict's reason), and
 * mails the alert or blocked notice to EmailTo; last it sends the statistics records
 * and SNMP traps of the verdict. An empty body only has its file name checked against
 * the blocked extensions. Returns the scan's result: above 0 findings, 0 clean,
 * negative when the scan failed, the page could not be built, or for another object
 * (logged). Uses the scan_and_apply hook when one is installed. A client found gone
 * before or during the scan (checked on each progress reply of the service) aborts it:
 * nothing is applied, session->client.gone is set and 0 returned. Blocks while the
 * scanning service and the mail program work. */
int http_scan_and_apply(HttpSession *session, int object);

/* With session->record.hold set, http_scan_and_apply keeps the statistics records and
 * traps of a response that was not blocked instead of sending them: they report an
 * object passed on, which only the send shows. This sends them when delivered is set
 * and drops them otherwise; either way nothing stays held. */
void http_scan_record_release(HttpSession *session, int delivered);

/* After the send of an answer (sent: 0 when the send worked), unless it was a block
 * page: its access line and held records when the send reached the client, else
 * neither. */
void http_scan_report_sent(HttpSession *session, int sent, int blocked);

#endif
