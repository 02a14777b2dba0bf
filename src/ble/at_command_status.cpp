/*
 * The status responses, a row of data each: the link state, log line and link event of
 * a success and of a failure. The status (read once by the classifier) is two
 * hexadecimal digits, "00" success; what follows them is not looked at:
 *   &XX=<status:2>[...][\r]\n
 * And the two responses without a status: the link status and the module's refusal.
 */
#include "at_command_internal.h"

namespace
{

/* No state stored, or no event posted. */
constexpr int KEPT = -1;

struct StatusRow {
    AT_ROW_ENUM row;
    USHORT ok_state;
    const char *ok_line;
    AT_CMD_EVT_ENUM ok_evt;
    int fail_state;        /* or KEPT */
    const char *fail_line; /* or NULL */
    int fail_evt;          /* or KEPT */
};

// clang-format off
constexpr StatusRow status_rows[] = {
    /*          success: state, line, event
                failure: state, line, event */
    {AT_ROW_CN, STATE_CONNECTED,  "process cmd CONNECTED!\r",    EVT_CONNECT_SUCCESS,
                STATE_IDLE,       "process cmd CONNECT FAIL!\r", EVT_CONNECT_FAIL},
    {AT_ROW_IT, STATE_CH_IT_OPEN, "process cmd IT ON!\r",        EVT_OPEN_IT_CH,
                STATE_IDLE,       NULL,                          KEPT},
    {AT_ROW_ET, STATE_CH_ET_OPEN, "process cmd ET ON!\r",        EVT_OPEN_ET_CH,
                STATE_IDLE,       NULL,                          KEPT},
    {AT_ROW_CF, STATE_SAMPLE,     "process cmd START SAMPLE!\r", EVT_START_SAMPLE,
                KEPT,             NULL,                          KEPT},
    {AT_ROW_DC, STATE_IDLE,       "process cmd DISCONNECT!\r",   EVT_STOP_SAMPLE,
                KEPT,             NULL,                          KEPT},
    {AT_ROW_PW, STATE_IDLE,       "process cmd POWER ON!\r",     EVT_RESET,
                KEPT,             NULL,                          KEPT},
};
// clang-format on

/* The state is stored before the event is posted: the link task sees it with the event. */
void status_respond(AT_ROW_ENUM row, const at_line_verdict *verdict)
{
    const StatusRow *r = status_rows;
    while (r->row != row)
        r++;
    int state = verdict->status_ok ? (int)r->ok_state : r->fail_state;
    const char *line = verdict->status_ok ? r->ok_line : r->fail_line;
    int evt = verdict->status_ok ? (int)r->ok_evt : r->fail_evt;
    if (state != KEPT)
        m_dev.dev_state = (USHORT)state;
    if (line != NULL)
        at_cmd_log(verdict->status_ok ? LOG_DEBUG : LOG_WARNING, "%s\n", line);
    if (evt != KEPT)
        at_sink.evt_post((AT_CMD_EVT_ENUM)evt);
}

} // namespace

/* The connect response also logs its status, success or not. */
void at_cmd_CN(CHAR *, USHORT, const at_line_verdict *verdict)
{
    at_cmd_log(LOG_DEBUG, "process cmd CN =%d!\r\n", verdict->status);
    status_respond(AT_ROW_CN, verdict);
}

void at_cmd_IT(CHAR *, USHORT, const at_line_verdict *verdict)
{
    status_respond(AT_ROW_IT, verdict);
}

void at_cmd_ET(CHAR *, USHORT, const at_line_verdict *verdict)
{
    status_respond(AT_ROW_ET, verdict);
}

void at_cmd_CF(CHAR *, USHORT, const at_line_verdict *verdict)
{
    status_respond(AT_ROW_CF, verdict);
}

void at_cmd_DC(CHAR *, USHORT, const at_line_verdict *verdict)
{
    status_respond(AT_ROW_DC, verdict);
}

void at_cmd_PW(CHAR *, USHORT, const at_line_verdict *verdict)
{
    status_respond(AT_ROW_PW, verdict);
}

/* &LS=... only logged */
void at_cmd_LS(CHAR *, USHORT len, const at_line_verdict *)
{
    at_cmd_log(LOG_DEBUG, "process cmd LS =%d !\r\n", len);
}

/* &ER=... the module refused a command */
void at_cmd_ER(CHAR *, USHORT len, const at_line_verdict *)
{
    at_cmd_log(LOG_DEBUG, "process cmd ER =%d !\r\n", len);
    at_cmd_log(LOG_WARNING, "process cmd ER!\r\n");
    at_sink.evt_post(EVT_CMD_ERROR);
}
