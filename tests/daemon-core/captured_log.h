/* Test helper: opens the daemon's logger on a private log file and reads back the lines written. */
#ifndef TESTS_DAEMON_CORE_CAPTURED_LOG_H
#define TESTS_DAEMON_CORE_CAPTURED_LOG_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/log.h"
#include "daemon/core/msgcat.h"
#include "tests/support/test_files.h"

/* One logged line: its level name ("WARNING") and its text. Log-file lines read
 * "date host program[pid]: KSPL: LEVEL text". */
struct LoggedLine {
    std::string level;
    std::string text;
};

/* Logs everything (every level and sub-level) in English into a file, by default one in
 * a temporary directory of its own; lines() returns what was written since the last call. */
class CapturedLog {
public:
    CapturedLog() : dir_(new test_files::TempDir("daemon_core_log"))
    {
        if (dir_->ok()) {
            path_ = dir_->file("test.log");
            open();
        }
    }

    /* Logs into the file at path, which stays when the log is closed. */
    explicit CapturedLog(const std::string &path) : path_(path) { open(); }

    ~CapturedLog() { log_close(); }

    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    /* The lines written since the previous call. */
    std::vector<LoggedLine> lines()
    {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        std::string content = all.str();
        std::vector<LoggedLine> out;
        if (content.size() < seen_)
            seen_ = 0;
        std::istringstream fresh(content.substr(seen_));
        seen_ = content.size();
        std::string line;
        while (std::getline(fresh, line)) {
            size_t product = line.find(": KSPL: ");
            if (product == std::string::npos)
                continue;
            size_t level_start = product + 8;
            size_t level_end = line.find(' ', level_start);
            if (level_end == std::string::npos)
                continue;
            out.push_back({line.substr(level_start, level_end - level_start),
                           line.substr(level_end + 1)});
        }
        return out;
    }

    /* The lines written since the previous call, each as "LEVEL text". */
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const LoggedLine &l : lines())
            out.push_back(l.level + " " + l.text);
        return out;
    }

private:
    std::unique_ptr<test_files::TempDir> dir_;
    std::string path_;
    size_t seen_ = 0;

    void open()
    {
        setenv("LC_ALL", "C", 1);
        setenv("LANG", "C", 1);
        if (!msg_catalogue_loaded()) {
            EXPECT_EQ(msg_catalogue_load(), 0);
        }
        LogSettings settings{};
        settings.log_level = 7;
        settings.debug_level = 15;
        settings.log_file = path_.c_str();
        EXPECT_EQ(log_open_settings(&settings), 0);
    }
};

#endif
