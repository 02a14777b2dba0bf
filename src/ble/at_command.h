/*
 * BLE module protocol (linkcodec.o, made of the at_command_*.cpp files, one a role). It
 * knows nothing of its host: readings, link events and log lines leave through the sink
 * the host sets (at_cmd_sink); besides that it needs the serial write (portserial.h) and
 * the C library. The node's facts are in node.h; the wall clock that tests replace is in
 * test_hooks.h.
 */
#ifndef AT_COMMAND_H
#define AT_COMMAND_H

#include <stddef.h>

#include "../comm/myType.h"
#include "node.h"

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
    UCHAR dev_sn[20]; /* MAC text of the latest report, at most AT_MAC_TEXT_LEN characters */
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

/* ---- Sink: where readings, link events and log lines go -------------------------------- */

/* Link events, posted by the status responses and consumed by the link task. */
typedef enum {
    EVT_CONNECT_SUCCESS = 0,
    EVT_CONNECT_FAIL = 1,
    EVT_OPEN_IT_CH = 2,
    EVT_OPEN_ET_CH = 3,
    EVT_START_SAMPLE = 4,
    EVT_STOP_SAMPLE = 5,
    EVT_DISCONNECT = 6,
    EVT_RESET = 7,
    EVT_CMD_ERROR = 8,
} AT_CMD_EVT_ENUM;

/* Kind of a reading waiting to be published. */
typedef enum {
    POST_DATA_MOTION = 0,
    POST_DATA_EVIRMENT = 1,
} POST_DATA_TYPE_ENUM;

/* What the protocol hands its host, all on the thread that dispatches the lines: each
 * decoded report (m_dev holds its values while the call lasts), each link event, and
 * each log line, formatted, with its own line end and its priority (<syslog.h>: LOG_DEBUG
 * for the lines of each command and report, LOG_WARNING for a refusal or a malformed
 * report). */
typedef struct {
    void (*data_post)(POST_DATA_TYPE_ENUM typ);
    void (*evt_post)(AT_CMD_EVT_ENUM evt);
    void (*log_write)(int prio, const void *text, size_t len);
} at_cmd_sink;

/* Copies the host's sink, every member set; NULL sets the default back: the two posts
 * below and standard output. Set before the first line is dispatched (it is read without
 * a lock). */
void at_cmd_set_sink(const at_cmd_sink *sink);

/* The default sink's posts: the gateway runtime's two mailboxes (ble_vesk.cpp). A host
 * that sets no sink of its own provides them. */
void Vesk_data_post(POST_DATA_TYPE_ENUM typ);
void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt);

/* ---- Classifier ------------------------------------------------------------------------ */

/* The response table's rows, in the order they are compared: the row's name, its
 * prefix and its handler. The one list yields AT_ROW_ENUM, the table uartCmd and the
 * handlers' declarations. */
#define AT_RESPONSE_ROWS(X)                                                                        \
    X(CN, "&CN=", at_cmd_CN) /* connect */                                                         \
    X(CF, "&CF=", at_cmd_CF) /* sampling configuration */                                          \
    X(IT, "&IT=", at_cmd_IT) /* inertial channel */                                                \
    X(ET, "&ET=", at_cmd_ET) /* environmental channel */                                           \
    X(DT, "&DT=", at_cmd_DT) /* motion report */                                                   \
    X(VT, "&VT=", at_cmd_VT) /* environment report */                                              \
    X(DC, "&DC=", at_cmd_DC) /* disconnect */                                                      \
    X(LS, "&LS=", at_cmd_LS) /* link status, only logged */                                        \
    X(PW, "&PW=", at_cmd_PW) /* module power-on */                                                 \
    X(ER, "&ER=", at_cmd_ER) /* the module refused a command */

/* The rows of the response table; AT_ROW_NONE is the end row: a line that no handler
 * takes. */
typedef enum {
#define AT_ROW_NAME(code, prefix, handler) AT_ROW_##code,
    AT_RESPONSE_ROWS(AT_ROW_NAME)
#undef AT_ROW_NAME
    AT_ROW_NONE
} AT_ROW_ENUM;

/* What one complete line is. Every line is classified once, on the receive task, and
 * everyone who acts on it (the dispatcher, the link supervisor, the statistics) works
 * from this verdict, so that they cannot read the same line two ways. */
typedef struct {
    /* What the dispatcher returns for the line: 0 a handler takes it, -1 it does not
     * start with "&", -2 it does not end with "\n", -3 no row has its prefix. */
    SHORT result;
    /* Its response-table row; AT_ROW_NONE unless `result` is 0. */
    AT_ROW_ENUM row;
    /* The two characters after the prefix, as the hexadecimal converter reads them
     * (convert_string_2_hex8; what the connect response's log line shows). Missing
     * characters read as NUL. */
    UCHAR status;
    /* Those two characters are "00", the module's success. A status that is not two
     * hexadecimal digits is no success, whatever number the converter makes of it
     * ("/G" reads as 0). */
    BOOL status_ok;
    /* The line has its row's shape: a report has exactly its fields (see at_cmd_DT and
     * at_cmd_VT); a report of any other shape is malformed and rejected whole. TRUE for
     * the rows whose handler takes any line; FALSE when there is no row. */
    BOOL shaped;
} at_line_verdict;

/* Classifies one complete line (its true length, "\n" included); writes nothing to it. */
void at_line_classify(const CHAR *line, USHORT len, at_line_verdict *verdict);

/* ---- Response table and dispatch ----------------------------------------------------- */

/* A handler gets the frame, its true length and the frame's verdict. */
typedef void (*uartCmdHandler)(CHAR *buf, USHORT len, const at_line_verdict *verdict);

typedef struct uartCmdProcess_t {
    BOOL continual;        /* FALSE only in the end row */
    const CHAR *cmdString; /* four-character prefix, "&XX=" */
    uartCmdHandler processer;
} uartCmdProcess;

extern const uartCmdProcess uartCmd[AT_ROW_NONE + 1];

BOOL Uart_frame_over(UCHAR *buf, USHORT len);
/* Acts on one complete line as its verdict says: every line that starts with "&" and
 * ends with "\n" stamps the record with its arrival, and its row's handler, if any, runs.
 * Returns verdict->result. */
SHORT at_command_dispatch(CHAR *strBuf, USHORT len, const at_line_verdict *verdict);
/* The same, with the arrival stamp the host took: a host that reads several lines at
 * once stamps them all with the time of that read. */
SHORT at_command_dispatch_at(CHAR *strBuf, USHORT len, const at_line_verdict *verdict,
                             LLONG arrival_ms);
/* The protocol's wall clock (at_cmd_clock, test_hooks.h) in milliseconds since the
 * epoch, as the stamps take it. */
LLONG at_cmd_now_ms(void);
/* Classifies one complete line and dispatches it, for a host that needs nothing else of
 * the verdict. Returns what at_command_dispatch returns. */
SHORT at_command_process(CHAR *strBuf, USHORT len);

void at_cmd_get_value(char *buf, int len, int x, char *desBuf, int l);
UCHAR convert_string_2_hex8(CHAR *ascii);
SHORT convert_string_2_hex16(CHAR *ascii);
UINT convert_string_2_hex32(CHAR *ascii);

/* Response handlers (at_cmd_CN ...), reached through `uartCmd`. */
#define AT_HANDLER_DECL(code, prefix, handler)                                                     \
    void handler(CHAR *buf, USHORT len, const at_line_verdict *verdict);
AT_RESPONSE_ROWS(AT_HANDLER_DECL)
#undef AT_HANDLER_DECL

/* ---- Command encoder ----------------------------------------------------------------- */

void vesk_enable_RESET_Module(void);
void vesk_connect_dev(UCHAR *mac);
void vesk_disconnect_dev(UCHAR *mac);
void vesk_enable_IT_dev(UCHAR *mac, BOOL on);
void vesk_enable_ET_dev(UCHAR *mac, BOOL on);
void vesk_enable_sample_dev(UCHAR *mac, USHORT frq, UCHAR mod);
/* TRUE for a sampling period, in milliseconds, that the node takes from the link. */
BOOL vesk_period_supported(ULONG period_ms);

#ifdef __cplusplus
}
#endif

#endif /* AT_COMMAND_H */
