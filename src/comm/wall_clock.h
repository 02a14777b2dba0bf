/*
 * The wall clock against the build's date. A board without a real-time clock starts in
 * 1970 and stays there until network time sets its clock; every time stamp it makes
 * meanwhile (the readings' "ts", the time sent to the node) is wrong. While the clock
 * reads before the day this gateway was built, the log says so: one line at start, then
 * one an hour, and the statistics line carries " clock=unset".
 */
#ifndef WALL_CLOCK_H
#define WALL_CLOCK_H

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds between two lines while the clock stays unset. */
#define WALL_CLOCK_REPEAT_MS (3600LL * 1000)

/* The build's date: its day's start, seconds since 1970 (UTC). */
LLONG wall_clock_build_epoch(void);
/* TRUE while the wall clock reads before the build's date. */
BOOL wall_clock_unset(void);
/* One line when the wall clock (`wall_s`, seconds since 1970) reads before the build's
 * date and no line was written in the last hour (`now_ms`, monotonic clock); TRUE when it
 * wrote one. wall_clock_check passes the wall clock's own reading. */
BOOL wall_clock_note(LLONG wall_s, LLONG now_ms);
BOOL wall_clock_check(LLONG now_ms);

#ifdef __cplusplus
}
#endif

#endif /* WALL_CLOCK_H */
