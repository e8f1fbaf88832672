/* Tests of the quarantine: copies of held bodies under unique names, INDEX lines, failures that leave nothing behind, and whole lines under concurrent writers. */
#include "tests/daemon/option_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <algorithm>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "daemon/core/body_store.h"
#include "daemon/core/util.h"
#include "daemon/verdict/quarantine.h"
#include "tests/support/test_files.h"

namespace {

using test_files::mode_of;
using test_files::read_file;
using test_files::read_lines;

class QuarantineTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }

    std::string qdir() const { return dir + "/quarantine"; }

    /* Configures the quarantine directory (made here) and the memory limit of stores. */
    void configure(unsigned memory_limit, const std::string &more = "")
    {
        std::filesystem::create_directories(qdir());
        load("MoveConcerningFilesTo " + qdir() + "\nMemoryCacheSize " +
             std::to_string(memory_limit) + "\n" + more);
    }

    /* The names in the quarantine directory. */
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(qdir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

/* A store of kind holding data (in memory or in a file, by the memory limit). */
BodyStore *store_with(int kind, const std::string &data)
{
    BodyStore *s = body_store_new(kind);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(body_store_append(s, data.data(), data.size(), 1), (int64_t)data.size());
    s->complete = 1;
    return s;
}

/* 1 when name is "kspl_qf_" and six letters or digits. */
bool is_copy_name(const std::string &name)
{
    if (name.size() != 14 || name.compare(0, 8, "kspl_qf_") != 0)
        return false;
    return std::all_of(name.begin() + 8, name.end(), [](char c) { return isalnum((unsigned char)c); });
}

/* Restores the umask at the end of a scope. */
struct UmaskHold {
    mode_t old;
    explicit UmaskHold(mode_t m) : old(umask(m)) {}
    ~UmaskHold() { umask(old); }
};

TEST_F(QuarantineTest, KeepsTheHeldDataUnderANewNameWithItsIndexLine)
{
    const std::string big(20000, 'b');
    const struct {
        const char *name;
        int kind;
        std::string data;
        const char *label;
        std::string indexed; /* the label as INDEX shows it */
    } cases[] = {
        {"memory, URL", BODY_STORE_RESPONSE, "small body", "http://example.com/a b.zip",
         "http://example.com/a b.zip"},
        {"file, URL", BODY_STORE_RESPONSE, big, "http://example.com/big", "http://example.com/big"},
        {"request without label", BODY_STORE_REQUEST, "form", nullptr, "request"},
        {"response with empty label", BODY_STORE_RESPONSE, "x", "", "response"},
        {"line breaks in the label", BODY_STORE_RESPONSE, "y", "http://h/a\r\nb\nc",
         "http://h/a%0D%0Ab%0Ac"},
        {"empty body", BODY_STORE_RESPONSE, "", "http://h/empty", "http://h/empty"},
    };
    configure(4096);
    UmaskHold mask(077); /* modes come from the descriptors, not the umask */
    std::vector<std::string> expected_index;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BodyStore *s = store_with(c.kind, c.data);
        bool in_file = body_store_in_file(s);
        std::string old_file = in_file ? s->temp_file : "";
        char *name = nullptr;
        ASSERT_EQ(quarantine_store(s, c.label, &name), 0);
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(is_copy_name(name)) << name;
        std::string path = qdir() + "/" + name;
        EXPECT_EQ(read_file(path), c.data);
        EXPECT_EQ(mode_of(path), 0660u);
        expected_index.push_back(path + " " + c.indexed);
        EXPECT_EQ(read_lines(qdir() + "/INDEX"), expected_index);
        EXPECT_TRUE(contains(logged(), "INFO file quarantined in " + path));
        if (in_file) {
            /* moved: the store owns no file any more */
            EXPECT_FALSE(std::filesystem::exists(old_file));
            EXPECT_EQ(s->temp_file, nullptr);
            EXPECT_EQ(s->size, 0u);
        } else {
            EXPECT_EQ(s->size, c.data.size());
        }
        free(name);
        body_store_free(s);
    }
    EXPECT_EQ(mode_of(qdir() + "/INDEX"), 0660u);
    EXPECT_EQ(read_file(qdir() + "/INDEX").back(), '\n');
    EXPECT_EQ(entries().size(), std::size(cases) + 1) << "copies and INDEX only";
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(QuarantineTest, CopiesAFileFromAnotherFileSystem)
{
    struct stat a, b;
    if (stat("/dev/shm", &a) != 0 || stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char tmpl[] = "/dev/shm/palisar_quarantine_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string shm = tmpl;
    configure(16, "TemporaryDir " + shm + "/\n");
    std::string data(5000, 'z');
    BodyStore *s = store_with(BODY_STORE_RESPONSE, data);
    ASSERT_TRUE(body_store_in_file(s));
    char *name = nullptr;
    ASSERT_EQ(quarantine_store(s, "http://h/x", &name), 0);
    EXPECT_EQ(read_file(qdir() + "/" + name), data);
    EXPECT_EQ(read_lines(qdir() + "/INDEX"),
              std::vector<std::string>{qdir() + "/" + name + " http://h/x"});
    EXPECT_EQ(entries().size(), 2u) << "no partial copy left";
    free(name);
    body_store_free(s);
    std::error_code ec;
    std::filesystem::remove_all(shm, ec);
}

TEST_F(QuarantineTest, FailuresLeaveNothingBehind)
{
    /* No quarantine directory configured: nothing happens, nothing is logged. */
    load("MemoryCacheSize 4096\n");
    BodyStore *s = store_with(BODY_STORE_RESPONSE, "data");
    logged();
    char *name = reinterpret_cast<char *>(1);
    EXPECT_EQ(quarantine_store(s, "u", &name), -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(logged(), std::vector<std::string>{});
    EXPECT_EQ(s->size, 4u);
    body_store_free(s);

    /* The directory does not exist. */
    load("MoveConcerningFilesTo " + dir + "/missing\n");
    s = store_with(BODY_STORE_RESPONSE, "data");
    EXPECT_EQ(quarantine_store(s, "u", &name), -1);
    EXPECT_TRUE(contains(logged(), "ERROR failed to create (unique) quarantine file in " + dir +
                                       "/missing (2 "));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
    body_store_free(s);

    /* The held file vanished: neither a copy nor an INDEX line stays. */
    configure(16);
    s = store_with(BODY_STORE_RESPONSE, std::string(100, 'q'));
    ASSERT_TRUE(body_store_in_file(s));
    std::string held = s->temp_file;
    ASSERT_EQ(unlink(held.c_str()), 0);
    EXPECT_EQ(quarantine_store(s, "u", &name), -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(contains(logged(), "ERROR failed to quarantine file " + held + " (2 "));
    EXPECT_EQ(entries(), std::vector<std::string>{});
    body_store_free(s);
}

TEST_F(QuarantineTest, IndexIsNeverWrittenThroughALink)
{
    configure(4096);
    std::string outside = write("outside.txt", "untouched\n");
    ASSERT_EQ(symlink(outside.c_str(), (qdir() + "/INDEX").c_str()), 0);
    BodyStore *s = store_with(BODY_STORE_RESPONSE, "data");
    char *name = nullptr;
    /* The copy is kept; only its line is missing. */
    EXPECT_EQ(quarantine_store(s, "http://h/", &name), 0);
    EXPECT_EQ(read_file(qdir() + "/" + name), "data");
    EXPECT_EQ(read_file(outside), "untouched\n");
    EXPECT_TRUE(contains(logged(), "ERROR failed to open quarantine index file (40 "));
    free(name);
    body_store_free(s);
}

/* The data of holders other than a BodyStore (the FTP proxy's channels): a file on the
 * same file system is moved; a file on another one, and memory data, are copied under a
 * hidden name that only gets the new file's name once written whole; a failure leaves
 * the holder's file as it was and nothing in the quarantine directory. */
TEST_F(QuarantineTest, PutMakesTheNewFileWholeOrNotAtAll)
{
    configure(4096);
    struct stat a, b;
    std::string shm;
    if (stat("/dev/shm", &a) == 0 && stat(dir.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
        char tmpl[] = "/dev/shm/palisar_quarantine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        shm = tmpl;
    }
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7 + i / 251);
    enum Source { File, OtherFs, Memory, Nothing };
    const struct {
        const char *name;
        Source source;
        int result;
        const std::string &data;
    } cases[] = {
        {"file, same file system", File, 1, big},
        {"file, other file system", OtherFs, 0, big},
        {"memory", Memory, 0, big},
        {"no data", Nothing, 0, std::string()},
    };
    std::vector<std::string> copies, lines;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.source == OtherFs && shm.empty()) {
            std::cout << "row skipped, no second file system at /dev/shm: " << c.name << "\n";
            continue;
        }
        std::string held;
        if (c.source == File)
            held = write("tmp/kspl_held", c.data);
        else if (c.source == OtherFs)
            test_files::write_file(held = shm + "/kspl_held", c.data);
        const char *data = c.source == Memory ? c.data.data() : nullptr;
        char *target = nullptr;
        EXPECT_EQ(quarantine_put(qdir().c_str(), held.empty() ? nullptr : held.c_str(), data,
                                 c.source == Memory ? c.data.size() : 0, c.name, &target),
                  c.result);
        ASSERT_NE(target, nullptr);
        const std::string path = target;
        free(target);
        ASSERT_EQ(path.rfind(qdir() + "/kspl_qf_", 0), 0u) << path;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(path), c.data);
        if (c.result == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0660u);
        }
        /* A moved file is gone from its holder; a copied one stays for the holder. */
        if (!held.empty()) {
            EXPECT_EQ(std::filesystem::exists(held), c.result == 0);
            unlink(held.c_str());
        }
        copies.push_back(path.substr(qdir().size() + 1));
        lines.push_back(path + " " + c.name);
    }

    /* Failure: the held file cannot be read (a directory). */
    std::string unreadable = dir + "/tmp/kspl_dir";
    ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
    errno = 0;
    char *target = reinterpret_cast<char *>(1);
    EXPECT_EQ(quarantine_put(qdir().c_str(), unreadable.c_str(), nullptr, 0, "x", &target),
              QUARANTINE_PUT_FAILED);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(target, nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(unreadable));
    rmdir(unreadable.c_str());

    EXPECT_EQ(read_lines(qdir() + "/INDEX"), lines);
    copies.push_back("INDEX");
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(entries(), copies) << "no partial or empty copy left";
    if (!shm.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(shm, ec);
    }
}

/* A daemon killed while it copies an object into the quarantine leaves no quarantine
 * file that lacks data (no empty one without its INDEX line), only a partial copy, which
 * the next daemon's first quarantine removes. */
TEST_F(QuarantineTest, AWriterKilledWhileCopyingLeavesNoQuarantineFile)
{
    const std::string data(48 << 20, 'k');
    configure(64 << 20);
    /* The HTTP and ICAP side (a BodyStore) and the FTP proxy's (data of its own). */
    for (bool store : {true, false}) {
        SCOPED_TRACE(store ? "quarantine_store" : "quarantine_put");
        BodyStore *s = store_with(BODY_STORE_RESPONSE, data);
        ASSERT_FALSE(body_store_in_file(s));
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, qdir().c_str(), IN_CREATE), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char *target = nullptr;
            int rc = store ? quarantine_store(s, "http://h/killed", nullptr)
                           : quarantine_put(qdir().c_str(), nullptr, data.data(), data.size(),
                                            "ftp data", &target);
            _exit(rc == 0 ? 0 : 1);
        }
        /* Killed as soon as its partial copy appears. */
        bool partial = false;
        alignas(struct inotify_event) char events[4096];
        while (!partial) {
            struct pollfd p = {watch, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30000), 1) << "no partial copy appeared";
            ssize_t n = ::read(watch, events, sizeof events);
            ASSERT_GT(n, 0);
            for (char *at = events; at < events + n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(at);
                partial = partial || (e->len > 0 && strncmp(e->name, ".kspl_qf_", 9) == 0);
                at += sizeof *e + e->len;
            }
        }
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        close(watch);
        body_store_free(s);
        for (const std::string &name : entries()) {
            if (is_copy_name(name)) {
                EXPECT_EQ(std::filesystem::file_size(qdir() + "/" + name), data.size()) << name;
            }
        }
    }

    /* The next daemon's first quarantine removes the partial copies. */
    BodyStore *s = store_with(BODY_STORE_RESPONSE, "next");
    char *name = nullptr;
    ASSERT_EQ(quarantine_store(s, "http://h/next", &name), 0);
    for (const std::string &left : entries())
        EXPECT_NE(left[0], '.') << "partial copy kept: " << left;
    EXPECT_EQ(read_file(qdir() + "/" + name), "next");
    free(name);
    body_store_free(s);
}

/* A copy that a killed writer named but could not list gets the line "<path> unknown" at
 * the next process's first copy into the directory, once; copies named before INDEX last
 * changed, listed ones and other names stay as they are. */
TEST_F(QuarantineTest, ACopyLeftWithoutItsLineIsListedOnce)
{
    configure(4096);
    const std::string q = qdir() + "/";
    auto ctime_of = [](const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_ctim;
    };
    auto later = [](const struct timespec &a, const struct timespec &b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    test_files::write_file(q + "kspl_qf_Older1", "older");
    const struct timespec older = ctime_of(q + "kspl_qf_Older1");
    /* Made again until the file system's clock has moved on from the older copy. */
    struct timespec newer;
    do {
        test_files::write_file(q + "kspl_qf_Newer1", "newer");
        newer = ctime_of(q + "kspl_qf_Newer1");
    } while (!later(newer, older));
    test_files::write_file(q + "kspl_qf_Listed", "listed");
    test_files::write_file(q + ".kspl_qf_Parts1", "hidden");
    test_files::write_file(q + "kspl_qf_TooLong1", "other name");
    const std::vector<std::string> before = {"/elsewhere/kspl_qf_Other1 http://h/a",
                                             q + "kspl_qf_Listed http://h/kspl_qf_Newer1 x"};
    test_files::write_file(q + "INDEX", before[0] + "\n" + before[1] + "\n");
    /* INDEX last changed when the newer copy was named. */
    const struct timespec times[2] = {{0, UTIME_OMIT}, newer};
    ASSERT_EQ(utimensat(AT_FDCWD, (q + "INDEX").c_str(), times, 0), 0);

    std::vector<std::string> expected = before;
    expected.push_back(q + "kspl_qf_Newer1 unknown");
    for (const char *url : {"http://h/first", "http://h/second"}) {
        BodyStore *s = store_with(BODY_STORE_RESPONSE, "blocked");
        char *name = nullptr;
        ASSERT_EQ(quarantine_store(s, url, &name), 0);
        expected.push_back(q + name + " " + url);
        free(name);
        body_store_free(s);
    }
    EXPECT_EQ(read_lines(q + "INDEX"), expected);
}

TEST_F(QuarantineTest, ConcurrentWritersAppendWholeLines)
{
    configure(4096);
    const int threads = 6, processes = 2, each = 40;
    /* Labels longer than a pipe's atomic write, so that interleaved pieces would show. */
    auto label = [](int writer, int n) {
        return "http://h/" + std::to_string(writer) + "/" + std::to_string(n) + "/" +
               std::string(6000, char('a' + writer));
    };
    /* The other processes start before any thread of this one. */
    std::vector<pid_t> children;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int n = 0; n < each; n++)
                bad |= quarantine_index_append(qdir().c_str(), "/q/file",
                                               label(threads + p, n).c_str());
            _exit(bad != 0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int n = 0; n < each; n++)
                EXPECT_EQ(quarantine_index_append(qdir().c_str(), "/q/file", label(t, n).c_str()),
                          0);
        });
    for (auto &t : pool)
        t.join();
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = read_lines(qdir() + "/INDEX");
    ASSERT_EQ(lines.size(), size_t((threads + processes) * each));
    std::set<std::string> expected;
    for (int w = 0; w < threads + processes; w++)
        for (int n = 0; n < each; n++)
            expected.insert("/q/file " + label(w, n));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

} // namespace
