/*
 * ble_vesk --check-config: reads the configuration file and every BLE_VESK_* setting as
 * the gateway would, prints each value as the gateway will use it (after defaults, cuts
 * and limits) with where it came from, and every warning; it opens, arms and connects
 * nothing.
 */
#ifndef CHECK_CONFIG_H
#define CHECK_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the check on settings already loaded, with the configuration file `path`.
 * Returns the exit status: 0 when the gateway will stream, 1 when it cannot (the file
 * cannot be read, a value the node does not take, a missing sensor key, a refused
 * topic or setting, an uplink setting that keeps the connect from working). */
int Vesk_check_config(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* CHECK_CONFIG_H */
