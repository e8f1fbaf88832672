/* Progress pages and trickling of held downloads: the download registry and the session's progress part. */
#ifndef DAEMON_PROGRESS_PROGRESS_H
#define DAEMON_PROGRESS_PROGRESS_H

#include <stdint.h>

#include "daemon/core/policy_view.h"
#include "daemon/core/url.h"

struct ProgressObject;
struct Endpoint;

/* Keep-alive modes of DownloadProgress.mode: how a client waiting for a held body is
 * kept. */
enum {
    KEEPALIVE_UNDECIDED = 0,
    KEEPALIVE_HEADER_LINES = 1,
    KEEPALIVE_PROGRESS = 2,
    KEEPALIVE_TRICKLE = 3,
    KEEPALIVE_NONE = 4
};

/* The progress part of an HTTP session: how the client is kept waiting while a body is
 * held. Owned by the session; download is released with progress_release. */
typedef struct DownloadProgress {
    int mode;                         /* 0 undecided, 1 header lines, 2 progress, 3 trickle, 4 none */
    int state;                        /* 0 undecided, 1 redirect, 2 refresh */
    int timer;                        /* next progress decision (epoch seconds), 0 = none */
    int hold_time_after_get;          /* ProgressHoldTimeAfterGetFile at creation */
    struct ProgressObject *download;  /* registered download, or NULL */
    int trickle_interval;             /* seconds between trickle passes */
    int next_trickle_time;            /* epoch seconds of the next pass, 0 = none */
    uint64_t trickled_bytes;          /* held body bytes already trickled to the client */
    uint64_t trickle_pending;         /* bytes pending in the current trickle pass */
} DownloadProgress;

/* Download statuses of progress_download_status that end the session. */
enum { PROGRESS_ABORTED = 4, PROGRESS_REFRESH_TIMEOUT = 7 };

/* The download registry: create (0, or non-zero on failure), wake every waiting client
 * at a stop, destroy. */
int progress_list_create(void);
void progress_list_cancel_all(void);
void progress_list_destroy(void);

/* Answers a progress-page request for url on client: 0 when it is no progress request
 * (go on forwarding), 1 when it was answered, with the request side's result in
 * *result. */
int progress_request(DownloadProgress *progress, const UrlRecord *url, struct Endpoint *client,
                     int *result);

/* The keep-alive mode (KEEPALIVE_*) of a held response under the request's options. */
int progress_keepalive_mode(PolicyView *view);

/* The status of the part's registered download (0 without one). */
int progress_download_status(const DownloadProgress *progress);

/* Takes the part's download off the registry and releases it. */
void progress_release(DownloadProgress *progress);

#endif
