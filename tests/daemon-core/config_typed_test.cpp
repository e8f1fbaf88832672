/* Tests of the typed option reads: each type's value, defaults, reloads, views and misuse. */
#include "daemon/core/config.h"

#include <stdlib.h>

#include <memory>
#include <string>

#include "daemon/core/policy_view.h"
#include "tests/daemon-core/config_fixture.h"

namespace {

enum Kind { TEXT, NUMBER, SIZE, FLAG, HOSTPORT };
const Kind k_kinds[] = {TEXT, NUMBER, SIZE, FLAG, HOSTPORT};

/* The value of id read through the accessor of kind, as text: texts as they are (also
 * through config_text_dup, which must agree, "<null>" for its NULL), numbers in
 * decimal, HostPort values as "host:port" ("-" for no host, "<none>" for no value). */
std::string read_as(Kind kind, int id, PolicyView *view = nullptr)
{
    switch (kind) {
    case TEXT: {
        std::string text = config_text(id, view);
        char *dup = config_text_dup(id, view);
        std::string copy = dup != nullptr ? dup : "<null>";
        free(dup);
        if (copy != (text.empty() ? "<null>" : text))
            return "config_text \"" + text + "\" but config_text_dup \"" + copy + "\"";
        return text;
    }
    case NUMBER: return std::to_string(config_number(id, view));
    case SIZE: return std::to_string(config_size(id, view));
    case FLAG: return config_flag(id, view) ? "true" : "false";
    case HOSTPORT: {
        ConfigHostPort hp = config_hostport(id, view);
        if (hp == nullptr)
            return "<none>";
        return std::string(hp->host != nullptr ? hp->host : "-") + ":" + std::to_string(hp->port);
    }
    }
    return "?";
}

/* What an accessor of kind answers when it has nothing to read. */
std::string default_of(Kind kind)
{
    switch (kind) {
    case TEXT: return "";
    case NUMBER:
    case SIZE: return "0";
    case FLAG: return "false";
    case HOSTPORT: return "<none>";
    }
    return "?";
}

const char k_first[] = "MaxConnections 200\n"
                       "EmailTo admin@example.org\n"
                       "ArchiveMaxSize 3G\n"
                       "ICAPPort 127.0.0.1:1344\n"
                       "KeepAliveMode trickle\n"
                       "KeepaliveDelay 5\n"
                       "AllowHTTPConnect yes\n";

const char k_reloaded[] = "MaxConnections 300\n"
                          "User proxy\n"
                          "ArchiveMaxSize 1M\n"
                          "ICAPPort 1345\n"
                          "FTPPort 2121\n"
                          "ClientTimeout 2m\n"
                          "DetectAllTypes yes\n";

/* Each row: an option, its accessor, its value with k_first, then after reloading
 * k_reloaded. Defaults are the rows whose option neither file names. */
const struct {
    int id;
    Kind kind;
    const char *first;
    const char *reloaded;
} k_cases[] = {
    /* String and EmailAddress */
    {CONFIG_USER, TEXT, "nobody", "proxy"},
    {CONFIG_EMAIL_TO, TEXT, "admin@example.org", ""},
    {CONFIG_TEMPORARY_DIR, TEXT, "/var/tmp/", "/var/tmp/"},
    {CONFIG_LOG_FILE, TEXT, "", ""},
    {CONFIG_KEEPALIVE_MODE, TEXT, "trickle", ""},
    /* Integer and TimeSpan, the derived TimeSpans included */
    {CONFIG_MAX_CONNECTIONS, NUMBER, "200", "300"},
    {CONFIG_HTTP_PROXY_PORT, NUMBER, "3128", "3128"},
    {CONFIG_CLIENT_TIMEOUT, NUMBER, "60", "120"},
    {CONFIG_TRICKLE_KEEPALIVE_DELAY, NUMBER, "5", "0"},
    {CONFIG_TRICKLE_KEEPALIVE_INTERVAL, NUMBER, "30", "0"},
    /* Size */
    {CONFIG_ARCHIVE_MAX_SIZE, SIZE, "3221225472", "1048576"},
    {CONFIG_RESERVE_DATA_SIZE, SIZE, "1024", "1024"},
    /* Bool, the Detect rule included */
    {CONFIG_ALLOW_HTTP_CONNECT, FLAG, "true", "false"},
    {CONFIG_SEND_PROGRESS, FLAG, "true", "true"},
    {CONFIG_DETECT_APPL, FLAG, "false", "true"},
    /* HostPort, the implicit HTTP listener included */
    {CONFIG_ICAP_PORT, HOSTPORT, "127.0.0.1:1344", "-:1345"},
    {CONFIG_FTP_PORT, HOSTPORT, "<none>", "-:2121"},
    {CONFIG_HTTP_PORT, HOSTPORT, "<none>", "<none>"},
    {CONFIG_FTP_DEFAULT_SERVER, HOSTPORT, "<none>", "<none>"},
};

TEST_F(ConfigTest, TypedReadsGiveEachTypeItsValueAndFollowAReload)
{
    ASSERT_EQ(load(k_first), 0);
    for (const auto &c : k_cases)
        EXPECT_EQ(read_as(c.kind, c.id), c.first) << config_option_id_name(c.id);
    ASSERT_EQ(load(k_reloaded), 0);
    for (const auto &c : k_cases)
        EXPECT_EQ(read_as(c.kind, c.id), c.reloaded) << config_option_id_name(c.id);
}

TEST_F(ConfigTest, TypedReadOfAnotherTypeGivesTheDefault)
{
    ASSERT_EQ(load(k_first), 0);
    for (const auto &c : k_cases)
        for (Kind other : k_kinds) {
            if (other != c.kind) {
                EXPECT_EQ(read_as(other, c.id), default_of(other))
                    << config_option_id_name(c.id) << " read as kind " << other;
            }
        }
    /* An EmailAddress is a text; a Size is not a number of the int32 kind. */
    EXPECT_EQ(config_text(CONFIG_EMAIL_TO), "admin@example.org");
    EXPECT_EQ(config_number(CONFIG_ARCHIVE_MAX_SIZE), 0);
}

TEST_F(ConfigTest, TypedReadsWithoutOptionOrConfigurationGiveTheDefault)
{
    /* Before the first load every accessor answers its default. */
    for (const auto &c : k_cases)
        EXPECT_EQ(read_as(c.kind, c.id), default_of(c.kind)) << config_option_id_name(c.id);
    ASSERT_EQ(load(k_first), 0);
    for (int id : {95, 133, 134, -1})
        for (Kind kind : k_kinds)
            EXPECT_EQ(read_as(kind, id), default_of(kind)) << id << " read as kind " << kind;
}

struct ViewDeleter {
    void operator()(PolicyView *v) const { policy_view_free(v); }
};

TEST_F(ConfigTest, TypedReadsSeeARequestsOverrides)
{
    ASSERT_EQ(load(k_first + std::string("BlockCategories 1-3\n")), 0);
    policy_set_acl_loaded(1);
    std::unique_ptr<PolicyView, ViewDeleter> view(policy_view_new()), none(policy_view_new());
    ASSERT_NE(view, nullptr);
    int32_t off = 0;
    uint64_t reserve = 4096;
    int64_t span = 7;
    HostPortValue icap = {(char *)"127.0.0.2", 11344};
    ASSERT_EQ(config_set_for_policy(CONFIG_ALLOW_HTTP_CONNECT, &off, view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_RESERVE_DATA_SIZE, &reserve, view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_DELAY, &span, view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_ICAP_PORT, &icap, view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_USER, "override", view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_BLOCK_CATEGORIES, "4", view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_BLOCK_CATEGORIES, NULL, none.get()), 1);

    const struct { int id; Kind kind; const char *with_view; } cases[] = {
        {CONFIG_ALLOW_HTTP_CONNECT, FLAG, "false"},
        {CONFIG_RESERVE_DATA_SIZE, SIZE, "4096"},
        {CONFIG_TRICKLE_KEEPALIVE_DELAY, NUMBER, "7"},
        {CONFIG_ICAP_PORT, HOSTPORT, "127.0.0.2:11344"},
        {CONFIG_USER, TEXT, "override"},
        {CONFIG_BLOCK_CATEGORIES, TEXT, "4"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read_as(c.kind, c.id, view.get()), c.with_view) << config_option_id_name(c.id);
        EXPECT_NE(read_as(c.kind, c.id), c.with_view) << config_option_id_name(c.id);
    }
    /* A request without categories of its own blocks none; one following the global
     * list reads NULL through config_text_dup. */
    char *empty = config_text_dup(CONFIG_BLOCK_CATEGORIES, none.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
    std::unique_ptr<PolicyView, ViewDeleter> untouched(policy_view_new());
    EXPECT_EQ(config_text_dup(CONFIG_BLOCK_CATEGORIES, untouched.get()), nullptr);
}

TEST(ConfigCstr, EmptyTextIsNull)
{
    const std::string empty, text = "a";
    EXPECT_EQ(config_cstr(empty), nullptr);
    EXPECT_STREQ(config_cstr(text), "a");
}

} // namespace
