/*
 * The classifier and its response table: each complete line judged once (its frame, its
 * row, its status, its shape), and the dispatch of the line to its row's handler.
 */
#include <string.h>

#include "at_command_internal.h"

/* Searched in this order; the search stops at the row whose `continual` is FALSE, so the
 * end row's prefix is never compared. */
const uartCmdProcess uartCmd[AT_ROW_NONE + 1] = {
#define AT_TABLE_ROW(code, prefix, handler) {TRUE, prefix, handler},
    AT_RESPONSE_ROWS(AT_TABLE_ROW)
#undef AT_TABLE_ROW
    {FALSE, "&NC=", NULL},
};

/* ---- Dispatch --------------------------------------------------------------------------- */

BOOL Uart_frame_over(UCHAR *buf, USHORT len)
{
    return len != 0 && memchr(buf, '\n', len) != NULL ? TRUE : FALSE;
}

/* Milliseconds since the epoch, widened before the multiplication so that a 32-bit
 * time_t cannot overflow. */
LLONG at_cmd_now_ms(void)
{
    struct timeval tv = at_cmd_now();
    return (LLONG)tv.tv_sec * 1000 + (LLONG)(tv.tv_usec / 1000);
}

SHORT at_command_dispatch_at(CHAR *strBuf, USHORT len, const at_line_verdict *verdict,
                             LLONG arrival_ms)
{
    if (verdict->result == -1 || verdict->result == -2)
        return verdict->result;
    m_dev.send_tim = arrival_ms;
    if (verdict->row != AT_ROW_NONE)
        uartCmd[verdict->row].processer(strBuf, len, verdict);
    return verdict->result;
}

SHORT at_command_dispatch(CHAR *strBuf, USHORT len, const at_line_verdict *verdict)
{
    if (verdict->result == -1 || verdict->result == -2)
        return verdict->result;
    return at_command_dispatch_at(strBuf, len, verdict, at_cmd_now_ms());
}

SHORT at_command_process(CHAR *strBuf, USHORT len)
{
    at_line_verdict verdict;
    at_line_classify(strBuf, len, &verdict);
    return at_command_dispatch(strBuf, len, &verdict);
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
    USHORT pos = AT_CMD_PREFIX_LEN;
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

/* The row whose prefix the line starts with, searched in the table's order up to the
 * end row. */
static AT_ROW_ENUM row_of(const CHAR *line, USHORT len)
{
    if (len < AT_CMD_PREFIX_LEN)
        return AT_ROW_NONE;
    int row = 0;
    for (; uartCmd[row].continual; row++) {
        if (memcmp(line, uartCmd[row].cmdString, AT_CMD_PREFIX_LEN) == 0)
            break;
    }
    return (AT_ROW_ENUM)row;
}

/* Field 0 of a status response: the two characters after the prefix (the prefix ends
 * with the line's first "="). What follows them is not looked at. */
static void read_status(const CHAR *line, USHORT len, at_line_verdict *verdict)
{
    CHAR two[3] = {0, 0, 0};
    for (USHORT i = 0; i < 2 && AT_CMD_PREFIX_LEN + i < len; i++)
        two[i] = line[AT_CMD_PREFIX_LEN + i];
    verdict->status = convert_string_2_hex8(two);
    verdict->status_ok = len >= AT_CMD_PREFIX_LEN + 2 && line[AT_CMD_PREFIX_LEN] == '0' &&
                                 line[AT_CMD_PREFIX_LEN + 1] == '0'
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
        shaped = report_has_shape(line, len, at_motion_widths, AT_MOTION_FIELDS);
    else if (verdict->row == AT_ROW_VT)
        shaped = report_has_shape(line, len, at_environment_widths, AT_ENVIRONMENT_FIELDS);
    verdict->shaped = shaped ? TRUE : FALSE;
}
