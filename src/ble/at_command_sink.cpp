/*
 * Where the protocol's results go (the sink its host sets, or the default one), and the
 * wall clock it reads.
 */
#include <stdarg.h>
#include <stdio.h>

#include "../test_hooks.h"
#include "at_command_internal.h"

static void at_cmd_stdout_write(int, const void *text, size_t len)
{
    fwrite(text, 1, len, stdout);
}

static constexpr at_cmd_sink at_cmd_default_sink = {Vesk_data_post, Vesk_ble_evt_post,
                                                    at_cmd_stdout_write};
at_cmd_sink at_sink = at_cmd_default_sink;

void at_cmd_set_sink(const at_cmd_sink *sink)
{
    at_sink = sink != NULL ? *sink : at_cmd_default_sink;
}

/* The protocol's lines are short, a command line the longest. */
void at_cmd_log(int prio, const char *fmt, ...)
{
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n > 0)
        at_sink.log_write(prio, text, (size_t)n < sizeof(text) ? (size_t)n : sizeof(text) - 1);
}

struct timeval at_cmd_now(void)
{
    struct timeval tv = {0, 0};
    at_cmd_clock(&tv);
    return tv;
}

/* ---- Test seams --------------------------------------------------------------------- */

static int at_cmd_wall_clock(struct timeval *tv)
{
    return gettimeofday(tv, NULL);
}

at_cmd_clock_fn at_cmd_clock = at_cmd_wall_clock;
