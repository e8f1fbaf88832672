// Tests of the option descriptors, the descriptor set and the descriptor key registry.
#include "config/library/option_descriptors.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

class DescriptorsTest : public cfgtest::lines::Recording<> {};

int32_t int_at(OptionDescriptors &set, int index)
{
    const void *p = set.getValue(index);
    return p ? *static_cast<const int32_t *>(p) : -1;
}

TEST_F(DescriptorsTest, NewSetHoldsInitialValuesSilently)
{
    OptionDescriptors set;
    EXPECT_EQ(set.getValue(PM_DESC_TYPE), nullptr);
    EXPECT_EQ(int_at(set, PM_DESC_BYTE_STATUS), 4);
    EXPECT_EQ(int_at(set, PM_DESC_MIN_RANGE), INT32_MIN);
    EXPECT_EQ(int_at(set, PM_DESC_MAX_RANGE), INT32_MAX);
    EXPECT_TRUE(static_cast<SetTable *>(set.getValue(PM_DESC_SET_LIST))->empty());
    EXPECT_TRUE(static_cast<TextList *>(set.getValue(PM_DESC_CP_LIST))->empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(DescriptorsTest, IndexWithoutDescriptorIsReported)
{
    const int indexes[] = {PM_DESC_DEFAULT_VALUE, -1, 7, 1000};
    for (int index : indexes) {
        OptionDescriptors set;
        events.clear();
        EXPECT_EQ(set.getValue(index), nullptr) << index;
        EXPECT_EQ(set.setValue("Integer", index), 8) << index;
        const std::vector<std::string> want = {"msg 4 100353", "status 8", "msg 4 100353",
                                               "status 8"};
        EXPECT_EQ(events, want) << index;
        EXPECT_EQ(set.getValue(PM_DESC_TYPE), nullptr) << "nothing changed for " << index;
    }
}

TEST_F(DescriptorsTest, TypeIsCreatedReplacedOrKept)
{
    OptionDescriptors set;
    EXPECT_EQ(set.setValue("integer", PM_DESC_TYPE), 22);
    IType *type = static_cast<IType *>(set.getValue(PM_DESC_TYPE));
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->getName(), "Integer");
    EXPECT_EQ(set.getType(), type);
    EXPECT_TRUE(events.empty());

    EXPECT_EQ(set.setValue("Bool", PM_DESC_TYPE), 22);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100366 Bool", "status 22"}));
    type = static_cast<IType *>(set.getValue(PM_DESC_TYPE));
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->getName(), "Bool");

    /* An unknown or empty name leaves the held type in place; only the reports tell. */
    const char *bad[] = {"NoSuchType", ""};
    for (const char *name : bad) {
        events.clear();
        EXPECT_EQ(set.setValue(name, PM_DESC_TYPE), 22) << name;
        ASSERT_EQ(events.size(), 4u) << name;
        EXPECT_EQ(events[0], std::string("msg 4 100335 ") + name);
        EXPECT_EQ(events[1], "status 29");
        EXPECT_EQ(events[2], std::string("msg 4 100313 ") + name);
        EXPECT_EQ(events[3], "status 10");
        EXPECT_EQ(set.getValue(PM_DESC_TYPE), type) << name;
    }
}

TEST_F(DescriptorsTest, UnknownTypeInNewSetKeepsNull)
{
    OptionType descriptor;
    descriptor.set("Nothing");
    EXPECT_EQ(descriptor.get(), nullptr);
    EXPECT_EQ(events.back(), "status 10");
}

TEST_F(DescriptorsTest, ByteStatusTexts)
{
    const struct { const char *text; int32_t bits; bool reported; } cases[] = {
        {"", 4, false},    {"0", 0, false},    {"9", 9, false},     {"255", 255, false},
        {"256", 0, true},  {"-1", 0, true},    {"abc", 0, true},    {"2", 2, false},
    };
    for (const auto &c : cases) {
        ByteStatus status;
        events.clear();
        status.set(c.text);
        EXPECT_EQ(*static_cast<int32_t *>(status.get()), c.bits) << c.text;
        EXPECT_EQ(!events.empty(), c.reported) << c.text;
    }
}

TEST_F(DescriptorsTest, RangeTexts)
{
    const struct { const char *text; int32_t min; int32_t max; } cases[] = {
        {"", INT32_MIN, INT32_MAX},
        {"-5", -5, -5},
        {"100", 100, 100},
        {"abc", INT32_MIN, INT32_MAX},
        {"99999999999", INT32_MIN, INT32_MAX},
        {"-2147483648", INT32_MIN, INT32_MIN},
    };
    for (const auto &c : cases) {
        MinRange min;
        MaxRange max;
        min.set("7");  // a later set replaces what was stored
        max.set("7");
        min.set(c.text);
        max.set(c.text);
        EXPECT_EQ(*static_cast<int32_t *>(min.get()), c.min) << c.text;
        EXPECT_EQ(*static_cast<int32_t *>(max.get()), c.max) << c.text;
    }
}

TEST_F(DescriptorsTest, SetListTexts)
{
    const struct {
        const char *text;
        std::vector<std::pair<std::string, std::string>> table;
        std::vector<std::string> reports;
    } cases[] = {
        {"a=1, b = 2, x y=3", {{"a", "1"}, {"b", "2"}}, {"msg 2 100368 x y", "status 65535"}},
        {"A=1,a=2", {{"A", "2"}}, {}},
        {"noequals,c=3", {{"c", "3"}}, {}},
        {"x\ty=1,\tz = 4 ", {{"z", "4"}}, {"msg 2 100368 x\ty", "status 65535"}},
        {"=5,e=,k=v=w", {{"", "5"}, {"e", ""}, {"k", "v=w"}}, {}},
        {"on=1,off=0,#hidden=2", {{"#hidden", "2"}, {"off", "0"}, {"on", "1"}}, {}},
        {"", {}, {}},
    };
    for (const auto &c : cases) {
        SETList list;
        list.set("old=1");
        events.clear();
        list.set(c.text);
        const SetTable &table = *static_cast<SetTable *>(list.get());
        std::vector<std::pair<std::string, std::string>> got(table.begin(), table.end());
        EXPECT_EQ(got, c.table) << c.text;
        EXPECT_EQ(events, c.reports) << c.text;
    }
}

TEST_F(DescriptorsTest, SetTableFindsAliasesIgnoringCase)
{
    SETList list;
    list.set("Yes=1,No=0");
    const SetTable &table = list.getTable();
    ASSERT_NE(table.find("YES"), table.end());
    EXPECT_EQ(table.find("yes")->second, "1");
}

TEST_F(DescriptorsTest, CPListTexts)
{
    CPList list;
    list.set("a, b ,c");
    EXPECT_EQ(*static_cast<TextList *>(list.get()), (TextList{"a", "b", "c"}));
    list.set("single");
    EXPECT_EQ(list.getList(), TextList{"single"});
    list.set("\"x,y\",z");
    EXPECT_EQ(list.getList(), (TextList{"\"x,y\"", "z"}));
}

TEST_F(DescriptorsTest, RegistryKeys)
{
    Descriptors *registry = Descriptors::getInstance();
    ASSERT_EQ(registry, &Descriptors::single);
    const char *keys[] = {"Type", "DefaultValue", "ByteStatus", "MinRange", "MaxRange",
                          "SETList", "CPList"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(registry->getKey(i), keys[i]);
    EXPECT_EQ(registry->getDescriptorText(PM_DESC_BYTE_STATUS), "ByteStatus=6");
    EXPECT_EQ(registry->getDescriptorText(PM_DESC_TYPE), "Type=");
    EXPECT_TRUE(events.empty());

    EXPECT_EQ(registry->getKey(7), "");
    EXPECT_EQ(registry->getDescriptorText(-1), "");
    registry->addDescriptor(9);
    const std::vector<std::string> want = {"msg 4 100365 7", "status 29", "msg 4 100365 -1",
                                           "status 29", "msg 4 100364 9", "status 29"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(registry->getKey(9), "");

    /* Registering a known index again changes nothing. */
    registry->addDescriptor(PM_DESC_CP_LIST);
    EXPECT_EQ(registry->getKey(PM_DESC_CP_LIST), "CPList");
}

TEST_F(DescriptorsTest, TypedReadsMatchDescriptors)
{
    OptionDescriptors set;
    EXPECT_EQ(set.getStatusBits(), 4);
    EXPECT_EQ(set.getType(), nullptr);
    set.setValue("9", PM_DESC_BYTE_STATUS);
    set.setValue("on=1", PM_DESC_SET_LIST);
    set.setValue("Size", PM_DESC_TYPE);
    EXPECT_EQ(set.getStatusBits(), 9);
    ASSERT_NE(set.getSetTable(), nullptr);
    EXPECT_EQ(set.getSetTable()->size(), 1u);
    ASSERT_NE(set.getType(), nullptr);
    EXPECT_EQ(set.getType()->getName(), "Size");
}

}  // namespace
