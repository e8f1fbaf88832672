/* ftp:// URLs for HTTP clients: the FTP client, its listings and the session's FTP part. */
#ifndef DAEMON_FTPCLIENT_FTPCLIENT_H
#define DAEMON_FTPCLIENT_FTPCLIENT_H

#include <time.h>

#include "daemon/core/url.h"

struct FtpClient;
struct Endpoint;

/* The FTP part of an HTTP session. Owned by the session; released with ftpclient_release. */
typedef struct FtpFetch {
    int request;               /* 1 when the origin endpoint carries an FTP control connection */
    struct FtpClient *client;  /* made on first ftp:// use; NULL before */
    struct Endpoint *data;     /* FTP data connection; NULL before first use */
    int body;                  /* 1 when the response body is the FTP data store */
} FtpFetch;

/* 1 when ftp:// URLs can be fetched directly, else 0 (they are answered 501). */
int ftpclient_available(void);

/* Prepares fetching url directly (not through the parent proxy): 0 ready, -1 failure,
 * or an HTTP status (400 or above) that the session answers with, without a text. */
int ftpclient_prepare(FtpFetch *ftp, const UrlRecord *url);

/* Serves readable data of the FTP connections to client, updating *last on activity:
 * the session loop's result (bytes, 0 closed, negative failure). */
int ftpclient_response(FtpFetch *ftp, struct Endpoint *client, time_t *last);

/* Frees the part's FTP client and closes its data connection; the part stays usable. */
void ftpclient_release(FtpFetch *ftp);

#endif
