/* Fuzz target: what an FTP server sends the client of ftp:// URLs on its control
 * connection, and the URL parts the client logs in and walks with. The first byte is the
 * size of the blocks the replies arrive in; the first line of the rest is the part of an
 * ftp:// URL after "ftp://" (user, password, host, path, ";type="), which gives the login
 * and the path split; the rest are replies (multi-line ones too), whose last line must lie
 * within the reply, whose lines must end with LF alone (no NUL, no bare CR) and whose SIZE
 * answers are read as sizes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/ftpclient/ftpclient.h"
#include "tests/daemon/fuzz/fuzz_daemon.h"

namespace {

void url_parts(FtpControl *c, const std::string &rest)
{
    (void)ftp_text_has_control(rest.c_str());
    (void)ftp_path_hides_dot_segment(rest.c_str());
    FuzzUrl u("ftp://" + rest);
    if (u.url == nullptr)
        return;
    if (ftp_set_login_from_url(c, u.url) == 0 && ftp_split_url_path(c, u.url) == 0)
        ftp_choose_transfer_mode(c, u.url);
}

void check_reply(FtpControl *c)
{
    if (!c->reply_complete)
        return;
    const char *last = c->last_line;
    if (last == nullptr || last < c->reply || last >= c->reply + c->reply_length)
        abort();
    /* A complete reply's lines end with LF alone: no NUL, no CR but before an LF. */
    for (uint32_t i = 0; i < c->reply_length; i++)
        if (c->reply[i] == '\0' || (c->reply[i] == '\r' && c->reply[i + 1] != '\n'))
            abort();
    uint64_t size = 0;
    if (c->reply_code == 213)
        (void)ftp_parse_size(last + 4, &size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = data[0] == 0 ? size : data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size--;
    const char *lf = static_cast<const char *>(memchr(text, '\n', size));
    size_t first = lf != nullptr ? static_cast<size_t>(lf - text) : size;

    FtpControl *c = ftp_control_new();
    if (c == nullptr)
        return 0;
    std::string url(text, first);
    if (url.find('\0') == std::string::npos)
        url_parts(c, url);
    uint64_t length = 0;
    (void)ftp_parse_size(url.c_str(), &length);

    for (size_t at = first < size ? first + 1 : size; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        if (ftp_client_feed_reply(c, text + at, n) != static_cast<long>(n))
            break;
        check_reply(c);
    }
    (void)ftp_client_feed_reply(c, nullptr, 0);
    ftp_control_free(c);
    return 0;
}
