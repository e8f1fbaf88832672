// Tests of MsgLog: order and content of what reaches the registered callbacks.
#include "config/types/msg_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_recorder.h"

namespace {

using cfgtest::lines::events;
using cfgtest::lines::on_status;

/* These tests check the argument kinds too. */
const pm_message_callback on_message = cfgtest::lines::on_typed_message;

class MsgLogTest : public ::testing::Test {
protected:
    void SetUp() override { events.clear(); }
    void TearDown() override { MsgLog::getInstance()->setCallbacks(nullptr, nullptr); }
};

TEST_F(MsgLogTest, MessageThenStatusWithTypedArguments)
{
    MsgLog *log = MsgLog::getInstance();
    ASSERT_EQ(log, &MsgLog::single);
    log->setCallbacks(on_message, on_status);
    log->log(8, 4, 100338, 2, KSMRES_INT, -3, KSMRES_LONG, 7L);
    log->log(27, 1, 100034, 1, KSMRES_STRING, "10.0.0.256");
    log->log(65535, 2, 100001, 3, KSMRES_ULONG, 42UL, KSMRES_UINT, 9u, KSMRES_INT, 5);
    const std::vector<std::string> want = {
        "msg 4 100338 1:-3 2:7", "status 8",
        "msg 1 100034 6:10.0.0.256", "status 27",
        "msg 2 100001 3:42 8:9 1:5", "status 65535"};
    EXPECT_EQ(events, want);
}

TEST_F(MsgLogTest, MissingCallbacksAreSkipped)
{
    const struct {
        pm_message_callback msg;
        pm_status_callback st;
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, on_status, {"status 20"}},
        {on_message, nullptr, {"msg 2 100012"}},
        {nullptr, nullptr, {}},
    };
    for (const auto &c : cases) {
        events.clear();
        MsgLog::getInstance()->setCallbacks(c.msg, c.st);
        MsgLog::getInstance()->log(20, 2, 100012, 0);
        EXPECT_EQ(events, c.want);
    }
}

TEST_F(MsgLogTest, ResetStatusCallsOnlyStatusCallback)
{
    MsgLog::getInstance()->setCallbacks(on_message, on_status);
    MsgLog::getInstance()->resetStatus();
    EXPECT_EQ(events, std::vector<std::string>{"status 0"});
    events.clear();
    MsgLog::getInstance()->setCallbacks(on_message, nullptr);
    MsgLog::getInstance()->resetStatus();
    EXPECT_TRUE(events.empty());
}

TEST_F(MsgLogTest, SetCallbacksReplacesEarlierOnes)
{
    MsgLog::getInstance()->setCallbacks(on_message, on_status);
    MsgLog::getInstance()->setCallbacks(nullptr, on_status);
    MsgLog::getInstance()->log(14, 4, 100320, 1, KSMRES_STRING, "x");
    EXPECT_EQ(events, std::vector<std::string>{"status 14"});
}

}  // namespace
