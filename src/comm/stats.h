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

/* Every counter: its id and its name in the statistics line and document. */
#define VESK_STATS(X)                                                                          \
    X(STAT_LINES_RECEIVED, "lines")                 /* complete lines handed to the dispatcher */ \
    X(STAT_READINGS, "readings")                    /* readings decoded and posted for publishing */ \
    X(STAT_REJECT_MALFORMED, "malformed")           /* reports of the wrong shape */             \
    X(STAT_REJECT_UNKNOWN, "unknown")               /* lines without a handler or not framed */  \
    X(STAT_REJECT_OVERLONG, "overlong")             /* lines dropped for being longer than a frame */ \
    X(STAT_PUBLISHED, "published")                  /* readings the broker acknowledged */       \
    X(STAT_DROP_FIFO_FULL, "drop_fifo")             /* readings dropped by the full publish queue */ \
    X(STAT_DROP_DISCONNECTED, "drop_disconnected")  /* readings that found no broker (or no uplink) */ \
    X(STAT_DROP_OFFLINE_FULL, "drop_offline")       /* readings pushed out of the full offline buffer */ \
    X(STAT_DROP_REFUSED, "drop_refused")            /* readings of a document the broker would not take */ \
    X(STAT_DROP_STOP, "drop_stop")                  /* readings unacknowledged when a stop ended the wait */ \
    X(STAT_SEND_REFUSED, "send_refused")            /* sends the MQTT library refused */         \
    X(STAT_BROKER_RECONNECTS, "reconnects")         /* successful connects after the first */    \
    X(STAT_LINK_RESTARTS, "link_restarts")          /* restarts of the module link from its reset */ \
    X(STAT_SERIAL_LOSSES, "serial_losses")          /* times the serial line went dead */        \
    X(STAT_DROP_SPOOL, "drop_spool")                /* readings of the spool lost: its limit, or damage */ \
    X(STAT_SPOOLED, "spooled")                      /* readings on disk now (a level, not a count) */ \
    X(STAT_RECOVERED, "recovered")                  /* readings found in the spool at start-up */

typedef enum {
#define VESK_STAT_ID(id, name) id,
    VESK_STATS(VESK_STAT_ID)
#undef VESK_STAT_ID
    STAT_COUNT
} vesk_stat_id;

void stats_add(vesk_stat_id id, ULONG n);
/* For a level such as `spooled`. */
void stats_set(vesk_stat_id id, ULONG n);
ULONG stats_get(vesk_stat_id id);
/* The counter's name in the statistics line and document, e.g. "published". */
const char *stats_name(vesk_stat_id id);
/* The broker in use, for a list of several brokers: its entry (1 for the first), 0 while
 * none is connected; -1 (the start) leaves it out of the line. */
void stats_set_broker(int entry);
/* Every counter as "name=value", separated by blanks, into `buf` (always terminated);
 * then " broker=N" for a list of brokers, and " config_errors=N" when start-up reported
 * N configuration errors. */
void stats_format(char *buf, size_t cap);
/* Writes the "stats: ..." log line with every counter. */
void stats_print_line(void);

#ifdef __cplusplus
}
#endif

#endif /* STATS_H */
