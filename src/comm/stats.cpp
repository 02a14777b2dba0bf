/*
 * Counters since start-up; see stats.h.
 */
#include "stats.h"

#include <atomic>

namespace
{

std::atomic<ULONG> counters[STAT_COUNT];

const char *const names[STAT_COUNT] = {
    "lines",        "malformed",  "unknown",           "overlong",
    "published",    "drop_fifo",  "drop_disconnected", "drop_offline",
    "send_refused", "reconnects", "link_restarts",     "serial_losses",
};

} // namespace

extern "C" void stats_add(vesk_stat_id id, ULONG n)
{
    if ((unsigned)id < STAT_COUNT)
        counters[id].fetch_add(n, std::memory_order_relaxed);
}

extern "C" ULONG stats_get(vesk_stat_id id)
{
    return (unsigned)id < STAT_COUNT ? counters[id].load(std::memory_order_relaxed) : 0;
}

extern "C" const char *stats_name(vesk_stat_id id)
{
    return (unsigned)id < STAT_COUNT ? names[id] : "";
}
