/* Session entries for the protocols whose session modules are not built yet (FTP proxy,
 * ICAP): they close each accepted connection. The module that brings a real entry
 * removes its placeholder here. */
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

void *ftp_proxy_session_thread(void *start)
{
    return close_connection(start);
}

void *icap_session_thread(void *start)
{
    return close_connection(start);
}
