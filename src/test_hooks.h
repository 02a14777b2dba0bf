/*
 * Test seams: the few hooks through which the tests replace time, or take down and set
 * up again what the gateway sets up once. The gateway itself never changes them; each
 * is defined in a "Test seams" section at the end of its module.
 */
#ifndef TEST_HOOKS_H
#define TEST_HOOKS_H

#include <sys/time.h>

#include "ble/reading.h"
#include "comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pause of the link task, in milliseconds; a real sleep unless a test records it
 * (ble_vesk.cpp). */
typedef void (*vesk_sleep_fn)(ULONG ms);
extern vesk_sleep_fn vesk_sleep_ms;

/* Wall clock of the protocol, for frame time stamps and the configuration word;
 * gettimeofday unless a test sets its own time (ble/at_command_sink.cpp, in linkcodec.o). */
typedef int (*at_cmd_clock_fn)(struct timeval *tv);
extern at_cmd_clock_fn at_cmd_clock;

/* Monotonic clock of the link supervisor, in milliseconds; tests set their own time
 * (link/link_supervisor.cpp). */
typedef LLONG (*link_clock_fn)(void);
extern link_clock_fn link_supervisor_clock;

/* Forgets every answer awaited, the sampling state and a pending restart
 * (link/link_supervisor.cpp). */
void link_supervisor_reset(void);

/* Empties both mailboxes and their drop counts (ble_vesk.cpp). */
void Vesk_mailbox_reset(void);

/* One pass of the receive task: its pause on a busy line, one read of the serial line
 * and the lines it completes dispatched (ble_vesk.cpp). */
void Vesk_receive_pass(void);
/* Whether the receive task judges the line busy, and when its last read brought bytes
 * (monotonic ns), as the next pass's pause is reckoned from them (ble_vesk.cpp). */
BOOL Vesk_receive_line_busy(void);
long long Vesk_receive_last_bytes_ns(void);
/* What one wake-up of the publish task does when every reading is a document of its
 * own, with `publish` for each reading: every reading queued, oldest first, then the
 * outbox's pump. Returns the readings taken (ble_vesk.cpp). */
unsigned Vesk_publish_woken_each(void (*publish)(const Vesk_reading_struct *reading));

/* Takes down the uplink task, the MQTT client and its connection's state, so that a test
 * can run Mqtt_init again (mqtt/uplink_task.cpp); the client's part of it
 * (mqtt/mqtt.cpp). */
void Mqtt_teardown(void);
void Mqtt_client_teardown(void);
/* Stops the uplink task; the next uplink_task_start starts it anew
 * (mqtt/uplink_task.cpp). */
void uplink_task_stop(void);

/* A failed connect attempt with the library's failure code and message, as the rule
 * for the line about retained messages takes it (mqtt/mqtt.cpp). */
void Mqtt_note_failed_connect(int code, const char *message);

/* Monotonic clock of the MQTT connection history, in milliseconds
 * (mqtt/uplink_task.cpp). */
typedef LLONG (*mqtt_clock_fn)(void);
extern mqtt_clock_fn mqtt_clock;
/* What the connect and connection-lost callbacks note, without a broker (a loss asks the
 * outbox whether the connection carried acknowledgements; and a failed connect attempt);
 * the ceiling of the pause before the next reconnection attempt; and the attempts made
 * so far, as the reconnect thread counts them (mqtt/mqtt.cpp). */
void Mqtt_connection_up(void);
void Mqtt_connection_down(void);
void Mqtt_connect_failed(void);
unsigned Mqtt_next_retry_seconds(void);
void Mqtt_retry_attempts_made(unsigned n); /* mqtt/uplink_task.cpp */

/* The descriptor the log's writer writes to, 1 unless a test points it at a pipe of its
 * own; set before vesk_log_start. And the writer's end: what is queued is written, stdout
 * is given back to stdio, and the log is synchronous again with an empty queue and no
 * drops counted, as before vesk_log_start (comm/log.cpp). */
void vesk_log_set_fd(int fd);
void vesk_log_stop(void);

/* Forgets the clock line written, so that the next one comes at once
 * (comm/wall_clock.cpp). */
void wall_clock_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* TEST_HOOKS_H */
