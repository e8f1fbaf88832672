/* Test harness around the scanning-service stand-in, the one way the C++ tests of every
 * area start it: a private directory, the stand-in started on a socket inside it with a
 * log and an optional script, its received lines read back, and the EICAR test content
 * built at run time. */
#ifndef TESTS_SCANNER_STANDIN_HARNESS_H
#define TESTS_SCANNER_STANDIN_HARNESS_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_files.h"

#ifndef SCANNER_STANDIN
#error "SCANNER_STANDIN must name the stand-in program"
#endif

namespace standin_test {

/* The standard 68-character anti-malware test string, put together at run time so that
 * no file of the project holds it whole. */
inline std::string eicar()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    s += "EICAR-STANDARD-ANTIVIRUS-";
    s += "TEST-FILE!$H+H*";
    return s;
}

/* A private directory removed with everything in it. */
using TempDir = test_files::TempDir;

/* One line of the stand-in's log: connection number and the line (or "#event"). */
struct LogLine {
    unsigned long conn;
    std::string text;
};

/* The stand-in, started in its own directory with --log; stopped (SIGTERM) by stop()
 * or the destructor, which also checks that it exited with status 0. */
class Standin {
public:
    explicit Standin(std::vector<std::string> args = {}, const std::string &script = "",
                     const std::string &socket_name = "scanner.sock")
    {
        socket_ = dir_.path() + "/" + socket_name;
        log_ = dir_.path() + "/standin.log";
        std::vector<std::string> argv = {SCANNER_STANDIN, "--socket", socket_, "--log", log_};
        if (!script.empty())
            argv.insert(argv.end(), {"--script", dir_.write("standin.script", script)});
        argv.insert(argv.end(), args.begin(), args.end());
        start(argv);
    }
    ~Standin()
    {
        if (pid_ > 0) {
            EXPECT_EQ(stop(), 0) << "stand-in exit status";
        }
    }
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    bool running() const { return pid_ > 0; }
    const std::string &socket_path() const { return socket_; }
    const TempDir &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    /* Stops it and waits; returns its exit status (-1 when it did not exit normally).
     * Every connection has ended and been logged afterwards. */
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /* All log lines so far. A line is logged before the stand-in answers it. */
    std::vector<LogLine> log() const
    {
        std::vector<LogLine> lines;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            size_t tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            lines.push_back({std::stoul(line.substr(0, tab)), line.substr(tab + 1)});
        }
        return lines;
    }

    /* The received lines (events left out) of every connection, in order. */
    std::vector<std::string> received() const { return texts(log()); }

    /* The received lines of each connection in turn, in the order of the connections:
     * the stand-in serves connections at once, so the lines of one that ends while the
     * next begins (its QUIT) may be logged among the next one's. */
    std::vector<std::string> received_by_connection() const
    {
        std::vector<LogLine> lines = log();
        std::stable_sort(lines.begin(), lines.end(),
                         [](const LogLine &a, const LogLine &b) { return a.conn < b.conn; });
        return texts(lines);
    }

    /* How many log lines equal text. */
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &l : log())
            n += l.text == text;
        return n;
    }

private:
    static std::vector<std::string> texts(const std::vector<LogLine> &lines)
    {
        std::vector<std::string> out;
        for (const auto &l : lines) {
            if (l.text.empty() || l.text[0] != '#')
                out.push_back(l.text);
        }
        return out;
    }

    TempDir dir_{"scanner_test"};
    std::string socket_;
    std::string log_;
    pid_t pid_ = -1;

    void start(const std::vector<std::string> &args)
    {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        pid_ = pid;
        /* Waits (bounded) for "ready <pid>" on its standard output. */
        std::string got;
        char c;
        for (;;) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0 || read(out[0], &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            got += c;
        }
        close(out[0]);
        if (got.compare(0, 6, "ready ") != 0) {
            ADD_FAILURE() << "stand-in did not start: \"" << got << "\"";
            stop();
        }
    }
};

} // namespace standin_test

#endif
