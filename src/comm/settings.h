/*
 * Start-up settings taken from BLE_VESK_* environment variables over build defaults.
 * A value that does not fit, or a switch that is not 0 or 1, is refused with one log
 * line naming the setting, and the build default stays.
 */
#ifndef SETTINGS_H
#define SETTINGS_H

#include <stddef.h>

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the environment value of `name` into `dst` (capacity `cap`, terminator
 * included) when it is set and fits. Returns 1 when it was applied, 0 when unset,
 * -1 when refused. `secret` keeps the value out of every log line. */
int setting_text(const char *name, char *dst, size_t cap, int secret);

/* Reads a 0/1 switch. Returns 1 when applied, 0 when unset, -1 when refused. */
int setting_bool(const char *name, BOOL *dst);

#ifdef __cplusplus
}
#endif

#endif /* SETTINGS_H */
