/* Tests of child processes over pipes: start, feed, read, exit status, inherited descriptors. */
#include "support/ksutil.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_files.h"

namespace {

using test_files::TempDir;

/* A NULL-terminated argument vector built from strings. */
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    Argv(std::initializer_list<std::string> w) : words(w) { point(); }
    Argv(const Argv &other) : words(other.words) { point(); }
    Argv &operator=(const Argv &) = delete;
    void point()
    {
        for (auto &s : words)
            ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    char *const *get() const { return ptrs.data(); }
};

std::vector<std::string> to_vector(const ksutil_strlist *l)
{
    std::vector<std::string> v;
    for (; l != nullptr; l = l->next)
        v.emplace_back(l->text);
    return v;
}

/* Runs argv with mode 'r' and returns its output lines; *rc receives the result. */
std::vector<std::string> run_lines(Argv argv, int *rc, size_t size = 4096)
{
    ksutil_strlist *list = nullptr;
    *rc = ksutil_run_read_lines(argv.get(), &list, size);
    std::vector<std::string> v = to_vector(list);
    ksutil_strlist_free(&list);
    return v;
}

} // namespace

TEST(KsutilChild, ExitStatusAndSignal)
{
    const struct {
        Argv argv;
        int rc;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"/bin/sh", "-c", "exit 255"}, 255},
        {{"/bin/sh", "-c", "kill -TERM $$"}, -SIGTERM},
        {{"/bin/sh", "-c", "kill -KILL $$"}, -SIGKILL},
        {{"/nonexistent/program"}, 1},
        {{"ksutil-no-such-program-in-path"}, 1},
    };
    for (const auto &c : cases) {
        for (int mode : {'r', 'w'}) {
            ks_stream *s = ksutil_popen(c.argv.get(), mode);
            ASSERT_NE(s, nullptr) << c.argv.words[0];
            EXPECT_EQ(ksutil_pclose(s), c.rc) << c.argv.words.back() << " " << char(mode);
        }
    }
}

TEST(KsutilChild, RefusesBadArguments)
{
    Argv ok{"/bin/true"};
    Argv empty{""};
    char *none[] = {nullptr};
    EXPECT_EQ(ksutil_spawn(ok.get(), 'x'), nullptr);
    EXPECT_EQ(ksutil_spawn(empty.get(), 'r'), nullptr);
    EXPECT_EQ(ksutil_spawn(none, 'r'), nullptr);
    EXPECT_EQ(ksutil_spawn(nullptr, 'r'), nullptr);
    EXPECT_EQ(ksutil_popen(ok.get(), 'a'), nullptr);
}

TEST(KsutilChild, PcloseLeavesForeignStreamsAlone)
{
    EXPECT_EQ(ksutil_pclose(nullptr), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ks_stream *s = ks_fdopen(fds[0], "r");
    EXPECT_EQ(ksutil_pclose(s), -1);
    /* Nothing was closed: the descriptor still works. */
    ASSERT_EQ(write(fds[1], "x\n", 2), 2);
    char buf[8];
    EXPECT_STREQ(ks_fgets(buf, sizeof buf, s), "x\n");
    ks_fclose(s);
    close(fds[1]);
}

TEST(KsutilChild, ReadsOutputLines)
{
    const struct {
        Argv argv;
        size_t size;
        std::vector<std::string> lines;
    } cases[] = {
        {{"printf", "a\\nbb\\n\\nccc"}, 4096, {"a", "bb", "", "ccc"}},
        {{"printf", "abcdef\\nxy\\n"}, 3, {"ab", "xy"}},
        {{"/bin/true"}, 4096, {}},
        /* Arguments reach the program as they are: no shell reads them. */
        {{"printf", "%s\\n", "$(touch x); `id` | rm -rf / ; 'q\""}, 4096,
         {"$(touch x); `id` | rm -rf / ; 'q\""}},
    };
    for (const auto &c : cases) {
        int rc = -1;
        EXPECT_EQ(run_lines(c.argv, &rc, c.size), c.lines) << c.argv.words.back();
        EXPECT_EQ(rc, 0);
    }
    int rc = 0;
    Argv sh{"/bin/sh", "-c", "echo x"};
    EXPECT_TRUE(run_lines(sh, &rc, 1).empty());
    EXPECT_EQ(rc, -1);
    Argv out{"/bin/sh", "-c", "echo out; exit 4"};
    EXPECT_EQ(ksutil_run_read_lines(out.get(), nullptr, 64), 4);
}

TEST(KsutilChild, ChildSeesOnlyItsStandardStreams)
{
    /* A descriptor the caller left inheritable must not reach the child. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int high = fcntl(fds[1], F_DUPFD, 100);
    ASSERT_GE(high, 100);
    std::string n = std::to_string(high);
    int rc = -1;
    std::vector<std::string> lines = run_lines(
        {"/bin/sh", "-c",
         "for f in 0 1 2 $1; do if [ -e /proc/self/fd/$f ]; then echo $f open; "
         "else echo $f closed; fi; done; readlink /proc/self/fd/0 /proc/self/fd/2; "
         "echo to-stderr >&2",
         "sh", n},
        &rc);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> want = {"0 open",    "1 open",   "2 open", n + " closed",
                                     "/dev/null", "/dev/null"};
    EXPECT_EQ(lines, want);
    close(high);
    close(fds[0]);
    close(fds[1]);
}

TEST(KsutilChild, WritesToTheChildsInput)
{
    TempDir dir;
    std::string out = dir.file("out");
    std::string big(20000, 'b');
    ksutil_strlist *list = nullptr;
    ksutil_strlist_append(&list, "first\n");
    ksutil_strlist_append(&list, "");
    ksutil_strlist_append(&list, big.c_str());
    ksutil_strlist_append(&list, "\nlast");
    Argv tee{"tee", out};
    EXPECT_EQ(ksutil_run_write(tee.get(), list), 0);
    EXPECT_EQ(dir.read("out"), "first\n" + big + "\nlast");
    ksutil_strlist_free(&list);

    Argv missing{"/nonexistent/program"};
    EXPECT_EQ(ksutil_run_write(missing.get(), nullptr), 1);
    Argv bad{""};
    EXPECT_EQ(ksutil_run_write(bad.get(), nullptr), -1);
}

TEST(KsutilChild, ChildThatStopsReadingDoesNotKillTheCaller)
{
    std::string chunk(10000, 'c');
    ksutil_strlist *list = nullptr;
    for (int i = 0; i < 100; i++)
        ksutil_strlist_append(&list, chunk.c_str());
    Argv quits{"/bin/sh", "-c", "exit 3"};
    EXPECT_EQ(ksutil_run_write(quits.get(), list), 3);
    ksutil_strlist_free(&list);
    /* No SIGPIPE is left pending or blocked behind. */
    sigset_t pending, mask;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(KsutilChild, ClosingOneChildEndsItsInputWhileAnotherRuns)
{
    /* Each child's input pipe must not leak into the other child, or cat would never
     * see the end of its input. */
    Argv cat{"/bin/cat"};
    ks_stream *first = ksutil_popen(cat.get(), 'w');
    ks_stream *second = ksutil_popen(cat.get(), 'w');
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ks_fputs("data\n", first), 5);
    EXPECT_EQ(ksutil_pclose(first), 0);
    EXPECT_EQ(ksutil_pclose(second), 0);
}

TEST(KsutilChild, ReadModeDrainsUnreadOutput)
{
    /* The child writes more than a pipe holds; closing early must not kill it. */
    Argv big{"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done; exit 7"};
    ks_stream *s = ksutil_popen(big.get(), 'r');
    ASSERT_NE(s, nullptr);
    char buf[64];
    EXPECT_NE(ksutil_read_line(s, buf, sizeof buf, 0), nullptr);
    EXPECT_EQ(ksutil_pclose(s), 7);
}

TEST(KsutilChild, WaitChildOnASpawnedRecord)
{
    Argv sh{"/bin/sh", "-c", "echo hi; exit 9"};
    ksutil_child *child = ksutil_spawn(sh.get(), 'r');
    ASSERT_NE(child, nullptr);
    EXPECT_GT(child->pid, 0);
    EXPECT_EQ(child->mode, 'r');
    ASSERT_NE(child->stream, nullptr);
    ks_stream *s = child->stream;
    EXPECT_EQ(ksutil_wait_child(child), 9);
    EXPECT_EQ(child->stream, nullptr);
    /* Out of the list: its old stream is unknown now. */
    EXPECT_EQ(ksutil_pclose(s), -1);
    free(child);
    EXPECT_EQ(ksutil_wait_child(nullptr), -1);
}

TEST(KsutilChild, ManyThreadsStartAndCloseChildren)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 10; i++) {
                std::string word = std::to_string(t) + "-" + std::to_string(i);
                Argv echo{"echo", word};
                ks_stream *s = ksutil_popen(echo.get(), 'r');
                char buf[32];
                if (s == nullptr || ksutil_read_line(s, buf, sizeof buf, 0) == nullptr ||
                    word + "\n" != buf || ksutil_pclose(s) != 0)
                    failures[size_t(t)]++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}
