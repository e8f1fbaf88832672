/* Tests of the scan verdict: the decision for scanner results under the Block* options, its log messages, and the statistics records and traps it sends. */
#include "daemon/verdict/verdict.h"

#include "scanner/morvex_scan.h"
#include "scanner/scanner_setup.h"
#include "tests/daemon/option_fixture.h"

namespace {

/* Scanner flags of a test row. */
enum : unsigned {
    // One bit per scanner flag, so that a test row can combine flags with | and set_flags can
    // split them again.
    F_INCOMPLETE = 1u << 0,
    F_MAX_RATIO = 1u << 1,
    F_MAX_SIZE = 1u << 2,
    F_MAX_REC = 1u << 3,
    F_MAX_COUNT = 1u << 4,
    F_ENCRYPTED = 1u << 5,
    F_PARTIAL = 1u << 6,
    F_UNSUPPORTED = 1u << 7,
    F_TIMEOUT = 1u << 8,
    F_OLE = 1u << 9,
    F_SUSPICIOUS = 1u << 10,
    F_BOMB = 1u << 11,
    F_HEADER = 1u << 12,
    F_PROC_ERROR = 1u << 13,
    // Rows with this flag expect a block even with no Block* option set and with a partial scan,
    // unlike the archive flags above.
    F_MATCHED = 1u << 14
};

// Spreads the bits of f over the result's fields. A clear bit writes 0, so the outcome depends on
// f alone and not on what the result held before. A new flag needs its bit above and its line
// here, or rows using it would test nothing.
void set_flags(ScanResult *r, unsigned f)
{
    r->incomplete = (f & F_INCOMPLETE) != 0;
    r->hit_max_ratio = (f & F_MAX_RATIO) != 0;
    r->hit_max_size = (f & F_MAX_SIZE) != 0;
    r->hit_max_recursion = (f & F_MAX_REC) != 0;
    r->hit_max_count = (f & F_MAX_COUNT) != 0;
    r->encrypted = (f & F_ENCRYPTED) != 0;
    r->partial = (f & F_PARTIAL) != 0;
    r->unsupported = (f & F_UNSUPPORTED) != 0;
    r->timeout = (f & F_TIMEOUT) != 0;
    r->ole_damaged = (f & F_OLE) != 0;
    r->suspicious = (f & F_SUSPICIOUS) != 0;
    r->archive_bomb = (f & F_BOMB) != 0;
    r->header_malformed = (f & F_HEADER) != 0;
    r->processing_error = (f & F_PROC_ERROR) != 0;
    r->matched = (f & F_MATCHED) != 0;
}

/* The Block* options of a test row. */
enum : unsigned {
    O_SUSPICIOUS = 1u << 0,
    O_ENCRYPTED = 1u << 1,
    O_PARTIAL = 1u << 2,
    O_UNSUPPORTED = 1u << 3,
    O_BOMB = 1u << 4,
    O_ERROR = 1u << 5,
    // The six bits together: 1 + 2 + 4 + 8 + 16 + 32 = 63 = 0x3f. It is written as a number, so a
    // seventh option needs a wider mask here.
    O_ALL = 0x3f,
    // Leaves out O_ENCRYPTED and O_PARTIAL, which is why the rows "encrypted, not blocked" and
    // "multi volume, not blocked" expect a reason but no block.
    O_DEFAULTS = O_SUSPICIOUS | O_UNSUPPORTED | O_BOMB | O_ERROR
};

// Writes a line for all six options, "no" included, so that a row never leans on a built-in
// default. With O_PARTIAL alone, BlockPartialArchive gets "yes" and the other five get "no".
std::string option_lines(unsigned o)
{
    // The line break is part of the value, so the pieces below join into separate configuration
    // lines.
    auto yn = [o](unsigned bit) { return (o & bit) ? "yes\n" : "no\n"; };
    return std::string("BlockSuspiciousFile ") + yn(O_SUSPICIOUS) + "BlockEncryptedArchive " +
           yn(O_ENCRYPTED) + "BlockPartialArchive " + yn(O_PARTIAL) +
           "BlockUnsupportedArchive " + yn(O_UNSUPPORTED) + "BlockArchiveBomb " + yn(O_BOMB) +
           "BlockOnError " + yn(O_ERROR);
}

// Makes texts comparable by content, where EXPECT_EQ on two char pointers would compare addresses.
// A null pointer, from which no std::string may be built, turns into a visible word and stays
// distinct from an empty text.
std::string text_or_null(const char *s)
{
    return s != nullptr ? s : "<null>";
}

// Owns a scanner result for one scope and frees it at the end, also when an ASSERT leaves the test
// early. Pass on the pointer r, not a copy of the struct: two copies would free the same result.
struct Result {
    ScanResult *r = morvex_result_new();
    ~Result() { morvex_result_free(&r); }
};

/* One record or trap as the sink received it. */
std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    // The separator depends on out being non-empty, so the first part must not be empty; the
    // callers start with a fixed word. Later empty parts do show: "alert", "", "quarantined" gives
    // "alert||quarantined".
    for (const std::string &p : parts)
        out += (out.empty() ? "" : "|") + p;
    return out;
}

// The three capture functions append to this one list, so a test sees the order between records
// and traps as well as their content.
struct Captured {
    std::vector<std::string> events;
};

// Receives a statistics record through the sink. arg is the Captured that the test put in the
// sink's last member. The texts are copied into a string at once, so they need not outlive the
// call.
void capture_record(void *arg, int reason, const char *url, const char *alert_url,
                    const char *type, const char *detail, const char *action, const char *client,
                    const char *categories, const char *engine, const char *signatures,
                    const char *policy)
{
    static_cast<Captured *>(arg)->events.push_back(
        join({"record", std::to_string(reason), text_or_null(url), text_or_null(alert_url),
              text_or_null(type), text_or_null(detail), text_or_null(action),
              text_or_null(client), text_or_null(categories), text_or_null(engine),
              text_or_null(signatures), text_or_null(policy)}));
}

// Receives the trap for a single alert. The expected events show the alert text in full here,
// while the record before it carries the text split into type and detail.
void capture_malware(void *arg, const char *alert, const char *url)
{
    static_cast<Captured *>(arg)->events.push_back(
        join({"malware", text_or_null(alert), text_or_null(url)}));
}

// Receives a verdict's reason code, not its kind: an encrypted archive is recorded with kind 4 but
// arrives here with code 8. The call is also expected for a blocked object, as the "deleted" row
// shows.
void capture_allowed(void *arg, int code, const char *url)
{
    static_cast<Captured *>(arg)->events.push_back(
        join({"allowed", std::to_string(code), text_or_null(url)}));
}

class VerdictTest : public OptionTest {};

// Builds a scanner result and a configuration from each row and compares every field of the
// verdict. Many rows raise several flags at once, because the order in which flags are considered
// is part of the behaviour under test.
TEST_F(VerdictTest, DecidesFromScannerFlagsAndBlockOptions)
{
    const struct {
        const char *name;
        unsigned flags;
        // 1 for an alert, 0 for none, -1 for a failed scan. An alert blocks without any reason
        // fields; a failed scan leaves the verdict empty even with all options on.
        int scan;
        // 0 when only a part of the object was scanned. Archive flags are then ignored, but an
        // alert or a matched extension still blocks.
        int complete;
        unsigned options;
        // The first flag whose option blocks supplies the reason; if none blocks, the last raised
        // flag does. Encrypted plus unsupported with all options on gives kind 4, code 8; with
        // O_UNSUPPORTED alone encryption passes and the result is kind 5, code 7.
        unsigned block, kind, message, code;
        const char *reason;
        // Set only for suspicious archives with a known cause. Of several causes the first in this
        // order wins: size, ratio, recursion, damaged OLE, malformed header, timeout. Size with
        // ratio thus gives code 5, not 2.
        const char *detail;
    } cases[] = {
        {"clean", 0, 0, 1, O_DEFAULTS, 0, 0, 0, 0, nullptr, nullptr},
        {"alert", 0, 1, 1, O_DEFAULTS, 1, 0, 0, 0, nullptr, nullptr},
        {"alert in a partial scan", 0, 1, 0, O_DEFAULTS, 1, 0, 0, 0, nullptr, nullptr},
        {"alert and encrypted", F_ENCRYPTED, 1, 1, O_ALL, 1, 0, 0, 0, nullptr, nullptr},
        {"blacklisted extension", F_MATCHED, 0, 1, 0, 1, 6, 10011, 1,
         "blacklisted file extension", nullptr},
        {"blacklisted extension, partial", F_MATCHED, 0, 0, 0, 1, 6, 10011, 1,
         "blacklisted file extension", nullptr},
        {"encrypted, not blocked", F_ENCRYPTED, 0, 1, O_DEFAULTS, 0, 4, 10667, 8,
         "encrypted archive", nullptr},
        {"encrypted, blocked", F_ENCRYPTED, 0, 1, O_ALL, 1, 4, 10667, 8, "encrypted archive",
         nullptr},
        {"encrypted passes, unsupported blocks", F_ENCRYPTED | F_UNSUPPORTED, 0, 1,
         O_UNSUPPORTED, 1, 5, 10115, 7, "unsupported archive", nullptr},
        {"encrypted blocks before unsupported", F_ENCRYPTED | F_UNSUPPORTED, 0, 1, O_ALL, 1, 4,
         10667, 8, "encrypted archive", nullptr},
        {"multi volume, not blocked", F_PARTIAL, 0, 1, O_DEFAULTS, 0, 8, 10293, 4,
         "multi volume archive", nullptr},
        {"multi volume, blocked", F_PARTIAL, 0, 1, O_PARTIAL, 1, 8, 10293, 4,
         "multi volume archive", nullptr},
        {"unsupported, default", F_UNSUPPORTED, 0, 1, O_DEFAULTS, 1, 5, 10115, 7,
         "unsupported archive", nullptr},
        {"unsupported, allowed", F_UNSUPPORTED, 0, 1, 0, 0, 5, 10115, 7, "unsupported archive",
         nullptr},
        {"processing error, blocked", F_PROC_ERROR, 0, 1, O_ERROR, 1, 3, 10203, 6,
         "error processing archive", nullptr},
        {"processing error, allowed", F_PROC_ERROR, 0, 1, 0, 0, 3, 10203, 6,
         "error processing archive", nullptr},
        {"archive bomb, blocked", F_BOMB, 0, 1, O_BOMB, 1, 7, 10982, 9,
         "potential archive bomb", nullptr},
        {"archive bomb, allowed", F_BOMB, 0, 1, 0, 0, 7, 10982, 9, "potential archive bomb",
         nullptr},
        {"none blocks: the last flag describes", F_ENCRYPTED | F_PARTIAL | F_BOMB, 0, 1, 0, 0, 7,
         10982, 9, "potential archive bomb", nullptr},
        {"suspicious alone", F_SUSPICIOUS, 0, 1, O_DEFAULTS, 1, 2, 10638, 0,
         "suspicious archive", nullptr},
        {"maximum size", F_MAX_SIZE | F_INCOMPLETE, 0, 1, O_DEFAULTS, 1, 1, 10638, 5,
         "suspicious archive", "reached archive maximum size"},
        {"size before ratio", F_MAX_RATIO | F_MAX_SIZE | F_OLE, 0, 1, O_DEFAULTS, 1, 1, 10638,
         5, "suspicious archive", "reached archive maximum size"},
        {"ratio before recursion", F_MAX_RATIO | F_MAX_REC, 0, 1, O_DEFAULTS, 1, 1, 10638, 2,
         "suspicious archive", "reached archive maximum ratio"},
        {"recursion before damaged OLE", F_MAX_REC | F_OLE, 0, 1, O_DEFAULTS, 1, 1, 10638, 3,
         "suspicious archive", "reached archive recursion limit"},
        {"damaged OLE before the rest", F_OLE | F_HEADER | F_TIMEOUT, 0, 1, O_DEFAULTS, 1, 2,
         10638, 10, "suspicious archive", "OLE document damaged"},
        {"malformed header before timeout", F_HEADER | F_TIMEOUT, 0, 1, O_DEFAULTS, 1, 2, 10638,
         11, "suspicious archive", "malformed header"},
        {"recursion", F_MAX_REC, 0, 1, O_DEFAULTS, 1, 1, 10638, 3, "suspicious archive",
         "reached archive recursion limit"},
        {"damaged OLE", F_OLE | F_SUSPICIOUS, 0, 1, O_DEFAULTS, 1, 2, 10638, 10,
         "suspicious archive", "OLE document damaged"},
        {"malformed header", F_HEADER, 0, 1, O_DEFAULTS, 1, 2, 10638, 11, "suspicious archive",
         "malformed header"},
        {"timeout beats incomplete", F_TIMEOUT | F_INCOMPLETE, 0, 1, O_DEFAULTS, 1, 2, 10638, 12,
         "suspicious archive", "scan timed out"},
        {"suspicious allowed, passes", F_MAX_SIZE, 0, 1, O_ALL & ~O_SUSPICIOUS, 0, 1, 10638, 5,
         "suspicious archive", "reached archive maximum size"},
        {"suspicious allowed, encrypted blocks", F_MAX_SIZE | F_ENCRYPTED, 0, 1, O_ENCRYPTED, 1,
         4, 10667, 8, "encrypted archive", nullptr},
        {"suspicious blocks first", F_MAX_SIZE | F_ENCRYPTED, 0, 1, O_ALL, 1, 1, 10638, 5,
         "suspicious archive", "reached archive maximum size"},
        {"incomplete", F_INCOMPLETE, 0, 1, O_DEFAULTS, 1, 2, 10351, 13,
         "incomplete archive file", nullptr},
        {"incomplete, allowed", F_INCOMPLETE, 0, 1, 0, 0, 2, 10351, 13,
         "incomplete archive file", nullptr},
        {"partial scan never blocks for archives", F_ENCRYPTED | F_BOMB | F_SUSPICIOUS, 0, 0,
         O_ALL, 0, 0, 0, 0, nullptr, nullptr},
        {"count limit alone is no reason", F_MAX_COUNT, 0, 1, O_ALL, 0, 0, 0, 0, nullptr,
         nullptr},
        {"failed scan", 0, -1, 1, O_ALL, 0, 0, 0, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the verdict is made, since the options of the previous row would
        // otherwise still decide.
        load(option_lines(c.options));
        Result r;
        set_flags(r.r, c.flags);
        // Zeroed, because rows without a reason expect zeros and null texts to remain.
        ScanVerdict v = {};
        verdict_from_scan_flags(r.r, &v, c.complete, c.scan);
        EXPECT_EQ(v.block, c.block);
        // The helper has to agree with the field, as callers may ask either.
        EXPECT_EQ(verdict_is_blocked(&v), (int)c.block);
        EXPECT_EQ(v.reason_kind, c.kind);
        EXPECT_EQ(v.message_id, c.message);
        EXPECT_EQ(v.reason_code, c.code);
        EXPECT_EQ(v.complete, (unsigned)c.complete);
        EXPECT_EQ(text_or_null(v.reason_text), text_or_null(c.reason));
        EXPECT_EQ(text_or_null(v.detail_text), text_or_null(c.detail));
    }
}

TEST_F(VerdictTest, LogsTheScanOutcomeAndTheVerdict)
{
    const struct {
        const char *name;
        int scan;
        int complete;
        const char *url;
        // The whole log line with its level. A known URL follows the message after a colon;
        // without one the failure text stands alone.
        std::string line;
    } outcomes[] = {
        {"alert", 1, 1, "http://h/x", "INFO source of blocked response: http://h/src"},
        {"clean", 0, 1, "http://h/x", "DEBUG source of scanned response: http://h/src"},
        {"clean part", 0, 0, nullptr, "DEBUG source of (partly) scanned response: http://h/src"},
        {"failed", -1, 1, "http://h/x", "ERROR failed to scan response: http://h/x"},
        {"failed part", -1, 0, "http://h/x", "ERROR failed to scan part of response: http://h/x"},
        {"failed, no URL", -1, 1, nullptr, "ERROR failed to scan response"},
        {"failed part, no URL", -1, 0, nullptr, "ERROR failed to scan part of \"response\""},
    };
    // Reading the log also empties it, so this discards lines written before the first row.
    logged();
    for (const auto &o : outcomes) {
        SCOPED_TRACE(o.name);
        verdict_log_scan_result(o.scan, o.complete, "response", "http://h/src", o.url);
        // Comparing the full list proves that exactly one line was written.
        EXPECT_EQ(logged(), std::vector<std::string>{o.line});
    }

    // Only the message id is set and the reason text stays null, so the words "encrypted archive"
    // in the line must come from the id.
    ScanVerdict v = {};
    v.message_id = VERDICT_MSG_ENCRYPTED;
    verdict_log(&v, "request", "10.0.0.9");
    EXPECT_EQ(logged(),
              std::vector<std::string>{"DEBUG source of encrypted archive (request): 10.0.0.9"});
    // A verdict with message id 0 has no reason to report and must log nothing.
    ScanVerdict none = {};
    verdict_log(&none, "request", "10.0.0.9");
    EXPECT_TRUE(logged().empty());
}

// Feeds ready-made results through the verdict and the logging step into a capturing sink, so no
// statistics database or trap receiver takes part.
TEST_F(VerdictTest, RecordsAndTrapsOfEachOutcome)
{
    const std::string url = "http://user@h/x.zip";
    // The last five fields of a record in the order of capture_record: client, categories, engine,
    // signatures, policy. Engine and signatures are not passed in by the test; the code under test
    // supplies them.
    const std::string tail = "|10.0.0.1|cat1,cat2|8.3.64.2|8.19.3.114|default";
    Result alerts;
    // The form is "file <<< name ; type ; description". The record takes "virus" as type and joins
    // file and description as detail, leaving the name out.
    ksutil_strlist_append(&alerts.r->alerts,
                          "/var/tmp/kspl_ab.zip <<< Eicar-Test-Signature ; virus ; Eicar test file");
    // An alert without separators: its type falls back to "alert" and its detail is empty, not
    // null.
    ksutil_strlist_append(&alerts.r->alerts, "Other-Thing");
    // One address for two alerts: the first record shows it, the second must show null rather than
    // repeat it.
    ksutil_strlist_append(&alerts.r->list_430, "http://info.test/eicar");
    Result encrypted;
    encrypted.r->encrypted = 1;
    Result clean;
    Result big;
    big.r->hit_max_size = 1;

    const struct {
        const char *name;
        ScanResult *result;
        int scan;
        int complete;
        int blocked; /* the context's flag, as the caller stored it */
        // Decides the action word together with blocked: a blocked object with a file name is
        // "quarantined", one without is "deleted", and an object let through is "allowed".
        const char *quarantine;
        const char *more_options;
        std::vector<std::string> events;
    } cases[] = {
        {"alerts, quarantined", alerts.r, 1, 1, 1, "kspl_qf_abc", "",
         {"record|0|" + url + "|http://info.test/eicar|virus|/var/tmp/kspl_ab.zip ; Eicar test "
          "file|quarantined" + tail,
          "malware|/var/tmp/kspl_ab.zip <<< Eicar-Test-Signature ; virus ; Eicar test file|" + url,
          "record|0|" + url + "|<null>|alert||quarantined" + tail,
          "malware|Other-Thing|" + url}},
        {"blocked without alerts, deleted", encrypted.r, 0, 1, 1, nullptr,
         "BlockEncryptedArchive yes\n",
         {"record|4|" + url + "|<null>|encrypted archive|<null>|deleted" + tail,
          "allowed|8|" + url}},
        {"reason let through", encrypted.r, 0, 1, 0, nullptr, "",
         {"record|4|" + url + "|<null>|encrypted archive|<null>|allowed" + tail,
          "allowed|8|" + url}},
        {"suspicious detail let through", big.r, 0, 1, 0, nullptr, "BlockSuspiciousFile no\n",
         {"record|1|" + url + "|<null>|suspicious archive|reached archive maximum size|allowed" +
              tail,
          "allowed|5|" + url}},
        {"partial object let through", encrypted.r, 0, 0, 0, nullptr, "", {}},
        {"clean, not recorded", clean.r, 0, 1, 0, nullptr, "", {}},
        {"clean, recorded", clean.r, 0, 1, 0, nullptr, "DBLogCleanRequests yes\n",
         {"record|13|" + url + "|<null>|<null>|<null>|allowed" + tail}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.more_options);
        ScanVerdict v = {};
        verdict_from_scan_flags(c.result, &v, c.complete, c.scan);
        ScanContext ctx = {};
        ctx.result = c.result;
        // Taken from the row and not from v.block, as the logging step reads the caller's stored
        // flag.
        ctx.blocked = c.blocked;
        // The cast only fits the field's type. The text is a literal, so nothing may write to it
        // or free it.
        ctx.quarantine_file = const_cast<char *>(c.quarantine);
        Captured got;
        // Filled by position: the three callbacks, then the argument they get back as arg.
        VerdictSink sink = {capture_record, capture_malware, capture_allowed, &got};
        verdict_log_action_to(&sink, &ctx, "10.0.0.1", url.c_str(), "cat1,cat2", "default", &v);
        EXPECT_EQ(got.events, c.events);
    }
}

TEST_F(VerdictTest, HeldLinesAreWrittenOnlyForADelivery)
{
    /* A report is kept, possibly handed on, then released delivered or not; a second
     * release writes nothing. */
    const struct {
        const char *name;
        bool begin_again; /* a new object's scan starts before the release */
        bool move;        /* the report goes along with its object first */
        int delivered;
        std::vector<std::string> lines;
    } cases[] = {
        {"delivered", false, false, 1,
         {"INFO request from a ; response from b", "ALERT request from a ; scan : x ; blocked"}},
        {"handed on, delivered", false, true, 1,
         {"INFO request from a ; response from b", "ALERT request from a ; scan : x ; blocked"}},
        {"not delivered", false, false, 0, {}},
        {"dropped by the next object's scan", true, false, 1, {}},
    };
    logged();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VerdictHeld held = {};
        verdict_held_begin(&held);
        // Null texts are skipped and the others joined with " ; ", which makes "request from a ;
        // response from b".
        EXPECT_EQ(verdict_held_line(&held, "request from a", "response from b", nullptr,
                                    nullptr, 3, KSLOG_INFO),
                  0);
        EXPECT_EQ(verdict_held_line(&held, "request from a", "scan : x", "blocked", nullptr, 2,
                                    KSLOG_ALERT),
                  0);
        // Nothing may reach the log while the outcome of the delivery is open.
        EXPECT_TRUE(logged().empty());
        if (c.begin_again)
            verdict_held_begin(&held);
        VerdictHeld other = {};
        VerdictHeld *release = &held;
        if (c.move) {
            // The lines change owner: the source is left with none, so only the new holder may
            // write them.
            verdict_held_move(&other, &held);
            EXPECT_EQ(held.lines, nullptr);
            release = &other;
        }
        verdict_held_release(release, c.delivered);
        EXPECT_EQ(logged(), c.lines);
        EXPECT_EQ(release->hold, 0);
        // Asks for a delivery even in the undelivered rows, so any line left behind would show up
        // here.
        verdict_held_release(release, 1);
        EXPECT_TRUE(logged().empty());
    }
}

/* A record held per object replaces the one before: its texts read as given, however
 * long the ones before were and whichever were missing, also after a move to another
 * holder, and nothing stays once it is released. */
TEST_F(VerdictTest, HeldRecordShowsOnlyItsOwnTexts)
{
    // 9 + 2000 = 2009 characters, followed by a short row that would reveal remains of the longer
    // text. The table keeps pointers into this string, so it must outlive the loop.
    const std::string long_url = "http://h/" + std::string(2000, 'u');
    const struct {
        const char *name;
        const char *client, *url, *categories, *policy;
        bool move;
    } records[] = {
        {"short", "10.0.0.1", "http://h/a", nullptr, "default", false},
        {"long URL", "10.0.0.22", long_url.c_str(), "cat1,cat2", "strict", false},
        {"short again", "10.0.0.3", "http://h/b", nullptr, nullptr, false},
        {"moved", "192.168.100.200", "http://host.example/some/path", "c", "p", true},
        {"long URL moved", "10.0.0.5", long_url.c_str(), nullptr, "q", true},
        {"none", nullptr, nullptr, nullptr, nullptr, false},
    };
    ScanVerdict verdict = {};
    // Declared outside the loop on purpose: the same holder takes one record after another, which
    // is what the test is about.
    VerdictHeld held = {};
    for (const auto &r : records) {
        SCOPED_TRACE(r.name);
        verdict_held_begin(&held);
        ASSERT_EQ(verdict_held_record(&held, &verdict, r.client, r.url, r.categories, r.policy),
                  0);
        VerdictHeld other = {};
        VerdictHeld *shown = &held;
        if (r.move) {
            verdict_held_move(&other, &held);
            EXPECT_EQ(held.held, 0);
            EXPECT_EQ(held.url, nullptr);
            shown = &other;
        }
        // The flag, not the texts, tells that a record is held: it is 1 even in the last row,
        // where all four texts are null.
        EXPECT_EQ(shown->held, 1);
        EXPECT_EQ(text_or_null(shown->client), text_or_null(r.client));
        EXPECT_EQ(text_or_null(shown->url), text_or_null(r.url));
        EXPECT_EQ(text_or_null(shown->categories), text_or_null(r.categories));
        EXPECT_EQ(text_or_null(shown->policy), text_or_null(r.policy));
        if (r.move) {
            /* The holder moved from takes the next record; the moved one stays intact. */
            ASSERT_EQ(verdict_held_record(&held, &verdict, "x", "y", "z", "w"), 0);
            EXPECT_EQ(text_or_null(other.url), text_or_null(r.url));
            EXPECT_EQ(text_or_null(other.client), text_or_null(r.client));
            // The moved record belongs to other, so it needs its own release; releasing held does
            // not cover it.
            verdict_held_release(&other, 0);
        }
    }
    verdict_held_release(&held, 0);
    EXPECT_EQ(held.held, 0);
    EXPECT_EQ(held.client, nullptr);
    EXPECT_EQ(held.url, nullptr);
}

} // namespace
