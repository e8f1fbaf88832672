// Tests of context conditions: checking comparisons against the grammar and
// evaluating postfix conditions with values from the caller's callback.
#include "config/library/context_conditions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/library/grammar.h"
#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

/* The caller's context: current Integer values by name, and the names asked for. */
struct Context {
    // Keys are matched with exact case here, although the grammar ignores case in names.
    std::map<std::string, int32_t> values;
    // Names in the order of the calls; an empty list proves that the callback was not run.
    std::vector<std::string> asked;
};

// Notes the name before looking it up, so failed lookups are recorded too. The result points into
// the map and holds only while that entry exists; null means the context has no current value.
const void *current_value(const char *name, void *context)
{
    Context *ctx = static_cast<Context *>(context);
    ctx->asked.push_back(name);
    auto found = ctx->values.find(name);
    return found == ctx->values.end() ? nullptr : &found->second;
}

// Checks conditions from single comparisons up to whole postfix lists against a small grammar that
// is rebuilt for each test. The grammar supplies the type and range of a name, and `current_value`
// supplies its value from the `Context` passed alongside. Tests look at the answer, at the reports
// in `events` and at the names the callback was asked for, which together show how far an
// evaluation got.
class ContextTest : public cfgtest::lines::Recording<> {
protected:
    void SetUp() override
    {
        Recording::SetUp();
        ASSERT_EQ(grammar.addOption("a", "Type=Integer", PM_INFO_CONTEXT), 0);
        ASSERT_EQ(grammar.addOption("b", "Type=Integer", PM_INFO_CONTEXT), 0);
        ASSERT_EQ(grammar.addOption("Limit", "Type=Integer;MinRange=0;MaxRange=100",
                                    PM_INFO_CONTEXT), 0);
        // This context has no Type, which leaves nothing to compare with; the tests use it to
        // reach status 10.
        ASSERT_EQ(grammar.addOption("Untyped", "ByteStatus=0", PM_INFO_CONTEXT), 0);
        // Clears whatever the setup reported, so a test sees only its own reports.
        events.clear();
    }

    Grammar grammar;
};

// Takes the parts in reading order, name, operator, value, while `ConditionTerm` stores the
// operator first.
ConditionTerm cmp(const char *name, int op, const char *value)
{
    return ConditionTerm{op, name, value};
}

// Connectives carry no name or value; only the operator field counts.
const ConditionTerm AND{PM_OP_AND, "", ""};
const ConditionTerm OR{PM_OP_OR, "", ""};

TEST_F(ContextTest, CheckContext)
{
    // Mind the column order: the value comes before the operator, as in the call. Names match
    // without regard to case, and the limits are inclusive: 100 passes for a maximum of 100, while
    // 101 gives 24. A refused value is reported twice, first by the type with its bounds and then
    // with the name and status 65535, yet the return value stays the type's own status.
    const struct {
        const char *name, *value, *op;
        int rc;
        std::vector<std::string> reports;
    } cases[] = {
        {"a", "5", "==", 22, {}},
        {"LIMIT", "100", "<=", 22, {}},
        {"Limit", "101", ">", 24,
         {"msg 1 100019 0 100", "status 24", "msg 1 100006 Limit 101", "status 65535"}},
        {"a", "abc", "==", 23,
         {"msg 1 100019 -2147483648 2147483647", "status 23", "msg 1 100006 a abc",
          "status 65535"}},
        /* The operator is refused before the value is looked at. */
        {"a", "abc", "~=", 28, {"msg 4 100367 a Integer ~=", "status 28"}},
        {"Untyped", "1", "==", 10, {"msg 4 100318 Untyped", "status 10"}},
        {"zz", "1", "==", 12,
         {"msg 4 100316 zz", "status 12", "msg 4 100319 zz", "status 12"}},
    };
    for (const auto &c : cases) {
        events.clear();
        EXPECT_EQ(grammar.checkContext(c.name, c.value, c.op), c.rc) << c.name << c.op << c.value;
        EXPECT_EQ(events, c.reports) << c.name << c.op << c.value;
    }
}

TEST_F(ContextTest, WellFormedConditions)
{
    // The current value stands on the left of each comparison. In the seventh row a is -1 and b is
    // 0: a!=1 holds, b>=2 fails, so AND gives false; then a<0 holds and OR gives true. The last
    // row has its OR before the AND, so it reads a==1 and (b==1 or b==2).
    const struct {
        std::vector<ConditionTerm> items;
        int32_t a, b;
        bool result;
    } cases[] = {
        {{cmp("a", PM_OP_EQ, "1"), cmp("b", PM_OP_EQ, "2"), OR}, 5, 2, true},
        {{cmp("a", PM_OP_EQ, "1"), cmp("b", PM_OP_EQ, "2"), OR}, 5, 3, false},
        {{cmp("a", PM_OP_EQ, "1"), cmp("b", PM_OP_EQ, "2"), AND}, 1, 2, true},
        {{cmp("a", PM_OP_EQ, "1"), cmp("b", PM_OP_EQ, "2"), AND}, 1, 3, false},
        {{cmp("a", PM_OP_GT, "10")}, 11, 0, true},
        {{cmp("a", PM_OP_LE, "10")}, 11, 0, false},
        {{cmp("a", PM_OP_NE, "1"), cmp("b", PM_OP_GE, "2"), AND, cmp("a", PM_OP_LT, "0"), OR},
         -1, 0, true},
        {{cmp("a", PM_OP_NE, "1"), cmp("b", PM_OP_GE, "2"), AND, cmp("a", PM_OP_LT, "0"), OR},
         1, 5, false},
        {{cmp("a", PM_OP_EQ, "1"), cmp("b", PM_OP_EQ, "1"), cmp("b", PM_OP_EQ, "2"), OR, AND},
         1, 2, true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto &c = cases[i];
        Context ctx;
        ctx.values = {{"a", c.a}, {"b", c.b}};
        ConditionTermList items(c.items.begin(), c.items.end());
        EXPECT_EQ(grammar.evaluateCondition(&items, current_value, &ctx), c.result) << i;
        EXPECT_TRUE(events.empty()) << i;
    }
}

TEST_F(ContextTest, FailingComparisonCountsAsFalse)
{
    Context ctx;
    ctx.values = {{"a", 5}};
    // A comparison that cannot be made counts as false and does not stop the evaluation: zz is
    // unknown and reported, but a==5 still makes the OR true.
    ConditionTermList unknown_or_true = {cmp("zz", PM_OP_EQ, "1"), cmp("a", PM_OP_EQ, "5"), OR};
    EXPECT_TRUE(grammar.evaluateCondition(&unknown_or_true, current_value, &ctx));
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100316 zz", "status 12",
                                                "msg 4 100319 zz", "status 12"}));

    events.clear();
    // The same rule under AND: the untyped operand is false, so the whole is false even though
    // a==5 holds.
    ConditionTermList untyped_and_true = {cmp("Untyped", PM_OP_EQ, "1"), cmp("a", PM_OP_EQ, "5"),
                                          AND};
    EXPECT_FALSE(grammar.evaluateCondition(&untyped_and_true, current_value, &ctx));
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100318 Untyped", "status 10"}));

    /* A context without a current value compares as false. */
    ConditionTermList missing = {cmp("b", PM_OP_EQ, "0")};
    EXPECT_FALSE(grammar.evaluateCondition(&missing, current_value, &ctx));
}

TEST_F(ContextTest, MissingCallbackOrItems)
{
    ConditionTermList items = {cmp("a", PM_OP_EQ, "1")};
    // Without a callback no value can be fetched, so the answer is false and the cause is
    // reported.
    EXPECT_FALSE(grammar.evaluateCondition(&items, nullptr, nullptr));
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100317", "status 13"}));

    Context ctx;
    events.clear();
    // An empty list and a null list are no error: both answer false without a report and without
    // asking the callback.
    ConditionTermList empty;
    EXPECT_FALSE(grammar.evaluateCondition(&empty, current_value, &ctx));
    EXPECT_FALSE(grammar.evaluateCondition(nullptr, current_value, &ctx));
    EXPECT_TRUE(ctx.asked.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(ContextTest, ComparisonPassesNameAndContextToCallback)
{
    Context ctx;
    // The grammar finds its option "b" for "B", but this map holds only the capital. Passing on
    // the grammar's spelling would miss the entry and make the comparison false.
    ctx.values = {{"B", 7}};  // the callback gets the name as the condition wrote it
    EXPECT_TRUE(grammar.evaluateComparison("B", PM_OP_EQ, "7", current_value, &ctx));
    EXPECT_EQ(ctx.asked, std::vector<std::string>{"B"});
}

/* Whatever the comparisons give, a list that is no single postfix expression answers
 * false, asks the callback nothing and reports the condition. */
TEST_F(ContextTest, MalformedConditionsAreFalse)
{
    // The comparison is true for the context below, so a false answer can only come from the shape
    // of the list.
    const ConditionTerm T = cmp("a", PM_OP_EQ, "1");  // holds
    // `text` is the list as the report prints it, in the given order with blanks between the
    // terms. The right number of operands is not enough: "a == 1 && a == 1" has two operands and
    // one connective, but the connective comes when only one result is there. Leftover results are
    // refused too, as in "a == 1 a == 1".
    const struct { std::vector<ConditionTerm> items; const char *text; } cases[] = {
        {{AND}, "&&"},
        {{OR, OR, OR}, "|| || ||"},
        {{T, AND}, "a == 1 &&"},
        {{T, OR}, "a == 1 ||"},
        {{T, T}, "a == 1 a == 1"},
        {{OR, T, T}, "|| a == 1 a == 1"},
        {{T, AND, T}, "a == 1 && a == 1"},
        {{T, T, AND, OR}, "a == 1 a == 1 && ||"},
        {{T, T, T, AND}, "a == 1 a == 1 a == 1 &&"},
        {{T, T, OR, AND, AND, AND}, "a == 1 a == 1 || && && &&"},
    };
    for (const auto &c : cases) {
        Context ctx;
        ctx.values = {{"a", 1}};
        events.clear();
        ConditionTermList items(c.items.begin(), c.items.end());
        EXPECT_FALSE(grammar.evaluateCondition(&items, current_value, &ctx)) << c.text;
        // The shape is checked before any comparison is made, so the callback must not have run
        // even for the valid terms at the front.
        EXPECT_TRUE(ctx.asked.empty()) << c.text;
        const std::vector<std::string> want = {std::string("msg 4 100320 ") + c.text,
                                               "status 14"};
        EXPECT_EQ(events, want);
    }
}

TEST_F(ContextTest, EvaluateTokens)
{
    // Each comparison takes three tokens, name, value, operator; a connective takes one, and a
    // null pointer ends the array. In the first row a is 5 and b is 2, so a==1 fails, b==2 holds
    // and `||` gives 1.
    const struct { std::vector<const char *> tokens; int32_t a, b; int result; } cases[] = {
        {{"a", "1", "==", "b", "2", "==", "||", nullptr}, 5, 2, 1},
        {{"a", "1", "==", "b", "2", "==", "&&", nullptr}, 5, 2, 0},
        {{"a", "3", ">=", nullptr}, 3, 0, 1},
        {{"a", "1", "==", "&&", nullptr}, 1, 0, 0},  // malformed
        {{"a", "1", nullptr}, 1, 0, 0},              // cut short
        {{nullptr}, 1, 0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto &c = cases[i];
        Context ctx;
        ctx.values = {{"a", c.a}, {"b", c.b}};
        EXPECT_EQ(context_evaluate_tokens(&grammar, c.tokens.data(), current_value, &ctx), c.result)
            << i;
    }
    const char *tokens[] = {"a", "1", "==", nullptr};
    // A null grammar or token array must give 0 before the callback runs, because `current_value`
    // would dereference the null context passed here.
    EXPECT_EQ(context_evaluate_tokens(nullptr, tokens, current_value, nullptr), 0);
    EXPECT_EQ(context_evaluate_tokens(&grammar, nullptr, current_value, nullptr), 0);
}

}  // namespace
