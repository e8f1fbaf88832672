/* The category-service client's AES, ECB/PKCS#7 wrappers, MD4 and byte order. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

// Checks the client's cipher, digest and byte order helpers against published vectors and
// hand-built edge cases. The block calls work on exactly 16 bytes, while aesencrypt and aesdecrypt
// add and strip padding and return a length, or -1 on refusal. AES calls need a context that
// aessetkey has filled, and one context serves both directions. The tests share no state, so they
// can run in any order.
TEST(TrzlAes, Fips197AppendixC) {
    const struct { int bits; const char *ct; } cases[] = {
        {128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "8ea2b7ca516745bfeafc49904b496089"},
    };
    Bytes key;
    for (int i = 0; i < 32; i++) key.push_back((unsigned char)i);
    Bytes plain = fromhex("00112233445566778899aabbccddeeff");
    for (const auto &c : cases) {
        TRZLAesContext ctx;
        aessetkey(key.data(), c.bits, &ctx);
        // The rounds follow from the key length in 32-bit words plus 6: 128 bits give 10, 192 give
        // 12 and 256 give 14.
        EXPECT_EQ(ctx.rounds, (uint32_t)(c.bits / 32 + 6));
        unsigned char out[16], back[16];
        aes_encrypt_block(&ctx, plain.data(), out);
        EXPECT_EQ(tohex(out, 16), c.ct) << c.bits;
        aes_decrypt_block(&ctx, out, back);
        EXPECT_EQ(tohex(back, 16), tohex(plain.data(), 16)) << c.bits;
    }
}

// Padding is added even when the input already fills its last block, so 16 bytes become 32. Empty
// input is the exception: it gives 0 and no padding block.
TEST(TrzlAes, EcbPaddingLengths) {
    TRZLAesContext ctx;
    Bytes key(32, 7);
    aessetkey(key.data(), 256, &ctx);
    unsigned char out[80];
    Bytes in(48, 'x');
    EXPECT_EQ(aesencrypt(&ctx, in.data(), 15, out), 16);
    EXPECT_EQ(aesencrypt(&ctx, in.data(), 0, out), 0);
    EXPECT_EQ(aesencrypt(nullptr, in.data(), 15, out), -1);
    // This must stop the test on failure, because the comparison below reads the second block,
    // which is written only when the result is 32.
    ASSERT_EQ(aesencrypt(&ctx, in.data(), 16, out), 32);
    /* The second block is sixteen bytes of value 16, enciphered. */
    unsigned char pad[16], padenc[16];
    memset(pad, 16, 16);
    aes_encrypt_block(&ctx, pad, padenc);
    EXPECT_EQ(memcmp(out + 16, padenc, 16), 0);

    // The lengths cover both sides of each block boundary: 15 gives 16, 16 gives 32, and 48 gives
    // 64, which just fills enc.
    for (int len = 1; len <= 48; len++) {
        unsigned char enc[64], dec[64];
        int n = aesencrypt(&ctx, in.data(), len, enc);
        ASSERT_EQ(n, (len / 16 + 1) * 16);
        ASSERT_EQ(aesdecrypt(&ctx, enc, n, dec), len);
        EXPECT_EQ(memcmp(dec, in.data(), (size_t)len), 0);
    }
}

TEST(TrzlAes, DecryptRefusesBadInput) {
    TRZLAesContext ctx;
    Bytes key(32, 3);
    aessetkey(key.data(), 256, &ctx);
    // Builds one enciphered block whose plain text ends in the given bytes. It uses the block
    // call, which adds no padding, so aesdecrypt takes the tail itself as the padding. With {3, 3,
    // 3} the tail fills places 13 to 15 and 13 bytes of text remain.
    auto block_with = [&](std::vector<int> tail) {
        unsigned char plain[16], enc[16];
        memset(plain, 'a', 16);
        for (size_t i = 0; i < tail.size(); i++) plain[16 - tail.size() + i] = (unsigned char)tail[i];
        aes_encrypt_block(&ctx, plain, enc);
        return Bytes(enc, enc + 16);
    };
    unsigned char out[48];
    const struct { std::vector<int> tail; int rc; } cases[] = {
        {{17}, -1},        /* padding above 16 */
        {{'a', 2, 3}, -1}, /* byte before the last is not 3 */
        {{3, 3, 3}, 13},
        {{0}, 16},         /* padding value 0 removes nothing */
        {{16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 0},
    };
    for (const auto &c : cases) {
        Bytes enc = block_with(c.tail);
        EXPECT_EQ(aesdecrypt(&ctx, enc.data(), 16, out), c.rc);
    }
    // Seventeen bytes are not a whole number of blocks and are refused, whereas zero bytes count
    // as success with an empty result.
    Bytes seventeen(17, 1);
    EXPECT_EQ(aesdecrypt(&ctx, seventeen.data(), 17, out), -1);
    EXPECT_EQ(aesdecrypt(&ctx, seventeen.data(), 0, out), 0);

    // A key of 100 bits is no AES key size. aessetkey leaves rounds at 0, and both directions then
    // refuse the context.
    TRZLAesContext bad;
    aessetkey(key.data(), 100, &bad);
    EXPECT_EQ(bad.rounds, 0u);
    EXPECT_EQ(aesencrypt(&bad, key.data(), 16, out), -1);
    EXPECT_EQ(aesdecrypt(&bad, key.data(), 16, out), -1);
}

TEST(TrzlMd4, Rfc1320TestSuite) {
    const struct { const char *in; const char *digest; } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto &c : cases) {
        /* Whole and byte by byte give the same digest. */
        for (int piecewise = 0; piecewise < 2; piecewise++) {
            // Each pass needs a new context, because md4final wipes the one it is given.
            TRZLMd4Context ctx;
            md4init(&ctx);
            size_t n = strlen(c.in);
            // Single bytes exercise the buffering between 64-byte blocks: the 80-digit text
            // crosses a block boundary in mid-input. For the empty text this branch makes no
            // update call at all, while the other makes one of length 0.
            if (piecewise)
                for (size_t i = 0; i < n; i++) md4update(&ctx, (const unsigned char *)c.in + i, 1);
            else
                md4update(&ctx, (const unsigned char *)c.in, n);
            unsigned char d[16];
            md4final(d, &ctx);
            EXPECT_EQ(tohex(d, 16), c.digest) << c.in;
            EXPECT_EQ(ctx.count[0], 0u); /* the context is wiped */
        }
    }
}

TEST(TrzlByteOrder, FromLittleEndian) {
    unsigned char b[4] = {1, 2, 0, 0};
    // The conversion works in place and returns only a status, so the value is read back from the
    // buffer: 1 + 2 * 256 = 513.
    EXPECT_EQ(fromlittleendian(b, 4), 0);
    uint32_t v;
    memcpy(&v, b, 4);
    EXPECT_EQ(v, 513u); /* the customer id of a key record 01 02 00 00 */
    EXPECT_EQ(fromlittleendian(b, 0), 0);
    EXPECT_EQ(fromlittleendian(b, 1), 0);
    EXPECT_EQ(fromlittleendian(nullptr, 4), -1);
    EXPECT_EQ(fromlittleendian(b, -1), -1);
    // The test expects a little-endian host, where the conversion leaves the bytes as they are.
    EXPECT_EQ(islittleendian(), 1);
}
