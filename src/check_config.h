/*
 * ble_vesk --check-config: reads the configuration file and every BLE_VESK_* setting as
 * the gateway would, prints each value as the gateway will use it (after defaults, cuts
 * and limits) with where it came from, and every warning; it opens, arms and connects
 * nothing.
 */
#ifndef CHECK_CONFIG_H
#define CHECK_CONFIG_H

#include "comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the check on settings already loaded, with the configuration file `path`.
 * Returns the exit status: 0 when the gateway will stream, 1 when it cannot: any
 * "config error: " line (comm/config_report.h: the file cannot be read, a value the
 * node does not take, a missing sensor key, a refused topic or setting, an uplink
 * setting that keeps the connect from working, a secret others can read), or a spool
 * directory that cannot be made. */
int Vesk_check_config(const char *path);

/* The same checks at the gateway's start-up, after the uplink has been set up (its
 * names formed), with the lines the check would write; `file_read` is FALSE when
 * vesk_ini.cfg could not be read. The gateway runs on whatever they find. */
void Vesk_startup_check(BOOL file_read);

#ifdef __cplusplus
}
#endif

#endif /* CHECK_CONFIG_H */
