/*
 * MQTT uplink: the one client, its connect and TLS options, and the callbacks through
 * which the library reports the connection. The gateway's names and settings are in
 * identity.cpp, the reconnection and the other timed jobs on the uplink task
 * (uplink_task.cpp), the document and its publish in telemetry.cpp, the documents
 * waiting for the broker in outbox.cpp.
 *
 * Threads: Mqtt_init runs on the main thread at start-up, the callbacks on the MQTT
 * library's threads. The library calls its callbacks while it holds its internal lock,
 * so a callback never sleeps and never asks the library whether it is connected: it
 * records what happened (the connected flag, a retry asked for) and returns.
 */
#include "mqtt.h"

#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "../comm/log.h"
#include "../test_hooks.h"
#include "outbox.h"
#include "status.h"
#include "uplink_task.h"

MQTTAsync mqttClient;

namespace
{

/* Every use of the client handle holds this for reading; replacing the client holds it
 * for writing. */
pthread_rwlock_t client_lock = PTHREAD_RWLOCK_INITIALIZER;
/* The client has been connected since it was made: it may still hold publishes queued
 * on that connection, which it would send first on the next one. */
std::atomic<bool> client_used{false};

/* The host-name check (verify) is read only from struct_version 2 on. */
constexpr MQTTAsync_SSLOptions ssl_initializer = MQTTAsync_SSLOptions_initializer;
static_assert(ssl_initializer.struct_version >= 2, "TLS options without the host-name check");

MQTTAsync_connectOptions conn_opts = MQTTAsync_connectOptions_initializer;
MQTTAsync_SSLOptions sslopts = MQTTAsync_SSLOptions_initializer;

/* Set by onConnect, cleared by a lost connection or a failed attempt; the publish path
 * reads it instead of asking the library. */
std::atomic<bool> mqtt_connected{false};

/* Connect attempts that failed since the last success, and whether the line about a
 * broker without retained messages was written for this run of failures. */
#define MQTT_RETAIN_HINT_AFTER 3
std::atomic<unsigned> failed_in_row{0};
std::atomic<bool> retain_hint_given{false};

/* ---- Callbacks (library threads) ----------------------------------------------------- */

void connlost(void *context, char *cause)
{
    (void)context;
    mqtt_connected.store(false);
    vesk_printf("\nConnection lost\n");
    vesk_printf("     cause: %s\n", cause ? cause : "(unknown)");
    vesk_printf("Reconnecting\n");
    BOOL refused = outbox_connection_lost();
    uplink_connection_lost(refused);
    uplink_retry_request();
}

int msgarrvd(void *context, char *topicName, int topicLen, MQTTAsync_message *message)
{
    (void)context;
    (void)topicLen;
    vesk_printf("Message arrived\n");
    vesk_printf("     topic: %s\n", topicName);
    vesk_printf("   message: ");
    if (message->payloadlen > 0)
        vesk_write(message->payload, (size_t)message->payloadlen);
    vesk_printf("\n");
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void onConnect(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    uplink_connected();
    client_used.store(true);
    failed_in_row.store(0);
    retain_hint_given.store(false);
    mqtt_connected.store(true);
    vesk_printf("Mqtt server connect successfully\n");
    outbox_connected();
    status_on_connect();
}

/* A broker that takes no retained messages refuses every connect that carries a
 * retained will, and says no more than that the connection closed. */
void hint_retained_will()
{
    if (failed_in_row.fetch_add(1) + 1 < MQTT_RETAIN_HINT_AFTER || !status_will_retained() ||
        retain_hint_given.exchange(true))
        return;
    vesk_printf("MQTT: %d connects in a row failed while the will is retained; the broker may not take retained messages (BLE_VESK_MQTT_STATUS_RETAIN=0 sends them without retain)\n",
           MQTT_RETAIN_HINT_AFTER);
}

void onConnectFailure(void *context, MQTTAsync_failureData *response)
{
    (void)context;
    mqtt_connected.store(false);
    vesk_printf("Connect failed, rc %d Reconnecting\n", response ? response->code : 0);
    hint_retained_will();
    uplink_retry_request();
}

/* ---- Options ------------------------------------------------------------------------- */

void fill_connect_options()
{
    conn_opts = MQTTAsync_connectOptions_initializer;
    conn_opts.keepAliveInterval = 20;
    /* A clean session: the outbox sends again what was in flight at a drop, so the broker
     * need remember nothing (many keep no session for a publisher anyway). */
    conn_opts.cleansession = 1;
    /* The outbox has at most OUTBOX_WINDOW documents out; the rest is room for the
     * status topics. */
    conn_opts.maxInflight = OUTBOX_WINDOW + 10;
    /* An attempt that gets no answer (a black-holed broker) ends within 10 s. */
    conn_opts.connectTimeout = 10;
    conn_opts.onSuccess = onConnect;
    conn_opts.onFailure = onConnectFailure;
    conn_opts.context = mqttClient;
    /* Empty credentials are not sent at all. */
    conn_opts.username = MQTT_USERNAME[0] != '\0' ? MQTT_USERNAME : NULL;
    conn_opts.password = MQTT_PASSWORD[0] != '\0' ? MQTT_PASSWORD : NULL;
    if (conn_opts.password != NULL && conn_opts.username == NULL) {
        /* MQTT 3.1.1 allows no password without a user name: every attempt would fail. */
        vesk_printf("setting BLE_VESK_MQTT_PASSWORD: a password needs a user name, none sent\n");
        conn_opts.password = NULL;
    }
    /* The uplink task is the only reconnection; the library's own would race it. */
    conn_opts.automaticReconnect = 0;
    /* 3.1.1 only: the library's fallback to 3.1 races a reconnect. */
    conn_opts.MQTTVersion = MQTTVERSION_3_1_1;
    status_init(&conn_opts);
}

void fill_tls_options()
{
    vesk_printf("MQTT SSL enabled\r\n");
    sslopts = MQTTAsync_SSLOptions_initializer;
    sslopts.trustStore = gateway_CONFIG_MQTT_CACRT;
    sslopts.keyStore = gateway_CONFIG_MQTT_CLIENTCRT;
    sslopts.privateKey = gateway_CONFIG_MQTT_CLIENTKEY;
    sslopts.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    sslopts.enableServerCertAuth = 1;
    sslopts.verify = 1; /* the certificate must name the broker's host */
    conn_opts.ssl = &sslopts;
    vesk_printf("MQTT SSL cacrt: %s\r\n", gateway_CONFIG_MQTT_CACRT);
    vesk_printf("MQTT SSL clientcrt: %s\r\n", gateway_CONFIG_MQTT_CLIENTCRT);
    vesk_printf("MQTT SSL clientkey: %s\r\n", gateway_CONFIG_MQTT_CLIENTKEY);
}

/* A new client in place of the old one, which may hold publishes of the lost connection
 * still queued: sent first on the next connection, they would overtake the documents
 * lost on the wire before them, which the outbox sends again. Nothing of the old client
 * survives its destruction. Uplink task only, never on a library thread. */
void renew_client()
{
    pthread_rwlock_wrlock(&client_lock);
    if (mqttClient != NULL)
        MQTTAsync_destroy(&mqttClient);
    MQTTAsync client = NULL;
    int rc = MQTTAsync_create(&client, mqttServerUrl, mqttClientID, MQTTCLIENT_PERSISTENCE_NONE,
                              NULL);
    if (rc == MQTTASYNC_SUCCESS) {
        MQTTAsync_setCallbacks(client, client, connlost, msgarrvd, NULL);
        conn_opts.context = client;
        mqttClient = client;
    } else {
        vesk_printf("Failed to create MQTT client, return code %d\n", rc);
        mqttClient = NULL;
    }
    client_used.store(false);
    pthread_rwlock_unlock(&client_lock);
}

} // namespace

extern "C" {

void Mqtt_init(void)
{
    if (gateway_CONFIG_MQTT_ENABLE != TRUE)
        return;

    Mqtt_identity_init();
    vesk_printf("Prepare to connect MQTT server: %s\r\n", mqttServerUrl);

    /* The library keeps nothing while the broker is away: the outbox does (outbox.h). */
    MQTTAsync client = NULL;
    int rc = MQTTAsync_create(&client, mqttServerUrl, mqttClientID, MQTTCLIENT_PERSISTENCE_NONE,
                              NULL);
    if (rc != MQTTASYNC_SUCCESS) {
        /* No client: nothing is ever published. */
        vesk_printf("Failed to create MQTT client, return code %d\n", rc);
        return;
    }
    mqttClient = client;
    MQTTAsync_setCallbacks(mqttClient, mqttClient, connlost, msgarrvd, NULL);
    outbox_set_sender(Mqtt_send_document);

    fill_connect_options();
    vesk_printf("MQTT client: %s\r\n", mqttClientID);
    if (gateway_CONFIG_MQTT_SSL_ENABLE == TRUE)
        fill_tls_options();

    BOOL task_ok = uplink_task_start();
    rc = MQTTAsync_connect(mqttClient, &conn_opts);
    if (rc != MQTTASYNC_SUCCESS) {
        vesk_printf("Failed to connect, return code %d\n", rc);
        if (task_ok)
            uplink_retry_request();
    } else {
        vesk_printf("MQTT connect!!!\n");
    }
}

BOOL Mqtt_is_connected(void)
{
    return mqtt_connected.load() ? TRUE : FALSE;
}

int Mqtt_connect_again(void)
{
    if (client_used.load())
        renew_client();
    pthread_rwlock_rdlock(&client_lock);
    int rc = mqttClient != NULL ? MQTTAsync_connect(mqttClient, &conn_opts) : MQTTASYNC_FAILURE;
    pthread_rwlock_unlock(&client_lock);
    return rc;
}

int Mqtt_client_send(const char *topic, MQTTAsync_message *msg, MQTTAsync_responseOptions *opts)
{
    pthread_rwlock_rdlock(&client_lock);
    int rc = mqttClient != NULL ? MQTTAsync_sendMessage(mqttClient, topic, msg, opts)
                                : MQTTASYNC_DISCONNECTED;
    pthread_rwlock_unlock(&client_lock);
    return rc;
}

int Mqtt_client_disconnect(MQTTAsync_disconnectOptions *opts)
{
    pthread_rwlock_rdlock(&client_lock);
    int rc = mqttClient != NULL ? MQTTAsync_disconnect(mqttClient, opts) : MQTTASYNC_DISCONNECTED;
    pthread_rwlock_unlock(&client_lock);
    return rc;
}

void Mqtt_give_up_connection(void)
{
    vesk_printf("MQTT: no acknowledgement for %d s, giving the connection up\n",
           OUTBOX_ACK_TIMEOUT_MS / 1000);
    mqtt_connected.store(false);
    outbox_connection_lost();
    MQTTAsync_disconnectOptions dopts = MQTTAsync_disconnectOptions_initializer;
    dopts.timeout = 0;
    Mqtt_client_disconnect(&dopts);
}

/* ---- Test seams ------------------------------------------------------------------------ */

void Mqtt_teardown(void)
{
    uplink_task_stop();
    mqtt_connected.store(false);
    client_used.store(false);
    pthread_rwlock_wrlock(&client_lock);
    if (mqttClient != NULL)
        MQTTAsync_destroy(&mqttClient);
    mqttClient = NULL;
    pthread_rwlock_unlock(&client_lock);
    outbox_setup();
}

} /* extern "C" */
