/*
 * MQTT uplink: the site settings of the broker connection and the one client with its
 * reconnection. The document and its publish are in telemetry.cpp.
 *
 * Threads: Mqtt_settings_load and Mqtt_init run on the main thread at start-up, the
 * callbacks on the MQTT library's threads, and
 * the reconnection on a thread of its own. The library calls its callbacks while it
 * holds its internal lock, so a callback never sleeps and never asks the library
 * whether it is connected: it records what happened (the connected flag, a pending
 * retry) and returns.
 */
#include "mqtt.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "../comm/build_defaults.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../config/config_check.h"
#include "../config/user_config.h"
#include "../test_hooks.h"
#include "outbox.h"
#include "status.h"

BOOL gateway_CONFIG_MQTT_ENABLE = MQTT_ENABLE_DEFAULT ? TRUE : FALSE;
BOOL gateway_CONFIG_MQTT_SSL_ENABLE = MQTT_SSL_ENABLE_DEFAULT ? TRUE : FALSE;
char gateway_CONFIG_MQTT_SERVER[56] = MQTT_SERVER_DEFAULT;
char Gateway_serialNumber[32] = GATEWAY_SN_DEFAULT;
char gateway_CONFIG_MQTT_CACRT[64] = MQTT_SSL_CA;
char gateway_CONFIG_MQTT_CLIENTCRT[64] = MQTT_SSL_CLIENT_CERT;
char gateway_CONFIG_MQTT_CLIENTKEY[64] = MQTT_SSL_CLIENT_KEY;
char MQTT_USERNAME[128] = MQTT_USERNAME_DEFAULT;
char MQTT_PASSWORD[128] = MQTT_PASSWORD_DEFAULT;

MQTTAsync mqttClient;
char mqttDataTopic[32] = MQTT_TOPIC_DEFAULT;
char mqttClientID[32] = MQTT_CLIENTID_DEFAULT;
char mqttServerUrl[MAX_MQTT_URL_SIZE];

#define MQTT_TOPIC_MODULE_DEFAULT "HLX620"
#define MQTT_TOPIC_SN_DEFAULT     "18070001"
#define MQTT_BACKOFF_MAX_SECONDS  60u

namespace
{

/* The host-name check (verify) is read only from struct_version 2 on. */
constexpr MQTTAsync_SSLOptions ssl_initializer = MQTTAsync_SSLOptions_initializer;
static_assert(ssl_initializer.struct_version >= 2, "TLS options without the host-name check");

MQTTAsync_connectOptions conn_opts = MQTTAsync_connectOptions_initializer;
MQTTAsync_SSLOptions sslopts = MQTTAsync_SSLOptions_initializer;

/* Set by onConnect, cleared by a lost connection or a failed attempt; the publish task
 * reads it instead of asking the library. */
std::atomic<bool> mqtt_connected{false};

/* Reconnection: the callbacks set `retry_pending`; the reconnect thread waits the
 * backoff delay and starts the next attempt. `retry_attempt` counts the attempts since
 * the last success. Plain POSIX objects: they need no destructor at exit, while the
 * thread may still be waiting on them. */
pthread_mutex_t retry_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t retry_cv;
bool retry_cv_ready;
bool retry_pending;
bool retry_stop;
unsigned retry_attempt;
pthread_t retry_thread;
bool retry_running;

/* Connection history, under `retry_lock`: when the current connection came up, and how
 * many connections in a row lasted less than MQTT_SHORT_MS. */
#define MQTT_STABLE_MS      30000 /* a connection this long starts the backoff over */
#define MQTT_SHORT_MS       5000
#define MQTT_SHORT_IN_A_ROW 3
LLONG conn_up_ms;
unsigned short_in_row;

/* Connect attempts that failed since the last success, and whether the line about a
 * broker without retained messages was written for this run of failures. */
#define MQTT_RETAIN_HINT_AFTER 3
std::atomic<unsigned> failed_in_row{0};
std::atomic<bool> retain_hint_given{false};

/* ---- Settings ------------------------------------------------------------------------ */

void copy_setting(vesk_setting_id id, char *dst, size_t cap)
{
    snprintf(dst, cap, "%s", settings_text(id));
}

/* ---- Reconnection -------------------------------------------------------------------- */

void request_retry()
{
    pthread_mutex_lock(&retry_lock);
    retry_pending = true;
    pthread_cond_signal(&retry_cv);
    pthread_mutex_unlock(&retry_lock);
}

/* Waits on the condition until `pred` holds or, with a deadline, the deadline passes.
 * Returns the last value of `pred`. Called with `retry_lock` held. */
template <typename Pred> bool retry_wait(Pred pred, const struct timespec *deadline)
{
    while (!pred()) {
        if (deadline == NULL)
            pthread_cond_wait(&retry_cv, &retry_lock);
        else if (pthread_cond_timedwait(&retry_cv, &retry_lock, deadline) == ETIMEDOUT)
            return pred();
    }
    return true;
}

void note_lost();

/* The broker has stopped answering while documents are in flight (packets dropped, the
 * TCP connection left open): the keep-alive would take close to a minute to notice.
 * The connection is given up, what was in flight waits again, and a new one is made
 * with the usual backoff. Called without `retry_lock`. */
void give_up_stalled_connection()
{
    printf("MQTT: no acknowledgement for %d s, giving the connection up\n",
           OUTBOX_ACK_TIMEOUT_MS / 1000);
    mqtt_connected.store(false);
    outbox_connection_lost();
    note_lost();
    MQTTAsync_disconnectOptions dopts = MQTTAsync_disconnectOptions_initializer;
    dopts.timeout = 0;
    MQTTAsync_disconnect(mqttClient, &dopts);
}

/* The next whole second on the monotonic clock: the reconnect task's tick, on which it
 * checks that a connection with documents in flight still gets acknowledgements. */
struct timespec next_tick()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += 1;
    return t;
}

/* Waits for a retry request or a stop, checking the connection every second. Called
 * and returns with `retry_lock` held. */
void wait_for_retry()
{
    for (;;) {
        struct timespec tick = next_tick();
        if (retry_wait([] { return retry_pending || retry_stop; }, &tick))
            return;
        if (!mqtt_connected.load() || outbox_stalled() != TRUE)
            continue;
        pthread_mutex_unlock(&retry_lock);
        give_up_stalled_connection();
        pthread_mutex_lock(&retry_lock);
        retry_pending = true;
    }
}

void *retry_main(void *)
{
    pthread_setname_np(pthread_self(), "vesk_reconnect");
    pthread_mutex_lock(&retry_lock);
    for (;;) {
        wait_for_retry();
        if (retry_stop)
            break;
        retry_pending = false;
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += (time_t)Mqtt_backoff_seconds(retry_attempt);
        if (Mqtt_backoff_seconds(retry_attempt) < MQTT_BACKOFF_MAX_SECONDS)
            retry_attempt++;
        if (retry_wait([] { return retry_stop; }, &deadline))
            break;
        /* An attempt still under way may have succeeded meanwhile. */
        if (mqtt_connected.load())
            continue;
        pthread_mutex_unlock(&retry_lock);
        int rc = MQTTAsync_connect(mqttClient, &conn_opts);
        pthread_mutex_lock(&retry_lock);
        if (rc != MQTTASYNC_SUCCESS) {
            printf("Failed to start connect, return code %d\n", rc);
            retry_pending = true;
        }
    }
    pthread_mutex_unlock(&retry_lock);
    return NULL;
}

void retry_thread_stop()
{
    if (!retry_running)
        return;
    pthread_mutex_lock(&retry_lock);
    retry_stop = true;
    pthread_cond_signal(&retry_cv);
    pthread_mutex_unlock(&retry_lock);
    pthread_join(retry_thread, NULL);
    retry_running = false;
}

bool retry_thread_start()
{
    if (!retry_cv_ready) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&retry_cv, &attr);
        pthread_condattr_destroy(&attr);
        retry_cv_ready = true;
    }
    retry_pending = false;
    retry_stop = false;
    retry_attempt = 0;
    conn_up_ms = 0;
    short_in_row = 0;
    if (pthread_create(&retry_thread, NULL, retry_main, NULL) != 0) {
        printf("MQTT reconnect thread could not be started\n");
        return false;
    }
    retry_running = true;
    return true;
}

/* ---- Connection history -------------------------------------------------------------- */

/* A broker that accepts each connection and drops it at once (a second gateway with
 * the same client identifier takes the session over) would otherwise be met with a new
 * connection every second: the backoff starts over only after a connection that held,
 * and a run of short ones is named in the log once. */
void note_connected()
{
    pthread_mutex_lock(&retry_lock);
    conn_up_ms = mqtt_clock();
    pthread_mutex_unlock(&retry_lock);
}

/* Returns true when this loss completes a run of short connections. */
bool note_lost_locked(LLONG lasted_ms)
{
    if (lasted_ms >= MQTT_STABLE_MS)
        retry_attempt = 0;
    if (lasted_ms >= MQTT_SHORT_MS) {
        short_in_row = 0;
        return false;
    }
    return ++short_in_row == MQTT_SHORT_IN_A_ROW;
}

void note_lost()
{
    pthread_mutex_lock(&retry_lock);
    bool flapping = note_lost_locked(mqtt_clock() - conn_up_ms);
    pthread_mutex_unlock(&retry_lock);
    if (flapping)
        printf("MQTT: the broker keeps closing the connection (%d in a row lasted less than "
               "%d s); is another client using the client identifier %s?\n",
               MQTT_SHORT_IN_A_ROW, MQTT_SHORT_MS / 1000, mqttClientID);
}

/* ---- Callbacks (library threads) ----------------------------------------------------- */

void connlost(void *context, char *cause)
{
    (void)context;
    mqtt_connected.store(false);
    outbox_connection_lost();
    printf("\nConnection lost\n");
    printf("     cause: %s\n", cause ? cause : "(unknown)");
    printf("Reconnecting\n");
    note_lost();
    request_retry();
}

int msgarrvd(void *context, char *topicName, int topicLen, MQTTAsync_message *message)
{
    (void)context;
    (void)topicLen;
    printf("Message arrived\n");
    printf("     topic: %s\n", topicName);
    printf("   message: ");
    if (message->payloadlen > 0)
        fwrite(message->payload, 1, (size_t)message->payloadlen, stdout);
    printf("\n");
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void onConnect(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    pthread_mutex_lock(&retry_lock);
    retry_pending = false;
    pthread_mutex_unlock(&retry_lock);
    note_connected();
    failed_in_row.store(0);
    retain_hint_given.store(false);
    mqtt_connected.store(true);
    printf("Mqtt server connect successfully\n");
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
    printf("MQTT: %d connects in a row failed while the will is retained; the broker may not "
           "take retained messages (BLE_VESK_MQTT_STATUS_RETAIN=0 sends them without retain)\n",
           MQTT_RETAIN_HINT_AFTER);
}

void onConnectFailure(void *context, MQTTAsync_failureData *response)
{
    (void)context;
    mqtt_connected.store(false);
    printf("Connect failed, rc %d Reconnecting\n", response ? response->code : 0);
    hint_retained_will();
    request_retry();
}

} // namespace

extern "C" {

/* ---- Settings ------------------------------------------------------------------------ */

/* The settings table keeps each value within its buffer here. */
void Mqtt_settings_load(void)
{
    gateway_CONFIG_MQTT_ENABLE = settings_switch(SET_MQTT_ENABLE);
    gateway_CONFIG_MQTT_SSL_ENABLE = settings_switch(SET_MQTT_SSL);
    copy_setting(SET_MQTT_SERVER, gateway_CONFIG_MQTT_SERVER, sizeof(gateway_CONFIG_MQTT_SERVER));
    copy_setting(SET_MQTT_CACRT, gateway_CONFIG_MQTT_CACRT, sizeof(gateway_CONFIG_MQTT_CACRT));
    copy_setting(SET_MQTT_CLIENTCRT, gateway_CONFIG_MQTT_CLIENTCRT,
                 sizeof(gateway_CONFIG_MQTT_CLIENTCRT));
    copy_setting(SET_MQTT_CLIENTKEY, gateway_CONFIG_MQTT_CLIENTKEY,
                 sizeof(gateway_CONFIG_MQTT_CLIENTKEY));
    copy_setting(SET_GATEWAY_SN, Gateway_serialNumber, sizeof(Gateway_serialNumber));
    copy_setting(SET_MQTT_USERNAME, MQTT_USERNAME, sizeof(MQTT_USERNAME));
    copy_setting(SET_MQTT_PASSWORD, MQTT_PASSWORD, sizeof(MQTT_PASSWORD));
    outbox_setup();
}

/* ---- Connection ---------------------------------------------------------------------- */

unsigned Mqtt_backoff_seconds(unsigned attempt)
{
    if (attempt >= 6)
        return MQTT_BACKOFF_MAX_SECONDS;
    unsigned s = 1u << attempt;
    return s < MQTT_BACKOFF_MAX_SECONDS ? s : MQTT_BACKOFF_MAX_SECONDS;
}

void updateMqttDataTopic(char *serialNum)
{
    (void)serialNum; /* the topic comes from the configuration alone */
    const char *module = (const char *)m_cfg_val.gw_module;
    const char *sn = (const char *)m_cfg_val.gw_sn;
    if (module[0] != '\0' && sn[0] != '\0' && config_check_topic(module, sn) == TRUE) {
        printf("gw info = %s, %s !\r\n", module, sn);
    } else {
        module = MQTT_TOPIC_MODULE_DEFAULT;
        sn = MQTT_TOPIC_SN_DEFAULT;
    }
    /* A topic longer than the buffer is cut to its first 31 characters. */
    if (snprintf(mqttDataTopic, sizeof(mqttDataTopic), MQTT_TOPIC_PRTF, module, sn) < 0)
        mqttDataTopic[0] = '\0';
    status_set_topics(module, sn);
}

void Mqtt_init(void)
{
    if (gateway_CONFIG_MQTT_ENABLE != TRUE)
        return;

    /* "ED_BT" and the serial number, cut to 31 characters. */
    if (snprintf(mqttClientID, sizeof(mqttClientID), "%s%s", MQTT_CLIENTID_DEFAULT,
                 config_check_client_sn(Gateway_serialNumber, GATEWAY_SN_DEFAULT)) < 0)
        mqttClientID[0] = '\0';

    updateMqttDataTopic(Gateway_serialNumber);

    if (snprintf(mqttServerUrl, sizeof(mqttServerUrl), "%s%s",
                 gateway_CONFIG_MQTT_SSL_ENABLE == TRUE ? MQTT_SSL : MQTT_TCP,
                 gateway_CONFIG_MQTT_SERVER) < 0)
        mqttServerUrl[0] = '\0';
    printf("Prepare to connect MQTT server: %s\r\n", mqttServerUrl);

    /* The library keeps nothing while the broker is away: the outbox does (outbox.h). */
    MQTTAsync client = NULL;
    int rc = MQTTAsync_create(&client, mqttServerUrl, mqttClientID, MQTTCLIENT_PERSISTENCE_NONE,
                              NULL);
    if (rc != MQTTASYNC_SUCCESS) {
        /* No client: nothing is ever published. */
        printf("Failed to create MQTT client, return code %d\n", rc);
        return;
    }
    mqttClient = client;
    MQTTAsync_setCallbacks(mqttClient, mqttClient, connlost, msgarrvd, NULL);
    outbox_set_sender(Mqtt_send_document);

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
        printf("setting BLE_VESK_MQTT_PASSWORD: a password needs a user name, none sent\n");
        conn_opts.password = NULL;
    }
    /* The reconnect thread is the only reconnection; the library's own would race it. */
    conn_opts.automaticReconnect = 0;
    /* 3.1.1 only: the library's fallback to 3.1 races a reconnect. */
    conn_opts.MQTTVersion = MQTTVERSION_3_1_1;
    status_init(&conn_opts);
    printf("MQTT client: %s\r\n", mqttClientID);

    if (gateway_CONFIG_MQTT_SSL_ENABLE == TRUE) {
        printf("MQTT SSL enabled\r\n");
        sslopts = MQTTAsync_SSLOptions_initializer;
        sslopts.trustStore = gateway_CONFIG_MQTT_CACRT;
        sslopts.keyStore = gateway_CONFIG_MQTT_CLIENTCRT;
        sslopts.privateKey = gateway_CONFIG_MQTT_CLIENTKEY;
        sslopts.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
        sslopts.enableServerCertAuth = 1;
        sslopts.verify = 1; /* the certificate must name the broker's host */
        conn_opts.ssl = &sslopts;
        printf("MQTT SSL cacrt: %s\r\n", gateway_CONFIG_MQTT_CACRT);
        printf("MQTT SSL clientcrt: %s\r\n", gateway_CONFIG_MQTT_CLIENTCRT);
        printf("MQTT SSL clientkey: %s\r\n", gateway_CONFIG_MQTT_CLIENTKEY);
    }

    bool retry_ok = retry_thread_start();
    rc = MQTTAsync_connect(mqttClient, &conn_opts);
    if (rc != MQTTASYNC_SUCCESS) {
        printf("Failed to connect, return code %d\n", rc);
        if (retry_ok)
            request_retry();
    } else {
        printf("MQTT connect!!!\n");
    }
}

BOOL Mqtt_is_connected(void)
{
    return mqtt_connected.load() ? TRUE : FALSE;
}

/* ---- Test seams ------------------------------------------------------------------------ */

mqtt_clock_fn mqtt_clock = vesk_monotonic_ms;

void Mqtt_connection_up(void)
{
    note_connected();
}

void Mqtt_connection_down(void)
{
    note_lost();
}

unsigned Mqtt_next_retry_seconds(void)
{
    pthread_mutex_lock(&retry_lock);
    unsigned s = Mqtt_backoff_seconds(retry_attempt);
    pthread_mutex_unlock(&retry_lock);
    return s;
}

void Mqtt_retry_attempts_made(unsigned n)
{
    pthread_mutex_lock(&retry_lock);
    retry_attempt = n;
    pthread_mutex_unlock(&retry_lock);
}

void Mqtt_teardown(void)
{
    retry_thread_stop();
    mqtt_connected.store(false);
    if (mqttClient != NULL)
        MQTTAsync_destroy(&mqttClient);
    mqttClient = NULL;
    outbox_setup();
}

} /* extern "C" */
