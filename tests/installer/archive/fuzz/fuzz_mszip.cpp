/* Fuzz target: raw MSZIP blocks through the CAB reader's own decoder. */
#include "tests/installer/archive/fuzz/cab_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::decodeFolder(data, size, 1);
    return 0;
}
