/*
 * Start-up settings: every BLE_VESK_* setting of the gateway in one table, with its
 * build default, its kind and limit, and its help text.
 *
 * settings_load() reads the environment once at start-up. A value that is set and valid
 * replaces the build default; one that does not fit, or a switch that is not 0 or 1, is
 * refused with one error line naming the setting (comm/config_report.h), and the build
 * default stays. A BLE_VESK_ variable that names no setting gets a line too. Modules ask
 * for values through the accessors below and read no environment themselves. Before
 * settings_load() runs, every accessor gives the build default.
 *
 * A new setting is one row in the table (settings.cpp) and its id here, plus its CMake
 * cache entry and its README row.
 */
#ifndef SETTINGS_H
#define SETTINGS_H

#include <stddef.h>

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SET_SERIAL_DEVICE,
    SET_WATCHDOG_DEV,
    SET_MQTT_ENABLE,
    SET_MQTT_SERVER,
    SET_MQTT_SSL,
    SET_MQTT_CACRT,
    SET_MQTT_CLIENTCRT,
    SET_MQTT_CLIENTKEY,
    SET_GATEWAY_SN,
    SET_MQTT_USERNAME,
    SET_MQTT_PASSWORD,
    SET_MQTT_PASSWORD_FILE,
    SET_MQTT_OFFLINE_BUFFER,
    SET_STATS_PERIOD,
    SET_LOG_READINGS,
    SET_MQTT_STATUS,
    SET_MQTT_BATCH,
    SET_MQTT_BATCH_MS,
    SET_MQTT_MAX_PACKET,
    SET_MQTT_STATUS_RETAIN,
    SET_SPOOL_DIR,
    SET_SPOOL_MAX_MB,
    SET_SPOOL_SYNC_MS,
    SET_MQTT_VERSION,
    SET_COUNT
} vesk_setting_id;

/* The UART opened, /dev/ttyS<n>, when BLE_VESK_SERIAL_DEVICE is empty. */
#define SETTING_SERIAL_PORT 5

/* The broker list (BLE_VESK_MQTT_SERVER): at most this many entries separated by commas,
 * each of at most SETTING_SERVER_ENTRY_SIZE - 1 characters. */
#define SETTING_SERVER_ENTRIES    8
#define SETTING_SERVER_ENTRY_SIZE 56
#define SETTING_SERVER_LIST_SIZE  (SETTING_SERVER_ENTRIES * SETTING_SERVER_ENTRY_SIZE)

/* The longest text any setting holds, terminator included: the broker list. */
#define SETTING_TEXT_MAX SETTING_SERVER_LIST_SIZE
/* A path setting's buffer, terminator included. */
#define SETTING_PATH_MAX 256

/* Name of the systemd credential (LoadCredential=) that holds the broker password: the
 * file of that name in $CREDENTIALS_DIRECTORY, read like the password file when neither
 * BLE_VESK_MQTT_PASSWORD nor BLE_VESK_MQTT_PASSWORD_FILE is set. */
#define SETTING_CREDENTIAL_PASSWORD "mqtt-password"

/* Applies the environment over the build defaults; logs one line per refused value.
 * A password taken from BLE_VESK_MQTT_PASSWORD is then wiped from the process
 * environment: its bytes are overwritten in place and the variable is unset. */
void settings_load(void);

/* From now on settings_load reads the values from the file `path` (the format of a
 * systemd EnvironmentFile: NAME=value lines, '#' and ';' start a remark, a value may
 * be in quotes) instead of the process environment, so that --check-config sees what
 * the service will run with. One error line for each line the service manager would
 * take otherwise than it reads (an "export" line, a remark after a value) and for each
 * line it cannot take. Returns 0, or -1 when the file cannot be read or is not a
 * regular file, with the reason in words in `why` (`cap` bytes). */
int settings_use_env_file(const char *path, char *why, size_t cap);

/* TRUE when a line about the value of setting `id` has been written (by settings_load
 * or the environment file): a later check of that value keeps quiet. */
BOOL settings_reported(vesk_setting_id id);

/* Value of a setting of any kind, as text (a switch reads "0" or "1"). */
const char *settings_text(vesk_setting_id id);
/* A switch: TRUE for "1". */
BOOL settings_switch(vesk_setting_id id);
/* A number setting. */
long settings_number(vesk_setting_id id);
/* The build default, as text. */
const char *settings_build_default(vesk_setting_id id);
/* The range a number setting takes; FALSE for the other kinds. */
BOOL settings_range(vesk_setting_id id, long *min, long *max);
/* Where the value came from: "environment", "environment file", "password file",
 * "credential" or "build default". */
const char *settings_origin(vesk_setting_id id);
/* The variable's name, e.g. "BLE_VESK_MQTT_SERVER". */
const char *settings_name(vesk_setting_id id);
/* TRUE when the value must never be shown. */
BOOL settings_secret(vesk_setting_id id);

/* The entries of a list setting (the broker list), one per call: the entry of `text`
 * that starts at `*pos`, as `*start` and `*len`, and `*pos` moved past its comma. In a
 * text of several entries the blanks around each are dropped; a text without a comma is
 * one entry as it stands, an empty text one empty entry. FALSE past the last entry. */
BOOL settings_list_entry(const char *text, size_t *pos, const char **start, size_t *len);

/* Lists every setting with its build default and meaning, for --help. */
void settings_print_help(void);

#ifdef __cplusplus
}
#endif

#endif /* SETTINGS_H */
