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
 * Threads: the receive task reports lines and the state of the line, the link task
 * reports the commands it sends and runs the restarts; a mutex keeps the state between
 * them.
 */
#ifndef LINK_SUPERVISOR_H
#define LINK_SUPERVISOR_H

#include <semaphore.h>

#include "../ble_vesk.h"
#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a command of the chain may wait for its answer. */
#define LINK_ANSWER_TIMEOUT_MS 5000u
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

/* Looks at one complete line, then hands it to the protocol's dispatcher
 * (at_command_process); returns what the dispatcher returned. */
SHORT link_supervisor_dispatch(CHAR *line, USHORT len);
/* One pass of the receive task is over (a read, and the lines it brought). A node's
 * silence is counted only in the time these passes go on: of a gap between two passes
 * at most LINK_PASS_GAP_MS counts, as a longer one is the gateway held up (the receive
 * task blocked or not scheduled), with the node's reports waiting unread on the line. */
void link_supervisor_pass(void);
/* The serial line went dead: nothing is supervised until it is open again. */
void link_supervisor_line_lost(void);
/* The serial line is open again: the link starts over from the module reset. */
void link_supervisor_line_restored(void);

/* ---- Link task ---- */

/* Before the link task's reaction to `evt`: the answer that reaction's command brings. */
void link_supervisor_expect(AT_CMD_EVT_ENUM evt);
/* Before a start phase: its "AT+RT" is answered by a power-on report. */
void link_supervisor_expect_reset(void);
/* After the reaction or start phase: its answer is due within the answer time. */
void link_supervisor_sent(void);
/* Waits on the event semaphore until a post, a restart request, or the next supervision
 * deadline. TRUE when the semaphore was taken. */
BOOL link_supervisor_wait(sem_t *sem);
/* Restarts the link when a supervision time has run out or a step failed: one log line
 * naming the cause, the events still queued dropped, then the start phase. TRUE when
 * it restarted. */
BOOL link_supervisor_check(void);

#ifdef __cplusplus
}
#endif

#endif /* LINK_SUPERVISOR_H */
