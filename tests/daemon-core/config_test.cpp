/* Tests of the option table: loading real files, defaults, checks, reads, writes, reload, dump. */
#include "daemon/core/config.h"

#include <string.h>

#include <atomic>
#include <thread>

#include "daemon/core/msgcat.h"
#include "tests/daemon-core/config_fixture.h"

namespace {

/* Library message ids the tests look for. */
enum {
    // Read errors, failed validation, unknown options and overlong lines come with a load result
    // of -1 in these tests. The deprecated and multiple ids come with a load that returns 0.
    LIB_READ_ERROR = 100011,
    LIB_VALIDATION_FAILED = 100003,
    LIB_DEPRECATED = 100004,
    LIB_UNKNOWN_OPTION = 100048,
    LIB_MULTIPLE = 100049,
    LIB_LINE_TOO_LONG = 100052
};

TEST_F(ConfigTest, EmptyFileLoadsEveryDefault)
{
    ASSERT_EQ(load("# only a comment\n\n// and another\n"), 0);
    // The value column is 64 bits wide because ArchiveMaxSize defaults to 2147483648, one more
    // than a signed 32-bit integer can hold.
    const struct { int id; int64_t v; } numbers[] = {
        {CONFIG_MAX_CONNECTIONS, 1024},      {CONFIG_LOG_LEVEL, 4},
        {CONFIG_DEBUG_LEVEL, 4},             {CONFIG_SCANNER_POOL_SIZE, 100},
        {CONFIG_WORKER_POOL_SIZE, 0},        {CONFIG_CLIENT_TIMEOUT, 60},
        {CONFIG_SERVER_TIMEOUT, 120},        {CONFIG_PROGRESS_HOLD_TIME, 1800},
        {CONFIG_ARCHIVE_MAX_SIZE, 2147483648LL}, {CONFIG_MEMORY_CACHE_SIZE, 10240},
        {CONFIG_PROGRESS_FILESIZE_THRESHOLD, 20971520}, {CONFIG_TRICKLE_DATA_SIZE, 1},
        {CONFIG_RESERVE_DATA_SIZE, 1024},    {CONFIG_HTTP_PROXY_PORT, 3128},
        {CONFIG_DAEMON_MODE, 3},             {CONFIG_DEBUG_MODE, 0},
        {CONFIG_SEND_PROGRESS, 1},           {CONFIG_BLOCK_SUSPICIOUS_FILE, 1},
        {CONFIG_ALLOW_HTTP_CONNECT, 0},      {CONFIG_DETECT_ADSPY, 1},
        {CONFIG_DETECT_APPL, 0},             {CONFIG_OPEN_MAX, 0},
        {CONFIG_KEEPALIVE_INTERVAL, 30},     {CONFIG_REFRESH_DELAY, 3},
    };
    for (const auto &c : numbers)
        EXPECT_EQ(number_of(c.id), c.v) << config_option_id_name(c.id);

    const struct { int id; const char *v; } texts[] = {
        {CONFIG_ALLOWED_HTTP_CONNECT_PORTS, "443, 563"},
        {CONFIG_USER, "nobody"},
        {CONFIG_GROUP, "quellor"},
        {CONFIG_TEMPORARY_DIR, "/var/tmp/"},
        {CONFIG_TEMPLATE_DIR, "/usr/lib/Quellor/palisar/templates"},
        {CONFIG_SYSLOG_FACILITY, "user"},
        {CONFIG_SNMP_COMMUNITY, "Ormak"},
        {CONFIG_LOG_FILE, "<none>"},
        {CONFIG_BLOCK_CATEGORIES, "<none>"},
        {CONFIG_REFRESH_USER_AGENTS, "Mozilla, Opera"},
    };
    for (const auto &c : texts)
        EXPECT_EQ(text_of(c.id), c.v) << config_option_id_name(c.id);

    // The dump test expects HTTPPort to have no default value, so 8080 is filled in by the load
    // when neither port is configured. An FTPPort in the file suppresses it.
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "-:8080");
    EXPECT_EQ(hostport_of(CONFIG_FTP_PORT), "<none>");
    EXPECT_EQ(hostport_of(CONFIG_PROGRESS_HOST).substr(hostport_of(CONFIG_PROGRESS_HOST).size() - 3),
              ":80");
}

TEST_F(ConfigTest, ValuesOfEveryTypeAreReadInTheirForm)
{
    // The suffixes are scaled on loading: 2m becomes 120 seconds and 3G becomes 3 * 2^30 =
    // 3221225472 bytes. A HostPort given as a bare number is a port without a host, while a bare
    // name for HTTPProxyServer stays a plain text.
    ASSERT_EQ(load("MaxConnections 200\n"
                   "ClientTimeout 2m\n"
                   "ArchiveMaxSize 3G\n"
                   "AllowHTTPConnect yes\n"
                   "EmailTo admin@example.org\n"
                   "ICAPPort 127.0.0.1:1344\n"
                   "FTPPort 2121\n"
                   "HTTPProxyServer parent.example.org\n"),
              0);
    // The cast has to match the option's type: Integer, TimeSpan and Bool values are read as
    // int32_t, Size values as uint64_t. These number pointers are not freed, unlike the texts and
    // HostPort values, which are copies owned by the caller.
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_MAX_CONNECTIONS), 200);
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_CLIENT_TIMEOUT), 120);
    EXPECT_EQ(*(const uint64_t *)config_get(CONFIG_ARCHIVE_MAX_SIZE), 3ULL << 30);
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_ALLOW_HTTP_CONNECT), 1);
    EXPECT_EQ(text_of(CONFIG_EMAIL_TO), "admin@example.org");
    EXPECT_EQ(text_of(CONFIG_HTTP_PROXY_SERVER), "parent.example.org");
    EXPECT_EQ(hostport_of(CONFIG_ICAP_PORT), "127.0.0.1:1344");
    EXPECT_EQ(hostport_of(CONFIG_FTP_PORT), "-:2121");
    /* With FTPPort set there is no implicit HTTP listener. */
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "<none>");

    /* Texts are fresh copies on every read. */
    char *a = (char *)config_get(CONFIG_EMAIL_TO);
    // The second copy is made while the first is still held. If a were freed first, the allocator
    // could hand out the same address again and the comparison would prove nothing.
    char *b = (char *)config_get(CONFIG_EMAIL_TO);
    EXPECT_NE(a, b);
    free(a);
    free(b);
}

TEST_F(ConfigTest, LibraryRefusalsFailTheLoad)
{
    // A lib_message of 0 means that only the return value is checked for that row. DebugLevel 8 is
    // one above the 7 that RangeBoundsAreInclusive loads.
    const struct { const char *text; int lib_message; } cases[] = {
        {"NoSuchOption 1\n", LIB_UNKNOWN_OPTION},
        {"DebugLevel 8\n", 0},
        {"MaxConnections 15001\n", 0},
        {"KeepaliveDelay 601\n", 0},
        {"AllowHTTPConnect perhaps\n", 0},
        {"User \"unterminated\n", LIB_VALIDATION_FAILED},
    };
    for (const auto &c : cases) {
        // Without this, a message left over from an earlier row could satisfy the check for the
        // current one.
        captured_library().clear();
        // No load has succeeded in this test, so a refusal leaves nothing to fall back on. After a
        // successful load the old values would stay instead, as FailedReloadKeepsEveryValue shows.
        EXPECT_EQ(load(c.text), -1) << c.text;
        if (c.lib_message != 0) {
            EXPECT_TRUE(has_message(captured_library(), c.lib_message)) << c.text;
        }
        /* Nothing stays loaded: reads give the safe answers. */
        EXPECT_EQ(*(const int32_t *)config_get(CONFIG_MAX_CONNECTIONS), 0);
        EXPECT_EQ(config_get(CONFIG_USER), nullptr);
    }
}

TEST_F(ConfigTest, MissingFileFails)
{
    // The directory is newly created by SetUp, so the name cannot exist in it.
    EXPECT_EQ(config_load((dir + "/absent.conf").c_str(), capture_error), -1);
    EXPECT_TRUE(has_message(captured_library(), LIB_READ_ERROR));
}

TEST_F(ConfigTest, LineLengthLimit)
{
    // "# " plus 10498 characters makes exactly 10500, the longest line that still loads. The
    // option on the next line shows that reading goes on correctly after it.
    std::string line = "# " + std::string(10498, 'c');   /* 10500 characters */
    ASSERT_EQ(load(line + "\nMaxConnections 9\n"), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 9);
    // Freeing makes the next call a first load again, so the refusal is not mixed up with the
    // rules for a reload.
    config_free();
    // The extra character makes 10501, and the whole load is refused even though the long line is
    // only a comment.
    EXPECT_EQ(load(line + "c\nMaxConnections 9\n"), -1);
    EXPECT_TRUE(has_message(captured_library(), LIB_LINE_TOO_LONG));
}

TEST_F(ConfigTest, RangeBoundsAreInclusive)
{
    // Each value sits on a limit of its range; 2147483647 is also the largest int32_t.
    // NetworkConfiguration -1 only has to be accepted: its effective value is fixed once for the
    // process, so it is not compared here. A TimeSpan without a suffix counts seconds, so 36000 is
    // ten hours.
    ASSERT_EQ(load("OpenMax 2147483647\nDebugLevel 7\nNetworkConfiguration -1\n"
                   "ProgressHoldTime 36000\n"),
              0);
    EXPECT_EQ(number_of(CONFIG_OPEN_MAX), 2147483647);
    EXPECT_EQ(number_of(CONFIG_DEBUG_LEVEL), 7);
    EXPECT_EQ(number_of(CONFIG_PROGRESS_HOLD_TIME), 36000);
}

TEST_F(ConfigTest, RepeatedAndDeprecatedOptionsLoad)
{
    // Option names match without regard to case, so the second line repeats the first. The last
    // value wins and the repetition is only reported, not refused.
    ASSERT_EQ(load("MaxConnections 10\nmaxconnections 20\nUser proxy\n"), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 20);
    EXPECT_TRUE(has_message(captured_library(), LIB_MULTIPLE));
    config_free();

    captured_library().clear();
    // Each deprecated name feeds a current option: WsBlockCategories sets BlockCategories, and
    // BlockSuspiciousArchive sets BlockSuspiciousFile. The latter defaults to 1, so reading 0
    // proves that the value was carried over.
    ASSERT_EQ(load("WsBlockCategories 1-3\nBlockSuspiciousArchive no\n"), 0);
    EXPECT_TRUE(has_message(captured_library(), LIB_DEPRECATED));
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES), "1-3");
    EXPECT_EQ(number_of(CONFIG_BLOCK_SUSPICIOUS_FILE), 0);
    config_free();

    /* The deprecated value never overrides one that is set. */
    ASSERT_EQ(load("WsBlockCategories 1-3\nBlockCategories 7\n"), 0);
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES), "7");
    // The 0 from the previous load is gone: config_free dropped it and this file does not name the
    // option, so the default is back.
    EXPECT_EQ(number_of(CONFIG_BLOCK_SUSPICIOUS_FILE), 1);
}

TEST_F(ConfigTest, AcceptedButUnreadOptionsLoad)
{
    // MaxConnections comes last on purpose: reading 5 shows that the lines before it were accepted
    // and did not stop the rest of the file from taking effect.
    EXPECT_EQ(load("DBodbcIni /etc/odbc.ini\nDBodbcLib /usr/lib/odbc.so\n"
                   "DBodbcDataSource Other\nDBUpdateDelay 2h\nMaxConnections 5\n"),
              0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 5);
}

TEST_F(ConfigTest, ChecksBetweenOptions)
{
    // TrickleDataSize must be strictly below ReserveDataSize, whose default is 1024. That is why
    // 2048 fails on its own, 1024 against 1024 fails too, and 1023 passes. GuiSupport and
    // DBSupport each require a certificate file. A NULL arg means that the message must carry no
    // arguments.
    const struct { const char *text; int rc; int message; const char *arg; } cases[] = {
        {"TrickleDataSize 1024\nReserveDataSize 1024\n", -1, CONFIG_MSG_TRICKLE_RESERVE, NULL},
        {"TrickleDataSize 2048\n", -1, CONFIG_MSG_TRICKLE_RESERVE, NULL},
        {"TrickleDataSize 1023\n", 0, 0, NULL},
        {"GuiSupport yes\n", -1, CONFIG_MSG_GUI_CERT, NULL},
        {"DBSupport yes\n", -1, CONFIG_MSG_GUI_CERT, NULL},
        {"GuiSupport yes\nGuiCertFile /etc/ormak/gui.pem\n", 0, 0, NULL},
        {"TemporaryDir tmp/palisar\n", -1, CONFIG_MSG_TEMPDIR_RELATIVE, "tmp/palisar"},
        {"TemporaryDir \"\"\n", -1, CONFIG_MSG_TEMPDIR_EMPTY, NULL},
        {"FTPDefaultServer 21\n", -1, CONFIG_MSG_NO_HOST, "FTPDefaultServer"},
        {"FTPDefaultServer ftp.example.org:21\n", 0, 0, NULL},
    };
    for (const auto &c : cases) {
        // The count below must cover this row alone, so messages from the row before are dropped.
        captured_errors().clear();
        EXPECT_EQ(load(c.text), c.rc) << c.text;
        if (c.message != 0) {
            // These checks report through the callback given to config_load, not through the
            // library's own. The size is asserted first because indexing an empty list would be
            // undefined.
            ASSERT_EQ(captured_errors().size(), 1u) << c.text;
            EXPECT_EQ(captured_errors()[0].id, c.message) << c.text;
            if (c.arg != NULL) {
                ASSERT_EQ(captured_errors()[0].args.size(), 1u);
                EXPECT_EQ(captured_errors()[0].args[0], c.arg);
            } else {
                EXPECT_TRUE(captured_errors()[0].args.empty());
            }
        } else {
            EXPECT_TRUE(captured_errors().empty()) << c.text;
        }
        // Each row must be a first load. A reload would keep earlier values when it fails and
        // follows different rules for some options.
        config_free();
    }
}

TEST_F(ConfigTest, DirectoriesAndConfigFileAreAdjusted)
{
    // TemporaryDir gets a trailing slash when it lacks one and keeps a single one when it has it.
    // A relative TemplateDir is joined to QuellorDir, so "pages" under /opt/q becomes
    // /opt/q/pages; an absolute one is left as it is.
    const struct { const char *text; const char *tmp; const char *tpl; } cases[] = {
        {"TemporaryDir /data/tmp\n", "/data/tmp/", "/usr/lib/Quellor/palisar/templates"},
        {"TemporaryDir /data/tmp/\nTemplateDir /srv/tpl\n", "/data/tmp/", "/srv/tpl"},
        {"QuellorDir /opt/q\nTemplateDir pages\n", "/var/tmp/", "/opt/q/pages"},
    };
    for (const auto &c : cases) {
        // The path is kept because the load records it as the ConfigFile option, which is compared
        // with it below.
        std::string path = write("adjust.conf", c.text);
        ASSERT_EQ(config_load(path.c_str(), capture_error), 0) << c.text;
        EXPECT_EQ(text_of(CONFIG_TEMPORARY_DIR), c.tmp);
        EXPECT_EQ(text_of(CONFIG_TEMPLATE_DIR), c.tpl);
        EXPECT_EQ(text_of(CONFIG_CONFIG_FILE), path);
        config_free();
    }
}

TEST_F(ConfigTest, DetectAllTypesTurnsEveryDetectOptionOn)
{
    // DetectAllTypes wins over the explicit "no" lines, even though they come after it in the
    // file.
    ASSERT_EQ(load("DetectAllTypes yes\nDetectADSPY no\nDetectGAME no\n"), 0);
    // The loop relies on the detect options having consecutive ids from CONFIG_DETECT_ADSPY to
    // CONFIG_DETECT_SPR. An unrelated id placed between them would be checked here as well.
    for (int id = CONFIG_DETECT_ADSPY; id <= CONFIG_DETECT_SPR; id++)
        EXPECT_EQ(number_of(id), 1) << config_option_id_name(id);
    config_free();
    // Without DetectAllTypes each option keeps its own setting. DetectADSPY defaults to 1, so the
    // 0 can only come from the file.
    ASSERT_EQ(load("DetectADSPY no\nDetectGAME yes\n"), 0);
    EXPECT_EQ(number_of(CONFIG_DETECT_ADSPY), 0);
    EXPECT_EQ(number_of(CONFIG_DETECT_GAME), 1);
}

TEST_F(ConfigTest, KeepAliveRules)
{
    // Without a mode, or with HEADER, the refresh and redirect intervals keep their values and
    // both trickle values are 0. In trickle mode it is the reverse: the trickle values take
    // KeepaliveInterval and KeepaliveDelay, here 40 and 5, while refresh and redirect read 0. The
    // mode is matched without regard to case. SendProgress no turns all of them to 0. The 30 in
    // the HEADER row is the default KeepaliveInterval.
    const struct {
        const char *text;
        int64_t keepalive, refresh, redirect, trickle_interval, trickle_delay;
    } cases[] = {
        {"KeepaliveInterval 40\nRefreshInterval 50\nRedirectInterval 60\nKeepaliveDelay 5\n",
         40, 50, 60, 0, 0},
        {"KeepAliveMode trickle\nKeepaliveInterval 40\nRefreshInterval 50\n"
         "RedirectInterval 60\nKeepaliveDelay 5\n",
         40, 0, 0, 40, 5},
        {"KeepAliveMode TRICKLE\nKeepaliveInterval 40\nKeepaliveDelay 5\n", 40, 0, 0, 40, 5},
        {"KeepAliveMode HEADER\nRefreshInterval 50\nRedirectInterval 60\n", 30, 50, 60, 0, 0},
        {"SendProgress no\nKeepaliveInterval 40\nRefreshInterval 50\nRedirectInterval 60\n",
         0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(load(c.text), 0) << c.text;
        EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL), c.keepalive) << c.text;
        EXPECT_EQ(number_of(CONFIG_REFRESH_INTERVAL), c.refresh) << c.text;
        EXPECT_EQ(number_of(CONFIG_REDIRECT_INTERVAL), c.redirect) << c.text;
        EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_INTERVAL), c.trickle_interval) << c.text;
        EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_DELAY), c.trickle_delay) << c.text;
        config_free();
    }
}

/* The trickle values follow KeepAliveMode alone: a reload that changes nothing else
 * must still change them, both ways. */
TEST_F(ConfigTest, AReloadOfTheModeAloneChangesTheTrickleValues)
{
    const char *header = "KeepaliveInterval 40\nKeepaliveDelay 5\n";
    const char *trickle = "KeepAliveMode trickle\nKeepaliveInterval 40\nKeepaliveDelay 5\n";
    // Nothing is freed between the steps, so every step after the first is a reload. The values
    // must go 0, 40, 0, 40, which fails if they are worked out only on the first load or only when
    // one of the interval options changes.
    const struct { const char *text; int64_t interval, delay; } steps[] = {
        {header, 0, 0}, {trickle, 40, 5}, {header, 0, 0}, {trickle, 40, 5}};
    for (const auto &c : steps) {
        ASSERT_EQ(load(c.text), 0) << c.text;
        EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_INTERVAL), c.interval) << c.text;
        EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_DELAY), c.delay) << c.text;
        // The same option is read through config_number too, so both ways of reading must follow
        // the reload.
        EXPECT_EQ(config_number(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, NULL), c.interval) << c.text;
    }
}

TEST_F(ConfigTest, NetworkConfigurationIsResolvedOnceForTheProcess)
{
    // A configured parent proxy goes with the value 1, which then has to survive everything below.
    ASSERT_EQ(load("HTTPProxyServer parent.example.org\n"), 0);
    const int32_t *p = (const int32_t *)config_get(CONFIG_NETWORK_CONFIGURATION);
    EXPECT_EQ(*p, 1);
    ASSERT_EQ(load("MaxConnections 3\n"), 0);   /* reload without a parent proxy */
    EXPECT_EQ(number_of(CONFIG_NETWORK_CONFIGURATION), 1);
    config_free();
    // Neither config_free nor an explicit 2 replaces the resolved value. It therefore also carries
    // over into later tests that run in the same process.
    ASSERT_EQ(load("NetworkConfiguration 2\n"), 0);
    EXPECT_EQ(number_of(CONFIG_NETWORK_CONFIGURATION), 1);
}

TEST_F(ConfigTest, SafeAnswersWithoutConfigurationOrOption)
{
    // These ids have no option behind them, whether or not a configuration is loaded, so the list
    // is tried once before and once after loading.
    const int without_option[] = {-1, 95, 133, 134, 1000};
    for (int id : without_option)
        EXPECT_EQ(config_get(id), nullptr) << id;

    /* Before loading: numbers read 0 through a valid pointer, texts NULL. */
    ASSERT_NE(config_get(CONFIG_MAX_CONNECTIONS), nullptr);
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_MAX_CONNECTIONS), 0);
    EXPECT_EQ(*(const uint64_t *)config_get(CONFIG_ARCHIVE_MAX_SIZE), 0u);
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_TRICKLE_KEEPALIVE_INTERVAL), 0);
    EXPECT_EQ(config_get(CONFIG_USER), nullptr);
    EXPECT_EQ(config_get(CONFIG_HTTP_PORT), nullptr);
    int32_t v = 5;
    // A result of 0 means that the value was refused; with nothing loaded there is nothing to
    // store it in.
    EXPECT_EQ(config_set(CONFIG_MAX_CONNECTIONS, &v), 0);
    EXPECT_EQ(config_dump_text(), nullptr);

    ASSERT_EQ(load("MaxConnections 7\n"), 0);
    for (int id : without_option) {
        EXPECT_EQ(config_get(id), nullptr) << id;
        EXPECT_EQ(config_set(id, &v), 0) << id;
    }
    // The trickle interval is derived from KeepAliveMode and KeepaliveInterval during loading, so
    // it can be read but not set.
    EXPECT_EQ(config_set(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, &v), 0);
}

TEST_F(ConfigTest, SettingValues)
{
    ASSERT_EQ(load("FTPPort 2121\nHTTPPort 8081\nUser proxy\nReserveDataSize 4096\n"), 0);

    // Size values are passed as 64-bit integers. The limit here is the ReserveDataSize of 4096
    // from the file: 4096 and 4097 are refused and leave the default 1 in place, while 4095 is
    // accepted. The rule is thus the same as the one applied on loading.
    uint64_t equal = 4096, above = 4097, below = 100, just_below = 4095;
    EXPECT_EQ(config_set(CONFIG_TRICKLE_DATA_SIZE, &equal), 0);
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE), 1);
    EXPECT_EQ(config_set(CONFIG_TRICKLE_DATA_SIZE, &above), 0);
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE), 1);
    EXPECT_EQ(config_set(CONFIG_TRICKLE_DATA_SIZE, &just_below), 1);
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE), 4095);
    EXPECT_EQ(config_set(CONFIG_TRICKLE_DATA_SIZE, &below), 1);

    /* HostPort values: cleared by NULL and by port 0, rebuilt through the library. */
    EXPECT_EQ(config_set(CONFIG_HTTP_PORT, NULL), 1);
    // Clearing the port does not bring back the implicit 8080, nor the 8081 from the file.
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "<none>");
    // The cast is needed only because the host member is a non-const pointer. Reads return a
    // separate value that hostport_of frees, so the literal itself must never reach
    // config_hostport_free.
    HostPortValue hp = {(char *)"127.0.0.1", 3129};
    EXPECT_EQ(config_set(CONFIG_HTTP_PORT, &hp), 1);
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "127.0.0.1:3129");
    HostPortValue bare = {NULL, 3130};
    EXPECT_EQ(config_set(CONFIG_HTTP_PORT, &bare), 1);
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "-:3130");
    // Port 0 means no value even when a host is given, so the 2121 from the file is cleared and
    // the call still counts as a success.
    HostPortValue zero = {(char *)"127.0.0.1", 0};
    EXPECT_EQ(config_set(CONFIG_FTP_PORT, &zero), 1);
    EXPECT_EQ(hostport_of(CONFIG_FTP_PORT), "<none>");
    // A host with a space and line breaks is refused with 0, unlike the clearing calls above,
    // which return 1. The option stays without a value.
    HostPortValue bad = {(char *)"bad host\r\nQUIT", 21};
    EXPECT_EQ(config_set(CONFIG_FTP_DEFAULT_SERVER, &bad), 0);
    EXPECT_EQ(hostport_of(CONFIG_FTP_DEFAULT_SERVER), "<none>");

    /* Texts: the empty text and NULL leave no value. */
    EXPECT_EQ(config_set(CONFIG_USER, ""), 1);
    EXPECT_EQ(text_of(CONFIG_USER), "<none>");
    EXPECT_EQ(config_set(CONFIG_USER, "daemon"), 1);
    EXPECT_EQ(text_of(CONFIG_USER), "daemon");
    EXPECT_EQ(config_set(CONFIG_USER, NULL), 1);
    EXPECT_EQ(text_of(CONFIG_USER), "<none>");

    /* TimeSpans are set as 64-bit seconds and read as 32-bit. */
    int64_t span = 90;
    // The argument must point to 64 bits even though the read below uses 32. Passing an int32_t
    // would let config_set read past the variable.
    EXPECT_EQ(config_set(CONFIG_CLIENT_TIMEOUT, &span), 1);
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_CLIENT_TIMEOUT), 90);
    /* A NULL number stores 0. */
    EXPECT_EQ(config_set(CONFIG_MAX_CONNECTIONS, NULL), 1);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 0);
}

TEST_F(ConfigTest, NumberPointersStayValidAndStable)
{
    ASSERT_EQ(load("MaxConnections 200\n"), 0);
    // The pointer is kept across a set and a reload. Callers may hold such a pointer without a
    // lock, so a change must put the new value elsewhere instead of overwriting this one.
    const int32_t *before = (const int32_t *)config_get(CONFIG_MAX_CONNECTIONS);
    int32_t v = 300;
    ASSERT_EQ(config_set(CONFIG_MAX_CONNECTIONS, &v), 1);
    /* The pointer read before keeps its value; a new read sees the new one. */
    EXPECT_EQ(*before, 200);
    EXPECT_EQ(*(const int32_t *)config_get(CONFIG_MAX_CONNECTIONS), 300);

    // By the end three values exist side by side: 200 through the first pointer, 300 through this
    // one and 400 for new reads.
    const int32_t *mid = (const int32_t *)config_get(CONFIG_MAX_CONNECTIONS);
    ASSERT_EQ(load("MaxConnections 400\n", "second.conf"), 0);
    EXPECT_EQ(*before, 200);
    EXPECT_EQ(*mid, 300);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 400);
}

TEST_F(ConfigTest, ReloadReplacesValuesButKeepsTheModes)
{
    ASSERT_EQ(load("MaxConnections 200\nUser first\nDaemonMode 2\n"), 0);
    // The file gives DebugMode as yes or no, but config_set can store another number. The 3 makes
    // the kept value differ from the 1 that "yes" would give.
    int32_t debug = 3;
    ASSERT_EQ(config_set(CONFIG_DEBUG_MODE, &debug), 1);

    // The second file tries to change both modes and leaves User out. The modes must stay at 2 and
    // 3, while User goes back to its default "nobody" instead of keeping "first".
    std::string second = write("second.conf", "MaxConnections 300\nDaemonMode 0\nDebugMode yes\n");
    ASSERT_EQ(config_load(second.c_str(), capture_error), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 300);
    EXPECT_EQ(text_of(CONFIG_USER), "nobody");
    EXPECT_EQ(text_of(CONFIG_CONFIG_FILE), second);
    EXPECT_EQ(number_of(CONFIG_DAEMON_MODE), 2);
    EXPECT_EQ(number_of(CONFIG_DEBUG_MODE), 3);
}

TEST_F(ConfigTest, FailedReloadKeepsEveryValue)
{
    std::string first = write("first.conf", "MaxConnections 200\nUser first\nFTPPort 2121\n");
    ASSERT_EQ(config_load(first.c_str(), capture_error), 0);
    // Where a row has a good option, it comes before the fault, so a load that applied lines one
    // by one would show 300. ReserveDataSize 1 fails because the default TrickleDataSize is also
    // 1. A file with only comments is accepted as a first load but refused as a reload. The
    // library flag marks rows where any nonzero result will do; the others must return exactly -1.
    const struct { const char *text; bool library; } cases[] = {
        {"MaxConnections 300\nNoSuchOption 1\n", true},
        {"MaxConnections 300\nUser second\nReserveDataSize 1\n", false},
        {"MaxConnections 300\nTemporaryDir relative\n", false},
        {"MaxConnections 99999\n", true},
        {"# nothing\n", true},
    };
    for (const auto &c : cases) {
        captured_errors().clear();
        int rc = load(c.text, "bad.conf");
        EXPECT_NE(rc, 0) << c.text;
        if (!c.library) {
            EXPECT_EQ(rc, -1) << c.text;
        }
        EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 200) << c.text;
        EXPECT_EQ(text_of(CONFIG_USER), "first") << c.text;
        EXPECT_EQ(hostport_of(CONFIG_FTP_PORT), "-:2121") << c.text;
        // The recorded path must still name the file whose values are in use, not the one that was
        // refused.
        EXPECT_EQ(text_of(CONFIG_CONFIG_FILE), first) << c.text;
    }
    EXPECT_NE(config_load((dir + "/absent.conf").c_str(), capture_error), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 200);

    /* The layer still reloads afterwards. */
    ASSERT_EQ(load("MaxConnections 500\n", "good.conf"), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 500);
}

TEST_F(ConfigTest, ReadersDuringReloadSeeOneConsistentValue)
{
    // The two files differ in everything the readers check except KeepaliveInterval, which is 40
    // in both, so the derived trickle interval can only be 0 or 40. Each read is checked alone:
    // one round may see 100 from the first file and "bravo" from the second.
    std::string a = write("a.conf", "MaxConnections 100\nUser alpha\nHTTPPort 127.0.0.1:8001\n"
                                    "ArchiveMaxSize 1G\nKeepaliveInterval 40\n");
    std::string b = write("b.conf", "MaxConnections 200\nUser bravo\nHTTPPort 127.0.0.1:8002\n"
                                    "ArchiveMaxSize 2G\nKeepaliveInterval 40\n"
                                    "KeepAliveMode trickle\n");
    ASSERT_EQ(config_load(a.c_str(), capture_error), 0);
    // This is set before any reader starts; TearDown puts it back to 0 for the next test.
    policy_set_acl_loaded(1);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // The lambda captures by reference, so done and bad must outlive the threads; the joins below
    // ensure that. Readers only count mismatches, and the main thread checks the total once.
    auto reader = [&]() {
        PolicyView *view = policy_view_new();
        int64_t span = 7;
        // Each thread overrides the interval in a view of its own. Reads through that view must
        // give 7 throughout, although every reload brings 40 for the option itself.
        config_set_for_policy(CONFIG_KEEPALIVE_INTERVAL, &span, view);
        /* Each reader checks at least a few rounds, however fast the reloads end. */
        for (int round = 0; !done.load() || round < 50; round++) {
            // This pointer is held for the whole round and tested again at its end, when reloads
            // may have replaced the value meanwhile.
            const int32_t *n = (const int32_t *)config_get(CONFIG_MAX_CONNECTIONS);
            if (*n != 100 && *n != 200)
                bad++;
            const uint64_t *size = (const uint64_t *)config_get(CONFIG_ARCHIVE_MAX_SIZE);
            if (*size != (1ULL << 30) && *size != (2ULL << 30))
                bad++;
            std::string user = text_of(CONFIG_USER, view);
            if (user != "alpha" && user != "bravo")
                bad++;
            std::string port = hostport_of(CONFIG_HTTP_PORT);
            if (port != "127.0.0.1:8001" && port != "127.0.0.1:8002")
                bad++;
            if (number_of(CONFIG_KEEPALIVE_INTERVAL, view) != 7)
                bad++;
            // The NULL view leaves the thread's override out, so this reads the value derived by
            // the load and not one based on 7.
            const int64_t trickle = config_number(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, NULL);
            if (trickle != 0 && trickle != 40)
                bad++;
            /* An old pointer stays readable across reloads. */
            if (*n != 100 && *n != 200)
                bad++;
        }
        policy_view_free(view);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back(reader);
    // File a is already loaded, so starting with b makes every one of the 200 reloads change the
    // values.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(config_load((i % 2 == 0 ? b : a).c_str(), capture_error), 0);
    // The flag must be set before joining, because the readers keep looping until they see it.
    done = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ConfigTest, DumpListsDefaultsThenTheFileOptions)
{
    ASSERT_EQ(load("MaxConnections 200\nLogFile /var/log/palisar.log\nUser proxy\n"), 0);
    // The text is allocated for the caller, so it is copied into a std::string and freed at once.
    char *raw = config_dump_text();
    ASSERT_NE(raw, nullptr);
    std::string text = raw;
    free(raw);
    EXPECT_EQ(config_last_status(), 0);

    // Values are written in the form the file uses: 60 seconds as 1m, 1800 as 30m, 2147483648 as
    // 2G, and a text with a blank in quotes. The last entry begins with a line break to show that
    // the file's options start their lines without "# ".
    const char *present[] = {
        "# ClientTimeout 1m\n",
        "# ArchiveMaxSize 2G\n",
        "# AllowedHttpConnectPorts \"443, 563\"\n",
        "# ProgressHoldTime 30m\n",
        "# HTTPPort <no default value available>\n",
        "# DBodbcIni <no default value available>\n",
        "\nMaxConnections 200\nLogFile /var/log/palisar.log\nUser proxy\n",
    };
    for (const char *p : present)
        EXPECT_NE(text.find(p), std::string::npos) << p;
    /* Options set in the file have no default line; options with status bit 1 or 2
     * appear only when set. */
    const char *absent[] = {"# MaxConnections", "# User ", "# LogFile", "# MemoryCacheSize",
                            "# ConfigFile", "# WsBlockCategories", "# NetworkConfiguration"};
    for (const char *p : absent)
        EXPECT_EQ(text.find(p), std::string::npos) << p;
    /* Order: entries outside the default set, then the default set in name order
     * (options without default value included), then the file's options. */
    size_t no_default = text.find("# DBodbcIni <no default");
    size_t a_default = text.find("# ClientTimeout 1m");
    size_t from_file = text.find("MaxConnections 200");
    EXPECT_LT(no_default, a_default);
    EXPECT_LT(a_default, from_file);
    // "User proxy" and its line break are 11 characters, so the dump must end with the last option
    // of the file.
    EXPECT_EQ(text.substr(text.size() - 11), "User proxy\n");
}

TEST_F(ConfigTest, DumpOfDefaults)
{
    // The file sets no option, so every line of the dump has to be a commented one.
    ASSERT_EQ(load("\n"), 0);
    char *raw = config_dump_text();
    ASSERT_NE(raw, nullptr);
    std::string text = raw;
    free(raw);
    EXPECT_NE(text.find("# MaxConnections 1024\n"), std::string::npos);
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // This has to stop the test: with npos, end + 1 would wrap round to 0 and the loop would
        // start over without end.
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(text.compare(pos, 2, "# "), 0) << text.substr(pos, end - pos);
        pos = end + 1;
    }
}

TEST_F(ConfigTest, PasswordsNeverReachTheMessageCallback)
{
    // Three options are given twice, two of them passwords, and one repetition differs only in
    // case. The repeated values contain "secret", so any leak into a message can be found by that
    // word.
    ASSERT_EQ(load("GuiCertPass first-secret\nGuiCertPass second-secret\n"
                   "HTTPProxyPassword p1\nhttpproxypassword p2-secret\n"
                   "User alpha\nUser bravo\n"),
              0);
    int multiple = 0;
    for (const auto &m : captured_library()) {
        for (const auto &arg : m.args)
            EXPECT_EQ(arg.find("secret"), std::string::npos) << m.id << " " << arg;
        if (m.id == LIB_MULTIPLE) {
            multiple++;
            // The arguments are the option's name and the repeated value. User shows its value
            // "bravo", while the passwords must appear as asterisks; the size is asserted before
            // both are indexed.
            ASSERT_EQ(m.args.size(), 2u);
            if (m.args[0] == "User")
                EXPECT_EQ(m.args[1], "bravo");
            else
                EXPECT_EQ(m.args[1], "********");
        }
    }
    EXPECT_EQ(multiple, 3);
    // The masking applies to the messages alone; the stored value is the real one, and the last
    // one given.
    EXPECT_EQ(text_of(CONFIG_GUI_CERT_PASS), "second-secret");
    config_free();

    captured_library().clear();
    // An unterminated quote fails validation. The text reported for the refused line must not
    // contain the password either.
    EXPECT_EQ(load("UrlcheckPassword \"open-secret\n"), -1);
    EXPECT_TRUE(has_message(captured_library(), LIB_VALIDATION_FAILED));
    for (const auto &m : captured_library())
        for (const auto &arg : m.args)
            EXPECT_EQ(arg.find("secret"), std::string::npos) << m.id << " " << arg;
}

TEST_F(ConfigTest, NamesAndTypes)
{
    const struct { int type; const char *name; } types[] = {
        {CONFIG_TYPE_STRING, "String"},   {CONFIG_TYPE_INTEGER, "Integer"},
        {CONFIG_TYPE_TIMESPAN, "TimeSpan"}, {CONFIG_TYPE_EMAIL, "EmailAddress"},
        {CONFIG_TYPE_SIZE, "Size"},       {CONFIG_TYPE_HOSTPORT, "HostPort"},
        {CONFIG_TYPE_BOOL, "Bool"},
    };
    for (const auto &t : types)
        EXPECT_STREQ(config_type_name(t.type), t.name);
    // The seven types take the numbers 0 to 6 if the table above is complete, and one step outside
    // at either end must give NULL instead of reading past the names.
    EXPECT_EQ(config_type_name(7), nullptr);
    EXPECT_EQ(config_type_name(-1), nullptr);
    // The file's name for an option can differ from its id by more than case: this one has a
    // hyphen where the id has an underscore.
    EXPECT_STREQ(config_option_id_name(CONFIG_DETECT_HEUR_DBLEXT), "DetectHEUR-DBLEXT");
    EXPECT_STREQ(config_option_id_name(CONFIG_ADD_ICAP_DATE_HEADER), "AddIcapDateHeader");
    EXPECT_EQ(config_option_id_name(95), nullptr);
    EXPECT_STREQ(config_policy_name(NULL), "default");
    EXPECT_EQ(config_copyright_text(0), config_copyright_text(1));
}

/* The dump-config mode through the real catalogue: defaults on standard output, or the
 * reasons and message 10436 on standard error. */
class ConfigInitialTest : public ConfigTest {
protected:
    void SetUp() override
    {
        // The base class goes first because it creates the directory and clears the lists. LC_ALL
        // is set before the catalogue is loaded, since the tests below compare the wording of its
        // messages.
        ConfigTest::SetUp();
        setenv("LC_ALL", "C", 1);
        ASSERT_EQ(msg_catalogue_load(), 0);
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp, so the catalogue is closed before the
        // configuration is freed and the directory removed.
        msg_catalogue_close();
        ConfigTest::TearDown();
    }
};

TEST_F(ConfigInitialTest, DumpsTheEffectiveConfiguration)
{
    std::string path = write("dump.conf", "MaxConnections 12\n");
    testing::internal::CaptureStdout();
    int rc = config_load_initial(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // The capture has already ended here, so a failed assertion does not leave standard output
    // redirected for later tests.
    ASSERT_EQ(rc, 0);
    EXPECT_NE(out.find("# ClientTimeout 1m\n"), std::string::npos);
    EXPECT_NE(out.find("\nMaxConnections 12\n"), std::string::npos);
    EXPECT_EQ(out.find("# MaxConnections"), std::string::npos);
    /* The configuration stays loaded afterwards. */
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 12);
}

TEST_F(ConfigInitialTest, FailuresExplainThemselvesOnStandardError)
{
    // The first reason comes from the check between two options, the other two from the library's
    // own messages, so both routes to standard error are covered.
    const struct { const char *text; const char *reason; } cases[] = {
        {"TrickleDataSize 5000\n",
         "ERROR: error while parsing config file, ReserveDataSize must be greater than "
         "TrickleDataSize\n"},
        {"NoSuchOption 1\n", "Option NoSuchOption is unknown."},
        {"DebugLevel 8\n", "Accepted values are numbers between 0 and 7."},
    };
    for (const auto &c : cases) {
        std::string path = write("bad.conf", c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = config_load_initial(path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1) << c.text;
        // A refused file must not produce a partial dump, so standard output stays empty.
        EXPECT_EQ(out, "") << c.text;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << err;
        EXPECT_NE(err.find("ERROR: could not load config file " + path + "\n"),
                  std::string::npos)
            << err;
        /* The reason is given once, by the repeated load. */
        EXPECT_EQ(err.find(c.reason), err.rfind(c.reason)) << err;
    }
    // A file that cannot be opened also gets two messages: the library's read error and the
    // closing line that names the path.
    std::string absent = dir + "/absent.conf";
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_load_initial(absent.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Read error in file " + absent + "."), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: could not load config file " + absent), std::string::npos);
}

} // namespace

/* A reload, like SIGHUP's, of a valid file whose last line repeats an option takes the
 * new values, as the first load of the same file does. */
TEST_F(ConfigTest, ReloadOfFileEndingInRepeatedOptionTakesNewValues)
{
    std::string first = write("first.conf", "MaxConnections 200\n");
    ASSERT_EQ(config_load(first.c_str(), capture_error), 0);
    // This is a reload, since first.conf is still loaded. The repetition on the last line is only
    // worth a notice, so the call must return 0 and take both the last MaxConnections, 400, and
    // User, instead of keeping 200 as after a refused reload.
    ASSERT_EQ(load("MaxConnections 300\nUser second\nMaxConnections 400\n", "again.conf"), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 400);
    EXPECT_EQ(text_of(CONFIG_USER), "second");
}
