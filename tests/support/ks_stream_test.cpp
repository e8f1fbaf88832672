/* Tests of the unbuffered file-descriptor streams: line reads with pushback, modes,
 * seeking, formatted writes and interrupted or shortened system calls. */
#include "support/ks_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

namespace {

using test_files::read_file;
using test_files::TempDir;

/* Reads lines with ks_fgets of the given size until it returns NULL. */
std::vector<std::string> read_lines(ks_stream *s, int size)
{
    // Collects the pieces as ks_fgets cuts them, at most size - 1 bytes each because of the
    // closing null byte. A null result can mean the end, an error or a time-out, so callers check
    // ks_feof where the difference matters. Each piece is copied up to its first null byte, which
    // makes this fit for text only.
    std::vector<std::string> pieces;
    std::vector<char> buffer(static_cast<size_t>(size));
    while (ks_fgets(buffer.data(), size, s) != nullptr)
        pieces.emplace_back(buffer.data());
    return pieces;
}

TEST(KsStream, LineReadsFromFile)
{
    // A piece ends after a newline, when size - 1 bytes are stored, or at the end of the data.
    // With size 8, the 20 bytes of the second case come as 7, 7 and 6. With size 7, "abcdef" fills
    // the buffer and its newline follows as a piece of its own.
    const struct {
        const char *content;
        int size;
        std::vector<std::string> pieces;
    } cases[] = {
        {"abc\ndef\n", 10, {"abc\n", "def\n"}},
        {"abcdefghijklmnopqrs\n", 8, {"abcdefg", "hijklmn", "opqrs\n"}},
        {"abc\ndef", 10, {"abc\n", "def"}},
        {"", 10, {}},
        {"\n\n\n", 4, {"\n", "\n", "\n"}},
        {"abcdef\n", 7, {"abcdef", "\n"}},
        {"ab\ncd\nef\n", 3, {"ab", "\n", "cd", "\n", "ef", "\n"}},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("content \"") + c.content + "\" size " + std::to_string(c.size));
        std::string path = dir.write("lines", c.content);
        ks_stream *s = ks_fopen(path.c_str(), "r");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_lines(s, c.size), c.pieces);
        EXPECT_EQ(ks_feof(s), 1);
        // After the last line no pushback may be left, so the position equals the file's length.
        EXPECT_EQ(ks_ftell(s), static_cast<int64_t>(strlen(c.content)));
        EXPECT_EQ(ks_fclose(s), 0);
    }
}

/* A sequenced-packet socket hands out one written chunk per read, so lines arrive
 * split across reads exactly as listed. */
TEST(KsStream, LineReadsJoinChunksAndKeepPushbackAcrossReads)
{
    // In the third case size 5 allows four bytes per piece: "abc" and "d" join to "abcd", then
    // "efg" and "h" to "efgh". The last packet "i\nj" gives "i\n" and leaves "j" as pushback,
    // which comes out alone at the end.
    const struct {
        std::vector<std::string> chunks;
        int size;
        std::vector<std::string> pieces;
    } cases[] = {
        {{"ab", "c\nde", "f\n"}, 10, {"abc\n", "def\n"}},
        {{"a\nb\nc\n", "d"}, 10, {"a\n", "b\n", "c\n", "d"}},
        {{"abc", "d", "efg", "h", "i\nj"}, 5, {"abcd", "efgh", "i\n", "j"}},
        {{"x\n", "", "y\n"}, 10, {"x\n"}}, /* an empty packet reads as the end */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("first chunk \"" + c.chunks[0] + "\"");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        // All chunks are queued before the first read. The socket keeps packet boundaries, so the
        // splits do not depend on timing.
        for (const auto &chunk : c.chunks)
            ASSERT_EQ(write(sv[1], chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
        // Ends the data after the queued packets. Without it the last read would wait for more.
        shutdown(sv[1], SHUT_WR);
        ks_stream *s = ks_fdopen(sv[0], "r");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(read_lines(s, c.size), c.pieces);
        EXPECT_EQ(ks_feof(s), 1);
        // This also closes sv[0], which the stream took over, so only the other end is left to
        // close.
        ks_fclose(s);
        close(sv[1]);
    }
}

/* A receive waits for what comes, appends it after what a line read left behind, and
 * the line reads take it from there; the receive time-out and the end of the data leave
 * the pushback as it was. */
TEST(KsStream, ReceiveAppendsToThePushbackForTheNextReads)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // A receive on an empty socket gives up after 100000 microseconds, a tenth of a second,
    // instead of blocking the test.
    struct timeval slice = {0, 100000};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice), 0);
    ks_stream *s = ks_fdopen(sv[0], "r");
    ASSERT_NE(s, nullptr);

    errno = 0;
    EXPECT_EQ(ks_stream_receive(s), -1); /* nothing came within the time-out */
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_EQ(s->pushback, nullptr);

    ASSERT_EQ(write(sv[1], "one\ntw", 6), 6);
    // The result is the number of bytes added by this call, not the amount of pushback held.
    EXPECT_EQ(ks_stream_receive(s), 6);
    char line[16];
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "one\n");
    // Of the six bytes, "one\n" took four and two remain.
    EXPECT_EQ(s->pushback_len, 2u); /* "tw" waits for its line end */

    // The write comes from another thread so that the receive can already be waiting. It has to
    // arrive within the time-out.
    std::thread late([&] { EXPECT_EQ(write(sv[1], "o\nthree\n", 8), 8); });
    // The eight new bytes go behind the pending "tw", which makes "two\nthree\n" for the line
    // reads.
    EXPECT_EQ(ks_stream_receive(s), 8);
    late.join();
    // The other end is still open, so here read_lines stops at the receive time-out and not at the
    // end of the data. The stream can be used again afterwards.
    EXPECT_EQ(read_lines(s, sizeof line), (std::vector<std::string>{"two\n", "three\n"}));

    ASSERT_EQ(write(sv[1], "four", 4), 4);
    EXPECT_EQ(ks_stream_receive(s), 4);
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(ks_stream_receive(s), 0); /* the end changes nothing */
    EXPECT_EQ(s->pushback_len, 4u);
    // The last line has no newline. It is handed out once the line read itself meets the end.
    EXPECT_EQ(read_lines(s, sizeof line), (std::vector<std::string>{"four"}));
    EXPECT_EQ(ks_feof(s), 1);

    EXPECT_EQ(ks_stream_receive(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    ks_fclose(s);
    close(sv[1]);
}

/* The pushback's memory stays with the stream once the reads took all of it, and serves
 * the next replies, shorter or longer, and the bytes a line read fetches beyond its line;
 * each line reads as sent, with nothing of the ones before. */
TEST(KsStream, PushbackMemoryServesTheNextReplies)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ks_stream *s = ks_fdopen(sv[0], "r");
    ASSERT_NE(s, nullptr);
    // At 6001 bytes this is longer than the replies whose memory is expected to stay put, so the
    // pushback may have to grow for it.
    const std::string long_line = std::string(6000, 'x') + "\n";
    const struct {
        const char *name;
        std::string sent;
        std::vector<std::string> lines;
    } replies[] = {
        {"first", "200 one\n", {"200 one\n"}},
        {"two at once", "210 a\n220 b\n", {"210 a\n", "220 b\n"}},
        {"longer than the memory", long_line + "230 c\n", {long_line, "230 c\n"}},
        {"short again", "2\n", {"2\n"}},
    };
    std::vector<char> line(8192);
    // Address of the pushback memory after the previous reply, or null before the first.
    unsigned char *kept = nullptr;
    for (const auto &r : replies) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(write(sv[1], r.sent.data(), r.sent.size()),
                  static_cast<ssize_t>(r.sent.size()));
        // A stream socket may deliver a reply in parts, so receives are repeated until all of it
        // is in the pushback. Only then do the address check and the line reads make sense.
        for (size_t got = 0; got < r.sent.size();) {
            long n = ks_stream_receive(s);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        // A reply below 4096 bytes must fit the memory already there, so the address may not
        // change. The 6007-byte reply may move it. The address is taken anew after each reply, and
        // the short reply after the long one is compared with that newer address.
        if (kept != nullptr && r.sent.size() < 4096) {
            EXPECT_EQ(s->pushback, kept);
        }
        for (const auto &want : r.lines) {
            ASSERT_NE(ks_fgets(line.data(), static_cast<int>(line.size()), s), nullptr);
            EXPECT_EQ(std::string(line.data()), want);
        }
        // An empty pushback shows in its length, not in a null pointer: the memory stays
        // allocated.
        EXPECT_EQ(s->pushback_len, 0u);
        kept = s->pushback;
        EXPECT_NE(kept, nullptr);
    }

    /* A line read straight from the descriptor leaves what came beyond it in that memory. */
    ASSERT_EQ(write(sv[1], "p\nq\n", 4), 4);
    // The pushback is empty here, so the line read goes to the descriptor. It gets all four bytes,
    // returns "p\n" and stores "q\n".
    ASSERT_NE(ks_fgets(line.data(), static_cast<int>(line.size()), s), nullptr);
    EXPECT_STREQ(line.data(), "p\n");
    EXPECT_EQ(s->pushback, kept);
    EXPECT_EQ(s->pushback_len, 2u);
    ASSERT_NE(ks_fgets(line.data(), static_cast<int>(line.size()), s), nullptr);
    EXPECT_STREQ(line.data(), "q\n");
    ks_fclose(s);
    close(sv[1]);
}

TEST(KsStream, LargeThenSmallReadsLoseNoBytes)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("data", "abc\ndef\nghi\njklmnop");
    ks_stream *s = ks_fopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    char big[100];
    ASSERT_NE(ks_fgets(big, sizeof big, s), nullptr);
    EXPECT_STREQ(big, "abc\n");
    // The read took more than one line from the file, but the position counts only the bytes
    // handed out.
    EXPECT_EQ(ks_ftell(s), 4);
    char small[3];
    // A buffer of three takes two characters and the null byte, which leaves the stream in the
    // middle of a line.
    ASSERT_NE(ks_fgets(small, sizeof small, s), nullptr);
    EXPECT_STREQ(small, "de");
    EXPECT_EQ(ks_fgetc(s), 'f');
    EXPECT_EQ(ks_fgetc(s), '\n');
    EXPECT_EQ(ks_ftell(s), 8);
    // ks_fread adds no null byte. The zeroed array, longer than the data, makes the string
    // comparison valid.
    char rest[32] = {0};
    // The file has 19 bytes and 8 are used, so a request for 32 single-byte items returns 11. They
    // come partly or wholly from the pushback.
    EXPECT_EQ(ks_fread(rest, 1, sizeof rest, s), 11u);
    EXPECT_STREQ(rest, "ghi\njklmnop");
    EXPECT_EQ(ks_feof(s), 1);
    ks_fclose(s);
}

TEST(KsStream, ReadKeepsBytesOfAnIncompleteItem)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("data", "abcdefg");
    ks_stream *s = ks_fopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    // Room for eight bytes while the file has seven, so the fourth item cannot be completed.
    char items[4][2];
    /* Three whole items of two bytes and one byte left over at the end. */
    EXPECT_EQ(ks_fread(items, 2, 4, s), 3u);
    EXPECT_EQ(std::string(&items[0][0], 6), "abcdef");
    EXPECT_EQ(ks_feof(s), 0) << "the left-over byte is still pending";
    // Seven bytes were read and one was put back, so the position is 6, a whole number of items.
    EXPECT_EQ(ks_ftell(s), 6);
    EXPECT_EQ(ks_fgetc(s), 'g');
    // The read that came up short already met the end. It shows only now that the pending byte is
    // gone.
    EXPECT_EQ(ks_feof(s), 1);
    EXPECT_EQ(ks_fgetc(s), -1);
    ks_fclose(s);
}

TEST(KsStream, EndOfFileIsFalseWhilePushbackIsPending)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("grow", "a\n");
    ks_stream *s = ks_fopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_lines(s, 10), std::vector<std::string>{"a\n"});
    EXPECT_EQ(ks_feof(s), 1);
    /* Reading is tried again with the flag set: data appended later is found. */
    std::ofstream(path, std::ios::app) << "b\nc\n";
    char line[10];
    // The read fetches "b\nc\n" and hands out "b\n". The two bytes left over keep ks_feof at 0.
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "b\n");
    EXPECT_EQ(ks_feof(s), 0);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "c\n");
    EXPECT_EQ(ks_feof(s), 1);
    ks_fclose(s);
}

TEST(KsStream, SeekingClearsEndOfFileAndPushback)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("seek", "one\ntwo\nthree\n");
    ks_stream *s = ks_fopen(path.c_str(), "r");
    ASSERT_NE(s, nullptr);
    char line[32];

    /* A relative seek counts from the position handed out, not from the descriptor,
     * which stands ahead by the pushback. */
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    // A seek by zero moves nothing for the caller, but the descriptor may stand at 14, the end of
    // the file, while only 4 bytes were handed out. The target must be worked out from 4, and the
    // pushback dropped, or "two\n" would be lost or read twice.
    ASSERT_EQ(ks_fseek(s, 0, SEEK_CUR), 0);
    EXPECT_EQ(ks_ftell(s), 4);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "two\n");
    // From position 8, four bytes back is 4, the start of the line just read.
    ASSERT_EQ(ks_fseek(s, -4, SEEK_CUR), 0);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "two\n");

    EXPECT_EQ(read_lines(s, sizeof line), std::vector<std::string>{"three\n"});
    EXPECT_EQ(ks_feof(s), 1);
    ASSERT_EQ(ks_fseek(s, 0, SEEK_SET), 0);
    EXPECT_EQ(ks_feof(s), 0);
    EXPECT_EQ(ks_ftell(s), 0);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "one\n");

    /* A failed seek leaves the stream as it was, pushback included. */
    EXPECT_EQ(ks_fseek(s, -100, SEEK_SET), -1);
    EXPECT_EQ(ks_ftell(s), 4);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "two\n");

    // The file has 14 bytes, so this lands on 8, where "three\n" starts.
    ASSERT_EQ(ks_fseek(s, -6, SEEK_END), 0);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "three\n");
    ks_fclose(s);

    // A pipe has no position: both the seek and the position query have to report failure.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ks_stream *p = ks_fdopen(fds[0], "r");
    EXPECT_EQ(ks_fseek(p, 0, SEEK_SET), -1);
    EXPECT_LT(ks_ftell(p), 0);
    ks_fclose(p);
    close(fds[1]);
}

TEST(KsStream, GetcReturnsBytesAsUnsigned)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 0xFF must come back as 255. Passed through a signed char it would be -1 and look like the
    // end of the data. The null byte must not end the reading either.
    const unsigned char bytes[] = {0xFF, 0x00, 0x80, 'a'};
    ASSERT_EQ(write(fds[1], bytes, sizeof bytes), 4);
    close(fds[1]);
    ks_stream *s = ks_fdopen(fds[0], "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ks_fgetc(s), 255);
    EXPECT_EQ(ks_fgetc(s), 0);
    EXPECT_EQ(ks_fgetc(s), 128);
    EXPECT_EQ(ks_fgetc(s), 'a');
    EXPECT_EQ(ks_fgetc(s), -1);
    EXPECT_EQ(ks_feof(s), 1);
    ks_fclose(s);
}

/* Tries one read and one write on a stream opened with the mode over a file holding
 * "hello", and reports what was read (-1 failure, 0 nothing) and the file afterwards. */
TEST(KsStream, OpenModes)
{
    // With "r+" the read moves to offset 1, so the X replaces the 'e', while the append modes
    // write at the end wherever the read stood. A plus counts only directly after the first
    // letter: "rb+" stays read-only and "ab+" write-only, but "r+b" does both. An unknown letter
    // or an empty mode acts like "r".
    const struct {
        const char *mode;
        int read_byte;
        bool write_ok;
        const char *after;
    } cases[] = {
        {"r", 'h', false, "hello"},  {"r+", 'h', true, "hXllo"}, {"w", -1, true, "X"},
        {"w+", 0, true, "X"},        {"a", -1, true, "helloX"},  {"a+", 'h', true, "helloX"},
        {"rb", 'h', false, "hello"}, {"rb+", 'h', false, "hello"}, {"ab+", -1, true, "helloX"},
        {"r+b", 'h', true, "hXllo"}, {"x", 'h', false, "hello"},  {"x+", 'h', true, "hXllo"},
        {"", 'h', false, "hello"},
    };
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        std::string path = dir.write("mode", "hello");
        ks_stream *s = ks_fopen(path.c_str(), c.mode);
        ASSERT_NE(s, nullptr);
        char byte = 0;
        // ks_fread returns 0 both for a failure and for an empty file. A cleared errno tells them
        // apart: "w" cannot read and gives -1, "w+" has just emptied the file and gives 0.
        errno = 0;
        size_t n = ks_fread(&byte, 1, 1, s);
        int got = n == 1 ? static_cast<unsigned char>(byte) : (errno != 0 ? -1 : 0);
        EXPECT_EQ(got, c.read_byte);
        EXPECT_EQ(ks_fputc('X', s) == 'X', c.write_ok);
        EXPECT_EQ(ks_fclose(s), 0);
        EXPECT_EQ(read_file(path), c.after);
    }
}

TEST(KsStream, OpenCreatesWithUmaskAndTruncates)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The expected mode 0640 is 0666 without the bits of 027. The mask belongs to the whole
    // process and is put back after the loop.
    mode_t old = umask(027);
    const struct {
        const char *mode;
        bool creates;
    } cases[] = {{"w", true}, {"a", true}, {"w+", true}, {"a+", true}, {"r", false}, {"r+", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = dir.file(std::string("new-") + c.mode);
        errno = 0;
        ks_stream *s = ks_fopen(path.c_str(), c.mode);
        if (!c.creates) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_NE(s, nullptr);
        struct stat st;
        ASSERT_EQ(fstat(ks_fileno(s), &st), 0);
        // Only the permission bits are compared, since st_mode also holds the file type.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ks_fclose(s);
    }
    umask(old);

    std::string path = dir.write("trunc", "old content");
    ks_stream *s = ks_fopen(path.c_str(), "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ks_fputs("new", s), 3);
    ks_fclose(s);
    EXPECT_EQ(read_file(path), "new");

    /* Extra open flags: a symbolic link is refused, an existing file with O_EXCL too. */
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(ks_fopen_flags(link.c_str(), "a", O_NOFOLLOW, 0600), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ks_fopen_flags(path.c_str(), "w", O_EXCL, 0600), nullptr);
    // O_EXCL makes the open fail before the truncation that "w" asks for, so the old content
    // survives.
    EXPECT_EQ(read_file(path), "new");
    std::string fresh = dir.file("fresh");
    s = ks_fopen_flags(fresh.c_str(), "w", O_EXCL | O_CLOEXEC, 0600);
    ASSERT_NE(s, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(ks_fileno(s), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fcntl(ks_fileno(s), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ks_fclose(s);
}

TEST(KsStream, FormattedWritesAreLimitedAndWhole)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const struct {
        // 16383 bytes is the longest formatted output. One byte more fails and writes nothing at
        // all instead of a shortened text, as the file size shows. An empty result also counts as
        // a failure.
        size_t len;
        int rc;
    } cases[] = {{16383, 16383}, {16384, -1}, {100000, -1}, {1, 1}, {0, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string path = dir.file("printf");
        ks_stream *s = ks_fopen(path.c_str(), "w");
        ASSERT_NE(s, nullptr);
        std::string text(c.len, 'x');
        EXPECT_EQ(ks_fprintf(s, "%s", text.c_str()), c.rc);
        ks_fclose(s);
        EXPECT_EQ(read_file(path).size(), c.rc > 0 ? c.len : 0u);
    }
    std::string path = dir.file("mixed");
    ks_stream *s = ks_fopen(path.c_str(), "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ks_fprintf(s, "%d-%s-%c|", 42, "ab", 'z'), 8);
    // Empty output is an error for ks_fprintf but not for ks_fputs, which returns the number of
    // bytes written, here 0.
    EXPECT_EQ(ks_fprintf(s, "%s", ""), -1);
    EXPECT_EQ(ks_fputs("", s), 0);
    // Only the low byte is written, and it is returned as an unsigned value: 0x1FF becomes 0xFF.
    EXPECT_EQ(ks_fputc(0x1FF, s), 0xFF);
    // The result counts items, not bytes: six bytes in items of two make 3.
    EXPECT_EQ(ks_fwrite("abcdef", 2, 3, s), 3u);
    EXPECT_EQ(ks_fflush(s), 0);
    ks_fclose(s);
    // The literal is split because the letters a to f are hexadecimal digits and would otherwise
    // be read as part of the \xff escape.
    EXPECT_EQ(read_file(path), "42-ab-z|\xff" "abcdef");
}

TEST(KsStream, NullAndClosedStreamsFailSoftly)
{
    char buffer[8];
    EXPECT_EQ(ks_fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(ks_fopen("/", nullptr), nullptr);
    EXPECT_EQ(ks_fdopen(-1, "r"), nullptr);
    EXPECT_EQ(ks_fdopen(0, nullptr), nullptr);
    EXPECT_EQ(ks_fread(buffer, 1, 1, nullptr), 0u);
    EXPECT_EQ(ks_fwrite("x", 1, 1, nullptr), 0u);
    EXPECT_EQ(ks_fgets(buffer, sizeof buffer, nullptr), nullptr);
    EXPECT_EQ(ks_fgetc(nullptr), -1);
    EXPECT_EQ(ks_fputc('x', nullptr), -1);
    EXPECT_EQ(ks_fputs("x", nullptr), -1);
    EXPECT_EQ(ks_fprintf(nullptr, "x"), -1);
    EXPECT_EQ(ks_ftell(nullptr), -1);
    EXPECT_EQ(ks_fseek(nullptr, 0, SEEK_SET), -1);
    // Unlike its neighbours, ks_feof does not answer a null stream with an error value, so a loop
    // waiting only for the end would not stop on one.
    EXPECT_EQ(ks_feof(nullptr), 0);
    EXPECT_EQ(ks_fflush(nullptr), -1);
    EXPECT_EQ(ks_fclose(nullptr), -1);
    errno = 0;
    EXPECT_EQ(ks_fileno(nullptr), -1);
    EXPECT_EQ(errno, EBADF);

    /* Closing a predefined stream keeps its record; checked in a child so the test
     * program keeps its own standard output. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Test macros in the child would report to the child's copy of the test program, so
        // failures are counted and handed over as the exit status.
        int fails = 0;
        fails += ks_fclose(ks_stdout) != 0;
        fails += ks_stdout->fd != -1;
        fails += ks_fileno(ks_stdout) != -1;
        fails += ks_fputs("x", ks_stdout) != -1;
        // The record outlives the first close with its descriptor set to -1, so a second close can
        // be recognised and refused.
        fails += ks_fclose(ks_stdout) != -1;
        fails += ks_fileno(ks_stderr) != 2;
        // _exit ends the child without running the test program's exit handlers a second time.
        _exit(fails);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KsStream, ReopenMovesTheStreamToAnotherFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string first = dir.write("first", "1\n2\n");
    std::string second = dir.write("second", "3\n");
    ks_stream *s = ks_fopen(first.c_str(), "r");
    ASSERT_NE(s, nullptr);
    char line[8];
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr);
    // The second line is still pending when the reopen fails, so reading "2\n" next shows that the
    // descriptor and the pushback both survived.
    EXPECT_EQ(ks_freopen(dir.file("missing").c_str(), "r", s), nullptr);
    ASSERT_NE(ks_fgets(line, sizeof line, s), nullptr) << "a failed reopen keeps the stream";
    EXPECT_STREQ(line, "2\n");
    // The caller's pointer stays valid, since the same record is filled with the new file.
    EXPECT_EQ(ks_freopen(second.c_str(), "r", s), s);
    EXPECT_EQ(read_lines(s, sizeof line), std::vector<std::string>{"3\n"});
    ks_fclose(s);
}

/* ---- interrupted and shortened system calls ---- */

std::atomic<int> signals_seen{0};

// Without a handler SIGUSR1 would end the test program. The count is what tells interrupt_once
// that the signal was really handled.
void count_signal(int)
{
    signals_seen++;
}

/* Installs a handler without SA_RESTART, so blocked reads and writes return early. */
void install_interrupting_handler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
}

/* Waits until thread tid sits in system call nr (as /proc reports it); false when it
 * never gets there. */
bool wait_in_syscall(pid_t tid, long nr)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    // The number of tries is limited, so a thread that never blocks makes the test fail instead of
    // hang.
    for (int i = 0; i < 200000; i++) {
        // The file is opened anew on every try to get the current state instead of an earlier
        // snapshot.
        std::ifstream in(path);
        long got = -1;
        // For a thread that is not blocked the file holds the word "running", and the extraction
        // fails. That result has to be tested too, because a failed extraction stores 0, which is
        // the number of read on x86-64.
        if (in >> got && got == nr)
            return true;
        std::this_thread::yield();
    }
    return false;
}

/* Interrupts the thread tid once while it is blocked in system call nr. */
bool interrupt_once(pthread_t thread, pid_t tid, long nr)
{
    if (!wait_in_syscall(tid, nr))
        return false;
    // The count is taken before the signal is sent, otherwise a quick handler could go unnoticed.
    int before = signals_seen.load();
    // Directed at the one thread. A signal sent to the process could be handled by another thread
    // and leave the blocked call alone.
    pthread_kill(thread, SIGUSR1);
    for (int i = 0; i < 200000 && signals_seen.load() == before; i++)
        std::this_thread::yield();
    return signals_seen.load() > before;
}

TEST(KsStream, InterruptedReadsAreRetried)
{
    install_interrupting_handler();
    for (int line_read = 0; line_read < 2; line_read++) {
        SCOPED_TRACE(line_read ? "ks_fgets" : "ks_fread");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ks_stream *s = ks_fdopen(fds[0], "r");
        // Zero until the thread has stored its kernel id. The /proc path needs this id, while
        // pthread_kill needs the pthread handle.
        std::atomic<pid_t> tid{0};
        std::string got;
        pthread_t self_thread;
        std::thread reader([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            char buffer[16] = {0};
            if (line_read) {
                if (ks_fgets(buffer, sizeof buffer, s) != nullptr)
                    got = buffer;
            } else {
                // Six single-byte items cannot be met by the first three bytes, so the read blocks
                // again with part of the data in hand.
                size_t n = ks_fread(buffer, 1, 6, s);
                got.assign(buffer, n);
            }
        });
        self_thread = reader.native_handle();
        while (tid.load() == 0)
            std::this_thread::yield();
        // The first signal arrives before any data, so the system call fails with EINTR. The
        // stream must try again and not report an error or the end.
        EXPECT_TRUE(interrupt_once(self_thread, tid, SYS_read));
        ASSERT_EQ(write(fds[1], "abc", 3), 3);
        if (!line_read) {
            // The second signal comes when "abc" is already stored. Those bytes must be kept and
            // the reading continued behind them.
            EXPECT_TRUE(interrupt_once(self_thread, tid, SYS_read));
        }
        ASSERT_EQ(write(fds[1], "de\nf", 4), 4);
        reader.join();
        // Both ways give the same six bytes: ks_fgets stops at the newline and ks_fread at its
        // count. The 'f' behind them is not part of the result.
        EXPECT_EQ(got, "abcde\n");
        close(fds[1]);
        ks_fclose(s);
    }
}

TEST(KsStream, InterruptedAndShortWritesAreContinued)
{
    install_interrupting_handler();
    for (int formatted = 0; formatted < 2; formatted++) {
        SCOPED_TRACE(formatted ? "ks_fprintf" : "ks_fwrite");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        /* A small pipe makes the write block part-way, so the signal shortens it. */
        ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        ks_stream *s = ks_fdopen(fds[1], "w");
        // Both texts are larger than the pipe, so one write cannot finish. 16000 also stays below
        // the 16383 bytes that ks_fprintf accepts.
        std::string text(formatted ? 16000 : 200000, 'q');
        // Letters placed every 97 bytes break up the uniform text, for example a 't' at 97, since
        // 97 % 26 is 19. Lost, repeated or shifted parts then show in the comparison.
        for (size_t i = 0; i < text.size(); i += 97)
            text[i] = static_cast<char>('a' + i % 26);
        std::atomic<pid_t> tid{0};
        long result = 0;
        std::thread writer([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (formatted)
                result = ks_fprintf(s, "%s", text.c_str());
            else
                result = static_cast<long>(ks_fwrite(text.data(), text.size(), 1, s));
            ks_fclose(s); /* the reader below sees the end */
        });
        while (tid.load() == 0)
            std::this_thread::yield();
        // Nothing has been read yet, so the writer is stuck on a full pipe with part of its data
        // delivered. Reading before this point could let it finish without being interrupted.
        EXPECT_TRUE(interrupt_once(writer.native_handle(), tid, SYS_write));
        std::string received;
        char buffer[4096];
        for (;;) {
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
        // The join has to follow the draining. Before it, the writer would still wait for room in
        // the pipe and neither thread could go on.
        writer.join();
        // ks_fprintf returns the byte count, while ks_fwrite was given the whole text as a single
        // item and returns 1.
        EXPECT_EQ(result, formatted ? 16000 : 1);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts. The received
        // size is shown instead.
        EXPECT_TRUE(received == text) << "received " << received.size() << " bytes";
        close(fds[0]);
    }
}

} // namespace
