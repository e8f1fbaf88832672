/* Fuzz target: any input listed and extracted as a ZIP archive, and as one behind a
 * self-extractor stub. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_ZIP);
    memfops::extractAll(data, size, ATYPE_ZIP_SFX);
    return 0;
}
