// bench_feed: the two outer ends of a gateway benchmark run. It plays the BLE module on a
// pseudo-terminal, writing numbered report lines at a fixed rate (or as fast as the line
// is read), and it subscribes to the data topic and notes when each reading arrives.
// Without --pty it only subscribes, and takes the send times of a bare publisher from a
// file instead.
//
// Driven on stdin by bench/gateway_bench, one command a line:
//   go [RATE [S]]    write the reports (with --pty), at RATE a second for S seconds when
//                    given (else the options'); answers "written N". Sequence numbers go
//                    on from the previous go
//   arrivals FILE    write "sequence write-time arrival-time" (ns, wall clock) for every
//                    arrival so far
//   stats [FILE]     wait until every reading came or the stream went quiet, then print
//                    one "stats ..." line; FILE holds the send times (int64 ns, one per
//                    sequence number) when another program sent them
//   quit
#include <MQTTAsync.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bench_wire.h"

namespace
{

struct Options : bench::StreamOptions {
    bool pty = false;
    std::string series;  // file for "write time, latency" pairs
    std::string session; // client identifier of a session the broker keeps; empty: clean
};

struct Arrival {
    uint32_t seq;
    int64_t at;
    int64_t ts_ms; // the reading's "ts", -1 if none
};

std::mutex g_lock;
std::vector<Arrival> g_arrivals;
long g_docs;
std::atomic<int64_t> g_last_arrival{0};
std::atomic<bool> g_subscribed{false};
std::atomic<bool> g_connected{false};
MQTTAsync g_client;
Options g_opt;

int on_message(void *, char *topic, int, MQTTAsync_message *m)
{
    int64_t now = bench::wall_ns();
    std::vector<uint32_t> seqs;
    std::vector<int64_t> ts;
    bench::document_seqs((const char *)m->payload, (size_t)m->payloadlen, &seqs, &ts);
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t i = 0; i < seqs.size(); i++)
            g_arrivals.push_back({seqs[i], now, ts[i]});
        g_docs++;
    }
    g_last_arrival.store(bench::mono_ns());
    bench::free_message(m, topic);
    return 1;
}

std::atomic<bool> g_connecting{false};

void on_lost(void *, char *cause)
{
    if (g_opt.session.empty())
        fprintf(stderr, "bench_feed: subscriber lost its connection: %s\n", cause ? cause : "");
    g_connected = false;
}

void on_subscribed(void *, MQTTAsync_successData *)
{
    g_subscribed = true;
}

void on_subscribe_failed(void *, MQTTAsync_failureData *r)
{
    fprintf(stderr, "bench_feed: subscribe failed: %d\n", r ? r->code : 0);
}

void on_connected(void *, MQTTAsync_successData *)
{
    g_connected = true;
    g_connecting = false;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = on_subscribed;
    ro.onFailure = on_subscribe_failed;
    MQTTAsync_subscribe(g_client, g_opt.topic.c_str(), 1, &ro);
}

void on_connect_failed(void *, MQTTAsync_failureData *r)
{
    if (g_opt.session.empty())
        fprintf(stderr, "bench_feed: connect failed: %d\n", r ? r->code : 0);
    g_connecting = false;
}

int connect_subscriber()
{
    MQTTAsync_connectOptions co = bench::connect_options(g_opt.session.empty());
    co.onSuccess = on_connected;
    co.onFailure = on_connect_failed;
    g_connecting = true;
    int rc = MQTTAsync_connect(g_client, &co);
    if (rc != MQTTASYNC_SUCCESS)
        g_connecting = false;
    return rc;
}

// With a kept session the subscriber rides out a broker restart: it connects again
// within 50 ms of the broker's return, and the broker, which kept its subscription and
// queued what came meanwhile, hands over what it holds.
void *keep_connected(void *)
{
    for (;;) {
        usleep(50000);
        if (!g_connected && !g_connecting)
            connect_subscriber();
    }
}

bool subscribe()
{
    std::string url = "tcp://" + g_opt.broker;
    std::string id =
        g_opt.session.empty() ? "vesk-bench-sub-" + std::to_string(getpid()) : g_opt.session;
    if (MQTTAsync_create(&g_client, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                         nullptr) != MQTTASYNC_SUCCESS)
        return false;
    MQTTAsync_setCallbacks(g_client, nullptr, on_lost, on_message, nullptr);
    if (connect_subscriber() != MQTTASYNC_SUCCESS)
        return false;
    if (bench::wait_flag(g_subscribed) && !g_opt.session.empty()) {
        pthread_t t;
        pthread_create(&t, nullptr, keep_connected, nullptr);
    }
    return g_subscribed;
}

// ---- The line -------------------------------------------------------------------------

int g_master = -1;
int g_slave = -1;
std::vector<int64_t> g_sent; // send time of each sequence number

// Creates the pseudo-terminal, raw, and keeps its slave side open so that the line stays
// up whoever else opens and closes it.
bool open_line(std::string *path)
{
    g_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0)
        return false;
    const char *name = ptsname(g_master);
    if (name == nullptr)
        return false;
    *path = name;
    g_slave = open(name, O_RDWR | O_NOCTTY);
    if (g_slave < 0)
        return false;
    struct termios tio;
    tcgetattr(g_slave, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B230400);
    cfsetospeed(&tio, B230400);
    return tcsetattr(g_slave, TCSANOW, &tio) == 0;
}

// The gateway's commands to the module are read and let go.
void *drain_commands(void *)
{
    char buf[512];
    for (;;) {
        ssize_t n = read(g_master, buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EIO)
            return nullptr;
        if (n <= 0)
            usleep(10000);
    }
}

bool write_all(const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(g_master, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Writes the reports, one write each, at the rate asked for; unpaced, as fast as the
// terminal takes them (it blocks when the gateway falls behind). Sequence numbers go on
// from the last call, so that one stream can change its pace.
long write_reports(double rate, double duration)
{
    uint32_t first = (uint32_t)g_sent.size();
    bench::paced(rate, duration, [&](uint32_t i) {
        uint32_t seq = first + i;
        std::string line = bench::report_line(bench::is_environment(g_opt.both, seq), seq);
        g_sent.push_back(bench::wall_ns());
        if (!write_all(line)) {
            fprintf(stderr, "bench_feed: write to the line failed: %s\n", strerror(errno));
            g_sent.pop_back();
            return false;
        }
        return true;
    });
    return (long)(g_sent.size() - first);
}

// ---- Figures --------------------------------------------------------------------------

bool load_times(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    g_sent.clear();
    int64_t t;
    while (fread(&t, sizeof t, 1, f) == 1)
        g_sent.push_back(t);
    fclose(f);
    return true;
}

bool write_arrivals(const char *path)
{
    FILE *f = fopen(path, "w");
    if (f == nullptr)
        return false;
    std::lock_guard<std::mutex> g(g_lock);
    for (const Arrival &a : g_arrivals)
        if (a.seq < g_sent.size())
            fprintf(f, "%u %lld %lld\n", a.seq, (long long)g_sent[a.seq], (long long)a.at);
    return fclose(f) == 0;
}

void wait_quiet()
{
    int64_t start = bench::mono_ns();
    for (;;) {
        size_t n;
        {
            std::lock_guard<std::mutex> g(g_lock);
            n = g_arrivals.size();
        }
        int64_t now = bench::mono_ns();
        int64_t last = std::max(g_last_arrival.load(), start);
        if (n >= g_sent.size() && now - start > 200000000LL)
            return;
        if (now - last > 3000000000LL || now - start > 20000000000LL)
            return;
        usleep(20000);
    }
}

double pct(std::vector<int64_t> &v, double p)
{
    if (v.empty())
        return 0;
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return (double)v[std::min(i, v.size() - 1)] / 1e6;
}

void print_stats()
{
    wait_quiet();
    std::vector<Arrival> arr;
    long docs;
    {
        std::lock_guard<std::mutex> g(g_lock);
        arr.swap(g_arrivals);
        docs = g_docs;
        g_docs = 0;
    }
    std::vector<char> seen(g_sent.size(), 0);
    long dup = 0, ooo = 0, stray = 0;
    long long prev = -1;
    std::vector<int64_t> lat;
    std::vector<int64_t> stamp; // "ts" less the write time, whole milliseconds
    FILE *series = g_opt.series.empty() ? nullptr : fopen(g_opt.series.c_str(), "w");
    int64_t t0 = g_sent.empty() ? 0 : g_sent[0];
    for (const Arrival &a : arr) {
        if (a.seq >= g_sent.size()) {
            stray++;
            continue;
        }
        if (seen[a.seq]) {
            dup++;
            continue;
        }
        seen[a.seq] = 1;
        if ((long long)a.seq < prev)
            ooo++;
        prev = std::max(prev, (long long)a.seq);
        int64_t l = a.at - g_sent[a.seq];
        lat.push_back(l);
        if (a.ts_ms >= 0)
            stamp.push_back(a.ts_ms * 1000000LL - g_sent[a.seq] / 1000000LL * 1000000LL);
        if (series)
            fprintf(series, "%.6f %.4f\n", (double)(g_sent[a.seq] - t0) / 1e9, (double)l / 1e6);
    }
    if (series)
        fclose(series);
    long distinct = (long)lat.size();
    std::sort(lat.begin(), lat.end());
    std::sort(stamp.begin(), stamp.end());
    printf("stats written=%zu received=%zu docs=%ld lost=%ld dup=%ld ooo=%ld stray=%ld "
           "p50=%.3f p99=%.3f max=%.3f ts_min=%.3f ts_p50=%.3f ts_p99=%.3f ts_max=%.3f\n",
           g_sent.size(), arr.size(), docs, (long)g_sent.size() - distinct, dup, ooo, stray,
           pct(lat, 0.50), pct(lat, 0.99), lat.empty() ? 0.0 : (double)lat.back() / 1e6,
           stamp.empty() ? 0.0 : (double)stamp.front() / 1e6, pct(stamp, 0.50),
           pct(stamp, 0.99), stamp.empty() ? 0.0 : (double)stamp.back() / 1e6);
    fflush(stdout);
}

int parse(int argc, char **argv)
{
    const std::vector<option> longs = bench::long_options({
        {"pty", no_argument, nullptr, 'p'},
        {"series", required_argument, nullptr, 's'},
        {"session", required_argument, nullptr, 'k'},
    });
    g_opt.topic = "ED/#";
    int c;
    while ((c = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1) {
        if (bench::stream_option(c, optarg, &g_opt))
            continue;
        switch (c) {
        case 'p':
            g_opt.pty = true;
            break;
        case 's':
            g_opt.series = optarg;
            break;
        case 'k':
            g_opt.session = optarg;
            break;
        default:
            return -1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (parse(argc, argv) != 0) {
        fprintf(stderr, "usage: bench_feed [--broker H:P] [--topic T] [--pty] [--rate HZ] "
                        "[--both] [--duration S] [--series FILE] [--session ID]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (g_opt.pty) {
        std::string path;
        if (!open_line(&path)) {
            fprintf(stderr, "bench_feed: no pseudo-terminal: %s\n", strerror(errno));
            return 1;
        }
        pthread_t t;
        pthread_create(&t, nullptr, drain_commands, nullptr);
        printf("pty: %s\n", path.c_str());
    }
    if (!subscribe()) {
        fprintf(stderr, "bench_feed: could not subscribe at %s\n", g_opt.broker.c_str());
        return 1;
    }
    printf("ready\n");

    char cmd[512];
    while (fgets(cmd, sizeof cmd, stdin) != nullptr) {
        cmd[strcspn(cmd, "\n")] = '\0';
        if (strncmp(cmd, "go", 2) == 0 && (cmd[2] == '\0' || cmd[2] == ' ')) {
            double rate = g_opt.rate, duration = g_opt.duration;
            sscanf(cmd + 2, "%lf %lf", &rate, &duration);
            printf("written %ld\n", write_reports(rate, duration));
        } else if (strncmp(cmd, "arrivals ", 9) == 0) {
            if (!write_arrivals(cmd + 9))
                fprintf(stderr, "bench_feed: cannot write %s\n", cmd + 9);
            printf("arrivals\n");
        } else if (strncmp(cmd, "stats", 5) == 0) {
            if (cmd[5] == ' ' && !load_times(cmd + 6))
                fprintf(stderr, "bench_feed: cannot read %s\n", cmd + 6);
            print_stats();
        } else if (strcmp(cmd, "quit") == 0) {
            break;
        }
    }
    bench::disconnect(g_client);
    return 0;
}
