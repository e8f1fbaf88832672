/* Tests of notification mail: notice files, the mail program chosen and its arguments, the message it is fed, failures, and the notification process, with the mail program stand-in recording every run. */
#include "daemon/notify/notify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <functional>

#include "tests/daemon/option_fixture.h"

namespace {

/* One run of the mail program stand-in. */
struct Mail {
    std::string program;
    std::vector<std::string> args;
    std::string message;
};

/* Reads one JSON string starting at s[i] (the opening quote); the stand-in writes each
 * byte as one character, so \u00XX escapes are bytes. */
std::string json_string(const std::string &s, size_t &i)
{
    // On entry s[i] is the opening quote; on return i is one past the closing quote, so the caller
    // goes on scanning from there without meeting the same quote twice.
    std::string out;
    i++;
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = s[i++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
            out += (char)std::stoi(s.substr(i, 4), nullptr, 16);
            i += 4;
            break;
        default: out += e; break;
        }
    }
    // Skips the closing quote. A string without one leaves i at s.size() + 1, which parse_mail
    // survives: find from beyond the end gives npos and its loops test i against the size.
    i++;
    return out;
}

/* Parses the stand-in's line {"program": ..., "args": [...], "message": ...}. */
Mail parse_mail(const std::string &line)
{
    // Walks the line by quotes and brackets alone, key then value. A line without any quote gives
    // an empty Mail.
    Mail m;
    size_t i = line.find('"');
    while (i != std::string::npos && i < line.size()) {
        std::string key = json_string(line, i);
        // After the key, i stands at the colon. The next quote or bracket opens the value and also
        // tells its kind: a bracket is the argument list, a quote a plain string.
        i = line.find_first_of("\"[", i);
        if (i == std::string::npos)
            break;
        if (line[i] == '[') {
            i++;
            // Strings are consumed whole by json_string, so a "]" or comma inside an argument does
            // not end the list. What lies between the strings is skipped one character at a time.
            while (i < line.size() && line[i] != ']') {
                if (line[i] == '"')
                    m.args.push_back(json_string(line, i));
                else
                    i++;
            }
        } else {
            std::string value = json_string(line, i);
            (key == "program" ? m.program : m.message) = value;
        }
        // Moves to the quote that opens the next key, past a comma or the list's closing bracket;
        // npos after the last value ends the loop.
        i = line.find('"', i);
    }
    return m;
}

class NotifyTest : public OptionTest {
protected:
    std::string output;
    std::string standin = mail_standin_program();

    bool with_scanner() override { return false; }

    void SetUp() override
    {
        OptionTest::SetUp();
        output = dir + "/mails.jsonl";
        // Must be set before a test starts the notification process, as a child gets a copy of the
        // environment as it is when it starts.
        setenv("MAIL_STANDIN_OUTPUT", output.c_str(), 1);
        unsetenv("MAIL_STANDIN_EXIT");
        mail_set_programs(standin.c_str(), "");
        load("EmailTo admin@example.com\n");
        // Drops what the setup logged, so that a test's first look at the log shows its own lines
        // only.
        logged();
    }

    void TearDown() override
    {
        // This runs after each test, so a stop has to return 0 as well when no process was started
        // or the test has already stopped it. It comes before the base class's teardown, so that
        // no background process still works in the test's directories.
        EXPECT_EQ(notify_process_stop(), 0);
        mail_set_programs(nullptr, nullptr);
        unsetenv("MAIL_STANDIN_OUTPUT");
        unsetenv("MAIL_STANDIN_EXIT");
        OptionTest::TearDown();
    }

    std::vector<Mail> mails()
    {
        // The file is read from its start on each call, so the list keeps growing over several
        // sends until a test unlinks the file. A missing file counts as no mails.
        std::vector<Mail> out;
        std::istringstream in(read(output));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                out.push_back(parse_mail(line));
        return out;
    }

    /* Notice files left in the temporary directory. */
    int notices()
    {
        std::vector<std::string> names = temp_files();
        // rfind with position 0 can match at the start only, which makes this a prefix test.
        return (int)std::count_if(names.begin(), names.end(), [](const std::string &n) {
            return n.rfind("kspl_notify_", 0) == 0;
        });
    }

    /* Waits (bounded, a guard against a hang only) until done() holds. */
    static bool eventually(const std::function<bool()> &done)
    {
        // 6000 rounds of 10 ms give a bound of about 60 seconds; the condition is looked at once
        // more after the last sleep.
        for (int i = 0; i < 6000; i++) {
            if (done())
                return true;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return done();
    }
};

// Result codes checked here: 0 when each recipient was passed on, 1 when the mail went out but
// some recipient was left out, either beyond the sixth or because it looks like an option.
TEST_F(NotifyTest, SendmailGetsTheRecipientsAndTheHeaderLines)
{
    const std::string seven = "a@x.test b@x.test c@x.test d@x.test e@x.test f@x.test g@x.test";
    const struct {
        const char *name;
        const char *recipients;
        int rc;
        std::vector<std::string> args;
        std::string to;
        const char *warning;
    } cases[] = {
        {"two", "a@x.test b@y.test", 0, {"-oi", "a@x.test", "b@y.test"}, "a@x.test b@y.test",
         nullptr},
        {"every separator", "a@x.test,b@x.test;c@x.test:d@x.test\te@x.test", 0,
         {"-oi", "a@x.test", "b@x.test", "c@x.test", "d@x.test", "e@x.test"},
         "a@x.test,b@x.test;c@x.test:d@x.test\te@x.test", nullptr},
        {"seven: six are passed", seven.c_str(), 1,
         {"-oi", "a@x.test", "b@x.test", "c@x.test", "d@x.test", "e@x.test", "f@x.test"}, seven,
         nullptr},
        {"an option is no recipient", "-C/tmp/evil.cf a@x.test", 1, {"-oi", "a@x.test"},
         "-C/tmp/evil.cf a@x.test", "WARNING recipient \"-C/tmp/evil.cf\" left out"},
        {"none given: EmailTo", nullptr, 0, {"-oi", "admin@example.com"}, "admin@example.com",
         nullptr},
    };
    // Index of the mail expected next: the output file is not cleared between the cases, so case k
    // adds the k-th entry.
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notify_send("alert text\nsecond line\n", NOTICE_ALERT, c.recipients), c.rc);
        std::vector<Mail> got = mails();
        ASSERT_EQ(got.size(), seen + 1);
        const Mail &m = got[seen++];
        EXPECT_EQ(m.program, standin);
        EXPECT_EQ(m.args, c.args);
        // The To line carries the recipients as they were given, separators and left-out ones
        // included; only the argument list is split and filtered. With seven recipients the header
        // names seven while six are arguments.
        EXPECT_EQ(m.message, "To: " + c.to + "\nSubject: Ormak Palisar Alert\n\nalert text\nsecond line\n");
        EXPECT_EQ(notices(), 0);
        std::vector<std::string> lines = logged();
        if (c.warning != nullptr) {
            EXPECT_TRUE(contains(lines, c.warning)) << ::testing::PrintToString(lines);
        }
    }
}

TEST_F(NotifyTest, MailProgramGetsSubjectAndRecipientsAsArguments)
{
    /* No sendmail is executable: one is missing, the other not executable. */
    std::string plain = write("not-executable", "#!/bin/sh\n");
    // Without an execute bit the file exists but cannot be chosen, which is a different reason to
    // pass over a candidate than a missing path.
    chmod(plain.c_str(), 0644);
    mail_set_programs(("/nonexistent/sendmail:" + plain).c_str(),
                      ("/nonexistent/mail:" + standin).c_str());
    EXPECT_EQ(notify_send("blocked text\n", NOTICE_BLOCKED,
                          "a@x.test b@x.test c@x.test d@x.test e@x.test f@x.test"),
              1);
    std::vector<Mail> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"-s", "Ormak Palisar Notice", "a@x.test",
                                                     "b@x.test", "c@x.test", "d@x.test",
                                                     "e@x.test"}));
    // No To or Subject lines here: this kind of program writes the headers itself from its
    // arguments.
    EXPECT_EQ(got[0].message, "blocked text\n");
}

TEST_F(NotifyTest, SubjectWords)
{
    // Blocked notices share the word of plain notices. A kind outside the known range, above or
    // below, yields the bare prefix with its trailing space instead of an error.
    const struct {
        int kind;
        const char *subject;
    } cases[] = {{NOTICE_NOTICE, "Ormak Palisar Notice"}, {NOTICE_ALERT, "Ormak Palisar Alert"},
                 {NOTICE_ERROR, "Ormak Palisar Error"},   {NOTICE_WARNING, "Ormak Palisar Warning"},
                 {NOTICE_BLOCKED, "Ormak Palisar Notice"}, {NOTICE_INFO, "Ormak Palisar Info"},
                 {6, "Ormak Palisar "},                    {-1, "Ormak Palisar "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        char buf[80];
        EXPECT_STREQ(notify_subject(c.kind, buf, sizeof buf), c.subject);
    }
}

TEST_F(NotifyTest, RequestTextNeverReachesTheArguments)
{
    // Holds shell metacharacters, both kinds of quotes and a line with a single dot. Sendmail
    // would take such a dot as the end of the message without "-oi", so the text after it must
    // arrive too.
    const std::string text = "Requested URL: http://h/`touch /tmp/pwned`;$(id)|&<>*'\"\n.\nafter\n";
    EXPECT_EQ(notify_send(text.c_str(), NOTICE_ALERT, "a@x.test"), 0);
    std::vector<Mail> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"-oi", "a@x.test"}));
    EXPECT_EQ(got[0].message, "To: a@x.test\nSubject: Ormak Palisar Alert\n\n" + text);
}

TEST_F(NotifyTest, FailuresAreReportedAndLeaveNothingBehind)
{
    const struct {
        const char *name;
        std::function<void()> setup;
        const char *recipients;
        int rc;
        size_t mails;
        std::string message;
    } cases[] = {
        {"no executable mail program", [] { mail_set_programs("", "/nonexistent/mail"); },
         "a@x.test", -1, 0,
         "WARNING no MTA executable was found, notification email will not be sent"},
        {"mail program fails", [] { setenv("MAIL_STANDIN_EXIT", "3", 1); }, "a@x.test", -1, 1,
         "WARNING mail program " + standin + " exited with status 3"},
        {"line break in recipients", [] {}, "a@x.test\r\nBcc: evil@x.test", -1, 0,
         "ERROR notification mail not sent: recipients contain a line break"},
        {"only options as recipients", [] {}, "-oQ/tmp -X/tmp/log", -1, 0,
         "WARNING recipient \"-X/tmp/log\" left out"},
        {"no recipients configured", [this] { load(""); }, nullptr, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with no recorded mails, so that c.mails is a count for this case alone.
        unlink(output.c_str());
        // The setup runs before the log is emptied, because loading a configuration may log lines
        // of its own that do not belong to the send.
        c.setup();
        logged();
        EXPECT_EQ(notify_send("text\n", NOTICE_ALERT, c.recipients), c.rc);
        EXPECT_EQ(mails().size(), c.mails);
        EXPECT_EQ(notices(), 0);
        std::vector<std::string> lines = logged();
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(lines, c.message)) << ::testing::PrintToString(lines);
        } else {
            // With nobody to write to, not even the attempt is logged.
            EXPECT_FALSE(contains(lines, "sending notification mail"));
        }
        // Puts back what a setup changed, so that the next case starts from the fixture's
        // programs. The configuration is not put back; the case that empties it is the last.
        mail_set_programs(standin.c_str(), "");
        unsetenv("MAIL_STANDIN_EXIT");
    }
}

TEST_F(NotifyTest, EmptyNoticeRunsTheProgramWithoutText)
{
    std::string empty = write("tmp/kspl_notify_empty", "");
    // mail_run is called directly on a file here. The program is run although there is nothing to
    // say, and its message is wholly empty, without the header lines that sendmail gets otherwise.
    EXPECT_EQ(mail_run(empty.c_str(), "Ormak Palisar Info", "a@x.test"), 0);
    std::vector<Mail> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "");
    // A notice file that cannot be opened and a subject with a line break, which could smuggle in
    // a header, both fail before a program is run: the count below stays at 1.
    EXPECT_EQ(mail_run((dir + "/missing").c_str(), "S", "a@x.test"), -1);
    EXPECT_EQ(mail_run(empty.c_str(), "S\nBcc: evil@x.test", "a@x.test"), -1);
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(NotifyTest, NoticeFiles)
{
    Notice *n = notice_new(NOTICE_ALERT);
    ASSERT_NE(n, nullptr);
    std::string path = n->path;
    EXPECT_EQ(path.rfind(dir + "/tmp/kspl_notify_", 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Owner and group may read and write the notice, others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // The result is the number of characters written, as with printf: "a1" is 2.
    EXPECT_EQ(notice_printf(n, "a%d", 1), 2);
    /* With its stream closed the notice is reopened for appending. */
    ks_fclose(n->stream);
    // A null stream tells the notice code that the file is closed, so it neither writes to nor
    // closes the old pointer.
    n->stream = nullptr;
    EXPECT_EQ(notice_printf(n, "%s", "bc"), 2);
    // The stream opened for this one write is not kept, so the text is already in the file when it
    // is read below.
    EXPECT_EQ(n->stream, nullptr);
    EXPECT_EQ(read(path), "a1bc");
    // Freeing the notice also removes its file; a null notice is accepted and does nothing
    // visible.
    notice_free(n);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    notice_free(nullptr);
}

/* A notice file is held (flock) from its making until it is removed, also while the
 * notification process's runner mails it: only a file that nobody holds is taken for
 * one that a killed daemon left. */
TEST_F(NotifyTest, ANoticeIsHeldUntilItIsRemoved)
{
    // Tells whether somebody else holds the file, by trying to take the lock without waiting. A
    // file that cannot be opened counts as not held.
    auto held = [](const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // A flock belongs to the open file, not to the process, so this second open conflicts with
        // the notice's own lock even within the same process. If the lock is taken here, the close
        // gives it back at once.
        bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return !taken;
    };
    Notice *n = notice_new(NOTICE_ALERT);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(held(n->path));
    notice_free(n);

    /* Handed over: the mail program takes the message, then waits for "go". */
    const std::string started = dir + "/started", go = dir + "/go";
    // Reads the whole message, creates "started", then polls for "go" every 10 ms. This keeps the
    // mail in progress for as long as the test needs to look at the file.
    std::string waiting = write("waiting-mail", "#!/bin/sh\ncat >/dev/null\n: >" + started +
                                                    "\nuntil [ -e " + go +
                                                    " ]; do sleep 0.01; done\n");
    chmod(waiting.c_str(), 0755);
    mail_set_programs(waiting.c_str(), "");
    ASSERT_EQ(notify_process_start(), 0);
    EXPECT_EQ(notify_send("text\n", NOTICE_ALERT, "a@x.test"), 0);
    // Once "started" exists the program has read the message to its end, so the runner is waiting
    // for the program's exit and must still hold the notice.
    ASSERT_TRUE(eventually([&] { return access(started.c_str(), F_OK) == 0; }));
    const std::vector<std::string> names = temp_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(held(dir + "/tmp/" + names[0])) << names[0];
    write("go", "");
    // The runner removes the notice after the program has ended; waiting for it keeps the runner
    // from working on while the test is torn down.
    EXPECT_TRUE(eventually([&] { return notices() == 0; }));
}

TEST_F(NotifyTest, NotificationProcessSendsInTheBackground)
{
    ASSERT_EQ(notify_process_start(), 0);
    // A second start leaves the running process alone and says so with 1.
    EXPECT_EQ(notify_process_start(), 1);
    pid_t pid = notify_process_pid();
    EXPECT_GT(pid, 0);
    const std::vector<std::string> texts = {"first\n", "second\n", "third\n"};
    for (const std::string &t : texts)
        EXPECT_EQ(notify_send(t.c_str(), NOTICE_ALERT, "a@x.test b@x.test"), 0);
    EXPECT_TRUE(contains(logged(), "DEBUG sending notification request to notification process"));
    // Both conditions are needed: a mail is recorded while its program runs, and its notice is
    // removed only after that.
    ASSERT_TRUE(eventually([this] { return mails().size() == 3 && notices() == 0; }))
        << mails().size() << " mails, " << notices() << " notices";
    std::vector<std::string> got;
    for (const Mail &m : mails()) {
        EXPECT_EQ(m.args, (std::vector<std::string>{"-oi", "a@x.test", "b@x.test"}));
        got.push_back(m.message);
    }
    // The background mails may finish in any order, so the texts are compared sorted.
    std::sort(got.begin(), got.end());
    const std::string head = "To: a@x.test b@x.test\nSubject: Ormak Palisar Alert\n\n";
    EXPECT_EQ(got, (std::vector<std::string>{head + "first\n", head + "second\n",
                                             head + "third\n"}));
    EXPECT_EQ(notify_process_stop(), 0);
    EXPECT_EQ(notify_process_pid(), 0);
    /* The process has ended and was reaped. */
    EXPECT_EQ(kill(pid, 0), -1);
}

TEST_F(NotifyTest, BackgroundMailFailuresAreLogged)
{
    setenv("MAIL_STANDIN_EXIT", "4", 1); /* the process passes it on to the mail program */
    ASSERT_EQ(notify_process_start(), 0);
    // The 0 means that the request was handed over. How the mail itself fared shows only in the
    // log.
    EXPECT_EQ(notify_send("text\n", NOTICE_ALERT, "a@x.test"), 0);
    std::vector<std::string> lines;
    const std::string warning = "WARNING mail program " + standin + " exited with status 4";
    EXPECT_TRUE(eventually([&] {
        // Each look at the log takes its lines away, so they are gathered over the rounds;
        // otherwise a warning seen in a round with a notice still left would be lost.
        for (const std::string &l : logged())
            lines.push_back(l);
        return contains(lines, warning) && notices() == 0;
    })) << ::testing::PrintToString(lines);
    EXPECT_EQ(mails().size(), 1u);
}

/* Mail programs that refuse the message, stop reading it or stall: each failure is
 * logged, the program never outlives the time limit, and the notice file goes. The
 * large text does not fit the pipe, so a program that closes its input before reading
 * is seen to do so. */
TEST_F(NotifyTest, MailProgramsThatRefuseStopReadingOrStallAreEndedAndLogged)
{
    const std::string big(300 * 1024, 'x');
    const std::string pid_file = dir + "/program.pid";
    // When a program both refuses the message and exits with a failure, the warning names the exit
    // status; the incomplete message is reported when the exit status was 0. The last case stalls
    // while the text is still being written, so the time limit has to cover the writing and not
    // just the wait for the exit.
    const struct {
        const char *name;
        const char *script;
        bool big_text;
        const char *warning;
    } cases[] = {
        {"refuses at once", "exec 0<&-\nexit 75\n", true, "exited with status 75"},
        {"stops reading, ends well", "exec 0<&-\nexit 0\n", true,
         "did not take the whole message (32 "},
        {"stalls after reading", "cat >/dev/null\nexec sleep 600\n", false,
         "did not end within 1 seconds and was stopped"},
        {"stalls without reading", "exec sleep 600\n", true,
         "did not end within 1 seconds and was stopped"},
    };
    // The limit is in milliseconds: 500 appears in the warning rounded up to 1 second. It is far
    // below the 600 seconds that the stalling scripts sleep.
    mail_set_time_limit(500);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The script records its own process number first. As "exec sleep" replaces the shell and
        // keeps that number, the check below looks at the very process that stalled.
        std::string program = write("hostile-mail",
                                    std::string("#!/bin/sh\necho $$ >") + pid_file + "\n" + c.script);
        chmod(program.c_str(), 0755);
        mail_set_programs(program.c_str(), "");
        logged();
        // The result is -1 in each case, also for the program that exits with 0 without having
        // read the message.
        EXPECT_EQ(notify_send(c.big_text ? big.c_str() : "text\n", NOTICE_ALERT, "a@x.test"), -1);
        EXPECT_EQ(notices(), 0);
        std::vector<std::string> lines = logged();
        EXPECT_TRUE(contains(lines, "WARNING mail program " + program + " " + c.warning))
            << ::testing::PrintToString(lines);
        /* The program has ended and was reaped. */
        std::string pid = read(pid_file);
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(kill((pid_t)std::stoi(pid), 0), -1);
        // Removed so that the next case cannot pass on the number left by this one.
        unlink(pid_file.c_str());
    }
    // The limit outlives the test and TearDown does not touch it, so it is reset here.
    mail_set_time_limit(0);
}

/* The notification process logs what its mail programs did wrong. */
TEST_F(NotifyTest, BackgroundMailProgramThatRefusesIsLogged)
{
    std::string program = write("refusing-mail", "#!/bin/sh\nexec 0<&-\nexit 75\n");
    chmod(program.c_str(), 0755);
    // Chosen before the start, so that the notification process begins with this program.
    mail_set_programs(program.c_str(), "");
    ASSERT_EQ(notify_process_start(), 0);
    // Handing over succeeds even for this large text: the request refers to a notice, and the
    // program that refuses it is met only later, in the background.
    EXPECT_EQ(notify_send(std::string(300 * 1024, 'x').c_str(), NOTICE_ALERT, "a@x.test"), 0);
    std::vector<std::string> lines;
    const std::string warning = "WARNING mail program " + program + " exited with status 75";
    EXPECT_TRUE(eventually([&] {
        for (const std::string &l : logged())
            lines.push_back(l);
        return contains(lines, warning) && notices() == 0;
    })) << ::testing::PrintToString(lines);
}

TEST_F(NotifyTest, MailsGoOnWhenTheNotificationProcessIsGone)
{
    ASSERT_EQ(notify_process_start(), 0);
    pid_t pid = notify_process_pid();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    /* Wait until it has died (without reaping it), so that the pipe has no reader. */
    siginfo_t info;
    // WNOWAIT leaves the child unreaped. Its descriptors are closed by then, yet its process
    // number stays taken, so the daemon code still believes that it has a notification process.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    logged();
    // Each send first tries the pipe, fails, logs the error and then mails from this thread, so
    // the result stays 0 and no mail is lost. The process is still listed before the tenth send
    // and no longer after it: ten failed requests make the code give it up.
    for (int i = 1; i <= 10; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notify_process_pid(), pid);
        EXPECT_EQ(notify_send("text\n", NOTICE_ALERT, "a@x.test"), 0);
        /* Sent by this thread, at once. */
        EXPECT_EQ(mails().size(), (size_t)i);
        EXPECT_EQ(notices(), 0);
        EXPECT_TRUE(contains(logged(), "ERROR failed to send notification request"));
    }
    EXPECT_EQ(notify_process_pid(), 0);
}

/* A mail still running in the background holds nothing of the request pipe: once the
 * notification process is gone, the next hand-over fails and this thread sends the mail
 * instead of writing it into a pipe that nobody reads. */
TEST_F(NotifyTest, AMailStillRunningKeepsNoReaderOnTheRequestPipe)
{
    const std::string pid_file = dir + "/program.pid";
    std::string stalling = write("stalling-mail", "#!/bin/sh\necho $$ >" + pid_file +
                                                      "\nexec sleep 600\n");
    chmod(stalling.c_str(), 0755);
    mail_set_programs(stalling.c_str(), "");
    ASSERT_EQ(notify_process_start(), 0);
    pid_t process = notify_process_pid();
    EXPECT_EQ(notify_send("first\n", NOTICE_ALERT, "a@x.test"), 0);
    // The number in the file shows that the first mail's program is running before the
    // notification process is killed.
    ASSERT_TRUE(eventually([&] { return !read(pid_file).empty(); }));
    ASSERT_EQ(kill(process, SIGKILL), 0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, (id_t)process, &info, WEXITED | WNOWAIT), 0);

    // Affects the sends of this process alone; the stalling program of the first mail keeps
    // running.
    mail_set_programs(standin.c_str(), "");
    logged();
    EXPECT_EQ(notify_send("second\n", NOTICE_ALERT, "a@x.test"), 0);
    std::vector<Mail> got = mails();
    // The stalling program records nothing, so the single entry is the second mail. If the first
    // mail's runner or program still held the pipe's read end, the second request would have been
    // written without an error and no entry would be here.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "To: a@x.test\nSubject: Ormak Palisar Alert\n\nsecond\n");
    EXPECT_TRUE(contains(logged(), "ERROR failed to send notification request"));
    // Ends the 600-second sleep so that the runner can finish.
    kill((pid_t)std::stoi(read(pid_file)), SIGKILL);
    /* The first mail's runner logs the killed program and removes its notice: both are
     * done before the test's directories go. */
    EXPECT_TRUE(eventually([&] { return notices() == 0; }));
}

TEST_F(NotifyTest, RequestTooLongForThePipeIsSentHere)
{
    ASSERT_EQ(notify_process_start(), 0);
    std::string many;
    for (int i = 0; i < 300; i++)
        many += "user" + std::to_string(i) + "@example.test ";
    // 4096 bytes is PIPE_BUF on Linux, the most that a pipe write is sure to pass in one piece.
    // The 300 addresses of 19 to 21 characters each, space included, make 6190.
    ASSERT_GT(many.size(), 4096u);
    // The result is 1 because the mail is sent directly and the limit of six recipients applies:
    // "-oi" plus user0 to user5 make the seven arguments checked below.
    EXPECT_EQ(notify_send("text\n", NOTICE_ALERT, many.c_str()), 1);
    std::vector<Mail> got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args.size(), 7u);
    EXPECT_EQ(got[0].args[6], "user5@example.test");
    EXPECT_EQ(notices(), 0);
}

TEST_F(NotifyTest, TestBuildTakesTheProgramsFromTheEnvironment)
{
#ifndef PALISAR_TEST_BUILD
    // The skip returns from the test, so the rest does not run in a build that ignores these
    // variables.
    GTEST_SKIP() << "needs a build with -DPALISAR_TEST_SEAMS=ON";
#endif
    // Null lists withdraw the fixture's programs and let the environment choose; an empty string
    // would instead mean a list without candidates.
    mail_set_programs(nullptr, nullptr);
    const struct {
        const char *sendmail;
        const char *mail;
        std::vector<std::string> args;
    } cases[] = {
        {standin.c_str(), nullptr, {"-oi", "a@x.test"}},
        {nullptr, standin.c_str(), {"-s", "Ormak Palisar Alert", "a@x.test"}},
        {"/nonexistent", standin.c_str(), {"-s", "Ormak Palisar Alert", "a@x.test"}},
    };
    // The argument form shows which variable was used: "-oi" for sendmail, "-s" with the subject
    // for mail. In the last case the sendmail path does not exist, so the mail program is the
    // fallback.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        unlink(output.c_str());
        if (c.sendmail != nullptr)
            setenv("KSPL_TEST_SENDMAIL", c.sendmail, 1);
        if (c.mail != nullptr)
            setenv("KSPL_TEST_MAIL", c.mail, 1);
        EXPECT_EQ(notify_send("text\n", NOTICE_ALERT, "a@x.test"), 0);
        std::vector<Mail> got = mails();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].args, c.args);
        // Cleared after each case, since a variable left set would decide the choice in the next
        // one.
        unsetenv("KSPL_TEST_SENDMAIL");
        unsetenv("KSPL_TEST_MAIL");
    }
}

} // namespace
