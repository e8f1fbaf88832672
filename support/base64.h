/* Base64 encoding (standard alphabet, "=" padding, no line breaks). */
#ifndef BASE64_H
#define BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer size needed for the Base64 text of n bytes, terminating zero included:
 * (n + 2) / 3 * 4 + 1. Returns 0 when that size does not fit in a size_t. */
size_t base64_encoded_size(size_t n);

/* Writes the Base64 text of the n bytes at source into destination and terminates
 * it with a zero byte. destination must hold base64_encoded_size(n) bytes. Returns
 * the bytes written, zero byte included (equal to base64_encoded_size(n)); 0 when
 * destination is null, or source is null with n above 0, or n is too large. */
size_t base64_encode(char *destination, const void *source, size_t n);

#ifdef __cplusplus
}
#endif

#endif
