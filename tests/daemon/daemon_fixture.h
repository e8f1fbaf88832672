/* Common ground of the daemon's test fixtures: a private directory, the scanning-service stand-in, a configuration loaded from text and the daemon's log read back. */
#ifndef TESTS_DAEMON_DAEMON_FIXTURE_H
#define TESTS_DAEMON_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/util.h"
#include "tests/daemon-core/captured_log.h"

#include "tests/scanner/standin_harness.h"

/* The parts the fixtures share; each fixture's SetUp calls them in its own order. */
class DaemonFixture : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<standin_test::Standin> scanner;
    std::unique_ptr<CapturedLog> log;

    /* Makes the private directory /tmp/<prefix>_XXXXXX and sets up the error texts. */
    void open_dir(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir = tmpl;
        util_strerror_cache_init();
    }

    /* Starts the scanning-service stand-in with script ("" for its built-in answers). */
    void start_scanner(const std::string &script = "")
    {
        scanner = std::make_unique<standin_test::Standin>(std::vector<std::string>{}, script);
        ASSERT_TRUE(scanner->running());
    }

    void TearDown() override
    {
        log.reset();
        scanner.reset();
        config_free();
        util_strerror_cache_free();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static int quiet(int, int, ...) { return 0; }

    /* Writes text as the directory's kspalisar.conf and loads it; returns config_load's
     * result. */
    int load_text(const std::string &text)
    {
        std::string conf = dir + "/kspalisar.conf";
        std::ofstream(conf) << text;
        return config_load(conf.c_str(), quiet);
    }

    /* Log lines written since the last call, each "LEVEL text". */
    std::vector<std::string> logged() { return log->texts(); }

    static bool contains(const std::vector<std::string> &lines, const std::string &part)
    {
        for (const auto &l : lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

#endif
