// Response dispatch and decoding: every line of tests/data/responses.txt through
// at_command_process, against the record, the posts and the log it must give; then the
// field extractor and the hexadecimal converters on their odd inputs.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "linkcodec_stubs.h"
#include "test_hooks.h"
#include "linkcodec_wiredata.h"

#include "capture.h"

namespace
{

// Replays recorded lines through at_command_process and compares the return value, the shared
// record m_dev, the posts and the log. The table supplies a starting record under the name
// "before"; every other case becomes one parameterised test that copies that record into m_dev,
// runs its line and expects only the fields it names to change. The stub recorder keeps a copy of
// the record at each post, which shows whether a handler stored its values before posting. Later
// tests cover the replaceable sink, the prefix table and the text helpers directly.
const struct timeval kNow = {1530665472, 999999};
const LLONG kNowMs = 1530665472999LL; // the microseconds are truncated, not rounded

int fixed_clock(struct timeval *tv)
{
    *tv = kNow;
    return 0;
}

std::string table_path()
{
    return std::string(VESK_TEST_DATA) + "/responses.txt";
}

// Names as the table spells them. A name missing here fails the case that uses it, so a new state
// has to be added in both places.
const std::map<std::string, USHORT> kStates = {
    {"STATE_IDLE", STATE_IDLE},
    {"STATE_CONNECTED", STATE_CONNECTED},
    {"STATE_CH_IT_OPEN", STATE_CH_IT_OPEN},
    {"STATE_CH_ET_OPEN", STATE_CH_ET_OPEN},
    {"STATE_SAMPLE", STATE_SAMPLE},
    {"STATE_DISCONNECT", STATE_DISCONNECT},
};

const std::map<std::string, AT_CMD_EVT_ENUM> kEvents = {
    {"EVT_CONNECT_SUCCESS", EVT_CONNECT_SUCCESS},
    {"EVT_CONNECT_FAIL", EVT_CONNECT_FAIL},
    {"EVT_OPEN_IT_CH", EVT_OPEN_IT_CH},
    {"EVT_OPEN_ET_CH", EVT_OPEN_ET_CH},
    {"EVT_START_SAMPLE", EVT_START_SAMPLE},
    {"EVT_STOP_SAMPLE", EVT_STOP_SAMPLE},
    {"EVT_DISCONNECT", EVT_DISCONNECT},
    {"EVT_RESET", EVT_RESET},
    {"EVT_CMD_ERROR", EVT_CMD_ERROR},
};

const std::map<std::string, POST_DATA_TYPE_ENUM> kKinds = {
    {"motion", POST_DATA_MOTION},
    {"evirment", POST_DATA_EVIRMENT},
};

// Reads decimal numbers up to the first text that is not one. A typing error in the table
// therefore shortens the list, which the size checks in apply_record catch.
std::vector<long long> numbers(const std::string &text)
{
    std::vector<long long> v;
    std::istringstream in(text);
    long long n;
    while (in >> n)
        v.push_back(n);
    return v;
}

// Applies the record fields a case names (sn, motion, evr, state, stamp) to `rec`.
void apply_record(const wiredata::Case &c, Vesk_data_struct &rec)
{
    if (c.has("sn")) {
        std::string sn = c.one("sn");
        // Cleared first so that a serial number shorter than the old one leaves none of its
        // characters behind; expect_record compares the whole array.
        memset(rec.dev_sn, 0, sizeof(rec.dev_sn));
        memcpy(rec.dev_sn, sn.data(), sn.size());
    }
    if (c.has("motion")) {
        std::vector<long long> v = numbers(c.one("motion"));
        // ASSERT returns from this function only, and needs it to return void; the caller goes on
        // with the fields applied so far.
        ASSERT_EQ(v.size(), 9u) << c.name;
        // The pointers stand in the order in which the table lists the nine numbers:
        // accelerometer, gyroscope, magnetometer, each as x, y, z.
        SHORT *axis[] = {&rec.motion_data.Acc_x, &rec.motion_data.Acc_y, &rec.motion_data.Acc_z,
                         &rec.motion_data.Gro_x, &rec.motion_data.Gro_y, &rec.motion_data.Gro_z,
                         &rec.motion_data.Mag_x, &rec.motion_data.Mag_y, &rec.motion_data.Mag_z};
        for (int i = 0; i < 9; i++)
            *axis[i] = (SHORT)v[i];
    }
    if (c.has("evr")) {
        std::vector<long long> v = numbers(c.one("evr"));
        ASSERT_EQ(v.size(), 5u) << c.name;
        rec.evr_data.temp = (SHORT)v[0];
        rec.evr_data.humid = (USHORT)v[1];
        rec.evr_data.pressure = (UINT)v[2];
        rec.evr_data.noise = (SHORT)v[3];
        rec.evr_data.light = (UINT)v[4];
    }
    if (c.has("state")) {
        // Checked before at(), which would throw on an unknown name instead of naming the case.
        ASSERT_TRUE(kStates.count(c.one("state"))) << c.name;
        rec.dev_state = kStates.at(c.one("state"));
    }
    if (c.has("stamp"))
        rec.send_tim = std::stoll(c.one("stamp"));
}

// Compares member by member, since a memcmp would also compare padding bytes and could not tell
// which field differs.
void expect_record(const Vesk_data_struct &want, const Vesk_data_struct &got, const char *what)
{
    SCOPED_TRACE(what);
    // Built with the full array size, so bytes after the terminator count too.
    EXPECT_EQ(std::string((const char *)want.dev_sn, sizeof(want.dev_sn)),
              std::string((const char *)got.dev_sn, sizeof(got.dev_sn)));
    EXPECT_EQ(want.dev_mod, got.dev_mod);
    EXPECT_EQ(want.dev_state, got.dev_state);
    EXPECT_EQ(want.send_tim, got.send_tim);
    const Vesk_data_motion_struct &wm = want.motion_data, &gm = got.motion_data;
    // Gathered into vectors so that a mismatch prints all nine axes at once.
    EXPECT_EQ((std::vector<int>{wm.Acc_x, wm.Acc_y, wm.Acc_z, wm.Gro_x, wm.Gro_y, wm.Gro_z,
                                wm.Mag_x, wm.Mag_y, wm.Mag_z}),
              (std::vector<int>{gm.Acc_x, gm.Acc_y, gm.Acc_z, gm.Gro_x, gm.Gro_y, gm.Gro_z,
                                gm.Mag_x, gm.Mag_y, gm.Mag_z}));
    const Vesk_data_evr_struct &we = want.evr_data, &ge = got.evr_data;
    EXPECT_EQ(we.temp, ge.temp);
    EXPECT_EQ(we.humid, ge.humid);
    EXPECT_EQ(we.pressure, ge.pressure);
    EXPECT_EQ(we.noise, ge.noise);
    EXPECT_EQ(we.light, ge.light);
    EXPECT_EQ(we.reserve, ge.reserve);
}

// Called when the parameterised tests are registered and again by the load test; each call reads
// the file anew and leaves out the starting record, which has no line to send.
std::vector<wiredata::Case> response_cases()
{
    std::vector<wiredata::Case> cases;
    for (const wiredata::Case &c : wiredata::load(table_path()))
        if (c.name != "before")
            cases.push_back(c);
    return cases;
}

Vesk_data_struct record_before()
{
    Vesk_data_struct rec;
    // Gives the members that apply_record does not set, such as dev_mod and reserve, a known value
    // too.
    memset(&rec, 0, sizeof(rec));
    for (const wiredata::Case &c : wiredata::load(table_path()))
        if (c.name == "before")
            apply_record(c, rec);
    return rec;
}

// Gives each case the same start: fixed clock, empty recorder, and m_dev equal to before_. before_
// stays unchanged during the test, so the expected record can be built from it after the handlers
// have altered m_dev.
class ResponseLine : public ::testing::TestWithParam<wiredata::Case>
{
  protected:
    void SetUp() override
    {
        at_cmd_clock = fixed_clock;
        linkstub_reset();
        before_ = record_before();
        m_dev = before_;
    }
    void TearDown() override
    {
        // m_dev is global, so without this the last case's values would reach whichever test runs
        // next.
        memset(&m_dev, 0, sizeof(m_dev));
    }
    Vesk_data_struct before_;
};

TEST(ResponseTable, LoadsWithItsStartingRecord)
{
    // With an unreadable table the parameterised suite has no case to run, so the missing file has
    // to be reported here.
    EXPECT_FALSE(response_cases().empty()) << table_path();
    Vesk_data_struct before = record_before();
    EXPECT_NE(before.dev_sn[0], 0) << "responses.txt needs a \"case before\" record";
}

TEST_P(ResponseLine, GivesItsRecordPostsAndLog)
{
    const wiredata::Case &c = GetParam();
    std::string line = wiredata::unescape(c.one("line"));
    SCOPED_TRACE(wiredata::escape(line));

    // The handlers get a writable frame buffer, as on the receive task.
    std::vector<CHAR> frame(line.begin(), line.end());
    // The terminator lies outside the length passed below, so the handler is told the exact size
    // of the line.
    frame.push_back('\0');

    SHORT result = 0;
    std::string log = captured([&] { result = at_command_process(frame.data(), (USHORT)line.size()); });

    // A case without a "result" field expects 0.
    EXPECT_EQ(result, std::stoi(c.one("result", "0")));

    Vesk_data_struct want = before_;
    apply_record(c, want);
    // Results 0 and -3 both stamp the record with the clock; after any other result the starting
    // stamp must still be there, unless the case names its own.
    if (result == 0 || result == -3)
        want.send_tim = kNowMs;
    expect_record(want, m_dev, "record afterwards");

    std::vector<std::string> kinds = c.all("data");
    // Fatal on a mismatch, because the loop below reads one recorded post for each expected kind.
    ASSERT_EQ(linkstub_data_count, (int)kinds.size());
    for (size_t i = 0; i < kinds.size(); i++) {
        ASSERT_TRUE(kKinds.count(kinds[i])) << kinds[i];
        EXPECT_EQ(linkstub_data[i].kind, kKinds.at(kinds[i]));
        // Compared with the same record as the final state, so a handler must have finished all
        // its writes, time stamp included, before it posts.
        expect_record(want, linkstub_data[i].dev, "record as posted");
    }

    std::vector<std::string> events = c.all("evt");
    ASSERT_EQ(linkstub_evt_count, (int)events.size());
    for (size_t i = 0; i < events.size(); i++) {
        ASSERT_TRUE(kEvents.count(events[i])) << events[i];
        EXPECT_EQ(linkstub_evt[i], kEvents.at(events[i]));
        EXPECT_EQ(linkstub_evt_state[i], want.dev_state) << "state stored before the post";
    }

    std::string want_log;
    // A case may hold several "log" fields; they are joined in file order into one expected text.
    for (const std::string &piece : c.all("log"))
        want_log += wiredata::unescape(piece);
    EXPECT_EQ(wiredata::escape(log), wiredata::escape(want_log));
}

INSTANTIATE_TEST_SUITE_P(Responses, ResponseLine, ::testing::ValuesIn(response_cases()),
                         [](const ::testing::TestParamInfo<wiredata::Case> &info) {
                             // Google Test accepts only letters, digits and underscores here and
                             // needs each name to be unique, which binds the case names in the
                             // table.
                             return info.param.name;
                         });

// ---- Sink ---------------------------------------------------------------------------------

std::vector<POST_DATA_TYPE_ENUM> g_sink_data;
std::vector<AT_CMD_EVT_ENUM> g_sink_evt;
std::string g_sink_log;
// The sink holds plain function pointers, which cannot carry captured state, so the three
// callbacks record into globals that the test clears each round.
void sink_data(POST_DATA_TYPE_ENUM typ)
{
    g_sink_data.push_back(typ);
}
void sink_evt(AT_CMD_EVT_ENUM evt)
{
    g_sink_evt.push_back(evt);
}
void sink_log(int, const void *text, size_t len)
{
    // Appends by length, so the text needs no terminator.
    g_sink_log.append((const char *)text, len);
}

// The host's sink takes the readings, events and lines; NULL sets the default back: the
// runtime's two posts and standard output.
TEST(Sink, TheHostsSinkTakesEverythingUntilTheDefaultIsSetBack)
{
    CHAR motion[] = "&DT=AABBCCDDEEFF,0001,0002,0003,0004,0005,0006,0007,0008,0009\r\n";
    CHAR connect[] = "&CN=00\r\n";
    // The 63 equals the motion line's length: 4 for the prefix, 12 for the serial number, 9 times
    // 5 for the comma and digits of each value, 2 for the line end.
    const std::string lines = "process cmd DT =63 !\r\nprocess cmd CN =0!\r\n"
                              "process cmd CONNECTED!\r\n";
    // The host round comes first, so the default round also proves that NULL undoes an installed
    // sink.
    for (bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "default");
        linkstub_reset();
        g_sink_data.clear();
        g_sink_evt.clear();
        g_sink_log.clear();
        const at_cmd_sink sink = {sink_data, sink_evt, sink_log};
        at_cmd_set_sink(host ? &sink : NULL);
        std::string out = captured([&] {
            at_command_process(motion, (USHORT)strlen(motion));
            at_command_process(connect, (USHORT)strlen(connect));
        });
        // Set back before the checks, so later tests post to the stubs again whatever is found
        // here.
        at_cmd_set_sink(NULL);
        const std::vector<POST_DATA_TYPE_ENUM> data = {POST_DATA_MOTION};
        const std::vector<AT_CMD_EVT_ENUM> evt = {EVT_CONNECT_SUCCESS};
        EXPECT_EQ(g_sink_data, host ? data : std::vector<POST_DATA_TYPE_ENUM>{});
        EXPECT_EQ(g_sink_evt, host ? evt : std::vector<AT_CMD_EVT_ENUM>{});
        EXPECT_EQ(g_sink_log, host ? lines : "");
        // Together with the sink lists this shows that each post arrives in exactly one place, not
        // in both.
        EXPECT_EQ(linkstub_data_count, host ? 0 : 1);
        EXPECT_EQ(linkstub_evt_count, host ? 0 : 1);
        EXPECT_EQ(out, host ? "" : lines);
    }
}

// ---- Text helpers -----------------------------------------------------------------------

TEST(ResponseTable, EndsWithTheNullRowAndKeepsItsOrder)
{
    const char *prefixes[] = {
        "&CN=", "&CF=", "&IT=", "&ET=", "&DT=", "&VT=", "&DC=", "&LS=", "&PW=", "&ER=", "&NC="};
    for (int i = 0; i < 11; i++) {
        EXPECT_STREQ(uartCmd[i].cmdString, prefixes[i]);
        // Only the last row differs: it has a prefix, but no handler and continual FALSE.
        EXPECT_EQ(uartCmd[i].continual, i < 10 ? TRUE : FALSE);
        EXPECT_EQ(uartCmd[i].processer == NULL, i == 10);
    }
}

// The value is a long long so that one type holds the signed 16-bit results as well as the
// unsigned 32-bit ones: FFFF gives -1, FFFFFFFF gives 4294967295.
struct HexCase {
    int width; // 2, 4 or 8 characters
    std::string text;
    long long value;
    std::string after; // the buffer afterwards: lower case turned upper
};

TEST(HexText, CarriesNonDigitsIntoTheirNeighbours)
{
    // Built by count, because a literal of zero bytes would be taken as an empty string.
    const std::string zeros(8, '\0');
    // Characters are not checked. Each adds its code less 48, or less 55 for a letter once upper
    // case, times its place value, and the sum wraps to the width. "12,3" gives 4096 + 512 - 4 *
    // 16 + 3 = 4547; "GG" gives 16 * 16 + 16 = 272, which wraps to 16.
    const HexCase cases[] = {
        {4, "FFFF", -1, "FFFF"},
        {4, "ffff", -1, "FFFF"},
        {4, "8000", -32768, "8000"},
        {4, "7FFF", 32767, "7FFF"},
        {4, "1A2b", 6699, "1A2B"},
        {4, "12,3", 4547, "12,3"},
        {4, zeros.substr(0, 4), -13104, zeros.substr(0, 4)},
        {2, "00", 0, "00"},
        {2, "01", 1, "01"},
        {2, "0\r", 221, "0\r"},
        {2, zeros.substr(0, 2), 208, zeros.substr(0, 2)},
        {2, "GG", 16, "GG"},
        {2, "zz", 83, "ZZ"},
        {8, "0001869F", 99999, "0001869F"},
        {8, "0001869f", 99999, "0001869F"},
        {8, "FFFFFFFF", 4294967295LL, "FFFFFFFF"},
        {8, zeros, 3435973840LL, zeros},
    };
    for (const HexCase &c : cases) {
        SCOPED_TRACE(wiredata::escape(c.text));
        // A fresh writable copy, since the converter changes the text it reads.
        std::vector<CHAR> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        long long got;
        if (c.width == 2)
            got = convert_string_2_hex8(buf.data());
        else if (c.width == 4)
            got = convert_string_2_hex16(buf.data());
        else
            got = convert_string_2_hex32(buf.data());
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(std::string(buf.data(), c.text.size()), c.after);
    }
}

// x counts fields from 0 after the first "=", with commas between them; l is the number of
// characters to copy, whatever the field's real length.
struct FieldCase {
    std::string frame;
    int x, l;
    std::string want; // destination afterwards, prefilled with '#'
};

TEST(FieldWindow, CopiesAFixedWindowOrNothing)
{
    const FieldCase cases[] = {
        {"&CN=0\r\n", 0, 2, "0\r##"},                    // window takes the line end
        {"&CN=00\r\n", 1, 2, "####"},                    // no such field
        {"&DT=AABBCCDDEEFF,123,0002\r\n", 1, 4, "123,"}, // short field takes the ","
        {"&DT=AABBCCDDEEFF,123,0002\r\n", 2, 4, "0002"}, // next field is not shifted
        {"&CN=\n", 0, 2, "\n###"},                       // stops at the frame's end
        {"&CN00\r\n", 0, 2, "####"},                     // no "="
        {"&CN=1=2,3\n", 0, 3, "1=2#"},                   // only the first "=" counts
        {"&CN=1=2,3\n", 1, 1, "3###"},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(wiredata::escape(c.frame) + " field " + std::to_string(c.x));
        // No terminator is added, so the size passed is the only mark of the frame's end.
        std::vector<char> frame(c.frame.begin(), c.frame.end());
        // The untouched "#" characters show how far the copy went, and also that no terminating
        // zero is written after it.
        char dest[5] = "####";
        at_cmd_get_value(frame.data(), (int)frame.size(), c.x, dest, c.l);
        EXPECT_EQ(wiredata::escape(std::string(dest, 4)), wiredata::escape(c.want));
    }
}

TEST(FrameEnd, SeesALineFeedAnywhereInTheChunk)
{
    UCHAR with[] = {'&', 'C', '\n', 'x'};
    UCHAR without[] = {'&', 'C', '\r', 'x'};
    EXPECT_TRUE(Uart_frame_over(with, sizeof(with)));
    EXPECT_FALSE(Uart_frame_over(without, sizeof(without)));
    // The line feed is the third byte, so a length of 2 must hide it; in the line above, a
    // carriage return alone does not end a frame.
    EXPECT_FALSE(Uart_frame_over(with, 2));
}

} // namespace
