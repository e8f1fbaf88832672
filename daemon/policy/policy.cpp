/* Policy services while no access-control file or URL filter is built in: every request is allowed and no URL is rated. */
#include "daemon/policy/policy.h"

int acl_file_load(const char *path)
{
    (void)path;
    return 0;
}

void acl_file_unload(void) {}

int acl_check(RequestPolicy *policy, int phase, const AclRequest *request)
{
    (void)policy;
    (void)phase;
    (void)request;
    return 0;
}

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
