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

/* Capacities of the two mailbox FIFOs. The publish queue rides out the publish task
 * being held off the processor on a loaded board (or while it hands a backlog to the
 * broker): 4096 readings are 11 s at the line's full speed, in 320 KB. */
#define VESK_EVT_FIFO_SIZE  32
#define VESK_DATA_FIFO_SIZE 4096

extern sem_t semSend;
extern sem_t semBle;

/* Sets the protocol's sink to the two mailbox posts (Vesk_data_post, Vesk_ble_evt_post,
 * declared with the sink in ble/at_command.h) and the log, then starts the tasks. */
void Vesk_master_init(void);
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

/* The receive task's line function: one complete line ("\n" included) classified,
 * shown to the link supervisor, dispatched, counted. Returns what the dispatcher does. */
SHORT vesk_dispatch_line(CHAR *line, USHORT len);

/* The link task's start phase and its reaction to one event. */
void Vesk_ble_start_phase(void);
void Vesk_ble_handle_evt(AT_CMD_EVT_ENUM evt);
/* The link task's wait for its next event, no longer than the link supervisor allows
 * nor than a heartbeat's wait. TRUE when a wake-up came. */
BOOL Vesk_ble_wait_evt(void);
/* When the link supervisor says the link must restart: the events still queued
 * dropped, then the start phase, supervised. TRUE when it restarted. */
BOOL Vesk_ble_restart_if_due(void);

void thread_uart(void *pvParam);
void thread_ble_state(void *pvParam);
void thread_send_mqtt(void *pvParam);

#ifdef __cplusplus
}
#endif

#endif /* BLE_VESK_H */
