/*
 * Gateway runtime: the two mailboxes between the tasks, the receive task, the link task
 * and the publish task. The program's entry point is in ble_vesk_main.cpp.
 */
#ifndef BLE_VESK_H
#define BLE_VESK_H

#include <semaphore.h>

#include "ble/at_command.h"
#include "ble/reading.h"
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

/* Capacities of the two mailbox FIFOs. */
#define VESK_EVT_FIFO_SIZE  32
#define VESK_DATA_FIFO_SIZE 256

extern sem_t semSend;
extern sem_t semBle;

void Vesk_master_init(void);
void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt);
void Vesk_data_post(POST_DATA_TYPE_ENUM typ);
/* Kind of the reading the publish task took last (POST_DATA_MOTION before any). */
POST_DATA_TYPE_ENUM Vesk_get_post_data_type(void);

/* For a stop: the receive task reads no more from the serial line after its current
 * pass; waits up to `wait_ms` for that pass to end. TRUE when it has. */
BOOL Vesk_receive_stop(unsigned wait_ms);
/* For a stop (any thread but the publish task): asks the publish task to put every
 * reading still queued, and a pending batch, into the outbox and then to take no more
 * readings, only to hand the outbox on to the broker; waits up to `wait_ms` for it.
 * TRUE when it has done so; FALSE when it did not finish in time. */
BOOL Vesk_publish_stop(unsigned wait_ms);

/* FIFO access for the tasks. */
BOOL Vesk_evt_fifo_pop(AT_CMD_EVT_ENUM *evt);
BOOL Vesk_data_fifo_pop(Vesk_reading_struct *reading);
ULONG Vesk_data_dropped(void);

/* The link task's start phase and its reaction to one event. */
void Vesk_ble_start_phase(void);
void Vesk_ble_handle_evt(AT_CMD_EVT_ENUM evt);

void thread_uart(void *pvParam);
void thread_ble_state(void *pvParam);
void thread_send_mqtt(void *pvParam);

#ifdef __cplusplus
}
#endif

#endif /* BLE_VESK_H */
