/*
 * The broker list without a broker: what each text of BLE_VESK_MQTT_SERVER gives (the
 * library's addresses, the TLS choice, one line for each entry that cannot be used),
 * the attempts going round the list one entry each, the lines and figures that name the
 * broker in use, and the outbox forgetting the last broker's sizes for another one. The
 * settings table's limits on the list are in test_settings.cpp.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "capture.h"
#include "comm/config_report.h"
#include "comm/stats.h"
#include "mqtt/outbox.h"
#include "mqtt/server_list.h"

namespace
{

std::vector<std::string> urls()
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < server_list_count(); i++)
        out.push_back(server_list_url(i));
    return out;
}

/* The list formed from `setting` and checked: its lines. */
std::string formed(const char *setting, BOOL *tls)
{
    return captured([&] {
        server_list_form(setting, tls);
        server_list_check();
    });
}

struct ListCase {
    const char *setting;
    BOOL ssl; /* BLE_VESK_MQTT_SSL */
    std::vector<std::string> urls;
    BOOL tls;
    std::string lines;
};

const ListCase list_cases[] = {
    {"broker.site:1883", FALSE, {"tcp://broker.site:1883"}, FALSE, ""},
    {"broker.site:1883", TRUE, {"ssl://broker.site:1883"}, TRUE, ""},
    {"127.0.0.1:1883,127.0.0.2", FALSE, {"tcp://127.0.0.1:1883", "tcp://127.0.0.2"}, FALSE, ""},
    {" a:1883 ,\tmqtt://b:1884 ", FALSE, {"tcp://a:1883", "tcp://b:1884"}, FALSE, ""},
    {"a,b", TRUE, {"ssl://a", "ssl://b"}, TRUE, ""},
    {"mqtts://a,b", TRUE, {"ssl://a", "ssl://b"}, TRUE, ""},
    {"mqtts://a,ssl://b:8884", FALSE, {"ssl://a", "ssl://b:8884"}, TRUE,
     "config warning: BLE_VESK_MQTT_SERVER: the scheme mqtts:// means TLS on, "
     "BLE_VESK_MQTT_SSL=0 is overridden\n"},
    {"a:1883,mqtts://b:8883", FALSE, {}, FALSE,
     "config error: BLE_VESK_MQTT_SERVER 'a:1883,mqtts://b:8883' mixes TLS and plain entries "
     "(one without a scheme follows BLE_VESK_MQTT_SSL=0): one TLS setting serves every broker "
     "of the list, the uplink does not connect\n"},
    {"tcp://a,b", TRUE, {}, TRUE,
     "config error: BLE_VESK_MQTT_SERVER 'tcp://a,b' mixes TLS and plain entries (one without "
     "a scheme follows BLE_VESK_MQTT_SSL=1): one TLS setting serves every broker of the list, "
     "the uplink does not connect\n"},
    {"a,,b,", FALSE, {"tcp://a", "tcp://b"}, FALSE,
     "config error: BLE_VESK_MQTT_SERVER entry 2 of 4 is empty (a comma too many), left out\n"
     "config error: BLE_VESK_MQTT_SERVER entry 4 of 4 is empty (a comma too many), left out\n"},
    {"a,http://b:80,c", FALSE, {"tcp://a", "tcp://c"}, FALSE,
     "config error: BLE_VESK_MQTT_SERVER entry 2 of 3: 'http://b:80' starts with a scheme the "
     "gateway does not take (tcp://, mqtt://, ssl://, mqtts://), the entry is left out\n"},
    {"http://a,ws://b", FALSE, {}, FALSE,
     "config error: BLE_VESK_MQTT_SERVER entry 1 of 2: 'http://a' starts with a scheme the "
     "gateway does not take (tcp://, mqtt://, ssl://, mqtts://), the entry is left out\n"
     "config error: BLE_VESK_MQTT_SERVER entry 2 of 2: 'ws://b' starts with a scheme the "
     "gateway does not take (tcp://, mqtt://, ssl://, mqtts://), the entry is left out\n"
     "config error: BLE_VESK_MQTT_SERVER: no entry is left, the uplink does not connect\n"},
    {"http://a", FALSE, {}, FALSE,
     "config error: BLE_VESK_MQTT_SERVER: 'http://a' starts with a scheme the gateway does not "
     "take (tcp://, mqtt://, ssl://, mqtts://), the uplink does not connect\n"},
    {"a:abc,[::1]:1883,b:0,[::1", FALSE, {"tcp://a:abc", "tcp://[::1]:1883", "tcp://b:0",
                                          "tcp://[::1"},
     FALSE,
     "config error: BLE_VESK_MQTT_SERVER entry 1 of 4 'a:abc': the port 'abc' is not a number "
     "from 1 to 65535\n"
     "config error: BLE_VESK_MQTT_SERVER entry 3 of 4 'b:0': the port '0' is not a number from "
     "1 to 65535\n"
     "config error: BLE_VESK_MQTT_SERVER entry 4 of 4 '[::1': '[' without its ']'\n"},
    {"a,tcp://a:1883,b", FALSE, {"tcp://a", "tcp://a:1883", "tcp://b"}, FALSE,
     "config warning: BLE_VESK_MQTT_SERVER entry 2 of 3 'tcp://a:1883' names the broker of "
     "entry 1 again\n"},
    /* A single address as it always was: blanks are no part of an address. */
    {"a b:1883", FALSE, {"tcp://a b:1883"}, FALSE,
     "config error: BLE_VESK_MQTT_SERVER 'a b:1883': ' ' has no place in host[:port]\n"},
};

class ServerList : public testing::Test
{
  protected:
    void TearDown() override
    {
        BOOL tls = FALSE;
        captured([&] { server_list_form("localhost:1883", &tls); });
        config_report_reset();
    }
};

TEST_F(ServerList, EachTextGivesItsAddressesAndALineForEachEntryThatCannotBeUsed)
{
    for (const ListCase &c : list_cases) {
        SCOPED_TRACE(c.setting);
        BOOL tls = c.ssl;
        EXPECT_EQ(formed(c.setting, &tls), c.lines);
        EXPECT_EQ(urls(), c.urls);
        EXPECT_EQ(tls, c.tls);
    }
}

/* The entry each of `n` attempts is aimed at, with the lines they write. */
std::vector<std::string> aimed(unsigned n, std::string *lines, std::string *hosts = nullptr)
{
    std::vector<std::string> out;
    *lines = captured([&] {
        for (unsigned i = 0; i < n; i++) {
            MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
            const char *host = nullptr, *port = nullptr;
            server_list_aim(&opts, &host, &port);
            EXPECT_EQ(opts.serverURIcount, 1);
            out.push_back(opts.serverURIs[0]);
            if (hosts != nullptr)
                *hosts += std::string(host) + " " + port + ";";
        }
    });
    return out;
}

TEST_F(ServerList, AttemptsGoRoundTheListOneEntryEachStartingWithTheFirst)
{
    BOOL tls = FALSE;
    formed("127.0.0.1:1884,,[::1]", &tls);
    std::string lines, hosts;
    EXPECT_EQ(aimed(4, &lines, &hosts),
              std::vector<std::string>({"tcp://127.0.0.1:1884", "tcp://[::1]",
                                        "tcp://127.0.0.1:1884", "tcp://[::1]"}));
    EXPECT_EQ(hosts, "127.0.0.1 1884;::1 1883;127.0.0.1 1884;::1 1883;");
    EXPECT_EQ(lines, "MQTT: trying tcp://127.0.0.1:1884 (entry 1 of 3)\n"
                     "MQTT: trying tcp://[::1] (entry 3 of 3)\n"
                     "MQTT: trying tcp://127.0.0.1:1884 (entry 1 of 3)\n"
                     "MQTT: trying tcp://[::1] (entry 3 of 3)\n");

    /* Formed anew, the list starts over; one address is every attempt's, unnamed. */
    formed("broker.site:8883", &tls);
    EXPECT_EQ(aimed(2, &lines), std::vector<std::string>(2, "tcp://broker.site:8883"));
    EXPECT_EQ(lines, "");
}

std::string stats_line()
{
    char line[512];
    stats_format(line, sizeof line);
    return line;
}

TEST_F(ServerList, TheBrokerInUseIsNamedInItsLineAndTheStatisticsWhileTheConnectionLasts)
{
    BOOL tls = FALSE;
    formed("127.0.0.1:1883,127.0.0.1:1884", &tls);
    config_report_reset();
    EXPECT_NE(stats_line().find(" broker=0"), std::string::npos) << "none yet";
    std::string lines;
    aimed(2, &lines);
    EXPECT_EQ(captured(server_list_connected),
              "MQTT: connected to tcp://127.0.0.1:1884 (entry 2 of 2)\n");
    EXPECT_STREQ(server_list_in_use(), "tcp://127.0.0.1:1884");
    std::string line = stats_line();
    EXPECT_EQ(line.substr(line.rfind(' ')), " broker=2");

    server_list_lost(FALSE);
    EXPECT_EQ(server_list_in_use(), nullptr);
    EXPECT_NE(stats_line().find(" broker=0"), std::string::npos);

    /* One address: no line, no figure. */
    formed("127.0.0.1:1883", &tls);
    aimed(1, &lines);
    EXPECT_EQ(captured(server_list_connected), "");
    EXPECT_EQ(server_list_in_use(), nullptr);
    EXPECT_EQ(stats_line().find("broker="), std::string::npos);
}

/* ---- The outbox and another broker --------------------------------------------------- */

std::vector<std::string> sent;
std::vector<void *> contexts;

int fake_send(const char *, const char *text, unsigned len, void *context)
{
    sent.push_back(std::string(text, len));
    contexts.push_back(context);
    return 0;
}

void put(const std::string &text, unsigned readings)
{
    char *p = (char *)cJSON_malloc(text.size() + 1);
    memcpy(p, text.c_str(), text.size() + 1);
    outbox_put(p, (unsigned)text.size(), readings);
}

/* A document of `n` motion readings, as the telemetry builds it. */
std::string batch(int n)
{
    std::string s = "{\"type\":\"vesk\",\"sn\":\"AABBCCDDEEFF\",\"data\":[";
    for (int i = 0; i < n; i++)
        s += std::string(i ? "," : "") + "{\"ts\":" + std::to_string(1000 + i) + ",\"acc\":[" +
             std::to_string(i) + ",0,1000]}";
    return s + "]}";
}

/* The next attempt is aimed and connects (its lines go to the caller's capture). */
void connect_next()
{
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    const char *host, *port;
    server_list_aim(&opts, &host, &port);
    server_list_connected();
    outbox_connected();
}

/* A large document goes through on the first connection, which is then lost; on the next
 * ones a smaller document is refused three times in a row. On another broker the smaller
 * document is split (what the first broker took says nothing of this one); on the same
 * broker again, it is kept whole as the refusal of every document, which a size cannot
 * explain. The refusals keep the attempts on the broker that refuses. */
TEST_F(ServerList, AnotherBrokerOfTheListIsNotJudgedByTheSizesTheLastOneTook)
{
    const struct {
        const char *setting;
        const char *line;
    } cases[] = {
        {"127.0.0.1:1883,127.0.0.1:1884", "sending its 3 readings one to a document"},
        {"127.0.0.1:1883", "closes the connection at every document"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        outbox_setup();
        outbox_set_sender(fake_send, nullptr);
        sent.clear();
        contexts.clear();
        BOOL tls = FALSE;
        formed(c.setting, &tls);

        captured(connect_next);
        put(batch(6), 6);
        outbox_pump();
        ASSERT_EQ(sent.size(), 1u);
        outbox_delivered(contexts.back());
        outbox_connection_lost();
        server_list_lost(FALSE);

        std::vector<std::string> brokers;
        std::string out = captured([&] {
            for (int i = 0; i <= OUTBOX_STRIKES; i++) {
                connect_next();
                brokers.push_back(server_list_in_use() ? server_list_in_use() : "");
                if (i == 0)
                    put(batch(3), 3);
                outbox_pump();
                server_list_lost(outbox_connection_lost());
            }
        });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (strchr(c.setting, ',') != nullptr) { /* the first loss looks like any other */
            EXPECT_EQ(brokers, std::vector<std::string>({"tcp://127.0.0.1:1884",
                                                         "tcp://127.0.0.1:1883",
                                                         "tcp://127.0.0.1:1883",
                                                         "tcp://127.0.0.1:1883"}));
        }
    }
    outbox_setup();
}

} // namespace
