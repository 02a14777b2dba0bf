/*
 * ble_vesk: bridges one BLE industrial sensor node, reached through a BLE central module
 * on a serial line, to an MQTT broker.
 *
 * The entry point alone: the command line, the start-up order, and then the main
 * thread's one job, feeding the watchdog every 10 s. The tasks it starts are in
 * ble_vesk.cpp.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ble/at_command.h"
#include "ble_vesk.h"
#include "check_config.h"
#include "comm/log.h"
#include "comm/monotonic.h"
#include "comm/settings.h"
#include "comm/stats.h"
#include "config/config_check.h"
#include "config/user_config.h"
#include "mqtt/batch.h"
#include "mqtt/mqtt.h"
#include "mqtt/outbox.h"
#include "mqtt/status.h"
#include "mqtt/uplink_task.h"
#include "uart/portserial.h"
#include "watchdog/heartbeat.h"
#include "watchdog/service_notify.h"
#include "watchdog/watchdog.h"

#ifndef BLE_VESK_VERSION
#define BLE_VESK_VERSION "unknown"
#endif

/* How long a stop waits for the receive task's last pass, for the publish task to put
 * the readings still queued into the outbox, and then for the broker to acknowledge
 * what the outbox holds. */
#define STOP_RECEIVE_WAIT_MS  500
#define STOP_PUBLISH_WAIT_MS  1000
#define STOP_DELIVERY_WAIT_MS 2000

/* On a stop reading ends first, so that every reading read before the signal is
 * accounted for: the readings still queued and a pending batch join the outbox, the
 * broker gets up to 2 s to acknowledge them, and what it has not acknowledged then is
 * counted as dropped at the stop. One last statistics line, then the broker's last
 * word. */
static void vesk_on_stop(void)
{
    if (Vesk_receive_stop(STOP_RECEIVE_WAIT_MS) != TRUE)
        vesk_printf("stop: receive task busy for %d ms\n", STOP_RECEIVE_WAIT_MS);
    unsigned published = 0;
    if (Vesk_publish_stop(STOP_PUBLISH_WAIT_MS, &published) != TRUE)
        vesk_printf("stop: publish task busy for %d ms, readings still queued are lost\n",
               STOP_PUBLISH_WAIT_MS);
    if (Mqtt_is_connected() == TRUE)
        outbox_wait_empty(STOP_DELIVERY_WAIT_MS);
    unsigned long left = outbox_drop_all();
    if (left != 0)
        vesk_printf("stop: %lu readings not acknowledged by the broker, dropped\n", left);
    stats_print_line();
    status_publish_stats();
    status_offline();
}

/* Feeds the watchdog every 10 s for as long as every task of the gateway beats. Once one
 * has been silent for 30 s: one line naming it, and no more feeding, so that the board
 * resets after the device's timeout; without a device the gateway ends with status 1,
 * for the service manager to start it again. */
static void vesk_watch_tasks(void)
{
    for (;;) {
        sleep(10);
        LLONG silent_ms = 0;
        int task = heartbeat_silent(vesk_monotonic_ms(), HEARTBEAT_LIMIT_MS, &silent_ms);
        if (task < 0) {
            watchdog_refresh(10);
            service_notify_watchdog();
            continue;
        }
        BOOL device = watchdog_is_open();
        vesk_printf("watchdog: the %s task has been silent for %lld s; %s\n",
                    heartbeat_name((vesk_task_id)task), (long long)(silent_ms / 1000),
                    device ? "the watchdog is fed no more, the board resets"
                           : "no watchdog device, the gateway ends with status 1");
        vesk_log_flush(1000);
        if (!device)
            _exit(1);
        for (;;)
            pause(); /* the board resets; a stop signal still ends the gateway */
    }
}

static void print_help(void)
{
    vesk_printf("Usage: ble_vesk [--help | --version | --check-config]\n"
                "Bridges a BLE sensor node on a serial line to an MQTT broker.\n"
                "Reads vesk_ini.cfg from the working directory. Needs no argument.\n"
                "--check-config prints the effective configuration and its warnings, and\n"
                "exits 0, or 1 when the file cannot be read or the topic would be refused.\n\n"
                "Settings (environment variable, build default, meaning):\n");
    settings_print_help();
}

int main(int argc, char **argv)
{
    /* A log reader that has gone (a closed pipe) must not end the gateway: writes to it
     * fail with EPIPE and the log gives those bytes up. */
    signal(SIGPIPE, SIG_IGN);
    /* Each line written synchronously (before the log's writer runs, and the options
     * below) reaches a pipe or the journal when it is written. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    bool check_config = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            vesk_printf("ble_vesk %s\n", BLE_VESK_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        if (strcmp(argv[i], "--check-config") == 0)
            check_config = true;
        /* Any other argument is ignored: the gateway takes none. */
    }

    /* Settings first: the publish task starts before Mqtt_init and reads them. */
    settings_load();
    Mqtt_settings_load();
    if (check_config)
        return Vesk_check_config();
    /* From here on no task waits for the log's reader; printf and fwrite that are left
     * go through the same queue, in order. */
    if (vesk_log_start() == 0)
        vesk_log_take_stdout();
    at_cmd_log_readings = settings_switch(SET_LOG_READINGS);

    BOOL file_read = config_file_read() == 0 ? TRUE : FALSE;
    if (file_read) {
        vesk_printf("load config file data success!\r\n");
    } else {
        vesk_printf("can't read the config file!");
        config_file_default();
    }
    config_check_values(file_read);

    /* On SIGINT/SIGTERM the readings still queued and a pending batch go out and the
     * broker hears "offline" before the watchdog is disarmed. */
    watchdog_set_exit_hook(vesk_on_stop);
    watchdog_init();
    xMBPortSerialInit(5, 230400, 8, MB_PAR_NONE);
    Vesk_master_init();
    Mqtt_init();
    /* The statistics lines come also with the uplink off. */
    uplink_task_start();
    service_notify_ready();
    vesk_watch_tasks();
}
