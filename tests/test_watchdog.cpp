// The watchdog without a device: every call fails or does nothing as it should, quietly,
// and SIGINT and SIGTERM still get the stop handler. The device paths are covered end to end by
// e2e_watchdog against a FUSE stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "comm/settings.h"
#include "watchdog/watchdog.h"

#include "capture.h"

namespace
{

TEST(WatchdogWithoutDevice, InitFailsQuietlyAndInstallsTheStopHandler)
{
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    setenv("BLE_VESK_WATCHDOG_DEV", "/nonexistent/watchdog", 1);
    settings_load();
    EXPECT_EQ(captured([] { EXPECT_EQ(watchdog_init(), -1); }), "");
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction sa;
        ASSERT_EQ(sigaction(sig, NULL, &sa), 0);
        EXPECT_EQ(sa.sa_handler, catch_int) << "signal " << sig;
    }
    // Leave the test runner's own stop signals as they were.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
}

TEST(WatchdogWithoutDevice, RefreshFailsForAnyPeriodAndCloseIsANoOp)
{
    setenv("BLE_VESK_WATCHDOG_DEV", "/nonexistent/watchdog", 1);
    settings_load();
    EXPECT_EQ(watchdog_refresh(10), -1); // before init
    watchdog_init();
    for (int period : {10, 0})
        EXPECT_EQ(watchdog_refresh(period), -1) << "period " << period;
    EXPECT_EQ(watchdog_close(), 0);
    EXPECT_EQ(watchdog_close(), 0);
    EXPECT_EQ(watchdog_refresh(10), -1);
}

} // namespace
