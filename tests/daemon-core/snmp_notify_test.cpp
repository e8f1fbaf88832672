/* Tests of the SNMP trap notifications: a real snmptrapd on a loopback port receives every trap kind. */
#include "daemon/core/snmp_notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.h"
#include "config_fixture.h"
#include "daemon/core/config.h"
#include "daemon/core/kssnmp.h"
#include "tests/support/loopback.h"
#include "tests/support/test_files.h"

/* net-snmp loses a block of its MIB tables on every init_snmp and snmp_shutdown
 * round; that is the library's, not ours. */
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer calls this hook by its fixed name and ignores leaks whose allocation stack
    // contains the named function.
    return "leak:netsnmp_init_mib_internals\n";
}

namespace {

namespace fs = std::filesystem;

// Absolute path, because execve does not search PATH.
const char *const k_trapd = "/usr/sbin/snmptrapd";

using test_files::read_file;
using test_files::write_file;

/* Bound on every wait for snmptrapd; never reached when things work. */
const auto k_wait_limit = std::chrono::seconds(60);

/* One variable binding as snmptrapd printed it: octet strings decoded to their bytes,
 * integers as their decimal text. */
struct Binding {
    // Kept without the leading dot, so that it compares directly with the k_..._oid constants
    // below.
    std::string oid;
    // parse_binding also stores "?" for text it cannot classify, which then equals no expected
    // binding.
    std::string type; /* "STRING" or "INTEGER" */
    std::string value;
    bool operator==(const Binding &o) const
    {
        return oid == o.oid && type == o.type && value == o.value;
    }
};

// Lets gtest print a binding as readable text when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Binding &b)
{
    return os << b.oid << " " << b.type << " [" << b.value << "]";
}

// One received SNMPv1 trap, filled by TrapReceiver::parse() from one log record. The agent is the
// address carried inside the trap, not the source of the packet.
struct Trap {
    std::string enterprise;
    int generic = -1;
    int specific = -1;
    std::string agent;
    std::string community;
    std::vector<Binding> bindings;
};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    // For an empty or all-blank string both searches give npos; testing b first keeps substr from
    // being called with it, which would throw.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string strip_dot(const std::string &s)
{
    // Numeric output starts each OID with a dot, as in ".1.3.6". One dot is removed, and text
    // without it passes unchanged.
    return !s.empty() && s[0] == '.' ? s.substr(1) : s;
}

/* Decodes "68 74 74 70 ..." (blanks and line breaks anywhere). */
std::string decode_hex(const std::string &text)
{
    // Digits are gathered before pairing, so a line break between or inside pairs does no harm:
    // "68 74" becomes "6874" and then "ht".
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    std::string out;
    // Requiring i + 1 to be in range leaves out an unpaired last digit instead of reading it as a
    // whole byte.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Splits one printed binding at " = " and decodes the value by its type prefix. For example
// ".1.3.6 = Hex-STRING: 68 74" gives oid "1.3.6", type "STRING" and value "ht".
Binding parse_binding(const std::string &text)
{
    Binding b;
    size_t eq = text.find(" = ");
    // Text without the separator is kept whole as the oid, so a failed comparison shows what was
    // received.
    if (eq == std::string::npos)
        return {text, "?", ""};
    b.oid = strip_dot(trim(text.substr(0, eq)));
    std::string rest = text.substr(eq + 3);
    // rfind with position 0 is a prefix test; 12 is the length of "Hex-STRING: ".
    if (rest.rfind("Hex-STRING: ", 0) == 0) {
        b.type = "STRING";
        b.value = decode_hex(rest.substr(12));
    } else if (trim(rest) == "\"\"") {
        // An empty octet string is printed as two quotes with no type prefix, so it needs its own
        // case. The value stays empty.
        b.type = "STRING";
    } else if (rest.rfind("INTEGER: ", 0) == 0) {
        b.type = "INTEGER";
        b.value = trim(rest.substr(9));
    } else {
        // The raw text is kept so that an unexpected type can be read in the failure message.
        b.type = "?";
        b.value = rest;
    }
    return b;
}

/* Runs snmptrapd in the foreground on a free loopback port; every trap it receives is
 * written to its log as one record "TRAP|enterprise|generic|specific|agent|security|
 * bindings|END" with numeric OIDs and octet strings in hex. */
class TrapReceiver {
public:
    // Prepares the files and tries to start the daemon. A failure is not thrown: the owner has to
    // ask running() before using port() or peer().
    explicit TrapReceiver(const std::string &dir) : dir_(dir)
    {
        conf_ = dir_ + "/trapd.conf";
        log_ = dir_ + "/traps.log";
        persist_ = dir_ + "/trapd-state";
        fs::create_directories(persist_);
        // Without the first setting snmptrapd would drop traps whose community has no access rule.
        // The second loads no MIB modules, so the output does not depend on those installed.
        write_file(conf_, "disableAuthorization yes\n[snmp] mibs :\n");
        // Another process can take the port between unused_port() and the daemon's own bind, so
        // each attempt picks a new port. The loop ends as soon as start() has set pid_.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; attempt++)
            start();
    }

    ~TrapReceiver()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Waiting reaps the child and makes sure it has stopped writing into dir_ before the
            // owner removes that directory.
            waitpid(pid_, &status, 0);
        }
    }

    // A copy would signal and reap the same process a second time.
    TrapReceiver(const TrapReceiver &) = delete;
    TrapReceiver &operator=(const TrapReceiver &) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // The address in net-snmp's notation, used both as the SNMPRecipient option and as the peer
    // given to kssnmp_init.
    std::string peer() const { return "udp:127.0.0.1:" + std::to_string(port_); }

    /* Waits until at least n traps have arrived (bounded) and returns all received. */
    std::vector<Trap> wait_for(size_t n)
    {
        // On timeout the shorter list is returned without an error, so callers check its size. The
        // count runs from the start of the receiver, not from the previous call, because parse()
        // reads the whole log again each time.
        auto deadline = std::chrono::steady_clock::now() + k_wait_limit;
        std::vector<Trap> traps = parse();
        while (traps.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            traps = parse();
        }
        return traps;
    }

private:
    // Makes one attempt to run the daemon. pid_ is set only once the daemon is ready; every other
    // way out leaves it at -1, which tells the constructor to try again.
    void start()
    {
        port_ = loopback::unused_port(SOCK_DGRAM);
        if (port_ <= 0)
            return;
        // The log of a failed attempt could already hold the version line and make the next
        // attempt look ready too early.
        unlink(log_.c_str());
        std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
        // The daemon stays in the foreground so that the forked pid remains its own. -C with -c
        // limits it to conf_, -n skips host name lookups, and -Onx prints numeric OIDs and hex
        // strings. Hex also keeps bars and tabs in a request from being mistaken for the
        // separators that parse() looks for.
        std::vector<std::string> args = {k_trapd, "-f", "-Lf", log_, "-C", "-c", conf_, "-n",
                                         "-Onx", "-F",
                                         "TRAP|%N|%w|%q|%a|%P|%v|END\n", listen};
        // argv points into the strings of args, so args must not be changed from here until
        // execve.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets only these two variables and inherits nothing else, so the user's own
        // net-snmp settings cannot affect it. Both strings have to outlive envp.
        std::string env_persist = "SNMP_PERSISTENT_DIR=" + persist_;
        std::string env_conf = "SNMPCONFPATH=" + persist_;
        std::vector<char *> envp = {env_persist.data(), env_conf.data(), nullptr};

        // All strings and arrays are built before the fork; the child then makes only plain system
        // calls and allocates no memory.
        pid_t pid = fork();
        if (pid < 0)
            return;
        if (pid == 0) {
            /* Ends with the test even when the test dies before stopping it. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Keeps the daemon from reading the test's input or mixing its output with the test's.
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, 0);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
            }
            execve(k_trapd, argv.data(), envp.data());
            // Reached only when execve fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, which exit() would run and flush a second time.
            _exit(127);
        }
        /* Ready once it announces its version, which it does after opening the port. */
        auto deadline = std::chrono::steady_clock::now() + k_wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = read_file(log_);
            if (text.find("NET-SNMP version") != std::string::npos) {
                // From here on the destructor is responsible for stopping the process.
                pid_ = pid;
                return;
            }
            int status = 0;
            // WNOHANG gives 0 while the child runs and its pid once it has ended. In that case it
            // is already reaped and needs no signal.
            if (waitpid(pid, &status, WNOHANG) == pid)
                return; /* port taken meanwhile, or it could not start: try again */
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The daemon runs but did not become ready in time. It is stopped and reaped here because
        // pid_ was not set and the destructor would not know of it.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    // Turns the whole log into traps, in the order they were written. Text outside the records,
    // such as the version line, is skipped by searching for the "TRAP|" mark.
    std::vector<Trap> parse() const
    {
        std::string text = read_file(log_);
        std::vector<Trap> traps;
        size_t pos = 0;
        while ((pos = text.find("TRAP|", pos)) != std::string::npos) {
            size_t end = text.find("|END", pos);
            // The daemon may be in the middle of writing this record; it is left for the next
            // call, which reads the log from the start again.
            if (end == std::string::npos)
                break;
            // 5 is the length of "TRAP|" and, below, 4 that of "|END".
            std::string rec = text.substr(pos + 5, end - pos - 5);
            pos = end + 4;
            std::vector<std::string> f;
            size_t start = 0;
            // Cuts off the five leading fields at their bars. Afterwards start is just behind the
            // fifth bar, where the bindings begin.
            for (int i = 0; i < 5; i++) {
                size_t bar = rec.find('|', start);
                if (bar == std::string::npos)
                    break;
                f.push_back(rec.substr(start, bar - start));
                start = bar + 1;
            }
            // A record with too few bars is skipped, so it shows up as a missing trap.
            if (f.size() != 5)
                continue;
            Trap t;
            t.enterprise = strip_dot(f[0]);
            t.generic = atoi(f[1].c_str());
            // atoi would read ".1" as 0, so a leading dot has to go first.
            t.specific = atoi(strip_dot(f[2]).c_str());
            t.agent = f[3];
            // The security field is a description that ends in the community; 10 is the length of
            // "community ".
            size_t c = f[4].find("community ");
            t.community = c == std::string::npos ? "" : f[4].substr(c + 10);
            std::string vars = rec.substr(start);
            size_t vstart = 0;
            while (vstart < vars.size()) {
                // Bindings are separated by tabs and the last one has none behind it, so npos
                // makes substr take the rest.
                size_t tab = vars.find('\t', vstart);
                std::string one = vars.substr(vstart, tab == std::string::npos ? std::string::npos
                                                                                : tab - vstart);
                // A trap without bindings leaves at most blanks here and must give an empty list,
                // not one unreadable binding.
                if (!trim(one).empty())
                    t.bindings.push_back(parse_binding(one));
                if (tab == std::string::npos)
                    break;
                vstart = tab + 1;
            }
            traps.push_back(t);
        }
        return traps;
    }

    std::string dir_, conf_, log_, persist_;
    // Greater than 0 exactly while a ready daemon belongs to this object.
    pid_t pid_ = -1;
    int port_ = -1;
};

/* Keeps net-snmp's files of this process (its state, its configuration search, its
 * log) inside a directory of the test's own. */
void isolate_net_snmp(const std::string &dir)
{
    std::string state = dir + "/snmp-state";
    fs::create_directories(state);
    write_file(state + "/snmp.conf", "mibs :\n");
    // net-snmp reads these variables when it initialises, so this has to run before the first init
    // of a test. TrapTest::SetUp() sees to that.
    setenv("SNMP_PERSISTENT_DIR", state.c_str(), 1);
    setenv("SNMPCONFPATH", state.c_str(), 1);
    kssnmp_set_log_file((dir + "/kssnmp.log").c_str());
}

// Common prefix of all identifiers in these tests. A trap kind appends its own part, for example
// ".2.1" for the malware trap, and a binding's oid appends ".64" and its number.
const std::string k_base = "1.3.6.1.4.1.53817.0.1";
const std::string k_alert_oid = k_base + ".64.1.0";
const std::string k_request_oid = k_base + ".64.2.0";
const std::string k_code_oid = k_base + ".64.3.0";
const std::string k_categories_oid = k_base + ".64.4.0";

/* A request text with bytes that must arrive unchanged: quotes, a non-ASCII byte and
 * a length beyond one line of snmptrapd's hex output. */
const std::string k_request = "http://www.example.com/dir/file.exe?a=\"1\"&b=\xC3\xA4";

// Tells whether the message catalogue can format this message from two strings. Tests that look
// for its text in the log leave those checks out when it cannot.
bool have_message(int msgid)
{
    char *text = nullptr;
    int rc = msg_format(msgid, 2, &text, 0, KSMRES_STRING, "a", KSMRES_STRING, "b");
    // text starts as null, so this is also correct when nothing was allocated.
    free(text);
    return rc == 0;
}

/* The lines logged since the last look, each as "LEVEL: text". */
std::vector<std::string> logged_texts(CapturedLog &log)
{
    // Reading consumes the lines, so a test that checks several of them keeps the returned vector.
    std::vector<std::string> out;
    for (const LoggedLine &l : log.lines())
        out.push_back(l.level + ": " + l.text);
    return out;
}

bool contains_line(const std::vector<std::string> &lines, const std::string &line)
{
    // The whole line has to match, including its level.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/* A private directory that holds net-snmp's files and a trap receiver's. */
class TrapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT leaves only this function, not the test, so a derived SetUp() has to ask
        // HasFatalFailure() before it goes on.
        ASSERT_TRUE(dir_.ok());
        isolate_net_snmp(dir_.path());
        receiver_ = std::make_unique<TrapReceiver>(dir_.path());
        ASSERT_TRUE(receiver_->running()) << "snmptrapd did not start";
    }

    // Stops the daemon while its directory still exists.
    void TearDown() override { receiver_.reset(); }

    // Declared before receiver_ and therefore destroyed after it.
    test_files::TempDir dir_{"snmp_test"};
    std::unique_ptr<TrapReceiver> receiver_;
};

// Adds a loaded configuration whose recipient is the receiver. The notifier is not started here:
// each test calls init or reload itself, some after changing options.
class SnmpNotifyTest : public TrapTest {
protected:
    void SetUp() override
    {
        TrapTest::SetUp();
        if (HasFatalFailure())
            return;
        conf_ = dir_.file("kspalisar.conf");
        write_file(conf_, "TemporaryDir " + dir_.path() + "/\n"
                          "SNMPRecipient " + receiver_->peer() + "\n"
                          "SNMPSender 10.20.30.40\n"
                          "SNMPCommunity Palis-Test\n");
        ASSERT_EQ(config_load(conf_.c_str(), no_errors), 0);
        // Discards what loading the configuration logged, so that tests see only the notifier's
        // lines.
        log_.lines();
    }

    void TearDown() override
    {
        // The notifier goes first, while the configuration and the receiver it was set up with
        // still exist.
        snmp_notifier_shutdown();
        config_free();
        TrapTest::TearDown();
    }

    CapturedLog log_;
    std::string conf_;
};

TEST_F(SnmpNotifyTest, EveryKindArrivesWithItsEnterpriseSpecificTrapAndBindings)
{
    // One row for each kind of trap. The pair of enterprise and specific number differs in every
    // row, which lets the test find a trap without relying on its position.
    const struct {
        const char *what;
        std::function<int()> send;
        std::string enterprise;
        int specific;
        std::vector<Binding> bindings;
        std::string logged; /* "" when the kind logs nothing */
    } cases[] = {
        {"up", [] { return snmp_notify_service_up(); }, k_base + ".1", 1, {},
         "DEBUG: SNMP trap sent: Palisar is up"},
        {"down", [] { return snmp_notify_service_down(); }, k_base + ".1", 2, {},
         "DEBUG: SNMP trap sent: Palisar is down"},
        {"malware", [] { return snmp_notify_malware("EICAR-Test-File", k_request.c_str()); },
         k_base + ".2.1", 1,
         {{k_alert_oid, "STRING", "EICAR-Test-File"}, {k_request_oid, "STRING", k_request}},
         "DEBUG: SNMP trap sent: alert found for request " + k_request},
        {"allowed", [] { return snmp_notify_allowed(-7, "http://a.example/"); }, k_base + ".2.1",
         2, {{k_code_oid, "INTEGER", "-7"}, {k_request_oid, "STRING", "http://a.example/"}}, ""},
        {"scanner", [] { return snmp_notify_scanner_unreachable(); }, k_base + ".2.1", 3, {},
         "DEBUG: SNMP trap sent: could not connect to malware scanner"},
        {"category", [] { return snmp_notify_blocked_category("Gambling, Games", "http://c/"); },
         k_base + ".2.2", 1,
         {{k_categories_oid, "STRING", "Gambling, Games"}, {k_request_oid, "STRING", "http://c/"}},
         "DEBUG: SNMP trap sent: online filter rejected request http://c/"},
        {"online", [] { return snmp_notify_blocked_online("Malware", "http://o/"); },
         k_base + ".2.3", 1,
         {{k_categories_oid, "STRING", "Malware"}, {k_request_oid, "STRING", "http://o/"}},
         "DEBUG: SNMP trap sent: VYNQ filter rejected request http://o/"},
        {"local", [] { return snmp_notify_blocked_local("", "http://l/"); }, k_base + ".2.4", 1,
         {{k_categories_oid, "STRING", ""}, {k_request_oid, "STRING", "http://l/"}},
         "DEBUG: SNMP trap sent: local filter rejected request http://l/"},
    };

    ASSERT_EQ(snmp_notifier_init(), 0);
    ASSERT_EQ(snmp_notifier_enabled(), 1);
    EXPECT_TRUE(contains_line(logged_texts(log_), "DEBUG: SNMP module enabled successfully with "
                                            "recipient set to " + receiver_->peer()));

    // Everything is sent before the wait, so one call can collect all eight traps.
    for (const auto &c : cases)
        EXPECT_EQ(c.send(), 0) << c.what;
    std::vector<Trap> traps = receiver_->wait_for(std::size(cases));
    ASSERT_EQ(traps.size(), std::size(cases));

    std::vector<std::string> logged = logged_texts(log_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // UDP does not promise order, so the traps are looked up by their pair.
        auto it = std::find_if(traps.begin(), traps.end(), [&](const Trap &t) {
            return t.enterprise == c.enterprise && t.specific == c.specific;
        });
        ASSERT_NE(it, traps.end()) << "no trap " << c.enterprise << " specific " << c.specific;
        // 6 is enterpriseSpecific, the generic value that makes the specific number count.
        EXPECT_EQ(it->generic, 6);
        // This is the SNMPSender option; the packet itself came from loopback.
        EXPECT_EQ(it->agent, "10.20.30.40");
        EXPECT_EQ(it->community, "Palis-Test");
        EXPECT_EQ(it->bindings, c.bindings);
        if (!c.logged.empty()) {
            EXPECT_TRUE(contains_line(logged, c.logged)) << c.logged;
        }
    }
    /* Only the sent messages, in the order the traps were sent. */
    std::vector<std::string> sent;
    // The log is written in this process, so unlike the arrival of the traps its order can be
    // checked. Seven lines are expected for eight traps, as "allowed" logs nothing.
    for (const std::string &l : logged)
        if (l.find("SNMP trap sent") != std::string::npos)
            sent.push_back(l);
    std::vector<std::string> expected;
    for (const auto &c : cases)
        if (!c.logged.empty())
            expected.push_back(c.logged);
    EXPECT_EQ(sent, expected);
}

// Starts with the options of SetUp(), changes two and reloads. Both the disabled and the enabled
// line must appear, and the next trap must carry the new sender and the default community.
TEST_F(SnmpNotifyTest, EmptyCommunitySendsOrmakAndReloadTakesNewOptions)
{
    ASSERT_EQ(snmp_notifier_init(), 0);
    ASSERT_EQ(config_set(CONFIG_SNMP_COMMUNITY, ""), 1);
    ASSERT_EQ(config_set(CONFIG_SNMP_SENDER, "127.0.0.1"), 1);
    ASSERT_EQ(snmp_notifier_reload(), 0);
    std::vector<std::string> logged = logged_texts(log_);
    EXPECT_TRUE(contains_line(logged, "DEBUG: SNMP module disabled successfully."));
    EXPECT_TRUE(contains_line(logged, "DEBUG: SNMP module enabled successfully with recipient "
                                      "set to " + receiver_->peer()));

    ASSERT_EQ(snmp_notify_service_up(), 0);
    std::vector<Trap> traps = receiver_->wait_for(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].community, "Ormak");
    EXPECT_EQ(traps[0].agent, "127.0.0.1");
}

TEST_F(SnmpNotifyTest, SenderWithoutIPv4AddressFallsBackToLoopback)
{
    // The agent field of an SNMPv1 trap holds an IPv4 address only, so "::1" is unusable although
    // it is valid. An unset option is reported as an empty name.
    const struct {
        const char *sender; /* NULL: option unset */
        std::string logged;
    } cases[] = {
        {"::1", "ERROR: cannot resolve '::1'. Will use 127.0.0.1 as a fallback for the "
                "SNMPSender option"},
        {nullptr, "ERROR: cannot resolve ''. Will use 127.0.0.1 as a fallback for the "
                  "SNMPSender option"},
    };
    // Counts over both rows, because wait_for() counts from the start of the receiver.
    size_t sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sender != nullptr ? c.sender : "(unset)");
        ASSERT_EQ(config_set(CONFIG_SNMP_SENDER, c.sender), 1);
        // No init comes before the first reload, so reload must also be able to start the
        // notifier.
        ASSERT_EQ(snmp_notifier_reload(), 0);
        EXPECT_TRUE(contains_line(logged_texts(log_), c.logged));
        ASSERT_EQ(snmp_notify_scanner_unreachable(), 0);
        std::vector<Trap> traps = receiver_->wait_for(++sent);
        ASSERT_EQ(traps.size(), sent);
        // Each trap is awaited before the next is sent, so the last one belongs to this row.
        EXPECT_EQ(traps.back().agent, "127.0.0.1");
    }
}

TEST_F(SnmpNotifyTest, MissingTextSendsNothingAndIsNotLoggedAsSent)
{
    ASSERT_EQ(snmp_notifier_init(), 0);
    // Drops the lines of the init, since the loop below expects exactly one line for each call.
    log_.lines();
    const struct {
        const char *what;
        std::function<int()> send;
        // The full identifier as the warning names it, with a zero before the specific number:
        // enterprise k_base + ".2.1" and specific 1 give "....2.1.0.1".
        const char *trap_id;
    } cases[] = {
        {"malware without alert", [] { return snmp_notify_malware(nullptr, "http://x/"); },
         "1.3.6.1.4.1.53817.0.1.2.1.0.1"},
        {"malware without request", [] { return snmp_notify_malware("A", nullptr); },
         "1.3.6.1.4.1.53817.0.1.2.1.0.1"},
        {"allowed without request", [] { return snmp_notify_allowed(1, nullptr); },
         "1.3.6.1.4.1.53817.0.1.2.1.0.2"},
        {"category without request", [] { return snmp_notify_blocked_category("C", nullptr); },
         "1.3.6.1.4.1.53817.0.1.2.2.0.1"},
        {"online without categories", [] { return snmp_notify_blocked_online(nullptr, "http://x/"); },
         "1.3.6.1.4.1.53817.0.1.2.3.0.1"},
        {"local without request", [] { return snmp_notify_blocked_local("C", nullptr); },
         "1.3.6.1.4.1.53817.0.1.2.4.0.1"},
    };
    const bool warning_text = have_message(SNMP_MSG_NOT_SENT);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // 3 stands for a missing text and differs from the -1 of a failed send.
        EXPECT_EQ(c.send(), 3);
        std::vector<LoggedLine> lines = log_.lines();
        for (const LoggedLine &l : lines)
            EXPECT_EQ(l.text.find("SNMP trap sent"), std::string::npos) << l.text;
        if (warning_text) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, "WARNING");
            EXPECT_NE(lines[0].text.find(c.trap_id), std::string::npos) << lines[0].text;
            EXPECT_NE(lines[0].text.find(receiver_->peer()), std::string::npos) << lines[0].text;
        }
    }
    /* The receiver's first trap is the one sent afterwards: none of the above went out. */
    ASSERT_EQ(snmp_notify_service_down(), 0);
    std::vector<Trap> traps = receiver_->wait_for(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].enterprise, k_base + ".1");
    EXPECT_EQ(traps[0].specific, 2);
    // Skipping comes last so that the checks that do not need the catalogue have run by then.
    if (!warning_text)
        GTEST_SKIP() << "catalogue has no text for message " << SNMP_MSG_NOT_SENT;
}

TEST_F(SnmpNotifyTest, FailedSendIsReportedAndNotLoggedAsSent)
{
    // Neither address can work: a port ends at 65535, and the directory of the socket does not
    // exist.
    const char *const peers[] = {"udp:127.0.0.1:99999", "unix:/nonexistent/kspl-trap.sock"};
    const bool warning_text = have_message(SNMP_MSG_NOT_SENT);
    for (const char *peer : peers) {
        SCOPED_TRACE(peer);
        ASSERT_EQ(config_set(CONFIG_SNMP_RECIPIENT, peer), 1);
        ASSERT_EQ(snmp_notifier_reload(), 0);
        // A bad recipient does not make the reload fail or disable the module; the error appears
        // only when a trap is sent.
        ASSERT_EQ(snmp_notifier_enabled(), 1);
        log_.lines();
        EXPECT_EQ(snmp_notify_service_up(), -1);
        EXPECT_EQ(snmp_notify_blocked_local("Cat", "http://x/"), -1);
        std::vector<LoggedLine> lines = log_.lines();
        for (const LoggedLine &l : lines)
            EXPECT_EQ(l.text.find("SNMP trap sent"), std::string::npos) << l.text;
        if (warning_text) {
            // One warning for each of the two failed sends, in their order. The first names the
            // "up" trap: k_base + ".1", a zero and specific 1.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].level, "WARNING");
            EXPECT_NE(lines[0].text.find("1.3.6.1.4.1.53817.0.1.1.0.1"), std::string::npos);
            EXPECT_NE(lines[0].text.find(peer), std::string::npos);
        }
    }
    /* The sender still works once the recipient is reachable again. */
    ASSERT_EQ(config_set(CONFIG_SNMP_RECIPIENT, receiver_->peer().c_str()), 1);
    ASSERT_EQ(snmp_notifier_reload(), 0);
    EXPECT_EQ(snmp_notify_service_up(), 0);
    EXPECT_EQ(receiver_->wait_for(1).size(), 1u);
    if (!warning_text)
        GTEST_SKIP() << "catalogue has no text for message " << SNMP_MSG_NOT_SENT;
}

TEST_F(SnmpNotifyTest, WithoutRecipientNothingIsSentOrLogged)
{
    // A null value unsets the option. Init then succeeds but leaves the module disabled.
    ASSERT_EQ(config_set(CONFIG_SNMP_RECIPIENT, nullptr), 1);
    EXPECT_EQ(snmp_notifier_init(), 0);
    EXPECT_EQ(snmp_notifier_enabled(), 0);
    EXPECT_EQ(snmp_notify_service_up(), 0);
    EXPECT_EQ(snmp_notify_malware("A", "http://x/"), 0);
    // With the module disabled even missing texts give 0, not 3.
    EXPECT_EQ(snmp_notify_malware(nullptr, nullptr), 0);
    EXPECT_EQ(snmp_notify_allowed(2, "http://x/"), 0);
    EXPECT_EQ(snmp_notify_blocked_category("C", "http://x/"), 0);
    // Called before the log is checked, so shutting down a disabled module has to be silent as
    // well.
    snmp_notifier_shutdown();
    for (const std::string &l : logged_texts(log_))
        EXPECT_EQ(l.find("SNMP"), std::string::npos) << l;

    /* Nothing reached the receiver: the first trap it sees is the one sent now. */
    ASSERT_EQ(config_set(CONFIG_SNMP_RECIPIENT, receiver_->peer().c_str()), 1);
    ASSERT_EQ(snmp_notifier_init(), 0);
    ASSERT_EQ(snmp_notify_service_down(), 0);
    std::vector<Trap> traps = receiver_->wait_for(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].specific, 2);
    EXPECT_EQ(traps[0].enterprise, k_base + ".1");
}

TEST_F(SnmpNotifyTest, ConcurrentSendersAllArrive)
{
    ASSERT_EQ(snmp_notifier_init(), 0);
    const int threads = 8, per_thread = 12;
    std::vector<std::thread> workers;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The counts are read after the joins.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < per_thread; i++) {
                std::string request = "http://t" + std::to_string(t) + ".example/" +
                                      std::to_string(i);
                if (snmp_notify_malware("Alert", request.c_str()) != 0)
                    failures[t]++;
            }
        });
    for (std::thread &w : workers)
        w.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;

    // 8 threads with 12 traps each make 96.
    std::vector<Trap> traps = receiver_->wait_for(threads * per_thread);
    ASSERT_EQ(traps.size(), static_cast<size_t>(threads * per_thread));
    std::set<std::string> requests;
    for (const Trap &t : traps) {
        EXPECT_EQ(t.enterprise, k_base + ".2.1");
        EXPECT_EQ(t.specific, 1);
        ASSERT_EQ(t.bindings.size(), 2u);
        EXPECT_EQ(t.bindings[0], (Binding{k_alert_oid, "STRING", "Alert"}));
        requests.insert(t.bindings[1].value);
    }
    // The number of traps alone would not show one lost and another received twice; 96 different
    // requests do.
    EXPECT_EQ(requests.size(), static_cast<size_t>(threads * per_thread));

    size_t sent_lines = 0;
    for (const std::string &l : logged_texts(log_)) {
        if (l.rfind("DEBUG: SNMP trap sent: alert found for request http://t", 0) == 0)
            sent_lines++;
    }
    EXPECT_EQ(sent_lines, static_cast<size_t>(threads * per_thread));
}

/* The trap sender alone: which lists it refuses, and how it turns an identifier into
 * enterprise and specific trap. */
class KssnmpTest : public TrapTest {
protected:
    // These tests call kssnmp_init directly, so they also close the sender themselves, before the
    // receiver stops.
    void TearDown() override
    {
        kssnmp_shutdown();
        TrapTest::TearDown();
    }
};

// Builds a list of one binding. Name, type and value can be chosen freely, so that invalid lists
// can be made too. The tests pass the list to kssnmp_send and do not free it, even when it is
// refused.
netsnmp_variable_list *make_list(const std::vector<oid> &first_name, u_char type,
                                 const std::vector<oid> &trap_id)
{
    netsnmp_variable_list *vars = nullptr;
    // The name's length is given in sub-identifiers but the value's in bytes, hence the sizeof.
    snmp_varlist_add_variable(&vars, first_name.data(), first_name.size(), type,
                              reinterpret_cast<const u_char *>(trap_id.data()),
                              trap_id.size() * sizeof(oid));
    return vars;
}

// snmpTrapOID.0, the variable whose value says which notification a list is.
const std::vector<oid> k_trap_oid_name = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

TEST_F(KssnmpTest, RefusesWhatIsNoNotification)
{
    /* Nothing prepared yet. */
    EXPECT_EQ(kssnmp_send(make_list(k_trap_oid_name, ASN_OBJECT_ID, {1, 3, 6, 1, 4, 1, 9, 0, 1})),
              -1);
    // Without a peer the init fails and the sender stays not ready. INADDR_LOOPBACK is in host
    // byte order, so it is converted.
    EXPECT_EQ(kssnmp_init(nullptr, htonl(INADDR_LOOPBACK), nullptr), -1);
    EXPECT_EQ(kssnmp_is_ready(), 0);
    ASSERT_EQ(kssnmp_init(receiver_->peer().c_str(), htonl(INADDR_LOOPBACK), nullptr), 0);
    ASSERT_EQ(kssnmp_is_ready(), 1);

    // Each row breaks one rule: an identifier that is too short, a wrong name, or a value that is
    // not of the OID type.
    const struct {
        const char *what;
        std::vector<oid> name;
        u_char type;
        std::vector<oid> id;
    } refused[] = {
        {"two sub-identifiers", k_trap_oid_name, ASN_OBJECT_ID, {1, 3}},
        {"first binding is not snmpTrapOID.0", {1, 3, 6, 1, 2, 1, 1, 3, 0}, ASN_OBJECT_ID,
         {1, 3, 6, 1, 4, 1, 9, 0, 1}},
        {"snmpTrapOID.0 without an identifier", k_trap_oid_name, ASN_OCTET_STR,
         {1, 3, 6, 1, 4, 1, 9, 0, 1}},
    };
    for (const auto &c : refused)
        EXPECT_EQ(kssnmp_send(make_list(c.name, c.type, c.id)), -1) << c.what;
    EXPECT_EQ(kssnmp_send(nullptr), -1);

    /* What follows is the receiver's first trap: none of the refused lists went out. */
    ASSERT_EQ(kssnmp_send(make_list(k_trap_oid_name, ASN_OBJECT_ID, {1, 3, 6})), 0);
    std::vector<Trap> traps = receiver_->wait_for(1);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].enterprise, "1.3");
    EXPECT_EQ(traps[0].specific, 6);
    // A null community at init gives the same default as an empty option does in the notifier.
    EXPECT_EQ(traps[0].community, "Ormak");
    EXPECT_EQ(traps[0].agent, "127.0.0.1");
}

TEST_F(KssnmpTest, EnterpriseDropsTheZeroBeforeTheSpecificTrapOnly)
{
    // The last sub-identifier is the specific trap, and one zero right before it is dropped. The
    // first row loses that zero but keeps the one after 53817; the second has none to lose; the
    // third has two and keeps one.
    const struct {
        std::vector<oid> id;
        const char *enterprise;
        int specific;
    } cases[] = {
        {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 1, 0, 1}, "1.3.6.1.4.1.53817.0.1.1", 1},
        {{1, 3, 6, 1, 4, 1, 53817, 0, 1, 9, 5}, "1.3.6.1.4.1.53817.0.1.9", 5},
        {{1, 3, 6, 1, 4, 1, 53817, 0, 0, 7}, "1.3.6.1.4.1.53817.0", 7},
    };
    ASSERT_EQ(kssnmp_init(receiver_->peer().c_str(), htonl(0x0A000001), "c1"), 0);
    for (const auto &c : cases)
        ASSERT_EQ(kssnmp_send(make_list(k_trap_oid_name, ASN_OBJECT_ID, c.id)), 0);
    std::vector<Trap> traps = receiver_->wait_for(std::size(cases));
    ASSERT_EQ(traps.size(), std::size(cases));
    for (const auto &c : cases) {
        auto it = std::find_if(traps.begin(), traps.end(), [&](const Trap &t) {
            return t.enterprise == c.enterprise && t.specific == c.specific;
        });
        ASSERT_NE(it, traps.end()) << c.enterprise << " " << c.specific;
        EXPECT_EQ(it->agent, "10.0.0.1");
        EXPECT_EQ(it->community, "c1");
        // The identifier's own binding goes into the enterprise and specific fields, so nothing of
        // a one-element list is left.
        EXPECT_TRUE(it->bindings.empty());
    }
}

} // namespace
