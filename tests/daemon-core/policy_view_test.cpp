/* Tests of per-request option overrides through config_set_for_policy and config_get_for_policy. */
#include "daemon/core/policy_view.h"

#include <memory>

#include "tests/daemon-core/config_fixture.h"

namespace {

// Lets unique_ptr release a view through policy_view_free, so views are freed even when an ASSERT
// leaves a test early.
struct ViewDeleter {
    void operator()(PolicyView *v) const { policy_view_free(v); }
};
using View = std::unique_ptr<PolicyView, ViewDeleter>;

View new_view()
{
    return View(policy_view_new());
}

// Walks the ring until it is back at the sentinel, which is not counted; an empty set gives 0.
// Sets further down the chain, reached through next, are not included.
int count_nodes(OverrideSet *set)
{
    int n = 0;
    for (OverrideNode *node = set->sentinel->next; node != set->sentinel; node = node->next)
        n++;
    return n;
}

class PolicyViewTest : public ConfigTest {
protected:
    // These are the global values the tests compare with: intervals 30, 10 and 20, a reserve of
    // 1000 and a trickle size of 10. A failed ASSERT here makes the framework skip the test body,
    // so no test runs against half-loaded options.
    void SetUp() override
    {
        ConfigTest::SetUp();
        ASSERT_EQ(load("KeepAliveMode header\nKeepaliveInterval 30\nRefreshInterval 10\n"
                       "RedirectInterval 20\nReserveDataSize 1000\nTrickleDataSize 10\n"
                       "BlockCategories 1-3\nUser proxy\n"),
                  0);
    }
};

TEST_F(PolicyViewTest, NewViewHasOneEmptySet)
{
    View view = new_view();
    ASSERT_NE(view, nullptr);
    OverrideSet *set = policy_view_overrides(view.get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->next, nullptr);
    // An empty set is a sentinel linked to itself, so loops such as count_nodes need no null
    // check.
    EXPECT_EQ(set->sentinel->next, set->sentinel);
    EXPECT_EQ(set->sentinel->id, -1);
    EXPECT_STREQ(policy_name(view.get()), "default");
}

TEST_F(PolicyViewTest, WithoutAccessControlFileNothingIsStored)
{
    View view = new_view();
    int64_t span = 99;
    // The call reports success although it stores nothing, so a return of 1 does not prove that an
    // override exists. The read below still gives 30, not 99.
    EXPECT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_INTERVAL, &span, view.get()), 1);
    EXPECT_EQ(count_nodes(view->overrides), 0);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, view.get()), 30);
}

TEST_F(PolicyViewTest, OverrideStaysWithItsRequest)
{
    policy_set_acl_loaded(1);
    // Two views exist side by side to show that a value set on one reaches neither the other nor
    // reads made without a view.
    View a = new_view(), b = new_view();
    int64_t span = 45;
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_INTERVAL, &span, a.get()), 1);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, a.get()), 45);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, b.get()), 30);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL), 30);

    /* Setting the option again keeps one node holding the second value. */
    span = 50;
    // The same variable is passed again with a new value, so the node has to be updated in place
    // and not joined by a second one.
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_INTERVAL, &span, a.get()), 1);
    EXPECT_EQ(count_nodes(a->overrides), 1);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, a.get()), 50);

    /* Texts are overridden the same way; the global text is untouched. */
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_MODE, "trickle", a.get()), 1);
    EXPECT_EQ(text_of(CONFIG_KEEPALIVE_MODE, a.get()), "trickle");
    EXPECT_EQ(text_of(CONFIG_KEEPALIVE_MODE), "header");
    // One node for the interval and one for the mode: the count follows the number of different
    // options, not the number of sets.
    EXPECT_EQ(count_nodes(a->overrides), 2);

    /* Without the access-control file the overrides are not consulted. */
    policy_set_acl_loaded(0);
    // The view still holds 50 in its node, but with the flag cleared the read falls back to the
    // global 30. The flag is therefore checked on reading as well as on writing.
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, a.get()), 30);
}

TEST_F(PolicyViewTest, KeepAliveRulesWithOverrides)
{
    policy_set_acl_loaded(1);
    // Each row sets one override and lists the three intervals then read through that view. In the
    // first row 25 differs from the global refresh of 10, so refresh reads 25 and the others 0. In
    // the last row the 10 equals the global value, so all three global numbers come back.
    const struct {
        int id;
        int64_t value;
        int64_t keepalive, refresh, redirect;
    } cases[] = {
        /* A rule choosing another way silences the two others. */
        {CONFIG_REFRESH_INTERVAL, 25, 0, 25, 0},
        {CONFIG_REDIRECT_INTERVAL, 5, 0, 0, 5},
        {CONFIG_KEEPALIVE_INTERVAL, 60, 60, 0, 0},
        /* An override equal to the global value reads like none. */
        {CONFIG_REFRESH_INTERVAL, 10, 30, 10, 20},
    };
    for (const auto &c : cases) {
        // A new view per row is needed, because an override left from the row before would take
        // part in the choice between the three ways.
        View view = new_view();
        ASSERT_EQ(config_set_for_policy(c.id, &c.value, view.get()), 1);
        EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, view.get()), c.keepalive) << c.id;
        EXPECT_EQ(number_of(CONFIG_REFRESH_INTERVAL, view.get()), c.refresh) << c.id;
        EXPECT_EQ(number_of(CONFIG_REDIRECT_INTERVAL, view.get()), c.redirect) << c.id;
    }
    // Read without a view after all rows, these show that the silencing happens per request and
    // not in the global table.
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL), 30);
    EXPECT_EQ(number_of(CONFIG_REFRESH_INTERVAL), 10);
    EXPECT_EQ(number_of(CONFIG_REDIRECT_INTERVAL), 20);

    /* A request switched to trickle mode gets the derived values; the others do not. */
    View trickle = new_view();
    int64_t delay = 4;
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_MODE, "Trickle", trickle.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_DELAY, &delay, trickle.get()), 1);
    // The view sets only the mode and the delay, so the 30 comes from the global KeepaliveInterval
    // and the 4 from the view's own delay. The mode is accepted with a capital letter too.
    EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, trickle.get()), 30);
    EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_DELAY, trickle.get()), 4);
    EXPECT_EQ(number_of(CONFIG_REFRESH_INTERVAL, trickle.get()), 0);
    // The global mode is still "header", so the derived trickle interval reads 0 there while the
    // ordinary refresh interval stays at 10.
    EXPECT_EQ(number_of(CONFIG_TRICKLE_KEEPALIVE_INTERVAL), 0);
    EXPECT_EQ(number_of(CONFIG_REFRESH_INTERVAL), 10);

    /* SendProgress off for one request stops every way for it. */
    View quiet = new_view();
    int32_t off = 0;
    ASSERT_EQ(config_set_for_policy(CONFIG_SEND_PROGRESS, &off, quiet.get()), 1);
    // The global interval of 30 exists and no other way was chosen, so the 0 can come only from
    // the SendProgress override.
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, quiet.get()), 0);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL), 30);
}

TEST_F(PolicyViewTest, TrickleDataSizeAgainstTheRequestsReserve)
{
    policy_set_acl_loaded(1);
    View view = new_view();
    // The values lie just above, exactly at and below the view's reserve of 100. The limit is
    // exclusive: 101 and 100 are refused with 0, and 50 is accepted.
    uint64_t reserve = 100, above = 101, equal = 100, below = 50;
    // The reserve has to be overridden before the trickle sizes, since the sets that follow are
    // judged against it.
    ASSERT_EQ(config_set_for_policy(CONFIG_RESERVE_DATA_SIZE, &reserve, view.get()), 1);
    EXPECT_EQ(config_set_for_policy(CONFIG_TRICKLE_DATA_SIZE, &above, view.get()), 0);
    // A refused set leaves no trace: the view still reads the global 10.
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE, view.get()), 10);
    EXPECT_EQ(config_set_for_policy(CONFIG_TRICKLE_DATA_SIZE, &equal, view.get()), 0);
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE, view.get()), 10);
    EXPECT_EQ(config_set_for_policy(CONFIG_TRICKLE_DATA_SIZE, &below, view.get()), 1);
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE, view.get()), 50);
    /* The global table keeps its values, and its reserve still bounds global sets. */
    EXPECT_EQ(number_of(CONFIG_TRICKLE_DATA_SIZE), 10);
    EXPECT_EQ(number_of(CONFIG_RESERVE_DATA_SIZE), 1000);
    // The same 101 that the view refused passes here, because it is compared with the global
    // reserve of 1000.
    EXPECT_EQ(config_set(CONFIG_TRICKLE_DATA_SIZE, &above), 1);
}

TEST_F(PolicyViewTest, BlockCategoriesWithAView)
{
    policy_set_acl_loaded(1);
    // The four views cover an override equal to the global text, a different one, a null one and
    // no override at all.
    View same = new_view(), other = new_view(), none = new_view(), untouched = new_view();
    ASSERT_EQ(config_set_for_policy(CONFIG_BLOCK_CATEGORIES, "1-3", same.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_BLOCK_CATEGORIES, "4, 7", other.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_BLOCK_CATEGORIES, NULL, none.get()), 1);
    /* NULL tells the caller to use the global category set. */
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES, untouched.get()), "<none>");
    // An override with the same text as the global "1-3" reads like no override, so the caller
    // keeps using the global set.
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES, same.get()), "<none>");
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES, other.get()), "4, 7");
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES, none.get()), "");
    EXPECT_EQ(text_of(CONFIG_BLOCK_CATEGORIES), "1-3");
}

TEST_F(PolicyViewTest, HostPortOverride)
{
    policy_set_acl_loaded(1);
    View view = new_view();
    // The cast is needed because the host member is a non-const pointer. The literal behind it
    // must not be written to.
    HostPortValue ftp = {(char *)"127.0.0.1", 2121};
    ASSERT_EQ(config_set_for_policy(CONFIG_FTP_PORT, &ftp, view.get()), 1);
    EXPECT_EQ(hostport_of(CONFIG_FTP_PORT, view.get()), "127.0.0.1:2121");
    // Asked through the view, the HTTP port gives no value, although the same question without a
    // view gives port 8080. The two forms of the call are not interchangeable for this option.
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT, view.get()), "<none>");
    EXPECT_EQ(hostport_of(CONFIG_HTTP_PORT), "-:8080");
    EXPECT_EQ(hostport_of(CONFIG_FTP_PORT), "<none>");
}

TEST_F(PolicyViewTest, OverridesOutliveAReloadAndNewOnesStartFromItsValues)
{
    policy_set_acl_loaded(1);
    View early = new_view();
    int64_t span = 45;
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_INTERVAL, &span, early.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_USER, "early", early.get()), 1);
    // The raw pointer is fetched before the reload and read after it, so the override's storage
    // must be neither released nor moved by loading a second file.
    const int32_t *early_ptr =
        (const int32_t *)config_get_for_policy(CONFIG_KEEPALIVE_INTERVAL, early.get());

    ASSERT_EQ(load("KeepaliveInterval 90\nUser reloaded\nMaxConnections 3\n", "second.conf"), 0);
    EXPECT_EQ(*early_ptr, 45);
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, early.get()), 45);
    EXPECT_EQ(text_of(CONFIG_USER, early.get()), "early");

    /* A clone copies the global value in force when it is made. */
    View late = new_view();
    // The delay only gives this view an override of its own. The checks look at two other options,
    // which must show the second file's values, "reloaded" and 90.
    ASSERT_EQ(config_set_for_policy(CONFIG_KEEPALIVE_DELAY, NULL, late.get()), 1);
    EXPECT_EQ(text_of(CONFIG_USER, late.get()), "reloaded");
    EXPECT_EQ(number_of(CONFIG_KEEPALIVE_INTERVAL, late.get()), 90);
}

TEST_F(PolicyViewTest, ChainIsSearchedFromTheFirstSet)
{
    policy_set_acl_loaded(1);
    View view = new_view();
    // Different numbers show which set answered: 11 comes from the original set and 22 from the
    // one placed in front.
    int32_t older = 11, newer = 22;
    ASSERT_EQ(config_set_for_policy(CONFIG_MAX_CONNECTIONS, &older, view.get()), 1);
    ASSERT_EQ(config_set_for_policy(CONFIG_DNS_HELPERS, &older, view.get()), 1);
    /* The access-control code puts a new set in front of the chain. */
    OverrideSet *front = override_set_new(view->overrides);
    ASSERT_NE(front, nullptr);
    // The new set already links to the old one through the argument given above, so this
    // assignment loses nothing. Later sets then go into the front set.
    view->overrides = front;
    ASSERT_EQ(config_set_for_policy(CONFIG_MAX_CONNECTIONS, &newer, view.get()), 1);
    EXPECT_EQ(count_nodes(front), 1);
    EXPECT_EQ(number_of(CONFIG_MAX_CONNECTIONS, view.get()), 22);
    // The front set has no node for this option, so the search goes on to the next set and finds
    // 11 there.
    EXPECT_EQ(number_of(CONFIG_DNS_HELPERS, view.get()), 11);
    // A lookup covers the single set it is given and does not follow next; walking the chain is
    // left to the caller.
    EXPECT_EQ(override_set_lookup(front, CONFIG_DNS_HELPERS), nullptr);
    EXPECT_NE(override_set_lookup(front->next, CONFIG_DNS_HELPERS), nullptr);
}

TEST_F(PolicyViewTest, IdsWithoutOptionAreIgnored)
{
    policy_set_acl_loaded(1);
    View view = new_view();
    int32_t v = 5;
    // This option can be read, as a value derived in trickle mode, but it cannot be overridden.
    EXPECT_EQ(policy_override_put(CONFIG_TRICKLE_KEEPALIVE_INTERVAL, &v, view.get()), -1);
    EXPECT_EQ(policy_override_put(95, &v, view.get()), -1);
    // The refusal is reported as 0 here, while policy_override_put reports it as -1, so callers
    // have to test for different values.
    EXPECT_EQ(config_set_for_policy(134, &v, view.get()), 0);
    EXPECT_EQ(count_nodes(view->overrides), 0);
    EXPECT_EQ(config_get_for_policy(95, view.get()), nullptr);
}

// Uses plain TEST without the fixture, since these null cases need no loaded configuration.
TEST(PolicyViewFree, NullIsIgnored)
{
    policy_view_free(NULL);
    override_set_free(NULL);
    EXPECT_EQ(policy_view_overrides(NULL), nullptr);
    EXPECT_EQ(override_set_lookup(NULL, 3), nullptr);
}

} // namespace
