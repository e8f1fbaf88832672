/* Tests of scan jobs against the stand-in: body stores in memory and in files, extension
 * links and the extensions that get none, extension checks, results and their messages,
 * scans cut off and rescanned, the rescan cap, and progress with abort. */
#include "scanner/scan_job.h"
#include "daemon/core/body_dir.h"
#include "scanner/scanner_pool.h"
#include "scanner/scanner_setup.h"
#include "scanner_config_fixture.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using scanner_test::age_pooled_connection;
using scanner_test::count_logged;
using scanner_test::dir_entries;
using scanner_test::filtered;
using scanner_test::Lines;
using scanner_test::ScannerTest;

namespace {

volatile sig_atomic_t g_stopping = 0;

class ScanJobTest : public ScannerTest {
protected:
    ScanContext *ctx = nullptr;
    BodyStore *store = nullptr;

    void SetUp() override
    {
        g_stopping = 0;
        scan_set_stop_flag(&g_stopping);
    }

    void TearDown() override
    {
        scan_context_free(ctx);
        ctx = nullptr;
        body_store_free(store);
        store = nullptr;
        scanner_pool_destroy();
        scan_set_stop_flag(nullptr);
        ScannerTest::TearDown();
    }

    /* Starts everything and makes the context. */
    void begin(const std::vector<std::string> &args = {}, const std::string &script = "",
               const std::string &extra = "")
    {
        start(args, script, extra);
        ctx = scan_context_new();
        ASSERT_NE(ctx, nullptr);
    }

    /* A complete response body kept as the options say, named name (as the response
     * side does, before the data comes; or, with name_later, only after it). */
    void make_store(const std::string &content, const char *name, bool name_later = false)
    {
        body_store_free(store);
        store = body_store_new(BODY_STORE_RESPONSE);
        ASSERT_NE(store, nullptr);
        if (!name_later)
            store->object_file_name = name != nullptr ? strdup(name) : nullptr;
        ASSERT_EQ(body_store_set(store, content.data(), content.size(), 0),
                  (int64_t)content.size());
        if (name_later)
            store->object_file_name = name != nullptr ? strdup(name) : nullptr;
        store->complete = 1;
    }

    /* The SCAN lines the stand-in received (it is stopped first). */
    Lines scans()
    {
        EXPECT_EQ(standin->stop(), 0);
        return filtered(standin->received(), {"SCAN "});
    }
};

TEST_F(ScanJobTest, MemoryBodyIsScannedInTheContextsFileNamedWithItsExtension)
{
    const struct {
        std::string content;
        const char *name;
        int rc;
        size_t alerts;
    } cases[] = {
        {"%PDF-1.4 harmless", "report.pdf", 0, 0},
        {standin_test::eicar(), "eicar.com", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        make_store(c.content, c.name);
        ASSERT_NE(store->data, nullptr) << "kept in memory";
        EXPECT_EQ(scan_body_store(store, "http://example.test/x", ctx), c.rc);
        size_t alerts = 0;
        for (const ksutil_strlist *a = ctx->result->alerts; a != nullptr; a = a->next) {
            alerts++;
            EXPECT_NE(std::string(a->text).find(" <<< Eicar-Test-Signature ; virus ; "),
                      std::string::npos);
        }
        EXPECT_EQ(alerts, c.alerts);
        Lines got = scans();
        ASSERT_EQ(got.size(), 1u);
        const std::string body_dir = body_dir_of_thread();
        const std::string prefix = "SCAN " + body_dir + "/kspl_";
        const std::string ext = strrchr(c.name, '.');
        EXPECT_EQ(got[0].compare(0, prefix.size(), prefix), 0) << got[0];
        EXPECT_EQ(got[0].size(), prefix.size() + 6 + ext.size()) << got[0];
        EXPECT_EQ(got[0].substr(got[0].size() - ext.size()), ext);
        /* The file itself carries the name (no link) and stays for the next body of the
         * context, emptied once the session is idle; it goes with the context. */
        const std::string base = got[0].substr(got[0].rfind('/') + 1);
        EXPECT_EQ(test_files::files_below(body_dir), Lines{base});
        EXPECT_EQ(test_files::files_below(tmp_dir()).size(), 1u);
        struct stat st;
        ASSERT_EQ(lstat((body_dir + "/" + base).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_FALSE(test_files::holds_no_data(body_dir + "/" + base))
            << "kept until the session is idle";
        scan_context_idle(ctx);
        EXPECT_TRUE(test_files::holds_no_data(body_dir + "/" + base))
            << "no body lingers while the session is idle";
        EXPECT_EQ(test_files::files_below(body_dir), Lines{base});
        Lines logged = log->texts();
        EXPECT_EQ(count_logged(logged, "for scanning (" + std::to_string(c.content.size()) +
                                           " bytes)"),
                  1u);
        EXPECT_EQ(count_logged(logged, "DEBUG alert: "), c.alerts);
        scan_context_free(ctx);
        ctx = nullptr;
        EXPECT_EQ(test_files::files_below(tmp_dir()), Lines{});
        body_store_free(store);
        store = nullptr;
        TearDown();
        SetUp();
    }
}

TEST_F(ScanJobTest, BodiesInARowGetFreshNamesAndTheirOwnVerdicts)
{
    /* An infected body that is longer than the clean one after it: had its bytes stayed
     * behind the second body, or had the service been shown the first body's name, the
     * second verdict would be an alert. */
    const std::string long_infected = std::string(4000, 'a') + standin_test::eicar();
    const struct {
        std::string content;
        const char *name;
        int rc;
    } bodies[] = {
        {long_infected, "first.bin", 1},
        {"short and clean", "second.bin", 0},
        {standin_test::eicar(), "third.bin", 1},
        {"clean again", "fourth.bin", 0},
    };
    begin();
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.name);
        make_store(b.content, b.name);
        EXPECT_EQ(scan_body_store(store, "src", ctx), b.rc);
        scan_context_reset(ctx);
    }
    Lines got = scans();
    ASSERT_EQ(got.size(), sizeof bodies / sizeof bodies[0]);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
        << "each body under a name of its own";
}

TEST_F(ScanJobTest, ConnectionThatAnsweredWithinASecondIsNotAskedForItsPid)
{
    begin({}, "", "ScannerPoolSize 1\n");
    ASSERT_EQ(scanner_pool_create(), 0);
    const char *names[] = {"a.txt", "b.txt", "c.txt"};
    for (int i = 0; i < 3; i++) {
        if (i != 1)
            age_pooled_connection();
        make_store("clean", names[i]);
        EXPECT_EQ(scan_body_store(store, "src", ctx), 0) << names[i];
        scan_context_reset(ctx);
    }
    ASSERT_EQ(standin->stop(), 0);
    Lines got = filtered(standin->received(), {"GET PID", "SCAN "});
    ASSERT_EQ(got.size(), 6u);
    const std::string scan = "SCAN ";
    const Lines kinds = {got[0].substr(0, 7), got[1].substr(0, 7), got[2].substr(0, 5),
                         got[3].substr(0, 5), got[4].substr(0, 7), got[5].substr(0, 5)};
    /* The handshake's, then one before the first scan; the second scan follows at
     * once; the third, after the window, is preceded by a new one. */
    EXPECT_EQ(kinds, (Lines{"GET PID", "GET PID", scan, scan, "GET PID", scan})) << got[0];
}

TEST_F(ScanJobTest, FileBodyIsScannedInPlace)
{
    /* Named before its data came, the store's file carries the extension itself;
     * named later, the service sees the extension through a link beside the file. */
    for (bool name_later : {false, true}) {
        SCOPED_TRACE(name_later ? "named later" : "named first");
        begin({}, "", "MemoryCacheSize 0\n");
        make_store(standin_test::eicar(), "payload.bin", name_later);
        ASSERT_NE(store->temp_file, nullptr) << "kept in a file";
        const std::string file = store->temp_file;
        EXPECT_EQ(file.substr(file.size() - 4) == ".bin", !name_later) << file;
        Lines before = test_files::files_below(tmp_dir());
        EXPECT_EQ(scan_body_store(store, "ftp://example.test/payload.bin", ctx), 1);
        EXPECT_EQ(test_files::files_below(tmp_dir()), before) << "nothing left behind";
        EXPECT_EQ(scans(), (Lines{"SCAN " + file + (name_later ? ".bin" : "")}));
        EXPECT_EQ(count_logged(log->texts(), "for scanning ("), 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(ScanJobTest, EmptyStoreIsNotScanned)
{
    begin();
    ASSERT_EQ(standin->stop(), 0);
    store = body_store_new(BODY_STORE_REQUEST);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(scan_body_store(store, "src", ctx), 0);
    EXPECT_EQ(scan_body_store(store, "src", nullptr), 0);
    EXPECT_EQ(standin->count("#connect"), 0u);
    make_store("x", "a.txt");
    EXPECT_EQ(scan_body_store(store, "src", nullptr), -1);
}

TEST_F(ScanJobTest, OnlyCleanExtensionsAreShownToTheService)
{
    const std::string longest(SCAN_EXTENSION_MAX, 'e');
    const struct {
        std::string name;
        std::string suffix; /* behind the temporary file's name in the SCAN line */
    } cases[] = {
        {"a.pdf", ".pdf"},
        {"archive.tar.gz", ".gz"},
        {"x.Tar-gz_1", ".Tar-gz_1"},
        {"x." + longest, "." + longest},
        {"x." + longest + "e", ""},
        {"noextension", ""},
        {"trailing.", ""},
        {"bad.p\rdf", ""},
        {"bad.p\ndf", ""},
        {"bad.e x", ""},
        {"dir.d/file", ""},
        {"semi.a;b", ""},
    };
    begin();
    for (const auto &c : cases) {
        make_store("plain text", c.name.c_str());
        EXPECT_EQ(scan_body_store(store, "src", ctx), 0) << c.name;
        scan_context_reset(ctx);
    }
    EXPECT_EQ(test_files::files_below(tmp_dir()).size(), 1u) << "one file for all the bodies";
    scan_context_free(ctx);
    ctx = nullptr;
    EXPECT_EQ(test_files::files_below(tmp_dir()), Lines{});
    Lines got = scans();
    ASSERT_EQ(got.size(), sizeof cases / sizeof cases[0]);
    const std::string prefix = "SCAN " + body_dir_of_thread() + "/kspl_";
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].compare(0, prefix.size(), prefix), 0) << got[i];
        EXPECT_EQ(got[i].substr(prefix.size() + 6), cases[i].suffix);
    }
    const Lines valid_table[] = {{"pdf"}, {"a-b_C9"}};
    for (const auto &v : valid_table)
        EXPECT_TRUE(scan_extension_valid(v[0].c_str())) << v[0];
    EXPECT_FALSE(scan_extension_valid(""));
    EXPECT_FALSE(scan_extension_valid(nullptr));
}

TEST_F(ScanJobTest, UnlinkableExtensionFallsBackToTheFileItself)
{
    /* Something already stands where the link would go: the file is scanned as it is. */
    begin();
    std::string file = standin->dir().write("tmp/kspl_fixed", "plain");
    std::string blocker = standin->dir().write("tmp/kspl_fixed.doc", "other");
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), "doc", "fixed.doc", "src", 0), 0);
    EXPECT_EQ(scans(), (Lines{"SCAN " + file}));
    EXPECT_EQ(count_logged(log->texts(), "INFO could not create symbolic link " + blocker), 1u);
}

TEST_F(ScanJobTest, ExtensionCheck)
{
    begin({}, "", "BlockExtensions exe;.com\n");
    const struct {
        const char *name;
        int rc;
        bool asked;
    } cases[] = {
        {"setup.EXE", 1, true},
        {"x.com", 1, true},
        {"readme.txt", 0, true},
        {"README", 0, false},
        {"evil.exe\r\nSCAN /etc/passwd", MORVEX_SCAN_E_UNSAFE, false},
        {"evil.exe\nx", MORVEX_SCAN_E_UNSAFE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = standin->count(std::string("MATCH ") + c.name);
        ctx->extension_match = 7;
        EXPECT_EQ(scan_check_extension(ctx, c.name, 0), c.rc);
        if (c.asked) {
            EXPECT_EQ(ctx->extension_match, c.rc);
        }
        EXPECT_EQ(standin->count(std::string("MATCH ") + c.name) - before, c.asked ? 1u : 0u);
        EXPECT_EQ(ctx->connected, 0) << "released after the check";
    }
    ASSERT_EQ(standin->stop(), 0);
    Lines got = standin->received();
    EXPECT_EQ(count_logged(got, "passwd"), 0u);
    EXPECT_EQ(count_logged(log->texts(), "DEBUG blacklist match: /\\.exe$/i"), 1u);
}

TEST_F(ScanJobTest, FindingsAreLoggedInOrder)
{
    const std::string script =
        "scan *\n"
        "  send 403 /\\.zip$/i\n"
        "  send 200 HIT_MAX_SIZE ENCRYPTED SUSPICIOUS MATCHED\n"
        "end\n";
    begin({}, script, "ArchiveMaxSize 5368709120\n");
    std::string file = standin->dir().write("tmp/kspl_abcdef", "zip");
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "b.zip", "http://h/b.zip", 0), 0);
    Lines logged = filtered(log->texts(), {"WARNING", "DEBUG blacklist"});
    EXPECT_EQ(logged,
              (Lines{"DEBUG blacklist match: /\\.zip$/i",
                     "WARNING reached archive maximum size (5368709120) while scanning file "
                     "b.zip (source http://h/b.zip)",
                     "WARNING unable to scan file b.zip (source http://h/b.zip): encrypted archive",
                     "WARNING suspicious object encountered while scanning file b.zip (source "
                     "http://h/b.zip)"}));

    /* Quiet: none of them. */
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "b.zip", "http://h/b.zip", 1), 0);
    EXPECT_EQ(filtered(log->texts(), {"WARNING", "DEBUG blacklist"}), Lines{});
}

TEST_F(ScanJobTest, IncompleteWithoutAReasonIsReported)
{
    begin({}, "scan *\n  send 200 INCOMPLETE\nend\n");
    std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "odd.bin", "src", 0), 0);
    EXPECT_EQ(filtered(log->texts(), {"WARNING"}),
              (Lines{"WARNING unable to scan file odd.bin completely: suspicious scan object "
                     "(source src)"}));
}

TEST_F(ScanJobTest, ScanCutOffIsRepeatedOnAFreshConnection)
{
    const struct {
        const char *what;
        std::string extra;
        std::string script;
        size_t connects; /* including the pool's */
    } cases[] = {
        {"dropped, own connection", "ScannerPoolSize 0\n", "scan *\n  count 1\n  drop\nend\n", 2},
        {"dropped, pooled connection", "ScannerPoolSize 1\n", "scan *\n  count 1\n  drop\nend\n",
         2},
        {"service restarted mid-scan", "ScannerPoolSize 0\n",
         "scan *\n  count 1\n  send 200 INCOMPLETE ABORTED\nend\n", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        begin({"--engine", "5.0.0.1"}, c.script, c.extra);
        if (c.extra == "ScannerPoolSize 1\n") {
            ASSERT_EQ(scanner_pool_create(), 0);
        }
        scanner_forget_versions();
        std::string file = standin->dir().write("tmp/kspl_abcdef", standin_test::eicar());
        EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "e.com", "src", 0), 1);
        EXPECT_NE(ctx->result->alerts, nullptr);
        EXPECT_EQ(scanner_versions_cached(), 1) << "the fresh connection read the versions";
        EXPECT_EQ(count_logged(log->texts(), "WARNING scan aborted while scanning file e.com "
                                             "(source src) due to MORVEX restart, retrying"),
                  1u);
        EXPECT_EQ(scans(), (Lines{"SCAN " + file, "SCAN " + file}));
        EXPECT_EQ(standin->count("#connect"), c.connects);
        EXPECT_EQ(count_logged(standin->received(), "SET SCAN_MODE ALL"), c.connects)
            << "every new connection is configured";
        scan_context_free(ctx);
        ctx = nullptr;
        TearDown();
        SetUp();
    }
}

TEST_F(ScanJobTest, RescansAreCappedThenTheScanFails)
{
    const struct {
        const char *what;
        std::string script;
        size_t scans_sent; /* the one more scan of a broken connection is never sent */
    } cases[] = {
        {"every scan dropped", "scan *\n  drop\nend\n", 1 + SCAN_RESCAN_MAX},
        {"every scan aborted", "scan *\n  send 200 INCOMPLETE ABORTED\nend\n",
         1 + SCAN_RESCAN_MAX + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        begin({}, c.script);
        std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
        EXPECT_LT(scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0), 0);
        Lines logged = log->texts();
        EXPECT_EQ(count_logged(logged, "due to MORVEX restart, retrying"), size_t(SCAN_RESCAN_MAX));
        EXPECT_EQ(count_logged(logged, "INFO unable to scan file f.bin (source src)"), 1u);
        EXPECT_EQ(count_logged(logged, "ERROR failed to scan file f.bin (source src)"), 1u);
        EXPECT_EQ(scans().size(), c.scans_sent);
        scan_context_free(ctx);
        ctx = nullptr;
        TearDown();
        SetUp();
    }
}

/* A service that trickles each answer for most of ScanTimeout and then hangs up cuts
 * every scan off before its deadline. The repetitions share that deadline: the job ends
 * as timed out within about ScanTimeout, not after every rescan's own. */
TEST_F(ScanJobTest, RescansShareTheScanTimeout)
{
    begin({}, "scan *\n  trickle 300 0123456789\n  drop\nend\n", "ScanTimeout 4\n");
    std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_LT(scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0), 0);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(8500));
    EXPECT_EQ(ctx->result->status, MORVEX_STATUS_DEADLINE);
    Lines logged = log->texts();
    EXPECT_EQ(count_logged(logged, "WARNING scan timed out while scanning file f.bin"), 1u);
    EXPECT_EQ(count_logged(logged, "ERROR failed to scan file f.bin (source src)"), 1u);
    EXPECT_LE(scans().size(), 2u);
}

/* A service that drops the scan and then every new connection (at once, or after a
 * greeting it never follows with the PID), on the context's own connection and on a
 * pooled one: the reconnections share ScanTimeout with the scan, and the job ends as
 * timed out instead of after five attempts with their waits and time-outs. */
TEST_F(ScanJobTest, ReconnectionsShareTheScanTimeout)
{
    const struct {
        const char *what;
        std::string extra;
        std::string connect;
    } cases[] = {
        {"dropped, own connection", "ScannerPoolSize 0\n", "  drop\n"},
        {"dropped, pooled connection", "ScannerPoolSize 1\n", "  drop\n"},
        {"greeting only", "ScannerPoolSize 0\n", "  answer\n  silence\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool pooled = c.extra == "ScannerPoolSize 1\n";
        /* The first connection (the pool's, or the context's own) is served. */
        begin({}, "connect\n  count 1\n  answer\nend\nconnect\n" + c.connect +
                      "end\nscan *\n  drop\nend\n",
              c.extra + "ScanTimeout 3\n");
        if (pooled) {
            ASSERT_EQ(scanner_pool_create(), 0);
        }
        std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_LT(scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0), 0);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(6500));
        EXPECT_EQ(ctx->result->status, MORVEX_STATUS_DEADLINE);
        Lines logged = log->texts();
        EXPECT_EQ(count_logged(logged, "WARNING scan timed out while scanning file f.bin"), 1u);
        EXPECT_EQ(count_logged(logged, "ERROR failed to scan file f.bin (source src)"), 1u);
        EXPECT_EQ(count_logged(logged, "failed to open connection to morvex daemon"), 0u);
        EXPECT_EQ(scans().size(), 1u);
        scan_context_free(ctx);
        ctx = nullptr;
        TearDown();
        SetUp();
    }
}

/* The connection a job starts with is sought within ScanTimeout, and the service is then
 * given up as an unreachable one: from a service that accepts every connection and never
 * greets (not five attempts with their own time-outs and waits), and while every pooled
 * connection is busy (held by another session's slow scan; not the pool's own 15 s wait
 * and then a connection of the job's own). */
TEST_F(ScanJobTest, FirstConnectionIsSoughtWithinTheScanTimeout)
{
    const struct {
        const char *what;
        const char *script;
        const char *options;
        size_t all_busy; /* times 11043 is logged */
    } services[] = {
        {"never greets", "connect\n  silence\nend\n", "ScannerPoolSize 0\nScanTimeout 2\n", 0},
        {"pool busy", "", "ScannerPoolSize 1\nScanTimeout 2\n", 1},
    };
    const struct {
        const char *what;
        int (*job)(ScanContext *, const std::string &);
    } jobs[] = {
        {"scan", [](ScanContext *c, const std::string &file) {
             return scan_file_as(c, file.c_str(), nullptr, "f.bin", "src", 0);
         }},
        {"extension check",
         [](ScanContext *c, const std::string &) { return scan_check_extension(c, "f.bin", 0); }},
    };
    for (const auto &service : services) {
        for (const auto &j : jobs) {
            SCOPED_TRACE(std::string(service.what) + ", " + j.what);
            begin({}, service.script, service.options);
            ScannerPoolEntry *held = nullptr;
            if (service.all_busy) {
                ASSERT_EQ(scanner_pool_create(), 0);
                held = scanner_pool_acquire();
                ASSERT_NE(held, nullptr);
            }
            std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(j.job(ctx, file), -1);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            EXPECT_LT(took.count(), 4500);
            Lines logged = log->texts();
            EXPECT_EQ(count_logged(logged, "INFO all persistent connections to MORVEX are"),
                      service.all_busy);
            EXPECT_EQ(count_logged(logged, "ERROR failed to open connection to morvex daemon"), 1u);
            EXPECT_EQ(count_logged(logged, "WARNING Connection to morvex daemon failed"), 1u);
            EXPECT_EQ(scans().size(), 0u);
            if (held != nullptr)
                scanner_pool_release(held);
            scan_context_free(ctx);
            ctx = nullptr;
            TearDown();
            SetUp();
        }
    }
}

TEST_F(ScanJobTest, ServiceErrorGetsOneMoreAttempt)
{
    begin({}, "scan *\n  count 1\n  send 350 %p <<< disk trouble\nend\n");
    std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
    EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0), 0);
    Lines logged = log->texts();
    EXPECT_EQ(count_logged(logged, "INFO unable to scan file f.bin (source src) (-1)"), 1u);
    EXPECT_EQ(count_logged(logged, "ERROR failed to scan"), 0u);
    EXPECT_EQ(scans().size(), 2u);
}

int abort_at_first(void *arg)
{
    ++*static_cast<int *>(arg);
    return -1;
}

TEST_F(ScanJobTest, ProgressCallbackAbortsTheScan)
{
    const struct {
        const char *what;
        bool eicar;
        int stopping;
        int rc;
        bool failed_logged;
    } cases[] = {
        {"clean so far: judged nothing", false, 0, MORVEX_SCAN_E_ABORTED, false},
        {"alert already seen", true, 0, 1, false},
        {"daemon stopping, nothing found", false, 1, -1, true},
        {"daemon stopping, alert seen", true, 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* An alert first when asked, then progress until the abort. */
        std::string script = "scan *\n";
        if (c.eicar)
            script += "  send 310 %p <<< Eicar-Test-Signature ; virus ; test\n";
        script += "  send 410 10 %p\n  await-abort\n  send 200 ABORTED\nend\n";
        begin({}, script);
        g_stopping = c.stopping;
        int calls = 0;
        ASSERT_EQ(scan_context_set_progress(ctx, abort_at_first, &calls), 0);
        std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
        EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0), c.rc);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ctx->progress_calls, 1u);
        EXPECT_EQ(ctx->result->status, MORVEX_STATUS_ABORTED);
        Lines logged = log->texts();
        EXPECT_EQ(count_logged(logged, "DEBUG scan aborted while scanning file f.bin (source src)"),
                  1u);
        EXPECT_EQ(count_logged(logged, "ERROR failed to scan file f.bin (source src) (-1)"),
                  c.failed_logged ? 1u : 0u);
        EXPECT_EQ(count_logged(logged, "retrying"), 0u);
        ASSERT_EQ(standin->stop(), 0);
        EXPECT_EQ(standin->count("SCAN_ABORT"), 1u);
        scan_context_free(ctx);
        ctx = nullptr;
        TearDown();
        SetUp();
    }
}


/* The watch of a requester that left. */
int requester_gone(void *arg)
{
    ++*static_cast<int *>(arg);
    return -1;
}

/* A requester that leaves in the first second of a scan, before the watch is first
 * asked, and a clean answer after that: the watch is asked once more, and the scan is
 * an aborted one that judged nothing, not a clean one. A finding stays a finding. */
TEST_F(ScanJobTest, WatchIsAskedOnceMoreWhenTheAnswerHasCome)
{
    const struct {
        const char *what;
        bool eicar;
        int rc;
        int status;
        int calls;
    } cases[] = {
        {"clean answer", false, MORVEX_SCAN_E_ABORTED, MORVEX_STATUS_ABORTED, 1},
        {"alert", true, 1, MORVEX_STATUS_OK, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        begin({}, "scan *\n  sleep 300\n  answer\nend\n");
        int calls = 0;
        ASSERT_EQ(scan_context_set_watch(ctx, requester_gone, &calls), 0);
        std::string file =
            standin->dir().write("tmp/kspl_abcdef", c.eicar ? standin_test::eicar() : "x");
        EXPECT_EQ(scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0), c.rc);
        EXPECT_EQ(ctx->result->status, c.status);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(count_logged(log->texts(), "DEBUG scan aborted while scanning file f.bin"),
                  size_t(c.calls));
        EXPECT_EQ(count_logged(log->texts(), "ERROR failed to scan"), 0u);
        ASSERT_EQ(standin->stop(), 0);
        scan_context_free(ctx);
        ctx = nullptr;
        TearDown();
        SetUp();
    }
}

TEST_F(ScanJobTest, WatchEndsAScanWhileTheServiceKeepsSendingProgress)
{
    /* Progress lines every 0.2 s for a minute: the service is never silent for a
     * second, yet the requester that left must end the scan within about a second. */
    std::string script = "scan *\n";
    for (int i = 0; i < 300; i++)
        script += "  send 410 1 %p\n  sleep 200\n";
    script += "  answer\nend\n";
    begin({}, script);
    int calls = 0;
    ASSERT_EQ(scan_context_set_watch(ctx, requester_gone, &calls), 0);
    std::string file = standin->dir().write("tmp/kspl_abcdef", "x");
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    scan_file_as(ctx, file.c_str(), nullptr, "f.bin", "src", 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(ctx->result->status, MORVEX_STATUS_ABORTED);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 30);
    ASSERT_EQ(standin->stop(), 0);
}

} // namespace
