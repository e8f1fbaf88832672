/* The archive library through its exported interface: detection, handles, lists, outside
 * handlers, error texts, GZ naming, limits, progress, patterns, hostile names and damage. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "installer/archive/archive.h"
#include "installer/archive/archive_util.h"
#include "tests/installer/archive/archive_builders.h"

using namespace archive_test;

namespace {

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/archive-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    std::string put(const std::string &name, const std::string &bytes)
    {
        std::string p = dir + "/" + name;
        writeFile(p, bytes);
        return p;
    }

    std::string out(const std::string &name = "out")
    {
        std::string p = dir + "/" + name;
        mkdir(p.c_str(), 0755);
        return p;
    }

    bool exists(const std::string &p) const
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }

    /* Opens with detection; fails the test when it cannot. */
    ArchiveHandle *open(const std::string &path, const ArchiveOpenOptions *options = nullptr,
                        int type = 0)
    {
        int error = -1;
        ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, options);
        EXPECT_NE(h, nullptr) << path << " error " << error;
        return h;
    }

    /* Names of every listed entry. */
    std::vector<std::string> names(const std::string &path)
    {
        std::vector<std::string> result;
        ArchiveHandle *h = open(path);
        if (!h)
            return result;
        ArchiveEntry *e = nullptr;
        for (int more = ArchiveFindFirst(h, &e); more == 1; more = ArchiveFindNext(h, &e))
            result.push_back(e->name);
        ArchiveClose(h);
        return result;
    }

    /* Extracts every entry into destDir; the codes in listing order. */
    std::vector<int> extractAll(const std::string &path, const std::string &destDir,
                                const ArchiveOpenOptions *options = nullptr, int type = 0)
    {
        std::vector<int> codes;
        ArchiveHandle *h = open(path, options, type);
        if (!h)
            return codes;
        ArchiveEntry *e = nullptr;
        for (int more = ArchiveFindFirst(h, &e); more == 1; more = ArchiveFindNext(h, &e))
            codes.push_back(ArchiveExtractFile(h, e, destDir.c_str(), nullptr));
        ArchiveClose(h);
        return codes;
    }

    std::string dir;
};

TEST_F(ArchiveTest, DetectsTypesFromFirstBytes)
{
    std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    ole.append(504, '\0');
    ole += gzipMember("hidden");
    std::string exe = "MZ" + std::string(62, '\0') + std::string(400, 'x');
    const struct {
        const char *name;
        std::string bytes;
        int type;
    } cases[] = {
        {"a.gz", gzipMember("hello"), 3},
        {"u.tar", tarArchive({{"f", "data", '0'}}), 5},
        {"v7.tar", tarArchive({{"f", "data", '0'}}, false), 5},
        {"empty", "", 0},
        {"ole.doc", ole, 0},
        {"bare.exe", exe, 0},
        {"text", "just some text\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ArchiveGetType(nullptr, put(c.name, c.bytes).c_str(), nullptr), c.type)
            << c.name;
    EXPECT_EQ(ArchiveGetType(nullptr, (dir + "/missing").c_str(), nullptr), -1);

    ArchiveTypeEntry only = {};
    only.typeId = ATYPE_TAR;
    EXPECT_EQ(ArchiveGetType(nullptr, (dir + "/a.gz").c_str(), &only), 0);
    EXPECT_EQ(ArchiveGetType(nullptr, (dir + "/u.tar").c_str(), &only), 5);
}

TEST_F(ArchiveTest, OpenFailuresSetTheErrorWord)
{
    int error = 0, type = 0;
    EXPECT_EQ(ArchiveOpen(nullptr, put("empty", "").c_str(), nullptr, &error, &type, nullptr),
              nullptr);
    EXPECT_EQ(error, AERR_UNKNOWN_FORMAT);
    type = 0;
    EXPECT_EQ(ArchiveOpen(nullptr, (dir + "/none").c_str(), nullptr, &error, &type, nullptr),
              nullptr);
    EXPECT_EQ(error, AERR_OPEN);
    type = ATYPE_TAR;
    EXPECT_EQ(ArchiveOpen(nullptr, (dir + "/none").c_str(), nullptr, &error, &type, nullptr),
              nullptr);
    EXPECT_EQ(error, AERR_OPEN);
    EXPECT_EQ(ArchiveClose(nullptr), 1);
}

TEST_F(ArchiveTest, ErrorTexts)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {{0, "Archive is o.k.!"},
                 {29, "File size limit reached."},
                 {31, "Total loss, can't extract rest of archive."},
                 {101, "Decompression aborted."},
                 {20, "Error message is invalid"},
                 {21, "Error message is invalid"},
                 {32, "Error message is invalid"},
                 {102, "Error message is invalid"},
                 {-1, "Error message is invalid"}};
    for (const auto &c : cases) {
        char buf[64];
        ArchiveGetErrorMessage(c.code, buf);
        EXPECT_STREQ(buf, c.text) << c.code;
    }
}

int acceptNothing(int, void *) { return 1; }

/* Detects files that begin with "OWN!" as the handler's type. */
int ownDetector(int op, void *args)
{
    if (op != AH_DETECT)
        return 1;
    ArchiveDetectArgs *a = static_cast<ArchiveDetectArgs *>(args);
    std::string bytes;
    if (!readFile(a->path, bytes) || bytes.compare(0, 4, "OWN!") != 0)
        return 1;
    *a->result = 901;
    return 0;
}

TEST_F(ArchiveTest, SupportedListAndOutsideHandlers)
{
    ArchiveTypeEntry *list = nullptr;
    ASSERT_EQ(ArchiveInitSupportedList(nullptr, &list), 0);
    int count = 0;
    ArchiveTypeEntry *last = nullptr;
    for (ArchiveTypeEntry *n = list; n; n = n->next, count++)
        last = n;
    EXPECT_EQ(count, 34);
    EXPECT_STREQ(list->name, "ZIP");
    EXPECT_STREQ(list->extensions, ".zip");
    EXPECT_STREQ(last->name, "MS Outlook Mailbox");
    EXPECT_STREQ(last->extensions, ".pst");
    ArchiveDoneSupportedList(nullptr, &list);
    EXPECT_EQ(list, nullptr);

    EXPECT_EQ(ArchiveRegisterType("x", "", nullptr), -1);
    std::vector<int> ids = {ArchiveRegisterType("Own", ".own", ownDetector)};
    ASSERT_EQ(ArchiveInitSupportedList(nullptr, &list), 0);
    count = 0;
    for (ArchiveTypeEntry *n = list; n; n = n->next, count++)
        last = n;
    EXPECT_EQ(count, 35);
    EXPECT_EQ(last->typeId, 901);
    EXPECT_STREQ(last->name, "Own");
    ArchiveDoneSupportedList(nullptr, &list);
    for (int i = 1; i < 6; i++)
        ids.push_back(ArchiveRegisterType("Other", ".oth", acceptNothing));
    EXPECT_EQ(ids, (std::vector<int>{901, 902, 903, 904, 905, 0}));

    ASSERT_EQ(ArchiveInitSupportedList(nullptr, &list), 0);
    count = 0;
    for (ArchiveTypeEntry *n = list; n; n = n->next)
        count++;
    EXPECT_EQ(count, 39);
    ArchiveDoneSupportedList(nullptr, &list);

    EXPECT_EQ(ArchiveGetType(nullptr, put("own", "OWN!data").c_str(), nullptr), 901);
    int error = 0, type = 0;
    EXPECT_EQ(ArchiveOpen(nullptr, (dir + "/own").c_str(), nullptr, &error, &type, nullptr),
              nullptr);
    EXPECT_EQ(error, AERR_CALLBACK);

    EXPECT_EQ(ArchiveUnregisterType(902), 0);
    EXPECT_EQ(ArchiveUnregisterType(902), -1);
    EXPECT_EQ(ArchiveRegisterType("Own", ".own", acceptNothing), 902);
    for (int id = 901; id <= 905; id++)
        EXPECT_EQ(ArchiveUnregisterType(id), 0);
    EXPECT_EQ(ArchiveUnregisterType(901), -1);

    ASSERT_EQ(ArchiveInitSupportedList(nullptr, &list), 0);
    count = 0;
    for (ArchiveTypeEntry *n = list; n; n = n->next)
        count++;
    EXPECT_EQ(count, 34);
    ArchiveDoneSupportedList(nullptr, &list);

    unsigned char version[4] = {0, 0, 0, 0};
    EXPECT_EQ(ArchiveGetVersionInfo(version), 0);
    EXPECT_EQ(version[0], 7);
    EXPECT_EQ(version[1], 6);
    EXPECT_EQ(version[2], 1);
    EXPECT_EQ(version[3], 20);
}

TEST(ArchiveHelpers, ChecksumsPatternsNamesAndTables)
{
    const char digits[] = "123456789";
    EXPECT_EQ(~updateCRC32_kspack(0xFFFFFFFFu, digits, 9), 0xCBF43926u);
    EXPECT_EQ(updateCRC16_kspack(0, digits, 9), 0xBB3Du);
    EXPECT_EQ(updateCRC16_kspack(0x12345, digits, 0), 0x2345u);

    const struct {
        const char *name, *pattern;
        int ignoreCase, match;
    } patterns[] = {{"dir/file.txt", "*.txt", 0, 1}, {"FILE.TXT", "*.txt", 0, 0},
                    {"FILE.TXT", "*.txt", 1, 1},     {"a", "[!a]", 0, 0},
                    {"b", "[a-c]", 0, 1},            {"B", "[a-c]", 1, 1},
                    {"a?c", "a\\?c", 0, 1},          {"abc", "a\\?c", 0, 0},
                    {"x", "[x", 0, 0},               {"", "*", 0, 1},
                    {"abc", "a*c*", 0, 1},           {"ab", "a*x", 0, 0}};
    for (const auto &p : patterns)
        EXPECT_EQ(matchFilespec(p.name, p.pattern, p.ignoreCase), p.match)
            << p.name << " " << p.pattern;
    EXPECT_EQ(hasWildcards("a\\*b"), 0);
    EXPECT_EQ(hasWildcards("a[b"), 1);

    const struct {
        const char *in, *out;
    } names[] = {{"C:/x/../y", "x/y"},   {"\\\\srv\\share", "srv\\share"},
                 {"../../a", "a"},       {"..", ""},
                 {"/abs/x", "abs/x"},    {"./a/./b", "a/b"},
                 {"a/../../x", "a/x"},   {"a/b/", "a/b/"}};
    for (const auto &n : names) {
        char buf[1024];
        snprintf(buf, sizeof buf, "%s", n.in);
        sanitizeEntryName(buf);
        EXPECT_STREQ(buf, n.out) << n.in;
    }

    /* Lengths 1,2,3,3 fill the code space; 1,1,1 overfill it; 17 is too long. */
    uint16_t left[64] = {0}, right[64] = {0}, table[16] = {0};
    const unsigned char good[4] = {1, 2, 3, 3};
    EXPECT_EQ(makeDecodeTable(left, right, 64, 4, good, 2, table, sizeof table), 0);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 0);
    EXPECT_EQ(table[2], 1);
    const unsigned char over[3] = {1, 1, 1};
    EXPECT_EQ(makeDecodeTable(left, right, 64, 3, over, 2, table, sizeof table), 17);
    const unsigned char tooLong[2] = {17, 1};
    EXPECT_EQ(makeDecodeTable(left, right, 64, 2, tooLong, 2, table, sizeof table), 17);
    EXPECT_EQ(makeDecodeTable(left, right, 64, 4, good, 4, table, 8), 17);
    /* Codes longer than the table bits need tree nodes; a tree of 4 entries has none free. */
    EXPECT_EQ(makeDecodeTable(left, right, 4, 4, good, 1, table, sizeof table), 17);
    EXPECT_EQ(makeDecodeTable(left, right, 64, 4, good, 1, table, sizeof table), 0);
}

TEST_F(ArchiveTest, FileHelpers)
{
    const ArchiveFileOps *fops = &kspack_default_fops;
    std::string deep = dir + "/a/b/c/";
    EXPECT_EQ(makeDirPath(deep.c_str(), fops), 1);
    EXPECT_EQ(makeDirPath(deep.c_str(), fops), 1);
    EXPECT_TRUE(exists(dir + "/a/b/c"));
    writeFile(dir + "/plain", "x");
    EXPECT_EQ(makeDirPath((dir + "/plain/sub/x").c_str(), fops), 0);

    /* a text that straddles two 1024-byte windows, searched from the end */
    std::string bytes(3000, '.');
    bytes.replace(3000 - 1030, 6, "SIGNAT");
    void *f = FIO_fopen(put("sig", bytes).c_str(), "rb", fops);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(FIO_fseek(f, 0, SEEK_END, fops), 0);
    EXPECT_EQ(findSignatureBackward(f, "SIGNAT", 6, fops), 3000 - 1030);
    EXPECT_EQ(findSignatureBackward(f, "SI", 2, fops), -3);
    EXPECT_EQ(findSignatureBackward(f, "ABSENT", 6, fops), -1);
    EXPECT_EQ(findSignatureBackward(nullptr, "SIGNAT", 6, fops), -2);
    ASSERT_EQ(FIO_fseek(f, 0, SEEK_SET, fops), 0);
    EXPECT_EQ(FIO_fgetfilesize(f, fops), 3000u);
    EXPECT_EQ(FIO_ftell(f, fops), 0u);

    /* 10000 bytes asked from a 9000-byte source: 9000 written, 7 */
    void *src = FIO_fopen(put("src", std::string(9000, 's')).c_str(), "rb", fops);
    void *dst = FIO_fopen((dir + "/dst").c_str(), "wb", fops);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(copyFileBytes(dst, src, 10000, fops), 7);
    EXPECT_EQ(copyFileBytes(nullptr, src, 1, fops), 22);
    FIO_fclose(dst, fops);
    FIO_fclose(src, fops);
    FIO_fclose(f, fops);
    std::string got;
    ASSERT_TRUE(readFile(dir + "/dst", got));
    EXPECT_EQ(got.size(), 9000u);
}

/* A minimal 32-bit PE image with one section; data appended after it. */
TEST_F(ArchiveTest, ExecutableOverlayOffset)
{
    std::string pe(0x200, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[8] = 4; /* header paragraphs: neither 1-3 nor a DOS relocation layout */
    pe[24] = 0x40;
    pe[60] = static_cast<char>(0x80);
    memcpy(&pe[0x80], "PE\0\0", 4);
    pe[0x84] = 0x4C; /* machine 0x14C */
    pe[0x85] = 0x01;
    pe[0x86] = 1;    /* one section */
    pe[0x98] = 0x0B; /* optional header magic 0x10B */
    pe[0x99] = 0x01;
    size_t section = 0x98 + 224;
    pe[section + 16] = 0x00; /* raw size 0x100 */
    pe[section + 17] = 0x01;
    pe[section + 20] = 0x00; /* raw offset 0x200 */
    pe[section + 21] = 0x02;
    std::string image = pe + std::string(0x100, 'c');
    const ArchiveFileOps *fops = &kspack_default_fops;
    const struct {
        const char *name;
        std::string bytes;
        uint32_t offset;
    } cases[] = {{"appended.exe", image + "PK\x03\x04payload", 0x300},
                 {"exact.exe", image, 0},
                 {"text.exe", "just text", 0}};
    for (const auto &c : cases) {
        void *f = FIO_fopen(put(c.name, c.bytes).c_str(), "rb", fops);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(exeOverlayOffset(f, fops), c.offset) << c.name;
        FIO_fclose(f, fops);
    }
    /* an executable with a ZIP payload is a self-extractor; without one it is unknown */
    EXPECT_EQ(ArchiveGetType(nullptr, (dir + "/exact.exe").c_str(), nullptr), 0);
}

TEST_F(ArchiveTest, GzMembersAreNamedFromTheHeaderOrTheArchiveName)
{
    std::string tar = tarArchive({{"f", "data", '0'}});
    const struct {
        const char *file;
        std::string bytes;
        const char *name;
    } cases[] = {
        {"x.tar.gz", gzipMember("plain"), "x.tar"},
        {"X.TGZ", gzipMember("plain"), "X.tar"},
        {"data.gz", gzipMember(tar), "data.tar"},
        {"text.gz", gzipMember("plain"), "text"},
        {"noext", gzipMember(tar), "unkwn.tar"},
        {"stored.gz", gzipMember("plain", "inside.bin"), "inside.bin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names(put(c.file, c.bytes)), std::vector<std::string>{c.name}) << c.file;
}

TEST_F(ArchiveTest, ConcatenatedGzMembersListOnceAndExtractBoth)
{
    std::string path = put("two.gz", gzipMember("first,", "both") + gzipMember("second"));
    ArchiveHandle *h = open(path);
    ASSERT_NE(h, nullptr);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    EXPECT_STREQ(e->name, "both");
    EXPECT_EQ(e->size, 6u);
    EXPECT_EQ(ArchiveExtractFile(h, e, out().c_str(), nullptr), 0);
    EXPECT_EQ(ArchiveFindNext(h, &e), 0);
    EXPECT_EQ(ArchiveClose(h), 0);
    std::string got;
    ASSERT_TRUE(readFile(dir + "/out/both", got));
    EXPECT_EQ(got, "first,second");
}

TEST_F(ArchiveTest, SizeLimitBoundsTheBytesWritten)
{
    std::string hundred(100, 'h');
    const ArchiveOpenOptions limit10 = {AOPT_LIMIT, 10, nullptr, nullptr};
    const ArchiveOpenOptions limit100 = {AOPT_LIMIT, 100, nullptr, nullptr};
    const ArchiveOpenOptions limit200 = {AOPT_LIMIT, 200, nullptr, nullptr};
    const struct {
        const char *file;
        std::string bytes;
        const ArchiveOpenOptions *options;
        int code;
        size_t written;
    } cases[] = {
        {"t.tar", tarArchive({{"e", hundred, '0'}}), &limit10, 29, 10},
        {"t2.tar", tarArchive({{"e", hundred, '0'}}), &limit100, 0, 100},
        {"g.gz", gzipMember(hundred, "e"), &limit10, 29, 10},
        {"g2.gz", gzipMember(hundred, "e"), &limit100, 29, 100},
        {"g3.gz", gzipMember(hundred, "e"), &limit200, 0, 100},
    };
    for (const auto &c : cases) {
        std::string to = out(std::string("o-") + c.file);
        EXPECT_EQ(extractAll(put(c.file, c.bytes), to, c.options), std::vector<int>{c.code})
            << c.file;
        std::string got;
        ASSERT_TRUE(readFile(to + "/e", got)) << c.file;
        EXPECT_EQ(got.size(), c.written) << c.file;
    }
}

struct Calls {
    std::vector<int> phases;
    int answerAt;
};

int progress(int, ArchiveProgress *p, void *data)
{
    Calls *calls = static_cast<Calls *>(data);
    calls->phases.push_back(p->phase);
    return static_cast<int>(calls->phases.size()) == calls->answerAt ? 1 : 0;
}

TEST_F(ArchiveTest, ProgressCallbackCanAbortBeforeAnyData)
{
    std::string big(2500000, 'b');
    const std::string archives[] = {put("p.tar", tarArchive({{"e", big, '0'}})),
                                    put("p.gz", gzipMember(big, "e"))};
    for (const std::string &path : archives) {
        Calls abort = {{}, 1};
        ArchiveOpenOptions options = {AOPT_LIMIT_CALLBACK, 0, progress, &abort};
        std::string to = out("abort");
        EXPECT_EQ(extractAll(path, to, &options), std::vector<int>{101}) << path;
        EXPECT_FALSE(exists(to + "/e")) << path;
        EXPECT_EQ(abort.phases, std::vector<int>{PROGRESS_START});
        system(("rm -rf '" + to + "'").c_str());

        Calls all = {{}, 0};
        options.callbackData = &all;
        EXPECT_EQ(extractAll(path, out("all"), &options), std::vector<int>{0}) << path;
        EXPECT_EQ(all.phases, (std::vector<int>{PROGRESS_START, PROGRESS_RUNNING,
                                                PROGRESS_RUNNING, PROGRESS_DONE}))
            << path;
        system(("rm -rf '" + dir + "/all'").c_str());
    }
}

TEST_F(ArchiveTest, FilespecWalkReportsTheFirstEntryThatFailed)
{
    /* the second header's name was changed after its checksum was set */
    std::string bytes = tarArchive({{"a.txt", "a", '0'}, {"b.txt", "b", '0'}, {"c.txt", "c", '0'}});
    bytes[1024] = 'B';
    std::string path = put("f.tar", bytes);
    ArchiveHandle *h = open(path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ArchiveExtractByFilespec(h, "*", out().c_str()), AERR_HEADER_CRC);
    ArchiveClose(h);
    /* the walk went on past it */
    EXPECT_TRUE(exists(dir + "/out/a.txt"));
    EXPECT_FALSE(exists(dir + "/out/B.txt"));
    EXPECT_TRUE(exists(dir + "/out/c.txt"));

    path = put("g.tar", tarArchive({{"a.txt", "aaaa", '0'}, {"c.txt", "c", '0'}}));
    ArchiveOpenOptions limit = {AOPT_LIMIT, 2, nullptr, nullptr};
    h = open(path, &limit);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ArchiveExtractByFilespec(h, "*", out("cut").c_str()), AERR_SIZE_LIMIT);
    ArchiveClose(h);
    EXPECT_TRUE(exists(dir + "/cut/c.txt"));
}

TEST_F(ArchiveTest, FilespecPatternsAndTypesWithoutReader)
{
    std::string path = put("f.tar", tarArchive({{"a.txt", "a", '0'},
                                                {"c.bin", "c", '0'},
                                                {"d/b.txt", "b", '0'}}));
    ArchiveHandle *h = open(path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ArchiveExtractByFilespec(h, "*.txt", out().c_str()), 0);
    EXPECT_EQ(ArchiveGetExpSize(h), 3u);
    EXPECT_EQ(ArchiveGetFileCount(h), 3u);
    ArchiveClose(h);
    EXPECT_TRUE(exists(dir + "/out/a.txt"));
    EXPECT_TRUE(exists(dir + "/out/d/b.txt"));
    EXPECT_FALSE(exists(dir + "/out/c.bin"));

    for (int id : {static_cast<int>(ATYPE_JAR), 4}) {
        h = open(path, nullptr, id);
        ASSERT_NE(h, nullptr);
        ArchiveEntry *e = nullptr;
        EXPECT_EQ(ArchiveFindFirst(h, &e), 0);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(ArchiveExtractByFilespec(h, "*", out().c_str()), 27);
        ArchiveEntry any = {};
        strcpy(any.name, "x");
        any.kind = ENTRY_FILE;
        /* a JAR handle reaches the ZIP reader, which has no state for it */
        EXPECT_EQ(ArchiveExtractFile(h, &any, out().c_str(), nullptr),
                  id == ATYPE_JAR ? 22 : 24);
        ArchiveClose(h);
    }
    EXPECT_EQ(ArchiveExtractFile(nullptr, nullptr, "", ""), 22);
}

TEST_F(ArchiveTest, ExpSizeRestartsTheListing)
{
    std::string path = put("r.tar", tarArchive({{"a", "1", '0'}, {"b", "22", '0'}}));
    ArchiveHandle *h = open(path);
    ASSERT_NE(h, nullptr);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    EXPECT_EQ(ArchiveGetExpSize(h), 3u);
    EXPECT_EQ(ArchiveFindNext(h, &e), 0);
    ArchiveClose(h);
}

/* Entry name -> where it lands below the destination ("" = nothing written, code 5). */
TEST_F(ArchiveTest, HostileNamesStayBelowTheDestination)
{
    std::string longName;
    while (longName.size() < 1030)
        longName += "abcdefghi/";
    longName += "x";
    const struct {
        std::string name;
        const char *writtenAs;
        int code;
    } cases[] = {
        {"../../x", "x", 0},
        {"a/../../x", "a/x", 0},
        {"/abs/x", "abs/x", 0},
        {"C:\\temp\\a.txt", "temp/a.txt", 0},
        {"\\\\srv\\share\\x", "srv/share/x", 0},
        {"./a/./b", "a/b", 0},
        {"..", "", 5},
        {"", "unknown0", 0},
        {longName, "", 5},
    };
    int n = 0;
    for (const auto &c : cases) {
        for (bool gz : {false, true}) {
            /* a tar name field holds 100 bytes, and an empty one ends the archive */
            if (!gz && (c.name.size() > 100 || c.name.empty()))
                continue;
            std::string sub = "h" + std::to_string(n++);
            const std::string content = "payload";
            /* a gzip member without a stored name is named from the archive file */
            std::string archive =
                gz ? put(sub, c.name.empty() ? gzipMember(content) : gzipMember(content, c.name))
                   : put(sub + ".tar", tarArchive({{c.name, content, '0'}}));
            std::string expectName = gz && c.name.empty() ? "unkwn" : c.writtenAs;
            std::string to = out(sub + "-out");
            EXPECT_EQ(extractAll(archive, to), std::vector<int>{c.code})
                << (gz ? "gz " : "tar ") << c.name;
            if (!expectName.empty()) {
                std::string got;
                EXPECT_TRUE(readFile(to + "/" + expectName, got))
                    << (gz ? "gz " : "tar ") << c.name;
                EXPECT_EQ(got, content);
            }
        }
    }
    /* nothing escaped the per-case directories */
    EXPECT_FALSE(exists(dir + "/x"));
    EXPECT_FALSE(exists("/abs/x"));
}

TEST_F(ArchiveTest, OutputLinksAreReplacedNotWrittenThrough)
{
    std::string victim = put("victim", "keep");
    std::string to = out();
    ASSERT_EQ(symlink(victim.c_str(), (to + "/e").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (to + "/h").c_str()), 0);
    writeFile(to + "/plain", "old contents that are longer");
    std::string path = put("l.tar", tarArchive({{"e", "new", '0'}, {"h", "new", '0'},
                                                {"plain", "new", '0'}}));
    EXPECT_EQ(extractAll(path, to), (std::vector<int>{0, 0, 0}));
    std::string got;
    ASSERT_TRUE(readFile(victim, got));
    EXPECT_EQ(got, "keep");
    for (const char *name : {"/e", "/h", "/plain"}) {
        struct stat st;
        ASSERT_EQ(lstat((to + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        ASSERT_TRUE(readFile(to + name, got));
        EXPECT_EQ(got, "new") << name;
    }
}

TEST_F(ArchiveTest, LinksAndOtherEntriesCreateNothing)
{
    std::string path = put("k.tar", tarArchive({{"./", "", '5'},
                                                {"l", "", '2'},
                                                {"././@LongLink", "very/long/name", 'L'},
                                                {"h", "", '1'},
                                                {"dir/", "", '0'},
                                                {"f", "x", '0'}}));
    /* the long name is the hard link's; its target was not extracted before: 25 */
    EXPECT_EQ(names(path),
              (std::vector<std::string>{"./", "l", "very/long/name", "dir/", "f"}));
    std::string to = out();
    EXPECT_EQ(extractAll(path, to), (std::vector<int>{0, 0, 25, 0, 0}));
    EXPECT_FALSE(exists(to + "/l"));
    EXPECT_FALSE(exists(to + "/very"));
    struct stat st;
    ASSERT_EQ(stat((to + "/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ArchiveTest, DamagedGzipGivesCodes)
{
    std::string data;
    for (int i = 0; i < 20000; i++)
        data += std::to_string(i * 7919 % 1000) + ",";
    std::string good = gzipMember(data, "d");
    size_t headerLen = 10 + 2;
    std::string flipped = good;
    flipped[headerLen] = static_cast<char>(flipped[headerLen] ^ 0x02); /* block type 3 */
    std::string wrongCrc = good;
    wrongCrc[good.size() - 8] = static_cast<char>(wrongCrc[good.size() - 8] ^ 1);
    const struct {
        const char *file;
        std::string bytes;
        std::vector<int> codes;
    } cases[] = {
        {"ok.gz", good, {0}},
        {"flip.gz", flipped, {11}},
        {"crc.gz", wrongCrc, {16}},
        {"cut-data.gz", good.substr(0, good.size() / 2), {19}},
        {"cut-trailer.gz", good.substr(0, good.size() - 3), {19}},
        {"cut-header.gz", good.substr(0, 11), {8}},
        {"reserved.gz", gzipMember(data, "d", 0x80), {8}},
        {"encrypted.gz", gzipMember(data, "d", 0x20), {9}},
        /* the flag without its extra field: the next bytes are taken for its length */
        {"extra.gz", gzipMember(data, "d", 0x04), {11}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(extractAll(put(c.file, c.bytes), out(std::string("o-") + c.file)), c.codes)
            << c.file;
    std::string got;
    ASSERT_TRUE(readFile(dir + "/o-crc.gz/d", got));
    EXPECT_EQ(got, data); /* the data stay when only the checksum is wrong */
}

TEST_F(ArchiveTest, DamagedTarGivesCodes)
{
    std::string good = tarArchive({{"a", std::string(700, 'a'), '0'}, {"b", "bb", '0'}});
    std::string badSum = tarArchive({{"a", "x", '0'}}, false);
    badSum[0] = 'z'; /* the checksum no longer matches, and there is no magic */
    std::string huge = tarHeader("a", 0, '0');
    memcpy(&huge[124], "77777777777", 11);
    const struct {
        const char *file;
        std::string bytes;
        std::vector<int> codes;
    } cases[] = {
        {"ok.tar", good, {0, 0}},
        /* damage is reported on the one entry listed for it, never an empty listing */
        {"sum.tar", badSum, {8}},
        {"huge.tar", huge + std::string(1024, '\0'), {8}},
        {"cut.tar", good.substr(0, 512 + 300), {7}},
        {"short-header.tar", good.substr(0, 300), {8}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(extractAll(put(c.file, c.bytes), out(std::string("o-") + c.file), nullptr,
                             ATYPE_TAR),
                  c.codes)
            << c.file;
    std::string got;
    ASSERT_TRUE(readFile(dir + "/o-cut.tar/a", got));
    EXPECT_EQ(got.size(), 300u);
}

TEST_F(ArchiveTest, UnicodeTableOpensNothing)
{
    EXPECT_EQ(FIO_fopen(put("f", "x").c_str(), "rb", &kspack_unicode_fops), nullptr);
    EXPECT_EQ(FIO_mkdir((dir + "/d").c_str(), &kspack_unicode_fops), -1);
    EXPECT_EQ(FIO_malloc(0, &kspack_default_fops), nullptr);
    void *f = FIO_fopen((dir + "/f").c_str(), "rb", &kspack_default_fops);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FIO_getc(f, &kspack_default_fops), 'x');
    EXPECT_EQ(FIO_getc(f, &kspack_default_fops), -1);
    EXPECT_EQ(FIO_fclose(f, &kspack_default_fops), 0);

    f = FIO_fopen((dir + "/p").c_str(), "wb", &kspack_default_fops);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FIO_fprintf(f, "100%s %d", &kspack_default_fops), 8);
    FIO_fclose(f, &kspack_default_fops);
    std::string got;
    ASSERT_TRUE(readFile(dir + "/p", got));
    EXPECT_EQ(got, "100%s %d");
}

} // namespace
