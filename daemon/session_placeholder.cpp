/* Stand-in session entries that close each accepted connection, for protocols whose session module is not linked in; a module that defines an entry replaces the weak one here. */
#include "daemon/accept.h"

static void *close_connection(void *arg)
{
    ThreadStart *start = static_cast<ThreadStart *>(arg);
    ThreadSlot *slot = start->slot;
    sock_free(start->client);
    thread_start_free(start);
    thread_slot_finish(slot);
    return nullptr;
}

__attribute__((weak)) void *http_session_thread(void *start)
{
    return close_connection(start);
}

__attribute__((weak)) void *ftp_proxy_session_thread(void *start)
{
    return close_connection(start);
}

__attribute__((weak)) void *icap_session_thread(void *start)
{
    return close_connection(start);
}
