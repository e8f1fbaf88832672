/* Tests of the daemon's text, buffer, file, error-text and trace helpers. */
#include "daemon/core/util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "daemon/core/config.h"
#include "tests/daemon-core/config_fixture.h"
#include "tests/support/test_files.h"

namespace {

/* While not 0, rename(2) fails with this errno value, as it does for root where the file
 * is a mount point (EBUSY). */
std::atomic<int> g_rename_error{0};

} // namespace

extern "C" int rename(const char *from, const char *to) noexcept
{
    if (g_rename_error != 0) {
        errno = g_rename_error;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

using test_files::mode_of;
using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

/* Runs the body with the process umask set to mask. */
struct Umask {
    mode_t old;
    explicit Umask(mode_t mask) : old(umask(mask)) {}
    ~Umask() { umask(old); }
};

/* Runs with the current directory switched to dir. */
struct Chdir {
    char old[4096];
    explicit Chdir(const std::string &dir)
    {
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~Chdir() { EXPECT_EQ(chdir(old), 0); }
};

} // namespace

TEST(UtilText, UrlUnescapeKeepsNulAndIncompleteEscapes)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"%41%62c", "Abc"},
        {"a%2Fb%2fc", "a/b/c"},
        {"x%00y", "x%00y"}, /* a decoded NUL would hide the rest */
        {"%0", "%0"},
        {"ab%4", "ab%4"},
        {"%zz%4g", "%zz%4g"},
        {"100%", "100%"},
        {"%", "%"},
        {"", ""},
        {"%%41", "%A"},
        {"%e4", "\xe4"},
    };
    for (const auto &c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        util_url_unescape(buf);
        EXPECT_STREQ(buf, c.out) << "input " << c.in;
    }
}

TEST(UtilText, UrlEscapeAlwaysEscapesControlAndHighBytes)
{
    const struct {
        const char *in;
        const char *set;
        const char *out;
    } cases[] = {
        {"a b", " ", "a%20b"},
        {"a b", "", "a b"},
        {"\xe4", "", "%E4"},
        {"x\x7fy\n", "", "x%7Fy%0A"},
        {"a&b=c", "&=", "a%26b%3Dc"},
        {"", " ", ""},
    };
    for (const auto &c : cases) {
        char *out = util_url_escape(c.in, c.set);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out) << "input " << c.in;
        free(out);
    }
    EXPECT_EQ(util_url_escape(nullptr, ""), nullptr);
    EXPECT_EQ(util_url_escape("a", nullptr), nullptr);
}

TEST(UtilText, HtmlEscape)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain text", "plain text"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *out = util_html_escape(c.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        EXPECT_NE(out, c.in);
        free(out);
    }
    EXPECT_EQ(util_html_escape(nullptr), nullptr);
}

TEST(UtilText, FirstOfNeedles)
{
    const char *needles[] = {"\r\n\r\n", "\n\n", "\r\n", nullptr, "zz"};
    const struct {
        const char *text;
        long pos;
        int needle; /* index into needles, -1 for none */
    } cases[] = {
        {"ab\r\n\r\ncd", 2, 0}, /* same position: the one listed first */
        {"ab\n\ncd\r\n", 2, 1},
        {"ab\r\ncd\n\n", 2, 2},
        {"abcdef", -1, -1},
        {"abzz", 2, 4},
    };
    for (const auto &c : cases) {
        const char *found = reinterpret_cast<const char *>(1);
        const char *hit = util_strstr_first_of(c.text, needles, 5, &found);
        if (c.pos < 0) {
            EXPECT_EQ(hit, nullptr);
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(hit, nullptr) << c.text;
            EXPECT_EQ(hit - c.text, c.pos);
            EXPECT_EQ(found, needles[c.needle]);
        }
    }
}

TEST(UtilText, MemFindIsBoundedAndSkipsLongNeedles)
{
    const char buf[] = {'x', '\0', 'a', 'b', 'c', 'd', 'e'};
    const char *needles[] = {"abcdefgh", "cd", "b"};
    const char *found = nullptr;
    EXPECT_EQ(util_memfind_first_of(buf, sizeof buf, needles, 3, &found), buf + 3);
    EXPECT_STREQ(found, "b");
    /* Nothing lies wholly within the first three bytes. */
    EXPECT_EQ(util_memfind_first_of(buf, 3, needles, 3, &found), nullptr);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(util_memfind_first_of(buf, 5, needles + 1, 1, &found), nullptr);
    EXPECT_EQ(util_memfind_first_of(buf, 6, needles + 1, 1, &found), buf + 4);
}

TEST(UtilText, CaseInsensitiveSearchAndSpans)
{
    const char *text = "Content-Type: Text/HTML";
    EXPECT_EQ(util_strcasestr(text, "text/html"), text + 14);
    EXPECT_EQ(util_strcasestr(text, ""), text);
    EXPECT_EQ(util_strcasestr("ab", "abc"), nullptr);
    EXPECT_EQ(util_strcasestr("", "a"), nullptr);
    EXPECT_EQ(util_strcasestr(text, "xml"), nullptr);

    const struct {
        const char *buf;
        const char *set;
        size_t n;
        size_t accept;
        size_t reject;
    } cases[] = {
        {"  \tx", " \t", 4, 3, 0},
        {"  \tx", " \t", 2, 2, 0},
        {"abc d", " ", 5, 0, 3},
        {"abc", " ", 0, 0, 0},
        {"ab\0cd", "x", 5, 0, 5}, /* bounded by n, not by the NUL */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(util_span_accept(c.buf, c.set, c.n), c.accept) << c.buf;
        EXPECT_EQ(util_span_reject(c.buf, c.set, c.n), c.reject) << c.buf;
    }

    /* The region is the first 10 bytes of a larger array, so pointers past it stay valid. */
    char area[16];
    char *buf = area;
    EXPECT_EQ(util_range_contains(buf, 10, buf, 10), 0);
    EXPECT_EQ(util_range_contains(buf, 10, buf + 9, 1), 0);
    EXPECT_EQ(util_range_contains(buf, 10, buf + 9, 2), -1);
    EXPECT_EQ(util_range_contains(buf, 10, buf + 11, 0), -1);
    EXPECT_EQ(util_range_contains(buf + 1, 9, buf, 1), -1);
    EXPECT_EQ(util_range_contains(buf, 10, buf + 2, SIZE_MAX), -1);
}

TEST(UtilText, AppendHelpersRespectCapacity)
{
    char *buf = util_alloc_string(5, "ab");
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(util_append_string(buf, 6, "cde"), 0);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(util_append_bytes(buf, 6, "f", 1), -1) << "would overrun the buffer";
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(util_append_bytes(buf, 6, "", 0), 0);
    free(buf);

    char full[4] = {'a', 'b', 'c', 'd'}; /* no terminator inside the capacity */
    EXPECT_EQ(util_append_string(full, sizeof full, ""), -1);

    char *cut = util_alloc_string(2, "abcdef");
    EXPECT_STREQ(cut, "ab");
    free(cut);
    char *empty = util_alloc_string(3, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);

    EXPECT_EQ(util_strndup(nullptr, 1), nullptr);
    EXPECT_EQ(util_strndup("abc", -1), nullptr);
    char *two = util_strndup("abc", 2);
    EXPECT_STREQ(two, "ab");
    free(two);
}

TEST(UtilText, GrowingHeapTexts)
{
    char *text = nullptr;
    EXPECT_EQ(util_str_append(&text, "ab"), 0);
    EXPECT_EQ(util_str_append(&text, ""), 0);
    EXPECT_EQ(util_str_append(&text, nullptr), 0);
    EXPECT_EQ(util_str_append_bytes(&text, "cdef", 2), 0);
    EXPECT_EQ(util_str_append_bytes(&text, "\0xy", 3), 0); /* first byte 0: nothing */
    EXPECT_EQ(util_str_append_bytes(&text, "xy", 0), 0);
    EXPECT_STREQ(text, "abcd");
    free(text);
}

TEST(UtilText, SuffixCleaning)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"exe", "exe"},
        {"tar.gz", "tar.gz"},
        {"../../etc/passwd", "....etcpasswd"},
        {"a b\r\n\x01\x7f\xc3\xa4", "ab"},
        {"///", ""},
        {"a\\b", "ab"},
        {"0123456789abcdefghijklmnopqrstuvwxyzXYZ", "0123456789abcdefghijklmnopqrstuv"},
    };
    for (const auto &c : cases) {
        char out[UTIL_SUFFIX_MAX + 1];
        EXPECT_EQ(util_clean_suffix(c.in, out, sizeof out), strlen(c.out));
        EXPECT_STREQ(out, c.out) << "input " << c.in;
    }
}

TEST(UtilFile, TempFileInsertsSlashAndSetsMode)
{
    TempDir dir;
    Umask mask(077);
    char *path = util_temp_file(dir.path().c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr);
    std::string p = path;
    EXPECT_EQ(p.rfind(dir.path() + "/kspl_", 0), 0u) << p;
    EXPECT_EQ(p.size(), dir.path().size() + 1 + strlen("kspl_XXXXXX"));
    EXPECT_EQ(mode_of(p), 0660);
    free(path);

    std::string with_slash = dir.path() + "/";
    path = util_temp_file(with_slash.c_str(), "own_XXXXXX", nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path).rfind(dir.path() + "/own_", 0), 0u) << path;
    free(path);
}

TEST(UtilFile, TempFileWithSuffixLeavesOneCleanFile)
{
    const struct {
        const char *suffix;
        const char *ending; /* NULL: no suffix on the name */
    } cases[] = {
        {"exe", ".exe"},
        {"../../x/y\n", "....xy"},
        {"/\r\n", nullptr},
    };
    for (const auto &c : cases) {
        TempDir dir;
        char *path = util_temp_file(dir.path().c_str(), nullptr, c.suffix);
        ASSERT_NE(path, nullptr);
        std::string p = path;
        free(path);
        std::string name = p.substr(dir.path().size() + 1);
        EXPECT_EQ(p.substr(0, dir.path().size() + 1), dir.path() + "/");
        EXPECT_EQ(name.find('/'), std::string::npos) << p;
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{name});
        EXPECT_EQ(mode_of(p), 0660);
        if (c.ending != nullptr) {
            ASSERT_GE(name.size(), strlen(c.ending));
            EXPECT_EQ(name.substr(name.size() - strlen(c.ending)), c.ending);
        } else {
            EXPECT_EQ(name.find('.'), std::string::npos) << name;
        }
    }
}

TEST(UtilFile, TempFileFailsWithoutLeavingAnything)
{
    TempDir dir;
    std::string missing = dir.file("missing");
    EXPECT_EQ(util_temp_file(missing.c_str(), nullptr, "txt"), nullptr);
    EXPECT_EQ(util_temp_file(dir.path().c_str(), "no_placeholder", nullptr), nullptr);
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(UtilFile, TempFileDefaultsToTemporaryDir)
{
    TempDir dir;
    std::string conf = dir.file("kspalisar.conf");
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    write_file(conf, "TemporaryDir " + tmp + "\n");
    ASSERT_EQ(config_load(conf.c_str(), no_errors), 0);
    char *path = util_temp_file(nullptr, nullptr, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path).rfind(tmp + "/kspl_", 0), 0u) << path;
    free(path);
    config_free();
}

TEST(UtilFile, WriteCopySize)
{
    TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b"), none = dir.file("none");
    EXPECT_EQ(util_write_file("x", 0, a.c_str()), 0);
    EXPECT_EQ(access(a.c_str(), F_OK), -1) << "length 0 creates nothing";

    std::string data(10000, 'q');
    data[4096] = '\0';
    ASSERT_EQ(util_write_file(data.data(), data.size(), a.c_str()), 0);
    EXPECT_EQ(util_file_size(a.c_str()), 10000);
    ASSERT_EQ(util_copy_file(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(read_file(b), data);

    EXPECT_EQ(util_file_size(none.c_str()), -1);
    EXPECT_EQ(util_copy_file(none.c_str(), b.c_str()), -1);
    std::string in_missing_dir = dir.file("no/such");
    EXPECT_EQ(util_copy_file(a.c_str(), in_missing_dir.c_str()), -1);
    EXPECT_EQ(util_write_file("x", 1, in_missing_dir.c_str()), -1);
}

TEST(UtilFile, CountAndDeleteLines)
{
    TempDir dir;
    std::string f = dir.file("lines");
    std::string long_line(25000, 'L');
    const struct {
        std::string content;
        long count;
    } counts[] = {
        {"a\nb\nc", 3}, {"a\nb\n", 2}, {"", 0}, {long_line + "\nx\n", 2}, {"\n\n", 2}};
    for (const auto &c : counts) {
        write_file(f, c.content);
        EXPECT_EQ(util_count_lines(f.c_str()), c.count);
    }
    EXPECT_EQ(util_count_lines(dir.file("none").c_str()), -1);

    write_file(f, "l0\nl1\n" + long_line + "\nl3\nl4");
    chmod(f.c_str(), 0640);
    EXPECT_EQ(util_delete_lines(f.c_str(), 1, 2), 2);
    EXPECT_EQ(read_file(f), "l0\nl3\nl4");
    EXPECT_EQ(mode_of(f), 0640);
    EXPECT_EQ(util_delete_lines(f.c_str(), 2, 1), 0);
    EXPECT_EQ(util_delete_lines(f.c_str(), 2, 9), 1);
    EXPECT_EQ(read_file(f), "l0\nl3\n");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"lines"}) << "no temporary file left";
    EXPECT_EQ(util_delete_lines(dir.file("none").c_str(), 0, 1), -1);
}

/* Where the new lines cannot take the file's place (the rename refused, the new file not
 * written whole), nothing changes: the file keeps all its lines and its mode, and no
 * temporary file stays. */
TEST(UtilFile, DeleteLinesChangesAllOrNothing)
{
    const struct {
        const char *name;
        int rename_error;
        rlim_t size_limit; /* RLIM_INFINITY: none */
    } cases[] = {
        {"rename refused", EBUSY, RLIM_INFINITY},
        {"write cut short", 0, 2},
    };
    signal(SIGXFSZ, SIG_IGN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string f = dir.file("lines");
        const std::string content = "l0\nl1\nl2\nl3\n";
        write_file(f, content);
        ASSERT_EQ(chmod(f.c_str(), 0640), 0);
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit limit = old_limit;
        limit.rlim_cur = c.size_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        g_rename_error = c.rename_error;
        const long removed = util_delete_lines(f.c_str(), 1, 1);
        g_rename_error = 0;
        setrlimit(RLIMIT_FSIZE, &old_limit);
        EXPECT_EQ(removed, -1);
        EXPECT_EQ(read_file(f), content);
        EXPECT_EQ(mode_of(f), 0640);
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"lines"});
    }
}

TEST(UtilErrors, StrerrorTable)
{
    EXPECT_STREQ(util_strerror(ENOENT), "Unknown error") << "table not built yet";
    ASSERT_EQ(util_strerror_cache_init(), 0);
    const struct {
        int err;
        const char *text;
    } cases[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {-1, "Unknown error"},
        {256, "Unknown error"},
        {255, "Unknown error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(util_strerror(c.err), c.text) << c.err;
    util_strerror_cache_free();
    EXPECT_STREQ(util_strerror(ENOENT), "Unknown error");
}

TEST(UtilTrace, RemovesOnlyDebugFilesWithoutShell)
{
    TempDir dir;
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (const char *name : {"debug_1.log", "debugX", "keep.log", "a debug"})
        write_file(tmp + "/" + name, "x");
    ASSERT_EQ(mkdir((tmp + "/debugdir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc/passwd", (tmp + "/debug_link").c_str()), 0);
    /* A name that a shell would expand or split must do no harm either. */
    write_file(tmp + "/debug; touch ../pwned", "x");
    {
        Chdir in(dir.path());
        util_remove_debug_files();
    }
    EXPECT_EQ(entries(tmp), (std::set<std::string>{"keep.log", "a debug", "debugdir"}));
    EXPECT_EQ(access(dir.file("pwned").c_str(), F_OK), -1);
    EXPECT_EQ(access("/etc/passwd", F_OK), 0);
    EXPECT_EQ(util_remove_debug_files_in(dir.file("none").c_str()), -1);
}

TEST(UtilTrace, AppendsTimeStampedLinePerThread)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    Chdir in(dir.path());
    util_debug_trace("value %d\n", 42);
    util_debug_trace("%s", std::string(20000, 'z').c_str());
    char name[64];
    snprintf(name, sizeof name, "tmp/debug_%lu.log", static_cast<unsigned long>(pthread_self()));
    std::string content = read_file(name);
    ASSERT_GE(content.size(), 18u);
    EXPECT_EQ(content[2], ':');
    EXPECT_EQ(content[5], ':');
    EXPECT_EQ(content.substr(8, 10), " value 42\n");
    /* Second line: stamp, blank and at most 10238 characters of text. */
    EXPECT_EQ(content.size(), 18u + 9u + 10238u);
}

TEST(UtilTrace, NeverWritesThroughLink)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    std::string target = dir.file("target");
    write_file(target, "");
    char name[64];
    snprintf(name, sizeof name, "/tmp/debug_%lu.log", static_cast<unsigned long>(pthread_self()));
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + name).c_str()), 0);
    Chdir in(dir.path());
    util_debug_trace("secret\n");
    EXPECT_EQ(read_file(target), "");
}

TEST(UtilTrace, FilesArePrivateAndSecondNamesAreNotWritten)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    char name[64];
    snprintf(name, sizeof name, "tmp/debug_%lu.log", static_cast<unsigned long>(pthread_self()));
    std::string path = dir.file(name);
    {
        Umask open_umask(0);
        Chdir in(dir.path());
        util_debug_trace("new\n");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    /* A file left with wider rights is narrowed before it is written. */
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    {
        Chdir in(dir.path());
        util_debug_trace("again\n");
    }
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    /* A trace name that is a second link of another file is left alone. */
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::string target = dir.file("target");
    write_file(target, "");
    ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
    {
        Chdir in(dir.path());
        util_debug_trace("secret\n");
    }
    EXPECT_EQ(read_file(target), "");
}

TEST(UtilTrace, UrlPasswordsAreTakenOut)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"GET http://u:p@h/x HTTP/1.1", "GET http://u@h/x HTTP/1.1"},
        {"ftp://anonymous:me%40x:y@ftp.example.com:21/pub",
         "ftp://anonymous@ftp.example.com:21/pub"},
        {"http://u@h/a:b@c", "http://u@h/a:b@c"},
        {"http://h:8080/p?x=a:b@c", "http://h:8080/p?x=a:b@c"},
        {"two http://a:1@x and https://b:2@y.", "two http://a@x and https://b@y."},
        {"http://:pw@h", "http://@h"},
        {"end http://u:p", "end http://u:p"},
        {"no url here: a@b", "no url here: a@b"},
        {"://", "://"},
    };
    for (const auto &c : cases) {
        std::string text = c.in;
        size_t n = util_mask_url_passwords(&text[0], text.size());
        EXPECT_EQ(text.substr(0, n), c.out) << c.in;
    }
    EXPECT_EQ(util_mask_url_passwords(nullptr, 3), 0u);

    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    Chdir in(dir.path());
    util_debug_trace("head:\nGET http://user:hunter2@example.com/ HTTP/1.1\n");
    char name[64];
    snprintf(name, sizeof name, "tmp/debug_%lu.log", static_cast<unsigned long>(pthread_self()));
    std::string content = read_file(name);
    EXPECT_EQ(content.substr(8), " head:\nGET http://user@example.com/ HTTP/1.1\n");
}

TEST(UtilTrace, DirectoryCheck)
{
    TempDir dir;
    Chdir in(dir.path());
    EXPECT_EQ(util_debug_dir_check(), ENOENT);
    write_file(dir.file("tmp"), "");
    EXPECT_EQ(util_debug_dir_check(), ENOTDIR);
    ASSERT_EQ(unlink(dir.file("tmp").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    EXPECT_EQ(util_debug_dir_check(), 0);
}

TEST(KeptText, EachCopyHoldsOnlyItsOwnText)
{
    /* The text of each request, kept after it for the next one's copy: shorter and
     * longer texts, and an empty one, come out as they are. */
    const std::string texts[] = {std::string(100, 'a'), "short", "", std::string(200, 'b'), "x"};
    KeptText kept = {nullptr, 0};
    char *owned = nullptr;
    const char *last = nullptr;
    size_t last_size = 0;
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        kept_text_return(&kept, &owned);
        EXPECT_EQ(owned, nullptr);
        owned = kept_text_copy(&kept, t.c_str());
        ASSERT_NE(owned, nullptr);
        EXPECT_EQ(std::string(owned), t);
        /* A text that fits the kept buffer takes it. */
        if (last != nullptr && t.size() < last_size) {
            EXPECT_EQ(owned, last);
        }
        last = owned;
        last_size = t.size() + 1;
    }
    /* Of two texts to keep, the larger's buffer stays. */
    char *other = strdup("other");
    char *small = strdup("s");
    kept_text_return(&kept, &owned);
    kept_text_return(&kept, &other);
    EXPECT_EQ(other, nullptr);
    EXPECT_STREQ(kept.text, "other");
    kept_text_return(&kept, &small);
    EXPECT_EQ(small, nullptr);
    EXPECT_STREQ(kept.text, "other");
    /* One far longer than such texts typically are is let go. */
    char *huge = strdup(std::string(5000, 'h').c_str());
    kept_text_return(&kept, &huge);
    EXPECT_EQ(huge, nullptr);
    EXPECT_STREQ(kept.text, "other");
    free(kept.text);
}
