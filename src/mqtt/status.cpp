/*
 * Availability and health topics; see status.h. The uplink task owns the client, so
 * the sends here never meet its renewal; the acknowledgements come on the library's
 * threads and only set a flag.
 */
#include <cjson/cJSON.h>

#include "status.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "../comm/log.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../comm/stats.h"
#include "mqtt.h"
#include "mqtt_client.h"
#include "server_list.h"

namespace
{

std::atomic<bool> connected_before{false};
std::atomic<bool> offline_acked{false};
std::atomic<bool> disconnected{false};


bool status_enabled()
{
    return settings_switch(SET_MQTT_STATUS) == TRUE;
}

/* Retained unless BLE_VESK_MQTT_STATUS_RETAIN=0, for a broker that takes no retained
 * messages, or the broker says so (MQTT 5's CONNACK). */
int status_retain_flag()
{
    return settings_switch(SET_MQTT_STATUS_RETAIN) == TRUE &&
                   Mqtt_broker_retain_available() == TRUE
               ? 1
               : 0;
}

/* A retained QoS 1 message; `opts` may carry callbacks. Returns the library's result. */
int publish_retained(const char *topic, const char *text, MQTTAsync_responseOptions *opts)
{
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = (void *)text;
    msg.payloadlen = (int)strlen(text);
    msg.qos = MQTT_QOS;
    msg.retained = status_retain_flag();
    MQTTAsync_responseOptions none = MQTTAsync_responseOptions_initializer;
    return Mqtt_client_send(topic, &msg, opts != NULL ? opts : &none);
}

void on_offline_acked(void *, MQTTAsync_successData *)
{
    offline_acked.store(true);
}

void on_disconnected(void *, MQTTAsync_successData *)
{
    disconnected.store(true);
}

/* The same under MQTT 5. */
void on_offline_acked5(void *, MQTTAsync_successData5 *)
{
    offline_acked.store(true);
}

void on_disconnected5(void *, MQTTAsync_successData5 *)
{
    disconnected.store(true);
}

/* Waits until `flag` is set or the deadline passes; never longer. */
bool wait_flag(const std::atomic<bool> &flag, long long deadline)
{
    while (!flag.load()) {
        if (vesk_monotonic_ms() >= deadline)
            return false;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, NULL);
    }
    return true;
}

} // namespace

extern "C" {

void status_connected(void)
{
    if (connected_before.exchange(true))
        stats_add(STAT_BROKER_RECONNECTS, 1);
    if (!status_enabled())
        return;
    int rc = publish_retained(mqttStatusTopic, STATUS_ONLINE, NULL);
    if (rc != MQTTASYNC_SUCCESS)
        vesk_log(LOG_WARNING, "status: online not sent, return code %d\n", rc);
}

void status_publish_stats(void)
{
    if (!status_enabled() || Mqtt_is_connected() != TRUE)
        return;
    cJSON *doc = cJSON_CreateObject();
    if (doc == NULL)
        return;
    bool ok = true;
    for (unsigned i = 0; i < STAT_COUNT && ok; i++)
        ok = cJSON_AddNumberToObject(doc, stats_name((vesk_stat_id)i),
                                     (double)stats_get((vesk_stat_id)i)) != NULL;
    /* Which broker of the list took the document. */
    const char *broker = server_list_in_use();
    if (ok && broker != NULL)
        ok = cJSON_AddStringToObject(doc, "broker", broker) != NULL;
    char *text = ok ? cJSON_PrintUnformatted(doc) : NULL;
    cJSON_Delete(doc);
    if (text == NULL)
        return;
    int rc = publish_retained(mqttStatsTopic, text, NULL);
    cJSON_free(text);
    if (rc != MQTTASYNC_SUCCESS)
        vesk_log(LOG_WARNING, "status: statistics not sent, return code %d\n", rc);
}

void status_offline(void)
{
    /* Only a connected client can say it. */
    if (!status_enabled() || Mqtt_is_connected() != TRUE)
        return;
    long long deadline = vesk_monotonic_ms() + STATUS_ACK_WAIT_MS;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = on_offline_acked;
    opts.onSuccess5 = on_offline_acked5;
    int rc = publish_retained(mqttStatusTopic, STATUS_OFFLINE, &opts);
    if (rc != MQTTASYNC_SUCCESS || !wait_flag(offline_acked, deadline)) {
        vesk_log(LOG_WARNING, "status: offline not acknowledged within %d ms\n", STATUS_ACK_WAIT_MS);
        return; /* the will says it once the connection is gone */
    }
    vesk_printf("status: offline published\n");
    /* A clean disconnect: the broker drops the will, so "offline" comes once. */
    MQTTAsync_disconnectOptions dopts = MQTTAsync_disconnectOptions_initializer;
    dopts.timeout = 0;
    dopts.onSuccess = on_disconnected;
    dopts.onSuccess5 = on_disconnected5;
    if (Mqtt_client_disconnect(&dopts) == MQTTASYNC_SUCCESS)
        wait_flag(disconnected, vesk_monotonic_ms() + 200);
}

} /* extern "C" */
