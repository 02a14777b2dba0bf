/*
 * Telemetry: the JSON document of one reading and its publish on the data topic.
 *
 * Mqtt_process runs on the publish task, once for each reading the task takes from the
 * publish queue; the reading is a copy taken when it was posted, so the document never
 * mixes two reports. The document goes into the outbox (outbox.h), which hands it to the
 * library and keeps it until the broker acknowledges it. A reading that finds the
 * broker disconnected is dropped, unless the offline buffer keeps it.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "../comm/log_escape.h"

#include "../comm/log.h"
#include "../comm/settings.h"
#include "../comm/stats.h"
#include "mqtt.h"
#include "telemetry.h"
#include "mqtt_client.h"
#include "mqtt5.h"
#include "outbox.h"

namespace
{

/* ---- Document ------------------------------------------------------------------------ */

struct json_deleter {
    void operator()(cJSON *item) const
    {
        cJSON_Delete(item);
    }
};
struct text_deleter {
    void operator()(char *text) const
    {
        cJSON_free(text);
    }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;
using text_ptr = std::unique_ptr<char, text_deleter>;

bool add_number(cJSON *obj, const char *key, double value)
{
    return cJSON_AddNumberToObject(obj, key, value) != NULL;
}

/* Adds an array of three numbers under a constant key. */
bool add_triple(cJSON *obj, const char *key, SHORT x, SHORT y, SHORT z)
{
    cJSON *arr = cJSON_CreateArray();
    if (arr == NULL)
        return false;
    if (!cJSON_AddItemToObjectCS(obj, key, arr)) {
        cJSON_Delete(arr);
        return false;
    }
    const SHORT values[3] = {x, y, z};
    for (SHORT v : values) {
        cJSON *num = cJSON_CreateNumber((double)v);
        if (!cJSON_AddItemToArray(arr, num)) {
            cJSON_Delete(num);
            return false;
        }
    }
    return true;
}

bool add_environment(cJSON *obj, const Vesk_data_evr_struct &e)
{
    return add_number(obj, "temp", (double)e.temp) && add_number(obj, "humid", (double)e.humid) &&
           add_number(obj, "press", (double)e.pressure) &&
           add_number(obj, "light", (double)e.light) && add_number(obj, "noise", (double)e.noise);
}

bool add_motion(cJSON *obj, const Vesk_data_motion_struct &m)
{
    return add_triple(obj, "acc", m.Acc_x, m.Acc_y, m.Acc_z) &&
           add_triple(obj, "gyroslist", m.Gro_x, m.Gro_y, m.Gro_z) &&
           add_triple(obj, "mag", m.Mag_x, m.Mag_y, m.Mag_z);
}

/* Appends one reading's object to the "data" array: "ts", then its kind's values. */
bool add_reading(cJSON *data, const Vesk_reading_struct *reading)
{
    const Vesk_data_struct &dev = reading->dev;
    cJSON *obj = cJSON_CreateObject();
    if (obj == NULL)
        return false;
    if (!cJSON_AddItemToArray(data, obj)) {
        cJSON_Delete(obj);
        return false;
    }
    if (!add_number(obj, "ts", (double)dev.send_tim))
        return false;
    return reading->kind == POST_DATA_EVIRMENT ? add_environment(obj, dev.evr_data)
                                               : add_motion(obj, dev.motion_data);
}

/* The broker acknowledged a document (library thread): it leaves the outbox. */
void on_document_delivered(void *context, MQTTAsync_successData *response)
{
    (void)response;
    outbox_delivered(context);
}

/* The data topic's alias under MQTT 5: every PUBLISH on the data topic of a connection
 * carries the topic with alias 1 until the broker acknowledged the first that went out
 * so (the carrier); from then on the broker has the alias, since it took the PUBLISH
 * packets in their order, and the topic is left empty. An acknowledgement of a document
 * on another topic (one kept from before the topic changed) shows nothing. The
 * connection numbers of the carrier and of the acknowledgement (0: none). */
constexpr int DATA_TOPIC_ALIAS = 1;
std::atomic<unsigned> alias_known_on{0};
std::atomic<unsigned> carrier_on{0};
std::atomic<void *> carrier{nullptr};

void on_document_delivered5(void *context, MQTTAsync_successData5 *response)
{
    (void)response;
    unsigned now = Mqtt_connection_number();
    if (carrier_on.load() == now && carrier.load() == context)
        alias_known_on.store(now);
    outbox_delivered(context);
}

/* A PUBLISH that carried the topic with its alias went out: the first of the connection
 * is the carrier (again after a refused one). */
void note_carrier(void *context)
{
    unsigned now = Mqtt_connection_number();
    if (carrier_on.load() == now)
        return;
    carrier.store(context);
    carrier_on.store(now);
}

/* The topic to send a document on, and the alias property with it where the broker
 * takes topic aliases. */
const char *aliased_topic(const char *topic, MQTTAsync_message *msg)
{
    if (Mqtt_v5_in_use() != TRUE || Mqtt_topic_alias_max() < DATA_TOPIC_ALIAS ||
        strcmp(topic, mqttDataTopic) != 0)
        return topic;
    MQTTProperty alias;
    alias.identifier = MQTTPROPERTY_CODE_TOPIC_ALIAS;
    alias.value.integer2 = DATA_TOPIC_ALIAS;
    if (MQTTProperties_add(&msg->properties, &alias) != 0)
        return topic;
    return alias_known_on.load() == Mqtt_connection_number() ? "" : topic;
}

/* A publish that failed under MQTT 5 (library thread): a PUBACK whose reason code
 * refuses the document comes with the library's code 0 (its packet type is not to be
 * trusted: this library version leaves it unset); any other failure is the connection's
 * end, after which the outbox sends the document again itself. */
void on_document_failed5(void *context, MQTTAsync_failureData5 *response)
{
    if (response == NULL || response->code != MQTTASYNC_SUCCESS)
        return;
    outbox_refusal why;
    if (mqtt5_puback_refuses(response->reasonCode, &why) != TRUE) {
        outbox_delivered(context);
        return;
    }
    /* The broker may have refused the carrier before it took its alias. */
    if (carrier.load() == context)
        carrier_on.store(0);
    char reason[VESK_ESCAPED_SIZE(96)];
    mqtt5_reason_string(&response->properties, reason, sizeof reason);
    char words[sizeof reason + 80];
    snprintf(words, sizeof words, "%s (0x%02x)%s%s", MQTTReasonCode_toString(response->reasonCode),
             (unsigned)response->reasonCode, reason[0] != '\0' ? ": " : "", reason);
    outbox_refused(context, why, words);
}

/* The payload bytes a PUBLISH on the data topic may carry within `max_packet`: the
 * packet also holds its fixed header (at most 5 bytes), the topic with its length and
 * the packet identifier. 0 when there is no limit. */
size_t payload_limit()
{
    long max_packet = settings_number(SET_MQTT_MAX_PACKET);
    /* The broker's own limit (MQTT 5's CONNACK) where it is the smaller. */
    long broker = (long)Mqtt_broker_max_packet();
    if (broker > 0 && (max_packet <= 0 || broker < max_packet))
        max_packet = broker;
    if (max_packet <= 0)
        return 0;
    size_t overhead = outbox_publish_overhead(mqttDataTopic) +
                      (Mqtt_v5_in_use() == TRUE ? OUTBOX_V5_PROPERTIES : 0);
    return (size_t)max_packet > overhead ? (size_t)max_packet - overhead : 1;
}

/* Builds the document of `count` readings and queues it; a document of several
 * readings larger than the packet limit goes out as two halves instead, each checked
 * the same way. */
void publish_document(const Vesk_reading_struct *readings, unsigned count)
{
    json_ptr root(Vesk_mqtt_build_doc(readings, count));
    if (!root)
        return;
    text_ptr text(cJSON_PrintUnformatted(root.get()));
    if (!text)
        return;
    size_t len = strlen(text.get());
    size_t limit = payload_limit();
    if (limit != 0 && len > limit && count > 1) {
        unsigned first = count / 2;
        publish_document(readings, first);
        publish_document(readings + first, count - first);
        return;
    }
    if (settings_switch(SET_LOG_READINGS))
        vesk_log(LOG_DEBUG, "MQTT send: %s\r\n", text.get());
    outbox_put(text.release(), (unsigned)len, count);
}

} // namespace

extern "C" {

cJSON *Vesk_mqtt_build_msg(const Vesk_reading_struct *reading)
{
    return Vesk_mqtt_build_doc(reading, 1);
}

cJSON *Vesk_mqtt_build_doc(const Vesk_reading_struct *readings, unsigned count)
{
    if (count == 0)
        return NULL;
    const Vesk_data_struct &first = readings[0].dev;
    /* The MAC text is at most 12 characters; read no further than the field. */
    char sn[sizeof(first.dev_sn) + 1];
    size_t sn_len = strnlen((const char *)first.dev_sn, sizeof(first.dev_sn));
    memcpy(sn, first.dev_sn, sn_len);
    sn[sn_len] = '\0';

    /* Every item joins the tree as soon as it exists, so one delete frees a partial
     * document when memory runs out. */
    json_ptr root(cJSON_CreateObject());
    if (!root || cJSON_AddStringToObject(root.get(), "type", "vesk") == NULL ||
        cJSON_AddStringToObject(root.get(), "sn", sn) == NULL)
        return NULL;
    cJSON *data = cJSON_CreateArray();
    if (data == NULL)
        return NULL;
    if (!cJSON_AddItemToObjectCS(root.get(), "data", data)) {
        cJSON_Delete(data);
        return NULL;
    }
    for (unsigned i = 0; i < count; i++)
        if (!add_reading(data, &readings[i]))
            return NULL;
    return root.release();
}

void Mqtt_process(const Vesk_reading_struct *reading)
{
    Mqtt_publish_readings(reading, 1);
}

void Mqtt_publish_readings(const Vesk_reading_struct *readings, unsigned count)
{
    if (gateway_CONFIG_MQTT_ENABLE != TRUE) {
        /* No uplink: nothing will ever take the readings; they are counted as dropped,
         * so that the statistics still balance. */
        stats_add(STAT_DROP_DISCONNECTED, count);
        usleep(1000000);
        return;
    }
    if (count == 0)
        return;
    if (outbox_takes_new() != TRUE) {
        stats_add(STAT_DROP_DISCONNECTED, count);
        return;
    }
    publish_document(readings, count);
}

int Mqtt_send_document(const char *topic, const char *text, unsigned len, void *context)
{
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = (void *)text;
    msg.payloadlen = (int)len;
    msg.qos = MQTT_QOS;
    msg.retained = 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = on_document_delivered;
    opts.onSuccess5 = on_document_delivered5;
    opts.onFailure5 = on_document_failed5;
    opts.context = context;
    /* A document made before the topic was formed goes on the data topic. */
    const char *to = aliased_topic(topic != NULL && topic[0] != '\0' ? topic : mqttDataTopic, &msg);
    int rc = Mqtt_client_send(to, &msg, &opts);
    if (rc == MQTTASYNC_SUCCESS && to[0] != '\0' && msg.properties.count > 0)
        note_carrier(context);
    MQTTProperties_free(&msg.properties);
    return rc;
}

} /* extern "C" */
