// What every part of the module simulator shares: its name, the line's and the node's
// constants, the clock, a few text helpers, and the stop request.
#ifndef SIM_COMMON_H
#define SIM_COMMON_H

#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim
{

constexpr const char *kProg = "ble_vesk_sim";
constexpr const char *kDefaultMac = "02891B550346";
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;
// 8N1 takes ten bit times per byte: 23040 bytes/s, about 365 motion lines (63 bytes) a second.
constexpr int64_t kLineBytesPerSec = 230400 / 10;
constexpr int64_t kMotionLineBytes = 63;
constexpr size_t kMaxCommandLine = 512;
constexpr int64_t kLingerNs = 500 * kMs;
// Upper bound on waiting for a peer that does not read what is left to send.
constexpr int64_t kMaxDrainNs = 3 * kSec;
// How late a wake-up may be and still be counted from when the line became free.
constexpr int64_t kWakeSlackNs = 5 * kMs;
// How often a missing pty peer is looked for.
constexpr int64_t kPeerCheckNs = 20 * kMs;

// Sensor mask bits of the configuration word.
constexpr unsigned kMaskInertial = 0x07;
constexpr unsigned kMaskEnvironment = 0xC8;

struct PeriodCode {
    unsigned code;
    int64_t ms;
};
constexpr std::array<PeriodCode, 7> kPeriods = {{
    {0x01, 10},
    {0x02, 100},
    {0x03, 1000},
    {0x04, 10000},
    {0x05, 30000},
    {0x06, 60000},
    {0x07, 600000},
}};
constexpr int64_t kDefaultPeriodMs = 1000;

// Set by SIGINT and SIGTERM (main.cpp); the run loop ends when it is.
extern volatile sig_atomic_t g_stop;
// The signal mask the run loop waits with: the stop signals are blocked everywhere else.
extern sigset_t g_wait_mask;

inline int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * kSec + ts.tv_nsec;
}

// A line as text for the log: CR, LF and other control bytes escaped.
inline std::string printable(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

inline bool is_hex(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return isxdigit(c) != 0; });
}

inline std::string upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = (char)toupper((unsigned char)c);
    return out;
}

} // namespace sim

#endif // SIM_COMMON_H
