/* Test fixture for daemon modules driven by options: a private directory, a configuration written from lines, the scanning-service stand-in (for the scanner's versions) and the daemon's log read back. */
#ifndef TESTS_DAEMON_OPTION_FIXTURE_H
#define TESTS_DAEMON_OPTION_FIXTURE_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/daemon_fixture.h"
#include "tests/support/test_files.h"

/* The mail program stand-in of the source tree. */
inline std::string mail_standin_program()
{
    return PALISAR_SOURCE_DIR "/tools/mail-standin/mail-standin";
}

class OptionTest : public DaemonFixture {
protected:
    /* Whether the fixture runs the scanning-service stand-in. */
    virtual bool with_scanner() { return true; }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open_dir("palisar_daemon"));
        std::filesystem::create_directory(dir + "/tmp");
        if (with_scanner()) {
            ASSERT_NO_FATAL_FAILURE(start_scanner());
        }
        load("");
        log = std::make_unique<CapturedLog>();
    }

    /* (Re)loads the configuration: the fixture's directories plus the lines in more. */
    void load(const std::string &more)
    {
        std::string socket = scanner ? scanner->socket_path() : dir + "/no-scanner";
        ASSERT_EQ(load_text("ScannerListenAddress " + socket + "\nTemporaryDir " + dir +
                            "/tmp/\nScannerPoolSize 0\n" + more),
                  0)
            << more;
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

    /* The files in the fixture's temporary directory and its body directories. */
    std::vector<std::string> temp_files() const { return test_files::files_below(dir + "/tmp"); }
};

#endif
