/*
 * Availability and health topics. With BLE_VESK_MQTT_STATUS=1 the broker holds, retained,
 * whether the gateway is alive on "ED/<module>/<serial>/Status" ("online" after every
 * connect; "offline" by the will when the gateway drops off, and from the gateway itself
 * when it is stopped), and the statistics document on "ED/<module>/<serial>/Stats".
 * Without it no will is set and nothing is published here. BLE_VESK_MQTT_STATUS_RETAIN=0
 * sends all of it without retain, for a broker that takes no retained messages.
 */
#ifndef STATUS_H
#define STATUS_H

#include <MQTTAsync.h>

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_TOPIC_PRTF  "ED/%s/%s/Status"
#define STATS_TOPIC_PRTF   "ED/%s/%s/Stats"
#define STATUS_ONLINE      "online"
#define STATUS_OFFLINE     "offline"
#define STATUS_ACK_WAIT_MS 1000

/* The module and serial of the data topic, for the two topics here. */
void status_set_topics(const char *module, const char *sn);
/* With the status topic on: puts the will into the connect options. */
void status_init(MQTTAsync_connectOptions *opts);
/* TRUE when the connect carries a retained will (the status topic on, with retain). */
BOOL status_will_retained(void);
/* A connect succeeded (library thread): counts a reconnect, and has the uplink task
 * announce "online". Never blocks. */
void status_on_connect(void);
/* Publishes "online", retained (the uplink task, after a connect). */
void status_publish_online(void);
/* Publishes the statistics document, retained (not on a library thread). */
void status_publish_stats(void);
/* Publishes "offline" and waits at most 1 s for the broker's acknowledgement, then
 * disconnects cleanly so that the will is not sent as well. For the stop signal. */
void status_offline(void);

#ifdef __cplusplus
}
#endif

#endif /* STATUS_H */
