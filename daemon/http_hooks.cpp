/* Entry points of the HTTP proxy that other modules plug in: access rules, URL filter, CONNECT, ftp:// and progress pages. */
#include "daemon/http_hooks.h"

namespace {

HttpHooks g_hooks = {};

} // namespace

void http_hooks_set(const HttpHooks *hooks)
{
    g_hooks = hooks != nullptr ? *hooks : HttpHooks{};
}

const HttpHooks *http_hooks_get(void)
{
    return &g_hooks;
}
