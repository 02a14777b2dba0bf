// The log queue: printf's bytes, before and after the writer starts; the order of the
// messages; what a full queue drops and the line that says so; the flush of a stop; and
// a reader that has gone. The writer writes to a pipe the test reads, or does not read.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "comm/log.h"
#include "test_hooks.h"

namespace
{

// The writer on a pipe whose other end the test reads when it wants to.
class LogQueue : public ::testing::Test
{
  protected:
    int rd = -1, wr = -1;
    std::thread reader;
    std::string out;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN); // as the gateway does
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        rd = fds[0];
        wr = fds[1];
        vesk_log_set_fd(wr);
    }

    void TearDown() override
    {
        if (!reader.joinable())
            start_reading(); // the stop writes what is queued
        vesk_log_stop();
        vesk_log_set_fd(1);
        close_write_end();
        reader.join();
        if (rd >= 0)
            close(rd);
        rd = -1;
    }

    void start()
    {
        ASSERT_EQ(vesk_log_start(), 0);
    }

    // From now on everything the writer writes is taken, into `out`.
    void start_reading()
    {
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(rd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0)
                    out.append(buf, (size_t)n);
        });
    }

    void close_write_end()
    {
        if (wr >= 0)
            close(wr);
        wr = -1;
    }

    // Stops the writer (what is queued is written) and returns all it wrote.
    std::string stop_and_collect()
    {
        vesk_log_stop();
        close_write_end();
        if (!reader.joinable())
            start_reading();
        reader.join();
        return out;
    }
};

std::string numbered(const char *prefix, int i)
{
    char line[32];
    snprintf(line, sizeof line, "%s %05d\n", prefix, i);
    return line;
}

// Messages as the gateway's code writes them: lines with either line end, a message with
// none, several lines in one, and conversions of every kind it uses. Each form's
// arguments match its format, so that vesk_printf and snprintf are given the same call.
struct Form {
    const char *fmt;
    int (*log)(const char *fmt);
    std::string (*expect)(const char *fmt);
};

template <typename... Args> std::string formatted(const char *fmt, Args... args)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
const Form kForms[] = {
    {"load config file data success!\r\n", [](const char *f) { return vesk_printf(f); },
     [](const char *f) { return formatted(f); }},
    {"can't read the config file!", [](const char *f) { return vesk_printf(f); },
     [](const char *f) { return formatted(f); }},
    {"process cmd DT =%d !\r\n", [](const char *f) { return vesk_printf(f, 65); },
     [](const char *f) { return formatted(f, 65); }},
    {"stats: %s\n", [](const char *f) { return vesk_printf(f, "lines=31 malformed=3"); },
     [](const char *f) { return formatted(f, "lines=31 malformed=3"); }},
    {"\nConnection lost\n     cause: %s\n", [](const char *f) { return vesk_printf(f, "(unknown)"); },
     [](const char *f) { return formatted(f, "(unknown)"); }},
    {"%d%%|%-8s|%5.2f\n", [](const char *f) { return vesk_printf(f, -7, "ab", 2.5); },
     [](const char *f) { return formatted(f, -7, "ab", 2.5); }},
};
#pragma GCC diagnostic pop

TEST_F(LogQueue, BeforeTheWriterStartsEachMessageIsWrittenAtOnceAsPrintfWould)
{
    std::string expected;
    testing::internal::CaptureStdout();
    for (const Form &f : kForms) {
        int n = f.log(f.fmt);
        EXPECT_EQ(n, (int)f.expect(f.fmt).size()) << f.fmt;
        expected += f.expect(f.fmt);
    }
    vesk_write("raw\0bytes\n", 10);
    expected.append("raw\0bytes\n", 10);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(LogQueue, TheWriterWritesEveryMessageByteForByteInOrder)
{
    start();
    start_reading();
    std::string expected;
    for (const Form &f : kForms) {
        EXPECT_EQ(f.log(f.fmt), (int)f.expect(f.fmt).size()) << f.fmt;
        expected += f.expect(f.fmt);
    }
    std::string doc(3000, 'x'); // a long document line, formatted off the stack
    vesk_printf("MQTT send: %s\r\n", doc.c_str());
    expected += "MQTT send: " + doc + "\r\n";
    vesk_write("raw\0bytes\n", 10);
    expected.append("raw\0bytes\n", 10);
    EXPECT_TRUE(vesk_log_flush(10000));
    EXPECT_EQ(stop_and_collect(), expected);
}

// Four tasks at once: each one's messages come out whole and in its order.
TEST_F(LogQueue, MessagesOfSeveralThreadsStayWholeAndInEachThreadsOrder)
{
    start();
    start_reading();
    const int kThreads = 4, kEach = 3000;
    std::vector<std::thread> tasks;
    for (int t = 0; t < kThreads; t++)
        tasks.emplace_back([t] {
            for (int i = 0; i < kEach; i++)
                vesk_printf("task%d %05d\n", t, i);
        });
    for (auto &th : tasks)
        th.join();
    EXPECT_TRUE(vesk_log_flush(10000));
    std::string all = stop_and_collect();

    std::vector<int> next(kThreads, 0);
    size_t at = 0, lines = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(at, nl + 1 - at);
        if (line.rfind("log: ", 0) != 0) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "task%d %d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(line, numbered(("task" + std::to_string(t)).c_str(), i));
            EXPECT_GE(i, next[t]) << line; // a drop may leave a gap, never a step back
            next[t] = i + 1;
            lines++;
        }
        at = nl + 1;
    }
    EXPECT_GT(lines, 0u);
}

// A reader that stops: the queue fills, further messages are dropped and counted, and
// the one line that says how many stands where they went missing, before the next
// message written. Messages may go on while the reader catches up (some find room, some
// do not), or nothing may follow (the drop line then ends the output).
TEST_F(LogQueue, AFullQueueDropsAndCountsAndOneLineSaysSoWhereTheyWentMissing)
{
    const int kStalled = 20000; // 220 kB: far more than the queue and the pipe hold
    for (int following : {1000, 0}) {
        SCOPED_TRACE(following);
        TearDown(); // a fresh pipe and writer for each case
        out.clear();
        SetUp();
        ASSERT_GT(fcntl(wr, F_SETPIPE_SZ, 4096), 0);
        start();
        int total = 0;
        for (; total < kStalled; total++)
            vesk_printf("line %05d\n", total);
        start_reading();
        for (; total < kStalled + following; total++)
            vesk_printf("line %05d\n", total);
        EXPECT_TRUE(vesk_log_flush(10000));
        std::string all = stop_and_collect();

        // Kept lines in order; each drop line counts exactly the lines missing between
        // the kept line before it and the one after it.
        int expect_next = 0, kept = 0, dropped = 0, drop_lines = 0;
        unsigned long pending_drop = 0;
        size_t at = 0;
        std::string last;
        while (at < all.size()) {
            size_t nl = all.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            last = all.substr(at, nl + 1 - at);
            at = nl + 1;
            unsigned long n = 0;
            int i = 0;
            if (sscanf(last.c_str(), "log: %lu lines dropped", &n) == 1) {
                EXPECT_EQ(last, "log: " + std::to_string(n) + " lines dropped\n");
                EXPECT_EQ(pending_drop, 0u) << "two drop lines in a row";
                pending_drop = n;
                dropped += (int)n;
                drop_lines++;
            } else {
                ASSERT_EQ(sscanf(last.c_str(), "line %d", &i), 1) << last;
                EXPECT_EQ(last, numbered("line", i));
                EXPECT_EQ((unsigned long)(i - expect_next), pending_drop) << last;
                pending_drop = 0;
                expect_next = i + 1;
                kept++;
            }
        }
        EXPECT_EQ(pending_drop, (unsigned long)(total - expect_next)) << "the drops at the end";
        EXPECT_GE(drop_lines, 1);
        EXPECT_GT(kept, 0);
        EXPECT_EQ(kept + dropped, total);
        if (following == 0) {
            EXPECT_EQ(last, "log: " + std::to_string(total - expect_next) + " lines dropped\n");
        }
    }
}

// A stop waits for what is queued, for a bounded time; the writer itself keeps waiting for
// a reader that has stopped, and gives up nothing.
TEST_F(LogQueue, AFlushWaitsUntilEverythingQueuedIsWrittenOrItsTimeIsUp)
{
    ASSERT_GT(fcntl(wr, F_SETPIPE_SZ, 4096), 0);
    start();
    std::string expected;
    for (int i = 0; i < 1000; i++) { // 11 kB: more than the pipe, less than the queue
        vesk_printf("line %05d\n", i);
        expected += numbered("line", i);
    }
    EXPECT_FALSE(vesk_log_flush(100)); // nobody reads
    start_reading();
    EXPECT_TRUE(vesk_log_flush(10000));
    // Flushed means written: the bytes are in the pipe before the writer is stopped.
    vesk_printf("stop\n");
    expected += "stop\n";
    EXPECT_TRUE(vesk_log_flush(10000));
    EXPECT_EQ(stop_and_collect(), expected);
}

// A reader that has gone: the writer gives those bytes up and goes on, and a flush still
// ends at once instead of hanging.
TEST_F(LogQueue, AReaderThatHasGoneCostsTheBytesNotTheWriter)
{
    close(rd);
    rd = -1;
    start();
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 100; i++)
            vesk_printf("line %05d\n", i);
        EXPECT_TRUE(vesk_log_flush(10000)) << "round " << round;
    }
}

// The code that still uses stdio: once the queue has taken stdout, printf, puts and fwrite
// go through it in order with vesk_printf, an unfinished line included.
TEST_F(LogQueue, StdioWritesGoThroughTheQueueInOrderOnceItHasTakenStdout)
{
    start();
    start_reading();
    fflush(stdout);
    vesk_log_take_stdout();
    printf("   message: ");
    vesk_write("{\"a\":1}", 7);
    printf("\n");
    vesk_printf("MQTT send: %d\r\n", 2);
    fwrite("raw\n", 1, 4, stdout);
    puts("puts");
    printf("as is");
    vesk_printf("!\n");
    BOOL flushed = vesk_log_flush(10000);
    std::string all = stop_and_collect(); // gives stdout back
    EXPECT_TRUE(flushed);
    EXPECT_EQ(all, "   message: {\"a\":1}\nMQTT send: 2\r\nraw\nputs\nas is!\n");
}

} // namespace
