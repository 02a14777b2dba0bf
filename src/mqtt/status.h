/*
 * Availability and health topics. With BLE_VESK_MQTT_STATUS=1 the broker holds, retained,
 * whether the gateway is alive on "ED/<module>/<serial>/Status" ("online" after every
 * connect; "offline" by the will when the gateway drops off, and from the gateway itself
 * when it is stopped), and the statistics document on "ED/<module>/<serial>/Stats".
 * Without it no will is set and nothing is published here. BLE_VESK_MQTT_STATUS_RETAIN=0
 * sends all of it without retain, for a broker that takes no retained messages. The
 * topics are formed with the data topic (mqtt.h), the will is one of the connect's
 * options (mqtt.cpp).
 *
 * Every function here runs on the uplink task, the client's owner (uplink_task.h).
 */
#ifndef STATUS_H
#define STATUS_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_ACK_WAIT_MS 1000

/* A connect succeeded: counts a reconnect, and publishes "online", retained. */
void status_connected(void);
/* Publishes the statistics document, retained. */
void status_publish_stats(void);
/* Publishes "offline" and waits at most 1 s for the broker's acknowledgement, then
 * disconnects cleanly so that the will is not sent as well. For the stop. */
void status_offline(void);

#ifdef __cplusplus
}
#endif

#endif /* STATUS_H */
