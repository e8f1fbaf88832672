/* Base64 encoding (standard alphabet, "=" padding, no line breaks). */
#include "support/base64.h"

#include <stdint.h>

// Each group of three input bytes is packed into a 24-bit value whose four 6-bit slices index this
// table. The encoder asks the size function first, and a size of 0 stops it before it writes
// anything.
static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_encoded_size(size_t n)
{
    // Dividing first avoids the sum n + 2, which would wrap for n near SIZE_MAX.
    size_t groups = n / 3 + (n % 3 != 0 ? 1 : 0);
    if (groups > (SIZE_MAX - 1) / 4)
        return 0;
    return groups * 4 + 1;
}

size_t base64_encode(char *destination, const void *source, size_t n)
{
    size_t total = base64_encoded_size(n);
    if (destination == nullptr || total == 0 || (source == nullptr && n > 0))
        return 0;

    const unsigned char *in = static_cast<const unsigned char *>(source);
    char *out = destination;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = base64_alphabet[(v >> 18) & 0x3f];
        *out++ = base64_alphabet[(v >> 12) & 0x3f];
        *out++ = base64_alphabet[(v >> 6) & 0x3f];
        *out++ = base64_alphabet[v & 0x3f];
    }
    size_t rest = n - i;
    // One leftover byte gives two characters and "==", two give three and "=". For "M" (0x4d), v
    // is 0x4d0000 and the slices are 19 and 16, so the text is "TQ==".
    if (rest > 0) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2)
            v |= uint32_t(in[i + 1]) << 8;
        *out++ = base64_alphabet[(v >> 18) & 0x3f];
        *out++ = base64_alphabet[(v >> 12) & 0x3f];
        *out++ = rest == 2 ? base64_alphabet[(v >> 6) & 0x3f] : '=';
        *out++ = '=';
    }
    *out++ = '\0';
    return size_t(out - destination);
}
