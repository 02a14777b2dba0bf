/* BLE module protocol. (placeholder, being written) */
#include "at_command.h"

Vesk_data_struct m_dev;
at_cmd_clock_fn at_cmd_clock = nullptr;
const uartCmdProcess uartCmd[11] = {};

extern "C" {
BOOL Uart_frame_over(UCHAR *, USHORT) { return FALSE; }
SHORT at_command_process(CHAR *, USHORT) { return -1; }
void at_cmd_get_value(char *, int, int, char *, int) {}
UCHAR convert_string_2_hex8(CHAR *) { return 0; }
SHORT convert_string_2_hex16(CHAR *) { return 0; }
UINT convert_string_2_hex32(CHAR *) { return 0; }
void vesk_enable_RESET_Module(void) {}
void vesk_connect_dev(UCHAR *) {}
void vesk_disconnect_dev(UCHAR *) {}
void vesk_enable_IT_dev(UCHAR *, BOOL) {}
void vesk_enable_ET_dev(UCHAR *, BOOL) {}
void vesk_enable_sample_dev(UCHAR *, USHORT, UCHAR) {}
}
