/* Test helpers for the start-up modules: a temporary directory with a configuration file, captured standard streams, and the catalogue. */
#ifndef TESTS_DAEMON_STARTUP_FIXTURE_H
#define TESTS_DAEMON_STARTUP_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "daemon/core/control.h"
#include "daemon/core/config.h"
#include "daemon/core/msgcat.h"

/* A fresh directory per test, removed afterwards. */
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kspl_unit_XXXXXX";
        char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path_ = p != nullptr ? p : "/tmp";
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const std::string &text) const
    {
        std::string p = path_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }

private:
    std::string path_;
};

/* Sends a standard stream (1 or 2) into a file while it lives; text() reads it. */
class CapturedStream {
public:
    explicit CapturedStream(int fd) : fd_(fd)
    {
        fflush(fd == 1 ? stdout : stderr);
        char tmpl[] = "/tmp/kspl_capture_XXXXXX";
        file_ = mkstemp(tmpl);
        unlink(tmpl);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~CapturedStream() { restore(); }
    std::string text()
    {
        restore();
        std::string out;
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(file_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(fd_ == 1 ? stdout : stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

/* Loads the English catalogue for the whole test program. */
inline void load_english_catalogue()
{
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    ASSERT_EQ(msg_catalogue_load(), 0);
}

/* Waits (bounded, about a minute) until pred holds; its last answer. */
template <class Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 6000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

#endif
