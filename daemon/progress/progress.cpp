/* Progress services while progress pages are not built in: no download is registered and no request is a progress request. */
#include "daemon/progress/progress.h"

#include "daemon/core/config.h"

int progress_list_create(void)
{
    return 0;
}

void progress_list_cancel_all(void) {}
void progress_list_destroy(void) {}

int progress_request(DownloadProgress *progress, const UrlRecord *url, struct Endpoint *client,
                     int *result)
{
    (void)progress;
    (void)url;
    (void)client;
    (void)result;
    return 0;
}

int progress_download_status(const DownloadProgress *progress)
{
    (void)progress;
    return 0;
}

void progress_release(DownloadProgress *progress)
{
    progress->download = nullptr;
}

/* Keep-alive header lines while KeepaliveInterval is at least 1 second, else nothing. A
 * trickle configuration gets nothing: header lines would only delay its first bytes. */
int progress_keepalive_mode(PolicyView *view)
{
    if (config_get_number(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, view) > 0)
        return KEEPALIVE_NONE;
    if (config_get_number(CONFIG_KEEPALIVE_INTERVAL, view) < 1)
        return KEEPALIVE_NONE;
    return KEEPALIVE_HEADER_LINES;
}
