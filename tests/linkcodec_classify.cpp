// The classifier: what each line is (response-table row, status, shape), the one
// verdict the dispatcher, the link supervisor and the statistics all act on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/at_command.h"
#include "linkcodec_stubs.h"
#include "linkcodec_wiredata.h"

namespace
{

const std::string kMotion = "&DT=AABBCCDDEEFF,0001,0002,0003,0004,0005,0006,0007,0008,0009";
const std::string kEnvironment = "&VT=AABBCCDDEEFF,0102,FFFF,0001869f,FFFE,0001869F";

struct ClassifyCase {
    std::string line;
    SHORT result;
    AT_ROW_ENUM row;
    int status;     // as the hexadecimal converter reads the two characters
    bool status_ok; // "00"
    bool shaped;
};

TEST(Classifier, SaysOfEachLineItsRowStatusAndShape)
{
    const ClassifyCase cases[] = {
        {"&CN=00\r\n", 0, AT_ROW_CN, 0, true, true},
        {"&CN=01\r\n", 0, AT_ROW_CN, 1, false, true},
        {"&CN=00,AABBCCDDEEFF,01\r\n", 0, AT_ROW_CN, 0, true, true},
        {"&CN=0\r\n", 0, AT_ROW_CN, 221, false, true}, // "0\r"
        {"&CN=\n", 0, AT_ROW_CN, 112, false, true},    // "\n" and a NUL
        // Not two hexadecimal digits: no success, whatever the converter reads.
        {"&IT=/G\r\n", 0, AT_ROW_IT, 0, false, true},
        {"&IT=1 \r\n", 0, AT_ROW_IT, 0, false, true},
        {"&IT=00\r\n", 0, AT_ROW_IT, 0, true, true},
        {"&ET=ff\r\n", 0, AT_ROW_ET, 255, false, true},
        {"&CF=00\r\n", 0, AT_ROW_CF, 0, true, true},
        {"&DC=00\r\n", 0, AT_ROW_DC, 0, true, true},
        {"&PW=00\r\n", 0, AT_ROW_PW, 0, true, true},
        {"&PW=01\r\n", 0, AT_ROW_PW, 1, false, true},
        {"&LS=00,AABBCCDDEEFF\r\n", 0, AT_ROW_LS, 0, true, true},
        {"&ER=05,AT+CF\r\n", 0, AT_ROW_ER, 5, false, true},
        // Reports: the shape is exactly their fields, "\r" optional.
        {kMotion + "\r\n", 0, AT_ROW_DT, 0xAA, false, true},
        {kMotion + "\n", 0, AT_ROW_DT, 0xAA, false, true},
        {kMotion + "\r\r\n", 0, AT_ROW_DT, 0xAA, false, false},
        {kMotion + ",000A\r\n", 0, AT_ROW_DT, 0xAA, false, false},
        {"&DT=AABBCCDDEEFF,0001,0002\r\n", 0, AT_ROW_DT, 0xAA, false, false},
        {"&DT=AABBCCDDEE,0001,0002,0003,0004,0005,0006,0007,0008,0009\r\n", 0, AT_ROW_DT, 0xAA,
         false, false},
        {"&DT=AABBCCDDEEFF,00G1,0002,0003,0004,0005,0006,0007,0008,0009\r\n", 0, AT_ROW_DT, 0xAA,
         false, false},
        {kEnvironment + "\r\n", 0, AT_ROW_VT, 0xAA, false, true},
        {"&VT=AABBCCDDEEFF,0102,FFFF,1869F,FFFE,0001869F\r\n", 0, AT_ROW_VT, 0xAA, false, false},
        {kMotion.substr(0, 1) + "VT" + kMotion.substr(3) + "\r\n", 0, AT_ROW_VT, 0xAA, false,
         false}, // motion fields under the environment prefix
        // No row: counted as unknown, never handled.
        {"&XX=00\r\n", -3, AT_ROW_NONE, 0, false, false},
        {"&NC=00\r\n", -3, AT_ROW_NONE, 0, false, false}, // the end row is never compared
        {"&cn=00\r\n", -3, AT_ROW_NONE, 0, false, false},
        {"&\n", -3, AT_ROW_NONE, 0, false, false},
        {"CN=00\r\n", -1, AT_ROW_NONE, 0, false, false},
        {"", -1, AT_ROW_NONE, 0, false, false},
        {"&CN=00\r", -2, AT_ROW_NONE, 0, false, false},
    };
    for (const ClassifyCase &c : cases) {
        SCOPED_TRACE(wiredata::escape(c.line));
        std::vector<CHAR> frame(c.line.begin(), c.line.end());
        frame.push_back('\0');
        at_line_verdict v;
        at_line_classify(frame.data(), (USHORT)c.line.size(), &v);
        EXPECT_EQ(v.result, c.result);
        EXPECT_EQ(v.row, c.row);
        if (c.row != AT_ROW_NONE) {
            EXPECT_EQ((int)v.status, c.status);
        }
        EXPECT_EQ(v.status_ok != FALSE, c.status_ok);
        EXPECT_EQ(v.shaped != FALSE, c.shaped);
        EXPECT_EQ(std::string(frame.data(), c.line.size()), c.line) << "the line was written";
    }
}

// Every line of the response table: the dispatcher returns the verdict's result, and a
// report is rejected as malformed exactly when the verdict says it lacks its shape.
TEST(Classifier, AgreesWithTheDispatcherOnEveryResponseLine)
{
    for (const wiredata::Case &c : wiredata::load(std::string(VESK_TEST_DATA) + "/responses.txt")) {
        if (c.name == "before")
            continue;
        std::string line = wiredata::unescape(c.one("line"));
        SCOPED_TRACE(c.name);
        std::vector<CHAR> frame(line.begin(), line.end());
        frame.push_back('\0');
        at_line_verdict v;
        at_line_classify(frame.data(), (USHORT)line.size(), &v);
        EXPECT_EQ(v.result, std::stoi(c.one("result", "0")));
        bool rejected = false;
        for (const std::string &piece : c.all("log"))
            rejected = rejected || piece.find("malformed report") != std::string::npos;
        EXPECT_EQ(v.result == 0 && v.shaped == FALSE, rejected);
    }
}

} // namespace
