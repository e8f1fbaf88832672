/* Fuzz target: a message body as a peer sends it, in each framing the decoder knows, fed
 * once whole and once in blocks whose lengths come from the input's first bytes. The
 * decoder keeps its state across blocks, so both runs must give the same body, the same
 * end, the same bytes beyond the end and the same verdict; any difference aborts.
 *
 * The first byte: bits 0-2 the number of block lengths that follow it (1-8), bits 3-4 the
 * framing: 0 chunked through the chunked decoder alone, 1 chunked, 2 by length, 3 until
 * close, the last three through body_receive into a body store (which spills bodies over
 * its memory limit into a file); bits 5-7 the announced length in quarters of the body
 * (0 to 7/4 of it). By length and until close the body must also be exactly what the
 * framing takes of the bytes. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daemon/core/body_store.h"
#include "daemon/net/conn.h"
#include "tests/daemon/fuzz/fuzz_daemon.h"
#include "tests/support/fuzz_dir.h"

namespace {

enum Route { DECODER_CHUNKED, STORE_CHUNKED, STORE_LENGTH, STORE_CLOSE };

struct Outcome {
    std::string body;
    std::string excess;
    size_t consumed = 0;
    bool failed = false;
    bool done = false;
};

bool set_up()
{
    const std::string &dir = fuzz_dir("fuzz-body-framing");
    return !dir.empty() &&
           fuzz_load_options(dir, "TemporaryDir " + dir + "/\nMemoryCacheSize 2048\n");
}

std::string store_content(BodyStore *store)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        size_t got = 0;
        int64_t r = body_store_read(store, sizeof buffer, buffer, &got, 1);
        if (r < 0)
            abort(); /* what was stored must read back */
        if (got == 0)
            return out;
        out.append(buffer, got);
    }
}

/* One block through the route; the input bytes it consumed, or -1 when refused. */
long feed(Route route, TransferDecoder *decoder, BodyStore *store, const char *data, size_t size,
          Outcome &out)
{
    if (route != DECODER_CHUNKED) {
        long r = body_receive(store, data, size, decoder);
        if (r < 0)
            return -1;
        if (decoder->excess_length > size)
            abort();
        out.excess.append(decoder->excess_data ? decoder->excess_data : "", decoder->excess_length);
        return static_cast<long>(size - decoder->excess_length);
    }
    char *decoded = nullptr;
    size_t decoded_length = 0;
    long used = transfer_decode_chunked(decoder, data, size, &decoded, &decoded_length);
    if (used >= 0)
        out.body.append(decoded ? decoded : "", decoded_length);
    free(decoded);
    if (used >= 0 && static_cast<size_t>(used) < size)
        out.excess.append(data + used, size - static_cast<size_t>(used));
    return used < 0 ? -1 : used;
}

/* Feeds data in blocks of the given lengths (cycled; 0 stands for 1) until the route
 * refuses or the data ends. */
Outcome decode(Route route, uint64_t length, const uint8_t *data, size_t size,
               const uint8_t *splits, size_t nsplits)
{
    Outcome out;
    TransferDecoder *decoder = transfer_decoder_new();
    BodyStore *store = body_store_new(BODY_STORE_RESPONSE);
    if (decoder == nullptr || store == nullptr)
        abort();
    decoder->framing = route == STORE_LENGTH  ? TRANSFER_LENGTH
                       : route == STORE_CLOSE ? TRANSFER_CLOSE
                                              : TRANSFER_CHUNKED;
    decoder->remaining = route == STORE_LENGTH ? length : 0;
    decoder->done = route == STORE_LENGTH && length == 0;
    size_t at = 0, split = 0;
    while (at < size) {
        size_t block = size - at;
        if (nsplits > 0) {
            size_t want = splits[split++ % nsplits];
            block = want == 0 ? 1 : (want < block ? want : block);
        }
        long used = feed(route, decoder, store, reinterpret_cast<const char *>(data + at), block,
                         out);
        if (used < 0) {
            out.failed = true;
            break;
        }
        if (static_cast<size_t>(used) > block)
            abort();
        out.consumed += static_cast<size_t>(used);
        if (static_cast<size_t>(used) < block && !decoder->done)
            abort(); /* a block is only left unread after the end of the message */
        at += block;
    }
    if (route != DECODER_CHUNKED && !out.failed)
        out.body = store_content(store);
    out.done = decoder->done != 0;
    body_store_free(store);
    transfer_decoder_free(decoder);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    if (!ready || size < 1)
        return 0;
    const Route route = static_cast<Route>((data[0] >> 3) & 3);
    const size_t wanted_splits = static_cast<size_t>(data[0] % 8) + 1;
    const size_t nsplits = wanted_splits < size ? wanted_splits : size - 1;
    const uint8_t *splits = data + 1;
    const uint8_t *body = data + 1 + nsplits;
    const size_t body_size = size - 1 - nsplits;
    const uint64_t length = static_cast<uint64_t>(body_size) * (data[0] >> 5) / 4;

    Outcome whole = decode(route, length, body, body_size, nullptr, 0);
    Outcome pieces = decode(route, length, body, body_size, splits, nsplits);
    if (whole.failed != pieces.failed || whole.done != pieces.done)
        abort();
    if (!whole.failed && (whole.body != pieces.body || whole.consumed != pieces.consumed ||
                          whole.excess != pieces.excess))
        abort();

    const std::string bytes(reinterpret_cast<const char *>(body), body_size);
    if (route == STORE_LENGTH) {
        const size_t taken = length < body_size ? static_cast<size_t>(length) : body_size;
        if (whole.failed || whole.body != bytes.substr(0, taken) ||
            whole.excess != bytes.substr(taken) || whole.done != (length <= body_size))
            abort();
    }
    if (route == STORE_CLOSE && (whole.failed || whole.body != bytes || whole.done))
        abort();
    return 0;
}
