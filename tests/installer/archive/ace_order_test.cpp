/* ACE extraction order through the exported interface, on the fixtures that the test
 * encoder wrote and unace checked: in a solid archive an entry needs the entries before
 * it (decoded, never written), and any order restarts the chain; a plain archive takes the
 * entries in any order. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "installer/archive/archive.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class AceOrderTest : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ace-order-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        src_ = std::string(ACE_FIXTURES) + "/" + GetParam() + ".ace";
        /* the bytes unace extracted, as recorded beside the fixture */
        std::ifstream reader(src_ + ".reader");
        std::string name, md5;
        while (reader >> name >> md5)
            names_.push_back(name);
        ASSERT_EQ(names_.size(), 4u);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    /* Opens the fixture and lists it, keeping a copy of every entry. */
    ArchiveHandle *open(std::vector<ArchiveEntry> &entries)
    {
        int error = 0, type = 0;
        ArchiveHandle *h = ArchiveOpen(nullptr, src_.c_str(), nullptr, &error, &type, nullptr);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(type, ATYPE_ACE);
        ArchiveEntry *e = nullptr;
        for (int more = ArchiveFindFirst(h, &e); more == 1 && e; more = ArchiveFindNext(h, &e))
            entries.push_back(*e);
        EXPECT_EQ(entries.size(), 4u);
        return h;
    }

    std::string dir_, src_;
    std::vector<std::string> names_;
};

TEST_P(AceOrderTest, EntriesInAnyOrderGiveTheirOwnBytes)
{
    std::vector<ArchiveEntry> entries;
    ArchiveHandle *h = open(entries);
    ASSERT_NE(h, nullptr);
    /* entry 1 first: in a solid archive entry 0 is decoded on the way, but not written */
    ASSERT_EQ(ArchiveExtractFile(h, &entries[1], dir_.c_str(), nullptr), AERR_OK);
    EXPECT_FALSE(exists(dir_ + "/" + names_[0]));
    /* then 3, then back to 0 (a restart of the chain in a solid archive), then 2 */
    for (int i : {3, 0, 2})
        ASSERT_EQ(ArchiveExtractFile(h, &entries[i], dir_.c_str(), nullptr), AERR_OK) << i;
    ArchiveClose(h);
    /* the same bytes as a straight extraction in listing order */
    std::string straight = dir_ + "/straight";
    ASSERT_EQ(mkdir(straight.c_str(), 0700), 0);
    std::vector<ArchiveEntry> again;
    h = open(again);
    ASSERT_EQ(ArchiveExtractByFilespec(h, "*", straight.c_str()), AERR_OK);
    ArchiveClose(h);
    for (const std::string &name : names_) {
        std::string ours = slurp(dir_ + "/" + name);
        EXPECT_FALSE(ours.empty()) << name;
        EXPECT_EQ(ours, slurp(straight + "/" + name)) << name;
    }
}

TEST_P(AceOrderTest, OutputNameAndLimit)
{
    std::vector<ArchiveEntry> entries;
    ArchiveHandle *h = open(entries);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ArchiveExtractFile(h, &entries[3], dir_.c_str(), "renamed.txt"), AERR_OK);
    std::string whole = slurp(dir_ + "/renamed.txt");
    EXPECT_EQ(whole.size(), entries[3].size);
    ArchiveClose(h);
    int error = 0, type = 0;
    ArchiveOpenOptions limit = {AOPT_LIMIT, 100, nullptr, nullptr};
    h = ArchiveOpen(nullptr, src_.c_str(), nullptr, &error, &type, &limit);
    ASSERT_NE(h, nullptr);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(ArchiveFindNext(h, &e), 1);
    EXPECT_EQ(ArchiveExtractFile(h, e, dir_.c_str(), "cut.txt"), AERR_SIZE_LIMIT);
    EXPECT_EQ(slurp(dir_ + "/cut.txt"), whole.substr(0, 100));
    ArchiveClose(h);
}

int refuse(int, ArchiveProgress *, void *) { return 1; }

TEST_P(AceOrderTest, ProgressRefusalWritesNothing)
{
    int error = 0, type = 0;
    ArchiveOpenOptions options = {AOPT_LIMIT_CALLBACK, 0, refuse, nullptr};
    ArchiveHandle *h = ArchiveOpen(nullptr, src_.c_str(), nullptr, &error, &type, &options);
    ASSERT_NE(h, nullptr);
    ArchiveEntry *e = nullptr;
    ASSERT_EQ(ArchiveFindFirst(h, &e), 1);
    EXPECT_EQ(ArchiveExtractFile(h, e, dir_.c_str(), nullptr), AERR_ABORTED);
    EXPECT_FALSE(exists(dir_ + "/" + names_[0]));
    ArchiveClose(h);
}

INSTANTIATE_TEST_SUITE_P(Ace, AceOrderTest, ::testing::Values("plain", "solid"));

} // namespace
