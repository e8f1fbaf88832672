/* Fuzz target: any input listed and extracted as a RAR archive, and as one behind a
 * self-extractor stub. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_RAR);
    memfops::extractAll(data, size, ATYPE_RAR_SFX);
    return 0;
}
