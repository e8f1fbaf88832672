/* Fuzz target: an ICAP request as a client sends it, up to its encapsulated HTTP heads.
 * The ICAP head is received in blocks cut where the first byte says, then parsed
 * (request line, Encapsulated, Preview, client addresses); the bytes after it are read
 * as the encapsulated request and response heads the entity list announces, which are
 * parsed and adapted as the server does before scanning. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/net/conn.h"
#include "protocols/icap/icap.h"

namespace {

/* Receives data into head in blocks of step bytes; returns the bytes after its end. */
size_t receive_head(HttpHead *head, const uint8_t *data, size_t size, size_t step,
                    const uint8_t **rest)
{
    size_t at = 0;
    *rest = nullptr;
    while (at < size && !head->complete) {
        size_t block = size - at < step ? size - at : step;
        const char *after = nullptr;
        size_t after_len = 0;
        if (http_head_receive(head, reinterpret_cast<const char *>(data + at), block, &after,
                              &after_len) < 0 ||
            http_head_too_large(head))
            return 0;
        if (head->complete) {
            if (after == nullptr)
                after_len = 0;
            *rest = data + at + block - after_len;
            return size - (at + block - after_len);
        }
        at += block;
    }
    return 0;
}

void encapsulated_heads(IcapRequest *r, const uint8_t *data, size_t size)
{
    for (uint32_t i = 0; i < r->entity_count && size > 0; i++) {
        const IcapEntity *e = r->entities[i];
        HttpHead **slot = e->kind == ICAP_ENTITY_REQ_HDR   ? &r->req_head
                          : e->kind == ICAP_ENTITY_RES_HDR ? &r->res_head
                                                           : nullptr;
        if (slot == nullptr || *slot != nullptr)
            return; /* a body entity: what follows is chunked data */
        *slot = http_head_new(e->kind == ICAP_ENTITY_REQ_HDR ? HTTP_HEAD_REQUEST
                                                             : HTTP_HEAD_RESPONSE);
        if (*slot == nullptr)
            return;
        const uint8_t *rest = nullptr;
        size_t left = receive_head(*slot, data, size, size, &rest);
        if (!(*slot)->complete)
            return;
        if (e->kind == ICAP_ENTITY_REQ_HDR) {
            if (icap_parse_request_line(r) == 0 && icap_parse_request_url(r) == 0)
                icap_adapt_request_head(r);
        } else if (icap_parse_response_line(r) == 0) {
            icap_adapt_response_head(r);
        }
        data = rest;
        size = left;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = data[0] == 0 ? size : data[0];
    IcapRequest *request = icap_request_new();
    if (request == nullptr)
        return 0;
    IcapSession session;
    memset(&session, 0, sizeof session);
    session.request = request;
    const uint8_t *rest = nullptr;
    size_t left = receive_head(request->icap_head, data + 1, size - 1, step, &rest);
    if (request->icap_head->complete && icap_parse_request_head(&session) == 0) {
        char list[ICAP_ENCAPSULATED_MAX];
        icap_encapsulated_format(request, list, sizeof list);
        encapsulated_heads(request, rest, left);
    }
    icap_request_free(request);
    return 0;
}
