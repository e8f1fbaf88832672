/* The FTP client of ftp:// URLs: LIST lines of every format, dates, size scaling, the reply parser, path split and transfer modes, the data store and the HTML page. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "daemon/core/body_dir.h"
#include "daemon/core/body_store.h"
#include "daemon/core/http_exchange.h"
#include "daemon/core/http_message.h"
#include "daemon/core/url.h"
#include "daemon/ftpclient/ftp_data_store.h"
#include "daemon/ftpclient/ftp_listing.h"
#include "daemon/ftpclient/ftpclient.h"
#include "daemon/net/conn.h"
#include "daemon/net/sock.h"
#include "tests/daemon/option_fixture.h"
#include "tests/support/loopback.h"

namespace {

// month counts from 0 as in struct tm, day from 1: date(2019, 2, 3) is 3 March 2019 at midnight
// UTC. The expected times in the tables below are built with it, and DateToSecondsMatchesTimegm
// checks it against the C library.
int64_t date(int64_t year, int month, int day)
{
    return ftp_date_to_seconds(year, month, day);
}

/* A URL parsed from an absolute request target. */
struct Url {
    // Each of the three is made from the one before it, and the struct owns all of them. A test
    // may use url only while its Url object lives.
    HttpHead *head = nullptr;
    HttpStartLine *line = nullptr;
    UrlRecord *url = nullptr;
    explicit Url(const std::string &target)
    {
        std::string text = "GET " + target + " HTTP/1.1\r\n\r\n";
        head = http_head_new(HTTP_HEAD_REQUEST);
        http_head_set(head, text.data(), text.size());
        // No connection reads this head, so nothing else would mark it as complete before the
        // start line is parsed.
        head->complete = 1;
        line = http_start_line_parse(head);
        url = http_url_parse(line);
    }
    // Freed in the reverse order of their making, so that nothing goes while a later object may
    // still refer to it.
    ~Url()
    {
        url_free(url);
        http_start_line_free(line);
        http_head_free(head);
    }
};

/* ---- LIST lines ---- */

struct ListCase {
    // cwd and retr say whether the entry may be entered as a directory or fetched as a file; a
    // link has both, as its target is unknown. size_kind 0 means the line gave no size. time_kind
    // is 0 for no time, 1 for seconds given as such (EPLF), 2 for a date with a time of day and 3
    // for a date alone.
    const char *line;
    int recognised;
    const char *name;
    int cwd, retr;
    int size_kind;
    uint64_t size;
    int time_kind;
    int64_t time; /* -1: the guessed year's date, checked apart */
};

TEST(FtpListing, LinesOfEveryFormat)
{
    // Lines that give a time of day but no year are dated by this clock, so it is set before the
    // first line is parsed.
    ftp_clock_init();
    const int64_t dos_pm = date(2000, 3, 27) + 21 * 3600 + 9 * 60;
    // For a row with recognised 0 only the return value is compared, so its other columns have no
    // effect. Names come without the decoration of their format: "link -> target" gives "link",
    // and the VMS directory "CORE.DIR;1" gives "CORE", while "00README.TXT;1" loses only its
    // version. The VMS rows have size_kind 0, as does the MS-DOS directory. Two-digit years split
    // by century: 98 is 1998, 00 and 03 are 2000 and 2003.
    const ListCase cases[] = {
        /* UNIX: a file with time (year guessed), a directory with a year, a link. */
        {"-rw-r--r--   1 owner group     1234 Jan 15 12:34 file name.txt", 1, "file name.txt", 0,
         1, 1, 1234, 2, -1},
        {"drwxr-xr-x   2 owner group     4096 Mar  3  2019 pub", 1, "pub", 1, 0, 1, 4096, 3,
         date(2019, 2, 3)},
        {"lrwxrwxrwx   1 owner group       7 Mar  3  2019 link -> target", 1, "link", 1, 1, 1, 7, 3,
         date(2019, 2, 3)},
        /* Without the group column, a year in place of the time. */
        {"-rw-r--r--   1 owner  987654 Dec 31  1999 nogroup.bin", 1, "nogroup.bin", 0, 1, 1, 987654,
         3, date(1999, 11, 31)},
        /* The total line and other lines of no format. */
        {"total 24", 0, nullptr, 0, 0, 0, 0, 0, 0},
        {"d", 0, nullptr, 0, 0, 0, 0, 0, 0},
        {"", 0, nullptr, 0, 0, 0, 0, 0, 0},
        {"-rw-r--r-- 1 o g 5 Jan 1 2020", 0, nullptr, 0, 1, 0, 0, 0, 0},
        {"-rw-r--r-- 1 o g 5 Jan 1 20 short-year", 0, nullptr, 0, 1, 0, 0, 0, 0},
        /* NetWare: bracketed rights, three extra blanks before the name. */
        {"d [R----F--] supervisor            512       Jan 16 18:53    login", 1, "login", 1, 0, 1,
         512, 2, -1},
        {"- [R----F--] supervisor           5000       Jan 16  2001    file.txt", 1, "file.txt", 0,
         1, 1, 5000, 3, date(2001, 0, 16)},
        /* NetPresenz: a folder column in place of the link count. */
        {"drwxrwxr-x               folder        2 May 10  1996 network", 1, "network", 1, 0, 1, 2,
         3, date(1996, 4, 10)},
        {"-------r--         326  1391972  1392298 Nov 22  1995 MegaPhone.sit", 1,
         "MegaPhone.sit", 0, 1, 1, 1392298, 3, date(1995, 10, 22)},
        /* EPLF. */
        {"+i8388621.48594,m825718503,r,s280,\tdjb.html", 1, "djb.html", 0, 1, 1, 280, 1,
         825718503},
        {"+i8388621.50690,m824255907,/,\t514", 1, "514", 1, 0, 0, 0, 1, 824255907},
        {"+i1,m2,r,", 0, nullptr, 0, 1, 0, 0, 1, 2},
        /* MultiNet and VMS. */
        {"CORE.DIR;1      1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", 1, "CORE", 1, 0, 0, 0, 2,
         date(1996, 8, 8) + 16 * 3600 + 9 * 60},
        {"00README.TXT;1      2 30-DEC-1976 17:44 [SYSTEM] (RWED,RWED,RE,RE)", 1, "00README.TXT",
         0, 1, 0, 0, 2, date(1976, 11, 30) + 17 * 3600 + 44 * 60},
        {"X.TXT;1 2 30-FOO-1976 17:44 [S]", 0, nullptr, 0, 1, 0, 0, 0, 0},
        {"X.TXT;1 2 30-DEC-1976", 0, nullptr, 0, 1, 0, 0, 0, 0},
        /* MS-DOS: directory, file, 12 AM is hour 0, 12 PM hour 12, two-digit years. */
        {"04-27-00  09:09PM       <DIR>          licensed", 1, "licensed", 1, 0, 0, 0, 2, dos_pm},
        {"07-18-00  10:16AM              1234567 pic.gif", 1, "pic.gif", 0, 1, 1, 1234567, 2,
         date(2000, 6, 18) + 10 * 3600 + 16 * 60},
        {"01-02-03  12:05AM  10 a.txt", 1, "a.txt", 0, 1, 1, 10, 2, date(2003, 0, 2) + 5 * 60},
        {"01-02-03  12:05PM  10 a.txt", 1, "a.txt", 0, 1, 1, 10, 2,
         date(2003, 0, 2) + 12 * 3600 + 5 * 60},
        {"12-31-98  11:59PM  5 x", 1, "x", 0, 1, 1, 5, 2, date(1998, 11, 31) + 23 * 3600 + 59 * 60},
        {"12-31-98  11:59PM  5", 0, nullptr, 0, 1, 1, 5, 0, 0},
        /* Hostile numbers: saturated, never undefined. */
        {"-rw-r--r-- 1 o g 99999999999999999999999 Jan 1 2020 big", 1, "big", 0, 1, 1, UINT64_MAX,
         3, date(2020, 0, 1)},
        {"-rw-r--r-- 1 o g 1 Jan 99999999999 99999999999 huge", 1, "huge", 0, 1, 1, 1, 3,
         date(2147483647, 0, 2147483647)},
        {"99-99-99999999999  99999999999:99999999999PM 1 n", 1, "n", 0, 1, 1, 1, 2, INT64_MIN},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.line);
        FtpListEntry e;
        int rc = ftp_list_parse_line(&e, c.line, strlen(c.line));
        // A wrong result ends the test at once, because the fields of an unrecognised line are not
        // meant to be read.
        ASSERT_EQ(rc, c.recognised);
        if (!rc)
            continue;
        // The name is taken by its length and not up to a terminator.
        EXPECT_EQ(std::string(e.name, (size_t)e.name_length), c.name);
        EXPECT_EQ(e.try_cwd, c.cwd);
        EXPECT_EQ(e.try_retr, c.retr);
        EXPECT_EQ(e.size_kind, c.size_kind);
        if (c.size_kind) {
            EXPECT_EQ(e.size, c.size);
        }
        EXPECT_EQ(e.time_kind, c.time_kind);
        // Negative values are not compared: -1 marks a guessed year, which
        // TimeWithoutYearTakesTheGuessedYear covers, and the row with INT64_MIN asks only that its
        // absurd date is parsed without undefined arithmetic.
        if (c.time >= 0) {
            EXPECT_EQ(e.time, c.time);
        }
    }
}

TEST(FtpListing, TimeWithoutYearTakesTheGuessedYear)
{
    int64_t now = ftp_clock_init();
    const char line[] = "-rw-r--r-- 1 o g 1 Jun  5 07:08 f";
    FtpListEntry e;
    ASSERT_EQ(ftp_list_parse_line(&e, line, strlen(line)), 1);
    // Month 5 is June, as months count from 0. The guess is made from the same now that
    // ftp_clock_init returned, so it matches the one the parser makes from that clock.
    int64_t year = ftp_guess_year(5, 5, now);
    EXPECT_EQ(e.time, date(year, 5, 5) + 7 * 3600 + 8 * 60);
    /* The date lies less than 350 days before now (or after it), the year before not. */
    EXPECT_LT(now - date(year, 5, 5), 30240000);
    // 30240000 seconds are 350 days of 86400. The two bounds together leave just one possible
    // year: the guessed one is less than 350 days back, the one before it is not.
    EXPECT_GE(now - date(year - 1, 5, 5), 30240000);
}

TEST(FtpListing, DateToSecondsMatchesTimegm)
{
    static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Each year up to 2100 is tried, then each seventh. This takes in both kinds of century year:
    // 1900 and 2100 are no leap years, 2000 is one.
    for (int year = 1900; year <= 2400; year += (year < 2100 ? 1 : 7)) {
        for (int month = 0; month < 12; month++) {
            int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            int days = month_days[month] + (month == 1 && leap ? 1 : 0);
            // Tries days 1, 14 and 27 and then each day to the end of the month, because mistakes
            // in month lengths and leap days show at the end.
            for (int day = 1; day <= days; day += (day < 27 ? 13 : 1)) {
                // The zeroed fields make it midnight, and timegm reads the date as UTC, so the
                // time zone of the machine has no influence.
                struct tm tm = {};
                tm.tm_year = year - 1900;
                tm.tm_mon = month;
                tm.tm_mday = day;
                ASSERT_EQ(date(year, month, day), (int64_t)timegm(&tm))
                    << year << "-" << month + 1 << "-" << day;
            }
        }
    }
}

TEST(FtpListing, SizeScaling)
{
    // A size moves to the next unit while it is above 10240, up to 'G', which has no limit. Only
    // the remainder of the last division rounds up: 10241 bytes are 10 k and 1 over, shown as 11.
    // 10995116277761 * 1024 loses its odd byte count in the step from k to M, which leaves nothing
    // over in the last step, so it shows 10485760 and not one more. For UINT64_MAX, adding 1023
    // before dividing would overflow; the expected 17179869184 is 2 to the power of 34.
    const struct {
        uint64_t size;
        uint64_t shown;
        char unit;
    } cases[] = {{0, 0, ' '},
                 {10240, 10240, ' '},
                 {10241, 11, 'k'},
                 {10485760, 10240, 'k'},
                 {10485761, 10241, 'k'},
                 {20971520, 20, 'M'},
                 {10995116277760ull, 10240, 'G'},
                 {10995116277761ull * 1024, 10485760, 'G'},
                 {10737418241ull * 1048576, 10485761, 'G'},
                 {UINT64_MAX, 17179869184ull, 'G'}};
    for (const auto &c : cases) {
        char unit = 0;
        EXPECT_EQ(ftp_size_scale(c.size, &unit), c.shown) << c.size;
        EXPECT_EQ(unit, c.unit) << c.size;
    }
}

/* ---- reply parser ---- */

TEST(FtpReply, MultiLineReplySplitAtEveryByte)
{
    /* Complete only with the last line's line end: a cut inside that line (as in the
     * size "213 12" + "345") must not end the reply early. */
    const std::string replies[] = {"230-Welcome\r\n230-230 inside\r\n\r\n230 Logged in.\r\n",
                                   "213 12345\r\n"};
    for (const std::string &reply : replies) {
        // The search starts one byte before the final LF and so finds the end of the line before
        // the last. In a reply of one line rfind gives npos, and npos + 1 is 0, which takes the
        // whole reply.
        const std::string last = reply.substr(reply.rfind('\n', reply.size() - 2) + 1);
        // Both parts hold at least one byte. A cut at 0 would be a feed of no bytes, which drops
        // the reply instead of adding to it.
        for (size_t k = 1; k < reply.size(); k++) {
            SCOPED_TRACE(reply + std::to_string(k));
            FtpControl *c = ftp_control_new();
            ASSERT_EQ(ftp_client_feed_reply(c, reply.data(), k), (long)k);
            // This holds even where only the final LF is missing. reply_code stays 0 until then
            // too, so a caller cannot act on the code of a half-read reply.
            EXPECT_EQ(c->reply_complete, 0);
            EXPECT_EQ(c->reply_code, 0);
            ASSERT_EQ(ftp_client_feed_reply(c, reply.data() + k, reply.size() - k),
                      (long)(reply.size() - k));
            EXPECT_EQ(c->reply_complete, 1);
            EXPECT_EQ(c->reply_code, std::stoi(reply.substr(0, 3)));
            // The stored reply keeps all its lines with their line ends, while last_line holds
            // only the one that ended it.
            EXPECT_EQ(std::string(c->reply, c->reply_length), reply);
            EXPECT_EQ(std::string(c->last_line), last);
            ftp_control_free(c);
        }
    }
}

TEST(FtpReply, MultiLineReplyEndsOnlyWithItsOwnCode)
{
    /* bytes, code once complete (0: still incomplete), last line, whole 1xx and final
     * replies in front of it */
    const struct {
        const char *bytes;
        int code;
        const char *last;
        int preliminaries;
        int finals;
    } cases[] = {
        {"230-Welcome\r\n331 looks final\r\n", 0, nullptr, 0, 0},
        {"230-Welcome\r\n331 looks final\r\n230 Logged in.\r\n", 230, "230 Logged in.\r\n", 0,
         0},
        {"220-Hello\r\n230-other code\r\n220 \r\n", 220, "220 \r\n", 0, 0},
        {"150-a\r\n150 b\r\n226-c\r\n", 0, nullptr, 0, 0},
        {"150-a\r\n150 b\r\n226-c\r\n226 done\r\n", 226, "226 done\r\n", 1, 0},
        {"150 Opening.\r\n226 Transfer complete.\r\n", 226, "226 Transfer complete.\r\n", 1,
         0},
        {"220 ready\r\nnoise\r\n", 0, nullptr, 0, 0},
        /* The replies to an aborted RETR and to the ABOR, read together. */
        {"426 Aborted.\r\n226 ABOR done.\r\n", 226, "226 ABOR done.\r\n", 0, 1},
        {"226-Done\r\n226 Transfer complete.\r\n225 No transfer.\r\n", 225,
         "225 No transfer.\r\n", 0, 1},
    };
    // Several replies can arrive in one read, and the last whole one is the result. Those before
    // it are only counted, 1xx replies as preliminaries and others as finals: "426" and then "226"
    // gives code 226 with one earlier final. Anything unfinished after a whole reply makes the
    // state incomplete again, as with "noise" behind "220 ready", whose code must not be reported.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.bytes);
        FtpControl *c = ftp_control_new();
        ASSERT_EQ(ftp_client_feed_reply(c, k.bytes, strlen(k.bytes)), (long)strlen(k.bytes));
        // Code 0 in the table stands for incomplete, so one column drives both checks.
        EXPECT_EQ(c->reply_complete, k.code != 0);
        EXPECT_EQ(c->reply_code, k.code);
        if (k.last != nullptr) {
            ASSERT_NE(c->last_line, nullptr);
            EXPECT_STREQ(c->last_line, k.last);
            EXPECT_EQ(c->earlier_preliminaries, k.preliminaries);
            EXPECT_EQ(c->earlier_finals, k.finals);
        }
        ftp_control_free(c);
    }
}

TEST(FtpReply, BareCarriageReturnEndsNoLine)
{
    /* A line ends with its LF, as the native FTP proxy reads it: "150 ...\r226 ..." is
     * one preliminary line, never the final reply it would look like after the CR. A bare
     * CR or a NUL is a blank of the complete reply, so that its texts are one line. */
    const char bytes[] = "150 Opening\r226 Transfer complete.\r\n";
    FtpControl *c = ftp_control_new();
    // The length comes from sizeof and not strlen, since the next text has a NUL inside it; the 1
    // taken off is the terminator of the literal.
    ASSERT_EQ(ftp_client_feed_reply(c, bytes, sizeof(bytes) - 1), (long)(sizeof(bytes) - 1));
    EXPECT_EQ(c->reply_code, 150);
    EXPECT_STREQ(c->reply, "150 Opening 226 Transfer complete.\r\n");
    const char multi[] = "230-Hi\r230 fake\r\n230-x\0y\r\n230 Logged in.\r\r\n";
    // The same control object takes the second reply without a reset in between, as the first one
    // was complete. In "in.\r\r\n" the first CR is a bare one and turns into a blank, while the
    // second belongs to the line end and stays.
    ASSERT_EQ(ftp_client_feed_reply(c, multi, sizeof(multi) - 1), (long)(sizeof(multi) - 1));
    EXPECT_EQ(c->reply_code, 230);
    EXPECT_EQ(std::string(c->reply, c->reply_length),
              "230-Hi 230 fake\r\n230-x y\r\n230 Logged in. \r\n");
    EXPECT_STREQ(c->last_line, "230 Logged in. \r\n");
    /* A CR at the end of a part may still have its LF coming. */
    ASSERT_EQ(ftp_client_feed_reply(c, "213 5\r", 6), 6);
    // The CR cannot be judged before the next byte is seen. Were it turned into a blank now, the
    // LF fed next would leave "213 5 \n" in place of the proper line end.
    EXPECT_EQ(c->reply_complete, 0);
    ASSERT_EQ(ftp_client_feed_reply(c, "\n", 1), 1);
    EXPECT_EQ(c->reply_code, 213);
    EXPECT_STREQ(c->reply, "213 5\r\n");
    ftp_control_free(c);
}

TEST(FtpReply, NextReplyReplacesAndOverlongFails)
{
    FtpControl *c = ftp_control_new();
    // Bytes fed after a complete reply start a new one instead of being added to it, so the length
    // afterwards is 8, that of "331 pw" and its line end alone.
    ASSERT_EQ(ftp_client_feed_reply(c, "220 ready\r\n", 11), 11);
    ASSERT_EQ(ftp_client_feed_reply(c, "331 pw\r\n", 8), 8);
    EXPECT_EQ(c->reply_code, 331);
    EXPECT_EQ(c->reply_length, 8u);
    // Feeding no bytes forgets the current reply, and the control object can be used again
    // straight away.
    EXPECT_EQ(ftp_client_feed_reply(c, nullptr, 0), 0);
    EXPECT_EQ(c->reply, nullptr);
    // Exactly FTP_REPLY_MAX bytes without a line end are still taken, and one more fails. The
    // bound keeps a server that never ends its reply from filling the memory.
    std::string big(FTP_REPLY_MAX, 'x');
    EXPECT_EQ(ftp_client_feed_reply(c, big.data(), big.size()), (long)big.size());
    EXPECT_EQ(ftp_client_feed_reply(c, "y", 1), -1);
    ftp_control_free(c);
}

TEST(FtpReply, CommandsNeverCarryLineBreaks)
{
    FtpControl *c = ftp_control_new();
    ASSERT_EQ(ftp_control_set_command(c, "CWD", "pub"), 0);
    EXPECT_STREQ(c->command, "CWD pub\r\n");
    ASSERT_EQ(ftp_control_set_command(c, "PASV", nullptr), 0);
    EXPECT_STREQ(c->command, "PASV\r\n");
    // With a line break in the argument the server would read "DELE b" as a command of its own.
    // The refusal leaves the earlier command in place and builds no part of the new one.
    EXPECT_EQ(ftp_control_set_command(c, "CWD", "a\r\nDELE b"), -1);
    EXPECT_STREQ(c->command, "PASV\r\n");
    ftp_control_free(c);

    // Escapes are decoded before the check, so "%0A" counts like a raw LF. Bytes below 32, 127 and
    // 255 are refused; 255 is the escape byte of Telnet, whose rules the FTP control connection
    // follows. Other high bytes pass, so UTF-8 names work, and a broken escape such as "%2" is
    // plain text.
    const struct {
        const char *text;
        int has;
    } texts[] = {{"plain", 0},   {"a%0d", 1},    {"a%0A", 1},   {"a%00b", 1},  {"100%", 0},
                 {"%2", 0},      {"a\rb", 1},    {"%41", 0},    {"a%09b", 1},  {"a%01", 1},
                 {"a%7F", 1},    {"a%ff%f4", 1}, {"a\xff", 1},  {"a\x7f", 1},  {"%c3%a9", 0},
                 {"a%2fb", 0},   {"a%20b", 0},   {"\xc3\xa9", 0}};
    for (const auto &t : texts)
        EXPECT_EQ(ftp_text_has_control(t.text), t.has) << t.text;
}

TEST(FtpPath, DotSegmentsBehindEncodedSlashes)
{
    // An encoded slash does not part the segments of a URL, but it is a real slash once decoded
    // for the server: "/pub%2f..%2fetc/f" turns into "/pub/../etc/f". Only whole parts "." and
    // ".." count, so "..." and "..a" are ordinary names, and nothing behind ';' or '?' belongs to
    // the path.
    const struct {
        const char *path;
        int hides;
    } paths[] = {{"/pub/f", 0},          {"/pub%2f..%2fetc/f", 1}, {"/pub/..%2Fx/f", 1},
                 {"/a%2f.%2fb", 1},      {"/%2E%2E%2fx", 1},       {"/a%2f...%2fb", 0},
                 {"/a/f;type=a/..", 0},  {"/a/f?x=/../y", 0},      {"/..a%2f.b", 0},
                 {"/a%2f%2e", 1},        {"", 0}};
    for (const auto &p : paths)
        EXPECT_EQ(ftp_path_hides_dot_segment(p.path), p.hides) << p.path;
    EXPECT_EQ(ftp_path_hides_dot_segment(nullptr), 0);
}

TEST(FtpPath, NamesWithBlanksAroundThem)
{
    // With segments 1 the text is a path: it is split at plain and encoded slashes and ends at ';'
    // or '?'. With 0 it is one name, such as a user, so in "a/%20b" the blank lies inside the name
    // and is allowed. Blanks in the middle of a name never count as padding.
    const struct {
        const char *text;
        int segments;
        int padded;
    } cases[] = {{"/pub/f", 1, 0},
                 {"/pub/my%20f", 1, 0},
                 {"/pub/f%20", 1, 1},
                 {"/pub/f ", 1, 1},
                 {"/%20pub/f", 1, 1},
                 {"/pub%20/f", 1, 1},
                 {"/a%2f%20b/f", 1, 1},
                 {"/pub/f;type=a%20", 1, 0},
                 {"/pub/f%20;type=a", 1, 1},
                 {"/pub/f?x=%20", 1, 0},
                 {"//a//", 1, 0},
                 {"", 1, 0},
                 {"%20", 1, 1},
                 {"bob", 0, 0},
                 {"bo%20b", 0, 0},
                 {"%20bob", 0, 1},
                 {"bob ", 0, 1},
                 {"a/%20b", 0, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ftp_text_has_padded_name(c.text, c.segments), c.padded) << c.text;
    EXPECT_EQ(ftp_text_has_padded_name(nullptr, 1), 0);
}

TEST(FtpPath, UrlRefusals)
{
    // The longest name that is accepted; one character more gives 414. Parameters such as
    // ";type=a" do not count towards it, and a password is held to a limit as well.
    const std::string longest(FTP_COMMAND_MAX - 7, 'x');
    // The status is what the client would be answered, 0 for a URL that may be fetched. A second
    // plain colon in the login is refused because user and password could be split in two ways,
    // while "%3A" is clearly part of the user. Blanks around a password are kept as they are;
    // around a user or a path name they are refused.
    const struct {
        std::string url;
        int status;
    } cases[] = {
        {"ftp://h/pub/f.txt", 0},
        {"ftp://b%40ob:p%3Aw@h/pub/f.txt;type=i", 0},
        {"ftp://h/pub/x%0d%0aDELE%20f", 400},
        {"ftp://bob%0a:pw@h/f", 400},
        {"ftp://bob:pw%ff%f4@h/f", 400},
        {"ftp://h/f%09x", 400},
        {"ftp://h/pub%2f..%2fsecret/f", 400},
        {"ftp://us:er:pw@h/f", 400},
        {"ftp://us%3Aer:pw@h/f", 0},
        {"ftp://h/pub/my%20file.txt", 0},
        {"ftp://h/pub/f.exe%20", 400},
        {"ftp://h/pub/%20f.exe", 400},
        {"ftp://h/pub%20/f.exe", 400},
        {"ftp://h/pub%20/", 400},
        {"ftp://h/pub/f.exe%20;type=i", 400},
        {"ftp://h/pub/f.exe;type=i%20", 0},
        {"ftp://h/pub/f.exe?q=%20", 0},
        {"ftp://%20bob:pw@h/f", 400},
        {"ftp://bob:%20pw%20@h/f", 0},
        {"ftp://h/" + longest, 0},
        {"ftp://h/" + longest + "x", 414},
        {"ftp://h/" + longest + ";type=a", 0},
        {"ftp://bob:" + longest + "x@h/f", 414},
    };
    for (const auto &c : cases) {
        // The trace is cut to 80 characters, since some of these URLs are as long as a whole
        // command.
        SCOPED_TRACE(c.url.substr(0, 80));
        Url u(c.url.c_str());
        ASSERT_NE(u.url, nullptr);
        EXPECT_EQ(ftp_url_refusal(u.url), c.status);
    }
    EXPECT_EQ(ftp_url_refusal(nullptr), 0);
}

TEST(FtpReply, SizesAreUnsigned64BitWithOverflowCheck)
{
    // 18446744073709551615 is the largest value of 64 bits and the number after it must fail
    // instead of wrapping to 0. Blanks and a line end around the digits are allowed; a sign, other
    // characters or no digits at all are not.
    const struct {
        const char *text;
        int rc;
        uint64_t value;
    } cases[] = {{"0", 0, 0},
                 {"4294967296", 0, 4294967296ull},
                 {"18446744073709551615\r\n", 0, UINT64_MAX},
                 {"18446744073709551616", -1, 0},
                 {"-1", -1, 0},
                 {"12abc", -1, 0},
                 {"", -1, 0},
                 {"  77 ", 0, 77}};
    for (const auto &c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(ftp_parse_size(c.text, &v), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(FtpReply, AddressNumbersTable)
{
    // Six numbers joined by commas are looked for anywhere in the text, with or without brackets,
    // and the first such group wins: "(1,2,3,4,5,6)" gives port 5 * 256 + 6 = 1286. Loose numbers
    // before it, as in "Mode 2 of 3", are passed over. A number above 255 fails the whole text, so
    // "1234" is not read as "234" nor "1000" as "100", and port 0 is refused.
    const struct {
        const char *text;
        int rc;
        unsigned port;
    } cases[] = {{"Entering Passive Mode (10,0,0,7,4,1).", 0, 1025},
                 {"=10,0,0,7,0,21", 0, 21},
                 {"10,0,0,7,4,1", 0, 1025},
                 {"Mode 2 of 3 (10,0,0,7,4,1)", 0, 1025},
                 {"(1,2,3,4,5,6) then (10,0,0,7,4,1)", 0, 1286},
                 {"(1234,0,0,7,4,1)", -1, 0},
                 {"(10,0,0,7,4,1000)", -1, 0},
                 {"(10, 0, 0, 7, 4, 1)", -1, 0},
                 {"(10,0,0,7,-4,1)", -1, 0},
                 {"(10,0,0,256,4,1)", -1, 0},
                 {"(10,0,0,7,0,0)", -1, 0},
                 {"(10,0,0,7,4)", -1, 0},
                 {"", -1, 0}};
    for (const auto &c : cases) {
        unsigned v[6] = {0, 0, 0, 0, 0, 0};
        EXPECT_EQ(ftp_find_address_numbers(c.text, v), c.rc) << c.text;
        if (c.rc == 0) {
            // The last two numbers are the high and low byte of the port: 4 and 1 give 1025.
            EXPECT_EQ(v[4] * 256 + v[5], c.port) << c.text;
        }
    }
    EXPECT_EQ(ftp_find_address_numbers(nullptr, nullptr), -1);
}

/* ---- path split and transfer mode ---- */

TEST(FtpPath, SplitTable)
{
    // The last name becomes file and what stands before it directory, both decoded. One slash at
    // the end is dropped first, so "/pub/" gives the file "pub" and no directory. Where no name is
    // left, file_tried is already 1, as there is no file to ask for. An extra slash is kept as
    // part of the directory: "//x" gives "/".
    const struct {
        const char *url;
        const char *directory;
        const char *file;
        int file_tried;
    } cases[] = {{"ftp://h/pub/file.txt", "pub", "file.txt", 0},
                 {"ftp://h/pub/", nullptr, "pub", 0},
                 {"ftp://h/", nullptr, nullptr, 1},
                 {"ftp://h", nullptr, nullptr, 1},
                 {"ftp://h/a/b/c", "a/b", "c", 0},
                 {"ftp://h/file", nullptr, "file", 0},
                 {"ftp://h//x", "/", "x", 0},
                 {"ftp://h/a//", "a/", nullptr, 1},
                 {"ftp://h/pub/my%20file;type=a", "pub", "my file", 0},
                 {"ftp://h/p%40x/f?q#h", "p@x", "f", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Url u(c.url);
        ASSERT_NE(u.url, nullptr);
        FtpControl *ctl = ftp_control_new();
        ASSERT_EQ(ftp_split_url_path(ctl, u.url), 0);
        EXPECT_EQ(ctl->directory != nullptr ? std::string(ctl->directory) : "<none>",
                  c.directory != nullptr ? std::string(c.directory) : "<none>");
        EXPECT_EQ(ctl->file != nullptr ? std::string(ctl->file) : "<none>",
                  c.file != nullptr ? std::string(c.file) : "<none>");
        EXPECT_EQ(ctl->file_tried, c.file_tried);
        ftp_control_free(ctl);
    }
    // A refused path returns -2 and stores nothing, so a caller that goes on by mistake finds no
    // half-split path to send.
    for (const char *bad :
         {"ftp://h/a%0d%0aDELE%20x", "ftp://h/a%00b", "ftp://h/%0a", "ftp://h/a%ff%f4b",
          "ftp://h/a%2f..%2f..%2fetc/f", "ftp://h/pub/f%20", "ftp://h/%20pub/f"}) {
        Url u(bad);
        ASSERT_NE(u.url, nullptr) << bad;
        FtpControl *ctl = ftp_control_new();
        EXPECT_EQ(ftp_split_url_path(ctl, u.url), -2) << bad;
        EXPECT_EQ(ctl->path, nullptr);
        ftp_control_free(ctl);
    }
}

TEST(FtpPath, TransferModeTable)
{
    // A final slash or ";type=d" asks for a listing, and the latter also marks the file as tried.
    // What has been tried already turns the choice around: the plain file becomes a listing once
    // file_tried is set, and "/pub/" becomes a file once listing_tried is set. Listings go as "A",
    // files as "I" unless the type says otherwise, and an unknown type leaves the text empty. A
    // ";type=" inside the user or the query is no parameter.
    const struct {
        const char *url;
        int listing_tried, file_tried;
        int listing;
        const char *type;
        int file_tried_after;
    } cases[] = {{"ftp://h/pub/file.txt", 0, 0, 0, "I", 0},
                 {"ftp://h/pub/", 0, 0, 1, "A", 0},
                 {"ftp://h/pub/x;type=d", 0, 0, 1, "A", 1},
                 {"ftp://h/pub/x;TYPE=A", 0, 0, 0, "A", 0},
                 {"ftp://h/pub/x;type=i", 0, 0, 0, "I", 0},
                 {"ftp://h/pub/x;type=z", 0, 0, 0, "", 0},
                 {"ftp://u%3btype=d@h/pub/x", 0, 0, 0, "I", 0},
                 {"ftp://h/pub/x?q;type=d", 0, 0, 0, "I", 0},
                 {"ftp://h/pub/file.txt", 0, 1, 1, "A", 1},
                 {"ftp://h/pub/", 1, 0, 0, "I", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Url u(c.url);
        FtpControl *ctl = ftp_control_new();
        // These flags stand for an earlier attempt in the same fetch, so the second choice can be
        // tested without a server.
        ctl->listing_tried = c.listing_tried;
        ctl->file_tried = c.file_tried;
        ftp_choose_transfer_mode(ctl, u.url);
        EXPECT_EQ(ctl->listing_mode, c.listing);
        EXPECT_STREQ(ctl->transfer_type, c.type);
        EXPECT_EQ(ctl->file_tried, c.file_tried_after);
        ftp_control_free(ctl);
    }
}

TEST(FtpPath, LoginFromUrl)
{
    // Without a user the login is anonymous with a fixed password; a user without a password
    // leaves password NULL, which differs from an empty one. The login is split at ':' and '@'
    // before it is decoded, which is why "b%40ob:p%3Aw" gives "b@ob" and "p:w". The -2 rows show
    // that controls are refused in both parts, blanks at the edge only in the user.
    const struct {
        const char *url;
        const char *user;
        const char *password;
        int rc;
    } cases[] = {{"ftp://h/", "anonymous", "proxyuser@", 0},
                 {"ftp://bob@h/", "bob", nullptr, 0},
                 {"ftp://b%40ob:p%3Aw@h/", "b@ob", "p:w", 0},
                 {"ftp://bob%0d%0aDELE:pw@h/", nullptr, nullptr, -2},
                 {"ftp://bob:p%0a@h/", nullptr, nullptr, -2},
                 {"ftp://b%01ob:pw@h/", nullptr, nullptr, -2},
                 {"ftp://bob:p%ff%f4@h/", nullptr, nullptr, -2},
                 {"ftp://bob%20@h/", nullptr, nullptr, -2},
                 {"ftp://bob:%20pw%20@h/", "bob", " pw ", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Url u(c.url);
        ASSERT_NE(u.url, nullptr);
        FtpControl *ctl = ftp_control_new();
        EXPECT_EQ(ftp_set_login_from_url(ctl, u.url), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(ctl->user, c.user);
            if (c.password == nullptr)
                EXPECT_EQ(ctl->password, nullptr);
            else
                EXPECT_STREQ(ctl->password, c.password);
        }
        ftp_control_free(ctl);
    }
}

/* ---- data store and page ---- */

class FtpStoreTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }
};

std::string read_all(FtpDataStore *s, size_t step)
{
    std::string out;
    std::vector<char> buffer(step);
    for (;;) {
        size_t got = 0;
        long n = ftp_data_store_read(s, step, buffer.data(), &got);
        // EXPECT serves here because ASSERT needs a function without a result. A negative n would
        // fail the test and then leave the loop below, so an error cannot spin forever.
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        EXPECT_EQ((size_t)n, got);
        out.append(buffer.data(), got);
    }
    return out;
}

/* Every line of the store in order; one longer than the store hands out as "<n bytes>". */
std::vector<std::string> read_lines(FtpDataStore *s)
{
    std::vector<std::string> lines;
    const char *line;
    size_t length;
    int rc;
    // A NULL line with a length is a line that was read past but is too long to hand out. The loop
    // ends on 0 at the end of the store as well as on an error, and the check behind it tells the
    // two apart.
    while ((rc = ftp_data_store_read_line(s, &line, &length)) > 0)
        lines.push_back(line != nullptr ? std::string(line, length)
                                        : "<" + std::to_string(length) + " bytes>");
    EXPECT_EQ(rc, 0);
    return lines;
}

TEST_F(FtpStoreTest, MemoryUpToTheLimitThenOneFile)
{
    load("MemoryCacheSize 4096\n");
    FtpDataStore *s = ftp_data_store_new();
    ASSERT_NE(s, nullptr);
    // The limit is read from the store and not assumed to equal the option, so the test holds
    // whatever the store derives from it.
    const uint64_t limit = s->memory_limit;
    ASSERT_GT(limit, 10u);
    std::string data;
    // One byte more than the limit. The letters repeat only after 26 bytes, because 7 and 26 share
    // no factor, so a piece of 3 bytes lost or swapped shows in the comparison.
    for (uint64_t i = 0; i <= limit; i++)
        data.push_back((char)('a' + i * 7 % 26));

    /* Exactly the limit stays in memory, in steps of 3. */
    for (size_t at = 0; at < limit; at += 3) {
        // The last piece may be shorter, which makes the store land on the limit exactly and not
        // beyond it.
        size_t n = std::min<size_t>(3, limit - at);
        ASSERT_EQ(ftp_data_store_append(s, data.data() + at, n), (long)n);
    }
    EXPECT_EQ(s->temp_file, nullptr);
    EXPECT_EQ(s->size, limit);
    EXPECT_TRUE(temp_files().empty());
    // Reading in steps of 7 what was written in steps of 3 shows that the pieces of the writer do
    // not matter to the reader.
    EXPECT_EQ(read_all(s, 7), data.substr(0, limit));

    /* One byte more moves everything into one temporary file. */
    ASSERT_EQ(ftp_data_store_append(s, data.data() + limit, 1), 1);
    ASSERT_NE(s->temp_file, nullptr);
    EXPECT_EQ(s->data, nullptr);
    ASSERT_EQ(temp_files().size(), 1u);
    /* In the thread's body directory. */
    EXPECT_EQ(temp_files()[0].rfind("kspl-dir-", 0), 0u) << temp_files()[0];
    // The name of the directory is as long as its template, so the slash and the prefix of the
    // file must start right behind that length.
    EXPECT_EQ(temp_files()[0].find("/kspl_"), strlen(BODY_DIR_TEMPLATE)) << temp_files()[0];
    EXPECT_EQ(read(s->temp_file), data);
    // The first read_all moved the offset to the end of the bytes in memory. Without going back,
    // only the byte appended last would be read from the file.
    s->read_offset = 0;
    EXPECT_EQ(read_all(s, 5), data);

    // A reset deletes the temporary file and sets the size to 0 but keeps the limit, so the store
    // can take another transfer.
    ftp_data_store_reset(s);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->memory_limit, limit);
    ftp_data_store_free(s);
}

/* Lines come whole and end alike in memory and in the file: behind a CR or LF and the
 * run of line ends after it, however long the line, wherever the file's reads cut it. */
TEST_F(FtpStoreTest, LinesFromMemoryAndFromTheFileAlike)
{
    load("MemoryCacheSize 4096\n");
    /* Short lines ahead of a long one, so that the file's reads cut the long one. */
    std::string lead;
    // 1200 lines of 100 bytes, 120000 bytes in all.
    for (int i = 0; i < 1200; i++)
        lead += std::string(99, 'p') + "\n";
    const std::string long_line = std::string(60000, 'l') + "\r\n";
    // With its LF this is FTP_STORE_LINE_MAX bytes, the longest line still handed out whole. The
    // next text is one byte above that even without a line end.
    const std::string longest = std::string(FTP_STORE_LINE_MAX - 1, 'm') + "\n";
    const std::string over = std::string(FTP_STORE_LINE_MAX + 1, 'o');
    const std::string huge(3 * FTP_STORE_LINE_MAX + 5, 'h');
    // Line ends count towards the length: the 65537 bytes of over and its CR LF give 65539, and
    // huge has 196613 bytes plus 4 or 1 for its line ends. In the row of 'e' the CR is byte
    // 131072, twice 65536, so the ten LFs that belong to the same run only start behind that
    // boundary; 131071 + 1 + 10 gives 131082.
    const struct {
        std::string text;
        std::vector<std::string> lines; /* a line too long to hand out: "<n bytes>" */
    } cases[] = {
        {"a\r\nbb\n\nccc", {"a\r\n", "bb\n\n", "ccc"}},
        {"a\rb\rc\r", {"a\r", "b\r", "c\r"}},
        {std::string("\r\nx\0y\n", 6), {"\r\n", std::string("x\0y\n", 4)}},
        {std::string(1500, 'n') + "\r\nz", {std::string(1500, 'n') + "\r\n", "z"}},
        {lead + long_line + "b", {"<lead>", long_line, "b"}},
        {lead + longest + over + "\r\nc\n", {"<lead>", longest, "<65539 bytes>", "c\n"}},
        {over, {"<65537 bytes>"}},
        /* Too long, and its line end read apart from the rest of it. */
        {huge + "\r\n\r\nnext\n", {"<196617 bytes>", "next\n"}},
        {huge + "\rnext\n", {"<196614 bytes>", "next\n"}},
        {std::string(2 * 65536 - 1, 'e') + "\r" + std::string(10, '\n') + "t",
         {"<131082 bytes>", "t"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> want;
        for (const auto &line : c.lines) {
            if (line != "<lead>")
                want.push_back(line);
            else
                for (int i = 0; i < 1200; i++)
                    want.push_back(std::string(99, 'p') + "\n");
        }
        for (int in_file = 0; in_file < 2; in_file++) {
            SCOPED_TRACE(c.text.substr(0, 20) + (in_file ? " in the file" : " in memory"));
            FtpDataStore *s = ftp_data_store_new();
            // The limit alone picks the place: with 0 the first byte already goes to a file, with
            // the size of the text all of it stays in memory.
            s->memory_limit = in_file ? 0 : c.text.size();
            ASSERT_EQ(ftp_data_store_append(s, c.text.data(), c.text.size()), (long)c.text.size());
            ASSERT_EQ(s->temp_file != nullptr, in_file == 1);
            std::vector<std::string> got = read_lines(s);
            // The vectors are compared inside EXPECT_TRUE, so a failure prints two numbers and not
            // some hundred kilobytes of text.
            EXPECT_TRUE(got == want) << got.size() << " lines, the first of "
                                     << (got.empty() ? 0 : got[0].size()) << " bytes";
            /* After the end the next call starts at the first line again. */
            EXPECT_TRUE(read_lines(s) == want);
            ftp_data_store_free(s);
        }
    }
    EXPECT_TRUE(temp_files().empty());
}

/* Renders listing (as LIST sent it) for url; the page text. type is the Content-Type the
 * page must be sent with. */
std::string render(const std::string &listing, const std::string &url,
                   const std::string &type = "text/html")
{
    Url u("ftp://" + url);
    EXPECT_NE(u.url, nullptr);
    FtpClient *client = ftp_client_new();
    HttpExchange *ex = http_exchange_new();
    if (!listing.empty())
        ftp_data_store_append(client->data, listing.data(), listing.size());
    // No transfer runs here that would choose the mode, so it is set by hand before the page is
    // built.
    client->control->listing_mode = 1;
    // 19 is the length of this head. The builder must keep the status line and add the two fields
    // checked below.
    http_head_set(ex->response_head, "HTTP/1.0 200 OK\r\n\r\n", 19);
    EXPECT_EQ(ftp_http_build_response(client, ex, u.url), 0);
    std::string page(ex->response_body->data != nullptr ? ex->response_body->data : "",
                     (size_t)ex->response_body->size);
    std::string head(ex->response_head->text, ex->response_head->text_len);
    // The whole head is compared, so a second Content-Type or a length that differs from the body
    // fails each test that renders a page.
    EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                        "\r\nContent-Type: " + type + "\r\n\r\n");
    http_exchange_free(ex);
    ftp_client_free(client);
    return page;
}

/* Browsers read a page without a character set in a legacy one: a page whose names or
 * path are UTF-8 says so, one in any other 8-bit set says nothing. */
TEST_F(FtpStoreTest, PageNamesItsCharacterSetOnlyWhenItIsUtf8)
{
    load("MemoryCacheSize 1000000\n");
    const char utf8[] = "text/html; charset=utf-8";
    // The bytes of names and path are judged together: "/%C3%9Cber/" switches the type although
    // the name is plain, while a single byte that fits no UTF-8 sequence leaves the character set
    // out. The literal is broken before the 'e' because a hex escape takes all hex digits that
    // follow, so "\x9fe" would be read as one escape.
    const struct {
        const char *name; /* of the one file listed */
        const char *path;
        const char *type;
    } cases[] = {
        {"plain.txt", "/pub/", "text/html"},
        {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac.txt", "/pub/", utf8},
        {"\xf0\x9f\x93\x81.txt", "/pub/", utf8},
        {"plain.txt", "/%C3%9Cber/", utf8},               /* the path in the heading */
        {"caf\xe9.txt", "/pub/", "text/html"},            /* Latin-1 */
        {"a\xc3\xbc b\xe9.txt", "/pub/", "text/html"},    /* mixed */
        {"plain.txt", "/caf%E9/", "text/html"},
        {"\xc0\xaf.txt", "/pub/", "text/html"},           /* overlong form */
        {"\xed\xa0\x80.txt", "/pub/", "text/html"},       /* surrogate */
        {"\xf4\x90\x80\x80.txt", "/pub/", "text/html"},   /* above U+10FFFF */
        {"cut\xe2\x82", "/pub/", "text/html"},             /* sequence cut short */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + std::string(" in ") + c.path);
        std::string page = render(std::string("-rw-r--r-- 1 o g 3 Jan  1  2020 ") + c.name + "\r\n",
                                  std::string("h") + c.path, c.type);
        // A row with a link shows that the line was taken as an entry, so the type was not judged
        // on a page without the name.
        EXPECT_NE(page.find("</A></TD>"), std::string::npos);
    }
}

TEST_F(FtpStoreTest, PageHeadingRowsAndEscapes)
{
    load("MemoryCacheSize 1000000\n");
    // The "total" line is no entry, but beside recognised lines it must not bring up the raw
    // listing, which is checked by the search for "<PRE>" below.
    std::string page = render("total 3\r\n"
                              "-rw-r--r-- 1 o g 10241 Jan  1  2020 a b#%.txt\r\n"
                              "lrwxrwxrwx 1 o g 5 Jan  1  2020 <l> -> x\r\n",
                              "u:pw@h:2121/pub/sub/");
    // rfind with position 0 can only match at the very start, so this asks whether the page begins
    // with the text.
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                         "<!-- HTML directory listing generated by Ormak Palisar 3.2.0.34 -->\n"
                         "<HTML>\n<HEAD>\n <TITLE>FTP Server: h</TITLE>\n",
                         0),
              0u);
    EXPECT_NE(page.find(" <BASE href=\"ftp://u:pw@h:2121/pub/sub/\"/>\n</HEAD>\n<BODY>\n"),
              std::string::npos);
    // The links carry the password, so that following them logs in again, but the visible text
    // shows only the user. Each directory links to the path up to and including itself.
    EXPECT_NE(page.find(" <H2>FTP Directory: <A href=\"ftp://u:pw@h:2121/\">ftp://u@h:2121</A>/"
                        "<A href=\"ftp://u:pw@h:2121/pub/\">pub</A>/"
                        "<A href=\"ftp://u:pw@h:2121/pub/sub/\">sub</A>/</H2>\n <HR/>\n <TABLE>\n"),
              std::string::npos)
        << page;
    // The name is escaped in two ways: for the link blank, '#' and '%' become %20, %23 and %25, as
    // '#' would otherwise start a fragment, while the visible text needs none of that. The 10241
    // bytes show as 11 kB by the scaling tested above.
    EXPECT_NE(page.find("  <TR>\n   <TD>[FILE]</TD>\n"
                        "   <TD><A href=\"a%20b%23%25.txt\">a b#%.txt</A></TD>\n"
                        "   <TD align=\"right\">11&nbsp;kB</TD>\n"
                        "   <TD>01.01.2020 00:00:00</TD>\n  </TR>\n"),
              std::string::npos)
        << page;
    // The size cell of a link stays empty although the line gives 5. The angle brackets are
    // percent-encoded in the link and written as entities in the text.
    EXPECT_NE(page.find("   <TD>[LINK]</TD>\n   <TD><A href=\"%3Cl%3E\"><I>&lt;l&gt;</I></A></TD>\n"
                        "   <TD align=\"right\"></TD>\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<PRE>"), std::string::npos);
    const std::string footer =
        " </TABLE>\n <HR/>\n <I>Generated by Ormak Palisar 3.2.0.34</I>\n</BODY>\n</HTML>\n";
    // Guards the subtraction below, which would wrap around for a page shorter than the footer.
    ASSERT_GT(page.size(), footer.size());
    EXPECT_EQ(page.substr(page.size() - footer.size()), footer);
    /* A user at the default port: the heading shows no port, as the authority wrote none. */
    page = render("total 0\r\n", "u@h/pub/");
    EXPECT_NE(page.find(" <H2>FTP Directory: <A href=\"ftp://u@h/\">ftp://u@h</A>/"),
              std::string::npos)
        << page;
}

TEST_F(FtpStoreTest, DateCellOfAYearBeyondThirtyTwoBits)
{
    load("MemoryCacheSize 1000000\n");
    /* A year of hours after June 2147483647: in the year 2147483648 tm_year plus 1900
     * passes INT_MAX. */
    std::string page = render("X.TXT;1 2 15-JUN-2147483647 8784:00 [SYSTEM] (RWED,RWED,RE,RE)\r\n",
                              "h/");
    EXPECT_NE(page.find(".06.2147483648 "), std::string::npos) << page;
}

TEST_F(FtpStoreTest, UnrecognisedListingShownInPreAndEmptyListingAsEmptyTable)
{
    load("MemoryCacheSize 1000000\n");
    // With no recognised line the page shows the listing as it came, with its line ends kept and
    // its markup escaped, below a table without rows.
    std::string page = render("garbage <b>\r\nmore\n", "h/");
    EXPECT_NE(page.find(" <TABLE>\n </TABLE>\n <PRE>\ngarbage &lt;b&gt;\r\nmore\n </PRE>\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<A href=\"ftp://h/\">ftp://h</A>/</H2>"), std::string::npos) << page;
    // An empty listing is an empty directory and no failure: the rule follows the table directly,
    // without a raw part.
    page = render("", "h/");
    EXPECT_NE(page.find(" <TABLE>\n </TABLE>\n <HR/>\n"), std::string::npos) << page;
}

/* No name is cut: a line with a NUL byte is no entry (a name cut at it would link to
 * another file), and the raw listing shows every line whole, a NUL as a blank. */
TEST_F(FtpStoreTest, NoNameOrLineOfTheListingIsCut)
{
    load("MemoryCacheSize 1000000\n");
    // The length 86 is given because the text has a NUL inside: 47 bytes for the first line and 39
    // for the second. Built from the pointer alone, the string would end at "evil.txt" and the
    // test would prove nothing.
    std::string page = render(std::string("-rw-r--r-- 1 a b 12 Jan 01 2020 evil.txt\0.jpg\r\n"
                                          "-rw-r--r-- 1 a b 3 Jan 01 2020 ok.txt\r\n",
                                          86),
                              "h/");
    EXPECT_NE(page.find("<A href=\"ok.txt\">ok.txt</A>"), std::string::npos) << page;
    // The search is for the start of the name, so the check also fails if a cut "evil.txt" is
    // linked.
    EXPECT_EQ(page.find("evil"), std::string::npos) << page;
    const std::string raw = "garbage " + std::string(2000, 'g');
    page = render(raw + std::string("<x\0y>\r\nmore\n", 12), "h/");
    EXPECT_NE(page.find(" <PRE>\n" + raw + "&lt;x y&gt;\r\nmore\n </PRE>\n"), std::string::npos)
        << page;
}

/* A TCP connection from address from to 127.0.0.1:port; the descriptor. */
int connect_from(const char *from, int port)
{
    // The caller closes the descriptor. The checks use EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

TEST_F(FtpStoreTest, ActiveDataConnectionOnlyFromTheControlPeer)
{
    FtpFetch f = {};
    f.client = ftp_client_new();
    f.data = endpoint_new_outgoing();
    ASSERT_NE(f.data, nullptr);
    Socket *listener = f.data->connection->socket;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; bound_port
    // below asks which one it was.
    ASSERT_EQ(sock_bind(listener, "127.0.0.1", 0), 0);
    ASSERT_EQ(sock_listen(listener, 4), 0);
    f.data->connected = 1;
    // Set by hand, as no command exchange has put the client into active mode. A connection that
    // is accepted clears it again, which the checks below rely on.
    f.client->control->active_listen = 1;
    int port = loopback::bound_port(listener->fd);
    ASSERT_GT(port, 0);
    // inet_addr gives the address in network byte order, the form in which ftp_data_accept gets
    // the control peer to compare with.
    uint32_t server = inet_addr("127.0.0.1");

    /* Another machine's connection is closed and the wait goes on. */
    int foreign = connect_from("127.0.0.2", port);
    // The foreign connection is already established by the system's queue, so it has to be
    // accepted before its address can be seen. The result 0 means no data connection yet, and
    // active_listen stays set.
    EXPECT_EQ(ftp_data_accept(&f, server), 0);
    EXPECT_EQ(f.client->control->active_listen, 1);
    char byte;
    // Reading 0 bytes is the end of the stream, so the connection was closed and not just left
    // waiting. The leading :: calls the system function instead of the fixture's read used above.
    EXPECT_EQ(::read(foreign, &byte, 1), 0);
    close(foreign);

    int own = connect_from("127.0.0.1", port);
    EXPECT_EQ(ftp_data_accept(&f, server), 1);
    EXPECT_EQ(f.client->control->active_listen, 0);
    EXPECT_EQ(f.data->connection->connected, 1);
    EXPECT_EQ(::write(own, "x", 1), 1);
    char *data = nullptr;
    // The byte written by the peer arrives through f.data, so its connection now uses the accepted
    // socket and no longer the listener.
    EXPECT_EQ(conn_recv_ftp_block(f.data->connection, &data), 1);
    close(own);
    endpoint_free(f.data);
    ftpclient_release(&f);
}

} // namespace
