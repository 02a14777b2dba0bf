/*
 * The uplink's identity: the site settings of the broker connection, and what the
 * gateway is called there (client identifier, data topic, server address). Set once on
 * the main thread at start-up; read by the rest of the uplink afterwards.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "../comm/build_defaults.h"
#include "../comm/config_report.h"
#include "../comm/log.h"
#include "../comm/settings.h"
#include "../config/config_check.h"
#include "../config/user_config.h"
#include "mqtt.h"
#include "outbox.h"
#include "server_list.h"

BOOL gateway_CONFIG_MQTT_ENABLE = MQTT_ENABLE_DEFAULT ? TRUE : FALSE;
BOOL gateway_CONFIG_MQTT_SSL_ENABLE = MQTT_SSL_ENABLE_DEFAULT ? TRUE : FALSE;
char gateway_CONFIG_MQTT_SERVER[SETTING_SERVER_LIST_SIZE] = MQTT_SERVER_DEFAULT;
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

/* Characters the module and the serial number may have together in the data topic. */
#define TOPIC_PARTS_MAX (sizeof(mqttDataTopic) - 1 - (sizeof(MQTT_TOPIC_PRTF) - 1 - 4))
/* The status and statistics topics always hold the longest module and serial number. */
static_assert(sizeof(STATUS_TOPIC_PRTF) - 4 + 2 * (sizeof(m_cfg_val.gw_sn) - 1) <= sizeof(mqttStatusTopic),
              "status topic buffer");
static_assert(SERVER_LIST_URL_SIZE <= sizeof(mqttServerUrl), "server address buffer");
static_assert(sizeof(STATS_TOPIC_PRTF) - 4 + 2 * (sizeof(m_cfg_val.gw_sn) - 1) <= sizeof(mqttStatsTopic),
              "statistics topic buffer");

namespace
{

void copy_setting(vesk_setting_id id, char *dst, size_t cap)
{
    snprintf(dst, cap, "%s", settings_text(id));
}

bool server_refused;

/* One line when the server setting cannot give a connection: the whole setting's faults,
 * then each entry's (server_list.h). */
int check_server()
{
    const char *server = gateway_CONFIG_MQTT_SERVER;
    if (server_refused || settings_reported(SET_MQTT_SERVER) == TRUE)
        return server_refused ? 1 : 0; /* said already */
    if (server[0] == '\0') {
        config_error("BLE_VESK_MQTT_SERVER is empty: there is no broker to connect to");
        return 1;
    }
    const char *hash = strchr(server, '#');
    if (hash != NULL && hash > server && (hash[-1] == ' ' || hash[-1] == '\t')) {
        config_error("BLE_VESK_MQTT_SERVER '%s' ends in a remark, which the service manager keeps as part of the value: put remarks on lines of their own",
                     server);
        return 1;
    }
    return server_list_check();
}

/* The TLS file settings, in the order the connect loads them. */
struct TlsFile {
    vesk_setting_id id;
    const char *what;
    const char *path;
};

/* One line when a TLS file the connect needs cannot be read, or is no file. */
int check_tls_file(const TlsFile &t)
{
    if (t.path[0] == '\0')
        return 0;
    const char *name = settings_name(t.id);
    struct stat st;
    if (stat(t.path, &st) != 0 || access(t.path, R_OK) != 0) {
        config_error("%s: cannot read the TLS %s file '%s' (%s)", name, t.what, t.path,
                     strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        config_error("%s: the TLS %s file '%s' is %s", name, t.what, t.path,
                     S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file");
        return 1;
    }
    return 0;
}

/* An encrypted key is not read: the gateway has no password for it. */
int no_key_password(char *, int, int, void *)
{
    return -1;
}

X509 *read_certificate(const char *path)
{
    BIO *bio = BIO_new_file(path, "r");
    X509 *cert = bio != NULL ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
    BIO_free(bio);
    return cert;
}

EVP_PKEY *read_private_key(const char *path)
{
    BIO *bio = BIO_new_file(path, "r");
    EVP_PKEY *key = bio != NULL ? PEM_read_bio_PrivateKey(bio, NULL, no_key_password, NULL) : NULL;
    BIO_free(bio);
    return key;
}

/* One line when the CA file holds no certificate the connect can load. */
int check_ca_contents(const TlsFile &ca)
{
    X509 *cert = read_certificate(ca.path);
    int n = 0;
    if (cert == NULL) {
        config_error("%s: the TLS CA file '%s' holds no PEM certificate", settings_name(ca.id),
                     ca.path);
        n++;
    }
    X509_free(cert);
    ERR_clear_error();
    return n;
}

/* One line for each of the client's files the connect cannot use: a certificate file
 * without a PEM certificate, a key the gateway cannot read, or a key that is not the
 * certificate's. */
int check_client_contents(const TlsFile &crt, const TlsFile &key)
{
    int n = 0;
    X509 *cert = read_certificate(crt.path);
    EVP_PKEY *pkey = read_private_key(key.path);
    if (cert == NULL) {
        config_error("%s: the TLS client certificate file '%s' holds no PEM certificate",
                     settings_name(crt.id), crt.path);
        n++;
    }
    if (pkey == NULL) {
        config_error("%s: the TLS client key file '%s' holds no private key the gateway can read (PEM, not encrypted)",
                     settings_name(key.id), key.path);
        n++;
    }
    if (cert != NULL && pkey != NULL && X509_check_private_key(cert, pkey) != 1) {
        config_error("%s: the TLS client key '%s' does not belong to the certificate '%s' (%s)",
                     settings_name(key.id), key.path, crt.path, settings_name(crt.id));
        n++;
    }
    X509_free(cert);
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return n;
}

int check_tls()
{
    int n = 0;
    if (gateway_CONFIG_MQTT_CACRT[0] == '\0') {
        config_error("TLS without a CA: BLE_VESK_MQTT_CACRT is empty, the broker's certificate cannot be checked against the site's CA");
        n++;
    }
    const TlsFile ca = {SET_MQTT_CACRT, "CA", gateway_CONFIG_MQTT_CACRT};
    const TlsFile crt = {SET_MQTT_CLIENTCRT, "client certificate", gateway_CONFIG_MQTT_CLIENTCRT};
    const TlsFile key = {SET_MQTT_CLIENTKEY, "client key", gateway_CONFIG_MQTT_CLIENTKEY};
    int ca_bad = check_tls_file(ca);
    int crt_bad = check_tls_file(crt);
    int key_bad = check_tls_file(key);
    n += ca_bad + crt_bad + key_bad;
    bool client = crt.path[0] != '\0' && key.path[0] != '\0';
    if ((crt.path[0] == '\0') != (key.path[0] == '\0')) {
        config_error("a TLS client certificate needs its key: set both BLE_VESK_MQTT_CLIENTCRT and BLE_VESK_MQTT_CLIENTKEY, or neither");
        n++;
    }
    /* What the files hold, for those that can be read. */
    if (ca.path[0] != '\0' && ca_bad == 0)
        n += check_ca_contents(ca);
    if (client && crt_bad == 0 && key_bad == 0)
        n += check_client_contents(crt, key);
    config_check_secret_file(settings_name(key.id), key.path);
    return n;
}

/* ---- Fleet identity ---------------------------------------------------------------------- */

void append(char *buf, size_t cap, const char *sep, const char *text)
{
    size_t used = strlen(buf);
    if (text[0] != '\0' && used < cap)
        snprintf(buf + used, cap - used, "%s%s", used != 0 ? sep : "", text);
}

/* What leaves the client identifier the same on every board, into `why` (empty when
 * nothing does). */
void client_id_shared(bool topic_set, char *why, size_t cap)
{
    const char *sn = Gateway_serialNumber;
    why[0] = '\0';
    if (sn[0] == '\0')
        snprintf(why, cap, "BLE_VESK_GATEWAY_SN is empty");
    else if (strcmp(sn, GATEWAY_SN_DEFAULT) != 0)
        return;
    else if (topic_set)
        snprintf(why, cap, "GATEWAY_SN is set in the configuration file, but the client identifier comes from BLE_VESK_GATEWAY_SN alone, left at the build default '%s'",
                 sn);
    else
        snprintf(why, cap, "BLE_VESK_GATEWAY_SN is the build default '%s'", sn);
}

/* What leaves the topics the same on every board, into `why`. */
void topic_shared(char *why, size_t cap)
{
    const char *sn = (const char *)m_cfg_val.gw_sn;
    why[0] = '\0';
    if (sn[0] == '\0')
        snprintf(why, cap, "GATEWAY_SN is not set");
    else if (strcmp(sn, MQTT_TOPIC_SN_DEFAULT) == 0)
        snprintf(why, cap, "GATEWAY_SN is the build default '%s'", sn);
    else if (m_cfg_val.gw_module[0] == '\0')
        snprintf(why, cap, "GATEWAY_MODULE is not set, so GATEWAY_SN is not used");
    else if (strcmp(mqttDataTopic, MQTT_TOPIC_DEFAULT) == 0)
        snprintf(why, cap, "the topic is the default");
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
    int len = snprintf(mqttDataTopic, sizeof(mqttDataTopic), MQTT_TOPIC_PRTF, module, sn);
    if (len < 0)
        mqttDataTopic[0] = '\0';
    else if ((size_t)len >= sizeof(mqttDataTopic))
        config_error("GATEWAY_MODULE '%s' and GATEWAY_SN '%s' make a topic of %d characters, cut to %zu: '%s' (the two may have %zu characters together)",
                     module, sn, len, sizeof(mqttDataTopic) - 1, mqttDataTopic, TOPIC_PARTS_MAX);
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
    server_refused = server_list_form(gateway_CONFIG_MQTT_SERVER,
                                      &gateway_CONFIG_MQTT_SSL_ENABLE) == 0;
    snprintf(mqttServerUrl, sizeof(mqttServerUrl), "%s", server_list_url(0));
}

BOOL Mqtt_server_refused(void)
{
    return server_refused ? TRUE : FALSE;
}

int Mqtt_check_settings(void)
{
    int n = check_server();
    if (MQTT_PASSWORD[0] != '\0' && MQTT_USERNAME[0] == '\0') {
        config_error("BLE_VESK_MQTT_PASSWORD is set without BLE_VESK_MQTT_USERNAME: MQTT sends no password without a user name");
        n++;
    }
    if (gateway_CONFIG_MQTT_SSL_ENABLE == TRUE)
        n += check_tls();
    return n;
}

void Mqtt_check_identity(void)
{
    /* Two boards whose serial numbers differ only past the cut would share an identifier
     * and throw each other off the broker, each in turn. */
    size_t prefix = strlen(MQTT_CLIENTID_DEFAULT);
    size_t sn_len = strlen(Gateway_serialNumber);
    if (prefix + sn_len >= sizeof(mqttClientID)) {
        char shown[sizeof(Gateway_serialNumber) * 4], id[sizeof(mqttClientID) * 4];
        config_shown_text(Gateway_serialNumber, shown, sizeof(shown));
        config_shown_text(mqttClientID, id, sizeof(id));
        config_error_in_check("BLE_VESK_GATEWAY_SN '%s' has %zu characters, and the client identifier %s keeps %zu of them: boards whose serial numbers differ only after that share one identifier and throw each other off the broker",
                              shown, sn_len, id, sizeof(mqttClientID) - 1 - prefix);
    }
    char topic_why[96], client_why[200];
    topic_shared(topic_why, sizeof(topic_why));
    client_id_shared(topic_why[0] == '\0', client_why, sizeof(client_why));
    if (client_why[0] == '\0' && topic_why[0] == '\0')
        return;
    char why[300] = "", shared[128] = "";
    char name[96];
    append(why, sizeof(why), " and ", client_why);
    append(why, sizeof(why), " and ", topic_why);
    if (client_why[0] != '\0') {
        snprintf(name, sizeof(name), "client identifier %s", mqttClientID);
        append(shared, sizeof(shared), ", ", name);
    }
    if (topic_why[0] != '\0') {
        snprintf(name, sizeof(name), "topic %s", mqttDataTopic);
        append(shared, sizeof(shared), ", ", name);
    }
    config_warning("%s: every board set up like this shares one identity (%s)", why, shared);
}

} /* extern "C" */
