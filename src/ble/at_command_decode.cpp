/*
 * The decoders of the node's two reports, which fill the reading record `m_dev` and post
 * it, and the text helpers they read their fields with: the fixed-window field
 * extractor and the hexadecimal converters.
 */
#include <string.h>

#include "at_command_internal.h"

Vesk_data_struct m_dev;

BOOL at_cmd_log_readings = TRUE;

/* ---- Fields and hexadecimal text -------------------------------------------------------- */

/* Copies a window of l characters from the start of field x (fields counted from 0 after
 * the first "=", separated by ","). The window does not stop at a separator; it stops only
 * at the end of the frame. Nothing is copied when the field does not exist, and no
 * terminator is written. */
void at_cmd_get_value(char *buf, int len, int x, char *desBuf, int l)
{
    int pos = 0;
    while (pos < len && buf[pos] != '=')
        pos++;
    if (pos >= len)
        return;
    pos++;
    for (int field = 0; field < x; field++) {
        while (pos < len && buf[pos] != ',')
            pos++;
        if (pos >= len)
            return;
        pos++;
    }
    for (int i = 0; i < l && pos < len; i++, pos++)
        desBuf[i] = buf[pos];
}

/* Value of n characters as hexadecimal, most significant first. Lower-case letters are
 * turned to upper case in place. Any other character counts with its code less 48 (up to
 * "9") or less 55, carrying into its neighbours; the sum wraps in 32 bits and each caller
 * keeps the width of its result. */
static UINT at_cmd_hex_text(CHAR *ascii, int n)
{
    UINT sum = 0;
    for (int i = 0; i < n; i++) {
        UCHAR c = (UCHAR)ascii[i];
        if (c >= 'a' && c <= 'z') {
            c = (UCHAR)(c - 32);
            ascii[i] = (CHAR)c;
        }
        int digit = c <= '9' ? c - 48 : c - 55;
        sum = sum * 16u + (UINT)digit;
    }
    return sum;
}

UCHAR convert_string_2_hex8(CHAR *ascii)
{
    return (UCHAR)at_cmd_hex_text(ascii, 2);
}

SHORT convert_string_2_hex16(CHAR *ascii)
{
    return (SHORT)(USHORT)at_cmd_hex_text(ascii, 4);
}

UINT convert_string_2_hex32(CHAR *ascii)
{
    return at_cmd_hex_text(ascii, 8);
}

/* ---- Reports ---------------------------------------------------------------------------- */

/* The MAC text, as received, into the first AT_MAC_TEXT_LEN characters of `dev_sn`. */
static void report_store_mac(CHAR *buf, USHORT len)
{
    CHAR macAddr[16];
    memset(macAddr, 0, sizeof(macAddr));
    at_cmd_get_value(buf, len, 0, macAddr, AT_MAC_TEXT_LEN);
    memcpy(m_dev.dev_sn, macAddr, AT_MAC_TEXT_LEN);
}

/* A report of another shape (the classifier's verdict) is rejected whole, with the
 * line `rejected`; a shaped one is logged with `taken` when readings are. Both formats
 * take the length. True when the report is to be decoded. */
static bool report_taken(const char *rejected, const char *taken, USHORT len,
                         const at_line_verdict *verdict)
{
    const char *format = !verdict->shaped ? rejected : at_cmd_log_readings ? taken : NULL;
    if (format != NULL)
        at_cmd_log(!verdict->shaped ? LOG_WARNING : LOG_DEBUG, format, len);
    return verdict->shaped != FALSE;
}

/*
 * Motion report, 61 characters before the line end:
 *   &DT=<mac:12>,<Acc_x:4>,<Acc_y:4>,<Acc_z:4>,<Gro_x:4>,<Gro_y:4>,<Gro_z:4>,
 *       <Mag_x:4>,<Mag_y:4>,<Mag_z:4>[\r]\n
 */
const UCHAR at_motion_widths[AT_MOTION_FIELDS] = {AT_MAC_TEXT_LEN, 4, 4, 4, 4, 4, 4, 4, 4, 4};

void at_cmd_DT(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    if (!report_taken("process cmd DT rejected: malformed report, len %d\r\n",
                      "process cmd DT =%d !\r\n", len, verdict))
        return;
    Vesk_data_motion_struct *m = &m_dev.motion_data;
    SHORT *const axis[] = {&m->Acc_x, &m->Acc_y, &m->Acc_z, &m->Gro_x, &m->Gro_y,
                           &m->Gro_z, &m->Mag_x, &m->Mag_y, &m->Mag_z};
    CHAR Value[5];
    memset(Value, 0, sizeof(Value));

    report_store_mac(buf, len);
    for (int i = 0; i < 9; i++) {
        at_cmd_get_value(buf, len, i + 1, Value, at_motion_widths[i + 1]);
        *axis[i] = convert_string_2_hex16(Value);
    }
    at_sink.data_post(POST_DATA_MOTION);
}

/*
 * Environment report, 49 characters before the line end:
 *   &VT=<mac:12>,<temp:4>,<humid:4>,<pressure:8>,<noise:4>,<light:8>[\r]\n
 */
const UCHAR at_environment_widths[AT_ENVIRONMENT_FIELDS] = {AT_MAC_TEXT_LEN, 4, 4, 8, 4, 8};

void at_cmd_VT(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    if (!report_taken("process cmd VT rejected: malformed report, len %d\r\n",
                      "process cmd vT =%d !\r\n", len, verdict))
        return;
    Vesk_data_evr_struct *e = &m_dev.evr_data;
    CHAR Value[5];
    CHAR ValueM[9];
    memset(Value, 0, sizeof(Value));
    memset(ValueM, 0, sizeof(ValueM));

    report_store_mac(buf, len);
    at_cmd_get_value(buf, len, 1, Value, 4);
    e->temp = convert_string_2_hex16(Value);
    at_cmd_get_value(buf, len, 2, Value, 4);
    e->humid = (USHORT)convert_string_2_hex16(Value);
    at_cmd_get_value(buf, len, 3, ValueM, 8);
    e->pressure = convert_string_2_hex32(ValueM);
    at_cmd_get_value(buf, len, 4, Value, 4);
    e->noise = convert_string_2_hex16(Value);
    at_cmd_get_value(buf, len, 5, ValueM, 8);
    e->light = convert_string_2_hex32(ValueM);
    at_sink.data_post(POST_DATA_EVIRMENT);
}
