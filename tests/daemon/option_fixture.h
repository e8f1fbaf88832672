/* Test fixture for daemon modules driven by options: a private directory, a configuration written from lines, the scanning-service stand-in (for the scanner's versions) and the daemon's log read back. */
#ifndef TESTS_DAEMON_OPTION_FIXTURE_H
#define TESTS_DAEMON_OPTION_FIXTURE_H

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/util.h"
#include "tests/daemon-core/captured_log.h"

/* A program of the build tree, found two levels above this test's program. */
inline std::string option_fixture_build_program(const std::string &relative)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return relative;
    self[n] = '\0';
    std::filesystem::path dir = std::filesystem::path(self).parent_path();
    return (dir / "../.." / relative).lexically_normal().string();
}

#ifndef SCANNER_STANDIN
#define SCANNER_STANDIN option_fixture_build_program("tools/scanner-standin/scanner-standin").c_str()
#endif
#include "tests/scanner/standin_harness.h"

/* The mail program stand-in of the source tree. */
inline std::string mail_standin_program()
{
    std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    return (here / "../../tools/mail-standin/mail-standin").lexically_normal().string();
}

class OptionTest : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<standin_test::Standin> scanner;
    std::unique_ptr<CapturedLog> log;

    /* Whether the fixture runs the scanning-service stand-in. */
    virtual bool with_scanner() { return true; }

    void SetUp() override
    {
        char tmpl[] = "/tmp/palisar_daemon_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directory(dir + "/tmp");
        util_strerror_cache_init();
        if (with_scanner()) {
            scanner = std::make_unique<standin_test::Standin>();
            ASSERT_TRUE(scanner->running());
        }
        load("");
        log = std::make_unique<CapturedLog>();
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

    /* (Re)loads the configuration: the fixture's directories plus the lines in more. */
    void load(const std::string &more)
    {
        std::string conf = dir + "/kspalisar.conf";
        std::string socket = scanner ? scanner->socket_path() : dir + "/no-scanner";
        std::ofstream(conf) << "ScannerListenAddress " << socket << "\nTemporaryDir " << dir
                            << "/tmp/\nScannerPoolSize 0\n"
                            << more;
        ASSERT_EQ(config_load(conf.c_str(), quiet), 0) << more;
    }

    /* Writes a file below the fixture's directory; returns its path. */
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    /* Names of the files in the fixture's temporary directory. */
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir + "/tmp"))
            names.push_back(e.path().filename().string());
        return names;
    }

    /* Log lines since the last call, each "LEVEL text". */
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
