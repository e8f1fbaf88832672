/* The session side of keeping a client served while its response is held: progress messages, keep-alive lines, trickling, the scan progress callback and the delivery of a registered download. */
#ifndef DAEMON_HTTP_TRICKLE_H
#define DAEMON_HTTP_TRICKLE_H

#include <time.h>

#include "daemon/http/http_session.h"

/* Fills in what the progress decisions read of the session. */
void http_progress_inputs(HttpSession *session, ProgressInputs *in);

/* One step while a body is held and more is expected: decides the keep-alive mode once,
 * then sends the due progress message, header line or trickle pass. *last is the
 * session's last-activity time. 0 go on, 1 a finding in trickled data (complete the
 * response now), -1 failure. */
int http_keep_client(HttpSession *session, time_t *last, int initial_status);

/* One trickle step (keep-alive mode 3): 1 finding (complete the response at once), 0
 * nothing more now, -1 error. */
int http_trickle(HttpSession *session, time_t *last);

/* Ends the client connection of a response whose body went out in part by trickling
 * and will not be completed (found blocked, or the transfer ended early): closed for
 * good, with a reset unless the client reads the body by an announced length, so that
 * the part is never taken for the whole. */
void http_trickle_cut_client(HttpSession *session);

/* Progress callback of the final scan of a response: 0 go on, -1 abort the scan. */
int http_scan_progress_cb(void *session);

/* Parks the response of a registered download in the download registry, which sends
 * it (with send) to the clients whose progress requests come for it: the first within
 * the hold time and three intervals, then with ProgressHoldTimeAfterGetFile above 0 up
 * to 9 more. Returns at once; the session's response head and body are then empty and
 * its download entry is the registry's. blocked says the response is a block page.
 * The session's held report (session->record) goes with the download: the first
 * delivery that goes out writes it; a download that reaches no client drops it.
 * 0 when parked or ended, -1 without a download entry. */
int http_progress_deliver(HttpSession *session, int blocked, int (*send)(HttpSession *));

#endif
