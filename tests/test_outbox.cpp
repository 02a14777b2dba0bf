/*
 * What the outbox counts for the result of one send. A send can lose the race with a
 * connection that drops between the publish task's check and the library call; the
 * library then answers MQTTASYNC_DISCONNECTED, and the reading is one that found the
 * broker disconnected, not one the library refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "comm/stats.h"
#include "mqtt/outbox.h"

namespace
{

struct Counts {
    ULONG disconnected, refused, published;
};

Counts counts()
{
    return {stats_get(STAT_DROP_DISCONNECTED), stats_get(STAT_SEND_REFUSED),
            stats_get(STAT_PUBLISHED)};
}

} // namespace

TEST(OutboxSent, ASendThatFindsTheConnectionGoneCountsAsDroppedWhileDisconnected)
{
    Counts before = counts();
    testing::internal::CaptureStdout();
    outbox_sent(NULL, MQTTASYNC_DISCONNECTED);
    std::string out = testing::internal::GetCapturedStdout();
    Counts after = counts();
    EXPECT_EQ(after.disconnected, before.disconnected + 1);
    EXPECT_EQ(after.refused, before.refused);
    EXPECT_EQ(after.published, before.published);
    EXPECT_EQ(out.find("Failed to start sendMessage"), std::string::npos) << out;
}

TEST(OutboxSent, AFullLibraryBufferIsARefusal)
{
    Counts before = counts();
    testing::internal::CaptureStdout();
    outbox_sent(NULL, MQTTASYNC_MAX_BUFFERED_MESSAGES);
    testing::internal::GetCapturedStdout();
    Counts after = counts();
    EXPECT_EQ(after.refused, before.refused + 1);
    EXPECT_EQ(after.disconnected, before.disconnected);
}
