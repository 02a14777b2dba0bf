/*
 * The uplink's identity: the site settings of the broker connection, and what the
 * gateway is called there (client identifier, data topic, server address). Set once on
 * the main thread at start-up; read by the rest of the uplink afterwards.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../comm/log.h"
#include "../comm/build_defaults.h"
#include "../comm/settings.h"
#include "../config/config_check.h"
#include "../config/user_config.h"
#include "mqtt.h"
#include "outbox.h"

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
char mqttStatusTopic[48];
char mqttStatsTopic[48];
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

/* The schemes the server setting may start with; without one, BLE_VESK_MQTT_SSL picks. */
struct Scheme {
    const char *prefix;
    bool tls;
};
constexpr Scheme schemes[] = {{"tcp://", false}, {"mqtt://", false}, {"ssl://", true},
                              {"mqtts://", true}};

bool server_refused;
/* Host and port of the server, for the reason of a failed connect. */
char server_host[56];
char server_port[8];

/* The host part of `server`, with the TLS choice its scheme makes; NULL, with one line,
 * for a scheme the library does not take (it would read the scheme as a host name). */
const char *server_host_part(const char *server, BOOL *tls)
{
    const char *sep = strstr(server, "://");
    if (sep == NULL)
        return server;
    for (const Scheme &sc : schemes) {
        if (strncmp(server, sc.prefix, strlen(sc.prefix)) != 0)
            continue;
        BOOL want = sc.tls ? TRUE : FALSE;
        if (want != *tls)
            vesk_log(LOG_WARNING, "setting BLE_VESK_MQTT_SERVER: the scheme %s means TLS %s, BLE_VESK_MQTT_SSL=%d is overridden\n",
                        sc.prefix, sc.tls ? "on" : "off", *tls == TRUE ? 1 : 0);
        *tls = want;
        return server + strlen(sc.prefix);
    }
    vesk_log(LOG_ERR, "setting BLE_VESK_MQTT_SERVER: '%s' starts with a scheme the gateway does not take (tcp://, mqtt://, ssl://, mqtts://), the uplink does not connect\n",
                server);
    return NULL;
}

void split_host_port(const char *hostport, BOOL tls)
{
    snprintf(server_host, sizeof(server_host), "%s", hostport);
    snprintf(server_port, sizeof(server_port), "%s", tls == TRUE ? "8883" : "1883");
    char *colon = strrchr(server_host, ':');
    if (colon != NULL && strchr(server_host, ']') <= colon) {
        *colon = '\0';
        snprintf(server_port, sizeof(server_port), "%s", colon + 1);
    }
    size_t len = strlen(server_host);
    if (len >= 2 && server_host[0] == '[' && server_host[len - 1] == ']') {
        memmove(server_host, server_host + 1, len - 2);
        server_host[len - 2] = '\0';
    }
}

/* One line when a TLS file the connect needs cannot be read. */
int check_tls_file(const char *what, const char *path)
{
    if (path[0] == '\0' || access(path, R_OK) == 0)
        return 0;
    vesk_log(LOG_ERR, "config: cannot read the TLS %s file '%s' (%s)\n", what, path, strerror(errno));
    return 1;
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
    outbox_set_topic(mqttDataTopic);
    snprintf(mqttStatusTopic, sizeof(mqttStatusTopic), STATUS_TOPIC_PRTF, module, sn);
    snprintf(mqttStatsTopic, sizeof(mqttStatsTopic), STATS_TOPIC_PRTF, module, sn);
}

void Mqtt_identity_init(void)
{
    /* "ED_BT" and the serial number, cut to 31 characters. */
    if (snprintf(mqttClientID, sizeof(mqttClientID), "%s%s", MQTT_CLIENTID_DEFAULT,
                 config_check_client_sn(Gateway_serialNumber, GATEWAY_SN_DEFAULT)) < 0)
        mqttClientID[0] = '\0';

    updateMqttDataTopic(Gateway_serialNumber);

    /* "mqtt://" and "mqtts://" are the library's "tcp://" and "ssl://". */
    const char *host = server_host_part(gateway_CONFIG_MQTT_SERVER, &gateway_CONFIG_MQTT_SSL_ENABLE);
    server_refused = host == NULL;
    if (host == NULL) {
        mqttServerUrl[0] = '\0';
        return;
    }
    split_host_port(host, gateway_CONFIG_MQTT_SSL_ENABLE);
    if (snprintf(mqttServerUrl, sizeof(mqttServerUrl), "%s%s",
                 gateway_CONFIG_MQTT_SSL_ENABLE == TRUE ? MQTT_SSL : MQTT_TCP, host) < 0)
        mqttServerUrl[0] = '\0';
}

BOOL Mqtt_server_refused(void)
{
    return server_refused ? TRUE : FALSE;
}

const char *Mqtt_server_host(void)
{
    return server_host;
}

const char *Mqtt_server_port(void)
{
    return server_port;
}

int Mqtt_check_settings(void)
{
    int n = server_refused ? 1 : 0;
    if (MQTT_PASSWORD[0] != '\0' && MQTT_USERNAME[0] == '\0') {
        vesk_log(LOG_ERR, "config: BLE_VESK_MQTT_PASSWORD is set without BLE_VESK_MQTT_USERNAME: MQTT sends no password without a user name\n");
        n++;
    }
    if (gateway_CONFIG_MQTT_SSL_ENABLE != TRUE)
        return n;
    if (gateway_CONFIG_MQTT_CACRT[0] == '\0') {
        vesk_log(LOG_ERR, "config: TLS without a CA: BLE_VESK_MQTT_CACRT is empty, the broker's certificate cannot be checked against the site's CA\n");
        n++;
    }
    n += check_tls_file("CA", gateway_CONFIG_MQTT_CACRT);
    n += check_tls_file("client certificate", gateway_CONFIG_MQTT_CLIENTCRT);
    n += check_tls_file("client key", gateway_CONFIG_MQTT_CLIENTKEY);
    if ((gateway_CONFIG_MQTT_CLIENTCRT[0] == '\0') != (gateway_CONFIG_MQTT_CLIENTKEY[0] == '\0')) {
        vesk_log(LOG_ERR, "config: a TLS client certificate needs its key: set both BLE_VESK_MQTT_CLIENTCRT and BLE_VESK_MQTT_CLIENTKEY, or neither\n");
        n++;
    }
    return n;
}

} /* extern "C" */
