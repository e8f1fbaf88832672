/* CRC-32 texts: the IEEE 802.3 checksum of a text as eight hexadecimal digits. */
#ifndef DAEMON_CORE_CRC_H
#define DAEMON_CORE_CRC_H

#include <stddef.h>

/* Writes the CRC-32 (zlib's crc32) of text's bytes up to its NUL into buf as 8
 * lower-case hexadecimal digits and a NUL ("00000000" for ""). Returns buf, or NULL
 * when text or buf is NULL or size is below 9. */
char *crc32_hex(const char *text, char *buf, size_t size);

#endif
