/* Fuzz target: type detection over any input, then listing and extraction as detected. */
#include "tests/installer/archive/fuzz/memory_fops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memfops::input() = memfops::Input{data, size};
    ArchiveGetType(&memfops::table(), memfops::kMemoryArchivePath, nullptr);
    memfops::extractAll(data, size, 0);
    return 0;
}
