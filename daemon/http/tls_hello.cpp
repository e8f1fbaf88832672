/* Tests whether the first bytes a side sends into a tunnel are an SSL or TLS hello of its direction. */
#include "daemon/http/tls_hello.h"

#include <string.h>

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

/* SSL 3.0/TLS records may carry a handshake message in fragments of any size (RFC 8446
 * 5.1). Puts into view (room bytes) the first record's header followed by the handshake
 * bytes of the leading handshake records, so that the tests find the message's type and
 * version at their places however the sender cut it; bytes of another framing are copied
 * as they are. Returns the view's length. */
size_t handshake_view(const unsigned char *d, size_t n, unsigned char *view, size_t room)
{
    size_t m = 0;
    if (n < 5 || d[0] != 22 || d[1] != 3 || number(d, 3) >= room - 5) {
        m = n < room ? n : room;
        memcpy(view, d, m);
        return m;
    }
    memcpy(view, d, 5);
    m = 5;
    size_t at = 0;
    while (at + 5 <= n && m < room && d[at] == 22 && d[at + 1] == 3) {
        size_t record = number(d, at + 3);
        if (record == 0)
            break;
        at += 5;
        size_t take = record < n - at ? record : n - at;
        if (take > room - m)
            take = room - m;
        memcpy(view + m, d + at, take);
        m += take;
        at += record;
    }
    return m;
}

/* The single tests as conditions on a prefix of n bytes: 1 when no byte present
 * contradicts the form. With n at the form's minimum length this is the test itself. */
bool has(size_t n, size_t at)
{
    return n > at;
}

bool ssl2_client_prefix(const unsigned char *d, size_t n)
{
    bool version = !has(n, 3) || (d[3] == 0 && (!has(n, 4) || d[4] == 2)) ||
                   (d[3] == 3 && (!has(n, 4) || d[4] <= 1));
    return (!has(n, 1) || number(d, 0) > 11) && (!has(n, 2) || d[2] == 1) && version;
}

bool ssl3_record_prefix(const unsigned char *d, size_t n)
{
    return (!has(n, 0) || d[0] == 22) && (!has(n, 1) || d[1] == 3) && (!has(n, 2) || d[2] <= 3);
}

bool ssl3_client_prefix(const unsigned char *d, size_t n)
{
    return ssl3_record_prefix(d, n) && (!has(n, 5) || d[5] == 1) && (!has(n, 9) || d[9] == 3) &&
           (!has(n, 10) || d[10] <= 3);
}

bool ssl2_server_prefix(const unsigned char *d, size_t n)
{
    if (has(n, 2) && d[2] != 4)
        return false;
    bool no_hit = (!has(n, 3) || d[3] != 0) && (!has(n, 4) || d[4] == 0) &&
                  (!has(n, 7) || d[7] == 0) && (!has(n, 8) || d[8] == 0) &&
                  (!has(n, 9) || d[9] == 0) && (!has(n, 10) || d[10] == 0);
    bool hit = (!has(n, 1) || number(d, 0) > 13) && (!has(n, 3) || d[3] == 0) &&
               (!has(n, 5) || d[5] == 0) && (!has(n, 6) || d[6] == 2);
    return no_hit || hit;
}

bool ssl3_server_prefix(const unsigned char *d, size_t n)
{
    if (!ssl3_record_prefix(d, n) || (has(n, 5) && d[5] != 2))
        return false;
    bool later_version = has(n, 2) && d[2] >= 1;
    return later_version || ((!has(n, 9) || d[9] == 3) && (!has(n, 10) || d[10] == 0));
}

/* One form of a side: its prefix conditions, the length its test needs and whether it
 * reads the record view. */
struct Form {
    bool (*prefix)(const unsigned char *, size_t);
    size_t minimum;
    bool records;
};

} // namespace

int ssl_hello_incomplete(const char *data, size_t length, int client)
{
    static const Form client_forms[] = {{ssl2_client_prefix, 13, false},
                                        {ssl3_client_prefix, 12, true}};
    static const Form server_forms[] = {{ssl3_server_prefix, 12, true},
                                        {ssl2_server_prefix, 15, false}};
    const Form *forms = client ? client_forms : server_forms;
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(data);
    if (raw == nullptr || length == 0 || length >= SSL_HELLO_JUDGED)
        return 0;
    unsigned char view[SSL_HELLO_VIEW];
    size_t viewed = handshake_view(raw, length, view, sizeof view);
    int wanting = 0;
    for (int i = 0; i < 2; i++) {
        const unsigned char *d = forms[i].records ? view : raw;
        size_t have = forms[i].records ? viewed : length;
        size_t n = have < forms[i].minimum ? have : forms[i].minimum;
        if (!forms[i].prefix(d, n))
            continue;
        if (have >= forms[i].minimum)
            return 0; /* this form passes: judge now */
        wanting = 1;
    }
    return wanting;
}

int ssl2_client_hello(const unsigned char *d, size_t length)
{
    if (begin(1, FORM_SSL2, d, length, 13) != 0)
        return -1;
    int version = (d[3] == 0 && d[4] == 2) || (d[3] == 3 && d[4] <= 1);
    return d[2] == 1 && version && number(d, 0) > 11 ? 0 : -1;
}

int ssl3_client_hello(const unsigned char *data, size_t length)
{
    unsigned char d[SSL_HELLO_VIEW];
    if (data != nullptr)
        length = handshake_view(data, length, d, sizeof d);
    if (begin(1, FORM_SSL3, data != nullptr ? d : nullptr, length, 12) != 0)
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

int ssl3_server_hello(const unsigned char *data, size_t length)
{
    unsigned char d[SSL_HELLO_VIEW];
    if (data != nullptr)
        length = handshake_view(data, length, d, sizeof d);
    if (begin(0, FORM_SSL3, data != nullptr ? d : nullptr, length, 12) != 0)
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
