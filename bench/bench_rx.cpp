// Nanoseconds per motion report from the read chunk that carries it to its reading in the
// publish FIFO: line_framer_push cuts the lines, at_command_process dispatches, the
// "&DT=" handler validates, decodes and posts with Vesk_data_post. The FIFO is drained in
// the loop, as the publish task would, so it never fills and drops.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ble/line_framer.h"
#include "ble_vesk.h"
#include "test_hooks.h"

namespace
{

// The handlers log every report; while a loop runs the log goes to /dev/null, then the
// figures go to the terminal again.
class QuietStdout
{
  public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

  private:
    int saved_;
};

std::string motion_lines(int count)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        char line[80];
        snprintf(line, sizeof(line),
                 "&DT=02891B550346,%04X,FF%02X,0A0b,0001,8000,7FFF,1234,abcd,%04X\r\n", i, i,
                 0xFFFF - i);
        out += line;
    }
    return out;
}

// Feeds `reads` over and over; `lines` motion reports complete per pass.
void run(benchmark::State &state, const std::vector<std::string> &reads, int lines)
{
    std::vector<std::vector<CHAR>> chunks;
    for (const std::string &r : reads)
        chunks.emplace_back(r.begin(), r.end());

    line_framer_reset();
    Vesk_mailbox_reset();
    Vesk_reading_struct reading;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            for (std::vector<CHAR> &c : chunks)
                line_framer_push(c.data(), (USHORT)c.size(), at_command_process);
            while (Vesk_data_fifo_pop(&reading))
                benchmark::DoNotOptimize(reading);
        }
    }
    if (Vesk_data_dropped() != 0)
        state.SkipWithError("readings were dropped: the FIFO was not drained");
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["per_line"] =
        benchmark::Counter((double)state.iterations() * lines,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Reports that arrive N to a read, as at 100 readings a second with a 50 ms poll.
void BM_MotionLinesPerRead(benchmark::State &state)
{
    int n = (int)state.range(0);
    run(state, {motion_lines(n)}, n);
}
BENCHMARK(BM_MotionLinesPerRead)->Arg(1)->Arg(8);

// One report cut over two reads: its start waits in the queue for the rest.
void BM_MotionLineSplitOverTwoReads(benchmark::State &state)
{
    std::string line = motion_lines(1);
    run(state, {line.substr(0, 30), line.substr(30)}, 1);
}
BENCHMARK(BM_MotionLineSplitOverTwoReads);

} // namespace

int main(int argc, char **argv)
{
    // Line-buffered like the gateway, so each handler log line costs what it costs there.
    setvbuf(stdout, NULL, _IOLBF, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
