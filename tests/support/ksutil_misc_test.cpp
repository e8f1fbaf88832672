/* Tests of number parsing, quoting, outside text for text outputs, guarded copies, socket paths, exclusive files and text wrapping. */
#include "support/ksutil.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/ksutil_pid.h"
#include "tests/support/test_files.h"

namespace {

using test_files::mode_of;
using test_files::TempDir;

/* One text parsed with a single option: the code and, on success, the value. */
struct ParseCase {
    const char *text;
    int rc;
    int64_t value;
};

/* Parses each case's text with option (which takes no argument). */
template <size_t N>
void expect_parsed(const ParseCase (&cases)[N], int option)
{
    for (const auto &c : cases) {
        int64_t v = -999;
        EXPECT_EQ(ksutil_parse_number(c.text, &v, option, 0), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

} // namespace

TEST(KsutilParseNumber, PlainNumbersAndBases)
{
    const struct {
        const char *text;
        int64_t base;
        int rc;
        int64_t value;
    } cases[] = {
        {"42", 10, 0, 42},
        {"  -17\t\n", 10, 0, -17},
        {"010", 10, 0, 10},
        {"0x1F", 16, 0, 31},
        {"0x1F", 0, 0, 31},
        {"0x1F", 10, -1, 0},
        {"ff", 16, 0, 255},
        {"FF", 16, 0, 255},
        {"9223372036854775807", 10, 0, INT64_MAX},
        {"-9223372036854775808", 10, 0, INT64_MIN},
        {"9223372036854775808", 10, -1, 0},
        {"12 apples", 10, -1, 0},
        {"apples", 10, -1, 0},
        {"", 10, -1, 0},
        {"   ", 10, -1, 0},
        {"5", 1, -1, 0},
    };
    for (const auto &c : cases) {
        int64_t v = -999;
        EXPECT_EQ(ksutil_parse_number(c.text, &v, KSUTIL_PN_BASE, c.base, 0), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(v, -999) << c.text;
        }
    }
    int64_t v = 0;
    EXPECT_EQ(ksutil_parse_number("1", nullptr, 0), -1);
    EXPECT_EQ(ksutil_parse_number("1", &v, 99, 0), -1);
    EXPECT_EQ(ksutil_parse_number(nullptr, &v, 0), -1);
}

TEST(KsutilParseNumber, WordsRangesAndFlags)
{
    const struct {
        const char *text;
        int64_t min, max;
        bool zero_ok;
        int rc;
        int64_t value;
        unsigned flags;
    } cases[] = {
        {"5", 1, 10, false, 0, 5, 0},
        {"1", 1, 10, false, 0, 1, KSUTIL_PNF_AT_MIN},
        {"10", 1, 10, false, 0, 10, KSUTIL_PNF_AT_MAX},
        {"0", 1, 10, false, -1, 0, KSUTIL_PNF_BELOW_MIN},
        {"11", 1, 10, false, -1, 0, KSUTIL_PNF_ABOVE_MAX},
        {"0", 1, 10, true, 0, 0, KSUTIL_PNF_ZERO},
        {"-3", -5, -1, false, 0, -3, 0},
    };
    for (const auto &c : cases) {
        int64_t v = -999;
        unsigned flags = 0xffff;
        int rc = c.zero_ok
                     ? ksutil_parse_number(c.text, &v, KSUTIL_PN_MIN, c.min, KSUTIL_PN_MAX, c.max,
                                           KSUTIL_PN_ZERO_OK, KSUTIL_PN_FLAGS, &flags, 0)
                     : ksutil_parse_number(c.text, &v, KSUTIL_PN_MIN, c.min, KSUTIL_PN_MAX, c.max,
                                           KSUTIL_PN_FLAGS, &flags, 0);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }

    const ParseCase words[] = {{"yes", 0, 1},  {"Y", 0, 1},    {" On ", 0, 1}, {"TRUE", 0, 1},
                               {"no", 0, 0},   {"n", 0, 0},    {"OFF", 0, 0},  {"false", 0, 0},
                               {"7", 0, 1},    {"0", 0, 0},    {"maybe", -1, 0}, {"yess", -1, 0}};
    expect_parsed(words, KSUTIL_PN_BOOL);
    int64_t v = 0;
    EXPECT_EQ(ksutil_parse_number("yes", &v, 0), -1);
}

TEST(KsutilParseNumber, UnitsRestAndDefault)
{
    const ParseCase units[] = {
        {"2k", 0, 2048},
        {"3 MB", 0, 3 * 1048576},
        {"1gbytes", 0, 1073741824},
        {"1KByte", 0, 1024},
        {"4 k ", 0, 4096},
        {"5", 0, 5},
        {"2kx", -1, 0},
        {"2t", -1, 0},
        {"9000000000g", -1, 0},
    };
    expect_parsed(units, KSUTIL_PN_UNITS);
    int64_t v = 0;
    EXPECT_EQ(ksutil_parse_number("2k", &v, 0), -1);

    char *rest = nullptr;
    EXPECT_EQ(ksutil_parse_number("12 apples", &v, KSUTIL_PN_REST, &rest, 0), 0);
    EXPECT_EQ(v, 12);
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(rest, "apples");
    free(rest);
    rest = reinterpret_cast<char *>(1);
    EXPECT_EQ(ksutil_parse_number("12", &v, KSUTIL_PN_REST, &rest, 0), 0);
    EXPECT_EQ(rest, nullptr);

    unsigned flags = 0;
    EXPECT_EQ(ksutil_parse_number(nullptr, &v, KSUTIL_PN_DEFAULT, "0x10", KSUTIL_PN_BASE,
                                  int64_t(0), KSUTIL_PN_FLAGS, &flags, 0),
              0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(flags, unsigned(KSUTIL_PNF_DEFAULT));
    EXPECT_EQ(ksutil_parse_number("", &v, KSUTIL_PN_DEFAULT, "3", 0), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(ksutil_parse_number("9000000000g", &v, KSUTIL_PN_UNITS, KSUTIL_PN_FLAGS, &flags, 0),
              -1);
    EXPECT_EQ(flags, unsigned(KSUTIL_PNF_OVERFLOW));
}

TEST(KsutilShellQuote, BytesAndCharacters)
{
    ksutil_piddir_free();
    const struct {
        const char *in, *bytes, *unicode;
    } cases[] = {
        {"abc", "'abc'", "'abc'"},
        {"a b/c-d+e.f,g:h_i", "'a b/c-d+e.f,g:h_i'", "'a b/c-d+e.f,g:h_i'"},
        {"it's", "'it\\x27s'", "'it\\u0027s'"},
        {"$(rm -rf /)`x`;|&\n", "'\\x24\\x28rm -rf /\\x29\\x60x\\x60\\x3B\\x7C\\x26\\x0A'",
         "'\\u0024\\u0028rm -rf /\\u0029\\u0060x\\u0060\\u003B\\u007C\\u0026\\u000A'"},
        {"", "''", "''"},
        {"\xc3\xa9", "'\\xC3\\xA9'", "'\\u00E9'"},
        {"\xe2\x82\xac", "'\\xE2\\x82\\xAC'", "'\\u20AC'"},
        {"\xf0\x9f\x98\x80", "'\\xF0\\x9F\\x98\\x80'", "'\\u1F600'"},
        /* Not UTF-8: single bytes read as Windows-1252. */
        {"\xe9t\xe9", "'\\xE9t\\xE9'", "'\\u00E9t\\u00E9'"},
        {"\x80", "'\\x80'", "'\\u20AC'"},
        {"\x81", "'\\x81'", "'?'"},
        {"\xc0\xaf", "'\\xC0\\xAF'", "'\\u00C0\\u00AF'"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ksutil_shell_quote(c.in), c.bytes) << c.in;
    EXPECT_STREQ(ksutil_shell_quote(nullptr), "''");

    ASSERT_EQ(ksutil_piddir_select("test", "Unicode"), 0);
    EXPECT_EQ(ksutil_piddir_unicode(), 1);
    for (const auto &c : cases)
        EXPECT_STREQ(ksutil_shell_quote(c.in), c.unicode) << c.in;
    ASSERT_EQ(ksutil_piddir_select("test", "other"), 0);
    EXPECT_EQ(ksutil_piddir_unicode(), 0);
    ksutil_piddir_free();
}

TEST(KsutilCleanText, ControlsAndForeignBytesByCharacterSet)
{
    const struct {
        const char *charset;
        const char *in;
        const char *out;
    } cases[] = {
        /* Line ends become blanks, C0 controls and DEL escapes, in every set. */
        {"UTF-8", "a\r\nb\x1b[2J\a\t\x7f", "a  b\\x1b[2J\\x07\\x09\\x7f"},
        {"ISO-8859-1", "a\nb\x1b", "a b\\x1b"},
        /* UTF-8: characters stay, C1 controls (CSI, NEL) go with both bytes, and a byte
         * that starts no valid sequence goes alone. */
        {nullptr, "gr\xc3\xb6\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xb6\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"utf8", "x\xc2\x9b" "2Jy\xc2\x85z\xc2\xa0", "x\\xc2\\x9b2Jy\\xc2\\x85z\xc2\xa0"},
        /* The line and paragraph separators end a line for many readers. */
        {"UTF-8", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xaf",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\xe2\x80\xaf"},
        {"UTF-8", "\x9b" "2J \xe4 \xc3( \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82",
         "\\x9b2J \\xe4 \\xc3( \\xc0\\x80 \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe2\\x82"},
        /* ISO-8859-1: every byte is a character; 0x80 to 0x9F are the C1 controls. */
        {"ISO-8859-1", "gr\xf6\xdf" "e \x9b" "2J \x85 \xa0\xff",
         "gr\xf6\xdf" "e \\x9b2J \\x85 \xa0\xff"},
        /* Windows-1252: 0x9B is a character there, 0x81 none. */
        {"CP1252", "\x80\x9b\x81", "\x80\x9b\\x81"},
        /* ASCII (the C locale) is read as UTF-8: its names stay, C1 and stray bytes go. */
        {"ANSI_X3.4-1968", "caf\xc3\xa9 \xc2\x9b \x9b", "caf\xc3\xa9 \\xc2\\x9b \\x9b"},
        /* A multi-byte set: a whole character stays, a lone lead byte goes. */
        {"EUC-JP", "\xa4\xa2 \xa4", "\xa4\xa2 \\xa4"},
        /* A set that cannot be read: only ASCII is sure. */
        {"NO-SUCH-SET", "a\xc3\xa4", "a\\xc3\\xa4"},
        {"UTF-8", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.charset != nullptr ? c.charset : "(null)") + ": " + c.in);
        char *out = ksutil_clean_text(c.in, c.charset);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        free(out);
    }
    char *empty = ksutil_clean_text(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

TEST(KsutilSocketPath, BuildsAndLimits)
{
    std::string uid = std::to_string(getuid());
    std::string long_dir = "/" + std::string(100, 'd');
    const struct {
        int flag;
        const char *dir, *name;
        std::string path; /* empty: NULL */
    } cases[] = {
        {0, "/tmp", "sock", "/tmp/.sock_" + uid + ".0"},
        {0, "/tmp/", "sock", "/tmp/.sock_" + uid + ".0"},
        {1, "/run", "x", "/run/.quellor_x_" + uid + ".0"},
        {0, "tmp", "x", ""},
        {0, "", "x", ""},
        {0, long_dir.c_str(), "x", ""},
    };
    for (const auto &c : cases) {
        char *p = ksutil_socket_path(c.flag, c.dir, c.name);
        if (c.path.empty()) {
            EXPECT_EQ(p, nullptr) << c.dir;
        } else {
            ASSERT_NE(p, nullptr) << c.dir;
            EXPECT_EQ(std::string(p), c.path);
        }
        free(p);
    }
    EXPECT_EQ(ksutil_socket_path(0, nullptr, "x"), nullptr);
}

TEST(KsutilFopenExcl, CreatesOnlyNewFiles)
{
    TempDir d;
    mode_t old = umask(077);
    std::string f = d.file("f");
    ks_stream *s = ksutil_fopen_excl(f.c_str(), "w", 0644);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mode_of(f), mode_t(0644)); /* exact, whatever the umask */
    EXPECT_EQ(ks_fputs("one", s), 3);
    ks_fclose(s);

    errno = 0;
    EXPECT_EQ(ksutil_fopen_excl(f.c_str(), "w", 0600), nullptr);
    EXPECT_EQ(errno, EEXIST);

    /* A planted symbolic link is not followed, and its target is not created. */
    std::string target = d.file("target"), link = d.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(ksutil_fopen_excl(link.c_str(), "a", 0600), nullptr);
    EXPECT_EQ(mode_of(target), mode_t(-1));

    const char *bad_modes[] = {"r", "a+", "w+", "x", ""};
    for (const char *m : bad_modes) {
        errno = 0;
        EXPECT_EQ(ksutil_fopen_excl(d.file("m").c_str(), m, 0600), nullptr) << m;
        EXPECT_EQ(errno, EINVAL) << m;
    }

    std::string g = d.file("g");
    s = ksutil_fopen_excl(g.c_str(), "a", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mode_of(g), mode_t(0600)); /* 0666 less the umask */
    ks_fclose(s);
    umask(old);
}

TEST(KsutilChecked, CopiesAndWarnings)
{
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(ksutil_strcpy_checked(1, buf, sizeof buf, "abcdefghij"), 0);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(ksutil_strcpy_checked(1, buf, sizeof buf, "ab"), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab\0\0\0\0\0\0", 8));

    EXPECT_EQ(ksutil_strcat_checked(1, buf, sizeof buf, "cd"), 0);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(ksutil_strcat_checked(1, buf, sizeof buf, "efghij"), 0);
    EXPECT_STREQ(buf, "abcdefg");

    EXPECT_EQ(ksutil_snprintf_checked(1, buf, sizeof buf, "%d-%s", 12, "xyzwvut"), 0);
    EXPECT_STREQ(buf, "12-xyzw");

    EXPECT_EQ(ksutil_strcpy_checked(0, buf, 4, "abcdef"), 0);
    EXPECT_STREQ(buf, "abc");

    const struct {
        int which;
        const char *warning;
    } warnings[] = {
        {0, "WARNING: strcpy wrong size!!!  (long text)\n"},
        {1, "WARNING: strcat wrong size!!!  (long text)\n"},
        {2, "WARNING: sprintf wrong size!!!  (7-long text)"},
    };
    for (const auto &w : warnings) {
        char small[8] = "keep";
        testing::internal::CaptureStdout();
        int rc = w.which == 0   ? ksutil_strcpy_checked(1, small, sizeof(char *) / 2, "long text")
                 : w.which == 1 ? ksutil_strcat_checked(1, small, 4, "long text")
                                : ksutil_snprintf_checked(1, small, 4, "%d-%s", 7, "long text");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), w.warning);
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(small, "");
    }
}

TEST(KsutilWrapText, EscapesIndentAndWidth)
{
    const struct {
        int width;
        const char *in, *out;
    } cases[] = {
        {0, "  hello\\nworld  \n", "hello\nworld"},
        {0, "a\\sb", "a b"},
        {0, "line1\n \t  line2", "line1\nline2"},
        {0, "keep \\x and \\", "keep \\x and \\"},
        {10, "the quick brown fox jumps", "the quick\nbrown fox\njumps"},
        {3, "abcdef gh", "abcdef\ngh"},
        {5, "ab    cd    ef", "ab\ncd\nef"},
        {20, "short", "short"},
        {0, "", ""},
    };
    for (const auto &c : cases) {
        char *t = strdup(c.in);
        EXPECT_EQ(ksutil_wrap_text(c.width, &t), 0) << c.in;
        EXPECT_STREQ(t, c.out) << c.in;
        free(t);
    }
    char *none = nullptr;
    EXPECT_EQ(ksutil_wrap_text(0, &none), -1);
}

TEST(KsutilMisc, ConcatTempDirAndMemory)
{
    char *s = ksutil_concat("a", "bc", "", "d", nullptr);
    EXPECT_STREQ(s, "abcd");
    free(s);
    s = ksutil_concat("", nullptr);
    EXPECT_STREQ(s, "");
    ksutil_free_ptr(reinterpret_cast<void **>(&s));
    EXPECT_EQ(s, nullptr);
    ksutil_free_ptr(nullptr);

    char t[] = "/tmp/ksutil_mkdtemp_XXXXXX";
    ASSERT_EQ(ksutil_mkdtemp(t), t);
    EXPECT_EQ(mode_of(t), mode_t(0700));
    rmdir(t);
    char bad[] = "/tmp/ksutil_no_template";
    EXPECT_EQ(ksutil_mkdtemp(bad), nullptr);

    unsigned char *z = static_cast<unsigned char *>(ksutil_calloc(64));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(z[i], 0);
    free(z);
}
