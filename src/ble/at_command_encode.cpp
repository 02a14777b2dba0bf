/*
 * The encoder of the commands sent to the module: each command one line, "AT+", its two
 * letters, for all but the reset "=" and its arguments, and "\r\n", written in one serial
 * write and logged.
 */
#include <stdio.h>
#include <string.h>
#include "../uart/portserial.h"
#include "at_command_internal.h"

#define CMD_LINE_SIZE 256

/* One command line, in one write; logged whether or not the write went out. */
static void vesk_cmd_write(UCHAR *buf, USHORT len)
{
    (void)prvbMBPortSerialWrite(buf, len);
    at_cmd_log(LOG_DEBUG, "send cmd = %s\r\n", (const char *)buf);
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

/* The node's sampling periods (node.h) and their codes. */
static const struct {
    ULONG period_ms;
    UCHAR code;
} period_table[] = {
#define AT_PERIOD_ROW(ms, code) {ms, code},
    NODE_PERIODS(AT_PERIOD_ROW)
#undef AT_PERIOD_ROW
};

BOOL vesk_period_supported(ULONG period_ms)
{
    if (period_ms > NODE_PERIOD_PASSED_MAX)
        return FALSE;
    for (const auto &p : period_table)
        if (p.period_ms == period_ms)
            return TRUE;
    return FALSE;
}

/*
 * Configuration word, 16 upper-case hexadecimal characters and a NUL:
 *   <control:2><sensor mask:2><period code:2><07><seconds since the epoch:8>
 * Control 19 for a known period with a non-zero mode, 18 otherwise; the inertial bit of
 * the mode gives mask 07, the environmental bit C8.
 */
static void vesk_build_config_cmd(UCHAR *cmd, ULONG freq, UCHAR mode)
{
    UINT timTamp = (UINT)at_cmd_now().tv_sec;

    UCHAR on = 0x18;
    UCHAR f = 0x03;
    for (const auto &p : period_table) {
        if (p.period_ms == freq) {
            on = 0x19;
            f = p.code;
            break;
        }
    }

    UCHAR sensor = 0x00;
    if (mode == 0) {
        on = 0x18;
    } else {
        if (mode & NODE_MODE_INERTIAL)
            sensor |= 0x07;
        if (mode & NODE_MODE_ENVIRONMENTAL)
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
