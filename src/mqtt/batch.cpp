/*
 * Batched documents; see batch.h.
 *
 * The pending batch is a fixed array of readings. Its time limit counts from its first
 * reading's arrival ("ts", stamped when the line came in), not from when the publish task
 * took it from the queue: a reading that came in within the limit joins the batch
 * however long it waited in the queue, and one that came in after it starts the next.
 * The moment the batch is due is kept on the monotonic clock, so that a step of the wall
 * clock can neither hold a batch back nor make it wait longer than the limit. Only the
 * publish task touches the batch (a stop's flush is the publish task's last job too), so
 * it needs no lock and readings leave in the order they came.
 */
#include "batch.h"

#include <string.h>

#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "mqtt.h"

namespace
{

unsigned batch_size = 1;
long batch_ms = 100;

Vesk_reading_struct pending[MQTT_BATCH_MAX];
unsigned pending_count;
LLONG pending_first_ms; /* arrival of the first reading, wall clock */
LLONG pending_due_ms; /* monotonic clock */

LLONG wall_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (LLONG)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* When a batch whose first reading arrived at `first_ms` is due, on the monotonic clock:
 * what is left of its limit, at least nothing and at most the whole limit. */
LLONG due_after_first(LLONG first_ms)
{
    LLONG left = first_ms + batch_ms - wall_now_ms();
    if (left < 0)
        left = 0;
    if (left > batch_ms)
        left = batch_ms;
    return vesk_monotonic_ms() + left;
}

bool same_node(const Vesk_reading_struct &a, const Vesk_reading_struct &b)
{
    return strncmp((const char *)a.dev.dev_sn, (const char *)b.dev.dev_sn, sizeof(a.dev.dev_sn)) ==
           0;
}

void publish_pending()
{
    if (pending_count == 0)
        return;
    unsigned n = pending_count;
    pending_count = 0;
    Mqtt_publish_readings(pending, n);
}

} // namespace

extern "C" {

void Mqtt_batch_setup(void)
{
    long n = settings_number(SET_MQTT_BATCH);
    batch_size = n < 1 ? 1u : n > MQTT_BATCH_MAX ? (unsigned)MQTT_BATCH_MAX : (unsigned)n;
    batch_ms = settings_number(SET_MQTT_BATCH_MS);
    if (batch_ms < 1)
        batch_ms = 1;
    pending_count = 0;
}

unsigned Mqtt_batch_size(void)
{
    return batch_size;
}

void Mqtt_batch_process(const Vesk_reading_struct *reading)
{
    if (batch_size <= 1) {
        Mqtt_process(reading);
        return;
    }
    if (pending_count > 0 &&
        (!same_node(pending[0], *reading) || reading->dev.send_tim >= pending_first_ms + batch_ms))
        publish_pending();
    if (pending_count == 0) {
        pending_first_ms = reading->dev.send_tim;
        pending_due_ms = due_after_first(pending_first_ms);
    }
    pending[pending_count++] = *reading;
    if (pending_count >= batch_size)
        publish_pending();
}

unsigned Mqtt_batch_room(void)
{
    return pending_count == 0 || batch_size <= 1 ? 1u : batch_size - pending_count;
}

BOOL Mqtt_batch_due(struct timespec *due)
{
    BOOL any = pending_count > 0 ? TRUE : FALSE;
    if (any)
        *due = vesk_monotonic_at_ms(pending_due_ms);
    return any;
}

void Mqtt_batch_flush_due(void)
{
    if (pending_count > 0 && vesk_monotonic_ms() >= pending_due_ms)
        publish_pending();
}

void Mqtt_batch_flush(void)
{
    publish_pending();
}

} /* extern "C" */
