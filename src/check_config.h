/*
 * ble_vesk --check-config: reads vesk_ini.cfg and every BLE_VESK_* setting as the gateway
 * would, prints each effective value with where it came from and every warning, and
 * opens, arms and connects nothing.
 */
#ifndef CHECK_CONFIG_H
#define CHECK_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the check on settings already loaded. Returns the exit status: 0, or 1 when the
 * file cannot be read or a topic or client identifier would be refused. */
int Vesk_check_config(void);

#ifdef __cplusplus
}
#endif

#endif /* CHECK_CONFIG_H */
