/*
 * Sensor and gateway-identity settings, read once at start-up from "vesk_ini.cfg"
 * in the working directory, or loaded from built-in defaults when it cannot be opened.
 * Written only on the main thread before any task exists; read-only afterwards.
 */
#ifndef USER_CONFIG_H
#define USER_CONFIG_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_FILE_NAME "vesk_ini.cfg"

typedef struct {
    UCHAR vesk_mode;     /* bit 0: inertial channel, bit 1: environmental channel */
    UCHAR vesk_num;      /* count setting, shown in the summary line only */
    UCHAR vesk_mac[16];  /* node MAC, at most 12 characters, zero-terminated */
    UCHAR vesk_auto;     /* 1: connect automatically after power-on */
    USHORT vesk_freq;    /* sampling period in milliseconds */
    ULONG vesk_delay;    /* pause after the power-on report, milliseconds */
    UCHAR gw_sn[16];     /* gateway serial number, at most 15 characters */
    UCHAR gw_module[16]; /* gateway model, at most 15 characters */
} Vesk_config_struct;

extern Vesk_config_struct m_cfg_val;

/* Reads CONFIG_FILE_NAME in the working directory; 0, or -1 when it cannot be opened. */
int config_file_read(void);
/* The same for the file `path`. */
int config_file_read_path(const char *path);
void config_file_default(void);

#ifdef __cplusplus
}
#endif

#endif /* USER_CONFIG_H */
