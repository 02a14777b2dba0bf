// Configuration file: how "vesk_ini.cfg" fills m_cfg_val and what reading it logs.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/config_check.h"
#include "config/user_config.h"

#include "capture.h"

namespace
{

// A text field as all its bytes, so trailing garbage after the terminator shows too.
std::string field_bytes(const UCHAR *field, size_t n = 16)
{
    return std::string((const char *)field, n);
}

std::string padded(const char *text, size_t n = 16)
{
    std::string s(text);
    s.resize(n, '\0');
    return s;
}

// Each test runs in a scratch directory of its own, where the reader looks for its file.
class ConfigFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(&m_cfg_val, 0, sizeof(m_cfg_val));
        ASSERT_NE(getcwd(old_cwd_, sizeof(old_cwd_)), nullptr);
        dir_ = testing::TempDir() + "vesk_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(&dir_[0]), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    void TearDown() override
    {
        unlink(CONFIG_FILE_NAME);
        rmdir(CONFIG_FILE_NAME);
        EXPECT_EQ(chdir(old_cwd_), 0);
        rmdir(dir_.c_str());
    }

    static void write_config(const std::string &bytes)
    {
        std::ofstream(CONFIG_FILE_NAME, std::ios::binary) << bytes;
    }

    static void copy_fixture(const std::string &name)
    {
        std::ifstream in(std::string(VESK_TEST_DATA) + "/config/" + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        write_config(bytes.str());
    }

    // Runs config_file_read and returns everything it wrote to stdout.
    static std::string read_config(int *rc)
    {
        return captured([&] { *rc = config_file_read(); });
    }

    char old_cwd_[4096] = {0};
    std::string dir_;
};

// ---- Whole files: fixture, the record it leaves and the log it writes ----------------------

struct Record {
    unsigned num, freq, mode, autoconnect;
    uint32_t delay;
    const char *mac, *sn, *module;
};

struct FixtureCase {
    const char *file;
    Record want;
    const char *out;
};

const char WORKED_OUT[] = "gw sn = 18070001   !\r\n"
                          "gw module = HLX620   !\r\n"
                          "vesk = 1, 1000, 3, 1, 3000, 02891B550346 !\r\n";
const Record WORKED = {1, 1000, 3, 1, 3000, "02891B550346", "18070001", "HLX620"};

const FixtureCase FIXTURES[] = {
    {"worked_example.cfg", WORKED, WORKED_OUT},
    {"worked_example_crlf.cfg", WORKED, WORKED_OUT},
    {"worked_example_no_final_lf.cfg", WORKED, WORKED_OUT},
    // Opened, so the defaults stay out of it: every field 0 or empty.
    {"empty.cfg", {0, 0, 0, 0, 0, "", "", ""}, "vesk = 0, 0, 0, 0, 0,  !\r\n"},
    // Later lines win; a shorter serial replaces a longer one whole; an empty value keeps
    // the model but is still logged.
    {"repeated_keys.cfg",
     {0, 0, 2, 0, 0, "", "AB", "HLX620"},
     "gw sn = 180700019999   !\r\n"
     "gw sn = AB   !\r\n"
     "gw module = HLX620   !\r\n"
     "gw module =    !\r\n"
     "gw module =    !\r\n"
     "vesk = 0, 0, 2, 0, 0,  !\r\n"},
    // A remark naming a key is that key's line; keys are case-sensitive and taken in table
    // order (the MAC line with "VESK_NUM" in it sets vesk_num from "02891..."); "*" may
    // stand inside a value; the delay is shown signed.
    {"remarks.cfg",
     {75, 0, 0, 0, 4294967295u, "", "AB*CD", ""},
     "gw sn = AB*CD   !\r\n"
     "vesk = 75, 0, 0, 0, -1,  !\r\n"},
    // Serial cut to 15 characters; blanks are part of a text value.
    {"text_values.cfg",
     {0, 0, 0, 0, 0, "", "ABCDEFGHIJKLMNO", " HLX 620 "},
     "gw sn = ABCDEFGHIJKLMNO   !\r\n"
     "gw module =  HLX 620    !\r\n"
     "vesk = 0, 0, 0, 0, 0,  !\r\n"},
    // Lines over 127 characters are read in pieces: "VESK_NUM:9*" and "VESK_FREQ:500*"
    // share a physical line but set both fields; a model whose "*" lands in the next piece
    // has no value.
    {"long_lines.cfg",
     {9, 500, 0, 1, 0, "", "", "HLX620"},
     "gw module = HLX620   !\r\n"
     "gw module =    !\r\n"
     "vesk = 9, 500, 0, 1, 0,  !\r\n"},
    // A NUL ends the line's text; other bytes pass through into text values.
    {"binary_bytes.cfg",
     {0, 0, 1, 1, 0, "", "", "\x01\xfe\xff"},
     "gw module = \x01\xfe\xff   !\r\n"
     "vesk = 0, 0, 1, 1, 0,  !\r\n"},
};

void PrintTo(const FixtureCase &c, std::ostream *os)
{
    *os << c.file;
}

class ConfigFixture : public ConfigFile, public testing::WithParamInterface<FixtureCase>
{
};

TEST_P(ConfigFixture, FillsRecordAndLogs)
{
    const FixtureCase &c = GetParam();
    copy_fixture(c.file);
    int rc = -2;
    const std::string out = read_config(&rc);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(m_cfg_val.vesk_num, c.want.num);
    EXPECT_EQ(m_cfg_val.vesk_freq, c.want.freq);
    EXPECT_EQ(m_cfg_val.vesk_mode, c.want.mode);
    EXPECT_EQ(m_cfg_val.vesk_auto, c.want.autoconnect);
    EXPECT_EQ(m_cfg_val.vesk_delay, c.want.delay);
    EXPECT_EQ(field_bytes(m_cfg_val.vesk_mac), padded(c.want.mac));
    EXPECT_EQ(field_bytes(m_cfg_val.gw_sn), padded(c.want.sn));
    EXPECT_EQ(field_bytes(m_cfg_val.gw_module), padded(c.want.module));
}

std::string fixture_name(const testing::TestParamInfo<FixtureCase> &info)
{
    std::string name = info.param.file;
    name = name.substr(0, name.find('.'));
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigFixture, testing::ValuesIn(FIXTURES), fixture_name);

// ---- One line, one field: conversions and cuts --------------------------------------------

enum Field { NUM, FREQ, MODE, AUTO, DELAY, MAC };

struct LineCase {
    const char *line;
    Field field;
    uint32_t number; // numeric fields
    const char *mac; // MAC: its 12 stored bytes
};

const LineCase LINES[] = {
    {"VESK_MODE:259*", MODE, 3, nullptr},
    {"VESK_FREQ:70000*", FREQ, 4464, nullptr},
    {"VESK_FREQ:-1*", FREQ, 65535, nullptr},
    {"VESK_NUM:-1*", NUM, 255, nullptr},
    {"VSEK_PWON_DELAY:-1*", DELAY, 4294967295u, nullptr},
    {"VSEK_PWON_DELAY:2147483648*", DELAY, 2147483648u, nullptr},
    // Beyond 32 bits the low 32 bits of the true value are kept.
    {"VSEK_PWON_DELAY:4294967295*", DELAY, 4294967295u, nullptr},
    {"VSEK_PWON_DELAY:4294967297*", DELAY, 1, nullptr},
    {"VSEK_PWON_DELAY:-4294967295*", DELAY, 1, nullptr},
    {"VSEK_PWON_DELAY:99999999999999999999999999999*", DELAY, 2684354559u, nullptr},
    {"VESK_FREQ:4294967296*", FREQ, 0, nullptr},
    // Cut to 31 characters before converting: the "12" falls off.
    {"VSEK_PWON_DELAY:000000000000000000000000000000012*", DELAY, 0, nullptr},
    // Blanks first, a sign, then digits up to the first other character.
    {"VESK_FREQ: 1000 *", FREQ, 1000, nullptr},
    {"VESK_NUM:\t+7*", NUM, 7, nullptr},
    {"VESK_NUM:12abc*", NUM, 12, nullptr},
    {"VESK_NUM:abc*", NUM, 0, nullptr},
    {"VESK_NUM:- 5*", NUM, 0, nullptr},
    {"VESK_NUM:+-5*", NUM, 0, nullptr},
    // No value: the field becomes 0.
    {"VESK_FREQ=1000", FREQ, 0, nullptr},
    {"VESK_FREQ:*", FREQ, 0, nullptr},
    {"VESK_AUTO*:1", AUTO, 0, nullptr},
    // The MAC always takes 12 bytes of the value, zero-filled.
    {"VESK_MAC: 02891B550346*", MAC, 0, " 02891B55034"},
    {"VESK_MAC:02:89:1B:55:03:46*", MAC, 0, "46"},
    {"VESK_MAC:02891B550346FFFF*", MAC, 0, "02891B550346"},
    {"VESK_MAC:*", MAC, 0, ""},
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << testing::PrintToString(c.line);
}

class ConfigLine : public ConfigFile, public testing::WithParamInterface<LineCase>
{
};

TEST_P(ConfigLine, StoresField)
{
    const LineCase &c = GetParam();
    // Garbage shows what the line overwrites; the MAC's last four bytes are always zero.
    memset(&m_cfg_val, 0xA5, sizeof(m_cfg_val));
    memset(m_cfg_val.vesk_mac + 12, 0, 4);
    write_config(std::string(c.line) + "\n");
    int rc = -2;
    read_config(&rc);
    ASSERT_EQ(rc, 0);

    switch (c.field) {
    case NUM:
        EXPECT_EQ(m_cfg_val.vesk_num, (UCHAR)c.number);
        break;
    case FREQ:
        EXPECT_EQ(m_cfg_val.vesk_freq, (USHORT)c.number);
        break;
    case MODE:
        EXPECT_EQ(m_cfg_val.vesk_mode, (UCHAR)c.number);
        break;
    case AUTO:
        EXPECT_EQ(m_cfg_val.vesk_auto, (UCHAR)c.number);
        break;
    case DELAY:
        EXPECT_EQ(m_cfg_val.vesk_delay, c.number);
        break;
    case MAC:
        EXPECT_EQ(field_bytes(m_cfg_val.vesk_mac, 12), padded(c.mac, 12));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ConfigLine, testing::ValuesIn(LINES));

// ---- No file, unreadable file, defaults ----------------------------------------------------

TEST_F(ConfigFile, MissingFileLogsAndLeavesRecordAlone)
{
    memset(&m_cfg_val, 0xA5, sizeof(m_cfg_val));
    Vesk_config_struct before = m_cfg_val;
    int rc = 0;
    EXPECT_EQ(read_config(&rc), "config file open failed!\r\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(memcmp(&before, &m_cfg_val, sizeof(before)), 0);
}

// A directory opens but fails on its first read: that ends the file, it does not loop.
TEST_F(ConfigFile, ReadErrorEndsTheFile)
{
    ASSERT_EQ(mkdir(CONFIG_FILE_NAME, 0700), 0);
    int rc = -2;
    EXPECT_EQ(read_config(&rc), "vesk = 0, 0, 0, 0, 0,  !\r\n");
    EXPECT_EQ(rc, 0);
}

TEST_F(ConfigFile, DefaultsSetSensorFieldsOnly)
{
    memcpy(m_cfg_val.gw_sn, "18070001", 8);
    memcpy(m_cfg_val.gw_module, "HLX620", 6);
    EXPECT_EQ(captured(config_file_default), "");

    EXPECT_EQ(m_cfg_val.vesk_mode, 1);
    EXPECT_EQ(m_cfg_val.vesk_num, 1);
    EXPECT_EQ(m_cfg_val.vesk_auto, 0);
    EXPECT_EQ(m_cfg_val.vesk_freq, 1000);
    EXPECT_EQ(m_cfg_val.vesk_delay, 3000u);
    EXPECT_EQ(field_bytes(m_cfg_val.vesk_mac), padded("02891B550346"));
    EXPECT_EQ(field_bytes(m_cfg_val.gw_sn), padded("18070001"));
    EXPECT_EQ(field_bytes(m_cfg_val.gw_module), padded("HLX620"));
}

// ---- What the file says otherwise than meant: one warning each, the reading unchanged ----

struct SurpriseCase {
    std::string file;
    const char *warnings; // config_check_file's lines, in order
};

using namespace std::string_literals;

const SurpriseCase SURPRISES[] = {
    {"VESK_FREQ:1000*\nVESK_MODE:3*\n", ""},
    {"#VESK_FREQ:10*\n", "config warning: f.cfg line 1: '#VESK_FREQ:10*' sets VESK_FREQ: the file has no comments\n"},
    {"VESK_MACC:1*\n",
     "config warning: f.cfg line 1: VESK_MAC found inside a longer word in 'VESK_MACC:1*', the line sets VESK_MAC\n"},
    {"XVESK_NUM:1*\n",
     "config warning: f.cfg line 1: VESK_NUM found inside a longer word in 'XVESK_NUM:1*', the line sets VESK_NUM\n"},
    {"VESK_MODE:3\n", "config warning: f.cfg line 1: VESK_MODE has no value ending in '*', read as 0\n"},
    {"GATEWAY_SN:\n", "config warning: f.cfg line 1: GATEWAY_SN has no value ending in '*', the line is ignored\n"},
    {"VESK_MAC:02:89:1B:55:03:46*\n",
     "config warning: f.cfg line 1: VESK_MAC value holds ':', only '46' after the last ':' is read\n"},
    {"VESK_MAC:02891B550346FF*\n",
     "config warning: f.cfg line 1: VESK_MAC value '02891B550346FF' cut to 12 characters: '02891B550346'\n"},
    {"GATEWAY_MODULE:ABCDEFGHIJKLMNOP*\n",
     "config warning: f.cfg line 1: GATEWAY_MODULE value 'ABCDEFGHIJKLMNOP' cut to 15 characters: 'ABCDEFGHIJKLMNO'\n"},
    {"VESK_MODE:259*\n", "config warning: f.cfg line 1: VESK_MODE value '259' is outside 0 to 255 and wraps around\n"},
    {"VESK_FREQ:-1*\n", "config warning: f.cfg line 1: VESK_FREQ value '-1' is outside 0 to 65535 and wraps around\n"},
    {"VESK_FREQ:100*\n\nVESK_FREQ:1000*\n",
     "config warning: f.cfg line 3: VESK_FREQ set again (first on line 1), the last one wins\n"},
    {"VESK_FRQ:1000*\n", "config warning: f.cfg line 1: no key the gateway knows in 'VESK_FRQ:1000*', line ignored\n"},
    {"\n  \r\n", ""},
    /* A NUL byte ends the line for the reader: the serial number of the topic is then not
     * what the line says; the lines after it keep their numbers. */
    {"GATEWAY_SN:ab\0cd*\n"s,
     "config error: f.cfg line 1: GATEWAY_SN line holds a NUL byte, the gateway reads it only up to there\n"
     "config warning: f.cfg line 1: GATEWAY_SN has no value ending in '*', the line is ignored\n"},
    {"\0\nVESK_FREQ:-1*\n"s,
     "config warning: f.cfg line 1: holds a NUL byte, the gateway reads the line only up to there\n"
     "config warning: f.cfg line 2: VESK_FREQ value '-1' is outside 0 to 65535 and wraps around\n"},
};

TEST_F(ConfigFile, EverySurpriseOfTheReaderGetsOneWarning)
{
    for (const SurpriseCase &c : SURPRISES) {
        SCOPED_TRACE(testing::PrintToString(c.file));
        std::ofstream("f.cfg", std::ios::binary) << c.file;
        std::string out = captured([] { EXPECT_EQ(config_check_file("f.cfg"), 0); });
        EXPECT_EQ(out, c.warnings);
        unlink("f.cfg");
    }
}

TEST_F(ConfigFile, KeyLinesFollowTheReader)
{
    write_config("VESK_NUM:1*\nVESK_MODE:3\nVESK_NUM:2*\n");
    captured([&] {
        config_check_file(CONFIG_FILE_NAME);
    });
    EXPECT_EQ(config_key_line(0), 3u); // VESK_NUM: the last line that set it
    EXPECT_TRUE(config_key_has_value(0));
    EXPECT_EQ(config_key_line(2), 2u); // VESK_MODE, without a value
    EXPECT_FALSE(config_key_has_value(2));
    EXPECT_EQ(config_key_line(1), 0u); // VESK_FREQ: never
}

} // namespace
