/* What the page and mail templates show about an HTTP proxy request, taken from its session. */
#ifndef DAEMON_TEMPLATE_HTTP_H
#define DAEMON_TEMPLATE_HTTP_H

#include "daemon/http/http_session.h"
#include "daemon/pages/template.h"

/* Fills facts (cleared first) from the session for the providers of template.h: the
 * scanner's versions from the version cache (versions_ok 0 when they cannot be read),
 * the request-target without password, the URL's file name and host, the method, the
 * response status (none for an ftp:// URL fetched directly), the client's and the
 * origin's addresses, X-Forwarded-For, whether requests go through the parent proxy,
 * the quarantine copy's name, the session's status and error text and the first alert
 * line. 0, or -1 when memory ran short (facts then holds what could be copied). Blocks
 * only when the version cache is empty (the scanning service is asked). */
int tpl_http_facts(const HttpSession *session, TemplateFacts *facts);

#endif
