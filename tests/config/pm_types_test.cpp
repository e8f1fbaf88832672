// Tests of the C interface to value types, driven only through pm.h: creating types
// by name, converting and reading values of each kind, comparing, rendering, port
// lists, block categories and null handles.
#include "config/library/pm.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;

/* A type object that frees itself. */
struct Type {
    // An unknown name leaves t null, so a test that goes on to use the type has to rely on the
    // name being valid or check t first.
    explicit Type(const char *name) : t(pm_type_create(name)) {}
    ~Type()
    {
        // Freeing a null type is itself reported (100343 with IType, status -5), so without this
        // check a failed creation would add entries to events.
        if (t)
            pm_type_free(t);
    }
    // Copies are ruled out because two destructors would then free the same type object.
    Type(const Type &) = delete;
    Type &operator=(const Type &) = delete;
    pm_type *t;
};

// Takes over a text the library allocated, frees it and returns a copy. A null becomes "(null)",
// so a comparison fails with a readable message instead of building a std::string from null, which
// is undefined; free accepts null.
std::string take(char *text)
{
    std::string s = text ? text : "(null)";
    free(text);
    return s;
}

class PmTypesTest : public cfgtest::lines::Recording<pm_set_log_callbacks> {};

TEST_F(PmTypesTest, CreatesTypesByNameIgnoringCase)
{
    const struct {
        const char *asked;
        const char *name;  /* null: no such type */
    } cases[] = {{"TimeSpan", "Timespan"}, {"hostport", "HostPort"}, {"INTEGER", "Integer"},
                 {"EmailAddress", "EmailAddress"}, {"Size", "Size"}, {"Bool", "Bool"},
                 {"String", "String"}, {"NoSuchType", nullptr}, {"", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        events.clear();
        // Created after the clear, so that events holds just the reports of this creation. The
        // object is released at the end of each pass.
        Type type(c.asked);
        if (!c.name) {
            EXPECT_EQ(type.t, nullptr);
            // An assertion, because the next two lines index into events and would read past its
            // end if a report were absent.
            ASSERT_EQ(events.size(), 2u);
            // The asked name is repeated as given, so for the empty name the entry ends in the
            // blank: "msg 4 100335 ".
            EXPECT_EQ(events[0], std::string("msg 4 100335 ") + c.asked);
            EXPECT_EQ(events[1], "status 29");
            continue;
        }
        ASSERT_NE(type.t, nullptr);
        EXPECT_EQ(take(pm_type_get_name(type.t)), c.name);
        EXPECT_TRUE(events.empty());
    }
}

/* Each kind the daemon reads converts into its documented binary form and renders
 * back as option text. */
TEST_F(PmTypesTest, ConvertsEachKindIntoItsBinaryForm)
{
    // One column holds every kind of number by widening it to 64 bits. Sizes are in bytes, so 1G
    // is 2 to the power 30, and time spans are in seconds, so 90m is 90 x 60 = 5400. A null
    // rendering means the text is not pinned, as for Bool, where "yes" and "off" need not come
    // back in the same words.
    const struct {
        const char *type;
        const char *text;
        uint64_t number;      /* the value read in the type's width */
        const char *rendered;
    } cases[] = {
        {"Integer", "42", 42, "42"},
        {"Integer", "-7", static_cast<uint64_t>(-7), "-7"},
        {"Size", "2048", 2048, "2K"},
        {"Size", "1G", 1ull << 30, "1G"},
        {"TimeSpan", "90m", 5400, "90m"},
        {"TimeSpan", "2h", 7200, "2h"},
        {"Bool", "yes", 1, nullptr},
        {"Bool", "off", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        Type type(c.type);
        ASSERT_NE(type.t, nullptr);
        // Starts as null so that convert has to supply the storage, which is released with
        // pm_type_free_value at the end of the pass.
        void *value = nullptr;
        ASSERT_EQ(pm_type_convert(type.t, c.text, &value), 22);
        ASSERT_NE(value, nullptr);
        uint64_t got = 0;
        // The value must be read in the width its type stores: four bytes for Integer, one for
        // Bool, eight for Size and TimeSpan. A wider read would run into bytes that are not part
        // of the value. Integer goes through int64_t to extend the sign, so -7 equals the table's
        // 64-bit form of -7.
        if (strcmp(c.type, "Integer") == 0)
            got = static_cast<uint64_t>(static_cast<int64_t>(*static_cast<int32_t *>(value)));
        else if (strcmp(c.type, "Bool") == 0)
            got = *static_cast<unsigned char *>(value);
        else
            got = *static_cast<uint64_t *>(value);
        EXPECT_EQ(got, c.number);
        if (c.rendered) {
            EXPECT_EQ(take(pm_type_to_string(type.t, value)), c.rendered);
        }
        /* The same object converts the text back to an equal value. */
        char *again = pm_type_to_string(type.t, value);
        // Checked for Bool too: whatever wording is rendered, the type has to accept it again.
        EXPECT_EQ(pm_type_validate(type.t, again), 22);
        free(again);
        pm_type_free_value(type.t, value);
    }
}

TEST_F(PmTypesTest, RefusedTextsLeaveTheValueUntouched)
{
    const struct {
        const char *type;
        int max;  /* -1: no bound set */
        const char *text;
        int rc;
    } cases[] = {
        {"Integer", -1, "abc", 23},
        {"Integer", 10, "11", 24},
        {"Size", -1, "12X", 29},
        {"TimeSpan", -1, "-5", 24},
        {"EmailAddress", -1, "not an address", 23},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        Type type(c.type);
        // The bound applies to the type object, so it has to be set before the text is converted.
        // With a maximum of 10, "11" is the first whole number refused.
        if (c.max >= 0) {
            ASSERT_EQ(pm_type_set_max_range(type.t, c.max), 0);
        }
        void *value = nullptr;
        int rc = pm_type_convert(type.t, c.text, &value);
        EXPECT_NE(rc, 22);
        // A 29 in the table marks a row whose exact code is not pinned; for "12X" it is enough
        // that the result is not 22. The other rows must match: 23 for text of the wrong form, 24
        // for a number out of range.
        if (c.rc != 29) {
            EXPECT_EQ(rc, c.rc);
        }
        EXPECT_EQ(value, nullptr);
        // Validation must give the same code as conversion, including in the row whose code is not
        // pinned.
        EXPECT_EQ(pm_type_validate(type.t, c.text), rc);
    }
}

TEST_F(PmTypesTest, TextValuesAreCTexts)
{
    Type type("String");
    void *value = nullptr;
    // Without the C++ escapes the input is "a \"quoted\" text" with its outer quotes. Conversion
    // strips the outer pair and turns each escaped quote into a plain one.
    ASSERT_EQ(pm_type_convert(type.t, "\"a \\\"quoted\\\" text\"", &value), 22);
    EXPECT_STREQ(static_cast<char *>(value), "a \"quoted\" text");
    pm_type_free_value(type.t, value);

    Type mail("EmailAddress");
    // Freeing does not reset this variable, and convert writes into a value it is given, so the
    // old address must be cleared before the next call.
    value = nullptr;
    ASSERT_EQ(pm_type_convert(mail.t, "admin@example.com", &value), 22);
    EXPECT_STREQ(static_cast<char *>(value), "admin@example.com");
    pm_type_free_value(mail.t, value);
}

TEST_F(PmTypesTest, HostPortValuesAreCopiedOut)
{
    const struct {
        const char *text;
        bool hasValue;
        const char *host;
        int port;
    } cases[] = {
        {"80", true, "", 80},
        {"proxy.example.com:3128", true, "proxy.example.com", 3128},
        {"10.0.0.1:8080", true, "10.0.0.1", 8080},
        {"", false, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Type type("HostPort");
        void *value = nullptr;
        ASSERT_EQ(pm_type_convert(type.t, c.text, &value), 22);
        // The empty text is accepted with 22 yet gives no value, so a caller has to check the
        // pointer as well as the return code.
        ASSERT_EQ(value != nullptr, c.hasValue);
        if (!value)
            continue;
        // A non-null marker that is never followed. With -1 in port it shows that the call writes
        // both outputs.
        char *host = reinterpret_cast<char *>(1);
        int port = -1;
        events.clear();
        ASSERT_EQ(pm_hostport_get(value, &host, &port), 0);
        ASSERT_NE(host, nullptr);  /* a bare port gives an empty text, not null */
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        // The host is a copy separate from the value, so it needs its own free besides the
        // pm_type_free_value below.
        free(host);
        EXPECT_TRUE(events.empty());
        pm_type_free_value(type.t, value);
    }

    char *host = reinterpret_cast<char *>(1);
    int port = -1;
    // A null value still resets both outputs, the host to null and the port to 0. Events is not
    // cleared here, so the comparison below also requires that converting the empty text reported
    // nothing.
    EXPECT_EQ(pm_hostport_get(nullptr, &host, &port), -4);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100343 HostPortType", "status -4"}));
}

TEST_F(PmTypesTest, ComparesWithOperatorCodes)
{
    Type hostport("HostPort");
    void *value = nullptr;
    ASSERT_EQ(pm_type_convert(hostport.t, "gw.example.com:8080", &value), 22);
    // The table copies the pointer in value, so the value must stay alive until the loop has
    // finished and is freed only after it.
    const struct {
        pm_type *type;
        const char *text;
        const char *op;
        const void *value;
        int result;
        std::vector<std::string> reports;
    } cases[] = {
        {hostport.t, "gw.example.com:8080", "==", value, 1, {}},
        {hostport.t, "gw.example.com:8081", "==", value, 0, {}},
        /* A single "=" is no operator: code 9, which the type names "wrong". */
        {hostport.t, "gw.example.com:8080", "=", value, 0,
         {"msg 1 100013 wrong", "status 28"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.op);
        events.clear();
        // 0 means either no match or a refused operator. The reports column separates the two: the
        // row with port 8081 reports nothing, the row with "=" does.
        EXPECT_EQ(pm_type_compare(c.type, c.text, c.op, c.value), c.result);
        EXPECT_EQ(events, c.reports);
    }
    pm_type_free_value(hostport.t, value);

    /* DstDomain reads the value as the destination text; "~=" is its one operator. */
    Type dst("DstDomain");
    EXPECT_EQ(pm_type_compare(dst.t, ".example.com", "~=", "www.example.com"), 1);
    EXPECT_EQ(pm_type_compare(dst.t, ".example.com", "~=", "www.example.org"), 0);
    EXPECT_EQ(pm_type_compare(dst.t, "10.1.0.0/16", "~=", "10.1.2.3"), 1);
    events.clear();
    EXPECT_EQ(pm_type_compare(dst.t, "10.1.0.0/16", "==", "10.1.2.3"), 0);
    // "==" is a known operator that this type does not support, so it is named as such in the
    // message, unlike the unknown "=" above.
    EXPECT_EQ(events, (std::vector<std::string>{"msg 1 100013 ==", "status 28"}));

    EXPECT_EQ(pm_type_check_operand(hostport.t, "=="), 1);
    EXPECT_EQ(pm_type_check_operand(hostport.t, "~="), 0);
    EXPECT_EQ(pm_type_check_operand(dst.t, "~="), 1);
}

/* Rendered texts come in buffers of at least the documented size, and a rendering
 * longer than that buffer is handed out whole rather than cut. */
TEST_F(PmTypesTest, RenderingsAreNeverCut)
{
    Type type("String");
    std::string longText(6000, 'a');
    longText += ' ';
    // 6000 + 1 + 4239 = 10240. The surrounding quotes bring the rendering to 10242 characters,
    // more than the 10240 bytes checked for short texts below, so a fixed buffer of that size
    // would cut it.
    longText += std::string(4239, 'b');  /* 10240 characters, at the type's limit */
    void *value = nullptr;
    ASSERT_EQ(pm_type_convert(type.t, longText.c_str(), &value), 22);
    char *rendered = pm_type_to_string(type.t, value);
    ASSERT_NE(rendered, nullptr);
    EXPECT_EQ(std::string(rendered), "\"" + longText + "\"");
    free(rendered);
    pm_type_free_value(type.t, value);

    value = nullptr;
    ASSERT_EQ(pm_type_convert(type.t, "short", &value), 22);
    rendered = pm_type_to_string(type.t, value);
    EXPECT_STREQ(rendered, "short");
    // malloc_usable_size may exceed the size asked for but is never below it, so only a lower
    // bound can be tested. "short" needs 6 bytes, and still the block has to hold 10240.
    EXPECT_GE(malloc_usable_size(rendered), 10240u);
    free(rendered);
    pm_type_free_value(type.t, value);

    Type hostport("HostPort");
    char *name = pm_type_get_name(hostport.t);
    EXPECT_STREQ(name, "HostPort");
    EXPECT_GE(malloc_usable_size(name), 255u);
    free(name);
    char *mask = pm_type_get_input_mask(hostport.t);
    ASSERT_NE(mask, nullptr);
    EXPECT_GT(strlen(mask), 0u);
    EXPECT_GE(malloc_usable_size(mask), 255u);
    free(mask);
}

TEST_F(PmTypesTest, PortListRangesAreReadByIndex)
{
    Type type("PortList");
    void *value = nullptr;
    // Two ranges come out: 80-90 as written, and 443 as a range whose first and last port are
    // equal.
    ASSERT_EQ(pm_type_convert(type.t, "80-90 443", &value), 22);
    ASSERT_EQ(pm_portlist_count(value), 2);
    const struct {
        int index;
        int rc, first, last;
    } cases[] = {{0, 0, 80, 90}, {1, 0, 443, 443}, {2, -1, -1, -1}, {-1, -1, -1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        // 7 is in no expected row, so it shows that both outputs are written for bad indexes too,
        // where they become -1.
        int first = 7, last = 7;
        EXPECT_EQ(pm_portlist_get_range(value, c.index, &first, &last), c.rc);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
    pm_type_free_value(type.t, value);

    events.clear();
    int first = 7, last = 7;
    // A null collection with usable outputs acts like an index out of range: -1 in all three
    // places and no report.
    EXPECT_EQ(pm_portlist_get_range(nullptr, 0, &first, &last), -1);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(events.empty());
    // A null output pointer is different: it is reported under the label Collection and returns
    // -4.
    EXPECT_EQ(pm_portlist_get_range(nullptr, 0, nullptr, &last), -4);
    EXPECT_EQ(events, (std::vector<std::string>{"msg 4 100343 Collection", "status -4"}));

    /* Bounds set through the typed calls are enforced. */
    ASSERT_EQ(pm_portlist_set_min_range(type.t, 100), 0);
    ASSERT_EQ(pm_portlist_set_max_range(type.t, 500), 0);
    // 443 lies within 100 to 500, while 80 falls below and 600 above; both give 24.
    EXPECT_EQ(pm_type_validate(type.t, "443"), 22);
    EXPECT_EQ(pm_type_validate(type.t, "80"), 24);
    EXPECT_EQ(pm_type_validate(type.t, "600"), 24);
}

TEST_F(PmTypesTest, BlockCategoriesAnswerFromTheLastParse)
{
    Type type("BlockCategories");
    int in = -1;
    ASSERT_EQ(pm_blockcategories_contains(type.t, 3, &in), 0);
    EXPECT_EQ(in, 0);  /* nothing parsed yet */
    // Validation alone is enough to fill the type with categories; no value object is made, and
    // the queries below go to the type itself.
    ASSERT_EQ(pm_type_validate(type.t, "1-5 9"), 22);
    // "1-5 9" covers both ends of the range and the single 9. 6 lies just past the range and 0
    // below it, so neither is contained.
    const struct {
        int category;
        int in;
    } cases[] = {{1, 1}, {3, 1}, {5, 1}, {6, 0}, {9, 1}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.category);
        ASSERT_EQ(pm_blockcategories_contains(type.t, c.category, &in), 0);
        EXPECT_EQ(in, c.in);
    }
    // Bounds limit later parses: with a maximum of 5, the 9 accepted above is now refused. With
    // the minimum of 2 added, "2-5" still passes because both bounds are inclusive.
    ASSERT_EQ(pm_blockcategories_set_max_range(type.t, 5), 0);
    EXPECT_EQ(pm_type_validate(type.t, "9"), 24);
    ASSERT_EQ(pm_blockcategories_set_min_range(type.t, 2), 0);
    EXPECT_EQ(pm_type_validate(type.t, "1"), 24);
    EXPECT_EQ(pm_type_validate(type.t, "2-5"), 22);
}

/* A type object of another type is refused like a null one, never misread. */
TEST_F(PmTypesTest, TypedCallsRefuseOtherTypes)
{
    Type hostport("HostPort");
    // 5 is neither of the answers the query writes, 0 or 1, so finding it unchanged at the end
    // proves that the refused query did not touch it.
    int in = 5;
    const struct {
        std::function<int()> call;
        const char *label;
    } cases[] = {
        {[&] { return pm_portlist_set_min_range(hostport.t, 1); }, "PortListType"},
        {[&] { return pm_portlist_set_max_range(hostport.t, 1); }, "PortListType"},
        {[&] { return pm_blockcategories_set_min_range(hostport.t, 1); }, "BlockCategoriesType"},
        {[&] { return pm_blockcategories_set_max_range(hostport.t, 1); }, "BlockCategoriesType"},
        {[&] { return pm_blockcategories_contains(hostport.t, 1, &in); }, "BlockCategoriesType"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        events.clear();
        EXPECT_EQ(c.call(), -4);
        EXPECT_EQ(events, (std::vector<std::string>{std::string("msg 4 100343 ") + c.label,
                                                    "status -4"}));
    }
    EXPECT_EQ(in, 5);
}

TEST_F(PmTypesTest, AllocateGivesZeroedStorage)
{
    Type type("Integer");
    // The count is in elements, not bytes, so 2 gives room for two int32_t values.
    void *value = pm_type_allocate(type.t, 2);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(static_cast<int32_t *>(value)[0], 0);
    EXPECT_EQ(static_cast<int32_t *>(value)[1], 0);
    /* convert overwrites a value it is given */
    ASSERT_EQ(pm_type_convert(type.t, "17", &value), 22);
    EXPECT_EQ(*static_cast<int32_t *>(value), 17);
    // Storage from pm_type_allocate is released by the same call as a converted value.
    pm_type_free_value(type.t, value);
    EXPECT_EQ(pm_type_allocate(type.t, -1), nullptr);
    pm_type_free_value(type.t, nullptr);  /* ignored */
}

/* Every call given a null first pointer reports 100343 with its label and returns
 * its null result. */
TEST_F(PmTypesTest, NullHandlesAreReported)
{
    // These give the convert and bc_contains rows valid outputs, so that the null type is the one
    // thing wrong with each call.
    void *value = nullptr;
    int out = 0;
    // Pointer results are compared with null, so a 0 in the result column means that null came
    // back. The calls labelled IType use -5 and those on one particular type or on a collection
    // use -4, so a row has to carry its own status.
    const struct {
        const char *what;
        std::function<long()> call;
        long result;
        const char *label;
        int status;
    } cases[] = {
        {"free", [] { pm_type_free(nullptr); return 0L; }, 0, "IType", -5},
        {"allocate", [] { return long(pm_type_allocate(nullptr, 1) != nullptr); }, 0, "IType", -5},
        {"free_value", [] { pm_type_free_value(nullptr, nullptr); return 0L; }, 0, "IType", -5},
        {"convert", [&] { return long(pm_type_convert(nullptr, "1", &value)); }, -5, "IType", -5},
        {"validate", [] { return long(pm_type_validate(nullptr, "1")); }, -5, "IType", -5},
        {"check_operand", [] { return long(pm_type_check_operand(nullptr, "==")); }, -5, "IType",
         -5},
        {"compare", [] { return long(pm_type_compare(nullptr, "1", "==", nullptr)); }, -5, "IType",
         -5},
        {"to_string", [] { return long(pm_type_to_string(nullptr, nullptr) != nullptr); }, 0,
         "IType", -5},
        {"get_name", [] { return long(pm_type_get_name(nullptr) != nullptr); }, 0, "IType", -5},
        {"get_input_mask", [] { return long(pm_type_get_input_mask(nullptr) != nullptr); }, 0,
         "IType", -5},
        {"set_min_range", [] { return long(pm_type_set_min_range(nullptr, 1)); }, -5, "IType", -5},
        {"set_max_range", [] { return long(pm_type_set_max_range(nullptr, 1)); }, -5, "IType", -5},
        {"bc_min", [] { return long(pm_blockcategories_set_min_range(nullptr, 1)); }, -4,
         "BlockCategoriesType", -4},
        {"bc_max", [] { return long(pm_blockcategories_set_max_range(nullptr, 1)); }, -4,
         "BlockCategoriesType", -4},
        {"bc_contains", [&] { return long(pm_blockcategories_contains(nullptr, 1, &out)); }, -4,
         "BlockCategoriesType", -4},
        {"pl_min", [] { return long(pm_portlist_set_min_range(nullptr, 1)); }, -4, "PortListType",
         -4},
        {"pl_max", [] { return long(pm_portlist_set_max_range(nullptr, 1)); }, -4, "PortListType",
         -4},
        {"pl_count", [] { return long(pm_portlist_count(nullptr)); }, -4, "Collection", -4},
        {"convert without value pointer",
         [] { Type t("Integer"); return long(pm_type_convert(t.t, "1", nullptr)); }, -5, "Value",
         -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        // The last row passes a valid type and a null value pointer. It creates and frees that
        // type inside the call, so the comparison below also requires those two steps to report
        // nothing.
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(events, (std::vector<std::string>{std::string("msg 4 100343 ") + c.label,
                                                    "status " + std::to_string(c.status)}));
    }
}

}  // namespace
