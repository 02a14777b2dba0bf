/* MQTT uplink. (placeholder, being written) */
#include "mqtt.h"

BOOL gateway_CONFIG_MQTT_ENABLE = TRUE;
BOOL gateway_CONFIG_MQTT_SSL_ENABLE = FALSE;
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

extern "C" {
void Mqtt_settings_load(void) {}
void Mqtt_init(void) {}
void updateMqttDataTopic(char *) {}
void Mqtt_process(void) {}
cJSON *Vesk_mqtt_build_msg(void) { return nullptr; }
cJSON *Vesk_mqtt_build_reading(const Vesk_reading_struct *) { return nullptr; }
unsigned Mqtt_backoff_seconds(unsigned) { return 1; }
}
