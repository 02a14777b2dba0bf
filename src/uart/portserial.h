/*
 * Serial port layer: the one raw 8-bit line between the gateway and the BLE module.
 * The receive task only reads, the link task only writes; the driver keeps the two
 * directions apart, so there is no lock.
 */
#ifndef PORTSERIAL_H
#define PORTSERIAL_H

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MB_PAR_NONE = 0,
    MB_PAR_ODD = 1,
    MB_PAR_EVEN = 2,
} eMBParity;

/* The device opened is the setting BLE_VESK_SERIAL_DEVICE (comm/settings.h); when it
 * is empty, "/dev/ttyS%d" with the port number. */

BOOL xMBPortSerialInit(UCHAR ucPort, ULONG ulBaudRate, UCHAR ucDataBits, eMBParity eParity);
/* A read that finds the line dead (end of file, EIO, ENXIO, ENODEV) logs it, closes the
 * descriptor and returns FALSE; while the line is dead or was missing at start-up, each
 * read sleeps until the next attempt to open the same path again (1 s, doubling to 10 s;
 * after a hang-up within 30 s of a reopen, twice the last pause) and returns TRUE with no
 * bytes. */
BOOL prvbMBPortSerialRead(UCHAR *pucBuffer, USHORT usNBytes, USHORT *usNBytesRead);
/* The same read with a shorter wait for input: at most ulWaitUsec, never more than
 * 50 ms (0: only what the driver holds already). */
BOOL prvbMBPortSerialReadWait(UCHAR *pucBuffer, USHORT usNBytes, USHORT *usNBytesRead,
                              ULONG ulWaitUsec);
/* Writes every byte; FALSE when a write fails or the driver takes nothing more for 1 s
 * (a module side that reads nothing). */
BOOL prvbMBPortSerialWrite(UCHAR *pucBuffer, USHORT usNBytes);
void vMBPortSerialEnable(BOOL bEnableRx, BOOL bEnableTx);
void vMBPortClose(void);
/* TRUE while a descriptor is open: FALSE from a hang-up until the line is open again. */
BOOL xMBPortSerialIsOpen(void);

#ifdef __cplusplus
}
#endif

#endif /* PORTSERIAL_H */
