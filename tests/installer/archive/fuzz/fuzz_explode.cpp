/* Fuzz target: raw imploded streams (the first byte's bits 1 and 2 are the flags) through the ZIP reader's decoder. */
#include "tests/installer/archive/fuzz/zip_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0)
        memfops::decodeRaw(data, size, 6);
    return 0;
}
