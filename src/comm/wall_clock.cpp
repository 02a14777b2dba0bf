/*
 * The wall clock against the build's date; see wall_clock.h.
 */
#include "wall_clock.h"

#include <stdio.h>
#include <time.h>

#include "log.h"
#include "../test_hooks.h"

/* Seconds since 1970 of the build (CMakeLists.txt: SOURCE_DATE_EPOCH, else the last
 * commit's time); a build that does not give it checks nothing. */
#ifndef VESK_BUILD_EPOCH
#define VESK_BUILD_EPOCH 0
#endif

namespace
{

/* Main thread only: the start-up line and the main loop. */
bool said;     /* a line has been written */
LLONG said_ms; /* when, on the monotonic clock */

void format_utc(LLONG s, const char *fmt, char *out, size_t cap)
{
    time_t t = (time_t)s;
    struct tm tm;
    if (gmtime_r(&t, &tm) == NULL || strftime(out, cap, fmt, &tm) == 0)
        snprintf(out, cap, "%lld s", (long long)s);
}

} // namespace

extern "C" {

/* The start of the build's day (UTC): a clock a little behind the machine that made the
 * commit is not one that was never set. */
LLONG wall_clock_build_epoch(void)
{
    return (LLONG)VESK_BUILD_EPOCH - (LLONG)VESK_BUILD_EPOCH % 86400;
}

BOOL wall_clock_unset(void)
{
    return (LLONG)time(NULL) < wall_clock_build_epoch() ? TRUE : FALSE;
}

BOOL wall_clock_note(LLONG wall_s, LLONG now_ms)
{
    if (wall_s >= wall_clock_build_epoch())
        return FALSE;
    if (said && now_ms - said_ms < WALL_CLOCK_REPEAT_MS)
        return FALSE;
    said = true;
    said_ms = now_ms;
    char now[32], built[16];
    format_utc(wall_s, "%Y-%m-%d %H:%M:%S UTC", now, sizeof(now));
    format_utc(wall_clock_build_epoch(), "%Y-%m-%d", built, sizeof(built));
    vesk_log(LOG_WARNING, "clock: the wall clock reads %s, before this build's date (%s): time stamps are wrong until it is set\n",
                now, built);
    return TRUE;
}

BOOL wall_clock_check(LLONG now_ms)
{
    return wall_clock_note((LLONG)time(NULL), now_ms);
}

/* ---- Test seams ---------------------------------------------------------------------- */

void wall_clock_reset(void)
{
    said = false;
    said_ms = 0;
}

} // extern "C"
