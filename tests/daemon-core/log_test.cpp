/* Tests of the logging front end: level filtering into a log file, options, access lines, swaps under load. */
#include "daemon/core/log.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/msgcat.h"
#include "tests/daemon-core/config_fixture.h"
#include "tests/support/test_files.h"

namespace {

using test_files::read_lines;
using test_files::StderrCapture;
using test_files::TempDir;

/* The part of a log-file line after the product code: "LEVEL text". */
std::string after_product(const std::string &line)
{
    // The marker ": KSPL: " is 8 characters long, so the text 8 past its start begins at the
    // level: "... kspalisar[12]: KSPL: INFO a" gives "INFO a". A line without the marker comes
    // back wrapped in "<malformed: ...>", so a comparison fails and shows the whole line.
    size_t p = line.find(": KSPL: ");
    return p == std::string::npos ? "<malformed: " + line + ">" : line.substr(p + 8);
}

// Reads the file again on every call, so a test can log more and then compare the full contents so
// far, in file order.
std::vector<std::string> logged(const std::string &path)
{
    std::vector<std::string> out;
    for (const std::string &l : read_lines(path))
        out.push_back(after_product(l));
    return out;
}

/* English catalogue, program name "kspalisar", no logger and no configuration. */
class LogTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs, so the
    // process-wide state is reset either way.
    void SetUp() override
    {
        // The locale has to be set before the catalogue is loaded, because the tests compare
        // against English message texts.
        setenv("LC_ALL", "C", 1);
        log_set_program_path("/opt/palisar/sbin/kspalisar");
        ASSERT_EQ(msg_catalogue_load(), 0);
    }
    // Logger, configuration, catalogue and program path outlive a single test in the process. Each
    // is put back here so that the next test starts from the state the fixture promises.
    void TearDown() override
    {
        log_close();
        config_free();
        msg_catalogue_close();
        log_set_program_path(nullptr);
    }

    // Value-initialisation leaves the fields not set here at zero or null. log_file borrows the
    // buffer of file_, so the result must not outlive the fixture; tests that log elsewhere
    // overwrite the pointer with a string they keep alive themselves.
    LogSettings settings(int log_level, int debug_level)
    {
        LogSettings s{};
        s.log_level = log_level;
        s.debug_level = debug_level;
        s.log_file = file_.c_str();
        return s;
    }

    // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement and a following config_load sees the complete text. The running logger is
    // not affected until the configuration is loaded and the log is opened or reopened.
    void write_config(const std::string &body)
    {
        std::ofstream(conf_) << "TemporaryDir " << dir_.path() << "\n" << body;
    }

    // Must stay the first member: the initialisers of file_ and conf_ call it, and members are
    // initialised in declaration order.
    TempDir dir_;
    std::string file_ = dir_.file("palisar.log");
    std::string conf_ = dir_.file("kspalisar.conf");
};

// The text is nothing but its first argument, so the tests can predict a full log entry: "probe"
// at INFO is written as "INFO probe".
const int kText = LOG_MSG_ACCESS_1; /* "{1}" */

} // namespace

// The rows follow one rule. LogLevel picks a threshold level; more severe levels pass at any
// sub-level, the threshold level passes up to DebugLevel, and less severe levels are dropped. With
// 4/4 the threshold is WARNING, so WARNING/4 is written and WARNING/5 is not, while ERROR/15 still
// is.
TEST_F(LogTest, FilterByLogLevelAndDebugLevel)
{
    const struct {
        int log_level;
        int debug_level;
        int level;
        int sublevel;
        bool written;
    } cases[] = {
        /* defaults: ALERT and ERROR always, WARNING up to sub-level 4, INFO never */
        {4, 4, KSLOG_ALERT, 15, true},
        {4, 4, KSLOG_ERROR, 15, true},
        {4, 4, KSLOG_WARNING, 4, true},
        {4, 4, KSLOG_WARNING, 5, false},
        {4, 4, KSLOG_INFO, 0, false},
        /* LogLevel 6, DebugLevel 0: INFO sub-level 0 only */
        {6, 0, KSLOG_INFO, 0, true},
        {6, 0, KSLOG_INFO, 1, false},
        {6, 0, KSLOG_WARNING, 15, true},
        {6, 0, KSLOG_DEBUG, 0, false},
        /* LogLevel 1: ALERT up to the debug sub-level */
        {1, 2, KSLOG_ALERT, 2, true},
        {1, 2, KSLOG_ALERT, 3, false},
        {1, 2, KSLOG_ERROR, 0, false},
        /* LogLevel 7 with DebugLevel 15 lets everything through; larger sub-levels
         * count as 15 */
        {7, 15, KSLOG_DEBUG, 15, true},
        {7, 15, KSLOG_DEBUG, 40, true},
        {7, 3, KSLOG_DEBUG, 40, false},
        /* LogLevel 2 is ERROR, 5 is WARNING */
        {2, 0, KSLOG_ERROR, 0, true},
        {2, 0, KSLOG_WARNING, 0, false},
        {5, 0, KSLOG_WARNING, 0, true},
        {5, 0, KSLOG_INFO, 0, false},
    };
    // Indexed by the KSLOG_ constants, so the order must match their values, from ALERT at 0 to
    // DEBUG at 4.
    static const char *const names[] = {"ALERT", "ERROR", "WARNING", "INFO", "DEBUG"};
    for (const auto &c : cases) {
        // Removing the file before the logger is opened again keeps lines of earlier rows out of
        // this row's comparison.
        unlink(file_.c_str());
        LogSettings s = settings(c.log_level, c.debug_level);
        ASSERT_EQ(log_open_settings(&s), 0);
        // A filtered message also returns 0, so the return value cannot tell the two outcomes
        // apart; the file contents decide.
        EXPECT_EQ(log_msg(c.sublevel, c.level, kText, 1, KSMRES_STRING, "probe"), 0);
        std::vector<std::string> expected;
        if (c.written)
            expected.push_back(std::string(names[c.level]) + " probe");
        EXPECT_EQ(logged(file_), expected)
            << "LogLevel " << c.log_level << " DebugLevel " << c.debug_level << " level "
            << c.level << "/" << c.sublevel;
    }
}

/* Every entry point filters alike; a filtered message is dropped before its arguments
 * are rendered (an argument of an unknown kind cannot be rendered: rendering it fails). */
TEST_F(LogTest, FilteredMessagesAreNeitherWrittenNorRendered)
{
    // The last two rows use negative numbers. Level -3 passes even at LogLevel 1, where ALERT is
    // the threshold, but a negative sub-level does not lift an ERROR over that threshold.
    const struct {
        int log_level;
        int debug_level;
        int level;
        int sublevel;
        bool passes;
    } cases[] = {
        {4, 4, KSLOG_WARNING, 4, true},  {4, 4, KSLOG_WARNING, 5, false},
        {4, 4, KSLOG_INFO, 0, false},    {4, 4, KSLOG_ERROR, 15, true},
        {7, 15, KSLOG_DEBUG, 40, true},  {7, 3, KSLOG_DEBUG, 40, false},
        {1, 0, -3, 0, true},             {1, 0, KSLOG_ERROR, -3, false},
    };
    // The unknown kind makes rendering visible through the return value: -1 means the message
    // passed the filter and rendering was tried, 0 means it was dropped first. The failed messages
    // leave no line either, since the expected texts below have no entry for them.
    const int kBadKind = 99;
    for (const auto &c : cases) {
        unlink(file_.c_str());
        LogSettings s = settings(c.log_level, c.debug_level);
        ASSERT_EQ(log_open_settings(&s), 0);
        std::string where = "LogLevel " + std::to_string(c.log_level) + "/" +
                            std::to_string(c.debug_level) + " message " +
                            std::to_string(c.level) + "/" + std::to_string(c.sublevel);
        EXPECT_EQ(log_enabled(c.sublevel, c.level), c.passes ? 1 : 0) << where;
        EXPECT_EQ(log_msg(c.sublevel, c.level, kText, 1, kBadKind, 0), c.passes ? -1 : 0)
            << where;
        // The argument list stays with the caller after log_msg_args, on success and on failure,
        // and is freed here.
        ksmres_args *bad = ksmres_args_new();
        ASSERT_NE(bad, nullptr);
        ksmres_args_add_kind(bad, kBadKind);
        EXPECT_EQ(log_msg_args(c.sublevel, c.level, kText, bad), c.passes ? -1 : 0) << where;
        ksmres_args_free(bad);

        ksmres_args *good = ksmres_args_new();
        ASSERT_NE(good, nullptr);
        ksmres_args_add_string(good, "args");
        EXPECT_EQ(log_msg_args(c.sublevel, c.level, kText, good), 0) << where;
        ksmres_args_free(good);
        EXPECT_EQ(log_msg(c.sublevel, c.level, kText, 1, KSMRES_STRING, "msg"), 0) << where;
        // Null fields after the first are left out together with their separator, so this gives "a
        // ; c". The sub-level comes before the level, as in log_msg.
        EXPECT_EQ(log_strings("a", nullptr, "c", nullptr, c.sublevel, c.level), 0) << where;
        std::vector<std::string> texts;
        // Cuts the level word, "INFO a ; c" becoming "a ; c", so that one expected list serves
        // rows of different levels, including the one with level -3.
        for (const std::string &l : logged(file_))
            texts.push_back(l.substr(l.find(' ') + 1));
        std::vector<std::string> expected;
        if (c.passes)
            expected = {"args", "msg", "a ; c"};
        EXPECT_EQ(texts, expected) << where;
    }
    // With no logger open the calls return -1, unlike the 0 for a filtered message, so a caller
    // can tell the two apart.
    log_close();
    EXPECT_EQ(log_enabled(0, KSLOG_ALERT), 0);
    EXPECT_EQ(log_msg(0, KSLOG_ALERT, kText, 1, KSMRES_STRING, "closed"), -1);
    EXPECT_EQ(log_msg_args(0, KSLOG_ALERT, kText, nullptr), -1);
}

// LogLevel 0 maps to threshold -1, below ALERT at 0, so no message could pass. Opening reports
// success but leaves no logger behind, which is why the later call returns -1 and not 0.
TEST_F(LogTest, LogLevelZeroWritesNothing)
{
    LogSettings s = settings(0, 15);
    ASSERT_EQ(log_open_settings(&s), 0);
    EXPECT_EQ(log_is_open(), 0);
    EXPECT_EQ(log_msg(0, KSLOG_ALERT, kText, 1, KSMRES_STRING, "alert"), -1);
    EXPECT_NE(access(file_.c_str(), F_OK), 0) << "no log file is created";
}

// Printing to a stream needs the loaded catalogue but no logger, so startup errors can be shown
// before logging is set up.
TEST_F(LogTest, NothingLoggedBeforeOpenButConsoleWorks)
{
    EXPECT_EQ(log_msg(0, KSLOG_ALERT, kText, 1, KSMRES_STRING, "early"), -1);
    FILE *f = tmpfile();
    EXPECT_EQ(msg_print(f, LOG_MSG_INIT_FAILED, 0), 0);
    fclose(f);
}

TEST_F(LogTest, LineFormatAndAccessLines)
{
    LogSettings s = settings(7, 15);
    ASSERT_EQ(log_open_settings(&s), 0);
    log_strings("a", nullptr, "c", nullptr, 0, KSLOG_INFO);
    log_strings("GET http://x/", "200", "1234", "ok", 0, KSLOG_INFO);
    log_strings("only", nullptr, nullptr, nullptr, 0, KSLOG_INFO);
    // The first field is required. Without it the call fails and writes nothing, so the file still
    // holds three lines.
    EXPECT_EQ(log_strings(nullptr, "b", nullptr, nullptr, 0, KSLOG_INFO), -1);
    std::vector<std::string> lines = read_lines(file_);
    // Fatal on purpose: the checks below index lines[0].
    ASSERT_EQ(lines.size(), 3u);
    char ident[64];
    snprintf(ident, sizeof ident, " kspalisar[%lu]: KSPL: ", static_cast<unsigned long>(getpid()));
    EXPECT_NE(lines[0].find(ident), std::string::npos) << lines[0];
    /* "YYYY-MM-DD HH:MM:SS host" in front */
    EXPECT_EQ(lines[0][4], '-');
    // "YYYY-MM-DD HH" fills positions 0 to 12, which puts the first colon of the time at 13.
    EXPECT_EQ(lines[0][13], ':');
    EXPECT_EQ(logged(file_), (std::vector<std::string>{"INFO a ; c",
                                                        "INFO GET http://x/ ; 200 ; 1234 ; ok",
                                                        "INFO only"}));
}

TEST_F(LogTest, StderrCopyAndLibraryCallback)
{
    LogSettings s = settings(4, 3);
    ASSERT_EQ(log_open_settings(&s), 0);
    std::string err;
    {
        StderrCapture cap;
        EXPECT_EQ(log_msg_stderr(10436, 1, KSMRES_STRING, "/b.conf"), 0);
        err = cap.text();
    }
    // The leading "ERROR: " belongs to the message text itself. The log file puts the level in
    // front of it, hence "ERROR ERROR: ..." in the entries expected below, whatever the level of
    // the entry.
    EXPECT_EQ(err, "ERROR: could not load config file /b.conf\n");

    ksmres_args *args = ksmres_args_from_list(1, KSMRES_STRING, "/c.conf");
    // Four calls share one argument list and two of them produce lines. At 4/3 the WARNING and
    // ERROR severities pass; the third call is dropped by its message number although its severity
    // would pass, and the last by its level.
    msgcat_log_callback(MSGCAT_SEVERITY_WARNING, 10436, args);
    msgcat_log_callback(MSGCAT_SEVERITY_ERROR, 10436, args);
    msgcat_log_callback(MSGCAT_SEVERITY_WARNING, 100201, args); /* library trace: dropped */
    msgcat_log_callback(MSGCAT_SEVERITY_INTERNAL, 10436, args); /* DEBUG: filtered */
    ksmres_args_free(args);
    EXPECT_EQ(logged(file_),
              (std::vector<std::string>{"ERROR ERROR: could not load config file /b.conf",
                                        "WARNING ERROR: could not load config file /c.conf",
                                        "ERROR ERROR: could not load config file /c.conf"}));
}

// Both paths fail in the same way: code 2, one message on stderr naming the path, and no logger
// open, because none was open before.
TEST_F(LogTest, UnpreparableLogFileFailsWithMessage)
{
    std::string missing_dir = dir_.file("no/such/palisar.log");
    std::string link = dir_.file("link.log");
    // The link dangles. Opening it for creation would make target.log, so the absence of that file
    // at the end shows that the link was refused and not followed.
    ASSERT_EQ(symlink(dir_.file("target.log").c_str(), link.c_str()), 0);
    for (const std::string &path : {missing_dir, link}) {
        LogSettings s = settings(4, 4);
        s.log_file = path.c_str();
        std::string err;
        {
            StderrCapture cap;
            EXPECT_EQ(log_open_settings(&s), 2) << path;
            err = cap.text();
        }
        EXPECT_EQ(err, "Could not initialize the logging system, not enough rights to access "
                       "the LogFile \"" + path + "\"\n");
        EXPECT_EQ(log_is_open(), 0);
        EXPECT_EQ(log_msg(0, KSLOG_ALERT, kText, 1, KSMRES_STRING, "x"), -1);
    }
    EXPECT_NE(access(dir_.file("target.log").c_str(), F_OK), 0) << "link must not be followed";
}

TEST_F(LogTest, OpensFromOptions)
{
    write_config("LogLevel 6\nDebugLevel 0\nLogFile " + file_ + "\nSyslogFacility local3\n");
    ASSERT_EQ(config_load(conf_.c_str(), no_errors), 0);
    EXPECT_EQ(log_syslog_facility(), LOG_LOCAL3);
    EXPECT_EQ(log_debug_level(), 0);
    ASSERT_EQ(log_open(), 0);
    // With LogLevel 6 and DebugLevel 0 the threshold is INFO at sub-level 0, so of these three
    // messages the first alone reaches the file.
    log_msg(0, KSLOG_INFO, kText, 1, KSMRES_STRING, "info0");
    log_msg(1, KSLOG_INFO, kText, 1, KSMRES_STRING, "info1");
    log_msg(0, KSLOG_DEBUG, kText, 1, KSMRES_STRING, "debug0");
    EXPECT_EQ(logged(file_), std::vector<std::string>{"INFO info0"});

    kslog_handle *h = nullptr;
    // A null second argument gives 1, with or without a place for the handle; a log file that
    // cannot be prepared gives 2.
    EXPECT_EQ(log_open_from_config(nullptr, nullptr), 1);
    EXPECT_EQ(log_open_from_config(&h, nullptr), 1);
}

TEST_F(LogTest, FailedReopenKeepsWorkingLogger)
{
    write_config("LogLevel 6\nLogFile " + file_ + "\n");
    ASSERT_EQ(config_load(conf_.c_str(), no_errors), 0);
    ASSERT_EQ(log_open(), 0);
    log_msg(0, KSLOG_INFO, kText, 1, KSMRES_STRING, "before");

    std::string bad = dir_.file("gone/palisar.log");
    write_config("LogLevel 6\nLogFile " + bad + "\n");
    // Loading succeeds although the directory in LogFile does not exist. The path is tried when
    // the log is reopened, so at that point the configuration names the bad file while the logger
    // still writes to the old one.
    ASSERT_EQ(config_load(conf_.c_str(), no_errors), 0);
    {
        StderrCapture cap;
        EXPECT_EQ(log_reopen(), 2);
    }
    EXPECT_EQ(log_is_open(), 1);
    log_msg(0, KSLOG_INFO, kText, 1, KSMRES_STRING, "after");
    // "after" lands in the original file, which shows that the old logger was kept and not closed
    // ahead of the failed attempt.
    EXPECT_EQ(logged(file_), (std::vector<std::string>{"INFO before", "INFO after"}));

    std::string next = dir_.file("next.log");
    write_config("LogLevel 6\nLogFile " + next + "\n");
    ASSERT_EQ(config_load(conf_.c_str(), no_errors), 0);
    EXPECT_EQ(log_reopen(), 0);
    log_msg(0, KSLOG_INFO, kText, 1, KSMRES_STRING, "moved");
    EXPECT_EQ(logged(next), std::vector<std::string>{"INFO moved"});
}

TEST_F(LogTest, ReplacedWhileThreadsLog)
{
    const std::string files[2] = {dir_.file("one.log"), dir_.file("two.log")};
    LogSettings s = settings(7, 15);
    s.log_file = files[0].c_str();
    ASSERT_EQ(log_open_settings(&s), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> attempts{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and stays valid because the threads are joined before the function
        // returns.
        loggers.emplace_back([&, t] {
            char text[32];
            snprintf(text, sizeof text, "thread-%d", t);
            while (!stop.load()) {
                // Results are ignored: between log_close and the next open in the loop below,
                // these calls may find no logger.
                log_msg(0, KSLOG_INFO, kText, 1, KSMRES_STRING, text);
                log_strings(text, "b", nullptr, "d", 0, KSLOG_WARNING);
                attempts++;
            }
        });
    }
    /* Every way of replacing the logger, many times over, while the threads log. */
    for (int round = 0; round < 300; round++) {
        // The file alternates every round and the way of replacing changes in a cycle of three, so
        // six rounds pair each way with both files.
        s.log_file = files[round % 2].c_str();
        switch (round % 3) {
        case 0:
            EXPECT_EQ(log_open_settings(&s), 0);
            break;
        case 1:
            log_close();
            EXPECT_EQ(log_open_settings(&s), 0);
            break;
        case 2:
            /* The catalogue may be replaced too; loggers keep theirs alive. */
            EXPECT_EQ(msg_catalogue_reload(), 0);
            EXPECT_EQ(log_open_settings(&s), 0);
            break;
        }
    }
    // The 300 rounds may finish before the threads have done much. Waiting for 1000 passes makes
    // sure they have really logged before they are stopped.
    while (attempts.load() < 1000)
        std::this_thread::yield();
    // Must come before the joins, since the threads loop until they see it.
    stop = true;
    for (auto &t : loggers)
        t.join();
    msg_catalogue_close();
    log_msg(0, KSLOG_INFO, kText, 1, KSMRES_STRING, "after-close");

    size_t total = 0;
    for (const std::string &f : files) {
        for (const std::string &l : logged(f)) {
            total++;
            // "INFO thread-" has 12 characters and one digit follows, so an intact line has 13. In
            // the other form the digit sits at position 15 and the fields start at 16. Lines that
            // were cut short or ran into each other do not match.
            bool ok = (l.rfind("INFO thread-", 0) == 0 && l.size() == 13) ||
                      (l.rfind("WARNING thread-", 0) == 0 && l.substr(16) == " ; b ; d") ||
                      l == "INFO after-close";
            EXPECT_TRUE(ok) << "unexpected line: " << l;
        }
    }
    // Without this the check above would also hold for two empty files. The exact number is left
    // open because messages sent while the logger is closed are not written.
    EXPECT_GT(total, 0u);
}

TEST(LogNames, ProgramName)
{
    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"/usr/sbin/kspalisar", "kspalisar"},
        {"./kspalisar", "kspalisar"},
        {"kspalisar-test", "kspalisar-test"},
        {nullptr, "kspalisar"},
    };
    for (const auto &c : cases) {
        log_set_program_path(c.path);
        // The name is a heap copy that the caller frees. It is the part of the path after the last
        // slash, or "kspalisar" when no path is set.
        char *name = log_program_name();
        EXPECT_STREQ(name, c.name);
        free(name);
    }
    log_set_program_path(nullptr);
}

TEST(LogNames, FacilitiesAndLevels)
{
    // Names match without regard to case. A null name means LOG_USER, while an empty or unknown
    // one, such as "local8" just past the last local facility, gives LOG_KERN.
    const struct {
        const char *name;
        int facility;
    } facilities[] = {
        {nullptr, LOG_USER},    {"user", LOG_USER},     {"LOCAL3", LOG_LOCAL3},
        {"Daemon", LOG_DAEMON}, {"local7", LOG_LOCAL7}, {"mail", LOG_MAIL},
        {"uucp", LOG_UUCP},     {"syslog", LOG_SYSLOG}, {"bogus", LOG_KERN},
        {"", LOG_KERN},         {"local8", LOG_KERN},
    };
    for (const auto &f : facilities)
        EXPECT_EQ(log_facility_from_name(f.name), f.facility) << (f.name ? f.name : "NULL");

    // Pairs of LogLevel and the least severe level it admits. -1 admits nothing, 3 to 5 all stop
    // at WARNING, and values above 7 count as 7.
    const int thresholds[][2] = {{-1, -1}, {0, -1}, {1, 0}, {2, 1}, {3, 2},
                                 {4, 2},   {5, 2},  {6, 3}, {7, 4}, {9, 4}};
    for (const auto &t : thresholds)
        EXPECT_EQ(log_level_threshold(t[0]), t[1]) << "LogLevel " << t[0];
}

// Several flags can be set but one message is chosen, so the rows with two flags fix the
// precedence. LOG_SCAN_UNSUPPORTED alone gives 10867, but together with LOG_SCAN_PARTIAL it gives
// 10866; LOG_SCAN_BLACKLISTED_EXTENSION likewise gives way to LOG_SCAN_PROCESSING_ERROR.
// Reordering the checks in the function would change these results.
TEST(LogNames, ScanResultMessage)
{
    const struct {
        unsigned flags;
        int msgid;
    } cases[] = {
        {0, 10869},
        {LOG_SCAN_ENCRYPTED | LOG_SCAN_HIT_MAX_RATIO, 10862},
        {LOG_SCAN_HIT_MAX_SIZE | LOG_SCAN_HIT_MAX_RATIO, 10861},
        {LOG_SCAN_BLACKLISTED_EXTENSION, 10868},
        {LOG_SCAN_PROCESSING_ERROR | LOG_SCAN_BLACKLISTED_EXTENSION, 10864},
        {LOG_SCAN_ARCHIVE_BOMB | LOG_SCAN_ENCRYPTED, 10983},
        {LOG_SCAN_SUSPICIOUS | LOG_SCAN_OLE_DAMAGED, 10984},
        {LOG_SCAN_HEADER_MALFORMED, 10986},
        {LOG_SCAN_PARTIAL | LOG_SCAN_UNSUPPORTED, 10866},
        {LOG_SCAN_UNSUPPORTED, 10867},
        {LOG_SCAN_HIT_MAX_RECURSION | LOG_SCAN_SUSPICIOUS, 10863},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_scan_result_msgid(c.flags), c.msgid) << std::hex << c.flags;
}
