// Tests of the grammar: adding entries from descriptor texts, look-ups, SET aliases,
// conversion and validation, and the status-bit checks.
#include "config/library/grammar.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

// Fixture for the grammar tests. Reports are read back from events as strings in the order they
// were made: a "msg" entry with its numbers and argument, then a "status" entry. Adding an option
// can report too, so tests clear events after the set-up when they want to compare the exact list
// that one later call leaves.
class GrammarTest : public cfgtest::lines::Recording<> {
protected:

    /* Converts text for name; returns the status and the number held by an Integer
     * value (-999 when there is none). */
    static int convertInt(Grammar &g, const char *name, const char *text, int32_t *out)
    {
        // Starts at null so that a conversion which stores nothing can be told from one that does.
        void *value = nullptr;
        int rc = g.convertValue(name, text, &value);
        *out = -999;
        // Tests the pointer and not rc, so a status of 22 without a value would still show up as
        // -999 in the caller's comparison.
        if (value) {
            *out = *static_cast<int32_t *>(value);
            // The value belongs to the caller and goes back to the type that made it. The chained
            // look-up relies on name having an entry with a type, which holds here because a value
            // was produced.
            g.getInfo(name)->getDescriptors()->getType()->deallocate(value);
        }
        return rc;
    }
};

// Follows one descriptor text from addOption to the stored descriptors, then through conversion
// and validation with the range it set.
TEST_F(GrammarTest, AddOptionFillsDescriptorsAndAppliesRange)
{
    Grammar g;
    EXPECT_EQ(g.getVersion(), 1000);
    // The ";" inside the quotes must not end the CPList token. If it did, the value would be cut
    // to "a and the rest would become a token of its own.
    ASSERT_EQ(g.addOption("MaxChildren", "Type=Integer;CPList=\"a;b\";ByteStatus=0;"
                                          "MinRange=1;MaxRange=10", PM_INFO_UNSPECIFIED), 0);
    EXPECT_TRUE(events.empty());
    // Asked for in capitals although it was added as "MaxChildren": look-up ignores case, while
    // getName keeps the spelling used when adding.
    GrammarInfo *info = g.getInfo("MAXCHILDREN");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getName(), "MaxChildren");
    EXPECT_EQ(info->getInfoType(), 0);
    OptionDescriptors *set = info->getDescriptors();
    ASSERT_NE(set->getType(), nullptr);
    EXPECT_EQ(set->getType()->getName(), "Integer");
    EXPECT_EQ(set->getStatusBits(), 0);
    // getValue hands out an untyped pointer. The bounds are stored in the option's own type, so
    // for an Integer they are read as int32_t.
    EXPECT_EQ(*static_cast<int32_t *>(set->getValue(PM_DESC_MIN_RANGE)), 1);
    EXPECT_EQ(*static_cast<int32_t *>(set->getValue(PM_DESC_MAX_RANGE)), 10);
    /* The quoted value keeps its quotes and its protected ";". */
    EXPECT_EQ(*static_cast<TextList *>(set->getValue(PM_DESC_CP_LIST)), TextList{"\"a;b\""});

    // With the range 1 to 10, both ends are accepted with 22. A number outside gives 24, as 0 and
    // 11 do, and a text that is no number gives 23. Neither refusal produces a value.
    const struct { const char *text; int rc; int32_t value; } cases[] = {
        {"1", 22, 1}, {"10", 22, 10}, {"0", 24, -999}, {"11", 24, -999}, {"x", 23, -999}};
    for (const auto &c : cases) {
        int32_t v;
        EXPECT_EQ(convertInt(g, "maxchildren", c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        // Validation has to return the same status as conversion for the same text, whichever
        // spelling of the name is used.
        EXPECT_EQ(g.validateValue("MaxChildren", c.text), c.rc) << c.text;
    }
}

// A second entry whose name differs only in case is refused with 11 and must leave the first one
// untouched. The second descriptor differs in type, status bits and info type, so a partial
// overwrite would show in one of the checks below.
TEST_F(GrammarTest, DuplicateNameKeepsFirstEntry)
{
    Grammar g;
    ASSERT_EQ(g.addOption("Port", "Type=Integer;ByteStatus=0", PM_INFO_OPTION), 0);
    GrammarInfo *first = g.getInfo("Port");
    events.clear();
    EXPECT_EQ(g.addOption("PORT", "Type=Bool;ByteStatus=8", PM_INFO_ACTION), 11);
    // The argument of the message is the type name from the refused descriptor, not the option
    // name.
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100314 Bool", "status 11"}));
    // The same pointer as before: the entry was neither replaced nor rebuilt, so pointers taken
    // earlier still refer to it.
    EXPECT_EQ(g.getInfo("port"), first);
    EXPECT_EQ(first->getName(), "Port");
    EXPECT_EQ(first->getInfoType(), PM_INFO_OPTION);
    EXPECT_EQ(first->getDescriptors()->getType()->getName(), "Integer");
    EXPECT_EQ(first->getDescriptors()->getStatusBits(), 0);
    EXPECT_EQ(g.getInfos().size(), 1u);
}

// Covers two different failures: a name the grammar does not have, and an entry that exists but
// has no usable type. Both make the conversion return 0, so the reports are what tells them apart.
TEST_F(GrammarTest, UnknownNamesAndMissingTypes)
{
    Grammar g;
    ASSERT_EQ(g.addOption("Broken", "Type=NoSuchType", 0), 0);  // still added
    ASSERT_EQ(g.addOption("Untyped", "ByteStatus=0", 0), 0);   // 100313 with an empty name
    events.clear();

    void *value = nullptr;
    // An unknown name is reported as 100316 with status 12, though the call itself returns 0.
    EXPECT_EQ(g.convertValue("Nowhere", "1", &value), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100316 Nowhere", "status 12"}));
    EXPECT_EQ(g.getInfo("Nowhere"), nullptr);

    /* Reports name the entry as the grammar spells it. */
    const struct { const char *asked; const char *spelled; } untyped[] = {
        {"Broken", "Broken"}, {"untyped", "Untyped"}};
    // Both entries were added despite their type problem, so the failure appears when they are
    // used. Conversion and validation report the same pair, which is why the expected list holds
    // it twice.
    for (const auto &c : untyped) {
        events.clear();
        EXPECT_EQ(g.convertValue(c.asked, "1", &value), 0) << c.asked;
        EXPECT_EQ(g.validateValue(c.asked, "1"), 0) << c.asked;
        const std::string msg = std::string("msg 4 100315 ") + c.spelled;
        EXPECT_EQ(events, (std::vector<std::string>{msg, "status 10", msg, "status 10"}));
    }
    // None of the failed conversions above may have written to the out pointer.
    EXPECT_EQ(value, nullptr);
}

// The missing key is reported first (100335, status 29). The empty type name then fails to give a
// type (100313, status 10). The blank at the end of both messages is followed by the empty
// argument. The entry is added all the same, hence the 0.
TEST_F(GrammarTest, EntryWithoutTypeKeyReportsEmptyTypeName)
{
    Grammar g;
    EXPECT_EQ(g.addOption("Untyped", "ByteStatus=0", 0), 0);
    const std::vector<std::string> want = {"msg 4 100335 ", "status 29", "msg 4 100313 ",
                                           "status 10"};
    EXPECT_EQ(events, want);
}

// Picks values out of a list of "key=value" tokens by descriptor number.
TEST_F(GrammarTest, DescriptorValues)
{
    Grammar g;
    // Holds the awkward shapes: a quoted value, an empty value, a key without "=", and a value
    // that contains "=" itself. The bare "Type" follows "Type=Integer" and must not hide its
    // value.
    const TextList tokens = {"Type=Integer", "CPList=\"x\"", "ByteStatus=", "Type",
                             "SETList=on=1,off=0", "MinRange=abc"};
    EXPECT_EQ(g.descriptorValue(tokens, PM_DESC_TYPE), "Integer");
    EXPECT_EQ(g.descriptorValue(tokens, PM_DESC_CP_LIST), "\"x\"");
    EXPECT_EQ(g.descriptorValue(tokens, PM_DESC_BYTE_STATUS), "");
    // The value starts after the first "=", so the later ones stay in it: "SETList=on=1,off=0"
    // gives "on=1,off=0".
    EXPECT_EQ(g.descriptorValue(tokens, PM_DESC_SET_LIST), "on=1,off=0");
    // An absent key gives the same empty string as an empty value and makes no report, so a caller
    // cannot tell the two apart from the result.
    EXPECT_EQ(g.descriptorValue(tokens, PM_DESC_MAX_RANGE), "");
    EXPECT_EQ(g.descriptorValue(TextList{"Type"}, PM_DESC_TYPE), "");  // key alone
    EXPECT_TRUE(events.empty());

    // Numbers outside the known descriptors also give an empty string, but with a report, unlike
    // an absent key.
    EXPECT_EQ(g.descriptorValue(tokens, 7), "");
    EXPECT_EQ(g.descriptorValue(tokens, -1), "");
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100353", "status 8", "msg 4 100353",
                                                "status 8"}));
}

// A bound that is absent, empty or not a number falls back to the limit of the type, and the other
// bound still applies. For "MinRange=abc;MaxRange=5" the range is INT32_MIN to 5.
TEST_F(GrammarTest, RangeDescriptors)
{
    const struct {
        const char *descriptor;
        int32_t min, max;
        const char *inside;   // converts
        const char *outside;  // refused with 24, or null
    } cases[] = {
        {"Type=Integer;MinRange=-5;MaxRange=5", -5, 5, "-5", "6"},
        {"Type=Integer;MinRange=abc;MaxRange=5", INT32_MIN, 5, "-2147483648", "6"},
        {"Type=Integer;MinRange=;MaxRange=", INT32_MIN, INT32_MAX, "2147483647", nullptr},
        {"Type=Integer", INT32_MIN, INT32_MAX, "-2147483648", nullptr},
        {"Type=Integer;MaxRange=3", INT32_MIN, 3, "3", "4"},
    };
    for (const auto &c : cases) {
        Grammar g;
        ASSERT_EQ(g.addOption("N", c.descriptor, 0), 0) << c.descriptor;
        OptionDescriptors *set = g.getInfo("N")->getDescriptors();
        // The stored descriptor holds the effective bound, so it can be read even when the text
        // gave none.
        EXPECT_EQ(*static_cast<int32_t *>(set->getValue(PM_DESC_MIN_RANGE)), c.min);
        EXPECT_EQ(*static_cast<int32_t *>(set->getValue(PM_DESC_MAX_RANGE)), c.max);
        EXPECT_EQ(g.validateValue("N", c.inside), 22) << c.descriptor;
        // No outside text exists for a range that spans the whole type: a larger number would not
        // fit 32 bits and would be refused as a format error, not with 24.
        if (c.outside) {
            EXPECT_EQ(g.validateValue("N", c.outside), 24) << c.descriptor;
        }
    }
}

// A SETList limits the option to its aliases. A text matches by alias name or by value, ignoring
// case, and the matched value is what gets converted: "ON" becomes "1" and then the number 1.
TEST_F(GrammarTest, SetAliasesResolve)
{
    Grammar g;
    ASSERT_EQ(g.addOption("Mode", "Type=Integer;SETList=on=1,off=0,#hidden=2", 0), 0);
    events.clear();
    // "5" is a good Integer but belongs to no alias, so it is refused with 24 like "maybe" and the
    // empty text.
    const struct { const char *text; int rc; int32_t value; } cases[] = {
        {"ON", 22, 1}, {"off", 22, 0}, {"0", 22, 0}, {"1", 22, 1},
        {"2", 22, 2},  // a hidden alias's value is still accepted
        {"#HIDDEN", 22, 2}, {"maybe", 24, -999}, {"5", 24, -999}, {"", 24, -999},
    };
    for (const auto &c : cases) {
        events.clear();
        int32_t v;
        EXPECT_EQ(convertInt(g, "Mode", c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        if (c.rc == 24) {
            // The message offers the allowed names as "off, on", although the descriptor lists on
            // first, and leaves out the hidden one.
            EXPECT_EQ(events, (std::vector<std::string>{"msg 1 100061 off, on", "status 24"}))
                << c.text;
        } else {
            EXPECT_TRUE(events.empty()) << c.text;
        }
        EXPECT_EQ(g.validateValue("mode", c.text), c.rc) << c.text;
    }

    // A leftover text shows that a refusal empties the result instead of leaving the old content.
    std::string resolved = "stale";
    EXPECT_EQ(g.resolveSetValue(g.getInfo("Mode"), "nope", resolved), 24);
    EXPECT_EQ(resolved, "");
    EXPECT_EQ(g.resolveSetValue(g.getInfo("Mode"), "On", resolved), 22);
    EXPECT_EQ(resolved, "1");
}

// Uses strings, where the spelling of the result matters, along with an alias list that is
// entirely hidden and an option with no list.
TEST_F(GrammarTest, SetValueResolvesToTableSpellingAndOnlyHiddenAliases)
{
    Grammar g;
    ASSERT_EQ(g.addOption("Level", "Type=String;SETList=lo=Low,hi=High", 0), 0);
    ASSERT_EQ(g.addOption("Secret", "Type=String;SETList=#a=x,#b=y", 0), 0);
    ASSERT_EQ(g.addOption("Free", "Type=String", 0), 0);
    std::string resolved;
    // "HIGH" matches the value of hi=High, and the result takes the table's spelling.
    EXPECT_EQ(g.resolveSetValue(g.getInfo("Level"), "HIGH", resolved), 22);
    EXPECT_EQ(resolved, "High");
    // Without a SETList there is nothing to match against, so the text passes through unchanged.
    EXPECT_EQ(g.resolveSetValue(g.getInfo("Free"), "anything at all", resolved), 22);
    EXPECT_EQ(resolved, "anything at all");
    events.clear();
    EXPECT_EQ(g.resolveSetValue(g.getInfo("Secret"), "z", resolved), 24);
    // With hidden aliases alone, the list in the message is empty, but the value is still refused.
    EXPECT_EQ(events, (std::vector<std::string>{"msg 1 100061 ", "status 24"}));
}

// Status bit 1 marks an option deprecated (53) and bit 8 obsolete (55). Bit 4 gives 52 without a
// report, and 22 means the bit is not set. The value 9 is 8 + 1, so both checks fire.
TEST_F(GrammarTest, StatusBitChecks)
{
    const struct {
        const char *descriptor;
        int deprecated, obsolete, bit4;
        std::vector<std::string> reports;
    } cases[] = {
        {"Type=String;ByteStatus=0", 22, 22, 22, {}},
        {"Type=String;ByteStatus=1", 53, 22, 22, {"msg 2 100004 MyOpt", "status 53"}},
        {"Type=String;ByteStatus=8", 22, 55, 22, {"msg 1 100069 MyOpt", "status 55"}},
        {"Type=String;ByteStatus=9", 53, 55, 22,
         {"msg 2 100004 MyOpt", "status 53", "msg 1 100069 MyOpt", "status 55"}},
        {"Type=String", 22, 22, 52, {}},  // no ByteStatus key: bits 4
        {"Type=String;ByteStatus=2", 22, 22, 22, {}},
    };
    for (const auto &c : cases) {
        Grammar g;
        ASSERT_EQ(g.addOption("MyOpt", c.descriptor, 0), 0);
        events.clear();
        EXPECT_EQ(g.checkDeprecated("MYOPT"), c.deprecated) << c.descriptor;
        EXPECT_EQ(g.checkObsolete("myopt"), c.obsolete) << c.descriptor;
        EXPECT_EQ(g.checkStatusBit4("MyOpt"), c.bit4) << c.descriptor;
        // The three checks run in a fixed order, so for the value 9 the deprecation report has to
        // come before the obsolete one.
        EXPECT_EQ(events, c.reports) << c.descriptor;
    }

    Grammar g;
    events.clear();
    EXPECT_EQ(g.checkDeprecated("Gone"), 12);
    EXPECT_EQ(g.checkObsolete("Gone"), 12);
    EXPECT_EQ(g.checkStatusBit4("Gone"), 12);
    // Three checks on an unknown name, each leaving a message and a status.
    EXPECT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0], "msg 4 100316 Gone");
}

// Byte order would put "Beta" before "alpha", since capitals sort lower. Three insertion orders
// show that the result does not depend on the order of adding.
TEST_F(GrammarTest, EntriesIterateInCaseInsensitiveOrder)
{
    const std::vector<std::vector<std::string>> orders = {
        {"gamma", "Beta", "alpha"}, {"alpha", "gamma", "Beta"}, {"Beta", "alpha", "gamma"}};
    for (const auto &order : orders) {
        Grammar g;
        for (const std::string &name : order)
            ASSERT_EQ(g.addOption(name, "Type=String", 0), 0);
        std::vector<std::string> got;
        for (const auto &entry : g.getInfos())
            got.push_back(entry.second->getName());
        EXPECT_EQ(got, (std::vector<std::string>{"alpha", "Beta", "gamma"}));
    }
}

// A converted value is the caller's and is released through the type object of its option. A Bool
// arrives as one byte and a String as zero-terminated text.
TEST_F(GrammarTest, ConversionGivesCallerOwnedValues)
{
    Grammar g;
    ASSERT_EQ(g.addOption("Flag", "Type=Bool", 0), 0);
    ASSERT_EQ(g.addOption("Name", "Type=String", 0), 0);
    void *flag = nullptr;
    ASSERT_EQ(g.convertValue("flag", "yes", &flag), 22);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(*static_cast<uint8_t *>(flag), 1);
    g.getInfo("Flag")->getDescriptors()->getType()->deallocate(flag);

    void *name = nullptr;
    ASSERT_EQ(g.convertValue("Name", "hello", &name), 22);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(static_cast<const char *>(name), "hello");
    g.getInfo("Name")->getDescriptors()->getType()->deallocate(name);

    /* Without an out pointer the status still comes back and nothing is kept. */
    EXPECT_EQ(g.convertValue("Flag", "no", nullptr), 22);
    // A null out pointer does not weaken the check: a bad text is still told from a good one by
    // its status.
    EXPECT_EQ(g.convertValue("Flag", "perhaps", nullptr), 23);
}

// The counters are static, so their values may include objects from elsewhere. The test therefore
// compares against the numbers it reads first.
TEST_F(GrammarTest, CountersFollowGrammarsAndEntries)
{
    int grammars = Counter<Grammar>::alive();
    int entries = Counter<GrammarInfo>::alive();
    int created = Counter<GrammarInfo>::created();
    {
        // Owned by the inner block, so that the grammar and its entries are gone before the final
        // counts are read.
        std::unique_ptr<Grammar> g(new Grammar());
        EXPECT_EQ(Counter<Grammar>::alive(), grammars + 1);
        g->addOption("a", "Type=String", 0);
        g->addOption("b", "Type=String", 0);
        g->addOption("A", "Type=String", 0);  // refused: no entry made
        EXPECT_EQ(Counter<GrammarInfo>::alive(), entries + 2);
        EXPECT_EQ(Counter<GrammarInfo>::created(), created + 2);
    }
    EXPECT_EQ(Counter<Grammar>::alive(), grammars);
    EXPECT_EQ(Counter<GrammarInfo>::alive(), entries);
    // created counts constructions and does not fall when entries are destroyed, unlike alive.
    EXPECT_EQ(Counter<GrammarInfo>::created(), created + 2);
}

TEST_F(GrammarTest, InfoAccessors)
{
    // An info built on its own already has a descriptor set, an empty name and type 0.
    GrammarInfo info;
    EXPECT_EQ(info.getName(), "");
    EXPECT_EQ(info.getInfoType(), 0);
    ASSERT_NE(info.getDescriptors(), nullptr);
    info.setName("Ctx");
    info.setInfoType(PM_INFO_CONTEXT);
    EXPECT_STREQ(info.getNameText(), "Ctx");
    EXPECT_EQ(info.getInfoType(), 2);

    Grammar g;
    g.setVersion(1004);
    EXPECT_EQ(g.getVersion(), 1004);
}

}  // namespace
