/* Files of one LZX cabinet folder through the exported interface, extracted in any order
 * within one handle: a file that starts before the decoded position makes the folder decode
 * again from its first block. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installer/archive/archive.h"
#include "tests/installer/archive/archive_builders.h"
#include "tests/installer/archive/fuzz/zip_entry.h"

using namespace archive_test;
using memfops::put16;
using memfops::put32;

namespace {

const uint32_t kSize = 40000, kCut = 25000;

/* One LZX folder (window bits 15) holding content as one uncompressed block that runs over
 * two data blocks, and two files: "one" (bytes 0 to kCut) and "two" (the rest). */
std::string lzxCabinet(const std::string &content)
{
    std::string stream;
    /* E8 bit 0, block type 3, 24-bit size, padded to 16 bits; 16-bit words low byte first */
    uint32_t bits = (3u << 24) | kSize;
    put16(stream, (bits >> 12) & 0xFFFF);
    put16(stream, (bits << 4) & 0xFFFF);
    put32(stream, 1), put32(stream, 1), put32(stream, 1);   /* R0, R1, R2 */
    stream += content;
    const size_t firstData = 16 + 32768;
    std::string names = std::string("one") + '\0' + "two" + '\0';
    const uint32_t filesAt = 36 + 8, dataAt = filesAt + 32 + static_cast<uint32_t>(names.size());
    std::string cab = "MSCF";
    put32(cab, 0), put32(cab, 0), put32(cab, 0), put32(cab, filesAt), put32(cab, 0);
    put16(cab, 0x0103), put16(cab, 1), put16(cab, 2), put16(cab, 0), put16(cab, 0);
    put16(cab, 0);
    put32(cab, dataAt), put16(cab, 2), put16(cab, 3 | (15 << 8));
    put32(cab, kCut), put32(cab, 0), put16(cab, 0), put16(cab, 0), put16(cab, 0), put16(cab, 0);
    cab += std::string("one") + '\0';
    put32(cab, kSize - kCut), put32(cab, kCut), put16(cab, 0), put16(cab, 0), put16(cab, 0);
    put16(cab, 0);
    cab += std::string("two") + '\0';
    put32(cab, 0), put16(cab, static_cast<unsigned>(firstData)), put16(cab, 32768);
    cab += stream.substr(0, firstData);
    put32(cab, 0), put16(cab, static_cast<unsigned>(stream.size() - firstData));
    put16(cab, kSize - 32768);
    cab += stream.substr(firstData);
    return cab;
}

TEST(CabOrder, FilesOfOneLzxFolderExtractInAnyOrderWithinOneHandle)
{
    char tmpl[] = "/tmp/cab-order-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string content;
    uint32_t x = 12345;
    for (uint32_t i = 0; i < kSize; i++) {
        x = x * 1103515245u + 12345u;
        content += static_cast<char>(x >> 23);
    }
    const std::string want[2] = {content.substr(0, kCut), content.substr(kCut)};
    std::string path = dir + "/lzx.cab";
    writeFile(path, lzxCabinet(content));

    const std::vector<std::vector<int>> orders = {{0, 1}, {1, 0}, {1, 1, 0}, {0, 1, 0}};
    for (const std::vector<int> &order : orders) {
        int error = 0, type = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, path.c_str(), nullptr, &error, &type, nullptr);
        ASSERT_NE(h, nullptr) << error;
        EXPECT_EQ(type, ATYPE_CAB);
        std::vector<ArchiveEntry> entries;
        ArchiveEntry *e = nullptr;
        for (int more = ArchiveFindFirst(h, &e); more == 1; more = ArchiveFindNext(h, &e))
            entries.push_back(*e);
        ASSERT_EQ(entries.size(), 2u);
        for (int i : order) {
            std::string out = dir + "/out";
            ASSERT_EQ(ArchiveExtractFile(h, &entries[i], out.c_str(), nullptr), AERR_OK);
            std::string got;
            ASSERT_TRUE(readFile(out + "/" + entries[i].name, got));
            EXPECT_TRUE(got == want[i]) << "entry " << i << " in order " << order[0]
                                        << order[1];
        }
        ArchiveClose(h);
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
