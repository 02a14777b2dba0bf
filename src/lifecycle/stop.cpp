/*
 * The gateway's orderly stop; see stop.h.
 *
 * Reading ends first, so that every reading read before the signal is accounted for and
 * none after it. The readings still queued and a pending batch join the outbox. Without
 * a spool the broker gets up to 2 s to acknowledge them, and what it has not is counted
 * as dropped at the stop; with a spool everything not acknowledged is written and
 * synced instead, within the same 2 s, and nothing is dropped. Then one last statistics
 * line, and the broker's last word (the Stats document, "offline").
 */
#include "stop.h"

#include "../ble_vesk.h"
#include "../comm/log.h"
#include "../comm/stats.h"
#include "../mqtt/mqtt.h"
#include "../mqtt/outbox.h"
#include "../mqtt/uplink_task.h"
#include "../spool/spool.h"

/* How long the stop waits for the receive task's last pass, for the publish task to put
 * the readings still queued into the outbox, and then for the broker to acknowledge
 * what the outbox holds (or for the spool to have it on disk). */
#define STOP_RECEIVE_WAIT_MS  500
#define STOP_PUBLISH_WAIT_MS  1000
#define STOP_DELIVERY_WAIT_MS 2000

static void stop_reading(void)
{
    if (Vesk_receive_stop(STOP_RECEIVE_WAIT_MS) != TRUE)
        vesk_log(LOG_WARNING, "stop: receive task busy for %d ms\n", STOP_RECEIVE_WAIT_MS);
}

static void stop_publishing(void)
{
    if (Vesk_publish_stop(STOP_PUBLISH_WAIT_MS) != TRUE)
        vesk_log(LOG_WARNING, "stop: publish task busy for %d ms, readings still queued are lost\n",
                    STOP_PUBLISH_WAIT_MS);
}

/* Without a spool: the broker gets a while to acknowledge, the rest is dropped. */
static void stop_outbox_in_memory(void)
{
    if (Mqtt_is_connected() == TRUE)
        outbox_wait_empty(STOP_DELIVERY_WAIT_MS);
    unsigned long left = outbox_drop_all();
    if (left != 0)
        vesk_log(LOG_WARNING, "stop: %lu readings not acknowledged by the broker, dropped\n", left);
}

/* With a spool: everything not acknowledged is written and synced for the next start;
 * only what the disk would not take is dropped. */
static void stop_outbox_to_spool(void)
{
    unsigned long lost = 0;
    unsigned long on_disk = spool_flush(STOP_DELIVERY_WAIT_MS, &lost);
    on_disk += outbox_stop_spooled();
    stats_add(STAT_DROP_STOP, lost);
    stats_set(STAT_SPOOLED, on_disk);
    unsigned long dropped = stats_get(STAT_DROP_STOP);
    if (dropped != 0)
        vesk_log(LOG_WARNING, "stop: %lu readings could not be written to the spool, dropped\n", dropped);
    vesk_printf("stop: %lu readings left in the spool for the next start\n", on_disk);
}

static void stop_outbox(void)
{
    if (spool_configured() == TRUE)
        stop_outbox_to_spool();
    else
        stop_outbox_in_memory();
}

void vesk_stop(void)
{
    stop_reading();
    stop_publishing();
    stop_outbox();
    stats_print_line();
    uplink_say_offline();
    Mqtt_stop_diagnosis();
}
