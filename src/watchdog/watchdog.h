/*
 * Hardware watchdog: armed at start-up, fed from the main loop, disarmed on SIGINT
 * so that stopping the gateway by hand does not reset the board.
 */
#ifndef WATCHDOG_H
#define WATCHDOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* The device opened is the setting BLE_VESK_WATCHDOG_DEV (comm/settings.h), whose build
 * default is WATCHDOG_DEV, "/dev/watchdog" unless the build names another. */

int watchdog_init(void);
int watchdog_refresh(int timeout);
int watchdog_close(void);
void catch_int(int signum);

#ifdef __cplusplus
}
#endif

#endif /* WATCHDOG_H */
