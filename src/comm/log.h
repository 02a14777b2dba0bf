/*
 * The gateway's log: every message goes to standard output, in order, with exactly the
 * bytes the caller formatted (each message brings its own line end, "\n" or "\r\n", or
 * none). The tasks never wait for the log's reader: a message is copied into a bounded
 * queue and the call returns; one writer thread of its own (vesk_log) writes the queue
 * to standard output. A full queue drops the message and counts it; the writer then puts
 * one line "log: N lines dropped" before the next message it writes.
 *
 * Before vesk_log_start, or when the writer could not be started, a message is written
 * at once through stdio, as printf would, so that nothing is lost at start-up and a
 * program that never starts the writer (a unit test, --check-config) sees printf's
 * behaviour exactly.
 *
 * Priorities: each message has one of <syslog.h> (LOG_ERR, LOG_WARNING, LOG_NOTICE,
 * LOG_INFO, LOG_DEBUG); vesk_printf and vesk_write are LOG_INFO. When standard output is
 * the journal (JOURNAL_STREAM names its device and inode, as systemd sets it for a
 * service), each line written starts with "<N>", N its priority, which the journal takes
 * off and keeps as the line's priority; the text after it is the message's own. A line
 * that comes in pieces (messages without a line end) has the priority of its first
 * piece. Anywhere else the bytes are the messages' alone.
 *
 * Room: a message of LOG_NOTICE, LOG_INFO or LOG_DEBUG finds the queue full when
 * VESK_LOG_KEPT_BYTES are left; an error may use half of those, and a message marked
 * VESK_LOG_KEPT (the statistics lines) all of them, so that a reader slower than the
 * chatter costs chatter, never the statistics.
 */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <stddef.h>
#include <syslog.h>

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the queue holds: a good second of the log at the line's full speed, several
 * seconds of a 115200-baud console's worth. */
#define VESK_LOG_QUEUE_BYTES 65536u
/* Of those, the room only errors and kept lines may fill: some twenty statistics lines. */
#define VESK_LOG_KEPT_BYTES 8192u

/* Added to a priority: the message may use all of the queue's room (a statistics line). */
#define VESK_LOG_KEPT 0x10000

/* Formats like printf and queues the bytes at `prio` (LOG_ERR ... LOG_DEBUG, or with
 * VESK_LOG_KEPT added); returns what printf would. */
int vesk_log(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Queues `len` raw bytes as one message at `prio`. */
void vesk_log_write(int prio, const void *buf, size_t len);
/* vesk_log and vesk_log_write at LOG_INFO. */
int vesk_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vesk_write(const void *buf, size_t len);

/* Starts the writer thread; 0, or -1 when it could not be started (the log then stays
 * synchronous). Once only; a second call does nothing. */
int vesk_log_start(void);
/* With the writer running, stdio's stdout goes into the queue too, in order with the
 * other messages, for the code that still writes with printf or fwrite. */
void vesk_log_take_stdout(void);
/* Waits up to `wait_ms` until everything queued so far is written (or given up on an
 * error); TRUE when it was. For a stop, before the process ends. */
BOOL vesk_log_flush(unsigned wait_ms);

#ifdef __cplusplus
}
#endif

#endif /* VESK_LOG_H */
