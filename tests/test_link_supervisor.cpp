// Link supervisor: answer times of the chain, failed steps, a silent node, a disconnect
// while sampling and the serial line coming back, on a clock the test sets. Each line is
// fed as the receive task feeds it: its verdict from the classifier to the supervisor
// and the dispatcher. The port is closed, so each command is only logged
// ("send cmd = ..."), which shows the restart.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ble/at_command.h"
#include "ble_vesk.h"
#include "config/user_config.h"
#include "link/link_chain.h"
#include "link/link_supervisor.h"
#include "test_hooks.h"
#include "uart/portserial.h"

#include "capture.h"

namespace
{

LLONG g_now_ms;
LLONG fake_clock()
{
    return g_now_ms;
}
void no_sleep(ULONG) {}

const std::string kRestart = ", restarting from the module reset\n";
const char *kMotion = "&DT=02891B550346,0001,0002,03E8,0000,0001,FFFF,00D2,FF6F,FE7C\r\n";

class LinkSupervisor : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vMBPortClose();
        Vesk_mailbox_reset();
        link_supervisor_reset();
        memset(&m_cfg_val, 0, sizeof(m_cfg_val));
        memcpy(m_cfg_val.vesk_mac, "02891B550346", 12);
        m_cfg_val.vesk_mode = 1;
        m_cfg_val.vesk_freq = 1000;
        m_cfg_val.vesk_auto = 1;
        g_now_ms = 100000;
        link_supervisor_clock = fake_clock;
        vesk_sleep_ms = no_sleep;
        sem_init(&semBle, 0, 0);
    }

    void TearDown() override
    {
        link_supervisor_reset();
        Vesk_mailbox_reset();
    }

    // A line from the module, through the receive task's line function: classified
    // once, the verdict to the supervisor, then to the protocol's dispatcher, and what
    // the supervisor asked for done.
    static void line(const char *text)
    {
        std::string s(text);
        vesk_dispatch_line(s.data(), (USHORT)s.size());
    }

    // The link task's reaction to `evt`, as thread_ble_state runs it: the step of the
    // chain that the event runs.
    static void react(AT_CMD_EVT_ENUM evt)
    {
        link_supervisor_expect(link_chain_step(evt));
        Vesk_ble_handle_evt(evt);
        link_supervisor_sent();
    }

    // The start phase, as at start-up and at each restart.
    static void expect_reset()
    {
        link_supervisor_expect(link_chain_step(LINK_ON_START));
    }

    // Runs the link task's check and returns what it printed.
    static std::string check(BOOL *restarted)
    {
        fflush(stdout);
        return captured([&] {
            *restarted = Vesk_ble_restart_if_due();
            fflush(stdout);
        });
    }

    // The receive task reading on for `ms` without a line: a pass every 50 ms, as its
    // wait for input lasts.
    static void reading(LLONG ms)
    {
        for (LLONG left = ms; left > 0; left -= 50) {
            g_now_ms += left < 50 ? left : 50;
            link_supervisor_pass();
        }
    }

    static std::vector<AT_CMD_EVT_ENUM> queued()
    {
        std::vector<AT_CMD_EVT_ENUM> v;
        AT_CMD_EVT_ENUM e;
        while (Vesk_evt_fifo_pop(&e))
            v.push_back(e);
        return v;
    }

    // Quietly: the reaction's own log lines are not what these tests look at.
    static void quietly(void (*fn)(AT_CMD_EVT_ENUM), AT_CMD_EVT_ENUM evt)
    {
        captured([&] {
            fn(evt);
        });
    }
};

// The log line names the cause; the restart is the start phase's module reset.
void expect_restart(const std::string &out, const std::string &cause)
{
    EXPECT_EQ(out.rfind("link: " + cause + kRestart, 0), 0u) << out;
    EXPECT_NE(out.find("send cmd = AT+RT\r\n"), std::string::npos) << out;
}

TEST_F(LinkSupervisor, ACommandWithoutAnswerRestartsTheChainAfterFiveSeconds)
{
    const struct {
        AT_CMD_EVT_ENUM evt;
        const char *command;
    } steps[] = {{EVT_RESET, "AT+CN"},      {EVT_CONNECT_FAIL, "AT+CN"},
                 {EVT_DISCONNECT, "AT+CN"}, {EVT_CONNECT_SUCCESS, "AT+IT"},
                 {EVT_OPEN_IT_CH, "AT+ET"}, {EVT_OPEN_ET_CH, "AT+CF"}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.command);
        link_supervisor_reset();
        quietly(react, s.evt);
        BOOL restarted = TRUE;
        g_now_ms += LINK_ANSWER_TIMEOUT_MS - 1;
        EXPECT_EQ(check(&restarted), "");
        EXPECT_FALSE(restarted);
        g_now_ms += 1;
        expect_restart(check(&restarted), std::string("no answer to ") + s.command + " within 5 s");
        EXPECT_TRUE(restarted);
    }
}

TEST_F(LinkSupervisor, TheResetItselfIsSupervisedAndAnAnswerInTimeEndsTheClock)
{
    expect_reset();
    link_supervisor_sent();
    g_now_ms += LINK_ANSWER_TIMEOUT_MS;
    BOOL restarted = FALSE;
    expect_restart(check(&restarted), "no answer to AT+RT within 5 s");

    // That restart's reset is answered, and so is each step after it, even an answer
    // that comes before the link task is back from sending.
    line("&PW=00\r\n");
    quietly(react, EVT_RESET);
    line("&CN=00\r\n");
    link_supervisor_expect(link_chain_step(EVT_CONNECT_SUCCESS));
    line("&IT=00\r\n");
    link_supervisor_sent();
    g_now_ms += 60000;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
}

// The supervisor and the protocol's handlers read the answer from the same verdict: a
// failure to one is a failure to the other (no event of the next step is posted). A
// status that is not two hexadecimal digits is a failure, although the hexadecimal
// converter reads "/G" as 0.
TEST_F(LinkSupervisor, AFailedStepRestartsAtOnceAFailedConnectKeepsItsRetry)
{
    const struct {
        AT_CMD_EVT_ENUM evt;
        const char *answer;
        const char *cause; // nullptr: no restart
        std::vector<AT_CMD_EVT_ENUM> posted;
    } cases[] = {
        {EVT_CONNECT_SUCCESS, "&IT=01\r\n", "the module answered &IT=01 to AT+IT", {}},
        {EVT_CONNECT_SUCCESS, "&IT=/G\r\n", "the module answered &IT=/G to AT+IT", {}},
        {EVT_OPEN_IT_CH, "&ET=01\r\n", "the module answered &ET=01 to AT+ET", {}},
        {EVT_OPEN_ET_CH, "&CF=01\r\n", "the module answered &CF=01 to AT+CF", {}},
        {EVT_OPEN_ET_CH, "&CF=0?\r\n", "the module answered &CF=0? to AT+CF", {}},
        {EVT_CONNECT_SUCCESS, "&ER=\r\n", "the module answered &ER= to AT+IT", {EVT_CMD_ERROR}},
        {EVT_RESET, "&CN=01\r\n", nullptr, {EVT_CONNECT_FAIL}},
        {EVT_RESET, "&CN=/G\r\n", nullptr, {EVT_CONNECT_FAIL}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        link_supervisor_reset();
        quietly(react, c.evt);
        captured([&] {
            line(c.answer);
        });
        EXPECT_EQ(queued(), c.posted);
        BOOL restarted = FALSE;
        std::string out = check(&restarted);
        EXPECT_EQ(restarted, c.cause != nullptr);
        if (c.cause)
            expect_restart(out, c.cause);
        else
            EXPECT_EQ(out, "");
    }
}

TEST_F(LinkSupervisor, AnErrorLineWithNoCommandWaitingIsLeftAlone)
{
    captured([&] {
        line("&ER=\r\n");
    });
    BOOL restarted = TRUE;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
}

// The longer of 5 s and ten sampling periods without a report.
TEST_F(LinkSupervisor, ASilentNodeRestartsTheLink)
{
    const struct {
        USHORT freq;
        LLONG limit_ms;
    } periods[] = {{10, 5000}, {100, 5000}, {1000, 10000}, {30000, 300000}};
    for (const auto &p : periods) {
        SCOPED_TRACE(p.freq);
        link_supervisor_reset();
        m_cfg_val.vesk_freq = p.freq;
        captured([&] {
            line("&CF=00\r\n");
            reading(p.limit_ms - 1);
            line(kMotion); // the clock starts again with each report
        });
        BOOL restarted = TRUE;
        reading(p.limit_ms - 1);
        EXPECT_EQ(check(&restarted), "");
        EXPECT_FALSE(restarted);
        reading(1);
        expect_restart(check(&restarted),
                       "no report for " + std::to_string(p.limit_ms / 1000) + " s while sampling");
        EXPECT_TRUE(restarted);
    }
}

TEST_F(LinkSupervisor, ReportsWhileTheConfigurationAnswerIsAwaitedShowItWasTaken)
{
    quietly(react, EVT_OPEN_ET_CH);
    captured([&] {
        line(kMotion);
    });
    reading(LINK_ANSWER_TIMEOUT_MS);
    BOOL restarted = TRUE;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
}

TEST_F(LinkSupervisor, ADisconnectWhileSamplingGetsTheDisconnectReaction)
{
    std::string out = captured([&] {
        line("&CF=00\r\n");
        queued();
        line("&DC=00\r\n");
    });
    EXPECT_NE(out.find("link: the node disconnected while sampling, connecting again\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(queued(), (std::vector<AT_CMD_EVT_ENUM>{EVT_STOP_SAMPLE, EVT_DISCONNECT}));

    // Not sampling: the disconnect report's own event only.
    captured([&] {
        line("&DC=00\r\n");
    });
    EXPECT_EQ(queued(), (std::vector<AT_CMD_EVT_ENUM>{EVT_STOP_SAMPLE}));
}

TEST_F(LinkSupervisor, WithoutAutomaticConnectNothingIsStarted)
{
    m_cfg_val.vesk_auto = 0;
    expect_reset();
    link_supervisor_sent();
    quietly(react, EVT_CONNECT_SUCCESS);
    captured([&] {
        line("&IT=01\r\n");
        line("&CF=00\r\n");
        line("&DC=00\r\n");
    });
    EXPECT_EQ(queued(), (std::vector<AT_CMD_EVT_ENUM>{EVT_START_SAMPLE, EVT_STOP_SAMPLE}));
    reading(600000);
    BOOL restarted = TRUE;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
}

TEST_F(LinkSupervisor, ADeadLineIsNotSupervisedAndItsReturnResetsTheModule)
{
    for (UCHAR vesk_auto : {1, 0}) {
        SCOPED_TRACE((int)vesk_auto);
        link_supervisor_reset();
        m_cfg_val.vesk_auto = vesk_auto;
        quietly(react, EVT_CONNECT_SUCCESS);
        link_supervisor_line_lost();
        g_now_ms += 600000;
        BOOL restarted = TRUE;
        EXPECT_EQ(check(&restarted), "");
        EXPECT_FALSE(restarted);

        link_supervisor_line_restored();
        expect_restart(check(&restarted), "the serial line is open again");
        EXPECT_TRUE(restarted);
    }
}

TEST_F(LinkSupervisor, ARestartDropsTheEventsOfTheChainItGivesUp)
{
    quietly(react, EVT_CONNECT_SUCCESS);
    Vesk_ble_evt_post(EVT_OPEN_IT_CH);
    Vesk_ble_evt_post(EVT_OPEN_ET_CH);
    g_now_ms += LINK_ANSWER_TIMEOUT_MS;
    BOOL restarted = FALSE;
    check(&restarted);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(queued(), std::vector<AT_CMD_EVT_ENUM>{});
}

} // namespace

namespace
{

// A node with neither sensor channel on sends nothing to supervise.
TEST_F(LinkSupervisor, ANodeWithNoSensorChannelOnIsNotSupervisedForSilence)
{
    for (UCHAR mode : {0, 4, 0xFC}) {
        SCOPED_TRACE((int)mode);
        link_supervisor_reset();
        m_cfg_val.vesk_mode = mode;
        quietly(react, EVT_OPEN_ET_CH);
        captured([&] {
            line("&CF=00\r\n");
        });
        reading(600000);
        BOOL restarted = TRUE;
        EXPECT_EQ(check(&restarted), "");
        EXPECT_FALSE(restarted);
    }
}

// A module that never answers its reset: each restart waits twice as long after the one
// before as the last pause, up to 5 minutes; the first is logged, later ones when
// 10 minutes passed since the last line, with the count.
TEST_F(LinkSupervisor, RestartsInARowComeWithGrowingPausesAndFewLogLines)
{
    expect_reset();
    link_supervisor_sent();
    g_now_ms += LINK_ANSWER_TIMEOUT_MS;
    BOOL restarted = FALSE;
    expect_restart(check(&restarted), "no answer to AT+RT within 5 s");
    const LLONG first = g_now_ms;

    // Offsets from the first restart, and whether the restart there is logged.
    const struct {
        LLONG at_s;
        const char *logged;
    } runs[] = {
        {10, nullptr},
        {30, nullptr},
        {70, nullptr},
        {150, nullptr},
        {310, nullptr},
        {610, " (7 restarts since the link last streamed, the next one in 300 s at the "
              "earliest)\n"},
        {910, nullptr},
        {1210, " (9 restarts since the link last streamed, the next one in 300 s at the "
               "earliest)\n"},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.at_s);
        g_now_ms = first + r.at_s * 1000 - 1;
        EXPECT_EQ(check(&restarted), "");
        EXPECT_FALSE(restarted);
        g_now_ms += 1;
        std::string out = check(&restarted);
        EXPECT_TRUE(restarted);
        EXPECT_NE(out.find("send cmd = AT+RT\r\n"), std::string::npos) << out;
        if (r.logged)
            EXPECT_EQ(out.rfind("link: no answer to AT+RT within 5 s, restarting from the "
                                "module reset" +
                                    std::string(r.logged),
                                0),
                      0u)
                << out;
        else
            EXPECT_EQ(out.find("link:"), std::string::npos) << out;
    }

    // A new cause is logged at once, and waits its turn like the others.
    captured([&] {
        line("&PW=00\r\n");
    });
    quietly(react, EVT_RESET);
    quietly(react, EVT_CONNECT_SUCCESS);
    captured([&] {
        line("&IT=01\r\n");
    });
    g_now_ms = first + 1510 * 1000 - 1;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
    g_now_ms += 1;
    EXPECT_EQ(check(&restarted)
                  .rfind("link: the module answered &IT=01 to AT+IT, restarting "
                         "from the module reset (10 restarts",
                         0),
              0u);
    EXPECT_TRUE(restarted);
}

// An answer that comes while the restart waits for its pause ends the wait.
TEST_F(LinkSupervisor, AnAnswerDuringThePauseCallsTheRestartOff)
{
    expect_reset();
    link_supervisor_sent();
    g_now_ms += LINK_ANSWER_TIMEOUT_MS;
    BOOL restarted = FALSE;
    check(&restarted);
    g_now_ms += LINK_ANSWER_TIMEOUT_MS;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
    captured([&] {
        line("&PW=00\r\n");
    });
    g_now_ms += LINK_RESTART_PAUSE_MAX_MS;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
}

// Reports for 30 s after sampling began end the run: the next fault restarts at once
// and is logged as the first.
TEST_F(LinkSupervisor, StreamingForAWhileEndsTheRunOfRestarts)
{
    const struct {
        LLONG streamed_ms;
        bool run_over;
    } cases[] = {{LINK_STREAMING_STEADY_MS - 1000, false}, {LINK_STREAMING_STEADY_MS, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.streamed_ms);
        link_supervisor_reset();
        BOOL restarted = FALSE;
        for (int i = 0; i < 3; i++) {
            expect_reset();
            link_supervisor_sent();
            g_now_ms += LINK_RESTART_PAUSE_MAX_MS;
            check(&restarted);
        }
        captured([&] {
            line("&PW=00\r\n"); // the last restart's reset is answered
            line("&CF=00\r\n");
            for (LLONG t = 0; t < c.streamed_ms; t += 1000) {
                g_now_ms += 1000;
                line(kMotion);
            }
        });
        reading(10000); // ten periods of silence, soon after the last restart
        std::string out = check(&restarted);
        EXPECT_EQ(restarted, c.run_over);
        if (c.run_over)
            expect_restart(out, "no report for 10 s while sampling");
    }
}

// While a restart waits for its pause the link task sleeps, it does not spin.
TEST_F(LinkSupervisor, TheLinkTaskSleepsThroughThePause)
{
    expect_reset();
    link_supervisor_sent();
    g_now_ms += LINK_ANSWER_TIMEOUT_MS;
    BOOL restarted = FALSE;
    check(&restarted);
    quietly(react, EVT_CONNECT_SUCCESS);
    captured([&] {
        line("&IT=01\r\n");
    });
    g_now_ms += LINK_RESTART_PAUSE_FIRST_MS - 300; // 300 ms of the pause left
    while (sem_trywait(&semBle) == 0) {
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_FALSE(Vesk_ble_wait_evt());
    clock_gettime(CLOCK_MONOTONIC, &t1);
    LLONG waited_ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    EXPECT_GE(waited_ms, 250);
}

// Only the time the receive task went on reading counts as the node's silence: a
// gateway held up (the receive task blocked, its reports waiting unread on the line) is
// not a silent node. Of the held-up gap, one pass gap counts.
TEST_F(LinkSupervisor, OnlyTimeTheReceiveTaskSpentReadingCountsAsSilence)
{
    quietly(react, EVT_OPEN_ET_CH);
    captured([&] {
        line("&CF=00\r\n");
    });
    const LLONG limit = 10000; // ten periods of 1 s
    reading(3000);
    g_now_ms += 60000; // held up: no pass for a minute
    BOOL restarted = TRUE;
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);

    // The held-up link task waits, it does not spin while the silence stands still.
    while (sem_trywait(&semBle) == 0) {
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_FALSE(Vesk_ble_wait_evt());
    clock_gettime(CLOCK_MONOTONIC, &t1);
    LLONG waited_ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    EXPECT_GE(waited_ms, 250);

    // The held pass ends; reading on, the node is silent once the reading time and the
    // one gap reach the limit.
    link_supervisor_pass();
    reading(limit - 3000 - LINK_PASS_GAP_MS - 1);
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
    reading(1);
    expect_restart(check(&restarted), "no report for 10 s while sampling");
    EXPECT_TRUE(restarted);

    // Held up again, then the reports that waited on the line: no restart at all.
    link_supervisor_reset();
    quietly(react, EVT_OPEN_ET_CH);
    captured([&] {
        line("&CF=00\r\n");
        reading(4000);
        g_now_ms += 20000;
        line(kMotion);
    });
    link_supervisor_pass();
    reading(limit - 1);
    EXPECT_EQ(check(&restarted), "");
    EXPECT_FALSE(restarted);
}

} // namespace
