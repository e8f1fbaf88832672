/* Fuzz target: any input listed and extracted as an LZH archive, plain and self-extracting. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_LZH);
    memfops::extractAll(data, size, ATYPE_LZH_SFX);
    return 0;
}
