/*
 * Outbox: the offline buffer's settings and the counts of what became of each reading
 * handed to the MQTT library; see outbox.h.
 *
 * Threads: outbox_accepts and outbox_sent run on the publish task; the completion
 * callbacks on the library's threads, where they only count.
 */
#include "outbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../comm/stats.h"

namespace
{

constexpr long REFUSAL_LOG_INTERVAL_MS = 10000;

std::atomic<bool> client_ready{false};

/* Publishes the library took (accepted) and those it finished (acknowledged, or failed).
 * Those taken but neither finished nor pending any more were pushed out of the full
 * buffer: `dropped` counts them as far as they have been found. */
std::atomic<ULONG> accepted{0};
std::atomic<ULONG> finished{0};
ULONG dropped; /* publish task only */

std::mutex refusal_lock;
ULONG refused_total;
ULONG refused_logged;
LLONG refusal_log_ms;

void on_publish_done(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    finished.fetch_add(1);
}

/* The library gave the publish up (the connection went while it was in flight, with a
 * clean session): the reading is lost, and it counts as lost to the disconnection. */
void on_publish_failed(void *context, MQTTAsync_failureData *response)
{
    (void)context;
    (void)response;
    finished.fetch_add(1);
    stats_add(STAT_DROP_DISCONNECTED, 1);
}

/* Publishes the library still holds: queued and in flight. -1 when it cannot tell. */
long pending_in_library(MQTTAsync client)
{
    MQTTAsync_token *tokens = NULL;
    if (MQTTAsync_getPendingTokens(client, &tokens) != MQTTASYNC_SUCCESS)
        return -1;
    long n = 0;
    if (tokens != NULL) {
        while (tokens[n] != -1)
            n++;
        MQTTAsync_free(tokens);
    }
    return n;
}

/* Once more is outstanding than the buffer holds, the library has begun to push out its
 * oldest: what it no longer holds, and never finished, was dropped. The pending count is
 * taken before the finished count, so a completion in between can only hide a drop
 * until the next look, never invent one. */
void count_buffer_drops(MQTTAsync client)
{
    LLONG taken = (LLONG)accepted.load();
    if (taken - (LLONG)finished.load() - (LLONG)dropped <= (LLONG)outbox_limit())
        return;
    long pending = pending_in_library(client);
    if (pending < 0)
        return;
    /* Other publishes (the status topic) may be pending too: that only hides a drop. */
    LLONG gone = taken - (LLONG)finished.load() - (LLONG)pending;
    if (gone > (LLONG)dropped) {
        stats_add(STAT_DROP_OFFLINE_FULL, (ULONG)(gone - (LLONG)dropped));
        dropped = (ULONG)gone;
    }
}

/* The first refusal, then at most one line every 10 s with the count since the last. */
void log_refusal(int rc)
{
    ULONG since = 0, total = 0;
    {
        std::lock_guard<std::mutex> guard(refusal_lock);
        refused_total++;
        LLONG now = vesk_monotonic_ms();
        if (refused_logged != 0 && now - refusal_log_ms < REFUSAL_LOG_INTERVAL_MS)
            return;
        since = refused_total - refused_logged;
        total = refused_total;
        refused_logged = refused_total;
        refusal_log_ms = now;
    }
    if (since == 1)
        printf("Failed to start sendMessage, return code %d\n", rc);
    else
        printf("Failed to start sendMessage, return code %d (%lu refused since the last line, "
               "%lu in all)\n",
               rc, (unsigned long)since, (unsigned long)total);
}

} // namespace

extern "C" {

BOOL outbox_buffering(void)
{
    return settings_number(SET_MQTT_OFFLINE_BUFFER) > 0 ? TRUE : FALSE;
}

int outbox_limit(void)
{
    long n = settings_number(SET_MQTT_OFFLINE_BUFFER);
    return n > OUTBOX_MAX_BUFFERED_DEFAULT ? (int)n : OUTBOX_MAX_BUFFERED_DEFAULT;
}

void outbox_create_options(MQTTAsync_createOptions *opts)
{
    /* This library takes struct_version 0 to 2 only; 2 carries deleteOldestMessages. */
    *opts = MQTTAsync_createOptions_initializer;
    opts->struct_version = 2;
    opts->maxBufferedMessages = outbox_limit();
    if (outbox_buffering()) {
        opts->sendWhileDisconnected = 1;
        opts->allowDisconnectedSendAtAnyTime = 1;
        /* The newest readings are worth the most: the oldest make room. */
        opts->deleteOldestMessages = 1;
    } else {
        /* A full library refuses the send, which is logged, instead of memory growing. */
        opts->sendWhileDisconnected = 0;
        opts->deleteOldestMessages = 0;
    }
}

int outbox_cleansession(void)
{
    return outbox_buffering() ? 0 : 1;
}

void outbox_client_ready(void)
{
    client_ready.store(true);
}

BOOL outbox_accepts(BOOL connected)
{
    if (connected || (outbox_buffering() && client_ready.load()))
        return TRUE;
    stats_add(STAT_DROP_DISCONNECTED, 1);
    return FALSE;
}

void outbox_response_options(MQTTAsync_responseOptions *opts, MQTTAsync client)
{
    opts->onSuccess = on_publish_done;
    opts->onFailure = on_publish_failed;
    opts->context = client;
}

void outbox_sent(MQTTAsync client, int rc)
{
    /* The connection went between the publish task's check and the send (only possible
     * without the buffer): the reading found the broker disconnected, like those dropped
     * before the send, and nothing was refused. */
    if (rc == MQTTASYNC_DISCONNECTED) {
        stats_add(STAT_DROP_DISCONNECTED, 1);
        return;
    }
    if (rc != MQTTASYNC_SUCCESS) {
        stats_add(STAT_SEND_REFUSED, 1);
        log_refusal(rc);
        return;
    }
    accepted.fetch_add(1);
    stats_add(STAT_PUBLISHED, 1);
    if (outbox_buffering())
        count_buffer_drops(client);
}

} /* extern "C" */
