/*
 * Serial port layer: opens the terminal device of the BLE module, turns it into a raw
 * 8-bit line, reads with a 50 ms poll and writes whole buffers.
 *
 * There is one port per process. The receive task only reads and the link task only
 * writes, on the same descriptor; the terminal driver keeps the two directions apart.
 *
 * A line that goes dead (a USB adapter unplugged: the descriptor reads end of file or
 * fails with EIO, ENXIO or ENODEV) is closed, and the same path is opened again, after
 * 1 s, then pauses doubling to 10 s, with the line settings of the first open. A device
 * missing at start-up is tried again the same way. A line that hangs up again within
 * 30 s of being opened again keeps the grown pause (doubled once more) instead of
 * starting at 1 s, so a device that opens and drops at once is not reopened every
 * second. The retries run inside the reads of
 * the receive task, which sleeps until the next attempt, so a dead line costs one
 * wake-up per attempt. The descriptor changes only under xLineLock, under which the
 * writer takes a duplicate of it for each write, so a write never reaches a descriptor
 * number that was closed and given to something else, and no lock is held while it
 * waits. A write never blocks: it waits at most 1 s for the driver to take more bytes,
 * then fails.
 */
#include "portserial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "../comm/log.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../comm/stats.h"

/* Room for a device path named by the settings. */
#define SERIAL_DEVICE_MAX SETTING_PATH_MAX

/* How long a read waits for input. */
#define SERIAL_POLL_USEC 50000

/* Pauses between attempts to open a dead or missing line again. */
#define SERIAL_REOPEN_FIRST_MS 1000u
#define SERIAL_REOPEN_MAX_MS   10000u
/* How long a write waits for the driver to take more bytes before it gives up: a peer
 * that is open but reads nothing must not hold the writer, and the lock with it, for
 * ever. */
#define SERIAL_WRITE_STALL_MS 1000

/* A line open again for this long is sound: its next hang-up starts the pauses anew. */
#define SERIAL_STEADY_SEC 30

static int iSerialFd = -1;
static struct termios xOldTIO;
static BOOL bRxEnabled = FALSE;
static BOOL bTxEnabled = FALSE;

/* Held while the descriptor changes, and while the writer takes its duplicate. */
static pthread_mutex_t xLineLock = PTHREAD_MUTEX_INITIALIZER;

/* What the first open was asked for; every later open applies the same. */
static char szLineDevice[SERIAL_DEVICE_MAX];
static ULONG ulLineBaudRate;
static UCHAR ucLineDataBits;
static eMBParity eLineParity = MB_PAR_NONE;

/* The line is dead or missing: reads try to open it again at xNextOpen. */
static BOOL bLineLost = FALSE;
static ULONG ulReopenPauseMs = SERIAL_REOPEN_FIRST_MS;
static struct timespec xNextOpen;
/* The line was opened again after a hang-up, at xOpenedAt. */
static BOOL bReopened = FALSE;
static struct timespec xOpenedAt;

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

/* Opens the device without waiting for carrier detect: a blocking open of a UART that
 * holds the line low would never return. prvvBlocking() clears O_NONBLOCK again. */
static int prviOpenDevice(const char *szDevice)
{
    return open(szDevice, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

static void prvvBlocking(int iFd)
{
    int iFlags = fcntl(iFd, F_GETFL);
    if (iFlags != -1)
        (void)fcntl(iFd, F_SETFL, iFlags & ~O_NONBLOCK);
}

static void prvvSetFd(int iFd)
{
    pthread_mutex_lock(&xLineLock);
    iSerialFd = iFd;
    pthread_mutex_unlock(&xLineLock);
}

/* Saves the device's settings in xOldTIO and gives it the line asked for at start-up
 * (CLOCAL among them, so the modem lines are ignored from then on). bReport: print what
 * failed, as the first open does; later opens fail quietly and are tried again. */
static BOOL prvbSetupLine(int iFd, BOOL bReport)
{
    struct termios xNewTIO;
    speed_t xSpeed = B0;
    BOOL bStatus = TRUE;

    if (tcgetattr(iFd, &xOldTIO) != 0) {
        if (bReport)
            vesk_log(LOG_ERR, "Can't get settings from port\r\n");
        return FALSE;
    }

    memset(&xNewTIO, 0, sizeof(xNewTIO));
    xNewTIO.c_iflag |= IGNBRK | INPCK;
    xNewTIO.c_cflag |= CREAD | CLOCAL;
    /* Every check is made, so one call rejects all bad values at once. */
    if (!prvbParityBits(eLineParity, &xNewTIO.c_cflag))
        bStatus = FALSE;
    if (!prvbCharSize(ucLineDataBits, &xNewTIO.c_cflag))
        bStatus = FALSE;
    if (!prvbSpeed(ulLineBaudRate, &xSpeed))
        bStatus = FALSE;
    if (!bStatus)
        return FALSE;

    if (cfsetispeed(&xNewTIO, xSpeed) != 0) {
        if (bReport)
            vesk_log(LOG_ERR, "Can't set baud rate");
        return FALSE;
    }
    if (cfsetospeed(&xNewTIO, xSpeed) != 0) {
        if (bReport)
            vesk_log(LOG_ERR, "Can't set baud rate\r\n");
        return FALSE;
    }
    if (tcsetattr(iFd, TCSANOW, &xNewTIO) != 0) {
        if (bReport)
            vesk_log(LOG_ERR, "Can't set settings for port\r\n");
        return FALSE;
    }
    return TRUE;
}

static void prvvDeadline(ULONG ulMs)
{
    xNextOpen = vesk_deadline_after_ms((LLONG)ulMs);
}

static ULONG prvulDoubled(ULONG ulMs)
{
    return ulMs * 2u > SERIAL_REOPEN_MAX_MS ? SERIAL_REOPEN_MAX_MS : ulMs * 2u;
}

/* From now on reads try to open the line again after ulPauseMs. */
static void prvvLineLost(ULONG ulPauseMs)
{
    bLineLost = TRUE;
    ulReopenPauseMs = ulPauseMs;
    prvvDeadline(ulReopenPauseMs);
}

/* The pause before the first attempt after a hang-up: 1 s, unless the line hangs up
 * again soon after it was opened again (a device that opens and drops at once); then
 * the pause goes on growing from the last one. */
static ULONG prvulPauseAfterHangUp(void)
{
    struct timespec xNow;
    clock_gettime(CLOCK_MONOTONIC, &xNow);
    if (bReopened && xNow.tv_sec - xOpenedAt.tv_sec < SERIAL_STEADY_SEC)
        return prvulDoubled(ulReopenPauseMs);
    return SERIAL_REOPEN_FIRST_MS;
}

/* The line went dead: one log line, the descriptor closed, reopening scheduled. */
static void prvvHangUp(const char *pcWhy)
{
    vesk_log(LOG_WARNING, "serial port %s hung up (%s), opening it again\n", szLineDevice, pcWhy);
    stats_add(STAT_SERIAL_LOSSES, 1);
    pthread_mutex_lock(&xLineLock);
    (void)close(iSerialFd);
    iSerialFd = -1;
    pthread_mutex_unlock(&xLineLock);
    prvvLineLost(prvulPauseAfterHangUp());
}

/* A read that tells the line is gone: end of file although the descriptor was
 * readable, or one of the errors of a device that has disappeared. */
static BOOL prvbIsHangUp(ssize_t xRead, int iErr)
{
    return xRead == 0 || (xRead == -1 && (iErr == EIO || iErr == ENXIO || iErr == ENODEV));
}

/* Sleeps until the next attempt, then tries to open the line. On success the line has
 * the settings of the first open; otherwise the pause doubles, up to 10 s. */
static void prvvReopen(void)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &xNextOpen, NULL) == EINTR) {
    }
    int iFd = prviOpenDevice(szLineDevice);
    if (iFd != -1 && !prvbSetupLine(iFd, FALSE)) {
        (void)close(iFd);
        iFd = -1;
    }
    if (iFd == -1) {
        ulReopenPauseMs = prvulDoubled(ulReopenPauseMs);
        prvvDeadline(ulReopenPauseMs);
        return;
    }
    prvvBlocking(iFd);
    /* Whatever the device held before anyone listened belongs to no command of ours. */
    (void)tcflush(iFd, TCIFLUSH);
    prvvSetFd(iFd);
    bLineLost = FALSE;
    bReopened = TRUE;
    clock_gettime(CLOCK_MONOTONIC, &xOpenedAt);
    vesk_printf("serial port %s open again\n", szLineDevice);
}

extern "C" {

BOOL xMBPortSerialInit(UCHAR ucPort, ULONG ulBaudRate, UCHAR ucDataBits, eMBParity eParity)
{
    prvvDeviceName(ucPort, szLineDevice, sizeof(szLineDevice));
    vesk_printf("port = %s\r\n", szLineDevice);
    ulLineBaudRate = ulBaudRate;
    ucLineDataBits = ucDataBits;
    eLineParity = eParity;
    bLineLost = FALSE;
    bReopened = FALSE;

    int iFd = prviOpenDevice(szLineDevice);
    if (iFd == -1) {
        vesk_log(LOG_ERR, "Can't open serial port\r\n");
        prvvLineLost(SERIAL_REOPEN_FIRST_MS);
        return FALSE;
    }
    prvvSetFd(iFd);
    BOOL bStatus = prvbSetupLine(iFd, TRUE);
    prvvBlocking(iFd);
    if (bStatus)
        vMBPortSerialEnable(FALSE, FALSE);
    return bStatus;
}

BOOL xMBPortSerialIsOpen(void)
{
    return iSerialFd >= 0 ? TRUE : FALSE;
}

/*
 * Waits up to 50 ms for input, then makes one read of what the driver holds. A signal
 * during the wait does not end it: the wait goes on for the time that remains, which
 * Linux leaves in the timeout record.
 */
BOOL prvbMBPortSerialRead(UCHAR *pucBuffer, USHORT usNBytes, USHORT *usNBytesRead)
{
    if (bLineLost) {
        prvvReopen();
        *usNBytesRead = 0;
        return TRUE;
    }

    fd_set xReadSet;
    struct timeval xTimeOut = {0, SERIAL_POLL_USEC};
    int iReady;

    /* After an interruption the wait goes on for what remains of the 50 ms. The rest is
     * taken from the clock, not from what select left in the timeout record: not every
     * system (qemu's user mode, for one) writes the remaining time back. */
    LLONG llDeadlineNs = vesk_monotonic_ns() + SERIAL_POLL_USEC * 1000LL;
    for (;;) {
        FD_ZERO(&xReadSet);
        if (iSerialFd >= 0)
            FD_SET(iSerialFd, &xReadSet);
        iReady = select(iSerialFd + 1, &xReadSet, NULL, NULL, &xTimeOut);
        if (iReady != -1 || errno != EINTR)
            break;
        long long llLeftUsec = (long long)((llDeadlineNs - vesk_monotonic_ns()) / 1000);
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
    int iErr = errno;
    if (prvbIsHangUp(xRead, iErr)) {
        prvvHangUp(xRead == 0 ? "end of file" : strerror(iErr));
        return FALSE;
    }
    if (xRead == -1)
        return FALSE;
    *usNBytesRead = (USHORT)xRead;
    return TRUE;
}

/* Waits until the driver takes more bytes from iFd; FALSE after SERIAL_WRITE_STALL_MS
 * without room. */
static BOOL prvbWaitWritable(int iFd)
{
    struct pollfd xPoll = {iFd, POLLOUT, 0};
    int iReady;
    do {
        iReady = poll(&xPoll, 1, SERIAL_WRITE_STALL_MS);
    } while (iReady == -1 && errno == EINTR);
    return iReady == 1 ? TRUE : FALSE;
}

/* A descriptor of the line's own for one write: a duplicate taken under xLineLock, so
 * that the write and its waits run with no lock held (a hang-up's close never waits
 * behind a stalled write) and still never reach a descriptor number closed and given to
 * something else meanwhile. -1 while the line is closed. */
static int prviTakeWriteFd(void)
{
    pthread_mutex_lock(&xLineLock);
    int iFd = iSerialFd >= 0 ? fcntl(iSerialFd, F_DUPFD_CLOEXEC, 0) : -1;
    pthread_mutex_unlock(&xLineLock);
    return iFd;
}

/* Writes all usNBytes bytes, going on after partial writes and interruptions. The
 * descriptor is non-blocking for the time of the write (reads, with VMIN and VTIME 0,
 * behave the same either way), so a full driver buffer is waited for with a bound. */
BOOL prvbMBPortSerialWrite(UCHAR *pucBuffer, USHORT usNBytes)
{
    size_t uxLeft = usNBytes;
    size_t uxDone = 0;

    if (usNBytes == 0)
        return TRUE;
    int iFd = prviTakeWriteFd();
    if (iFd < 0)
        return FALSE;
    int iFlags = fcntl(iFd, F_GETFL);
    if (iFlags != -1)
        (void)fcntl(iFd, F_SETFL, iFlags | O_NONBLOCK);
    while (uxLeft > 0) {
        ssize_t xWritten = write(iFd, pucBuffer + uxDone, uxLeft);
        if (xWritten == -1) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && prvbWaitWritable(iFd))
                continue;
            break;
        }
        uxDone += (size_t)xWritten;
        uxLeft -= (size_t)xWritten;
    }
    if (iFlags != -1)
        (void)fcntl(iFd, F_SETFL, iFlags);
    (void)close(iFd);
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

/* Also ends the attempts to open a dead line again: a closed port stays closed. */
void vMBPortClose(void)
{
    bLineLost = FALSE;
    pthread_mutex_lock(&xLineLock);
    if (iSerialFd != -1) {
        (void)tcsetattr(iSerialFd, TCSANOW, &xOldTIO);
        (void)close(iSerialFd);
        iSerialFd = -1;
    }
    pthread_mutex_unlock(&xLineLock);
}

} /* extern "C" */
