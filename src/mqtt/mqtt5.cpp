/*
 * MQTT 5 rules; see mqtt5.h.
 */
#include "mqtt5.h"

#include <string.h>

#include "../comm/log_escape.h"

extern "C" {

mqtt_version_choice mqtt5_version_choice(const char *text)
{
    if (strcmp(text, "5") == 0)
        return MQTT_VERSION_5;
    if (strcmp(text, "auto") == 0)
        return MQTT_VERSION_AUTO;
    return MQTT_VERSION_311;
}

void mqtt5_default_limits(mqtt5_broker_limits *limits)
{
    limits->max_packet = 0;
    limits->receive_max = 65535;
    limits->retain_available = TRUE;
    limits->topic_alias_max = 0;
}

void mqtt5_read_limits(const MQTTProperties *connack, mqtt5_broker_limits *limits)
{
    mqtt5_default_limits(limits);
    if (connack == NULL)
        return;
    MQTTProperties *p = (MQTTProperties *)connack; /* the library's getter takes no const */
    if (MQTTProperties_hasProperty(p, MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE))
        limits->max_packet =
            (unsigned)MQTTProperties_getNumericValue(p, MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE);
    if (MQTTProperties_hasProperty(p, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM)) {
        int n = MQTTProperties_getNumericValue(p, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM);
        limits->receive_max = n > 0 ? (unsigned)n : 1;
    }
    if (MQTTProperties_hasProperty(p, MQTTPROPERTY_CODE_RETAIN_AVAILABLE))
        limits->retain_available =
            MQTTProperties_getNumericValue(p, MQTTPROPERTY_CODE_RETAIN_AVAILABLE) != 0 ? TRUE
                                                                                      : FALSE;
    if (MQTTProperties_hasProperty(p, MQTTPROPERTY_CODE_TOPIC_ALIAS_MAXIMUM)) {
        int n = MQTTProperties_getNumericValue(p, MQTTPROPERTY_CODE_TOPIC_ALIAS_MAXIMUM);
        limits->topic_alias_max = n > 0 ? (unsigned)n : 0;
    }
}

BOOL mqtt5_puback_refuses(int reason_code, outbox_refusal *why)
{
    if (reason_code < MQTTREASONCODE_UNSPECIFIED_ERROR)
        return FALSE;
    switch (reason_code) {
    case MQTTREASONCODE_PACKET_TOO_LARGE:
        *why = OUTBOX_REFUSED_TOO_LARGE;
        break;
    case MQTTREASONCODE_QUOTA_EXCEEDED:
        *why = OUTBOX_REFUSED_QUOTA;
        break;
    case MQTTREASONCODE_NOT_AUTHORIZED:
    case MQTTREASONCODE_TOPIC_NAME_INVALID:
        *why = OUTBOX_REFUSED_FORBIDDEN;
        break;
    default:
        *why = OUTBOX_REFUSED_OTHER;
        break;
    }
    return TRUE;
}

void mqtt5_reason_string(const MQTTProperties *props, char *out, size_t cap)
{
    if (cap == 0)
        return;
    out[0] = '\0';
    if (props == NULL)
        return;
    for (int i = 0; i < props->count; i++) {
        const MQTTProperty &p = props->array[i];
        if (p.identifier == MQTTPROPERTY_CODE_REASON_STRING && p.value.data.data != NULL) {
            vesk_log_escape(out, cap, p.value.data.data, (size_t)p.value.data.len);
            return;
        }
    }
}

} /* extern "C" */
