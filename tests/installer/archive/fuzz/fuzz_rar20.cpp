/* Fuzz target: raw RAR 2.0 streams (LZ and audio blocks) through the RAR reader. */
#include "tests/installer/archive/fuzz/rar_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::decodeRar(data, size, 20);
    return 0;
}
