/* Fuzz target: raw RAR 2.9 streams (LZ and PPMd blocks, filter definitions) through the RAR
 * reader. */
#include "tests/installer/archive/fuzz/rar_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::decodeRar(data, size, 29);
    return 0;
}
