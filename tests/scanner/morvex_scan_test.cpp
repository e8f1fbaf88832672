/* Tests of scan requests against the stand-in: result codes, flag words, alert and
 * object lines, MATCH and TYPE, progress callbacks with SCAN_ABORT, time-outs, a
 * connection dropped mid-scan, refused line breaks and the alert-line parser. */
#include "scanner/morvex_io.h"
#include "scanner/morvex_scan.h"
#include "standin_harness.h"
#include "morvex_conn_holder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using morvex_test::Conn;
using morvex_test::Result;
using standin_test::Standin;
using standin_test::eicar;

namespace {

using Lines = std::vector<std::string>;

// Copies the texts of a linked list into a vector, in list order, so a whole list can be compared
// at once. A null list gives an empty vector.
Lines texts(const ksutil_strlist *list)
{
    Lines out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->text);
    return out;
}

/* A script rule for SCAN requests of paths ending in "/name" that sends lines. */
std::string rule(const std::string &name, const Lines &lines)
{
    std::string r = "scan */" + name + "\n";
    for (const auto &l : lines)
        r += "  send " + l + "\n";
    return r + "end\n";
}

TEST(MorvexScanTest, BuiltInCleanAndInfectedFiles)
{
    Standin s;
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    std::string clean = s.dir().write("clean.txt", "nothing here\n");
    std::string infected = s.dir().write("eicar.com", eicar());
    Result res;
    EXPECT_EQ(morvex_scan(conn.c, clean.c_str(), &res.r, 10), 0);
    EXPECT_EQ(res.r.status, MORVEX_STATUS_OK);
    EXPECT_EQ(res.r.alerts, nullptr);
    res.reset();
    EXPECT_EQ(morvex_scan(conn.c, infected.c_str(), &res.r, 10), 1);
    EXPECT_EQ(res.r.status, MORVEX_STATUS_OK);
    Lines alerts = texts(res.r.alerts);
    ASSERT_EQ(alerts.size(), 1u);
    char *name = nullptr, *type = nullptr, *description = nullptr, *object = nullptr;
    // The alert text is taken apart to check its fields one by one. Each output is an allocation
    // of its own that the caller must free.
    ASSERT_EQ(morvex_parse_alert(alerts[0].c_str(), &name, &type, &description, &object), 1);
    EXPECT_STREQ(object, infected.c_str());
    EXPECT_STREQ(name, "Eicar-Test-Signature");
    EXPECT_STREQ(type, "virus");
    EXPECT_STRNE(description, "");
    free(name);
    free(type);
    free(description);
    free(object);
    res.reset();
    EXPECT_EQ(morvex_scan(conn.c, (s.dir().path() + "/missing").c_str(), &res.r, 10), -1);
    // An error reply gives -1 with the service error status and exactly one error text. It is
    // still a proper answer, so the connection remains usable.
    EXPECT_EQ(res.r.status, MORVEX_STATUS_SERVICE_ERROR);
    EXPECT_EQ(res.r.error, 1);
    EXPECT_EQ(texts(res.r.errors).size(), 1u);
    EXPECT_TRUE(morvex_is_connected(conn.c));
}

TEST(MorvexScanTest, ReplySequencesFillTheResult)
{
    /* A 310 line too long for the 1023-byte line: its nested names are cut down. */
    std::string nested = "outer.zip";
    // Twelve names of about 100 bytes each bring the line to 1281 bytes with its code, well past
    // 1023.
    for (int i = 0; i < 12; i++)
        nested += " --> level" + std::to_string(i) + "-" + std::string(90, 'n');
    nested += " --> inner.exe <<< Worm.X ; worm ; spreads";
    // The outermost and the innermost name survive along with the whole alert text, and one " ...
    // " stands for all the names between them.
    const std::string shortened = "outer.zip -->  ...  --> inner.exe <<< Worm.X ; worm ; spreads";
    // There are no nested names to shorten here, so the end of the text is cut off instead.
    const std::string long_alert = "obj <<< " + std::string(1500, 'L');
    /* The cut at 1019 bytes of alert text falls inside a two-byte character ("\xc3\xa9"). */
    std::string accented = "obj <<< " + std::string(1010, 'e');
    for (int i = 0; i < 20; i++)
        accented += "\xc3\xa9";

    using Check = std::function<void(const ScanResult &)>;
    // Each row holds the lines the service sends, the expected return value and status, and an
    // optional look at the result. A last line of 200 or 210 gives 0, 300 gives 1, 319 gives 2 and
    // 350 gives -1.
    const struct {
        const char *name;
        Lines replies;
        int rc;
        int status;
        Check check;
    } cases[] = {
        {"alerts", {"310 a.zip --> x <<< One ; virus ; d1", "310 a.zip --> y <<< Two ; virus ; d2",
                    "300 a.zip <<< Three ; virus ; d3"}, 1, 0,
         [](const ScanResult &r) {
             // The 310 lines announce alerts while the answer goes on, and 300 brings the last one
             // and ends it. All three land in one list, in the order received.
             EXPECT_EQ(texts(r.alerts), (Lines{"a.zip --> x <<< One ; virus ; d1",
                                              "a.zip --> y <<< Two ; virus ; d2",
                                              "a.zip <<< Three ; virus ; d3"}));
         }},
        {"flags", {"200 INCOMPLETE ENCRYPTED"}, 0, 0,
         [](const ScanResult &r) {
             EXPECT_EQ(r.incomplete, 1);
             EXPECT_EQ(r.encrypted, 1);
             EXPECT_EQ(r.partial, 0);
         }},
        {"limit", {"200 HIT_MAX_SIZE"}, 0, 0,
         [](const ScanResult &r) {
             EXPECT_EQ(r.hit_max_size, 1);
             EXPECT_EQ(r.incomplete, 1) << "a limit makes the scan incomplete";
         }},
        {"allflags",
         {"200 INCOMPLETE HIT_MAX_RATIO HIT_MAX_SIZE HIT_MAX_REC HIT_MAX_COUNT ENCRYPTED PARTIAL "
          "UNSUPPORTED TIMEOUT OLE_DAMAGED SUSPICIOUS ARCH_BOMB HEADER_MALFORMED PROC_ERROR "
          "MATCHED ABORTED"}, 0, 0,
         [](const ScanResult &r) {
             // Each word of the reply sets its own field. None of them changes the return value:
             // even with ABORTED and TIMEOUT set, a 200 reply gives 0 and the status stays OK.
             const int flags[] = {r.incomplete,  r.hit_max_ratio, r.hit_max_size,
                                  r.hit_max_recursion, r.hit_max_count, r.encrypted,
                                  r.partial,     r.unsupported,   r.timeout,
                                  r.ole_damaged, r.suspicious,    r.archive_bomb,
                                  r.header_malformed, r.processing_error, r.matched,
                                  r.aborted};
             for (int f : flags)
                 EXPECT_EQ(f, 1);
         }},
        {"suspicious", {"319 SUSPICIOUS"}, 2, 0,
         [](const ScanResult &r) {
             // 319 ends the answer with 2 and counts one object. Being suspicious does not make
             // the scan incomplete.
             EXPECT_EQ(r.suspicious, 1);
             EXPECT_EQ(r.object_count, 1);
             EXPECT_EQ(r.incomplete, 0);
         }},
        {"object", {"210"}, 0, 0,
         [](const ScanResult &r) { EXPECT_EQ(r.object_count, 1); }},
        {"error", {"350 engine failure"}, -1, MORVEX_STATUS_SERVICE_ERROR,
         [](const ScanResult &r) {
             // The text after the code is kept as the error, without the number.
             EXPECT_EQ(r.error, 1);
             EXPECT_EQ(texts(r.errors), Lines{"engine failure"});
         }},
        {"matchreply", {"320 MATCHED"}, -1, MORVEX_STATUS_PROTOCOL,
         [](const ScanResult &r) { EXPECT_EQ(r.matched, 0); }},
        {"typereply", {"100 data"}, -1, MORVEX_STATUS_PROTOCOL, nullptr},
        {"nocode", {"hello there"}, -1, MORVEX_STATUS_PROTOCOL, nullptr},
        {"hexcode", {"0x12C obj <<< Hex ; virus ; d"}, 1, 0,
         [](const ScanResult &r) { EXPECT_EQ(texts(r.alerts), Lines{"obj <<< Hex ; virus ; d"}); }},
        {"lists",
         {"402 first;rest", "402 ;empty", "402 nosemicolon", "403 /\\.exe$/i", "406 six",
          "412 twelve", "430 obj <<< Name ; pua", "430 plain", "420", "421 x", "422",
          "499 whatever", "200"}, 0, 0,
         [](const ScanResult &r) {
             // Of the 402 lines only the one with text before a semicolon is stored: "first;rest"
             // gives "first", while ";empty" and "nosemicolon" give nothing.
             EXPECT_EQ(texts(r.list_402), Lines{"first"});
             EXPECT_EQ(r.matched, 1);
             EXPECT_EQ(texts(r.list_403), Lines{"/\\.exe$/i"});
             // Codes 406 and 412 share one list, in the order received.
             EXPECT_EQ(texts(r.list_406_412), (Lines{"six", "twelve"}));
             // For 430 the part up to " <<< " is dropped. A line without that mark is kept whole,
             // as "plain" shows.
             EXPECT_EQ(texts(r.list_430), (Lines{"Name ; pua", "plain"}));
             EXPECT_EQ(r.any_macro, 1);
         }},
        {"info1", {"401 1;removable;10 20;3 w_susp;4 i_active i_macro;", "200"}, 0, 0,
         [](const ScanResult &r) {
             // The line is split at semicolons: the level, the word "removable", one or two
             // numbers, then two fields that each hold a number with optional words behind it. So
             // "10 20" fills both info numbers, "3 w_susp" gives 3 and the warning, and "4
             // i_active i_macro" gives 4 and two marks.
             EXPECT_EQ(r.object_level, 1);
             EXPECT_EQ(r.removable, 1);
             EXPECT_EQ(r.strict, 1);
             EXPECT_EQ(r.info_number, 10);
             EXPECT_EQ(r.info_number_second, 20);
             EXPECT_EQ(r.info_fourth, 3);
             EXPECT_EQ(r.info_fifth, 4);
             EXPECT_EQ(r.suspicious_warning, 1);
             EXPECT_EQ(r.active, 1);
             EXPECT_EQ(r.macro, 1);
             EXPECT_EQ(r.any_active, 1);
             EXPECT_EQ(r.any_macro, 1);
             EXPECT_EQ(r.all_warned, 1);
             EXPECT_EQ(r.all_removable, 1);
         }},
        {"info2", {"401 1;removable;10;3 w_susp;4 i_active;", "401 2;;1;2;3;", "200"}, 0, 0,
         [](const ScanResult &r) {
             // The plain fields describe the last 401 line, so level and numbers come from the
             // second one. The totals cover both lines: all_warned and all_removable fall to 0
             // because the second line has neither word, while any_active stays 1 from the first.
             EXPECT_EQ(r.object_level, 2);
             EXPECT_EQ(r.all_warned, 0);
             EXPECT_EQ(r.all_removable, 0);
             EXPECT_EQ(r.any_active, 1);
             EXPECT_EQ(r.active, 0);
             EXPECT_EQ(r.info_number, 1);
         }},
        {"infolevel0", {"401 0;!strict;5;6;7;", "200"}, 0, 0,
         [](const ScanResult &r) {
             // "!strict" turns strict off; in the first 401 case above, where the word is absent,
             // it is 1.
             EXPECT_EQ(r.strict, 0);
             EXPECT_EQ(r.info_fifth, 7);
             EXPECT_EQ(r.all_warned, -1) << "level 0 lines leave the totals alone";
             EXPECT_EQ(r.all_removable, -1);
         }},
        {"infobad", {"401 3;removable;x;1;1;", "200"}, 0, 0,
         [](const ScanResult &r) {
             // Reading stops at "x" in the third field. Level 3 and "removable" were already
             // stored, and the later numbers stay 0. The line still counts in the totals, as not
             // warned but removable.
             EXPECT_EQ(r.object_level, 3);
             EXPECT_EQ(r.removable, 1) << "what was read before the bad field stays";
             EXPECT_EQ(r.info_fourth, 0);
             EXPECT_EQ(r.all_removable, 1);
             EXPECT_EQ(r.all_warned, 0);
         }},
        {"removable2alerts", {"401 1;removable;1;1;1;", "310 x <<< A", "300 y <<< B"}, 1, 0,
         [](const ScanResult &r) {
             // One alert line could still be removable, two cannot, so the field is taken back at
             // the end. The total drawn from the 401 lines keeps its 1.
             EXPECT_EQ(r.removable, 0) << "two alert lines";
             EXPECT_EQ(r.all_removable, 1);
         }},
        {"removable319", {"401 1;removable;1;1;1;", "319"}, 2, 0,
         [](const ScanResult &r) { EXPECT_EQ(r.removable, 0); }},
        {"nested", {"310 " + nested, "319"}, 2, 0,
         [&](const ScanResult &r) { EXPECT_EQ(texts(r.alerts), Lines{shortened}); }},
        {"longalert", {"300 " + long_alert}, 1, 0,
         [&](const ScanResult &r) {
             // The code and the blank behind it take 4 of the 1023 bytes, which leaves 1019 for
             // the alert text.
             EXPECT_EQ(texts(r.alerts), Lines{long_alert.substr(0, 1023 - 4)});
         }},
        {"longaccented", {"300 " + accented}, 1, 0,
         [&](const ScanResult &r) {
             // One byte shorter than the plain case: the character that would be split is dropped
             // whole, leaving 1018 bytes.
             EXPECT_EQ(texts(r.alerts), Lines{accented.substr(0, 1023 - 4 - 1)});
         }},
    };
    std::string script;
    for (const auto &t : cases)
        script += rule(t.name, t.replies);
    Standin s({}, script);
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    for (const auto &t : cases) {
        Result res;
        // The directory is made up. The rule matches on the last part of the path, so no such file
        // has to exist.
        std::string path = "/files/" + std::string(t.name);
        EXPECT_EQ(morvex_scan(conn.c, path.c_str(), &res.r, 10), t.rc) << t.name;
        EXPECT_EQ(res.r.status, t.status) << t.name;
        if (t.check)
            t.check(res.r);
        /* Every sequence the protocol knows ends in step: the connection carries the
         * next request. After a reply that does not fit the request the rest of the
         * service's answer cannot be paired with one: the connection is given up. */
        const bool in_step = t.status != MORVEX_STATUS_PROTOCOL;
        EXPECT_EQ(morvex_is_connected(conn.c), in_step) << t.name;
        if (!in_step) {
            // Opening the same record again gives the next case a connection in step; without it
            // all later cases would fail along with this one.
            ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0) << t.name;
        }
    }
}

// MATCH sends a name to be tested against the patterns set on this connection, so the two SET
// requests must go first and over the same connection.
TEST(MorvexScanTest, MatchTestsNamesAgainstTheBlockedPatterns)
{
    Standin s;
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    char buf[128];
    ASSERT_EQ(morvex_setf(conn.c, buf, sizeof buf, "MATCH_BLACK %s", "/\\.exe$/i"), 0);
    ASSERT_EQ(morvex_setf(conn.c, buf, sizeof buf, "MATCH_ORDER %s", "black,white"), 0);
    // The pattern ignores case and needs the dot: "tool.EXE" matches, "exe" alone does not.
    const struct {
        const char *name;
        int rc;
    } cases[] = {{"tool.EXE", 1}, {"notes.txt", 0}, {"exe", 0}};
    for (const auto &t : cases) {
        Result res;
        EXPECT_EQ(morvex_match(conn.c, t.name, &res.r, 10), t.rc) << t.name;
        EXPECT_EQ(res.r.matched, t.rc) << t.name;
        // On a match the reply names the pattern that hit, and this is stored in list_403.
        // Otherwise the list stays empty.
        EXPECT_EQ(texts(res.r.list_403), t.rc ? Lines{"/\\.exe$/i"} : Lines{}) << t.name;
    }
    /* Names with line breaks never reach the service; the connection stays usable. */
    Result res;
    // A request is one line of text, so the part after "\n" in the last name would reach the
    // service as a SCAN request of its own.
    for (const char *name : {"a\n.exe", "a.exe\r", "x\nSCAN /etc/shadow"}) {
        EXPECT_EQ(morvex_match(conn.c, name, &res.r, 10), MORVEX_SCAN_E_UNSAFE);
        EXPECT_EQ(morvex_scan(conn.c, name, &res.r, 10), MORVEX_SCAN_E_UNSAFE);
    }
    EXPECT_TRUE(morvex_is_connected(conn.c));
    EXPECT_EQ(s.stop(), 0);
    // The log holds the three good names and nothing of the refused ones, which shows that the
    // check comes before sending.
    EXPECT_EQ(s.received(), (Lines{"GET PID", "SET MATCH_BLACK /\\.exe$/i",
                                   "SET MATCH_ORDER black,white", "MATCH tool.EXE",
                                   "MATCH notes.txt", "MATCH exe"}));
}

// One information record serves all rows. A row that fails must therefore clear what the row
// before left in it.
TEST(MorvexScanTest, TypeRequests)
{
    Standin s({}, "type */bare\n  send 100 compressed\nend\n"
                  "type */wrong\n  send 200 \nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    // Starts with the bytes "PK", 3 and 4, the mark at the head of a zip file.
    std::string zip = s.dir().write("a.zip", std::string("PK\3\4rest", 8));
    std::string text = s.dir().write("a.txt", "plain");
    MorvexTypeInfo *info = morvex_typeinfo_new();
    ASSERT_NE(info, nullptr);
    // The reply is split into a type and its details. With a single word, as for "/x/bare", the
    // details are an empty string and not null. Both "archive" and "compressed" set the archive
    // mark. A 200 is no answer to a TYPE request and fails.
    const struct {
        std::string path;
        int rc;
        const char *type;
        const char *details;
        int archive;
    } cases[] = {
        {zip, 0, "archive", "zip", 1},
        {text, 0, "data", "unknown", 0},
        {"/x/bare", 0, "compressed", "", 1},
        {"/x/wrong", -1, nullptr, nullptr, 0},
        {s.dir().path() + "/missing", -1, nullptr, nullptr, 0},
    };
    for (const auto &t : cases) {
        EXPECT_EQ(morvex_type(conn.c, t.path.c_str(), info, 10), t.rc) << t.path;
        if (t.type != nullptr) {
            EXPECT_STREQ(info->type, t.type) << t.path;
            EXPECT_STREQ(info->details, t.details) << t.path;
        }
        // Checked after failures too: "/x/wrong" follows a row that set the mark to 1, so the 0
        // shows that it was reset.
        EXPECT_EQ(info->archive, t.archive) << t.path;
    }
    EXPECT_EQ(morvex_type(conn.c, zip.c_str(), nullptr, 10), -1);
    Result res;
    // The general request function takes the type record as its last argument and refuses the TYPE
    // mode without one, even though a scan result is given.
    EXPECT_EQ(morvex_scan_request(MORVEX_MODE_TYPE, conn.c, zip.c_str(), &res.r, 10, nullptr,
                                  nullptr),
              MORVEX_SCAN_E_NO_TYPEINFO);
    morvex_typeinfo_free(&info);
    EXPECT_EQ(info, nullptr);
}

/* Records every progress call; answers with a fixed value. */
struct Progress {
    std::vector<std::pair<long, std::string>> calls;
    // Returned from every call: 0 lets the scan go on, and the abort test sets -1 to stop it.
    int answer = 0;
    // Static, so that it can serve as the plain function pointer in MorvexProgressCb. The object
    // itself comes back through arg.
    static int call(void *arg, ScanResult *, long number, const char *text)
    {
        Progress *p = static_cast<Progress *>(arg);
        p->calls.emplace_back(number, text);
        return p->answer;
    }
};

TEST(MorvexScanTest, ProgressLinesReachTheCallback)
{
    Standin s({"--progress", "3"}, "scan */nonumber\n  send 410 working hard\n  send 200\nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    std::string file = s.dir().write("f.txt", "x");
    Progress p;
    MorvexProgressCb cb = {Progress::call, &p};
    Result res;
    EXPECT_EQ(morvex_scan_progress(conn.c, file.c_str(), &res.r, 10, &cb), 0);
    // The leading number of each 410 line becomes the first argument and the rest of the line the
    // second, here the path of the scanned file.
    EXPECT_EQ(p.calls, (std::vector<std::pair<long, std::string>>{
                           {25, file}, {50, file}, {75, file}}));
    /* Without a number the time stands in for it and the whole text is passed. */
    p.calls.clear();
    // Taken before the scan, so it is a lower bound for the time used as the number.
    long before = static_cast<long>(time(nullptr));
    EXPECT_EQ(morvex_scan_progress(conn.c, "/x/nonumber", &res.r, 10, &cb), 0);
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_GE(p.calls[0].first, before);
    EXPECT_EQ(p.calls[0].second, "working hard");
    /* Without a callback, or one without a function, progress lines pass silently. */
    MorvexProgressCb *empty = morvex_progress_new();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(morvex_scan_progress(conn.c, file.c_str(), &res.r, 10, empty), 0);
    EXPECT_EQ(morvex_scan(conn.c, file.c_str(), &res.r, 10), 0);
    morvex_progress_free(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(MorvexScanTest, CallbackAbortSendsScanAbortOnceAndWaitsForTheFinalReply)
{
    const std::string script = "scan */slow\n"
                               "  send 310 slow <<< Early ; virus ; found first\n"
                               "  send 410 10 one\n"
                               "  send 410 20 two\n"
                               "  await-abort\n"
                               "  send 200 never sent\n"
                               "end\n";
    Standin s({}, script);
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    Progress p;
    p.answer = -1;
    MorvexProgressCb cb = {Progress::call, &p};
    Result res;
    EXPECT_EQ(morvex_scan_progress(conn.c, "/x/slow", &res.r, 30, &cb), MORVEX_SCAN_E_ABORTED);
    // The return value and status tell that the caller stopped the scan, while the aborted flag
    // comes from the service's final reply. The alert sent before the abort is kept.
    EXPECT_EQ(res.r.status, MORVEX_STATUS_ABORTED);
    EXPECT_EQ(res.r.aborted, 1) << "the final reply was read";
    EXPECT_EQ(texts(res.r.alerts).size(), 1u);
    EXPECT_EQ(p.calls.size(), 1u) << "no callback after the abort";
    /* The connection is in step and carries the next request. */
    std::string file = s.dir().write("f.txt", "x");
    res.reset();
    // Had the final reply been left unread, this scan would meet it in place of its own answer.
    EXPECT_EQ(morvex_scan(conn.c, file.c_str(), &res.r, 10), 0);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.count("SCAN_ABORT"), 1u);
}

TEST(MorvexScanTest, SilentServiceTimesOutAndBreaksTheConnection)
{
    Standin s({}, "scan */silent\n  silence\nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    Result res;
    // The read gives up after 1 s. The code says that reading failed, and the status adds that
    // time ran out. A dropped connection returns the same code without that status.
    EXPECT_EQ(morvex_scan(conn.c, "/x/silent", &res.r, 1), MORVEX_SCAN_E_READ);
    EXPECT_EQ(res.r.status, MORVEX_STATUS_DEADLINE);
    EXPECT_EQ(conn.c->broken, 1);
    // A broken connection refuses both scan and match at once, since a late reply to the first
    // scan could be taken for theirs.
    EXPECT_EQ(morvex_scan(conn.c, "/x/other", &res.r, 1), MORVEX_SCAN_E_BROKEN);
    EXPECT_EQ(morvex_match(conn.c, "a.exe", &res.r, 1), MORVEX_SCAN_E_BROKEN);
    morvex_close(conn.c);
    EXPECT_EQ(s.stop(), 0);
    // Neither refused request was sent, and closing the broken connection sent no QUIT.
    EXPECT_EQ(s.received(), (Lines{"GET PID", "SCAN /x/silent"}));
}

/* Without a deadline a scan lasts as long as the service keeps sending lines, each
 * awaited at most the connection's reply time-out (here 1 s). A silent service ends the
 * request as timed out; a lost connection is no time-out. */
TEST(MorvexScanTest, WithoutDeadlineEachReplyLineIsAwaitedTheReplyTimeOut)
{
    std::string script = "scan */slow\n";
    // Four pauses of 600 ms add up to 2.4 s, longer than the reply time-out of 1 s, yet no single
    // wait reaches it. The scan must therefore succeed, which it would not if the time-out covered
    // the whole request.
    for (int i = 0; i < 4; i++)
        script += "  send 410 " + std::to_string(i) + " busy\n  sleep 600\n";
    script += "  send 200\nend\nscan */dropped\n  drop\nend\nscan */silent\n  silence\nend\n";
    Standin s({}, script);
    ASSERT_TRUE(s.running());
    const struct {
        const char *path;
        int rc;
        int status;
        int broken;
    } cases[] = {
        {"/x/slow", 0, MORVEX_STATUS_OK, 0},
        {"/x/dropped", MORVEX_SCAN_E_READ, MORVEX_STATUS_OK, 1},
        {"/x/silent", MORVEX_SCAN_E_READ, MORVEX_STATUS_DEADLINE, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Conn conn;
        // The last argument sets the reply time-out, the only limit left once the scan is given a
        // deadline of 0.
        ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 1), 0);
        Result res;
        // The scan runs on a thread of its own so that the test can stop waiting after 30 s. A
        // direct call that hangs would hold up the whole test program.
        auto scan = std::async(std::launch::async,
                               [&] { return morvex_scan(conn.c, c.path, &res.r, 0); });
        if (scan.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            /* Unblock the read so that the test ends and reports the hang. */
            shutdown(conn.c->fd, SHUT_RDWR);
            // The future must be finished before FAIL returns, since the thread still uses conn
            // and res on this stack frame.
            scan.wait();
            FAIL() << "the request waited past every bound";
        }
        EXPECT_EQ(scan.get(), c.rc);
        EXPECT_EQ(res.r.status, c.status);
        EXPECT_EQ(conn.c->broken, c.broken);
    }
}

TEST(MorvexScanTest, DeadlinePassingBetweenProgressLinesBreaksTheConnection)
{
    std::string script = "scan */endless\n";
    for (int i = 0; i < 20; i++)
        script += "  send 410 " + std::to_string(i) + " busy\n  sleep 400\n";
    script += "  send 200\nend\n";
    Standin s({}, script);
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    Result res;
    EXPECT_EQ(morvex_scan(conn.c, "/x/endless", &res.r, 1), MORVEX_SCAN_E_DEADLINE);
    EXPECT_EQ(res.r.status, MORVEX_STATUS_DEADLINE);
    /* The service would still answer this scan: the connection must not carry another. */
    EXPECT_EQ(conn.c->broken, 1);
}

TEST(MorvexScanTest, ConnectionDroppedMidScan)
{
    // The rule holds for one scan only, so the rescan at the end gets the built-in answer for the
    // same file.
    Standin s({}, "scan *\n  count 1\n  send 410 50 half way\n  drop\nend\n");
    ASSERT_TRUE(s.running());
    Conn conn;
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    std::string infected = s.dir().write("eicar.com", eicar());
    Result res;
    EXPECT_EQ(morvex_scan(conn.c, infected.c_str(), &res.r, 10), MORVEX_SCAN_E_READ);
    EXPECT_NE(res.r.status, MORVEX_STATUS_DEADLINE) << "lost, not timed out";
    EXPECT_EQ(conn.c->broken, 1);
    EXPECT_EQ(morvex_scan(conn.c, infected.c_str(), &res.r, 10), MORVEX_SCAN_E_BROKEN);
    /* The owner brings it back by opening anew; the rescan gets the real answer. */
    morvex_conn_shutdown(conn.c);
    // The record can be opened again after the shutdown, which also ends its broken state.
    ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
    res.reset();
    EXPECT_EQ(morvex_scan(conn.c, infected.c_str(), &res.r, 10), 1);
}

/* A hostile service: replies trickled a byte at a time, cut short by a hang-up, never
 * ended, or sent twice. Each request ends within its deadline (1 s, ended by 2 s),
 * never takes a reply it did not ask for as its own, and leaves the connection broken
 * when it cannot be trusted with another request. With and without a watch. */
TEST(MorvexScanTest, HostileRepliesEndWithinTheDeadline)
{
    // "trickle" and "trickle-line" send slowly, so data keeps arriving without a finished line.
    // "cut" breaks off after "200 ", which must not be taken for a clean result. "flood" sends a
    // line with no end in reach, "progress" repeats itself forever, and "twice" leaves a second
    // reply behind.
    const std::string script = "scan */trickle\n  trickle 100\nend\n"
                               "scan */trickle-line\n  trickle 300 200 clean and more\nend\n"
                               "scan */cut\n  raw 200 \n  drop\nend\n"
                               "scan */flood\n  flood 1100000\n  silence\nend\n"
                               "scan */progress\n  send 410 1 %p\n  sleep 100\n  repeat\nend\n"
                               "scan */twice\n  send 200\n  send 200\nend\n";
    Standin s({}, script);
    ASSERT_TRUE(s.running());
    std::string infected = s.dir().write("eicar.com", eicar());
    /* Watched, a line still coming in at the deadline ends the request there (-651);
     * unwatched, its read ends a second later (-65). A flood ends at the line limit or,
     * when gathering it takes longer, at the deadline: either way a failure. */
    const int EITHER = 1;
    const struct {
        const char *path;
        int rc, watched_rc;
        int status;
        int broken;
    } cases[] = {
        {"/x/trickle", MORVEX_SCAN_E_READ, MORVEX_SCAN_E_DEADLINE, MORVEX_STATUS_DEADLINE, 1},
        {"/x/trickle-line", MORVEX_SCAN_E_READ, MORVEX_SCAN_E_DEADLINE, MORVEX_STATUS_DEADLINE,
         1},
        {"/x/cut", MORVEX_SCAN_E_READ, MORVEX_SCAN_E_READ, MORVEX_STATUS_OK, 1},
        {"/x/flood", EITHER, EITHER, EITHER, 1},
        {"/x/progress", MORVEX_SCAN_E_DEADLINE, MORVEX_SCAN_E_DEADLINE, MORVEX_STATUS_DEADLINE,
         1},
        {"/x/twice", 0, 0, MORVEX_STATUS_OK, 0},
    };
    // Every row runs both ways on a fresh connection, since all but the last row leave theirs
    // broken.
    for (int watched = 0; watched < 2; watched++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.path) + (watched ? " watched" : ""));
            Conn conn;
            ASSERT_EQ(morvex_open(conn.c, s.socket_path().c_str(), 5), 0);
            Result res;
            int watch_calls = 0;
            const auto started = std::chrono::steady_clock::now();
            auto scan = std::async(std::launch::async, [&] {
                if (!watched)
                    return morvex_scan(conn.c, c.path, &res.r, 1);
                // The watch function returns 0 each time and so never asks for the scan to stop.
                // What changes the outcome is only that a watch is there.
                return morvex_scan_watched(
                    conn.c, c.path, &res.r, 1, nullptr,
                    [](void *arg) {
                        ++*static_cast<int *>(arg);
                        return 0;
                    },
                    &watch_calls);
            });
            if (scan.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                // Shutting the socket down makes the blocked read return, so the thread can finish
                // and the failure gets reported.
                shutdown(conn.c->fd, SHUT_RDWR);
                scan.wait();
                FAIL() << "the request outlived its deadline";
            }
            const auto took = std::chrono::steady_clock::now() - started;
            const int rc = scan.get();
            const int want = watched ? c.watched_rc : c.rc;
            // For the flood the status depends on which limit was met first, so it is not
            // compared.
            if (want == EITHER) {
                EXPECT_TRUE(rc == MORVEX_SCAN_E_READ || rc == MORVEX_SCAN_E_DEADLINE) << rc;
            } else {
                EXPECT_EQ(rc, want);
                EXPECT_EQ(res.r.status, c.status);
            }
            EXPECT_EQ(conn.c->broken, c.broken);
            // The slowest requests should end by about 2 s. The bound leaves room for a loaded
            // machine but would still catch a wait for the 5 s reply time-out.
            EXPECT_LT(took, std::chrono::milliseconds(4500));
            // Only the "/x/twice" row goes on from here, because its connection looks healthy
            // after the first reply.
            if (c.broken)
                continue;
            /* The second "200" waits unread: it is no answer to the next scan, which
             * is refused unsent instead of passing the infected file as clean. The
             * service writes it apart from the first, so the scan waits for it to be
             * there (a reply that comes only after the next request went out cannot be
             * told from that request's answer). The bound only ends a run without it. */
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!morvex_io_out_of_step(conn.c) && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Result next;
            // The waiting 200 would read as clean for an infected file. The request fails instead,
            // and the connection is marked broken.
            EXPECT_EQ(morvex_scan(conn.c, infected.c_str(), &next.r, 5), MORVEX_SCAN_E_READ);
            EXPECT_EQ(next.r.alerts, nullptr);
            EXPECT_EQ(conn.c->broken, 1);
        }
    }
    EXPECT_EQ(s.stop(), 0);
    // The infected file is named only in the refused scans, so its absence from the log proves
    // that they were never sent.
    for (const std::string &line : s.received())
        EXPECT_EQ(line.find("eicar.com"), std::string::npos) << line;
}

TEST(MorvexScanTest, ArgumentAndConnectionChecks)
{
    Conn conn;
    Result res;
    EXPECT_EQ(morvex_scan(nullptr, "/x", &res.r, 1), MORVEX_SCAN_E_ARGS);
    EXPECT_EQ(morvex_scan(conn.c, nullptr, &res.r, 1), MORVEX_SCAN_E_ARGS);
    EXPECT_EQ(morvex_scan(conn.c, "/x", nullptr, 1), MORVEX_SCAN_E_ARGS);
    // 7 is not a known mode and counts as a bad argument.
    EXPECT_EQ(morvex_scan_request(7, conn.c, "/x", &res.r, 1, nullptr, nullptr),
              MORVEX_SCAN_E_ARGS);
    // The argument failures above did not touch the record, or this call would already find it
    // broken. The closed state is reported once, and later calls then see the mark.
    EXPECT_EQ(morvex_scan(conn.c, "/x", &res.r, 1), MORVEX_SCAN_E_NOT_OPEN);
    EXPECT_EQ(conn.c->broken, 1) << "a closed connection is marked broken";
    EXPECT_EQ(morvex_scan(conn.c, "/x", &res.r, 1), MORVEX_SCAN_E_BROKEN);
}

// Eight threads scan at the same time, each over its own connection, and count the answers that do
// not fit the file they asked about.
TEST(MorvexScanTest, ParallelConnectionsGetTheirOwnAnswers)
{
    Standin s;
    ASSERT_TRUE(s.running());
    std::string clean = s.dir().write("clean.txt", "fine");
    std::string infected = s.dir().write("eicar.com", "head " + eicar());
    const int threads = 8, scans = 25;
    // One slot per thread: each writes only its own element, so no lock is needed, and the main
    // thread reads them after the joins.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            // The connection is made inside the thread and not shared, since replies on one
            // connection carry nothing that tells whose request they answer.
            MorvexConnHolder holder;
            MorvexConn *c = holder.get();
            if (morvex_open(c, s.socket_path().c_str(), 10) != 0) {
                // ASSERT would only leave the lambda here, so a failed open is counted as if all
                // 25 scans had gone wrong.
                wrong[t] = scans;
            } else {
                for (int i = 0; i < scans; i++) {
                    ScanResult r;
                    morvex_result_init(&r);
                    // Clean and infected files alternate, and neighbouring threads begin with
                    // different ones: thread 0 starts clean, thread 1 infected. An answer that
                    // reached the wrong thread would likely show as a wrong result.
                    bool bad = (i + t) % 2 == 1;
                    int rc = morvex_scan(c, bad ? infected.c_str() : clean.c_str(), &r, 10);
                    wrong[t] += rc != (bad ? 1 : 0);
                    // Each scan starts from a fresh result and releases its lists here, so alerts
                    // do not carry over.
                    morvex_cleanup_results(&r);
                }
            }
        });
    }
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The object stands before " <<< ", then come name, type and description, separated by " ; ". Only
// the first two separators split, so a description may hold more of them: "x ; y" stays whole.
TEST(MorvexScanTest, AlertLinesSplitIntoTheirParts)
{
    // Without a type the word "alert" is used, and a missing description becomes an empty string.
    // "<<< x" has nothing before the mark, so the whole line is taken as the name and the object
    // is null.
    const struct {
        const char *line;
        const char *object;
        const char *name;
        const char *type;
        const char *description;
    } cases[] = {
        {"/tmp/f <<< Eicar ; virus ; test file", "/tmp/f", "Eicar", "virus", "test file"},
        {"a.zip --> b <<< N ; trojan ; x ; y", "a.zip --> b", "N", "trojan", "x ; y"},
        {"/tmp/f <<< Name ; adware", "/tmp/f", "Name", "adware", ""},
        {"OnlyName", nullptr, "OnlyName", "alert", ""},
        {"<<< x", nullptr, "<<< x", "alert", ""},
        {"", nullptr, "", "alert", ""},
    };
    for (const auto &t : cases) {
        char *name = nullptr, *type = nullptr, *description = nullptr, *object = nullptr;
        ASSERT_EQ(morvex_parse_alert(t.line, &name, &type, &description, &object), 1);
        EXPECT_STREQ(object, t.object) << t.line;
        EXPECT_STREQ(name, t.name) << t.line;
        EXPECT_STREQ(type, t.type) << t.line;
        EXPECT_STREQ(description, t.description) << t.line;
        free(name);
        free(type);
        free(description);
        free(object);
    }
    // A non-null dummy that is never followed. Only if the parser clears its outputs even for a
    // null line can the check below find null.
    char *name = reinterpret_cast<char *>(1);
    EXPECT_EQ(morvex_parse_alert(nullptr, &name, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(name, nullptr);
    /* Only the outputs asked for are made. */
    char *type = nullptr;
    EXPECT_EQ(morvex_parse_alert("o <<< n ; t ; d", nullptr, &type, nullptr, nullptr), 1);
    EXPECT_STREQ(type, "t");
    free(type);
}

TEST(MorvexScanTest, ResultLifecycleAndDeprecatedNames)
{
    ScanResult *r = morvex_result_new();
    ASSERT_NE(r, nullptr);
    // -1 means that no 401 line has counted yet, which is different from 0, where at least one
    // line lacked the property.
    EXPECT_EQ(r->all_warned, -1);
    EXPECT_EQ(r->all_removable, -1);
    EXPECT_EQ(r->status, 0);
    ksutil_strlist_append(&r->alerts, "a");
    ksutil_strlist_append(&r->errors, "e");
    r->incomplete = 1;
    testing::internal::CaptureStdout();
    // The old name still does the full work: it frees the lists and puts the fields back to their
    // starting values, so all_warned is -1 again and not 0.
    scan_cleanup(r);
    char *name = nullptr;
    EXPECT_EQ(scan_virusinfo("x <<< N ; t ; d", &name, nullptr, nullptr, nullptr), 1);
    std::string out = testing::internal::GetCapturedStdout();
    // Each old call prints one notice that names its replacement, in calling order.
    EXPECT_EQ(out, "warning scan_cleanup DEPRECATED, use morvex_cleanup_results()\n"
                   "warning scan_virusinfo DEPRECATED, use morvex_parse_alert()\n");
    EXPECT_STREQ(name, "N");
    free(name);
    EXPECT_EQ(r->alerts, nullptr);
    EXPECT_EQ(r->incomplete, 0);
    EXPECT_EQ(r->all_warned, -1);
    morvex_result_free(&r);
    EXPECT_EQ(r, nullptr);
    // The first call set the pointer to null, and freeing once more through it must do nothing.
    morvex_result_free(&r);
}

} // namespace
