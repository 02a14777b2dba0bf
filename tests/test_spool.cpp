/*
 * The spool under the outbox, on a real directory: documents written while the broker
 * is away and read back in their order, across a restart too; a table of damaged
 * spools; the disk's limit; the lock; and a full or read-only file system (a tmpfs in a
 * mount namespace of a child process of its own, as root).
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/settings.h"
#include "comm/stats.h"
#include "mqtt/outbox.h"
#include "spool/spool.h"
#include "spool/spool_record.h"

#include "capture.h"

namespace
{

// One send as the outbox asked for it. `context` is what a test hands back to outbox_delivered to
// acknowledge this document.
struct Sent {
    std::string topic;
    std::string text;
    void *context;
};

// Filled by fake_send and emptied by start(). There is no lock, so sends have to come from the
// test's own thread.
std::vector<Sent> sent;

// Accepts each document without acknowledging it, so a test decides when, and whether, the
// acknowledgement comes. The text is copied by its length, as the outbox's buffer may be gone when
// the test looks at it.
int fake_send(const char *topic, const char *text, unsigned len, void *context)
{
    sent.push_back({topic, std::string(text, len), context});
    return 0;
}

// The number makes the text unique, so comparing lists of texts checks loss, duplicates and order
// together. A document has 52 characters plus the digits: doc(5) is 53 bytes long.
std::string doc(int i)
{
    return "{\"type\":\"vesk\",\"sn\":\"AABBCCDDEEFF\",\"data\":[{\"ts\":" + std::to_string(i) +
           "}]}";
}

// Puts one document holding one reading into the outbox. The copy comes from cJSON's allocator and
// is not freed here: it belongs to the outbox from then on.
void put(const std::string &text)
{
    char *copy = (char *)cJSON_malloc(text.size() + 1);
    memcpy(copy, text.c_str(), text.size() + 1);
    outbox_put(copy, (unsigned)text.size(), 1);
}

// Polls every 5 ms and returns as soon as the condition holds, so the limit costs time only on
// failure. The last look after the loop counts a condition that came true during the final sleep.
bool eventually(const std::function<bool()> &cond, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Names ending in the suffix, so "x.seg.bad" is not a ".seg". They are sorted because readdir
// promises no order; a directory that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir, const char *suffix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > strlen(suffix) && n.compare(n.size() - strlen(suffix), std::string::npos, suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads in binary, zero bytes included. A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

// Replaces the file's content or creates it. ASSERT_NE leaves this function alone on failure; the
// calling test goes on.
void write_whole(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Each test has a directory of its own. SetUp starts nothing: a test first sets what it needs,
// loads the settings again, and then calls start().
class Spool : public ::testing::Test
{
  protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vspool-unit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The spool's directory lies below the one just made and does not exist yet, so the first
        // start has to create it.
        dir = std::string(tmpl) + "/spool";
        setenv("BLE_VESK_SPOOL_DIR", dir.c_str(), 1);
        // A short interval keeps the waits short. With an offline buffer of 0, memory alone holds
        // nothing while the broker is away, so what survives a test has been through the disk.
        setenv("BLE_VESK_SPOOL_SYNC_MS", "20", 1);
        setenv("BLE_VESK_MQTT_OFFLINE_BUFFER", "0", 1);
        settings_load();
    }
    void TearDown() override
    {
        // The spool stops before the outbox is set up afresh and before its directory is removed,
        // so its thread does not work on either of them meanwhile.
        spool_shutdown();
        outbox_setup();
        for (const char *v : {"BLE_VESK_SPOOL_DIR", "BLE_VESK_SPOOL_SYNC_MS",
                              "BLE_VESK_SPOOL_MAX_MB", "BLE_VESK_MQTT_OFFLINE_BUFFER"})
            unsetenv(v);
        settings_load();
        // One level up, to the directory mkdtemp made.
        std::string top = dir.substr(0, dir.rfind('/'));
        std::string cmd = "rm -rf '" + top + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    /* A gateway's start: the outbox and the spool on the directory. Returns the log. */
    std::string start()
    {
        // The outbox is set up before the spool, which is given its head. The wait is there
        // because the spool gets ready on its own time, and a test may look at the log or put
        // documents right after this.
        sent.clear();
        return captured([] {
            outbox_setup();
            outbox_set_sender(fake_send, nullptr);
            outbox_set_wake(nullptr);
            outbox_set_topic("ED/GW1/0001/Data");
            spool_start(outbox_spool_head());
            eventually([] { return spool_ready() == TRUE; });
        });
    }
    /* A stop: everything written; returns the readings left on disk. */
    unsigned long stop()
    {
        unsigned long lost = 0;
        // Readings still waiting are the sum of what the flush reports and what the outbox hands
        // over as it stops. The flush has 2 seconds, and must come before the shutdown.
        unsigned long left = spool_flush(2000, &lost);
        left += outbox_stop_spooled();
        EXPECT_EQ(lost, 0ul);
        spool_shutdown();
        return left;
    }
    /* Connects, and acknowledges every document sent until `count` arrived or nothing
     * more comes (and what comes within 50 ms after); returns the texts in the order they
     * were sent. */
    std::vector<std::string> drain(size_t count, std::string *log = nullptr)
    {
        std::vector<std::string> texts;
        std::string out = captured([&] {
            outbox_connected();
            // Counts from the first entry of `sent`, so this is meant for one call per start(); a
            // second one would acknowledge the same contexts again.
            size_t acked = 0;
            // Set anew whenever documents arrive, so the 5 seconds limit a pause, not the whole
            // drain.
            auto idle_since = std::chrono::steady_clock::now();
            while (texts.size() < count &&
                   std::chrono::steady_clock::now() - idle_since < std::chrono::seconds(5)) {
                outbox_pump();
                if (acked == sent.size()) { /* the spool's thread reads the next ones */
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                // Goes by index and reads the size each time, since a send adds to `sent` and can
                // move its elements. The text is copied before the acknowledgement.
                for (; acked < sent.size(); acked++) {
                    texts.push_back(sent[acked].text);
                    outbox_delivered(sent[acked].context);
                }
                idle_since = std::chrono::steady_clock::now();
            }
            /* Nothing more may come. */
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // A document sent twice would turn up here and make the list longer than expected,
            // which the caller's comparison then shows.
            outbox_pump();
            for (; acked < sent.size(); acked++) {
                texts.push_back(sent[acked].text);
                outbox_delivered(sent[acked].context);
            }
        });
        if (log)
            *log = out;
        return texts;
    }
    // The upper end is not included: docs(0, 3) is documents 0, 1 and 2.
    std::vector<std::string> docs(int from, int to)
    {
        std::vector<std::string> v;
        for (int i = from; i < to; i++)
            v.push_back(doc(i));
        return v;
    }
    /* `n` documents made with the broker away, then a stop: the spool a restart finds. */
    void spool_of(int n)
    {
        start();
        for (int i = 0; i < n; i++)
            put(doc(i));
        // With no broker, each of the n readings must still be there at the stop.
        EXPECT_EQ(stop(), (unsigned long)n);
    }
};

/* ---- Records ----------------------------------------------------------------------------- */

TEST(SpoolRecord, AFrameReadsBackAndAnyChangedByteIsFound)
{
    const char body[] = "{\"ts\":1}";
    // The body goes in without its closing zero, so the frame has one byte to spare.
    unsigned char frame[SPOOL_REC_HEADER + sizeof body];
    size_t len = spool_frame_encode(SPOOL_REC_DOC, 3, 0x1122334455667788ull, body,
                                    sizeof body - 1, frame);
    spool_frame f;
    ASSERT_EQ(spool_frame_parse(frame, len, &f), SPOOL_PARSE_OK);
    EXPECT_EQ(f.readings, 3u);
    EXPECT_EQ(f.seq, 0x1122334455667788ull);
    // The parsed body comes with a length, so the string is built from both and does not depend on
    // a closing zero.
    EXPECT_EQ(std::string(f.body, f.body_len), body);
    // Each shorter length must be rejected, from 0 up to one byte less than the whole.
    for (size_t cut = 0; cut < len; cut++)
        EXPECT_NE(spool_frame_parse(frame, cut, &f), SPOOL_PARSE_OK) << "cut at " << cut;
    for (size_t i = 0; i < len; i++) {
        // Flips one bit, and the same XOR below puts it back, so exactly one byte is wrong at a
        // time. The loop covers the header's bytes as well as the body's.
        frame[i] ^= 0x10;
        EXPECT_NE(spool_frame_parse(frame, len, &f), SPOOL_PARSE_OK) << "byte " << i;
        frame[i] ^= 0x10;
    }
}

/* ---- Writing and reading back ---------------------------------------------------------------- */

TEST_F(Spool, WithTheBrokerAwayTheHeadStaysInMemoryAndTheRestIsReadBackInOrder)
{
    setenv("BLE_VESK_MQTT_OFFLINE_BUFFER", "50", 1);
    // start() works with the table, so the new buffer size has to be loaded first.
    settings_load();
    start();
    for (int i = 0; i < 1000; i++)
        put(doc(i));
    EXPECT_LE(outbox_readings(), 50ul) << "the head holds at most the offline buffer";
    // 50 readings in the head and 950 behind it make the 1000. The head is written too, which is
    // why the spooled count below is 1000 and not 950.
    EXPECT_EQ(spool_tail_readings(), 950ul);
    EXPECT_TRUE(eventually([] { return stats_get(STAT_SPOOLED) == 1000; }))
        << "every reading on disk at once while the broker is away";
    // Without this, the later check that the segments are gone could pass with none ever written.
    ASSERT_FALSE(files_in(dir, ".seg").empty());

    EXPECT_EQ(drain(1000), docs(0, 1000));
    EXPECT_TRUE(eventually([&] { return files_in(dir, ".seg").empty(); }))
        << "segments wholly acknowledged are deleted";
}

TEST_F(Spool, WhatAStopLeavesGoesOutFirstAfterTheRestartUnchangedOnItsOwnTopic)
{
    start();
    for (int i = 0; i < 200; i++)
        put(doc(i));
    // Documents 200 to 299 are made for another topic. start() sets the first topic again, so the
    // restart has to take the old one from the disk.
    outbox_set_topic("ED/OLD/0001/Data");
    for (int i = 200; i < 300; i++)
        put(doc(i));
    EXPECT_EQ(stop(), 300ul);

    std::string log = start();
    EXPECT_NE(log.find("spool: 300 readings in 300 documents found"), std::string::npos) << log;
    EXPECT_GE(stats_get(STAT_RECOVERED), 300ul);
    put(doc(300)); /* a new reading comes after everything found */
    std::vector<std::string> got = drain(301);
    EXPECT_EQ(got, docs(0, 301));
    ASSERT_EQ(sent.size(), 301u);
    // Documents come in order, so an index in `sent` is also a document number: 250 lies in the
    // range made for the old topic.
    EXPECT_EQ(sent[0].topic, "ED/GW1/0001/Data");
    EXPECT_EQ(sent[250].topic, "ED/OLD/0001/Data") << "the topic it was made for";
    EXPECT_EQ(sent[300].topic, "ED/GW1/0001/Data") << "a new reading, on today's topic";
}

TEST_F(Spool, ASpoolOfSeveralSegmentsComesBackWholeAndInOrderAfterARestart)
{
    setenv("BLE_VESK_SPOOL_MAX_MB", "1", 1); /* segments of 128 KB */
    settings_load();
    // The texts alone come to 278890 bytes, more than two segments of 131072, so at least three
    // files are needed.
    spool_of(5000);
    ASSERT_GE(files_in(dir, ".seg").size(), 3u);
    std::string log = start();
    EXPECT_NE(log.find("spool: 5000 readings in 5000 documents found"), std::string::npos) << log;
    EXPECT_EQ(drain(5000), docs(0, 5000));
}

TEST_F(Spool, TheLedgerKeepsWhatWasAcknowledgedFromBeingSentAgain)
{
    start();
    for (int i = 0; i < 100; i++)
        put(doc(i));
    // A pump may send more than was asked for, and drain acknowledges that too. The real number is
    // therefore measured, not taken to be 40.
    int acked = (int)drain(40).size(); /* then the broker goes again */
    ASSERT_LT(acked, 100);
    captured([] { outbox_connection_lost(); });
    // Only what was not acknowledged counts as left.
    EXPECT_EQ(stop(), (unsigned long)(100 - acked));
    start();
    // The list must begin at the first document not yet acknowledged; one sent again would stand
    // in front and shift the rest.
    EXPECT_EQ(drain(100 - acked), docs(acked, 100));
}

TEST_F(Spool, NothingIsWrittenWhileTheBrokerAcknowledgesPromptly)
{
    start();
    captured([] { outbox_connected(); });
    for (int i = 0; i < 500; i++) {
        put(doc(i));
        outbox_pump();
        // The acknowledgement follows the send at once, so a document is normally gone before a
        // sync interval of 20 ms has passed.
        outbox_delivered(sent.back().context);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* several sync intervals */
    EXPECT_TRUE(files_in(dir, ".seg").empty());
    EXPECT_EQ(stats_get(STAT_SPOOLED), 0ul);
}

TEST_F(Spool, ADocumentUnacknowledgedForASyncIntervalIsCopiedToDisk)
{
    start();
    captured([] { outbox_connected(); });
    put(doc(0));
    outbox_pump(); /* in flight, never acknowledged */
    // The document is still held in flight, but a copy has to be on disk in case the gateway stops
    // before the broker answers.
    EXPECT_TRUE(eventually([] { return stats_get(STAT_SPOOLED) == 1; }));
    EXPECT_EQ(files_in(dir, ".seg").size(), 1u);
}

/* ---- Damaged spools ---------------------------------------------------------------------------- */

struct Damage {
    const char *name;
    // Runs between the stop and the restart, while no spool has the directory open. `seg` is the
    // full path of the one segment.
    std::function<void(const std::string &dir, const std::string &seg)> harm;
    int lost;          /* readings that may not come back: the last ones */
    const char *line;  /* what the restart must say */
};

TEST_F(Spool, ADamagedSpoolGivesBackEverythingElseAndSaysWhatItLost)
{
    const int n = 20;
    const Damage table[] = {
        {"garbage after the last record",
         [](const std::string &, const std::string &seg) {
             // The length is given because the text begins with a zero byte: 2 bytes, the 7 of
             // "garbage" and 1 more make the 10 that the log must name.
             write_whole(seg, read_file(seg) + std::string("\x00\x01garbage\xff", 10));
         },
         0, "torn tail of 10 bytes cut off"},
        {"one bit flipped in a record in the middle",
         [](const std::string &, const std::string &seg) {
             std::string bytes = read_file(seg);
             // The middle of the file falls within one of the 20 records, so one document is lost
             // and those after it must still be found.
             bytes[bytes.size() / 2] ^= 0x04;
             write_whole(seg, bytes);
         },
         1, "1 readings lost"},
        {"an empty segment beside it",
         [](const std::string &dir, const std::string &) {
             write_whole(dir + "/0000000000000001.seg", "");
         },
         0, ""},
        {"the ledger missing",
         [](const std::string &dir, const std::string &) {
             // Nothing had been acknowledged, so sending everything again brings no duplicates
             // here.
             unlink((dir + "/ledger").c_str());
         },
         0, "has no readable ledger; every document found is sent again"},
        {"a segment that is not one",
         [](const std::string &dir, const std::string &) {
             write_whole(dir + "/0000000000000002.seg", "not a spool segment at all");
         },
         0, "0000000000000002.seg cannot be read (not a spool segment); set aside as 0000000000000002.seg.bad"},
    };
    for (const Damage &d : table) {
        SCOPED_TRACE(d.name);
        spool_of(n);
        std::vector<std::string> segs = files_in(dir, ".seg");
        // The damage is done to segs[0], so there must be exactly one segment for it to hit the
        // documents.
        ASSERT_EQ(segs.size(), 1u);
        d.harm(dir, dir + "/" + segs[0]);
        std::string log = start();
        std::string drained_log;
        std::vector<std::string> got = drain(n - d.lost, &drained_log);
        // Damage may be noticed at the start or not before the record is read, so both logs are
        // searched together.
        log += drained_log;
        std::vector<std::string> want = docs(0, n);
        // Which document is hit depends on where the middle byte falls. So the test asks for the
        // right number, known texts and their order, not for a fixed list.
        if (d.lost != 0) { /* the damaged document alone is missing */
            EXPECT_EQ(got.size(), (size_t)(n - d.lost));
            for (const std::string &t : got)
                EXPECT_NE(std::find(want.begin(), want.end(), t), want.end());
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](const std::string &a, const std::string &b) {
                return std::find(want.begin(), want.end(), a) < std::find(want.begin(), want.end(), b);
            }));
        } else {
            EXPECT_EQ(got, want);
        }
        EXPECT_NE(log.find(d.line), std::string::npos) << log;
        // The spool lets go of the directory before it is removed; the next row then builds a new
        // one from nothing.
        spool_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

TEST_F(Spool, ARecordCutAtAnyByteLosesThatRecordAlone)
{
    const int n = 5;
    spool_of(n);
    ASSERT_EQ(files_in(dir, ".seg").size(), 1u);
    std::string seg = dir + "/" + files_in(dir, ".seg")[0];
    const std::string pristine = read_file(seg);
    // The last record is its header and the 53 bytes of doc(4). Cutting up to one byte less leaves
    // part of it: cut 1 leaves last - 1 bytes torn, cut last - 1 leaves 1.
    size_t last = SPOOL_REC_HEADER + doc(n - 1).size();
    for (size_t cut = 1; cut < last; cut++) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " bytes off");
        // Written from the intact copy each round, since the start before cut the torn tail off
        // and a wholly acknowledged segment may have been deleted.
        write_whole(seg, pristine.substr(0, pristine.size() - cut));
        std::string log = start();
        EXPECT_NE(log.find("torn tail of " + std::to_string(last - cut) + " bytes cut off"),
                  std::string::npos)
            << log;
        EXPECT_EQ(drain(n - 1), docs(0, n - 1));
        captured([] { outbox_connection_lost(); });
        spool_shutdown();
        outbox_setup();
    }
}

/* ---- Limits and the lock ------------------------------------------------------------------------- */

TEST_F(Spool, AFullSpoolDropsItsOldestSegmentsCountedAndKeepsTheNewest)
{
    setenv("BLE_VESK_SPOOL_MAX_MB", "1", 1);
    settings_load();
    start();
    const int n = 20000; /* about 1.3 MB of records */
    std::string log = captured([&] {
        for (int i = 0; i < n; i++)
            put(doc(i));
        // Dropping starts some time after the puts. The sleep that follows lets the writing
        // settle, because the count read next has to be final.
        eventually([] { return stats_get(STAT_DROP_SPOOL) > 0 && spool_tail_docs() < 20000; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_NE(log.find("spool full: "), std::string::npos) << log;
    unsigned long dropped = stats_get(STAT_DROP_SPOOL);
    ASSERT_GT(dropped, 0ul);
    // With one reading per document, the dropped count is also the number of the first document
    // kept: were 2000 dropped, documents 2000 to 19999 would remain, 18000 of them.
    std::vector<std::string> got = drain(n - dropped);
    ASSERT_EQ(got.size(), (size_t)(n - dropped));
    EXPECT_EQ(got, docs((int)dropped, n)) << "the newest stay, in order";
}

TEST_F(Spool, ASecondGatewayOnTheSameDirectoryIsRefusedAndTheCheckSaysSo)
{
    /* The other gateway: the lock of the directory held through a descriptor of its own. */
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    // flock belongs to the open file, not to the process, so a second open of the same file
    // conflicts just as another gateway's would.
    int other = open((dir + "/lock").c_str(), O_RDWR | O_CREAT, 0640);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

    std::string check = captured([] { EXPECT_EQ(spool_check(), 1); });
    EXPECT_NE(check.find("is in use by another gateway (its lock is held)"), std::string::npos)
        << check;
    std::string log = start();
    EXPECT_NE(log.find("is in use by another gateway (its lock is held); readings wait in memory only"),
              std::string::npos)
        << log;
    EXPECT_EQ(spool_writable(), FALSE);
    // Read beforehand and compared by difference, as the counter may already hold drops.
    ULONG before = stats_get(STAT_DROP_DISCONNECTED);
    put(doc(0)); /* memory only, without an offline buffer: dropped, as without a spool */
    EXPECT_EQ(stats_get(STAT_DROP_DISCONNECTED), before + 1);
    EXPECT_TRUE(files_in(dir, ".seg").empty());
    // Closing the descriptor gives up the lock.
    close(other);
}

/* ---- A disk that fails ------------------------------------------------------------------------------ */

/* Runs `body` in a child with a mount namespace of its own and a tmpfs of `size` on
 * `dir`; the child's exit status says whether every check in it held. */
int in_small_tmpfs(const std::string &dir, const char *size, const std::function<bool()> &body)
{
    // The child has only the thread that called fork, so `body` must start the spool itself.
    // Failed EXPECTs in the child do not reach the parent; the result has to come back as the
    // return value.
    pid_t pid = fork();
    if (pid == 0) {
        // Private, for the whole tree, so that the mounts made here do not spread to the parent's
        // namespace. The tmpfs goes away with the child.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
            _exit(2);
        mkdir(dir.c_str(), 0750);
        std::string opts = std::string("size=") + size;
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            _exit(2);
        // _exit leaves out the exit handlers and buffered output inherited from the parent. Status
        // 0 means the body held, 1 that it did not, 2 that the mounts failed; 3 from the parent
        // means the child did not exit normally.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(Spool, ADiskThatFailsGetsOneLineAndTheReadingsWaitInMemory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a tmpfs in a mount namespace needs root";
    /* The copies of the head's 2000 readings fill the disk (or find it read-only); they
     * all wait in memory, within the offline buffer. */
    setenv("BLE_VESK_MQTT_OFFLINE_BUFFER", "3000", 1);
    settings_load();
    struct Case {
        const char *name;
        const char *error;
        bool read_only; /* remounted read-only after the start */
    };
    for (Case c : {Case{"full", "No space left on device", false},
                   Case{"read-only", "Read-only file system", true}}) {
        SCOPED_TRACE(c.name);
        // The texts of 2000 documents are 110890 bytes, well over the 65536 of the tmpfs, so the
        // disk fills before the copies are written.
        int rc = in_small_tmpfs(dir, "64k", [&] {
            start();
            std::string log = captured([&] {
                // Done after start(), so the spool has opened its files while it could still write
                // and fails later, in the middle of its work.
                if (c.read_only)
                    mount(NULL, dir.c_str(), NULL, MS_REMOUNT | MS_RDONLY, NULL);
                for (int i = 0; i < 2000; i++) /* about 130 KB */
                    put(doc(i));
                eventually([] { return spool_writable() == FALSE; });
            });
            // The reason must be found once and not again behind that place, although more than
            // one write may fail.
            size_t first = log.find(c.error);
            bool one_line = first != std::string::npos &&
                            log.find("readings wait in memory only") != std::string::npos &&
                            log.find(c.error, first + 1) == std::string::npos;
            // The child's own checks are not seen by the parent, so the log is printed here to
            // show why the status is 1.
            if (!one_line)
                fprintf(stderr, "%s\n", log.c_str());
            /* Nothing lost: what reached the disk and what waits in memory both go out. */
            std::vector<std::string> got = drain(2000);
            bool all = got == docs(0, 2000);
            if (!all)
                fprintf(stderr, "%zu of 2000 came back\n", got.size());
            return one_line && all;
        });
        // One status covers both the single log line and the complete drain; 2 or 3 points to the
        // mounts or a crash instead.
        EXPECT_EQ(rc, 0);
    }
}

} // namespace
