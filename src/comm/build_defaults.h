/*
 * Build defaults of the start-up settings. The build passes each one from its CMake cache
 * entry (BLE_VESK_*); these fallbacks keep a file compiling on its own.
 */
#ifndef BUILD_DEFAULTS_H
#define BUILD_DEFAULTS_H

#ifndef SERIAL_DEVICE_DEFAULT
/* Every fallback stands behind its own #ifndef, so a value given on the compiler's command line
   wins. Text values must arrive as C string literals, quotes included; a bare word would not
   compile where a string is used. */
#define SERIAL_DEVICE_DEFAULT ""
#endif
#ifndef WATCHDOG_DEV
#define WATCHDOG_DEV "/dev/watchdog"
#endif
#ifndef MQTT_ENABLE_DEFAULT
#define MQTT_ENABLE_DEFAULT 1
#endif
#ifndef MQTT_SSL_ENABLE_DEFAULT
#define MQTT_SSL_ENABLE_DEFAULT 0
#endif
#ifndef MQTT_SERVER_DEFAULT
/* 1883 is the usual plain MQTT port. This default does not follow MQTT_SSL_ENABLE_DEFAULT: a build
   that switches that to 1 keeps this port unless it sets the server too. */
#define MQTT_SERVER_DEFAULT "localhost:1883"
#endif
#ifndef GATEWAY_SN_DEFAULT
#define GATEWAY_SN_DEFAULT "HLX620-18070001"
#endif
#ifndef MQTT_SSL_CA
#define MQTT_SSL_CA "/home/RQ5830/collector/certs/emq-ca.crt"
#endif
#ifndef MQTT_SSL_CLIENT_CERT
#define MQTT_SSL_CLIENT_CERT "/home/RQ5830/collector/certs/zemtra-client.crt"
#endif
#ifndef MQTT_SSL_CLIENT_KEY
/* Must be the private key of the certificate in MQTT_SSL_CLIENT_CERT; a build that replaces one
   has to replace both. */
#define MQTT_SSL_CLIENT_KEY "/home/RQ5830/collector/certs/zemtra-client.pem"
#endif
#ifndef MQTT_USERNAME_DEFAULT
#define MQTT_USERNAME_DEFAULT ""
#endif
#ifndef MQTT_PASSWORD_DEFAULT
#define MQTT_PASSWORD_DEFAULT ""
#endif
#ifndef MQTT_PASSWORD_FILE_DEFAULT
#define MQTT_PASSWORD_FILE_DEFAULT ""
#endif
#ifndef MQTT_BATCH_DEFAULT
#define MQTT_BATCH_DEFAULT 1
#endif
#ifndef MQTT_BATCH_MS_DEFAULT
#define MQTT_BATCH_MS_DEFAULT 100
#endif

#ifndef MQTT_OFFLINE_BUFFER_DEFAULT
#define MQTT_OFFLINE_BUFFER_DEFAULT 0
#endif
#ifndef STATS_PERIOD_DEFAULT
#define STATS_PERIOD_DEFAULT 60
#endif
#ifndef LOG_READINGS_DEFAULT
#define LOG_READINGS_DEFAULT 1
#endif
#ifndef MQTT_STATUS_DEFAULT
#define MQTT_STATUS_DEFAULT 0
#endif
#ifndef MQTT_STATUS_RETAIN_DEFAULT
#define MQTT_STATUS_RETAIN_DEFAULT 1
#endif
#ifndef MQTT_VERSION_DEFAULT
/* A string, since 3.1.1 with its two dots is no valid C number. */
#define MQTT_VERSION_DEFAULT "3.1.1"
#endif
#ifndef MQTT_MAX_PACKET_DEFAULT
#define MQTT_MAX_PACKET_DEFAULT 0
#endif

#ifndef SPOOL_DIR_DEFAULT
#define SPOOL_DIR_DEFAULT ""
#endif
#ifndef SPOOL_MAX_MB_DEFAULT
#define SPOOL_MAX_MB_DEFAULT 256
#endif
#ifndef SPOOL_SYNC_MS_DEFAULT
#define SPOOL_SYNC_MS_DEFAULT 1000
#endif

#endif /* BUILD_DEFAULTS_H */
