/*
 * Outbox: every document the gateway publishes waits here, in order, until the broker
 * has acknowledged it. The MQTT library is handed at most OUTBOX_WINDOW documents at a
 * time and only while the broker is connected, so its own lists stay short and nothing
 * of the publish path ever waits on a connect attempt. A document leaves the outbox
 * when the library reports its delivery; on a connection loss every document not yet
 * acknowledged goes back, in its order, in front of those still waiting, and is sent
 * again after the next connect whatever the broker remembers of the session. QoS 1 is
 * at least once: a duplicate after a drop is possible, a loss is not.
 *
 * Capacity: BLE_VESK_MQTT_OFFLINE_BUFFER=N readings (not documents) may wait while the
 * broker is away; when more come, the oldest waiting are dropped and counted
 * (drop_offline). With N = 0 a document made while the broker is away is dropped
 * (drop_disconnected), but what was made while connected is still sent after the next
 * connect. While connected the outbox holds at least OUTBOX_MIN_READINGS readings.
 *
 * A document the broker will not take (it closes the connection each time it gets it)
 * is found by its strikes: after a suspicious loss (one within a second of a send) only
 * the oldest document goes out until it is acknowledged, and a loss within a second of
 * sending it again is a strike against it. At three in a row a document larger than
 * every one the broker acknowledged (or before it acknowledged any) is split into
 * one-reading documents if it has several readings, and so is every document of several
 * readings at least as large after it, each with one log line naming its size; a
 * one-reading document larger than documents that went through is dropped
 * (drop_refused), with its line. A broker that refuses documents whatever their size
 * (no larger one went through, or nothing did and the document holds one reading) is
 * refusing the topic, not the document: its readings stay, and one line says so until
 * a document goes through again.
 *
 * Threads: outbox_put and outbox_pump run on the publish task (the only sender of
 * documents);
 * outbox_delivered, outbox_connected and outbox_connection_lost on the library's
 * threads or the reconnect task. One short lock covers the queue; the library is never
 * called while it is held.
 */
#ifndef OUTBOX_H
#define OUTBOX_H

#include <stddef.h>

#include "../comm/myType.h"
#include "../spool/spool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Documents the library holds at most: sent and not yet acknowledged. */
#define OUTBOX_WINDOW 10
/* Readings the outbox keeps at least while connected (a burst behind a slow broker). */
#define OUTBOX_MIN_READINGS 256
/* A connection with documents in flight and no acknowledgement for this long is given
 * up and made again. */
#define OUTBOX_ACK_TIMEOUT_MS 15000
/* A loss this soon after a send may be the broker refusing that document. */
#define OUTBOX_SUSPECT_MS 1000
/* Losses in a row at the same document before it is split or dropped. */
#define OUTBOX_STRIKES 3

/* Hands one document to the library on `topic`, the one it was made for. `context` goes
 * with it and comes back in outbox_delivered. Returns the library's result (0: taken). */
typedef int (*outbox_send_fn)(const char *topic, const char *text, unsigned len, void *context);
/* Opens a pass of the pump, on the pump's thread: TRUE when documents may be handed to
 * the sender now (mqtt.h: the sender's side of the connection). */
typedef BOOL (*outbox_ready_fn)(void);
/* Wakes the publish task so that it pumps the outbox (called on any thread, no lock
 * held). */
typedef void (*outbox_wake_fn)(void);

/* Takes the capacity from the settings table and forgets every document (start-up and
 * tests). */
void outbox_setup(void);
/* `ready` may be NULL: every pass may send. */
void outbox_set_sender(outbox_send_fn send, outbox_ready_fn ready);
void outbox_set_wake(outbox_wake_fn wake);

/* TRUE when a new document would be kept: connected, or the offline buffer on. */
BOOL outbox_takes_new(void);
/* Queues a document of `readings` readings; the outbox owns `text` (freed with cJSON_free)
 * from here on, also when it is dropped at once (and counted). */
void outbox_put(char *text, unsigned len, unsigned readings);
/* Opens a pass with the sender's `ready` and hands waiting documents to the library
 * while connected and the window has room. */
void outbox_pump(void);

/* The library reports a document acknowledged by the broker. */
void outbox_delivered(void *context);
/* A connection came up: sending may start. */
void outbox_connected(void);
/* The broker of the connection coming up is another than the last one's (an entry of the
 * broker list): the largest document the last one acknowledged says nothing of what this
 * one takes, and is forgotten. */
void outbox_broker_changed(void);
/* The connection is gone: what was in flight waits again, in front, in its order, and
 * the publish task is woken to see the loss. TRUE when the loss came right after the
 * suspect document was sent, or on a connection where a PUBACK refused a document and
 * none was acknowledged: the broker is there, and refused what it got. */
BOOL outbox_connection_lost(void);
/* What the broker of the connection coming up allows (MQTT 5's CONNACK; 3.1.1: 65535
 * and 0): documents in flight at most, and the largest packet (0: no limit). A waiting
 * document whose packet would be larger goes out one reading to a document; one reading
 * alone that large is dropped (drop_refused), with its line. Before outbox_connected. */
void outbox_set_broker_limits(unsigned receive_max, unsigned max_packet);
/* The bytes a PUBLISH of QoS 1 takes beyond its payload on `topic` under 3.1.1, for the
 * packet limit; MQTT 5 adds at most OUTBOX_V5_PROPERTIES (the properties' length and a
 * topic alias). */
#define OUTBOX_V5_PROPERTIES 4
unsigned outbox_publish_overhead(const char *topic);

/* Why an MQTT 5 broker's PUBACK refused a document. */
typedef enum {
    OUTBOX_REFUSED_TOO_LARGE, /* split it; one reading alone is dropped (drop_refused) */
    OUTBOX_REFUSED_QUOTA,     /* keep it, pause the sending */
    OUTBOX_REFUSED_FORBIDDEN, /* not authorised, topic invalid: keep it, growing pause */
    OUTBOX_REFUSED_OTHER      /* keep it, growing pause */
} outbox_refusal;
/* The broker refused the document of `context`; `words` name the reason code (and the
 * broker's reason string, escaped). The document waits again in its place, or is split
 * or dropped; a pause that grows from 1 s to 30 s holds every sending back, until an
 * acknowledgement starts it over. One line for each kind of refusal until then. */
void outbox_refused(void *context, outbox_refusal why, const char *words);
/* On the uplink task's tick: wakes the publish task when a pause of the sending ended. */
void outbox_tick(void);

/* TRUE when the broker acknowledged a document on the connection now up, or on the last
 * one when none is up. */
BOOL outbox_connection_acked(void);
/* TRUE when documents are in flight and none was acknowledged for
 * OUTBOX_ACK_TIMEOUT_MS. */
BOOL outbox_stalled(void);

/* Readings in the outbox (waiting and in flight). */
unsigned long outbox_readings(void);
/* Documents in flight. */
unsigned outbox_in_flight(void);
/* Waits until the outbox is empty, at most `wait_ms`; TRUE when it is. */
BOOL outbox_wait_empty(unsigned wait_ms);
/* For a stop: drops what is left, counted as drop_stop; returns the readings dropped. */
unsigned long outbox_drop_all(void);

/* A lasting copy of a topic: the same pointer for the same text, never freed. */
const char *outbox_topic(const char *topic);
/* The topic the documents made from now on are for (the data topic). */
void outbox_set_topic(const char *topic);

/* ---- The spool under the head (spool/spool.h), for the spool's thread ---------------------
 * With a spool, a document made while the head is full joins the tail on disk instead
 * of pushing the oldest out; a document waits in memory at most the sync interval (none
 * while the broker is away) before a copy of it is on disk. */

/* Documents made from now on are numbered above `after_seq` (what the spool holds). */
void outbox_spool_resume(uint64_t after_seq);
/* Hands the spool a copy of every document not on disk made at or before
 * `made_before_ms` (INT64_MAX: all), in their order. */
void outbox_spool_due(LLONG made_before_ms);
/* When the oldest document not on disk was made, or -1. */
LLONG outbox_spool_next_due(void);
/* Readings the head may take from the tail now. */
unsigned long outbox_spool_room(void);
/* Tail documents join the head, in their order; the outbox owns their texts. */
void outbox_spool_refill(spool_doc *docs, unsigned n);
/* Copies that never reached the disk. */
void outbox_spool_lost(const uint64_t *seqs, unsigned n);
/* Every document numbered below this is acknowledged or dropped. */
uint64_t outbox_acked_below(void);
/* Readings of the head that are on disk. */
unsigned long outbox_spooled_readings(void);
/* The functions above as the spool's view of the head, for spool_start. */
const spool_head *outbox_spool_head(void);
/* For a stop with a spool: forgets the head; what is not on disk is counted as
 * drop_stop. Returns the readings it held that are on disk. */
unsigned long outbox_stop_spooled(void);

#ifdef __cplusplus
}
#endif

#endif /* OUTBOX_H */
