/*
 * Link supervisor: gets the module link going again after the faults the link state
 * machine cannot see. It adds recoveries beside the link task's reactions and replaces
 * none of them:
 *
 *   - a command of the start-up chain (AT+RT, AT+CN, AT+IT, AT+ET, AT+CF) that gets no
 *     answer within 5 s;
 *   - a failed step: "&IT=", "&ET=" or "&CF=" with a non-zero status, or "&ER=" in
 *     answer to a command of the chain (a failed connect keeps its own retry);
 *   - a node that sends no report for the longer of 5 s and ten sampling periods while
 *     it samples with at least one of its sensor channels on, counted in the time the
 *     receive task went on reading (link_supervisor_pass);
 *   - the serial line open again after it went dead.
 *
 * Each gives one log line and a restart of the chain from the module reset, as at
 * start-up, run on the link task (the only writer of the line). Restarts in a row,
 * without the link streaming in between, come with growing pauses and only some of them
 * are logged (LINK_RESTART_PAUSE_FIRST_MS below). A disconnect report
 * while sampling is a lost link: it gets the link task's own disconnect reaction
 * (EVT_DISCONNECT: pause 2 s, connect). With vesk_auto other than 1 nothing connects
 * after a reset, so the supervisor starts nothing on its own; only the line coming back
 * resets the module, as start-up does.
 *
 * It reads no line itself: the receive task hands it each line's verdict from the
 * protocol's classifier (at_line_classify), the same verdict the dispatcher acts on, so
 * the two cannot disagree about a line. What the link task sends, and which answer it
 * awaits for how long, is the step of the chain table that ran (link_chain.h).
 *
 * It acts on nothing of the runtime's: it answers what the runtime should do (wake the
 * link task, post the disconnect reaction, how long the link task may wait, restart the
 * link), and the runtime does it (ble_vesk.cpp).
 *
 * Threads: the receive task reports lines and the state of the line, the link task
 * reports the steps it runs and asks about restarts; a mutex keeps the state between
 * them.
 */
#ifndef LINK_SUPERVISOR_H
#define LINK_SUPERVISOR_H

#include "../ble/at_command.h"
#include "../comm/myType.h"
#include "link_chain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shortest silence of a sampling node that restarts the link; ten sampling periods when
 * that is longer. */
#define LINK_SILENCE_MIN_MS 5000u
/* Of the time between two passes of the receive task (each waits up to 50 ms for
 * input), at most this much counts towards a node's silence. */
#define LINK_PASS_GAP_MS 1000
/* Restarts that follow each other without the link streaming in between: the second
 * comes no sooner than 10 s after the first, each pause after that twice the one
 * before, up to 5 minutes. Reports for 30 s after sampling began end such a run. */
#define LINK_RESTART_PAUSE_FIRST_MS 10000
#define LINK_RESTART_PAUSE_MAX_MS   300000
#define LINK_STREAMING_STEADY_MS    30000
/* In a run, a restart is logged when its cause differs from the last one logged, or
 * when none was logged for 10 minutes; the first of a run always is. */
#define LINK_RESTART_LOG_EVERY_MS 600000

/* ---- Receive task ---- */

/* What the receive task does for the supervisor once the line's handler has run. */
typedef enum {
    LINK_AFTER_NOTHING = 0,
    LINK_AFTER_WAKE = 1,         /* a step failed: the link task looks at once */
    LINK_AFTER_DISCONNECTED = 2, /* the node disconnected while sampling: one log line
                                    and EVT_DISCONNECT, after the report's own event */
} LINK_AFTER_ENUM;

/* What one complete line, as the classifier judged it, means for the link: an awaited
 * answer came, a step failed, a report arrived. `line` is only shown in a log line.
 * Called before the line is dispatched; the receive task does what it returns once the
 * line's handler has run. */
LINK_AFTER_ENUM link_supervisor_line(const at_line_verdict *verdict, const CHAR *line,
                                     USHORT len);
/* One pass of the receive task is over (a read, and the lines it brought). A node's
 * silence is counted only in the time these passes go on: of a gap between two passes
 * at most LINK_PASS_GAP_MS counts, as a longer one is the gateway held up (the receive
 * task blocked or not scheduled), with the node's reports waiting unread on the line. */
void link_supervisor_pass(void);
/* The serial line went dead: nothing is supervised until it is open again. */
void link_supervisor_line_lost(void);
/* The serial line is open again: the link starts over from the module reset (the
 * caller wakes the link task, whose next check restarts it). */
void link_supervisor_line_restored(void);

/* ---- Link task ---- */

/* Before the link task runs `step` (NULL: none): the answer its command brings is
 * awaited from now on. */
void link_supervisor_expect(const link_step *step);
/* After the step: its answer is due within the step's answer time. */
void link_supervisor_sent(void);
/* No supervision deadline: the link task may wait for its next event as long as it
 * likes. */
#define LINK_WAIT_FOREVER (-1)
/* How long, in milliseconds, the link task may wait for its next event before the
 * supervisor must look again (a restart request, an answer time, a node's silence): 0
 * when at once, LINK_WAIT_FOREVER when nothing is due. */
LLONG link_supervisor_wait_ms(void);
/* Whether the link must restart now, because a supervision time has run out or a step
 * failed: then one log line naming the cause (only some of a run of restarts are
 * logged), and the caller drops the events still queued and runs the start phase. */
BOOL link_supervisor_check(void);

#ifdef __cplusplus
}
#endif

#endif /* LINK_SUPERVISOR_H */
