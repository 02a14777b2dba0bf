// The simulated module and node, and the replay of captures.
#include "module.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "../wire_escape.h"
#include "line.h"

namespace sim
{

// ---- Replay captures ----------------------------------------------------------------------

namespace
{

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

} // namespace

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

// ---- The module and node ------------------------------------------------------------------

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

} // namespace sim
