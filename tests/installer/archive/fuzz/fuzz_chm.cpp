/* Fuzz target: any input listed and extracted as a CHM file. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_CHM);
    return 0;
}
