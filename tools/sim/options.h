// The simulator's command line: what the module and node do and which faults they play.
#ifndef SIM_OPTIONS_H
#define SIM_OPTIONS_H

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "common.h"

namespace sim
{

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

void usage(FILE *f);

// Returns 0 to run, 1 to exit with success (help), 2 on a usage error.
int parse_options(int argc, char **argv, Options *o);

} // namespace sim

#endif // SIM_OPTIONS_H
