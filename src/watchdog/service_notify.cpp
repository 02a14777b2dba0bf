/*
 * Service manager notifications; see service_notify.h.
 */
#include "service_notify.h"

#include <stdio.h>

#include "../comm/config_report.h"

#ifdef BLE_VESK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

extern "C" {

#ifdef BLE_VESK_HAVE_SYSTEMD

void service_notify_ready(void)
{
    // The 0 keeps NOTIFY_SOCKET in the environment, so the later watchdog and status calls still
    // reach the manager.
    sd_notify(0, "READY=1");
}

void service_notify_watchdog(void)
{
    sd_notify(0, "WATCHDOG=1");
}

void service_notify_status(const char *text)
{
    const char *error = config_first_error();
    // Error "E" with text "T" gives "STATUS=E; T"; an empty text drops the separator too, giving
    // "STATUS=E".
    if (error[0] == '\0')
        sd_notifyf(0, "STATUS=%s", text);
    else
        sd_notifyf(0, "STATUS=%s%s%s", error, text[0] != '\0' ? "; " : "", text);
}

#else

void service_notify_ready(void)
{
}

void service_notify_watchdog(void)
{
}

void service_notify_status(const char *text)
{
    (void)text;
}

#endif

} /* extern "C" */
