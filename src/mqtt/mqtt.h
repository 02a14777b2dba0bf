/*
 * MQTT uplink: site settings and names (identity.cpp), the one broker connection
 * (mqtt.cpp), its reconnection and timed jobs (uplink_task.cpp), the JSON telemetry
 * document published for each reading (telemetry.cpp) and the documents waiting for the
 * broker (outbox.cpp). The uplink knows the reading it is handed, nothing of the tasks.
 */
#ifndef MQTT_H
#define MQTT_H

#include <MQTTAsync.h>
#include <cjson/cJSON.h>

#include "../ble/reading.h"
#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_QOS              1
#define MQTT_SSL              "ssl://"
#define MQTT_TCP              "tcp://"
#define MAX_MQTT_URL_SIZE     64
#define MQTT_CLIENTID_DEFAULT "ED_BT"
#define MQTT_TOPIC_DEFAULT    "ED/HLX620/18070001/Data"
#define MQTT_TOPIC_PRTF       "ED/%s/%s/Data"

/* Site settings: build-time defaults, replaced at start-up by Mqtt_settings_load with
 * the values of the settings table (BLE_VESK_* variables). */
extern BOOL gateway_CONFIG_MQTT_ENABLE;
extern BOOL gateway_CONFIG_MQTT_SSL_ENABLE;
extern char gateway_CONFIG_MQTT_SERVER[56];
extern char Gateway_serialNumber[32];
extern char gateway_CONFIG_MQTT_CACRT[64];
extern char gateway_CONFIG_MQTT_CLIENTCRT[64];
extern char gateway_CONFIG_MQTT_CLIENTKEY[64];
extern char MQTT_USERNAME[128];
extern char MQTT_PASSWORD[128];

#define CONFIG_MQTT_ENABLE     gateway_CONFIG_MQTT_ENABLE
#define CONFIG_MQTT_SSL_ENABLE gateway_CONFIG_MQTT_SSL_ENABLE
#define CONFIG_MQTT_SERVER     gateway_CONFIG_MQTT_SERVER
#define GATEWAY_SN             Gateway_serialNumber
#define CONFIG_MQTT_CACRT      gateway_CONFIG_MQTT_CACRT
#define CONFIG_MQTT_CLIENTCRT  gateway_CONFIG_MQTT_CLIENTCRT
#define CONFIG_MQTT_CLIENTKEY  gateway_CONFIG_MQTT_CLIENTKEY

extern MQTTAsync mqttClient;
extern char mqttDataTopic[32];
extern char mqttClientID[32];
extern char mqttServerUrl[MAX_MQTT_URL_SIZE];

/* Copies the uplink's values from the settings table (loaded by settings_load) into
 * the site settings above. */
void Mqtt_settings_load(void);

/* Forms the client identifier, the data topic and the server address (identity.cpp). */
void Mqtt_identity_init(void);
void updateMqttDataTopic(char *serialNum);

/* TRUE when the server setting has a scheme the gateway does not take; then there is no
 * server address and nothing connects. */
BOOL Mqtt_server_refused(void);
/* Host and port of the server address, after Mqtt_identity_init. */
const char *Mqtt_server_host(void);
const char *Mqtt_server_port(void);
/* One line for each uplink setting that keeps the connect from working: a refused
 * scheme, a password without a user name, TLS without a CA, a TLS file that cannot be
 * read, a client certificate without its key. Returns the lines written. */
int Mqtt_check_settings(void);

void Mqtt_init(void);
/* TRUE while the broker connection is up; never asks the library (safe anywhere). */
BOOL Mqtt_is_connected(void);
/* Hands one document to the library on the data topic, QoS 1; its acknowledgement
 * reaches the outbox with `context`. Returns the library's result (outbox.h). */
int Mqtt_send_document(const char *text, unsigned len, void *context);

/* Publishes one reading as its JSON document on the data topic (publish task). */
void Mqtt_process(const Vesk_reading_struct *reading);
/* Publishes `count` readings of one node, in this order, as one document (batch.h). */
void Mqtt_publish_readings(const Vesk_reading_struct *readings, unsigned count);
/* The document of one reading; the caller deletes it. NULL when memory runs out. */
cJSON *Vesk_mqtt_build_msg(const Vesk_reading_struct *reading);
/* The document of `count` readings: "type" and "sn" (of the first) at the top, one
 * element each in "data", in this order. The caller deletes it; NULL when memory runs
 * out or `count` is 0. */
cJSON *Vesk_mqtt_build_doc(const Vesk_reading_struct *readings, unsigned count);

/* Starts the next connect attempt with the options of the first (uplink task). Returns
 * the library's result. */
int Mqtt_connect_again(void);
/* The library's send and disconnect on the current client, which a reconnect may
 * replace; MQTTASYNC_DISCONNECTED while there is none. */
int Mqtt_client_send(const char *topic, MQTTAsync_message *msg, MQTTAsync_responseOptions *opts);
int Mqtt_client_disconnect(MQTTAsync_disconnectOptions *opts);
/* Gives up a connection whose broker stopped answering: logs it, puts what was in flight
 * back into the outbox and closes the connection (uplink task). */
void Mqtt_give_up_connection(void);

/* Ends the diagnosis of a failed connect if one is under way, without its line, and
 * waits for its thread, half a second at most: a name look-up under way is not cut
 * short (on a stop, right before the process ends). */
void Mqtt_stop_diagnosis(void);

/* Delay before reconnection attempt `n` (0 = first after a success): 1 s doubling to 60 s
 * (uplink_task.cpp). */
unsigned Mqtt_backoff_seconds(unsigned attempt);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_H */
