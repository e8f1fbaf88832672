/* Fuzz target: raw Deflate (first byte even) and Deflate64 (odd) streams through the ZIP
 * reader's own decoder. */
#include "tests/installer/archive/fuzz/zip_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0)
        memfops::decodeRaw(data, size, (data[0] & 1) ? 9 : 8);
    return 0;
}
