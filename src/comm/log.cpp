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

struct log_queue {
    std::mutex lock;
    std::condition_variable wake;    /* the writer: bytes came, a flush or a stop asks */
    std::condition_variable written; /* the flushers: the writer moved its tail */
    char ring[VESK_LOG_QUEUE_BYTES];
    uint64_t head;         /* bytes queued since start; the next byte goes to head % size */
    uint64_t tail;         /* bytes written (or given up) since start */
    unsigned long dropped; /* messages dropped since the last drop line went in */
    bool writer_idle;      /* the writer waits for bytes: a producer must wake it */
    unsigned flushers;     /* flushes waiting: the writer does not let bytes gather */
    bool stop;             /* the writer ends (tests only) */
};

log_queue q;
std::atomic<bool> log_running{false};
pthread_t log_writer;
int log_fd = 1;            /* where the writer writes */
FILE *log_stdio_own;       /* stdout as it was, while the queue has taken stdout */
std::mutex log_start_lock; /* start, take and stop: one at a time */

size_t room_locked(void)
{
    return (size_t)(VESK_LOG_QUEUE_BYTES - (q.head - q.tail));
}

void copy_in_locked(const char *bytes, size_t len)
{
    size_t at = (size_t)(q.head % VESK_LOG_QUEUE_BYTES);
    size_t first = len < VESK_LOG_QUEUE_BYTES - at ? len : VESK_LOG_QUEUE_BYTES - at;
    memcpy(q.ring + at, bytes, first);
    memcpy(q.ring, bytes + first, len - first);
    q.head += len;
}

/* The drop line, when messages were dropped and it fits with `then` more bytes after
 * it; false when it does not fit. */
bool put_drop_line_locked(size_t then)
{
    if (q.dropped == 0)
        return true;
    char line[48];
    int n = snprintf(line, sizeof line, "log: %lu lines dropped\n", q.dropped);
    if ((size_t)n + then > room_locked())
        return false;
    copy_in_locked(line, (size_t)n);
    q.dropped = 0;
    return true;
}

void push(const char *bytes, size_t len)
{
    std::lock_guard<std::mutex> guard(q.lock);
    bool was_empty = q.head == q.tail;
    if (len <= room_locked() && put_drop_line_locked(len))
        copy_in_locked(bytes, len);
    else
        q.dropped++;
    if (was_empty && q.writer_idle)
        q.wake.notify_one();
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
        put_drop_line_locked(0); /* the ring is empty: it fits */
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
    push(buf, len);
    return (ssize_t)len;
}

int vprintf_queued(const char *fmt, va_list ap)
{
    char line[LOG_LINE_MAX];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n >= 0 && (size_t)n < sizeof line) {
        push(line, (size_t)n);
    } else if (n > 0) {
        char *big = (char *)malloc((size_t)n + 1);
        if (big != NULL) {
            vsnprintf(big, (size_t)n + 1, fmt, again);
            push(big, (size_t)n);
            free(big);
        } else {
            std::lock_guard<std::mutex> guard(q.lock);
            q.dropped++;
        }
    }
    va_end(again);
    return n;
}

} // namespace

extern "C" {

int vesk_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n =
        log_running.load(std::memory_order_acquire) ? vprintf_queued(fmt, ap) : vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void vesk_write(const void *buf, size_t len)
{
    if (log_running.load(std::memory_order_acquire))
        push((const char *)buf, len);
    else
        fwrite(buf, 1, len, stdout);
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
    put_drop_line_locked(0);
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
}

} /* extern "C" */
