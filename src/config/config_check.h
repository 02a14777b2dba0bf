/*
 * Checks of the configuration against what the node and the broker accept. The reader
 * (user_config, also shipped alone as cfgreader.o) stores what the file says; these
 * checks say, one log line each, where that cannot work, and the gateway goes on as
 * configured. Only a topic or client identifier with an MQTT wildcard is refused: the
 * broker would close the connection at every publish.
 */
#ifndef CONFIG_CHECK_H
#define CONFIG_CHECK_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of config_file_keys, one per key of vesk_ini.cfg. */
enum {
    CONFIG_KEY_NUM = 1u << 0,
    CONFIG_KEY_FREQ = 1u << 1,
    CONFIG_KEY_MODE = 1u << 2,
    CONFIG_KEY_AUTO = 1u << 3,
    CONFIG_KEY_MAC = 1u << 4,
    CONFIG_KEY_DELAY = 1u << 5,
    CONFIG_KEY_SN = 1u << 6,
    CONFIG_KEY_MODULE = 1u << 7,
};

/* The keys that lines of the file `path` set, read as the reader reads them; 0 when the
 * file cannot be opened. */
unsigned config_file_keys(const char *path);

/* One warning line for each value of m_cfg_val the node does not accept, and, when the
 * file was read (`file_read`), for each sensor key it lacks. Returns the warnings. */
int config_check_values(BOOL file_read);

/* TRUE when the text holds an MQTT wildcard, "+" or "#". */
BOOL config_has_wildcard(const char *text);
/* FALSE, with one line naming each key, when the module or serial of the data topic
 * holds a wildcard; the caller then uses the default topic. */
BOOL config_check_topic(const char *module, const char *sn);
/* The serial number for the client identifier: `sn`, or `fallback` (with one line)
 * when `sn` holds a wildcard. */
const char *config_check_client_sn(const char *sn, const char *fallback);
/* TRUE once a topic or client identifier has been refused. */
BOOL config_check_refused(void);

#ifdef __cplusplus
}
#endif

#endif /* CONFIG_CHECK_H */
