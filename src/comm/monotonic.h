/*
 * Milliseconds of the monotonic clock, for pauses, timeouts and rate limits: unlike the
 * wall clock it never jumps when the board sets its time.
 */
#ifndef MONOTONIC_H
#define MONOTONIC_H

#include <time.h>

#include "myType.h"

static inline LLONG vesk_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (LLONG)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static inline LLONG vesk_monotonic_ms(void)
{
    return vesk_monotonic_ns() / 1000000;
}

/* Millisecond `at_ms` of the monotonic clock as the absolute time a timed wait on
 * CLOCK_MONOTONIC takes (sem_clockwait, a condition variable set to that clock). */
static inline struct timespec vesk_monotonic_at_ms(LLONG at_ms)
{
    struct timespec t;
    t.tv_sec = (time_t)(at_ms / 1000);
    t.tv_nsec = (long)(at_ms % 1000) * 1000000L;
    return t;
}

/* The deadline `ms` milliseconds from now, for such a wait. */
static inline struct timespec vesk_deadline_after_ms(LLONG ms)
{
    LLONG at_ns = vesk_monotonic_ns() + ms * 1000000LL;
    struct timespec t;
    t.tv_sec = (time_t)(at_ns / 1000000000LL);
    t.tv_nsec = (long)(at_ns % 1000000000LL);
    return t;
}

#endif /* MONOTONIC_H */
