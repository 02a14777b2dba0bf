/*
 * The configuration check of the command line; see check_config.h.
 */
#include "check_config.h"

#include <stdio.h>

#include "comm/build_defaults.h"
#include "comm/log.h"
#include "comm/settings.h"
#include "config/config_check.h"
#include "config/user_config.h"
#include "mqtt/mqtt.h"

namespace
{

/* Where a field of vesk_ini.cfg got its value. */
const char *file_origin(bool file_read, unsigned present, unsigned bit)
{
    if (!file_read)
        return "build default";
    return (present & bit) ? "file" : "file, key missing";
}

const char *shown(const UCHAR *text)
{
    return text[0] != '\0' ? (const char *)text : "(empty)";
}

void print_file_values(bool file_read)
{
    unsigned present = file_read ? config_file_keys(CONFIG_FILE_NAME) : 0;
    const Vesk_config_struct &c = m_cfg_val;
    vesk_printf("VESK_NUM = %u (%s)\n", (unsigned)c.vesk_num,
                file_origin(file_read, present, CONFIG_KEY_NUM));
    vesk_printf("VESK_MODE = %u (%s)\n", (unsigned)c.vesk_mode,
                file_origin(file_read, present, CONFIG_KEY_MODE));
    vesk_printf("VESK_FREQ = %u (%s)\n", (unsigned)c.vesk_freq,
                file_origin(file_read, present, CONFIG_KEY_FREQ));
    vesk_printf("VESK_AUTO = %u (%s)\n", (unsigned)c.vesk_auto,
                file_origin(file_read, present, CONFIG_KEY_AUTO));
    vesk_printf("VESK_MAC = %s (%s)\n", shown(c.vesk_mac),
                file_origin(file_read, present, CONFIG_KEY_MAC));
    vesk_printf("VSEK_PWON_DELAY = %lu (%s)\n", (unsigned long)c.vesk_delay,
                file_origin(file_read, present, CONFIG_KEY_DELAY));
    vesk_printf("GATEWAY_SN = %s (%s)\n", shown(c.gw_sn),
                file_origin(file_read, present, CONFIG_KEY_SN));
    vesk_printf("GATEWAY_MODULE = %s (%s)\n", shown(c.gw_module),
                file_origin(file_read, present, CONFIG_KEY_MODULE));
}

void print_settings()
{
    for (unsigned i = 0; i < SET_COUNT; i++) {
        vesk_setting_id id = (vesk_setting_id)i;
        const char *value = settings_text(id);
        if (settings_secret(id) == TRUE)
            value = value[0] != '\0' ? "(set)" : "(empty)";
        else if (value[0] == '\0')
            value = "(empty)";
        vesk_printf("%s = %s (%s)\n", settings_name(id), value, settings_origin(id));
    }
}

} // namespace

extern "C" int Vesk_check_config(void)
{
    bool file_read = config_file_read() == 0;
    if (!file_read) {
        vesk_printf("config: %s cannot be read, built-in defaults used\n", CONFIG_FILE_NAME);
        config_file_default();
    }
    print_file_values(file_read);
    print_settings();
    config_check_values(file_read ? TRUE : FALSE);

    /* The topic and identifier exactly as the uplink forms them, nothing connected. */
    updateMqttDataTopic(Gateway_serialNumber);
    vesk_printf("topic = %s\n", mqttDataTopic);
    vesk_printf("client identifier = %s%s\n", MQTT_CLIENTID_DEFAULT,
                config_check_client_sn(Gateway_serialNumber, GATEWAY_SN_DEFAULT));

    return !file_read || config_check_refused() ? 1 : 0;
}
