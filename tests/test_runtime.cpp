// Runtime: the two mailbox FIFOs and the link task's reactions to link events.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ble_vesk.h"
#include "config/user_config.h"
#include "test_hooks.h"

#include "capture.h"

namespace
{

// Holds the waits asked for through vesk_sleep_ms, in call order. It is shared by the whole suite,
// so it has to be emptied before each check that compares it.
std::vector<ULONG> g_sleeps;
// Notes the wait and returns at once, so a start phase asking for 500 ms and then 3000 ms costs
// the test no real time.
void record_sleep(ULONG ms)
{
    g_sleeps.push_back(ms);
}

// The code under test works on globals, so the fixture puts the mailbox, the readings, the
// configuration and the sleep hook into a known state before each test. Tests then change only the
// fields they are about.
class Runtime : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The drop counts and the kind reported before a first post are checked as absolute
        // values, so nothing may carry over from an earlier test.
        Vesk_mailbox_reset();
        memset(&m_dev, 0, sizeof(m_dev));
        memset(&m_cfg_val, 0, sizeof(m_cfg_val));
        // Copies the twelve digits without a terminator; whatever follows them in the field is
        // zero from the memset above.
        memcpy(m_cfg_val.vesk_mac, "02891B550346", 12);
        m_cfg_val.vesk_mode = 3;
        m_cfg_val.vesk_freq = 1000;
        m_cfg_val.vesk_delay = 250;
        m_cfg_val.vesk_auto = 1;
        g_sleeps.clear();
        vesk_sleep_ms = record_sleep;
    }
};

TEST_F(Runtime, DataFifoKeepsEveryReadingInOrderWithItsOwnValues)
{
    for (int i = 0; i < 5; i++) {
        m_dev.motion_data.Acc_x = (SHORT)i;
        m_dev.send_tim = 1000 + i;
        // Alternating kinds show that the kind is queued with its own reading: i = 0, 2, 4 are
        // motion, 1 and 3 the other kind.
        Vesk_data_post(i % 2 ? POST_DATA_EVIRMENT : POST_DATA_MOTION);
    }
    m_dev.motion_data.Acc_x = 99; // later writes do not reach readings already posted
    Vesk_reading_struct r;
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(Vesk_data_fifo_pop(&r));
        EXPECT_EQ(r.dev.motion_data.Acc_x, i);
        EXPECT_EQ(r.dev.send_tim, 1000 + i);
        EXPECT_EQ(r.kind, i % 2 ? POST_DATA_EVIRMENT : POST_DATA_MOTION);
    }
    EXPECT_FALSE(Vesk_data_fifo_pop(&r));
    EXPECT_EQ(Vesk_data_dropped(), 0u);
}

TEST_F(Runtime, FullDataFifoDropsTheOldestAndCountsThem)
{
    const int extra = 7;
    std::string out = captured([&] {
        for (int i = 0; i < VESK_DATA_FIFO_SIZE + extra; i++) {
            m_dev.motion_data.Acc_x = (SHORT)i;
            Vesk_data_post(POST_DATA_MOTION);
        }
    });
    EXPECT_EQ(Vesk_data_dropped(), (ULONG)extra);
    // One line for the first drop; later drops within 10 s are only counted.
    EXPECT_EQ(out, "publish queue full: 1 oldest readings dropped (1 in all)\n");

    Vesk_reading_struct r;
    ASSERT_TRUE(Vesk_data_fifo_pop(&r));
    EXPECT_EQ(r.dev.motion_data.Acc_x, extra); // readings 0..extra-1 were dropped
    int n = 1;
    // Counting starts at 1 for the reading popped above. The final, failing pop must leave r
    // untouched, because the last check reads the newest reading from it.
    while (Vesk_data_fifo_pop(&r))
        n++;
    EXPECT_EQ(n, VESK_DATA_FIFO_SIZE);
    EXPECT_EQ(r.dev.motion_data.Acc_x, VESK_DATA_FIFO_SIZE + extra - 1);
}

TEST_F(Runtime, EventFifoKeepsEveryEventInOrder)
{
    // A power-on report followed by an error during the start pause: both are handled.
    Vesk_ble_evt_post(EVT_RESET);
    Vesk_ble_evt_post(EVT_CMD_ERROR);
    AT_CMD_EVT_ENUM e;
    ASSERT_TRUE(Vesk_evt_fifo_pop(&e));
    EXPECT_EQ(e, EVT_RESET);
    ASSERT_TRUE(Vesk_evt_fifo_pop(&e));
    EXPECT_EQ(e, EVT_CMD_ERROR);
    EXPECT_FALSE(Vesk_evt_fifo_pop(&e));
}

TEST_F(Runtime, FullEventFifoDropsTheOldestWithOneLogLine)
{
    std::string out = captured([] {
        // The first five events differ from the rest, so the survivors show which end of the queue
        // was dropped: exactly VESK_EVT_FIFO_SIZE errors remain.
        for (int i = 0; i < VESK_EVT_FIFO_SIZE + 5; i++)
            Vesk_ble_evt_post(i < 5 ? EVT_RESET : EVT_CMD_ERROR);
    });
    EXPECT_EQ(out, "link event queue full: 1 oldest events dropped (1 in all)\n");
    AT_CMD_EVT_ENUM e;
    int n = 0;
    while (Vesk_evt_fifo_pop(&e)) {
        EXPECT_EQ(e, EVT_CMD_ERROR); // the five oldest, EVT_RESET, were dropped
        n++;
    }
    EXPECT_EQ(n, VESK_EVT_FIFO_SIZE);
}

TEST_F(Runtime, PostKindBeforeAnyPostIsMotion)
{
    EXPECT_EQ(Vesk_get_post_data_type(), POST_DATA_MOTION);
}

std::string evt_line(int evt)
{
    // The event number is printed in hexadecimal, so event 0xf appears as "f".
    char buf[64];
    snprintf(buf, sizeof(buf), "@@@@@@@@@@@@@@@@@@@@@@@@--evt == %x !\r\n", evt);
    return buf;
}

// A command brings its own line end and the log adds another, so AT+RT is expected as "send cmd =
// AT+RT\r\n\r\n".
std::string sent(const std::string &cmd)
{
    return "send cmd = " + cmd + "\r\n";
}

// One row of the table: the event and the two settings that steer the reaction, then the waits in
// order and the text expected. An empty sleeps list means that no wait may be asked for.
struct Reaction {
    AT_CMD_EVT_ENUM evt;
    UCHAR vesk_auto;
    UCHAR mode;
    std::vector<ULONG> sleeps;
    std::string output; // after the event line
};

TEST_F(Runtime, LinkTaskReactsToEachEvent)
{
    const std::string mac = "02891B550346";
    // A reset waits the configured vesk_delay of 250 ms and connects only when vesk_auto is 1; 0
    // and 2 just log the value. Mode 3 gives argument 01 in both channel commands, while mode 2
    // gives 00 in AT+IT and mode 1 gives 00 in AT+ET. The values 9 and 0xf stand for events
    // without a reaction: just the event line is written.
    const std::vector<Reaction> table = {
        {EVT_RESET,
         1,
         3,
         {250},
         "auto auto === 1!\r\nauto connect the vesk!\r\n" + sent("AT+CN=" + mac + "\r\n")},
        {EVT_RESET, 0, 3, {250}, "auto auto === 0!\r\n"},
        {EVT_RESET, 2, 3, {250}, "auto auto === 2!\r\n"},
        {EVT_CONNECT_SUCCESS, 1, 3, {100}, sent("AT+IT=" + mac + ",01\r\n")},
        {EVT_CONNECT_SUCCESS, 1, 2, {100}, sent("AT+IT=" + mac + ",00\r\n")},
        {EVT_CONNECT_FAIL, 1, 3, {3000}, sent("AT+CN=" + mac + "\r\n")},
        {EVT_OPEN_IT_CH, 1, 3, {100}, sent("AT+ET=" + mac + ",01\r\n")},
        {EVT_OPEN_IT_CH, 1, 1, {100}, sent("AT+ET=" + mac + ",00\r\n")},
        {EVT_START_SAMPLE, 1, 3, {}, "start **********************!!\r\n"},
        {EVT_STOP_SAMPLE, 1, 3, {}, ""},
        {EVT_CMD_ERROR, 1, 3, {}, "start xxxxxxxxxxxxxxxxxxxxxx!!\r\n"},
        {EVT_DISCONNECT, 1, 3, {2000}, sent("AT+CN=" + mac + "\r\n")},
        {(AT_CMD_EVT_ENUM)9, 1, 3, {}, ""},
        {(AT_CMD_EVT_ENUM)0xf, 1, 3, {}, ""},
    };
    for (const Reaction &c : table) {
        SCOPED_TRACE(::testing::Message() << "event " << c.evt << " auto " << int(c.vesk_auto)
                                          << " mode " << int(c.mode));
        m_cfg_val.vesk_auto = c.vesk_auto;
        m_cfg_val.vesk_mode = c.mode;
        g_sleeps.clear();
        // The handler is called directly, without the event queue, so each row sees one event's
        // output alone.
        std::string out = captured([&] { Vesk_ble_handle_evt(c.evt); });
        EXPECT_EQ(out, evt_line(c.evt) + c.output);
        EXPECT_EQ(g_sleeps, c.sleeps);
    }
}

TEST_F(Runtime, ConfigurationStepSendsTheSamplingCommand)
{
    std::string out = captured([] { Vesk_ble_handle_evt(EVT_OPEN_ET_CH); });
    EXPECT_EQ(g_sleeps, std::vector<ULONG>{100});
    // The expected text stops before the time stamp, which changes from run to run; the rest is
    // checked by length alone.
    const std::string head = evt_line(EVT_OPEN_ET_CH) + "send cmd = AT+CF=02891B550346,19CF0307";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_EQ(out.size(), head.size() + 8 + 4); // time stamp, then "\r\n\r\n"
}

TEST_F(Runtime, StartPhaseResetsTheModuleThenWaits)
{
    std::string out = captured(Vesk_ble_start_phase);
    // The order counts as well as the values: the 500 ms wait comes before the 3000 ms one.
    EXPECT_EQ(g_sleeps, (std::vector<ULONG>{500, 3000}));
    EXPECT_EQ(out, sent("AT+RT\r\n") + "wait ble disconnect<<<<<<<<<<<<\r\n" +
                       "10 seconds over >>>>>>>>>>>>>>>\r\n");
}

} // namespace
