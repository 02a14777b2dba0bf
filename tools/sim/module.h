// The simulated module and node: the module answers the gateway's "AT+" command lines
// with "&XX=" status lines, and once the node has its sampling configuration it streams
// motion ("&DT=") and environment ("&VT=") reports; faults are played as the options say.
// Or, with --replay, a capture of wire lines is played at its own pace instead.
//
// One thread, one poll loop: input lines are answered at once (through a FIFO of timed
// output chunks), reports are generated when due, and output is paced at the speed of a
// 230400 baud 8N1 line.
#ifndef SIM_MODULE_H
#define SIM_MODULE_H

#include <deque>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.h"
#include "options.h"

namespace sim
{

struct ReplayLine {
    int64_t offset_ns;
    std::string bytes;
};

// Reads a capture file (see --help): one line each, optionally led by its offset in ms.
bool load_capture(const std::string &path, std::vector<ReplayLine> *lines);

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

} // namespace sim

#endif // SIM_MODULE_H
