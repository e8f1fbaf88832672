/* CRC-32 texts: the IEEE 802.3 checksum of a text as eight hexadecimal digits. */
#include "daemon/core/crc.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

char *crc32_hex(const char *text, char *buf, size_t size)
{
    if (text == nullptr || buf == nullptr || size < 9)
        return nullptr;
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t len = strlen(text);
    const Bytef *p = reinterpret_cast<const Bytef *>(text);
    /* zlib takes lengths as uInt; feed longer texts in pieces. */
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        crc = crc32(crc, p, n);
        p += n;
        len -= n;
    }
    snprintf(buf, size, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
    return buf;
}
