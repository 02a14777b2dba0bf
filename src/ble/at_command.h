/*
 * BLE module protocol: the dispatcher and its response table, the field extractor and
 * hexadecimal converters, the response handlers that fill the reading record `m_dev`,
 * and the encoder of the commands sent to the module.
 *
 * This module links on its own (linkcodec.o). What it needs from outside is the two
 * mailbox posts of the runtime (ble_vesk.h) and the serial write (portserial.h). The
 * record a post carries to the uplink is in reading.h; the wall clock that tests replace
 * is declared with the other test seams in test_hooks.h.
 */
#ifndef AT_COMMAND_H
#define AT_COMMAND_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the serial chunk buffer and of the frame buffer; also the longest line. */
#define UART_BUFFER_SIZE 512

/* ---- Reading record ---------------------------------------------------------------- */

typedef struct {
    SHORT Acc_x, Acc_y, Acc_z; /* accelerometer */
    SHORT Gro_x, Gro_y, Gro_z; /* gyroscope */
    SHORT Mag_x, Mag_y, Mag_z; /* magnetometer */
} Vesk_data_motion_struct;

typedef struct {
    SHORT temp;
    USHORT humid;
    UINT pressure;
    SHORT noise;
    UINT light;
    USHORT reserve; /* never written */
} Vesk_data_evr_struct;

typedef struct {
    UCHAR dev_sn[20]; /* MAC text of the latest report, at most 12 characters */
    USHORT dev_mod;   /* never set */
    USHORT dev_state; /* link state as last reported, one of STATE_* */
    LLONG send_tim;   /* arrival time of the latest accepted frame, ms since the epoch */
    Vesk_data_motion_struct motion_data;
    Vesk_data_evr_struct evr_data;
} Vesk_data_struct;

enum {
    STATE_IDLE = 0,
    STATE_CONNECTED = 1,
    STATE_CH_IT_OPEN = 2,
    STATE_CH_ET_OPEN = 3,
    STATE_SAMPLE = 4,
    STATE_DISCONNECT = 5,
};

extern Vesk_data_struct m_dev;

/* TRUE (the start value): each decoded report writes its "process cmd" line. The
 * runtime sets it once at start-up, before the receive task runs. */
extern BOOL at_cmd_log_readings;
/* Reports of the right prefix but the wrong shape, rejected since start-up; counted on
 * the receive task. */
extern ULONG at_cmd_malformed_reports;

/* ---- Response table and dispatch ----------------------------------------------------- */

/* A handler gets the frame and its true length. */
typedef void (*uartCmdHandler)(CHAR *buf, USHORT len);

typedef struct uartCmdProcess_t {
    BOOL continual;        /* FALSE only in the end row */
    const CHAR *cmdString; /* four-character prefix, "&XX=" */
    uartCmdHandler processer;
} uartCmdProcess;

extern const uartCmdProcess uartCmd[11];

BOOL Uart_frame_over(UCHAR *buf, USHORT len);
SHORT at_command_process(CHAR *strBuf, USHORT len);

void at_cmd_get_value(char *buf, int len, int x, char *desBuf, int l);
UCHAR convert_string_2_hex8(CHAR *ascii);
SHORT convert_string_2_hex16(CHAR *ascii);
UINT convert_string_2_hex32(CHAR *ascii);

/* Response handlers, reached through `uartCmd`. */
void at_cmd_CN(CHAR *buf, USHORT len);
void at_cmd_CF(CHAR *buf, USHORT len);
void at_cmd_IT(CHAR *buf, USHORT len);
void at_cmd_ET(CHAR *buf, USHORT len);
void at_cmd_DT(CHAR *buf, USHORT len);
void at_cmd_VT(CHAR *buf, USHORT len);
void at_cmd_DC(CHAR *buf, USHORT len);
void at_cmd_LS(CHAR *buf, USHORT len);
void at_cmd_PW(CHAR *buf, USHORT len);
void at_cmd_ER(CHAR *buf, USHORT len);

/* ---- Command encoder ----------------------------------------------------------------- */

void vesk_enable_RESET_Module(void);
void vesk_connect_dev(UCHAR *mac);
void vesk_disconnect_dev(UCHAR *mac);
void vesk_enable_IT_dev(UCHAR *mac, BOOL on);
void vesk_enable_ET_dev(UCHAR *mac, BOOL on);
void vesk_enable_sample_dev(UCHAR *mac, USHORT frq, UCHAR mod);

#ifdef __cplusplus
}
#endif

#endif /* AT_COMMAND_H */
