/* The response side of ftp:// URLs fetched directly: the FTP dialogue's turns, the data, scanning and sending. */
#ifndef DAEMON_HTTP_FTP_H
#define DAEMON_HTTP_FTP_H

#include <time.h>

#include "daemon/http/http_session.h"

/* One turn of a direct ftp:// fetch, run when the FTP control or data socket is
 * readable: advances the FTP dialogue, collects the data while the client is kept
 * waiting, and once the transfer is done builds, scans (files only) and sends the
 * response. *last is the session's last-activity time. Results as manageClient. */
int ftp_http_handle_response(HttpSession *session, time_t *last);

/* Receives one block of the FTP data connection: relayed to the client for a file with
 * the tunnel verdict, else held. Bytes, 0 at the end of the data, -1 on failure, -2
 * when the client went away during a relay. */
int ftp_http_receive_data(HttpSession *session, time_t *last);

/* Result of conn_relay_ftp_data when the server reset the data connection. */
#define FTP_DATA_BROKEN (-3)

/* Relays one block of the FTP data connection to the client, sending the response head
 * first (with the SIZE reply's length, or "Connection: close"). Bytes relayed, 0 at
 * the end of the data, -1 on failure, SOCK_GONE when the client went away,
 * FTP_DATA_BROKEN when the server reset the data connection (the data may be cut). */
int conn_relay_ftp_data(HttpSession *session);

#endif
