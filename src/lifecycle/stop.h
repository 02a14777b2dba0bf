/*
 * The gateway's orderly stop (SIGINT, SIGTERM, SIGHUP): what the gateway adds to the
 * watchdog's disarm, in one list. The watchdog's signal thread runs it after the
 * "In signal handler" line and before it disarms and closes the device and ends the
 * process (watchdog/watchdog.cpp).
 */
#ifndef LIFECYCLE_STOP_H
#define LIFECYCLE_STOP_H

#ifdef __cplusplus
extern "C" {
#endif

void vesk_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* LIFECYCLE_STOP_H */
