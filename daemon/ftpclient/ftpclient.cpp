/* ftp:// for HTTP clients while the FTP client is not built in: such requests are answered 501. */
#include "daemon/ftpclient/ftpclient.h"

int ftpclient_available(void)
{
    return 0;
}

int ftpclient_prepare(FtpFetch *ftp, const UrlRecord *url)
{
    (void)ftp;
    (void)url;
    return 501;
}

void ftpclient_release(FtpFetch *ftp)
{
    ftp->client = nullptr;
}

int ftpclient_response(FtpFetch *ftp, struct Endpoint *client, time_t *last)
{
    (void)ftp;
    (void)client;
    (void)last;
    return -1;
}
