/* Fuzz target: raw Quantum blocks (first byte: window bits) through the CAB reader's decoder. */
#include "tests/installer/archive/fuzz/cab_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0)
        memfops::decodeFolder(data + 1, size - 1, 2u | ((15u + data[0] % 7u) << 8));
    return 0;
}
