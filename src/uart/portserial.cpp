/*
 * Serial port layer: opens the terminal device of the BLE module, turns it into a raw
 * 8-bit line, reads with a 50 ms poll and writes whole buffers.
 *
 * There is one port per process. The receive task only reads and the link task only
 * writes, on the same descriptor; the terminal driver keeps the two directions apart.
 */
#include "portserial.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "../comm/settings.h"

/* Room for a device path named by the settings. */
#define SERIAL_DEVICE_MAX SETTING_TEXT_MAX

/* How long a read waits for input. */
#define SERIAL_POLL_USEC 50000

static int iSerialFd = -1;
static struct termios xOldTIO;
static BOOL bRxEnabled = FALSE;
static BOOL bTxEnabled = FALSE;

struct xSpeedRow {
    ULONG ulBaudRate;
    speed_t xSpeed;
};

static constexpr std::array<xSpeedRow, 6> xSpeedTable = {{
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
}};

/* Adds the parity bits for eParity to *pxCFlag; FALSE for a value not in the table. */
static BOOL prvbParityBits(eMBParity eParity, tcflag_t *pxCFlag)
{
    switch ((int)eParity) {
    case MB_PAR_NONE:
        return TRUE;
    case MB_PAR_ODD:
        *pxCFlag |= PARENB | PARODD;
        return TRUE;
    case MB_PAR_EVEN:
        *pxCFlag |= PARENB;
        return TRUE;
    default:
        return FALSE;
    }
}

/* Adds the character size for ucDataBits to *pxCFlag; FALSE for other sizes. */
static BOOL prvbCharSize(UCHAR ucDataBits, tcflag_t *pxCFlag)
{
    switch (ucDataBits) {
    case 7:
        *pxCFlag |= CS7;
        return TRUE;
    case 8:
        *pxCFlag |= CS8;
        return TRUE;
    default:
        return FALSE;
    }
}

static BOOL prvbSpeed(ULONG ulBaudRate, speed_t *pxSpeed)
{
    for (const xSpeedRow &xRow : xSpeedTable) {
        if (xRow.ulBaudRate == ulBaudRate) {
            *pxSpeed = xRow.xSpeed;
            return TRUE;
        }
    }
    return FALSE;
}

/*
 * The device to open: the path the setting BLE_VESK_SERIAL_DEVICE names (from the
 * environment or the build), else "/dev/ttyS<port>". Boards name their UARTs
 * differently, and tests use a pseudo-terminal.
 */
static void prvvDeviceName(UCHAR ucPort, char *szDevice, size_t uxCap)
{
    const char *pcNamed = settings_text(SET_SERIAL_DEVICE);
    if (pcNamed[0] != '\0')
        snprintf(szDevice, uxCap, "%s", pcNamed);
    else
        snprintf(szDevice, uxCap, "/dev/ttyS%d", ucPort);
}

extern "C" {

BOOL xMBPortSerialInit(UCHAR ucPort, ULONG ulBaudRate, UCHAR ucDataBits, eMBParity eParity)
{
    char szDevice[SERIAL_DEVICE_MAX];
    struct termios xNewTIO;
    speed_t xSpeed = B0;
    BOOL bStatus = TRUE;

    prvvDeviceName(ucPort, szDevice, sizeof(szDevice));
    printf("port = %s\r\n", szDevice);

    iSerialFd = open(szDevice, O_RDWR | O_NOCTTY);
    if (iSerialFd == -1) {
        printf("Can't open serial port\r\n");
        return FALSE;
    }
    if (tcgetattr(iSerialFd, &xOldTIO) != 0) {
        printf("Can't get settings from port\r\n");
        return FALSE;
    }

    memset(&xNewTIO, 0, sizeof(xNewTIO));
    xNewTIO.c_iflag |= IGNBRK | INPCK;
    xNewTIO.c_cflag |= CREAD | CLOCAL;
    /* Every check is made, so one call rejects all bad values at once. */
    if (!prvbParityBits(eParity, &xNewTIO.c_cflag))
        bStatus = FALSE;
    if (!prvbCharSize(ucDataBits, &xNewTIO.c_cflag))
        bStatus = FALSE;
    if (!prvbSpeed(ulBaudRate, &xSpeed))
        bStatus = FALSE;
    if (!bStatus)
        return FALSE;

    if (cfsetispeed(&xNewTIO, xSpeed) != 0) {
        printf("Can't set baud rate");
        return FALSE;
    }
    if (cfsetospeed(&xNewTIO, xSpeed) != 0) {
        printf("Can't set baud rate\r\n");
        return FALSE;
    }
    if (tcsetattr(iSerialFd, TCSANOW, &xNewTIO) != 0) {
        printf("Can't set settings for port\r\n");
        return FALSE;
    }
    vMBPortSerialEnable(FALSE, FALSE);
    return TRUE;
}

/*
 * Waits up to 50 ms for input, then makes one read of what the driver holds. A signal
 * during the wait does not end it: the wait goes on for the time that remains, which
 * Linux leaves in the timeout record.
 */
BOOL prvbMBPortSerialRead(UCHAR *pucBuffer, USHORT usNBytes, USHORT *usNBytesRead)
{
    fd_set xReadSet;
    struct timeval xTimeOut = {0, SERIAL_POLL_USEC};
    int iReady;

    /* After an interruption the wait goes on for what remains of the 50 ms. The rest is
     * taken from the clock, not from what select left in the timeout record: not every
     * system (qemu's user mode, for one) writes the remaining time back. */
    struct timespec xDeadline;
    clock_gettime(CLOCK_MONOTONIC, &xDeadline);
    xDeadline.tv_nsec += SERIAL_POLL_USEC * 1000L;
    if (xDeadline.tv_nsec >= 1000000000L) {
        xDeadline.tv_sec += 1;
        xDeadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        FD_ZERO(&xReadSet);
        if (iSerialFd >= 0)
            FD_SET(iSerialFd, &xReadSet);
        iReady = select(iSerialFd + 1, &xReadSet, NULL, NULL, &xTimeOut);
        if (iReady != -1 || errno != EINTR)
            break;
        struct timespec xNow;
        clock_gettime(CLOCK_MONOTONIC, &xNow);
        long long llLeftUsec = (long long)(xDeadline.tv_sec - xNow.tv_sec) * 1000000LL +
                               (xDeadline.tv_nsec - xNow.tv_nsec) / 1000;
        if (llLeftUsec <= 0) {
            iReady = 0;
            break;
        }
        xTimeOut.tv_sec = (time_t)(llLeftUsec / 1000000LL);
        xTimeOut.tv_usec = (suseconds_t)(llLeftUsec % 1000000LL);
    }
    if (iReady == -1)
        return FALSE;

    if (iReady == 0 || iSerialFd < 0 || !FD_ISSET(iSerialFd, &xReadSet)) {
        *usNBytesRead = 0;
        return TRUE;
    }
    ssize_t xRead = read(iSerialFd, pucBuffer, usNBytes);
    if (xRead == -1)
        return FALSE;
    *usNBytesRead = (USHORT)xRead;
    return TRUE;
}

/* Writes all usNBytes bytes, going on after partial writes and interruptions. */
BOOL prvbMBPortSerialWrite(UCHAR *pucBuffer, USHORT usNBytes)
{
    size_t uxLeft = usNBytes;
    size_t uxDone = 0;

    while (uxLeft > 0) {
        ssize_t xWritten = write(iSerialFd, pucBuffer + uxDone, uxLeft);
        if (xWritten == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        uxDone += (size_t)xWritten;
        uxLeft -= (size_t)xWritten;
    }
    return uxLeft == 0 ? TRUE : FALSE;
}

/* Enabling reception drops whatever input arrived before anyone was listening. */
void vMBPortSerialEnable(BOOL bEnableRx, BOOL bEnableTx)
{
    if (bEnableRx) {
        tcflush(iSerialFd, TCIFLUSH);
        bRxEnabled = TRUE;
    } else {
        bRxEnabled = FALSE;
    }
    bTxEnabled = bEnableTx;
}

void vMBPortClose(void)
{
    if (iSerialFd == -1)
        return;
    (void)tcsetattr(iSerialFd, TCSANOW, &xOldTIO);
    (void)close(iSerialFd);
    iSerialFd = -1;
}

} /* extern "C" */
