/* Fuzz target: a message head as a client or an origin sends it. The first byte picks
 * request or response, the rest is the head. Runs what a session does with a head: the
 * bare-CR check, the rebuild, the start line, the URL, the framing and header look-ups. */
#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>

#include "daemon/core/http_message.h"
#include "daemon/core/url.h"
#include "daemon/net/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int kind = (data[0] & 1) ? HTTP_HEAD_RESPONSE : HTTP_HEAD_REQUEST;
    HttpHead *head = http_head_new(kind);
    if (head == nullptr)
        return 0;
    http_head_set(head, reinterpret_cast<const char *>(data + 1), size - 1);
    head->complete = 1;
    (void)http_head_has_bare_cr(head, 0);
    const int fault = http_head_rebuild(head);
    HttpStartLine *line = http_start_line_parse(head);
    if (line != nullptr) {
        for (const char *name : {"Host:", "Connection:", "Content-Length:", "Range:"})
            (void)http_header_get(line, name);
        if (fault == HTTP_HEAD_FAULT_NONE) {
            if (kind == HTTP_HEAD_REQUEST) {
                UrlRecord *url = http_url_parse(line);
                if (url != nullptr) {
                    for (int detail : {URL_TEXT_PLAIN, URL_TEXT_USER, URL_TEXT_PASSWORD})
                        free(url_to_string(url, detail));
                    url_free(url);
                }
            }
            TransferDecoder *decoder = transfer_decoder_new();
            if (decoder != nullptr) {
                (void)transfer_decoder_init(decoder, line);
                transfer_decoder_free(decoder);
            }
        }
        http_start_line_free(line);
    }
    http_head_remove_headers(head, "Range:", "If-Range:", static_cast<const char *>(nullptr));
    http_head_free(head);
    return 0;
}
