// Tests of the value-type registry: lookup by name regardless of case, fresh objects,
// exact-name registration and the reports for unknown names.
#include "config/types/types_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::entries::reports;

// The names in the exact spelling getName must return; the tests derive the other spellings from
// them. A new type belongs here, together with the count checked in the first test.
const char *const all_names[] = {
    "Action", "BlockCategories", "Bool", "DstDomain", "EmailAddress", "Float",
    "HostPort", "Integer", "IncrementalString", "IPAddress", "IPAddressList", "IPRange",
    "IPRangeList", "Long", "Port", "PortList", "RegularExpression", "Size", "String",
    "StringList", "Timespan", "UnsignedInteger", "UnsignedLong",
};

std::string lower(std::string s)
{
    BaseClass::toLower(s);
    return s;
}

std::string upper(std::string s)
{
    // toupper is defined only for unsigned char values and EOF, so a negative char must be cast
    // first.
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

class TypesManagerTest : public cfgtest::entries::Recording<> {
protected:
    // One registry serves the whole process, so a prototype replaced by one test stays replaced
    // for the next. Tests therefore look prototypes up again instead of relying on an address from
    // elsewhere.
    TypesManager *registry = TypesManager::getInstance();
};

TEST_F(TypesManagerTest, EveryTypeIsFoundRegardlessOfCase)
{
    // Guards the table itself: a name dropped by accident would otherwise just make the loops
    // check less.
    ASSERT_EQ(sizeof all_names / sizeof all_names[0], 23u);
    ASSERT_EQ(registry, TypesManager::getInstance());
    for (const char *name : all_names) {
        // getType lends out the shared prototype, which the caller must not delete. Every spelling
        // has to lead to that same object.
        IType *prototype = registry->getType(name);
        ASSERT_NE(prototype, nullptr) << name;
        EXPECT_EQ(prototype->getName(), name);
        EXPECT_EQ(registry->getType(lower(name)), prototype) << name;
        EXPECT_EQ(registry->getType(upper(name)), prototype) << name;
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(TypesManagerTest, CreateTypeGivesFreshObjectsOfThatName)
{
    for (const char *name : all_names) {
        for (const std::string &asked : {std::string(name), lower(name), upper(name)}) {
            // createType hands over a new object that the caller owns, hence the unique_ptr. It
            // must be neither the prototype nor the object from the previous call.
            std::unique_ptr<IType> a(registry->createType(asked));
            std::unique_ptr<IType> b(registry->createType(asked));
            ASSERT_NE(a, nullptr) << asked;
            ASSERT_NE(b, nullptr) << asked;
            EXPECT_NE(a.get(), b.get());
            EXPECT_NE(a.get(), registry->getType(name));
            EXPECT_EQ(a->getName(), name);
            // typeid gives the dynamic type only for an object, not for a pointer to it, so both
            // sides are bound to references first.
            const IType &made = *a;
            const IType &registered = *registry->getType(name);
            EXPECT_EQ(typeid(made), typeid(registered)) << asked;
        }
    }
    EXPECT_TRUE(reports.empty());

    const char *variants[] = {"timespan", "TimeSpan", "TIMESPAN"};
    for (const char *v : variants) {
        std::unique_ptr<IType> t(registry->createType(v));
        ASSERT_NE(t, nullptr) << v;
        // The name comes from the type, not from the spelling asked for.
        EXPECT_EQ(t->getName(), "Timespan");
    }
}

TEST_F(TypesManagerTest, CreatedObjectsAreIndependent)
{
    std::unique_ptr<IType> a(registry->createType("Integer"));
    std::unique_ptr<IType> b(registry->createType("Integer"));
    // Narrows a alone. If created objects shared their bounds with each other or with the
    // prototype, 50 would be refused there too.
    a->setMaxRange(10);
    EXPECT_EQ(b->validate("50"), PM_ST_VALID);
    reports.clear();
    EXPECT_EQ(a->validate("50"), PM_ST_OUT_OF_RANGE);
    EXPECT_EQ(registry->getType("Integer")->validate("50"), PM_ST_VALID);
}

TEST_F(TypesManagerTest, UnknownNamesAreReported)
{
    // The two lookups report differently: createType sends 100335 with status 29, getType 100336
    // with status 10. Names are not trimmed, so "Port " is unknown, and its trailing space shows
    // up in the report as a double space.
    const struct {
        const char *name;
        bool viaGet;
        const char *report;
    } cases[] = {
        {"Timespan ", false, "4 100335 6:Timespan  status=29"},
        {"", false, "4 100335 6: status=29"},
        {"Foo", false, "4 100335 6:Foo status=29"},
        {"Foo", true, "4 100336 6:Foo status=10"},
        {"", true, "4 100336 6: status=10"},
        {"Port ", true, "4 100336 6:Port  status=10"},
    };
    for (const auto &c : cases) {
        reports.clear();
        // Every row must yield null, so there is no created object to free although createType
        // normally passes ownership.
        IType *t = c.viaGet ? registry->getType(c.name) : registry->createType(c.name);
        EXPECT_EQ(t, nullptr) << c.name;
        EXPECT_EQ(reports, std::vector<std::string>{c.report}) << c.name;
    }
}

TEST_F(TypesManagerTest, PortListFoundInCapitals)
{
    IType *t = registry->getType("PORTLIST");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getName(), "PortList");
    EXPECT_EQ(t, registry->getType("PortList"));
}

// Unlike the lookups, addType minds case: integer is refused with the same report as an unknown
// name, and the registered prototype stays.
TEST_F(TypesManagerTest, AddTypeMatchesNameExactly)
{
    IType *before = registry->getType("Integer");
    ASSERT_NE(before, nullptr);

    const char *refused[] = {"integer", "INTEGER", "Integer ", "Nope"};
    for (const char *name : refused) {
        reports.clear();
        registry->addType(name);
        EXPECT_EQ(reports, std::vector<std::string>{"4 100335 6:" + std::string(name) +
                                                    " status=29"});
        EXPECT_EQ(registry->getType("Integer"), before) << name;
    }

    reports.clear();
    // Adding a known name again puts a new prototype in place of the old one, and lookups in any
    // case then find the new one.
    registry->addType("Integer");
    EXPECT_TRUE(reports.empty());
    IType *after = registry->getType("integer");
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->getName(), "Integer");
    // A caller that kept the old prototype may still use it.
    EXPECT_EQ(before->getName(), "Integer");
    EXPECT_EQ(before->validate("7"), PM_ST_VALID);
}

// Duties every type shares: null values are ignored and never compare true.
TEST_F(TypesManagerTest, EveryTypeIgnoresNullValues)
{
    for (const char *name : all_names) {
        std::unique_ptr<IType> t(registry->createType(name));
        ASSERT_NE(t, nullptr);
        t->deallocate(nullptr);
        // Covers each operator code in the range. The final check allows no report, so a null
        // value has to be dealt with before a type can complain about the operator or about 1 as
        // its text.
        for (int op = PM_OP_EQ; op <= PM_OP_MATCH; ++op)
            EXPECT_FALSE(t->compare("1", op, nullptr)) << name << " op " << op;
    }
    EXPECT_TRUE(reports.empty());
}

}  // namespace
