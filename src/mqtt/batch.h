/*
 * Batched documents: with BLE_VESK_MQTT_BATCH=N above 1 the publish task collects up to
 * N readings, in arrival order, into one document's "data" array instead of publishing
 * each on its own. A document goes out when N readings are collected, when
 * BLE_VESK_MQTT_BATCH_MS have passed since its first reading came in, or when a reading of
 * another node arrives (a document holds one node's readings, under its "sn"). Each
 * element keeps its own shape and "ts". With N = 1 (the default) every reading is
 * published at once as the one-element document it always was.
 *
 * A batch goes out through the same publish path as a single reading, so a broker that
 * is away when it is due treats it as it treats any reading (dropped, or kept by the
 * offline buffer). On a stop the publish task puts every reading still queued into the
 * batch and then publishes it with Mqtt_batch_flush, whatever its size.
 *
 * Only the publish task drives the batch.
 */
#ifndef MQTT_BATCH_H
#define MQTT_BATCH_H

#include <time.h>

#include "../ble/reading.h"
#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest batch a document may hold. */
#define MQTT_BATCH_MAX 100

/* Takes the batch size and time limit from the settings table; forgets any pending
 * batch. Called by the publish task before its first reading. */
void Mqtt_batch_setup(void);

/* Readings a document holds at most (1: no batching). */
unsigned Mqtt_batch_size(void);

/* Publishes one reading: at once when batching is off, otherwise into the pending batch,
 * which goes out when it is full. A reading of another node, or one that came in after
 * the pending batch's time limit, makes that batch go out first. */
void Mqtt_batch_process(const Vesk_reading_struct *reading);

/* Readings the pending batch can still take; 1 when none is pending (the next reading
 * starts one) or batching is off. */
unsigned Mqtt_batch_room(void);

/* TRUE while a batch is pending, with the time (CLOCK_MONOTONIC) it is due in *due. */
BOOL Mqtt_batch_due(struct timespec *due);

/* Publishes the pending batch when its time limit has passed. */
void Mqtt_batch_flush_due(void);

/* Publishes the pending batch now, whatever its size. */
void Mqtt_batch_flush(void);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_BATCH_H */
