/*
 * Receive ring queue: one static 4096-cell queue that holds at most 4095 bytes.
 * A push that does not fit drops the oldest bytes; nothing here blocks or fails.
 * Used by the receive task alone, so there is no lock.
 */
#ifndef BUFFER_QUEUE_H
#define BUFFER_QUEUE_H

#include "myType.h"

#define BUFFER_SIZE 4096
#define BUFFER_LEN  (BUFFER_SIZE - 1)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    USHORT g_head; /* cell of the oldest byte held */
    USHORT g_peek; /* cell just after the last byte the latest peek copied */
    USHORT g_tail; /* next free cell */
} QUEUE_T;

extern UCHAR g_send_queue[BUFFER_SIZE];
extern QUEUE_T g_queue;

void buffer_queue_PushBytes(CHAR *p_data, USHORT len);
USHORT buffer_queue_PopBytes(CHAR *p_data, USHORT len);
USHORT buffer_queue_PeekBytes(CHAR *p_data, USHORT len);
void buffer_queue_removePeekBytes(void);
USHORT buffer_queue_GetBufferCapacity(void);
USHORT buffer_queue_GetDataSize(void);
USHORT buffer_queue_GetAvailableSize(void);
void buffer_queue_ClearBuffer(void);

#ifdef __cplusplus
}
#endif

#endif /* BUFFER_QUEUE_H */
