/*
 * Checks of the configuration against what the node and the broker accept, and of the
 * file against what a person writing it likely meant. The reader (user_config, also
 * shipped alone as cfgreader.o) stores what the file says; these checks say, one log
 * line each (comm/config_report.h), where that cannot work or was likely not meant, and
 * the gateway goes on as configured. Only a topic or client identifier that no broker
 * takes is replaced by the default: the library or the broker would refuse every
 * publish or every connect.
 */
#ifndef CONFIG_CHECK_H
#define CONFIG_CHECK_H

#include <stddef.h>

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the file `path` line by line as the reader does and writes one warning for each
 * line the reader takes otherwise than it reads: a line starting with '#' that sets a
 * value, a key inside a longer word, a value without its '*', a value with ':' in it, a
 * value cut to fit, a key set twice, a line with no known key, a NUL byte (an error in
 * a line of the topic, whose value is then not what it says). Records which keys the
 * file sets, for config_check_values and config_key_line. Returns 0, or -1 when the
 * file cannot be opened. */
int config_check_file(const char *path);

/* The physical line of the file that last set the key of field `field` (the order of
 * the key table, config_keys.h); 0 when no line did. */
unsigned config_key_line(unsigned field);
/* TRUE when that line had a value ("KEY:value*"). */
BOOL config_key_has_value(unsigned field);

/* One error line for each value of m_cfg_val the node does not accept, and, when the
 * file was read (`file_read`, after config_check_file), for each sensor key it lacks.
 * Returns the lines written. */
int config_check_values(BOOL file_read);

/* What keeps a text from being a topic level (`topic_level`) or a client identifier,
 * the worst first. */
typedef enum {
    CONFIG_TEXT_OK,
    CONFIG_TEXT_NOT_UTF8, /* the MQTT library refuses it */
    CONFIG_TEXT_CONTROL,  /* a control character: brokers refuse it */
    CONFIG_TEXT_WILDCARD, /* '+' or '#': the broker closes the connection */
    CONFIG_TEXT_SLASH     /* '/' in a topic level: levels of its own */
} ConfigTextFault;
ConfigTextFault config_text_fault(const char *text, BOOL topic_level);
/* The text as a log line shows it: as it is, or, when it is not valid UTF-8 or holds a
 * control character, with every byte outside printable ASCII as \xNN. */
void config_shown_text(const char *text, char *out, size_t cap);

/* FALSE, with one error line naming each key, when the module or serial of the data
 * topic cannot be published on (not UTF-8, a control character, a wildcard); the caller
 * then uses the default topic. A '/' gets an error line too, but the topic is used as
 * it stands. A "." gets a warning line: some brokers (RabbitMQ) take it as a topic
 * level. */
BOOL config_check_topic(const char *module, const char *sn);
/* The serial number for the client identifier: `sn`, or `fallback` (with one error
 * line) when no client could connect with `sn`. */
const char *config_check_client_sn(const char *sn, const char *fallback);

#ifdef __cplusplus
}
#endif

#endif /* CONFIG_CHECK_H */
