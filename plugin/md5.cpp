/* MD5 as RFC 1321 defines it, and file digests in text form. */
#include "plugin/md5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/ks_util.h"

namespace {

// Computes MD5 digests and converts them to and from 32 hexadecimal digits. A digest takes
// MD5Init, any number of MD5Update calls and one MD5Final, all sharing one context that holds the
// running state, the length in bits and the bytes of an unfinished block. Update feeds full
// 64-byte blocks to transform, and Final uses Update itself to add padding and length. getMD5 runs
// this sequence over a regular file and returns the text form.
const unsigned char kPadding[64] = {0x80};

// n must lie between 1 and 31, since a shift by 32 is undefined; the values in kShift do.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Picks bit by bit: y where x has a 1, z where it has a 0. G does the same with z choosing between
// x and y.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

/* Per-step shift amounts and the sine-derived constants of the four rounds. */
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void transform(uint32_t state[4], const unsigned char block[64])
{
    // Words are put together by shifts, lowest byte first, so the result does not depend on the
    // host's byte order: 01 02 03 04 becomes 0x04030201. The casts keep the shift by 24 out of
    // signed int.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        // Each group of 16 steps uses every word of x once, in its own order. Step 17 is in the
        // second group and takes k = (5 * 17 + 1) % 16 = 6.
        switch (i / 16) {
        case 0: f = F(b, c, d); k = i; break;
        case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
        case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
        default: f = I(b, c, d); k = (7 * i) % 16; break;
        }
        uint32_t next = b + rotl(a + f + kSine[i] + x[k], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the old state rather than replacing it, which chains each block to
    // those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    memset(x, 0, sizeof x);
}

void encode_le(unsigned char *out, const uint32_t *in, size_t words)
{
    for (size_t i = 0; i < words; ++i) {
        out[4 * i] = static_cast<unsigned char>(in[i]);
        out[4 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[4 * i + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[4 * i + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

} // namespace

void MD5Init(MD5Context *context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5Context *context, const unsigned char *data, size_t length)
{
    // Bits to bytes, modulo 64: the fill level of the buffer. After 100 bytes count is 800, and
    // 800 >> 3 = 100 leaves 36.
    size_t index = (context->count[0] >> 3) & 0x3f;
    // Both words are joined for the addition so that a carry out of the low word reaches the high
    // one.
    uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) +
                    (uint64_t(length) << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t partLen = 64 - index;
    size_t i = 0;
    // With 36 bytes buffered and 100 arriving, 28 complete the buffer, 64 are hashed straight from
    // data, and the last 8 go to the start of the buffer.
    if (length >= partLen) {
        memcpy(&context->buffer[index], data, partLen);
        transform(context->state, context->buffer);
        for (i = partLen; i + 63 < length; i += 64) transform(context->state, &data[i]);
        index = 0;
    }
    // If no block was completed, i is 0 and index still points behind the older bytes, so the new
    // ones are appended. The test also avoids a memcpy when nothing is left.
    if (length > i) memcpy(&context->buffer[index], &data[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5Context *context)
{
    unsigned char bits[8];
    // The length must be saved before padding, because MD5Update counts the padding bytes as well.
    encode_le(bits, context->count, 2);
    size_t index = (context->count[0] >> 3) & 0x3f;
    // Padding brings the fill level to 56, leaving 8 bytes for the length. An index of 3 needs 53
    // bytes; an index of 60 has no room left and needs 60, running into one more block. The result
    // ranges from 1 to 64, the size of kPadding.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, padLen);
    MD5Update(context, bits, 8);
    encode_le(digest, context->state, 4);
    memset(context, 0, sizeof *context);
}

char toChar(int n)
{
    // The mask lets md52str pass a whole byte and get the digit of its low half.
    return "0123456789abcdef"[n & 0xf];
}

int toNumber(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are refused too, so str2md5 accepts only the form md52str writes.
    return -1;
}

void md52str(char *text, const unsigned char digest[16])
{
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = toChar(digest[i] >> 4);
        text[2 * i + 1] = toChar(digest[i]);
    }
    text[32] = '\0';
}

char *md(const unsigned char digest[16])
{
    char *text = static_cast<char *>(malloc(33));
    if (text) md52str(text, digest);
    return text;
}

bool str2md5(unsigned char digest[16], const char *text)
{
    // The exact length is checked first, so the loop can read 32 characters without looking for
    // the end.
    if (!text || strlen(text) != 32) return false;
    // Collected aside, so that a bad digit late in the text does not leave half a result in
    // digest.
    unsigned char out[16];
    for (int i = 0; i < 16; ++i) {
        int hi = toNumber(text[2 * i]), lo = toNumber(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    memcpy(digest, out, sizeof out);
    return true;
}

void MDPrint(const unsigned char digest[16])
{
    char text[33];
    md52str(text, digest);
    fputs(text, stdout);
}

std::string getMD5(const std::string &path)
{
    // These zeros become the returned text when the file cannot be opened.
    unsigned char digest[16] = {0};
    struct stat st;
    /* Hashed only when regular: a named pipe at a watched name would otherwise hold the
     * watcher, and the plug-in's stop with it. */
    int fd = ks_open_regular(path, O_RDONLY | O_CLOEXEC, &st);
    if (fd >= 0) {
        MD5Context ctx;
        MD5Init(&ctx);
        unsigned char buf[4096];
        off_t done = 0;
        // The size taken at opening bounds the loop, so a file that keeps growing cannot hold it
        // for ever; one that shrinks ends it through a read of 0. An empty file skips the loop and
        // gets the digest of empty input, not zeros.
        while (done < st.st_size) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            MD5Update(&ctx, buf, static_cast<size_t>(n));
            done += n;
        }
        MD5Final(digest, &ctx);
        close(fd);
    }
    char text[33];
    md52str(text, digest);
    return text;
}
