/* Tests of the start-up: the status pipe's records, the reports that go through it, and the option rules of the command line against a real configuration file. */
#include "daemon/startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/msgcat.h"
#include "tests/daemon/startup_fixture.h"

namespace {

// Owns both ends of a pipe for one test, with -1 marking an end that is already closed. A test
// that lets other code close the write end has to set fd[1] to -1 itself, or the destructor would
// close that number a second time.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        close_write();
        if (fd[0] >= 0)
            close(fd[0]);
    }
    void close_write()
    {
        if (fd[1] >= 0)
            close(fd[1]);
        // Lets the destructor call this again after a test has closed the end early.
        fd[1] = -1;
    }
    // Puts bytes on the pipe without any record framing, so tests can build unknown, short or
    // cut-off records.
    void raw(const void *data, size_t n) { ASSERT_EQ(write(fd[1], data, n), (ssize_t)n); }
};

TEST(StatusPipe, RecordsRoundTrip)
{
    Pipe p;
    std::string long_text(300, 'x');
    ASSERT_EQ(status_pipe_write_text(p.fd[1], "ERROR: binding port 8080 to socket"), 0);
    ASSERT_EQ(status_pipe_write_text(p.fd[1], long_text.c_str()), 0);
    ASSERT_EQ(status_pipe_write_text(p.fd[1], ""), 0);
    ASSERT_EQ(status_pipe_write_ready(p.fd[1]), 0);
    // The last read expects end of stream, which a pipe reports only once no write end is open;
    // with this one still open the read would block.
    p.close_write();

    const struct {
        int rc;
        int ready;
        std::string text;
    } expected[] = {
        {0, 0, "ERROR: binding port 8080 to socket"},
        {0, 0, std::string(255, 'x')}, /* cut to 255 bytes */
        {0, 0, ""},
        {0, 1, ""},
        {1, 0, ""}, /* end of stream */
    };
    for (const auto &e : expected) {
        // Starts at -1, a value no row expects, so the check proves that the reader sets it even
        // at end of stream.
        int ready = -1;
        char *text = nullptr;
        EXPECT_EQ(status_pipe_read(p.fd[0], &ready, &text), e.rc);
        EXPECT_EQ(ready, e.ready);
        // Only a text record hands back a string, which the caller frees. An empty text comes back
        // as an allocated "" and not as null, which keeps it distinct from the ready record.
        if (e.rc == 0 && !e.ready) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), e.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        free(text);
    }
}

TEST(StatusPipe, BadInputEndsTheStream)
{
    int ready;
    char *text;
    {
        Pipe p;
        // A complete four-byte tag that the reader does not accept gives the same result as end of
        // stream.
        uint32_t tag = 99;
        p.raw(&tag, 4);
        p.close_write();
        EXPECT_EQ(status_pipe_read(p.fd[0], &ready, &text), 1);
    }
    {
        Pipe p;
        p.raw("\xa0\0", 2); /* short tag */
        p.close_write();
        EXPECT_EQ(status_pipe_read(p.fd[0], &ready, &text), 1);
    }
    {
        Pipe p;
        uint32_t tag = STATUS_PIPE_TEXT;
        p.raw(&tag, 4);
        p.raw("cut", 3); /* the writer died before the terminator */
        p.close_write();
        // Unlike a short tag, a text without its terminator is still delivered, so the part that
        // was written is not lost.
        ASSERT_EQ(status_pipe_read(p.fd[0], &ready, &text), 0);
        EXPECT_STREQ(text, "cut");
        free(text);
    }
    {
        Pipe p;
        // The pipe is empty and its write end open here, so the reader must reject a null output
        // pointer before it reads, or the test would hang.
        EXPECT_EQ(status_pipe_read(p.fd[0], nullptr, &text), 2);
        EXPECT_EQ(status_pipe_read(p.fd[0], &ready, nullptr), 2);
    }
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        load_english_catalogue();
        // The usage line expected in ResultWords contains this name, and parse() does not set it
        // from its argument list.
        snprintf(g_program_name, sizeof g_program_name, "kspalisar");
    }
    void TearDown() override
    {
        daemon_cleanup();
        // The test's own Pipe has gone by now, so a number left here could later refer to an
        // unrelated descriptor.
        g_status_pipe[0] = g_status_pipe[1] = -1;
    }

    /* daemon_parse_options over args; stdout and stderr captured. */
    int parse(std::vector<std::string> args, std::string *out = nullptr, std::string *err = nullptr)
    {
        // Has to come before the pointers are taken, because inserting can move the strings that
        // argv points into.
        args.insert(args.begin(), "kspalisar");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        // Ends the array with a null as main's argv does; the count passed below comes from args
        // and leaves it out.
        argv.push_back(nullptr);
        CapturedStream o(1), e(2);
        int rc = daemon_parse_options(static_cast<int>(args.size()), argv.data());
        std::string ot = o.text(), et = e.text();
        if (out)
            *out = ot;
        if (err)
            *err = et;
        return rc;
    }
    TempDir dir;
};

// Options beat the file whether they stand before or after -C: -N turns DaemonMode 2 into 0 in
// both orders. The rows with debug.conf, which sets no DaemonMode, expect mode 3, and there "-d 0"
// overrides "DebugMode yes".
TEST_F(StartupTest, CommandLineWinsOverTheFile)
{
    std::string plain = dir.file("plain.conf", "LogLevel 0\nDaemonMode 2\n");
    std::string debug = dir.file("debug.conf", "LogLevel 0\nDebugMode yes\n");
    const struct {
        std::vector<std::string> args;
        int daemon_mode;
        int debug_mode;
    } cases[] = {
        {{"-C", plain}, 2, 0},
        {{"-N", "-C", plain}, 0, 0},
        {{"-C", plain, "-N"}, 0, 0},
        {{"-d", "7", "-C", plain}, 2, 3},   /* above 3 counts as 3 */
        {{"-d5", "-C", plain}, 2, 3},
        {{"-D", "2", "-C", plain}, 2, 2},
        {{"-C", plain, "-d"}, 2, 1},        /* -d without a value is 1 */
        {{"-C", debug, "-D"}, 3, 1},        /* -D without a value changes nothing */
        {{"-d", "0", "-C", debug}, 3, 0},
    };
    for (const auto &c : cases) {
        // Reads two arguments, so each row needs at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::string out, err;
        ASSERT_EQ(parse(c.args, &out, &err), 0) << err;
        EXPECT_EQ(config_get_number(CONFIG_DAEMON_MODE, nullptr), c.daemon_mode);
        EXPECT_EQ(config_get_number(CONFIG_DEBUG_MODE, nullptr), c.debug_mode);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        // Drops this row's settings so they can't leak into the next one. TearDown runs the
        // cleanup once more after the loop, with no options parsed in between.
        daemon_cleanup();
        load_english_catalogue();
    }
}

// The result is a set of flags. A missing file fails the start by itself but not together with -V,
// and a bad option sets STARTUP_FAILED unless a dump was requested before it.
TEST_F(StartupTest, ResultWords)
{
    std::string plain = dir.file("plain.conf", "LogLevel 0\n");
    std::string missing = dir.path() + "/missing.conf";
    const struct {
        std::vector<std::string> args;
        int result;
        const char *err_tail; /* last line of standard error */
    } cases[] = {
        {{"-V", "-C", missing}, STARTUP_END, ""},
        {{"--help"}, STARTUP_END, ""},
        {{"-x", "-C", plain}, STARTUP_END | STARTUP_FAILED,
         "Usage: kspalisar [-N] [-C <config-file>] [-D <level>] [--version] [--filter-version] [--status] "
         "[--dump-config] [--help]\n"},
        {{"-C", missing}, STARTUP_END | STARTUP_FAILED | STARTUP_FULL_CLEANUP,
         "Ormak Palisar aborted abnormally!\n"},
        {{"--dump-config", "-C", plain}, STARTUP_END | STARTUP_FULL_CLEANUP, ""},
        /* A dump asked for before a bad option still happens (options after the bad
         * one are not read). */
        {{"--dump-config", "-C", plain, "-x"}, STARTUP_END | STARTUP_FULL_CLEANUP,
         "Usage: kspalisar [-N] [-C <config-file>] [-D <level>] [--version] [--filter-version] [--status] "
         "[--dump-config] [--help]\n"},
        {{"-V", "--dump-config", "-C", plain}, STARTUP_END | STARTUP_FULL_CLEANUP, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out, err;
        EXPECT_EQ(parse(c.args, &out, &err), c.result);
        std::string tail = err;
        // Starts the search before the final newline to find the one that precedes the last line.
        // For "a\nb\n" (size 4) it starts at 2, finds 1 and leaves "b\n"; a single line has no
        // earlier newline and stays whole.
        size_t cut = tail.rfind('\n', tail.size() >= 2 ? tail.size() - 2 : 0);
        if (cut != std::string::npos && tail.size() > 1)
            tail = tail.substr(cut + 1);
        EXPECT_EQ(tail, c.err_tail) << err;
        // Derived from the arguments, so rows without --dump-config also check that no dump is
        // printed.
        bool dumped = std::find(c.args.begin(), c.args.end(), "--dump-config") != c.args.end();
        EXPECT_EQ(out.find("# ClientTimeout 1m") != std::string::npos, dumped) << out;
        daemon_cleanup();
        load_english_catalogue();
    }
}

TEST_F(StartupTest, ReportsGoThroughThePipeOnlyWhenDetaching)
{
    std::string conf = dir.file("k.conf", "LogLevel 0\n");
    ASSERT_EQ(parse({"-C", conf}), 0);
    Pipe p;
    // The reports take the write end from this global, so the test can read what they send from
    // the other end.
    g_status_pipe[1] = p.fd[1];

    int32_t zero = 0, three = 3;
    config_set(CONFIG_DAEMON_MODE, &zero);
    startup_report(10739, 1, KSMRES_INT, 8080);
    startup_report_ready();
    EXPECT_EQ(g_status_pipe[1], p.fd[1]); /* nothing sent, nothing closed */

    config_set(CONFIG_DAEMON_MODE, &three);
    startup_report(10739, 1, KSMRES_INT, 8080);
    startup_report_ready();
    EXPECT_EQ(g_status_pipe[1], -1); /* the ready record closes the write end */
    // The ready report has closed this descriptor, so Pipe must not close it again.
    p.fd[1] = -1;

    int ready;
    char *text = nullptr;
    ASSERT_EQ(status_pipe_read(p.fd[0], &ready, &text), 0);
    EXPECT_STREQ(text, "ERROR: binding port 8080 to socket");
    free(text);
    // A text wrongly sent while the mode was 0 would make this second record another text instead
    // of the ready one.
    ASSERT_EQ(status_pipe_read(p.fd[0], &ready, &text), 0);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(status_pipe_read(p.fd[0], &ready, &text), 1);
}

// The name is what follows the last slash, so a trailing slash gives an empty one, while the path
// keeps the whole argument. In the last row the 26 letters and "01234" make up the 31 characters
// kept.
TEST_F(StartupTest, ProgramNameIsTheLastPathPartCutTo31)
{
    const struct {
        const char *argv0;
        const char *name;
    } cases[] = {
        {"/usr/sbin/kspalisar", "kspalisar"},
        {"kspalisar", "kspalisar"},
        {"./a/b/", ""},
        {"/x/abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const auto &c : cases) {
        startup_set_program(c.argv0);
        EXPECT_STREQ(g_program_name, c.name);
        EXPECT_STREQ(g_program_path, c.argv0);
    }
    startup_set_program(nullptr);
}

} // namespace
