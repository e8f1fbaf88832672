/* Scanning of held HTTP bodies through the session's scan context and applying the verdict with the built-in pages. */
#ifndef DAEMON_HTTP_SCAN_H
#define DAEMON_HTTP_SCAN_H

#include "daemon/http_session.h"

/* Objects of http_scan_and_apply. */
enum {
    HTTP_OBJECT_REQUEST = 0,
    HTTP_OBJECT_RESPONSE = 1
};

/* Scans the held request (object 0) or response (object 1) body and applies the
 * verdict (Block* options): logs it, sets the scan context's blocked flag, makes a
 * blocked object's response the 403 alert or block page, and sends the statistics
 * records and traps. An empty body only has its file name checked against the blocked
 * extensions. Returns the scan's result: above 0 findings, 0 clean, negative when the
 * scan failed (or the page could not be built). Uses the scan_and_apply hook when one
 * is installed. Blocks while the scanning service works. */
int http_scan_and_apply(HttpSession *session, int object);

#endif
