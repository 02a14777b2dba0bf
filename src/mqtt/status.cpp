/*
 * Availability and health topics; see status.h.
 *
 * Threads: status_on_connect runs on the library's threads, which must not wait, so the
 * "online" publish is made on the uplink task, which it wakes (uplink_task.h), like
 * status_publish_stats; status_offline runs on the signal task.
 */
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
#include "uplink_task.h"

namespace
{

char status_topic[48];
char stats_topic[48];
MQTTAsync_willOptions will_opts = MQTTAsync_willOptions_initializer;

std::atomic<bool> connected_before{false};
std::atomic<bool> offline_acked{false};
std::atomic<bool> disconnected{false};


bool status_enabled()
{
    return settings_switch(SET_MQTT_STATUS) == TRUE;
}

/* Retained unless BLE_VESK_MQTT_STATUS_RETAIN=0, for a broker that takes no retained
 * messages. */
int status_retain_flag()
{
    return settings_switch(SET_MQTT_STATUS_RETAIN) == TRUE ? 1 : 0;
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

void status_set_topics(const char *module, const char *sn)
{
    snprintf(status_topic, sizeof(status_topic), STATUS_TOPIC_PRTF, module, sn);
    snprintf(stats_topic, sizeof(stats_topic), STATS_TOPIC_PRTF, module, sn);
}

void status_init(MQTTAsync_connectOptions *opts)
{
    if (!status_enabled())
        return;
    will_opts = MQTTAsync_willOptions_initializer;
    will_opts.topicName = status_topic;
    will_opts.message = STATUS_OFFLINE;
    will_opts.retained = status_retain_flag();
    will_opts.qos = MQTT_QOS;
    opts->will = &will_opts;
}

BOOL status_will_retained(void)
{
    return status_enabled() && status_retain_flag() == 1 ? TRUE : FALSE;
}

void status_on_connect(void)
{
    if (connected_before.exchange(true))
        stats_add(STAT_BROKER_RECONNECTS, 1);
    if (status_enabled())
        uplink_announce_online();
}

void status_publish_online(void)
{
    if (!status_enabled())
        return;
    int rc = publish_retained(status_topic, STATUS_ONLINE, NULL);
    if (rc != MQTTASYNC_SUCCESS)
        vesk_printf("status: online not sent, return code %d\n", rc);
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
    char *text = ok ? cJSON_PrintUnformatted(doc) : NULL;
    cJSON_Delete(doc);
    if (text == NULL)
        return;
    int rc = publish_retained(stats_topic, text, NULL);
    cJSON_free(text);
    if (rc != MQTTASYNC_SUCCESS)
        vesk_printf("status: statistics not sent, return code %d\n", rc);
}

void status_offline(void)
{
    /* Only a connected client can say it: the handle is replaced only while disconnected. */
    if (!status_enabled() || Mqtt_is_connected() != TRUE)
        return;
    long long deadline = vesk_monotonic_ms() + STATUS_ACK_WAIT_MS;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = on_offline_acked;
    int rc = publish_retained(status_topic, STATUS_OFFLINE, &opts);
    if (rc != MQTTASYNC_SUCCESS || !wait_flag(offline_acked, deadline)) {
        vesk_printf("status: offline not acknowledged within %d ms\n", STATUS_ACK_WAIT_MS);
        return; /* the will says it once the connection is gone */
    }
    vesk_printf("status: offline published\n");
    /* A clean disconnect: the broker drops the will, so "offline" comes once. */
    MQTTAsync_disconnectOptions dopts = MQTTAsync_disconnectOptions_initializer;
    dopts.timeout = 0;
    dopts.onSuccess = on_disconnected;
    if (Mqtt_client_disconnect(&dopts) == MQTTASYNC_SUCCESS)
        wait_flag(disconnected, vesk_monotonic_ms() + 200);
}

} /* extern "C" */
