/* Receive ring queue. (placeholder, being written) */
#include "buffer_queue.h"

UCHAR g_send_queue[BUFFER_SIZE];
QUEUE_T g_queue;

extern "C" {
void buffer_queue_PushBytes(CHAR *, USHORT) {}
USHORT buffer_queue_PopBytes(CHAR *, USHORT) { return 0; }
USHORT buffer_queue_PeekBytes(CHAR *, USHORT) { return 0; }
void buffer_queue_removePeekBytes(void) {}
USHORT buffer_queue_GetBufferCapacity(void) { return BUFFER_LEN; }
USHORT buffer_queue_GetDataSize(void) { return 0; }
USHORT buffer_queue_GetAvailableSize(void) { return BUFFER_LEN; }
void buffer_queue_ClearBuffer(void) {}
}
