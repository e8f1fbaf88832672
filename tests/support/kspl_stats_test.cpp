/* Tests of the statistics client: the text form and cutting helpers on their own, and
 * the records of every event as the statistics receiver stand-in gets them over the
 * message queue and over UDP. */
#include "support/kspl_stats.h"

#include "support/genipc.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sysv_queues.h"
#include "tests/support/test_files.h"

// Runs the client inside the test process against a receiver started as a child process, and
// judges the client by the JSON lines the child prints to a pipe. The fixture starts the receiver
// first, waits for its ready line, then sets the client up on the same directory; after that a
// test makes a call and reads the resulting record, in sending order. Client state is
// process-wide, so it is shut down after each fixture test, while the receiver still runs. Sums
// held back by the client depend on the clock, which tests replace with a settable one. The text
// and cutting tests need neither receiver nor clock and work on local buffers.
extern char **environ;

namespace {

/* ---- helpers ---- */

using test_files::TempDir;

/* One JSON line of the receiver: a flat object of strings and numbers, in order.
 * Strings come back byte for byte (the receiver writes each other byte as \u00XX). */
struct Line {
    // A vector of pairs rather than a map, because tests compare the order of the fields as well;
    // a lookup returns the first match.
    std::vector<std::pair<std::string, std::string>> fields;
    // Stays false in the default Line that next() returns at end of output or after a timeout;
    // only a completely parsed line sets it.
    bool ok = false;

    bool has(const std::string &key) const
    {
        for (const auto &f : fields)
            if (f.first == key)
                return true;
        return false;
    }
    // A missing key fails the test but still returns an empty string, so the caller runs on. Code
    // for which a field is optional asks has() first.
    std::string str(const std::string &key) const
    {
        for (const auto &f : fields)
            if (f.first == key)
                return f.second;
        ADD_FAILURE() << "no field " << key;
        return std::string();
    }
    // A missing key gives 0 in addition to the failure raised by str(), so a check against 0
    // cannot pass unnoticed.
    long long num(const std::string &key) const { return strtoll(str(key).c_str(), nullptr, 10); }
    /* The decoded text fields ("f_XX"), in their order. */
    std::vector<std::pair<std::string, std::string>> text_fields() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Exactly four characters starting with "f_": "f_S0" is returned as "S0", while "form" has
        // the right length but the wrong start.
        for (const auto &f : fields)
            if (f.first.size() == 4 && f.first.compare(0, 2, "f_") == 0)
                out.emplace_back(f.first.substr(2), f.second);
        return out;
    }
    /* The integer of an integer record, whichever form carried it. */
    long long value() const
    {
        // The text form carries the number as decimal text, in I0 or else in Z0; a binary record
        // has it in the "value" field.
        if (str("form") == "s")
            return has("f_I0") ? strtoll(str("f_I0").c_str(), nullptr, 10)
                               : strtoll(str("f_Z0").c_str(), nullptr, 10);
        return num("value");
    }
};

// Parses just the subset the receiver prints: one object, string keys, values that are strings or
// integers. On an error the test fails and the fields read so far come back with ok still false.
Line parse_line(const std::string &text)
{
    Line line;
    size_t i = 0;
    auto fail = [&]() {
        ADD_FAILURE() << "bad JSON line: " << text;
        return line;
    };
    // Reads one quoted string starting at i and leaves i behind the closing quote. It appends to
    // out, so callers pass an empty string.
    auto read_string = [&](std::string *out) {
        if (i >= text.size() || text[i] != '"')
            return false;
        i++;
        while (i < text.size() && text[i] != '"') {
            if (text[i] != '\\') {
                *out += text[i++];
                continue;
            }
            if (i + 1 >= text.size())
                return false;
            char e = text[i + 1];
            if (e == 'u' && i + 5 < text.size()) {
                *out += char(strtol(text.substr(i + 2, 4).c_str(), nullptr, 16));
                i += 6;
            } else if (e == '"' || e == '\\') {
                *out += e;
                i += 2;
            } else {
                return false;
            }
        }
        i++;
        return true;
    };
    if (text.empty() || text[0] != '{')
        return fail();
    i = 1;
    while (i < text.size() && text[i] != '}') {
        std::string key, value;
        if (!read_string(&key) || i >= text.size() || text[i] != ':')
            return fail();
        i++;
        if (i < text.size() && text[i] == '"') {
            if (!read_string(&value))
                return fail();
        } else {
            // Digits are kept as text and converted later by num(). Another token, such as true,
            // leaves value empty and then fails as the next key, because it does not start with a
            // quote.
            while (i < text.size() && (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')))
                value += text[i++];
        }
        line.fields.emplace_back(key, value);
        if (i < text.size() && text[i] == ',')
            i++;
    }
    line.ok = true;
    return line;
}

std::string receiver_program()
{
    // The environment variable wins, so the test can also run from a place where the relative path
    // below does not lead to the receiver.
    const char *env = getenv("STATS_RECEIVER");
    if (env != nullptr)
        return env;
    char self[PATH_MAX];
    // readlink() writes no terminating zero byte; asking for one byte less than the array holds
    // leaves room for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "stats-receiver";
    self[n] = '\0';
    std::string dir(self);
    // Cuts the program's own name: /b/tests/support/t becomes /b/tests/support, and the two steps
    // up then lead to /b/tools/stats-receiver/stats-receiver.
    dir.erase(dir.rfind('/'));
    /* The test runs from <build>/tests/support. */
    return dir + "/../../tools/stats-receiver/stats-receiver";
}

/* The receiver stand-in, driven through its command line and its output lines. */
class Receiver {
public:
    // Covers a test that ends early at a failed ASSERT: without this its child process and its
    // message queue would outlive the test.
    ~Receiver() { kill_now(); }

    /* Starts on dir; false when the channel or lock is in use (exit status 3). */
    bool start(const std::string &dir, const std::vector<std::string> &options)
    {
        dir_ = dir;
        int out[2];
        // Close-on-exec keeps the original pipe ends out of the child. The copy made on descriptor
        // 1 by adddup2 does not inherit the flag, so it alone stays open there.
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::string program = receiver_program();
        std::vector<std::string> args = {program, "-d", dir};
        args.insert(args.end(), options.begin(), options.end());
        // argv points into the strings of args, so args must stay unchanged until the spawn has
        // returned. The loop takes references, since pointers into copies would dangle.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // posix_spawn() returns the error number instead of setting errno, which is why strerror()
        // below gets rc.
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read() would never report the end of output once
        // the receiver is gone.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            ADD_FAILURE() << "cannot start " << program << ": " << strerror(rc);
            // After a failed spawn the value in pid_ is not defined; -1 keeps stop() and the
            // destructor from signalling some other process.
            pid_ = -1;
            return false;
        }
        fd_ = out[0];
        // Waiting for this line is what orders the start: the client is set up only after the
        // receiver has reported itself ready.
        Line ready = next();
        if (ready.ok && ready.has("status") && ready.str("status") == "ready") {
            // The key is printed in hex, the queue id in decimal. Tests take a negative id to mean
            // that the receiver has no queue.
            key_ = key_t(strtoul(ready.str("key").c_str(), nullptr, 16));
            queue_id_ = int(ready.num("queue_id"));
            return true;
        }
        // No ready line: reap the child and look at its exit status. With 3 the caller may try
        // another directory without a failed test; another status is a failure.
        int status = wait_exit();
        EXPECT_EQ(WEXITSTATUS(status), 3) << "the receiver did not start";
        return false;
    }

    /* The next line; fails the test when none comes within a generous bound. */
    Line next()
    {
        // One read may bring several lines or only part of one. Complete lines are served from
        // buffer_ first, and the pipe is read only when no newline is left there.
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return parse_line(text);
            }
            if (fd_ < 0)
                break;
            struct pollfd p = {fd_, POLLIN, 0};
            // The 30 seconds apply to each wait, not to the whole line, so every chunk that
            // arrives starts the time anew.
            if (poll(&p, 1, 30000) <= 0) {
                ADD_FAILURE() << "no line from the receiver";
                break;
            }
            char chunk[8192];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            // End of output raises no failure here, because start() meets it normally when a
            // channel is taken. Later calls return a Line with ok false at once, and an unfinished
            // last line is never handed out.
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                break;
            }
            buffer_.append(chunk, size_t(n));
        }
        return Line();
    }

    /* Ends the receiver with SIGTERM and returns its "stopped" line. */
    Line stop()
    {
        // The guard matters: with pid_ at -1, kill() would signal every process this user may
        // signal.
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        return finish();
    }

    /* Reads to the "stopped" line and reaps the receiver, which must exit with 0. */
    Line finish()
    {
        // Records the test has not read yet come before the "stopped" line, and each of them is
        // reported as a failure. A test must therefore read all it expects before calling stop()
        // or finish().
        Line line;
        for (;;) {
            line = next();
            if (!line.ok || (line.has("status") && line.str("status") == "stopped"))
                break;
            ADD_FAILURE() << "unexpected record, event " << line.str("event");
        }
        // With no child to wait for, the status stays -1, which Linux does not decode as a normal
        // exit, so the check below fails.
        int status = wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return line;
    }

    key_t key() const { return key_; }
    // Keeps its value after the receiver has ended, so a test can check that the queue itself is
    // gone.
    int queue_id() const { return queue_id_; }

private:
    // Blocks until the child has ended, then closes the read end, so output not yet read is lost.
    // Returns the raw waitpid() status.
    int wait_exit()
    {
        int status = -1;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        // Once reaped, the process number may be given to another process, so it must not be
        // signalled again.
        pid_ = -1;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return status;
    }

    void kill_now()
    {
        // Only a receiver still running gets here with a pid. After stop() or finish() pid_ is -1
        // and the queue is left alone, since the receiver has removed it and the system may reuse
        // its id.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Wait first: the queue is removed only once the receiver can no longer be using it.
            wait_exit();
            /* Killed before its clean-up, it leaves its queue behind. */
            if (queue_id_ >= 0)
                msgctl(queue_id_, IPC_RMID, nullptr);
        }
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
    // Bytes already read from the pipe but not yet returned as a line.
    std::string buffer_;
    key_t key_ = -1;
    int queue_id_ = -1;
};

// Atomic because the client may ask for the time from several threads at once, as in the test with
// eight of them. Tests set it before the change whose time it gives.
std::atomic<time_t> g_now{1000};

time_t fake_clock()
{
    return g_now.load();
}

/* Each test starts the receiver in its own directory and the client on it. */
class StatsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Shutdown sends sums still held back, so it comes before the fake clock is dropped, and
        // before the fixture's members, the receiver among them, are destroyed.
        kspl_stats_shutdown();
        kspl_stats_set_clock(nullptr);
    }

    /* Starts a receiver in a fresh directory (another one when the derived queue or
     * port is taken) and points the client at it. */
    void start(const std::vector<std::string> &options = {})
    {
        for (int attempt = 0; attempt < 20; attempt++) {
            // The old directory cannot be used again, because the queue key and port are derived
            // from it and would be taken once more.
            dir_.reset(new TempDir);
            receiver_.reset(new Receiver);
            if (receiver_->start(dir_->path(), options))
                break;
            // Leaves the pointer null after a failed attempt, which is how the check after the
            // loop recognizes that all 20 have failed.
            receiver_.reset();
        }
        ASSERT_NE(receiver_, nullptr) << "no free channel for the receiver";
        // Only now, with the receiver ready, can the client find its queue; without one it goes
        // over to UDP.
        ASSERT_EQ(kspl_stats_init(dir_->path().c_str(), 1), 0);
    }

    /* The next record; every record carries the common header. */
    Line record(int event)
    {
        Line r = receiver_->next();
        EXPECT_TRUE(r.ok);
        // Without a parsed line each check below would add its own failure about a missing field.
        if (!r.ok)
            return r;
        EXPECT_EQ(r.num("size"), 3048);
        EXPECT_EQ(r.num("mtype"), 1);
        EXPECT_EQ(r.str("sender"), "KSTQ");
        EXPECT_EQ(r.str("tag"), "STAT");
        EXPECT_EQ(r.num("r12"), 0);
        EXPECT_EQ(r.num("r28"), 0);
        EXPECT_EQ(r.num("event"), event);
        EXPECT_EQ(r.num("tail_zero"), 1) << "unused bytes are 0";
        if (r.str("form") == "s") {
            // "used" counts the encoded text, where an escaped byte takes four characters, so it
            // is compared with the raw text and not with the decoded fields.
            EXPECT_EQ(r.num("used"), long(r.str("text").size()));
            // The text area has 3000 bytes, one of them kept for the terminating zero byte.
            EXPECT_EQ(r.num("used") + r.num("free"), 2999);
            EXPECT_EQ(r.has("parse_error"), false);
        }
        return r;
    }

    /* Proves that nothing was sent since the last record read: a marker request is the
     * next record. */
    void expect_nothing_pending()
    {
        // Works because records arrive in sending order: had a change leaked out, its record would
        // be read here and fail the event check. The marker is a record too and adds one to the
        // receiver's final count.
        ASSERT_EQ(kspl_stats_request("marker"), 0);
        Line r = record(KSPL_STATS_REQUEST);
        EXPECT_EQ(r.str("form") == "s" ? r.str("f_S0") : r.str("string"), "marker");
    }

    /* One change of a summed counter at a time: whether it leaves at once, and with which sum. */
    struct SumStep {
        time_t now;
        int64_t delta;
        bool sent;
        // Read only when sent is true; the tables put 0 for held changes.
        long long value;
    };

    /* Makes each step's change at its time: one that is sent must arrive as a record of
     * event with the value, one that is held must leave nothing pending. */
    template <size_t N>
    void expect_sums(const SumStep (&steps)[N], int (*change)(int64_t), int event)
    {
        for (const auto &s : steps) {
            // The clock is set before the change, as the client decides by the current second
            // whether the sum leaves or is held.
            g_now = s.now;
            ASSERT_EQ(change(s.delta), 0);
            if (s.sent) {
                Line r = record(event);
                EXPECT_EQ(r.value(), s.value) << s.now << " " << s.delta;
            } else {
                // The marker is a request, not a counter change, so the held sum survives it and
                // can be expected in a later step.
                expect_nothing_pending();
            }
        }
    }

    // Declared before receiver_ on purpose of order: members are destroyed in reverse, so the
    // receiver is ended before its directory object goes.
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Receiver> receiver_;
};

/* ---- text form ---- */

TEST(StatsText, FieldKeysAreALetterAndALetterOrDigit)
{
    // The last key is one two-byte UTF-8 letter: its length of 2 is right, so it is refused only
    // because letters here mean ASCII letters.
    const struct {
        const char *key;
        int rc;
    } cases[] = {{"S0", 0}, {"GR", 0}, {"a9", 0}, {"zZ", 0}, {"S", -1}, {"S00", -1},
                 {"0S", -1}, {"S-", -1}, {"", -1}, {"=a", -1}, {"\xc3\xa4", -1}};
    for (const auto &c : cases) {
        kspl_stats_text area;
        kspl_stats_text_init(&area);
        EXPECT_EQ(kspl_stats_field_encode(&area, c.key, "%s", "v"), c.rc) << c.key;
        // A stored field is a newline, two key characters, '=' and the value, so "\nS0=v" takes 5
        // bytes. A refused key must leave the area empty.
        EXPECT_EQ(area.used, c.rc == 0 ? 5 : 0) << c.key;
    }
    kspl_stats_text area;
    kspl_stats_text_init(&area);
    EXPECT_EQ(kspl_stats_field_encode(nullptr, "S0", "%s", "v"), -1);
    EXPECT_EQ(kspl_stats_field_encode(&area, nullptr, "%s", "v"), -1);
    const char *no_format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_EQ(kspl_stats_field_encode(&area, "S0", no_format), -1);
#pragma GCC diagnostic pop
    area.used = 5; /* counters that disagree */
    EXPECT_EQ(kspl_stats_field_encode(&area, "S0", "%s", "v"), -1);
}

// Newline separates fields and backslash starts an escape, so both must be escaped in a value for
// the text to be read back.
TEST(StatsText, ControlAndHighBytesAreEscaped)
{
    kspl_stats_text area;
    kspl_stats_text_init(&area);
    EXPECT_EQ(kspl_stats_field_encode(&area, "S0", "%s", "a\nb\xe4\\c\x7f~ \x01\xff"), 0);
    EXPECT_EQ(kspl_stats_field_encode(&area, "I0", "%d", -42), 0);
    EXPECT_EQ(kspl_stats_field_encode(&area, "Z0", "%lld", 4294967301LL), 0);
    const char expected[] = "\nS0=a\\x0Ab\\xE4\\x5Cc\\x7F~ \\x01\\xFF\nI0=-42\nZ0=4294967301";
    EXPECT_STREQ(area.text, expected);
    // Each escape counts as four bytes. The three fields take 33, 7 and 14 bytes, so used is 54
    // and free is 2945.
    EXPECT_EQ(area.used, int(strlen(expected)));
    EXPECT_EQ(area.free, 2999 - area.used);
    EXPECT_EQ(area.overflow, 0);
}

TEST(StatsText, AFullAreaKeepsItsZeroByteAndFlagsTheOverflow)
{
    /* A value that fills the area exactly. */
    kspl_stats_text area;
    kspl_stats_text_init(&area);
    // The field's first four bytes, "\nS0=", plus 2995 bytes of value make exactly 2999.
    EXPECT_EQ(kspl_stats_field_encode(&area, "S0", "%s", std::string(2995, 'x').c_str()), 0);
    EXPECT_EQ(area.used, 2999);
    EXPECT_EQ(area.free, 0);
    // The flag is set for a full area even though nothing was lost; it is the return value that
    // tells the cases apart, 0 for a whole value and 1 for a cut one.
    EXPECT_EQ(area.overflow, 1);
    EXPECT_EQ(area.text[2999], '\0');
    /* No room for another field: refused, and the text stays marked incomplete. */
    area.overflow = 0;
    // The flag was reset just before, so finding it at 1 again shows that the refused call itself
    // sets it.
    EXPECT_EQ(kspl_stats_field_encode(&area, "I0", "%d", 1), -1);
    EXPECT_EQ(area.used, 2999);
    EXPECT_EQ(area.overflow, 1);

    /* A longer value is cut. */
    kspl_stats_text_init(&area);
    EXPECT_EQ(kspl_stats_field_encode(&area, "S0", "%s", std::string(5000, 'y').c_str()), 1);
    EXPECT_EQ(area.used, 2999);
    EXPECT_EQ(area.overflow, 1);
    EXPECT_EQ(area.text[2999], '\0');

    /* An escape that does not fit is not written in part. */
    kspl_stats_text_init(&area);
    ASSERT_EQ(kspl_stats_field_encode(&area, "S0", "%s", std::string(2989, 'z').c_str()), 0);
    ASSERT_EQ(area.free, 6);
    // "\nS1=" takes 4 of the 6 free bytes. The first escape needs 4 and only 2 are left, so the
    // field stays with an empty value and used ends at 2993 + 4 = 2997.
    EXPECT_EQ(kspl_stats_field_encode(&area, "S1", "%s", "\xe4\xe4"), 1);
    EXPECT_EQ(area.used, 2997);
    EXPECT_EQ(area.free, 2);
    EXPECT_EQ(area.overflow, 1);
    EXPECT_EQ(std::string(area.text + 2993, 4), "\nS1=");
    EXPECT_EQ(area.text[2997], '\0');
}

TEST(StatsText, ParseUndoesTheEncoding)
{
    kspl_stats_text area;
    kspl_stats_text_init(&area);
    // Holds a separator, a newline, a high byte and the literal characters \x41. Decoding twice
    // would turn the last into "A", and splitting at the wrong '=' would shorten the value.
    const char tricky[] = "x=y\n\\x41\xe4";
    ASSERT_EQ(kspl_stats_field_encode(&area, "S0", "%s", tricky), 0);
    ASSERT_EQ(kspl_stats_field_encode(&area, "GR", "%s", ""), 0);
    ASSERT_EQ(kspl_stats_field_encode(&area, "I0", "%d", 7), 0);
    kspl_stats_text_index index;
    ASSERT_EQ(kspl_stats_text_parse(&area, &index), 0);
    EXPECT_EQ(index.count, 3);
    const struct {
        const char *key;
        const char *value;
    } cases[] = {{"S0", tricky}, {"GR", ""}, {"I0", "7"}};
    for (const auto &c : cases) {
        const char *value = nullptr;
        ASSERT_EQ(kspl_stats_text_get(&index, c.key, &value), 0) << c.key;
        EXPECT_STREQ(value, c.value) << c.key;
    }
    const char *value = nullptr;
    EXPECT_EQ(kspl_stats_text_get(&index, "XX", &value), -1);
    EXPECT_EQ(kspl_stats_text_get(nullptr, "S0", &value), -1);

    kspl_stats_text_init(&area);
    ASSERT_EQ(kspl_stats_text_parse(&area, &index), 0);
    // An area without fields is a valid text, not an error.
    EXPECT_EQ(index.count, 0);
}

TEST(StatsText, ParseRefusesMalformedTexts)
{
    // used_delta moves the used counter away from the real length: for "\nS0=abc", 7 bytes long,
    // the last two rows claim 8 and 6.
    const struct {
        const char *text;
        int used_delta;
    } cases[] = {
        {"S0=x", 0},          {"\nS=x", 0},         {"\n0S=x", 0},         {"\nS0x", 0},
        {"\nS0=\\x4", 0},     {"\nS0=\\y41", 0},    {"\nS0=\\xG1", 0},     {"\nS0=a\n", 0},
        {"\nS0=a\nI0", 0},    {"\nS0=abc", 1},      {"\nS0=abc", -1},
    };
    for (const auto &c : cases) {
        kspl_stats_text area;
        kspl_stats_text_init(&area);
        size_t len = strlen(c.text);
        memcpy(area.text, c.text, len);
        area.used = int32_t(len) + c.used_delta;
        // free follows used, so the two still add up to 2999 and a refusal can come only from the
        // text or its length.
        area.free = 2999 - area.used;
        kspl_stats_text_index index;
        EXPECT_EQ(kspl_stats_text_parse(&area, &index), -1) << c.text << " " << c.used_delta;
    }
    kspl_stats_text area;
    memset(&area, 'a', sizeof area.text); /* no terminating byte */
    area.used = 3000;
    kspl_stats_text_index index;
    EXPECT_EQ(kspl_stats_text_parse(&area, &index), -1);
}

TEST(StatsText, ParseKeepsNinetyEightFields)
{
    kspl_stats_text area;
    kspl_stats_text_init(&area);
    for (int i = 0; i < 99; i++) {
        // Gives 99 distinct keys from A0 to J8: 97 becomes 'A' + 9 and '0' + 7, that is "J7".
        char key[3] = {char('A' + i / 10), char('0' + i % 10), 0};
        ASSERT_EQ(kspl_stats_field_encode(&area, key, "%d", i), 0);
    }
    kspl_stats_text_index index;
    // One field more than the index holds gives 1 rather than -1: the first 98 remain usable, and
    // J8, the 99th, is dropped.
    EXPECT_EQ(kspl_stats_text_parse(&area, &index), 1);
    EXPECT_EQ(index.count, 98);
    const char *value = nullptr;
    ASSERT_EQ(kspl_stats_text_get(&index, "J7", &value), 0);
    EXPECT_STREQ(value, "97");
    EXPECT_EQ(kspl_stats_text_get(&index, "J8", &value), -1);
}

/* ---- cutting ---- */

TEST(StatsCut, DetailsAreCutWithAnEllipsis)
{
    // size includes the zero byte, so 399 characters fit into 400. One more and the text becomes
    // 395 characters plus the four of " ...". With size 5 only the ellipsis remains. In the UTF-8
    // rows a character starting at 394 with two bytes, or at 393 with three, would end at 396,
    // past the 395 kept.
    const struct {
        std::string in;
        size_t size;
        std::string out;
    } cases[] = {
        {std::string(400, 'd'), 400, std::string(395, 'd') + " ..."},
        {std::string(401, 'd'), 400, std::string(395, 'd') + " ..."},
        {std::string(399, 'd'), 400, std::string(399, 'd')},
        {"", 400, ""},
        {"abcde", 5, " ..."},
        {"abcd", 5, "abcd"},
        /* A cut never splits a UTF-8 character: one that the cut would split goes. */
        {std::string(394, 'd') + "\xc3\xa9" + std::string(9, 'x'), 400,
         std::string(394, 'd') + " ..."},
        {std::string(393, 'd') + "\xe4\xb8\xad" + std::string(9, 'x'), 400,
         std::string(393, 'd') + " ..."},
        {std::string(393, 'd') + "\xc3\xa9" + std::string(9, 'x'), 400,
         std::string(393, 'd') + "\xc3\xa9 ..."},
    };
    for (const auto &c : cases) {
        // The filler lets the test see a write behind the end: out[c.size] is the first byte that
        // is not the function's.
        std::vector<char> out(c.size + 8, '#');
        ASSERT_EQ(kspl_stats_fit_text(c.in.c_str(), c.size, out.data()), 0) << c.in.size();
        EXPECT_EQ(std::string(out.data()), c.out) << c.in.size();
        EXPECT_EQ(out[c.size], '#') << "written past the buffer";
    }
    char out[8];
    // The ellipsis and its zero byte need 5 bytes, so a size of 4 is refused even for a text that
    // would fit.
    EXPECT_EQ(kspl_stats_fit_text("abc", 4, out), -1);
    EXPECT_EQ(kspl_stats_fit_text(nullptr, 8, out), -1);
}

TEST(StatsCut, LongUrlsLoseTheirQueryOrMiddleSegments)
{
    const std::string q1180(1180, 'q');
    const std::string a600(600, 'a');
    const std::string b500(500, 'b');
    const std::string d500(500, 'd');
    const std::string e600(600, 'e');
    const std::string m181(181, 'm');
    const std::string n20(20, 'n');
    const std::string z1100(1100, 'z');
    const std::string long_path = "http://host/" + a600 + "/" + b500 + "/last.html";
    const std::string no_slash(1200, 'w');
    // Here max counts characters without the zero byte, unlike the size of the detail cutting: a
    // URL of 1000 stays whole at 1000. The longer ones lose the query first and then middle
    // segments, keeping the leading ones that fit and the last one. In the row cut to 200, the
    // result with its full ellipsis would be 9 + 181 + 5 + 7 = 202 characters, so it loses the
    // last two dots.
    const struct {
        std::string url;
        size_t max;
        std::string out;
    } cases[] = {
        /* Short enough: kept whole. */
        {"http://h/x?y", 1000, "http://h/x?y"},
        {std::string(1000, 'k'), 1000, std::string(1000, 'k')},
        /* The query goes. */
        {"http://h/p/file?" + q1180, 1000, "http://h/p/file?..."},
        /* Middle segments go. */
        {long_path, 1000, "http://host/" + a600 + "/.../last.html"},
        /* The query and middle segments go. */
        {"http://h/" + d500 + "/" + e600 + "/seg?" + std::string(100, 'q'), 1000,
         "http://h/" + d500 + "/.../seg?..."},
        /* No usable '/': the beginning is kept. */
        {no_slash, 1000, std::string(996, 'w') + "..."},
        {"http://h/" + z1100, 1000, ("http://h/" + z1100).substr(0, 996) + "..."},
        /* That beginning never ends in half a UTF-8 character. */
        {"http://h/" + std::string(986, 'z') + "\xe4\xb8\xad" + z1100, 1000,
         "http://h/" + std::string(986, 'z') + "..."},
        /* The ellipsis of the query makes it two characters too long: cut. */
        {"http://h/" + m181 + "/" + n20 + "/seg?" + std::string(50, 'q'), 200,
         ("http://h/" + m181 + "/.../seg?..").substr(0, 200)},
        /* Second URLs are shortened to 200. */
        {"http://h/" + std::string(300, 'c') + "/virus.exe", 200, "http://h/.../virus.exe"},
    };
    for (const auto &c : cases) {
        // The function may write max characters and a zero byte, so index max + 1 is the first one
        // it must not touch.
        std::vector<char> out(c.max + 9, '#');
        ASSERT_EQ(kspl_stats_shorten_url(c.url.c_str(), c.max, out.data()), 0) << c.url;
        std::string got(out.data());
        EXPECT_EQ(got, c.out) << c.url;
        EXPECT_LE(got.size(), c.max);
        EXPECT_EQ(out[c.max + 1], '#') << "written past the buffer";
    }
    char out[16];
    EXPECT_EQ(kspl_stats_shorten_url(nullptr, 10, out), -1);
    EXPECT_EQ(kspl_stats_shorten_url("http://h/", 4, out), -1);
}

TEST(StatsCut, LineEndsAreStrippedOrReplaced)
{
    // Stripping takes out one CR and one LF here, the last of each: "a\nb\n" keeps its first
    // newline, while "a\rb\nc" loses both characters. Replacing changes each of them and keeps the
    // length.
    const struct {
        const char *in;
        const char *stripped;
        const char *replaced;
    } cases[] = {
        {"abc\r\n", "abc", "abc__"},
        {"a\nb\n", "a\nb", "a_b_"},
        {"a\rb\nc", "abc", "a_b_c"},
        {"plain", "plain", "plain"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        std::string s(c.in);
        // Works in place and moves the zero byte, but the std::string keeps its old size, so the
        // comparison goes through c_str().
        kspl_stats_strip_crlf(&s[0]);
        EXPECT_STREQ(s.c_str(), c.stripped) << c.in;
        std::string r(c.in);
        kspl_stats_replace_crlf(&r[0], '_');
        EXPECT_STREQ(r.c_str(), c.replaced) << c.in;
    }
}

/* ---- client ---- */

TEST(StatsClient, EventsFailWhileTheClientIsNotSetUp)
{
    // The client is shared by the whole process, so this makes sure it is closed, whatever ran
    // before.
    kspl_stats_shutdown();
    EXPECT_EQ(kspl_stats_config_file("/x"), -1);
    EXPECT_EQ(kspl_stats_sessions(1), -1);
    EXPECT_EQ(kspl_stats_memory_cache(1), -1);
    EXPECT_EQ(kspl_stats_proxy_started(getpid()), -1);
    EXPECT_EQ(kspl_stats_socket(), -1);
    kspl_stats_record rec;
    memset(&rec, 0, sizeof rec);
    EXPECT_EQ(kspl_stats_send(&rec), -1);
    EXPECT_EQ(kspl_stats_send(nullptr), -1);
    EXPECT_EQ(kspl_stats_init(nullptr, 1), -1);
    // A failed setup must leave the client closed, which the request after it checks.
    EXPECT_EQ(kspl_stats_init("/nonexistent/dir", 1), -1);
    EXPECT_EQ(kspl_stats_request("x"), -1);
    kspl_stats_shutdown();
}

TEST_F(StatsTest, EveryEventReachesTheQueueAsABinaryRecord)
{
    REQUIRE_SYSV();
    start();
    ASSERT_GE(receiver_->queue_id(), 0);
    // No socket is open, which shows that the client has settled on the queue.
    EXPECT_EQ(kspl_stats_socket(), -1) << "the client found the queue";
    // With the clock standing still and one change per counter, each sum leaves at once as the
    // first of its kind, so every call gives one record.
    g_now = 1000;
    kspl_stats_set_clock(fake_clock);

    /* Group byte counts have no binary form: refused, nothing sent. */
    EXPECT_EQ(kspl_stats_bytes_received(0, 10, "default"), -1);
    EXPECT_EQ(kspl_stats_bytes_sent(0, 10, "default"), -1);

    // Integer rows have a null string and string rows an unused value of 0. The totals are passed
    // as a high and a low 32-bit half: (1, 5) is 4294967296 + 5 = 4294967301, and (2, 0) is
    // 8589934592.
    const struct {
        int event;
        const char *rtype;
        const char *form;
        long long value;
        const char *string;
        const char *string2;
    } cases[] = {
        {1, "S", "S", 0, "/etc/ormak/kspalisar.conf", nullptr},
        {2, "I", "I", 1, nullptr, nullptr},
        {3, "S", "I", 10, nullptr, nullptr},
        {4, "I", "I", 2097152, nullptr, nullptr},
        {5, "I", "Z", 4294967301LL, nullptr, nullptr},
        {6, "I", "Z", 8589934592LL, nullptr, nullptr},
        {7, "S", "S", 0, "http://user@example.com/a?b=c", nullptr},
        {8, "S", "2", 0, "http://example.com/eicar.com", "EICAR-Test-File"},
        {9, "S", "S", 0, "8.1.0.41", nullptr},
        {10, "S", "S", 0, "9.0.2.7", nullptr},
        {11, "S", "I", getpid(), nullptr, nullptr},
        {12, "S", "I", getpid(), nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // A value different from the success and error results, so a row without a matching case
        // fails the check below.
        int rc = -2;
        switch (c.event) {
        case 1: rc = kspl_stats_config_file(c.string); break;
        case 2: rc = kspl_stats_sessions(1); break;
        case 3: rc = kspl_stats_event3_count(10); break;
        case 4: rc = kspl_stats_memory_cache(2097152); break;
        case 5: rc = kspl_stats_bytes_received_total(1, 5); break;
        case 6: rc = kspl_stats_bytes_sent_total(2, 0); break;
        case 7: rc = kspl_stats_request(c.string); break;
        case 8:
            rc = kspl_stats_access_record(0, c.string, "eicar.com", c.string2, "detail", "blocked",
                                          "192.0.2.1", "", "8.1.0.41", "9.0.2.7", "default");
            break;
        case 9: rc = kspl_stats_engine_version(c.string); break;
        case 10: rc = kspl_stats_signature_version(c.string); break;
        case 11: rc = kspl_stats_proxy_started(getpid()); break;
        case 12: rc = kspl_stats_proxy_stopping(getpid()); break;
        }
        ASSERT_EQ(rc, 0) << c.event;
        Line r = record(c.event);
        EXPECT_EQ(r.str("transport"), "queue") << c.event;
        EXPECT_EQ(r.str("rtype"), c.rtype) << c.event;
        // Must stop the test on a mismatch, because the form decides which fields the record has.
        ASSERT_EQ(r.str("form"), c.form) << c.event;
        if (c.string == nullptr) {
            EXPECT_EQ(r.num("value"), c.value) << c.event;
        } else {
            EXPECT_EQ(r.str("string"), c.string) << c.event;
            EXPECT_EQ(r.num("length"), long(strlen(c.string))) << c.event;
            EXPECT_EQ(r.num("cut"), 0) << c.event;
        }
        if (c.string2 != nullptr) {
            EXPECT_EQ(r.str("string2"), c.string2);
            EXPECT_EQ(r.num("length2"), long(strlen(c.string2)));
            EXPECT_EQ(r.num("cut2"), 0);
        }
    }
    kspl_stats_shutdown();
    // The 12 also confirms that the two refused group calls sent nothing and that shutdown had no
    // sum left to send.
    EXPECT_EQ(receiver_->stop().num("records"), 12);
}

TEST_F(StatsTest, EveryEventReachesTheUdpPortAsText)
{
    start({"--udp-only", "--count", "14"});
    // A receiver started with --udp-only offers no queue, so an open socket shows that the client
    // fell back to UDP.
    EXPECT_GE(kspl_stats_socket(), 0) << "without a queue the client uses UDP";
    g_now = 1000;
    kspl_stats_set_clock(fake_clock);
    const std::string pid = std::to_string(getpid());

    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Fields are compared as an ordered list, so their sequence is part of the check. A null group
    // still gives a GR field, with an empty value, while the calls for totals give none.
    const struct {
        int event;
        const char *rtype;
        Fields fields;
    } cases[] = {
        {1, "S", {{"S0", "/etc/ormak/kspalisar.conf"}}},
        {2, "I", {{"I0", "1"}}},
        {3, "S", {{"I0", "12"}}},
        {4, "I", {{"I0", "-4096"}}},
        {5, "I", {{"Z0", "4294967301"}, {"GR", "default"}}},
        {6, "I", {{"Z0", "77"}, {"GR", ""}}},
        {5, "I", {{"Z0", "1048576"}}},
        {6, "I", {{"Z0", "8589934592"}}},
        {7, "S", {{"S0", "ftp://anonymous@ftp.example.com/pub/file.zip"}}},
        {8, "S",
         {{"QI", "Malware"}, {"AN", "EICAR-Test-File"}, {"BR", "0"}, {"AT", "found in body"},
          {"SO", "http://example.com/eicar.com"}, {"VF", "9.0.2.7"}, {"EN", "8.1.0.41"},
          {"AC", "blocked"}, {"UM", "192.0.2.1"}, {"UR", "eicar.com"}, {"GR", "default"},
          {"RC", ""}}},
        {9, "S", {{"S0", "8.1.0.41"}}},
        {10, "S", {{"S0", "9.0.2.7"}}},
        {11, "S", {{"I0", pid}}},
        {12, "S", {{"I0", pid}}},
    };
    // The call is picked by row, not by event, because events 5 and 6 occur twice, with and
    // without a group. Rows and cases must be kept in the same order.
    int step = 0;
    for (const auto &c : cases) {
        int rc = -2;
        switch (step++) {
        case 0: rc = kspl_stats_config_file("/etc/ormak/kspalisar.conf"); break;
        case 1: rc = kspl_stats_sessions(1); break;
        case 2: rc = kspl_stats_event3_count(12); break;
        case 3: rc = kspl_stats_memory_cache(-4096); break;
        case 4: rc = kspl_stats_bytes_received(1, 5, "default"); break;
        case 5: rc = kspl_stats_bytes_sent(0, 77, nullptr); break;
        case 6: rc = kspl_stats_bytes_received_total(0, 1048576); break;
        case 7: rc = kspl_stats_bytes_sent_total(2, 0); break;
        case 8: rc = kspl_stats_request("ftp://anonymous@ftp.example.com/pub/file.zip"); break;
        case 9:
            rc = kspl_stats_access_record(0, "http://example.com/eicar.com", "eicar.com",
                                          "EICAR-Test-File", "found in body", "blocked",
                                          "192.0.2.1", "Malware", "8.1.0.41", "9.0.2.7",
                                          "default");
            break;
        case 10: rc = kspl_stats_engine_version("8.1.0.41"); break;
        case 11: rc = kspl_stats_signature_version("9.0.2.7"); break;
        case 12: rc = kspl_stats_proxy_started(getpid()); break;
        case 13: rc = kspl_stats_proxy_stopping(getpid()); break;
        }
        ASSERT_EQ(rc, 0) << c.event;
        Line r = record(c.event);
        EXPECT_EQ(r.str("transport"), "udp");
        EXPECT_EQ(r.str("rtype"), c.rtype) << c.event;
        EXPECT_EQ(r.str("form"), "s") << c.event;
        EXPECT_EQ(r.num("overflow"), 0) << c.event;
        EXPECT_EQ(r.text_fields(), c.fields) << c.event;
    }
    /* The receiver stops by itself after its count. */
    EXPECT_EQ(receiver_->finish().num("records"), 14);
}

TEST_F(StatsTest, LongStringsAreCutAndFlaggedInBinaryRecords)
{
    REQUIRE_SYSV();
    start();
    // Of the 1500 characters a binary record keeps 999 and reports that length, not the original
    // one.
    const std::string path(1500, 'p');
    ASSERT_EQ(kspl_stats_config_file(path.c_str()), 0);
    Line r = record(KSPL_STATS_CONFIG_FILE);
    ASSERT_EQ(r.str("transport"), "queue");
    EXPECT_EQ(r.num("length"), 999);
    EXPECT_EQ(r.num("cut"), 1);
    EXPECT_EQ(r.str("string"), std::string(999, 'p'));
    /* A cut that would split a UTF-8 character keeps the whole characters before it. */
    const std::string wide = std::string(998, 'p') + "\xc3\xa9" + std::string(10, 'p');
    ASSERT_EQ(kspl_stats_config_file(wide.c_str()), 0);
    r = record(KSPL_STATS_CONFIG_FILE);
    // The 999th byte would be the first half of the two-byte character, so the cut falls back to
    // 998.
    EXPECT_EQ(r.num("length"), 998);
    EXPECT_EQ(r.num("cut"), 1);
    EXPECT_EQ(r.str("string"), std::string(998, 'p'));

    const std::string url = "http://example.com/" + std::string(1100, 'u') + "/file.exe";
    ASSERT_EQ(kspl_stats_access_record(10, url.c_str(), nullptr, "access denied by URL filters",
                                       "Gambling", "blocked", "192.0.2.9", "Gambling", "", "",
                                       "default"),
              0);
    r = record(KSPL_STATS_ACCESS_RECORD);
    // A binary record simply cuts the URL at its end, so the file name is lost; the text form
    // instead drops the middle and keeps the name.
    EXPECT_EQ(r.str("string"), url.substr(0, 999));
    EXPECT_EQ(r.num("cut"), 1);
    EXPECT_EQ(r.str("string2"), "access denied by URL filters");
    EXPECT_EQ(r.num("cut2"), 0);
}

TEST_F(StatsTest, TextOverUdpIsCutToFit)
{
    start({"--udp-only"});
    const std::string path(3500, 'p');
    ASSERT_EQ(kspl_stats_config_file(path.c_str()), 0);
    Line r = record(KSPL_STATS_CONFIG_FILE);
    EXPECT_EQ(r.num("overflow"), 1);
    EXPECT_EQ(r.num("used"), 2999);
    // 2999 bytes less the four of "\nS0=" leave 2995 for the value.
    EXPECT_EQ(r.str("f_S0"), std::string(2995, 'p'));

    ASSERT_EQ(kspl_stats_request("a\nb\xe4"), 0);
    r = record(KSPL_STATS_REQUEST);
    EXPECT_EQ(r.str("text"), "\nS0=a\\x0Ab\\xE4");
    EXPECT_EQ(r.str("f_S0"), "a\nb\xe4");

    /* An access record with long texts: the URLs keep their ends, the detail is cut,
     * missing texts are empty. */
    const std::string url = "http://example.com/" + std::string(1100, 'u') + "/file.exe";
    // The first URL has 1128 characters and the second 329, above their limits of 1000 and 200, so
    // each loses its long middle segment.
    const std::string url2 = "http://example.com/" + std::string(300, 'v') + "/inner.exe";
    const std::string detail(500, 't');
    ASSERT_EQ(kspl_stats_access_record(10, url.c_str(), url2.c_str(), "access denied by URL filters",
                                       detail.c_str(), "blocked", "192.0.2.9", nullptr, nullptr,
                                       nullptr, "default"),
              0);
    r = record(KSPL_STATS_ACCESS_RECORD);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"QI", ""},
        {"AN", "access denied by URL filters"},
        {"BR", "10"},
        {"AT", std::string(395, 't') + " ..."},
        {"SO", "http://example.com/.../file.exe"},
        {"VF", ""},
        {"EN", ""},
        {"AC", "blocked"},
        {"UM", "192.0.2.9"},
        {"UR", "http://example.com/.../inner.exe"},
        {"GR", "default"},
        {"RC", ""},
    };
    EXPECT_EQ(r.text_fields(), fields);
    // Each long text was shortened before it was encoded, so the record as a whole fits and is not
    // marked incomplete.
    EXPECT_EQ(r.num("overflow"), 0);
}

TEST_F(StatsTest, SessionChangesAreSummedWithinASecond)
{
    start();
    g_now = 1000;
    kspl_stats_set_clock(fake_clock);
    // Traced from the third step: two falls are held as -2, the rise in second 1001 makes that -1,
    // and it leaves because the second is new. The next rises leave by themselves as 1. The last
    // fall joins the one held before it and gives -2.
    const SumStep steps[] = {
        {1000, +1, true, 1},   /* rises reach the mark: at once */
        {1000, -1, true, -1},  /* the rise cleared the second: at once */
        {1000, -1, false, 0},  /* held */
        {1000, -1, false, 0},  /* held */
        {1001, +1, true, -1},  /* a later second sends the sum with its own change */
        {1001, +1, true, 1},
        {1001, +1, true, 1},
        {1001, -1, true, -1},
        {1001, -1, false, 0},
        {1002, -1, true, -2},
    };
    // Adapts the int parameter to the int64_t one of expect_sums(); a lambda without captures
    // converts to a plain function pointer.
    expect_sums(steps, [](int64_t delta) { return kspl_stats_sessions(int(delta)); },
                KSPL_STATS_SESSIONS);
}

TEST_F(StatsTest, MemoryCacheChangesLeaveAtTheMarkOrOncePerSecond)
{
    start();
    g_now = 500;
    kspl_stats_set_clock(fake_clock);
    // The mark is 1048576. In second 500 three changes of 100 are held, and the fourth, in second
    // 501, takes them along as 400. Then 1048000 is below the mark and waits, and 576 more reach
    // it exactly. The last -2048 is still held when the test ends and leaves in TearDown().
    const SumStep steps[] = {
        {500, 2097152, true, 2097152}, /* above the mark */
        {500, 100, true, 100},         /* the mark cleared the second */
        {500, 100, false, 0},
        {500, 100, false, 0},
        {500, 100, false, 0},
        {501, 100, true, 400},
        {501, 1048000, false, 0},
        {501, 576, true, 1048576},     /* reaches the mark exactly */
        {501, -2048, true, -2048},
        {501, -2048, false, 0},
    };
    expect_sums(steps, kspl_stats_memory_cache, KSPL_STATS_MEMORY_CACHE);
}

TEST_F(StatsTest, ShutdownSendsTheSumsStillHeldBack)
{
    start();
    g_now = 2000;
    kspl_stats_set_clock(fake_clock);
    /* The first change of each counter leaves at once, the next ones are held. */
    ASSERT_EQ(kspl_stats_sessions(-1), 0);
    EXPECT_EQ(record(KSPL_STATS_SESSIONS).value(), -1);
    ASSERT_EQ(kspl_stats_sessions(-1), 0);
    ASSERT_EQ(kspl_stats_sessions(-1), 0);
    ASSERT_EQ(kspl_stats_event3_count(3), 0);
    EXPECT_EQ(record(KSPL_STATS_EVENT3).value(), 3);
    ASSERT_EQ(kspl_stats_event3_count(4), 0);
    ASSERT_EQ(kspl_stats_memory_cache(100), 0);
    EXPECT_EQ(record(KSPL_STATS_MEMORY_CACHE).value(), 100);
    ASSERT_EQ(kspl_stats_memory_cache(50), 0);
    ASSERT_EQ(kspl_stats_bytes_sent_total(0, 10), 0);
    EXPECT_EQ(record(KSPL_STATS_BYTES_SENT).value(), 10);
    ASSERT_EQ(kspl_stats_bytes_sent_total(0, 20), 0);
    // Confirms that the five later changes are really held, so what arrives below can only come
    // from the shutdown.
    expect_nothing_pending();

    kspl_stats_shutdown();
    // Sums leave in the order of their event numbers. Event 5 had no change and must send no
    // record.
    const struct {
        int event;
        long long value;
    } flushed[] = {{2, -2}, {3, 4}, {4, 50}, {6, 20}};
    for (const auto &f : flushed)
        EXPECT_EQ(record(f.event).value(), f.value) << f.event;
    EXPECT_EQ(kspl_stats_sessions(1), -1) << "closed";
    // Four first changes, the marker request and four flushed sums.
    EXPECT_EQ(receiver_->stop().num("records"), 9);
}

TEST_F(StatsTest, SumsBeyondThirtyTwoBitsArriveWhole)
{
    start();
    g_now = 3000;
    kspl_stats_set_clock(fake_clock);
    // -5368709120, well below INT32_MIN. A part can carry at most -2147483648, so at least three
    // records are needed.
    const int64_t released = -5LL * 1024 * 1024 * 1024;
    ASSERT_EQ(kspl_stats_memory_cache(released), 0);
    kspl_stats_shutdown();
    /* The first part leaves at once, the rest at shutdown. */
    long long total = 0;
    int records = 0;
    // The bound ends the loop when the parts never add up to the expected sum.
    while (total != released && records < 10) {
        Line r = record(KSPL_STATS_MEMORY_CACHE);
        ASSERT_TRUE(r.ok);
        EXPECT_GE(r.value(), INT32_MIN);
        total += r.value();
        records++;
    }
    EXPECT_EQ(total, released);
    // The receiver's own count shows that nothing followed after the sum was complete.
    EXPECT_EQ(receiver_->stop().num("records"), records);
    EXPECT_EQ(records, 3);
}

TEST_F(StatsTest, ConcurrentChangesAreAllCounted)
{
    start();
    g_now = 4000;
    kspl_stats_set_clock(fake_clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; i++)
                kspl_stats_memory_cache(1);
        });
    // All threads must be done before the shutdown, or changes made after it would be refused and
    // missing from the sum.
    for (auto &t : threads)
        t.join();
    kspl_stats_shutdown();
    EXPECT_EQ(record(KSPL_STATS_MEMORY_CACHE).value(), 1);
    // Of the 8 × 1000 changes the first leaves at once. The other 7999 stay below the mark in a
    // second that never ends, so they come as one sum at shutdown; a lost update would make it
    // smaller.
    EXPECT_EQ(record(KSPL_STATS_MEMORY_CACHE).value(), 7999);
    EXPECT_EQ(receiver_->stop().num("records"), 2);
}

TEST_F(StatsTest, ARestartedReceiverGetsTheNextRecordOverItsNewQueue)
{
    REQUIRE_SYSV();
    start();
    ASSERT_GE(receiver_->queue_id(), 0);
    ASSERT_EQ(kspl_stats_config_file("/first"), 0);
    EXPECT_EQ(record(KSPL_STATS_CONFIG_FILE).str("transport"), "queue");
    // Removes the queue while the client, which is not set up again, still has it in use.
    EXPECT_EQ(receiver_->stop().num("records"), 1);

    Receiver again;
    // The same directory leads to the same channel, so the client can find the new queue without
    // being told.
    ASSERT_TRUE(again.start(dir_->path(), {}));
    ASSERT_GE(again.queue_id(), 0);
    ASSERT_EQ(kspl_stats_request("http://example.com/after"), 0);
    // Read directly, since record() reads from the fixture's first receiver, which has ended.
    Line r = again.next();
    EXPECT_EQ(r.str("transport"), "queue");
    EXPECT_EQ(r.num("event"), KSPL_STATS_REQUEST);
    EXPECT_EQ(r.str("string"), "http://example.com/after");
    EXPECT_EQ(again.stop().num("records"), 1);
}

TEST_F(StatsTest, TheReceiverHoldsItsLockWhileItRuns)
{
    start();
    const std::string program = dir_->path() + "/kspl_stats";
    // With a wait of 0 the call answers at once: 1 while the lock is held, 0 when it is free.
    EXPECT_EQ(genipc_wait_lock(program.c_str(), 0), 1);
    // Returns only after the receiver has exited, so the checks below do not race with its
    // clean-up.
    receiver_->stop();
    EXPECT_EQ(genipc_wait_lock(program.c_str(), 0), 0);
    /* Its queue is gone with it. */
    if (receiver_->queue_id() >= 0) {
        struct msqid_ds ds;
        // Asking for the state of a removed queue fails, so -1 shows that the receiver cleaned up.
        EXPECT_EQ(msgctl(receiver_->queue_id(), IPC_STAT, &ds), -1);
    }
}

} // namespace
