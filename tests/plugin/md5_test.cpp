// The plug-in's own MD5: the RFC 1321 test suite, file digests cross-checked with OpenSSL,
// and the text form.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "plugin/md5.h"

namespace {

// Checks the digest code in three ways: against fixed digests, against OpenSSL for data fed in
// pieces or stored in files, and through the conversions between 16 raw bytes and 32 hex digits.
// The two helpers here turn a string into hex text, one through the plug-in's init, update and
// final calls in that order, the other through OpenSSL. Both print with md52str, so comparing them
// proves nothing about the formatting, which the literal texts check. TempFile puts the data on
// disk for getMD5.
std::string md5_text(const std::string &data)
{
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    char text[33];
    md52str(text, digest);
    return text;
}

std::string openssl_md5(const std::string &data)
{
    // EVP_MAX_MD_SIZE has room for OpenSSL's longest digest; MD5 fills just the first 16 bytes,
    // the ones md52str prints.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr));
    char text[33];
    md52str(text, digest);
    return text;
}

// The file lives as long as the object, so getMD5 has to run while it is in scope.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &data)
    {
        // mkstemp replaces the X characters in place, which needs a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/md5_test.XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the constructor returns.
        std::ofstream(path, std::ios::binary) << data;
    }
    ~TempFile() { unlink(path.c_str()); }
};

} // namespace

TEST(MD5, Rfc1321TestSuite)
{
    const struct {
        const char *message, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.digest, md5_text(c.message)) << c.message;
}

TEST(MD5, PiecewiseUpdatesEqualOneUpdate)
{
    std::string data(1000, '\0');
    // The bytes run 7, 38, 69 and so on modulo 256 and repeat after 256 bytes, so neighbouring
    // 64-byte blocks differ and a swapped one would change the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    // The sizes lie around MD5's 64-byte block: 63 and 65 leave a partial block to carry into the
    // next update, 64 leaves none until the end.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 999u}) {
        MD5Context ctx;
        MD5Init(&ctx);
        // The last piece is cut to what is left: with 65, fifteen full pieces cover 975 bytes and
        // the last one has 25.
        for (size_t off = 0; off < data.size(); off += piece)
            MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()) + off,
                      std::min(piece, data.size() - off));
        unsigned char digest[16];
        MD5Final(digest, &ctx);
        char text[33];
        md52str(text, digest);
        EXPECT_EQ(openssl_md5(data), text) << piece;
        // MD5Final must zero the whole context, so that nothing of the message stays in memory.
        const unsigned char zero[sizeof ctx] = {};
        EXPECT_EQ(0, memcmp(&ctx, zero, sizeof ctx)) << "context not wiped";
    }
}

TEST(MD5, FileDigestsEqualOpenSSL)
{
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(1321);
    // 55 is the longest tail that still shares its block with the padding byte and the 8-byte
    // length (55 + 1 + 8 = 64); 56 needs one more block.
    for (size_t size : {0u, 3u, 55u, 56u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 1048576u}) {
        std::string data(size, '\0');
        for (char &c : data) c = static_cast<char>(rng());
        TempFile f(data);
        EXPECT_EQ(openssl_md5(data), getMD5(f.path)) << size;
    }
    TempFile empty(""), abc("abc");
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", getMD5(empty.path));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", getMD5(abc.path));
    // A file that cannot be opened yields 32 zeros, not an empty text or an exception.
    EXPECT_EQ(std::string(32, '0'), getMD5("/no/such/file"));
}

TEST(MD5, TextForm)
{
    unsigned char digest[16] = {0x01, 0xab};
    char text[33];
    // With the buffer full of z, the comparison holds only if md52str writes its own terminator.
    memset(text, 'z', sizeof text);
    md52str(text, digest);
    EXPECT_STREQ("01ab0000000000000000000000000000", text);
    const struct {
        int value;
        char digit;
    } cases[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {15, 'f'}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.digit, toChar(c.value));
        EXPECT_EQ(c.value, toNumber(c.digit));
    }
    EXPECT_EQ(-1, toNumber('g'));

    unsigned char back[16] = {};
    EXPECT_TRUE(str2md5(back, "01ab0000000000000000000000000000"));
    EXPECT_EQ(0, memcmp(back, digest, 16));
    unsigned char untouched[16] = {7};
    // Upper case, a short text, an empty one, one digit too many and a bad last digit are all
    // refused. The last case shows that the output must stay untouched even when 31 valid digits
    // come first.
    for (const char *bad : {"01AB0000000000000000000000000000", "01ab", "",
                            "01ab00000000000000000000000000000", "01ab000000000000000000000000000g"}) {
        EXPECT_FALSE(str2md5(untouched, bad)) << bad;
        EXPECT_EQ(7, untouched[0]);
    }
    // md returns heap memory that the caller releases with free.
    char *copy = md(digest);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("01ab0000000000000000000000000000", copy);
    free(copy);
}
