/* CONNECT tunnels while they are not built in: such requests are answered 501. */
#include "daemon/http/tunnel.h"

#include "daemon/core/log.h"
#include "daemon/http/http_messages.h"

int http_tunnel_open(HttpSession *session, const char *leftover, int count)
{
    (void)leftover;
    (void)count;
    log_msg(3, KSLOG_INFO, HTTP_MSG_NOT_BUILT, 1, KSMRES_STRING, "CONNECT");
    http_session_set_status(session, 501, nullptr);
    return -2;
}

int http_tunnel_client(HttpSession *session)
{
    (void)session;
    return 0;
}

int tunnel_server_hello_check(HttpSession *session, const char *data, size_t length)
{
    (void)session;
    (void)data;
    (void)length;
    return 0;
}
