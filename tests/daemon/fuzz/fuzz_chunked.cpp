/* Fuzz target: a chunked body as a peer sends it, fed to the decoder once whole and once
 * in blocks whose lengths come from the input's first bytes. The decoder keeps its state
 * across blocks, so both runs must give the same body, the same end and the same verdict;
 * any difference aborts. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/net/conn.h"

namespace {

struct Outcome {
    std::string body;
    size_t consumed = 0;
    bool malformed = false;
    bool done = false;
};

/* Feeds data in blocks of the given lengths (cycled; 0 stands for 1) until the decoder
 * is done, refuses, or the data ends. */
Outcome decode(const uint8_t *data, size_t size, const uint8_t *splits, size_t nsplits)
{
    Outcome out;
    TransferDecoder *decoder = transfer_decoder_new();
    if (decoder == nullptr)
        abort();
    decoder->framing = TRANSFER_CHUNKED;
    size_t at = 0, split = 0;
    while (at < size && !decoder->done) {
        size_t block = size - at;
        if (nsplits > 0) {
            size_t want = splits[split++ % nsplits];
            block = want == 0 ? 1 : (want < block ? want : block);
        }
        char *decoded = nullptr;
        size_t decoded_length = 0;
        long used = transfer_decode_chunked(decoder, reinterpret_cast<const char *>(data + at),
                                            block, &decoded, &decoded_length);
        if (used < 0) {
            out.malformed = used == TRANSFER_MALFORMED;
            free(decoded);
            break;
        }
        if (static_cast<size_t>(used) > block)
            abort();
        out.body.append(decoded ? decoded : "", decoded_length);
        free(decoded);
        at += static_cast<size_t>(used);
        if (static_cast<size_t>(used) < block && !decoder->done)
            abort(); /* a block is only left unread after the end of the message */
    }
    out.consumed = at;
    out.done = decoder->done != 0;
    transfer_decoder_free(decoder);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t wanted_splits = static_cast<size_t>(data[0] % 8) + 1;
    const size_t nsplits = wanted_splits < size ? wanted_splits : size - 1;
    const uint8_t *splits = data + 1;
    const uint8_t *body = data + 1 + nsplits;
    const size_t body_size = size - 1 - nsplits;

    Outcome whole = decode(body, body_size, nullptr, 0);
    Outcome pieces = decode(body, body_size, splits, nsplits);
    if (whole.malformed != pieces.malformed || whole.done != pieces.done)
        abort();
    if (!whole.malformed && (whole.body != pieces.body || whole.consumed != pieces.consumed))
        abort();
    return 0;
}
