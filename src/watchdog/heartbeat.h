/*
 * Heartbeats of the gateway's own tasks, so that the watchdog is fed only while every
 * one of them is alive. Each task beats at least every few seconds, its waits included
 * (they are timed waits that loop); the main thread asks, before each feed, whether a
 * task that runs has been silent too long. The MQTT library's threads are not ours to
 * beat: a broker or library that stops acknowledging is the uplink's business. Nor is the
 * log's writer: it may wait on a reader of standard output that stopped, for as long as
 * that reader likes, and holds nobody up meanwhile.
 */
#ifndef HEARTBEAT_H
#define HEARTBEAT_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HB_RECEIVE, /* vesk_uart */
    HB_LINK,    /* vesk_link */
    HB_PUBLISH, /* vesk_publish */
    HB_UPLINK,  /* vesk_uplink: reconnection and statistics */
    HB_COUNT
} vesk_task_id;

/* A task silent this long is taken for hung: the watchdog is fed no more. */
#define HEARTBEAT_LIMIT_MS 30000
/* The longest a task's wait lasts before it beats again. */
#define HEARTBEAT_WAIT_MS 5000

/* The task is alive now; the first beat also starts its supervision. Any thread, no
 * lock: one atomic store. */
void heartbeat_beat(vesk_task_id id);
/* The first task that beat once and has not beaten within `limit_ms` of `now_ms`
 * (monotonic), with how long it has been silent; -1 when every task is alive. */
int heartbeat_silent(LLONG now_ms, LLONG limit_ms, LLONG *silent_ms);
/* The task's name in the log, e.g. "publish". */
const char *heartbeat_name(vesk_task_id id);

#ifdef __cplusplus
}
#endif

#endif /* HEARTBEAT_H */
