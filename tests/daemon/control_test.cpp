/* Tests of the stop and reload flags and the signal handlers that set them. */
#include "daemon/core/control.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(Control, StopSignalSetsBothFlagsOnce)
{
    control_reset_flags();
    on_stop_signal(SIGTERM);
    EXPECT_EQ(g_stop.load(), 1);
    EXPECT_EQ(g_stop_requested.load(), 1);
    on_stop_signal(SIGINT);
    EXPECT_EQ(g_stop.load(), 1);
    control_reset_flags();
    EXPECT_EQ(g_stop.load(), 0);
}

TEST(Control, SignalsReachTheHandlers)
{
    control_reset_flags();
    struct sigaction old_term, old_hup;
    sigaction(SIGTERM, nullptr, &old_term);
    sigaction(SIGHUP, nullptr, &old_hup);
    ASSERT_EQ(signal_install(SIGTERM, on_stop_signal), 0);
    ASSERT_EQ(signal_install(SIGHUP, on_reload_signal), 0);

    raise(SIGHUP);
    EXPECT_EQ(g_reload.load(), 1);
    EXPECT_EQ(g_stop.load(), 0);
    /* A pending reload absorbs further SIGHUPs; the handler stays installed. */
    raise(SIGHUP);
    EXPECT_EQ(g_reload.load(), 1);
    g_reload.store(0);
    raise(SIGHUP);
    EXPECT_EQ(g_reload.load(), 1);

    /* A reload clears the request it served; a SIGHUP that came while it ran (even just
     * after its last step) leaves the next reload pending instead of being lost. */
    for (bool during : {false, true}) {
        int begun = control_reload_begin();
        if (during)
            raise(SIGHUP);
        control_reload_end(begun);
        EXPECT_EQ(g_reload.load(), during ? 1 : 0) << during;
        if (during) {
            control_reload_end(control_reload_begin());
            EXPECT_EQ(g_reload.load(), 0);
        }
    }

    raise(SIGTERM);
    EXPECT_EQ(g_stop.load(), 1);
    EXPECT_EQ(g_stop_requested.load(), 1);

    /* No SA_RESTART: an interrupted call reports EINTR to its caller. */
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);

    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    control_reset_flags();
}

} // namespace
