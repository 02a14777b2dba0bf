/*
 * Outbox: what becomes of a reading once the publish task hands it to the MQTT library.
 *
 * With BLE_VESK_MQTT_OFFLINE_BUFFER=N above 0 the library itself keeps up to N readings
 * (at least the 256 that bound unacknowledged publishes) while the broker is away and
 * sends them in order after the reconnect; the session is persistent (cleansession 0)
 * so that publishes in flight at a drop are sent again too. The library drops its
 * oldest reading silently when full; the outbox counts those drops itself. With N = 0
 * a reading that finds the broker away is dropped, as it always was.
 *
 * Every send is counted (published, refused), and a refused send is logged at the
 * first refusal, then at most once every 10 s with the count.
 */
#ifndef OUTBOX_H
#define OUTBOX_H

#include <MQTTAsync.h>

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Unacknowledged publishes the library may hold without the offline buffer. */
#define OUTBOX_MAX_BUFFERED_DEFAULT 256

/* Readings the library may hold unsent: max(N, 256) with the buffer, 256 without. */
int outbox_limit(void);
/* TRUE when BLE_VESK_MQTT_OFFLINE_BUFFER is above 0. */
BOOL outbox_buffering(void);
/* Client creation options for the library's own buffer. */
void outbox_create_options(MQTTAsync_createOptions *opts);
/* 0 while the buffer is on (a persistent session), 1 otherwise. */
int outbox_cleansession(void);
/* Called once the client exists: from then on the library takes publishes while
 * disconnected (when the buffer is on), also before the first connection. */
void outbox_client_ready(void);

/* TRUE when a reading may be handed to the library now: connected, or buffering. A
 * reading refused here is counted as dropped for a disconnected broker. */
BOOL outbox_accepts(BOOL connected);
/* Fills the response options of one publish so that its completion is counted. */
void outbox_response_options(MQTTAsync_responseOptions *opts, MQTTAsync client);
/* Counts the result of one MQTTAsync_sendMessage and logs a refusal (rate-limited). */
void outbox_sent(MQTTAsync client, int rc);

#ifdef __cplusplus
}
#endif

#endif /* OUTBOX_H */
