/*
 * MQTT uplink without a broker: the telemetry document, the topic and client
 * identifier, the reconnection backoff, the settings the uplink takes from the settings
 * table, and what Mqtt_init logs. The table's own refusals and the password file are
 * tested in test_settings.cpp.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "comm/settings.h"
#include "comm/stats.h"
#include "config/user_config.h"
#include "comm/monotonic.h"
#include "mqtt/mqtt.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/outbox.h"
#include "mqtt/telemetry.h"
#include "test_hooks.h"

namespace
{

std::string print(cJSON *doc)
{
    char *text = cJSON_PrintUnformatted(doc);
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

void set_text(UCHAR *dst, size_t cap, const char *src)
{
    memset(dst, 0, cap);
    strncpy((char *)dst, src, cap - 1);
}

/* ---- Document -------------------------------------------------------------------------- */

struct DocCase {
    const char *name;
    POST_DATA_TYPE_ENUM kind;
    const char *sn;
    LLONG ts;
    Vesk_data_motion_struct motion;
    Vesk_data_evr_struct evr;
    const char *expected;
};

/* A parameterised case is listed under its name, not as a dump of its bytes. */
void PrintTo(const DocCase &c, std::ostream *os)
{
    *os << c.name;
}

Vesk_reading_struct make_reading(const DocCase &c)
{
    Vesk_reading_struct r;
    memset(&r, 0, sizeof(r));
    r.kind = c.kind;
    memcpy(r.dev.dev_sn, c.sn, strlen(c.sn));
    r.dev.dev_state = STATE_SAMPLE;
    r.dev.dev_mod = 7;
    r.dev.send_tim = c.ts;
    r.dev.motion_data = c.motion;
    r.dev.evr_data = c.evr;
    return r;
}

/* Each case also fills the other kind's sub-record and the unpublished fields, which
 * must stay out of the document. */
const DocCase doc_cases[] = {
    {"motion",
     POST_DATA_MOTION,
     "02891B550346",
     1534567890123LL,
     {12, -8, 998, -3, 5, 0, 210, -145, -388},
     {253, 489, 100853, 45, 350, 9},
     "{\"type\":\"vesk\",\"sn\":\"02891B550346\",\"data\":[{\"ts\":1534567890123,"
     "\"acc\":[12,-8,998],\"gyroslist\":[-3,5,0],\"mag\":[210,-145,-388]}]}"},
    {"environment",
     POST_DATA_EVIRMENT,
     "02891B550346",
     1534567891456LL,
     {1, 2, 3, 4, 5, 6, 7, 8, 9},
     {253, 489, 100853, 45, 350, 9},
     "{\"type\":\"vesk\",\"sn\":\"02891B550346\",\"data\":[{\"ts\":1534567891456,"
     "\"temp\":253,\"humid\":489,\"press\":100853,\"light\":350,\"noise\":45}]}"},
    {"environment_all_bits_set",
     POST_DATA_EVIRMENT,
     "",
     9999999999999LL,
     {},
     {(SHORT)0xFFFF, 0xFFFF, 0xFFFFFFFFu, (SHORT)0xFFFF, 0xFFFFFFFFu, 0xFFFF},
     "{\"type\":\"vesk\",\"sn\":\"\",\"data\":[{\"ts\":9999999999999,"
     "\"temp\":-1,\"humid\":65535,\"press\":4294967295,\"light\":4294967295,\"noise\":-1}]}"},
    {"environment_top_bit_only",
     POST_DATA_EVIRMENT,
     "AABBCCDDEEFF",
     1000000000000LL,
     {},
     {(SHORT)0x8000, 0x8000, 0x80000000u, (SHORT)0x8000, 0x80000000u, 0},
     "{\"type\":\"vesk\",\"sn\":\"AABBCCDDEEFF\",\"data\":[{\"ts\":1000000000000,"
     "\"temp\":-32768,\"humid\":32768,\"press\":2147483648,\"light\":2147483648,"
     "\"noise\":-32768}]}"},
    {"motion_signed_extremes",
     POST_DATA_MOTION,
     "",
     0,
     {(SHORT)0xFFFF, (SHORT)0x8000, 0x7FFF, (SHORT)0x8000, (SHORT)0xFFFF, 0, 0x7FFF, 0, -1},
     {(SHORT)0xFFFF, 0xFFFF, 0xFFFFFFFFu, 1, 1, 1},
     "{\"type\":\"vesk\",\"sn\":\"\",\"data\":[{\"ts\":0,\"acc\":[-1,-32768,32767],"
     "\"gyroslist\":[-32768,-1,0],\"mag\":[32767,0,-1]}]}"},
};

class Document : public testing::TestWithParam<DocCase>
{
};

TEST_P(Document, PrintsByteForByte)
{
    Vesk_reading_struct r = make_reading(GetParam());
    cJSON *doc = Vesk_mqtt_build_msg(&r);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(print(doc), GetParam().expected);
    cJSON_Delete(doc);
}

INSTANTIATE_TEST_SUITE_P(Readings, Document, testing::ValuesIn(doc_cases),
                         [](const testing::TestParamInfo<DocCase> &i) { return i.param.name; });

/* Several readings in one document: one element each, in the given order, each in its
 * own shape with its own "ts"; "type" and "sn" once at the top. */
TEST(DocumentOfSeveral, ElementsInOrderEachInItsShape)
{
    const Vesk_reading_struct readings[] = {make_reading(doc_cases[0]), make_reading(doc_cases[1]),
                                            make_reading(doc_cases[4])};
    cJSON *doc = Vesk_mqtt_build_doc(readings, 3);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(print(doc), "{\"type\":\"vesk\",\"sn\":\"02891B550346\",\"data\":["
                          "{\"ts\":1534567890123,\"acc\":[12,-8,998],\"gyroslist\":[-3,5,0],"
                          "\"mag\":[210,-145,-388]},"
                          "{\"ts\":1534567891456,\"temp\":253,\"humid\":489,\"press\":100853,"
                          "\"light\":350,\"noise\":45},"
                          "{\"ts\":0,\"acc\":[-1,-32768,32767],\"gyroslist\":[-32768,-1,0],"
                          "\"mag\":[32767,0,-1]}]}");
    cJSON_Delete(doc);
    EXPECT_EQ(Vesk_mqtt_build_doc(readings, 0), nullptr);
}

/* The document comes from the reading it is given, whatever the receive task has
 * written into the live record since. */
TEST(DocumentSource, BuildsFromTheGivenReadingNotTheLiveRecord)
{
    Vesk_reading_struct posted = make_reading(doc_cases[1]);

    Vesk_data_struct saved = m_dev;
    memset(&m_dev, 0, sizeof(m_dev));
    memcpy(m_dev.dev_sn, "FFFFFFFFFFFF", 12);
    m_dev.send_tim = 42;
    m_dev.evr_data.temp = 999;

    cJSON *doc = Vesk_mqtt_build_msg(&posted);
    m_dev = saved;
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(print(doc), doc_cases[1].expected);
    cJSON_Delete(doc);
}

/* Allocator that fails from a chosen allocation on and counts what is still held. */
struct FailingAlloc {
    static long budget;
    static long live;
    static void *alloc(size_t n)
    {
        if (budget-- <= 0)
            return nullptr;
        void *p = malloc(n);
        if (p)
            live++;
        return p;
    }
    static void release(void *p)
    {
        if (p)
            live--;
        free(p);
    }
};
long FailingAlloc::budget;
long FailingAlloc::live;

/* Whatever allocation fails, the result is the complete document or nothing, and
 * nothing stays allocated. */
TEST(DocumentOutOfMemory, EveryFailureGivesNoDocumentAndNoLeak)
{
    for (const DocCase &c : {doc_cases[0], doc_cases[1]}) {
        Vesk_reading_struct r = make_reading(c);
        bool built = false;
        for (long n = 0; n < 200 && !built; n++) {
            cJSON_Hooks hooks = {FailingAlloc::alloc, FailingAlloc::release};
            cJSON_InitHooks(&hooks);
            FailingAlloc::budget = n;
            FailingAlloc::live = 0;
            cJSON *doc = Vesk_mqtt_build_msg(&r);
            FailingAlloc::budget = LONG_MAX;
            std::string text = doc ? print(doc) : "";
            cJSON_Delete(doc);
            long live = FailingAlloc::live;
            cJSON_InitHooks(nullptr);
            EXPECT_EQ(live, 0) << c.name << " failing at allocation " << n;
            if (doc) {
                EXPECT_EQ(text, c.expected) << c.name << " failing at allocation " << n;
                built = true;
            }
        }
        EXPECT_TRUE(built) << c.name;
    }
}

/* ---- Settings and start-up state ---------------------------------------------------- */

/* Saves every setting and the gateway fields of the configuration, clears the
 * BLE_VESK_* variables, and puts everything back afterwards. */
void load_settings()
{
    settings_load();
    Mqtt_settings_load();
}

class MqttState : public testing::Test
{
  protected:
    static constexpr const char *vars[] = {
        "BLE_VESK_MQTT_ENABLE",        "BLE_VESK_MQTT_SERVER",    "BLE_VESK_MQTT_SSL",
        "BLE_VESK_MQTT_CACRT",         "BLE_VESK_MQTT_CLIENTCRT", "BLE_VESK_MQTT_CLIENTKEY",
        "BLE_VESK_GATEWAY_SN",         "BLE_VESK_MQTT_USERNAME",  "BLE_VESK_MQTT_PASSWORD",
        "BLE_VESK_MQTT_PASSWORD_FILE",
    };

    void SetUp() override
    {
        for (const char *v : vars)
            unsetenv(v);
        saved.clear();
        keep(&gateway_CONFIG_MQTT_ENABLE, sizeof(gateway_CONFIG_MQTT_ENABLE));
        keep(&gateway_CONFIG_MQTT_SSL_ENABLE, sizeof(gateway_CONFIG_MQTT_SSL_ENABLE));
        keep(gateway_CONFIG_MQTT_SERVER, sizeof(gateway_CONFIG_MQTT_SERVER));
        keep(Gateway_serialNumber, sizeof(Gateway_serialNumber));
        keep(gateway_CONFIG_MQTT_CACRT, sizeof(gateway_CONFIG_MQTT_CACRT));
        keep(gateway_CONFIG_MQTT_CLIENTCRT, sizeof(gateway_CONFIG_MQTT_CLIENTCRT));
        keep(gateway_CONFIG_MQTT_CLIENTKEY, sizeof(gateway_CONFIG_MQTT_CLIENTKEY));
        keep(MQTT_USERNAME, sizeof(MQTT_USERNAME));
        keep(MQTT_PASSWORD, sizeof(MQTT_PASSWORD));
        keep(&m_cfg_val, sizeof(m_cfg_val));
    }

    void TearDown() override
    {
        for (const char *v : vars)
            unsetenv(v);
        for (const Saved &k : saved)
            memcpy(k.where, k.copy.data(), k.copy.size());
    }

    struct Saved {
        void *where;
        std::vector<char> copy;
    };
    void keep(void *where, size_t size)
    {
        saved.push_back({where, std::vector<char>((char *)where, (char *)where + size)});
    }

    std::vector<Saved> saved;
};

/* Starts from the build defaults, as a gateway started without BLE_VESK_* variables. */
class Settings : public MqttState
{
  protected:
    void SetUp() override
    {
        MqttState::SetUp();
        load_settings();
    }
};

TEST_F(Settings, ValidValuesReplaceTheDefaultsSilently)
{
    setenv("BLE_VESK_MQTT_ENABLE", "0", 1);
    setenv("BLE_VESK_MQTT_SSL", "1", 1);
    setenv("BLE_VESK_MQTT_SERVER", std::string(55, 'h').c_str(), 1);
    setenv("BLE_VESK_MQTT_CACRT", "/etc/ca.crt", 1);
    setenv("BLE_VESK_MQTT_CLIENTCRT", "/etc/client.crt", 1);
    setenv("BLE_VESK_MQTT_CLIENTKEY", "/etc/client.pem", 1);
    setenv("BLE_VESK_GATEWAY_SN", std::string(31, 's').c_str(), 1);
    setenv("BLE_VESK_MQTT_USERNAME", "gateway", 1);
    setenv("BLE_VESK_MQTT_PASSWORD", "pw-in-env", 1);

    EXPECT_EQ(captured(load_settings), "");
    EXPECT_EQ(gateway_CONFIG_MQTT_ENABLE, FALSE);
    EXPECT_EQ(gateway_CONFIG_MQTT_SSL_ENABLE, TRUE);
    EXPECT_EQ(std::string(gateway_CONFIG_MQTT_SERVER), std::string(55, 'h'));
    EXPECT_STREQ(gateway_CONFIG_MQTT_CACRT, "/etc/ca.crt");
    EXPECT_STREQ(gateway_CONFIG_MQTT_CLIENTCRT, "/etc/client.crt");
    EXPECT_STREQ(gateway_CONFIG_MQTT_CLIENTKEY, "/etc/client.pem");
    EXPECT_EQ(std::string(Gateway_serialNumber), std::string(31, 's'));
    EXPECT_STREQ(MQTT_USERNAME, "gateway");
    EXPECT_STREQ(MQTT_PASSWORD, "pw-in-env");
}

/* ---- Topic ------------------------------------------------------------------------------ */

using Topic = MqttState;

TEST_F(Topic, ModuleAndSerialFromTheConfigurationOrTheDefault)
{
    const struct {
        const char *module, *serial, *topic, *log;
    } cases[] = {
        {"GW1", "0001", "ED/GW1/0001/Data", "gw info = GW1, 0001 !\r\n"},
        {"", "", "ED/HLX620/18070001/Data", ""},
        {"GW1", "", "ED/HLX620/18070001/Data", ""},
        {"", "0001", "ED/HLX620/18070001/Data", ""},
        /* 22 characters together: exactly 31 */
        {"MODULE-1234", "SERIAL-5678", "ED/MODULE-1234/SERIAL-5678/Data",
         "gw info = MODULE-1234, SERIAL-5678 !\r\n"},
        /* 23 characters together: cut to the first 31, "/Data" lost, with one error */
        {"MODULE-12345678", "SN-45678", "ED/MODULE-12345678/SN-45678/Dat",
         "gw info = MODULE-12345678, SN-45678 !\r\n"
         "config error: GATEWAY_MODULE 'MODULE-12345678' and GATEWAY_SN 'SN-45678' make a topic of 32 characters, cut to 31: 'ED/MODULE-12345678/SN-45678/Dat' (the two may have 22 characters together)\n"},
        {"MODULE123456789", "ABCDEFGHIJKLMNO", "ED/MODULE123456789/ABCDEFGHIJKL",
         "gw info = MODULE123456789, ABCDEFGHIJKLMNO !\r\n"
         "config error: GATEWAY_MODULE 'MODULE123456789' and GATEWAY_SN 'ABCDEFGHIJKLMNO' make a topic of 39 characters, cut to 31: 'ED/MODULE123456789/ABCDEFGHIJKL' (the two may have 22 characters together)\n"},
        /* A '/' adds topic levels: said, and used as it stands. */
        {"GW1", "a/b/c", "ED/GW1/a/b/c/Data",
         "config error: GATEWAY_SN 'a/b/c' holds '/', which makes topic levels of its own: the readings go to ED/GW1/a/b/c/Data\n"
         "gw info = GW1, a/b/c !\r\n"},
        /* What the library or the broker refuses on every publish: the default topic. */
        {"GW1", "00#1", "ED/HLX620/18070001/Data",
         "config error: GATEWAY_SN '00#1' holds an MQTT wildcard ('+' or '#'), the default topic is used\n"},
        {"G\xffW", "0001", "ED/HLX620/18070001/Data",
         "config error: GATEWAY_MODULE 'G\\xffW' is not valid UTF-8, the default topic is used\n"},
        {"GW1", "00\x01", "ED/HLX620/18070001/Data",
         "config error: GATEWAY_SN '00\\x01' holds a control character, the default topic is used\n"},
        {"GW1", "\xc3\xa9t\xc3\xa9", "ED/GW1/\xc3\xa9t\xc3\xa9/Data", "gw info = GW1, \xc3\xa9t\xc3\xa9 !\r\n"},
    };
    char other[] = "NOT-USED";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        set_text(m_cfg_val.gw_module, sizeof(m_cfg_val.gw_module), c.module);
        set_text(m_cfg_val.gw_sn, sizeof(m_cfg_val.gw_sn), c.serial);
        EXPECT_EQ(captured([&] { updateMqttDataTopic(other); }), c.log);
        EXPECT_STREQ(mqttDataTopic, c.topic);
    }
}

/* ---- The pause before a connect attempt ------------------------------------------------- */

TEST(Backoff, TheCeilingDoublesFromOneSecondUpToHalfAMinute)
{
    const unsigned expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (unsigned i = 0; i < sizeof(expected) / sizeof(expected[0]); i++)
        EXPECT_EQ(Mqtt_backoff_seconds(i), expected[i]) << "attempt " << i;
    EXPECT_EQ(Mqtt_backoff_seconds(31), 30u);
    EXPECT_EQ(Mqtt_backoff_seconds(32), 30u);
    EXPECT_EQ(Mqtt_backoff_seconds(UINT_MAX), 30u);
}

/* Full jitter: each pause anywhere from 0 to the step's ceiling, never past it, spread
 * over the whole step (a fixed pause, or one drawn from its upper half only, would
 * bring a fleet back in step). Ten bins of 2,000 draws expect 200 each. */
TEST(Backoff, PausesAreSpreadOverTheWholeStepAndNeverPassItsCeiling)
{
    const int draws = 2000;
    for (unsigned attempt : {0u, 1u, 3u, 5u, 9u}) {
        SCOPED_TRACE(attempt);
        LLONG ceiling_ms = (LLONG)Mqtt_backoff_seconds(attempt) * 1000;
        int bins[10] = {};
        for (int i = 0; i < draws; i++) {
            LLONG p = Mqtt_backoff_pause_ms(attempt);
            ASSERT_GE(p, 0);
            ASSERT_LE(p, ceiling_ms);
            bins[std::min<LLONG>(9, p * 10 / (ceiling_ms + 1))]++;
        }
        for (int b = 0; b < 10; b++)
            EXPECT_GT(bins[b], draws / 20) << "tenth " << b << " of the step";
    }
}

/* Each process draws pauses of its own, also a child forked after its parent drew: a
 * fleet started from one image at one moment does not reconnect in step. */
TEST(Backoff, EachProcessDrawsItsOwnPauses)
{
    const int n = 8;
    auto draw = [] {
        std::vector<LLONG> v;
        for (int i = 0; i < n; i++)
            v.push_back(Mqtt_backoff_pause_ms(5));
        return v;
    };
    draw(); /* the parent's generator is under way before the children are made */
    std::vector<std::vector<LLONG>> seen;
    for (int child = 0; child < 2; child++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<LLONG> v = draw();
            ssize_t w = write(fds[1], v.data(), v.size() * sizeof(LLONG));
            _exit(w == (ssize_t)(n * sizeof(LLONG)) ? 0 : 1);
        }
        close(fds[1]);
        std::vector<LLONG> v(n);
        size_t got = 0;
        for (ssize_t r; got < n * sizeof(LLONG) &&
                        (r = read(fds[0], (char *)v.data() + got, n * sizeof(LLONG) - got)) > 0;)
            got += (size_t)r;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(got, n * sizeof(LLONG));
        seen.push_back(v);
    }
    seen.push_back(draw());
    EXPECT_NE(seen[0], seen[1]) << "two children drew the same pauses";
    EXPECT_NE(seen[0], seen[2]) << "a child drew its parent's pauses";
}

/* ---- Connection history ------------------------------------------------------------------ */

LLONG g_mqtt_now_ms;
LLONG mqtt_test_clock()
{
    return g_mqtt_now_ms;
}

/* What went over a connection: nothing, a document the broker acknowledged, or a
 * document at which the broker closed it at once. */
enum Traffic { QUIET, ACKED, REFUSED };

std::vector<void *> g_sent;
int record_send(const char *, const char *, unsigned, void *context)
{
    g_sent.push_back(context);
    return 0;
}

char *outbox_text(const char *s)
{
    char *p = (char *)cJSON_malloc(strlen(s) + 1);
    strcpy(p, s);
    return p;
}

/* Connections of the given lengths in ms, each carrying `traffic` and followed by its
 * loss; returns what the losses logged. */
std::string connections(std::initializer_list<LLONG> lengths, Traffic traffic = QUIET)
{
    std::string out;
    for (LLONG ms : lengths) {
        Mqtt_connection_up();
        if (traffic != QUIET) {
            if (outbox_readings() == 0)
                outbox_put(outbox_text("d"), 1, 1);
            outbox_pump();
            if (traffic == ACKED)
                outbox_delivered(g_sent.back());
        }
        g_mqtt_now_ms += ms;
        out += captured([] { Mqtt_connection_down(); });
        g_mqtt_now_ms += 1000;
    }
    return out;
}

class Flapping : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_mqtt_now_ms = 1000000;
        mqtt_clock = mqtt_test_clock;
        outbox_setup();
        outbox_set_sender(record_send, nullptr);
        g_sent.clear();
        snprintf(mqttClientID, sizeof(mqttClientID), "ED_BTHLX620-18070001");
        connections({60000});        // a long connection: no run of short ones, pause at 1 s
        Mqtt_retry_attempts_made(4); // four attempts since: the next would wait up to 16 s
    }
    void TearDown() override
    {
        outbox_setup();
        outbox_set_sender(nullptr, nullptr);
        mqtt_clock = vesk_monotonic_ms;
    }
};

TEST_F(Flapping, ThePauseStartsOverAfterAConnectionThatCarriedAcknowledgementsOrHeldThirtySeconds)
{
    const struct {
        LLONG lasted_ms;
        Traffic traffic;
        unsigned next_s;
    } cases[] = {{1000, QUIET, 16},   {29999, QUIET, 16}, {30000, QUIET, 1},
                 {600000, QUIET, 1},  {1000, ACKED, 1},   {29999, ACKED, 1},
                 {100, ACKED, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lasted_ms << " ms, traffic " << c.traffic);
        Mqtt_retry_attempts_made(4);
        connections({c.lasted_ms}, c.traffic);
        EXPECT_EQ(Mqtt_next_retry_seconds(), c.next_s);
        connections({5000}); /* the next case starts outside a run of short ones */
    }
}

TEST_F(Flapping, AcknowledgementsWithinARunOfShortConnectionsDoNotStartThePauseOver)
{
    Mqtt_retry_attempts_made(4);
    connections({100, 100}, ACKED);
    EXPECT_EQ(Mqtt_next_retry_seconds(), 1u) << "two short connections are no run yet";
    Mqtt_retry_attempts_made(4);
    connections({100}, ACKED);
    EXPECT_EQ(Mqtt_next_retry_seconds(), 16u) << "the third short one in a row";
}

/* A broker that closes the connection at the document it gets: the loss right after the
 * suspect document (the second) is the broker refusing it, and the pause goes on
 * growing. */
TEST_F(Flapping, ALossAtTheDocumentTheBrokerRefusesLetsThePauseGrow)
{
    Mqtt_retry_attempts_made(4);
    connections({100, 100}, REFUSED);
    EXPECT_EQ(Mqtt_next_retry_seconds(), 16u);
}

TEST_F(Flapping, ThreeShortConnectionsInARowAreLoggedOnceWithTheClientIdentifier)
{
    const std::string line = "MQTT: the broker keeps closing the connection (3 in a row lasted "
                             "less than 5 s); is another client using the client identifier "
                             "ED_BTHLX620-18070001?\n";
    EXPECT_EQ(connections({100, 4999}), "");
    EXPECT_EQ(connections({200}), line);
    EXPECT_EQ(connections({100, 100, 100}), "") << "one line for the whole run";
    EXPECT_EQ(connections({5000, 100, 100}), "") << "a connection that held ends the run";
    EXPECT_EQ(connections({100}), line);
}

// Connections cut by a broker or network that then turns attempts away (a restart, a
// flapping link) are no sign of a second client: a failed attempt between two short
// connections ends the run, and the hint waits for three let in at once.
TEST_F(Flapping, AFailedAttemptBetweenShortConnectionsEndsTheRun)
{
    const std::string line = "MQTT: the broker keeps closing the connection (3 in a row lasted "
                             "less than 5 s); is another client using the client identifier "
                             "ED_BTHLX620-18070001?\n";
    std::string out;
    for (int cut = 0; cut < 6; cut++) {
        out += connections({100});
        Mqtt_connect_failed();
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(connections({100, 100}), "");
    Mqtt_connect_failed();
    EXPECT_EQ(connections({100, 100, 100}), line);
}

/* ---- Start-up and publishing without a broker ------------------------------------------ */

/* A socket listening on a free loopback port: the descriptor (-1 on failure) and, in
 * *port, the port. */
int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (sockaddr *)&a, &len) != 0) {
        if (fd >= 0)
            close(fd);
        *port = 0;
        return -1;
    }
    *port = (int)ntohs(a.sin_port);
    return fd;
}

/* A loopback port that takes connections but never answers: a connect attempt stays
 * under way for the whole test, so no callback writes into the captured output. */
int silent_port()
{
    static int port = [] {
        int p = 0;
        listen_loopback(&p); /* kept open until the program ends */
        return p;
    }();
    return port;
}

/* A loopback server that takes every connection and closes it at once, without a word
 * of MQTT: each connect attempt fails, and so does not say why. Given a reply, it
 * first reads what the connection sends (the CONNECT) and answers it with `reply`
 * (empty: no answer at all). */
class ClosingServer
{
  public:
    ClosingServer() : ClosingServer(false, "")
    {
    }
    explicit ClosingServer(std::string reply_bytes) : ClosingServer(true, std::move(reply_bytes))
    {
    }
    ~ClosingServer()
    {
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR); /* ends the accept */
        if (closer.joinable())
            closer.join();
        if (fd >= 0)
            close(fd);
    }
    int port = 0;

  private:
    ClosingServer(bool read, std::string reply_bytes) : answers(read), reply(std::move(reply_bytes))
    {
        fd = listen_loopback(&port);
        if (fd < 0)
            return;
        closer = std::thread([this] { close_each(); });
    }
    void close_each()
    {
        for (;;) {
            int c = accept(fd, NULL, NULL);
            if (c < 0)
                return;
            if (answers)
                answer(c);
            close(c);
        }
    }
    void answer(int c)
    {
        char buf[512];
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0 && read(c, buf, sizeof buf) > 0 && !reply.empty() &&
            write(c, reply.data(), reply.size()) < 0) {
            /* the client went first: it fails all the same */
        }
    }
    bool answers;
    std::string reply;
    int fd = -1;
    std::thread closer;
};

/* Mqtt_init as a second set-up in the same process: the earlier client goes first. */
void init_again()
{
    Mqtt_teardown();
    Mqtt_init();
}

/* What the second set-up writes. The end of the earlier client is left out: an attempt
 * of it still under way ends with a failed-connect line of its own. */
std::string captured_init_again()
{
    Mqtt_teardown();
    return captured(Mqtt_init);
}

class Init : public MqttState
{
  protected:
    void SetUp() override
    {
        MqttState::SetUp();
        ASSERT_NE(silent_port(), 0);
        gateway_CONFIG_MQTT_ENABLE = TRUE;
        gateway_CONFIG_MQTT_SSL_ENABLE = FALSE;
        url = "127.0.0.1:" + std::to_string(silent_port());
        strcpy(gateway_CONFIG_MQTT_SERVER, url.c_str());
        set_text(m_cfg_val.gw_module, sizeof(m_cfg_val.gw_module), "GW1");
        set_text(m_cfg_val.gw_sn, sizeof(m_cfg_val.gw_sn), "0001");
    }

    /* A client left behind by a test talks only to the silent port. */
    void TearDown() override
    {
        MqttState::TearDown();
        gateway_CONFIG_MQTT_ENABLE = TRUE;
        gateway_CONFIG_MQTT_SSL_ENABLE = FALSE;
        strcpy(gateway_CONFIG_MQTT_SERVER, url.c_str());
        captured_init_again();
        MqttState::TearDown();
    }

    std::string url;
};

TEST_F(Init, LogsTheSetUpLineByLine)
{
    strcpy(Gateway_serialNumber, "HLX620-18070001");
    EXPECT_EQ(captured_init_again(), "gw info = GW1, 0001 !\r\n"
                                    "Prepare to connect MQTT server: tcp://" +
                                        url +
                                        "\r\n"
                                        "MQTT client: ED_BTHLX620-18070001\r\n"
                                        "MQTT connect!!!\n");
    EXPECT_STREQ(mqttClientID, "ED_BTHLX620-18070001");
    EXPECT_STREQ(mqttDataTopic, "ED/GW1/0001/Data");
    EXPECT_EQ(std::string(mqttServerUrl), "tcp://" + url);
}

TEST_F(Init, ClientIdIsTheSerialNumberAfterEdBtCutTo31)
{
    const struct {
        std::string serial, id;
    } cases[] = {
        {"", "ED_BT"},
        {std::string(26, 'a'), "ED_BT" + std::string(26, 'a')},
        {std::string(27, 'b'), "ED_BT" + std::string(26, 'b')},
        {std::string(31, 'c'), "ED_BT" + std::string(26, 'c')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial);
        strcpy(Gateway_serialNumber, c.serial.c_str());
        std::string out = captured_init_again();
        EXPECT_EQ(std::string(mqttClientID), c.id);
        EXPECT_NE(out.find("MQTT client: " + c.id + "\r\n"), std::string::npos) << out;
    }
}

TEST_F(Init, TlsUsesSslSchemeAndLogsTheFilesBeforeConnecting)
{
    gateway_CONFIG_MQTT_SSL_ENABLE = TRUE;
    strcpy(gateway_CONFIG_MQTT_CACRT, "/nonexistent/ca.crt");
    strcpy(gateway_CONFIG_MQTT_CLIENTCRT, "/nonexistent/client.crt");
    strcpy(gateway_CONFIG_MQTT_CLIENTKEY, "/nonexistent/client.pem");
    strcpy(Gateway_serialNumber, "SN1");
    std::string out = captured_init_again();
    /* The attempt itself fails at once on the missing files and may log before or after
     * the start line, so only the lines written before the connect are fixed. */
    const std::string head = "gw info = GW1, 0001 !\r\n"
                             "Prepare to connect MQTT server: ssl://" +
                             url +
                             "\r\n"
                             "MQTT client: ED_BTSN1\r\n"
                             "MQTT SSL enabled\r\n"
                             "MQTT SSL cacrt: /nonexistent/ca.crt\r\n"
                             "MQTT SSL clientcrt: /nonexistent/client.crt\r\n"
                             "MQTT SSL clientkey: /nonexistent/client.pem\r\n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_NE(out.find("MQTT connect!!!\n", head.size()), std::string::npos) << out;
}

TEST_F(Init, DisabledUplinkLogsNothingAndCreatesNoClient)
{
    gateway_CONFIG_MQTT_ENABLE = FALSE;
    strcpy(mqttClientID, "unchanged");
    EXPECT_EQ(captured_init_again(), "");
    EXPECT_STREQ(mqttClientID, "unchanged");
}

TEST_F(Init, CredentialsNeverAppearInTheOutput)
{
    setenv("BLE_VESK_MQTT_USERNAME", "user-7c1f", 1);
    setenv("BLE_VESK_MQTT_PASSWORD", "pw-93b2d8", 1);
    setenv("BLE_VESK_MQTT_SERVER", url.c_str(), 1);
    setenv("BLE_VESK_MQTT_SSL", "1", 1);
    std::string out = captured([] {
        load_settings();
        Mqtt_teardown();
        Mqtt_init();
    });
    EXPECT_NE(out.find("MQTT SSL enabled"), std::string::npos) << out;
    EXPECT_EQ(out.find("pw-93b2d8"), std::string::npos) << out;
}

/* A failed connect is diagnosed on a thread of its own. Its line tells of the server
 * the failed client was set up with although the settings change and a client is set
 * up anew right after the teardown (as a test's TearDown does), and it is over by the
 * time the teardown returns: no line of one client shows among the next one's. Under
 * ThreadSanitizer a diagnosis still reading the settings is a reported race. */
TEST_F(Init, DiagnosisOfAFailedConnectEndsWithItsClient)
{
    /* Under 5 or auto this close is taken for the broker refusing 5: the 3.1.1 close. */
    setenv("BLE_VESK_MQTT_VERSION", "3.1.1", 1);
    settings_load();
    int said = 0;
    for (int round = 0; round < 10; round++) {
        ClosingServer server;
        ASSERT_NE(server.port, 0);
        std::string port = std::to_string(server.port);
        strcpy(gateway_CONFIG_MQTT_SERVER, ("127.0.0.1:" + port).c_str());
        std::string out = captured([] {
            init_again();
            usleep(100 * 1000); /* room for the failure to come; no time is judged */
            Mqtt_teardown();
        });
        /* The settings change at once, under a diagnosis that would still run. */
        gateway_CONFIG_MQTT_SSL_ENABLE = TRUE;
        strcpy(gateway_CONFIG_MQTT_SERVER, url.c_str());
        gateway_CONFIG_MQTT_SSL_ENABLE = FALSE;
        size_t at = out.find("MQTT: connect failed: ");
        if (at == std::string::npos)
            continue;
        said++;
        /* Other lines of the reconnection may come before or after it. */
        EXPECT_EQ(out.substr(at, out.find('\n', at) + 1 - at),
                  "MQTT: connect failed: 127.0.0.1 port " + port +
                      " took the connection and closed it without an MQTT answer\n")
            << out;
    }
    unsetenv("BLE_VESK_MQTT_VERSION");
    settings_load();
    EXPECT_GT(said, 0) << "no failed connect was diagnosed";
}

TEST_F(Init, UnconnectedClientPublishesNothing)
{
    captured_init_again();
    Vesk_reading_struct r = make_reading(doc_cases[0]);
    EXPECT_EQ(captured([&] { Mqtt_process(&r); }), "");
}

TEST_F(Init, DisabledUplinkPublishesNothingAndCountsTheReadingAsDropped)
{
    gateway_CONFIG_MQTT_ENABLE = FALSE;
    Vesk_reading_struct r = make_reading(doc_cases[0]);
    ULONG dropped = stats_get(STAT_DROP_DISCONNECTED);
    EXPECT_EQ(captured([&] { Mqtt_process(&r); }), "");
    EXPECT_EQ(stats_get(STAT_DROP_DISCONNECTED), dropped + 1) << "the statistics balance";
}

/* ---- The client's owner and its one sender --------------------------------------------- */

/* A broker of a few lines on a loopback port: it answers each CONNECT with a CONNACK
 * that accepts it, counts the connections and closes the current one on `cut`. */
class FakeBroker
{
  public:
    FakeBroker()
    {
        listen_fd = listen_loopback(&port);
        thread = std::thread([this] { serve(); });
    }
    ~FakeBroker()
    {
        stop = true;
        thread.join();
        close(listen_fd);
    }
    void cut()
    {
        cut_asked = true;
    }
    int port = 0;
    std::atomic<int> connects{0};

  private:
    void serve()
    {
        int conn = -1;
        while (!stop) {
            if (cut_asked.exchange(false) && conn >= 0) {
                close(conn);
                conn = -1;
            }
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {conn, POLLIN, 0}};
            if (poll(p, conn >= 0 ? 2 : 1, 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                if (conn >= 0)
                    close(conn);
                conn = accept(listen_fd, NULL, NULL);
            } else if (p[1].revents != 0 && !answer(conn)) {
                close(conn);
                conn = -1;
            }
        }
        if (conn >= 0)
            close(conn);
    }
    /* A CONNECT is answered; anything else is read and let be. FALSE at the end. */
    bool answer(int conn)
    {
        char buf[512];
        ssize_t n = read(conn, buf, sizeof(buf));
        if (n > 0 && (unsigned char)buf[0] == 0x10) {
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            if (write(conn, connack, sizeof(connack)) == (ssize_t)sizeof(connack))
                connects++;
        }
        return n > 0;
    }
    int listen_fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> cut_asked{false};
    std::thread thread;
};

bool wait_for(const std::function<bool()> &done, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

/* No publish task runs here: the test itself is the sender. */
class Handover : public Init
{
};

TEST_F(Handover, ALostClientIsReplacedOnlyAfterTheSenderHasSeenTheLoss)
{
    FakeBroker broker;
    ASSERT_NE(broker.port, 0);
    strcpy(gateway_CONFIG_MQTT_SERVER, ("127.0.0.1:" + std::to_string(broker.port)).c_str());
    captured(init_again);
    ASSERT_TRUE(wait_for([] { return Mqtt_is_connected() == TRUE; }, 5000));
    EXPECT_TRUE(Mqtt_sender_ready());

    broker.cut();
    ASSERT_TRUE(wait_for([] { return Mqtt_state() == MQTT_LOST; }, 5000));
    /* Twice the first backoff step: the attempt is due, the client is not free. */
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(broker.connects.load(), 1) << "a new connection while the sender may still send";
    EXPECT_EQ(Mqtt_state(), MQTT_LOST);

    EXPECT_FALSE(Mqtt_sender_ready()) << "the sender sees the loss and sends no more";
    EXPECT_TRUE(wait_for([&] { return broker.connects.load() == 2 && Mqtt_is_connected(); },
                         5000))
        << "the owner makes the next connection once the sender has answered";
    EXPECT_TRUE(Mqtt_sender_ready());
}

/* ---- The line about retained messages ---------------------------------------------------- */

/* How the library reports one connect attempt to `port`: its failure code and message. */
struct ConnectFailure {
    bool failed = false;
    int code = 0;
    std::string message;
};

ConnectFailure library_connect(int port)
{
    struct Outcome {
        std::atomic<bool> done{false};
        ConnectFailure failure;
    } outcome;
    MQTTAsync c = NULL;
    std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    if (MQTTAsync_create(&c, uri.c_str(), "retain-hint-probe", MQTTCLIENT_PERSISTENCE_NONE,
                         NULL) != MQTTASYNC_SUCCESS)
        return outcome.failure;
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
    o.MQTTVersion = MQTTVERSION_3_1_1;
    o.connectTimeout = 1;
    o.context = &outcome;
    o.onSuccess = [](void *ctx, MQTTAsync_successData *) {
        static_cast<Outcome *>(ctx)->done = true;
    };
    o.onFailure = [](void *ctx, MQTTAsync_failureData *r) {
        Outcome *out = static_cast<Outcome *>(ctx);
        out->failure.failed = true;
        out->failure.code = r ? r->code : 0;
        out->failure.message = r && r->message ? r->message : "";
        out->done = true;
    };
    if (MQTTAsync_connect(c, &o) == MQTTASYNC_SUCCESS)
        wait_for([&] { return outcome.done.load(); }, 10000);
    MQTTAsync_destroy(&c);
    return outcome.failure;
}

class RetainHint : public testing::Test
{
  protected:
    void TearDown() override
    {
        unsetenv("BLE_VESK_MQTT_STATUS");
        unsetenv("BLE_VESK_MQTT_STATUS_RETAIN");
        settings_load();
        Mqtt_teardown();
    }
};

/* Only connects that the broker took and closed before it answered say that it may not
 * take the retained will: a broker node that is down or does not answer, or a broker
 * that answers with a refusal, says nothing about retained messages. Each row's failure
 * is the library's own report of a real attempt, given three times in a row. */
TEST_F(RetainHint, OnlyConnectsTheBrokerTookAndClosedUnansweredCount)
{
    const std::string hint =
        "MQTT: 3 connects in a row failed while the will is retained; the broker may not take "
        "retained messages (BLE_VESK_MQTT_STATUS_RETAIN=0 sends them without retain)\n";
    const std::string refusing_connack("\x20\x02\x00\x05", 4); /* not authorised */
    int unused_port = 0;
    close(listen_loopback(&unused_port)); /* nothing listens there any more */
    ClosingServer closing("");
    ClosingServer refusing(refusing_connack);
    ASSERT_NE(silent_port(), 0);
    const struct {
        const char *name;
        int port;
        const char *retain;
        bool hinted;
    } cases[] = {
        {"nothing listening", unused_port, "1", false},
        {"no answer", silent_port(), "1", false},
        {"refused in the CONNACK", refusing.port, "1", false},
        {"taken and closed unanswered", closing.port, "1", true},
        {"taken and closed, will not retained", closing.port, "0", false},
    };
    std::map<int, ConnectFailure> failures; /* one attempt for each server */
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("BLE_VESK_MQTT_STATUS", "1", 1);
        setenv("BLE_VESK_MQTT_STATUS_RETAIN", c.retain, 1);
        settings_load();
        Mqtt_teardown(); /* no failure counted yet */
        if (failures.count(c.port) == 0)
            failures[c.port] = library_connect(c.port);
        const ConnectFailure &f = failures[c.port];
        ASSERT_TRUE(f.failed);
        std::string out = captured([&] {
            for (int i = 0; i < 3; i++)
                Mqtt_note_failed_connect(f.code, f.message.c_str());
        });
        EXPECT_EQ(out, c.hinted ? hint : "") << "the library said rc " << f.code << ": "
                                             << f.message;
    }
}

} // namespace
