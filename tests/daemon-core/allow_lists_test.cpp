/* Tests of the daemon's global client-address and port lists: loading, checks, active-FTP ports. */
#include "daemon/core/allow_lists.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "tests/daemon-core/captured_log.h"

namespace {

// Puts the first octet in the highest byte, so ip(10, 1, 2, 3) is 0x0A010203, the order the
// address check expects. The parameters are unsigned because shifting 192 by 24 bits would not fit
// a signed int.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

bool contains(const std::vector<std::string> &texts, const std::string &text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

/* Every port the active-FTP list hands out, until it reports the end. */
std::vector<int> all_active_ftp_ports()
{
    std::vector<int> ports;
    // A null cursor with port -1 starts the walk. Each call then needs the cursor as the last call
    // left it, plus the port it returned.
    const RangeList *cursor = nullptr;
    int port = -1;
    // The bound turns a list that never ends into a failed comparison instead of a hanging test.
    // The final -1 is stored before the break, so expected vectors end with it.
    for (int i = 0; i < 100; i++) {
        port = allow_next_active_ftp_port(&cursor, port);
        ports.push_back(port);
        if (port < 0)
            break;
    }
    return ports;
}

// The lists are global to the process. Freeing them in a destructor also covers the early return
// of a failed ASSERT, so no list leaks into the next test.
struct ListsCleanup {
    ~ListsCleanup() { allow_lists_free(); }
};

} // namespace

TEST(AllowLists, LoadLogsEachListAndAnswersTheChecks)
{
    ListsCleanup cleanup;
    CapturedLog log;
    // The arguments are the client, destination, active-FTP and connect lists, in that order.
    // Between them the texts use a space, a tab and a comma as separators.
    ASSERT_EQ(allow_lists_load_texts("10.0.0.0/8 192.168.1.10-192.168.1.20", "80\t443",
                                     "5000-5002 6000", "443, 563"),
              0);
    std::vector<std::string> texts = log.texts();
    for (const char *expected :
         {"DEBUG number of valid entries found in list of allowed client addresses: 2",
          "DEBUG number of valid entries found in list of allowed destination ports: 2",
          "DEBUG number of valid entries found in list of allowed ports for active FTP "
          "connections: 2",
          "DEBUG number of valid entries found in list of allowed ports SSL connections: 2"})
        EXPECT_TRUE(contains(texts, expected)) << expected;

    const struct {
        uint32_t address;
        int denied;
    } clients[] = {
        {ip(10, 1, 2, 3), 0},       {ip(11, 0, 0, 0), 1},     {ip(192, 168, 1, 10), 0},
        {ip(192, 168, 1, 20), 0},   {ip(192, 168, 1, 21), 1}, {ip(127, 0, 0, 1), 1},
    };
    for (const auto &c : clients)
        EXPECT_EQ(allow_client_address_denied(c.address), c.denied) << c.address;

    // The destination and connect lists are consulted separately: 80 is only in the first, 563
    // only in the second, 443 in both.
    const struct {
        int port;
        int destination_denied;
        int connect_denied;
    } ports[] = {{80, 0, 1}, {443, 0, 0}, {563, 1, 0}, {8080, 1, 1}, {0, 1, 1}};
    for (const auto &c : ports) {
        EXPECT_EQ(allow_destination_port_denied(c.port), c.destination_denied) << c.port;
        EXPECT_EQ(allow_connect_port_denied(c.port), c.connect_denied) << c.port;
    }
    EXPECT_EQ(all_active_ftp_ports(), (std::vector<int>{5000, 5001, 5002, 6000, -1}));
}

TEST(AllowLists, EmptyListsDenyOnlyConnectPorts)
{
    ListsCleanup cleanup;
    CapturedLog log;
    // Null and an empty text both mean an empty list. Empty client and destination lists restrict
    // nothing, while an empty connect list refuses every port asked about, and an empty FTP list
    // ends at once.
    ASSERT_EQ(allow_lists_load_texts(nullptr, "", nullptr, nullptr), 0);
    EXPECT_EQ(allow_client_address_denied(ip(1, 2, 3, 4)), 0);
    EXPECT_EQ(allow_destination_port_denied(12345), 0);
    EXPECT_EQ(allow_connect_port_denied(443), 1);
    EXPECT_EQ(all_active_ftp_ports(), (std::vector<int>{-1}));
}

TEST(AllowLists, AFailedLoadKeepsTheListsInForce)
{
    ListsCleanup cleanup;
    CapturedLog log;
    ASSERT_EQ(allow_lists_load_texts("10.0.0.0/8", "80", "5000", "443"), 0);
    log.texts();

    // Each row spoils one list and keeps the other three valid, so a failure in any position must
    // make the whole load fail. The first message quotes the bad entry and the second names the
    // list. A semicolon is no separator, so 443;563 is reported as one entry.
    const struct {
        const char *clients;
        const char *destinations;
        const char *active_ftp;
        const char *connect;
        std::vector<std::string> messages;
    } cases[] = {
        {"1.2.3.4/33", "80", "5000", "443",
         {"WARNING invalid entry in address list: '1.2.3.4/33'",
          "ERROR error while parsing list of allowed client addresses"}},
        {"10.0.0.0/8", "70000", "5000", "443",
         {"WARNING invalid entry in port list: \"70000\"",
          "ERROR error while parsing list of allowed destination ports"}},
        {"10.0.0.0/8", "80", "5000-x", "443",
         {"WARNING invalid entry in port list: \"5000-x\"",
          "ERROR error parsing allowed ports list for active FTP connections"}},
        {"10.0.0.0/8", "80", "5000", "443;563",
         {"WARNING invalid entry in port list: \"443;563\"",
          "ERROR error parsing allowed ports list for SSL connections"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.clients) + " | " + c.destinations + " | " + c.active_ftp +
                     " | " + c.connect);
        EXPECT_EQ(allow_lists_load_texts(c.clients, c.destinations, c.active_ftp, c.connect),
                  -1);
        std::vector<std::string> texts = log.texts();
        for (const std::string &m : c.messages)
            EXPECT_TRUE(contains(texts, m)) << m;
        /* The lists loaded before still answer, none of them left empty. */
        EXPECT_EQ(allow_client_address_denied(ip(11, 0, 0, 1)), 1);
        // Port 81 shows that the destination list survived, because an empty one would let it
        // through. For the connect list it is the other way round: an empty one would refuse 443.
        EXPECT_EQ(allow_destination_port_denied(81), 1);
        EXPECT_EQ(allow_connect_port_denied(443), 0);
        EXPECT_EQ(all_active_ftp_ports(), (std::vector<int>{5000, -1}));
    }
}

TEST(AllowLists, ActiveFtpPorts)
{
    // The row ending at 65535 checks that the walk stops at the highest port instead of counting
    // on or wrapping round to 0.
    const struct {
        const char *list;
        std::vector<int> ports;
    } cases[] = {
        {"5000-5002 6000", {5000, 5001, 5002, 6000, -1}},
        {"7000", {7000, -1}},
        {"65534-65535", {65534, 65535, -1}},
        /* Reversed ranges hold no port and are skipped. */
        {"7000-6990 7001 9-8", {7001, -1}},
        {"9-8", {-1}},
        /* Port 0 is never handed out: a single 0 names no port, a range from 0 starts at 1. */
        {"0 0-2 0- 0-0 7000", {1, 2, 7000, -1}},
    };
    ListsCleanup cleanup;
    CapturedLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // Each load replaces the list of the row before, so nothing has to be freed between rows.
        ASSERT_EQ(allow_lists_load_texts(nullptr, nullptr, c.list, nullptr), 0);
        EXPECT_EQ(all_active_ftp_ports(), c.ports);
    }
}

TEST(AllowLists, ActiveFtpCursorChecks)
{
    ListsCleanup cleanup;
    CapturedLog log;
    ASSERT_EQ(allow_lists_load_texts(nullptr, nullptr, "5000-5009 6000", nullptr), 0);
    // Without a place to keep the cursor there can be no walk, so the answer is the end marker.
    EXPECT_EQ(allow_next_active_ftp_port(nullptr, 0), -1);

    const RangeList *cursor = nullptr;
    EXPECT_EQ(allow_next_active_ftp_port(&cursor, -1), 5000);
    /* A previous port outside the cursor's range moves on to the next node. */
    EXPECT_EQ(allow_next_active_ftp_port(&cursor, 7000), 6000);
    EXPECT_EQ(allow_next_active_ftp_port(&cursor, 6000), -1);
    // Asking again after the end must give the end again, not start over at 5000.
    EXPECT_EQ(allow_next_active_ftp_port(&cursor, 6000), -1);

    /* A cursor from before a reload is no node of the new list. */
    cursor = nullptr;
    EXPECT_EQ(allow_next_active_ftp_port(&cursor, -1), 5000);
    ASSERT_EQ(allow_lists_load_texts(nullptr, nullptr, "5000-5009 6000", nullptr), 0);
    // The reloaded text is the same, so a cursor that still counted would give 5001 here.
    EXPECT_EQ(allow_next_active_ftp_port(&cursor, 5000), -1);
}

TEST(AllowLists, LoadsFromTheOptions)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/daemon_core_allow_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/kspalisar.conf";
    {
        // The inner block closes the stream, so the whole file is on disk before config_load opens
        // it.
        std::ofstream out(path);
        out << "AllowClientAddresses \"10.0.0.0/8 192.168.1.10-192.168.1.20\"\n"
               "AllowDestinationPorts \"80 443\"\n"
               "AllowActiveFtpPorts \"5000-5001\"\n";
    }
    ListsCleanup cleanup;
    CapturedLog log;
    ASSERT_EQ(config_load(path.c_str(), log_msg_stderr), 0);
    // The options have been read by now, so the file can go. It has to go first, because rmdir
    // removes only empty directories.
    unlink(path.c_str());
    rmdir(tmpl);

    // Reads the options that config_load stored, so it has to run after that call and before
    // config_free.
    EXPECT_EQ(allow_lists_load(), 0);
    // Freed before the checks on purpose of the order: the lists must keep answering once the
    // options they came from are gone.
    config_free();
    EXPECT_EQ(allow_client_address_denied(ip(192, 168, 1, 20)), 0);
    EXPECT_EQ(allow_client_address_denied(ip(192, 168, 1, 21)), 1);
    EXPECT_EQ(allow_destination_port_denied(443), 0);
    EXPECT_EQ(allow_destination_port_denied(8443), 1);
    /* AllowedHttpConnectPorts keeps its default "443, 563". */
    EXPECT_EQ(allow_connect_port_denied(563), 0);
    EXPECT_EQ(allow_connect_port_denied(8443), 1);
    EXPECT_EQ(all_active_ftp_ports(), (std::vector<int>{5000, 5001, -1}));
}

/* The management plug-in writes the console's client list as one unquoted line. */
TEST(AllowLists, ClientAddressesAsTheConfigurationWriterPutsThem)
{
    char tmpl[] = "/tmp/daemon_core_allow_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/kspalisar.conf";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before it is loaded.
    std::ofstream(path) << "AllowClientAddresses 10.0.0.0/8 192.168.1.1\n";
    ListsCleanup cleanup;
    CapturedLog log;
    ASSERT_EQ(config_load(path.c_str(), log_msg_stderr), 0);
    unlink(path.c_str());
    rmdir(tmpl);
    EXPECT_EQ(allow_lists_load(), 0);
    config_free();
    EXPECT_EQ(allow_client_address_denied(ip(10, 1, 2, 3)), 0);
    // The second address shows that the unquoted value runs to the end of the line. Had it stopped
    // at the first space, this client would be refused.
    EXPECT_EQ(allow_client_address_denied(ip(192, 168, 1, 1)), 0);
    EXPECT_EQ(allow_client_address_denied(ip(192, 168, 1, 2)), 1);
}
