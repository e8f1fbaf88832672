// Tests of the containers (root, option, action, policy, generic Container), the
// policy condition text and the default-option set.
#include "config/library/containers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

// Drives each container class directly and checks three things: what it stores, what it frees and
// what it reports. Reports arrive in the shared `events` list as a "msg" line followed by a
// "status" line, so tests with several steps clear the list before the step they measure.
// Ownership is checked through the `Counter` tallies, read before and after a scope, while option
// values stay with the test that made them.
class ContainersTest : public cfgtest::lines::Recording<> {};

// Copies the braced terms into a heap list and hands over ownership, because `setPolicy` and the
// `ContainerPol` constructor take the list as a `unique_ptr`.
std::unique_ptr<ConditionTermList> terms(std::initializer_list<ConditionTerm> list)
{
    return std::unique_ptr<ConditionTermList>(new ConditionTermList(list));
}

TEST_F(ContainersTest, OptionContainerHoldsNameAndValue)
{
    int value = 42;
    Container c;
    EXPECT_EQ(c.getKind(), PM_KIND_NONE);
    EXPECT_EQ(c.getItem(), nullptr);
    EXPECT_EQ(c.setOption("Port", &value), &c);
    EXPECT_EQ(c.getKind(), PM_KIND_OPTION);
    ContainerOpt *opt = static_cast<ContainerOpt *>(c.getItem());
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(c.getOption(), opt);
    EXPECT_EQ(opt->getName(), "Port");
    EXPECT_EQ(opt->getValue(), &value);
    EXPECT_TRUE(events.empty());
}

TEST_F(ContainersTest, ConstructorKinds)
{
    // Kinds 0 to 4 are kept silently. Anything else is stored as 5 and reported, and that includes
    // 5 itself, so `stored` alone cannot tell a refused kind from a good one.
    const struct { int kind; int stored; bool reported; } cases[] = {
        {0, 0, false}, {1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 4, false},
        {5, 5, true},  {9, 5, true},  {-1, 5, true},
    };
    for (const auto &c : cases) {
        events.clear();
        int outside = 0;  // not a container item: must never be deleted
        // Only the rows that end up as kind 5 get a real pointer. A container deletes the item of
        // a kind it knows, and `outside` lives on the stack, so the known kinds are given null.
        Container container(c.stored == 5 ? &outside : nullptr, c.kind);
        EXPECT_EQ(container.getKind(), c.stored) << c.kind;
        if (c.reported) {
            // The message carries the kind as it was passed, not the stored one: kind 9 gives "msg
            // 4 100310 9" although `getKind` answers 5.
            const std::vector<std::string> want = {"msg 4 100310 " + std::to_string(c.kind),
                                                   "status 7"};
            EXPECT_EQ(events, want);
            EXPECT_EQ(container.getItem(), &outside) << "item kept";
        } else {
            EXPECT_TRUE(events.empty()) << c.kind;
        }
    }
}

TEST_F(ContainersTest, ContainerOwnsItemButNotOptionValue)
{
    // Counts are compared with a starting value rather than with zero, so objects alive elsewhere
    // do not disturb the test.
    int base = Counter<ContainerOpt>::alive();
    int *value = new int(7);
    {
        // A context is held in a `ContainerOpt` as well, which is why `getOption` below answers
        // for this kind too.
        Container c(new ContainerOpt("Ctx", value), PM_KIND_CONTEXT);
        EXPECT_EQ(Counter<ContainerOpt>::alive(), base + 1);
        EXPECT_EQ(c.getOption()->getValue(), value);
    }
    // Leaving the block destroyed the container and with it the `ContainerOpt`, but not the
    // integer behind it, so the test has to delete that itself.
    EXPECT_EQ(Counter<ContainerOpt>::alive(), base);
    EXPECT_EQ(*value, 7);  // still ours
    delete value;
}

TEST_F(ContainersTest, SettersReplaceTheItem)
{
    // One container goes through root, option, context, action and policy. After each change the
    // tally of the previous item type must be back at its starting value, or the setter leaked the
    // old item.
    int opts = Counter<ContainerOpt>::alive();
    int acts = Counter<ContainerAct>::alive();
    int roots = Counter<ContainerRoot>::alive();
    int pols = Counter<ContainerPol>::alive();
    int containers = Counter<Container>::alive();
    {
        Container c;
        EXPECT_EQ(Counter<Container>::alive(), containers + 1);
        c.setRoot();
        EXPECT_EQ(c.getKind(), PM_KIND_ROOT);
        ASSERT_NE(c.getRoot(), nullptr);
        EXPECT_EQ(c.getRoot()->getName(), "ROOT");
        c.setOption("a", nullptr);
        EXPECT_EQ(Counter<ContainerRoot>::alive(), roots);
        c.setContext("b", nullptr);
        EXPECT_EQ(c.getKind(), PM_KIND_CONTEXT);
        // The option "a" and the context "b" share one class, so a tally of one above the start
        // proves that "a" was freed when "b" came in.
        EXPECT_EQ(Counter<ContainerOpt>::alive(), opts + 1);
        c.setAction("deny", "x,y");
        EXPECT_EQ(c.getKind(), PM_KIND_ACTION);
        EXPECT_EQ(Counter<ContainerOpt>::alive(), opts);
        EXPECT_EQ(c.getAction()->getValues()->size(), 2u);
        // The typed getters follow the current kind: with an action inside, asking for an option
        // gives null instead of a wrongly cast pointer.
        EXPECT_EQ(c.getOption(), nullptr);
        // The term list moves into the policy here, so the caller keeps nothing to free.
        c.setPolicy(terms({{PM_OP_EQ, "a", "1"}}), "p");
        EXPECT_EQ(c.getKind(), PM_KIND_POLICY);
        EXPECT_EQ(Counter<ContainerAct>::alive(), acts);
        EXPECT_EQ(c.getPolicy()->getName(), "p");
        EXPECT_EQ(c.getPolicy()->getTerms()->size(), 1u);
        EXPECT_EQ(Counter<ContainerPol>::alive(), pols + 1);
    }
    EXPECT_EQ(Counter<ContainerPol>::alive(), pols);
    EXPECT_EQ(Counter<Container>::alive(), containers);
}

TEST_F(ContainersTest, ActionValues)
{
    // Values are split at commas and lose the blanks around them. An empty text still gives one
    // empty value, whereas the default constructor further down gives an empty list that is not
    // null.
    const struct { const char *text; std::vector<std::string> values; } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"", {""}},
        {"one", {"one"}},
        {" a , b ", {"a", "b"}},
    };
    for (const auto &c : cases) {
        ContainerAct act("deny", c.text);
        EXPECT_EQ(act.getName(), "deny");
        EXPECT_EQ(*act.getValues(), c.values) << c.text;
    }
    ContainerAct empty;
    EXPECT_EQ(empty.getName(), "");
    ASSERT_NE(empty.getValues(), nullptr);
    EXPECT_TRUE(empty.getValues()->empty());
}

TEST_F(ContainersTest, OptionContainerAccessors)
{
    int a = 1, b = 2;
    ContainerOpt opt("Name", &a);
    // Replacing the value only swaps the pointer. Both integers are locals, so the option must
    // free neither the old one nor the new one.
    opt.setValue(&b);
    EXPECT_EQ(opt.getValue(), &b);
    EXPECT_STREQ(opt.getNameText(), "Name");
    ContainerOpt empty;
    EXPECT_EQ(empty.getName(), "");
    EXPECT_EQ(empty.getValue(), nullptr);
}

TEST_F(ContainersTest, ConditionText)
{
    // Terms are in postfix order, and a connective joins the two latest results. In the third row
    // `||` first joins c<=3 with d~=x, then `&&` joins a<1 with that, which gives the nested
    // brackets on the right. A connective short of operands is reported, and the text built so far
    // is still returned.
    const struct {
        std::vector<ConditionTerm> list;
        const char *text;
        bool reported;
    } cases[] = {
        {{{PM_OP_EQ, "a", "1"}}, "(a==1)", false},
        {{{PM_OP_EQ, "a", "1"}, {PM_OP_NE, "b", "2"}, {PM_OP_AND, "", ""},
          {PM_OP_GE, "c", "5"}, {PM_OP_OR, "", ""}},
         "(((a==1)&&(b!=2))||(c>=5))", false},
        {{{PM_OP_LT, "a", "1"}, {PM_OP_LE, "c", "3"},
          {PM_OP_MATCH, "d", "x"}, {PM_OP_OR, "", ""}, {PM_OP_AND, "", ""}},
         "((a<1)&&((c<=3)||(d~=x)))", false},
        {{{PM_OP_EQ, "a", "1"}, {PM_OP_AND, "", ""}}, "(a==1)", true},
        {{{PM_OP_OR, "", ""}}, "", true},
        {{{PM_OP_EQ, "a", "1"}, {PM_OP_EQ, "b", "2"}}, "(b==2)", false},  // leftover dropped
        {{}, "", true},
    };
    for (const auto &c : cases) {
        events.clear();
        ContainerPol pol(terms({}), "p");
        // The list is filled through `getTerms`, so the text has to be built from the policy's
        // current terms and not from those given at construction.
        pol.getTerms()->assign(c.list.begin(), c.list.end());
        EXPECT_EQ(pol.getConditionText(), c.text);
        if (c.reported) {
            // The report's argument is the rendered text. When nothing was rendered the line ends
            // in a blank, as in "msg 4 100320 ".
            const std::vector<std::string> want = {std::string("msg 4 100320 ") + c.text,
                                                   "status 14"};
            EXPECT_EQ(events, want) << c.text;
        } else {
            EXPECT_TRUE(events.empty()) << c.text;
        }
    }

    /* A policy without any term list renders like an empty one. */
    events.clear();
    ContainerPol none;
    EXPECT_EQ(none.getTerms(), nullptr);
    EXPECT_EQ(none.getConditionText(), "");
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100320 ", "status 14"}));
}

TEST_F(ContainersTest, DefaultsAddAndFind)
{
    int first = 1, second = 2;
    DefaultOpt defaults;
    EXPECT_EQ(defaults.addOption("Port", &first), 0);
    // Names are unique without regard to case. The second "PORT" is refused with 9, and the first
    // entry keeps both its value and its spelling.
    EXPECT_EQ(defaults.addOption("PORT", &second), 9);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100311", "status 9"}));
    ContainerOpt *opt = defaults.findOption("port", false);
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->getValue(), &first);
    EXPECT_EQ(opt->getName(), "Port");
    EXPECT_EQ(defaults.count(), 1);

    events.clear();
    // The second argument only decides whether a miss is reported; the result is null either way.
    EXPECT_EQ(defaults.findOption("Missing", false), nullptr);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(defaults.findOption("Missing", true), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100312 Missing", "status 65535"}));

    // An option may be added with no value. Callers must therefore tell a null option (not found)
    // from a found option whose value is null.
    EXPECT_EQ(defaults.addOption("NoDefault", nullptr), 0);
    ASSERT_NE(defaults.findOption("nodefault", true), nullptr);
    EXPECT_EQ(defaults.findOption("nodefault", true)->getValue(), nullptr);
}

TEST_F(ContainersTest, DefaultsListInNameOrder)
{
    // The three insertion orders must all list as alpha, Beta, gamma. A case-sensitive order would
    // put "Beta" first, because capitals sort before small letters in ASCII.
    const std::vector<std::vector<std::string>> orders = {
        {"gamma", "Beta", "alpha"}, {"alpha", "gamma", "Beta"}, {"Beta", "alpha", "gamma"}};
    for (const auto &order : orders) {
        DefaultOpt defaults;
        for (const std::string &name : order)
            defaults.addOption(name, nullptr);
        // Copying the map copies pointers, not options. The entries still belong to `defaults` and
        // must not be used after it is gone.
        OptionMap copy = defaults.getOptions();
        std::vector<std::string> names;
        for (const auto &entry : copy)
            names.push_back(entry.second->getName());
        EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma"}));
        EXPECT_EQ(copy.begin()->second, defaults.findOption("ALPHA", false)) << "shared";
    }
}

TEST_F(ContainersTest, DefaultsOwnContainersNotValues)
{
    int opts = Counter<ContainerOpt>::alive();
    int sets = Counter<DefaultOpt>::alive();
    int created = Counter<DefaultOpt>::created();
    int *value = new int(5);
    {
        DefaultOpt defaults;
        EXPECT_EQ(Counter<DefaultOpt>::alive(), sets + 1);
        // Both options point at the same integer, so a set that freed its values would delete it
        // twice.
        defaults.addOption("a", value);
        defaults.addOption("b", value);
        EXPECT_EQ(Counter<ContainerOpt>::alive(), opts + 2);
    }
    EXPECT_EQ(Counter<ContainerOpt>::alive(), opts);
    EXPECT_EQ(Counter<DefaultOpt>::alive(), sets);
    // Unlike `alive`, the `created` tally does not fall when an object is destroyed, so it still
    // shows the one set made in the block.
    EXPECT_EQ(Counter<DefaultOpt>::created(), created + 1);
    EXPECT_EQ(*value, 5);
    delete value;
}

}  // namespace
