/* MD5 as RFC 1321 defines it; the key digests of the database files depend on it. */
#include "urlrating/localdb/md5.h"

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

/* Per-step constants: floor(abs(sin(i + 1)) * 2^32). */
const uint32_t K[64] = {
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

const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void Md5::reset() {
  count_[0] = count_[1] = 0;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  std::memset(buffer_, 0, sizeof buffer_);
}

void Md5::transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    switch (i >> 4) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
      default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + K[i] + x[g], S[i >> 4][i & 3]);
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

Md5 &Md5::update(const void *data, long len) {
  if (len < 1) return *this;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  size_t n = size_t(len);
  size_t have = (count_[0] >> 3) & 63;
  uint64_t bits = (uint64_t(count_[1]) << 32 | count_[0]) + uint64_t(n) * 8;
  count_[0] = uint32_t(bits);
  count_[1] = uint32_t(bits >> 32);
  if (have) {
    size_t take = 64 - have < n ? 64 - have : n;
    std::memcpy(buffer_ + have, in, take);
    in += take;
    n -= take;
    if (have + take < 64) return *this;
    transform(buffer_);
  }
  for (; n >= 64; in += 64, n -= 64) transform(in);
  if (n) std::memcpy(buffer_, in, n);
  return *this;
}

Md5 &Md5::final(uint8_t digest[16]) {
  uint8_t length[8];
  store_le32(length, count_[0]);
  store_le32(length + 4, count_[1]);
  static const uint8_t pad[64] = {0x80};
  size_t have = (count_[0] >> 3) & 63;
  update(pad, long(have < 56 ? 56 - have : 120 - have));
  update(length, 8);
  for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, state_[i]);
  reset();
  return *this;
}
