/*
 * Receive ring queue. The receive task pushes every chunk it reads from the serial
 * port and pops the whole content once a frame end has arrived.
 *
 * One cell of the storage always stays empty, so equal head and tail mean "empty"
 * and a full queue (4095 bytes) never looks empty. Every operation is a few index
 * calculations plus at most two block copies, split at the end of the storage.
 */
#include "buffer_queue.h"

#include <string.h>

UCHAR g_send_queue[BUFFER_SIZE];
QUEUE_T g_queue;

/* Bytes held and room left; the two always add up to BUFFER_LEN. */
#define QUEUE_LENGTH()                                                                             \
    ((USHORT)(g_queue.g_tail >= g_queue.g_head ? g_queue.g_tail - g_queue.g_head                   \
                                               : BUFFER_SIZE - g_queue.g_head + g_queue.g_tail))
#define QUEUE_FREE()                                                                               \
    ((USHORT)(g_queue.g_tail >= g_queue.g_head ? BUFFER_LEN - g_queue.g_tail + g_queue.g_head      \
                                               : g_queue.g_head - g_queue.g_tail - 1))

static_assert(BUFFER_SIZE <= 65536, "indices are 16-bit");

/* Appends len bytes; when they do not fit, the oldest bytes make room for them. */
static void copyIntoBuffer(const CHAR *p_data, USHORT len)
{
    if (len == 0 || p_data == NULL)
        return;
    if (len > BUFFER_LEN) {
        /* Only the newest BUFFER_LEN input bytes can ever be held. */
        p_data += len - BUFFER_LEN;
        len = BUFFER_LEN;
    }
    USHORT room = QUEUE_FREE();
    if (len > room) {
        unsigned head = g_queue.g_head + (unsigned)(len - room);
        if (head >= BUFFER_SIZE)
            head -= BUFFER_SIZE;
        g_queue.g_head = (USHORT)head;
        /* The bytes a pending peek copied out may be gone now: cancel it. */
        g_queue.g_peek = g_queue.g_head;
    }
    unsigned tail = g_queue.g_tail;
    if (tail + len >= BUFFER_SIZE) {
        unsigned first = BUFFER_SIZE - tail;
        memcpy(&g_send_queue[tail], p_data, first);
        memcpy(&g_send_queue[0], p_data + first, len - first);
        g_queue.g_tail = (USHORT)(len - first);
    } else {
        memcpy(&g_send_queue[tail], p_data, len);
        g_queue.g_tail = (USHORT)(tail + len);
    }
}

/* Copies up to len of the oldest bytes out and marks where they end. */
static USHORT peekBuffer(CHAR *p_data, USHORT len)
{
    if (len == 0 || p_data == NULL)
        return 0;
    USHORT held = QUEUE_LENGTH();
    USHORT n = len < held ? len : held;
    unsigned head = g_queue.g_head;
    if (head + n >= BUFFER_SIZE) {
        unsigned first = BUFFER_SIZE - head;
        memcpy(p_data, &g_send_queue[head], first);
        memcpy(p_data + first, &g_send_queue[0], n - first);
        g_queue.g_peek = (USHORT)(n - first);
    } else {
        memcpy(p_data, &g_send_queue[head], n);
        g_queue.g_peek = (USHORT)(head + n);
    }
    return n;
}

/* Drops everything the latest peek copied out. */
static void removeDataOut(void)
{
    g_queue.g_head = g_queue.g_peek;
}

extern "C" {

void buffer_queue_PushBytes(CHAR *p_data, USHORT len)
{
    copyIntoBuffer(p_data, len);
}

USHORT buffer_queue_PopBytes(CHAR *p_data, USHORT len)
{
    USHORT n = peekBuffer(p_data, len);
    removeDataOut();
    return n;
}

USHORT buffer_queue_PeekBytes(CHAR *p_data, USHORT len)
{
    return peekBuffer(p_data, len);
}

void buffer_queue_removePeekBytes(void)
{
    removeDataOut();
}

USHORT buffer_queue_GetBufferCapacity(void)
{
    return BUFFER_LEN;
}

USHORT buffer_queue_GetDataSize(void)
{
    return QUEUE_LENGTH();
}

USHORT buffer_queue_GetAvailableSize(void)
{
    return QUEUE_FREE();
}

void buffer_queue_ClearBuffer(void)
{
    g_queue.g_tail = 0;
    g_queue.g_peek = 0;
    g_queue.g_head = 0;
}

} /* extern "C" */
