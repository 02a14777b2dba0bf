/*
 * The configuration check of the command line; see check_config.h.
 */
#include "check_config.h"

#include <stdio.h>
#include <string.h>

#include "comm/build_defaults.h"
#include "comm/config_report.h"
#include "comm/log.h"
#include "comm/settings.h"
#include "config/config_check.h"
#include "config/config_keys.h"
#include "config/user_config.h"
#include "mqtt/mqtt.h"
#include "mqtt/outbox.h"
#include "mqtt/server_list.h"
#include "spool/spool.h"

namespace
{

/* Where a field of the file got its value. */
void file_origin(bool file_read, ConfigField f, char *out, size_t cap)
{
    // The line stays 0 when the key does not occur in the file. The file_read test comes first, so
    // without a file every field reads "build default" whatever line is stored.
    unsigned line = config_key_line(f);
    if (!file_read)
        snprintf(out, cap, "build default");
    else if (line == 0)
        snprintf(out, cap, "file, key missing");
    else if (config_key_has_value(f) != TRUE)
        snprintf(out, cap, "file line %u, no value", line);
    else
        snprintf(out, cap, "file line %u", line);
}

// An empty text would leave a gap after the equals sign, so it is printed as a visible word.
const char *shown(const UCHAR *text)
{
    return text[0] != '\0' ? (const char *)text : "(empty)";
}

void print_number(bool file_read, ConfigField f, unsigned long value)
{
    char origin[64];
    file_origin(file_read, f, origin, sizeof origin);
    vesk_printf("%s = %lu (%s)\n", config_keys[f].key, value, origin);
}

void print_text(bool file_read, ConfigField f, const UCHAR *value)
{
    char origin[64];
    file_origin(file_read, f, origin, sizeof origin);
    vesk_printf("%s = %s (%s)\n", config_keys[f].key, shown(value), origin);
}

/* The values as the reader left them: cut to their fields already. */
void print_file_values(bool file_read)
{
    // Valid only once config_file_read_path or config_file_default has filled m_cfg_val.
    const Vesk_config_struct &c = m_cfg_val;
    print_number(file_read, CFG_NUM, c.vesk_num);
    print_number(file_read, CFG_MODE, c.vesk_mode);
    print_number(file_read, CFG_FREQ, c.vesk_freq);
    print_number(file_read, CFG_AUTO, c.vesk_auto);
    print_text(file_read, CFG_MAC, c.vesk_mac);
    print_number(file_read, CFG_DELAY, c.vesk_delay);
    print_text(file_read, CFG_SN, c.gw_sn);
    print_text(file_read, CFG_MODULE, c.gw_module);
}

/* A setting's value as the gateway uses it, where that differs from its text. */
const char *effective(vesk_setting_id id, const char *value, char *buf, size_t cap)
{
    // Tested before any other case, so the text of a secret setting never reaches the output, only
    // whether there is one.
    if (settings_secret(id) == TRUE)
        return value[0] != '\0' ? "(set)" : "(empty)";
    // With no device set, the path is built from the port number that main passes to
    // xMBPortSerialInit.
    if (id == SET_SERIAL_DEVICE && value[0] == '\0') {
        snprintf(buf, cap, "/dev/ttyS%d", SETTING_SERIAL_PORT);
        return buf;
    }
    if (id == SET_MQTT_OFFLINE_BUFFER) {
        /* While connected the outbox keeps a floor of readings for a burst. */
        long n = settings_number(id);
        // The second number is the larger of the setting and the floor: a setting of 0 prints 0
        // for the time away and OUTBOX_MIN_READINGS while connected.
        snprintf(buf, cap, "%ld (readings kept while the broker is away; %ld while connected)", n,
                 n > OUTBOX_MIN_READINGS ? n : (long)OUTBOX_MIN_READINGS);
        return buf;
    }
    return value[0] != '\0' ? value : "(empty)";
}

void print_settings()
{
    for (unsigned i = 0; i < SET_COUNT; i++) {
        vesk_setting_id id = (vesk_setting_id)i;
        char buf[SETTING_TEXT_MAX + 80];
        // The result may point into buf, so it must be printed before this pass ends.
        const char *value = effective(id, settings_text(id), buf, sizeof buf);
        vesk_printf("%s = %s (%s)\n", settings_name(id), value, settings_origin(id));
    }
}

/* The names the uplink will use, formed by the uplink itself. */
void print_identity()
{
    // Must run before the prints below, which read the names it forms.
    Mqtt_identity_init();
    vesk_printf("topic = %s\n", mqttDataTopic);
    vesk_printf("client identifier = %s\n", mqttClientID);
    if (server_list_count() <= 1) {
        vesk_printf("server address = %s\n", mqttServerUrl[0] != '\0' ? mqttServerUrl : "(none)");
        return;
    }
    /* A list: its entries in the order they are tried. */
    vesk_printf("server addresses =");
    // The separator belongs to the entry after it: entries a and b give " a" and then ", b".
    for (unsigned i = 0; i < server_list_count(); i++)
        vesk_printf("%s %s", i > 0 ? "," : "", server_list_url(i));
    vesk_printf("\n");
}

} // namespace

// Returns the process's exit status, 0 or 1; main has loaded the settings before the call. The
// values are printed even when the file cannot be read, since the defaults then stand in for it.
extern "C" int Vesk_check_config(const char *path)
{
    bool file_read = config_file_read_path(path) == 0;
    if (file_read) {
        config_check_file(path);
    } else {
        config_error("%s cannot be read, built-in defaults used", path);
        config_file_default();
    }
    print_file_values(file_read);
    print_settings();
    config_check_values(file_read ? TRUE : FALSE);
    print_identity();
    // With the uplink off its settings cannot fail the check, though the identity above is still
    // printed.
    if (gateway_CONFIG_MQTT_ENABLE == TRUE) {
        Mqtt_check_settings();
        Mqtt_check_identity();
    }
    // Only a result above 0 fails the check, independently of the error count.
    int spool = spool_check();

    // The count is read after the last check, so an error from any step above decides the verdict.
    bool fails = config_error_count() > 0 || spool > 0;
    vesk_printf("check: %s\n", fails ? "the gateway cannot stream with this configuration"
                                     : "the gateway will stream with this configuration");
    return fails ? 1 : 0;
}

// Runs after Mqtt_init and prints no values. It returns no verdict: main reads config_error_count
// afterwards and carries on. The file and value checks are not repeated here, because main has
// already run them.
extern "C" void Vesk_startup_check(BOOL file_read)
{
    if (!file_read)
        config_error("%s cannot be read, built-in defaults used", CONFIG_FILE_NAME);
    if (gateway_CONFIG_MQTT_ENABLE == TRUE) {
        Mqtt_check_settings();
        Mqtt_check_identity();
    }
}
