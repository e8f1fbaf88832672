/* The gzip stream reader's byte, line, seek and error operations over files of several
 * members, and a member named as a directory. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "installer/archive/archive.h"
#include "installer/archive/formats/gz.h"
#include "tests/installer/archive/archive_builders.h"

namespace {

using archive_test::gzipMember;
using archive_test::writeFile;

const ArchiveFileOps *const kFops = &kspack_default_fops;

class GzReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gz-reader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (int i = 0; i < 3000; i++)
            text += "line " + std::to_string(i) + (i % 7 ? " of text\n" : "\n");
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    /* text spread over two gzip members, as concatenated files are */
    GzStream *open(const std::string &bytes)
    {
        std::string path = dir + "/t.gz";
        writeFile(path, bytes);
        return gzReaderOpen(path.c_str(), "rb", kFops);
    }
    std::string twoMembers() const
    {
        return gzipMember(text.substr(0, 10000), "t") + gzipMember(text.substr(10000));
    }

    std::string dir;
    std::string text;
};

TEST_F(GzReaderTest, GetcAndGetsReadTheInflatedBytesAcrossMembers)
{
    GzStream *s = open(twoMembers());
    ASSERT_NE(s, nullptr);
    std::string got;
    for (int i = 0; i < 5; i++)
        got += static_cast<char>(gzReaderGetc(s, kFops));
    char line[64];
    for (;;) {
        /* lines longer than the buffer come in pieces of at most 9 bytes */
        char *r = gzReaderGets(s, line, 10, kFops);
        if (!r)
            break;
        ASSERT_LE(strlen(line), 9u);
        got += line;
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(gzReaderGetc(s, kFops), -1);
    EXPECT_EQ(gzReaderEof(s), 1);
    EXPECT_EQ(gzReaderTell(s), static_cast<long>(text.size()));
    EXPECT_EQ(gzReaderGets(s, line, 0, kFops), nullptr);
    EXPECT_STREQ(gzReaderErrorText(s, kFops), (dir + "/t.gz: stream end").c_str());
    EXPECT_EQ(gzReaderClose(s, kFops), 0);
}

TEST_F(GzReaderTest, SeekMovesForwardAndBackwardInTheInflatedData)
{
    for (const std::string &bytes : {twoMembers(), text /* not gzip: passed through */}) {
        GzStream *s = open(bytes);
        ASSERT_NE(s, nullptr);
        const struct {
            long offset;
            int whence;
            long expect;
        } steps[] = {
            {12000, SEEK_SET, 12000}, /* past the first member */
            {-11990, SEEK_CUR, 10},   /* backwards: rewound and read forward */
            {9995, SEEK_CUR, 10005},
            {0, SEEK_END, -1},
            {-1, SEEK_SET, -1},
        };
        for (const auto &step : steps) {
            EXPECT_EQ(gzReaderSeek(s, step.offset, step.whence, kFops), step.expect)
                << step.offset;
            if (step.expect >= 0) {
                EXPECT_EQ(gzReaderTell(s), step.expect);
                EXPECT_EQ(gzReaderGetc(s, kFops),
                          static_cast<unsigned char>(text[static_cast<size_t>(step.expect)]));
                gzReaderSeek(s, -1, SEEK_CUR, kFops);
            }
        }
        EXPECT_EQ(gzReaderSeek(s, static_cast<long>(text.size()) + 1, SEEK_SET, kFops), -1);
        EXPECT_EQ(gzReaderRewind(s, kFops), 0);
        EXPECT_EQ(gzReaderTell(s), 0);
        EXPECT_EQ(gzReaderEof(s), 0);
        char head[6] = {};
        EXPECT_EQ(gzReaderRead(s, head, 5, kFops), 5);
        EXPECT_EQ(std::string(head), text.substr(0, 5));
        /* the underlying file moves; a rewind puts the data back at their start */
        EXPECT_EQ(gzReaderSeekFile(s, 0, SEEK_END, kFops), 0);
        EXPECT_EQ(gzReaderSeekFile(s, -1, SEEK_SET, kFops), -1);
        EXPECT_EQ(gzReaderRewind(s, kFops), 0);
        EXPECT_EQ(gzReaderGetc(s, kFops), static_cast<unsigned char>(text[0]));
        EXPECT_EQ(gzReaderClose(s, kFops), 0);
    }
}

TEST_F(GzReaderTest, ErrorTextNamesThePathAndTheFault)
{
    std::string bad = gzipMember(text);
    bad[10] = static_cast<char>(bad[10] | 0x06); /* the first block becomes type 3 */
    GzStream *s = open(bad);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(gzReaderErrorText(s, kFops), "");
    char buf[256];
    while (gzReaderRead(s, buf, sizeof buf, kFops) > 0) {
    }
    EXPECT_EQ(gzReaderErrorCode(s, kFops), -3);
    EXPECT_STREQ(gzReaderErrorText(s, kFops), (dir + "/t.gz: invalid block type").c_str());
    EXPECT_EQ(gzReaderSeek(s, 0, SEEK_SET, kFops), -1);
    EXPECT_EQ(gzReaderClose(s, kFops), -3);
}

TEST_F(GzReaderTest, MemberNamedAsADirectoryExtractsAsOne)
{
    std::string path = dir + "/d.gz";
    writeFile(path, gzipMember("", "sub/dir/"));
    int type = 0, error = 0;
    ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, nullptr);
    ASSERT_NE(h, nullptr);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    EXPECT_EQ(e->kind, static_cast<uint32_t>(ENTRY_DIRECTORY));
    std::string out = dir + "/out";
    EXPECT_EQ(ArchiveExtractFile(h, e, out.c_str(), nullptr), AERR_OK);
    struct stat st;
    ASSERT_EQ(stat((out + "/sub/dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ArchiveClose(h);
}

} // namespace
