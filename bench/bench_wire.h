// What the gateway benchmark puts on the wire and reads back: report lines carrying a
// sequence number, the documents the gateway makes of them, and the shared clock; and
// what its two programs, bench_feed and bare_publisher, have in common: the stream's
// options, the paced loop that writes or publishes it, and the MQTT client's set-up.
//
// A motion report carries its sequence number in the accelerometer's x and y axes (low
// and high 16 bits), an environment report in its pressure field. Readings of both kinds
// share one count, so loss, duplicates and order show across kinds too.
#ifndef BENCH_WIRE_H
#define BENCH_WIRE_H

#include <MQTTAsync.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench
{

constexpr const char *kMac = "02891B550346";
// 8N1 at 230400 baud takes ten bit times per byte; a motion line is 63 bytes.
constexpr double kLineMotionPerSecond = 230400.0 / 10.0 / 63.0;

inline int64_t wall_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

inline int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

inline void sleep_until_mono(int64_t t)
{
    struct timespec ts = {(time_t)(t / 1000000000LL), (long)(t % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// Reading kinds of a run: motion only, or motion and environment alternating.
inline bool is_environment(bool both, uint32_t seq)
{
    return both && (seq & 1u) != 0;
}

inline int16_t lo16(uint32_t seq)
{
    return (int16_t)(uint16_t)(seq & 0xFFFFu);
}
inline int16_t hi16(uint32_t seq)
{
    return (int16_t)(uint16_t)(seq >> 16);
}

// The module's report line for reading `seq`, "\r\n" included.
inline std::string report_line(bool environment, uint32_t seq)
{
    char buf[80];
    if (environment)
        snprintf(buf, sizeof buf, "&VT=%s,%04X,%04X,%08X,%04X,%08X\r\n", kMac, 253u, 489u,
                 (unsigned)seq, 45u, 350u);
    else
        snprintf(buf, sizeof buf, "&DT=%s,%04X,%04X,%04X,%04X,%04X,%04X,%04X,%04X,%04X\r\n", kMac,
                 (unsigned)(uint16_t)lo16(seq), (unsigned)(uint16_t)hi16(seq), 998u,
                 (unsigned)(uint16_t)-3, 5u, 0u, 210u, (unsigned)(uint16_t)-145,
                 (unsigned)(uint16_t)-388);
    return buf;
}

// One element of a document's "data" array, as the gateway prints it.
inline std::string reading_object(bool environment, uint32_t seq, long long ts_ms)
{
    char buf[160];
    if (environment)
        snprintf(buf, sizeof buf,
                 "{\"ts\":%lld,\"temp\":253,\"humid\":489,\"press\":%u,\"light\":350,"
                 "\"noise\":45}",
                 ts_ms, (unsigned)seq);
    else
        snprintf(buf, sizeof buf,
                 "{\"ts\":%lld,\"acc\":[%d,%d,998],\"gyroslist\":[-3,5,0],"
                 "\"mag\":[210,-145,-388]}",
                 ts_ms, (int)lo16(seq), (int)hi16(seq));
    return buf;
}

inline std::string document(const std::string &elements)
{
    return std::string("{\"type\":\"vesk\",\"sn\":\"") + kMac + "\",\"data\":[" + elements + "]}";
}

// The sequence numbers of the readings in a document, in document order, and with `ts`
// each reading's "ts" (milliseconds; -1 where a reading has none).
inline void document_seqs(const char *p, size_t n, std::vector<uint32_t> *out,
                          std::vector<int64_t> *ts = nullptr)
{
    std::string s(p, n);
    size_t pos = 0;
    for (;;) {
        size_t acc = s.find("\"acc\":[", pos);
        size_t press = s.find("\"press\":", pos);
        if (acc == std::string::npos && press == std::string::npos)
            return;
        size_t at = std::min(acc, press);
        if (ts != nullptr) {
            size_t t = s.find("\"ts\":", pos);
            ts->push_back(t < at ? strtoll(s.c_str() + t + 5, nullptr, 10) : -1);
        }
        if (acc != std::string::npos && (press == std::string::npos || acc < press)) {
            const char *q = s.c_str() + acc + 7;
            char *end = nullptr;
            long x = strtol(q, &end, 10);
            long y = strtol(end + 1, &end, 10);
            out->push_back((uint32_t)(uint16_t)(int16_t)x | ((uint32_t)(uint16_t)(int16_t)y << 16));
            pos = (size_t)(end - s.c_str());
        } else {
            const char *q = s.c_str() + press + 8;
            char *end = nullptr;
            out->push_back((uint32_t)strtoul(q, &end, 10));
            pos = (size_t)(end - s.c_str());
        }
    }
}

// ---- Options of a stream -------------------------------------------------------------

struct StreamOptions {
    std::string broker = "127.0.0.1:1883";
    std::string topic; // each program sets its own default
    double rate = 0;   // readings a second; 0: as fast as the other end takes them
    bool both = false; // motion and environment reports alternating
    double duration = 10;
};

// Short codes of the stream's long options; a program's own codes must differ.
enum { OPT_BROKER = 'b', OPT_TOPIC = 't', OPT_RATE = 'r', OPT_BOTH = 'B', OPT_DURATION = 'd' };

// The stream's long options, then the program's own, then the terminator.
inline std::vector<option> long_options(std::initializer_list<option> own)
{
    std::vector<option> all = {
        {"broker", required_argument, nullptr, OPT_BROKER},
        {"topic", required_argument, nullptr, OPT_TOPIC},
        {"rate", required_argument, nullptr, OPT_RATE},
        {"both", no_argument, nullptr, OPT_BOTH},
        {"duration", required_argument, nullptr, OPT_DURATION},
    };
    all.insert(all.end(), own);
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
}

// Takes one of the stream's options; false for a code that is not one of them.
inline bool stream_option(int c, const char *arg, StreamOptions *o)
{
    switch (c) {
    case OPT_BROKER:
        o->broker = arg;
        return true;
    case OPT_TOPIC:
        o->topic = arg;
        return true;
    case OPT_RATE:
        o->rate = atof(arg);
        return true;
    case OPT_BOTH:
        o->both = true;
        return true;
    case OPT_DURATION:
        o->duration = atof(arg);
        return true;
    }
    return false;
}

// ---- The paced loop -------------------------------------------------------------------

// Calls each(i) for i = 0, 1, ... at `rate` a second for `duration` seconds, on the
// monotonic clock, each call at its due time however late the one before came back;
// unpaced (rate 0) as fast as each() returns. Stops early when each() returns false.
// Returns the calls that returned true.
template <typename Each> uint32_t paced(double rate, double duration, Each each)
{
    int64_t start = mono_ns();
    int64_t end = start + (int64_t)(duration * 1e9);
    int64_t period = rate > 0 ? (int64_t)(1e9 / rate) : 0;
    for (uint32_t i = 0;; i++) {
        int64_t due = start + (int64_t)i * period;
        if (period > 0) {
            if (due >= end)
                return i;
            sleep_until_mono(due);
        } else if (mono_ns() >= end) {
            return i;
        }
        if (!each(i))
            return i;
    }
}

// ---- The MQTT client ------------------------------------------------------------------

// The connect options both programs use: MQTT 3.1.1, a keep-alive of 20 s.
inline MQTTAsync_connectOptions connect_options(bool clean)
{
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.keepAliveInterval = 20;
    co.cleansession = clean ? 1 : 0;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    return co;
}

// Waits up to 10 s for `flag`, set by a callback of the library; returns it.
inline bool wait_flag(const std::atomic<bool> &flag)
{
    int64_t deadline = mono_ns() + 10 * 1000000000LL;
    while (!flag && mono_ns() < deadline)
        usleep(10000);
    return flag;
}

// Gives a received message and its topic back to the library.
inline void free_message(MQTTAsync_message *m, char *topic)
{
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
}

// Disconnects, and leaves the library the time to say so to the broker.
inline void disconnect(MQTTAsync client)
{
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 200;
    MQTTAsync_disconnect(client, &d);
    usleep(250000);
}

} // namespace bench

#endif // BENCH_WIRE_H
