/* Fuzz target: raw streams of the LZH family's decoders ("-lh5-", "-lh4-", "-lzs-", "-lz5-",
 * "-lh1-", "-lh2-", "-lh3-", picked by the first byte) behind a level-1 LZH header. */
#include <string>

#include "tests/installer/archive/fuzz/zip_entry.h"

using memfops::put16;
using memfops::put32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const kMethods[] = {"-lh5-", "-lh4-", "-lzs-", "-lz5-",
                                           "-lh1-", "-lh2-", "-lh3-"};
    uint32_t packed = static_cast<uint32_t>(size - 1);
    /* the declared size: a multiple of the input, or 4 GB for the bit-7 inputs */
    uint32_t declared = (data[0] & 0x80) ? 0xFFFFFFFFu : packed * 16;
    std::string body = kMethods[(data[0] & 0x7F) % 7];
    put32(body, packed);
    put32(body, declared);
    put32(body, 0);
    body += '\x20';
    body += '\x01';
    body += '\x01';
    body += 'e';
    put16(body, 0);  /* CRC-16 */
    body += 'M';     /* operating system */
    put16(body, 0);  /* no extended headers */
    int sum = 0;
    for (char c : body)
        sum += static_cast<signed char>(c);
    std::string archive;
    archive += static_cast<char>(body.size());
    archive += static_cast<char>(sum & 0xFF);
    archive += body;
    archive.append(reinterpret_cast<const char *>(data + 1), size - 1);
    memfops::extractAll(reinterpret_cast<const uint8_t *>(archive.data()), archive.size(),
                        ATYPE_LZH);
    return 0;
}
