/* Helpers for the management SOAP tests: a temporary directory, the stand-in service as
 * a child process, soap-call runs, and client contexts set up like the plug-in's. */
#ifndef TESTS_PLUGIN_SOAP_SOAP_FIXTURE_H
#define TESTS_PLUGIN_SOAP_SOAP_FIXTURE_H

#include "plugin/soap/kspl_soap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/soap-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Starts argv[0] with the given standard output and error descriptors; returns its pid. */
inline pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

/* Exit status of a child, or 128 + signal when a signal ended it. */
inline int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ProcResult {
    int status = -1;
    std::string out, err;
};

/* Runs a program to its end with its output in files of dir. */
inline ProcResult run_program(const TempDir &dir, const std::vector<std::string> &argv)
{
    std::string out = dir.file("run.out"), err = dir.file("run.err");
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = spawn(argv, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    ProcResult r;
    r.status = wait_status(pid);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

/* The stand-in service on a free loopback port, stopped with SIGTERM. */
class Standin {
public:
    Standin(const TempDir &dir, const std::vector<std::string> &args)
    {
        static int count = 0;
        std::string n = std::to_string(++count);
        log_ = dir.file("standin-" + n + ".log");
        err_ = dir.file("standin-" + n + ".err");
        std::vector<std::string> argv = {SOAP_STANDIN, "--listen", "127.0.0.1:0", "--log", log_};
        argv.insert(argv.end(), args.begin(), args.end());
        int pipe_fd[2];
        if (pipe2(pipe_fd, O_CLOEXEC) != 0)
            abort();
        int err_fd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = spawn(argv, pipe_fd[1], err_fd);
        close(pipe_fd[1]);
        close(err_fd);
        std::string line;
        char c;
        while (read(pipe_fd[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(pipe_fd[0]);
        if (line.compare(0, 6, "ready ") == 0)
            port_ = atoi(line.c_str() + 6);
    }
    ~Standin()
    {
        if (pid_ > 0)
            stop();
    }
    Standin(const Standin &) = delete;
    Standin &operator=(const Standin &) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_text(log_); }
    std::string err() const { return read_text(err_); }

    /* Ends the stand-in; returns its exit status (0 on a clean stop). */
    int stop()
    {
        kill(pid_, SIGTERM);
        int status = wait_status(pid_);
        pid_ = -1;
        return status;
    }

private:
    std::string log_, err_;
    pid_t pid_ = -1;
    int port_ = 0;
};

/* A client context, released at the end of the scope. */
class Context {
public:
    Context() : soap_(soap_new()) {}
    ~Context()
    {
        soap_destroy(soap_);
        soap_end(soap_);
        soap_free(soap_);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    struct soap *get() const { return soap_; }
    operator struct soap *() const { return soap_; }

private:
    struct soap *soap_;
};

#endif
