// The watchdog without a device: one line says so, every call fails or does nothing as it
// should, and SIGINT, SIGTERM and SIGHUP still get the stop handler. The device paths are covered end to end by
// e2e_watchdog against a FUSE stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "comm/settings.h"
#include "watchdog/watchdog.h"

#include "capture.h"

namespace
{

TEST(WatchdogWithoutDevice, InitSaysSoOnceAndInstallsTheStopHandler)
{
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    setenv("BLE_VESK_WATCHDOG_DEV", "/nonexistent/watchdog", 1);
    settings_load();
    EXPECT_EQ(captured([] { EXPECT_EQ(watchdog_init(), -1); }),
              "watchdog: cannot open /nonexistent/watchdog (No such file or directory), running "
              "without a watchdog\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa;
        ASSERT_EQ(sigaction(sig, NULL, &sa), 0);
        EXPECT_EQ(sa.sa_handler, catch_int) << "signal " << sig;
    }
    // Leave the test runner's own stop signals as they were.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

TEST(WatchdogWithoutDevice, RefreshFailsForAnyPeriodAndCloseIsANoOp)
{
    setenv("BLE_VESK_WATCHDOG_DEV", "/nonexistent/watchdog", 1);
    settings_load();
    EXPECT_EQ(watchdog_refresh(10), -1); // before init
    captured([&] {
        watchdog_init();
    });
    for (int period : {10, 0})
        EXPECT_EQ(watchdog_refresh(period), -1) << "period " << period;
    EXPECT_EQ(watchdog_close(), 0);
    EXPECT_EQ(watchdog_close(), 0);
    EXPECT_EQ(watchdog_refresh(10), -1);
}

// A device that opens: one line with the device and its timeout. /dev/null takes no
// watchdog requests, so its timeout is unknown, and the line says what it must exceed.
TEST(WatchdogWithDevice, ArmedLineNamesTheDeviceAndTheTimeout)
{
    setenv("BLE_VESK_WATCHDOG_DEV", "/dev/null", 1);
    settings_load();
    watchdog_close();
    std::string out = captured([&] {
        EXPECT_EQ(watchdog_init(), 0);
        fflush(stdout);
    });
    EXPECT_EQ(out.rfind("watchdog: /dev/null armed, timeout unknown (", 0), 0u) << out;
    EXPECT_NE(out.find("it must exceed the 10 s feed\n"), std::string::npos) << out;
    EXPECT_EQ(watchdog_close(), -1); // /dev/null refuses the disarm: still open
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

} // namespace
