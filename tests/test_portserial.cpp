// Serial port against a real pseudo-terminal: line settings, the 50 ms poll, reads in
// pieces, writes in parts, the device choice, rejected settings and restoring on close.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/settings.h"
#include "uart/portserial.h"

#include "capture.h"
#include "pty_pair.h"

namespace
{

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Counts SIGALRMs from a periodic timer; installed without SA_RESTART, so every blocking
// call that the signal hits comes back with EINTR or a partial count.
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int)
{
    g_alarms = g_alarms + 1;
}

class AlarmTimer
{
  public:
    explicit AlarmTimer(long period_us)
    {
        g_alarms = 0;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_);
        itimerval it = {{0, period_us}, {0, period_us}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~AlarmTimer()
    {
        itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

  private:
    struct sigaction old_;
};

class SerialPort : public ::testing::Test
{
  protected:
    static constexpr const char *kDeviceVar = "BLE_VESK_SERIAL_DEVICE";

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pty_pair_open(&pty_));
        name_device(pty_.path.c_str());
    }

    void TearDown() override
    {
        vMBPortClose();
        name_device(nullptr);
        pty_pair_close(&pty_);
    }

    // Names the device in the environment (nullptr: unset) and loads the settings, as
    // start-up does; returns what loading printed.
    static std::string name_device(const char *path)
    {
        if (path)
            setenv(kDeviceVar, path, 1);
        else
            unsetenv(kDeviceVar);
        return captured(settings_load);
    }

    // Opens the port and returns what it printed.
    std::string open_port(BOOL *ok, ULONG baud = 230400, UCHAR bits = 8,
                          eMBParity parity = MB_PAR_NONE)
    {
        return captured([&] { *ok = xMBPortSerialInit(5, baud, bits, parity); });
    }

    // Opens the device at `path`, which must fail, and returns what it printed.
    std::string open_failing(const char *path)
    {
        name_device(path);
        BOOL ok = TRUE;
        std::string out = open_port(&ok);
        EXPECT_FALSE(ok);
        return out;
    }

    // A read with nothing arriving: TRUE and no bytes once the poll has run out.
    void expect_empty_poll()
    {
        UCHAR buf[512];
        USHORT n = 99;
        auto t0 = Clock::now();
        EXPECT_TRUE(prvbMBPortSerialRead(buf, sizeof(buf), &n));
        long waited = ms_since(t0);
        EXPECT_EQ(n, 0);
        EXPECT_GE(waited, 45);
        EXPECT_LT(waited, 5000);
    }

    void open_default_line()
    {
        BOOL ok = FALSE;
        std::string out = open_port(&ok);
        ASSERT_TRUE(ok) << out;
    }

    termios line_settings()
    {
        termios t;
        memset(&t, 0, sizeof(t));
        EXPECT_EQ(tcgetattr(pty_.slave, &t), 0);
        return t;
    }

    int bytes_waiting()
    {
        int n = -1;
        EXPECT_EQ(ioctl(pty_.slave, FIONREAD, &n), 0);
        return n;
    }

    // Writes from the module's side and waits until the line holds all of it.
    void send_from_module(const std::vector<UCHAR> &bytes)
    {
        ASSERT_EQ(write(pty_.master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        auto t0 = Clock::now();
        while (bytes_waiting() < (int)bytes.size() && ms_since(t0) < 10000)
            usleep(1000);
        ASSERT_EQ(bytes_waiting(), (int)bytes.size());
    }

    pty_pair pty_;
};

std::vector<UCHAR> pattern(size_t n)
{
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (UCHAR)(i * 7 + i / 256);
    return v;
}

TEST_F(SerialPort, OpensTheNamedDeviceAsARaw8BitLine)
{
    BOOL ok = FALSE;
    std::string out = open_port(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "port = " + pty_.path + "\r\n");

    termios t = line_settings();
    EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNBRK | INPCK));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & ~(tcflag_t)CBAUD, (tcflag_t)(CREAD | CLOCAL | CS8));
    EXPECT_EQ(t.c_line, 0);
    for (size_t i = 0; i < NCCS; i++)
        EXPECT_EQ(t.c_cc[i], 0) << "control character " << i;
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B230400);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B230400);
}

TEST_F(SerialPort, EverySpeedOfTheTableReachesTheLine)
{
    const struct {
        ULONG baud;
        speed_t constant;
    } speeds[] = {{9600, B9600},   {19200, B19200},   {38400, B38400},
                  {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (const auto &s : speeds) {
        SCOPED_TRACE(s.baud);
        BOOL ok = FALSE;
        open_port(&ok, s.baud);
        EXPECT_TRUE(ok);
        termios t = line_settings();
        EXPECT_EQ(cfgetispeed(&t), s.constant);
        EXPECT_EQ(cfgetospeed(&t), s.constant);
        vMBPortClose();
    }
}

// A pseudo-terminal always runs as 8 bits without parity, so only the result can be
// seen for the other accepted sizes and parities. Each open starts from the cooked
// settings that the close before it restored: glibc refuses a size or parity that the
// pseudo-terminal cannot take when nothing else about the line would change.
TEST_F(SerialPort, AcceptsSevenBitsAndOddAndEvenParity)
{
    const struct {
        UCHAR bits;
        eMBParity parity;
    } accepted[] = {{7, MB_PAR_NONE}, {8, MB_PAR_ODD}, {8, MB_PAR_EVEN}, {7, MB_PAR_EVEN}};
    for (const auto &a : accepted) {
        SCOPED_TRACE(testing::Message() << (int)a.bits << " bits, parity " << (int)a.parity);
        BOOL ok = FALSE;
        open_port(&ok, 230400, a.bits, a.parity);
        EXPECT_TRUE(ok);
        vMBPortClose();
    }
}

TEST_F(SerialPort, RejectedValuesLeaveTheLineUntouchedAndPrintNothing)
{
    const struct {
        ULONG baud;
        UCHAR bits;
        int parity;
    } rejected[] = {{4800, 8, MB_PAR_NONE},  {230400, 6, MB_PAR_NONE}, {230400, 9, MB_PAR_NONE},
                    {230400, 8, 3},          {0, 8, MB_PAR_NONE},      {4800, 9, 3},
                    {230401, 7, MB_PAR_EVEN}};
    const termios before = line_settings();
    for (const auto &r : rejected) {
        SCOPED_TRACE(testing::Message()
                     << r.baud << " baud, " << (int)r.bits << " bits, parity " << r.parity);
        BOOL ok = TRUE;
        std::string out = open_port(&ok, r.baud, r.bits, (eMBParity)r.parity);
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "port = " + pty_.path + "\r\n");
        EXPECT_TRUE(same_settings(line_settings(), before));
        vMBPortClose();
    }
}

// Where the device path comes from when the environment does not name a usable one.
TEST_F(SerialPort, WithoutAUsableEnvironmentValueTheBuildDefaultIsOpened)
{
    name_device(nullptr);
    const std::string built = settings_text(SET_SERIAL_DEVICE);
    const std::string fallback = !built.empty() ? built : "/dev/ttyS5";
    struct stat st;
    if (stat(fallback.c_str(), &st) == 0)
        GTEST_SKIP() << fallback << " exists on this machine";
    const std::string too_long(300, 'x');
    const struct {
        const char *env; // nullptr: unset
        const char *refusal;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {too_long.c_str(), "config error: BLE_VESK_SERIAL_DEVICE: value '"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? strlen(c.env) : -1);
        std::string out = name_device(c.env);
        BOOL ok = TRUE;
        out += open_port(&ok);
        EXPECT_FALSE(ok);
        const std::string tail = "port = " + fallback + "\r\nCan't open serial port\r\n";
        ASSERT_GE(out.size(), tail.size()) << out;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        if (*c.refusal) {
            EXPECT_EQ(out.rfind(c.refusal, 0), 0u) << out;
        } else {
            EXPECT_EQ(out, tail);
        }
    }
}

TEST_F(SerialPort, AMissingDeviceLeavesThePortClosed)
{
    EXPECT_EQ(open_failing("/nonexistent/ttyBLE"),
              "port = /nonexistent/ttyBLE\r\nCan't open serial port\r\n");
    expect_empty_poll();
    UCHAR buf[3] = {1, 2, 3};
    EXPECT_FALSE(prvbMBPortSerialWrite(buf, 3));
    EXPECT_TRUE(prvbMBPortSerialWrite(buf, 0));
}

TEST_F(SerialPort, ADeviceThatIsNotATerminalStaysOpenUnderItsOldSettings)
{
    EXPECT_EQ(open_failing("/dev/null"), "port = /dev/null\r\nCan't get settings from port\r\n");
    UCHAR buf[4] = {1, 2, 3, 4};
    EXPECT_TRUE(prvbMBPortSerialWrite(buf, sizeof(buf))) << "the device is still open";
}

TEST_F(SerialPort, AReadWithNothingArrivingReturnsNoBytesAfterThePoll)
{
    open_default_line();
    expect_empty_poll();
}

TEST_F(SerialPort, ASignalDuringTheWaitDoesNotEndItEarly)
{
    open_default_line();
    UCHAR buf[512];
    USHORT n = 99;
    BOOL ok;
    long waited;
    int alarms;
    {
        AlarmTimer timer(5000);
        auto t0 = Clock::now();
        ok = prvbMBPortSerialRead(buf, sizeof(buf), &n);
        waited = ms_since(t0);
        alarms = g_alarms;
    }
    ASSERT_GT(alarms, 0) << "no signal arrived during the wait";
    EXPECT_TRUE(ok);
    EXPECT_EQ(n, 0);
    EXPECT_GE(waited, 45);
    EXPECT_LT(waited, 5000);
}

TEST_F(SerialPort, MoreBytesThanAskedForComeInTwoReads)
{
    open_default_line();
    const std::vector<UCHAR> sent = pattern(600);
    send_from_module(sent);

    std::vector<UCHAR> got(600);
    USHORT n = 0;
    ASSERT_TRUE(prvbMBPortSerialRead(got.data(), 512, &n));
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 512);
    size_t total = n;
    auto t0 = Clock::now();
    while (total < sent.size() && ms_since(t0) < 10000) {
        ASSERT_TRUE(prvbMBPortSerialRead(got.data() + total, 512, &n));
        total += n;
    }
    ASSERT_EQ(total, sent.size());
    EXPECT_EQ(got, sent);
}

TEST_F(SerialPort, AFailedReadKeepsTheEarlierCount)
{
    open_default_line();
    send_from_module({'&', '\n'});
    USHORT n = 777;
    // The line is readable, but the read has nowhere to put the bytes.
    EXPECT_FALSE(prvbMBPortSerialRead(nullptr, 512, &n));
    EXPECT_EQ(n, 777);
}

// A write larger than the pseudo-terminal's buffer (about 12 KB here) blocks until the
// module side reads. A signal every millisecond while the reader lags far behind breaks
// the write into partial writes and interrupted calls that wrote nothing.
TEST_F(SerialPort, AWriteLargerThanTheDriverBufferCompletesInParts)
{
    open_default_line();
    const std::vector<UCHAR> sent = pattern(65535);
    std::vector<UCHAR> drained;
    std::atomic<bool> writer_done{false};

    // The drain thread must not take the signals: block them while it is created.
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);
    std::thread drain([&] {
        UCHAR chunk[4096];
        auto t0 = Clock::now();
        while (drained.size() < sent.size() && ms_since(t0) < 30000) {
            pollfd p = {pty_.master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (writer_done)
                    break; // nothing more is coming
                continue;
            }
            ssize_t r = read(pty_.master, chunk, sizeof(chunk));
            if (r > 0)
                drained.insert(drained.end(), chunk, chunk + r);
            usleep(3000);
        }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    BOOL ok;
    int alarms;
    {
        AlarmTimer timer(1000);
        ok = prvbMBPortSerialWrite(const_cast<UCHAR *>(sent.data()), (USHORT)sent.size());
        alarms = g_alarms;
    }
    writer_done = true;
    drain.join();
    EXPECT_TRUE(ok);
    EXPECT_GT(alarms, 0);
    ASSERT_EQ(drained.size(), sent.size());
    EXPECT_EQ(drained, sent);
}

// A module side that is open but reads nothing: once the driver's buffer is full a
// write gives up within a bound instead of holding the writer (and the line's lock) for
// ever, and the line works again once the module side reads.
TEST_F(SerialPort, AWriteToAPeerThatReadsNothingFailsInsteadOfBlocking)
{
    open_default_line();
    const std::vector<UCHAR> chunk = pattern(4096);
    std::atomic<bool> done{false};
    std::atomic<int> failed_at{-1};
    std::thread writer([&] {
        for (int i = 0; i < 256 && failed_at < 0; i++)
            if (!prvbMBPortSerialWrite(const_cast<UCHAR *>(chunk.data()), (USHORT)chunk.size()))
                failed_at = i;
        done = true;
    });
    auto t0 = Clock::now();
    while (!done && ms_since(t0) < 10000)
        usleep(10000);
    bool gave_up = done;
    // Free a writer that still blocks, so that the test ends either way.
    UCHAR buf[4096];
    while (!done && ms_since(t0) < 30000) {
        pollfd p = {pty_.master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t got = read(pty_.master, buf, sizeof(buf));
            (void)got;
        }
    }
    writer.join();
    ASSERT_TRUE(gave_up) << "the write blocked while nobody read";
    EXPECT_GE(failed_at, 0);

    while (true) {
        pollfd p = {pty_.master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 || read(pty_.master, buf, sizeof(buf)) <= 0)
            break;
    }
    UCHAR cmd[3] = {'A', 'T', '\n'};
    EXPECT_TRUE(prvbMBPortSerialWrite(cmd, sizeof(cmd)));
}

TEST_F(SerialPort, EnablingReceptionDropsWhatArrivedBefore)
{
    open_default_line();
    UCHAR buf[16];
    USHORT n = 0;

    send_from_module({'a', 'b', 'c'});
    vMBPortSerialEnable(FALSE, FALSE);
    EXPECT_EQ(bytes_waiting(), 3) << "disabling keeps the input";

    vMBPortSerialEnable(TRUE, FALSE);
    EXPECT_EQ(bytes_waiting(), 0);
    ASSERT_TRUE(prvbMBPortSerialRead(buf, sizeof(buf), &n));
    EXPECT_EQ(n, 0);

    send_from_module({'d'});
    ASSERT_TRUE(prvbMBPortSerialRead(buf, sizeof(buf), &n));
    ASSERT_EQ(n, 1);
    EXPECT_EQ(buf[0], 'd');
}

TEST_F(SerialPort, CloseGivesTheLineItsOldSettingsBack)
{
    const termios before = line_settings();
    open_default_line();
    ASSERT_FALSE(same_settings(line_settings(), before)) << "opening changed nothing";

    vMBPortClose();
    EXPECT_TRUE(same_settings(line_settings(), before));

    // Closed: reads poll and find nothing, writes fail, a second close does nothing.
    expect_empty_poll();
    UCHAR buf[8] = {0};
    EXPECT_FALSE(prvbMBPortSerialWrite(buf, sizeof(buf)));
    vMBPortClose();
}

// ---- A line that goes dead and comes back --------------------------------------------

// The port is opened through a symbolic link, so that the test can take the device away
// (close the pseudo-terminal, as an unplugged adapter disappears) and bring a new one
// back under the same path.
class DeadLine : public SerialPort
{
  protected:
    void SetUp() override
    {
        SerialPort::SetUp();
        char tmpl[] = "/tmp/vesk_ttyXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        link_ = dir_ + "/ttyBLE";
    }

    void TearDown() override
    {
        SerialPort::TearDown();
        unlink(link_.c_str());
        rmdir(dir_.c_str());
    }

    void link_to(const std::string &target)
    {
        unlink(link_.c_str());
        ASSERT_EQ(symlink(target.c_str(), link_.c_str()), 0) << strerror(errno);
    }

    // Closes both ends of the test's pseudo-terminal and removes the link.
    void unplug()
    {
        pty_pair_close(&pty_);
        unlink(link_.c_str());
    }

    // A new pseudo-terminal behind the same path; the test's handle on it is pty_.slave.
    void plug_in()
    {
        ASSERT_NO_FATAL_FAILURE(pty_pair_open(&pty_));
        link_to(pty_.path);
    }

    // Reads until the port is open again or 10 s pass; returns the reads made and
    // appends what they printed to *out.
    int read_until_open(std::string *out)
    {
        UCHAR buf[512];
        USHORT n = 0;
        int reads = 0;
        auto t0 = Clock::now();
        *out += captured([&] {
            while (!xMBPortSerialIsOpen() && ms_since(t0) < 10000) {
                prvbMBPortSerialRead(buf, sizeof(buf), &n);
                reads++;
            }
        });
        return reads;
    }

    // The line settings of the first open: raw 8 bits at 230400 baud, CLOCAL set.
    void expect_gateway_settings()
    {
        termios t = line_settings();
        EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNBRK | INPCK));
        EXPECT_EQ(t.c_cflag & ~(tcflag_t)CBAUD, (tcflag_t)(CREAD | CLOCAL | CS8));
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(cfgetispeed(&t), (speed_t)B230400);
    }

    std::string dir_, link_;
};

TEST_F(DeadLine, AHungUpLineIsClosedAndTheSamePathOpenedAgainWithTheSameSettings)
{
    link_to(pty_.path);
    name_device(link_.c_str());
    open_default_line();
    ASSERT_TRUE(xMBPortSerialIsOpen());

    unplug();
    UCHAR buf[64];
    USHORT n = 0;
    std::string out = captured([&] {
        auto t0 = Clock::now();
        EXPECT_FALSE(prvbMBPortSerialRead(buf, sizeof(buf), &n));
        EXPECT_LT(ms_since(t0), 5000) << "the hang-up shows at once, without waiting for ever";
    });
    EXPECT_FALSE(xMBPortSerialIsOpen());
    UCHAR cmd[3] = {'A', 'T', '\n'};
    EXPECT_FALSE(prvbMBPortSerialWrite(cmd, sizeof(cmd))) << "no descriptor to write to";

    plug_in();
    auto t1 = Clock::now();
    int reads = read_until_open(&out);
    long took = ms_since(t1);
    ASSERT_TRUE(xMBPortSerialIsOpen()) << out;
    // A pseudo-terminal reads end of file; a USB adapter fails with EIO or ENODEV.
    const std::string lost = "serial port " + link_ + " hung up (",
                      again = "), opening it again\nserial port " + link_ + " open again\n";
    EXPECT_TRUE(out == lost + "end of file" + again || out == lost + strerror(EIO) + again) << out;
    // The first attempt comes 1 s after the hang-up; the reads sleep until it instead of
    // polling a dead descriptor.
    EXPECT_LE(reads, 2);
    EXPECT_LT(took, 5000);
    expect_gateway_settings();

    EXPECT_TRUE(prvbMBPortSerialWrite(cmd, sizeof(cmd)));
    send_from_module({'&', '\n'});
    ASSERT_TRUE(prvbMBPortSerialRead(buf, sizeof(buf), &n));
    EXPECT_EQ(n, 2);
}

// A device that drops the line again right after it was opened again is not tried
// every second: the next pause is twice the last one.
TEST_F(DeadLine, ALineThatHangsUpSoonAfterReopeningKeepsTheGrownPause)
{
    link_to(pty_.path);
    name_device(link_.c_str());
    open_default_line();
    UCHAR buf[64];
    USHORT n = 0;
    std::string out;
    for (long pause_ms : {1000, 2000}) {
        SCOPED_TRACE(pause_ms);
        unplug();
        out += captured([&] { EXPECT_FALSE(prvbMBPortSerialRead(buf, sizeof(buf), &n)); });
        auto t0 = Clock::now();
        plug_in();
        read_until_open(&out);
        ASSERT_TRUE(xMBPortSerialIsOpen()) << out;
        EXPECT_GE(ms_since(t0), pause_ms - 100) << out;
    }
}

TEST_F(DeadLine, ADeviceMissingAtStartUpIsOpenedOnceItAppears)
{
    EXPECT_EQ(open_failing(link_.c_str()), "port = " + link_ + "\r\nCan't open serial port\r\n");
    link_to(pty_.path);
    std::string out;
    read_until_open(&out);
    ASSERT_TRUE(xMBPortSerialIsOpen());
    EXPECT_EQ(out, "serial port " + link_ + " open again\n");
    expect_gateway_settings();
}

// Attempts 1 s and then 2 s apart: a device back 1.5 s after it went away is found by
// the second attempt, 3 s after, not by a third one at 2 s.
TEST_F(DeadLine, ThePauseBetweenAttemptsGrows)
{
    EXPECT_EQ(open_failing(link_.c_str()), "port = " + link_ + "\r\nCan't open serial port\r\n");
    auto t0 = Clock::now();
    std::thread back([this] {
        usleep(1500 * 1000);
        link_to(pty_.path);
    });
    std::string out;
    int reads = read_until_open(&out);
    long took = ms_since(t0);
    back.join();
    ASSERT_TRUE(xMBPortSerialIsOpen());
    EXPECT_GE(took, 2900);
    EXPECT_LE(reads, 3);
}

} // namespace
