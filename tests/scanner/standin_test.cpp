/* Tests of the scanning-service stand-in itself, driven over a plain socket: built-in
 * answers, EICAR detection, MATCH patterns, fast mode, scripts, connection limit, log
 * and command line. */
#include "standin_harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

using standin_test::Standin;
using standin_test::TempDir;
using standin_test::eicar;

namespace {

/* A raw protocol client: whole lines out, lines in with a bounded wait. */
class Raw {
public:
    // A failed connect leaves fd_ at -1, so ok() is the check to make before any other call. If
    // socket() itself fails, connect() on -1 fails too and ends the same way.
    explicit Raw(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Raw()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice.
    Raw(const Raw &) = delete;
    Raw &operator=(const Raw &) = delete;

    bool ok() const { return fd_ >= 0; }

    void send(const std::string &line)
    {
        std::string out = line + "\n";
        // The :: is needed because the member hides the system call. MSG_NOSIGNAL turns a write to
        // a closed peer into a failed assertion instead of a SIGPIPE that ends the whole test
        // program. The assertion leaves only this method, so the caller runs on.
        ASSERT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
    }

    /* The next line without "\n"; "<eof>" when the peer closed, "<timeout>" after 20 s. */
    std::string line()
    {
        // One read may bring several lines or part of one, so the buffer is searched before each
        // wait. The 20 seconds limit each wait, not the line as a whole, and a failed poll also
        // counts as "<timeout>".
        for (;;) {
            size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                std::string l = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                return l;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return "<timeout>";
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            // A read error, such as a reset, is reported as "<eof>" just like an orderly close.
            if (n <= 0)
                return "<eof>";
            in_.append(buf, size_t(n));
        }
    }

    /* Sends a request and collects replies up to the first that is not 4xx or 310. */
    std::vector<std::string> ask(const std::string &request)
    {
        send(request);
        std::vector<std::string> replies;
        for (;;) {
            std::string l = line();
            replies.push_back(l);
            // For "410 25 f", "310 f", "200 " the first two continue and the third ends the list.
            // 319, 320 and 500 end it too, and so do "<eof>" and "<timeout>", which stay in the
            // list as its last entry. Callers can thus compare the whole exchange, broken ones
            // included.
            if (l.size() < 3 || l[0] == '<' || (l[0] != '4' && l.compare(0, 3, "310") != 0))
                return replies;
        }
    }

private:
    int fd_ = -1;
    // Bytes received but not yet returned by line().
    std::string in_;
};

using Lines = std::vector<std::string>;

TEST(StandinTest, ScanReportsEicarWhereverItIsAndNothingElse)
{
    Standin s;
    ASSERT_TRUE(s.running());
    const std::string tail = " <<< Eicar-Test-Signature ; virus ; Contains the EICAR "
                             "anti-malware test string";
    /* 256 KiB is the stand-in's read size: the string across that boundary must count. */
    const size_t chunk = 256 * 1024;
    // In across.bin the string starts 30 bytes before the boundary, so 30 of its 68 characters
    // fall in the first chunk and 38 in the second. almost.txt has the right length but a wrong
    // last character, so a match on the first 67 would show up as a false alert.
    const struct {
        const char *name;
        std::string content;
        bool infected;
    } cases[] = {
        {"plain.txt", "just text\n", false},
        {"empty.bin", "", false},
        {"eicar.com", eicar(), true},
        {"inside.txt", "prefix " + eicar() + " suffix", true},
        {"across.bin", std::string(chunk - 30, 'a') + eicar(), true},
        {"late.bin", std::string(3 * chunk + 7, 'b') + eicar(), true},
        {"almost.txt", eicar().substr(0, 67) + "?", false},
    };
    Raw c(s.socket_path());
    ASSERT_TRUE(c.ok());
    // The greeting has to be read before the first ask(), which would otherwise take it for the
    // reply. The other tests discard it with a bare line() call.
    EXPECT_EQ(c.line(), "100 Morvex stand-in ready");
    for (const auto &t : cases) {
        std::string path = s.dir().write(t.name, t.content);
        // The clean reply keeps its trailing space, because line() strips nothing but the newline.
        std::string expect = t.infected ? "300 " + path + tail : "200 ";
        EXPECT_EQ(c.ask("SCAN " + path), Lines{expect}) << t.name;
    }
    /* A symbolic link with an extension is followed, and named as sent. */
    std::string link = s.dir().path() + "/link.pdf";
    // Relies on eicar.com, which the loop above wrote.
    ASSERT_EQ(symlink((s.dir().path() + "/eicar.com").c_str(), link.c_str()), 0);
    EXPECT_EQ(c.ask("SCAN " + link), Lines{"300 " + link + tail});
    Lines missing = c.ask("SCAN " + s.dir().path() + "/missing");
    ASSERT_EQ(missing.size(), 1u);
    // Only the code is compared; the wording after it is left open.
    EXPECT_EQ(missing[0].compare(0, 4, "350 "), 0) << missing[0];
}

TEST(StandinTest, FastModeAnswersCleanWithoutReadingTheFile)
{
    Standin s({"--fast"});
    ASSERT_TRUE(s.running());
    Raw c(s.socket_path());
    c.line();
    std::string infected = s.dir().write("eicar.com", eicar());
    // A file with the test string and a path that does not exist get the same clean reply, so the
    // answer cannot depend on the content.
    EXPECT_EQ(c.ask("SCAN " + infected), Lines{"200 "});
    EXPECT_EQ(c.ask("SCAN /does/not/exist"), Lines{"200 "});
}

TEST(StandinTest, GetAnswersTheKnownKeys)
{
    Standin s({"--pid", "4321", "--engine", "8.2", "--signatures", "7.11.3.0"});
    ASSERT_TRUE(s.running());
    Raw c(s.socket_path());
    c.line();
    EXPECT_EQ(c.ask("GET PID"), Lines{"100 PID:4321"});
    EXPECT_EQ(c.ask("GET KSE VDF"), Lines{"100 KSE:8.2 VDF:7.11.3.0"});
    // An unknown key is no error: the reply is a bare "100", with no trailing space. An unknown
    // command, below, gets 500.
    EXPECT_EQ(c.ask("GET NOSUCHKEY"), Lines{"100"});
    EXPECT_EQ(c.ask("CLEAR ALL"), Lines{"100 OK"});
    EXPECT_EQ(c.ask("FROB x"), Lines{"500 unknown command"});
}

TEST(StandinTest, MatchUsesThePatternsAndOrderOfItsConnection)
{
    Standin s;
    ASSERT_TRUE(s.running());
    Raw c(s.socket_path());
    c.line();
    EXPECT_EQ(c.ask("MATCH a.exe"), Lines{"200 "}) << "no patterns yet";
    for (const char *set : {"MATCH_ORDER clear", "MATCH_BLACK /\\.exe$/i",
                            "MATCH_WHITE /^setup\\./", "MATCH_ORDER white,black"})
        EXPECT_EQ(c.ask(std::string("SET ") + set), Lines{"100 OK"});
    // With white first, setup.exe passes although the black pattern fits it too. tool.EXE is
    // caught through the i flag, and "exe" passes because the pattern wants a dot before it.
    const struct {
        const char *name;
        Lines replies;
    } white_first[] = {
        {"tool.EXE", {"403 /\\.exe$/i", "320 tool.EXE MATCHED"}},
        {"setup.exe", {"200 "}},
        {"notes.txt", {"200 "}},
        {"exe", {"200 "}},
    };
    for (const auto &t : white_first)
        EXPECT_EQ(c.ask(std::string("MATCH ") + t.name), t.replies) << t.name;
    // Only the order changes here. The patterns set earlier stay, and setup.exe now meets the
    // black one first.
    c.ask("SET MATCH_ORDER black,white");
    EXPECT_EQ(c.ask("MATCH setup.exe"), (Lines{"403 /\\.exe$/i", "320 setup.exe MATCHED"}));
    c.ask("SET MATCH_ORDER clear");
    EXPECT_EQ(c.ask("MATCH tool.exe"), Lines{"200 "}) << "clear drops the patterns";
    /* Patterns belong to the connection that set them. */
    c.ask("SET MATCH_BLACK /\\.exe$/i");
    c.ask("SET MATCH_ORDER black,white");
    Raw other(s.socket_path());
    other.line();
    EXPECT_EQ(other.ask("MATCH tool.exe"), Lines{"200 "});
}

TEST(StandinTest, ProgressLinesAndScanAbort)
{
    Standin s({"--progress", "3"});
    ASSERT_TRUE(s.running());
    std::string file = s.dir().write("f.txt", "x");
    Raw c(s.socket_path());
    c.line();
    // Three progress lines divide the scan into quarters: 25, 50 and 75. ask() collects them
    // because they begin with 4.
    EXPECT_EQ(c.ask("SCAN " + file),
              (Lines{"410 25 " + file, "410 50 " + file, "410 75 " + file, "200 "}));
    /* A SCAN_ABORT that crosses the final reply is not answered. */
    c.send("SCAN_ABORT");
    EXPECT_EQ(c.ask("GET PID").size(), 1u);
}

TEST(StandinTest, ScriptRulesReplaceAnswers)
{
    // Each rule runs from its command and pattern to "end". In a send line %p becomes the scanned
    // path and %% a single percent sign, as the expected replies below show.
    const std::string script =
        "# the first two scans of *.zip get a nested alert\n"
        "scan *.zip\n"
        "  count 2\n"
        "  send 401 1;removable;1 2;3 w_susp;4 i_active;\n"
        "  send 310 %p --> inner.doc <<< Macro.X ; virus ; macro %% virus\n"
        "  send 319 INCOMPLETE\n"
        "end\n"
        "scan */wait.bin\n"
        "  send 410 1 waiting\n"
        "  await-abort\n"
        "  send 200 never\n"
        "  on-abort 200 ABORTED BY REQUEST\n"
        "end\n"
        "scan */drop.bin\n"
        "  send 410 5 going\n"
        "  drop\n"
        "end\n"
        "set HEUR_LEVEL *\n"
        "  send 500 refused\n"
        "end\n"
        "get PID\n"
        "  sleep 10\n"
        "  answer\n"
        "end\n";
    // The fixed pid makes the built-in GET PID reply known, which the "answer" step of the last
    // rule has to give.
    Standin s({"--pid", "77"}, script);
    ASSERT_TRUE(s.running());
    std::string zip = s.dir().write("a.zip", "PK");
    Raw c(s.socket_path());
    c.line();
    Lines nested = {"401 1;removable;1 2;3 w_susp;4 i_active;",
                    "310 " + zip + " --> inner.doc <<< Macro.X ; virus ; macro % virus",
                    "319 INCOMPLETE"};
    EXPECT_EQ(c.ask("SCAN " + zip), nested);
    EXPECT_EQ(c.ask("SCAN " + zip), nested);
    // With its count of 2 spent, the rule no longer applies and the built-in scan finds the file
    // clean.
    EXPECT_EQ(c.ask("SCAN " + zip), Lines{"200 "}) << "count used up";
    EXPECT_EQ(c.ask("SET HEUR_LEVEL 3"), Lines{"500 refused"});
    EXPECT_EQ(c.ask("SET HEUR_MACRO 1"), Lines{"100 OK"});
    EXPECT_EQ(c.ask("GET PID"), Lines{"100 PID:77"});

    c.send("SCAN /x/wait.bin");
    EXPECT_EQ(c.line(), "410 1 waiting");
    c.send("SCAN_ABORT");
    EXPECT_EQ(c.line(), "200 ABORTED BY REQUEST");

    // The connection ends with no final reply, so "<eof>" is what stops ask().
    EXPECT_EQ(c.ask("SCAN /x/drop.bin"), (Lines{"410 5 going", "<eof>"}));
    // Stopping first ensures that the connection has ended and been logged before the counts are
    // taken.
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.count("SCAN_ABORT"), 1u);
    EXPECT_EQ(s.count("#drop"), 1u);
}

TEST(StandinTest, SilenceAndGreetingOptions)
{
    {
        Standin s({"--greeting", "101 busy"});
        Raw c(s.socket_path());
        EXPECT_EQ(c.line(), "101 busy");
    }
    {
        Standin s({"--no-greeting"});
        Raw c(s.socket_path());
        EXPECT_EQ(c.ask("GET PID"), Lines{"100 PID:" + std::to_string(s.pid())});
    }
    {
        Standin s({}, "set *\n  silence\nend\n");
        Raw c(s.socket_path());
        c.line();
        c.send("SET A 1");
        c.send("GET PID");
        // Stopping before reading avoids the 20-second wait. A reply sent earlier would still be
        // read ahead of the end, so "<eof>" shows that neither line was answered. GET PID does not
        // fit the "set" rule, so the silence covers the rest of the connection.
        EXPECT_EQ(s.stop(), 0) << "a silent connection still ends on stop";
        EXPECT_EQ(c.line(), "<eof>");
        EXPECT_EQ(s.received(), (std::vector<std::string>{"SET A 1", "GET PID"}));
    }
}

TEST(StandinTest, ConnectionLimitClosesExtraConnectionsAtOnce)
{
    Standin s({"--max-connections", "2"});
    ASSERT_TRUE(s.running());
    Raw a(s.socket_path()), b(s.socket_path());
    // Reading both greetings proves that both places are taken before the extra client connects.
    EXPECT_EQ(a.line().compare(0, 4, "100 "), 0);
    EXPECT_EQ(b.line().compare(0, 4, "100 "), 0);
    Raw extra(s.socket_path());
    EXPECT_EQ(extra.line(), "<eof>");
    a.send("QUIT");
    EXPECT_EQ(a.line(), "<eof>");
    /* The stand-in counts a connection until its thread has ended; the QUIT above ends
     * it, so one of a few attempts soon gets in. */
    bool admitted = false;
    // Up to 200 attempts with 10 ms between them, about two seconds of pauses. A refused attempt
    // reads "<eof>" and closes its socket at the end of the pass.
    for (int i = 0; i < 200 && !admitted; i++) {
        Raw again(s.socket_path());
        admitted = again.line().compare(0, 4, "100 ") == 0;
        if (!admitted)
            usleep(10000);
    }
    EXPECT_TRUE(admitted);
    EXPECT_EQ(s.stop(), 0);
    // At least one, not exactly one: attempts in the loop above may have been refused and logged
    // as well.
    EXPECT_GE(s.count("#refused"), 1u);
}

TEST(StandinTest, LogNumbersConnectionsAndKeepsEveryLine)
{
    Standin s;
    ASSERT_TRUE(s.running());
    {
        Raw a(s.socket_path());
        // Reading the greeting before b connects makes a connection number 1, which the split of
        // the log below relies on.
        a.line();
        a.ask("SET SCAN_MODE ALL");
        Raw b(s.socket_path());
        b.line();
        b.ask("GET KSE VDF");
        a.send("QUIT");
        EXPECT_EQ(a.line(), "<eof>");
    }
    EXPECT_EQ(s.stop(), 0);
    std::vector<standin_test::LogLine> log = s.log();
    std::vector<std::string> first, second;
    // Lines of the two connections may be interleaved in the log. Splitting them by number keeps
    // the order within each, which is what is compared.
    for (const auto &l : log)
        (l.conn == 1 ? first : second).push_back(l.text);
    EXPECT_EQ(first, (std::vector<std::string>{"#connect", "SET SCAN_MODE ALL", "QUIT",
                                               "#close"}));
    // b sends no QUIT; its destructor closes the socket, and "#close" is logged all the same.
    EXPECT_EQ(second, (std::vector<std::string>{"#connect", "GET KSE VDF", "#close"}));
}

/* Runs the program with args and returns its exit status and standard error. */
std::pair<int, std::string> run_program(const std::vector<std::string> &args)
{
    TempDir dir;
    std::string cmd = std::string("'") + SCANNER_STANDIN + "'";
    // Single quotes pass each argument through the shell unchanged, provided it holds no single
    // quote itself.
    for (const auto &a : args)
        cmd += " '" + a + "'";
    cmd += " >/dev/null 2>'" + dir.path() + "/err'";
    int status = system(cmd.c_str());
    std::ifstream in(dir.path() + "/err");
    std::stringstream err;
    // The text is copied out before dir goes out of scope and takes the file with it.
    err << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}

TEST(StandinTest, CommandLineErrors)
{
    TempDir dir;
    std::string bad_script = dir.write("bad.script", "scan *\n  frobnicate\nend\n");
    std::string open_rule = dir.write("open.script", "scan *\n  send 200 \n");
    // 120 characters are by themselves more than the 108 bytes that sun_path has on Linux,
    // whatever the directory.
    std::string long_path = dir.path() + "/" + std::string(120, 's');
    // Bad options and scripts exit with 1, a socket path that cannot be used with 2.
    // "bad.script:2:" is the file and line of the unknown step. The empty message of --help is
    // found in any text, so that case checks the status alone.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"--help"}, 0, ""},
        {{}, 1, "--socket is required"},
        {{"--socket", dir.path() + "/s", "--delay", "soon"}, 1, "whole number"},
        {{"--socket", dir.path() + "/s", "--script", bad_script}, 1, "bad.script:2:"},
        {{"--socket", dir.path() + "/s", "--script", open_rule}, 1, "without \"end\""},
        {{"--socket", long_path}, 2, "longer than"},
        {{"--socket", dir.path() + "/bad.script"}, 2, "not a socket"},
    };
    for (const auto &t : cases) {
        auto [status, err] = run_program(t.args);
        EXPECT_EQ(status, t.status) << err;
        EXPECT_NE(err.find(t.message), std::string::npos) << err;
    }
}

TEST(StandinTest, StopRemovesTheSocket)
{
    Standin s;
    ASSERT_TRUE(s.running());
    struct stat st;
    EXPECT_EQ(stat(s.socket_path().c_str(), &st), 0);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_NE(stat(s.socket_path().c_str(), &st), 0);
}

} // namespace
