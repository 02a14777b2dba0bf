/*
 * Heartbeats; see heartbeat.h. One relaxed atomic per task holds its last beat on the
 * monotonic clock, 0 while the task has not started.
 */
#include "heartbeat.h"

#include <atomic>

#include "../comm/monotonic.h"

namespace
{

std::atomic<LLONG> last_beat[HB_COUNT];

const char *const names[HB_COUNT] = {"receive", "link", "publish", "uplink"};

} // namespace

extern "C" {

void heartbeat_beat(vesk_task_id id)
{
    if ((unsigned)id < HB_COUNT)
        last_beat[id].store(vesk_monotonic_ms(), std::memory_order_relaxed);
}

int heartbeat_silent(LLONG now_ms, LLONG limit_ms, LLONG *silent_ms)
{
    for (unsigned i = 0; i < HB_COUNT; i++) {
        LLONG beat = last_beat[i].load(std::memory_order_relaxed);
        if (beat != 0 && now_ms - beat > limit_ms) {
            *silent_ms = now_ms - beat;
            return (int)i;
        }
    }
    return -1;
}

const char *heartbeat_name(vesk_task_id id)
{
    return (unsigned)id < HB_COUNT ? names[id] : "";
}

} /* extern "C" */
