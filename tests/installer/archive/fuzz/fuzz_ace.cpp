/* Fuzz target: any input listed and extracted as an ACE archive. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_ACE);
    return 0;
}
