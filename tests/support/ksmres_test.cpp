/* Tests of the message catalogue library: images built by ksrc, embedding search,
 * formatting, character conversion, argument lists and the shipped catalogues. */
#include "support/ksmres.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

typedef std::vector<unsigned char> Bytes;

using test_files::TempDir;
using test_files::write_file;

// Opening the stream truncates the file, so a test loop can reuse one path and a short case keeps
// nothing of a longer one before it. Binary mode keeps zero and newline bytes as they are, and
// empty data leaves an empty file.
void write_bytes(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)data.data(), (std::streamsize)data.size());
}

// Goes through a string stream, so zero bytes survive. A file that cannot be opened gives an empty
// vector, the same as an empty file; callers check the size before they index into the result.
Bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    return Bytes(all.begin(), all.end());
}

// Runs a program and waits for it. execv does not search PATH, so the first element must be a
// path. The result is the exit status, 127 if the program could not be started, or -1 if a signal
// ended it.
int run(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> a;
        // The pointers refer to the caller's strings, which stay in place until execv has replaced
        // the process, so nothing is copied.
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // _exit rather than exit: the child must not run the test program's exit handlers or flush
        // stdio buffers it inherited.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Compiles a message source with ksrc and returns the image (empty on failure). */
Bytes compile(const TempDir &dir, const std::string &name, const std::string &source)
{
    write_file(dir.file(name + ".txt"), source);
    // Any status but 0 means no image, including the 127 that run gives when ksrc cannot be
    // started.
    if (run({PALISAR_KSRC, "build", dir.file(name + ".txt"), dir.file(name + ".ksr")}) != 0)
        return Bytes();
    return read_bytes(dir.file(name + ".ksr"));
}

// Little-endian read of four bytes; at + 3 must lie inside the vector, as nothing is checked here.
// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) |
           ((uint32_t)b[at + 3] << 24);
}

// Counterpart of le32: overwrites four existing bytes, lowest first, and does not grow the vector.
// For example 36 becomes 24 00 00 00 in hex.
void put32(Bytes *b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*b)[at + i] = (unsigned char)(v >> (8 * i));
}

/* A hand-made image around an arbitrary body, for bodies ksrc would never write. */
Bytes raw_image(const Bytes &body, uint32_t highest)
{
    // clen is the room available when compress2 is called and the real packed size afterwards.
    // That is why only the first clen bytes are appended below, not the whole buffer.
    uLongf clen = compressBound((uLong)body.size());
    Bytes packed(clen);
    compress2(packed.data(), &clen, body.data(), (uLong)body.size(), 9);
    // The header takes 36 bytes. Byte 0 stays zero as the first byte of the magic, and bytes 24 to
    // 35 stay zero too. The words set below are the highest id at 8, the offset of the packed body
    // at 12, its packed length at 16 and its unpacked length at 20.
    Bytes img(36, 0);
    img[1] = 'K';
    img[2] = 'S';
    img[3] = 'R';
    put32(&img, 4, 2);
    put32(&img, 8, highest);
    put32(&img, 12, 36);
    put32(&img, 16, (uint32_t)clen);
    put32(&img, 20, (uint32_t)body.size());
    img.insert(img.end(), packed.begin(), packed.begin() + (long)clen);
    return img;
}

// One message a line: id, tab, text. The tests rely on the gaps and the ends: 8 is absent, 7 has
// an empty text and 40 is the highest id. The literal is split after \x9f because the letter e
// that follows would otherwise be read as another hex digit. The packed image must also stay small
// enough for TagInTheLastKilobyteOfTheFileIsFound.
const char EN_SOURCE[] =
    "# fixture catalogue\n"
    "0\tzero\n"
    "\n"
    "5\tonly {1} here\n"
    "7\t\n"
    "9\t{1}\n"
    "10\t{1} and {2} and {1}\n"
    "11\tcopying {1} to {2}\n"
    "12\ta converted text grows to four bytes a character, beyond the room the library "
    "first sets aside for it\n"
    "20\tGr\xc3\xb6\xc3\x9f" "e {1}\n"
    "21\tcopy \\{ {1} \\\\ tab\\tend\\n\n"
    "30\tchar [{1}] int [{2}] uint [{3}] long [{4}] ulong [{5}]\n"
    "40\tlast {1}\n";

// Uses the ids of the English source except 12, and the same highest id. Text 11 names its
// parameters in reverse order, and text 0 differs from the English one, so a test can tell which
// image was loaded.
const char DE_SOURCE[] =
    "0\tnull\n"
    "5\tnur {1} hier\n"
    "7\t\n"
    "9\t{1}\n"
    "10\t{1} und {2} und {1}\n"
    "11\t{2}: Kopie von {1}\n"
    "20\tGr\xc3\xb6\xc3\x9f" "e {1}\n"
    "21\tKopie \\{ {1} \\\\ Tab\\tEnde\\n\n"
    "30\tZeichen [{1}] int [{2}] uint [{3}] long [{4}] ulong [{5}]\n"
    "40\tletzte {1}\n";

// Builds both images afresh for each test, in a directory of its own. Catalogues obtained through
// load belong to the fixture; a test that calls a ksmres_load function itself must close the
// handle itself.
class KsmresCatalogue : public ::testing::Test {
protected:
    // The fatal assertions keep a test body from running on an empty image, where offsets such as
    // en.end() - 10 would be invalid.
    void SetUp() override
    {
        en = compile(dir, "fixture_en", EN_SOURCE);
        de = compile(dir, "fixture_de", DE_SOURCE);
        ASSERT_FALSE(en.empty());
        ASSERT_FALSE(de.empty());
    }
    // Records the handle for TearDown, so a test must not close it, or it would be closed twice. A
    // failed load is reported without ending the test, and the result may then be null.
    ksmres_catalogue *load(const Bytes &img, const char *charset = nullptr)
    {
        ksmres_catalogue *h = nullptr;
        EXPECT_EQ(ksmres_load_memory(img.data(), img.size(), &h, charset), 0);
        handles.push_back(h);
        return h;
    }
    // Also runs when an assertion ended the test early, so handles from load are released on that
    // path too. Null entries come from failed loads and are skipped.
    void TearDown() override
    {
        for (ksmres_catalogue *h : handles)
            if (h)
                ksmres_close(h);
    }
    TempDir dir;
    Bytes en, de;
    std::vector<ksmres_catalogue *> handles;
};

// Expected UCS-4LE bytes for ASCII input only: each character is followed by three zero bytes, so
// "x" becomes 78 00 00 00 in hex.
std::string ucs4(const std::string &ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::string(1, c) + std::string(3, '\0');
    return out;
}

// Adds the arguments of one case to a fresh list. An empty function, written nullptr in the
// tables, means no arguments.
typedef std::function<void(ksmres_args *)> ArgFill;

/* Formats with a library-allocated buffer; returns the code and the text. */
int format(const ksmres_catalogue *h, uint32_t id, const ArgFill &fill, std::string *text)
{
    ksmres_args *args = ksmres_args_new();
    if (fill)
        fill(args);
    char *out = (char *)0x1; // must be replaced, also on failure
    int rc = ksmres_format(h, id, &out, 0, args);
    // A null result reads "(null)", which keeps it apart from an empty message. The text is taken
    // as a C string, so it ends at its first zero byte; output with embedded zeros, such as UCS-4,
    // needs another way to compare.
    text->assign(out ? out : "(null)");
    ksmres_free(out);
    ksmres_args_free(args);
    return rc;
}

TEST_F(KsmresCatalogue, FormatsTextsWithTheirArguments)
{
    ksmres_catalogue *h = load(en);
    // A wrong number of arguments still yields a text: a missing one leaves its place empty and a
    // surplus one is ignored, but the code is KSMRES_EARGCOUNT. A null string also prints as
    // nothing, yet it counts as an argument, so the code is 0. In text 10 parameter 1 appears
    // twice, and two arguments are enough for its three places.
    const struct {
        uint32_t id;
        ArgFill args;
        int rc;
        const char *text;
    } cases[] = {
        {0, nullptr, 0, "zero"},
        {40, [](ksmres_args *a) { ksmres_args_add_string(a, "x"); }, 0, "last x"}, // highest
        {7, nullptr, 0, ""},
        {9, [](ksmres_args *a) { ksmres_args_add_string(a, "just/this"); }, 0, "just/this"},
        {5, nullptr, KSMRES_EARGCOUNT, "only  here"},
        {5,
         [](ksmres_args *a) {
             ksmres_args_add_string(a, "a");
             ksmres_args_add_string(a, "extra");
         },
         KSMRES_EARGCOUNT, "only a here"},
        {5, [](ksmres_args *a) { ksmres_args_add_string(a, nullptr); }, 0, "only  here"},
        {10,
         [](ksmres_args *a) {
             ksmres_args_add_string(a, "A");
             ksmres_args_add_int(a, 2);
         },
         0, "A and 2 and A"},
        {21, [](ksmres_args *a) { ksmres_args_add_char(a, 'q'); }, 0,
         "copy { q \\ tab\tend\n"},
        {30,
         [](ksmres_args *a) {
             // 0x100 + 'c' is 0x163, whose low byte 0x63 is 'c' again.
             ksmres_args_add_char(a, 0x100 + 'c'); // only the low byte counts
             // The limits of each type show that signed and unsigned kinds are printed apart. The
             // expected long and ulong figures assume a 64-bit long.
             ksmres_args_add_int(a, INT_MIN);
             ksmres_args_add_uint(a, 4000000000u);
             ksmres_args_add_long(a, LONG_MIN);
             ksmres_args_add_ulong(a, ULONG_MAX);
         },
         0,
         "char [c] int [-2147483648] uint [4000000000] long [-9223372036854775808] ulong "
         "[18446744073709551615]"},
        {20, [](ksmres_args *a) { ksmres_args_add_string(a, "x"); }, 0,
         "Gr\xc3\xb6\xc3\x9f" "e x"},
    };
    for (const auto &c : cases) {
        std::string text;
        EXPECT_EQ(format(h, c.id, c.args, &text), c.rc) << c.id;
        EXPECT_EQ(text, c.text) << c.id;
    }
}

TEST_F(KsmresCatalogue, GermanTextPutsEachArgumentAtItsOwnPlace)
{
    // Both languages get the arguments in the same order; the numbers in the message text alone
    // decide where each one lands.
    ArgFill two = [](ksmres_args *a) {
        ksmres_args_add_string(a, "/src");
        ksmres_args_add_string(a, "/dst");
    };
    std::string text;
    EXPECT_EQ(format(load(en), 11, two, &text), 0);
    EXPECT_EQ(text, "copying /src to /dst");
    EXPECT_EQ(format(load(de), 11, two, &text), 0);
    EXPECT_EQ(text, "/dst: Kopie von /src");
}

TEST_F(KsmresCatalogue, RefusesUnknownIdsBadArgumentsAndMissingCatalogues)
{
    ksmres_catalogue *h = load(en);
    // These are shallow copies that share the data pointer of h. They live on the stack and must
    // not be released: h alone owns the data and is closed by the fixture.
    ksmres_catalogue wrong_mode = *h;
    wrong_mode.mode = 2;
    ksmres_catalogue no_data = *h;
    no_data.data = nullptr;
    // An id is refused both above the highest one and in an unused slot below it. UINT32_MAX
    // guards the arithmetic: adding 1 to it, or multiplying it by a slot size of 16, would wrap in
    // 32 bits. One argument of an unusable kind refuses the whole call, even after a good one.
    const struct {
        const ksmres_catalogue *h;
        uint32_t id;
        ArgFill args;
        int rc;
    } cases[] = {
        {h, 41, nullptr, KSMRES_EUNKNOWN}, // highest + 1
        {h, 8, nullptr, KSMRES_EUNKNOWN},  // empty slot inside the range
        {h, UINT32_MAX, nullptr, KSMRES_EUNKNOWN},
        {h, 5, [](ksmres_args *a) { ksmres_args_add_kind(a, 5); }, KSMRES_EBADARGS},
        {h, 5, [](ksmres_args *a) { ksmres_args_add_kind(a, 0); }, KSMRES_EBADARGS},
        {h, 10,
         [](ksmres_args *a) {
             ksmres_args_add_int(a, 1);
             ksmres_args_add_kind(a, 7);
         },
         KSMRES_EBADARGS},
        {nullptr, 0, nullptr, KSMRES_ENOTLOADED},
        {&wrong_mode, 0, nullptr, KSMRES_ENOTLOADED},
        {&no_data, 0, nullptr, KSMRES_ENOTLOADED},
    };
    for (const auto &c : cases) {
        std::string text;
        EXPECT_EQ(format(c.h, c.id, c.args, &text), c.rc) << c.id;
        EXPECT_EQ(text, "(null)") << c.id; // *out is cleared, so freeing it is safe
    }
    EXPECT_EQ(ksmres_close(nullptr), KSMRES_ENOTLOADED);
    // The refusal matters here, since the copy is a stack object whose data pointer still belongs
    // to h.
    EXPECT_EQ(ksmres_close(&wrong_mode), KSMRES_ENOTLOADED);
}

TEST_F(KsmresCatalogue, CallerBufferGetsTheNeededSizeOrTheWholeText)
{
    ksmres_catalogue *h = load(en);
    ksmres_args *args = ksmres_args_from_list(2, KSMRES_STRING, "AB", KSMRES_INT, 42);
    // The text has 16 characters, so need is 17 with the terminating zero. Offering 16 bytes,
    // enough for the text but not the zero, must return 17 and write nothing.
    const size_t need = strlen("AB and 42 and AB") + 1;
    // Eight spare bytes behind the needed size reveal a write past the end of the buffer.
    std::string buf(need + 8, 'Z');
    char *p = &buf[0];
    EXPECT_EQ(ksmres_format(h, 10, &p, need - 1, args), (int)need);
    EXPECT_EQ(buf, std::string(need + 8, 'Z')); // nothing written
    EXPECT_EQ(ksmres_format(h, 10, &p, need, args), 0);
    EXPECT_STREQ(p, "AB and 42 and AB");
    EXPECT_EQ(buf[need], 'Z');
    // A size of 0 asks the library to allocate. With any other size the caller must supply the
    // buffer, so a null pointer with size 100 is an error.
    char *null_buf = nullptr;
    EXPECT_EQ(ksmres_format(h, 10, &null_buf, 100, args), KSMRES_ENOMEM);
    ksmres_args_free(args);
}

TEST_F(KsmresCatalogue, ConvertsToTheTargetCharacterSet)
{
    const std::string x = "x";
    const struct {
        const char *charset;
        uint32_t id;
        std::string expect; // exact bytes, terminating zero excluded
    } cases[] = {
        {"ISO-8859-1", 20, "Gr\xf6\xdf" "e x"},
        {"UTF-8", 20, "Gr\xc3\xb6\xc3\x9f" "e x"},
        // Four bytes for each byte: more than the UTF-8 text.
        {"UCS-4LE", 12,
         ucs4("a converted text grows to four bytes a character, beyond the room the library "
              "first sets aside for it")},
        {"NO-SUCH-CHARSET", 9, "x"}, // an argument alone needs no conversion
    };
    for (const auto &c : cases) {
        ksmres_catalogue *h = load(en, c.charset);
        ksmres_args *args = ksmres_args_from_list(1, KSMRES_STRING, "x");
        // Text 12 has no parameter, so the argument would be surplus and change the code to
        // KSMRES_EARGCOUNT.
        if (c.id == 12)
            ksmres_args_clear(args);
        char *out = nullptr;
        ASSERT_EQ(ksmres_format(h, c.id, &out, 0, args), 0) << c.charset;
        // The length is given explicitly because UCS-4 text contains zero bytes; a C string
        // comparison would stop after the first character.
        EXPECT_EQ(std::string(out, c.expect.size()), c.expect) << c.charset;
        ksmres_free(out);
        // The needed size is that of the converted text, never a partial text.
        const size_t need = c.expect.size() + 1;
        // One zero byte is counted as terminator in every character set tried here, UCS-4
        // included.
        std::string buf(need + 4, 'Z');
        char *p = &buf[0];
        EXPECT_EQ(ksmres_format(h, c.id, &p, need - 1, args), (int)need) << c.charset;
        EXPECT_EQ(buf, std::string(need + 4, 'Z')) << c.charset;
        EXPECT_EQ(ksmres_format(h, c.id, &p, need, args), 0) << c.charset;
        EXPECT_EQ(buf.substr(0, need), c.expect + std::string(1, '\0')) << c.charset;
        ksmres_args_free(args);
    }
    std::string text;
    // Message 0 has literal text, so the unknown character set is really needed here and the call
    // fails, unlike message 9, which is nothing but its argument.
    EXPECT_EQ(format(load(en, "NO-SUCH-CHARSET"), 0, nullptr, &text), KSMRES_ENOMEM);
}

TEST_F(KsmresCatalogue, TextKeepsItsCharactersReadableInAnAsciiTarget)
{
    // A character ASCII lacks is transliterated or replaced, never the whole message lost.
    ksmres_catalogue *h = load(de, "ANSI_X3.4-1968");
    std::string text;
    ASSERT_EQ(format(h, 20, [](ksmres_args *a) { ksmres_args_add_string(a, "/tmp/a"); },
                     &text),
              0);
    // The loop variable is unsigned because a plain char may be signed; bytes from 0x80 up would
    // then be negative and pass the comparison.
    for (unsigned char c : text)
        EXPECT_LT(c, 0x80) << text;
    EXPECT_EQ(text.substr(0, 2), "Gr") << text;
    // The replacement depends on the conversion library: one question mark a letter, or several
    // letters such as "ss". So only the start, the end and a minimum length of 12 are fixed.
    EXPECT_GE(text.size(), strlen("Gr??e /tmp/a")) << text;
    EXPECT_EQ(text.substr(text.size() - 8), "e /tmp/a") << text;
    // Arguments are inserted unchanged.
    EXPECT_EQ(format(h, 9, [](ksmres_args *a) { ksmres_args_add_string(a, "\xc3\xbc"); },
                     &text),
              0);
    EXPECT_EQ(text, "\xc3\xbc");
}

TEST_F(KsmresCatalogue, SearchFindsTheTagWhereverItLies)
{
    // The tag is "KSR:", the file name and a zero byte, 16 bytes here. It holds no directory,
    // although the load call below passes "some/dir/fixture.ksr": only the last part of the name
    // is searched for.
    const std::string tag_en = std::string("KSR:") + "fixture.ksr" + std::string(1, '\0');
    // The paddings fit a search in windows of 4096 bytes that overlap by 1024, so windows start at
    // 0, 3072 and 6144. A tag at 4080 ends exactly at 4096, while one at 4090 runs to 4106 and is
    // whole only in the second window. The gap is counted from behind the tag's zero byte: 63 is
    // still accepted, 64 is not.
    const struct {
        const char *what;
        size_t pad;  // bytes before the tag
        size_t gap;  // zero bytes between the tag and the header
        bool decoy;  // a skipped tag with the German image 64 bytes behind comes first
        int rc;
    } cases[] = {
        {"at the start", 0, 12, false, 0},
        {"shipped layout", 100, 12, false, 0},
        {"header 63 bytes behind", 100, 63, false, 0},
        {"header 64 bytes behind is skipped", 100, 64, false, KSMRES_EBADCAT},
        {"last position of the first window", 3071, 12, false, 0},
        {"first position of the overlap", 3072, 12, false, 0},
        {"tag straddling two windows", 4090, 12, false, 0},
        {"tag ending the first window", 4080, 12, false, 0},
        {"third window", 7000, 12, false, 0},
        {"deep in the file", 100000, 12, false, 0},
        {"second tag after a skipped one", 5000, 12, true, 0},
    };
    for (const auto &c : cases) {
        Bytes file;
        // The first tag has its header 64 bytes behind, one too many, so the search must go on. If
        // it took this image, message 0 would read "null" instead of "zero".
        if (c.decoy) {
            file.insert(file.end(), 200, 'x');
            file.insert(file.end(), tag_en.begin(), tag_en.end());
            file.insert(file.end(), 64, 0);
            file.insert(file.end(), de.begin(), de.end());
        }
        // pad is the tag's offset from the start of the file, so whatever the decoy already takes
        // up is subtracted. std::min keeps the unsigned difference from wrapping should the file
        // already be longer.
        file.insert(file.end(), c.pad - std::min(c.pad, file.size()), 'x');
        file.insert(file.end(), tag_en.begin(), tag_en.end());
        file.insert(file.end(), c.gap, 0);
        file.insert(file.end(), en.begin(), en.end());
        // Bytes behind the image show that the body's length is taken from the header, not from
        // the end of the file.
        file.insert(file.end(), 5000, 'y');
        std::string path = dir.file("program");
        write_bytes(path, file);
        ksmres_catalogue *h = nullptr;
        ASSERT_EQ(ksmres_load_embedded("some/dir/fixture.ksr", path.c_str(), &h, nullptr), c.rc)
            << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(h, nullptr) << c.what;
            continue;
        }
        std::string text;
        EXPECT_EQ(format(h, 0, nullptr, &text), 0) << c.what;
        EXPECT_EQ(text, "zero") << c.what; // the English image, not the decoy
        ksmres_close(h);
    }
}

TEST_F(KsmresCatalogue, TagInTheLastKilobyteOfTheFileIsFound)
{
    // The last 1024 bytes of a full window belong to the next one; at the end of the
    // file there is no next one, and they must be searched all the same.
    const struct {
        // Both paddings lie in the last 1024 bytes of a window: 3500 is past 3072, and 6572 is the
        // same place one window later. The totals give a file shorter than one window, exactly one
        // window, and exactly two overlapping windows ending at 7168.
        size_t pad;
        size_t total; // 0: no filler behind the image
    } cases[] = {{3500, 0}, {3500, 4096}, {3500 + 3072, 4096 + 3072}};
    for (const auto &c : cases) {
        Bytes file(c.pad, 'x');
        std::string tag = std::string("KSR:t.ksr") + std::string(1, '\0');
        file.insert(file.end(), tag.begin(), tag.end());
        file.insert(file.end(), 12, 0);
        file.insert(file.end(), en.begin(), en.end());
        // Guards the fixture's size. The padding, the 10-byte tag and the 12 zeros take 3522
        // bytes, which leaves 573 for the English image in the first case. If EN_SOURCE grows
        // beyond that, this assertion fails before the file is resized.
        ASSERT_LE(file.size(), c.total ? c.total : 4095);
        if (c.total)
            file.resize(c.total, 'y');
        std::string path = dir.file("short");
        write_bytes(path, file);
        ksmres_catalogue *h = nullptr;
        EXPECT_EQ(ksmres_load_embedded("t.ksr", path.c_str(), &h, nullptr), 0) << c.pad;
        if (h)
            ksmres_close(h);
    }
}

TEST_F(KsmresCatalogue, LoadingReportsMissingAndBrokenFiles)
{
    // Cuts into the packed body only. The file loader answers KSMRES_ENOMEM here, whereas the
    // memory loader reports a shortened image as KSMRES_EBADCAT.
    Bytes truncated(en.begin(), en.end() - 10);
    Bytes bad_magic = en;
    bad_magic[0] = 'X';
    Bytes no_section = en;
    put32(&no_section, 12, 0);
    // larger and smaller name the unpacked size stated in the header, while the case labels
    // describe the real body. So "body larger than stated" goes with smaller, and the other way
    // round.
    Bytes larger = en;
    put32(&larger, 20, le32(en, 20) + 1);
    Bytes smaller = en;
    put32(&smaller, 20, le32(en, 20) - 1);
    Bytes bad_zlib = en;
    // The packed stream starts at 36, so this flips its fifth byte and leaves the two-byte zlib
    // header intact.
    bad_zlib[40] ^= 0xff;
    const struct {
        const char *what;
        Bytes data;
        int rc;
    } cases[] = {
        {"plain catalogue", en, 0},
        {"no tag, no catalogue", Bytes(9000, 'x'), KSMRES_EBADCAT},
        {"empty file", Bytes(), KSMRES_EBADCAT},
        {"header cut short", Bytes(en.begin(), en.begin() + 20), KSMRES_EBADCAT},
        {"truncated body", truncated, KSMRES_ENOMEM},
        {"wrong magic", bad_magic, KSMRES_EBADCAT},
        {"section offset 0", no_section, KSMRES_EBADCAT},
        {"body larger than stated", smaller, KSMRES_ENOMEM},
        {"body smaller than stated", larger, KSMRES_ENOMEM},
        {"corrupt stream", bad_zlib, KSMRES_ENOMEM},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("cat.ksr");
        write_bytes(path, c.data);
        // A non-null start value, so the null check below proves that a failed load overwrites the
        // handle.
        ksmres_catalogue *h = (ksmres_catalogue *)0x1;
        // None of these files holds a tag for this name. The plain catalogue still loads, because
        // a file that itself begins with a catalogue is accepted.
        EXPECT_EQ(ksmres_load_embedded("resource_en.ksr", path.c_str(), &h, "UTF-8"), c.rc)
            << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(h, nullptr) << c.what;
        } else if (h) {
            EXPECT_STREQ(h->charset, "UTF-8");
            ksmres_close(h);
        }
        h = (ksmres_catalogue *)0x1;
        // This loader takes no character set, and the handle it returns names UTF-8.
        EXPECT_EQ(ksmres_load_file(path.c_str(), &h), c.rc) << c.what;
        if (c.rc == 0 && h) {
            EXPECT_STREQ(h->charset, "UTF-8");
            ksmres_close(h);
        }
    }
    ksmres_catalogue *h = (ksmres_catalogue *)0x1;
    EXPECT_EQ(ksmres_load_embedded("x.ksr", dir.file("absent").c_str(), &h, nullptr),
              KSMRES_EOPEN);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ksmres_load_file(dir.file("absent").c_str(), &h), KSMRES_EOPEN);
    // An empty name reads the file as a catalogue from its first byte.
    write_bytes(dir.file("plain.ksr"), en);
    // "dir/" has nothing behind its last slash, which is what makes the name empty.
    EXPECT_EQ(ksmres_load_embedded("dir/", dir.file("plain.ksr").c_str(), &h, nullptr), 0);
    ksmres_close(h);
}

TEST_F(KsmresCatalogue, MemoryLoaderChecksTheBuffer)
{
    // States one packed byte more than the buffer holds; the loader must compare the section with
    // the size it was given before it reads.
    Bytes beyond = en;
    put32(&beyond, 16, le32(en, 16) + 1);
    Bytes bad_zlib = en;
    bad_zlib[40] ^= 0xff;
    // 35 is one byte short of the header. Damage that shows in the sizes gives KSMRES_EBADCAT;
    // damage that shows only on unpacking gives KSMRES_ENOMEM.
    const struct {
        const char *what;
        const Bytes *data;
        size_t size;
        int rc;
    } cases[] = {
        {"whole image", &en, en.size(), 0},
        {"35 bytes", &en, 35, KSMRES_EBADCAT},
        {"section beyond the buffer", &beyond, beyond.size(), KSMRES_EBADCAT},
        {"image cut short", &en, en.size() - 1, KSMRES_EBADCAT},
        {"corrupt stream", &bad_zlib, bad_zlib.size(), KSMRES_ENOMEM},
    };
    for (const auto &c : cases) {
        ksmres_catalogue *h = (ksmres_catalogue *)0x1;
        EXPECT_EQ(ksmres_load_memory(c.data->data(), c.size, &h, nullptr), c.rc) << c.what;
        if (c.rc == 0)
            ksmres_close(h);
        else
            EXPECT_EQ(h, nullptr) << c.what;
    }
    ksmres_catalogue *h = nullptr;
    EXPECT_EQ(ksmres_load_memory(nullptr, 100, &h, nullptr), KSMRES_EBADCAT);
}

TEST(KsmresBody, EntriesReachingOutsideTheBodyAreRefused)
{
    // Body of highest id 1: two slots, then the entry of id 1 at offset 32.
    auto body = [](uint32_t entry, uint32_t len, std::vector<uint32_t> tail) {
        // Slots are 16 bytes, so slot 1 starts at 16: the entry's offset, then its length twice.
        // The word at 28 stays 0, and the sound entry formats all the same.
        Bytes b(32, 0);
        put32(&b, 16, entry);
        put32(&b, 20, len);
        put32(&b, 24, len);
        b.resize(36);
        memcpy(&b[32], "abcd", 4);
        // The records follow the text directly: pairs of parameter number and text offset, closed
        // by a 0. With 1, 2, 0 parameter 1 goes in at offset 2, so "abcd" and the argument X give
        // "abXcd".
        for (uint32_t w : tail) {
            b.resize(b.size() + 4);
            put32(&b, b.size() - 4, w);
        }
        return b;
    };
    // The overflowing length is chosen so that 32 + 0xfffffff0 wraps to 16 in 32 bits and would
    // seem to lie inside the body. Offset 5 is past the four characters of the text, and offset 1
    // after offset 3 breaks the ascending order.
    const struct {
        const char *what;
        Bytes body;
        int rc;
        const char *text;
    } cases[] = {
        {"sound entry", body(32, 4, {1, 2, 0}), 0, "abXcd"},
        {"entry beyond the body", body(1000, 4, {0}), KSMRES_EBADCAT, ""},
        {"text beyond the body", body(32, 400, {0}), KSMRES_EBADCAT, ""},
        {"text length overflowing", body(32, 0xfffffff0u, {0}), KSMRES_EBADCAT, ""},
        {"no terminator", body(32, 4, {1, 2}), KSMRES_EBADCAT, ""},
        {"record cut short", body(32, 4, {1}), KSMRES_EBADCAT, ""},
        {"offset past the text", body(32, 4, {1, 5, 0}), KSMRES_EBADCAT, ""},
        {"offsets descending", body(32, 4, {1, 3, 1, 1, 0}), KSMRES_EBADCAT, ""},
    };
    for (const auto &c : cases) {
        Bytes img = raw_image(c.body, 1);
        ksmres_catalogue *h = nullptr;
        // Loading succeeds for every case: entries are checked when a message is formatted, not
        // when the image is unpacked.
        ASSERT_EQ(ksmres_load_memory(img.data(), img.size(), &h, nullptr), 0) << c.what;
        std::string text;
        EXPECT_EQ(format(h, 1, [](ksmres_args *a) { ksmres_args_add_char(a, 'X'); }, &text),
                  c.rc)
            << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(text, c.text) << c.what;
        }
        ksmres_close(h);
    }
    // A slot table shorter than the highest id claims.
    Bytes img = raw_image(Bytes(16, 0), 5);
    ksmres_catalogue *h = nullptr;
    // A highest id of 5 calls for 6 slots, 96 bytes, but the body has 16. Slot 3 would start at
    // 48, so the lookup must compare with the body's size and not only with the highest id.
    ASSERT_EQ(ksmres_load_memory(img.data(), img.size(), &h, nullptr), 0);
    std::string text;
    EXPECT_EQ(format(h, 3, nullptr, &text), KSMRES_EBADCAT);
    ksmres_close(h);
}

TEST(KsmresArgs, SerializesItemsInTheRecordForm)
{
    ksmres_args *args = ksmres_args_new();
    ksmres_args_add_int(args, -2);
    ksmres_args_add_long(args, 70000);   // written as kind 1
    ksmres_args_add_ulong(args, 5);      // written as kind 8
    ksmres_args_add_char(args, 'x');
    ksmres_args_add_string(args, "ab");
    ksmres_args_add_uint(args, 7);
    ksmres_args_add_string(args, nullptr);
    // The list takes over the strdup copy, so the test does not free it.
    ksmres_args_add_owned_string(args, strdup("q"));
    ksmres_args_add_kind(args, 5);
    // A 16-bit item count comes first, then each item's kind and value, low byte first. 70000 is
    // 0x11170, hence 70 11 01 00. A string carries a 32-bit length and no terminator, a null
    // string has length 0, and kind 5 has no value at all.
    const Bytes expect = {9, 0,                         //
                          1, 0xfe, 0xff, 0xff, 0xff,    //
                          1, 0x70, 0x11, 0x01, 0x00,    //
                          8, 5, 0, 0, 0,                //
                          4, 'x',                       //
                          6, 2, 0, 0, 0, 'a', 'b',      //
                          8, 7, 0, 0, 0,                //
                          6, 0, 0, 0, 0,                //
                          6, 1, 0, 0, 0, 'q',           //
                          5};
    Bytes buf(expect.size() + 4, 0xAA);
    // The record takes 43 bytes, so 42 is one too few. The call must return -2, put 43 into size
    // and leave the buffer untouched.
    size_t size = expect.size() - 1;
    EXPECT_EQ(ksmres_args_serialize(args, buf.data(), &size), -2);
    EXPECT_EQ(size, expect.size());
    EXPECT_EQ(buf[0], 0xAA);
    size = buf.size();
    EXPECT_EQ(ksmres_args_serialize(args, buf.data(), &size), 0);
    EXPECT_EQ(size, expect.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + (long)expect.size()), expect);
    EXPECT_EQ(ksmres_args_serialize(args, nullptr, &size), -1);
    EXPECT_EQ(ksmres_args_serialize(args, buf.data(), nullptr), -1);
    EXPECT_EQ(ksmres_args_serialize(nullptr, buf.data(), &size), -1);
    ksmres_args *empty = ksmres_args_new();
    // An empty list still needs the two bytes of its count, and exactly two are enough.
    size = 2;
    EXPECT_EQ(ksmres_args_serialize(empty, buf.data(), &size), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), Bytes({0, 0}));
    ksmres_args_free(empty);
    ksmres_args_free(args);
}

TEST(KsmresArgs, BuildsFromPairsAndEditsItems)
{
    // Kind 5 carries no value: the 6 after it is the next kind.
    ksmres_args *va = ksmres_args_from_list(5, KSMRES_INT, -7, 5, KSMRES_STRING, "s",
                                            KSMRES_CHAR, 'c', KSMRES_ULONG, ULONG_MAX);
    // Reads as 1 with -1, 8 with 7, 4 with 'y', 5 alone, 3 with 42, 2 with the smallest 32-bit
    // value, and 0 as the end: six items. The signed kinds must be sign-extended when a 32-bit
    // word becomes a long.
    const uint32_t words[] = {1, 0xffffffffu, 8, 7, 4, 'y', 5, 3, 42, 2, 0x80000000u, 0};
    ksmres_args *arr = ksmres_args_from_array(words);
    const struct {
        ksmres_args *args;
        int index;
        uint32_t kind;
        long value;
    } cases[] = {
        {va, 0, KSMRES_INT, -7},
        {va, 1, 5, 0},
        {va, 3, KSMRES_CHAR, 'c'},
        {va, 4, KSMRES_ULONG, (long)ULONG_MAX},
        {va, 5, 0, 0},
        {va, -1, 0, 0},
        {arr, 0, KSMRES_INT, -1},
        {arr, 1, KSMRES_UINT, 7},
        {arr, 2, KSMRES_CHAR, 'y'},
        {arr, 3, 5, 0},
        {arr, 4, KSMRES_ULONG, 42},
        {arr, 5, KSMRES_LONG, (long)INT32_MIN},
    };
    for (const auto &c : cases) {
        // Starts at 99 so that the 0 expected for an index outside the list must have been written
        // by the call.
        uint32_t kind = 99;
        EXPECT_EQ(ksmres_args_get(c.args, c.index, &kind), c.value) << c.index;
        EXPECT_EQ(kind, c.kind) << c.index;
    }
    uint32_t kind = 0;
    // For a string the value returned is the pointer itself, hence the cast.
    EXPECT_STREQ((const char *)ksmres_args_get(va, 2, &kind), "s");
    EXPECT_EQ(ksmres_args_count(va), 5);
    EXPECT_EQ(ksmres_args_count(arr), 6);
    EXPECT_EQ(ksmres_args_count(nullptr), 0);
    EXPECT_EQ(ksmres_args_remove_last(va), 0);
    EXPECT_EQ(ksmres_args_count(va), 4);
    ksmres_args_clear(va);
    EXPECT_EQ(ksmres_args_count(va), 0);
    EXPECT_EQ(ksmres_args_remove_last(va), -1);
    EXPECT_EQ(ksmres_args_remove_last(nullptr), -1);
    // A count of 0 gives an empty list, not a null pointer.
    ksmres_args *none = ksmres_args_from_list(0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(ksmres_args_count(none), 0);
    ksmres_args_free(none);
    ksmres_args_free(va);
    ksmres_args_free(arr);
    ksmres_args_free(nullptr);
}

TEST_F(KsmresCatalogue, FormatsFromVariableArguments)
{
    ksmres_catalogue *h = load(en);
    char *out = nullptr;
    // Variable arguments are not converted to the type the kind asks for, so the suffixes matter:
    // a long must be passed as -4L and an unsigned long as 5UL.
    EXPECT_EQ(ksmres_formatf(h, 30, 5, &out, 0, KSMRES_CHAR, 'z', KSMRES_INT, -1, KSMRES_UINT,
                             3u, KSMRES_LONG, -4L, KSMRES_ULONG, 5UL),
              0);
    EXPECT_STREQ(out, "char [z] int [-1] uint [3] long [-4] ulong [5]");
    ksmres_free(out);
    // out still holds the pointer just freed. The failing call must replace it, or the next
    // ksmres_free would release the same block again.
    EXPECT_EQ(ksmres_formatf(h, 9, 1, &out, 0, 5), KSMRES_EBADARGS);
    ksmres_free(out);
    // A 32-bit word cannot hold a string: the list says so instead of printing junk.
    const uint32_t words[] = {KSMRES_STRING, 1234, 0};
    ksmres_args *arr = ksmres_args_from_array(words);
    // The unusable string still occupies an item, so the failure comes up at formatting rather
    // than as a missing argument.
    EXPECT_EQ(ksmres_args_count(arr), 1);
    EXPECT_EQ(ksmres_format(h, 9, &out, 0, arr), KSMRES_EBADARGS);
    ksmres_free(out);
    ksmres_args_free(arr);
}

/* ---- the shipped catalogues ---- */

uint32_t largest_source_id(const char *path)
{
    std::ifstream in(path);
    std::string line;
    uint32_t max = 0;
    while (std::getline(in, line)) {
        // Comment lines, blank lines and lines without a tab carry no id. On the others the part
        // before the tab must be a number, since std::stoul throws otherwise.
        if (line.empty() || line[0] == '#' || line.find('\t') == std::string::npos)
            continue;
        max = std::max(max, (uint32_t)std::stoul(line.substr(0, line.find('\t'))));
    }
    return max;
}

TEST(KsmresShipped, EnglishImageHasTheDocumentedLayout)
{
    Bytes img = read_bytes(PALISAR_CATALOGUE_EN);
    ASSERT_GE(img.size(), 36u);
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 4), Bytes({0, 'K', 'S', 'R'}));
    EXPECT_EQ(le32(img, 4), 2u);
    const uint32_t highest = le32(img, 8);
    EXPECT_EQ(highest, largest_source_id(PALISAR_MESSAGES_EN));
    EXPECT_EQ(le32(img, 12), 36u);
    // The packed body must end exactly at the end of the file, with no bytes behind it.
    EXPECT_EQ(36 + le32(img, 16), img.size());
    EXPECT_EQ(Bytes(img.begin() + 24, img.begin() + 36), Bytes(12, 0));
    Bytes body(le32(img, 20));
    // Holds the room available before the call and the unpacked size after it; the check that
    // follows shows that the header states the size exactly.
    uLongf len = body.size();
    ASSERT_EQ(uncompress(body.data(), &len, img.data() + 36, le32(img, 16)), Z_OK);
    ASSERT_EQ(len, body.size());
    // The first entry follows the slot table directly; both length copies agree.
    uint32_t first = UINT32_MAX;
    for (uint32_t id = 0; id <= highest; id++) {
        size_t slot = (size_t)id * 16;
        // Offset 0 marks an unused slot. It cannot be a real entry, because the slot table itself
        // starts there.
        if (le32(body, slot) != 0)
            first = std::min(first, le32(body, slot));
        EXPECT_EQ(le32(body, slot + 4), le32(body, slot + 8)) << id;
    }
    EXPECT_EQ(first, (highest + 1) * 16);
    // id 21 "error: path too long ({1})": one record, parameter 1 at the closing paren.
    size_t entry = le32(body, 21 * 16);
    uint32_t len21 = le32(body, 21 * 16 + 8);
    std::string text((const char *)body.data() + entry, len21);
    EXPECT_EQ(le32(body, 21 * 16 + 12), 1u);
    // The stored text is "error: path too long ()", with the placeholder taken out. Its closing
    // parenthesis is at offset 22, so the words behind the text are 1, 22 and 0.
    EXPECT_EQ(le32(body, entry + len21), 1u);
    EXPECT_EQ(le32(body, entry + len21 + 4), (uint32_t)text.find(')'));
    EXPECT_EQ(le32(body, entry + len21 + 8), 0u);
}

TEST(KsmresShipped, BothLanguagesAreEmbeddedInThisProgram)
{
    const struct {
        const char *name;
        const char *file;
    } cases[] = {{"resource_en.ksr", PALISAR_CATALOGUE_EN},
                 {"resource_de.ksr", PALISAR_CATALOGUE_DE}};
    for (const auto &c : cases) {
        ksmres_catalogue *plain = nullptr;
        ASSERT_EQ(ksmres_load_file(c.file, &plain), 0) << c.name;
        // argv[0] unusable (started through PATH, or missing): found via /proc/self/exe.
        for (const char *argv0 :
             {"support_ksmres_test", "/nonexistent/prog", "/bin/sh", (const char *)0}) {
            ksmres_catalogue *self = nullptr;
            // "/bin/sh" is the case of a file that can exist but is not this program: failing to
            // find the catalogue there must not end the search.
            ASSERT_EQ(ksmres_load_self(c.name, argv0, &self, nullptr), 0) << c.name;
            EXPECT_EQ(self->highest_id, plain->highest_id) << c.name;
            // Fatal, because the memcmp below reads this many bytes from both bodies.
            ASSERT_EQ(self->size, plain->size) << c.name;
            EXPECT_EQ(memcmp(self->data, plain->data, self->size), 0) << c.name;
            ksmres_close(self);
        }
        std::string text;
        EXPECT_EQ(format(plain, plain->highest_id + 1, nullptr, &text), KSMRES_EUNKNOWN);
        // The highest message may or may not have parameters, and none are passed. Either code
        // shows that the entry exists.
        int rc = format(plain, plain->highest_id, nullptr, &text);
        EXPECT_TRUE(rc == 0 || rc == KSMRES_EARGCOUNT) << rc;
        EXPECT_EQ(format(plain, 50, nullptr, &text), KSMRES_EUNKNOWN); // between ranges
        // In both languages these messages consist of their argument alone, so the output equals
        // the input.
        for (uint32_t id : {10873u, 10947u}) {
            EXPECT_EQ(format(plain, id,
                             [](ksmres_args *a) { ksmres_args_add_string(a, "only me"); },
                             &text),
                      0);
            EXPECT_EQ(text, "only me");
        }
        ksmres_close(plain);
    }
}

TEST(KsmresShipped, GermanTextDiffersFromEnglish)
{
    ksmres_catalogue *en = nullptr, *de = nullptr;
    // The program's own file is named directly, so this does not depend on how the program was
    // started.
    ASSERT_EQ(ksmres_load_embedded("resource_en.ksr", "/proc/self/exe", &en, nullptr), 0);
    ASSERT_EQ(ksmres_load_embedded("resource_de.ksr", "/proc/self/exe", &de, nullptr), 0);
    // The same message numbers are used for both languages, so their ranges must end at the same
    // id.
    EXPECT_EQ(en->highest_id, de->highest_id);
    std::string a, b;
    EXPECT_EQ(format(en, 21, [](ksmres_args *x) { ksmres_args_add_string(x, "/x"); }, &a), 0);
    EXPECT_EQ(a, "error: path too long (/x)");
    EXPECT_EQ(format(de, 21, [](ksmres_args *x) { ksmres_args_add_string(x, "/x"); }, &b), 0);
    // The wording must differ, but the argument must still appear in the German text, wherever the
    // translation puts it.
    EXPECT_NE(a, b);
    EXPECT_NE(b.find("/x"), std::string::npos);
    ksmres_close(en);
    ksmres_close(de);
}

} // namespace
