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
 */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <stddef.h>

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the queue holds: a good second of the log at the line's full speed, several
 * seconds of a 115200-baud console's worth. */
#define VESK_LOG_QUEUE_BYTES 65536u

/* Formats like printf and queues the bytes; returns what printf would. */
int vesk_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Queues `len` raw bytes as one message. */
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
