/*
 * Hardware watchdog: armed at start-up, fed from the main loop, disarmed on SIGINT,
 * SIGTERM or SIGHUP so that stopping the gateway does not reset the board.
 */
#ifndef WATCHDOG_H
#define WATCHDOG_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device opened is the setting BLE_VESK_WATCHDOG_DEV (comm/settings.h), whose build
 * default is WATCHDOG_DEV, "/dev/watchdog" unless the build names another. */

/* The main loop feeds the device this often; its timeout must be longer. */
#define WATCHDOG_FEED_SECONDS 10

/* Opens and arms the device (one line with its timeout, or one saying it cannot be
 * opened), and installs the SIGINT/SIGTERM/SIGHUP handler whether or not
 * the device opened. Returns 0, or -1 when the device cannot be opened. */
int watchdog_init(void);
int watchdog_refresh(int timeout);
/* TRUE while the watchdog device is open (armed). */
BOOL watchdog_is_open(void);
int watchdog_close(void);
void catch_int(int signum);

/* Work to do on SIGINT/SIGTERM after the message and before the disarm (for example a
 * last word to the broker); it must return within a bounded time. */
typedef void (*watchdog_exit_hook_fn)(void);
void watchdog_set_exit_hook(watchdog_exit_hook_fn hook);

#ifdef __cplusplus
}
#endif

#endif /* WATCHDOG_H */
