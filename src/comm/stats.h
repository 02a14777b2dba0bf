/*
 * Counters of what the gateway has done since it started, kept by the module where each
 * event happens and read by whatever reports them. Any thread may count; each counter is
 * a relaxed atomic, so counting costs one instruction and takes no lock.
 *
 * Once nothing is queued or in flight, `readings` plus `recovered` equals `published`
 * plus every drop_ count: each reading is either acknowledged by the broker or dropped
 * for one reason. Without a spool `recovered` is 0; with one, what is still held at a
 * stop stays in the spool (`spooled`).
 */
#ifndef STATS_H
#define STATS_H

#include <stddef.h>

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    STAT_LINES_RECEIVED,    /* complete lines handed to the dispatcher */
    STAT_READINGS,          /* readings decoded and posted for publishing */
    STAT_REJECT_MALFORMED,  /* reports of the wrong shape */
    STAT_REJECT_UNKNOWN,    /* lines without a handler or not framed as a response */
    STAT_REJECT_OVERLONG,   /* lines dropped for being longer than a frame */
    STAT_PUBLISHED,         /* readings the broker acknowledged */
    STAT_DROP_FIFO_FULL,    /* readings dropped by the full publish queue */
    STAT_DROP_DISCONNECTED, /* readings that found the broker disconnected */
    STAT_DROP_OFFLINE_FULL, /* readings pushed out of the full offline buffer */
    STAT_DROP_REFUSED,      /* readings of a document the broker would not take */
    STAT_DROP_STOP,         /* readings still unacknowledged when a stop ended the wait */
    STAT_SEND_REFUSED,      /* sends the MQTT library refused */
    STAT_BROKER_RECONNECTS, /* successful connects after the first */
    STAT_LINK_RESTARTS,     /* restarts of the module link from its reset */
    STAT_SERIAL_LOSSES,     /* times the serial line went dead */
    STAT_DROP_SPOOL,        /* readings of the spool lost: its disk limit, or damage */
    STAT_SPOOLED,           /* readings on disk now (a level, not a count) */
    STAT_RECOVERED,         /* readings found in the spool at start-up */
    STAT_COUNT
} vesk_stat_id;

void stats_add(vesk_stat_id id, ULONG n);
/* For a level such as `spooled`. */
void stats_set(vesk_stat_id id, ULONG n);
ULONG stats_get(vesk_stat_id id);
/* The counter's name in the statistics line and document, e.g. "published". */
const char *stats_name(vesk_stat_id id);
/* Every counter as "name=value", separated by blanks, into `buf` (always terminated). */
void stats_format(char *buf, size_t cap);
/* Writes the "stats: ..." log line with every counter. */
void stats_print_line(void);

#ifdef __cplusplus
}
#endif

#endif /* STATS_H */
