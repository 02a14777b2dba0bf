/*
 * Checks of the configuration; see config_check.h.
 */
#include "config_check.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "../comm/log.h"
#include "user_config.h"

namespace
{

/* The node's sampling periods in milliseconds, and its modes. */
constexpr unsigned node_periods[] = {10, 100, 1000, 10000, 30000, 60000};
constexpr unsigned MODE_MIN = 1, MODE_MAX = 3;
constexpr unsigned long DELAY_MAX_MS = 600000;
constexpr size_t MAC_LEN = 12;

/* Read as the reader reads: at most 127 characters a line, the first key found in the
 * line (in this order) is the one it sets. */
constexpr size_t LINE_SIZE = 128;
struct KeyBit {
    const char *key;
    unsigned bit;
};
constexpr KeyBit key_order[] = {
    {"VESK_NUM", CONFIG_KEY_NUM},   {"VESK_FREQ", CONFIG_KEY_FREQ},
    {"VESK_MODE", CONFIG_KEY_MODE}, {"VESK_AUTO", CONFIG_KEY_AUTO},
    {"VESK_MAC", CONFIG_KEY_MAC},   {"VSEK_PWON_DELAY", CONFIG_KEY_DELAY},
    {"GATEWAY_SN", CONFIG_KEY_SN},  {"GATEWAY_MODULE", CONFIG_KEY_MODULE},
};

std::atomic<bool> refused{false};

bool period_accepted(unsigned ms)
{
    for (unsigned p : node_periods)
        if (p == ms)
            return true;
    return false;
}

bool mac_accepted(const UCHAR *mac)
{
    size_t len = strnlen((const char *)mac, sizeof(m_cfg_val.vesk_mac));
    if (len != MAC_LEN)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isxdigit(mac[i]))
            return false;
    return true;
}

/* One line for a sensor key the file lacks; its field is then 0 or empty. */
int warn_missing(unsigned present)
{
    int n = 0;
    for (const KeyBit &k : key_order) {
        if (k.bit == CONFIG_KEY_SN || k.bit == CONFIG_KEY_MODULE || (present & k.bit))
            continue;
        vesk_printf("config: %s missing from %s, its value is %s (not the default)\n", k.key,
                    CONFIG_FILE_NAME, k.bit == CONFIG_KEY_MAC ? "empty" : "0");
        n++;
    }
    return n;
}

int warn_values(unsigned present)
{
    const Vesk_config_struct &c = m_cfg_val;
    int n = 0;
    if ((present & CONFIG_KEY_FREQ) && !period_accepted(c.vesk_freq)) {
        vesk_printf("config: VESK_FREQ %u is not a period the node takes (10, 100, 1000, 10000, 30000, 60000 ms)\n",
                    (unsigned)c.vesk_freq);
        n++;
    }
    if ((present & CONFIG_KEY_MODE) && (c.vesk_mode < MODE_MIN || c.vesk_mode > MODE_MAX)) {
        vesk_printf("config: VESK_MODE %u is not a mode the node takes (1 to 3)\n",
                    (unsigned)c.vesk_mode);
        n++;
    }
    if ((present & CONFIG_KEY_MAC) && !mac_accepted(c.vesk_mac)) {
        vesk_printf("config: VESK_MAC '%.*s' is not 12 hex digits\n", (int)MAC_LEN,
                    (const char *)c.vesk_mac);
        n++;
    }
    if ((present & CONFIG_KEY_DELAY) && c.vesk_delay > DELAY_MAX_MS) {
        vesk_printf("config: VSEK_PWON_DELAY %lu ms is above %lu ms\n", (unsigned long)c.vesk_delay,
                    DELAY_MAX_MS);
        n++;
    }
    return n;
}

void warn_wildcard(const char *key, const char *value, const char *instead)
{
    vesk_printf("config: %s '%s' holds an MQTT wildcard ('+' or '#'), %s\n", key, value, instead);
    refused.store(true);
}

} // namespace

extern "C" {

unsigned config_file_keys(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return 0;
    unsigned present = 0;
    char line[LINE_SIZE];
    while (fgets(line, sizeof(line), f) != NULL) {
        for (const KeyBit &k : key_order) {
            if (strstr(line, k.key) != NULL) {
                present |= k.bit;
                break;
            }
        }
    }
    fclose(f);
    return present;
}

int config_check_values(BOOL file_read)
{
    /* Without the file the built-in defaults are in place, and they are all valid. */
    unsigned all = ~0u;
    unsigned present = file_read ? config_file_keys(CONFIG_FILE_NAME) : all;
    return (file_read ? warn_missing(present) : 0) + warn_values(present);
}

BOOL config_has_wildcard(const char *text)
{
    return strpbrk(text, "+#") != NULL ? TRUE : FALSE;
}

BOOL config_check_topic(const char *module, const char *sn)
{
    BOOL ok = TRUE;
    if (config_has_wildcard(module)) {
        warn_wildcard("GATEWAY_MODULE", module, "the default topic is used");
        ok = FALSE;
    }
    if (config_has_wildcard(sn)) {
        warn_wildcard("GATEWAY_SN", sn, "the default topic is used");
        ok = FALSE;
    }
    return ok;
}

const char *config_check_client_sn(const char *sn, const char *fallback)
{
    if (!config_has_wildcard(sn))
        return sn;
    char instead[64];
    snprintf(instead, sizeof(instead), "the client identifier ends in '%s' instead", fallback);
    warn_wildcard("BLE_VESK_GATEWAY_SN", sn, instead);
    return fallback;
}

BOOL config_check_refused(void)
{
    return refused.load() ? TRUE : FALSE;
}

} /* extern "C" */
