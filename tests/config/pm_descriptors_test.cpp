// Tests of the C interface to descriptor sets, containers, actions, policies and
// their condition terms, driven only through pm.h.
#include "config/library/pm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

// Builds the two entries a call on a null handle must leave, message first and status second:
// null_report("Container", -4) gives "msg 4 100343 Container" and "status -4".
std::vector<std::string> null_report(const char *label, int status)
{
    return {std::string("msg 4 100343 ") + label, "status " + std::to_string(status)};
}

// The base takes the library's callback setter as its template argument, and the tests read the
// resulting reports from events. Entries add up over a test, so events is cleared just before the
// calls whose reports are compared.
class PmDescriptorsTest : public cfgtest::lines::Recording<pm_set_log_callbacks> {};

// One set is used throughout, so each step sees what the earlier ones stored. Reading goes through
// an untyped pointer: index 0 gives a pm_type, indexes 2 to 4 give an int32_t, and the caller has
// to cast to match the index.
TEST_F(PmDescriptorsTest, DescriptorSetHoldsTypeBitsAndRange)
{
    pm_descriptors *set = pm_descriptors_create();
    ASSERT_NE(set, nullptr);
    /* Initial states: no type, status bits 4, no bounds. */
    EXPECT_EQ(pm_descriptors_get(set, 0), nullptr);
    // These defaults matter after creation too, because a text that cannot be used brings them
    // back, as the table below shows.
    EXPECT_EQ(*static_cast<int32_t *>(pm_descriptors_get(set, 2)), 4);
    EXPECT_EQ(*static_cast<int32_t *>(pm_descriptors_get(set, 3)), INT32_MIN);
    EXPECT_EQ(*static_cast<int32_t *>(pm_descriptors_get(set, 4)), INT32_MAX);

    // The row order counts. 9 is stored at index 2 before the empty text brings back 4, and 5 at
    // index 3 before "x" brings back INT32_MIN. Run first, those two rows would see only the
    // initial values and could not tell a reset from a text that was ignored.
    const struct {
        const char *text;
        int index;
        int32_t stored;  /* read back through get for indexes 2..4 */
    } cases[] = {{"9", 2, 9}, {"5", 3, 5}, {"50", 4, 50}, {"", 2, 4}, {"x", 3, INT32_MIN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.index));
        // 22 is returned for "" and "x" as well, so the return value does not say whether the text
        // was usable; only the read-back does.
        EXPECT_EQ(pm_descriptors_set(set, c.text, c.index), 22);
        EXPECT_EQ(*static_cast<int32_t *>(pm_descriptors_get(set, c.index)), c.stored);
    }

    /* Descriptor 0 is the value type object, usable through the type calls. */
    ASSERT_EQ(pm_descriptors_set(set, "timespan", 0), 22);
    // The type stays owned by the set, so it must not be passed to pm_type_free here.
    pm_type *type = static_cast<pm_type *>(pm_descriptors_get(set, 0));
    ASSERT_NE(type, nullptr);
    char *name = pm_type_get_name(type);
    // The type was asked for as "timespan" and its name comes back in the library's own spelling.
    // The returned text is the caller's to release with free.
    EXPECT_STREQ(name, "Timespan");
    free(name);
    EXPECT_EQ(pm_type_validate(type, "2h"), 22);

    /* Index 1 has no descriptor in a set. */
    for (int index : {1, 7, -1}) {
        SCOPED_TRACE(index);
        // The set and the get below each report a message and a status 8, so one pass leaves four
        // entries. Clearing first keeps the previous index's entries out of the comparison.
        events.clear();
        EXPECT_EQ(pm_descriptors_set(set, "1", index), 8);
        EXPECT_EQ(pm_descriptors_get(set, index), nullptr);
        EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100353", "status 8", "msg 4 100353",
                                                    "status 8"}));
    }
    pm_descriptors_free(set);  /* frees the type object with it */
}

TEST_F(PmDescriptorsTest, ContainerTakesEachKindOfItem)
{
    // A container holds one item at a time, and each setter replaces it. The kind says which type
    // the item pointer must be cast to: 5 for no item, 4 root, 1 option, 2 action, 0 policy. Zero
    // is a real kind, so it cannot stand for an empty container.
    pm_container *c = pm_container_create();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pm_container_get_kind(c), 5);
    EXPECT_EQ(pm_container_get_item(c), nullptr);

    // A setter returns the container it was given, so a non-null result means success; with a null
    // container it returns null.
    EXPECT_EQ(pm_container_set_root(c), c);
    EXPECT_EQ(pm_container_get_kind(c), 4);
    EXPECT_NE(pm_container_get_item(c), nullptr);

    int32_t number = 12;
    EXPECT_EQ(pm_container_set_option(c, "MaxChildren", &number), c);
    EXPECT_EQ(pm_container_get_kind(c), 1);
    // The item is only borrowed, here and in the steps below: the container owns it, so the test
    // never frees it.
    pm_option *option = static_cast<pm_option *>(pm_container_get_item(c));
    EXPECT_STREQ(pm_option_get_name(option), "MaxChildren");
    // Addresses are compared, not numbers: the option keeps the pointer and no copy of 12, so the
    // variable has to outlive every use of the value.
    EXPECT_EQ(pm_option_get_value(option), &number);

    EXPECT_EQ(pm_container_set_action(c, "deny", "a, b"), c);
    EXPECT_EQ(pm_container_get_kind(c), 2);
    pm_action *action = static_cast<pm_action *>(pm_container_get_item(c));
    EXPECT_STREQ(pm_action_get_name(action), "deny");
    ASSERT_EQ(pm_action_count_values(action), 2);
    // "a, b" is split at the comma and the blank after it is dropped, so value 1 is "b" and not "
    // b".
    EXPECT_STREQ(pm_action_get_value(action, 1), "b");

    // A condition is written with the operator after its two operands. No length is passed, so the
    // null entry is what ends the list.
    const char *tokens[] = {"user", "bob", "==", nullptr};
    EXPECT_EQ(pm_container_set_policy(c, tokens, "staff"), c);
    EXPECT_EQ(pm_container_get_kind(c), 0);
    pm_policy *policy = static_cast<pm_policy *>(pm_container_get_item(c));
    EXPECT_STREQ(pm_policy_get_name(policy), "staff");
    char **terms = nullptr;
    int count = 0;
    ASSERT_EQ(pm_policy_get_terms(policy, &terms, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(terms[0], "user");
    EXPECT_STREQ(terms[1], "bob");
    EXPECT_STREQ(terms[2], "==");
    pm_terms_free(&terms, count);
    pm_container_free(c);  /* frees the policy item with it */
    EXPECT_EQ(number, 12);  /* option values are never the container's */
}

TEST_F(PmDescriptorsTest, OptionsHoldButNeverFreeTheirValue)
{
    // Two variables make the swap visible: after pm_option_set_value the option must give the
    // second address, and neither variable is on the heap, so a free of either would be an error.
    int32_t first = 1, second = 2;
    pm_option *option = pm_option_create("Port", &first);
    ASSERT_NE(option, nullptr);
    EXPECT_STREQ(pm_option_get_name(option), "Port");
    EXPECT_EQ(pm_option_get_value(option), &first);
    pm_option_set_value(option, &second);
    EXPECT_EQ(pm_option_get_value(option), &second);
    pm_option_free(option);

    pm_option *empty = pm_option_create_empty();
    EXPECT_STREQ(pm_option_get_name(empty), "");
    EXPECT_EQ(pm_option_get_value(empty), nullptr);
    pm_option_free(empty);
    pm_root_free(pm_root_create());
}

TEST_F(PmDescriptorsTest, ActionValuesByIndex)
{
    pm_action *action = pm_action_create("allow", "a,b,c");
    ASSERT_NE(action, nullptr);
    ASSERT_EQ(pm_action_count_values(action), 3);
    // Three values make 0 to 2 the valid indexes, so 3 is the first one past the end and 7 lies
    // well beyond it.
    const struct {
        unsigned int index;
        const char *text;
        bool reported;
    } cases[] = {{0, "a", false}, {2, "c", false}, {3, "", true}, {7, "", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        events.clear();
        const char *text = pm_action_get_value(action, c.index);
        // A bad index still gives a text, so only the report tells it from a value that is really
        // empty.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        const std::vector<std::string> reported = {"msg 4 100340", "status 8"};
        EXPECT_EQ(events, c.reported ? reported : std::vector<std::string>());
    }
    pm_action_free(action);

    pm_action *empty = pm_action_create_empty();
    EXPECT_STREQ(pm_action_get_name(empty), "");
    EXPECT_EQ(pm_action_count_values(empty), 0);
    pm_action_free(empty);
}

TEST_F(PmDescriptorsTest, PolicyTermsComeOutAsTriples)
{
    // The operators follow their operands, so this reads as (user == bob) && (port != 80). Each
    // operator yields one triple, which makes 3 x 3 = 9 entries.
    const char *tokens[] = {"user", "bob", "==", "port", "80", "!=", "&&", nullptr};
    pm_policy *policy = pm_policy_create(tokens, "combined");
    ASSERT_NE(policy, nullptr);
    EXPECT_STREQ(pm_policy_get_name(policy), "combined");
    char **terms = nullptr;
    int count = 0;
    ASSERT_EQ(pm_policy_get_terms(policy, &terms, &count), 0);
    ASSERT_EQ(count, 9);
    // "&&" joins earlier results and has no operands of its own, so the first two places of its
    // triple are empty texts. That keeps every triple three entries wide, and a reader can step
    // through the array by threes.
    const std::vector<std::string> expected = {"user", "bob", "==", "port", "80",
                                               "!=",   "",    "",   "&&"};
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(terms[i], expected[static_cast<size_t>(i)]) << i;
    // The address of the pointer is passed so that the call can null it, and the count must be the
    // one that came with the array.
    pm_terms_free(&terms, count);
    EXPECT_EQ(terms, nullptr);
    pm_terms_free(&terms, 100);  /* a freed array stays null whatever the count */
    EXPECT_EQ(terms, nullptr);
    pm_policy_free(policy);

    /* A policy without terms leaves both outputs as they were. */
    pm_policy *empty = pm_policy_create_empty();
    // The address of count serves only as a recognisable non-null value and is never followed.
    // With 42 in count, a write to either output would show.
    char **untouched = reinterpret_cast<char **>(&count);
    count = 42;
    EXPECT_EQ(pm_policy_get_terms(empty, &untouched, &count), 0);
    EXPECT_EQ(untouched, reinterpret_cast<char **>(&count));
    EXPECT_EQ(count, 42);
    EXPECT_STREQ(pm_policy_get_name(empty), "");
    pm_policy_free(empty);

    /* A malformed condition is reported and gives no terms. */
    const char *shortTokens[] = {"user", "bob", nullptr};
    events.clear();
    // Two operands without an operator make no whole term. The call still returns a policy, which
    // has to be freed as usual, so the failure shows only in the reports.
    pm_policy *bad = pm_policy_create(shortTokens, "bad");
    ASSERT_NE(bad, nullptr);
    // Calling back() on an empty vector is undefined, hence the assertion first. Only the last
    // entry is pinned; the messages before it may vary.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "status 14");
    terms = nullptr;
    // Starting from -1 proves that count is written: here it becomes 0, whereas the policy created
    // empty left it alone.
    count = -1;
    EXPECT_EQ(pm_policy_get_terms(bad, &terms, &count), 0);
    EXPECT_EQ(count, 0);
    pm_terms_free(&terms, count);
    pm_policy_free(bad);
}

/* Every call given a null handle reports 100343 with its label and status and gives
 * its null result; names come back as empty texts, never null. */
TEST_F(PmDescriptorsTest, NullHandlesAreReported)
{
    char **terms = nullptr;
    int count = 0;
    const char *tokens[] = {"a", "1", "==", nullptr};
    // Each call is wrapped to return a long so that one table fits them all. Pointers become 0 or
    // 1 by comparison with null, names become their length, and calls without a result give 0.
    // Building a std::string from null is undefined, so the name rows rely on getting a real empty
    // text.
    const struct {
        const char *what;
        std::function<long()> call;
        long result;
        const char *label;
        int status;
    } cases[] = {
        {"descriptors_free", [] { pm_descriptors_free(nullptr); return 0L; }, 0,
         "OptionDescriptors", -5},
        {"descriptors_set", [] { return long(pm_descriptors_set(nullptr, "1", 2)); }, -4,
         "OptionDescriptors", -5},
        {"descriptors_get", [] { return long(pm_descriptors_get(nullptr, 0) != nullptr); }, 0,
         "OptionDescriptors", -5},
        {"container_free", [] { pm_container_free(nullptr); return 0L; }, 0, "Container", -4},
        {"container_get_kind", [] { return long(pm_container_get_kind(nullptr)); }, -4,
         "Container", -4},
        {"container_get_item", [] { return long(pm_container_get_item(nullptr) != nullptr); }, 0,
         "Container", -4},
        {"container_set_root", [] { return long(pm_container_set_root(nullptr) != nullptr); }, 0,
         "Container", -4},
        {"container_set_option",
         [] { return long(pm_container_set_option(nullptr, "a", nullptr) != nullptr); }, 0,
         "Container", -4},
        {"container_set_action",
         [] { return long(pm_container_set_action(nullptr, "a", "b") != nullptr); }, 0,
         "Container", -4},
        {"container_set_policy",
         [&] { return long(pm_container_set_policy(nullptr, tokens, "p") != nullptr); }, 0,
         "Container", -4},
        {"root_free", [] { pm_root_free(nullptr); return 0L; }, 0, "ContainerRoot", -4},
        {"option_free", [] { pm_option_free(nullptr); return 0L; }, 0, "ContainerOpt", -4},
        {"option_get_name", [] { return long(std::string(pm_option_get_name(nullptr)).size()); },
         0, "ContainerOpt", -4},
        {"option_get_value", [] { return long(pm_option_get_value(nullptr) != nullptr); }, 0,
         "ContainerOpt", -4},
        {"option_set_value", [] { pm_option_set_value(nullptr, nullptr); return 0L; }, 0,
         "ContainerOpt", -4},
        {"action_free", [] { pm_action_free(nullptr); return 0L; }, 0, "ContainerAct", -4},
        {"action_get_name", [] { return long(std::string(pm_action_get_name(nullptr)).size()); },
         0, "ContainerAct", -4},
        {"action_count_values", [] { return long(pm_action_count_values(nullptr)); }, 0,
         "ContainerAct", -4},
        {"action_get_value",
         [] { return long(std::string(pm_action_get_value(nullptr, 0)).size()); }, 0,
         "ContainerAct", -4},
        {"policy_free", [] { pm_policy_free(nullptr); return 0L; }, 0, "ContainerPol", -4},
        {"policy_get_name", [] { return long(std::string(pm_policy_get_name(nullptr)).size()); },
         0, "ContainerPol", -4},
        {"policy_get_terms", [&] { return long(pm_policy_get_terms(nullptr, &terms, &count)); },
         -4, "ContainerPol", -4},
        {"optionmap_count", [] { return long(pm_optionmap_count(nullptr)); }, 0, "ContainerOpt",
         -4},
        {"optionmap_get", [] { return long(pm_optionmap_get(nullptr, 0) != nullptr); }, 0,
         "ContainerOpt", -4},
        {"optionmap_find", [] { return long(pm_optionmap_find(nullptr, "a") != nullptr); }, 0,
         "ContainerOpt", -4},
        {"actionmap_count", [] { return long(pm_actionmap_count(nullptr)); }, 0, "ContainerAct",
         -4},
        {"actionmap_get", [] { return long(pm_actionmap_get(nullptr, 0) != nullptr); }, 0,
         "ContainerAct", -4},
        {"actionmap_find", [] { return long(pm_actionmap_find(nullptr, "a") != nullptr); }, 0,
         "ContainerAct", -4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        EXPECT_EQ(c.call(), c.result);
        // Result and status are separate columns because they can differ: pm_descriptors_set
        // returns -4 while it reports status -5.
        EXPECT_EQ(events, null_report(c.label, c.status));
    }
    // The policy_get_terms row was given the addresses of these two, so this shows that a refused
    // call leaves its outputs as they were.
    EXPECT_EQ(terms, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
