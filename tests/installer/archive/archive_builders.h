/* Builders of tar and gzip bytes for the archive tests, so that hostile and damaged
 * archives can be made exactly. */
#ifndef TESTS_INSTALLER_ARCHIVE_ARCHIVE_BUILDERS_H
#define TESTS_INSTALLER_ARCHIVE_ARCHIVE_BUILDERS_H

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace archive_test {

// Builds tar and gzip images in memory and moves byte strings to and from disk. tarArchive turns
// each TarItem into a header from tarHeader, its data and zero padding; gzipMember can then wrap
// that string, or any other, and writeFile stores it. Names, type bytes and flags go in unchecked,
// so a caller can produce malformed archives. The functions share no state.
struct TarItem {
    std::string name;
    std::string data;
    char type;
};

/* One 512-byte header; ustar adds the magic, v7 has none (the checksum decides). */
inline std::string tarHeader(const std::string &name, size_t size, char type, bool ustar = true)
{
    std::string h(512, '\0');
    // A name of 100 bytes or more fills the field with no terminating NUL; anything beyond is cut
    // off.
    memcpy(&h[0], name.data(), name.size() < 100 ? name.size() : 100);
    snprintf(&h[100], 8, "%07o", 0644);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    snprintf(&h[124], 12, "%011zo", size);
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = type;
    if (ustar) {
        memcpy(&h[257], "ustar", 6);
        memcpy(&h[263], "00", 2);
    }
    // The checksum counts its own field as eight spaces, so every other field must be set before
    // this point.
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // Six octal digits always fit, as 512 * 255 is 377000 octal; snprintf's NUL lands at 154 and
    // the space follows at 155.
    snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

inline std::string tarArchive(const std::vector<TarItem> &items, bool ustar = true)
{
    std::string out;
    for (const TarItem &i : items) {
        out += tarHeader(i.name, i.data.size(), i.type, ustar);
        out += i.data;
        // The outer remainder keeps full blocks unpadded: 513 bytes get 511 zeros, 512 get none.
        out.append((512 - i.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

/* One gzip member (RFC 1952) of data; fname is stored when non-empty. */
inline std::string gzipMember(const std::string &data, const std::string &fname = "",
                              unsigned char extraFlags = 0)
{
    std::string out("\x1f\x8b\x08", 3);
    // extraFlags only sets bits; no optional field they announce is written.
    out += static_cast<char>((fname.empty() ? 0 : 0x08) | extraFlags);
    out.append(4, '\0');
    out += '\0';
    out += '\x03';
    if (!fname.empty()) {
        out += fname;
        out += '\0';
    }
    z_stream z{};
    // Negative window bits give raw Deflate, since the gzip header and trailer are written by hand
    // here.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<unsigned char> buf(deflateBound(&z, data.size()) + 64);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, Z_FINISH);
    out.append(reinterpret_cast<char *>(buf.data()), z.total_out);
    deflateEnd(&z);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(data.data()),
                      static_cast<uInt>(data.size()));
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((crc >> (8 * i)) & 0xFF);
    // Length modulo 2^32, low byte first: 300 gives 2C 01 00 00.
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    return out;
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// If the file cannot be opened, bytes keeps its old content.
inline bool readFile(const std::string &path, std::string &bytes)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

} // namespace archive_test

#endif
