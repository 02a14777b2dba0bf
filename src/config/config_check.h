/*
 * Checks of the configuration against what the node and the broker accept, and of the
 * file against what a person writing it likely meant. The reader (user_config, also
 * shipped alone as cfgreader.o) stores what the file says; these checks say, one log
 * line each, where that cannot work or was likely not meant, and the gateway goes on as
 * configured. Only a topic or client identifier with an MQTT wildcard is refused: the
 * broker would close the connection at every publish.
 */
#ifndef CONFIG_CHECK_H
#define CONFIG_CHECK_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the file `path` line by line as the reader does and writes one warning for each
 * line the reader takes otherwise than it reads: a line starting with '#' that sets a
 * value, a key inside a longer word, a value without its '*', a value with ':' in it, a
 * value cut to fit, a key set twice, a line with no known key. Records which keys the
 * file sets, for config_check_values and config_key_line. Returns the warnings, or -1
 * when the file cannot be opened. */
int config_check_file(const char *path);

/* The physical line of the file that last set the key of field `field` (the order of
 * the key table, config_keys.h); 0 when no line did. */
unsigned config_key_line(unsigned field);
/* TRUE when that line had a value ("KEY:value*"). */
BOOL config_key_has_value(unsigned field);

/* One line for each value of m_cfg_val the node does not accept, and, when the file was
 * read (`file_read`, after config_check_file), for each sensor key it lacks. Returns the
 * lines written; each counts in config_check_errors. */
int config_check_values(BOOL file_read);

/* TRUE when the text holds an MQTT wildcard, "+" or "#". */
BOOL config_has_wildcard(const char *text);
/* FALSE, with one line naming each key, when the module or serial of the data topic
 * holds a wildcard; the caller then uses the default topic. A "." gets a warning line:
 * some brokers (RabbitMQ) take it as a topic level. */
BOOL config_check_topic(const char *module, const char *sn);
/* The serial number for the client identifier: `sn`, or `fallback` (with one line)
 * when `sn` holds a wildcard. */
const char *config_check_client_sn(const char *sn, const char *fallback);
/* TRUE once a topic or client identifier has been refused. */
BOOL config_check_refused(void);
/* Problems found since start-up that keep the gateway from streaming: values the node
 * does not take, missing sensor keys, refused topics. */
int config_check_errors(void);

#ifdef __cplusplus
}
#endif

#endif /* CONFIG_CHECK_H */
