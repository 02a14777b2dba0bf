/*
 * Gateway runtime: start-up, the two mailboxes between the tasks, the receive task,
 * the link task and the publish task.
 */
#ifndef BLE_VESK_H
#define BLE_VESK_H

#include <semaphore.h>

#include "ble/at_command.h"
#include "comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Link events, posted by the response handlers and consumed by the link task. */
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

/* One reading as posted: its kind and a copy of the record taken at the post. */
typedef struct {
    POST_DATA_TYPE_ENUM kind;
    Vesk_data_struct dev;
} Vesk_reading_struct;

/* Capacities of the two mailbox FIFOs. */
#define VESK_EVT_FIFO_SIZE  32
#define VESK_DATA_FIFO_SIZE 256

extern sem_t semSend;
extern sem_t semBle;

void Vesk_master_init(void);
void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt);
void Vesk_data_post(POST_DATA_TYPE_ENUM typ);
POST_DATA_TYPE_ENUM Vesk_get_post_data_type(void);

/* The reading the publish task is publishing now (the latest taken from the FIFO). */
const Vesk_reading_struct *Vesk_get_post_reading(void);

/* ---- Pieces of the tasks, callable on their own ------------------------------------- */

/* Dispatcher that receives each complete line (at_command_process in the gateway). */
typedef SHORT (*vesk_dispatch_fn)(CHAR *line, USHORT len);

/* Queues one chunk read from the serial port and hands every line it completes,
 * "\n" included, to `dispatch`, in arrival order. A line that reaches
 * UART_BUFFER_SIZE bytes without a "\n" is dropped whole. */
void Vesk_uart_rx_chunk(CHAR *chunk, USHORT len, vesk_dispatch_fn dispatch);
/* Forgets any partial line (the ring queue is cleared too). */
void Vesk_uart_rx_reset(void);

/* The link task's start phase and its reaction to one event. */
void Vesk_ble_start_phase(void);
void Vesk_ble_handle_evt(AT_CMD_EVT_ENUM evt);

/* Pause used by the link task; tests point it at a recorder. */
typedef void (*vesk_sleep_fn)(ULONG ms);
extern vesk_sleep_fn vesk_sleep_ms;

/* FIFO access for the tasks and for tests. */
BOOL Vesk_evt_fifo_pop(AT_CMD_EVT_ENUM *evt);
BOOL Vesk_data_fifo_pop(Vesk_reading_struct *reading);
ULONG Vesk_data_dropped(void);
void Vesk_mailbox_reset(void);

void thread_uart(void *pvParam);
void thread_ble_state(void *pvParam);
void thread_send_mqtt(void *pvParam);

#ifdef __cplusplus
}
#endif

#endif /* BLE_VESK_H */
