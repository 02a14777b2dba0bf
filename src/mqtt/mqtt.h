/*
 * MQTT uplink: site settings and names (identity.cpp), the one broker connection
 * (mqtt.cpp), its reconnection and timed jobs (uplink_task.cpp), the JSON telemetry
 * document published for each reading (telemetry.cpp) and the documents waiting for the
 * broker (outbox.cpp). The uplink knows the reading it is handed, nothing of the tasks.
 */
#ifndef MQTT_H
#define MQTT_H

#include "../ble/reading.h"
#include "../comm/myType.h"
#include "../comm/settings.h"
#include "server_list.h" /* MQTT_SSL, MQTT_TCP */

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_QOS              1
#define MAX_MQTT_URL_SIZE     64
#define MQTT_CLIENTID_DEFAULT "ED_BT"
#define MQTT_TOPIC_DEFAULT    "ED/HLX620/18070001/Data"
#define MQTT_TOPIC_PRTF       "ED/%s/%s/Data"
/* The availability and statistics topics and the two availability texts (status.h). */
#define STATUS_TOPIC_PRTF     "ED/%s/%s/Status"
#define STATS_TOPIC_PRTF      "ED/%s/%s/Stats"
#define STATUS_ONLINE         "online"
#define STATUS_OFFLINE        "offline"

/* Site settings: build-time defaults, replaced at start-up by Mqtt_settings_load with
 * the values of the settings table (BLE_VESK_* variables). */
extern BOOL gateway_CONFIG_MQTT_ENABLE;
extern BOOL gateway_CONFIG_MQTT_SSL_ENABLE;
/* One broker address, or several separated by commas (server_list.h). */
extern char gateway_CONFIG_MQTT_SERVER[SETTING_SERVER_LIST_SIZE];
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

extern char mqttDataTopic[32];
/* The availability and statistics topics (status.h), formed with the data topic. */
extern char mqttStatusTopic[48];
extern char mqttStatsTopic[48];
extern char mqttClientID[32];
extern char mqttServerUrl[MAX_MQTT_URL_SIZE];

/* Copies the uplink's values from the settings table (loaded by settings_load) into
 * the site settings above. */
void Mqtt_settings_load(void);

/* Forms the client identifier, the data topic and the server address (identity.cpp). */
void Mqtt_identity_init(void);
void updateMqttDataTopic(char *serialNum);

/* TRUE when no entry of the server setting is left to connect to (a scheme the gateway
 * does not take, a list that mixes TLS and plain entries); then there is no server
 * address and nothing connects. mqttServerUrl is the first entry's. */
BOOL Mqtt_server_refused(void);
/* One error line for each uplink setting that keeps the connect from working: an empty
 * or refused server, an entry that is not host[:port] with a port from 1 to 65535, a
 * password without a user name, TLS without a CA, a TLS file that cannot be read or is
 * no file, a file without a certificate or key the connect can load, a client
 * certificate without its key or with a key that is not its own; and a line for a
 * client key others can read. After Mqtt_identity_init. Returns the error lines. */
int Mqtt_check_settings(void);
/* A warning when the client identifier or the topics would be those of every board set
 * up the same way (a serial number empty or at its build default, on either side); and
 * a serial number the client identifier cannot hold whole, an error for the check and a
 * warning at start-up. After Mqtt_identity_init. */
void Mqtt_check_identity(void);

/* ---- The client's life -------------------------------------------------------------------
 * Mqtt_init makes the first client and starts the first connect; from then on the uplink
 * task (uplink_task.h) is the client's one owner: it alone connects, gives up, destroys
 * and makes it anew. The outbox's pump, on the publish task, is the one sender of
 * documents. The two hand over through the connection's state: the pump sends only while
 * the state is MQTT_CONNECTED, and answers a loss with MQTT_QUIET, after which it sends
 * nothing more on that client; the owner makes a new client only from MQTT_QUIET. The
 * library's callbacks only move the state, note events and wake the owner. */
typedef enum {
    MQTT_NO_CLIENT,  /* none: the uplink is off, or no client could be made */
    MQTT_IDLE,       /* a client and no attempt under way: the owner connects when due */
    MQTT_CONNECTING, /* the owner started an attempt */
    MQTT_CONNECTED,  /* the attempt succeeded: the pump may send */
    MQTT_LOST,       /* the connection went, or the owner closed it */
    MQTT_QUIET       /* the pump has seen the loss and sends no more on this client */
} mqtt_conn_state;

/* What the callbacks tell the owner, taken with Mqtt_take_events. */
#define MQTT_EVENT_CONNECTED 1u /* a connect succeeded */
#define MQTT_EVENT_LOST      2u /* the broker connection was lost */
#define MQTT_EVENT_REFUSED   4u /* ... by a broker refusing documents (outbox_connection_lost) */

/* Starts the uplink: the first client and its first connect, then the client goes to
 * the uplink task (uplink_task.cpp). */
void Mqtt_init(void);
/* The first client and its first connect, with their lines; FALSE when no client was
 * made (the uplink off, a refused server, a failed creation). */
BOOL Mqtt_first_connect(void);
/* TRUE while the broker connection is up; never asks the library (safe anywhere). */
BOOL Mqtt_is_connected(void);
mqtt_conn_state Mqtt_state(void);

/* The owner's side (uplink task). Mqtt_take_events returns the events noted since the
 * last call; `wake` is called, on any thread, after each event and after the pump has
 * answered a loss. */
void Mqtt_set_owner_wake(void (*wake)(void));
unsigned Mqtt_take_events(void);
/* Starts the next connect attempt with the options of the first, on a new client when the
 * old one was connected. Returns the library's result. */
int Mqtt_connect_again(void);
/* Gives up a connection whose broker stopped answering: logs it, puts what was in flight
 * back into the outbox and closes the connection. FALSE when it was no longer up. */
BOOL Mqtt_give_up_connection(void);

/* The sender's side (the outbox's pump, publish task). Mqtt_sender_ready opens each pass
 * of the pump: TRUE when documents may go now; a loss it sees is answered with
 * MQTT_QUIET. Mqtt_send_document hands one document to the library on `topic` (the one
 * it was made for; empty: the data topic), QoS 1, within a pass that Mqtt_sender_ready
 * opened; its acknowledgement reaches the outbox with `context`. Returns the library's
 * result (outbox.h). */
BOOL Mqtt_sender_ready(void);
int Mqtt_send_document(const char *topic, const char *text, unsigned len, void *context);

/* Publishes one reading as its JSON document on the data topic (publish task). */
void Mqtt_process(const Vesk_reading_struct *reading);
/* Publishes `count` readings of one node, in this order, as one document (batch.h). */
void Mqtt_publish_readings(const Vesk_reading_struct *readings, unsigned count);

/* TRUE while the reason for the last failed connect is still being found out. */
BOOL Mqtt_reason_pending(void);

/* Ends the diagnosis of a failed connect if one is under way, without its line, and
 * waits for its thread, half a second at most: a name look-up under way is not cut
 * short (on a stop, right before the process ends). */
void Mqtt_stop_diagnosis(void);

/* The ceiling of the pause before reconnection attempt `n` (0 = the first after the
 * pause started over): 1 s doubling to 30 s; and the pause itself, in milliseconds,
 * drawn at random from 0 to that ceiling (uplink_task.cpp). */
unsigned Mqtt_backoff_seconds(unsigned attempt);
LLONG Mqtt_backoff_pause_ms(unsigned attempt);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_H */
