/* Wraps a raw RAR 2.0 or RAR 2.9 stream into a RAR archive, so that the decoder fuzz targets
 * reach each decoder through the RAR reader. */
#ifndef TESTS_INSTALLER_ARCHIVE_FUZZ_RAR_ENTRY_H
#define TESTS_INSTALLER_ARCHIVE_FUZZ_RAR_ENTRY_H

#include <string>

#include "tests/installer/archive/fuzz/memory_fops.h"

namespace memfops {

inline void rarPut(std::string &s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/* A file header of unpack version ver with the packed bytes after it. */
inline std::string rarFileBlock(const uint8_t *packed, size_t n, uint32_t size, int ver,
                                unsigned flags, char name)
{
    std::string b;
    rarPut(b, 0, 2);
    b += '\x74';
    rarPut(b, 0x8000 | flags, 2);
    rarPut(b, 33, 2);
    rarPut(b, static_cast<uint32_t>(n), 4);
    rarPut(b, size, 4);
    b += '\x02';
    rarPut(b, 0, 4);
    rarPut(b, 0, 4);
    b += static_cast<char>(ver);
    b += '\x33';
    rarPut(b, 1, 2);
    rarPut(b, 0x20, 4);
    b += name;
    b.append(reinterpret_cast<const char *>(packed), n);
    return b;
}

/* The first input byte picks the declared size (bit 7: 4 GB, else 8 times the input) and
 * whether the rest is split into two solid entries (bit 0). */
inline void decodeRar(const uint8_t *data, size_t size, int ver)
{
    if (size < 1)
        return;
    uint32_t declared = (data[0] & 0x80) ? 0xFFFFFFFFu : static_cast<uint32_t>(size) * 8;
    std::string rar("Rar!\x1A\x07\x00", 7);
    bool solid = data[0] & 1;
    rarPut(rar, 0, 2);
    rar += '\x73';
    rarPut(rar, solid ? 0x0008 : 0, 2);
    rarPut(rar, 13, 2);
    rarPut(rar, 0, 6);
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    if (solid) {
        size_t half = n / 2;
        rar += rarFileBlock(p, half, declared / 2, ver, 0, 'a');
        rar += rarFileBlock(p + half, n - half, declared / 2, ver, 0x10, 'b');
    } else {
        rar += rarFileBlock(p, n, declared, ver, 0, 'a');
    }
    extractAll(reinterpret_cast<const uint8_t *>(rar.data()), rar.size(), ATYPE_RAR);
}

} // namespace memfops

#endif
