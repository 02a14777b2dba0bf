// The log queue: printf's bytes, before and after the writer starts; the order of the
// messages; what a full queue drops and the line that says so; the flush of a stop; a
// reader that has gone; the journal's priority prefix; the room kept for errors and the
// statistics lines; and the escape of outside bytes. The writer writes to a pipe the test
// reads, or does not read.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "../tools/wire_escape.h"
#include "comm/log.h"
#include "comm/log_escape.h"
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

// ---- Priorities for the journal -------------------------------------------------------------

// JOURNAL_STREAM as systemd sets it for the file `fd` is.
std::string stream_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" +
           std::to_string((unsigned long long)st.st_ino);
}

// What the gateway's code writes, as it writes it: an error, a warning that a line of
// another message ends, a command logged with its own line end, a statistics line, a
// message that begins with an empty line, raw bytes of several lines, and (once the queue
// has taken stdout) stdio's pieces of one line.
void write_the_priorities(bool with_stdio)
{
    vesk_log(LOG_ERR, "Create uart pthread error!\n");
    vesk_log(LOG_WARNING, "can't read the config file!");
    vesk_printf("port = %s\r\n", "/dev/ttyS5");
    vesk_log(LOG_DEBUG, "send cmd = %s\r\n", "AT+RT\r\n");
    vesk_log(LOG_INFO | VESK_LOG_KEPT, "stats: %s\n", "lines=31 malformed=3");
    vesk_printf("\nConnection lost\n");
    vesk_log_write(LOG_WARNING, "a\nb\n", 4);
    vesk_log(LOG_DEBUG, "@@@@@@@@@@@@@@@@@@@@@@@@--evt == %x !\r\n", 7u);
    if (!with_stdio)
        return;
    printf("   message: ");
    vesk_write("{}", 2);
    printf("\n");
}

const char kPrefixed[] = "<3>Create uart pthread error!\n"
                         "<4>can't read the config file!port = /dev/ttyS5\r\n"
                         "<7>send cmd = AT+RT\r\n"
                         "<7>\r\n"
                         "<6>stats: lines=31 malformed=3\n"
                         "<6>\n"
                         "<6>Connection lost\n"
                         "<4>a\n"
                         "<4>b\n"
                         "<7>@@@@@@@@@@@@@@@@@@@@@@@@--evt == 7 !\r\n";
const char kPrefixedStdio[] = "<6>   message: {}\n";
const char kPlain[] = "Create uart pthread error!\n"
                      "can't read the config file!port = /dev/ttyS5\r\n"
                      "send cmd = AT+RT\r\n"
                      "\r\n"
                      "stats: lines=31 malformed=3\n"
                      "\n"
                      "Connection lost\n"
                      "a\n"
                      "b\n"
                      "@@@@@@@@@@@@@@@@@@@@@@@@--evt == 7 !\r\n";
const char kPlainStdio[] = "   message: {}\n";

class JournalStream : public LogQueue
{
  protected:
    void TearDown() override
    {
        unsetenv("JOURNAL_STREAM");
        LogQueue::TearDown();
    }
    // JOURNAL_STREAM as the row gives it: the writer's own pipe (`rd` and `wr` are one
    // file), unset, or something else.
    void set_stream(const char *row)
    {
        if (strcmp(row, "the output") == 0)
            setenv("JOURNAL_STREAM", stream_of(wr).c_str(), 1);
        else if (strcmp(row, "unset") == 0)
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", row, 1);
        vesk_log_set_fd(wr); // the log looks at the stream again
    }
};

const struct {
    const char *stream;
    bool prefixed;
} kStreams[] = {
    {"the output", true},
    {"unset", false},
    {"", false},
    {"12", false},
    {"12:", false},
    {":34", false},
    {"-1:34", false},
    {"1:2x", false},
};

TEST_F(JournalStream, EachLineGetsItsPriorityOnlyWhenTheOutputIsTheJournal)
{
    struct stat devnull;
    ASSERT_EQ(stat("/dev/null", &devnull), 0);
    const std::string other = std::to_string((unsigned long long)devnull.st_dev) + ":" +
                              std::to_string((unsigned long long)devnull.st_ino);
    std::vector<std::pair<std::string, bool>> rows;
    for (const auto &r : kStreams)
        rows.push_back({r.stream, r.prefixed});
    rows.push_back({other, false}); // a file, but not the output
    for (const auto &row : rows) {
        SCOPED_TRACE("JOURNAL_STREAM " + row.first);
        TearDown();
        out.clear();
        SetUp();
        set_stream(row.first.c_str());
        start();
        start_reading();
        fflush(stdout);
        vesk_log_take_stdout();
        write_the_priorities(true);
        EXPECT_TRUE(vesk_log_flush(10000));
        EXPECT_EQ(stop_and_collect(), row.second ? std::string(kPrefixed) + kPrefixedStdio
                                                 : std::string(kPlain) + kPlainStdio);
    }
}

// Before the writer runs (start-up, --check-config) the lines go out at once, with their
// prefixes when standard output is the journal. (printf's own bytes are not seen then:
// the gateway's code before the writer logs through vesk_log.)
TEST_F(JournalStream, BeforeTheWriterStartsTheLinesGetTheirPrioritiesToo)
{
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "standard output is the journal" : "JOURNAL_STREAM unset");
        fflush(stdout);
        testing::internal::CaptureStdout();
        if (journal)
            setenv("JOURNAL_STREAM", stream_of(STDOUT_FILENO).c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        vesk_log_set_fd(wr);
        write_the_priorities(false);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), journal ? kPrefixed : kPlain);
    }
}

// ---- Room for errors and the statistics lines ---------------------------------------------

// A reader that has stopped: chatter fills the queue and is dropped, and so are errors
// once they have used their share of the room kept; the statistics lines still go in, up
// to the last byte. When the reader comes back every error and statistics line that went
// in is there, in order, and the drop lines count what did not.
TEST_F(LogQueue, ChatterFindsTheQueueFullWhereErrorsAndStatisticsLinesStillFindRoom)
{
    ASSERT_GT(fcntl(wr, F_SETPIPE_SZ, 4096), 0);
    start();
    const std::string chatter(99, 'c'); // 100-byte lines
    const std::string error(99, 'e');
    const std::string stats(99, 's');
    int chatter_in = 0, errors_in = 0, stats_in = 0;
    // Until the writer is stuck on the full pipe and the queue refuses chatter.
    for (int i = 0; i < 2000; i++)
        vesk_printf("%s\n", chatter.c_str());
    // Errors: at most half of the kept room; then the statistics lines: the rest of it.
    for (int i = 0; i < 80; i++)
        vesk_log(LOG_ERR, "%s\n", error.c_str());
    for (int i = 0; i < 80; i++)
        vesk_log(LOG_INFO | VESK_LOG_KEPT, "%s\n", stats.c_str());
    vesk_printf("%s\n", chatter.c_str()); // still no room for chatter
    start_reading();
    EXPECT_TRUE(vesk_log_flush(10000));
    std::string all = stop_and_collect();

    size_t at = 0;
    unsigned long dropped = 0;
    std::string order;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(at, nl - at);
        at = nl + 1;
        unsigned long n = 0;
        if (sscanf(line.c_str(), "log: %lu lines dropped", &n) == 1) {
            dropped += n;
            order += 'd';
        } else if (line == chatter) {
            chatter_in++;
        } else if (line == error) {
            errors_in++;
            order += 'e';
        } else {
            ASSERT_EQ(line, stats);
            stats_in++;
            order += 's';
        }
    }
    // Every chatter line after the first drop was dropped; the kept room is
    // VESK_LOG_KEPT_BYTES, errors take half of it (and what chatter left of its own room,
    // less than one of its lines).
    EXPECT_GE(errors_in, (int)(VESK_LOG_KEPT_BYTES / 2 / 100)) << order;
    EXPECT_LE(errors_in, (int)(VESK_LOG_KEPT_BYTES / 2 / 100) + 1) << order;
    EXPECT_GE(stats_in, (int)(VESK_LOG_KEPT_BYTES / 2 / 100)) << order;
    EXPECT_EQ(chatter_in + errors_in + stats_in + (long)dropped, 2000 + 80 + 80 + 1) << order;
    // One drop line before the first error (the chatter dropped), one before the first
    // statistics line (the errors dropped), one at the end (the last chatter line).
    EXPECT_EQ(order, "d" + std::string((size_t)errors_in, 'e') + "d" +
                         std::string((size_t)stats_in, 's') + "d");
}

// A line whose continuation was dropped is ended before the drop line, so that the drop
// line (and the priority prefix after it) stands at the start of a line.
TEST_F(LogQueue, TheDropLineStandsOnALineOfItsOwn)
{
    ASSERT_GT(fcntl(wr, F_SETPIPE_SZ, 4096), 0);
    start();
    const std::string chatter(99, 'c');
    for (int i = 0; i < 1000; i++) // 100 kB: the queue is full
        vesk_printf("%s\n", chatter.c_str());
    vesk_log(LOG_ERR, "partial "); // fits in the errors' share, without its line end
    vesk_printf("%s\n", chatter.c_str()); // its continuation: dropped
    start_reading();
    EXPECT_TRUE(vesk_log_flush(10000));
    vesk_printf("next\n");
    EXPECT_TRUE(vesk_log_flush(10000));
    std::string all = stop_and_collect();
    size_t partial = all.find("partial ");
    ASSERT_NE(partial, std::string::npos);
    std::string after = all.substr(partial);
    EXPECT_EQ(after.substr(0, 9), "partial \n") << after.substr(0, 60);
    EXPECT_EQ(after.substr(9, 5), "log: ") << after.substr(0, 60);
    EXPECT_EQ(after.substr(after.size() - 5), "next\n");
}

// ---- Escaped outside bytes ----------------------------------------------------------------

const struct {
    std::string in;
    std::string out;
} kEscapes[] = {
    {"&IT=01", "&IT=01"},
    {"\x1b[2J", "\\x1b[2J"},
    {std::string("a\0b", 3), "a\\x00b"},
    {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
    {"C:\\path", "C:\\\\path"},
    {"\\x41", "\\\\x41"},                 // an escape in the input reads back as itself
    {"\xc3\xa9t\xc3\xa9", "\\xc3\\xa9t\\xc3\\xa9"}, // UTF-8: each byte
    {"\x9b" "31m", "\\x9b31m"},           // a lone C1 control (CSI)
    {"\xff\xfe", "\\xff\\xfe"},
    {"", ""},
};

TEST(LogEscape, PrintableAsciiStaysABackslashDoublesEveryOtherByteIsHexAndReadsBack)
{
    for (const auto &c : kEscapes) {
        SCOPED_TRACE(c.out);
        char buf[VESK_ESCAPED_SIZE(16)];
        EXPECT_EQ(vesk_log_escape(buf, sizeof buf, c.in.data(), c.in.size()), c.in.size());
        EXPECT_EQ(std::string(buf), c.out);
        EXPECT_EQ(wire_escape::unescape(buf), c.in);
    }
}

// A buffer too small takes whole escapes only and says how far it got, so that a caller
// goes on from there.
TEST(LogEscape, ASmallBufferTakesWholeEscapesAndSaysHowMany)
{
    const std::string in = "ab\x1b[2J\\z";
    const struct {
        size_t cap;
        size_t taken;
        const char *text;
    } cases[] = {
        {0, 0, nullptr},
        {1, 0, ""},
        {3, 2, "ab"},
        {6, 2, "ab"}, // "\\x1b" needs four
        {7, 3, "ab\\x1b"},
        {9, 5, "ab\\x1b[2"},
        {11, 6, "ab\\x1b[2J"}, // the doubled backslash needs two
        {12, 7, "ab\\x1b[2J\\\\"},
        {13, 8, "ab\\x1b[2J\\\\z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cap);
        char buf[32] = "untouched";
        EXPECT_EQ(vesk_log_escape(buf, c.cap, in.data(), in.size()), c.taken);
        EXPECT_STREQ(buf, c.text != nullptr ? c.text : "untouched");
    }
    std::string whole;
    for (size_t at = 0; at < in.size();) { // piece by piece, as the broker's bytes are logged
        char buf[6];
        at += vesk_log_escape(buf, sizeof buf, in.data() + at, in.size() - at);
        whole += buf;
    }
    EXPECT_EQ(whole, "ab\\x1b[2J\\\\z");
}

} // namespace
