/* Tests of the one-shot scan (connect, information, settings, SCAN, QUIT) and the older
 * one-call scan, against the stand-in: each step's failure code and what was sent. */
#include "scanner/morvex_once.h"
#include "standin_harness.h"
#include "morvex_conn_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using morvex_test::Result;
using standin_test::Standin;
using standin_test::eicar;

namespace {

using Lines = std::vector<std::string>;

// Runs the whole sequence once per row and compares the return value, the detail code and the
// request lines sent. The lines show where a failing step stopped the sequence and whether QUIT
// still went out.
TEST(MorvexOnceTest, EachStepAndItsFailure)
{
    // When the information is refused, both GET requests are still sent, but no SET or SCAN
    // follows. A refused setting likewise prevents the scan. Those failures and an error reply to
    // SCAN still end with QUIT, while a silent service gets none.
    const struct {
        const char *name;
        const char *script;
        bool info, options;
        const char *file; /* scanned file's name; "" none, "?" a missing file */
        int rc, code;
        Lines sent;       /* after the handshake's GET PID */
    } cases[] = {
        {"clean with info and settings", "", true, true, "clean.txt", 0, 0,
         {"GET KSE KSEDATE KSEPATH", "GET VDF VDFDATE VDFPATH VDFCOUNT", "SET HEUR_LEVEL 2",
          "SCAN clean.txt", "QUIT"}},
        {"alert", "", false, false, "eicar.com", 1, 0, {"SCAN eicar.com", "QUIT"}},
        {"no path", "", true, false, "", 0, 0,
         {"GET KSE KSEDATE KSEPATH", "GET VDF VDFDATE VDFPATH VDFCOUNT", "QUIT"}},
        {"information refused", "get KSE*\n  send 500 no\nend\n", true, true, "clean.txt",
         MORVEX_ONCE_E_INFO, MORVEX_INFO_ERR_READ,
         {"GET KSE KSEDATE KSEPATH", "GET VDF VDFDATE VDFPATH VDFCOUNT", "QUIT"}},
        {"setting refused", "set HEUR_LEVEL *\n  send 500 no\nend\n", false, true,
         "clean.txt", MORVEX_ONCE_E_OPTIONS, MORVEX_OPT_ERR_HEUR_LEVEL,
         {"SET HEUR_LEVEL 2", "QUIT"}},
        {"error reply", "scan *\n  send 350 cannot read\nend\n", false, false, "clean.txt",
         MORVEX_ONCE_E_SCAN, -1, {"SCAN clean.txt", "QUIT"}},
        /* No overall deadline: the silent line is still bounded by the reply time-out. */
        {"silent service", "scan *\n  silence\nend\n", false, false, "clean.txt",
         MORVEX_ONCE_E_SCAN, MORVEX_SCAN_E_READ, {"SCAN clean.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Standin s({}, c.script);
        ASSERT_TRUE(s.running());
        std::string clean = s.dir().write("clean.txt", "nothing here\n");
        std::string infected = s.dir().write("eicar.com", eicar());
        std::string path = std::string(c.file).empty() ? "" : s.dir().path() + "/" + c.file;
        // Null stands for a step not asked for: no record means no GET lines, and no options means
        // no SET lines.
        MorvexInfo *info = c.info ? morvex_info_new() : nullptr;
        MorvexScanOptions *options = c.options ? morvex_options_new() : nullptr;
        if (options != nullptr)
            options->heur_level = 2;
        Result res;
        // A value no row expects, so a code of 0 proves that the call stored it.
        int code = 12345;
        EXPECT_EQ(morvex_scan_once(s.socket_path().c_str(), 0, 1, 0, options, info,
                                   path.empty() ? nullptr : path.c_str(), &res.r, &code),
                  c.rc);
        EXPECT_EQ(code, c.code);
        // The version text is compared only after full success, since the row with the refused
        // engine request leaves none to compare.
        if (c.info && c.rc == 0) {
            EXPECT_STREQ(info->engine_version, "8.3.64.2");
        }
        // In rows without a record the pointer is already null, and both free functions are called
        // with it all the same.
        morvex_info_free(&info);
        morvex_options_free(&options);
        EXPECT_EQ(s.stop(), 0);
        Lines sent;
        for (const auto &l : s.received()) {
            std::string line = l;
            // The temporary directory is cut out of the line, so "SCAN <dir>/clean.txt" becomes
            // "SCAN clean.txt" and the table needs no path known only at run time.
            size_t at = line.find(s.dir().path() + "/");
            if (at != std::string::npos)
                line.erase(at, s.dir().path().size() + 1);
            /* Only the setting under test; the sequence itself is tested with the options. */
            if (line.rfind("SET ", 0) == 0 && line != "SET HEUR_LEVEL 2")
                continue;
            sent.push_back(line);
        }
        // front() on an empty vector is undefined, so an empty log must end the test here.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), "GET PID");
        EXPECT_EQ(Lines(sent.begin() + 1, sent.end()), c.sent);
    }
}

// The socket path does not exist, yet the call without a result fails with the argument code. The
// result is therefore checked before any connection is tried. With a result present, the same path
// gives the connect failure.
TEST(MorvexOnceTest, ConnectFailureAndMissingResult)
{
    Standin s;
    ASSERT_TRUE(s.running());
    int code = 0;
    std::string missing = s.dir().path() + "/no-such.sock";
    EXPECT_EQ(morvex_scan_once(missing.c_str(), 0, 1, 0, nullptr, nullptr, "/x", nullptr, &code),
              MORVEX_ONCE_E_SCAN);
    EXPECT_EQ(code, MORVEX_SCAN_E_ARGS);
    Result res;
    EXPECT_EQ(morvex_scan_once(missing.c_str(), 0, 1, 0, nullptr, nullptr, "/x", &res.r, &code),
              MORVEX_ONCE_E_CONNECT);
    EXPECT_LT(code, 0);
    EXPECT_TRUE(s.received().empty());
}

// The older call opens, scans and quits by itself. It returns 0 for clean, 1 for an alert and -60
// when it cannot connect, and prints its notice in each of these cases.
TEST(MorvexOnceTest, OlderOneCallScan)
{
    Standin s;
    ASSERT_TRUE(s.running());
    std::string clean = s.dir().write("clean.txt", "nothing here\n");
    std::string infected = s.dir().write("eicar.com", eicar());
    MorvexScanConfig config = {5};
    const std::string notice =
        "warning scan DEPRECATED, use morvex_open(),morvex_scan(),morvex_close()\n";
    const struct {
        std::string path;
        std::string socket;
        int rc;
    } cases[] = {
        {clean, s.socket_path(), 0},
        {infected, s.socket_path(), 1},
        {clean, s.dir().path() + "/no-such.sock", -60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " on " + c.socket);
        Result res;
        testing::internal::CaptureStdout();
        EXPECT_EQ(scan(c.path.c_str(), &config, &res.r, c.socket.c_str()), c.rc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), notice);
    }
    Result res;
    testing::internal::CaptureStdout();
    // A missing configuration gives the same -60 as a failed connection, though the socket here is
    // good.
    EXPECT_EQ(scan(clean.c_str(), nullptr, &res.r, s.socket_path().c_str()), -60);
    // Ends the capture begun above; the text itself is not compared for this call.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.stop(), 0);
    // Only the two scans that worked left lines. The missing socket and the missing configuration
    // add no connection, and each scan used one of its own from GET PID to QUIT.
    EXPECT_EQ(s.received_by_connection(), (Lines{"GET PID", "SCAN " + clean, "QUIT",
                                                 "GET PID", "SCAN " + infected, "QUIT"}));
}

} // namespace
