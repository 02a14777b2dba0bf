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
#include <sys/prctl.h>
#include <unistd.h>

#include "ble/at_command.h"
#include "ble_vesk.h"
#include "check_config.h"
#include "comm/config_report.h"
#include "comm/file_open.h"
#include "comm/log.h"
#include "comm/monotonic.h"
#include "comm/settings.h"
#include "comm/stats.h"
#include "comm/wall_clock.h"
#include "config/config_check.h"
#include "config/user_config.h"
#include "lifecycle/stop.h"
#include "mqtt/batch.h"
#include "mqtt/mqtt.h"
#include "mqtt/outbox.h"
#include "mqtt/uplink_task.h"
#include "spool/spool.h"
#include "uart/portserial.h"
#include "watchdog/heartbeat.h"
#include "watchdog/service_notify.h"
#include "watchdog/watchdog.h"

#ifndef BLE_VESK_VERSION
#define BLE_VESK_VERSION "unknown"
#endif

/* Feeds the watchdog every 10 s for as long as every task of the gateway beats. Once one
 * has been silent for 30 s: one line naming it, and no more feeding, so that the board
 * resets after the device's timeout; without a device the gateway ends with status 1,
 * for the service manager to start it again. */
static void vesk_watch_tasks(void)
{
    for (;;) {
        sleep(WATCHDOG_FEED_SECONDS);
        wall_clock_check(vesk_monotonic_ms());
        LLONG silent_ms = 0;
        int task = heartbeat_silent(vesk_monotonic_ms(), HEARTBEAT_LIMIT_MS, &silent_ms);
        if (task < 0) {
            watchdog_refresh(WATCHDOG_FEED_SECONDS);
            service_notify_watchdog();
            continue;
        }
        BOOL device = watchdog_is_open();
        vesk_log(LOG_ERR, "watchdog: the %s task has been silent for %lld s; %s\n",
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

static const char usage_text[] =
    "Usage: ble_vesk [-h | --help] [-V | --version]\n"
    "       ble_vesk --check-config [--config FILE] [--env-file FILE]\n";

static void print_help(void)
{
    vesk_printf("%s"
                "Bridges a BLE sensor node on a serial line to an MQTT broker.\n"
                "Without an option it runs the gateway: it reads vesk_ini.cfg from the working\n"
                "directory and its settings from the environment.\n"
                "--check-config prints every value as the gateway would use it, with its origin,\n"
                "and every warning; it opens, arms and connects nothing. It exits 0 when the\n"
                "gateway will stream, 1 when it cannot, 2 for a usage error.\n"
                "  --config FILE    the configuration file (default ./vesk_ini.cfg)\n"
                "  --env-file FILE  the settings from FILE (NAME=value lines, as the service's\n"
                "                   environment file) instead of the process environment\n\n"
                "Settings (environment variable, build default, meaning):\n",
                usage_text);
    settings_print_help();
}

/* What the command line asks for. */
struct Command {
    bool check_config;
    const char *config_path;
    const char *env_file;
};

enum { ARGS_RUN, ARGS_EXIT_0, ARGS_USAGE };

static int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "ble_vesk: %s '%s'\n%s", what, arg, usage_text);
    return ARGS_USAGE;
}

/* The value of an option that takes one: "--opt VALUE" or "--opt=VALUE". */
static bool option_value(const char *name, int argc, char **argv, int *i, const char **value)
{
    size_t len = strlen(name);
    if (strncmp(argv[*i], name, len) != 0)
        return false;
    if (argv[*i][len] == '=') {
        *value = argv[*i] + len + 1;
        return true;
    }
    if (argv[*i][len] != '\0')
        return false;
    if (*i + 1 >= argc) {
        *value = NULL;
        return true;
    }
    *value = argv[++*i];
    return true;
}

/* Reads the command line before anything is opened, armed or connected: an argument the
 * gateway does not know must not start a second gateway beside the service. */
static int parse_args(int argc, char **argv, Command *cmd)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char *value = NULL;
        if (strcmp(arg, "--version") == 0 || strcmp(arg, "-V") == 0) {
            vesk_printf("ble_vesk %s\n", BLE_VESK_VERSION);
            return ARGS_EXIT_0;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_help();
            return ARGS_EXIT_0;
        }
        if (strcmp(arg, "--check-config") == 0) {
            cmd->check_config = true;
        } else if (option_value("--config", argc, argv, &i, &value)) {
            if (value == NULL || value[0] == '\0')
                return usage_error("no file after", arg);
            cmd->config_path = value;
        } else if (option_value("--env-file", argc, argv, &i, &value)) {
            if (value == NULL || value[0] == '\0')
                return usage_error("no file after", arg);
            cmd->env_file = value;
        } else {
            return usage_error("unknown argument", arg);
        }
    }
    /* The service reads ./vesk_ini.cfg and its environment; the two options name what
     * the check should read in their place. */
    if (!cmd->check_config && (cmd->config_path != NULL || cmd->env_file != NULL))
        return usage_error("only with --check-config:",
                           cmd->config_path != NULL ? "--config" : "--env-file");
    return ARGS_RUN;
}

int main(int argc, char **argv)
{
    /* The process holds the broker password and the client key: no core image of it, and
     * no other process of the same user reads its memory. */
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    /* A log reader that has gone (a closed pipe) must not end the gateway: writes to it
     * fail with EPIPE and the log gives those bytes up. */
    signal(SIGPIPE, SIG_IGN);
    /* Each line written synchronously (before the log's writer runs, and the options
     * below) reaches a pipe or the journal when it is written. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    Command cmd = {false, NULL, NULL};
    switch (parse_args(argc, argv, &cmd)) {
    case ARGS_EXIT_0:
        return 0;
    case ARGS_USAGE:
        return 2;
    default:
        break;
    }
    /* What the check refuses before a board goes out, start-up only warns about. */
    config_report_for_check(cmd.check_config ? TRUE : FALSE);
    char why[VESK_FILE_WHY_SIZE];
    if (cmd.check_config && cmd.env_file != NULL &&
        settings_use_env_file(cmd.env_file, why, sizeof(why)) != 0) {
        fprintf(stderr, "ble_vesk: cannot read the environment file '%s' (%s)\n", cmd.env_file,
                why);
        return 2;
    }

    /* Settings first: the publish task starts before Mqtt_init and reads them. */
    settings_load();
    Mqtt_settings_load();
    if (cmd.check_config)
        return Vesk_check_config(cmd.config_path != NULL ? cmd.config_path : CONFIG_FILE_NAME);
    /* From here on no task waits for the log's reader; printf and fwrite that are left
     * go through the same queue, in order. */
    if (vesk_log_start() == 0)
        vesk_log_take_stdout();
    at_cmd_log_readings = settings_switch(SET_LOG_READINGS);
    wall_clock_check(vesk_monotonic_ms());

    BOOL file_read = config_file_read() == 0 ? TRUE : FALSE;
    if (file_read) {
        vesk_printf("load config file data success!\r\n");
    } else {
        vesk_log(LOG_WARNING, "can't read the config file!");
        config_file_default();
    }
    if (file_read)
        config_check_file(CONFIG_FILE_NAME);
    config_check_values(file_read);

    /* On SIGINT, SIGTERM or SIGHUP the readings still queued and a pending batch go out and the
     * broker hears "offline" before the watchdog is disarmed. */
    watchdog_set_exit_hook(vesk_stop);
    watchdog_init();
    xMBPortSerialInit(SETTING_SERIAL_PORT, 230400, 8, MB_PAR_NONE);
    /* Before the tasks: what the spool holds goes out before any new reading. */
    spool_start(outbox_spool_head());
    Vesk_master_init();
    Mqtt_init();
    /* What --check-config would refuse, said once; the gateway runs on with it. */
    Vesk_startup_check(file_read);
    if (config_error_count() > 0)
        service_notify_status("");
    /* The statistics lines come also with the uplink off. */
    uplink_task_start();
    service_notify_ready();
    vesk_watch_tasks();
}
