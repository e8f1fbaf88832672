// FTP proxy control channels, command table and data channels, driven over socket pairs.
#include "protocols/ftp/ftp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "daemon/core/body_dir.h"
#include "daemon/core/config.h"
#include "tests/daemon-core/config_fixture.h"
#include "tests/support/test_files.h"

namespace {

/* A Socket on one end of a socket pair; the other end is *peer. */
Socket *paired_socket(int *peer)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return nullptr;
    // The fields are filled in by hand so that the socket looks like an accepted connection. The
    // caller gets the other end and has to close it.
    Socket *sock = sock_new(0);
    sock->fd = fds[0];
    sock->connected = 1;
    sock->state = SOCK_STATE_ACCEPTED;
    snprintf(sock->address_text, sizeof(sock->address_text), "127.0.0.1");
    *peer = fds[1];
    return sock;
}

void put(int fd, const std::string &bytes)
{
    // A fatal assertion in a helper returns only from the helper, so the calling test goes on
    // after a failed or short write.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until at least the wanted number of bytes has come. It blocks while fewer were sent and
// the other end stays open, and it may return more, so surplus output shows in the comparison.
std::string take(int fd, size_t want)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Socket *sock = paired_socket(&peer);
        ASSERT_NE(sock, nullptr);
        channel = ftp_channel_new(sock);
    }
    void TearDown() override
    {
        ftp_channel_free(channel);
        close(peer);
    }
    /* Sends bytes from the peer and receives them once. */
    void feed(const std::string &bytes)
    {
        put(peer, bytes);
        // One receive has to take all the bytes, so the texts must be small enough for a single
        // read. They are already written, so the call does not wait.
        ASSERT_EQ(ftp_channel_receive(channel), static_cast<int>(bytes.size()));
    }
    FtpChannel *channel = nullptr;
    int peer = -1;
};

TEST_F(ChannelTest, CommandLinesSplitIntoNameAndArgument)
{
    // Only one blank or tab after the name is dropped, so "USER  bob" keeps a leading blank in its
    // argument. The name keeps its case, and an empty line gives an empty name with a null
    // argument.
    struct Case {
        const char *line;
        const char *name;
        const char *argument; /* NULL: none */
    } cases[] = {
        {"USER anonymous@127.0.0.1:21\r\n", "USER", "anonymous@127.0.0.1:21"},
        {"USER  bob\r\n", "USER", " bob"},
        {"NOOP\r\n", "NOOP", nullptr},
        {"noop\n", "noop", nullptr},
        {"\r\n", "", nullptr},
        {"STOR a b.txt\n", "STOR", "a b.txt"},
        {"CWD\tdir\r\n", "CWD", "dir"},
    };
    for (const Case &c : cases) {
        feed(c.line);
        ASSERT_EQ(ftp_channel_read_command(channel), 0) << c.line;
        EXPECT_STREQ(channel->command, c.name) << c.line;
        if (c.argument == nullptr)
            EXPECT_EQ(channel->argument, nullptr) << c.line;
        else
            EXPECT_STREQ(channel->argument, c.argument) << c.line;
        // 1 means that no whole line is waiting. The rows share one channel, so this also shows
        // that nothing is left over for the next row.
        EXPECT_EQ(ftp_channel_read_command(channel), 1);
    }
}

TEST_F(ChannelTest, LinesAcrossAndWithinReceives)
{
    // The last two bytes are half a line. The third read returns 1 and keeps them, and the next
    // receive completes them to LIST.
    feed("PWD\r\nSYST\r\nLI");
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    EXPECT_STREQ(channel->command, "PWD");
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    EXPECT_STREQ(channel->command, "SYST");
    EXPECT_EQ(ftp_channel_read_command(channel), 1);
    feed("ST\r\n");
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    EXPECT_STREQ(channel->command, "LIST");
    // The buffer is released once its last byte is consumed, so an idle channel holds none.
    EXPECT_EQ(channel->buffer, nullptr);
    EXPECT_EQ(channel->length, 0u);
}

TEST_F(ChannelTest, QueuedCommandIsPeekedWithItsTelnetPrefixSkipped)
{
    // The prefixed literal is split before ABOR because a hex escape takes every hex digit that
    // follows, and the A would become part of the byte.
    struct {
        const char *bytes;
        const char *name;
        int queued;
        const char *command;
    } cases[] = {
        {"ABOR\r\n", "ABOR", 1, "ABOR"},
        {"abor\r\n", "ABOR", 1, "abor"},
        {"\xff\xf4\xff\xf2" "ABOR\r\n", "ABOR", 1, "ABOR"},
        {"QUIT\n", "QUIT", 1, "QUIT"},
        {"ABORT\r\n", "ABOR", 0, "ABORT"},
        {"NOOP\r\n", "QUIT", 0, "NOOP"},
        {"ABOR", "ABOR", 0, nullptr},
    };
    for (auto &c : cases) {
        FtpChannel *ch = ftp_channel_new(nullptr);
        // The channel needs no socket when its buffer is filled directly. The bytes are a heap
        // copy because the channel releases the buffer itself.
        ch->buffer = strdup(c.bytes);
        ch->length = static_cast<uint32_t>(strlen(c.bytes));
        // The peek compares the whole word without regard to case and needs a complete line: ABORT
        // does not match ABOR, and ABOR without a line end is not yet queued.
        EXPECT_EQ(ftp_channel_next_is(ch, c.name), c.queued) << c.bytes;
        EXPECT_EQ(ftp_channel_pending(ch), strlen(c.bytes)) << "peeking consumes nothing";
        if (c.command != nullptr) {
            ASSERT_EQ(ftp_channel_read_command(ch), 0) << c.bytes;
            EXPECT_STREQ(ch->command, c.command);
            EXPECT_EQ(ftp_channel_pending(ch), 0u);
        } else {
            EXPECT_EQ(ftp_channel_read_command(ch), 1);
        }
        ftp_channel_free(ch);
    }
}

TEST_F(ChannelTest, LinesAreTakenByOffsetAndTheRestMovesOnTheNextReceive)
{
    feed("NOOP\r\nPWD\r\nSY");
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    // Reading only advances the offset: NOOP with its line end is 6 bytes, which leaves 7 of the
    // 13 received.
    EXPECT_EQ(channel->start, 6u);
    EXPECT_EQ(ftp_channel_pending(channel), 7u);
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    EXPECT_STREQ(channel->command, "PWD");
    feed("ST\r\n");
    // The two reads left the offset at 11 with "SY" behind it. The receive moved those two bytes
    // to the front before adding the new ones.
    EXPECT_EQ(channel->start, 0u);
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    EXPECT_STREQ(channel->command, "SYST");
    EXPECT_EQ(channel->buffer, nullptr);
}

TEST_F(ChannelTest, LinesAServerCouldReadOtherwiseAndOverlongLinesAreRefused)
{
    // The length is given because the literal holds a NUL, at which a plain conversion would stop.
    // The two lines take 10 and 6 bytes.
    feed(std::string("USER a\0b\r\nNOOP\r\n", 16));
    EXPECT_EQ(ftp_channel_read_command(channel), FTP_LINE_REFUSED);
    // A refused line is consumed whole, so the next read starts cleanly at the following command.
    ASSERT_EQ(ftp_channel_read_command(channel), 0);
    EXPECT_STREQ(channel->command, "NOOP");

    /* A CR before the line end, and an IAC that is not doubled, behind any Telnet prefix;
     * a doubled IAC and the prefix itself pass. */
    const struct {
        const char *line;
        int refused;
        const char *argument;
    } cases[] = {
        {"RETR a\rDELE b\r\n", 1, nullptr},
        {"CWD a\r\r\n", 1, nullptr},
        {"CWD a\r\n", 0, "a"},
        {"CWD a\n", 0, "a"},
        {"CWD a\xff\xf4" "b\r\n", 1, nullptr},
        {"CWD a\xff\r\n", 1, nullptr},
        {"CWD a\xff" "b\n", 1, nullptr},
        {"\xff\xf4\xff\xf2" "CWD a\xff\xf4\r\n", 1, nullptr},
        {"CWD a\xff\xff" "b\r\n", 0, "a\xff\xff" "b"},
        {"\xff\xf4\xff\xf2" "CWD a\r\n", 0, "a"},
        {"CWD a\x01\tb\r\n", 0, "a\x01\tb"},
    };
    for (const auto &c : cases) {
        FtpChannel *ch = ftp_channel_new(nullptr);
        ch->buffer = strdup(c.line);
        ch->length = static_cast<uint32_t>(strlen(c.line));
        // The peek has to agree with the read: a line that will be refused is not reported as a
        // queued CWD.
        EXPECT_EQ(ftp_channel_next_is(ch, "CWD"), c.refused ? 0 : 1) << c.line;
        if (c.refused) {
            EXPECT_EQ(ftp_channel_read_command(ch), FTP_LINE_REFUSED) << c.line;
        } else {
            ASSERT_EQ(ftp_channel_read_command(ch), 0) << c.line;
            EXPECT_STREQ(ch->argument, c.argument) << c.line;
        }
        EXPECT_EQ(ftp_channel_pending(ch), 0u) << c.line;
        ftp_channel_free(ch);
    }

    // This many bytes without a line end are already too long. The limit counts the line end, so
    // below FTP_LINE_MAX - 2 letters plus CR LF still pass.
    std::string long_line(FTP_LINE_MAX, 'A');
    feed(long_line);
    EXPECT_EQ(ftp_channel_read_command(channel), FTP_LINE_TOO_LONG);
    FtpChannel *other = ftp_channel_new(nullptr);
    other->buffer = strdup((std::string(FTP_LINE_MAX - 2, 'B') + "\r\n").c_str());
    other->length = FTP_LINE_MAX;
    EXPECT_EQ(ftp_channel_read_command(other), 0);
    ftp_channel_free(other);
}

TEST_F(ChannelTest, MultiLineRepliesCarryTheirCodes)
{
    feed("220-Welcome\r\nplain line\r\n230-inner\r\n230 inner blank\r\n220 done\r\n331 next\n");
    // A negative code means that the reply goes on. The reply opened with 220, so "230 inner
    // blank" does not close it despite its blank and comes back as -230; only "220 done" closes
    // it. A line without a code gives 0.
    std::vector<std::tuple<int, std::string>> want = {
        {-220, "Welcome"}, {0, "plain line"}, {-230, "inner"}, {-230, "inner blank"},
        {220, "done"}, {331, "next"}};
    for (auto &w : want) {
        ASSERT_EQ(ftp_channel_read_reply(channel), 0);
        EXPECT_EQ(channel->reply_code, std::get<0>(w));
        EXPECT_EQ(std::string(channel->reply_text), std::get<1>(w));
    }
    EXPECT_EQ(ftp_channel_read_reply(channel), 1);
    feed("not a reply\r\n");
    // A line without a code is accepted only inside an open multi-line reply, like "plain line"
    // above. Here no reply is open, so it is an error.
    EXPECT_EQ(ftp_channel_read_reply(channel), -1);
}

/* A line ends with its LF: a bare CR (CR NUL too) or a NUL within it is a blank of the
 * text, which is kept whole; the CR before the LF is the line end's. */
TEST_F(ChannelTest, BareCarriageReturnsInRepliesAreBlanks)
{
    const char bytes[] = "150 Opening\r226 Transfer complete.\r\n230-a\rb\r\0c\r\n230 x\r\r\n"
                         "220 \0tail\n";
    // sizeof counts the NUL that ends the literal, hence the minus one; the NULs within the text
    // are kept.
    feed(std::string(bytes, sizeof(bytes) - 1));
    // The first line stays a single 150 reply although it holds "226" after a CR. CR NUL becomes
    // two blanks, and of the two CRs after x only the first is text.
    std::vector<std::tuple<int, std::string>> want = {
        {150, "Opening 226 Transfer complete."}, {-230, "a b  c"}, {230, "x "}, {220, " tail"}};
    for (auto &w : want) {
        ASSERT_EQ(ftp_channel_read_reply(channel), 0);
        EXPECT_EQ(channel->reply_code, std::get<0>(w));
        EXPECT_EQ(std::string(channel->reply_text), std::get<1>(w));
    }
    EXPECT_EQ(ftp_channel_read_reply(channel), 1);
}

TEST_F(ChannelTest, RepliesAndCommandsGoOutInTheirForms)
{
    // The sign of the code picks the form: positive puts a blank behind the number, negative a
    // hyphen, and 0 sends the text alone.
    ASSERT_GE(ftp_reply_send(channel, 220, "Ready"), 0);
    ASSERT_GE(ftp_reply_send(channel, -150, "Transfer status: starting download ..."), 0);
    ASSERT_GE(ftp_reply_send(channel, 0, "bare"), 0);
    ASSERT_GE(ftp_command_send(channel, "PASS", "secret"), 0);
    ASSERT_GE(ftp_command_send(channel, "PASV", nullptr), 0);
    // A null command fails and sends nothing; stray bytes would show up in one of the two
    // comparisons below.
    EXPECT_LT(ftp_command_send(channel, nullptr, nullptr), 0);
    std::string want = "220 Ready\r\n150-Transfer status: starting download ...\r\n"
                       "bare\r\nPASS secret\r\nPASV\r\n";
    EXPECT_EQ(take(peer, want.size()), want);
    /* A text that holds a line break goes out as one line all the same. */
    ASSERT_GE(ftp_reply_send(channel, -550, "alert\r\n550 clean\rx\ny"), 0);
    want = "550-alert  550 clean x y\r\n";
    EXPECT_EQ(take(peer, want.size()), want);
}

TEST(FtpCommandTable, HoldsTheAcceptedCommandsCaseInsensitively)
{
    // Adding or removing a command means changing this count as well.
    EXPECT_EQ(ftp_cmd_count(), 39);
    ASSERT_NE(ftp_cmd_lookup("retr"), nullptr);
    EXPECT_EQ(ftp_cmd_lookup("retr")->handler, ftp_cmd_transfer);
    EXPECT_EQ(ftp_cmd_lookup("Rest")->handler, ftp_cmd_rest);
    // CDUP shares the handler of CWD, while XCUP is simply forwarded.
    EXPECT_EQ(ftp_cmd_lookup("CDUP")->handler, ftp_cmd_cwd);
    EXPECT_EQ(ftp_cmd_lookup("XCUP")->handler, ftp_cmd_forward);
    // The lookup matches whole names only, so a longer word such as USERX finds nothing.
    for (const char *name : {"FEAT", "EPSV", "", "USERX"})
        EXPECT_EQ(ftp_cmd_lookup(name), nullptr) << name;
    EXPECT_EQ(ftp_cmd_lookup(nullptr), nullptr);
}

/* Data channels of a daemon whose TemporaryDir is a fresh directory. */
class DataChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        // The configuration file lies in the same fresh directory that it names as TemporaryDir.
        std::string conf = dir_.write("kspalisar.conf", "TemporaryDir " + dir_.path() + "/\n");
        ASSERT_EQ(config_load(conf.c_str(), no_errors), 0);
    }
    // The loaded configuration belongs to the process, not to the fixture. Left in place, it would
    // give later tests a TemporaryDir that they must not have.
    void TearDown() override { config_free(); }
    test_files::TempDir dir_{"ftp_channel_test"};
};

/* Data held past the memory limit moves to a temporary file in the thread's own
 * directory below TemporaryDir and comes back unchanged; the file is gone after the
 * reset. */
TEST_F(DataChannelTest, MemoryThenTemporaryFileRoundTrip)
{
    int peer = -1;
    FtpDataChannel *c = ftp_data_channel_new(nullptr);
    ASSERT_NE(c, nullptr);
    c->memory_limit = 1000;
    std::string data;
    // The pattern repeats only every 256 bytes, so a block that is lost, doubled or out of order
    // by another distance changes the text.
    for (int i = 0; i < 5000; i++)
        data += static_cast<char>(i * 7 + 3);
    ASSERT_EQ(ftp_data_channel_append(c, data.data(), 600), 0);
    EXPECT_EQ(c->temp_name, nullptr);
    // 600 bytes fit the limit of 1000. With 1400 more the total is 2000, so everything held so far
    // moves to the file and the memory is released.
    ASSERT_EQ(ftp_data_channel_append(c, data.data() + 600, 1400), 0);
    ASSERT_NE(c->temp_name, nullptr);
    EXPECT_EQ(c->memory, nullptr);
    ASSERT_EQ(ftp_data_channel_append(c, data.data() + 2000, 3000), 0);
    EXPECT_EQ(c->size, 5000u);
    // The name is copied because the check after the reset still needs it, when the channel no
    // longer has to keep it.
    std::string temp = c->temp_name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(temp.rfind(body_dir_of_thread() + "/kspl_", 0), 0u) << temp;
    EXPECT_EQ(access(temp.c_str(), F_OK), 0);

    c->socket = paired_socket(&peer);
    // The last argument is an upper bound, and each call goes on where the one before ended: 1234
    // bytes, then the remaining 3766, then 0 at the end. The socket pair holds all 5000 bytes, so
    // nobody has to read in between.
    EXPECT_EQ(ftp_data_channel_send(c, nullptr, 1234), 1234);
    EXPECT_EQ(ftp_data_channel_send(c, nullptr, 100000), 5000 - 1234);
    EXPECT_EQ(ftp_data_channel_send(c, nullptr, 100000), 0);
    EXPECT_EQ(take(peer, 5000), data);
    ASSERT_EQ(ftp_data_channel_reset(c), 0);
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    ftp_data_channel_free(c);
    close(peer);
}

/* A channel holds less than 4 GiB: one byte less is taken, the byte that reaches the
 * limit fails the receive. */
TEST_F(DataChannelTest, FourGibibyteGuard)
{
    FtpDataChannel *c = ftp_data_channel_new(nullptr);
    // With a limit of 0 even a single byte goes to the file.
    c->memory_limit = 0;
    ASSERT_EQ(ftp_data_channel_append(c, "x", 1), 0);
    ASSERT_NE(c->temp_name, nullptr);
    // The size is set by hand to avoid writing 4 GiB. One more byte gives 4294967295, the last
    // value allowed; the next would reach 4294967296 and is refused with the size unchanged.
    c->size = 4294967294ULL;
    EXPECT_EQ(ftp_data_channel_append(c, "y", 1), 0);
    EXPECT_EQ(c->size, 4294967295ULL);
    EXPECT_EQ(ftp_data_channel_append(c, "z", 1), -1);
    EXPECT_EQ(c->size, 4294967295ULL);
    ftp_data_channel_free(c);
}

/* Without TemporaryDir the data past the memory limit has no place: it is refused, never
 * put into a directory that others share. */
TEST(FtpDataChannel, WithoutTemporaryDirNothingGoesToAFile)
{
    FtpDataChannel *c = ftp_data_channel_new(nullptr);
    ASSERT_NE(c, nullptr);
    c->memory_limit = 4;
    // Exactly the limit still stays in memory. The next four bytes would need a file, so they are
    // refused and the first four remain counted.
    EXPECT_EQ(ftp_data_channel_append(c, "four", 4), 0);
    EXPECT_EQ(ftp_data_channel_append(c, "more", 4), -1);
    EXPECT_EQ(c->temp_name, nullptr);
    EXPECT_EQ(c->size, 4u);
    ftp_data_channel_free(c);
}

/* The path and URL of a transfer: an absolute file stays as it is, a relative one goes
 * behind the tracked directory; port 21 is not shown; the user name only when asked. */
TEST(FtpTransferTexts, PathAndUrl)
{
    // An empty file name leaves the directory itself as the path. A null user gives no user part
    // even when it is asked for, and an "@" within the user name goes into the URL unchanged.
    const struct {
        const char *directory, *file, *user, *host;
        uint32_t port;
        const char *path, *url, *url_user;
    } cases[] = {
        {"/", "a.txt", "anonymous", "127.0.0.1", 21, "/a.txt", "ftp://127.0.0.1/a.txt",
         "ftp://anonymous@127.0.0.1/a.txt"},
        {"/pub/", "a.txt", "a@b", "ftp.example.org", 2121, "/pub/a.txt",
         "ftp://ftp.example.org:2121/pub/a.txt", "ftp://a@b@ftp.example.org:2121/pub/a.txt"},
        {"/pub/../x/", "/etc/f", nullptr, "h", 21, "/etc/f", "ftp://h/etc/f", "ftp://h/etc/f"},
        {"/pub/", "", "u", "h", 990, "/pub/", "ftp://h:990/pub/", "ftp://u@h:990/pub/"},
    };
    for (const auto &c : cases) {
        // The session only borrows the literals, so it must not be passed to anything that would
        // free its fields.
        FtpProxySession s = {};
        s.directory = const_cast<char *>(c.directory);
        s.file = const_cast<char *>(c.file);
        s.user = const_cast<char *>(c.user);
        s.server_host = const_cast<char *>(c.host);
        s.server_port = c.port;
        // The path and both URLs are heap strings that the caller has to free.
        char *path = ftp_proxy_file_path(&s);
        char *url = ftp_proxy_url(&s, 0);
        char *url_user = ftp_proxy_url(&s, 1);
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(url, c.url);
        EXPECT_STREQ(url_user, c.url_user);
        free(path);
        free(url);
        free(url_user);
    }
}

} // namespace
