/*
 * Heartbeats: a task that beat once and then fell silent is named with its silence, one
 * that never ran is not.
 */
#include <gtest/gtest.h>

#include "comm/monotonic.h"
#include "watchdog/heartbeat.h"

TEST(Heartbeat, ASilentTaskIsNamedWithItsSilenceAndATaskNotStartedIsNot)
{
    LLONG silent = 0;
    LLONG now = vesk_monotonic_ms();
    EXPECT_EQ(heartbeat_silent(now + 60000, 30000, &silent), -1) << "no task has run yet";

    heartbeat_beat(HB_PUBLISH);
    heartbeat_beat(HB_UPLINK);
    EXPECT_EQ(heartbeat_silent(vesk_monotonic_ms(), 30000, &silent), -1);

    LLONG later = vesk_monotonic_ms() + 31000;
    ASSERT_EQ(heartbeat_silent(later, 30000, &silent), (int)HB_PUBLISH);
    EXPECT_GE(silent, 31000);
    EXPECT_STREQ(heartbeat_name(HB_PUBLISH), "publish");

    heartbeat_beat(HB_PUBLISH); // beating again, each is alive within the limit
    heartbeat_beat(HB_UPLINK);
    EXPECT_EQ(heartbeat_silent(vesk_monotonic_ms() + 29000, 30000, &silent), -1);
}
