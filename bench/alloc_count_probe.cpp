// alloc_count_probe: run under bench/alloc_count.c, it asks each kind of caller for a known
// number of allocations and checks that the counters put each one where the benchmark's
// figures say it is: cJSON's, Paho's, the program's own (operator new) and the rest's
// (the C library's strdup). Prints one line and exits 1 on a mismatch.
#include <MQTTAsync.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

enum { CJSON, PAHO, PROGRAM, OTHER, CATEGORIES };
const char *const kNames[CATEGORIES] = {"cjson", "paho", "program", "other"};
constexpr int kCalls = 50;

struct Counters {
    uint64_t calls[CATEGORIES][3];
    uint64_t frees;
};

const volatile Counters *g_counters;

void snapshot(uint64_t out[CATEGORIES])
{
    for (int c = 0; c < CATEGORIES; c++)
        out[c] = g_counters->calls[c][0] + g_counters->calls[c][1] + g_counters->calls[c][2];
}

// Runs `ask` and checks that category `want` grew by `calls` (at least `calls` when
// `at_least`) and no other category grew.
template <typename Ask> bool check(const char *what, int want, uint64_t calls, bool at_least, Ask ask)
{
    uint64_t before[CATEGORIES], after[CATEGORIES];
    snapshot(before);
    ask();
    snapshot(after);
    bool ok = true;
    for (int c = 0; c < CATEGORIES; c++) {
        uint64_t d = after[c] - before[c];
        bool good = c == want ? (at_least ? d >= calls : d == calls) : d == 0;
        if (!good) {
            printf("alloc_count_probe: %s: %llu counted as %s\n", what, (unsigned long long)d,
                   kNames[c]);
            ok = false;
        }
    }
    return ok;
}

} // namespace

int main()
{
    const char *path = getenv("VESK_ALLOC_COUNT");
    int fd = path ? open(path, O_RDONLY) : -1;
    void *m = fd >= 0 ? mmap(nullptr, sizeof(Counters), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (m == MAP_FAILED) {
        printf("alloc_count_probe: no counters (run with LD_PRELOAD=alloc_count.so and "
               "VESK_ALLOC_COUNT=FILE)\n");
        return 1;
    }
    g_counters = (const Counters *)m;

    static cJSON *items[kCalls];
    static int *ints[kCalls];
    static char *texts[kCalls];
    bool ok = check("cJSON_CreateObject", CJSON, kCalls, false, [] {
        for (int i = 0; i < kCalls; i++)
            items[i] = cJSON_CreateObject();
    });
    ok &= check("operator new", PROGRAM, kCalls, false, [] {
        for (int i = 0; i < kCalls; i++)
            ints[i] = new int(i);
    });
    ok &= check("strdup", OTHER, kCalls, false, [] {
        for (int i = 0; i < kCalls; i++)
            texts[i] = strdup("reading");
    });
    // The first client also starts the library and OpenSSL, whose allocations are the
    // rest's; the second is Paho's alone.
    MQTTAsync first = nullptr, client = nullptr;
    MQTTAsync_create(&first, "tcp://127.0.0.1:1", "probe-1", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    ok &= check("MQTTAsync_create", PAHO, 1, true, [&client] {
        MQTTAsync_create(&client, "tcp://127.0.0.1:1", "probe", MQTTCLIENT_PERSISTENCE_NONE,
                         nullptr);
    });
    MQTTAsync_destroy(&client);
    MQTTAsync_destroy(&first);
    for (int i = 0; i < kCalls; i++) {
        cJSON_Delete(items[i]);
        delete ints[i];
        free(texts[i]);
    }
    printf("alloc_count_probe: %s\n", ok ? "every allocation counted where it belongs" : "FAILED");
    return ok ? 0 : 1;
}
