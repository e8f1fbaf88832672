/* ZIP reading through the exported interface where archive-tool cannot reach: a file that
 * changes between listing and extraction, and a first extraction of an encrypted entry. */
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "installer/archive/archive.h"
#include "tests/installer/archive/archive_builders.h"

using namespace archive_test;

namespace {

// Appends the low byte first, the order ZIP headers use, and drops bits above the sixteenth:
// 0x0403 becomes the bytes 03 04.
void put16(std::string &s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

// Low half first, so 0x12345678 is written as 78 56 34 12.
void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

/* A ZIP of stored entries (name, data, general-purpose flags) behind prefix bytes whose
 * offsets count from the archive's own start, as a self-extractor's do. */
std::string storedZip(const std::string &prefix,
                      const std::vector<std::tuple<std::string, std::string, unsigned>> &entries)
{
    std::string local, central;
    for (const auto &[name, data, flags] : entries) {
        // Taken before this entry's header is appended and without the prefix, so an entry behind
        // the 1002-byte "MZ" stub is still recorded at offset 0.
        uint32_t offset = static_cast<uint32_t>(local.size());
        uint32_t crc = static_cast<uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
        local += "PK\x03\x04";
        // Version 10, the flags, method 0 (stored), then time and date together as one zero 32-bit
        // field.
        put16(local, 10), put16(local, flags), put16(local, 0), put32(local, 0);
        // Stored data is not compressed, so the compressed and uncompressed sizes are the same
        // number.
        put32(local, crc), put32(local, static_cast<uint32_t>(data.size()));
        put32(local, static_cast<uint32_t>(data.size()));
        put16(local, static_cast<unsigned>(name.size())), put16(local, 0);
        local += name + data;
        central += "PK\x01\x02";
        put16(central, 10), put16(central, 10), put16(central, flags), put16(central, 0);
        put32(central, 0), put32(central, crc), put32(central, static_cast<uint32_t>(data.size()));
        put32(central, static_cast<uint32_t>(data.size()));
        // After the name length, the two zero words cover four 16-bit fields: extra length,
        // comment length, disk number and internal attributes.
        put16(central, static_cast<unsigned>(name.size())), put32(central, 0), put32(central, 0);
        put32(central, 0), put32(central, offset);
        central += name;
    }
    std::string end = "PK\x05\x06";
    put32(end, 0), put16(end, static_cast<unsigned>(entries.size()));
    put16(end, static_cast<unsigned>(entries.size()));
    put32(end, static_cast<uint32_t>(central.size()));
    // The directory offset leaves out the prefix too. A reader can recover the prefix length from
    // the end record's position minus the directory's size and offset.
    put32(end, static_cast<uint32_t>(local.size())), put16(end, 0);
    return prefix + local + central + end;
}

class ZipApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/zip-api-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

// The prefix takes 1002 bytes and the entry's local part 30 + 5 + 5 = 40. Cutting at 1042
// therefore keeps the header, name and data of a.txt whole and removes just the directory and end
// record, so the error cannot come from missing entry data.
TEST_F(ZipApiTest, SelfExtractorWhoseDirectoryVanishedGivesBadHeader)
{
    std::string path = dir + "/sfx.exe";
    writeFile(path, storedZip("MZ" + std::string(1000, '\0'), {{"a.txt", "alpha", 0}}));
    int type = ATYPE_ZIP_SFX, error = 0;
    ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, nullptr);
    ASSERT_NE(h, nullptr);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    /* the same file, its end record gone */
    ASSERT_EQ(truncate(path.c_str(), 1002 + 40), 0);
    EXPECT_EQ(ArchiveExtractFile(h, e, dir.c_str(), "out"), AERR_BAD_HEADER);
    ArchiveClose(h);
}

TEST_F(ZipApiTest, EncryptedEntriesGiveSixOnlyAsTheFirstExtraction)
{
    std::string path = dir + "/enc.zip";
    // Flag bit 0 marks an entry as encrypted. The data is plain text, which is enough because
    // extraction is expected to refuse these entries.
    writeFile(path, storedZip("", {{"locked", "xxxx", 1}, {"open", "plain", 0},
                                   {"locked2", "yyyy", 1}}));
    // Each order gets a newly opened handle, so an extraction from the previous pass does not
    // count as an earlier one.
    for (bool plainFirst : {false, true}) {
        int type = 0, error = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, nullptr);
        ASSERT_NE(h, nullptr);
        ArchiveEntry *e = nullptr;
        ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
        // Copied because ArchiveFindNext sets e again; the copies let the entries be extracted in
        // an order other than the listing's.
        ArchiveEntry first = *e;
        ASSERT_EQ(ArchiveFindNext(h, &e), 1);
        ArchiveEntry open = *e;
        if (plainFirst) {
            EXPECT_EQ(ArchiveExtractFile(h, &open, dir.c_str(), nullptr), AERR_OK);
            EXPECT_EQ(ArchiveExtractFile(h, &first, dir.c_str(), nullptr), AERR_ENCRYPTED);
        } else {
            EXPECT_EQ(ArchiveExtractFile(h, &first, dir.c_str(), nullptr), AERR_ALL_ENCRYPTED);
            EXPECT_EQ(ArchiveExtractFile(h, &open, dir.c_str(), nullptr), AERR_OK);
        }
        // Whichever order ran, this handle has already extracted something, so the third entry
        // gives the plain AERR_ENCRYPTED.
        ASSERT_EQ(ArchiveFindNext(h, &e), 1);
        EXPECT_EQ(ArchiveExtractFile(h, e, dir.c_str(), nullptr), AERR_ENCRYPTED);
        ArchiveClose(h);
    }
    std::string got;
    ASSERT_TRUE(readFile(dir + "/open", got));
    EXPECT_EQ(got, "plain");
}

} // namespace
