// Text, path and file helpers: paths with options, tokenisers, trimming, the text holder,
// numbers and file copies that keep the source's mode without touching the umask.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/ep_interface.h"
#include "plugin/ks_util.h"
#include "tests/support/test_files.h"

namespace {

using Tokens = std::vector<std::string>;

} // namespace

TEST(PathString, Extend)
{
    const struct {
        const char *text, *component, *result;
    } cases[] = {{"/usr/lib/", "x", "/usr/lib/x"}, {"/a//", "/b", "/a/b"}, {"", "x", "/x"},
                 {"/", "x", "/x"}, {"a", "b", "a/b"}, {"/etc", "", "/etc"}, {"/etc/", "", "/etc/"}};
    for (const auto &c : cases) {
        cPathString p(c.text);
        EXPECT_EQ(c.result, p.extend(c.component).str()) << c.text << " + " << c.component;
    }
}

TEST(PathString, QueriesLookOnlyAtThePathPart)
{
    const struct {
        const char *text, *ext, *name, *path;
    } cases[] = {
        {"/opt/pkg.tar.gz -v", "gz", "pkg.tar.gz", "/opt"},
        {"file -v", "", "file", "file -v"},
        {"/tmp/pkg.tar", "tar", "pkg.tar", "/tmp"},
        {"/tmp/a.b/c", "", "c", "/tmp/a.b"},
        {"/etc/x.conf", "conf", "x.conf", "/etc"},
        {"/x", "", "x", ""},
        {"/tmp/name.", "", "name.", "/tmp"},
        {"/bin/sh -c a.b/c.d", "", "sh", "/bin"},
    };
    for (const auto &c : cases) {
        cPathString p(std::string(c.text));
        EXPECT_EQ(c.ext, p.getExtension()) << c.text;
        EXPECT_EQ(c.name, p.getName()) << c.text;
        EXPECT_EQ(c.path, p.getPath()) << c.text;
    }
    cPathString withOption("/bin/true");
    EXPECT_EQ("/bin/true -x", withOption.addOption("-x").str());
    EXPECT_TRUE(withOption.exists());
    EXPECT_FALSE(cPathString("/no/such/file -x").exists());
}

TEST(Split, PiecesBetweenSeparators)
{
    const struct {
        const char *text;
        Tokens pieces;
    } cases[] = {{"a;;b", {"a", "", "b"}}, {"a;b;", {"a", "b"}}, {";a", {"", "a"}},
                 {"", {}}, {"x", {"x"}}, {";", {""}}};
    for (const auto &c : cases) {
        Tokens out{"old"};
        EXPECT_EQ(static_cast<int>(c.pieces.size()) + 1, Split(c.text, ';', out)) << c.text;
        Tokens expected{"old"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(expected, out) << c.text;
    }
}

TEST(Trim, WhiteSpaceAtBothEnds)
{
    const struct {
        const char *in, *out;
    } cases[] = {{"  a b \n", "a b"}, {"   ", ""}, {"x", "x"}, {"", ""}, {"\t\r\v\fy z\r\n", "y z"}};
    for (const auto &c : cases) EXPECT_EQ(c.out, trim(c.in)) << c.in;
}

TEST(StringTokenizer, DelimitersQuotesAndEmptyTokens)
{
    const struct {
        const char *text, *delimiters;
        bool quotes, skipEmpty;
        Tokens tokens;
    } cases[] = {
        {"/usr//lib/x/", "/", false, true, {"usr", "lib", "x"}},
        {"a,,b,", ",", false, false, {"a", "", "b", ""}},
        {",a", ",", false, false, {"", "a"}},
        {"a b;c", " ;", false, true, {"a", "b", "c"}},
        {"\"a b\" c", " ", true, true, {"a b", "c"}},
        {"\"a b\" c", " ", false, true, {"\"a", "b\"", "c"}},
        {"", "/", false, false, {}},
    };
    for (const auto &c : cases) {
        Tokens out;
        StringTokenizer(out, c.text, c.delimiters, c.quotes, c.skipEmpty);
        EXPECT_EQ(c.tokens, out) << c.text;
    }
}

TEST(CKSA2A, InlineUpTo127CharactersHeapBeyond)
{
    const struct {
        size_t length;
        bool inlineCopy;
    } cases[] = {{0, true}, {127, true}, {128, false}, {5000, false}};
    for (const auto &c : cases) {
        std::string text(c.length, 'k');
        CKSA2A holder(text.c_str());
        const char *p = holder;
        const char *self = reinterpret_cast<const char *>(&holder);
        EXPECT_EQ(c.inlineCopy, p >= self && p < self + sizeof holder) << c.length;
        EXPECT_NE(text.c_str(), p);
        EXPECT_EQ(text, p);
        holder.Init("short again");
        EXPECT_STREQ("short again", static_cast<char *>(holder));
    }
    CKSA2A null(nullptr);
    EXPECT_EQ(nullptr, static_cast<char *>(null));
}

TEST(Numbers, DecimalTexts)
{
    const struct {
        int n;
        const char *text;
    } cases[] = {{0, "0"}, {-2147483647 - 1, "-2147483648"}, {2147483647, "2147483647"}, {-5, "-5"}};
    for (const auto &c : cases) EXPECT_EQ(c.text, Num2Str(c.n));
    EXPECT_EQ(-12, Str2Num("  -12abc"));
    EXPECT_EQ(0, Str2Num("x"));
}

TEST(CreateDir, MakesEveryLevelAndReportsFailures)
{
    test_files::TempDir t;
    std::string deep = t.path() + "/a/b/c";
    CreateDir(deep);
    CreateDir(deep); // existing directories are fine
    struct stat st;
    ASSERT_EQ(0, stat(deep.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    std::ofstream(t.path() + "/file") << "x";
    try {
        CreateDir(t.path() + "/file/sub");
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ("cannot create directory " + t.path() + "/file/sub", e.what());
    }
}

TEST(LookUps, UsersAndGroupsByNameOrNumber)
{
    uid_t uid = 4242;
    gid_t gid = 4242;
    EXPECT_EQ(0, get_uid("root", uid));
    EXPECT_EQ(0u, uid);
    EXPECT_EQ(0, get_gid("root", gid));
    EXPECT_EQ(0u, gid);
    EXPECT_EQ(0, get_uid("12345", uid));
    EXPECT_EQ(12345u, uid);
    uid = 4242;
    for (const char *bad : {"", "no-such-user-xyz", "12x"}) {
        EXPECT_EQ(-1, get_uid(bad, uid)) << bad;
        EXPECT_EQ(-1, get_gid(bad, gid)) << bad;
    }
    EXPECT_EQ(4242u, uid);
}

TEST(CopyFile, KeepsBytesAndModeUnderARestrictiveUmaskWhileOthersCreateFiles)
{
    test_files::TempDir t;
    std::string data(2048, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const struct {
        mode_t mode;
        size_t size;
    } cases[] = {{0755, 2048}, {0640, 2048}, {0604, 0}, {0777, 1500}};

    mode_t old = umask(077);
    std::atomic<bool> stop{false};
    std::atomic<int> wrongModes{0};
    // Files created beside the copies must keep the umask's mode at every moment.
    std::thread creator([&] {
        for (int i = 0; !stop; ++i) {
            std::string p = t.path() + "/other" + std::to_string(i % 8);
            unlink(p.c_str());
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600) wrongModes++;
            if (fd >= 0) close(fd);
        }
    });
    for (int round = 0; round < 50; ++round) {
        for (const auto &c : cases) {
            std::string src = t.path() + "/src", dst = t.path() + "/dst";
            unlink(src.c_str());
            std::ofstream(src, std::ios::binary) << data.substr(0, c.size);
            chmod(src.c_str(), c.mode);
            CopyFile(src, dst);
            struct stat st;
            ASSERT_EQ(0, stat(dst.c_str(), &st));
            EXPECT_EQ(c.mode, st.st_mode & 0777);
            EXPECT_EQ(data.substr(0, c.size), test_files::read_file(dst));
        }
    }
    stop = true;
    creator.join();
    umask(old);
    EXPECT_EQ(0, wrongModes.load());
}

TEST(CopyFile, FailuresNameTheSourceAndNeverFollowALink)
{
    test_files::TempDir t;
    std::string src = t.path() + "/src", victim = t.path() + "/victim", link = t.path() + "/link";
    std::ofstream(src) << "new";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    const struct {
        std::string from, to;
    } cases[] = {{t.path() + "/missing", t.path() + "/out"}, {src, link}, {src, t.path() + "/no/dir/x"}};
    for (const auto &c : cases) {
        try {
            CopyFile(c.from, c.to);
            ADD_FAILURE() << c.from << " -> " << c.to;
        } catch (const Exception &e) {
            EXPECT_EQ("cannot open file " + c.from, e.what());
            EXPECT_EQ(0, e.code());
        }
    }
    EXPECT_EQ("keep", test_files::read_file(victim));
}
