/* Fuzz target: raw bytes as a RAR PPMd block (flags byte, memory size, escape character,
 * coded data) through the decoder, with the clean-up after a damaged model, as the RAR 2.9
 * method drives it. */
#include <stdint.h>
#include <stddef.h>

#include "installer/archive/formats/rar_ppmd.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size, pos;
};

int nextByte(void *ctx)
{
    Input *in = static_cast<Input *>(ctx);
    return in->pos < in->size ? in->data[in->pos++] : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RarPpmd *p = rarPpmdNew(&kspack_default_fops);
    if (!p)
        return 0;
    Input in{data, size, 0};
    int esc = 2;
    /* Blocks follow each other as in a stream: a later one may continue the model. */
    for (int block = 0; block < 3 && in.pos < size; block++) {
        if (rarPpmdInit(p, nextByte, &in, &esc) != 1)
            continue;
        for (int i = 0; i < 300000; i++) {
            int c = rarPpmdDecodeChar(p);
            if (c == -1) {
                rarPpmdCleanUp(p);
                break;
            }
            if (c == -2 || c == esc)
                break;
        }
    }
    rarPpmdFree(p);
    return 0;
}
