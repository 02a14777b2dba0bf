// Line framing on the receive path: the reads of tests/data/chunks.txt through
// line_framer_push into a dispatcher that records every line it is handed and passes it
// on to at_command_process.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "ble/line_framer.h"
#include "ble_vesk.h"
#include "capture.h"
#include "comm/buffer_queue.h"
#include "linkcodec_wiredata.h"
#include "test_hooks.h"

namespace
{

using Lines = std::vector<std::pair<int, std::string>>;

// Shared state because the dispatcher is a plain function that gets only a line and its length.
// feed() clears it before each run and copies it out afterwards.
Lines g_lines;

SHORT recording_dispatch(CHAR *line, USHORT len)
{
    // The line is handled first and copied after, so the record shows the bytes as
    // at_command_process left them.
    SHORT result = at_command_process(line, len);
    g_lines.emplace_back(result, std::string(line, len));
    return result;
}

struct Outcome {
    Lines lines;
    std::string log;
    USHORT queued;
};

Outcome feed(const std::vector<std::string> &reads)
{
    // The framer, the mailbox, m_dev and g_lines all outlive a call, and one test calls feed()
    // many times, so each run has to start from the same state.
    line_framer_reset();
    Vesk_mailbox_reset();
    memset(&m_dev, 0, sizeof(m_dev));
    g_lines.clear();

    std::string log = captured([&] {
        for (const std::string &r : reads) {
            // The framer takes a mutable pointer, so each read gets its own copy, which lives only
            // for that one push.
            std::vector<CHAR> chunk(r.begin(), r.end());
            line_framer_push(chunk.data(), (USHORT)chunk.size(), recording_dispatch);
        }
    });
    Outcome out{g_lines, log, buffer_queue_GetDataSize()};
    line_framer_reset();
    return out;
}

std::string describe(const Lines &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += std::to_string(l.first) + " " + wiredata::escape(l.second) + "\n";
    return s;
}

std::vector<wiredata::Case> chunk_cases()
{
    return wiredata::load(std::string(VESK_TEST_DATA) + "/chunks.txt");
}

class ChunkSequence : public ::testing::TestWithParam<wiredata::Case>
{
};

TEST(ChunkTable, Loads)
{
    // An empty table would generate no ChunkSequence cases at all, and this test makes that a
    // failure.
    EXPECT_FALSE(chunk_cases().empty());
}

TEST_P(ChunkSequence, HandsEveryCompleteLineToTheDispatcherAlone)
{
    const wiredata::Case &c = GetParam();
    std::vector<std::string> reads;
    std::string stream;
    for (const std::string &r : c.all("chunk")) {
        reads.push_back(wiredata::unescape(r));
        stream += reads.back();
    }
    Lines want;
    for (const std::string &l : c.all("line")) {
        // An entry is the expected result, a space and the escaped line. Only the first space
        // splits, so the line itself may contain more.
        size_t sp = l.find(' ');
        want.emplace_back(std::stoi(l.substr(0, sp)), wiredata::unescape(l.substr(sp + 1)));
    }
    std::string want_log;
    // Pieces are joined with nothing between them, so each must carry its own line end.
    for (const std::string &piece : c.all("log"))
        want_log += wiredata::unescape(piece);
    USHORT want_queued = (USHORT)std::stoi(c.one("queued", "0"));

    auto check = [&](const std::vector<std::string> &r, const std::string &how) {
        SCOPED_TRACE(how);
        Outcome got = feed(r);
        EXPECT_EQ(describe(got.lines), describe(want));
        EXPECT_EQ(wiredata::escape(got.log), wiredata::escape(want_log));
        EXPECT_EQ(got.queued, want_queued);
        // HasFailure covers the whole test so far, so a mismatch in the listed reads also ends the
        // cut loop after its first position.
        return !::testing::Test::HasFailure();
    };

    check(reads, "reads as listed");
    if (c.one("resplit") != "yes")
        return;
    // Both parts are never empty: a stream of 5 bytes is cut at 1 to 4, and one of a single byte
    // is not cut.
    for (size_t cut = 1; cut < stream.size(); cut++) {
        if (!check({stream.substr(0, cut), stream.substr(cut)},
                   "two reads cut at " + std::to_string(cut)))
            return; // one failing position says enough
    }
    std::vector<std::string> bytes;
    for (char b : stream)
        bytes.emplace_back(1, b);
    check(bytes, "one byte per read");
}

INSTANTIATE_TEST_SUITE_P(Chunks, ChunkSequence, ::testing::ValuesIn(chunk_cases()),
                         [](const ::testing::TestParamInfo<wiredata::Case> &info) {
                             return info.param.name;
                         });

// Each line is stamped with its own arrival and posted as its own reading.
TEST(Framing, EveryReportInOneReadIsPostedWithItsOwnValues)
{
    std::string read;
    for (int i = 1; i <= 6; i++) {
        char line[80];
        // Each line is 63 bytes with its CR LF, so the six make one read of 378.
        snprintf(line, sizeof(line),
                 "&DT=AABBCCDDEEFF,%04X,0002,0003,0004,0005,0006,0007,0008,0009\r\n", i);
        read += line;
    }
    ASSERT_LE(read.size(), (size_t)UART_BUFFER_SIZE);
    line_framer_reset();
    Vesk_mailbox_reset();
    g_lines.clear();
    std::vector<CHAR> chunk(read.begin(), read.end());
    captured([&] { line_framer_push(chunk.data(), (USHORT)chunk.size(), at_command_process); });

    Vesk_reading_struct r;
    for (int i = 1; i <= 6; i++) {
        // Readings come out in the order of their lines, so the first field counts 1 to 6. A
        // failed pop ends the test before r is examined.
        ASSERT_TRUE(Vesk_data_fifo_pop(&r)) << i;
        EXPECT_EQ(r.kind, POST_DATA_MOTION);
        EXPECT_EQ(r.dev.motion_data.Acc_x, i);
        EXPECT_GT(r.dev.send_tim, 0);
    }
    EXPECT_FALSE(Vesk_data_fifo_pop(&r));
    Vesk_mailbox_reset();
}

} // namespace
