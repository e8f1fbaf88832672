/* URL-filter services while no URL filter is built in: no URL is rated. */
#include "daemon/policy/policy.h"

int url_filter_start(const std::atomic<int> *stop_requested)
{
    (void)stop_requested;
    return 0;
}

int url_filter_restart(const std::atomic<int> *stop_requested)
{
    (void)stop_requested;
    return 0;
}

void url_filter_stop(void) {}
void url_filter_print_versions(void) {}

void url_filter_lookup(RequestPolicy *policy, const UrlRecord *url)
{
    (void)policy;
    (void)url;
}

int url_filter_decide(RequestPolicy *policy, const UrlRecord *url)
{
    (void)policy;
    (void)url;
    return HTTP_URL_PASS;
}

void url_filter_release(RequestPolicy *policy)
{
    policy->url_filter = nullptr;
}
