/* Fuzz target: raw shrunk streams through the ZIP reader's decoder. */
#include "tests/installer/archive/fuzz/zip_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0)
        memfops::decodeRaw(data, size, 1);
    return 0;
}
