// ble_vesk_sim: plays the BLE central module, with one sensor node behind it, on a
// pseudo-terminal or a serial device, so the gateway can be developed and tested on a desk.
//
// The module answers the gateway's "AT+" command lines with "&XX=" status lines, and once the
// node has its sampling configuration it streams motion ("&DT=") and environment ("&VT=")
// reports. Faults can be injected, and a capture of wire lines can be replayed at its pace.
//
// One thread, one poll loop: input lines are answered at once (through a FIFO of timed
// output chunks), reports are generated when due, and output is paced at the speed of a
// 230400 baud 8N1 line.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire_escape.h"

namespace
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

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * kSec + ts.tv_nsec;
}

// A line as text for the log: CR, LF and other control bytes escaped.
std::string printable(std::string_view s)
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

bool is_hex(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return isxdigit(c) != 0; });
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = (char)toupper((unsigned char)c);
    return out;
}

// ---- Options ------------------------------------------------------------------------------

struct Options {
    std::string mac = kDefaultMac;
    int64_t boot_delay_ms = 300;
    double rate = 0;       // reports a second per kind; 0: the configured period
    bool rate_max = false; // as fast as the line takes them
    long count = 0;        // 0: no limit
    double duration = 0;   // seconds; 0: no limit
    long fail_connects = 0;
    std::map<std::string, long> drop;      // response code -> how many to drop
    std::map<std::string, long> garble;    // response code -> how many to garble
    std::map<std::string, long> fail;      // command code -> how many to answer "01"
    std::map<std::string, long> ignore;    // command code -> how many never to hear
    std::map<std::string, long> garble_in; // command code -> how many to hear garbled
    long stall_after = 0;                  // 0: never
    bool split = false;
    long garbage_every = 0;
    std::vector<double> power_on_at;   // seconds after start
    std::vector<double> disconnect_at; // seconds after start
    std::vector<double> hang_up_at;    // seconds after start
    double down_for = 3;               // seconds a hang-up lasts
    long silent_after = 0;             // 0: never
    unsigned long seed = 0;
    bool seed_given = false;
    bool verbose = false;
    std::string replay;
    std::string device;
    std::string link;
};

void usage(FILE *f)
{
    fprintf(f,
            "Usage: %s [OPTION]...\n"
            "Plays the BLE central module with one sensor node behind it, on a new\n"
            "pseudo-terminal (its path is printed first, as 'pty: PATH') or on a serial\n"
            "device, raw, 230400 baud 8N1. Output is paced at the line's speed.\n"
            "\n"
            "Line:\n"
            "  --device PATH       use this serial device instead of a pseudo-terminal\n"
            "  --link PATH         make PATH a symbolic link to the pseudo-terminal\n"
            "                      (removed on exit)\n"
            "Node and module:\n"
            "  --mac MAC           the node's MAC, 12 hex digits (default %s)\n"
            "  --boot-delay MS     delay of the \"&PW=00\" answer to \"AT+RT\" (default 300)\n"
            "  --rate HZ|max       reports a second of each kind, overriding the configured\n"
            "                      period; 'max' sends them as fast as the line takes them\n"
            "                      (about %lld motion lines a second)\n"
            "  --count N           exit after N reports\n"
            "  --duration S        exit after S seconds\n"
            "Faults:\n"
            "  --fail-connects N   answer the first N connects to the node with \"&CN=01\"\n"
            "  --drop CODE[:N]     drop the first N (default 1) lines \"&CODE=...\", e.g. CF\n"
            "  --garble CODE[:N]   garble the first N (default 1) lines \"&CODE=...\"\n"
            "  --fail CODE[:N]     answer the first N (default 1) commands \"AT+CODE=...\"\n"
            "                      with \"&CODE=01\" (CN, IT, ET, CF or DC)\n"
            "  --ignore CODE[:N]   lose the first N (default 1) commands \"AT+CODE...\" on\n"
            "                      the line: no answer and no effect\n"
            "  --garble-in CODE[:N]  garble the first N (default 1) commands \"AT+CODE...\"\n"
            "                      on the line, before the module reads them\n"
            "  --split             split lines across writes at random points\n"
            "  --garbage N         insert a garbage line after every N lines\n"
            "  --power-on-at S     send a spontaneous \"&PW=00\" S seconds after start\n"
            "                      (the module restarted: the stream stops; repeatable)\n"
            "  --disconnect-at S   send an unprompted \"&DC=00\" S seconds after start\n"
            "                      (the node dropped the link: the stream stops; repeatable)\n"
            "  --hang-up-at S      close the line S seconds after start, as an unplugged\n"
            "                      adapter does, and come back on a new pseudo-terminal\n"
            "                      after --down-for seconds, printed as 'pty: PATH' again\n"
            "                      and with --link pointed at it (repeatable)\n"
            "  --down-for S        how long a hang-up lasts (default 3)\n"
            "  --stall-after N     the node stops reporting after N reports, once; the\n"
            "                      module still answers, and a new sampling configuration\n"
            "                      starts the stream again\n"
            "  --silent-after N    send nothing at all after N reports\n"
            "  --seed N            seed of the random values and faults\n"
            "Other:\n"
            "  --replay FILE       play a capture of wire lines instead of answering: one\n"
            "                      line each, optionally led by its time offset in ms and a\n"
            "                      blank; \"\\r\\n\" is added when a line has no \"\\n\"; escapes\n"
            "                      \\r \\n \\t \\\\ \\xHH; lines starting with '#' are comments.\n"
            "                      The replay starts when the peer opens the pseudo-terminal;\n"
            "                      the program ends after it unless --duration is given.\n"
            "  -v, --verbose       log every line received and sent to stderr\n"
            "  -h, --help          show this help\n",
            kProg, kDefaultMac, (long long)(kLineBytesPerSec / kMotionLineBytes));
}

bool parse_long(const char *s, long min, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min)
        return false;
    *out = v;
    return true;
}

bool parse_double(const char *s, double min, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || v < min)
        return false;
    *out = v;
    return true;
}

// "CF" or "CF:3": a two-letter response code and a count.
bool parse_fault(const char *s, std::map<std::string, long> *faults)
{
    std::string_view v(s);
    long n = 1;
    size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
        std::string num(v.substr(colon + 1));
        if (!parse_long(num.c_str(), 1, &n))
            return false;
        v = v.substr(0, colon);
    }
    if (v.size() == 4 && v[0] == '&' && v[3] == '=')
        v = v.substr(1, 2);
    if (v.size() != 2 || !isalpha((unsigned char)v[0]) || !isalpha((unsigned char)v[1]))
        return false;
    (*faults)[upper(v)] += n;
    return true;
}

enum {
    OPT_MAC = 256,
    OPT_BOOT_DELAY,
    OPT_RATE,
    OPT_COUNT,
    OPT_DURATION,
    OPT_FAIL_CONNECTS,
    OPT_DROP,
    OPT_GARBLE,
    OPT_FAIL,
    OPT_IGNORE,
    OPT_GARBLE_IN,
    OPT_STALL_AFTER,
    OPT_SPLIT,
    OPT_GARBAGE,
    OPT_POWER_ON_AT,
    OPT_DISCONNECT_AT,
    OPT_HANG_UP_AT,
    OPT_DOWN_FOR,
    OPT_SILENT_AFTER,
    OPT_SEED,
    OPT_REPLAY,
    OPT_DEVICE,
    OPT_LINK,
};

// Returns 0 to run, 1 to exit with success (help), 2 on a usage error.
int parse_options(int argc, char **argv, Options *o)
{
    static const struct option longopts[] = {
        {"mac", required_argument, nullptr, OPT_MAC},
        {"boot-delay", required_argument, nullptr, OPT_BOOT_DELAY},
        {"rate", required_argument, nullptr, OPT_RATE},
        {"count", required_argument, nullptr, OPT_COUNT},
        {"duration", required_argument, nullptr, OPT_DURATION},
        {"fail-connects", required_argument, nullptr, OPT_FAIL_CONNECTS},
        {"drop", required_argument, nullptr, OPT_DROP},
        {"garble", required_argument, nullptr, OPT_GARBLE},
        {"fail", required_argument, nullptr, OPT_FAIL},
        {"ignore", required_argument, nullptr, OPT_IGNORE},
        {"garble-in", required_argument, nullptr, OPT_GARBLE_IN},
        {"stall-after", required_argument, nullptr, OPT_STALL_AFTER},
        {"split", no_argument, nullptr, OPT_SPLIT},
        {"garbage", required_argument, nullptr, OPT_GARBAGE},
        {"power-on-at", required_argument, nullptr, OPT_POWER_ON_AT},
        {"disconnect-at", required_argument, nullptr, OPT_DISCONNECT_AT},
        {"hang-up-at", required_argument, nullptr, OPT_HANG_UP_AT},
        {"down-for", required_argument, nullptr, OPT_DOWN_FOR},
        {"silent-after", required_argument, nullptr, OPT_SILENT_AFTER},
        {"seed", required_argument, nullptr, OPT_SEED},
        {"replay", required_argument, nullptr, OPT_REPLAY},
        {"device", required_argument, nullptr, OPT_DEVICE},
        {"link", required_argument, nullptr, OPT_LINK},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "vh", longopts, nullptr)) != -1) {
        bool ok = true;
        long n = 0;
        double d = 0;
        switch (c) {
        case OPT_MAC:
            ok = strlen(optarg) == 12 && is_hex(optarg);
            o->mac = upper(optarg);
            break;
        case OPT_BOOT_DELAY:
            ok = parse_long(optarg, 0, &n);
            o->boot_delay_ms = n;
            break;
        case OPT_RATE:
            if (strcmp(optarg, "max") == 0)
                o->rate_max = true;
            else
                ok = parse_double(optarg, 0, &o->rate) && o->rate > 0;
            break;
        case OPT_COUNT:
            ok = parse_long(optarg, 1, &o->count);
            break;
        case OPT_DURATION:
            ok = parse_double(optarg, 0, &o->duration) && o->duration > 0;
            break;
        case OPT_FAIL_CONNECTS:
            ok = parse_long(optarg, 0, &o->fail_connects);
            break;
        case OPT_DROP:
            ok = parse_fault(optarg, &o->drop);
            break;
        case OPT_FAIL:
            ok = parse_fault(optarg, &o->fail);
            break;
        case OPT_IGNORE:
            ok = parse_fault(optarg, &o->ignore);
            break;
        case OPT_GARBLE_IN:
            ok = parse_fault(optarg, &o->garble_in);
            break;
        case OPT_STALL_AFTER:
            ok = parse_long(optarg, 1, &o->stall_after);
            break;
        case OPT_GARBLE:
            ok = parse_fault(optarg, &o->garble);
            break;
        case OPT_SPLIT:
            o->split = true;
            break;
        case OPT_GARBAGE:
            ok = parse_long(optarg, 1, &o->garbage_every);
            break;
        case OPT_POWER_ON_AT:
            ok = parse_double(optarg, 0, &d);
            o->power_on_at.push_back(d);
            break;
        case OPT_DISCONNECT_AT:
            ok = parse_double(optarg, 0, &d);
            o->disconnect_at.push_back(d);
            break;
        case OPT_HANG_UP_AT:
            ok = parse_double(optarg, 0, &d);
            o->hang_up_at.push_back(d);
            break;
        case OPT_DOWN_FOR:
            ok = parse_double(optarg, 0, &o->down_for);
            break;
        case OPT_SILENT_AFTER:
            ok = parse_long(optarg, 1, &o->silent_after);
            break;
        case OPT_SEED:
            ok = parse_long(optarg, 0, &n);
            o->seed = (unsigned long)n;
            o->seed_given = true;
            break;
        case OPT_REPLAY:
            o->replay = optarg;
            break;
        case OPT_DEVICE:
            o->device = optarg;
            break;
        case OPT_LINK:
            o->link = optarg;
            break;
        case 'v':
            o->verbose = true;
            break;
        case 'h':
            usage(stdout);
            return 1;
        default:
            fprintf(stderr, "Try '%s --help'.\n", kProg);
            return 2;
        }
        if (!ok) {
            const char *name = "?";
            for (const struct option *lo = longopts; lo->name; lo++)
                if (lo->val == c)
                    name = lo->name;
            fprintf(stderr, "%s: invalid value '%s' for --%s\n", kProg, optarg, name);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return 2;
    }
    if (!o->device.empty() && !o->link.empty()) {
        fprintf(stderr, "%s: --link goes with a pseudo-terminal, not with --device\n", kProg);
        return 2;
    }
    if (!o->device.empty() && !o->hang_up_at.empty()) {
        // Closing our end of a real cable leaves the other end's line up.
        fprintf(stderr, "%s: --hang-up-at goes with a pseudo-terminal, not with --device\n", kProg);
        return 2;
    }
    return 0;
}

// ---- Replay captures ----------------------------------------------------------------------

struct ReplayLine {
    int64_t offset_ns;
    std::string bytes;
};

using wire_escape::unescape;

// One capture line: "[MS ]TEXT". Untimed lines go right after the line before them.
bool parse_capture_line(std::string_view raw, int64_t prev_offset, ReplayLine *out)
{
    if (!raw.empty() && raw.back() == '\n')
        raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    if (raw.empty() || raw[0] == '#')
        return false;
    out->offset_ns = prev_offset;
    size_t digits = 0;
    while (digits < raw.size() && isdigit((unsigned char)raw[digits]))
        digits++;
    if (digits > 0 && digits < raw.size() && raw[digits] == ' ') {
        int64_t ms = strtoll(std::string(raw.substr(0, digits)).c_str(), nullptr, 10);
        out->offset_ns = std::max(prev_offset, ms * kMs);
        raw.remove_prefix(digits + 1);
    }
    out->bytes = unescape(raw);
    if (out->bytes.empty() || out->bytes.back() != '\n')
        out->bytes += "\r\n";
    return true;
}

bool load_capture(const std::string &path, std::vector<ReplayLine> *lines)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "%s: cannot open %s: %s\n", kProg, path.c_str(), strerror(errno));
        return false;
    }
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    int64_t prev = 0;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        ReplayLine line;
        if (parse_capture_line(std::string_view(buf, (size_t)n), prev, &line)) {
            prev = line.offset_ns;
            lines->push_back(std::move(line));
        }
    }
    free(buf);
    fclose(f);
    return true;
}

// ---- The line -----------------------------------------------------------------------------

bool set_raw_230400(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B230400);
    cfsetospeed(&tio, B230400);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Creates the pseudo-terminal and puts its slave side in raw mode. The settings stay with the
// terminal after the slave is closed again, so whoever opens it next finds it raw (no echo).
int open_pty(std::string *slave_path)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        fprintf(stderr, "%s: cannot create a pseudo-terminal: %s\n", kProg, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const char *name = ptsname(fd);
    int slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0 || !set_raw_230400(slave)) {
        fprintf(stderr, "%s: cannot set up %s: %s\n", kProg, name ? name : "the pty",
                strerror(errno));
        if (slave >= 0)
            close(slave);
        close(fd);
        return -1;
    }
    close(slave);
    *slave_path = name;
    return fd;
}

int open_device(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", kProg, path.c_str(), strerror(errno));
        return -1;
    }
    if (!set_raw_230400(fd)) {
        fprintf(stderr, "%s: cannot set %s to raw 230400 baud: %s\n", kProg, path.c_str(),
                strerror(errno));
        close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

// Points `link` at `target`, replacing a stale symbolic link but never another file.
bool make_link(const std::string &link, const std::string &target)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "%s: %s exists and is not a symbolic link\n", kProg, link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        fprintf(stderr, "%s: cannot link %s: %s\n", kProg, link.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void remove_link(const std::string &link, const std::string &target)
{
    char buf[512];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n >= 0 && std::string_view(buf, (size_t)n) == target)
        unlink(link.c_str());
}

// ---- The simulated module and node --------------------------------------------------------

// Bytes waiting to go out; a chunk leaves no earlier than `not_before` and no sooner than
// `gap` after the chunk before it.
struct Chunk {
    std::string bytes;
    int64_t not_before;
    int64_t gap;
};

// One report kind of the node while it streams.
struct Stream {
    bool on = false;
    int64_t period = 0;
    int64_t next_due = 0;
};

class Sim
{
  public:
    Sim(const Options &o, int fd, bool pty, std::string slave)
        : opt_(o), fd_(fd), pty_(pty), peer_(!pty), slave_(std::move(slave))
    {
        rng_.seed(o.seed);
        start_ = now_ns();
        fail_connects_left_ = o.fail_connects;
        drop_left_ = o.drop;
        garble_left_ = o.garble;
        fail_left_ = o.fail;
        ignore_left_ = o.ignore;
        garble_in_left_ = o.garble_in;
        for (double s : o.power_on_at)
            power_on_due_.push_back(start_ + (int64_t)(s * kSec));
        std::sort(power_on_due_.begin(), power_on_due_.end());
        for (double s : o.disconnect_at)
            disconnect_due_.push_back(start_ + (int64_t)(s * kSec));
        std::sort(disconnect_due_.begin(), disconnect_due_.end());
        for (double s : o.hang_up_at)
            hang_up_due_.push_back(start_ + (int64_t)(s * kSec));
        std::sort(hang_up_due_.begin(), hang_up_due_.end());
        if (o.duration > 0)
            end_at_ = start_ + (int64_t)(o.duration * kSec);
    }

    bool load_replay()
    {
        replaying_ = true;
        return load_capture(opt_.replay, &replay_);
    }

    int run();
    // Closes the line and removes the link, if the line is up.
    void release();

  private:
    void log(const char *what, std::string_view text);
    void check_peer(short revents);
    void read_input();
    void handle_command(std::string_view line);
    void answer(const char *code, const char *status);
    bool take_fault(std::map<std::string, long> *left, std::string_view code);
    void start_stream(unsigned mask, int64_t period_ms);
    void stop_stream();
    void send_line(std::string line, int64_t not_before = 0);
    void queue_bytes(std::string bytes, int64_t not_before);
    std::string garble(std::string line);
    std::string garbage_line();
    std::string motion_report();
    std::string environment_report();
    void emit_reports(int64_t now);
    void run_schedule(int64_t now);
    void hang_up(int64_t now);
    void come_back(int64_t now);
    void write_output(int64_t now);
    int64_t next_wakeup(int64_t now) const;
    bool finished(int64_t now);
    double noise(double sigma)
    {
        return std::normal_distribution<double>(0.0, sigma)(rng_);
    }
    long uniform(long lo, long hi)
    {
        return std::uniform_int_distribution<long>(lo, hi)(rng_);
    }

    const Options &opt_;
    int fd_;
    bool pty_;
    bool peer_;           // someone has the line open (always assumed for a device)
    std::string slave_;   // path of the pseudo-terminal's slave side
    int64_t back_at_ = 0; // while the line is hung up (fd_ -1): when it comes back
    std::mt19937 rng_;
    int64_t start_;
    int64_t end_at_ = 0;

    std::string inbuf_;
    bool discarding_ = false; // an overlong input line is being skipped

    std::deque<Chunk> out_;
    int64_t line_free_at_ = 0; // when the line has sent the bytes given to it
    bool blocked_ = false;     // the last write found the line full
    int64_t last_write_ = 0;

    Stream motion_, environment_;
    long reports_ = 0;
    long lines_ = 0;
    bool silent_ = false;
    long fail_connects_left_;
    std::map<std::string, long> drop_left_, garble_left_, fail_left_;
    std::map<std::string, long> ignore_left_, garble_in_left_;
    bool stalled_ = false; // the one stall of --stall-after has happened
    std::vector<int64_t> power_on_due_;
    std::vector<int64_t> disconnect_due_;
    std::vector<int64_t> hang_up_due_;

    bool replaying_ = false;
    std::vector<ReplayLine> replay_;
    size_t replay_next_ = 0;
    int64_t replay_start_ = 0; // 0: not started

    int64_t finishing_since_ = 0; // 0: not finishing
    int64_t drained_at_ = 0;      // 0: output not yet drained while finishing
};

void Sim::log(const char *what, std::string_view text)
{
    if (!opt_.verbose)
        return;
    double t = (double)(now_ns() - start_) / kSec;
    fprintf(stderr, "[%9.3f] %s%s%s\n", t, what, text.empty() ? "" : " ", printable(text).c_str());
}

// A pty master reports a hang-up while no one has the slave side open.
void Sim::check_peer(short revents)
{
    bool present = !(revents & POLLHUP);
    if (present != peer_) {
        peer_ = present;
        log("peer", present ? "opened the line" : "closed the line");
        if (present && replaying_ && replay_start_ == 0)
            replay_start_ = now_ns();
    }
}

void Sim::read_input()
{
    char buf[512];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EIO)
                peer_ = false;
            return;
        }
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c == '\n') {
                if (!discarding_) {
                    if (!inbuf_.empty() && inbuf_.back() == '\r')
                        inbuf_.pop_back();
                    log("<-", inbuf_);
                    if (!inbuf_.empty())
                        handle_command(inbuf_);
                }
                inbuf_.clear();
                discarding_ = false;
            } else if (!discarding_) {
                inbuf_ += c;
                if (inbuf_.size() >= kMaxCommandLine) {
                    log("<- (overlong line dropped)", inbuf_.substr(0, 32));
                    inbuf_.clear();
                    discarding_ = true;
                }
            }
        }
    }
}

// Counts one use of a fault given for `code`; true while some are left.
bool Sim::take_fault(std::map<std::string, long> *left, std::string_view code)
{
    auto it = left->find(std::string(code));
    if (it == left->end() || it->second <= 0)
        return false;
    it->second--;
    log("fault for", code);
    return true;
}

void Sim::answer(const char *code, const char *status)
{
    send_line(std::string("&") + code + "=" + status + "\r\n");
}

//  AT+RT                       reset          -> &PW=00 after the boot delay
//  AT+CN=<mac>                 connect        -> &CN=00, or &CN=01 for another node
//  AT+IT=<mac>,<on>            inertial ch.   -> &IT=00
//  AT+ET=<mac>,<on>            environmental  -> &ET=00
//  AT+CF=<mac>,<16 hex word>   configuration  -> &CF=00, then the node streams
//  AT+DC=<mac>                 disconnect     -> &DC=00, the stream stops
//  anything else                              -> &ER=
void Sim::handle_command(std::string_view heard)
{
    if (replaying_)
        return; // a replay plays its capture and answers nothing
    // Faults of the line on the way in: the command is lost, or arrives garbled.
    std::string_view sent_code =
        heard.size() >= 5 && heard.substr(0, 3) == "AT+" ? heard.substr(3, 2) : std::string_view();
    if (!sent_code.empty() && take_fault(&ignore_left_, sent_code))
        return;
    std::string garbled;
    if (!sent_code.empty() && take_fault(&garble_in_left_, sent_code)) {
        garbled = garble(std::string(heard) + "\r\n");
        garbled.resize(garbled.size() - 2);
        log("heard garbled:", garbled);
        heard = garbled;
    }
    std::string_view line = heard;
    std::string_view code, args;
    if (line.size() >= 5 && line.substr(0, 3) == "AT+") {
        code = line.substr(3, 2);
        if (line.size() > 5 && line[5] == '=')
            args = line.substr(6);
        else if (line.size() > 5)
            code = {};
    }
    std::string_view mac = args.substr(0, args.find(','));
    bool ours = upper(mac) == opt_.mac;

    if (code == "RT" && args.empty()) {
        stop_stream();
        send_line("&PW=00\r\n", now_ns() + opt_.boot_delay_ms * kMs);
    } else if (code == "CN") {
        bool fail = !ours || fail_connects_left_ > 0;
        if (ours && fail_connects_left_ > 0)
            fail_connects_left_--;
        fail = take_fault(&fail_left_, code) || fail;
        answer("CN", fail ? "01" : "00");
    } else if (code == "IT" || code == "ET") {
        answer(code == "IT" ? "IT" : "ET", take_fault(&fail_left_, code) ? "01" : "00");
    } else if (code == "CF" && take_fault(&fail_left_, code)) {
        answer("CF", "01");
    } else if (code == "DC" && take_fault(&fail_left_, code)) {
        answer("DC", "01");
    } else if (code == "CF") {
        // Word: control byte, sensor mask, period code, tx, time stamp (%.2X x4, %.8X).
        std::string_view word = args.size() > mac.size() ? args.substr(mac.size() + 1) : "";
        if (!ours || word.size() != 16 || !is_hex(word)) {
            answer("CF", "01");
            return;
        }
        unsigned mask = (unsigned)strtoul(std::string(word.substr(2, 2)).c_str(), nullptr, 16);
        unsigned pcode = (unsigned)strtoul(std::string(word.substr(4, 2)).c_str(), nullptr, 16);
        int64_t period_ms = kDefaultPeriodMs;
        for (const PeriodCode &p : kPeriods)
            if (p.code == pcode)
                period_ms = p.ms;
        answer("CF", "00");
        start_stream(mask, period_ms);
    } else if (code == "DC") {
        stop_stream();
        answer("DC", "00");
    } else {
        send_line("&ER=\r\n");
    }
}

void Sim::start_stream(unsigned mask, int64_t period_ms)
{
    int64_t period = period_ms * kMs;
    if (opt_.rate_max)
        period = 0;
    else if (opt_.rate > 0)
        period = (int64_t)(kSec / opt_.rate);
    int64_t now = now_ns();
    motion_.on = (mask & kMaskInertial) == kMaskInertial;
    environment_.on = (mask & kMaskEnvironment) == kMaskEnvironment;
    motion_.period = environment_.period = period;
    motion_.next_due = now + period;
    // Half a period apart, so the two kinds do not arrive in the same read.
    environment_.next_due = now + period + (motion_.on ? period / 2 : 0);
}

void Sim::stop_stream()
{
    motion_.on = environment_.on = false;
}

// Puts one line on the way out, after the faults that apply to it.
void Sim::send_line(std::string line, int64_t not_before)
{
    if (silent_) {
        log("silent, not sent:", line);
        return;
    }
    std::string code =
        line.size() >= 4 && line[0] == '&' && line[3] == '=' ? line.substr(1, 2) : std::string();
    auto drop = drop_left_.find(code);
    if (drop != drop_left_.end() && drop->second > 0) {
        drop->second--;
        log("dropped:", line);
        return;
    }
    auto garble_it = garble_left_.find(code);
    if (garble_it != garble_left_.end() && garble_it->second > 0) {
        garble_it->second--;
        log("garbling:", line);
        line = garble(line);
    }
    queue_bytes(std::move(line), not_before);
    lines_++;
    if (opt_.garbage_every > 0 && lines_ % opt_.garbage_every == 0)
        queue_bytes(garbage_line(), not_before);
}

void Sim::queue_bytes(std::string bytes, int64_t not_before)
{
    if (!opt_.split || bytes.size() < 2) {
        out_.push_back({std::move(bytes), not_before, 0});
        return;
    }
    // One or two cuts, each piece written on its own a few milliseconds after the last.
    size_t cuts[2] = {(size_t)uniform(1, (long)bytes.size() - 1),
                      (size_t)uniform(1, (long)bytes.size() - 1)};
    if (uniform(0, 1) == 0)
        cuts[1] = cuts[0];
    std::sort(cuts, cuts + 2);
    size_t from = 0;
    for (size_t cut : {cuts[0], cuts[1], bytes.size()}) {
        if (cut <= from)
            continue;
        int64_t gap = from == 0 ? 0 : uniform(2, 15) * kMs;
        out_.push_back({bytes.substr(from, cut - from), not_before, gap});
        from = cut;
    }
}

// Replaces one or two characters between the "&" and the line end with characters that
// are neither hexadecimal digits nor separators, so the line no longer reads as sent.
std::string Sim::garble(std::string line)
{
    static constexpr std::string_view junk = "GHJKMNPQRSTUVWXYZ?*#!@~";
    size_t end = line.size() >= 2 ? line.size() - 2 : line.size();
    if (end <= 1)
        return line;
    int n = (int)uniform(1, 2);
    for (int i = 0; i < n; i++)
        line[(size_t)uniform(1, (long)end - 1)] = junk[(size_t)uniform(0, junk.size() - 1)];
    return line;
}

// Noise on the line: printable junk, sometimes dressed as a response the module never sends.
std::string Sim::garbage_line()
{
    std::string g;
    if (uniform(0, 2) == 0)
        g = "&ZQ=";
    long len = uniform(3, 40);
    while ((long)g.size() < len) {
        char c = (char)uniform(0x20, 0x7e);
        if (g.empty() && c == '&')
            continue;
        g += c;
    }
    return g + "\r\n";
}

// "&DT=" MAC, then accelerometer, gyroscope, magnetometer x/y/z, each ",XXXX" (16-bit two's
// complement, mg, arbitrary rate and field units): 63 characters with the line end.
std::string Sim::motion_report()
{
    double t = (double)(now_ns() - start_) / kSec;
    int v[9] = {
        (int)std::lround(12 + noise(3)),
        (int)std::lround(-8 + noise(3)),
        (int)std::lround(998 + noise(4)),
        (int)std::lround(-3 + noise(2)),
        (int)std::lround(5 + noise(2)),
        (int)std::lround(noise(2)),
        (int)std::lround(210 + 15 * std::sin(t / 40) + noise(2)),
        (int)std::lround(-145 + 15 * std::cos(t / 40) + noise(2)),
        (int)std::lround(-388 + noise(2)),
    };
    std::string s = "&DT=" + opt_.mac;
    char f[8];
    for (int x : v) {
        snprintf(f, sizeof f, ",%04X", (unsigned)(uint16_t)(int16_t)x);
        s += f;
    }
    return s + "\r\n";
}

// "&VT=" MAC ",tttt,hhhh,pppppppp,nnnn,llllllll": temperature (0.1 C), humidity (0.1 %RH),
// pressure (Pa), noise (dB), light (lux), drifting slowly: 51 characters with the line end.
std::string Sim::environment_report()
{
    double t = (double)(now_ns() - start_) / kSec;
    long temp = std::lround(250 + 20 * std::sin(t / 300) + noise(0.5));
    long humid = std::lround(480 + 40 * std::sin(t / 500 + 1) + noise(1));
    long press = std::lround(101325 + 150 * std::sin(t / 900 + 2) + noise(3));
    long noise_db = std::lround(45 + 4 * std::sin(t / 20) + noise(1.5));
    long light = std::lround(350 + 120 * std::sin(t / 120) + noise(5));
    char buf[64];
    snprintf(buf, sizeof buf, "&VT=%s,%04X,%04X,%08X,%04X,%08X\r\n", opt_.mac.c_str(),
             (unsigned)(uint16_t)(int16_t)temp, (unsigned)(uint16_t)humid,
             (unsigned)(uint32_t)press, (unsigned)(uint16_t)(int16_t)noise_db,
             (unsigned)(uint32_t)std::max(0L, light));
    return buf;
}

// Generates the reports that are due, one at a time and only once the line has sent what it
// had, so a rate beyond the line's speed settles at the line's speed instead of piling up.
void Sim::emit_reports(int64_t now)
{
    // A silent node sends nothing, so nothing would ever fill the line and end the loop.
    if (silent_)
        return;
    while ((motion_.on || environment_.on) && out_.empty() && line_free_at_ <= now &&
           finishing_since_ == 0) {
        Stream *s = nullptr;
        if (motion_.on && motion_.next_due <= now)
            s = &motion_;
        if (environment_.on && environment_.next_due <= now &&
            (!s || environment_.next_due < s->next_due))
            s = &environment_;
        if (!s)
            return;
        send_line(s == &motion_ ? motion_report() : environment_report());
        reports_++;
        if (opt_.silent_after > 0 && reports_ == opt_.silent_after) {
            log("going silent after reports:", std::to_string(reports_));
            silent_ = true;
        }
        if (opt_.stall_after > 0 && reports_ == opt_.stall_after && !stalled_) {
            log("node stalls after reports:", std::to_string(reports_));
            stalled_ = true;
            stop_stream();
        }
        s->next_due = std::max(s->next_due + s->period, now);
        if (opt_.count > 0 && reports_ >= opt_.count)
            finishing_since_ = now;
        // A report that was dropped or not sent leaves the line free; back to the poll
        // loop, which sees signals and the end of the run, before the next one.
        if (out_.empty() || silent_)
            return;
    }
}

// Timed events: spontaneous power-on reports, replay lines, the end of the run.
void Sim::run_schedule(int64_t now)
{
    while (!power_on_due_.empty() && power_on_due_.front() <= now) {
        power_on_due_.erase(power_on_due_.begin());
        log("module restarts by itself", "");
        stop_stream();
        send_line("&PW=00\r\n");
    }
    while (!disconnect_due_.empty() && disconnect_due_.front() <= now) {
        disconnect_due_.erase(disconnect_due_.begin());
        log("node drops the link", "");
        stop_stream();
        send_line("&DC=00\r\n");
    }
    while (!hang_up_due_.empty() && hang_up_due_.front() <= now) {
        hang_up_due_.erase(hang_up_due_.begin());
        if (fd_ >= 0)
            hang_up(now);
    }
    if (fd_ < 0 && now >= back_at_)
        come_back(now);
    if (replay_start_ != 0) {
        while (replay_next_ < replay_.size() &&
               replay_start_ + replay_[replay_next_].offset_ns <= now)
            send_line(replay_[replay_next_++].bytes);
        if (replay_next_ == replay_.size() && end_at_ == 0 && finishing_since_ == 0)
            finishing_since_ = now;
    }
    if (end_at_ != 0 && now >= end_at_ && finishing_since_ == 0)
        finishing_since_ = now;
}

// The line goes dead, as when the adapter is unplugged: the pseudo-terminal is closed (its
// peer sees a hang-up) and the link removed. The module loses what it was doing.
void Sim::hang_up(int64_t now)
{
    log("line hangs up for seconds:", std::to_string(opt_.down_for));
    if (!opt_.link.empty())
        remove_link(opt_.link, slave_);
    close(fd_);
    fd_ = -1;
    peer_ = false;
    blocked_ = false;
    stop_stream();
    out_.clear();
    inbuf_.clear();
    discarding_ = false;
    back_at_ = now + (int64_t)(opt_.down_for * kSec);
}

// The line comes back on a new pseudo-terminal, linked and announced like the first.
void Sim::come_back(int64_t now)
{
    std::string slave;
    int fd = open_pty(&slave);
    if (fd < 0 || (!opt_.link.empty() && !make_link(opt_.link, slave))) {
        if (fd >= 0)
            close(fd);
        back_at_ = now + kSec; // try again
        return;
    }
    fd_ = fd;
    slave_ = slave;
    printf("pty: %s\n", slave_.c_str());
    fflush(stdout);
    log("line back on", slave_);
}

void Sim::release()
{
    if (fd_ < 0)
        return;
    if (pty_ && !opt_.link.empty())
        remove_link(opt_.link, slave_);
    close(fd_);
    fd_ = -1;
}

// Writes what is ready, at the line's speed. With no one on the line the bytes are lost,
// as they would be on a wire.
void Sim::write_output(int64_t now)
{
    while (!out_.empty()) {
        Chunk &c = out_.front();
        if (now < c.not_before || now < last_write_ + c.gap)
            return;
        if (now < line_free_at_)
            return;
        ssize_t n = (ssize_t)c.bytes.size();
        if (!peer_)
            log("no peer, lost:", c.bytes); // still takes its time on the line
        else
            n = write(fd_, c.bytes.data(), c.bytes.size());
        if (n < 0) {
            if (errno == EIO && pty_) {
                peer_ = false; // the slave side was closed
            } else if (errno != EINTR) {
                // Full (the peer does not read) or failing: wait until poll says more.
                if (errno != EAGAIN)
                    log("write failed:", strerror(errno));
                blocked_ = true;
            }
            return;
        }
        if (peer_)
            log("->", c.bytes.substr(0, (size_t)n));
        // A wake-up a little late keeps the line's pace instead of losing the lag.
        int64_t from = now - line_free_at_ < kWakeSlackNs ? line_free_at_ : now;
        line_free_at_ = from + n * kSec / kLineBytesPerSec;
        last_write_ = now;
        c.bytes.erase(0, (size_t)n);
        if (!c.bytes.empty())
            return;
        out_.pop_front();
    }
}

int64_t Sim::next_wakeup(int64_t now) const
{
    int64_t t = now + kSec;
    auto at = [&t](int64_t when) { t = std::min(t, when); };
    if (!out_.empty()) {
        const Chunk &c = out_.front();
        if (!blocked_) // else the poll waits until the line can take bytes again
            at(std::max({c.not_before, last_write_ + c.gap, line_free_at_}));
    } else if (finishing_since_ == 0 && !silent_) {
        if (motion_.on)
            at(std::max(motion_.next_due, line_free_at_));
        if (environment_.on)
            at(std::max(environment_.next_due, line_free_at_));
    }
    if (!power_on_due_.empty())
        at(power_on_due_.front());
    if (!disconnect_due_.empty())
        at(disconnect_due_.front());
    if (!hang_up_due_.empty() && fd_ >= 0)
        at(hang_up_due_.front());
    if (fd_ < 0)
        at(back_at_);
    if (replay_start_ != 0 && replay_next_ < replay_.size())
        at(replay_start_ + replay_[replay_next_].offset_ns);
    if (end_at_ != 0)
        at(end_at_);
    if (finishing_since_ != 0)
        at(finishing_since_ + kLingerNs);
    if (pty_ && !peer_ && fd_ >= 0)
        at(now + kPeerCheckNs);
    return std::max(t, now);
}

// The run ends a short while after the last line went out, so the peer can read it.
bool Sim::finished(int64_t now)
{
    if (finishing_since_ == 0)
        return false;
    if (!out_.empty() && now - finishing_since_ < kMaxDrainNs)
        return false;
    if (drained_at_ == 0)
        drained_at_ = now;
    return now - drained_at_ >= kLingerNs;
}

/* The mask to wait with: SIGINT and SIGTERM are blocked everywhere else, so a stop
 * request is seen only inside ppoll and never lost between two checks. */
sigset_t g_wait_mask;

/* Installed before the pty path is printed or linked, so that a stop sent as soon as
 * the path shows still ends the simulator cleanly and removes the link. */
void install_stop_signals()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &g_wait_mask);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Sim::run()
{
    if (!pty_ && replaying_)
        replay_start_ = now_ns();

    while (!g_stop) {
        int64_t now = now_ns();
        run_schedule(now);
        emit_reports(now);
        write_output(now);
        if (finished(now))
            break;

        int64_t wake = next_wakeup(now_ns());
        int64_t wait = std::max<int64_t>(0, wake - now_ns());
        struct timespec ts = {(time_t)(wait / kSec), (long)(wait % kSec)};
        // Without a peer a pty master reports a hang-up at once, so it is only looked at
        // every so often; otherwise wait for input, or for room when the line was full.
        bool watch = fd_ >= 0 && (!pty_ || peer_);
        struct pollfd p = {fd_, (short)(POLLIN | (blocked_ ? POLLOUT : 0)), 0};
        int r = ppoll(watch ? &p : nullptr, watch ? 1 : 0, &ts, &g_wait_mask);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "%s: poll: %s\n", kProg, strerror(errno));
            return 1;
        }
        if (r < 0 || g_stop || fd_ < 0)
            continue;
        if (!watch) {
            p = {fd_, POLLIN, 0};
            poll(&p, 1, 0);
        }
        if (pty_)
            check_peer(p.revents);
        else if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            fprintf(stderr, "%s: the serial device failed\n", kProg);
            return 1;
        }
        if (p.revents & (POLLOUT | POLLHUP))
            blocked_ = false;
        if (p.revents & POLLIN)
            read_input();
    }
    if (g_stop)
        log("stopped by a signal", "");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    int rc = parse_options(argc, argv, &opt);
    if (rc != 0)
        return rc == 1 ? 0 : 2;
    if (!opt.seed_given)
        opt.seed = (unsigned long)time(nullptr) ^ ((unsigned long)getpid() << 16);
    if (opt.rate > (double)kLineBytesPerSec / kMotionLineBytes)
        fprintf(stderr, "%s: the line takes about %lld motion lines a second, no more\n", kProg,
                (long long)(kLineBytesPerSec / kMotionLineBytes));

    install_stop_signals();
    std::string slave;
    bool pty = opt.device.empty();
    int fd = pty ? open_pty(&slave) : open_device(opt.device);
    if (fd < 0)
        return 1;
    if (pty && !opt.link.empty() && !make_link(opt.link, slave)) {
        close(fd);
        return 1;
    }

    Sim sim(opt, fd, pty, slave);
    if (!opt.replay.empty() && !sim.load_replay()) {
        rc = 1;
    } else {
        if (pty)
            printf("pty: %s\n", slave.c_str());
        else
            printf("device: %s\n", opt.device.c_str());
        fflush(stdout);
        if (opt.verbose)
            fprintf(stderr, "%s: node %s, seed %lu\n", kProg, opt.mac.c_str(), opt.seed);
        rc = sim.run();
    }
    sim.release();
    return rc;
}
