/*
 * The log queue and its writer (see log.h).
 *
 * The queue is a ring of bytes. A producer copies a message in whole, under a mutex held
 * for the copy alone, or drops it whole when the ring lacks room; it never waits for the
 * writer. The writer takes the bytes from the tail as they lie in the ring, writes them
 * with the mutex released, and frees them only after the write, so producers fill the
 * free part meanwhile. It wakes once after the ring was empty and lets messages gather
 * for a moment before it writes, so that one write(2) carries many lines: a message costs
 * a producer a copy instead of the write a printf made.
 *
 * The line that reports dropped messages goes into the ring like a message, by whoever
 * comes first after the drops: the next message that fits, a flush, or the writer when
 * it has written everything else. So it always stands where the messages went missing.
 * When the ring ends inside a line (its continuation was dropped), a line end goes
 * first, so that the drop line is a line of its own.
 *
 * For the journal the priority prefix goes in with the bytes: the ring knows whether
 * its last byte ended a line, so a line begun by one message and ended by the next gets
 * one prefix, and every line inside a message its own.
 */
#include "log.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "../test_hooks.h"

namespace
{

/* How long the writer lets messages gather after the ring was empty: at the line's full
 * speed some 70 lines a write, and ten wake-ups of the writer a second. */
constexpr auto LOG_GATHER = std::chrono::milliseconds(100);
/* Messages up to this length are formatted on the stack; longer ones on the heap. */
constexpr size_t LOG_LINE_MAX = 1024;
/* "<N>": the journal's priority in front of a line. */
constexpr size_t PRIO_PREFIX_LEN = 3;

struct log_queue {
    std::mutex lock;
    std::condition_variable wake;    /* the writer: bytes came, a flush or a stop asks */
    std::condition_variable written; /* the flushers: the writer moved its tail */
    char ring[VESK_LOG_QUEUE_BYTES];
    uint64_t head;         /* bytes queued since start; the next byte goes to head % size */
    uint64_t tail;         /* bytes written (or given up) since start */
    unsigned long dropped; /* messages dropped since the last drop line went in */
    bool line_open;        /* the last byte queued (or written before the writer) was no line end */
    bool journal;          /* the writer writes to the journal: lines get their prefix */
    bool writer_idle;      /* the writer waits for bytes: a producer must wake it */
    unsigned flushers;     /* flushes waiting: the writer does not let bytes gather */
    bool stop;             /* the writer ends (tests only) */
};

log_queue q;
std::atomic<bool> log_running{false};
pthread_t log_writer;
int log_fd = 1;            /* where the writer writes */
std::atomic<int> stdout_journal{-1}; /* stdout is the journal: 1, 0 not, -1 not looked at */
FILE *log_stdio_own;       /* stdout as it was, while the queue has taken stdout */
std::mutex log_start_lock; /* start, take and stop: one at a time */

/* True when JOURNAL_STREAM ("device:inode", decimal) names the file `fd` is. */
bool names_fd(const char *stream, int fd)
{
    if (stream == NULL)
        return false;
    char *end = NULL;
    unsigned long long dev, ino;
    if (*stream < '0' || *stream > '9')
        return false;
    dev = strtoull(stream, &end, 10);
    if (*end != ':' || end[1] < '0' || end[1] > '9')
        return false;
    ino = strtoull(end + 1, &end, 10);
    struct stat st;
    return *end == '\0' && fstat(fd, &st) == 0 && (unsigned long long)st.st_dev == dev &&
           (unsigned long long)st.st_ino == ino;
}

bool is_journal(int fd)
{
    return names_fd(getenv("JOURNAL_STREAM"), fd);
}

/* Whether stdio's standard output is the journal, looked at once: a running program's
 * output does not change (the test seams look again). */
bool stdout_is_journal(void)
{
    int known = stdout_journal.load(std::memory_order_acquire);
    if (known < 0) {
        known = is_journal(STDOUT_FILENO) ? 1 : 0;
        stdout_journal.store(known, std::memory_order_release);
    }
    return known == 1;
}

/* The queue's room for a message of `prio` (see log.h). */
size_t limit_of(int prio)
{
    if (prio & VESK_LOG_KEPT)
        return VESK_LOG_QUEUE_BYTES;
    if ((prio & LOG_PRIMASK) <= LOG_ERR)
        return VESK_LOG_QUEUE_BYTES - VESK_LOG_KEPT_BYTES / 2;
    return VESK_LOG_QUEUE_BYTES - VESK_LOG_KEPT_BYTES;
}

/* Room left for a message of `prio`. */
size_t room_locked(int prio)
{
    size_t used = (size_t)(q.head - q.tail);
    size_t limit = limit_of(prio);
    return used < limit ? limit - used : 0;
}

/* The lines that begin in `len` bytes following a line that is open or not. */
size_t line_starts(const char *bytes, size_t len, bool open)
{
    size_t starts = 0;
    const char *p = bytes, *end = bytes + len;
    while (p < end) {
        if (!open)
            starts++;
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        if (nl == NULL)
            break;
        open = false;
        p = nl + 1;
    }
    return starts;
}

/* What `len` bytes take in the ring, their prefixes included. */
size_t queued_len_locked(const char *bytes, size_t len)
{
    return q.journal ? len + PRIO_PREFIX_LEN * line_starts(bytes, len, q.line_open) : len;
}

void copy_raw_locked(const char *bytes, size_t len)
{
    size_t at = (size_t)(q.head % VESK_LOG_QUEUE_BYTES);
    size_t first = len < VESK_LOG_QUEUE_BYTES - at ? len : VESK_LOG_QUEUE_BYTES - at;
    memcpy(q.ring + at, bytes, first);
    memcpy(q.ring, bytes + first, len - first);
    q.head += len;
}

/* Hands the bytes of one message on, each line begun in it with its prefix when the
 * journal reads them; `out` takes them piece by piece. Keeps line_open. Lock held. */
template <typename Out>
void put_lines_locked(int prio, const char *bytes, size_t len, bool journal, Out out)
{
    char prefix[PRIO_PREFIX_LEN + 1];
    snprintf(prefix, sizeof prefix, "<%d>", prio & LOG_PRIMASK);
    const char *p = bytes, *end = bytes + len;
    while (p < end) {
        if (journal && !q.line_open)
            out(prefix, PRIO_PREFIX_LEN);
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *stop = nl != NULL ? nl + 1 : end;
        out(p, (size_t)(stop - p));
        q.line_open = nl == NULL;
        p = stop;
    }
}

void copy_in_locked(int prio, const char *bytes, size_t len)
{
    put_lines_locked(prio, bytes, len, q.journal,
                     [](const char *b, size_t n) { copy_raw_locked(b, n); });
}

/* The drop line: a warning, after a line end when the ring ends inside a line. */
int drop_line_locked(char *line, size_t cap)
{
    return snprintf(line, cap, "%slog: %lu lines dropped\n", q.line_open ? "\n" : "",
                    q.dropped);
}

/* The drop line, when messages were dropped and it fits within the room of `prio` with
 * `then` more bytes after it (a message that follows it at line start); false when it
 * does not fit. */
bool put_drop_line_locked(int prio, const char *then, size_t then_len)
{
    if (q.dropped == 0)
        return true;
    char line[64];
    int n = drop_line_locked(line, sizeof line);
    size_t need = queued_len_locked(line, (size_t)n);
    if (then != NULL)
        need += q.journal ? then_len + PRIO_PREFIX_LEN * line_starts(then, then_len, false)
                          : then_len;
    if (need > room_locked(prio))
        return false;
    copy_in_locked(LOG_WARNING, line, (size_t)n);
    q.dropped = 0;
    return true;
}

void push(int prio, const char *bytes, size_t len)
{
    std::lock_guard<std::mutex> guard(q.lock);
    bool was_empty = q.head == q.tail;
    if (q.dropped != 0 ? put_drop_line_locked(prio, bytes, len)
                       : queued_len_locked(bytes, len) <= room_locked(prio))
        copy_in_locked(prio, bytes, len);
    else
        q.dropped++;
    if (was_empty && q.writer_idle)
        q.wake.notify_one();
}

/* Before the writer runs: the bytes through stdio at once, with their prefixes for the
 * journal. */
void write_now(int prio, const char *bytes, size_t len)
{
    std::lock_guard<std::mutex> guard(q.lock);
    put_lines_locked(prio, bytes, len, stdout_is_journal(),
                     [](const char *b, size_t n) { fwrite(b, 1, n, stdout); });
}

/* Writes all of it, or gives up on an error: a log that cannot be written (a reader that
 * has gone, a console that fails) must not stop the gateway. A descriptor set to
 * non-blocking by someone else is waited on here, on the writer alone. */
void write_all(const char *bytes, size_t len)
{
    while (len > 0) {
        ssize_t n = write(log_fd, bytes, len);
        if (n > 0) {
            bytes += n;
            len -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {log_fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) < 0 && errno != EINTR)
                return;
        } else {
            return; /* EPIPE, EIO, EBADF, ...: these bytes are lost */
        }
    }
}

/* Waits for bytes, lets them gather unless a flush waits, and writes them. Lock held;
 * false when the writer is to end. */
bool writer_step(std::unique_lock<std::mutex> &lk)
{
    if (q.head == q.tail) {
        put_drop_line_locked(VESK_LOG_KEPT, NULL, 0); /* the ring is empty: it fits */
        if (q.head == q.tail) {
            q.written.notify_all();
            if (q.stop)
                return false;
            q.writer_idle = true;
            q.wake.wait(lk, [] { return q.head != q.tail || q.dropped != 0 || q.stop; });
            q.writer_idle = false;
            q.wake.wait_for(lk, LOG_GATHER, [] { return q.flushers != 0 || q.stop; });
            return true;
        }
    }
    uint64_t from = q.tail;
    size_t at = (size_t)(from % VESK_LOG_QUEUE_BYTES);
    size_t len = (size_t)(q.head - from);
    if (len > VESK_LOG_QUEUE_BYTES - at)
        len = VESK_LOG_QUEUE_BYTES - at; /* up to the end of the ring; the rest next */
    lk.unlock();
    write_all(q.ring + at, len);
    lk.lock();
    q.tail = from + len;
    if (q.flushers != 0)
        q.written.notify_all();
    return true;
}

void *log_writer_task(void *)
{
    pthread_setname_np(pthread_self(), "vesk_log");
    std::unique_lock<std::mutex> lk(q.lock);
    while (writer_step(lk)) {
    }
    return NULL;
}

/* stdio's stdout, once the queue has taken it. The stream is unbuffered, so each printf
 * or fwrite hands its bytes on at once, as one message, in order with vesk_printf's. */
ssize_t stdio_to_queue(void *, const char *buf, size_t len)
{
    push(LOG_INFO, buf, len);
    return (ssize_t)len;
}

/* One message's bytes, into the queue once the writer runs, else out at once. */
void put_message(int prio, const char *bytes, size_t len)
{
    if (log_running.load(std::memory_order_acquire))
        push(prio, bytes, len);
    else
        write_now(prio, bytes, len);
}

int vlog(int prio, const char *fmt, va_list ap)
{
    char line[LOG_LINE_MAX];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n >= 0 && (size_t)n < sizeof line) {
        put_message(prio, line, (size_t)n);
    } else if (n > 0) {
        char *big = (char *)malloc((size_t)n + 1);
        if (big != NULL) {
            vsnprintf(big, (size_t)n + 1, fmt, again);
            put_message(prio, big, (size_t)n);
            free(big);
        } else if (log_running.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(q.lock);
            q.dropped++;
        } else {
            vprintf(fmt, again); /* no memory for the prefix: the text alone */
        }
    }
    va_end(again);
    return n;
}

} // namespace

extern "C" {

int vesk_log(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(prio, fmt, ap);
    va_end(ap);
    return n;
}

void vesk_log_write(int prio, const void *buf, size_t len)
{
    put_message(prio, (const char *)buf, len);
}

int vesk_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(LOG_INFO, fmt, ap);
    va_end(ap);
    return n;
}

void vesk_write(const void *buf, size_t len)
{
    put_message(LOG_INFO, (const char *)buf, len);
}

int vesk_log_start(void)
{
    std::lock_guard<std::mutex> start(log_start_lock);
    if (log_running.load())
        return 0;
    fflush(stdout); /* what stdio holds goes out before anything queued */
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.stop = false;
        q.journal = is_journal(log_fd);
    }
    /* Signals go to the other threads, so that they never cut a write short. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&log_writer, NULL, log_writer_task, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (err != 0)
        return -1;
    log_running.store(true, std::memory_order_release);
    return 0;
}

void vesk_log_take_stdout(void)
{
    std::lock_guard<std::mutex> start(log_start_lock);
    if (!log_running.load() || log_stdio_own != NULL)
        return;
    cookie_io_functions_t io = {NULL, stdio_to_queue, NULL, NULL};
    FILE *f = fopencookie(NULL, "w", io);
    if (f == NULL)
        return; /* stdout stays as it was: printf still works, synchronously */
    setvbuf(f, NULL, _IONBF, 0);
    fflush(stdout);
    log_stdio_own = stdout;
    stdout = f;
}

BOOL vesk_log_flush(unsigned wait_ms)
{
    fflush(stdout); /* a partial line stdio holds, into the queue or out */
    if (!log_running.load(std::memory_order_acquire))
        return TRUE;
    std::unique_lock<std::mutex> lk(q.lock);
    put_drop_line_locked(LOG_ERR, NULL, 0);
    uint64_t target = q.head;
    q.flushers++;
    q.wake.notify_one();
    bool done = q.written.wait_for(lk, std::chrono::milliseconds(wait_ms),
                                   [target] { return q.tail >= target; });
    q.flushers--;
    return done ? TRUE : FALSE;
}

/* ---- Test seams ------------------------------------------------------------------------ */

void vesk_log_set_fd(int fd)
{
    log_fd = fd;
    stdout_journal.store(-1); /* the test may have set JOURNAL_STREAM meanwhile */
    std::lock_guard<std::mutex> guard(q.lock);
    q.line_open = false;
}

void vesk_log_stop(void)
{
    std::lock_guard<std::mutex> start(log_start_lock);
    if (log_stdio_own != NULL) {
        FILE *f = stdout;
        stdout = log_stdio_own;
        log_stdio_own = NULL;
        fclose(f); /* hands on what it still holds */
    }
    if (!log_running.load())
        return;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.stop = true;
        q.wake.notify_one();
    }
    pthread_join(log_writer, NULL);
    log_running.store(false);
    std::lock_guard<std::mutex> guard(q.lock);
    q.head = q.tail = 0;
    q.dropped = 0;
    q.stop = false;
    q.line_open = false;
    stdout_journal.store(-1);
}

} /* extern "C" */
