/* LZH and ZOO through the exported interface where archive-tool cannot reach: listings that
 * restart, the progress callback and its abort, and files that change under a handle. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "installer/archive/archive.h"
#include "tests/installer/archive/archive_builders.h"

using namespace archive_test;

namespace {

void put16(std::string &s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

/* A level-0 LZH archive of stored ("-lh0-") entries without CRC-16. */
std::string storedLzh(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string out;
    for (const auto &[name, data] : entries) {
        std::string body = "-lh0-";
        put32(body, static_cast<uint32_t>(data.size()));
        put32(body, static_cast<uint32_t>(data.size()));
        put32(body, 0);
        body += '\x20';
        body += '\0';
        body += static_cast<char>(name.size());
        body += name;
        int sum = 0;
        for (char c : body)
            sum += static_cast<signed char>(c);
        out += static_cast<char>(body.size());
        out += static_cast<char>(sum & 0xFF);
        out += body + data;
    }
    return out + std::string(1, '\0');
}

/* The CRC-16 (polynomial 0xA001, from 0) that ZOO stores for an entry's data. */
unsigned crc16(const std::string &data)
{
    unsigned crc = 0;
    for (unsigned char c : data) {
        crc ^= c;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

/* A ZOO archive of stored entries; the last entry's link may point back to the first. */
std::string storedZoo(const std::vector<std::pair<std::string, std::string>> &entries,
                      bool loop = false)
{
    std::string out = "ZOO 2.10 Archive.\x1a";
    out.resize(20, '\0');
    put32(out, 0xFDC4A7DC), put32(out, 34), put32(out, static_cast<uint32_t>(-34));
    out += "\x02\x01";
    std::vector<uint32_t> offsets;
    uint32_t pos = 34;
    for (const auto &e : entries) {
        offsets.push_back(pos);
        pos += 51 + static_cast<uint32_t>(e.second.size());
    }
    offsets.push_back(pos);
    for (size_t i = 0; i < entries.size(); i++) {
        const auto &[name, data] = entries[i];
        bool last = i + 1 == entries.size();
        std::string d;
        put32(d, 0xFDC4A7DC);
        d += '\x01';
        d += '\0'; /* stored */
        put32(d, loop && last ? offsets[0] : offsets[i + 1]);
        put32(d, offsets[i] + 51);
        put16(d, 0), put16(d, 0), put16(d, crc16(data));
        put32(d, static_cast<uint32_t>(data.size())), put32(d, static_cast<uint32_t>(data.size()));
        d += std::string("\x01\x00\x00\x00", 4);
        put32(d, 0), put16(d, 0);
        std::string n = name;
        n.resize(13, '\0');
        out += d + n + data;
    }
    std::string end;
    put32(end, 0xFDC4A7DC);
    end.resize(51, '\0');
    return out + end;
}

struct Calls {
    std::vector<int> phases;
    int abortAt = 0; /* a phase that answers "stop", 0 none */
};

int progress(int, ArchiveProgress *p, void *data)
{
    Calls *c = static_cast<Calls *>(data);
    c->phases.push_back(p->phase);
    return c->abortAt != 0 && (p->phase & c->abortAt) ? 1 : 0;
}

class LzhZooApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lzh-zoo-api-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }

    std::vector<std::string> names(ArchiveHandle *h)
    {
        std::vector<std::string> out;
        ArchiveEntry *e = nullptr;
        for (int more = ArchiveFindFirst(h, &e); more == 1 && e; more = ArchiveFindNext(h, &e))
            out.push_back(e->name);
        return out;
    }

    std::string dir;
};

TEST_F(LzhZooApiTest, ZooListingRestartsItsLoopGuard)
{
    std::string path = dir + "/loop.zoo";
    writeFile(path, storedZoo({{"A.TXT", "alpha"}, {"B.TXT", "beta"}}, true));
    EXPECT_EQ(ArchiveGetType(nullptr, path.c_str(), nullptr), ATYPE_ZOO);
    int type = 0, error = 0;
    ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, nullptr);
    ASSERT_NE(h, nullptr);
    const std::vector<std::string> expected = {"A.TXT", "B.TXT"};
    EXPECT_EQ(names(h), expected);
    /* a second listing from the start sees the same entries, and so do the counters */
    EXPECT_EQ(names(h), expected);
    EXPECT_EQ(ArchiveGetFileCount(h), 2u);
    EXPECT_EQ(ArchiveGetExpSize(h), 9u);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    EXPECT_EQ(ArchiveExtractFile(h, e, dir.c_str(), nullptr), AERR_OK);
    ArchiveClose(h);
    std::string got;
    ASSERT_TRUE(readFile(dir + "/A.TXT", got));
    EXPECT_EQ(got, "alpha");
}

TEST_F(LzhZooApiTest, ProgressReportsAndAborts)
{
    const std::string big(2500000, 'x');
    const struct {
        const char *file;
        std::string bytes;
        int type;
    } cases[] = {
        {"/a.lzh", storedLzh({{"big", big}}), ATYPE_LZH},
        {"/a.zoo", storedZoo({{"big", big}}), ATYPE_ZOO},
    };
    for (const auto &c : cases) {
        std::string path = dir + c.file;
        writeFile(path, c.bytes);
        for (int abortAt : {0, int{PROGRESS_START}, int{PROGRESS_RUNNING}, int{PROGRESS_DONE}}) {
            SCOPED_TRACE(std::string(c.file) + " abort at " + std::to_string(abortAt));
            Calls calls;
            calls.abortAt = abortAt;
            ArchiveOpenOptions options = {AOPT_LIMIT_CALLBACK, 0, progress, &calls};
            int type = 0, error = 0;
            ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, &options);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(type, c.type);
            ArchiveEntry *e = nullptr;
            ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
            std::string out = dir + "/out" + std::to_string(abortAt);
            int rc = ArchiveExtractFile(h, e, out.c_str(), nullptr);
            ArchiveClose(h);
            EXPECT_EQ(rc, abortAt ? AERR_ABORTED : AERR_OK);
            ASSERT_FALSE(calls.phases.empty());
            EXPECT_EQ(calls.phases.front(), PROGRESS_START);
            std::string got;
            bool written = readFile(out + "/big", got);
            if (abortAt == PROGRESS_START) {
                EXPECT_EQ(calls.phases.size(), 1u);
                EXPECT_FALSE(written);
            } else if (abortAt == PROGRESS_RUNNING) {
                EXPECT_EQ(calls.phases.back(), PROGRESS_RUNNING);
            } else {
                EXPECT_EQ(calls.phases.size(), 4u); /* start, two at 1 MB steps, done */
                EXPECT_TRUE(calls.phases.back() & PROGRESS_DONE);
                EXPECT_EQ(got, big);
            }
        }
    }
}

TEST_F(LzhZooApiTest, ArchiveCutAfterListingEndsWithCodes)
{
    std::string lzh = dir + "/cut.lzh", zoo = dir + "/cut.zoo";
    writeFile(lzh, storedLzh({{"a", std::string(5000, 'a')}}));
    writeFile(zoo, storedZoo({{"A", std::string(5000, 'a')}}));
    const struct {
        std::string path;
        off_t keep;
        int rc;
    } cases[] = {
        {lzh, 1000, AERR_READ}, {lzh, 10, AERR_EOF}, {zoo, 1000, AERR_READ},
        {zoo, 60, AERR_BAD_HEADER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " cut at " + std::to_string(c.keep));
        std::string bytes;
        ASSERT_TRUE(readFile(c.path, bytes));
        writeFile(c.path, bytes);
        int type = 0, error = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, c.path.c_str(), nullptr, &error, &type, nullptr);
        ASSERT_NE(h, nullptr);
        ArchiveEntry *e = nullptr;
        ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
        ASSERT_EQ(truncate(c.path.c_str(), c.keep), 0);
        EXPECT_EQ(ArchiveExtractFile(h, e, dir.c_str(), "out"), c.rc);
        ArchiveClose(h);
        writeFile(c.path, bytes);
    }
}

} // namespace
