/*
 * The uplink's identity: the site settings of the broker connection, and what the
 * gateway is called there (client identifier, data topic, server address). Set once on
 * the main thread at start-up; read by the rest of the uplink afterwards.
 */
#include <stdio.h>

#include "../comm/log.h"
#include "../comm/build_defaults.h"
#include "../comm/settings.h"
#include "../config/config_check.h"
#include "../config/user_config.h"
#include "mqtt.h"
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

char mqttDataTopic[32] = MQTT_TOPIC_DEFAULT;
char mqttClientID[32] = MQTT_CLIENTID_DEFAULT;
char mqttServerUrl[MAX_MQTT_URL_SIZE];

#define MQTT_TOPIC_MODULE_DEFAULT "HLX620"
#define MQTT_TOPIC_SN_DEFAULT     "18070001"

namespace
{

void copy_setting(vesk_setting_id id, char *dst, size_t cap)
{
    snprintf(dst, cap, "%s", settings_text(id));
}

} // namespace

extern "C" {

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

void updateMqttDataTopic(char *serialNum)
{
    (void)serialNum; /* the topic comes from the configuration alone */
    const char *module = (const char *)m_cfg_val.gw_module;
    const char *sn = (const char *)m_cfg_val.gw_sn;
    if (module[0] != '\0' && sn[0] != '\0' && config_check_topic(module, sn) == TRUE) {
        vesk_printf("gw info = %s, %s !\r\n", module, sn);
    } else {
        module = MQTT_TOPIC_MODULE_DEFAULT;
        sn = MQTT_TOPIC_SN_DEFAULT;
    }
    /* A topic longer than the buffer is cut to its first 31 characters. */
    if (snprintf(mqttDataTopic, sizeof(mqttDataTopic), MQTT_TOPIC_PRTF, module, sn) < 0)
        mqttDataTopic[0] = '\0';
    status_set_topics(module, sn);
}

void Mqtt_identity_init(void)
{
    /* "ED_BT" and the serial number, cut to 31 characters. */
    if (snprintf(mqttClientID, sizeof(mqttClientID), "%s%s", MQTT_CLIENTID_DEFAULT,
                 config_check_client_sn(Gateway_serialNumber, GATEWAY_SN_DEFAULT)) < 0)
        mqttClientID[0] = '\0';

    updateMqttDataTopic(Gateway_serialNumber);

    if (snprintf(mqttServerUrl, sizeof(mqttServerUrl), "%s%s",
                 gateway_CONFIG_MQTT_SSL_ENABLE == TRUE ? MQTT_SSL : MQTT_TCP,
                 gateway_CONFIG_MQTT_SERVER) < 0)
        mqttServerUrl[0] = '\0';
}

} /* extern "C" */
