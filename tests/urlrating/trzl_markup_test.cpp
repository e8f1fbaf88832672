/* The answer-markup readers and their quirks. */
#include <gtest/gtest.h>

#include <string>

#include "tests/urlrating/trzl_test_util.h"

using namespace trzl;

TEST(TrzlMarkup, FindTagMatchesOnlyTheSingleLetterName) {
    const char *text = "<ux l=\"9\"><u1><u/><u l=\"1\"><u>";
    const char *cursor = text;
    const char *el = findtag(&cursor, 'u');
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(std::string(el, 7), "u l=\"1\"");
    EXPECT_EQ(*cursor, '>');
    el = findtag(&cursor, 'u');
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(std::string(el), "u>");
    EXPECT_EQ(findtag(&cursor, 'u'), nullptr);
    const char *none = nullptr;
    EXPECT_EQ(findtag(&none, 'u'), nullptr);
}

TEST(TrzlMarkup, FindNamedTag) {
    const char *text = "<ratings v=\"1\"><rating/><rating v=\"5\">";
    const char *cursor = text;
    const char *el = findnamedtag(&cursor, "rating");
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(std::string(el), "rating/><rating v=\"5\">");
    el = findnamedtag(&cursor, "rating");
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(std::string(el), "rating v=\"5\">");
    EXPECT_EQ(findnamedtag(&cursor, "rating"), nullptr);
    /* Too short between "<" and ">" for the name: skipped. */
    const char *c2 = "<rat><rating>";
    EXPECT_STREQ(findnamedtag(&c2, "rating"), "rating>");
}

TEST(TrzlMarkup, Attributes) {
    const char *el = "x data=\"D\" l=\"12abc\" m=\"q7\" s=\"\" h=\"0102\">after a=\"Z\"";
    /* A longer name ending in the letter matches. */
    EXPECT_STREQ(findattr(el, 'a'), "D\" l=\"12abc\" m=\"q7\" s=\"\" h=\"0102\">after a=\"Z\"");
    long v = -1;
    EXPECT_EQ(attrlong(el, 'l', &v), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(attrlong(el, 'm', &v), 1);
    EXPECT_EQ(v, 0);
    /* Missing in this element: not found, the rest of the text untouched. */
    EXPECT_EQ(attrlong(el, 'z', &v), 0);
    EXPECT_EQ(findattr(el, 'Z'), nullptr);
    char buf[20];
    EXPECT_EQ(attrstring(el, 's', buf, sizeof buf), 0);
    EXPECT_EQ(namedattrstring(el, "s", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    std::string v19 = "x n=\"" + std::string(19, 'k') + "\">";
    std::string v20 = "x n=\"" + std::string(20, 'k') + "\">";
    EXPECT_EQ(attrstring(v19.c_str(), 'n', buf, 20), 20);
    EXPECT_EQ(attrstring(v20.c_str(), 'n', buf, 20), 0);
    EXPECT_EQ(namedattrstring(v20.c_str(), "n", buf, 20), 0);
    /* Text ending right after "=": an empty value, nothing read beyond. */
    EXPECT_EQ(attrstring("x n=", 'n', buf, 20), 0);
    EXPECT_EQ(namedattrstring("x n=", "n", buf, 20), 1);
}

TEST(TrzlMarkup, AttrHex) {
    const struct { std::string value; int count; int rc; std::string bytes; } cases[] = {
        {"000102030405060708090A0B0C0D0E0F", 16, 16, "0f0e0d0c0b0a09080706050403020100"},
        {"000102030405060708090A0B0C0D0E0F1011", 16, 16, "0f0e0d0c0b0a09080706050403020100"},
        {"ABC", 4, 2, "eeeec0ab"},          /* third digit: high half of the second byte */
        {"ab", 4, 1, "eeeeeeab"},           /* earlier bytes keep their content */
        {"g1", 4, 0, "eeeeeeee"},
    };
    for (const auto &c : cases) {
        std::string el = "u a=\"" + c.value + "\"/>";
        unsigned char b[16];
        memset(b, 0xee, sizeof b);
        EXPECT_EQ(attrhex(el.c_str(), 'a', b, c.count), c.rc) << c.value;
        EXPECT_EQ(tohex(b, (size_t)c.count), c.bytes) << c.value;
    }
    /* 31 digits: the quote makes the 16th pair; a pair cut by the end of text reads 0. */
    std::string d31 = "u a=\"" + std::string(31, 'F') + "\"/>";
    unsigned char b[16];
    EXPECT_EQ(attrhex(d31.c_str(), 'a', b, 16), 16);
    EXPECT_EQ(b[0], 0xF0);
    EXPECT_EQ(attrhex("u a=\"F", 'a', b, 16), 1);
    EXPECT_EQ(b[15], 0xF0);
    EXPECT_EQ(hexbyte('f', 'F'), 255);
    EXPECT_EQ(hexdigit('x'), 0);
}

TEST(TrzlMarkup, TagContent) {
    int len = 0;
    const char *c = tagcontent("<a><name>Alpha</name>", "name", &len);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c, (size_t)len), "Alpha");
    EXPECT_EQ(tagcontent("<name x=\"1\">Alpha</name>", "name", &len), nullptr);
    EXPECT_EQ(tagcontent("<name >Alpha</name>", "name", &len), nullptr);
    std::string n28(28, 'q'), n29(29, 'q');
    std::string t28 = "<" + n28 + ">v</" + n28 + ">";
    std::string t29 = "<" + n29 + ">v</" + n29 + ">";
    EXPECT_NE(tagcontent(t28.c_str(), n28.c_str(), nullptr), nullptr);
    EXPECT_EQ(tagcontent(t29.c_str(), n29.c_str(), nullptr), nullptr);
    char buf[4] = "zz";
    EXPECT_EQ(copytagcontent("<name>Alpha</name>", "name", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "Alp");
    EXPECT_EQ(copytagcontent("<x>Alpha</x>", "name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Alp");
}
