/*
 * BLE module protocol: dispatch of the module's response lines to their handlers, the
 * decoding of the node's reports into the reading record `m_dev`, and the encoding of the
 * commands sent to the module.
 *
 * This file goes into linkcodec.o, which links into C programs: C linkage for everything
 * the header names, no exceptions, no run-time type information, no allocation, nothing
 * from the C++ library.
 */
#include "at_command.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "../test_hooks.h"
#include "../uart/portserial.h"

Vesk_data_struct m_dev;

BOOL at_cmd_log_readings = TRUE;

/* ---- Sink ------------------------------------------------------------------------------ */

static void at_cmd_stdout_write(const void *text, size_t len)
{
    fwrite(text, 1, len, stdout);
}

static constexpr at_cmd_sink at_cmd_default_sink = {Vesk_data_post, Vesk_ble_evt_post,
                                                at_cmd_stdout_write};
static at_cmd_sink at_sink = at_cmd_default_sink;

void at_cmd_set_sink(const at_cmd_sink *sink)
{
    const at_cmd_sink &d = at_cmd_default_sink;
    at_sink = sink != NULL ? *sink : d;
    if (at_sink.data_post == NULL)
        at_sink.data_post = d.data_post;
    if (at_sink.evt_post == NULL)
        at_sink.evt_post = d.evt_post;
    if (at_sink.log_write == NULL)
        at_sink.log_write = d.log_write;
}

/* One log line into the sink; the protocol's lines are short, a command line the
 * longest. */
static void at_cmd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void at_cmd_log(const char *fmt, ...)
{
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (n > 0)
        at_sink.log_write(text, (size_t)n < sizeof(text) ? (size_t)n : sizeof(text) - 1);
}

/* Searched in this order; the search stops at the row whose `continual` is FALSE, so the
 * end row's prefix is never compared. */
const uartCmdProcess uartCmd[11] = {
    {TRUE, "&CN=", at_cmd_CN}, {TRUE, "&CF=", at_cmd_CF}, {TRUE, "&IT=", at_cmd_IT},
    {TRUE, "&ET=", at_cmd_ET}, {TRUE, "&DT=", at_cmd_DT}, {TRUE, "&VT=", at_cmd_VT},
    {TRUE, "&DC=", at_cmd_DC}, {TRUE, "&LS=", at_cmd_LS}, {TRUE, "&PW=", at_cmd_PW},
    {TRUE, "&ER=", at_cmd_ER}, {FALSE, "&NC=", NULL},
};

#define CMD_PREFIX_LEN 4

static_assert(sizeof(uartCmd) / sizeof(uartCmd[0]) == AT_ROW_NONE + 1,
              "one classifier row for each row of the response table, and the end row");

/* ---- Dispatch --------------------------------------------------------------------------- */

BOOL Uart_frame_over(UCHAR *buf, USHORT len)
{
    return len != 0 && memchr(buf, '\n', len) != NULL ? TRUE : FALSE;
}

/* Milliseconds since the epoch, widened before the multiplication so that a 32-bit
 * time_t cannot overflow. */
static LLONG at_cmd_now_ms(void)
{
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    at_cmd_clock(&tv);
    return (LLONG)tv.tv_sec * 1000 + (LLONG)(tv.tv_usec / 1000);
}

SHORT at_command_dispatch(CHAR *strBuf, USHORT len, const at_line_verdict *verdict)
{
    if (verdict->result == -1 || verdict->result == -2)
        return verdict->result;
    m_dev.send_tim = at_cmd_now_ms();
    if (verdict->row != AT_ROW_NONE)
        uartCmd[verdict->row].processer(strBuf, len, verdict);
    return verdict->result;
}

SHORT at_command_process(CHAR *strBuf, USHORT len)
{
    at_line_verdict verdict;
    at_line_classify(strBuf, len, &verdict);
    return at_command_dispatch(strBuf, len, &verdict);
}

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

/* ---- Classifier ------------------------------------------------------------------------- */

static bool is_hex_digit(CHAR c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

/* True when buf is exactly prefix, field 0 of widths[0] hexadecimal characters, each
 * further field "," and widths[i] of them, an optional "\r" and the "\n". A report of any
 * other shape would put its neighbours' characters, or stale values, into the readings. */
static bool report_has_shape(const CHAR *buf, USHORT len, const UCHAR *widths, int nfields)
{
    USHORT pos = CMD_PREFIX_LEN;
    for (int f = 0; f < nfields; f++) {
        if (f > 0) {
            if (pos >= len || buf[pos] != ',')
                return false;
            pos++;
        }
        for (int i = 0; i < widths[f]; i++, pos++) {
            if (pos >= len || !is_hex_digit(buf[pos]))
                return false;
        }
    }
    if (pos < len && buf[pos] == '\r')
        pos++;
    return pos + 1 == len && buf[pos] == '\n';
}

/* The fields of the two reports, drawn above their handlers. */
static const UCHAR motion_widths[] = {AT_MAC_TEXT_LEN, 4, 4, 4, 4, 4, 4, 4, 4, 4};
static const UCHAR environment_widths[] = {AT_MAC_TEXT_LEN, 4, 4, 8, 4, 8};

/* The row whose prefix the line starts with, searched in the table's order up to the
 * end row. */
static AT_ROW_ENUM row_of(const CHAR *line, USHORT len)
{
    if (len < CMD_PREFIX_LEN)
        return AT_ROW_NONE;
    int row = 0;
    for (; uartCmd[row].continual; row++) {
        if (memcmp(line, uartCmd[row].cmdString, CMD_PREFIX_LEN) == 0)
            break;
    }
    return (AT_ROW_ENUM)row;
}

/* Field 0 of a status response: the two characters after the prefix (the prefix ends
 * with the line's first "="). What follows them is not looked at. */
static void read_status(const CHAR *line, USHORT len, at_line_verdict *verdict)
{
    CHAR two[3] = {0, 0, 0};
    for (USHORT i = 0; i < 2 && CMD_PREFIX_LEN + i < len; i++)
        two[i] = line[CMD_PREFIX_LEN + i];
    verdict->status = convert_string_2_hex8(two);
    verdict->status_ok = len >= CMD_PREFIX_LEN + 2 && line[CMD_PREFIX_LEN] == '0' &&
                                 line[CMD_PREFIX_LEN + 1] == '0'
                             ? TRUE
                             : FALSE;
}

void at_line_classify(const CHAR *line, USHORT len, at_line_verdict *verdict)
{
    verdict->row = AT_ROW_NONE;
    verdict->status = 0;
    verdict->status_ok = FALSE;
    verdict->shaped = FALSE;
    if (len == 0 || line[0] != '&') {
        verdict->result = -1;
        return;
    }
    if (line[len - 1] != '\n') {
        verdict->result = -2;
        return;
    }
    verdict->row = row_of(line, len);
    if (verdict->row == AT_ROW_NONE) {
        verdict->result = -3;
        return;
    }
    verdict->result = 0;
    read_status(line, len, verdict);
    bool shaped = true;
    if (verdict->row == AT_ROW_DT)
        shaped = report_has_shape(line, len, motion_widths, (int)sizeof(motion_widths));
    else if (verdict->row == AT_ROW_VT)
        shaped = report_has_shape(line, len, environment_widths, (int)sizeof(environment_widths));
    verdict->shaped = shaped ? TRUE : FALSE;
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

/*
 * Motion report, 61 characters before the line end:
 *   &DT=<mac:12>,<Acc_x:4>,<Acc_y:4>,<Acc_z:4>,<Gro_x:4>,<Gro_y:4>,<Gro_z:4>,
 *       <Mag_x:4>,<Mag_y:4>,<Mag_z:4>[\r]\n
 */
void at_cmd_DT(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    if (!verdict->shaped) {
        at_cmd_log("process cmd DT rejected: malformed report, len %d\r\n", len);
        return;
    }
    if (at_cmd_log_readings)
        at_cmd_log("process cmd DT =%d !\r\n", len);

    Vesk_data_motion_struct *m = &m_dev.motion_data;
    SHORT *const axis[] = {&m->Acc_x, &m->Acc_y, &m->Acc_z, &m->Gro_x, &m->Gro_y,
                           &m->Gro_z, &m->Mag_x, &m->Mag_y, &m->Mag_z};
    CHAR Value[5];
    memset(Value, 0, sizeof(Value));

    report_store_mac(buf, len);
    for (int i = 0; i < 9; i++) {
        at_cmd_get_value(buf, len, i + 1, Value, 4);
        *axis[i] = convert_string_2_hex16(Value);
    }
    at_sink.data_post(POST_DATA_MOTION);
}

/*
 * Environment report, 49 characters before the line end:
 *   &VT=<mac:12>,<temp:4>,<humid:4>,<pressure:8>,<noise:4>,<light:8>[\r]\n
 */
void at_cmd_VT(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    if (!verdict->shaped) {
        at_cmd_log("process cmd VT rejected: malformed report, len %d\r\n", len);
        return;
    }
    if (at_cmd_log_readings)
        at_cmd_log("process cmd vT =%d !\r\n", len);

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

/* ---- Status responses ------------------------------------------------------------------- */

/* A success stores `state`, logs `text` and posts `evt`; a failure posts and logs nothing
 * and, when `idle_on_fail`, drops the state back to idle. */
static void status_step(const at_line_verdict *verdict, USHORT state, const char *text,
                        AT_CMD_EVT_ENUM evt, bool idle_on_fail)
{
    if (verdict->status_ok) {
        m_dev.dev_state = state;
        at_cmd_log("%s\n", text);
        at_sink.evt_post(evt);
    } else if (idle_on_fail) {
        m_dev.dev_state = STATE_IDLE;
    }
}

/* &CN=<status:2>... connect */
void at_cmd_CN(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)len;
    at_cmd_log("process cmd CN =%d!\r\n", verdict->status);
    if (verdict->status_ok) {
        m_dev.dev_state = STATE_CONNECTED;
        at_cmd_log("process cmd CONNECTED!\r\n");
        at_sink.evt_post(EVT_CONNECT_SUCCESS);
    } else {
        m_dev.dev_state = STATE_IDLE;
        at_cmd_log("process cmd CONNECT FAIL!\r\n");
        at_sink.evt_post(EVT_CONNECT_FAIL);
    }
}

/* &IT=<status:2>... inertial channel */
void at_cmd_IT(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)len;
    status_step(verdict, STATE_CH_IT_OPEN, "process cmd IT ON!\r", EVT_OPEN_IT_CH, true);
}

/* &ET=<status:2>... environmental channel */
void at_cmd_ET(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)len;
    status_step(verdict, STATE_CH_ET_OPEN, "process cmd ET ON!\r", EVT_OPEN_ET_CH, true);
}

/* &CF=<status:2>... sampling configuration */
void at_cmd_CF(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)len;
    status_step(verdict, STATE_SAMPLE, "process cmd START SAMPLE!\r", EVT_START_SAMPLE, false);
}

/* &DC=<status:2>... disconnect */
void at_cmd_DC(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)len;
    status_step(verdict, STATE_IDLE, "process cmd DISCONNECT!\r", EVT_STOP_SAMPLE, false);
}

/* &PW=<status:2>... module power-on */
void at_cmd_PW(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)len;
    status_step(verdict, STATE_IDLE, "process cmd POWER ON!\r", EVT_RESET, false);
}

/* &LS=... only logged */
void at_cmd_LS(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)verdict;
    at_cmd_log("process cmd LS =%d !\r\n", len);
}

/* &ER=... the module refused a command */
void at_cmd_ER(CHAR *buf, USHORT len, const at_line_verdict *verdict)
{
    (void)buf;
    (void)verdict;
    at_cmd_log("process cmd ER =%d !\r\n", len);
    at_cmd_log("process cmd ER!\r\n");
    at_sink.evt_post(EVT_CMD_ERROR);
}

/* ---- Command encoder -------------------------------------------------------------------- */

#define CMD_LINE_SIZE 256

/* One command line, in one write; logged whether or not the write went out. */
static void vesk_cmd_write(UCHAR *buf, USHORT len)
{
    (void)prvbMBPortSerialWrite(buf, len);
    at_cmd_log("send cmd = %s\r\n", (const char *)buf);
}

/* "<prefix><mac>[,<arg>]\r\n", the MAC cut to its first 12 characters. */
static void vesk_send_mac_cmd(const char *prefix, const UCHAR *mac, const char *arg)
{
    UCHAR sedBuffer[CMD_LINE_SIZE];
    memset(sedBuffer, 0, sizeof(sedBuffer));

    size_t n = strlen(prefix);
    memcpy(sedBuffer, prefix, n);
    const void *mac_end = memchr(mac, '\0', AT_MAC_TEXT_LEN);
    size_t mac_len = mac_end ? (size_t)((const UCHAR *)mac_end - mac) : AT_MAC_TEXT_LEN;
    memcpy(sedBuffer + n, mac, mac_len);
    n += mac_len;
    if (arg != NULL) {
        sedBuffer[n++] = ',';
        size_t arg_len = strlen(arg);
        memcpy(sedBuffer + n, arg, arg_len);
        n += arg_len;
    }
    memcpy(sedBuffer + n, "\r\n", 2);
    n += 2;
    vesk_cmd_write(sedBuffer, (USHORT)n);
}

/* Sampling periods the node knows, in milliseconds, and their codes. 600000 is out of
 * reach of the 16-bit period the link task passes. */
static const struct {
    ULONG period_ms;
    UCHAR code;
} period_table[] = {
    {10, 0x01},    {100, 0x02},   {1000, 0x03},   {10000, 0x04},
    {30000, 0x05}, {60000, 0x06}, {600000, 0x07},
};

extern "C" BOOL vesk_period_supported(ULONG period_ms)
{
    if (period_ms > 0xFFFFu)
        return FALSE; /* the link task passes the period in 16 bits */
    for (const auto &p : period_table)
        if (p.period_ms == period_ms)
            return TRUE;
    return FALSE;
}

/*
 * Configuration word, 16 upper-case hexadecimal characters and a NUL:
 *   <control:2><sensor mask:2><period code:2><07><seconds since the epoch:8>
 * Control 19 for a known period with a non-zero mode, 18 otherwise; mask bit 0 of the
 * mode gives 07 (inertial), bit 1 gives C8 (environmental).
 */
static void vesk_build_config_cmd(UCHAR *cmd, ULONG freq, UCHAR mode)
{
    struct timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 0;
    at_cmd_clock(&tv);
    UINT timTamp = (UINT)tv.tv_sec;

    UCHAR on = 0x18;
    UCHAR f = 0x03;
    for (size_t i = 0; i < sizeof(period_table) / sizeof(period_table[0]); i++) {
        if (period_table[i].period_ms == freq) {
            on = 0x19;
            f = period_table[i].code;
            break;
        }
    }

    UCHAR sensor = 0x00;
    if (mode == 0) {
        on = 0x18;
    } else {
        if (mode & 0x01)
            sensor |= 0x07;
        if (mode & 0x02)
            sensor |= 0xC8;
    }
    const UCHAR tx = 0x07;
    snprintf((char *)cmd, 17, "%.2X%.2X%.2X%.2X%.8X", (unsigned)on, (unsigned)sensor, (unsigned)f,
             (unsigned)tx, (unsigned)timTamp);
}

void vesk_enable_RESET_Module(void)
{
    UCHAR sedBuffer[CMD_LINE_SIZE];
    memset(sedBuffer, 0, sizeof(sedBuffer));
    static const char reset[] = "AT+RT\r\n";
    memcpy(sedBuffer, reset, sizeof(reset) - 1);
    vesk_cmd_write(sedBuffer, (USHORT)(sizeof(reset) - 1));
}

void vesk_connect_dev(UCHAR *mac)
{
    vesk_send_mac_cmd("AT+CN=", mac, NULL);
}

void vesk_disconnect_dev(UCHAR *mac)
{
    vesk_send_mac_cmd("AT+DC=", mac, NULL);
}

void vesk_enable_IT_dev(UCHAR *mac, BOOL on)
{
    vesk_send_mac_cmd("AT+IT=", mac, on != FALSE ? "01" : "00");
}

void vesk_enable_ET_dev(UCHAR *mac, BOOL on)
{
    vesk_send_mac_cmd("AT+ET=", mac, on != FALSE ? "01" : "00");
}

void vesk_enable_sample_dev(UCHAR *mac, USHORT frq, UCHAR mod)
{
    UCHAR cmdBuf[32];
    memset(cmdBuf, 0, sizeof(cmdBuf));
    vesk_build_config_cmd(cmdBuf, frq, mod);
    vesk_send_mac_cmd("AT+CF=", mac, (const char *)cmdBuf);
}

/* ---- Test seams --------------------------------------------------------------------- */

static int at_cmd_wall_clock(struct timeval *tv)
{
    return gettimeofday(tv, NULL);
}

at_cmd_clock_fn at_cmd_clock = at_cmd_wall_clock;
