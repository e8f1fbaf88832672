/* Tests of the statistics program control with the statistics receiver installed as kspl_stats: its arguments, the daemon's announcements, the stop, and programs that cannot start. */
#include "daemon/notify/stats_program.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/daemon/option_fixture.h"

namespace {

// Runs stats_program_start() and stats_program_stop() against a real child process that a test
// places as kspl_stats in gui/bin below the fixture's directory. A test installs a program and
// loads a configuration naming that directory before it starts anything. The receiver reports as
// lines in a file whose path SetUp puts into the environment; received() reads them back, and
// logged() gives the daemon's own view.
class StatsProgramTest : public OptionTest {
protected:
    bool with_scanner() override { return false; }
    std::string bin, output;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OptionTest::SetUp());
        bin = dir + "/gui/bin";
        std::filesystem::create_directories(bin);
        output = dir + "/receiver.out";
        // Has to be set before a start, because a child process gets its environment when it is
        // created.
        setenv("STATS_RECEIVER_OUTPUT", output.c_str(), 1);
    }
    void TearDown() override
    {
        // Ends a program left running by a test that returned early from a failed ASSERT, or that
        // never stops it, as the restart test does. After a test that stopped it already, this is
        // a second stop with nothing running.
        stats_program_stop();
        unsetenv("STATS_RECEIVER_OUTPUT");
        OptionTest::TearDown();
    }
    void install_receiver()
    {
        ASSERT_EQ(symlink(STATS_RECEIVER, (bin + "/kspl_stats").c_str()), 0);
    }
    /* Starts the program. Its queue key and UDP port follow the inode of its directory: a
     * start that lost them to a test running alongside is retried in a renewed directory. */
    int start_program()
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            if (stats_program_start() == 0)
                return 0;
            // The new directory is created while the old one still exists, so the two cannot share
            // an inode. Removing the old one first could hand the same number back and repeat the
            // collision.
            std::filesystem::path fresh = bin + ".renewed";
            std::filesystem::create_directory(fresh);
            for (const auto &entry : std::filesystem::directory_iterator(bin))
                std::filesystem::rename(entry.path(), fresh / entry.path().filename());
            // remove() takes only an empty directory, hence the moves before it. The rename then
            // restores the old path, so the loaded configuration still fits.
            std::filesystem::remove(bin);
            std::filesystem::rename(fresh, bin);
        }
        return -1;
    }
    void install_script(const std::string &text)
    {
        std::string path = write("gui/bin/kspl_stats", "#!/bin/sh\n" + text);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    /* The receiver's output lines. */
    std::vector<std::string> received()
    {
        // The file is read anew on each call, and a file that does not exist yet gives no lines.
        std::vector<std::string> lines;
        std::istringstream in(read(output));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
};

TEST_F(StatsProgramTest, StartsWithItsArgumentsAnnouncesTheDaemonAndStops)
{
    install_receiver();
    load("QuellorDir " + dir + "\nGuiSupport yes\nGuiCertFile " + dir +
         "/cert.pem\nGuiCertPass s3cret-phrase\nGuiRandFile " + dir + "/rand\n");
    ASSERT_EQ(start_program(), 0);
    std::vector<std::string> lines = received();
    ASSERT_FALSE(lines.empty());
    const std::string &ready = lines[0];
    EXPECT_NE(ready.find("\"status\":\"ready\""), std::string::npos) << ready;
    // opt_s joins CA file, certificate and pass phrase with colons. Without GuiCAFile it begins
    // with a bare colon; without a pass phrase, as in the restart test, it is "/ca.pem:/c.pem"
    // with no colon at the end.
    EXPECT_NE(ready.find("\"opt_s\":\":" + dir + "/cert.pem:s3cret-phrase\""), std::string::npos)
        << ready;
    EXPECT_NE(ready.find("\"opt_h\":\"127.0.0.1\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"opt_r\":\"" + dir + "/rand\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"dir\":\"" + bin + "\""), std::string::npos) << ready;

    /* The announcement travels on its own; wait (bounded) for the receiver to show it. */
    bool started = false;
    // 600 rounds of 50 ms bound the wait to about 30 seconds.
    for (int i = 0; i < 600 && !started; i++) {
        for (const auto &l : received())
            started |= l.find("\"event\":11,") != std::string::npos &&
                       l.find("\"f_I0\":\"" + std::to_string(getpid()) + "\"") != std::string::npos;
        if (!started)
            usleep(50000);
    }
    EXPECT_TRUE(started) << "the daemon's process id announced";

    // The output is read right after this call without a wait, so the stop must return only once
    // the receiver has written its last line.
    stats_program_stop();
    bool stopped = false;
    for (const auto &l : received())
        stopped |= l.find("\"status\":\"stopped\"") != std::string::npos;
    EXPECT_TRUE(stopped) << "ended by SIGTERM";
    std::vector<std::string> log_lines = logged();
    EXPECT_TRUE(contains(log_lines, "INFO GUI interface was shut down"));
    EXPECT_FALSE(contains(log_lines, "s3cret-phrase")) << "the pass phrase is never logged";
}

TEST_F(StatsProgramTest, RestartingReplacesTheRunningInstance)
{
    install_receiver();
    load("QuellorDir " + dir + "\nGuiSupport yes\nGuiCertFile /c.pem\nGuiCAFile /ca.pem\n");
    ASSERT_EQ(start_program(), 0);
    // The second start has to end the first instance by itself: the shutdown message is expected
    // although the test never calls stop.
    ASSERT_EQ(start_program(), 0);
    int ready = 0;
    for (const auto &l : received()) {
        if (l.find("\"status\":\"ready\"") != std::string::npos) {
            ready++;
            EXPECT_NE(l.find("\"opt_s\":\"/ca.pem:/c.pem\""), std::string::npos) << l;
        }
    }
    EXPECT_EQ(ready, 2);
    EXPECT_TRUE(contains(logged(), "INFO GUI interface was shut down"));
}

TEST_F(StatsProgramTest, ProgramsThatCannotStart)
{
    /* No certificate file: nothing is started. */
    install_script("exit 0\n");
    load("QuellorDir " + dir + "\n");
    // Called directly, since start_program() would repeat the expected failure five times.
    EXPECT_EQ(stats_program_start(), -1);
    EXPECT_TRUE(contains(logged(), "WARNING failed to start up GUI interface"));

    /* A program that exits at once never takes its lock. */
    load("QuellorDir " + dir + "\nGuiSupport yes\nGuiCertFile /c.pem\n");
    EXPECT_EQ(stats_program_start(), -1);
    EXPECT_TRUE(contains(logged(), "WARNING failed to start up GUI interface"));

    /* No program at all. */
    unlink((bin + "/kspl_stats").c_str());
    EXPECT_EQ(stats_program_start(), -1);
    EXPECT_TRUE(contains(logged(), "WARNING failed to start up GUI interface"));
}

} // namespace
