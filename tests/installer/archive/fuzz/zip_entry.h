/* Wraps a raw compressed stream into a ZIP of one entry, so that the decoder fuzz targets
 * reach each method decoder through the ZIP reader. */
#ifndef TESTS_INSTALLER_ARCHIVE_FUZZ_ZIP_ENTRY_H
#define TESTS_INSTALLER_ARCHIVE_FUZZ_ZIP_ENTRY_H

#include <string>

#include "tests/installer/archive/fuzz/memory_fops.h"

namespace memfops {

inline void put16(std::string &s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

inline void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

/* One entry "e" of the method and general-purpose flags, declared to unpack to size. */
inline std::string zipOfOne(const uint8_t *raw, size_t n, unsigned method, unsigned flags,
                            uint32_t size)
{
    std::string local = "PK\x03\x04";
    put16(local, 20), put16(local, flags), put16(local, method), put32(local, 0);
    put32(local, 0), put32(local, static_cast<uint32_t>(n)), put32(local, size);
    put16(local, 1), put16(local, 0);
    local += 'e';
    local.append(reinterpret_cast<const char *>(raw), n);
    std::string central = "PK\x01\x02";
    put16(central, 20), put16(central, 20), put16(central, flags), put16(central, method);
    put32(central, 0), put32(central, 0), put32(central, static_cast<uint32_t>(n));
    put32(central, size), put16(central, 1), put32(central, 0), put32(central, 0);
    put32(central, 0), put32(central, 0);
    central += 'e';
    std::string end = "PK\x05\x06";
    put32(end, 0), put16(end, 1), put16(end, 1);
    put32(end, static_cast<uint32_t>(central.size()));
    put32(end, static_cast<uint32_t>(local.size())), put16(end, 0);
    return local + central + end;
}

/* Extracts the raw stream as an entry of method; the first input byte picks the flags and
 * the declared size's scale. */
inline void decodeRaw(const uint8_t *data, size_t size, unsigned method)
{
    if (size < 1)
        return;
    unsigned flags = data[0] & 0x06;
    uint32_t declared = (data[0] & 0x80) ? 0xFFFFFFFFu : static_cast<uint32_t>(size) * 8;
    std::string zip = zipOfOne(data + 1, size - 1, method, flags, declared);
    extractAll(reinterpret_cast<const uint8_t *>(zip.data()), zip.size(), ATYPE_ZIP);
}

} // namespace memfops

#endif
