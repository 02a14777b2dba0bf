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
BOOL prvbMBPortSerialRead(UCHAR *pucBuffer, USHORT usNBytes, USHORT *usNBytesRead);
BOOL prvbMBPortSerialWrite(UCHAR *pucBuffer, USHORT usNBytes);
void vMBPortSerialEnable(BOOL bEnableRx, BOOL bEnableTx);
void vMBPortClose(void);

#ifdef __cplusplus
}
#endif

#endif /* PORTSERIAL_H */
