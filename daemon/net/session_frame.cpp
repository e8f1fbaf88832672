/* The frame of a session thread, shared by the HTTP, ICAP and FTP sessions: start record, session creation, statistics count, client send bound, socket set, teardown. */
#include "daemon/net/session_frame.h"

#include <errno.h>
#include <pthread.h>

#include "daemon/core/config.h"
#include "daemon/core/control.h"
#include "daemon/core/log.h"
#include "daemon/core/util.h"
#include "support/kspl_stats.h"

int session_frame_client_bound_ms(void)
{
    int seconds = static_cast<int>(config_get_number(CONFIG_CLIENT_TIMEOUT, nullptr));
    return seconds > 0 ? seconds * 1000 : SOCK_WAIT_LIMIT_MS;
}

int session_frame_stopping(void)
{
    return g_stop.load(std::memory_order_relaxed) != 0;
}

void session_frame_set_working(ThreadSlot *slot, int value)
{
    if (slot != nullptr)
        __atomic_store_n(&slot->working, value, __ATOMIC_RELEASE);
}

/* Everything of the thread but the slot's finish, so that the holders are gone before
 * the slot says the thread has finished. */
static void serve(Socket *accepted, ThreadSlot *slot, const SessionProtocol *p)
{
    SocketHold client(accepted);
    SessionFrame frame = {slot, nullptr, static_cast<unsigned long>(pthread_self())};
    log_msg(3, KSLOG_DEBUG, p->msg_starting, 1, KSMRES_ULONG, frame.id);
    if (p->trace != nullptr)
        p->trace(0, frame.id);
    /* One bound for every protocol: a client that stops reading cannot hold the thread
     * longer than it may stay silent. */
    sock_set_timeout(client.get(), session_frame_client_bound_ms());

    void *session = p->create(client.get());
    if (session == nullptr) {
        log_msg(3, KSLOG_ERROR, p->msg_init_failed, 0);
        /* Mostly no descriptor or memory left: the client reads that the proxy is busy
         * instead of a connection that closes without an answer. */
        accept_send_busy(client.get());
        return;
    }
    client.release();
    kspl_stats_sessions(1);
    int ran = -1;
    {
        SocketSetHold set(sockset_new());
        if (set.get() == nullptr) {
            int e = errno;
            log_msg(3, KSLOG_ERROR, p->msg_no_socket_set, 2, KSMRES_INT, e, KSMRES_STRING,
                    util_strerror(e));
        } else {
            frame.set = set.get();
            ran = p->run(session, &frame);
        }
    }
    p->free(session);
    kspl_stats_sessions(-1);
    /* Logged once the session's sockets and files are gone and its count is down. */
    if (ran == 0)
        log_msg(3, KSLOG_DEBUG, p->msg_finished, 1, KSMRES_ULONG, frame.id);
    if (p->trace != nullptr)
        p->trace(1, frame.id);
}

void session_frame_run(ThreadStart *start, const SessionProtocol *protocol)
{
    ThreadSlot *slot = start->slot;
    Socket *accepted = start->client;
    start->client = nullptr;
    thread_start_free(start);
    serve(accepted, slot, protocol);
    thread_slot_finish(slot);
}
