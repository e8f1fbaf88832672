// Tests of the C interface to the grammar, default sets and parsed configurations,
// driven through pm.h the way the daemon's option layer uses it: declare options with
// defaults, parse a real file, read every kind of value, reload, dump, apply
// command-line changes and free everything again.
#include "config/library/pm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

/* The last status the callback received, as the daemon keeps it. */
int last_status()
{
    // The scan runs from newest to oldest, so a later status hides an earlier one: with "status 0"
    // and then "status 45" recorded, the result is 45. The number starts at index 7, right after
    // the prefix that was matched.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->compare(0, 7, "status ") == 0)
            return std::stoi(it->substr(7));
    // This sentinel stands for "no status recorded"; none of the tests expects it, so a silent
    // callback shows up as a mismatch instead of passing for status 0.
    return -1000;
}

// Only the start of an event has to match, so a test can pin the severity, the message number and
// the first arguments and leave the rest open. "msg 1 100011" matches whatever text follows the
// number.
bool reported(const std::string &prefix)
{
    for (const std::string &e : events)
        if (e.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

void write_file(const std::string &path, const std::string &content)
{
    // Binary mode keeps the "\r\n" in kGoodFile exactly as written, and truncation lets one name
    // be reused for case after case without leftovers from a longer earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file, so callers
    // compare against content they know to be non-empty.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* The options the tests declare, as the daemon's catalogue lists them. */
struct OptionSpec {
    const char *name;
    const char *type;
    const char *defaultText;  /* null: no default */
    // Goes into the descriptor as ByteStatus. With 1 the deprecation check answers 53 and the
    // option still parses; with 8 the obsolete check answers 55 and a file using the option is
    // refused; with 0 neither check objects.
    int byteStatus;
    bool ranged;
    // Read only when ranged is set; the zeros in the other rows are fillers and not limits.
    int min, max;
};

// The row order is not the order the tests see: the default set and the option map are indexed by
// name, so AdminMail comes first and UseCache last. A new row changes those expectations as well
// as the full text compared in the dump test.
const OptionSpec kOptions[] = {
    {"ServerName", "String", "proxy.local", 0, false, 0, 0},
    {"MaxChildren", "Integer", "10", 0, true, 1, 100},
    {"ScanTimeout", "TimeSpan", "5m", 0, false, 0, 0},
    {"MaxFileSize", "Size", "10M", 0, false, 0, 0},
    {"AdminMail", "EmailAddress", nullptr, 0, false, 0, 0},
    {"HTTPPort", "HostPort", "8080", 0, false, 0, 0},
    {"UseCache", "Bool", "yes", 0, false, 0, 0},
    {"OldSwitch", "Bool", "no", 1, false, 0, 0},    /* deprecated */
    {"Retired", "String", nullptr, 8, false, 0, 0},  /* obsolete */
};
// Taken from the table so that the count and out-of-range index checks follow it when rows are
// added; it is 9 now.
const int kOptionCount = sizeof(kOptions) / sizeof(kOptions[0]);

// The content mixes the forms the parser must accept: both comment styles, leading blanks, a tab
// as separator, a CR LF line end and a name in lower case. It leaves out OldSwitch and Retired on
// purpose, because either would add a report and the tests expect a lone "status 0".
const char kGoodFile[] =
    "# Gateway configuration\n"
    "   // commented out: MaxChildren 99\n"
    "ServerName gw.example.com\n"
    "maxchildren\t25\r\n"
    "ScanTimeout 2h\n"
    "MaxFileSize 1G\n"
    "AdminMail admin@example.com\n"
    "HTTPPort 10.0.0.1:3128\n"
    "UseCache no\n";

// Fixture that gives each test its own directory, grammar and default set, with log events
// recorded. A test opens conf itself; TearDown frees conf, while further handles a test creates
// must be freed by that test before the defaults go away.
class PmConfigTest : public cfgtest::lines::Recording<pm_set_log_callbacks> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/pm_config_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Recording::SetUp();
        ASSERT_EQ(declare(), 0);
        // Drops whatever the declarations reported, so a test that compares the whole event list
        // without clearing it first sees only its own calls.
        events.clear();
    }

    void TearDown() override
    {
        // The handle goes first because it hands out values that belong to the default set, which
        // release frees next. A test that never opened a handle passes a null conf here, which is
        // accepted.
        pm_conf_free(&conf);
        release();
        Recording::TearDown();
        // With an error_code, remove_all reports a failed removal through ec and does not throw
        // out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /* Grammar and defaults, built in the daemon's order. */
    int declare()
    {
        // If only one of the two is created, the other stays null and release, called from
        // TearDown, frees the one that exists.
        defaults = pm_defaults_create();
        grammar = pm_grammar_create();
        if (!defaults || !grammar)
            return -1;
        pm_grammar_set_version(grammar, 1004);
        for (const OptionSpec &o : kOptions) {
            char descriptor[256];
            // n is the length written so far and becomes the offset where the range is appended.
            // For MaxChildren the first part is Type=Integer;CPList="";ByteStatus=0, which is 35
            // characters, and ;MinRange=1;MaxRange=100 is written over its terminating zero.
            int n = snprintf(descriptor, sizeof descriptor, "Type=%s;CPList=\"%s\";ByteStatus=%d",
                             o.type, "", o.byteStatus);
            if (o.ranged)
                snprintf(descriptor + n, sizeof descriptor - static_cast<size_t>(n),
                         ";MinRange=%d;MaxRange=%d", o.min, o.max);
            // The option has to be in the grammar before its default is converted, since the
            // conversion below looks the type up by option name. Success is 0 here, while the
            // conversion answers 22.
            int rc = pm_grammar_add_option(grammar, o.name, descriptor);
            if (rc != 0)
                return rc;
            // Reset for every option, so one without default text is added with a null value. Such
            // an option reads as null and is dumped as having no default.
            void *value = nullptr;
            if (o.defaultText) {
                pm_type *type = pm_type_create(o.type);
                if (!type)
                    return -1;
                // Turns the default text into the type's own representation; "5m" for ScanTimeout,
                // for example, becomes a 64-bit count of 300 seconds. Any code but 22 ends the
                // setup as a failure.
                rc = pm_grammar_convert_value(grammar, o.name, o.defaultText, &value);
                pm_type_free(type);
                if (rc != 22)
                    return -1;
            }
            // The converted value is later reached again through the set and freed in release, so
            // nothing else in the fixture may free it.
            if (pm_defaults_add(defaults, o.name, value) != 0)
                return -1;
        }
        return 0;
    }

    /* Frees the default values through their types, then the set and the grammar. */
    void release()
    {
        // The null checks and the resets below make a second call harmless and let the function
        // clean up after a declare that stopped halfway.
        if (defaults) {
            for (int i = 0; i < pm_defaults_count(defaults); ++i) {
                pm_option *option = pm_defaults_get(defaults, i);
                void *value = pm_option_get_value(option);
                // The value's type is found through the grammar entry of the same name, where
                // descriptor 0 holds it. That is why the grammar must outlive this loop and is
                // freed last.
                pm_grammarinfo *info = pm_grammar_get_info(grammar, pm_option_get_name(option));
                pm_type *type = static_cast<pm_type *>(
                    pm_descriptors_get(pm_grammarinfo_get_descriptors(info), 0));
                // Options declared without default text, AdminMail and Retired, have no value to
                // free.
                if (value)
                    pm_type_free_value(type, value);
            }
            pm_defaults_free(defaults);
            defaults = nullptr;
        }
        if (grammar) {
            pm_grammar_free(grammar);
            grammar = nullptr;
        }
    }

    std::string file(const std::string &name, const std::string &content)
    {
        // A name used before is overwritten, which is how the reload cases change the file under
        // one path.
        std::string path = dir + "/" + name;
        write_file(path, content);
        return path;
    }

    /* Creates the handle for content the way the daemon does, clearing the events
     * first. */
    pm_conf *open(const std::string &content, bool withDefaults = true)
    {
        // The path is kept in the fixture because tests read the file back after rewrites, look
        // for it in messages and open or reload it again.
        path = file("palisar.conf", content);
        events.clear();
        // The handle is returned and not stored. Callers assign it to conf so that TearDown frees
        // it, and must free an earlier handle before they overwrite conf.
        return pm_conf_create(path.c_str(), grammar, withDefaults ? defaults : nullptr);
    }

    int32_t integer(const char *name)
    {
        // The cast holds for Integer options only. The marker -999 lies outside the declared range
        // 1 to 100, so a missing value cannot be mistaken for a real one.
        void *v = pm_conf_get_value(conf, name);
        return v ? *static_cast<int32_t *>(v) : -999;
    }

    std::string text(const char *name)
    {
        // Valid only for options stored as plain character strings, such as String and
        // EmailAddress; the other types need a cast of their own.
        void *v = pm_conf_get_value(conf, name);
        return v ? static_cast<const char *>(v) : "(none)";
    }

    std::string dump()
    {
        std::vector<char> buffer(4096);
        int rc;
        // Only -2, buffer too small, leads to another round with twice the size; success and every
        // other code leave the loop. The result is then checked with EXPECT, because a function
        // that returns a string cannot use the ASSERT macros.
        while ((rc = pm_conf_dump(conf, buffer.data(), buffer.size())) == -2)
            buffer.resize(buffer.size() * 2);
        EXPECT_EQ(rc, 0);
        return rc == 0 ? std::string(buffer.data()) : std::string();
    }

    std::string dir;
    std::string path;
    pm_grammar *grammar = nullptr;
    pm_defaults *defaults = nullptr;
    pm_conf *conf = nullptr;
};

TEST_F(PmConfigTest, ReadsEveryKindFromTheFile)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    // Comparing the whole list shows that the comments, the tab, the CR LF end and the lower-case
    // name caused no warning at all.
    EXPECT_EQ(events, std::vector<std::string>{"status 0"});

    EXPECT_EQ(text("ServerName"), "gw.example.com");
    EXPECT_EQ(integer("MaxChildren"), 25);
    // The file says "maxchildren", the table "MaxChildren" and this read is in capitals: names
    // match without regard to case on every side.
    EXPECT_EQ(integer("MAXCHILDREN"), 25);
    // Time spans are stored in seconds, so 2h is 2 * 3600 = 7200.
    EXPECT_EQ(*static_cast<uint64_t *>(pm_conf_get_value(conf, "ScanTimeout")), 7200u);
    // Sizes are stored in bytes with binary multiples, so 1G is 2 to the 30th, 1073741824. The
    // shift is done on an unsigned 64-bit constant to match the stored type.
    EXPECT_EQ(*static_cast<uint64_t *>(pm_conf_get_value(conf, "MaxFileSize")), 1ull << 30);
    EXPECT_EQ(text("AdminMail"), "admin@example.com");
    // A Bool takes one byte, so reading it through a wider type would pick up neighbouring memory.
    EXPECT_EQ(*static_cast<unsigned char *>(pm_conf_get_value(conf, "UseCache")), 0);

    char *host = nullptr;
    int port = 0;
    // The host comes back as an allocated string that the caller releases with free, while the
    // value itself stays with the handle.
    ASSERT_EQ(pm_hostport_get(pm_conf_get_value(conf, "HTTPPort"), &host, &port), 0);
    EXPECT_STREQ(host, "10.0.0.1");
    EXPECT_EQ(port, 3128);
    free(host);

    /* Each read first resets the status, and a good read reports nothing else. */
    events.clear();
    pm_conf_get_value(conf, "ServerName");
    EXPECT_EQ(events, std::vector<std::string>{"status 0"});
}

TEST_F(PmConfigTest, DefaultsFillWhatTheFileOmits)
{
    conf = open("MaxChildren 30\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(integer("MaxChildren"), 30);
    /* The default's own value, shared with the default set. */
    void *serverName = pm_conf_get_value(conf, "ServerName");
    // Comparing addresses and not texts proves the sharing. It also means the pointer is valid
    // only as long as the default set is.
    EXPECT_EQ(serverName, pm_option_get_value(pm_defaults_find(defaults, "ServerName")));
    EXPECT_EQ(text("ServerName"), "proxy.local");
    // The default text "5m" was converted during setup: 5 * 60 = 300 seconds.
    EXPECT_EQ(*static_cast<uint64_t *>(pm_conf_get_value(conf, "ScanTimeout")), 300u);
    char *host = nullptr;
    int port = 0;
    ASSERT_EQ(pm_hostport_get(pm_conf_get_value(conf, "httpport"), &host, &port), 0);
    // The default "8080" names only a port. The host is then an empty string and not null, and is
    // freed like any other.
    EXPECT_STREQ(host, "");
    EXPECT_EQ(port, 8080);
    free(host);
    EXPECT_EQ(pm_conf_get_value(conf, "AdminMail"), nullptr);   /* no default */
    // An undeclared name reads as null just like a declared option without a value, so the result
    // alone does not tell the two apart.
    EXPECT_EQ(pm_conf_get_value(conf, "NoSuchOption"), nullptr);
}

/* What pm_conf_create answers for each kind of file, and the last status the
 * daemon's callback is left with. */
TEST_F(PmConfigTest, CreateOutcomesAndLastStatus)
{
    // The table below keeps only the c_str() pointer, so this string must live as long as the
    // table. The line is 11 + 10500 = 10511 characters long.
    const std::string tooLong = "ServerName " + std::string(10500, 'x') + "\n";
    // A warning and a refusal differ in the handle: 45 and 53 still produce one with the file's
    // values, while 47 comes with a null handle. A missing file reports 5 and depends on the
    // defaults: with them there is a handle that answers 10 for MaxChildren, without them there is
    // none.
    const struct {
        const char *what;
        const char *content;  /* null: no file */
        bool withDefaults;
        bool handle;
        int status;           /* last status; -1000: none after the reset */
        const char *report;   /* a report that must be among the events */
        int maxChildren;      /* read back when a handle is made */
    } cases[] = {
        {"good", kGoodFile, true, true, 0, nullptr, 25},
        {"repeated last line", "MaxChildren 5\nMaxChildren 6\n", true, true, 45,
         "msg 2 100049 MaxChildren 6", 6},
        {"deprecated", "OldSwitch yes\nMaxChildren 7\n", true, true, 53, "msg 2 100004 OldSwitch",
         7},
        {"comments only", "# nothing\n\n// here\n", true, true, 0, nullptr, 10},
        {"missing with defaults", nullptr, true, true, 5, "msg 1 100011", 10},
        {"missing without defaults", nullptr, false, false, 5, "msg 1 100011", 0},
        {"unknown option", "MaxChildren 5\nNoSuch 1\n", true, false, 47, "msg 1 100048 NoSuch", 0},
        {"out of range", "MaxChildren 500\n", true, false, 47, "msg 1 100003 MaxChildren 500", 0},
        {"obsolete", "Retired x\n", true, false, 47, "msg 1 100069 Retired", 0},
        {"line too long", tooLong.c_str(), true, false, 47, "msg 1 100052 10500", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.content) {
            conf = open(c.content, c.withDefaults);
        } else {
            // Nothing ever creates this file. The events are cleared by hand because this branch
            // does not go through open.
            path = dir + "/missing.conf";
            events.clear();
            conf = pm_conf_create(path.c_str(), grammar, c.withDefaults ? defaults : nullptr);
        }
        // front on an empty vector is undefined, so a silent call has to end the test here.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "status 0");
        EXPECT_EQ(conf != nullptr, c.handle);
        if (c.status != 0) {
            EXPECT_EQ(last_status(), c.status);
        } else {
            // For a clean outcome the whole list is compared, which also rules out a warning
            // followed by a second "status 0".
            EXPECT_EQ(events, std::vector<std::string>{"status 0"});
        }
        if (c.report) {
            EXPECT_TRUE(reported(c.report)) << testing::PrintToString(events);
        }
        if (conf) {
            EXPECT_EQ(integer("MaxChildren"), c.maxChildren);
        }
        // Needed in every round, because the next one overwrites conf; for a refused file conf is
        // already null and the call only sends a status.
        pm_conf_free(&conf);
    }
}

TEST_F(PmConfigTest, ErrorsNameTheLineAndFile)
{
    // The bad value stands on the third line, and the expected 3 shows that the comment line
    // before it is counted too.
    conf = open("ServerName a\n# note\nMaxChildren abc\nUseCache yes\n");
    EXPECT_EQ(conf, nullptr);
    EXPECT_TRUE(reported("msg 1 100002 3 " + path)) << testing::PrintToString(events);
}

TEST_F(PmConfigTest, ReloadReplacesValuesOnlyWhenTheFileIsGood)
{
    conf = open("MaxChildren 25\nServerName first\n");
    ASSERT_NE(conf, nullptr);
    // A pointer straight into the handle's current values, kept across the reloads below to show
    // that a failed one leaves them in place.
    int32_t *held = static_cast<int32_t *>(pm_conf_get_value(conf, "MaxChildren"));
    ASSERT_NE(held, nullptr);

    // The rows run against one handle and build on each other, so their order matters. A refused
    // file answers 50, a missing one 5 and one without any option 51, all keeping the old values.
    // The "repeated last line" file omits ServerName, and the handle falls back to "proxy.local"
    // instead of keeping "second": a reload replaces all file values and does not merge them.
    const struct {
        const char *what;
        const char *content;  /* null: a path that does not exist */
        int rc;
        int32_t maxChildren;
        const char *serverName;
    } cases[] = {
        {"bad value", "MaxChildren abc\n", 50, 25, "first"},
        {"unknown option", "ServerName second\nBogus 1\n", 50, 25, "first"},
        {"missing file", nullptr, 5, 25, "first"},
        {"comments only", "# empty\n", 51, 25, "first"},
        {"good", "MaxChildren 40\nServerName second\n", 0, 40, "second"},
        {"repeated last line", "MaxChildren 41\nMaxChildren 42\n", 0, 42, "proxy.local"},
        {"bad again", "MaxChildren 1000\n", 50, 42, "proxy.local"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = c.content ? file("reload.conf", c.content) : dir + "/absent.conf";
        events.clear();
        int rc = pm_conf_reload(conf, target.c_str());
        EXPECT_EQ(rc, c.rc);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "status 0");
        // After a good reload the old values have been replaced, so held may be read only when the
        // reload failed.
        if (rc != 0) {
            /* The values read before the failed reload stay valid. */
            EXPECT_EQ(*held, c.maxChildren);
        }
        EXPECT_EQ(integer("MaxChildren"), c.maxChildren);
        EXPECT_EQ(text("ServerName"), c.serverName);
        // Fetched again in every round, so that the next failed reload is checked against a
        // pointer to the values now in force.
        held = static_cast<int32_t *>(pm_conf_get_value(conf, "MaxChildren"));
    }
    /* The dump still shows the last good file. */
    EXPECT_NE(dump().find("MaxChildren 42\n"), std::string::npos);
}

TEST_F(PmConfigTest, DumpRendersFileDefaultsAndMissingValues)
{
    conf = open("MaxChildren 25\nServerName \"gw one\"\nOldSwitch yes\n");
    ASSERT_NE(conf, nullptr);
    std::string text = dump();
    // Options the file does not set come first, as comments in name order; the file's own options
    // follow in file order, which is why OldSwitch comes after ServerName. Defaults appear in
    // their short text form, 5m and not 300, and the quotes around "gw one" are kept.
    EXPECT_EQ(text,
              "# AdminMail <no default value available>\n"
              "# HTTPPort 8080\n"
              "# MaxFileSize 10M\n"
              "# Retired <no default value available>\n"
              "# ScanTimeout 5m\n"
              "# UseCache yes\n"
              "MaxChildren 25\n"
              "ServerName \"gw one\"\n"
              "OldSwitch yes\n");

    /* Too small a buffer is left untouched; no buffer or no size is refused. */
    char small[16];
    // The fill makes even a partial write visible. The array has no terminating zero, so the
    // comparison below builds its string with an explicit length.
    memset(small, 'x', sizeof small);
    events.clear();
    EXPECT_EQ(pm_conf_dump(conf, small, sizeof small), -2);
    EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, 'x'));
    EXPECT_EQ(events.front(), "status 0");
    EXPECT_EQ(last_status(), -2);
    EXPECT_EQ(pm_conf_dump(conf, nullptr, 100), -1);
    EXPECT_EQ(pm_conf_dump(conf, small, 0), -1);
    /* Exactly the text and its zero fit. */
    std::vector<char> exact(text.size() + 1);
    EXPECT_EQ(pm_conf_dump(conf, exact.data(), exact.size()), 0);
    EXPECT_EQ(std::string(exact.data()), text);
    // One byte less leaves no room for the terminating zero, so the text alone does not count as
    // fitting.
    EXPECT_EQ(pm_conf_dump(conf, exact.data(), text.size()), -2);
}

/* The daemon's loop: start at 4096 bytes and double while the buffer is too small. */
TEST_F(PmConfigTest, DumpGrowsPastTheFirstBuffer)
{
    // 6000 characters exceed the first 4096 bytes, but the whole dump with its few short default
    // lines stays under 8192, so one doubling is enough.
    std::string longName(6000, 'n');
    conf = open("ServerName " + longName + "\n");
    ASSERT_NE(conf, nullptr);
    std::vector<char> buffer(4096);
    EXPECT_EQ(pm_conf_dump(conf, buffer.data(), buffer.size()), -2);
    buffer.resize(8192);
    ASSERT_EQ(pm_conf_dump(conf, buffer.data(), buffer.size()), 0);
    EXPECT_NE(std::string(buffer.data()).find("ServerName " + longName + "\n"), std::string::npos);
}

TEST_F(PmConfigTest, ApplyArgsRefusesIncompleteArguments)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    // Taken before the cases and compared once after them, which shows that none of the refused
    // calls wrote to the file.
    const std::string before = read_file(path);
    const char *usage =
        "-C configuration_file_path -o option_name=new_value -a action_name=new_value";
    // An option with its argument missing or without "=" answers 43, and the report names the
    // expected form and the missing part. For "-o MaxChildren" that part is "=new_value". One null
    // argument yields the full usage text, while no arguments or an unknown switch answer -6 with
    // no report.
    const struct {
        std::vector<const char *> args;
        int rc;
        std::string report;  /* empty: none */
    } cases[] = {
        {{"-o", "MaxChildren"}, 43, "msg 2 100046 -o option_name=new_value =new_value"},
        {{"-o"}, 43, "msg 2 100046 -o option_name=new_value option_name=new_value"},
        {{"-a"}, 43, "msg 2 100046 -a action_name=new_value action_name=new_value"},
        {{"-a", "deny"}, 43, "msg 2 100046 -a action_name=new_value =new_value"},
        {{"-C"}, 43, "msg 2 100046 -C configuration_file_path configuration file path"},
        {{nullptr}, 43, std::string("msg 2 100046 ") + usage + " "},
        {{}, -6, ""},
        {{"--verbose", "x"}, -6, ""},
    };
    for (const auto &c : cases) {
        // The report text serves as the trace label, so the two rows without a report share an
        // empty one.
        SCOPED_TRACE(c.report);
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        events.clear();
        EXPECT_EQ(pm_conf_apply_args(conf, static_cast<int>(argv.size()), argv.data()), c.rc);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "status 0");
        if (!c.report.empty()) {
            // A refusal gives exactly three events in this order: the reset, the message and the
            // final status.
            EXPECT_EQ(events.size(), 3u);
            EXPECT_EQ(events[1], c.report);
            EXPECT_EQ(events[2], "status 43");
        } else {
            EXPECT_EQ(events.size(), 1u);
        }
    }
    EXPECT_EQ(read_file(path), before);
}

TEST_F(PmConfigTest, ApplyArgsRewritesTheFile)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    char *set[] = {const_cast<char *>("-O"), const_cast<char *>("MaxChildren=50")};
    // The switch is accepted in upper case as well, and 22 is the success code for a rewrite.
    EXPECT_EQ(pm_conf_apply_args(conf, 2, set), 22);
    // The file held "maxchildren", a tab, 25 and CR LF. The expected line has the spelling from
    // the argument, a single space and a plain line feed.
    EXPECT_NE(read_file(path).find("\nMaxChildren 50\n"), std::string::npos) << read_file(path);
    EXPECT_EQ(integer("MaxChildren"), 25);  /* the file changed, not the handle */
    ASSERT_EQ(pm_conf_reload(conf, path.c_str()), 0);
    EXPECT_EQ(integer("MaxChildren"), 50);

    /* A value the grammar refuses is not written. */
    const std::string before = read_file(path);
    char *bad[] = {const_cast<char *>("-o"), const_cast<char *>("MaxChildren=abc")};
    // The exact refusal code is left open; the test only requires that it is neither of the two
    // success codes, 22 and 0, and that the file keeps its content.
    int rc = pm_conf_apply_args(conf, 2, bad);
    EXPECT_NE(rc, 22);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(read_file(path), before);

    /* "-a" writes without validation. */
    char *action[] = {const_cast<char *>("-a"), const_cast<char *>("AdminMail=ops@example.com")};
    EXPECT_EQ(pm_conf_apply_args(conf, 2, action), 22);
    EXPECT_NE(read_file(path).find("AdminMail ops@example.com"), std::string::npos);
}

/* Paths of any length: "-C" with a path far longer than a fixed 255-byte buffer
 * reloads from that file and makes later "-o" rewrite it. */
TEST_F(PmConfigTest, ApplyArgsFollowsLongPaths)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    std::string deep = dir;
    // Each round adds 201 characters, a slash and a 200-character name, which stays below the
    // usual limit of 255 for one name. From the 26 characters of dir, eight rounds give 26 + 1608
    // = 1634. The levels are created one at a time because mkdir does not create parents.
    while (deep.size() < 1500) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string longPath = deep + "/far.conf";
    write_file(longPath, "MaxChildren 60\nServerName far\n");
    const std::string shortBefore = read_file(path);

    // "-C" stands first so that the following "-o" acts on the new file. The vector holds bare
    // pointers into longPath, which must stay unchanged during the call.
    std::vector<char *> argv = {const_cast<char *>("-C"), const_cast<char *>(longPath.c_str()),
                                const_cast<char *>("-o"),
                                const_cast<char *>("ServerName=renamed")};
    EXPECT_EQ(pm_conf_apply_args(conf, 4, argv.data()), 22);
    EXPECT_EQ(integer("MaxChildren"), 60);
    // The handle was loaded by "-C", and the "-o" after it changed only the file, so the old name
    // is still in force until the reload at the end.
    EXPECT_EQ(text("ServerName"), "far");
    EXPECT_NE(read_file(longPath).find("ServerName renamed"), std::string::npos);
    EXPECT_EQ(read_file(path), shortBefore);

    /* A handle opens such paths directly too; freeing it leaves the first one intact. */
    pm_conf *direct = pm_conf_create(longPath.c_str(), grammar, defaults);
    ASSERT_NE(direct, nullptr);
    // The new handle parses the rewritten file, so it answers "renamed" while conf still answers
    // "far" for the same path: each keeps the values of its own parse.
    EXPECT_STREQ(static_cast<char *>(pm_conf_get_value(direct, "ServerName")), "renamed");
    pm_conf_free(&direct);
    EXPECT_EQ(text("ServerName"), "far");
    ASSERT_EQ(pm_conf_reload(conf, longPath.c_str()), 0);
    EXPECT_EQ(text("ServerName"), "renamed");
}

TEST_F(PmConfigTest, EffectiveOptionsMapFileOverDefaults)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    pm_optionmap *map = pm_conf_get_options(conf);
    ASSERT_NE(map, nullptr);
    // One entry per declared option: a file value takes the place of the default and does not add
    // a second entry.
    ASSERT_EQ(pm_optionmap_count(map), kOptionCount);
    EXPECT_STREQ(pm_option_get_name(pm_optionmap_get(map, 0)), "AdminMail");
    EXPECT_STREQ(pm_option_get_name(pm_optionmap_get(map, kOptionCount - 1)), "UseCache");
    EXPECT_EQ(pm_optionmap_get(map, kOptionCount), nullptr);
    EXPECT_EQ(pm_optionmap_get(map, -1), nullptr);
    pm_option *max = pm_optionmap_find(map, "MAXCHILDREN");
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(*static_cast<int32_t *>(pm_option_get_value(max)), 25);
    pm_option *cache = pm_optionmap_find(map, "OldSwitch");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(*static_cast<unsigned char *>(pm_option_get_value(cache)), 0);  /* default "no" */
    events.clear();
    // A miss in the map is silent, unlike pm_defaults_find, which reports message 100312.
    EXPECT_EQ(pm_optionmap_find(map, "Nothing"), nullptr);
    EXPECT_TRUE(events.empty());
}

TEST_F(PmConfigTest, SetValueReplacesThePointerOnly)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    // A local variable is enough here because the unknown name is refused and the pointer is never
    // stored.
    int32_t other = 5;
    EXPECT_EQ(pm_conf_set_value(conf, "NoSuchOption", &other), -1);

    /* An option from the file: the tree takes the new value, the old one is ours. */
    void *old = pm_conf_get_value(conf, "MaxChildren");
    void *fresh = nullptr;
    // The new value is made by the grammar's own conversion because the tree takes it over, so the
    // test must not free it.
    ASSERT_EQ(pm_grammar_convert_value(grammar, "MaxChildren", "77", &fresh), 22);
    EXPECT_EQ(pm_conf_set_value(conf, "maxchildren", fresh), 0);
    EXPECT_EQ(integer("MaxChildren"), 77);
    pm_type *type = static_cast<pm_type *>(pm_descriptors_get(
        pm_grammarinfo_get_descriptors(pm_grammar_get_info(grammar, "MaxChildren")), 0));
    pm_type_free_value(type, old);

    /* A default: the value stays the caller's; put the original back before freeing. */
    void *original = pm_conf_get_value(conf, "ScanTimeout");
    // This variable lives on the stack, so the handle must not still point to it when the test
    // returns and TearDown runs.
    uint64_t seconds = 42;
    EXPECT_EQ(pm_conf_set_value(conf, "ScanTimeout", &seconds), 0);
    EXPECT_EQ(pm_conf_get_value(conf, "ScanTimeout"), &seconds);
    EXPECT_EQ(pm_conf_set_value(conf, "ScanTimeout", original), 0);
}

TEST_F(PmConfigTest, GrammarDeclarationsAndChecks)
{
    /* A second entry of one name is refused and the first stays. */
    EXPECT_EQ(pm_grammar_add_option(grammar, "maxCHILDREN", "Type=String"), 11);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100314 String", "status 11"}));
    // Shows that the first declaration is still in force: "abc" fails as an Integer, though it
    // would be an acceptable String.
    EXPECT_EQ(pm_grammar_validate_value(grammar, "MaxChildren", "abc"), 23);

    events.clear();
    EXPECT_EQ(pm_grammar_get_info(grammar, "Nothing"), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100316 Nothing", "status 12"}));
    void *value = nullptr;
    // For an unknown option 0 is not success, which is 22 for a conversion; the output pointer is
    // left as it was.
    EXPECT_EQ(pm_grammar_convert_value(grammar, "Nothing", "1", &value), 0);
    EXPECT_EQ(value, nullptr);

    /* SET aliases resolve before the type converts. */
    ASSERT_EQ(pm_grammar_add_option(grammar, "Mode", "Type=String;SETList=fast=1, safe=2"), 0);
    // The alias matches without regard to case and is replaced by its right-hand side, so "FAST"
    // is converted as the text "1".
    ASSERT_EQ(pm_grammar_convert_value(grammar, "Mode", "FAST", &value), 22);
    EXPECT_STREQ(static_cast<char *>(value), "1");
    pm_grammarinfo *mode = pm_grammar_get_info(grammar, "Mode");
    pm_type *type = static_cast<pm_type *>(
        pm_descriptors_get(pm_grammarinfo_get_descriptors(mode), 0));
    pm_type_free_value(type, value);
    value = nullptr;
    events.clear();
    // Once a list is given, a word outside it is refused with 24 and the message offers the known
    // aliases. The value was reset to null beforehand so that a stray write would show.
    EXPECT_EQ(pm_grammar_convert_value(grammar, "Mode", "other", &value), 24);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 1 100061 fast, safe", "status 24"}));

    // In all three checks 22 means the flag is not set and 12 that the name is unknown; the
    // remaining codes, 53, 55 and 52, each belong to one flag.
    const struct {
        std::function<int(pm_grammar *, const char *)> check;
        const char *name;
        int rc;
    } checks[] = {
        {pm_grammar_check_deprecated, "OldSwitch", 53},
        {pm_grammar_check_deprecated, "ServerName", 22},
        {pm_grammar_check_deprecated, "Nothing", 12},
        {pm_grammar_check_obsolete, "Retired", 55},
        {pm_grammar_check_obsolete, "OldSwitch", 22},
        {pm_grammar_check_flag4, "Mode", 52},  /* no ByteStatus given: bits 4 */
        {pm_grammar_check_flag4, "ServerName", 22},
        {pm_grammar_check_flag4, "Nothing", 12},
    };
    for (const auto &c : checks) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.check(grammar, c.name), c.rc);
    }

    /* Entries keep their kind: 1, 2, 3 as given, anything else 0. */
    ASSERT_EQ(pm_grammar_add_entry(grammar, "user", "Type=String", 2), 0);
    ASSERT_EQ(pm_grammar_add_entry(grammar, "odd", "Type=String", 7), 0);
    EXPECT_EQ(pm_grammarinfo_get_kind(pm_grammar_get_info(grammar, "user")), 2);
    EXPECT_EQ(pm_grammarinfo_get_kind(pm_grammar_get_info(grammar, "odd")), 0);
    // The lookup ignores case, but the entry returns its name as it was declared.
    EXPECT_STREQ(pm_grammarinfo_get_name(pm_grammar_get_info(grammar, "USER")), "user");
}

// Lookup callback for pm_grammar_evaluate. The context pointer is itself the value of "user", so a
// test picks the current user by what it passes as context; other names have no value.
const void *context_value(const char *name, void *context)
{
    return strcmp(name, "user") == 0 ? context : nullptr;
}

TEST_F(PmConfigTest, ContextConditionsCheckAndEvaluate)
{
    ASSERT_EQ(pm_grammar_add_entry(grammar, "user", "Type=String", 2), 0);
    ASSERT_EQ(pm_grammar_add_entry(grammar, "untyped", "ByteStatus=0", 2), 0);
    events.clear();
    // Covers the ways a condition can fail besides the accepted one: an operator that String does
    // not support gives 28, an entry declared without a Type 10 and an undeclared name 12.
    const struct {
        const char *name, *value, *op;
        int rc;
        const char *report;
    } cases[] = {
        {"user", "bob", "==", 22, nullptr},
        {"user", "bob", "~=", 28, "msg 4 100367 user String ~="},
        {"untyped", "bob", "==", 10, "msg 4 100318"},
        {"nobody", "bob", "==", 12, "msg 4 100319"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        EXPECT_EQ(pm_grammar_check_context(grammar, c.name, c.value, c.op), c.rc);
        if (c.report) {
            EXPECT_TRUE(reported(c.report)) << testing::PrintToString(events);
        }
    }

    // Conditions are written in postfix order as name, value and operator, and a null pointer ends
    // the list.
    const char *equal[] = {"user", "bob", "==", nullptr};
    // "||" joins the two results before it: for bob the first comparison is false and the second
    // true, which gives 1.
    const char *either[] = {"user", "alice", "==", "user", "bob", "==", "||", nullptr};
    // Ends before the value and the operator; such a list evaluates to 0, even though "user" has a
    // value.
    const char *cut[] = {"user", nullptr};
    char bob[] = "bob", carol[] = "carol";
    EXPECT_EQ(pm_grammar_evaluate(grammar, equal, context_value, bob), 1);
    EXPECT_EQ(pm_grammar_evaluate(grammar, equal, context_value, carol), 0);
    EXPECT_EQ(pm_grammar_evaluate(grammar, either, context_value, bob), 1);
    EXPECT_EQ(pm_grammar_evaluate(grammar, cut, context_value, bob), 0);
}

TEST_F(PmConfigTest, DefaultSetIndexAndDuplicates)
{
    int32_t value = 3;
    // The refused value is a local variable, and the later pointer comparison confirms that the
    // set did not keep it. Otherwise release would try to free stack memory.
    EXPECT_EQ(pm_defaults_add(defaults, "SERVERNAME", &value), 9);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100311", "status 9"}));
    EXPECT_NE(pm_option_get_value(pm_defaults_find(defaults, "ServerName")), &value);

    ASSERT_EQ(pm_defaults_count(defaults), kOptionCount);
    EXPECT_STREQ(pm_option_get_name(pm_defaults_get(defaults, 0)), "AdminMail");
    EXPECT_STREQ(pm_option_get_name(pm_defaults_get(defaults, 1)), "HTTPPort");
    events.clear();
    // The two ends behave differently: a negative index returns null without a report, an index at
    // or past the count also sends message 100340 and status 8.
    EXPECT_EQ(pm_defaults_get(defaults, -1), nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(pm_defaults_get(defaults, kOptionCount), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100340", "status 8"}));
    events.clear();
    EXPECT_EQ(pm_defaults_find(defaults, "Nothing"), nullptr);
    EXPECT_TRUE(reported("msg 4 100312 Nothing"));
}

TEST_F(PmConfigTest, GrammarEntriesStandAlone)
{
    // This entry belongs to the test and is freed by it, unlike entries obtained from
    // pm_grammar_get_info, which stay with the grammar.
    pm_grammarinfo *info = pm_grammarinfo_create();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(pm_grammarinfo_get_name(info), "");
    pm_grammarinfo_set_name(info, "Port");
    EXPECT_STREQ(pm_grammarinfo_get_name(info), "Port");
    const struct {
        // Only 1, 2 and 3 are stored as given; values on either side of that range become 0.
        int given, stored;
    } kinds[] = {{1, 1}, {2, 2}, {3, 3}, {0, 0}, {4, 0}, {-1, 0}};
    for (const auto &k : kinds) {
        pm_grammarinfo_set_kind(info, k.given);
        EXPECT_EQ(pm_grammarinfo_get_kind(info), k.stored) << k.given;
    }
    // The descriptor set is part of the entry, so the test frees only the entry.
    pm_descriptors *set = pm_grammarinfo_get_descriptors(info);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(pm_descriptors_set(set, "Integer", 0), 22);
    EXPECT_NE(pm_descriptors_get(set, 0), nullptr);
    pm_grammarinfo_free(info);
}

TEST_F(PmConfigTest, FreeClearsTheHandleVariable)
{
    conf = open(kGoodFile);
    ASSERT_NE(conf, nullptr);
    // The function takes the address of the variable so that it can set it to null, which is what
    // makes the repeated call below harmless.
    pm_conf_free(&conf);
    EXPECT_EQ(conf, nullptr);
    events.clear();
    pm_conf_free(&conf);
    pm_conf_free(nullptr);
    // One "status 0" for each of the last two calls: freeing an already cleared variable or
    // passing a null address only resets the status.
    EXPECT_EQ(events, (std::vector<std::string>{"status 0", "status 0"}));
    /* The path is free for a new handle. */
    conf = pm_conf_create(path.c_str(), grammar, defaults);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(integer("MaxChildren"), 25);
}

/* Two handles on one path: a handle whose own parse registered nothing (the file
 * went missing) answers from its defaults, never from the other handle's tree, and
 * outlives that handle safely. */
TEST_F(PmConfigTest, HandlesOnOnePathKeepTheirOwnTrees)
{
    conf = open("MaxChildren 33\n");
    ASSERT_NE(conf, nullptr);
    // The file disappears while the first handle is still open, so the second creation finds
    // nothing to parse on the same path.
    ASSERT_EQ(unlink(path.c_str()), 0);
    pm_conf *second = pm_conf_create(path.c_str(), grammar, defaults);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(last_status(), 5);
    // Freed before the second handle is read: if that handle borrowed the first one's values, the
    // read would touch freed memory or return 33 and not the default 10.
    pm_conf_free(&conf);
    EXPECT_EQ(*static_cast<int32_t *>(pm_conf_get_value(second, "MaxChildren")), 10);
    write_file(path, "MaxChildren 34\n");
    ASSERT_EQ(pm_conf_reload(second, path.c_str()), 0);
    EXPECT_EQ(*static_cast<int32_t *>(pm_conf_get_value(second, "MaxChildren")), 34);
    // TearDown knows only conf, so this handle has to be freed here, before the defaults it reads
    // from are released.
    pm_conf_free(&second);
}

/* Without a grammar a handle parses nothing: every read is empty. */
TEST_F(PmConfigTest, HandleWithoutGrammarParsesNothing)
{
    path = file("palisar.conf", kGoodFile);
    conf = pm_conf_create(path.c_str(), nullptr, defaults);
    ASSERT_NE(conf, nullptr);
    // The default set was passed and holds 10 for this option, but without a grammar not even the
    // defaults are used.
    EXPECT_EQ(pm_conf_get_value(conf, "MaxChildren"), nullptr);
    // A reload of a valid file does not help either; it answers 1.
    EXPECT_EQ(pm_conf_reload(conf, path.c_str()), 1);
}

TEST_F(PmConfigTest, NullHandlesAreReported)
{
    int32_t v = 0;
    char buffer[64];
    char *argv[] = {const_cast<char *>("-o"), const_cast<char *>("a=b")};
    const char *tokens[] = {"a", "1", "==", nullptr};
    // Every call is wrapped to return a long so that one table covers them all: functions without
    // a result return 0, and those returning a pointer compare it with null. The returned code and
    // the reported status are separate columns because they can differ; pm_defaults_count, for
    // instance, returns -4 but reports -5.
    const struct {
        const char *what;
        std::function<long()> call;
        long result;
        const char *label;
        int status;
        bool reset;  /* configuration-handle calls send 0 first */
    } cases[] = {
        {"defaults_free", [] { pm_defaults_free(nullptr); return 0L; }, 0, "DefaultOpt", -5, false},
        {"defaults_add", [&] { return long(pm_defaults_add(nullptr, "a", &v)); }, -5, "DefaultOpt",
         -5, false},
        {"defaults_count", [] { return long(pm_defaults_count(nullptr)); }, -4, "DefaultOpt", -5,
         false},
        {"defaults_get", [] { return long(pm_defaults_get(nullptr, 0) != nullptr); }, 0,
         "DefaultOpt", -5, false},
        {"defaults_find", [] { return long(pm_defaults_find(nullptr, "a") != nullptr); }, 0,
         "DefaultOpt", -5, false},
        {"grammar_free", [] { pm_grammar_free(nullptr); return 0L; }, 0, "Grammar", -4, false},
        {"grammar_set_version", [] { pm_grammar_set_version(nullptr, 1); return 0L; }, 0,
         "Grammar", -4, false},
        {"grammar_add_option",
         [] { return long(pm_grammar_add_option(nullptr, "a", "Type=String")); },
         -4, "Grammar", -4, false},
        {"grammar_add_entry",
         [] { return long(pm_grammar_add_entry(nullptr, "a", "Type=String", 1)); }, -4, "Grammar",
         -4, false},
        {"grammar_get_info", [] { return long(pm_grammar_get_info(nullptr, "a") != nullptr); }, 0,
         "Grammar", -4, false},
        {"grammar_convert_value",
         [] { void *x = nullptr; return long(pm_grammar_convert_value(nullptr, "a", "1", &x)); },
         -4, "Grammar", -4, false},
        {"grammar_convert_value without value pointer",
         [this] { return long(pm_grammar_convert_value(grammar, "MaxChildren", "1", nullptr)); },
         -5, "Value", -5, false},
        {"grammar_validate_value",
         [] { return long(pm_grammar_validate_value(nullptr, "a", "1")); },
         -4, "Grammar", -4, false},
        {"grammar_check_deprecated", [] { return long(pm_grammar_check_deprecated(nullptr, "a")); },
         -4, "Grammar", -4, false},
        {"grammar_check_obsolete", [] { return long(pm_grammar_check_obsolete(nullptr, "a")); }, -4,
         "Grammar", -4, false},
        {"grammar_check_flag4", [] { return long(pm_grammar_check_flag4(nullptr, "a")); }, -4,
         "Grammar", -4, false},
        {"grammar_check_context",
         [] { return long(pm_grammar_check_context(nullptr, "a", "1", "==")); }, -4, "Grammar", -4,
         false},
        {"grammar_evaluate",
         [&] { return long(pm_grammar_evaluate(nullptr, tokens, context_value, nullptr)); }, -4,
         "Grammar", -4, false},
        {"grammarinfo_free", [] { pm_grammarinfo_free(nullptr); return 0L; }, 0, "GrammarInfo", -4,
         false},
        {"grammarinfo_set_name", [] { pm_grammarinfo_set_name(nullptr, "a"); return 0L; }, 0,
         "GrammarInfo", -4, false},
        {"grammarinfo_get_name",
         [] { return long(std::string(pm_grammarinfo_get_name(nullptr)).size()); }, 0,
         "GrammarInfo", -4, false},
        {"grammarinfo_set_kind", [] { pm_grammarinfo_set_kind(nullptr, 1); return 0L; }, 0,
         "GrammarInfo", -4, false},
        {"grammarinfo_get_kind", [] { return long(pm_grammarinfo_get_kind(nullptr)); }, 0,
         "GrammarInfo", -4, false},
        {"grammarinfo_get_descriptors",
         [] { return long(pm_grammarinfo_get_descriptors(nullptr) != nullptr); }, 0, "GrammarInfo",
         -4, false},
        {"conf_get_value", [] { return long(pm_conf_get_value(nullptr, "a") != nullptr); }, 0,
         "Conf Structure", -5, true},
        {"conf_set_value", [&] { return long(pm_conf_set_value(nullptr, "a", &v)); }, -1,
         "Conf Structure", -6, true},
        {"conf_get_options", [] { return long(pm_conf_get_options(nullptr) != nullptr); }, 0,
         "Conf Structure", -5, true},
        {"conf_reload", [] { return long(pm_conf_reload(nullptr, "/nonexistent")); }, -1,
         "Conf Structure", -6, true},
        {"conf_dump", [&] { return long(pm_conf_dump(nullptr, buffer, sizeof buffer)); }, -5,
         "Conf Structure", -6, true},
        {"conf_apply_args", [&] { return long(pm_conf_apply_args(nullptr, 2, argv)); }, -6,
         "Conf Structure", -5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        EXPECT_EQ(c.call(), c.result);
        // The complete sequence is built for each row: an optional reset, then message 100343 with
        // the kind of object, then the status. Comparing entire lists catches extra events and a
        // wrong order as well.
        std::vector<std::string> expected;
        if (c.reset)
            expected.push_back("status 0");
        expected.push_back(std::string("msg 4 100343 ") + c.label);
        expected.push_back("status " + std::to_string(c.status));
        EXPECT_EQ(events, expected);
    }
}

}  // namespace
