/*
 * Counters since start-up; see stats.h.
 */
#include "stats.h"

#include <stdio.h>

#include <atomic>

#include "config_report.h"
#include "log.h"
#include "wall_clock.h"

namespace
{

// Keeps one atomic slot per counter, indexed by its id, and turns the slots into one line of text.
// Any thread may write a slot through stats_add or stats_set, while stats_format loads them one
// after another, so a line is not a snapshot of a single instant. The slots and their names both
// follow the order of the VESK_STATS list, which keeps the indexes matched.
std::atomic<ULONG> counters[STAT_COUNT];
std::atomic<int> broker{-1};

const char *const names[STAT_COUNT] = {
#define VESK_STAT_NAME(id, name) name,
    VESK_STATS(VESK_STAT_NAME)
#undef VESK_STAT_NAME
};

} // namespace

extern "C" void stats_add(vesk_stat_id id, ULONG n)
{
    // The cast turns a negative id into a very large number, so one comparison refuses both ends
    // of the range.
    if ((unsigned)id < STAT_COUNT)
        counters[id].fetch_add(n, std::memory_order_relaxed);
}

extern "C" void stats_set(vesk_stat_id id, ULONG n)
{
    if ((unsigned)id < STAT_COUNT)
        counters[id].store(n, std::memory_order_relaxed);
}

extern "C" ULONG stats_get(vesk_stat_id id)
{
    return (unsigned)id < STAT_COUNT ? counters[id].load(std::memory_order_relaxed) : 0;
}

extern "C" const char *stats_name(vesk_stat_id id)
{
    return (unsigned)id < STAT_COUNT ? names[id] : "";
}

extern "C" void stats_set_broker(int entry)
{
    broker.store(entry, std::memory_order_relaxed);
}

extern "C" void stats_format(char *buf, size_t cap)
{
    size_t used = 0;
    if (cap == 0)
        return;
    buf[0] = '\0';
    for (unsigned i = 0; i < STAT_COUNT && used < cap; i++) {
        int n = snprintf(buf + used, cap - used, "%s%s=%lu", i ? " " : "", names[i],
                         (unsigned long)stats_get((vesk_stat_id)i));
        if (n < 0)
            break;
        // snprintf returns the length it wanted, so a cut entry pushes `used` to `cap` or beyond.
        // The `used < cap` tests then stop further writes and keep `cap - used` from wrapping.
        used += (size_t)n;
    }
    int in_use = broker.load(std::memory_order_relaxed);
    if (in_use >= 0 && used < cap) {
        int n = snprintf(buf + used, cap - used, " broker=%d", in_use);
        used += n > 0 ? (size_t)n : 0;
    }
    /* What start-up found wrong with the configuration stays in sight. */
    int errors = config_error_count();
    if (errors > 0 && used < cap)
        snprintf(buf + used, cap - used, " config_errors=%d", errors);
}

extern "C" void stats_print_line(void)
{
    char line[512];
    stats_format(line, sizeof(line));
    /* Readings stamped meanwhile carry a wrong time: the line says so while it lasts. */
    vesk_log(LOG_INFO | VESK_LOG_KEPT, "stats: %s%s\n", line, wall_clock_unset() ? " clock=unset" : "");
}
