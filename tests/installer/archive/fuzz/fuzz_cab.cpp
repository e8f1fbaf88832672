/* Fuzz target: any input listed and extracted as a cabinet, and as one behind an
 * executable. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_CAB);
    memfops::extractAll(data, size, ATYPE_CAB_SFX);
    return 0;
}
