/* Fuzz target: raw reduced streams (the first byte's low bits pick the factor) through the ZIP reader's decoder. */
#include "tests/installer/archive/fuzz/zip_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0)
        memfops::decodeRaw(data, size, 2 + (data[0] & 3));
    return 0;
}
