/*
 * MQTT 5 where the broker speaks it: the version setting, the limits a broker states in
 * its CONNACK, and what the gateway does with a PUBACK that refuses a document. Pure
 * functions over the library's types, so that the rules stand apart from the client
 * (mqtt.cpp) and the outbox that follow them.
 */
#ifndef MQTT5_H
#define MQTT5_H

#include <MQTTAsync.h>

#include "../comm/myType.h"
#include "outbox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* BLE_VESK_MQTT_VERSION: "3.1.1", "5" or "auto" (5, falling back to 3.1.1 when the
 * broker does not take it). */
typedef enum { MQTT_VERSION_311, MQTT_VERSION_5, MQTT_VERSION_AUTO } mqtt_version_choice;
mqtt_version_choice mqtt5_version_choice(const char *text);

/* The packet size the gateway states in its CONNECT: a broker sends no larger one. */
#define MQTT5_OWN_MAX_PACKET 65536

/* What a broker's CONNACK allows; for 3.1.1, or a property the broker leaves out, the
 * protocol's defaults: no packet limit (0), 65535 in flight, retain available, no topic
 * alias. */
typedef struct {
    unsigned max_packet;        /* bytes, 0: no limit */
    unsigned receive_max;       /* QoS 1 publishes in flight at most */
    BOOL retain_available;
    unsigned topic_alias_max;   /* 0: no topic alias */
} mqtt5_broker_limits;

void mqtt5_default_limits(mqtt5_broker_limits *limits);
void mqtt5_read_limits(const MQTTProperties *connack, mqtt5_broker_limits *limits);

/* What a PUBACK's reason code asks of the outbox: FALSE for a document taken (a code
 * below 0x80), else TRUE and `*why` (outbox.h):
 *   0x95 packet too large: OUTBOX_REFUSED_TOO_LARGE, split it or drop its one reading;
 *   0x97 quota exceeded: OUTBOX_REFUSED_QUOTA, keep it and pause;
 *   0x87 not authorised, 0x90 topic name invalid: OUTBOX_REFUSED_FORBIDDEN, keep it
 *        behind a growing pause, one line naming the topic and the code;
 *   any other: OUTBOX_REFUSED_OTHER, keep it, pause, and say it. */
BOOL mqtt5_puback_refuses(int reason_code, outbox_refusal *why);

/* The reason string of a PUBACK or DISCONNECT, escaped for a log line, into `out`
 * (`cap` bytes); empty when there is none. */
void mqtt5_reason_string(const MQTTProperties *props, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* MQTT5_H */
