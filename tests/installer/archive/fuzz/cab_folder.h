/* Wraps raw folder data into a cabinet of one folder and one file, so that the decoder fuzz
 * targets reach MSZIP, Quantum and LZX through the CAB reader. The input is a sequence of
 * blocks, each a 2-byte uncompressed size, a 2-byte data size and the data. */
#ifndef TESTS_INSTALLER_ARCHIVE_FUZZ_CAB_FOLDER_H
#define TESTS_INSTALLER_ARCHIVE_FUZZ_CAB_FOLDER_H

#include <string>

#include "tests/installer/archive/fuzz/zip_entry.h"

namespace memfops {

inline void decodeFolder(const uint8_t *data, size_t size, unsigned typeCompress)
{
    std::string blocks;
    unsigned count = 0;
    uint32_t total = 0;
    size_t p = 0;
    while (p + 4 <= size && count < 200) {
        unsigned uncomp = data[p] | (data[p + 1] << 8);
        size_t len = data[p + 2] | (data[p + 3] << 8);
        p += 4;
        if (len > size - p)
            len = size - p;
        put32(blocks, 0), put16(blocks, static_cast<unsigned>(len)), put16(blocks, uncomp);
        blocks.append(reinterpret_cast<const char *>(data + p), len);
        p += len;
        total += uncomp;
        count++;
    }
    const uint32_t filesAt = 36 + 8, dataAt = filesAt + 16 + 2;
    std::string cab = "MSCF";
    put32(cab, 0), put32(cab, dataAt + static_cast<uint32_t>(blocks.size())), put32(cab, 0);
    put32(cab, filesAt), put32(cab, 0), put16(cab, 0x0103), put16(cab, 1), put16(cab, 1);
    put16(cab, 0), put16(cab, 0), put16(cab, 0);
    put32(cab, dataAt), put16(cab, count), put16(cab, typeCompress);
    put32(cab, total), put32(cab, 0), put16(cab, 0), put16(cab, 0), put16(cab, 0);
    put16(cab, 0);
    cab += "f";
    cab += '\0';
    cab += blocks;
    extractAll(reinterpret_cast<const uint8_t *>(cab.data()), cab.size(), ATYPE_CAB);
}

} // namespace memfops

#endif
