/* The run sequence's call points for services: do-nothing bodies for those still to be
 * built, the real calls for those that exist. */
#include "daemon/hooks.h"

#include "daemon/notify.h"

int hook_stats_program_start(void)
{
    return 0;
}

void hook_stats_program_stop(void) {}

int hook_dns_helpers_start(int count)
{
    (void)count;
    return 0;
}

void hook_dns_helpers_stop(void) {}

/* The notification process: 1 from notify_process_start means it already runs. */
int hook_notify_process_start(void)
{
    return notify_process_start() < 0 ? -1 : 0;
}

void hook_notify_process_stop(void)
{
    notify_process_stop();
}

void hook_host_cache_init(void) {}
void hook_host_cache_clear(void) {}
void hook_host_cache_free(void) {}

int hook_progress_list_create(void)
{
    return 0;
}

void hook_progress_list_cancel_all(void) {}
void hook_progress_list_destroy(void) {}

int hook_urlfilter_start(const std::atomic<int> *stop_requested)
{
    (void)stop_requested;
    return 0;
}

int hook_urlfilter_restart(const std::atomic<int> *stop_requested)
{
    (void)stop_requested;
    return 0;
}

void hook_urlfilter_stop(void) {}
void hook_urlfilter_print_versions(void) {}

int hook_acl_file_load(const char *path)
{
    (void)path;
    return 0;
}

void hook_acl_file_unload(void) {}

int hook_worker_pool_available(void)
{
    return 0;
}

int hook_worker_pool_run(int size, SocketSet *listeners)
{
    (void)size;
    (void)listeners;
    return -1;
}
