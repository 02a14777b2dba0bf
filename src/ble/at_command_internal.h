/*
 * What the files of linkcodec.o share among themselves, hidden from its hosts: the build
 * makes these names local to the object.
 *
 * linkcodec.o links into C programs: C linkage for everything at_command.h names, no
 * exceptions, no run-time type information, no allocation, nothing from the C++ library.
 */
#ifndef AT_COMMAND_INTERNAL_H
#define AT_COMMAND_INTERNAL_H

#include <sys/time.h>
#include <syslog.h>

#include "at_command.h"

#pragma GCC visibility push(hidden)

/* Every response line starts with its four-character prefix, "&XX=". */
constexpr USHORT AT_CMD_PREFIX_LEN = 4;

/* The sink the host set (at_command_sink.cpp). */
extern at_cmd_sink at_sink;

/* Formats one log line and hands it to the sink at `prio`. */
void at_cmd_log(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The wall clock (at_cmd_clock); zero when it cannot be read. */
struct timeval at_cmd_now(void);

/* The widths of the reports' fields, field 0 the MAC; drawn above their decoders
 * (at_command_decode.cpp), checked by the classifier. */
constexpr int AT_MOTION_FIELDS = 10;
constexpr int AT_ENVIRONMENT_FIELDS = 6;
extern const UCHAR at_motion_widths[AT_MOTION_FIELDS];
extern const UCHAR at_environment_widths[AT_ENVIRONMENT_FIELDS];

#pragma GCC visibility pop

#endif /* AT_COMMAND_INTERNAL_H */
