/* Fuzz target: FTP directory listings as a server sends them for an ftp:// URL. Each line
 * goes through the LIST line parser (whose name and id must lie within the line), then the
 * whole listing becomes the HTML page of the listing response. The first byte picks the URL
 * the page is made for. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/core/http_exchange.h"
#include "daemon/ftpclient/ftp_data_store.h"
#include "daemon/ftpclient/ftp_listing.h"
#include "daemon/ftpclient/ftpclient.h"
#include "tests/daemon/fuzz/fuzz_daemon.h"
#include "tests/support/fuzz_dir.h"

namespace {

/* Body files of large listings go to a folder of the target's own. */
bool set_up()
{
    const std::string &dir = fuzz_dir("fuzz-ftp-listing");
    if (dir.empty() || !fuzz_load_options(dir, "TemporaryDir " + dir + "/\nMemoryCacheSize 4096\n"))
        return false;
    (void)ftp_clock_init();
    return true;
}

bool within(const char *part, int length, const char *line, size_t size)
{
    return part == nullptr ||
           (length >= 0 && part >= line && part + length <= line + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready || size < 1)
        return 0;
    static const char *const urls[] = {"ftp://u:pw@h:2121/pub/sub/", "ftp://h/", "ftp://h/a%20b/c/",
                                       "ftp://anonymous@192.168.1.1/x;type=d"};
    const char *target = urls[data[0] & 3];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size--;

    for (size_t at = 0; at < size;) {
        const char *lf = static_cast<const char *>(memchr(text + at, '\n', size - at));
        size_t end = lf != nullptr ? static_cast<size_t>(lf - text) : size;
        std::string line(text + at, end - at); /* its own block, so reads past it are seen */
        FtpListEntry entry;
        memset(&entry, 0, sizeof entry);
        if (ftp_list_parse_line(&entry, line.data(), line.size()) == 1 &&
            (!within(entry.name, entry.name_length, line.data(), line.size()) ||
             !within(entry.id, entry.id_length, line.data(), line.size())))
            abort();
        at = end + 1;
    }

    FuzzUrl u(target);
    if (u.url == nullptr)
        return 0;
    FtpClient *client = ftp_client_new();
    HttpExchange *exchange = http_exchange_new();
    if (client != nullptr && exchange != nullptr &&
        (size == 0 || ftp_data_store_append(client->data, text, size) == static_cast<long>(size))) {
        client->control->listing_mode = 1;
        http_head_set(exchange->response_head, "HTTP/1.0 200 OK\r\n\r\n", 19);
        (void)ftp_http_build_response(client, exchange, u.url);
    }
    http_exchange_free(exchange);
    ftp_client_free(client);
    return 0;
}
