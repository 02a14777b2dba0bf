/* Serial port layer. (placeholder, being written) */
#include "portserial.h"

extern "C" {
BOOL xMBPortSerialInit(UCHAR, ULONG, UCHAR, eMBParity) { return FALSE; }
BOOL prvbMBPortSerialRead(UCHAR *, USHORT, USHORT *n) { *n = 0; return TRUE; }
BOOL prvbMBPortSerialWrite(UCHAR *, USHORT) { return FALSE; }
void vMBPortSerialEnable(BOOL, BOOL) {}
void vMBPortClose(void) {}
}
