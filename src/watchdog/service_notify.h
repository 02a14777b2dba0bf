/*
 * The service manager's side of the watchdog: with systemd (libsystemd found at build
 * time, NOTIFY_SOCKET set at run time) the gateway says when start-up is done, feeds the
 * manager's watchdog from the same check that feeds the hardware one, and shows the last
 * statistics line as its status. Without either, every call does nothing.
 */
#ifndef SERVICE_NOTIFY_H
#define SERVICE_NOTIFY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up is done: READY=1. */
void service_notify_ready(void);
/* Every task is alive: WATCHDOG=1. */
void service_notify_watchdog(void);
/* STATUS= with `text` (one line, no line end), after the first configuration error
 * when there is one (comm/config_report.h). */
void service_notify_status(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* SERVICE_NOTIFY_H */
