/*
 * The library's calls on the uplink's one client, for the uplink's own files (mqtt.cpp,
 * status.cpp, telemetry.cpp): the rest of the gateway sees no type of the library.
 */
#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include <MQTTAsync.h>

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's send and disconnect on the current client; MQTTASYNC_DISCONNECTED while
 * there is none. The send serves the owner's status messages and the pump's documents
 * (Mqtt_send_document); a disconnect ends the sending: the state goes to MQTT_LOST. */
int Mqtt_client_send(const char *topic, MQTTAsync_message *msg, MQTTAsync_responseOptions *opts);
int Mqtt_client_disconnect(MQTTAsync_disconnectOptions *opts);
/* Both take the callbacks of either version: those of the version not in use are
 * cleared, as the library takes no mix. */

/* The connection up (or the attempt under way) speaks MQTT 5. */
BOOL Mqtt_v5_in_use(void);
/* What the broker's CONNACK allowed the connection up (mqtt5.h): the largest packet
 * (0: no limit), the topic aliases (0: none), retained messages. */
unsigned Mqtt_broker_max_packet(void);
unsigned Mqtt_topic_alias_max(void);
BOOL Mqtt_broker_retain_available(void);
/* Rises at each connect. */
unsigned Mqtt_connection_number(void);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_CLIENT_H */
