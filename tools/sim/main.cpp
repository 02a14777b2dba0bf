// ble_vesk_sim: plays the BLE central module, with one sensor node behind it, on a
// pseudo-terminal or a serial device, so the gateway can be developed and tested on a desk.
//
// The module answers the gateway's "AT+" command lines with "&XX=" status lines, and once the
// node has its sampling configuration it streams motion ("&DT=") and environment ("&VT=")
// reports. Faults can be injected, and a capture of wire lines can be replayed at its pace.
//
// The program's parts, each a file under tools/sim/: options (the command line), line
// (pseudo-terminal, serial device, link), module (the module, the node, the replay), and
// this one, which starts them in order and handles the stop signals.
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "line.h"
#include "module.h"
#include "options.h"

namespace sim
{

volatile sig_atomic_t g_stop = 0;

/* The mask to wait with: SIGINT and SIGTERM are blocked everywhere else, so a stop
 * request is seen only inside ppoll and never lost between two checks. */
sigset_t g_wait_mask;

namespace
{

void on_signal(int)
{
    g_stop = 1;
}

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

} // namespace

} // namespace sim

using namespace sim;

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
