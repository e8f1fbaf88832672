/* Tests of the logging library: log-file lines, level filter, file preparation and
 * ownership, locking between threads and processes, records, callbacks and syslog. */
#include "support/kslogger.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_files.h"

namespace {

const uint32_t MSG_PATH_TOO_LONG = 21; /* "error: path too long ({1})" */
const uint32_t MSG_TEXT = 10873;       /* "{1}" */
const uint32_t MSG_PAIR = 10874;       /* "{1} ; {2}" */
const uint32_t MSG_UNKNOWN = 999999;   /* above the highest id */

using test_files::read_file;
using test_files::read_lines;
using test_files::TempDir;

std::string host_name()
{
    char host[257] = {0};
    if (gethostname(host, 256) != 0)
        return "localhost";
    return host;
}

std::string now_text()
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char out[32];
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

bool is_date(const std::string &s)
{
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    if (s.size() != sizeof pattern - 1)
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (pattern[i] == 'd' ? !digit : s[i] != pattern[i])
            return false;
    }
    return true;
}

/* The part of a log-file line behind its date, as the logger must write it. */
std::string line_tail(const std::string &ident, const char *level, const std::string &text,
                      pid_t pid = getpid())
{
    return " " + host_name() + " " + ident + "[" + std::to_string(pid) + "]: KSPL: " + level +
           " " + text;
}

/* Text of a log-file line behind the level, or "" when the line does not have the form
 * "date host ident[pid]: KSPL: LEVEL text". */
std::string text_of_line(const std::string &line, const std::string &ident)
{
    if (line.size() < 20 || !is_date(line.substr(0, 19)))
        return "";
    std::string rest = line.substr(19);
    std::string head = " " + host_name() + " " + ident + "[";
    if (rest.compare(0, head.size(), head) != 0)
        return "";
    size_t colon = rest.find("]: KSPL: ", head.size());
    if (colon == std::string::npos)
        return "";
    size_t level_end = rest.find(' ', colon + 9);
    if (level_end == std::string::npos)
        return "";
    static const char *const levels[] = {"ALERT", "ERROR", "WARNING", "INFO", "DEBUG"};
    std::string level = rest.substr(colon + 9, level_end - colon - 9);
    if (std::find(std::begin(levels), std::end(levels), level) == std::end(levels))
        return "";
    return rest.substr(level_end + 1);
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ASSERT_EQ(ksmres_load_embedded("resource_en.ksr", "/proc/self/exe", &catalogue, nullptr),
                  0);
        ident = "kstest" + std::to_string(getpid());
        logfile = dir.file("palisar.log");
    }
    void TearDown() override
    {
        kslog_close(&handle);
        if (catalogue != nullptr)
            ksmres_close(catalogue);
    }

    int open(const std::string &path, unsigned level = KSLOG_DEBUG, unsigned sublevel = 15,
             const char *user = nullptr, const char *group = nullptr)
    {
        return kslog_open(&handle, KSLOG_PRODUCT_PALISAR, ident.c_str(), path.c_str(),
                          catalogue, LOG_LOCAL3, level, sublevel, user, group);
    }

    TempDir dir;
    ksmres_catalogue *catalogue = nullptr;
    kslog_handle *handle = nullptr;
    std::string ident;
    std::string logfile;
};

TEST_F(Logger, LineHasDateHostIdentPidProductLevelAndText)
{
    ASSERT_EQ(open(logfile), 0);
    std::string before = now_text();
    for (unsigned level = KSLOG_ALERT; level <= KSLOG_DEBUG; level++)
        ASSERT_EQ(kslog_logf(handle, level, 0, MSG_PATH_TOO_LONG, 1, KSMRES_STRING, "/x/y"), 0);
    std::string after = now_text();
    std::vector<std::string> lines = read_lines(logfile);
    ASSERT_EQ(lines.size(), 5u);
    const char *names[] = {"ALERT", "ERROR", "WARNING", "INFO", "DEBUG"};
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        std::string date = lines[i].substr(0, 19);
        EXPECT_TRUE(is_date(date));
        EXPECT_LE(before, date);
        EXPECT_GE(after, date);
        EXPECT_EQ(lines[i].substr(19), line_tail(ident, names[i], "error: path too long (/x/y)"));
    }
    EXPECT_EQ(read_file(logfile).back(), '\n');
}

TEST_F(Logger, TextsAreWrittenVerbatimOnOneLine)
{
    ASSERT_EQ(open(logfile), 0);
    /* Longer than one formatted stream write may be: still written whole. */
    static const std::string long_text(40000, 'L');
    const struct {
        uint32_t id;
        int nargs;
        const char *a;
        const char *b;
        int rc;
        const char *text;
    } cases[] = {
        {MSG_TEXT, 1, "a\nb\r\nc", nullptr, 0, "a b  c"},
        /* Other control bytes (from a peer's value) are written as escapes. */
        {MSG_TEXT, 1, "x\x1b[2J\a\b\t\x7fy", nullptr, 0, "x\\x1b[2J\\x07\\x08\\x09\\x7fy"},
        {MSG_PAIR, 2, "\x01", "\x1f\xc3\xa4", 0, "\\x01 ; \\x1f\xc3\xa4"},
        {MSG_TEXT, 1, "%s%n%x%% %1$s", nullptr, 0, "%s%n%x%% %1$s"},
        {MSG_PAIR, 2, "left", "right", 0, "left ; right"},
        /* An argument count that differs from the text's is written all the same. */
        {MSG_PATH_TOO_LONG, 0, nullptr, nullptr, 0, "error: path too long ()"},
        {MSG_TEXT, 2, "one", "two", 0, "one"},
        {MSG_UNKNOWN, 1, "x", nullptr, -1, nullptr},
        {MSG_TEXT, 1, long_text.c_str(), nullptr, 0, long_text.c_str()},
    };
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        int rc = c.nargs == 0   ? kslog_logf(handle, KSLOG_INFO, 0, c.id, 0)
                 : c.nargs == 1 ? kslog_logf(handle, KSLOG_INFO, 0, c.id, 1, KSMRES_STRING, c.a)
                                : kslog_logf(handle, KSLOG_INFO, 0, c.id, 2, KSMRES_STRING, c.a,
                                             KSMRES_STRING, c.b);
        EXPECT_EQ(rc, c.rc);
        if (c.text != nullptr)
            expected.push_back(c.text);
    }
    std::vector<std::string> texts;
    for (const auto &line : read_lines(logfile))
        texts.push_back(text_of_line(line, ident));
    ASSERT_EQ(texts.size(), expected.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_TRUE(texts[i] == expected[i]) << "line " << i << ": " << texts[i].substr(0, 80);
}

TEST_F(Logger, CatalogueTextsStayInTheirCharsetAndPeerBytesAreEscaped)
{
    /* The line is cleaned for the set the catalogue is converted to: its umlauts are
     * characters of that set and stay, a peer's C1 control (in UTF-8 or as the raw
     * byte) is escaped, and so is whatever is no character of the set. */
    const struct {
        const char *charset;
        const char *text;
    } cases[] = {
        {"UTF-8", "DNS-Cache-Eintrag f\xc3\xbcr h\\xc2\\x9b\\x9b\xc3\xa4 konnte nicht "
                  "hinzugef\xc3\xbcgt werden"},
        {"ISO-8859-1", "DNS-Cache-Eintrag f\xfcr h\xc2\\x9b\\x9b\xc3\xa4 konnte nicht "
                       "hinzugef\xfcgt werden"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.charset);
        kslog_close(&handle);
        ksmres_close(catalogue);
        catalogue = nullptr;
        ASSERT_EQ(ksmres_load_embedded("resource_de.ksr", "/proc/self/exe", &catalogue,
                                       c.charset),
                  0);
        unlink(logfile.c_str());
        ASSERT_EQ(open(logfile), 0);
        /* 10009: "DNS-Cache-Eintrag für {1} konnte nicht hinzugefügt werden" */
        ASSERT_EQ(kslog_logf(handle, KSLOG_INFO, 0, 10009, 1, KSMRES_STRING,
                             "h\xc2\x9b\x9b\xc3\xa4"),
                  0);
        std::vector<std::string> lines = read_lines(logfile);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(text_of_line(lines[0], ident), c.text);
    }
}

TEST_F(Logger, LevelFilter)
{
    const struct {
        unsigned open_level, open_sub, level, sub;
        bool passes;
    } cases[] = {
        {2, 0, 2, 0, true},     {2, 0, 2, 1, false},    {2, 0, 1, 15, true},
        {2, 0, 1, 1000, true},  {2, 0, 0, 7, true},     {2, 0, 3, 0, false},
        {2, 15, 2, 15, true},   {2, 15, 2, 500, true},  {2, 15, 3, 0, false},
        {9, 0, 4, 0, true},     {9, 0, 4, 1, false},    {9, 99, 4, 99, true},
        {9, 99, 5, 0, false},   {0, 0, 0, 0, true},     {0, 0, 0, 1, false},
        {0, 99, 0, 200, true},  {0, 99, 1, 0, false},   {4, 15, 0x10000000, 0, false},
        {4, 15, 0xFFFFFFFF, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "open " << c.open_level << "/" << c.open_sub
                                        << " message " << c.level << "/" << c.sub);
        unlink(logfile.c_str());
        ASSERT_EQ(open(logfile, c.open_level, c.open_sub), 0);
        EXPECT_EQ(kslog_level_enabled(handle, c.level, c.sub), c.passes ? 1 : 0);
        EXPECT_EQ(kslog_logf(handle, c.level, c.sub, MSG_TEXT, 1, KSMRES_STRING, "m"), 0);
        EXPECT_EQ(read_lines(logfile).size(), c.passes ? 1u : 0u);
        kslog_close(&handle);
    }
    EXPECT_EQ(kslog_level_enabled(nullptr, 0, 0), 0);
}

TEST_F(Logger, OpenRejectsBadArguments)
{
    kslog_handle *existing = nullptr;
    ASSERT_EQ(kslog_open(&existing, 8, "x", nullptr, catalogue, LOG_DAEMON, 4, 0, nullptr,
                         nullptr),
              0);
    kslog_handle *held = existing;
    const struct {
        bool null_pointer;
        bool already;
        unsigned product;
        const char *ident;
        bool null_catalogue;
    } cases[] = {
        {true, false, 8, "x", false},  {false, true, 8, "x", false},
        {false, false, 13, "x", false}, {false, false, 8, "", false},
        {false, false, 8, nullptr, false}, {false, false, 8, "x", true},
    };
    for (const auto &c : cases) {
        kslog_handle *h = c.already ? held : nullptr;
        int rc = kslog_open(c.null_pointer ? nullptr : &h, c.product, c.ident, logfile.c_str(),
                            c.null_catalogue ? nullptr : catalogue, LOG_DAEMON, 4, 0, nullptr,
                            nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(h, c.already ? held : nullptr);
    }
    EXPECT_NE(access(logfile.c_str(), F_OK), 0) << "a rejected open creates no file";
    EXPECT_EQ(kslog_close(&existing), 0);
    EXPECT_EQ(existing, nullptr);
    EXPECT_EQ(kslog_close(&existing), -1);
    EXPECT_EQ(kslog_close(nullptr), -1);
    EXPECT_EQ(kslog_logf(nullptr, 0, 0, MSG_TEXT, 1, KSMRES_STRING, "x"), -1);
    EXPECT_EQ(kslog_log_args(nullptr, 0, 0, MSG_TEXT, nullptr), -1);
}

TEST_F(Logger, EmptyPathLogsToSyslogOnly)
{
    for (const char *path : {"", static_cast<const char *>(nullptr)}) {
        ASSERT_EQ(kslog_open(&handle, 8, ident.c_str(), path, catalogue, LOG_DAEMON, 4, 15,
                             "root", "root"),
                  0);
        EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "x"), 0);
        kslog_close(&handle);
    }
    EXPECT_EQ(system(("test -z \"$(ls -A '" + dir.path() + "')\"").c_str()), 0)
        << "nothing may be created";
}

TEST_F(Logger, FileIsCreatedAgainAfterRemovalAndWhenItsDirectoryAppears)
{
    ASSERT_EQ(open(logfile), 0);
    ASSERT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "first"), 0);
    ASSERT_EQ(unlink(logfile.c_str()), 0);
    ASSERT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "second"), 0);
    std::vector<std::string> lines = read_lines(logfile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of_line(lines[0], ident), "second");
    kslog_close(&handle);

    std::string later = dir.file("later/palisar.log");
    EXPECT_EQ(open(later), -4) << "the directory does not exist yet";
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "lost"), -1);
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
    EXPECT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "kept"), 0);
    lines = read_lines(later);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of_line(lines[0], ident), "kept");
}

TEST_F(Logger, OwnerAndModeAreSetOnlyWhenUserAndGroupResolve)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    const struct {
        const char *user;
        const char *group;
        bool exists; /* before the open: owned 0:0, mode 0644 */
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t recreated_mode; /* after removal, created anew by a message */
    } cases[] = {
        {"1234", "4321", false, 1234, 4321, 0660, 0660},
        {"1234", "4321", true, 1234, 4321, 0660, 0660},
        {"root", "root", true, 0, 0, 0660, 0660},
        {"no-such-user-kslog", "4321", true, 0, 0, 0644, 0640},
        {"1234", nullptr, true, 0, 0, 0644, 0640},
        {"1234", "", true, 0, 0, 0644, 0640},
        {"-5", "4321", true, 0, 0, 0644, 0640},
        {"12x", "4321", true, 0, 0, 0644, 0640},
        {"1234", "no-such-group-kslog", false, 0, 0, 0640, 0640},
    };
    mode_t old_umask = umask(022);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.user ? c.user : "(null)") << ":"
                                        << (c.group ? c.group : "(null)"));
        unlink(logfile.c_str());
        if (c.exists) {
            int fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchmod(fd, 0644), 0);
            close(fd);
        }
        ASSERT_EQ(open(logfile, KSLOG_DEBUG, 15, c.user, c.group), 0);
        struct stat st;
        ASSERT_EQ(stat(logfile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        /* A file removed while the logger is open comes back with the same owner. */
        ASSERT_EQ(unlink(logfile.c_str()), 0);
        ASSERT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "again"), 0);
        ASSERT_EQ(stat(logfile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.recreated_mode);
        kslog_close(&handle);
    }
    umask(old_umask);
}

TEST_F(Logger, NeverWritesOrChownsThroughASymbolicLink)
{
    const struct {
        bool target_exists;
    } cases[] = {{true}, {false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target_exists ? "link to a file" : "dangling link");
        std::string target = dir.file("target");
        std::string link = dir.file("link.log");
        unlink(target.c_str());
        unlink(link.c_str());
        if (c.target_exists) {
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "keep\n", 5), 5);
            close(fd);
        }
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(open(link, KSLOG_DEBUG, 15, "1234", "4321"), -4);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "x"), -1);
        struct stat st;
        if (c.target_exists) {
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(read_file(target), "keep\n");
        } else {
            EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target must not be created";
        }
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        kslog_close(&handle);
    }
}

/* ---- locking ---- */

/* True when /proc/locks shows process pid waiting for a lock. */
bool waits_for_lock(pid_t pid)
{
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("->") == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string word;
        while (words >> word)
            if (word == std::to_string(pid))
                return true;
    }
    return false;
}

bool wait_until_waiting_for_lock(pid_t pid)
{
    for (int i = 0; i < 200000; i++) {
        if (waits_for_lock(pid))
            return true;
        std::this_thread::yield();
    }
    return false;
}

int lock_whole(int fd, int cmd)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, cmd, &fl);
}

/* A child process holding the lock of a file until told to let go. */
class LockHolder {
public:
    explicit LockHolder(const std::string &path)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to[1]);
            close(from[0]);
            int fd = ::open(path.c_str(), O_RDWR);
            char ok = fd >= 0 && lock_whole(fd, F_SETLK) == 0 ? 'L' : 'E';
            if (write(from[1], &ok, 1) != 1)
                _exit(2);
            char go;
            if (read(to[0], &go, 1) < 0)
                _exit(3);
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        release_ = to[1];
        char ok = 0;
        locked_ = read(from[0], &ok, 1) == 1 && ok == 'L';
        close(from[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release()
    {
        if (pid_ > 0) {
            /* A byte, not the pipe's end: forked children may hold the end open. */
            if (write(release_, "g", 1) != 1)
                kill(pid_, SIGKILL);
            close(release_);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

TEST_F(Logger, WritesWaitForTheFileLock)
{
    ASSERT_EQ(open(logfile), 0);
    LockHolder holder(logfile);
    ASSERT_TRUE(holder.locked());
    std::atomic<int> rc{99};
    std::thread writer([&] {
        rc = kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "after the lock");
    });
    bool waited = wait_until_waiting_for_lock(getpid());
    EXPECT_TRUE(waited);
    /* A process forked while a thread waits inside the logger can still log. The alarm
     * only ends a child that would otherwise hang for good. */
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        _exit(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "from child") == 0
                  ? 0
                  : 1);
    }
    EXPECT_TRUE(wait_until_waiting_for_lock(child));
    EXPECT_EQ(read_file(logfile), "") << "nothing may be written while another holds the lock";
    holder.release();
    writer.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(rc.load(), 0);
    std::vector<std::string> texts;
    for (const auto &line : read_lines(logfile))
        texts.push_back(text_of_line(line, ident));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"after the lock", "from child"}));
}

/* Makes the logger's lock request close a wait cycle: a child holds the log file and
 * waits for a file this process holds, so the kernel refuses the logger's lock. */
class DeadlockSetup {
public:
    DeadlockSetup(const std::string &logfile, const std::string &other)
    {
        other_fd_ = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
        if (other_fd_ < 0 || lock_whole(other_fd_, F_SETLK) != 0)
            return;
        int from[2];
        if (pipe(from) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(from[0]);
            int fd = ::open(logfile.c_str(), O_RDWR);
            int ofd = ::open(other.c_str(), O_RDWR);
            char ok = fd >= 0 && ofd >= 0 && lock_whole(fd, F_SETLK) == 0 ? 'L' : 'E';
            if (write(from[1], &ok, 1) != 1)
                _exit(2);
            lock_whole(ofd, F_SETLKW); /* until the parent lets go */
            _exit(0);
        }
        close(from[1]);
        char ok = 0;
        ready_ = read(from[0], &ok, 1) == 1 && ok == 'L' && wait_until_waiting_for_lock(pid_);
        close(from[0]);
    }
    ~DeadlockSetup()
    {
        if (other_fd_ >= 0)
            close(other_fd_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    int other_fd_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(Logger, ALockThatCannotBeTakenWritesNoLine)
{
    ASSERT_EQ(open(logfile), 0);
    DeadlockSetup deadlock(logfile, dir.file("other"));
    ASSERT_TRUE(deadlock.ready());
    EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "no line"), -1);
    EXPECT_EQ(read_file(logfile), "");
}

/* Each text says who wrote it and how long its filler is, so a torn or mixed line shows. */
std::string tagged_text(const std::string &who, int i)
{
    size_t filler = 50 + static_cast<size_t>(i * 37 % 6000);
    return who + "-" + std::to_string(i) + "-" + std::to_string(filler) + "-" +
           std::string(filler, static_cast<char>('a' + i % 26));
}

bool is_tagged_text(const std::string &text)
{
    size_t a = text.find('-');
    size_t b = a == std::string::npos ? a : text.find('-', a + 1);
    size_t c = b == std::string::npos ? b : text.find('-', b + 1);
    if (c == std::string::npos)
        return false;
    int i = atoi(text.substr(a + 1, b - a - 1).c_str());
    return text == tagged_text(text.substr(0, a), i);
}

TEST_F(Logger, LinesFromThreadsAndProcessesStayWhole)
{
    const int per_writer = 150;
    const int processes = 3;
    const int threads = 4;
    ASSERT_EQ(open(logfile), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fails = 0;
            for (int i = 0; i < per_writer; i++) {
                std::string text = tagged_text("P" + std::to_string(p), i);
                fails += kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING,
                                    text.c_str()) != 0;
            }
            _exit(fails == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::atomic<int> fails{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_writer; i++) {
                std::string text = tagged_text("T" + std::to_string(t), i);
                fails += kslog_logf(handle, KSLOG_WARNING, 0, MSG_TEXT, 1, KSMRES_STRING,
                                    text.c_str()) != 0;
            }
        });
    for (auto &w : writers)
        w.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(fails.load(), 0);
    std::vector<std::string> lines = read_lines(logfile);
    EXPECT_EQ(lines.size(), static_cast<size_t>((processes + threads) * per_writer));
    size_t torn = 0;
    for (const auto &line : lines)
        if (!is_tagged_text(text_of_line(line, ident)))
            torn++;
    EXPECT_EQ(torn, 0u);
}

/* ---- records and callback ---- */

std::string serialized(const ksmres_args *args)
{
    size_t size = 0;
    unsigned char probe[1];
    ksmres_args_serialize(args, probe, &size);
    std::string out(size, '\0');
    if (ksmres_args_serialize(args, &out[0], &size) != 0)
        return "?";
    out.resize(size);
    return out;
}

uint32_t le(const std::string &s, size_t at, size_t width)
{
    uint32_t v = 0;
    for (size_t i = 0; i < width; i++)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

std::string drain(int fd)
{
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

struct Captured {
    int level;
    uint32_t id;
    const ksmres_catalogue *catalogue;
    std::string args;
};
std::vector<Captured> captured;

void capture(int level, uint32_t id, const ksmres_catalogue *catalogue, const void *args,
             size_t len)
{
    captured.push_back({level, id, catalogue, std::string(static_cast<const char *>(args), len)});
}

TEST_F(Logger, RecordsAndCallbackCarryTheSerializedArguments)
{
    ASSERT_EQ(open(logfile, KSLOG_INFO, 3), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 0);
    ASSERT_EQ(kslog_set_option(handle, KSLOG_OPTION_RECORD_FD, 1, &fds[1]), 0);
    kslog_output_fn fn = capture;
    ASSERT_EQ(kslog_set_option(handle, KSLOG_OPTION_CALLBACK, 1, &fn), 0);
    captured.clear();

    const struct {
        unsigned level;
        size_t string_len;
        bool record; /* a record longer than its 16-bit length field allows is left out */
    } cases[] = {{KSLOG_ERROR, 5, true}, {KSLOG_INFO, 3000, true}, {KSLOG_ALERT, 65513, true},
                 {KSLOG_ALERT, 65514, false}, {KSLOG_ERROR, 100000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.string_len);
        captured.clear();
        std::string s(c.string_len, 'r');
        ksmres_args *args = ksmres_args_from_list(2, KSMRES_STRING, s.c_str(), KSMRES_INT, -7);
        std::string expected_args = serialized(args);
        uint32_t t0 = static_cast<uint32_t>(time(nullptr));
        EXPECT_EQ(kslog_log_args(handle, c.level, 3, MSG_PAIR, args), 0);
        uint32_t t1 = static_cast<uint32_t>(time(nullptr));
        ksmres_args_free(args);

        std::string record = drain(fds[0]);
        if (c.record) {
            ASSERT_EQ(record.size(), 12 + expected_args.size());
            EXPECT_EQ(le(record, 0, 2), 10 + expected_args.size());
            EXPECT_EQ(le(record, 2, 2), c.level);
            EXPECT_LE(t0, le(record, 4, 4));
            EXPECT_GE(t1, le(record, 4, 4));
            EXPECT_EQ(le(record, 8, 4), MSG_PAIR);
            EXPECT_TRUE(record.substr(12) == expected_args);
        } else {
            EXPECT_EQ(record.size(), 0u);
        }
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].level, static_cast<int>(c.level));
        EXPECT_EQ(captured[0].id, MSG_PAIR);
        EXPECT_EQ(captured[0].catalogue, catalogue);
        EXPECT_TRUE(captured[0].args == expected_args);
    }
    EXPECT_EQ(read_lines(logfile).size(), 5u);

    /* Filtered messages produce nothing; a NULL list is an empty one. */
    captured.clear();
    EXPECT_EQ(kslog_logf(handle, KSLOG_INFO, 4, MSG_TEXT, 1, KSMRES_STRING, "x"), 0);
    EXPECT_EQ(drain(fds[0]).size(), 0u);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(kslog_log_args(handle, KSLOG_INFO, 0, MSG_TEXT, nullptr), 0);
    std::string record = drain(fds[0]);
    EXPECT_EQ(record.size(), 14u);
    EXPECT_EQ(record.substr(12), std::string("\0\0", 2));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].args, std::string("\0\0", 2));

    /* Turned off, neither is fed any more. */
    captured.clear();
    EXPECT_EQ(kslog_set_option(handle, KSLOG_OPTION_RECORD_FD, 0, nullptr), 0);
    EXPECT_EQ(kslog_set_option(handle, KSLOG_OPTION_CALLBACK, 0, nullptr), 0);
    EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "x"), 0);
    EXPECT_EQ(drain(fds[0]).size(), 0u);
    EXPECT_TRUE(captured.empty());
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Logger, SetOption)
{
    ASSERT_EQ(open(""), 0);
    int bad_fd = -1;
    kslog_output_fn none = nullptr;
    kslog_logfile_option no_path = {nullptr, nullptr, nullptr};
    const struct {
        int option, enable;
        const void *value;
        int rc;
    } cases[] = {
        {3, 1, &bad_fd, -1},
        {-1, 0, nullptr, -1},
        {KSLOG_OPTION_RECORD_FD, 1, nullptr, -1},
        {KSLOG_OPTION_RECORD_FD, 1, &bad_fd, -1},
        {KSLOG_OPTION_CALLBACK, 1, nullptr, -1},
        {KSLOG_OPTION_CALLBACK, 1, &none, -1},
        {KSLOG_OPTION_LOGFILE, 1, nullptr, -1},
        {KSLOG_OPTION_LOGFILE, 1, &no_path, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kslog_set_option(handle, c.option, c.enable, c.value), c.rc)
            << "option " << c.option;
    EXPECT_EQ(kslog_set_option(nullptr, KSLOG_OPTION_RECORD_FD, 0, nullptr), -1);

    kslog_logfile_option file = {logfile.c_str(), nullptr, nullptr};
    ASSERT_EQ(kslog_set_option(handle, KSLOG_OPTION_LOGFILE, 1, &file), 0);
    EXPECT_EQ(access(logfile.c_str(), F_OK), 0) << "the file is prepared at once";
    EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "in file"), 0);
    ASSERT_EQ(kslog_set_option(handle, KSLOG_OPTION_LOGFILE, 0, nullptr), 0);
    EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "syslog only"), 0);
    std::vector<std::string> lines = read_lines(logfile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text_of_line(lines[0], ident), "in file");

    kslog_logfile_option missing_dir = {"/nonexistent-kslog-dir/x.log", nullptr, nullptr};
    EXPECT_EQ(kslog_set_option(handle, KSLOG_OPTION_LOGFILE, 1, &missing_dir), -1);
}

TEST_F(Logger, OpensWithItsOwnCatalogue)
{
    const struct {
        const char *name;
        const char *file;
        int rc;
        const char *text;
    } cases[] = {
        {"resource_en.ksr", "/proc/self/exe", 0, "error: path too long (p)"},
        {"resource_de.ksr", "/proc/self/exe", 0, "Fehler: Pfad zu lang (p)"},
        {"resource_xx.ksr", "/proc/self/exe", -2, nullptr},
        {"resource_en.ksr", "/nonexistent/kslog-exe", -2, nullptr},
        {"/nonexistent/resource_en.ksr", nullptr, -2, nullptr},
#ifdef PALISAR_CATALOGUE_EN
        {PALISAR_CATALOGUE_EN, nullptr, 0, "error: path too long (p)"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(logfile.c_str());
        int rc = c.file != nullptr
                     ? kslog_open_with_catalogue(&handle, 8, ident.c_str(), logfile.c_str(),
                                                 c.name, c.file, nullptr, LOG_DAEMON, 4, 15,
                                                 nullptr, nullptr)
                     : kslog_open_with_catalogue_file(&handle, 8, ident.c_str(), logfile.c_str(),
                                                      c.name, LOG_DAEMON, 4, 15, nullptr,
                                                      nullptr);
        EXPECT_EQ(rc, c.rc);
        if (c.text == nullptr) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_PATH_TOO_LONG, 1, KSMRES_STRING, "p"),
                  0);
        std::vector<std::string> lines = read_lines(logfile);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(text_of_line(lines[0], ident), c.text);
        EXPECT_EQ(kslog_close(&handle), 0); /* closes the catalogue (the leak check sees it) */
    }
    /* A failed open closes the catalogue it loaded again. */
    EXPECT_EQ(kslog_open_with_catalogue(&handle, 8, "", logfile.c_str(), "resource_en.ksr",
                                        "/proc/self/exe", nullptr, LOG_DAEMON, 4, 15, nullptr,
                                        nullptr),
              -1);
    EXPECT_EQ(handle, nullptr);
}

TEST(LoggerBinary, CarriesTheVersionMarker)
{
    std::string self = read_file("/proc/self/exe");
    EXPECT_NE(self.find("KsLoGgErVeRsIoN=1.32.0"), std::string::npos);
    EXPECT_STREQ(__kslog_productstring[KSLOG_PRODUCT_PALISAR], "KSPL");
}

/* ---- syslog ---- */

/* Receives what this process sends to syslog, by standing in for the syslog daemon at
 * /dev/log. A reader thread drains the socket at once, since senders block on a full
 * datagram queue. */
class SyslogCapture {
public:
    bool start(std::string *why)
    {
        struct stat st;
        if (lstat("/dev/log", &st) == 0) {
            *why = "/dev/log exists (a syslog daemon or another test uses it)";
            return false;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            *why = std::string("socket: ") + strerror(errno);
            return false;
        }
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            *why = std::string("cannot bind /dev/log: ") + strerror(errno);
            close(fd_);
            fd_ = -1;
            return false;
        }
        bound_ = true;
        if (pipe(stop_) != 0) {
            *why = "pipe";
            return false;
        }
        reader_ = std::thread([this] { run(); });
        return true;
    }
    ~SyslogCapture()
    {
        if (reader_.joinable()) {
            close(stop_[1]);
            reader_.join();
            close(stop_[0]);
        }
        if (fd_ >= 0)
            close(fd_);
        if (bound_)
            unlink("/dev/log");
    }

    /* Messages (priority, text) that arrived so far from ident[our pid]. */
    std::vector<std::pair<int, std::string>> take(const std::string &ident)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        receive_pending();
        std::vector<std::pair<int, std::string>> out;
        std::string tag = ident + "[" + std::to_string(getpid()) + "]: ";
        std::vector<std::string> rest;
        for (const auto &d : datagrams_) {
            size_t at = d.find(tag);
            if (d.size() < 3 || d[0] != '<' || at == std::string::npos) {
                rest.push_back(d);
                continue;
            }
            out.emplace_back(atoi(d.c_str() + 1), d.substr(at + tag.size()));
        }
        datagrams_.swap(rest);
        return out;
    }

private:
    void receive_pending()
    {
        char buffer[70000];
        ssize_t n;
        while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            std::string d(buffer, static_cast<size_t>(n));
            if (d.find("[" + std::to_string(getpid()) + "]: ") != std::string::npos)
                datagrams_.push_back(d);
        }
    }
    void run()
    {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents != 0)
                return;
            std::lock_guard<std::mutex> guard(mutex_);
            receive_pending();
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> datagrams_;
};

int count_text(const std::vector<std::pair<int, std::string>> &messages, const std::string &text)
{
    return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                          [&](const auto &m) { return m.second == text; }));
}

TEST_F(Logger, SyslogGetsEveryMessageAndTheFileWarnings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "standing in for the syslog daemon at /dev/log needs root";
    SyslogCapture sys;
    std::string why;
    if (!sys.start(&why))
        GTEST_SKIP() << why;

    /* A logger replaced by another (as on reload) may close first without taking the
     * syslog ident away from its successor. */
    std::string old_ident = ident + "-old";
    kslog_handle *old_handle = nullptr;
    ASSERT_EQ(kslog_open(&old_handle, 8, old_ident.c_str(), nullptr, catalogue, LOG_LOCAL3, 4, 15,
                         nullptr, nullptr),
              0);
    ASSERT_EQ(open(logfile, KSLOG_DEBUG, 15, "no-such-user-kslog", "root"), 0);
    EXPECT_EQ(kslog_close(&old_handle), 0);

    const int facility = LOG_LOCAL3;
    const int priorities[] = {LOG_INFO, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_DEBUG};
    for (unsigned level = 0; level < 5; level++) {
        std::string text = "level " + std::to_string(level) + " %s%n";
        ASSERT_EQ(kslog_logf(handle, level, 0, MSG_TEXT, 1, KSMRES_STRING, text.c_str()), 0);
    }
    ASSERT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "a\nb\r\nc"), 0);
    /* The file is prepared again after its removal; the user is still unknown, but the
     * warning about it is given once per logger. */
    ASSERT_EQ(unlink(logfile.c_str()), 0);
    ASSERT_EQ(kslog_logf(handle, KSLOG_INFO, 0, MSG_TEXT, 1, KSMRES_STRING, "again"), 0);

    auto messages = sys.take(ident);
    for (unsigned level = 0; level < 5; level++) {
        std::string text = "level " + std::to_string(level) + " %s%n";
        auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const auto &m) { return m.second == text; });
        ASSERT_NE(it, messages.end()) << text;
        EXPECT_EQ(it->first, facility | priorities[level]) << text;
    }
    EXPECT_EQ(count_text(messages, "a b  c"), 1);
    EXPECT_EQ(count_text(messages, "again"), 1);
    EXPECT_EQ(count_text(messages, "warning: invalid user name or UID: \"no-such-user-kslog\""), 1);

    /* A lock that cannot be taken: warning, and the message itself went to syslog. */
    {
        DeadlockSetup deadlock(logfile, dir.file("other"));
        ASSERT_TRUE(deadlock.ready());
        EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "unlocked"), -1);
    }
    messages = sys.take(ident);
    EXPECT_EQ(count_text(messages, "unlocked"), 1);
    EXPECT_EQ(count_text(messages, "warning: unable to lock file \"" + logfile + "\""), 1);
    for (const auto &m : messages) {
        if (m.second.rfind("warning:", 0) == 0) {
            EXPECT_EQ(m.first, facility | LOG_WARNING) << m.second;
        }
    }

    /* A log file that is a symbolic link is not opened. */
    std::string target = dir.file("target");
    std::string link = dir.file("link.log");
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    kslog_logfile_option file = {link.c_str(), nullptr, nullptr};
    EXPECT_EQ(kslog_set_option(handle, KSLOG_OPTION_LOGFILE, 1, &file), -1);
    EXPECT_EQ(kslog_logf(handle, KSLOG_ERROR, 0, MSG_TEXT, 1, KSMRES_STRING, "via link"), -1);
    messages = sys.take(ident);
    EXPECT_EQ(count_text(messages, "via link"), 1);
    EXPECT_EQ(count_text(messages, "warning: unable to open log file \"" + link +
                                       "\", reason: " + strerror(ELOOP) + "\n"),
              1);
    EXPECT_EQ(read_file(target), "keep\n");
}

} // namespace
