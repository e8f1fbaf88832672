/* Tests of the listeners: binding with its failure reports, listening, and the changes a reload makes. */
#include "daemon/net/listeners.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/daemon-core/captured_log.h"
#include "tests/daemon/startup_fixture.h"
#include "tests/support/loopback.h"

namespace {

// Gives 1 when a TCP connection to the loopback port succeeds. The kernel completes the handshake
// from the listen backlog, so nothing has to accept it, and the connection is closed at once.
int connects(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback::address(port);
    int ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// Each test starts with a loaded configuration that names both ports and with an empty socket set.
// The configuration is global to the process, so TearDown frees it before the next test loads its
// own.
class ListenersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        load_english_catalogue();
        http_port = loopback::unused_port();
        icap_port = loopback::unused_port();
        // The HTTP port is given with a host and the ICAP port without one, the two forms that the
        // HostPortValue pairs in the tests repeat.
        std::string conf = dir.file("k.conf", "LogLevel 0\nHTTPPort 127.0.0.1:" +
                                                  std::to_string(http_port) + "\nICAPPort " +
                                                  std::to_string(icap_port) + "\n");
        ASSERT_EQ(config_load(conf.c_str(), nullptr), 0);
        set = sockset_new();
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override
    {
        // The 1 also frees the sockets still in the set, which closes the listeners a test left
        // open.
        sockset_free(set, 1);
        config_free();
    }
    TempDir dir;
    SocketSet *set = nullptr;
    int http_port = 0, icap_port = 0;
};

TEST_F(ListenersTest, BindsAndListensPerProtocol)
{
    HostPortValue http{const_cast<char *>("127.0.0.1"), http_port};
    HostPortValue icap{nullptr, icap_port};
    // Port 0 asks for no listener: three settings are passed below, but only two sockets are made.
    HostPortValue none{nullptr, 0};
    ASSERT_EQ(listeners_bind(set, &http, &none, &icap), 0);
    ASSERT_EQ(set->count, 2);
    // Sockets are appended in the order they are bound, HTTP before ICAP, so the head is the HTTP
    // listener.
    Socket *first = set->head->socket, *second = set->head->next->socket;
    EXPECT_EQ(first->protocol, SOCK_PROTO_HTTP);
    EXPECT_STREQ(first->address_text, "127.0.0.1");
    EXPECT_EQ(second->protocol, SOCK_PROTO_ICAP);
    // A null host is stored as an empty text, not as a null pointer.
    EXPECT_STREQ(second->address_text, "");

    CapturedStream out(1);
    EXPECT_EQ(listeners_listen(set), 0);
    /* DaemonMode is 3: nothing on standard output. */
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(first->state, SOCK_STATE_LISTENING);
    EXPECT_TRUE(connects(http_port));
    EXPECT_TRUE(connects(icap_port));
    /* Already listening: a second call changes nothing. */
    EXPECT_EQ(listeners_listen(set), 0);
    EXPECT_EQ(set->count, 2);
}

TEST_F(ListenersTest, ForegroundPrintsListeningLines)
{
    int32_t zero = 0;
    // Must be set before listeners_listen, which prints its lines only in some modes: mode 0
    // prints one for each listener here.
    config_set(CONFIG_DAEMON_MODE, &zero);
    HostPortValue http{const_cast<char *>("127.0.0.1"), http_port};
    HostPortValue icap{nullptr, icap_port};
    ASSERT_EQ(listeners_bind(set, &http, nullptr, &icap), 0);
    CapturedStream out(1);
    EXPECT_EQ(listeners_listen(set), 0);
    EXPECT_EQ(out.text(), "listening on 127.0.0.1:" + std::to_string(http_port) +
                              "\nlistening on port " + std::to_string(icap_port) + "\n");
}

TEST_F(ListenersTest, PortInUseIsReportedAndItsOptionCleared)
{
    // Each case holds the port on the address that the bind will ask for: a null host binds to any
    // address, so there the holder sits on 0.0.0.0.
    const struct {
        const char *host;
        const char *held_on;
        const char *first_line;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "ERROR: binding address 127.0.0.1:%d to socket\n"},
        {nullptr, "0.0.0.0", "ERROR: binding port %d to socket\n"},
    };
    for (const auto &c : cases) {
        // Lives until the end of the round, so the port stays taken while listeners_bind tries it.
        loopback::Listener held(4, c.held_on);
        ASSERT_GE(held.fd, 0) << c.held_on;
        HostPortValue http{const_cast<char *>(c.host), held.port};
        CapturedStream err(2);
        EXPECT_EQ(listeners_bind(set, &http, nullptr, nullptr), 1);
        char first[128];
        // Fills the port into the expected text: a held port 40000 without a host gives "ERROR:
        // binding port 40000 to socket".
        snprintf(first, sizeof first, c.first_line, held.port);
        EXPECT_EQ(err.text(), std::string(first) + "(maybe Ormak Palisar is already running)\n");
        // The socket that failed to bind is not left in the set.
        EXPECT_EQ(set->count, 0);
        /* The port option is cleared (ICAPPort is still set, so no 8080 stands in). */
        EXPECT_EQ(config_get(CONFIG_HTTP_PORT), nullptr);
    }
}

TEST_F(ListenersTest, ReloadClosesOnlyChangedListeners)
{
    HostPortValue http{const_cast<char *>("127.0.0.1"), http_port};
    HostPortValue icap{nullptr, icap_port};
    ASSERT_EQ(listeners_bind(set, &http, nullptr, &icap), 0);
    ASSERT_EQ(listeners_listen(set), 0);

    /* Same port, other protocol or other host: nothing matches. */
    HostPortValue wrong_host{const_cast<char *>("127.0.0.2"), http_port};
    EXPECT_EQ(listeners_close_changed(set, &wrong_host, nullptr, nullptr), 0);
    // The ICAP listener's own host and port, passed in the FTP place: a match needs the protocol
    // as well.
    HostPortValue icap_as_ftp{nullptr, icap_port};
    EXPECT_EQ(listeners_close_changed(set, nullptr, &icap_as_ftp, nullptr), 0);
    EXPECT_EQ(set->count, 2);

    /* The same host and port close the listener; an empty host matches "any". */
    HostPortValue http_same{const_cast<char *>("127.0.0.1"), http_port};
    HostPortValue icap_empty{const_cast<char *>(""), icap_port};
    EXPECT_EQ(listeners_close_changed(set, &http_same, nullptr, nullptr), 1);
    EXPECT_EQ(set->count, 1);
    // A refused connection shows that the descriptor was really closed, not just taken out of the
    // set.
    EXPECT_FALSE(connects(http_port));
    EXPECT_EQ(listeners_close_changed(set, nullptr, nullptr, &icap_empty), 1);
    EXPECT_EQ(set->count, 0);
}

// Builds the value on the heap, host included, because compare hands what is left to
// config_hostport_free. The stack values with literal hosts used elsewhere must not go there.
HostPortValue *hp(const char *host, int port)
{
    HostPortValue *v = static_cast<HostPortValue *>(calloc(1, sizeof(HostPortValue)));
    v->host = host != nullptr ? strdup(host) : nullptr;
    v->port = port;
    return v;
}

/* Runs listeners_compare_setting and tells which of the two settings are left. */
std::string compare(HostPortValue *old_value, HostPortValue *new_value,
                    int option = CONFIG_HTTP_PORT)
{
    // Takes the addresses of the pointers so that it can set either to null. A null afterwards
    // means there is nothing to do on that side: "old" left is a listener to close, "new" left is
    // one to open.
    listeners_compare_setting(&old_value, &new_value, option);
    std::string r = std::string(old_value ? "old" : "-") + "," + (new_value ? "new" : "-");
    config_hostport_free(old_value);
    config_hostport_free(new_value);
    return r;
}

TEST_F(ListenersTest, CompareSettingKeepsUnchangedListeners)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule for changed ports differs without root";
    EXPECT_EQ(compare(nullptr, nullptr), "-,-");
    // Host names are compared without regard to case, so this is no change and both sides are
    // dropped.
    EXPECT_EQ(compare(hp("Proxy.Example", 8080), hp("proxy.example", 8080)), "-,-");
    EXPECT_EQ(compare(hp(nullptr, 8080), hp("", 8080)), "-,-");
    EXPECT_EQ(compare(hp(nullptr, 8080), hp(nullptr, 8081)), "old,new");
    EXPECT_EQ(compare(hp("127.0.0.1", 8080), hp(nullptr, 8080)), "old,new");
    EXPECT_EQ(compare(hp(nullptr, 8080), hp(nullptr, 80)), "old,new"); /* root may take 80 */
    EXPECT_EQ(compare(nullptr, hp(nullptr, 3128)), "-,new");
    EXPECT_EQ(compare(hp(nullptr, 3128), nullptr), "old,-");
}

TEST_F(ListenersTest, NonRootKeepsAPrivilegedPortChange)
{
    /* Run the check as an unprivileged user in a child process. */
    pid_t child = fork();
    // Dropping root cannot be undone within a process, so a child does it and reports through its
    // exit status.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid would be refused. Status 2
        // tells a failed drop from a failed check.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        int ok = compare(hp(nullptr, 8080), hp(nullptr, 80)) == "-,-";
        // SetUp loaded http_port, so finding 8080 here shows that the old value was put back into
        // the configuration, which then names the port still being served.
        ConfigHostPort now = config_hostport(CONFIG_HTTP_PORT);
        ok = ok && now != nullptr && now->port == 8080;
        ok = ok && compare(hp(nullptr, 8080), hp(nullptr, 8081)) == "old,new";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ListenersTest, NonRootNamesTheProtocolWhosePrivilegedPortNeedsARestart)
{
    // 1023 and 1024 sit on either side of the privileged limit: the first keeps the old listener
    // and logs a message, the second goes through as an ordinary change. In the last case nothing
    // changed, so both sides are dropped without a message.
    const struct {
        int option;
        int old_port, new_port;
        const char *left;
        const char *message; /* NULL: none */
    } cases[] = {
        {CONFIG_HTTP_PORT, 8080, 80, "-,-", "restart is required to change HTTP port to 80"},
        {CONFIG_FTP_PORT, 2121, 21, "-,-", "restart is required to change FTP port to 21"},
        {CONFIG_ICAP_PORT, 1345, 1023, "-,-", "restart is required to change ICAP port to 1023"},
        {CONFIG_ICAP_PORT, 1345, 1024, "old,new", nullptr},
        {CONFIG_HTTP_PORT, 8080, 8080, "-,-", nullptr},
    };
    /* The logger opens its file by name for each line, so the unprivileged child
     * needs one it may write. */
    char log_name[] = "/tmp/palisar_compare_XXXXXX";
    int log_fd = mkstemp(log_name);
    ASSERT_GE(log_fd, 0);
    // mkstemp creates the file for its owner alone, which would shut out the child once it runs as
    // user 65534.
    ASSERT_EQ(fchmod(log_fd, 0666), 0);
    close(log_fd);
    std::string log_path = log_name;
    for (const auto &c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int ok;
            {
                // The inner block ends the capture before _exit, which runs no destructors.
                CapturedLog log(log_path);
                if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                    _exit(2);
                ok = compare(hp(nullptr, c.old_port), hp(nullptr, c.new_port), c.option) == c.left;
            }
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.new_port;
        CapturedLog reader(log_path);
        std::vector<std::string> lines = reader.texts();
        // Empties the file for the next case; otherwise the second case would find two lines where
        // one is expected.
        std::ofstream(log_path, std::ios::trunc);
        if (c.message != nullptr) {
            ASSERT_EQ(lines.size(), 1u) << c.message;
            EXPECT_EQ(lines[0], std::string("INFO ") + c.message);
        } else {
            EXPECT_TRUE(lines.empty()) << c.new_port;
        }
    }
    unlink(log_name);
}

} // namespace
