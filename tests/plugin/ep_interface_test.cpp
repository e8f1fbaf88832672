// The interface shared with the host: record defaults and copies, and the exception types
// (whole texts, copies that outlive the original).
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "plugin/ep_interface.h"

TEST(Exception, TextsAndCodeAreKeptWhole)
{
    const struct {
        std::string text;
        int code;
    } cases[] = {{std::string(200, 'x') + "!", 0}, {"", 0}, {"Failed. (E00045)", 0},
                 {std::string(127, 'a'), 7}, {std::string(128, 'b'), -1}};
    for (const auto &c : cases) {
        Exception byString(c.text, c.code);
        Exception byPointer(c.text.c_str(), c.code);
        for (const Exception *e : {&byString, &byPointer}) {
            EXPECT_EQ(c.text, e->what());
            EXPECT_EQ(c.text, e->twhat());
            EXPECT_EQ(c.code, e->code());
        }
    }
}

TEST(Exception, CopyOutlivesTheOriginal)
{
    const std::string text(300, 'q');
    auto original = std::make_unique<Exception>(text, 0);
    Exception copy(*original);
    original.reset();
    EXPECT_EQ(text, copy.what());
    EXPECT_EQ(text, copy.twhat());
    EXPECT_EQ(0, copy.code());
}

static_assert(sizeof(EP_MODULE_EXECUTION_STATUS) == 4 && sizeof(EP_MODULE_ERROR_STATUS) == 4 &&
                  sizeof(EP_LEVEL) == 4 && sizeof(EP_TYPE) == 4 && sizeof(EP_ATTRIBUTE) == 4,
              "enumerations are 32-bit");
static_assert(sizeof(EP_MODULE_VERSION_INFO) == 14 * sizeof(void *),
              "module_version_info is fourteen words");

TEST(Records, EventDefaultsAndCopies)
{
    time_t before = time(nullptr);
    EP_EVENT plain;
    EP_EVENT named(111, "Ormak Quellor Palisar (UNIX)", "Palisar");
    time_t after = time(nullptr);
    for (const EP_EVENT *e : {&plain, &named}) {
        EXPECT_EQ(EP_LEVEL_INFO, e->level);
        EXPECT_EQ(0, e->type);
        EXPECT_EQ(EP_ATTR_NONE, e->attribute);
        EXPECT_EQ(0, e->messageId);
        EXPECT_EQ(0, e->reserved);
        EXPECT_TRUE(e->time >= before && e->time <= after);
        EXPECT_TRUE(e->message.empty() && e->arg1.empty() && e->arg5.empty() &&
                    e->extra1.empty() && e->extra3.empty());
    }
    EXPECT_EQ(0, plain.productId);
    EXPECT_TRUE(plain.productName.empty() && plain.module.empty());
    EXPECT_EQ(111, named.productId);
    EXPECT_EQ("Palisar", named.module);

    named.level = EP_LEVEL_ALERT;
    named.type = EP_TYPE_ALERT;
    named.messageId = -1;
    named.time = 12345;
    named.arg3 = "a3";
    EP_EVENT copy(named);
    EXPECT_EQ(EP_LEVEL_ALERT, copy.level);
    EXPECT_EQ(EP_TYPE_ALERT, copy.type);
    EXPECT_EQ(-1, copy.messageId);
    EXPECT_EQ(12345, copy.time);
    EXPECT_EQ("a3", copy.arg3);

    EP_VERSION_INFO v;
    EXPECT_EQ(0, v.productId);
    EXPECT_EQ(0, v.reserved);
    v.productId = 111;
    v.reserved = 3;
    v.version = "1.00.00.000";
    EP_VERSION_INFO w = v;
    EXPECT_EQ(111, w.productId);
    EXPECT_EQ(3, w.reserved);
    EXPECT_EQ("1.00.00.000", w.version);
}
