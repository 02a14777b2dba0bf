// Command encoder: the bytes each command puts on the serial line, its log line, and the
// configuration word against a clock the test sets.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "linkcodec_stubs.h"
#include "test_hooks.h"
#include "linkcodec_wiredata.h"

#include "capture.h"

namespace
{

// Checks command senders against two fakes: the recording serial stub and a clock that returns
// g_now. Cases go mostly through expect_line, which clears the stub, runs one command with
// standard output captured, then compares both the bytes written and the log line. The fixture
// points at_cmd_clock at test_clock and does not put it back, so the default hook is copied during
// static initialisation for the one test that needs the wall clock.
struct timeval g_now;

int test_clock(struct timeval *tv)
{
    *tv = g_now;
    return 0;
}

UCHAR kMac[] = "02891B550346";
UCHAR kLongMac[] = "02891B550346ABCD";
UCHAR kNoMac[] = "";

class Encoder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        linkstub_reset();
        // 1530665472 is 5B3C1A00 in hexadecimal, the tail of the configuration words below; the
        // 250000 microseconds must not show in it.
        g_now = {1530665472, 250000};
        at_cmd_clock = test_clock;
    }

    // Runs one command and checks that it wrote `line` in one write and logged it.
    void expect_line(const std::function<void()> &send, const std::string &line)
    {
        SCOPED_TRACE(wiredata::escape(line));
        // SetUp runs once per test, but a table test sends many commands, so the counters have to
        // start from zero for each.
        linkstub_reset();
        std::string log = captured([&] {
            send();
            // stdio may still hold the log line in its buffer; it has to come out while the
            // capture is active.
            fflush(stdout);
        });
        EXPECT_EQ(linkstub_write_calls, 1);
        EXPECT_EQ(
            wiredata::escape(std::string((const char *)linkstub_written, linkstub_written_len)),
            wiredata::escape(line));
        // The command brings its own line end and the logger adds another, so the log ends in two.
        EXPECT_EQ(wiredata::escape(log), wiredata::escape("send cmd = " + line + "\r\n"));
    }
};

TEST_F(Encoder, SendsTheWorkedExamples)
{
    struct {
        std::function<void()> send;
        const char *line;
    } cases[] = {
        {[] { vesk_enable_RESET_Module(); }, "AT+RT\r\n"},
        {[] { vesk_connect_dev(kMac); }, "AT+CN=02891B550346\r\n"},
        {[] { vesk_disconnect_dev(kMac); }, "AT+DC=02891B550346\r\n"},
        {[] { vesk_enable_IT_dev(kMac, TRUE); }, "AT+IT=02891B550346,01\r\n"},
        {[] { vesk_enable_IT_dev(kMac, FALSE); }, "AT+IT=02891B550346,00\r\n"},
        {[] { vesk_enable_ET_dev(kMac, TRUE); }, "AT+ET=02891B550346,01\r\n"},
        {[] { vesk_enable_ET_dev(kMac, FALSE); }, "AT+ET=02891B550346,00\r\n"},
        {[] { vesk_enable_sample_dev(kMac, 1000, 3); }, "AT+CF=02891B550346,19CF03075B3C1A00\r\n"},
        {[] { vesk_enable_sample_dev(kMac, 1000, 1); }, "AT+CF=02891B550346,190703075B3C1A00\r\n"},
        {[] { vesk_enable_sample_dev(kMac, 500, 3); }, "AT+CF=02891B550346,18CF03075B3C1A00\r\n"},
        {[] { vesk_enable_sample_dev(kMac, 1000, 0); }, "AT+CF=02891B550346,180003075B3C1A00\r\n"},
    };
    for (const auto &c : cases)
        expect_line(c.send, c.line);
}

TEST_F(Encoder, ConfigurationWordFollowsPeriodTableAndModeBits)
{
    // The mask takes 07 from mode bit 0 and C8 from bit 1, so 3 gives CF and 4 gives 00. The
    // control byte is 19 only for a listed period with a nonzero mode, otherwise 18; a period
    // outside the table, such as 0 or 65535, falls back to code 03.
    struct {
        USHORT period;
        UCHAR mode;
        const char *word_head; // control byte, sensor mask, period code, 07
    } cases[] = {
        {10, 3, "19CF0107"},    {100, 3, "19CF0207"},   {10000, 3, "19CF0407"},
        {30000, 2, "19C80507"}, {60000, 1, "19070607"}, {10, 0, "18000107"},
        {60000, 0, "18000607"}, {1000, 4, "19000307"},  {1000, 0xFF, "19CF0307"},
        {0, 3, "18CF0307"},     {65535, 1, "18070307"},
    };
    for (const auto &c : cases) {
        std::string line = std::string("AT+CF=02891B550346,") + c.word_head + "5B3C1A00\r\n";
        expect_line([&] { vesk_enable_sample_dev(kMac, c.period, c.mode); }, line);
    }
}

TEST_F(Encoder, TimeStampKeepsEightDigitsNearTheEpoch)
{
    // 300 is 12C in hexadecimal, so five leading zeros are needed to keep the word's length.
    g_now = {300, 0};
    expect_line([] { vesk_enable_sample_dev(kMac, 1000, 3); },
                "AT+CF=02891B550346,19CF03070000012C\r\n");
}

TEST_F(Encoder, MacIsCutToTwelveCharactersOrSentAsItIs)
{
    expect_line([] { vesk_connect_dev(kLongMac); }, "AT+CN=02891B550346\r\n");
    expect_line([] { vesk_enable_IT_dev(kLongMac, TRUE); }, "AT+IT=02891B550346,01\r\n");
    expect_line([] { vesk_enable_sample_dev(kLongMac, 1000, 3); },
                "AT+CF=02891B550346,19CF03075B3C1A00\r\n");
    expect_line([] { vesk_connect_dev(kNoMac); }, "AT+CN=\r\n");
}

TEST_F(Encoder, LogsEveryCommandAlsoWhenTheWriteFails)
{
    linkstub_reset();
    // Must follow the reset, which sets the result back to TRUE.
    linkstub_write_result = FALSE;
    std::string out = captured([] {
        vesk_enable_RESET_Module();
        vesk_connect_dev(kMac);
    });
    EXPECT_EQ(out, "send cmd = AT+RT\r\n\r\nsend cmd = AT+CN=02891B550346\r\n\r\n");
    // One write per command: a failed write is not repeated and does not hold back the next
    // command.
    EXPECT_EQ(linkstub_write_calls, 2);
}

// Taken before any test points the hook elsewhere (the hook is constant-initialised).
const at_cmd_clock_fn kDefaultClock = at_cmd_clock;

TEST(Clock, DefaultsToTheWallClock)
{
    ASSERT_NE(kDefaultClock, nullptr);
    struct timeval got, wall;
    ASSERT_EQ(kDefaultClock(&got), 0);
    ASSERT_EQ(gettimeofday(&wall, NULL), 0);
    // The clocks are read one after the other, so a minute leaves ample room for a slow machine.
    EXPECT_LT(std::labs((long)(wall.tv_sec - got.tv_sec)), 60L);
}

} // namespace
