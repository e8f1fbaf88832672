/* Test helper for the daemon's scanner glue: a stand-in, a configuration that points at it
 * (ScannerListenAddress, TemporaryDir in a private directory, plus extra lines) and the
 * daemon's log captured in English. */
#ifndef TESTS_SCANNER_SCANNER_CONFIG_FIXTURE_H
#define TESTS_SCANNER_SCANNER_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <stdarg.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "scanner/scan_context.h"
#include "scanner/scanner_pool.h"
#include "standin_harness.h"
#include "tests/daemon-core/captured_log.h"

namespace scanner_test {

using Lines = std::vector<std::string>;

/* The configuration load's error callback: the test fails on any message. */
inline int config_error(int msgid, int, ...)
{
    ADD_FAILURE() << "configuration message " << msgid;
    return 0;
}

/* Loads a configuration whose scanner socket is socket_path and whose TemporaryDir is a
 * directory "tmp" inside dir (made here); extra holds further option lines. */
inline void load_config(const standin_test::TempDir &dir, const std::string &socket_path,
                        const std::string &extra = "")
{
    std::string tmp = dir.path() + "/tmp";
    mkdir(tmp.c_str(), 0770);
    std::string path = dir.write("palisar.conf", "ScannerListenAddress " + socket_path +
                                                     "\nTemporaryDir " + tmp + "\n" + extra);
    ASSERT_EQ(config_load(path.c_str(), config_error), 0);
}

/* Entries of a directory other than "." and "..", sorted. */
inline Lines dir_entries(const std::string &path)
{
    Lines out;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

/* Lines of `all` that begin with one of the prefixes, in order. */
inline Lines filtered(const Lines &all, const Lines &prefixes)
{
    Lines out;
    for (const auto &l : all)
        for (const auto &p : prefixes)
            if (l.compare(0, p.size(), p) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}

/* How many logged texts ("LEVEL: text") contain part. */
inline size_t count_logged(const Lines &texts, const std::string &part)
{
    size_t n = 0;
    for (const auto &t : texts)
        n += t.find(part) != std::string::npos;
    return n;
}

/* A stand-in, the configuration pointing at it and the captured log; the configuration
 * is freed at the end. */
class ScannerTest : public ::testing::Test {
protected:
    std::unique_ptr<standin_test::Standin> standin;
    std::unique_ptr<CapturedLog> log;

    /* Starts the stand-in with args and script, loads the configuration with extra. */
    void start(const std::vector<std::string> &args = {}, const std::string &script = "",
               const std::string &extra = "")
    {
        /* The old log closes the process logger: drop it before opening the new one. */
        log.reset();
        standin.reset(new standin_test::Standin(args, script));
        ASSERT_TRUE(standin->running());
        log.reset(new CapturedLog(standin->dir().path() + "/palisar.log"));
        load_config(standin->dir(), standin->socket_path(), extra);
    }

    std::string tmp_dir() const { return standin->dir().path() + "/tmp"; }

    void TearDown() override
    {
        config_free();
        standin.reset();
        log.reset();
    }
};

/* Makes the last answer of the pooled connection (a pool of one) older than the liveness
 * window, as if that much time had passed: its next use asks GET PID again. */
inline void age_pooled_connection()
{
    ScannerPoolEntry *e = scanner_pool_acquire();
    ASSERT_NE(e, nullptr);
    e->conn->answered_at -= 2.0 * SCAN_LIVENESS_MS / 1000.0;
    scanner_pool_release(e);
}

} // namespace scanner_test

#endif
