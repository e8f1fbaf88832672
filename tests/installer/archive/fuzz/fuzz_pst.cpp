/* Fuzz target: any input listed and extracted as an Outlook personal folder file. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::extractAll(data, size, ATYPE_PST);
    return 0;
}
