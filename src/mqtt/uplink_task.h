/*
 * The uplink task (`vesk_uplink`): the one thread of the uplink's own, for everything
 * that waits for a time or must not run on the library's threads:
 *   - the reconnection: after a failed attempt or a lost connection, the next attempt
 *     once the backoff has passed (1 s doubling to 60 s; back to 1 s only after a
 *     connection that held 30 s), and the line about a broker that keeps closing the
 *     connection;
 *   - once a second, a connection with documents in flight and no acknowledgement for
 *     15 s is given up (outbox.h);
 *   - "online" after each connect (status.h), which the connect callback may not send;
 *   - every BLE_VESK_STATS_PERIOD seconds the "stats:" line and the Stats document.
 * The library's callbacks only note what happened here and return.
 */
#ifndef UPLINK_TASK_H
#define UPLINK_TASK_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the task once; later calls do nothing. FALSE when it could not be started. */
BOOL uplink_task_start(void);

/* A connect attempt failed or the connection was lost: the next attempt comes after
 * the backoff. */
void uplink_retry_request(void);
/* A connect attempt succeeded: no retry is due, and the connection's age counts from
 * now. */
void uplink_connected(void);
/* The connection went: its age decides the backoff and whether it was a short one; after
 * a loss `refused` at a document (outbox.h) the next attempt comes after the first step. */
void uplink_connection_lost(BOOL refused);
/* Has "online" published on the task. */
void uplink_announce_online(void);

#ifdef __cplusplus
}
#endif

#endif /* UPLINK_TASK_H */
