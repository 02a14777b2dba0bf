// bare_publisher: the floor under the gateway's cost. It publishes the documents the
// gateway would publish, at the same rate, through the same client library with the same
// options (QoS 1, at most 10 in flight), and does nothing else: no serial line, no
// parsing, no JSON tree, no log.
//
// Driven on stdin by bench/gateway_bench: "go" publishes for the duration, waits for
// the acknowledgements, writes the send time of every reading to --times (int64 ns each,
// indexed by sequence number) and answers "done N"; then it idles until "quit" or the
// end of its input, so that its figures can still be read.
#include <MQTTAsync.h>
#include <getopt.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench_wire.h"

namespace
{

struct Options : bench::StreamOptions {
    int batch = 1; // readings a document
    std::string times;
};

Options g_opt;
MQTTAsync g_client;
std::atomic<bool> g_connected{false};
std::atomic<long> g_acked{0};
// Unpaced, a send waits for room: at most this many publishes wait in the library.
constexpr int kCredits = 200;
sem_t g_credits;

void on_connected(void *, MQTTAsync_successData *)
{
    g_connected = true;
}

void on_connect_failed(void *, MQTTAsync_failureData *r)
{
    fprintf(stderr, "bare_publisher: connect failed: %d\n", r ? r->code : 0);
}

void on_sent(void *, MQTTAsync_successData *)
{
    g_acked++;
    if (g_opt.rate <= 0)
        sem_post(&g_credits);
}

int on_message(void *, char *topic, int, MQTTAsync_message *m)
{
    bench::free_message(m, topic);
    return 1;
}

bool connect_broker()
{
    std::string url = "tcp://" + g_opt.broker;
    std::string id = "vesk-bench-bare-" + std::to_string(getpid());
    MQTTAsync_createOptions cr = MQTTAsync_createOptions_initializer;
    cr.struct_version = 1;
    cr.maxBufferedMessages = 256;
    if (MQTTAsync_createWithOptions(&g_client, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &cr) != MQTTASYNC_SUCCESS)
        return false;
    MQTTAsync_setCallbacks(g_client, nullptr, nullptr, on_message, nullptr);
    MQTTAsync_connectOptions co = bench::connect_options(true);
    co.maxInflight = 10;
    co.onSuccess = on_connected;
    co.onFailure = on_connect_failed;
    if (MQTTAsync_connect(g_client, &co) != MQTTASYNC_SUCCESS)
        return false;
    return bench::wait_flag(g_connected);
}

long g_sent_docs;
long g_failed;

void send_document(const std::string &text)
{
    if (g_opt.rate <= 0)
        while (sem_wait(&g_credits) != 0) {
        }
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = (void *)text.data();
    msg.payloadlen = (int)text.size();
    msg.qos = 1;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = on_sent;
    if (MQTTAsync_sendMessage(g_client, g_opt.topic.c_str(), &msg, &ro) == MQTTASYNC_SUCCESS)
        g_sent_docs++;
    else
        g_failed++;
}

std::vector<int64_t> publish()
{
    std::vector<int64_t> times;
    std::string elements;
    int in_doc = 0;
    bench::paced(g_opt.rate, g_opt.duration, [&](uint32_t seq) {
        int64_t now = bench::wall_ns();
        times.push_back(now);
        if (in_doc++ > 0)
            elements += ',';
        elements += bench::reading_object(bench::is_environment(g_opt.both, seq), seq,
                                          (long long)(now / 1000000));
        if (in_doc == g_opt.batch) {
            send_document(bench::document(elements));
            elements.clear();
            in_doc = 0;
        }
        return true;
    });
    if (in_doc > 0)
        send_document(bench::document(elements));
    int64_t deadline = bench::mono_ns() + 10 * 1000000000LL;
    while (g_acked < g_sent_docs && bench::mono_ns() < deadline)
        usleep(1000);
    return times;
}

int parse(int argc, char **argv)
{
    const std::vector<option> longs = bench::long_options({
        {"batch", required_argument, nullptr, 'n'},
        {"times", required_argument, nullptr, 'T'},
    });
    g_opt.topic = "ED/bare/0001/Data";
    int c;
    while ((c = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1) {
        if (bench::stream_option(c, optarg, &g_opt))
            continue;
        switch (c) {
        case 'n':
            g_opt.batch = std::max(1, atoi(optarg));
            break;
        case 'T':
            g_opt.times = optarg;
            break;
        default:
            return -1;
        }
    }
    return g_opt.times.empty() ? -1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (parse(argc, argv) != 0) {
        fprintf(stderr, "usage: bare_publisher --times FILE [--broker H:P] [--topic T] "
                        "[--rate HZ] [--both] [--duration S] [--batch N]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    sem_init(&g_credits, 0, kCredits);
    if (!connect_broker()) {
        fprintf(stderr, "bare_publisher: could not connect to %s\n", g_opt.broker.c_str());
        return 1;
    }
    printf("ready\n");
    char cmd[64];
    while (fgets(cmd, sizeof cmd, stdin) != nullptr) {
        if (strncmp(cmd, "go", 2) == 0) {
            std::vector<int64_t> times = publish();
            FILE *f = fopen(g_opt.times.c_str(), "wb");
            if (f != nullptr) {
                fwrite(times.data(), sizeof(int64_t), times.size(), f);
                fclose(f);
            }
            printf("done %zu failed %ld\n", times.size(), g_failed);
        } else if (strncmp(cmd, "quit", 4) == 0) {
            break;
        }
    }
    bench::disconnect(g_client);
    return 0;
}
