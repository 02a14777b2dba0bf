// The settings table: what start-up reads from the environment, where each value came
// from, and the --help listing printed from the same rows.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "comm/settings.h"

namespace
{

std::string load_captured()
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    settings_load();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class SettingsTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < SET_COUNT; i++)
            unsetenv(settings_name((vesk_setting_id)i));
        load_captured();
    }
    void TearDown() override
    {
        SetUp();
    }
};

TEST_F(SettingsTable, UnsetVariablesGiveTheBuildDefaults)
{
    for (unsigned i = 0; i < SET_COUNT; i++) {
        SCOPED_TRACE(settings_name((vesk_setting_id)i));
        EXPECT_STREQ(settings_origin((vesk_setting_id)i), "build default");
    }
    EXPECT_STREQ(settings_text(SET_MQTT_SSL), "0");
    EXPECT_FALSE(settings_switch(SET_MQTT_SSL));
}

TEST_F(SettingsTable, AValidValueIsTakenAndItsOriginRecorded)
{
    setenv("BLE_VESK_MQTT_SERVER", "broker.local:8883", 1);
    setenv("BLE_VESK_MQTT_SSL", "1", 1);
    EXPECT_EQ(load_captured(), "");
    EXPECT_STREQ(settings_text(SET_MQTT_SERVER), "broker.local:8883");
    EXPECT_STREQ(settings_origin(SET_MQTT_SERVER), "environment");
    EXPECT_TRUE(settings_switch(SET_MQTT_SSL));
    EXPECT_STREQ(settings_origin(SET_MQTT_CACRT), "build default");
}

// An empty device path names no device: the build default stays, without a refusal.
TEST_F(SettingsTable, AnEmptyDevicePathKeepsTheBuildDefault)
{
    const std::string serial = settings_text(SET_SERIAL_DEVICE);
    const std::string watchdog = settings_text(SET_WATCHDOG_DEV);
    setenv("BLE_VESK_SERIAL_DEVICE", "", 1);
    setenv("BLE_VESK_WATCHDOG_DEV", "", 1);
    EXPECT_EQ(load_captured(), "");
    EXPECT_EQ(settings_text(SET_SERIAL_DEVICE), serial);
    EXPECT_EQ(settings_text(SET_WATCHDOG_DEV), watchdog);
    EXPECT_STREQ(settings_origin(SET_WATCHDOG_DEV), "build default");
}

// Loading again starts from the build defaults: a variable since unset leaves no trace.
TEST_F(SettingsTable, EveryLoadStartsFromTheBuildDefaults)
{
    const std::string built = settings_text(SET_GATEWAY_SN);
    setenv("BLE_VESK_GATEWAY_SN", "BOARD-0042", 1);
    load_captured();
    EXPECT_STREQ(settings_text(SET_GATEWAY_SN), "BOARD-0042");
    unsetenv("BLE_VESK_GATEWAY_SN");
    load_captured();
    EXPECT_EQ(settings_text(SET_GATEWAY_SN), built);
}

// A number is taken only as a whole number within its row's range.
TEST_F(SettingsTable, ANumberOutsideItsRangeIsRefused)
{
    struct Case {
        const char *value;
        bool taken;
    };
    const Case cases[] = {{"2000", true},    {"0", true},   {"100000", true}, {"-1", false},
                          {"100001", false}, {"2k", false}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("BLE_VESK_MQTT_OFFLINE_BUFFER", c.value, 1);
        std::string out = load_captured();
        if (c.taken) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(settings_number(SET_MQTT_OFFLINE_BUFFER), strtol(c.value, NULL, 10));
            EXPECT_STREQ(settings_origin(SET_MQTT_OFFLINE_BUFFER), "environment");
        } else {
            EXPECT_EQ(out, std::string("setting BLE_VESK_MQTT_OFFLINE_BUFFER: '") + c.value +
                               "' is not a whole number from 0 to 100000, build default kept\n");
            EXPECT_EQ(settings_number(SET_MQTT_OFFLINE_BUFFER), 0);
            EXPECT_STREQ(settings_origin(SET_MQTT_OFFLINE_BUFFER), "build default");
        }
    }
}

TEST_F(SettingsTable, HelpListsEverySettingAndNoSecret)
{
    setenv("BLE_VESK_MQTT_PASSWORD", "pw-5e1d", 1);
    load_captured();
    fflush(stdout);
    testing::internal::CaptureStdout();
    settings_print_help();
    fflush(stdout);
    std::string help = testing::internal::GetCapturedStdout();
    for (unsigned i = 0; i < SET_COUNT; i++)
        EXPECT_NE(help.find(settings_name((vesk_setting_id)i)), std::string::npos)
            << settings_name((vesk_setting_id)i);
    EXPECT_EQ(help.find("pw-5e1d"), std::string::npos) << help;
}

} // namespace
