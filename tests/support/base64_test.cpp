/* Tests of the Base64 encoder. */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(Base64, EncodesKnownVectors)
{
    // Inputs with bytes outside plain text carry an explicit length; without it the zero bytes
    // would end the literal and leave an empty string.
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xef\xbe", 3), "/+++"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {std::string("\xfb\xff", 2), "+/8="},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    };
    for (const auto &c : cases) {
        size_t need = base64_encoded_size(c.in.size());
        // Four guard bytes follow the exact size, so a write past the end shows up as a changed
        // '#'.
        std::string buf(need + 4, '#');
        size_t rc = base64_encode(&buf[0], c.in.data(), c.in.size());
        EXPECT_EQ(rc, need) << c.out;
        EXPECT_EQ(rc, strlen(c.out) + 1) << c.out;
        EXPECT_STREQ(buf.c_str(), c.out);
        // Nothing is written past the terminating zero.
        EXPECT_EQ(buf[need], '#') << c.out;
    }
}

TEST(Base64, SizesFollowGroupsOfThree)
{
    const struct {
        size_t n, size;
    } cases[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {6, 9}, {7, 13}, {57, 77}};
    // Four characters for each started group of three, plus the terminating zero: 57 bytes make 19
    // groups, 76 + 1 = 77.
    for (const auto &c : cases)
        EXPECT_EQ(base64_encoded_size(c.n), c.size) << c.n;
    // The encoded size would not fit in size_t, and 0 reports that.
    EXPECT_EQ(base64_encoded_size(SIZE_MAX), 0u);
}

TEST(Base64, LongInputHasNoLineBreaks)
{
    std::string in(1000, 'x');
    std::string buf(base64_encoded_size(in.size()), '\0');
    ASSERT_EQ(base64_encode(&buf[0], in.data(), in.size()), buf.size());
    std::string text(buf.c_str());
    // 1000 bytes make 334 groups, the last one padded: 334 * 4 = 1336.
    EXPECT_EQ(text.size(), 1336u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, RefusesNullBuffers)
{
    char buf[8];
    EXPECT_EQ(base64_encode(nullptr, "abc", 3), 0u);
    EXPECT_EQ(base64_encode(buf, nullptr, 3), 0u);
    // Null input is accepted when the length is 0; just the terminating zero is written and
    // counted.
    EXPECT_EQ(base64_encode(buf, nullptr, 0), 1u);
    EXPECT_STREQ(buf, "");
}
