// The plug-in's run-time pieces called directly: the command runner, events, product state
// and the Dazuko switcher. Runs as root inside the sandbox (tests/plugin/in-sandbox), so the
// fixed paths ("/usr/lib/Quellor", "/dev", the state file) are the sandbox's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/dazuko.h"
#include "plugin/eventsender.h"
#include "plugin/execute.h"
#include "plugin/productcontroller.h"
#include "plugin/simplefile.h"
#include "plugin/unixplugin.h"
#include "plugin/versionhandler.h"
#include "tests/support/test_files.h"

namespace {

using test_files::read_file;
using test_files::write_file;

// Drives the plug-in's run-time code with real child processes, files and device paths, then reads
// the results from recorded callbacks, collected output lines and the state file. Products made by
// Runtime::product() report into g_events and g_statuses; callbacks may arrive on other threads,
// so g_lock guards both lists, and SetUp empties them before each test. Runners are started,
// waited for or stopped, and read after that. The Dazuko fixture builds on Runtime and adds a
// module table, device files and a script that records its calls.
std::mutex g_lock;
std::vector<EP_EVENT> g_events;
std::vector<int> g_statuses;

void on_event(const EP_EVENT &e)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back(e);
}

void on_status(int, EP_MODULE_ERROR_STATUS s)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_statuses.push_back(s);
}

// Returns a copy taken under the lock, so a test can walk through it while other threads add
// events. The mutex is not recursive: do not call this while holding g_lock.
std::vector<EP_EVENT> events()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_events;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *s = getenv("PLUGIN_SANDBOXED");
        // A fatal failure returns from this function here, before the rm below can touch the same
        // paths on a real system.
        ASSERT_TRUE(s && std::string(s) == "1") << "run through tests/plugin/in-sandbox";
        // Leftovers of an earlier test would change the results: the state file sets a product's
        // starting state, and the libraries and device files decide which Dazuko versions are
        // found.
        ASSERT_EQ(0, system("rm -rf " KS_STATE_FILE " /usr/lib/Quellor/palisar/lib* "
                            "/usr/lib/Quellor/onaccess /dev/dazuko* /tmp/rt-*"));
        std::lock_guard<std::mutex> hold(g_lock);
        g_events.clear();
        g_statuses.clear();
    }

    /* A product object with recording callbacks. */
    static UnixPalis *product()
    {
        // The caller owns the object and deletes it, after any runner that was given a pointer to
        // it is gone.
        UnixPalis *p = new UnixPalis(nullptr, "uxpls", UXPLS_PRODUCT_NAME, UXPLS_PRODUCT_ID);
        p->eventCallback = on_event;
        p->statusCallback = on_status;
        return p;
    }

    // The installed program writes its calls to a .calls file beside it and takes its exit code
    // from a .exit file. Old calls are removed, so a test reads just its own; with exits empty, no
    // .exit file is written.
    static void install(const std::string &path, const std::string &exits = "")
    {
        ASSERT_EQ(0, system(("cp " PRODUCT_STANDIN " " + path).c_str()));
        unlink((path + ".calls").c_str());
        if (!exits.empty()) write_file(path + ".exit", exits);
    }
};

/* Ticks shortened so the "still running" event comes after a few seconds. */
class FastTicks : public ExecuteCommand {
public:
    FastTicks(std::vector<std::string> argv, UnixPlugin *p) : ExecuteCommand(argv, p, 0, true)
    {
        m_tickMillis = 10;
    }
};

/* A collector that tells the test's thread when a line has been collected on the runner's
 * thread; the lines are read under the same lock. */
class SignallingCollector : public ExecuteCollector {
public:
    // The base class fills the caller's vector and m_lines points to the same one, so the vector
    // must outlive this object.
    SignallingCollector(std::vector<std::string> argv, std::vector<std::string> *lines)
        : ExecuteCollector(argv, nullptr, lines), m_lines(lines)
    {
    }
    void processLine() override
    {
        // The lock is held while the base class appends, so a waiting thread cannot look at the
        // vector in the middle of a change.
        std::lock_guard<std::mutex> hold(m_lock);
        ExecuteCollector::processLine();
        m_changed.notify_all();
    }
    void WaitForLine()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        // The condition is tested before sleeping, so a line that came in before this call is not
        // missed. There is no timeout: the child has to print at least one line.
        m_changed.wait(hold, [this] { return !m_lines->empty(); });
    }

private:
    std::vector<std::string> *m_lines;
    std::mutex m_lock;
    std::condition_variable m_changed;
};

TEST_F(Runtime, RunnerLinesAndExitCodes)
{
    // A carriage return before the line feed is removed, empty lines are dropped and a last line
    // without a line feed still counts. Death by a signal gives the negated signal number, and a
    // program that cannot be started gives 255. In the last row ls has its three standard
    // descriptors and the directory it reads, so a count above 4 would mean that the child
    // inherited one from the runner.
    const struct {
        std::vector<std::string> argv;
        std::vector<std::string> lines;
        int exit;
    } cases[] = {
        {{"/bin/sh", "-c", "printf 'a\\r\\nb'"}, {"a", "b"}, 0},
        {{"/bin/sh", "-c", "printf 'x\\n\\ny\\n'; exit 3"}, {"x", "y"}, 3},
        {{"/bin/sh", "-c", "kill -9 $$"}, {}, -9},
        {{"/nonexistent/program"}, {}, 255},
        {{"printf", "%s", "searched in PATH"}, {"searched in PATH"}, 0},
        {{"/bin/sh", "-c", "echo out; echo err >&2; ls /proc/self/fd | wc -l"}, {"out", "err", "4"}, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        ExecuteCollector run(c.argv, nullptr, &lines);
        run.Start();
        // Output is collected on the runner's thread, so the lines and the exit code are read only
        // after the wait.
        run.Wait(-1);
        EXPECT_EQ(c.exit, run.GetExitCode()) << c.argv.back();
        EXPECT_EQ(c.lines, lines) << c.argv.back();
    }
    std::vector<std::string> lines;
    // This form takes one command text, and its pipe shows that a shell runs it. The 20000 bytes
    // without a line feed must arrive as a single line.
    ExecuteCollector text("head -c 20000 /dev/zero | tr '\\0' z", nullptr, &lines);
    text.Start();
    text.Wait(-1);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(20000, 'z'), lines[0]);
}

// Output past what the runner keeps is read to its end but dropped from the first line
// that does not fit on, and one last line says how many bytes were cut.
TEST_F(Runtime, RunnerKeepsAtMostOneMiBOfOutput)
{
    // 1048576 - 128 = 1048448 bytes are for output; the 128 held back leave room for the closing
    // message within 1 MiB.
    const size_t kept = (1 << 20) - 128;
    // In the first row 262112 lines of 4 bytes fill the 1048448 bytes and 1951552 are cut. The
    // second row is one line too long to fit, so nothing of it is kept. The last two sit on the
    // edge: 1048448 bytes fit exactly, and 8 more cost one line.
    const struct {
        const char *command;
        size_t lines;      /* whole lines kept */
        size_t lineBytes;  /* bytes of each, line feed included */
        unsigned long long cut;
    } cases[] = {
        {"yes abc | head -c 3000000", kept / 4, 4, 3000000 - kept / 4 * 4},
        {"head -c 3000000 /dev/zero | tr '\\0' z", 0, 0, 3000000},
        {"yes 0123456 | head -c 1048448", kept / 8, 8, 0},
        {"yes 0123456 | head -c 1048456", kept / 8, 8, 8},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        ExecuteCollector run(std::vector<std::string>{"/bin/sh", "-c", c.command}, nullptr,
                             &lines);
        run.Start();
        run.Wait(-1);
        // Exit code 0 needs a runner that goes on reading past the limit: a closed pipe would end
        // the command with an error, and a full one would block it.
        EXPECT_EQ(0, run.GetExitCode()) << c.command;
        size_t bytes = 0;
        // The extra 1 stands for the line feed that was stripped from each line.
        for (const std::string &l : lines) bytes += l.size() + 1;
        EXPECT_LE(bytes, size_t(1) << 20) << c.command;
        ASSERT_EQ(c.lines + (c.cut ? 1 : 0), lines.size()) << c.command;
        for (size_t i = 0; i < c.lines; ++i)
            ASSERT_EQ(c.lineBytes - 1, lines[i].size()) << c.command << " line " << i;
        if (c.cut) {
            EXPECT_EQ("[" + std::to_string(c.cut) +
                          " more bytes of output were cut: a command's output is kept up to 1 MiB]",
                      lines.back())
                << c.command;
        }
    }
}

TEST_F(Runtime, EnvironmentIsSetInTheChild)
{
    std::vector<std::string> lines;
    ExecuteCollector run(std::vector<std::string>{"/bin/sh", "-c", "echo $LC_MESSAGES:$PATH"},
                         nullptr, &lines);
    run.set_env("LC_MESSAGES", "ANSI");
    run.Start();
    run.Wait(-1);
    ASSERT_EQ(1u, lines.size());
    // PATH still has the parent's value, so set_env adds to the inherited environment and does not
    // replace it.
    EXPECT_EQ("ANSI:" + std::string(getenv("PATH")), lines[0]);
}

TEST_F(Runtime, LongRunSendsStillRunning)
{
    UnixPalis *p = product();
    {
        // The inner block destroys the runner before the product it points to is deleted.
        FastTicks run({"/bin/sleep", "5"}, p);
        run.Start();
        run.Wait(-1);
        EXPECT_EQ(0, run.GetExitCode());
    }
    // Without this flag a run that sent no such event would pass, as the checks in the loop would
    // not be reached.
    bool seen = false;
    for (const EP_EVENT &e : events()) {
        if (e.message != "Application /bin/sleep 5 is still running") continue;
        seen = true;
        EXPECT_EQ(EP_ATTR_STILL_RUNNING, e.attribute);
        EXPECT_EQ(-1, e.messageId);
        EXPECT_EQ(-1, e.type);
        EXPECT_EQ(EP_LEVEL_INFO, e.level);
        EXPECT_EQ("Palisar", e.module);
    }
    EXPECT_TRUE(seen);
    delete p;
}

TEST_F(Runtime, StoppedUpdaterFailsWithSigterm)
{
    UnixPalis *p = product();
    {
        ExecuteUpdater up(std::vector<std::string>{"/bin/sleep", "600"}, p, 0);
        up.SignalStop(); // not started yet: changes nothing
        up.Start();
        while (events().empty()) usleep(10000);
        usleep(200000);
        EXPECT_TRUE(up.Stop(-1));
        // SIGTERM is 15 and sleep does not catch it, so the first signal is enough and no SIGKILL
        // follows.
        EXPECT_EQ(-15, up.GetExitCode());
    }
    std::vector<EP_EVENT> e = events();
    // Exactly two events also shows that the early SignalStop sent none, and the fatal check
    // guards the indexing below.
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ("update process started OK", e[0].message);
    EXPECT_EQ("Update failed.", e[1].message);
    EXPECT_EQ(EP_LEVEL_UPDATE_FAILED, e[1].level);
    delete p;
}

TEST_F(Runtime, ChildIgnoringSigtermIsKilledAfterTheGrace)
{
    std::vector<std::string> lines;
    // The shell ignores SIGTERM, and its sleep children inherit that, so the loop can be ended
    // only by a signal that cannot be ignored.
    SignallingCollector run(std::vector<std::string>{"/bin/sh", "-c",
                                                     "trap '' TERM; echo ready; while :; do sleep 1; done"},
                            &lines);
    run.SetKillGrace(1);
    run.Start();
    run.WaitForLine(); // the trap is set
    EXPECT_TRUE(run.Stop(-1));
    // -9 and not -15: the child outlived SIGTERM and ended by the SIGKILL sent after the grace.
    EXPECT_EQ(-9, run.GetExitCode());
}

TEST_F(Runtime, StatusChangesWaitForStartAndOnlyTheLastArrives)
{
    UnixPalis *p = product();
    cEventSender &s = *p->getEventSender();
    // Both statuses are held back until start(), and the second replaces the first, so on_status
    // gets a single call.
    s.send_product_status_change(EP_STATUS_WARNING);
    s.send_product_status_change(EP_STATUS_STATE_DIFFERS);
    // An empty list is held back as well and still gives two events, with empty arguments.
    s.send_version_information({});
    s.send_event("m", EP_ATTR_NONE, EP_LEVEL_INFO, EP_TYPE_ALERT, "early", 1, "", "", "", "", "",
                 "", "", "");
    EXPECT_EQ(1u, events().size()); // send_event does not wait for the start
    s.start();
    s.stop();
    // Sent after stop(), this status must be dropped; the comparison of the whole vector below
    // would show it.
    s.send_product_status_change(EP_STATUS_OK);
    delete p; // waits for the forwarder
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(std::vector<int>{EP_STATUS_STATE_DIFFERS}, g_statuses);
    // The direct event comes first, followed by the two version events in a fixed order: the full
    // list, then engine and VDF.
    ASSERT_EQ(3u, g_events.size());
    EXPECT_EQ("Versions: %1.", g_events[1].message);
    EXPECT_EQ(1006, g_events[1].messageId);
    EXPECT_EQ("", g_events[1].arg1);
    EXPECT_EQ("Engine version: %1. VDF Version: %2.", g_events[2].message);
    EXPECT_EQ(17, g_events[2].messageId);
}

TEST_F(Runtime, VersionTextsAndAlertNames)
{
    std::string all, prod, engine, sig;
    // The first text joins all rows in order; the others pick a row by its module name. No row
    // here matches the last one, so sig stays empty.
    std::vector<EP_VERSION_INFO> rows(3);
    rows[0].moduleName = "A";
    rows[0].version = "1.0";
    rows[1].moduleName = "Scanner Engine";
    rows[1].version = "8.02";
    rows[2].moduleName = UXPLS_PRODUCT_NAME;
    rows[2].version = "3.01";
    cEventSender::version2string(rows, all, prod, engine, sig);
    EXPECT_EQ("A:1.0,Scanner Engine:8.02," UXPLS_PRODUCT_NAME ":3.01", all);
    EXPECT_EQ("3.01", prod);
    EXPECT_EQ("8.02", engine);
    EXPECT_EQ("", sig);

    // In the first row the name stands in brackets before the arrow mark, in the second it follows
    // the mark and ends at the blank. Without a mark the first word is taken, and an empty text
    // gives an empty name.
    const struct {
        const char *in, *name;
    } cases[] = {{"[Eicar-Test] <<< /tmp/x", "Eicar-Test"},
                 {"/tmp/x <<< Worm.A ; more ; fields", "Worm.A"},
                 {"Name with blank", "Name"},
                 {"", ""}};
    UnixPalis *p = product();
    for (const auto &c : cases) p->SendAlert("m", -1, 2, c.in, "", "", "access denied", "");
    std::vector<EP_EVENT> e = events();
    ASSERT_EQ(4u, e.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cases[i].name, e[i].arg1);
        // The text unknown is filled in by SendAlert, as the call above does not pass it.
        EXPECT_EQ("unknown", e[i].arg5);
        EXPECT_EQ("access denied", e[i].arg4);
        EXPECT_EQ("", e[i].module);
        EXPECT_EQ(0, e[i].level);
    }
    delete p;
}

TEST_F(Runtime, ProductStateAndDates)
{
    // The file is written before the product is made, which therefore starts with disabled as its
    // last state and equal dates for both sides.
    write_file(KS_STATE_FILE, "last_product_state disabled\nplugin_date 2010_q3_eu0\n"
                              "gui_date 2010_q3_eu0\n");
    UnixPalis *p = product();
    cProductController &c = *p->getProductController();
    std::vector<EP_MODULE_STATUS> rows;
    c.getModuleStatus(rows);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("module should be disabled", rows[0].message);
    // Once the wanted and the actual state are both running, the status turns to OK and its
    // message is empty.
    c.set_product_should_state(EP_EXEC_RUNNING);
    c.set_product_is_state(EP_EXEC_RUNNING);
    c.set_product_is_state(EP_EXEC_DISABLED); // ignored
    EP_PRODUCT_STATUS st;
    c.getProductStatus(st);
    EXPECT_EQ(EP_STATUS_OK, st.status);
    EXPECT_EQ("", st.message);

    // The GUI's date comes from parameter names of the form version_DATE. With 2011_q1 on offer it
    // is ahead of the plug-in's 2010_q3, which gives a warning.
    std::vector<EP_COMMAND_PARAM> params(2);
    params[0].name = "version_2010_q3_eu0";
    params[1].name = "version_2011_q1_eu0";
    c.set_gui_date(params);
    c.getProductStatus(st);
    EXPECT_EQ(EP_STATUS_WARNING, st.status);
    EXPECT_EQ(0u, st.message.find("The gui seams to be newer"));
    // An empty list sets the GUI date to 2009_q1_eu0, as the state file below shows, and that is
    // older than the plug-in's.
    c.set_gui_date(std::vector<EP_COMMAND_PARAM>());
    c.getProductStatus(st);
    EXPECT_EQ(0u, st.message.find("The gui seams to be older"));
    c.set_morvex_out_of_date(true);
    c.getModuleStatus(rows);
    EXPECT_EQ("Scanner module is out of date", rows[1].message);
    c.getProductStatus(st);
    EXPECT_EQ("Scanner module is out of date", st.message); // the later row wins
    delete p;
    // The file now holds running in place of disabled, the out-of-date flag and the fallback GUI
    // date, while plugin_date is as it was.
    EXPECT_EQ("last_product_state running\nmorvex_out_of_date yes\ngui_date 2009_q1_eu0\n"
              "plugin_date 2010_q3_eu0\n",
              read_file(KS_STATE_FILE));
}

TEST_F(Runtime, VersionConversion)
{
    cProductController state(nullptr);
    state.set_product_is_state(EP_EXEC_RUNNING); // the states agree: row 2 shows the flag
    CKS_VersionHandler h(&state, nullptr);
    std::vector<EP_VERSION_INFO> rows;
    // This call has to come first: a first refresh after the conversion would replace the
    // converted versions with empty ones.
    h.get_module_version(rows); // first refresh: no programs, empty versions
    const std::string warning = "Warning: the vdf file is more than 14 days old";
    auto scanner_row = [&] {
        std::vector<EP_MODULE_STATUS> m;
        state.getModuleStatus(m);
        return m[1].message;
    };
    EXPECT_TRUE(h.convert_raw_2_cache({"engine version: 8.2.4.34", "product version:",
                                       "other version: 1"},
                                      {"product version: 3.1.0.14", "product"}));
    h.get_module_version(rows); // the directory is unchanged: the cache as converted
    ASSERT_EQ(6u, rows.size());
    EXPECT_EQ("8.02.04.034", rows[2].version);
    EXPECT_EQ("", rows[4].version);
    EXPECT_EQ("0.00.00.000", rows[5].version); // the later "product" line without a version
    // Unchanged versions: no change, so the warning alone does not reach the state.
    EXPECT_FALSE(h.convert_raw_2_cache({"engine version: 8.2.4.34", warning}, {"product"}));
    EXPECT_EQ("", scanner_row());
    // The engine goes from 34 to 35, so the call reports a change and the warning in the same
    // output now reaches the state.
    EXPECT_TRUE(h.convert_raw_2_cache({"engine version: 8.2.4.35", warning}, {"product"}));
    EXPECT_EQ("Scanner module is out of date", scanner_row());
}

/* ---- Dazuko ---- */

class Dazuko : public Runtime {
protected:
    void SetUp() override
    {
        // The base class comes first because its cleanup removes /tmp/rt-* and the libraries,
        // which would take away what is created below.
        Runtime::SetUp();
        ASSERT_EQ(0, system("mkdir -p /tmp/rt-home /tmp/rt-srv /usr/lib/Quellor/palisar/agent"));
        // The lines follow the layout of /proc/modules, with the name first. The loaded dazukofs
        // begins with dazuko, so a search by prefix would give a wrong match.
        write_file("/tmp/rt-modules", "ext4 100 1 - Live 0x0\ndazukofs 10 0 - Live 0x0\n");
        // The variable outlasts a test, and one test below points it at a missing file, so it is
        // set again each time.
        setenv("KSPL_TEST_PROC_MODULES", "/tmp/rt-modules", 1);
        install("/usr/lib/Quellor/palisar/agent/write_fstab.sh");
    }

    // Puts in place what version 2 needs: library, device and loaded module. The module table is
    // overwritten, so dazukofs is no longer listed.
    static void dazuko2()
    {
        write_file("/usr/lib/Quellor/palisar/libdazuko2.so", "");
        write_file("/dev/dazuko", "");
        write_file("/tmp/rt-modules", "dazuko 10 0 - Live 0x0\n");
    }

    // Puts in place the version 3 library, its two control devices and the devices numbered 0 to
    // 9. The module table stays as it is.
    static void dazuko3()
    {
        ASSERT_EQ(0, system("mkdir -p " DAZUKO_ONACCESS_DIR));
        write_file(DAZUKO_ONACCESS_DIR "libdazuko3compat2.so", "");
        write_file("/dev/dazukofs.ign", "");
        write_file("/dev/dazukofs.ctrl", "");
        for (int i = 0; i <= 9; ++i) write_file("/dev/dazukofs." + std::to_string(i), "");
    }

    // Turns the outcome into text so that tables can compare it. The switcher changes version
    // through a reference: a request for 0 can come back as ok 3.
    static std::string what(int version, const std::string &include)
    {
        try {
            cDazukoSwitcher().switchToVersion(version, include);
            return "ok " + std::to_string(version);
        } catch (const Exception &e) {
            return e.what();
        }
    }
};

TEST_F(Dazuko, IncludePathsAndModuleNames)
{
    write_file("/tmp/rt-file", "");
    // A null error means that the path is accepted. Empty parts between colons are skipped and a
    // wholly empty path is allowed; relative paths, missing directories and plain files each have
    // their own error.
    const struct {
        const char *path, *error;
    } cases[] = {
        {"/tmp/rt-home::/tmp/rt-srv", nullptr},
        {"", nullptr},
        {"home", "(E00022)"},
        {"/tmp/rt-home:/tmp/rt-none", "(E00015)"},
        {"/tmp/rt-file", "(E00016)"},
    };
    cDazukoSwitcher d;
    for (const auto &c : cases) {
        try {
            d.validate_includepath(c.path);
            EXPECT_EQ(nullptr, c.error) << c.path;
        } catch (const Exception &e) {
            ASSERT_NE(nullptr, c.error) << c.path << ": " << e.what();
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << e.what();
        }
    }
    EXPECT_FALSE(d.is_kernelmodule_loaded("dazuko")); // only "dazukofs" is loaded
    EXPECT_TRUE(d.is_kernelmodule_loaded("dazukofs"));
    EXPECT_FALSE(d.is_kernelmodule_loaded(nullptr));
    // A module table that cannot be read raises an exception and does not count as "not loaded".
    setenv("KSPL_TEST_PROC_MODULES", "/tmp/rt-none", 1);
    EXPECT_THROW(d.is_kernelmodule_loaded("dazuko"), Exception);
}

TEST_F(Dazuko, SwitchesTheLinkAndRunsTheScript)
{
    // With no libraries or devices in place, 0 (choose one), 3 and the unknown 7 each fail with a
    // different error.
    EXPECT_NE(std::string::npos, what(0, "").find("(E00002)"));
    EXPECT_NE(std::string::npos, what(3, "").find("(E00004)"));
    EXPECT_NE(std::string::npos, what(7, "").find("(E00005)"));
    dazuko2();
    dazuko3();
    // With both versions in place, 0 selects version 3.
    EXPECT_EQ("ok 3", what(0, "/tmp/rt-home"));
    char target[128] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/usr/lib/Quellor/palisar/libdazuko.so", target, sizeof target - 1), 0);
    EXPECT_STREQ("/usr/lib/Quellor/palisar/libdazuko3compat2.so", target);
    EXPECT_EQ(3, cDazukoSwitcher().get_current_dazuko_installation());
    // The same path is passed for version 2, but the script then gets an empty include, as the
    // second recorded line shows.
    EXPECT_EQ("ok 2", what(2, "/tmp/rt-home"));
    EXPECT_EQ(2, cDazukoSwitcher().get_current_dazuko_installation());
    // Run through "/bin/sh": the script sees only its own argument.
    EXPECT_EQ("--include=/tmp/rt-home\tLC_MESSAGES=\n--include=\tLC_MESSAGES=\n",
              read_file("/usr/lib/Quellor/palisar/agent/write_fstab.sh.calls"));

    // The script's exit code decides the result: 2 counts as success, while 3, 1, 4 and 5 each
    // have their own error and 9 gives E00013.
    const struct {
        const char *exit, *result;
    } scripts[] = {{"2\n", "ok 2"}, {"3\n", "(E00010)"}, {"1\n", "(E00017)"}, {"4\n", "(E00011)"},
                   {"5\n", "(E00012)"}, {"9\n", "(E00013)"}};
    for (const auto &s : scripts) {
        write_file("/usr/lib/Quellor/palisar/agent/write_fstab.sh.exit", s.exit);
        unlink("/usr/lib/Quellor/palisar/agent/write_fstab.sh.calls");
        EXPECT_NE(std::string::npos, what(2, "").find(s.result)) << s.exit;
    }
}

} // namespace
