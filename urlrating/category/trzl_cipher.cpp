/* The category-service client's own AES (FIPS-197) with ECB and PKCS#7 wrappers, MD4
 * (RFC 1320) and byte-order helper. */
#include "urlrating/category/trzl.h"

#include <string.h>

namespace trzl {

namespace {

// Doubles a value in the AES byte field; a bit shifted out at the top is folded back with 0x1b.
// 0x57 gives 0xae, and 0xae gives 0x47.
constexpr uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies in the same field by adding (XOR) the doublings of a that b's bits select. gmul(0x80,
// 3) is 0x80 ^ 0x1b = 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

// te joins the S-box with MixColumns and td joins the inverse S-box with InvMixColumns, so a
// middle round needs just four lookups and a round key per column. The plain boxes serve the last
// round, which has no column mixing.
struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr uint32_t ror8(uint32_t w) { return (w >> 8) | (w << 24); }

/* The S-box from the multiplicative inverse and the affine map, then the round tables. */
constexpr Tables make_tables() {
    Tables t{};
    for (int x = 0; x < 256; x++) {
        uint8_t invx = 0;
        // Tries the candidates until the product is 1. Zero has no inverse and keeps 0, which the
        // steps below turn into 0x63.
        for (int y = 1; y < 256 && x; y++)
            if (gmul((uint8_t)x, (uint8_t)y) == 1) { invx = (uint8_t)y; break; }
        // XORs the inverse with its rotations by 1 to 4 bits. For x = 1 that is 01 ^ 02 ^ 04 ^ 08
        // ^ 10 = 1f, and with 0x63 the entry becomes 0x7c.
        uint8_t s = invx, r = invx;
        for (int i = 0; i < 4; i++) {
            r = (uint8_t)((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.sbox[x] = s;
        t.inv[s] = (uint8_t)x;
    }
    // This needs a second loop: inv is filled in S-box order, so inv[x] is certain to be there
    // only after the first loop has ended.
    for (int x = 0; x < 256; x++) {
        uint8_t s = t.sbox[x];
        // The bytes from the top are 2s, s, s and 3s. For x = 0, s is 0x63 and the word is
        // 0xc66363a5.
        uint32_t e = ((uint32_t)gmul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) |
                     gmul(s, 3);
        uint8_t v = t.inv[x];
        uint32_t d = ((uint32_t)gmul(v, 14) << 24) | ((uint32_t)gmul(v, 9) << 16) |
                     ((uint32_t)gmul(v, 13) << 8) | gmul(v, 11);
        // Table k is table 0 rotated right by k bytes, which places the contribution of a byte
        // from row k.
        for (int k = 0; k < 4; k++) {
            t.te[k][x] = e;
            t.td[k][x] = d;
            e = ror8(e);
            d = ror8(d);
        }
    }
    return t;
}

const Tables T = make_tables();

// Reads big-endian words byte by byte, so neither the machine's byte order nor the alignment of p
// matters. store32 is its counterpart.
inline uint32_t load32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void store32(unsigned char *p, uint32_t w) {
    p[0] = (unsigned char)(w >> 24);
    p[1] = (unsigned char)(w >> 16);
    p[2] = (unsigned char)(w >> 8);
    p[3] = (unsigned char)w;
}

// Applies the S-box to the four bytes of a word; the key expansion uses it.
inline uint32_t subword(uint32_t w) {
    return ((uint32_t)T.sbox[w >> 24] << 24) | ((uint32_t)T.sbox[(w >> 16) & 0xff] << 16) |
           ((uint32_t)T.sbox[(w >> 8) & 0xff] << 8) | T.sbox[w & 0xff];
}

/* InvMixColumns of one round-key word, through the tables: td[sbox[b]] undoes the S-box. */
inline uint32_t invmix(uint32_t w) {
    return T.td[0][T.sbox[w >> 24]] ^ T.td[1][T.sbox[(w >> 16) & 0xff]] ^
           T.td[2][T.sbox[(w >> 8) & 0xff]] ^ T.td[3][T.sbox[w & 0xff]];
}

}  // namespace

// Expands a key of 128, 192 or 256 bits into encryption and decryption round keys. Another size or
// a null key leaves rounds at 0, which aesencrypt and aesdecrypt answer with -1. For 256 bits nk
// is 8, nr is 14 and 60 words are made; for 128 bits it is 4, 10 and 44.
void aessetkey(const unsigned char *key, int bits, TRZLAesContext *ctx) {
    if (!ctx) return;
    memset(ctx, 0, sizeof *ctx);
    ctx->keybits = (uint32_t)bits;
    int nk = bits / 32;
    if ((bits != 128 && bits != 192 && bits != 256) || !key) return; /* 0 rounds */
    int nr = nk + 6;
    ctx->rounds = (uint32_t)nr;
    int total = 4 * (nr + 1);
    uint32_t *w = ctx->ek;
    for (int i = 0; i < nk; i++) w[i] = load32(key + 4 * i);
    uint32_t rcon = 0x01;
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        // The first word of each key-length group is rotated by one byte, substituted and mixed
        // with a round constant that doubles each time.
        if (i % nk == 0) {
            t = subword((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = xtime((uint8_t)rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys get here, where nk is 8: words 12, 20, 28 and so on get an extra
            // substitution.
            t = subword(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    /* Round keys in reverse order, middle ones passed through InvMixColumns. */
    for (int r = 0; r <= nr; r++)
        for (int c = 0; c < 4; c++) {
            // With this order decryption walks its keys forward, just as encryption does. For nr =
            // 14, r = 1 takes the words from 52 on. The first and last keys stay as they are
            // because no column mixing stands next to them.
            uint32_t k = w[4 * (nr - r) + c];
            ctx->dk[4 * r + c] = (r == 0 || r == nr) ? k : invmix(k);
        }
}

// Encrypts one block. The context must have rounds above 0, which aesencrypt checks. All input is
// loaded before the first store, so in and out may be the same block.
void aes_encrypt_block(const TRZLAesContext *ctx, const unsigned char in[16],
                       unsigned char out[16]) {
    const uint32_t *rk = ctx->ek;
    uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
    int nr = (int)ctx->rounds;
    for (int r = 1; r < nr; r++) {
        rk += 4;
        // Taking each following byte from the next column does the ShiftRows step as part of the
        // lookup.
        uint32_t t0 = T.te[0][s0 >> 24] ^ T.te[1][(s1 >> 16) & 0xff] ^
                      T.te[2][(s2 >> 8) & 0xff] ^ T.te[3][s3 & 0xff] ^ rk[0];
        uint32_t t1 = T.te[0][s1 >> 24] ^ T.te[1][(s2 >> 16) & 0xff] ^
                      T.te[2][(s3 >> 8) & 0xff] ^ T.te[3][s0 & 0xff] ^ rk[1];
        uint32_t t2 = T.te[0][s2 >> 24] ^ T.te[1][(s3 >> 16) & 0xff] ^
                      T.te[2][(s0 >> 8) & 0xff] ^ T.te[3][s1 & 0xff] ^ rk[2];
        uint32_t t3 = T.te[0][s3 >> 24] ^ T.te[1][(s0 >> 16) & 0xff] ^
                      T.te[2][(s1 >> 8) & 0xff] ^ T.te[3][s2 & 0xff] ^ rk[3];
        // The new columns are collected in temporaries because each of them reads all four old
        // ones.
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    // The last round leaves out MixColumns, so it uses the plain S-box instead of the te tables.
    const uint8_t *S = T.sbox;
    uint32_t o0 = ((uint32_t)S[s0 >> 24] << 24) | ((uint32_t)S[(s1 >> 16) & 0xff] << 16) |
                  ((uint32_t)S[(s2 >> 8) & 0xff] << 8) | S[s3 & 0xff];
    uint32_t o1 = ((uint32_t)S[s1 >> 24] << 24) | ((uint32_t)S[(s2 >> 16) & 0xff] << 16) |
                  ((uint32_t)S[(s3 >> 8) & 0xff] << 8) | S[s0 & 0xff];
    uint32_t o2 = ((uint32_t)S[s2 >> 24] << 24) | ((uint32_t)S[(s3 >> 16) & 0xff] << 16) |
                  ((uint32_t)S[(s0 >> 8) & 0xff] << 8) | S[s1 & 0xff];
    uint32_t o3 = ((uint32_t)S[s3 >> 24] << 24) | ((uint32_t)S[(s0 >> 16) & 0xff] << 16) |
                  ((uint32_t)S[(s1 >> 8) & 0xff] << 8) | S[s2 & 0xff];
    store32(out, o0 ^ rk[0]);
    store32(out + 4, o1 ^ rk[1]);
    store32(out + 8, o2 ^ rk[2]);
    store32(out + 12, o3 ^ rk[3]);
}

// Same form as encryption, but the bytes come from the columns in the opposite direction (s0, s3,
// s2, s1), which undoes ShiftRows. It relies on the dk keys, whose middle rounds aessetkey has
// already passed through InvMixColumns.
void aes_decrypt_block(const TRZLAesContext *ctx, const unsigned char in[16],
                       unsigned char out[16]) {
    const uint32_t *rk = ctx->dk;
    uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
    int nr = (int)ctx->rounds;
    for (int r = 1; r < nr; r++) {
        rk += 4;
        uint32_t t0 = T.td[0][s0 >> 24] ^ T.td[1][(s3 >> 16) & 0xff] ^
                      T.td[2][(s2 >> 8) & 0xff] ^ T.td[3][s1 & 0xff] ^ rk[0];
        uint32_t t1 = T.td[0][s1 >> 24] ^ T.td[1][(s0 >> 16) & 0xff] ^
                      T.td[2][(s3 >> 8) & 0xff] ^ T.td[3][s2 & 0xff] ^ rk[1];
        uint32_t t2 = T.td[0][s2 >> 24] ^ T.td[1][(s1 >> 16) & 0xff] ^
                      T.td[2][(s0 >> 8) & 0xff] ^ T.td[3][s3 & 0xff] ^ rk[2];
        uint32_t t3 = T.td[0][s3 >> 24] ^ T.td[1][(s2 >> 16) & 0xff] ^
                      T.td[2][(s1 >> 8) & 0xff] ^ T.td[3][s0 & 0xff] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    const uint8_t *I = T.inv;
    uint32_t o0 = ((uint32_t)I[s0 >> 24] << 24) | ((uint32_t)I[(s3 >> 16) & 0xff] << 16) |
                  ((uint32_t)I[(s2 >> 8) & 0xff] << 8) | I[s1 & 0xff];
    uint32_t o1 = ((uint32_t)I[s1 >> 24] << 24) | ((uint32_t)I[(s0 >> 16) & 0xff] << 16) |
                  ((uint32_t)I[(s3 >> 8) & 0xff] << 8) | I[s2 & 0xff];
    uint32_t o2 = ((uint32_t)I[s2 >> 24] << 24) | ((uint32_t)I[(s1 >> 16) & 0xff] << 16) |
                  ((uint32_t)I[(s0 >> 8) & 0xff] << 8) | I[s3 & 0xff];
    uint32_t o3 = ((uint32_t)I[s3 >> 24] << 24) | ((uint32_t)I[(s2 >> 16) & 0xff] << 16) |
                  ((uint32_t)I[(s1 >> 8) & 0xff] << 8) | I[s0 & 0xff];
    store32(out, o0 ^ rk[0]);
    store32(out + 4, o1 ^ rk[1]);
    store32(out + 8, o2 ^ rk[2]);
    store32(out + 12, o3 ^ rk[3]);
}

// Encrypts each block on its own and adds 1 to 16 bytes of padding, so out needs room for (len /
// 16 + 1) * 16 bytes: 20 bytes of input give 32, the last 12 holding 0x0c, and 16 bytes also give
// 32. Empty input returns 0 and writes nothing.
int aesencrypt(const TRZLAesContext *ctx, const unsigned char *in, int len,
               unsigned char *out) {
    if (!ctx || ctx->rounds == 0) return -1;
    if (!in || len <= 0) return 0;
    int full = len / 16;
    for (int i = 0; i < full; i++) aes_encrypt_block(ctx, in + 16 * i, out + 16 * i);
    unsigned char last[16];
    int rest = len % 16;
    memcpy(last, in + 16 * full, (size_t)rest);
    memset(last + rest, 16 - rest, (size_t)(16 - rest));
    aes_encrypt_block(ctx, last, out + 16 * full);
    return (full + 1) * 16;
}

// Returns the length without padding: 48 bytes ending in eight bytes of 0x08 give 40. It returns 0
// for empty input and -1 for a context without rounds, a length that is not a multiple of 16 or
// padding bytes that disagree.
int aesdecrypt(const TRZLAesContext *ctx, const unsigned char *in, int len,
               unsigned char *out) {
    if (!ctx || ctx->rounds == 0) return -1;
    if (!in || len < 1) return 0;
    if (len % 16) return -1;
    int blocks = len / 16;
    // These blocks are written before the padding is looked at, so out may hold data even when the
    // result is -1.
    for (int i = 0; i < blocks - 1; i++) aes_decrypt_block(ctx, in + 16 * i, out + 16 * i);
    unsigned char last[16];
    // The last block is decrypted aside so that just its data bytes are copied and no padding
    // reaches out.
    aes_decrypt_block(ctx, in + 16 * (blocks - 1), last);
    int n = last[15];
    if (n > 16) return -1;
    for (int i = 16 - n; i < 16; i++)
        if (last[i] != n) return -1;
    memcpy(out + 16 * (blocks - 1), last, (size_t)(16 - n));
    return len - n;
}

/* ---- MD4 ---- */

namespace {

// n must be 1 to 31: a shift by 32 is undefined for a 32-bit value.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into the state. Unlike the AES code above, MD4 reads its words
// little-endian, so load32 does not fit here.
void md4block(uint32_t st[4], const unsigned char *p) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) |
               ((uint32_t)p[4 * i + 2] << 16) | ((uint32_t)p[4 * i + 3] << 24);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
// F picks y or z by the bits of x, G is the majority of the three, and H is their parity. The step
// macros change just their first argument, so the calls below swap the roles of a to d instead of
// moving values.
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define R1(a, b, c, d, k, s) a = rotl(a + F(b, c, d) + x[k], s)
#define R2(a, b, c, d, k, s) a = rotl(a + G(b, c, d) + x[k] + 0x5a827999u, s)
#define R3(a, b, c, d, k, s) a = rotl(a + H(b, c, d) + x[k] + 0x6ed9eba1u, s)
    for (int i = 0; i < 16; i += 4) {
        R1(a, b, c, d, i, 3); R1(d, a, b, c, i + 1, 7);
        R1(c, d, a, b, i + 2, 11); R1(b, c, d, a, i + 3, 19);
    }
    // Takes the words by column: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
    for (int i = 0; i < 4; i++) {
        R2(a, b, c, d, i, 3); R2(d, a, b, c, i + 4, 5);
        R2(c, d, a, b, i + 8, 9); R2(b, c, d, a, i + 12, 13);
    }
    // Together with the offsets 0, 8, 4 and 12 this gives the third round's word order 0, 8, 4,
    // 12, 2, 10, 6, 14, 1 and so on.
    static const int order[4] = {0, 2, 1, 3};
    for (int j = 0; j < 4; j++) {
        int i = order[j];
        R3(a, b, c, d, i, 3); R3(d, a, b, c, i + 8, 9);
        R3(c, d, a, b, i + 4, 11); R3(b, c, d, a, i + 12, 15);
    }
#undef F
#undef G
#undef H
#undef R1
#undef R2
#undef R3
    // The block's result is added to the state it started from, so blocks must be given in order.
    st[0] += a; st[1] += b; st[2] += c; st[3] += d;
}

}  // namespace

void md4init(TRZLMd4Context *ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->count[0] = ctx->count[1] = 0;
}

// Takes input in pieces of any size; the digest does not depend on how it was cut. The count is
// kept in bits, low word first, and also tells how full the buffer is: after 70 bytes it is 560,
// and 560 / 8 modulo 64 leaves 6 waiting.
void md4update(TRZLMd4Context *ctx, const unsigned char *data, size_t len) {
    size_t have = (ctx->count[0] >> 3) & 63;
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
    if (have) {
        size_t need = 64 - have;
        if (len < need) {
            memcpy(ctx->buffer + have, data, len);
            return;
        }
        memcpy(ctx->buffer + have, data, need);
        md4block(ctx->state, ctx->buffer);
        data += need;
        len -= need;
    }
    for (; len >= 64; data += 64, len -= 64) md4block(ctx->state, data);
    memcpy(ctx->buffer, data, len);
}

// Pads, writes the digest and wipes the context, which needs md4init before it is used again.
void md4final(unsigned char digest[16], TRZLMd4Context *ctx) {
    unsigned char bits[8];
    // The length is saved first, because the padding goes through md4update and raises the count.
    for (int i = 0; i < 4; i++) {
        bits[i] = (unsigned char)(ctx->count[0] >> (8 * i));
        bits[4 + i] = (unsigned char)(ctx->count[1] >> (8 * i));
    }
    size_t have = (ctx->count[0] >> 3) & 63;
    static const unsigned char pad[64] = {0x80};
    // Pads until 8 bytes are left in a block for the length. With 3 bytes waiting it adds 53 to
    // reach 56; with 60 there is no room, so it adds 60 to reach 120, in the next block.
    md4update(ctx, pad, have < 56 ? 56 - have : 120 - have);
    md4update(ctx, bits, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) digest[4 * i + j] = (unsigned char)(ctx->state[i] >> (8 * j));
    memset(ctx, 0, sizeof *ctx);
}

/* ---- byte order ---- */

int islittleendian(void) {
    // Worked out once, by looking at which end of the number 1 comes first in memory.
    static const int little = [] {
        uint32_t one = 1;
        unsigned char first;
        memcpy(&first, &one, 1);
        return first == 1 ? 1 : 0;
    }();
    return little;
}

// Turns one little-endian number into the machine's order in place, by reversing it on big-endian
// machines. len is the width of that single number, so an array needs a call for each element.
int fromlittleendian(unsigned char *bytes, int len) {
    if (!bytes || len < 0) return -1;
    if (islittleendian()) return 0;
    for (int i = 0, j = len - 1; i < j; i++, j--) {
        unsigned char t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
    return 0;
}

}  // namespace trzl
