// The simulator's command line: its help text and the parsing of every option.
#include "options.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

namespace sim
{

// The text is one printf format, so its placeholders take the trailing arguments in order: program
// name, default MAC, then the motion lines a second, worked out as line speed in bytes divided by
// the length of a motion line. Text added here must keep that order and write a literal percent
// sign doubled. The cast makes the last argument match %lld whatever type the constants have.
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

namespace
{

// Takes a whole decimal number of at least min, which is itself allowed; on failure *out keeps its
// old value, so a default survives.
bool parse_long(const char *s, long min, long *out)
{
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // otherwise look like a failure here.
    errno = 0;
    long v = strtol(s, &end, 10);
    // Each test catches a different case: errno a number too big for long, end == s text with no
    // digits such as "" or "abc", and *end trailing characters as in "5x".
    if (errno != 0 || end == s || *end != '\0' || v < min)
        return false;
    *out = v;
    return true;
}

// Works like parse_long, with min again allowed, so callers that need more than zero must test for
// it themselves.
bool parse_double(const char *s, double min, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    // strtod also accepts "inf" and "nan". The isfinite test is what stops NaN, because v < min is
    // false for it.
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
    // The count is cut off before the code is looked at. "CF:3" gives n = 3 and leaves "CF"; "CF:"
    // and "CF:0" fail in parse_long, and so does "CF:3:4", since everything after the first colon
    // must be one number.
    size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
        std::string num(v.substr(colon + 1));
        if (!parse_long(num.c_str(), 1, &n))
            return false;
        v = v.substr(0, colon);
    }
    // The code may also be written as it appears on the wire: "&CF=" is reduced to "CF", and
    // "&CF=:3" works too because the count is already gone.
    if (v.size() == 4 && v[0] == '&' && v[3] == '=')
        v = v.substr(1, 2);
    // Only the form is checked, two letters, not whether the code exists. The casts are needed
    // because isalpha is undefined for negative char values.
    if (v.size() != 2 || !isalpha((unsigned char)v[0]) || !isalpha((unsigned char)v[1]))
        return false;
    (*faults)[upper(v)] += n;
    // Repeats add up: a new key starts at 0, so "--drop CF --drop cf:2" ends with 3 under the
    // single key "CF", upper-casing having merged the two spellings.
    return true;
}

// Numbering starts at 256, above every character value, so these can't collide with 'v', 'h' or
// the '?' that getopt_long returns for errors. The values must stay distinct, as the error message
// finds an option's name by its value.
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

} // namespace

// Returns 0 to go on, 1 after printing the help and 2 on a bad command line. *o is filled in as
// the options are read, so after a 2 it may hold partial or rejected values and should not be
// used.
int parse_options(int argc, char **argv, Options *o)
{
    // With a null flag field, getopt_long returns the last field of the row, which the switch then
    // selects on. A new option needs an enum value, a row here, a case below and its help text.
    // The all-zero row ends the table for getopt_long and for the name search below.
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
        // Reset for every option; a case clears it to reach the shared error message after the
        // switch. Cases that can't fail leave it true.
        bool ok = true;
        long n = 0;
        double d = 0;
        switch (c) {
        case OPT_MAC:
            // Exactly 12 hex digits, so a MAC written with colons is rejected. Storing it before
            // ok is tested does no harm, since a failure ends the parsing.
            ok = strlen(optarg) == 12 && is_hex(optarg);
            o->mac = upper(optarg);
            break;
        case OPT_BOOT_DELAY:
            ok = parse_long(optarg, 0, &n);
            o->boot_delay_ms = n;
            break;
        // "max" sets a flag of its own and leaves the number alone. Otherwise the extra test turns
        // away 0, which parse_double allows: 0.5 passes, 0 doesn't.
        case OPT_RATE:
            if (strcmp(optarg, "max") == 0)
                o->rate_max = true;
            else
                ok = parse_double(optarg, 0, &o->rate) && o->rate > 0;
            break;
        case OPT_COUNT:
            ok = parse_long(optarg, 1, &o->count);
            break;
        // Zero is refused because the Sim constructor sets an end time only for a duration above
        // 0, so an explicit 0 would mean no limit at all.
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
        // Each use appends a time, and fractions and 0 are allowed. The order on the command line
        // doesn't matter: "--power-on-at 5 --power-on-at 2" is stored as 5, 2 and sorted by the
        // Sim constructor, as are the disconnect and hang-up times.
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
        // The minimum of 0 keeps the cast to unsigned from wrapping a negative number. The flag
        // records that a seed was given, which the value alone can't tell.
        case OPT_SEED:
            ok = parse_long(optarg, 0, &n);
            o->seed = (unsigned long)n;
            o->seed_given = true;
            break;
        // Only the path is kept here; the capture is read later, through Sim::load_replay.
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
        // Returns at once, so whatever follows on the command line is not parsed or checked.
        case 'h':
            usage(stdout);
            return 1;
        // Reached for an unknown option or a missing value. getopt_long has already printed what
        // was wrong, so only the hint is added.
        default:
            fprintf(stderr, "Try '%s --help'.\n", kProg);
            return 2;
        }
        // optarg is set here, because only options with a required argument can clear ok.
        if (!ok) {
            const char *name = "?";
            for (const struct option *lo = longopts; lo->name; lo++)
                if (lo->val == c)
                    name = lo->name;
            fprintf(stderr, "%s: invalid value '%s' for --%s\n", kProg, optarg, name);
            return 2;
        }
    }
    // When the loop ends, optind is the index of the first argument that isn't an option; the
    // program takes none, and only the first is reported.
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
        return 2;
    }
    // Tested after the loop so that the two options conflict in either order.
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

} // namespace sim
