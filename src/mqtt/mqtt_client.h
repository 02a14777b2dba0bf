/*
 * The library's calls on the uplink's one client, for the uplink's own files (mqtt.cpp,
 * status.cpp, telemetry.cpp): the rest of the gateway sees no type of the library.
 */
#ifndef MQTT_CLIENT_H
#define MQTT_CLIENT_H

#include <MQTTAsync.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's send and disconnect on the current client; MQTTASYNC_DISCONNECTED while
 * there is none. The send serves the owner's status messages and the pump's documents
 * (Mqtt_send_document); a disconnect ends the sending: the state goes to MQTT_LOST. */
int Mqtt_client_send(const char *topic, MQTTAsync_message *msg, MQTTAsync_responseOptions *opts);
int Mqtt_client_disconnect(MQTTAsync_disconnectOptions *opts);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_CLIENT_H */
