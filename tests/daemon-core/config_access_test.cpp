/* Tests of the option layer's further operations: writes and reads without the lock, the
 * by-value TrickleDataSize setter, whether a view changes an option, the resolved readers,
 * the deprecated-option message and freeing the table alone. */
#include "daemon/core/config.h"

#include <memory>
#include <string>

#include "tests/daemon-core/captured_log.h"
#include "tests/daemon-core/config_fixture.h"

namespace {

// Lets a unique_ptr release a view through policy_view_free, so the view also goes when a failed
// ASSERT_ returns early from the test body.
struct ViewDeleter {
    void operator()(PolicyView *v) const { policy_view_free(v); }
};
using View = std::unique_ptr<PolicyView, ViewDeleter>;

// Several expectations rest on these values: the reserve of 4096 limits trickle writes, and
// "proxy" and 50 are what the view comparisons run against. No FTP port is set, which the HostPort
// cases need.
const char BASE[] = "ReserveDataSize 4096\nTrickleDataSize 10\nUser proxy\nDetectJOKE yes\n"
                    "DetectPCK no\nNetworkConfiguration 2\nMaxConnections 50\n";

// The cases run in order over one table and one view, so each starts from what the earlier ones
// wrote. A size is accepted only when it is below the reserve in force for its target.
TEST_F(ConfigTest, TrickleDataSizeByValue)
{
    ASSERT_EQ(load(BASE), 0);
    policy_set_acl_loaded(1);
    View view(policy_view_new());
    // Lowers the reserve for the view alone, which gives the setter two limits: 4096 for the table
    // and 100 for the view. That is why 100 is refused and 99 taken with the view, while 4095
    // passes without it.
    uint64_t reserve = 100;
    ASSERT_EQ(config_set_for_policy(CONFIG_RESERVE_DATA_SIZE, &reserve, view.get()), 1);
    const struct {
        uint64_t size;
        bool with_view;
        int rc;
        int64_t global, mine;   /* what the table and the view read afterwards */
    } cases[] = {
        {4097, false, 0, 10, 10},  {4096, false, 0, 10, 10},  {4095, false, 1, 4095, 4095},
        {100, true, 0, 4095, 4095}, {99, true, 1, 4095, 99},   {0, true, 1, 4095, 0},
    };
    // Worked through: 4097 and 4096 are refused and both sides keep the 10 from BASE. 4095 goes
    // into the table, and the view reads it too because it has no size of its own. After 99 is
    // stored for the view the two part: the table stays at 4095, the view reads 99, then 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.with_view ? " for the request" : ""));
        EXPECT_EQ(config_set_trickle_data_size(c.size, c.with_view ? view.get() : NULL), c.rc);
        EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE), c.global);
        EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE, view.get()), c.mine);
    }
}

// Follows one option through the table and a view: first the table's entry answers for both, then
// the view's own entry takes precedence for that view only.
TEST_F(ConfigTest, UnlockedWritesAndTheOptionInForce)
{
    ASSERT_EQ(load(BASE), 0);
    policy_set_acl_loaded(1);
    View view(policy_view_new());
    EXPECT_EQ(config_set_for_policy_unlocked(CONFIG_USER, "squid", NULL), 1);
    EXPECT_EQ(text_of(CONFIG_USER), "squid");
    // Above the 4096 reserve from BASE, so the unlocked write must refuse it just as the by-value
    // setter does.
    uint64_t above = 5000;
    EXPECT_EQ(config_set_for_policy_unlocked(CONFIG_TRICKLE_DATA_SIZE, &above, NULL), 0);

    // The view holds no user yet, so the lookup falls back to the table's entry. The pointer is
    // kept to show below that a store for the view leaves that entry in place.
    ConfigOption *global = config_option_for_policy_unlocked(CONFIG_USER, view.get());
    ASSERT_NE(global, nullptr);
    EXPECT_STREQ(config_option_name(global), "User");
    EXPECT_STREQ((const char *)config_option_get(global), "squid");
    EXPECT_EQ(config_set_for_policy_unlocked(CONFIG_USER, "nobody", view.get()), 1);
    ConfigOption *mine = config_option_for_policy_unlocked(CONFIG_USER, view.get());
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, global);
    EXPECT_STREQ((const char *)config_option_get(mine), "nobody");
    EXPECT_EQ(config_option_for_policy_unlocked(CONFIG_USER, NULL), global);
    // An id without an option gives a null pointer, view or not. So does the known option on the
    // next line, which BASE does not set.
    EXPECT_EQ(config_option_for_policy_unlocked(95, view.get()), nullptr);
    EXPECT_EQ(config_option_for_policy_unlocked(CONFIG_TRICKLE_KEEPALIVE_DELAY, NULL), nullptr);
}

// Compares what is stored for a request with what the table holds. Storing a value equal to the
// table's does not count as a change, and text is compared with regard to case: "Proxy" differs
// from "proxy".
TEST_F(ConfigTest, WhetherAViewChangesAnOption)
{
    ASSERT_EQ(load(BASE), 0);
    policy_set_acl_loaded(1);
    int32_t same_number = 50, other_number = 51;
    HostPortValue ftp = {(char *)"127.0.0.1", 2121};
    const struct {
        const char *what;
        int id;
        const void *value;   /* stored for the request first; NULL: nothing stored */
        // Needed beside value because a stored NULL differs from nothing stored: for the user, the
        // first gives 1, since the table has "proxy", and the second gives 0.
        bool store;
        int changes;
    } cases[] = {
        {"nothing set for the request", CONFIG_USER, NULL, false, 0},
        {"the same text", CONFIG_USER, "proxy", true, 0},
        {"another text", CONFIG_USER, "Proxy", true, 1},
        {"no text where the table has one", CONFIG_USER, NULL, true, 1},
        {"the same number", CONFIG_MAX_CONNECTIONS, &same_number, true, 0},
        {"another number", CONFIG_MAX_CONNECTIONS, &other_number, true, 1},
        {"a HostPort where the table has none", CONFIG_FTP_PORT, &ftp, true, 1},
        {"no HostPort, as in the table", CONFIG_FTP_PORT, NULL, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new view for each case, so that no stored value carries over into the next comparison.
        View view(policy_view_new());
        if (c.store) {
            ASSERT_EQ(config_set_for_policy(c.id, c.value, view.get()), 1);
        }
        EXPECT_EQ(config_view_changes(c.id, view.get()), c.changes);
        // Without a view there is nothing to differ, so the answer is 0 even in the rows where the
        // view does change the option.
        EXPECT_EQ(config_view_changes(c.id, NULL), 0);
    }
    View view(policy_view_new());
    EXPECT_EQ(config_view_changes(95, view.get()), 0);
}

/* A session's view is cleared between requests: nothing of one request's overrides or
 * access-control state may reach the next. */
TEST_F(ConfigTest, AClearedViewIsFreshForTheNextRequest)
{
    ASSERT_EQ(load(BASE), 0);
    policy_set_acl_loaded(1);
    View view(policy_view_new());
    int32_t connections = 7;
    ASSERT_EQ(config_set_for_policy(CONFIG_USER, "nobody", view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_MAX_CONNECTIONS, &connections, view.get()), 1);
    // Static, so that the counter outlives the view, which keeps a pointer to it. It is set to 0
    // separately because a static keeps its count when the test is repeated in one process.
    static int released;
    released = 0;
    // The counter itself serves as the access-control state: the release function gets it back as
    // its argument and adds one for each call.
    view->acl = &released;
    view->acl_free = [](void *acl) { ++*static_cast<int *>(acl); };

    policy_view_clear(view.get());
    EXPECT_EQ(released, 1);
    EXPECT_EQ(view->acl, nullptr);
    EXPECT_EQ(config_view_changes(CONFIG_USER, view.get()), 0);
    EXPECT_EQ(config_view_changes(CONFIG_MAX_CONNECTIONS, view.get()), 0);
    EXPECT_EQ(text_of(CONFIG_USER, view.get()), "proxy");

    /* The view takes the next request's overrides as a new one would. */
    ASSERT_EQ(config_set_for_policy(CONFIG_USER, "other", view.get()), 1);
    EXPECT_EQ(text_of(CONFIG_USER, view.get()), "other");
    EXPECT_EQ(text_of(CONFIG_USER), "proxy");
    // The first clear left acl null, so this one has no state to release and the count must stay
    // at 1.
    policy_view_clear(view.get());
    EXPECT_EQ(released, 1) << "released once";
}

TEST_F(ConfigTest, ResolvedReadersWithoutTheLock)
{
    EXPECT_EQ(config_detect_unlocked(CONFIG_DETECT_JOKE), 0) << "before the first load";
    ASSERT_EQ(load(BASE), 0);
    EXPECT_EQ(config_network_configuration_unlocked(), 2);
    EXPECT_EQ(config_detect_unlocked(CONFIG_DETECT_JOKE), 1);
    EXPECT_EQ(config_detect_unlocked(CONFIG_DETECT_PCK), 0);
    // Ids outside the detection range give -1, which differs from the 0 of an option that is off.
    // The next line tries the id just past the end of the range.
    EXPECT_EQ(config_detect_unlocked(CONFIG_USER), -1);
    EXPECT_EQ(config_detect_unlocked(CONFIG_DETECT_SPR + 1), -1);
    // The all-types option overrides the single ones: DetectPCK is "no" in BASE and read 0 above,
    // yet reads 1 from here on.
    int32_t on = 1;
    ASSERT_EQ(config_set(CONFIG_DETECT_ALL_TYPES, &on), 1);
    // Walks the ids by number, so the detection options must stay consecutive from the first to
    // the last.
    for (int id = CONFIG_DETECT_ADSPY; id <= CONFIG_DETECT_SPR; id++)
        EXPECT_EQ(config_detect_unlocked(id), 1) << id;
    /* Resolved once for the process: a reload does not change it. */
    ASSERT_EQ(load("NetworkConfiguration 3\n"), 0);
    EXPECT_EQ(config_network_configuration_unlocked(), 2);
}

TEST_F(ConfigTest, DeprecatedOptionMessage)
{
    CapturedLog log;
    ASSERT_EQ(load("WsBlockCategories 1-3\nMaxConnections 5\n"), 0);
    // Reads and drops whatever loading logged, so that the first case sees its own lines only.
    log.texts();
    const struct {
        const char *name;
        int logged;
    } cases[] = {
        {"WsBlockCategories", 1},
        {"BlockSuspiciousArchive", 1},   /* its default counts as a value */
        {"NoSuchOption", 0},
        {NULL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name != NULL ? c.name : "NULL");
        EXPECT_EQ(config_log_deprecated(c.name), c.logged);
        // Read in every case, also where nothing is expected, because each call moves the read
        // position on. Comparing the whole list below also catches a second line.
        std::vector<std::string> texts = log.texts();
        if (c.logged) {
            EXPECT_EQ(texts, (std::vector<std::string>{
                                 std::string("WARNING deprecated option \"") + c.name +
                                 "\" found while parsing configuration file"}));
        } else {
            EXPECT_TRUE(texts.empty());
        }
    }
    ASSERT_EQ(load("MaxConnections 5\n"), 0);
    EXPECT_EQ(config_log_deprecated("WsBlockCategories"), 0) << "no value without the line";
    config_free();
    EXPECT_EQ(config_log_deprecated("WsBlockCategories"), 0) << "nothing loaded";
}

TEST_F(ConfigTest, FreeingTheTableAlone)
{
    ASSERT_EQ(load(BASE), 0);
    config_free_table();
    /* Reads answer as before a load; writes are refused. */
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 0);
    EXPECT_EQ(text_of(CONFIG_USER), "<none>");
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "<none>");
    EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_INTERVAL), 0);
    int32_t five = 5;
    EXPECT_EQ(config_set(CONFIG_MAX_CONNECTIONS, &five), 0);
    /* The parsed file stays: the next load fills a new table from the new file. */
    ASSERT_EQ(load("MaxConnections 7\nUser again\n"), 0);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS), 7);
    EXPECT_EQ(text_of(CONFIG_USER), "again");
    // BASE had set 4096 and the new file does not name the option, so 1024 shows that nothing of
    // the freed table lives on.
    EXPECT_EQ(number_of(CONFIG_RESERVE_DATA_SIZE), 1024) << "the default again";
    // The second call finds no table left and must simply return.
    config_free_table();
    config_free_table();
}

} // namespace
