// The receive task's passes against a real pseudo-terminal, and one wake-up of the
// publish task: the lines of one read share its stamp and wake the publish task once, a
// lone line on a quiet line is handed on by the pass that woke for it, a busy line is
// read on the cadence, and a wake-up takes every reading queued.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ble/at_command.h"
#include "ble_vesk.h"
#include "comm/settings.h"
#include "link/link_supervisor.h"
#include "test_hooks.h"
#include "uart/portserial.h"

#include "capture.h"
#include "pty_pair.h"

namespace
{

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The protocol's wall clock moves on a millisecond at every reading of it, so that two
// lines stamped by two readings of the clock never share a stamp.
long g_clock_ms;
int ticking_clock(struct timeval *tv)
{
    g_clock_ms++;
    tv->tv_sec = 1700000000 + g_clock_ms / 1000;
    tv->tv_usec = (g_clock_ms % 1000) * 1000;
    return 0;
}

std::string motion(int n)
{
    char line[80];
    snprintf(line, sizeof(line), "&DT=02891B550346,%04X,0002,03E8,0000,0001,FFFF,00D2,FF6F,FE7C\r\n",
             n);
    return line;
}

int wake_ups()
{
    int n = -1;
    sem_getvalue(&semSend, &n);
    return n;
}

std::vector<Vesk_reading_struct> taken()
{
    std::vector<Vesk_reading_struct> out;
    Vesk_reading_struct r;
    while (Vesk_data_fifo_pop(&r))
        out.push_back(r);
    return out;
}

class ReceivePass : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(pty_pair_open(&pty_));
        setenv("BLE_VESK_SERIAL_DEVICE", pty_.path.c_str(), 1);
        captured(settings_load);
        BOOL ok = FALSE;
        captured([&] { ok = xMBPortSerialInit(5, 230400, 8, MB_PAR_NONE); });
        ASSERT_TRUE(ok);
        at_cmd_log_readings = FALSE;
        at_cmd_clock = ticking_clock;
        Vesk_mailbox_reset();
        link_supervisor_reset();
        sem_init(&semSend, 0, 0);
        quiet();
    }

    void TearDown() override
    {
        vMBPortClose();
        unsetenv("BLE_VESK_SERIAL_DEVICE");
        captured(settings_load);
        at_cmd_clock = saved_clock_;
        at_cmd_log_readings = TRUE;
        Vesk_mailbox_reset();
        link_supervisor_reset();
        pty_pair_close(&pty_);
    }

    // Long enough without bytes for the line to count as quiet.
    static void quiet()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    int bytes_waiting()
    {
        int n = -1;
        EXPECT_EQ(ioctl(pty_.slave, FIONREAD, &n), 0);
        return n;
    }

    // Each line in a write of its own, as the module sends them; returns once the line
    // holds them all.
    void send_lines(const std::vector<std::string> &lines)
    {
        size_t total = 0;
        for (const std::string &l : lines) {
            ASSERT_EQ(write(pty_.master, l.data(), l.size()), (ssize_t)l.size());
            total += l.size();
        }
        auto t0 = Clock::now();
        while (bytes_waiting() < (int)total && ms_since(t0) < 10000)
            usleep(200);
        ASSERT_EQ(bytes_waiting(), (int)total);
    }

    // Reads with bytes in a row, as lines back to back bring them, until the line is
    // busy (a slow machine, or an emulator, may let more than the busy gap pass between
    // two of them).
    void make_busy()
    {
        send_lines({motion(0x100)});
        Vesk_receive_pass();
        for (int i = 0; i < 20 && !Vesk_receive_line_busy(); i++) {
            send_lines({motion(0x101)});
            Vesk_receive_pass();
        }
        ASSERT_TRUE(Vesk_receive_line_busy());
        taken();
        sem_init(&semSend, 0, 0);
    }

    pty_pair pty_;
    at_cmd_clock_fn saved_clock_ = at_cmd_clock;
};

TEST_F(ReceivePass, LinesOfOneReadShareItsStampAndWakeThePublishTaskOnce)
{
    send_lines({motion(1), motion(2), motion(3), motion(4)});
    Vesk_receive_pass();

    std::vector<Vesk_reading_struct> got = taken();
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].dev.motion_data.Acc_x, (SHORT)(i + 1)); // in the order they came
        EXPECT_EQ(got[i].dev.send_tim, got[0].dev.send_tim) << "reading " << i;
    }
    EXPECT_GT(got[0].dev.send_tim, 1700000000000LL);
    EXPECT_EQ(wake_ups(), 1);
}

TEST_F(ReceivePass, ALineCompletedByALaterReadTakesThatReadsStamp)
{
    std::string line = motion(7);
    send_lines({line.substr(0, 20)});
    Vesk_receive_pass();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(wake_ups(), 0); // nothing to hand on yet
    LLONG before = at_cmd_now_ms();
    send_lines({line.substr(20)});
    Vesk_receive_pass();
    std::vector<Vesk_reading_struct> got = taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(got[0].dev.send_tim, before);
    EXPECT_EQ(wake_ups(), 1);
}

TEST_F(ReceivePass, ALoneLineOnAQuietLineIsHandedOnByThePassThatWokeForIt)
{
    // The next line comes 40 ms later: a pass that gathered lines instead of handing the
    // first on would take both.
    std::thread module([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string first = motion(1);
        ASSERT_EQ(write(pty_.master, first.data(), first.size()), (ssize_t)first.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::string second = motion(2);
        ASSERT_EQ(write(pty_.master, second.data(), second.size()), (ssize_t)second.size());
    });
    Vesk_receive_pass();
    std::vector<Vesk_reading_struct> got = taken();
    int woken = wake_ups();
    module.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dev.motion_data.Acc_x, 1);
    EXPECT_EQ(woken, 1);
}

TEST_F(ReceivePass, ABusyLineIsReadOnTheCadenceAndAPassStillEndsWithinItsWait)
{
    ASSERT_NO_FATAL_FAILURE(make_busy());
    long long last_read_ns = Vesk_receive_last_bytes_ns();
    send_lines({motion(5), motion(6)});
    Vesk_receive_pass();
    double paced = (Vesk_receive_last_bytes_ns() - last_read_ns) / 1e6;
    std::vector<Vesk_reading_struct> got = taken();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].dev.send_tim, got[1].dev.send_tim);
    // The read waited for the cadence (5 ms after the last read) although the bytes were
    // there: one wake-up for what came meanwhile.
    EXPECT_GE(paced, 5.0);
    EXPECT_EQ(wake_ups(), 1);

    // Nothing comes: the pass waits for input for what is left of its 50 ms, and ends
    // with nothing.
    auto t0 = Clock::now();
    Vesk_receive_pass();
    double waited = ms_since(t0);
    EXPECT_TRUE(taken().empty());
    EXPECT_GE(waited, 40.0);
    EXPECT_LT(waited, 5000.0);
    EXPECT_EQ(wake_ups(), 1);
}

std::vector<Vesk_reading_struct> g_published;
void record_publish(const Vesk_reading_struct *reading)
{
    g_published.push_back(*reading);
}

TEST(PublishWakeUp, OneWakeUpPublishesEveryReadingQueuedInOrder)
{
    Vesk_mailbox_reset();
    g_published.clear();
    for (int i = 0; i < 9; i++) {
        m_dev.motion_data.Acc_x = (SHORT)i;
        Vesk_data_post(i % 3 ? POST_DATA_MOTION : POST_DATA_EVIRMENT);
    }
    EXPECT_EQ(Vesk_publish_woken_each(record_publish), 9u);
    ASSERT_EQ(g_published.size(), 9u);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(g_published[(size_t)i].dev.motion_data.Acc_x, i);
    EXPECT_EQ(Vesk_get_post_data_type(), POST_DATA_MOTION); // the kind of the last one
    EXPECT_EQ(Vesk_publish_woken_each(record_publish), 0u); // a wake-up with none queued
    Vesk_mailbox_reset();
}

} // namespace
