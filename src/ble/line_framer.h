/*
 * Line framing on the receive path: bytes from the serial reads in, each complete
 * response line out, once, to a dispatch function. In the gateway that is the receive
 * task's line function (ble_vesk.cpp), which has the protocol's classifier judge the
 * line once (at_line_classify) and hands the verdict to the link supervisor and to the
 * dispatcher (at_command_dispatch); a host without a supervisor can pass
 * at_command_process, which classifies and dispatches.
 *
 * The ring queue holds the start of the line whose "\n" has not come yet; its size is
 * the one record of how long that line is so far. A line is at most
 * LINE_FRAMER_MAX_LINE bytes, "\n" included. A longer one is dropped whole with one log line, and framing
 * starts again after its "\n".
 */
#ifndef LINE_FRAMER_H
#define LINE_FRAMER_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest line handed on, "\n" included: the receive buffer's size, which the host
 * that sizes both holds them to. */
#define LINE_FRAMER_MAX_LINE 512

/* Receives each complete line and its length, "\n" included. */
typedef SHORT (*line_dispatch_fn)(CHAR *line, USHORT len);

/* Frames one chunk read from the serial port (any length) and hands every line it
 * completes to `dispatch`, in arrival order. */
void line_framer_push(CHAR *chunk, USHORT len, line_dispatch_fn dispatch);

/* Forgets any partial line: the ring queue is emptied. */
void line_framer_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* LINE_FRAMER_H */
