/* Tests whether the first bytes a side sends into a tunnel are an SSL or TLS hello of its direction. */
#include "daemon/http/tls_hello.h"

#include "daemon/core/log.h"

namespace {

enum {
    MSG_CHECK_CLIENT_FORM = 13997, /* checking if the client packet is a valid {1} handshake packet */
    MSG_CHECK_SERVER_FORM = 13998, /* checking if the server packet is a valid {1} handshake packet */
    MSG_CLIENT_SHORT = 13999,      /* client packet for SSL handshake is too small */
    MSG_SERVER_SHORT = 14000,      /* server packet for SSL handshake is too small */
    MSG_CHECK_CLIENT = 14001,      /* checking SSL client handshake */
    MSG_CHECK_SERVER = 14002       /* checking SSL server handshake */
};

const char FORM_SSL2[] = "SSLv2";
const char FORM_SSL3[] = "SSLv3/TSLv1";

/* Logs the test about to run; 0 when the block holds at least minimum bytes, else -1
 * after the too-small message. */
int begin(int client, const char *form, const unsigned char *data, size_t length, size_t minimum)
{
    log_msg(3, KSLOG_DEBUG, client ? MSG_CHECK_CLIENT_FORM : MSG_CHECK_SERVER_FORM, 1,
            KSMRES_STRING, form);
    if (data == nullptr || length < minimum) {
        log_msg(3, KSLOG_INFO, client ? MSG_CLIENT_SHORT : MSG_SERVER_SHORT, 0);
        return -1;
    }
    return 0;
}

unsigned number(const unsigned char *data, size_t at)
{
    return (unsigned)data[at] << 8 | data[at + 1];
}

/* A handshake record of SSL 3.0 or TLS 1.0 to 1.3 framing. */
int ssl3_record(const unsigned char *d)
{
    return d[0] == 22 && d[1] == 3 && d[2] <= 3;
}

} // namespace

int ssl2_client_hello(const unsigned char *d, size_t length)
{
    if (begin(1, FORM_SSL2, d, length, 13) != 0)
        return -1;
    int version = (d[3] == 0 && d[4] == 2) || (d[3] == 3 && d[4] <= 1);
    return d[2] == 1 && version && number(d, 0) > 11 ? 0 : -1;
}

int ssl3_client_hello(const unsigned char *d, size_t length)
{
    if (begin(1, FORM_SSL3, d, length, 12) != 0)
        return -1;
    return ssl3_record(d) && d[5] == 1 && d[9] == 3 && d[10] <= 3 ? 0 : -1;
}

int ssl2_server_hello(const unsigned char *d, size_t length)
{
    if (begin(0, FORM_SSL2, d, length, 15) != 0)
        return -1;
    if (d[2] != 4)
        return -1;
    if (d[3] != 0 && d[4] == 0 && number(d, 7) == 0 && number(d, 9) == 0)
        return 0;
    return d[3] == 0 && d[5] == 0 && d[6] == 2 && number(d, 0) > 13 ? 0 : -1;
}

int ssl3_server_hello(const unsigned char *d, size_t length)
{
    if (begin(0, FORM_SSL3, d, length, 12) != 0)
        return -1;
    if (!ssl3_record(d) || d[5] != 2)
        return -1;
    return (d[9] == 3 && d[10] == 0) || (d[2] >= 1 && d[2] <= 3) ? 0 : -1;
}

int ssl_check_client_hello(const char *data, size_t length)
{
    log_msg(3, KSLOG_INFO, MSG_CHECK_CLIENT, 0);
    const unsigned char *d = reinterpret_cast<const unsigned char *>(data);
    if (d == nullptr || length == 0)
        return -1;
    return ssl2_client_hello(d, length) == 0 || ssl3_client_hello(d, length) == 0 ? 0 : -1;
}

int ssl_check_server_hello(const char *data, size_t length)
{
    log_msg(3, KSLOG_INFO, MSG_CHECK_SERVER, 0);
    const unsigned char *d = reinterpret_cast<const unsigned char *>(data);
    if (d == nullptr || length == 0)
        return -1;
    return ssl3_server_hello(d, length) == 0 || ssl2_server_hello(d, length) == 0 ? 0 : -1;
}
