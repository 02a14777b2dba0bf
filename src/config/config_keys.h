/*
 * The keys of vesk_ini.cfg, in one table read by the reader (user_config.cpp) and by the
 * checks of what it read (config_check.cpp), so that both always agree on which key a
 * line sets. Header only: the reader ships alone as cfgreader.o and links nothing else.
 */
#ifndef CONFIG_KEYS_H
#define CONFIG_KEYS_H

#include <stddef.h>

#include "../ble/node.h"

#ifdef __cplusplus

/* The fields of m_cfg_val a key sets; also the bit of the key in a set of keys. */
enum ConfigField { CFG_NUM, CFG_FREQ, CFG_MODE, CFG_AUTO, CFG_MAC, CFG_DELAY, CFG_SN, CFG_MODULE };

/* A value is cut to its scratch buffer (31 or 15 characters) before it is stored. */
constexpr size_t CONFIG_VALUE_SIZE = 32;
constexpr size_t CONFIG_TEXT_SIZE = 16;
/* The MAC field takes the 12 characters of a MAC's text. */
constexpr size_t CONFIG_MAC_LEN = AT_MAC_TEXT_LEN;
/* One read takes at most 127 characters plus the terminating zero. */
constexpr size_t CONFIG_LINE_SIZE = 128;

struct ConfigKey {
    const char *key;
    ConfigField field;
    size_t scratch_size;
    bool sensor; /* a setting of the node: the file must have it */
};

/*
 * Searched in this order; the first key found anywhere in a line decides what the line
 * sets. "VSEK" in the delay key is how the boards' files have always spelled it.
 */
// clang-format off
constexpr ConfigKey config_keys[] = {
    {"VESK_NUM", CFG_NUM, CONFIG_VALUE_SIZE, true},
    {"VESK_FREQ", CFG_FREQ, CONFIG_VALUE_SIZE, true},
    {"VESK_MODE", CFG_MODE, CONFIG_VALUE_SIZE, true},
    {"VESK_AUTO", CFG_AUTO, CONFIG_VALUE_SIZE, true},
    {"VESK_MAC", CFG_MAC, CONFIG_VALUE_SIZE, true},
    {"VSEK_PWON_DELAY", CFG_DELAY, CONFIG_VALUE_SIZE, true},
    {"GATEWAY_SN", CFG_SN, CONFIG_TEXT_SIZE, false},
    {"GATEWAY_MODULE", CFG_MODULE, CONFIG_TEXT_SIZE, false},
};
// clang-format on
constexpr size_t CONFIG_KEY_COUNT = sizeof(config_keys) / sizeof(config_keys[0]);

/* What the reader makes of one line (user_config.cpp): the key it sets (an index into
 * config_keys, -1 for none), where the key was found, and its value as the line holds
 * it, before any cut: what lies strictly between the last ':' and the last '*'. */
struct ConfigLine {
    int key;
    size_t key_pos;
    bool has_value;
    size_t value_pos, value_len;
};
void config_line_parse(const char *line, ConfigLine *out);

#endif /* __cplusplus */

#endif /* CONFIG_KEYS_H */
