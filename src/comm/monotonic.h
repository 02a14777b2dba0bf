/*
 * Milliseconds of the monotonic clock, for pauses, timeouts and rate limits: unlike the
 * wall clock it never jumps when the board sets its time.
 */
#ifndef MONOTONIC_H
#define MONOTONIC_H

#include <time.h>

#include "myType.h"

static inline LLONG vesk_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (LLONG)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

#endif /* MONOTONIC_H */
