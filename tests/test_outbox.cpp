/*
 * The outbox against a stand-in for the MQTT library: the window of documents in
 * flight, the order after a connection loss, the capacity of the offline buffer, a
 * document the broker will not take, and what an MQTT 5 PUBACK's reason code makes of it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "comm/settings.h"
#include "comm/stats.h"
#include "mqtt/mqtt5.h"
#include "mqtt/outbox.h"

#include "capture.h"

namespace
{

struct Sent {
    std::string text;
    void *context;
};

std::vector<Sent> sent;
int send_result;
unsigned wakes;

int fake_send(const char *topic, const char *text, unsigned len, void *context)
{
    (void)topic;
    if (send_result != 0)
        return send_result;
    sent.push_back({std::string(text, len), context});
    return 0;
}

void fake_wake()
{
    wakes++;
}

char *copy_text(const std::string &s)
{
    char *p = (char *)cJSON_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void put(const std::string &text, unsigned readings = 1)
{
    outbox_put(copy_text(text), (unsigned)text.size(), readings);
}

std::vector<std::string> texts(size_t from = 0)
{
    std::vector<std::string> out;
    for (size_t i = from; i < sent.size(); i++)
        out.push_back(sent[i].text);
    return out;
}

std::string doc(int i)
{
    return "d" + std::to_string(i);
}

/* A document of `n` motion readings, as the telemetry builds it. */
std::string batch_doc(int first, int n)
{
    std::string s = "{\"type\":\"vesk\",\"sn\":\"AABBCCDDEEFF\",\"data\":[";
    for (int i = 0; i < n; i++)
        s += std::string(i ? "," : "") + "{\"ts\":" + std::to_string(1000 + first + i) +
             ",\"acc\":[" + std::to_string(first + i) + ",0,1000]}";
    return s + "]}";
}

class Outbox : public testing::Test
{
  protected:
    void SetUp() override
    {
        use_buffer("0");
    }
    void TearDown() override
    {
        outbox_setup();
        unsetenv("BLE_VESK_MQTT_OFFLINE_BUFFER");
        settings_load();
    }
    void use_buffer(const char *n)
    {
        setenv("BLE_VESK_MQTT_OFFLINE_BUFFER", n, 1);
        settings_load();
        outbox_setup();
        outbox_set_sender(fake_send, nullptr);
        outbox_set_wake(fake_wake);
        sent.clear();
        send_result = 0;
        wakes = 0;
    }
    std::string pumped(void (*between)() = nullptr)
    {
        return captured([&] {
            outbox_pump();
            if (between)
                between();
        });
    }
};

TEST_F(Outbox, AtMostTenInFlightAndEachAcknowledgementLetsOneMoreGo)
{
    outbox_connected();
    for (int i = 0; i < 15; i++)
        put(doc(i));
    outbox_pump();
    ASSERT_EQ(sent.size(), (size_t)OUTBOX_WINDOW);
    EXPECT_EQ(outbox_in_flight(), (unsigned)OUTBOX_WINDOW);

    ULONG published = stats_get(STAT_PUBLISHED);
    unsigned woken = wakes;
    outbox_delivered(sent[0].context);
    EXPECT_EQ(wakes, woken + 1) << "documents wait and the window has room again";
    outbox_delivered(sent[0].context); // a second acknowledgement of the same document
    EXPECT_EQ(stats_get(STAT_PUBLISHED), published + 1);
    outbox_pump();
    ASSERT_EQ(sent.size(), (size_t)OUTBOX_WINDOW + 1);
    EXPECT_EQ(sent.back().text, doc(10));
    EXPECT_EQ(outbox_readings(), 14ul);
}

TEST_F(Outbox, AfterALossWhatWasNotAcknowledgedGoesFirstInItsOrder)
{
    outbox_connected();
    for (int i = 0; i < 14; i++)
        put(doc(i));
    outbox_pump(); // d0 .. d9 in flight
    outbox_delivered(sent[0].context);
    outbox_delivered(sent[1].context);
    outbox_delivered(sent[4].context); // out of order
    outbox_connection_lost();
    EXPECT_EQ(outbox_in_flight(), 0u);
    outbox_pump();
    EXPECT_EQ(sent.size(), 10u) << "nothing goes out while disconnected";

    outbox_connected();
    size_t from = sent.size();
    outbox_pump();
    /* After a loss right after sends only the oldest goes out until it is acknowledged. */
    ASSERT_EQ(texts(from), std::vector<std::string>({doc(2)}));
    outbox_delivered(sent.back().context);
    outbox_pump();
    EXPECT_EQ(texts(from), std::vector<std::string>({doc(2), doc(3), doc(5), doc(6), doc(7),
                                                     doc(8), doc(9), doc(10), doc(11), doc(12),
                                                     doc(13)}));
    for (size_t i = from; i < sent.size(); i++)
        outbox_delivered(sent[i].context);
    EXPECT_EQ(outbox_readings(), 0ul);
}

TEST_F(Outbox, SendsRefusedOrLostToADroppingConnectionWaitForTheNextTurn)
{
    outbox_connected();
    put(doc(0));
    ULONG refused = stats_get(STAT_SEND_REFUSED);

    send_result = -3; // the connection went between the check and the send
    std::string out = pumped();
    EXPECT_EQ(stats_get(STAT_SEND_REFUSED), refused);
    EXPECT_EQ(out, "");

    send_result = -12; // the library refuses
    out = pumped();
    EXPECT_EQ(stats_get(STAT_SEND_REFUSED), refused + 1);
    EXPECT_EQ(out, "Failed to start sendMessage, return code -12\n");

    send_result = 0;
    outbox_pump();
    ASSERT_EQ(texts(), std::vector<std::string>({doc(0)}));
    EXPECT_EQ(outbox_in_flight(), 1u);
}

struct CapacityCase {
    const char *buffer;
    int put_away;         // one-reading documents made while the broker is away
    unsigned long kept;   // readings kept, the one in flight at the loss included
    ULONG drop_offline;   // readings dropped as the oldest of a full buffer
    ULONG drop_disconnected;
    size_t first_kept;    // the oldest kept, counting the one in flight at the loss as 0
};

// Names each case by its values: without it the test's name shows the raw bytes of the
// case, pointer included, and changes from one run to the next.
void PrintTo(const CapacityCase &c, std::ostream *os)
{
    *os << "buffer " << c.buffer << ", " << c.put_away << " put away";
}

class Capacity : public Outbox, public testing::WithParamInterface<CapacityCase>
{
};

TEST_P(Capacity, TheOldestMakeRoom)
{
    const CapacityCase &c = GetParam();
    use_buffer(c.buffer);
    outbox_connected();
    put("in flight");
    outbox_pump();
    outbox_connection_lost();

    ULONG offline = stats_get(STAT_DROP_OFFLINE_FULL);
    ULONG away = stats_get(STAT_DROP_DISCONNECTED);
    std::string out = captured([&] {
        for (int i = 0; i < c.put_away; i++)
            put(doc(i));
    });
    EXPECT_EQ(stats_get(STAT_DROP_OFFLINE_FULL) - offline, c.drop_offline);
    EXPECT_EQ(stats_get(STAT_DROP_DISCONNECTED) - away, c.drop_disconnected);
    EXPECT_EQ(outbox_readings(), c.kept);
    /* One line at the first drop; the next ones within 10 s only count. */
    EXPECT_EQ(out, c.drop_offline ? "offline buffer full: 1 oldest readings dropped (1 in all)\n"
                                  : "");

    std::vector<std::string> all = {"in flight"};
    for (int i = 0; i < c.put_away; i++)
        all.push_back(doc(i));
    std::vector<std::string> expected(all.begin() + (long)c.first_kept, all.end());
    if (c.drop_disconnected != 0)
        expected.resize(1);
    expected.resize(std::min(expected.size(), (size_t)OUTBOX_WINDOW + 1));

    outbox_connected();
    size_t from = sent.size();
    outbox_pump(); // the oldest alone, after a loss right after a send
    outbox_delivered(sent.back().context);
    outbox_pump();
    EXPECT_EQ(texts(from), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, Capacity,
    testing::Values(CapacityCase{"0", 5, 1, 0, 5, 0},   // none kept, but what was in flight
                    CapacityCase{"4", 3, 4, 0, 0, 0},   // room for all
                    CapacityCase{"4", 6, 4, 3, 0, 3},   // the oldest go, in flight or not
                    CapacityCase{"100", 40, 41, 0, 0, 0}));

// The drop line names the limit that was reached: the offline buffer while the broker is
// away (or connected with a buffer above the floor), the floor of 256 readings while
// connected, whether the buffer is off or smaller (nothing is sent here: as when the
// library refuses each send, or the broker acknowledges nothing).
TEST_F(Outbox, TheDropLineSaysWhichLimitTheReadingsMet)
{
    const std::string offline = "offline buffer full: 1 oldest readings dropped (1 in all)\n";
    const std::string floor = "outbox full while connected: 1 oldest readings dropped (1 in all); "
                              "256 readings were waiting for the broker to take them\n";
    const struct {
        const char *buffer;
        bool connected;
        int puts;
        std::string line;
    } cases[] = {
        {"0", true, OUTBOX_MIN_READINGS + 1, floor},
        {"100", true, OUTBOX_MIN_READINGS + 1, floor},
        {"300", true, 301, offline},
        {"4", false, 5, offline},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("buffer ") + c.buffer + (c.connected ? ", connected" : ""));
        use_buffer(c.buffer);
        if (c.connected)
            outbox_connected();
        std::string out = captured([&] {
            for (int i = 0; i < c.puts; i++)
                put(doc(i));
        });
        EXPECT_EQ(out, c.line);
    }
}

/* The broker takes every document the pump hands over, pass after pass, until `n` more
 * went out; returns their texts. */
std::vector<std::string> broker_takes(size_t n)
{
    size_t from = sent.size();
    for (size_t acked = from; acked < from + n;) {
        outbox_pump();
        if (sent.size() == acked) {
            ADD_FAILURE() << "nothing more went out";
            break;
        }
        while (acked < sent.size())
            outbox_delivered(sent[acked++].context);
    }
    return texts(from);
}

/* The broker closes the connection each time it gets the front document. */
void refuse_front()
{
    outbox_connected();
    outbox_pump();
    outbox_connection_lost();
}

TEST_F(Outbox, ABatchRefusedThreeTimesInARowGoesOutOneReadingADocumentAndSoDoLargerOnes)
{
    std::string big = batch_doc(0, 3);
    outbox_connected();
    put(big, 3);
    put(batch_doc(3, 3), 3); // as large: split without being refused first
    put(batch_doc(6, 2), 2); // smaller: goes out whole
    put(doc(99));
    ULONG published = stats_get(STAT_PUBLISHED);
    outbox_pump();
    outbox_connection_lost(); // right after the send: suspect from now on

    std::string out = captured([&] {
        for (int i = 0; i < OUTBOX_STRIKES; i++) {
            size_t from = sent.size();
            outbox_connected();
            outbox_pump();
            EXPECT_EQ(outbox_connection_lost(), TRUE) << "strike " << i;
            EXPECT_EQ(texts(from), std::vector<std::string>({big})) << "strike " << i;
        }
    });
    EXPECT_EQ(out, "MQTT: the broker closed the connection at a document of " +
                       std::to_string(big.size()) +
                       " bytes 3 times in a row; sending its 3 readings one to a document, and "
                       "every document of several readings as large or larger from now on\n");

    outbox_connected();
    std::vector<std::string> expected;
    for (int i = 0; i < 6; i++)
        expected.push_back(batch_doc(i, 1));
    expected.push_back(batch_doc(6, 2));
    expected.push_back(doc(99));
    EXPECT_EQ(broker_takes(8), expected);
    EXPECT_EQ(stats_get(STAT_PUBLISHED), published + 9);
}

/* The broker takes `text`: sent on a connection and acknowledged. */
void goes_through(const std::string &text, unsigned readings = 1)
{
    outbox_connected();
    put(text, readings);
    outbox_pump();
    outbox_delivered(sent.back().context);
}

TEST_F(Outbox, AOneReadingDocumentLargerThanOnesThatWentThroughIsDroppedAfterThreeRefusals)
{
    goes_through(doc(0));
    put(doc(100));
    put(doc(1));
    outbox_pump();
    outbox_connection_lost();
    ULONG refused = stats_get(STAT_DROP_REFUSED);
    std::string out = captured([&] {
        for (int i = 0; i < OUTBOX_STRIKES; i++)
            refuse_front();
    });
    EXPECT_EQ(out, "MQTT: the broker closed the connection at a document of 4 bytes 3 times in "
                   "a row; dropping its 1 readings\n");
    EXPECT_EQ(stats_get(STAT_DROP_REFUSED), refused + 1);
    outbox_connected();
    size_t from = sent.size();
    outbox_pump();
    EXPECT_EQ(texts(from), std::vector<std::string>({doc(1)}));
}

/* A broker that closes the connection at every document whatever its size (an access
 * rule that forbids the topic): the document it meets is kept as it is, neither dropped
 * nor split, and one line names the topic however often the broker refuses it. Once
 * the broker takes documents again, it goes out first. */
struct RefusedEverywhereCase {
    const char *name;
    std::string went_through; /* acknowledged before, on this broker ("": nothing) */
    std::string refused;
    unsigned readings;
};

class RefusedEverywhere : public Outbox,
                          public testing::WithParamInterface<RefusedEverywhereCase>
{
  protected:
    void TearDown() override
    {
        outbox_set_topic("");
        Outbox::TearDown();
    }
};

TEST_P(RefusedEverywhere, TheReadingsStayAndTheTopicIsNamedOnce)
{
    const RefusedEverywhereCase &c = GetParam();
    outbox_set_topic("ED/GW1/0001/Data");
    if (!c.went_through.empty())
        goes_through(c.went_through);
    outbox_connected();
    put(c.refused, c.readings);
    put(doc(1));
    outbox_pump();
    outbox_connection_lost();
    ULONG refused = stats_get(STAT_DROP_REFUSED);
    unsigned long held = outbox_readings();
    std::string out = captured([&] {
        for (int i = 0; i < 4 * OUTBOX_STRIKES; i++) {
            size_t from = sent.size();
            refuse_front();
            EXPECT_EQ(texts(from), std::vector<std::string>({c.refused})) << "refusal " << i;
        }
    });
    EXPECT_EQ(out, "MQTT: the broker closes the connection at every document on "
                   "ED/GW1/0001/Data: check its access rules\n");
    EXPECT_EQ(stats_get(STAT_DROP_REFUSED), refused);
    EXPECT_EQ(outbox_readings(), held);

    outbox_connected();
    size_t from = sent.size();
    outbox_pump();
    outbox_delivered(sent.back().context);
    outbox_pump();
    EXPECT_EQ(texts(from), std::vector<std::string>({c.refused, doc(1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RefusedEverywhere,
    testing::Values(
        RefusedEverywhereCase{"NothingWentThroughOneReading", "", doc(5), 1},
        RefusedEverywhereCase{"AsLargeWentThrough", doc(7), doc(5), 1},
        RefusedEverywhereCase{"LargerWentThrough", doc(7000), doc(5), 1},
        RefusedEverywhereCase{"LargerWentThroughBatch", batch_doc(0, 4), batch_doc(10, 3), 3}),
    [](const testing::TestParamInfo<RefusedEverywhereCase> &info) { return info.param.name; });

/* Nothing went through: a batch refused three times is split, and when its one-reading
 * documents are refused as well it is the topic, not the size. What the split taught
 * is forgotten: once the broker takes documents, batches as large go out whole. */
TEST_F(Outbox, ABrokerRefusingEveryDocumentForgetsTheSizeItsRefusalsSeemedToTeach)
{
    std::string big = batch_doc(0, 3);
    outbox_connected();
    put(big, 3);
    outbox_pump();
    outbox_connection_lost();
    std::string out = captured([&] {
        for (int i = 0; i < 2 * OUTBOX_STRIKES; i++)
            refuse_front();
    });
    EXPECT_NE(out.find("sending its 3 readings one to a document"), std::string::npos) << out;
    EXPECT_NE(out.find("closes the connection at every document"), std::string::npos) << out;
    EXPECT_EQ(outbox_readings(), 3ul);

    outbox_connected();
    put(batch_doc(3, 3), 3);
    EXPECT_EQ(broker_takes(4), std::vector<std::string>({batch_doc(0, 1), batch_doc(1, 1),
                                                         batch_doc(2, 1), batch_doc(3, 3)}));
}

TEST_F(Outbox, AnAcknowledgementBetweenTwoLossesEndsTheSuspicion)
{
    outbox_connected();
    put(doc(0));
    put(doc(1));
    outbox_pump();
    outbox_connection_lost();
    std::string out = captured([&] {
        refuse_front();
        refuse_front();
        outbox_connected();
        outbox_pump();
        outbox_delivered(sent.back().context); // the broker took it after all
        refuse_front();
        refuse_front();
    });
    EXPECT_EQ(out, "") << "no document was refused three times in a row";
}

TEST_F(Outbox, AStopDropsWhatIsLeftAndCountsIt)
{
    use_buffer("50");
    put(batch_doc(0, 5), 5);
    put(doc(1));
    ULONG stop = stats_get(STAT_DROP_STOP);
    EXPECT_EQ(outbox_wait_empty(0), FALSE);
    EXPECT_EQ(outbox_drop_all(), 6ul);
    EXPECT_EQ(stats_get(STAT_DROP_STOP), stop + 6);
    EXPECT_EQ(outbox_wait_empty(0), TRUE);
}

/* An MQTT 5 broker's PUBACK for the one document in flight, by its reason code: the
 * line written, what goes out at once, and the readings dropped or delivered. */
struct PubackCase {
    const char *name;
    int reason_code;
    const char *words; /* the code's words, as the library's callback forms them */
    std::string doc;
    unsigned readings;
    std::string line;
    std::vector<std::string> sent_next;
    unsigned long dropped;
    unsigned long gone; /* readings no longer held */
};

void PrintTo(const PubackCase &c, std::ostream *os)
{
    *os << c.name;
}

class Puback : public Outbox, public testing::WithParamInterface<PubackCase>
{
  protected:
    void TearDown() override
    {
        outbox_set_topic("");
        Outbox::TearDown();
    }
};

const std::string KEPT = "; the readings are kept, the next try in 1 s\n";

TEST_P(Puback, TheReasonCodeDecides)
{
    const PubackCase &c = GetParam();
    outbox_set_topic("ED/GW1/0001/Data");
    outbox_connected();
    put(c.doc, c.readings);
    outbox_pump();
    ASSERT_EQ(sent.size(), 1u);
    ULONG dropped = stats_get(STAT_DROP_REFUSED);
    unsigned long held = outbox_readings();
    size_t from = sent.size();
    std::string out = captured([&] {
        outbox_refusal why;
        if (mqtt5_puback_refuses(c.reason_code, &why) == TRUE)
            outbox_refused(sent[0].context, why, c.words);
        else
            outbox_delivered(sent[0].context);
        outbox_pump();
    });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(texts(from), c.sent_next);
    EXPECT_EQ(stats_get(STAT_DROP_REFUSED) - dropped, c.dropped);
    EXPECT_EQ(held - outbox_readings(), c.gone);
}

INSTANTIATE_TEST_SUITE_P(
    ReasonCodes, Puback,
    testing::Values(
        PubackCase{"PacketTooLargeSplitsABatch", 0x95, "Packet too large (0x95)", batch_doc(0, 3),
                   3,
                   "MQTT: the broker refused a document of " +
                       std::to_string(batch_doc(0, 3).size()) +
                       " bytes as too large; sending its 3 readings one to a document, and "
                       "every document of several readings as large or larger from now on\n",
                   {batch_doc(0, 1), batch_doc(1, 1), batch_doc(2, 1)}, 0, 0},
        PubackCase{"PacketTooLargeDropsOneReading", 0x95, "Packet too large (0x95)", doc(5), 1,
                   "MQTT: the broker refused a document of 2 bytes as too large; dropping its 1 "
                   "readings\n",
                   {}, 1, 1},
        PubackCase{"QuotaExceededPausesAndKeeps", 0x97, "Quota exceeded (0x97)", doc(5), 1,
                   "MQTT: the broker's quota is exceeded for documents on ED/GW1/0001/Data: "
                   "Quota exceeded (0x97)" + KEPT,
                   {}, 0, 0},
        PubackCase{"NotAuthorisedPausesAndKeeps", 0x87, "Not authorized (0x87)", doc(5), 1,
                   "MQTT: the broker refuses documents on ED/GW1/0001/Data: Not authorized "
                   "(0x87)" + KEPT,
                   {}, 0, 0},
        PubackCase{"TopicNameInvalidPausesAndKeeps", 0x90, "Topic name invalid (0x90)", doc(5),
                   1,
                   "MQTT: the broker refuses documents on ED/GW1/0001/Data: Topic name invalid "
                   "(0x90)" + KEPT,
                   {}, 0, 0},
        PubackCase{"OtherErrorKeepsAndSaysIt", 0x99, "Payload format invalid (0x99)",
                   batch_doc(0, 3), 3,
                   "MQTT: the broker refused a document on ED/GW1/0001/Data: Payload format "
                   "invalid (0x99)" + KEPT,
                   {}, 0, 0},
        PubackCase{"UnspecifiedErrorKeepsAndSaysIt", 0x80, "Unspecified error (0x80)", doc(5), 1,
                   "MQTT: the broker refused a document on ED/GW1/0001/Data: Unspecified error "
                   "(0x80)" + KEPT,
                   {}, 0, 0},
        PubackCase{"NoMatchingSubscribersIsDelivered", 0x10, "", doc(5), 1, "", {}, 0, 1}),
    [](const testing::TestParamInfo<PubackCase> &info) { return info.param.name; });

} // namespace
