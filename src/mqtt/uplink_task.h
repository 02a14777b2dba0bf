/*
 * The uplink task (`vesk_uplink`): the MQTT client's one owner after Mqtt_init (mqtt.h),
 * and the one thread of the uplink's own, for everything that waits for a time or must
 * not run on the library's threads:
 *   - the reconnection: after a failed attempt or a lost connection, the next attempt
 *     after a pause drawn at random up to a ceiling of 1 s doubling to 30 s (back to
 *     1 s after a connection that carried acknowledgements or held 30 s), on a new
 *     client once the publish task has seen the loss, and the line about a broker that
 *     keeps closing the connection;
 *   - once a second, a connection with documents in flight and no acknowledgement for
 *     15 s is given up (outbox.h);
 *   - "online" after each connect (status.h);
 *   - every BLE_VESK_STATS_PERIOD seconds the "stats:" line and the Stats document;
 *   - at the stop, the last Stats document and "offline".
 * The library's callbacks only note what happened (mqtt.h) and wake it.
 */
#ifndef UPLINK_TASK_H
#define UPLINK_TASK_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the task once (Mqtt_init, and main for the statistics with the uplink off);
 * later calls do nothing. FALSE when it could not be started. */
BOOL uplink_task_start(void);

/* For the stop: the task publishes the statistics document and "offline" and closes
 * the connection cleanly (status.h), and makes no attempt after; waits for it, at most
 * 2 s. */
void uplink_say_offline(void);

#ifdef __cplusplus
}
#endif

#endif /* UPLINK_TASK_H */
