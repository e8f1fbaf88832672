/* RAR extraction through the library's interface where one handle's history matters: solid
 * chains decoded from their start only when needed, and the refusals that lose the rest of
 * an archive. */
#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "installer/archive/archive.h"

namespace {

void put(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/* A block header with its CRC: the low 16 bits of the CRC-32 of the bytes after it. */
std::string block(uint8_t type, uint16_t flags, const std::string &body)
{
    std::string b;
    b += static_cast<char>(type);
    put(b, flags, 2);
    put(b, static_cast<uint32_t>(7 + body.size()), 2);
    b += body;
    std::string head;
    put(head, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(b.data()),
                                          static_cast<uInt>(b.size()))),
        2);
    return head + b;
}

std::string storedEntry(const std::string &name, const std::string &data, uint16_t flags)
{
    std::string body;
    put(body, static_cast<uint32_t>(data.size()), 4);
    put(body, static_cast<uint32_t>(data.size()), 4);
    body += '\x02';
    put(body, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(data.data()),
                                          static_cast<uInt>(data.size()))),
        4);
    put(body, 0, 4);
    body += '\x14';
    body += '\x30';
    put(body, static_cast<uint32_t>(name.size()), 2);
    put(body, 0x20, 4);
    body += name;
    return block(0x74, static_cast<uint16_t>(flags | 0x8000), body) + data;
}

std::string rarArchive(const std::vector<std::string> &entries, uint16_t mainFlags)
{
    std::string a("Rar!\x1A\x07\x00", 7);
    a += block(0x73, mainFlags, std::string(6, '\0'));
    for (const auto &e : entries)
        a += e;
    return a + block(0x7B, 0x4000, "");
}

struct Starts {
    std::vector<uint32_t> totals; /* bytesTotal of each PROGRESS_START report */
};

int countStarts(int, ArchiveProgress *p, void *data)
{
    if (p->phase == PROGRESS_START)
        static_cast<Starts *>(data)->totals.push_back(p->bytesTotal);
    return 0;
}

class RarApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rar-api-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    ArchiveHandle *open(const std::string &bytes, Starts *starts)
    {
        std::string path = dir_ + "/a.rar";
        std::ofstream(path, std::ios::binary) << bytes;
        ArchiveOpenOptions options = {AOPT_LIMIT_CALLBACK, 0, countStarts, starts};
        int error = 0, type = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, &options);
        EXPECT_EQ(type, ATYPE_RAR);
        return h;
    }

    /* Copies of every listed entry, in listing order. */
    static std::vector<ArchiveEntry> list(ArchiveHandle *h)
    {
        std::vector<ArchiveEntry> out;
        ArchiveEntry *e = nullptr;
        for (int more = ArchiveFindFirst(h, &e); more == 1 && e; more = ArchiveFindNext(h, &e))
            out.push_back(*e);
        return out;
    }

    std::set<std::string> written() const
    {
        std::set<std::string> names;
        std::string out = dir_ + "/out";
        if (DIR *d = opendir(out.c_str())) {
            while (dirent *de = readdir(d))
                if (de->d_name[0] != '.')
                    names.insert(de->d_name);
            closedir(d);
        }
        return names;
    }

    std::string read(const std::string &name) const
    {
        std::ifstream in(dir_ + "/out/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

TEST_F(RarApi, SolidChainsDecodeFromTheirStartOnlyWhenNeeded)
{
    std::vector<std::string> entries;
    for (int i = 0; i < 6; i++)
        entries.push_back(storedEntry("e" + std::to_string(i),
                                      std::string(100 + i, static_cast<char>('a' + i)),
                                      i ? 0x10 : 0));
    Starts starts;
    ArchiveHandle *h = open(rarArchive(entries, 0x0008), &starts);
    ASSERT_NE(h, nullptr);
    std::vector<ArchiveEntry> listed = list(h);
    ASSERT_EQ(listed.size(), 6u);
    std::string out = dir_ + "/out";

    const struct {
        uint32_t index;
        std::vector<uint32_t> starts; /* 0 for a predecessor decoded without output */
    } steps[] = {
        {3, {0, 0, 0, 103}},
        {4, {104}},
        {1, {0, 101}},
        {2, {102}},
    };
    std::set<std::string> expectWritten;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.index);
        starts.totals.clear();
        EXPECT_EQ(ArchiveExtractFile(h, &listed[s.index], out.c_str(), ""), AERR_OK);
        EXPECT_EQ(starts.totals, s.starts);
        expectWritten.insert("e" + std::to_string(s.index));
        EXPECT_EQ(written(), expectWritten);
        EXPECT_EQ(read("e" + std::to_string(s.index)),
                  std::string(100 + s.index, static_cast<char>('a' + s.index)));
    }
    EXPECT_EQ(ArchiveClose(h), 0);
}

TEST_F(RarApi, EncryptedHeadersLoseTheWholeArchive)
{
    Starts starts;
    ArchiveHandle *h = open(rarArchive({storedEntry("a", "secret", 0)}, 0x0080), &starts);
    ASSERT_NE(h, nullptr);
    std::vector<ArchiveEntry> listed = list(h);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0].name, "unknown0");
    EXPECT_EQ(listed[0].flags & ENTRY_ENCRYPTED, static_cast<uint32_t>(ENTRY_ENCRYPTED));
    std::string out = dir_ + "/out";
    EXPECT_EQ(ArchiveExtractFile(h, &listed[0], out.c_str(), ""), AERR_ALL_ENCRYPTED);
    EXPECT_EQ(ArchiveExtractFile(h, &listed[0], out.c_str(), ""), AERR_TOTAL_LOSS);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(ArchiveClose(h), 0);
}

TEST_F(RarApi, SplitEntryInASolidChainLosesTheRest)
{
    Starts starts;
    ArchiveHandle *h = open(rarArchive({storedEntry("a", "a", 0), storedEntry("b", "b", 0x12),
                                        storedEntry("c", "c", 0x10)},
                                       0x0008),
                            &starts);
    ASSERT_NE(h, nullptr);
    std::vector<ArchiveEntry> listed = list(h);
    ASSERT_EQ(listed.size(), 3u);
    std::string out = dir_ + "/out";
    EXPECT_EQ(ArchiveExtractFile(h, &listed[2], out.c_str(), ""), AERR_MULTIVOLUME);
    EXPECT_EQ(ArchiveExtractFile(h, &listed[0], out.c_str(), ""), AERR_TOTAL_LOSS);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(ArchiveClose(h), 0);
}

int abortWhileRunning(int, ArchiveProgress *p, void *data)
{
    if (!(p->phase & PROGRESS_RUNNING))
        return 0;
    ++*static_cast<int *>(data);
    return 1;
}

TEST_F(RarApi, AbortIsIgnoredOnlyInsideASolidRar29Entry)
{
    const struct {
        const char *fixture;
        uint32_t index;
        int rc;
        bool whole;
    } cases[] = {{"rar29-run.rar", 0, AERR_ABORTED, false},
                 {"rar29-solid-run.rar", 1, AERR_OK, true}};
    const size_t size = 1 + 258 + 24000 * 258;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string path = std::string(RAR_FIXTURES) + "/" + c.fixture;
        int calls = 0;
        ArchiveOpenOptions options = {AOPT_LIMIT_CALLBACK, 0, abortWhileRunning, &calls};
        int error = 0, type = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, &options);
        ASSERT_NE(h, nullptr);
        std::vector<ArchiveEntry> listed = list(h);
        ASSERT_GT(listed.size(), c.index);
        std::string out = dir_ + "/out";
        EXPECT_EQ(ArchiveExtractFile(h, &listed[c.index], out.c_str(), ""), c.rc);
        EXPECT_GT(calls, 0);
        size_t got = read("run.bin").size();
        EXPECT_TRUE(c.whole ? got == size : got > 0 && got < size) << got;
        EXPECT_EQ(ArchiveClose(h), 0);
    }
}

} // namespace
