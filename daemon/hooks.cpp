/* Do-nothing bodies of the run sequence's call points for services still to be built. */
#include "daemon/hooks.h"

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

int hook_notify_process_start(void)
{
    return 0;
}

void hook_notify_process_stop(void) {}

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
