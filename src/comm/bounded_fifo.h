/*
 * Bounded FIFO between one producer and one consumer thread, used by both mailboxes.
 *
 * A full FIFO makes room by dropping its oldest entry: the newest data is worth the most
 * to a live dashboard, and the producer (the receive task) must never block on a slow
 * consumer. Drops are counted, and reported on the log at the first drop, then at most
 * once every 10 s with the count since the last line, so a long overload writes a few
 * lines rather than one per entry.
 */
#ifndef BOUNDED_FIFO_H
#define BOUNDED_FIFO_H

#include <stdio.h>
#include <time.h>

#include <mutex>

#include "log.h"
#include "monotonic.h"
#include "myType.h"

#define FIFO_DROP_LOG_INTERVAL_MS 10000

/* `what` names the FIFO on its drop line ("publish queue"), `unit` its entries
 * ("readings"). The entries live in a zero-filled array of their own (FifoStorage):
 * were they in this record, its names would put every entry into the program's
 * initialised data, which costs the binary the whole queue's size. */
template <typename T, unsigned N> struct FifoStorage {
    T items[N];
};

template <typename T, unsigned N> struct BoundedFifo {
    const char *what;
    const char *unit;
    FifoStorage<T, N> *storage;
    std::mutex lock{};
    unsigned head = 0;
    unsigned count = 0;
    ULONG dropped = 0;
    ULONG dropped_logged = 0;
    LLONG drop_log_ms = 0;
};

/* Decides, under the lock, whether a drop line is due: at the first drop (when
 * `first_ok`), then at most once every 10 s. Returns the drops not yet logged, 0 when
 * no line is due. */
template <typename T, unsigned N> ULONG fifo_drop_report_due(BoundedFifo<T, N> &f, bool first_ok)
{
    if (f.dropped == f.dropped_logged)
        return 0;
    LLONG now = vesk_monotonic_ms();
    if (!(first_ok && f.dropped_logged == 0) && now - f.drop_log_ms < FIFO_DROP_LOG_INTERVAL_MS)
        return 0;
    ULONG n = f.dropped - f.dropped_logged;
    f.dropped_logged = f.dropped;
    f.drop_log_ms = now;
    return n;
}

template <typename T, unsigned N> void fifo_log_drops(BoundedFifo<T, N> &f, ULONG n, ULONG total)
{
    if (n != 0)
        vesk_log(LOG_WARNING, "%s full: %lu oldest %s dropped (%lu in all)\n", f.what, (unsigned long)n,
                    f.unit, (unsigned long)total);
}

/* Appends `item`, dropping the oldest entry when the FIFO is full. Returns true when an
 * entry was dropped. */
template <typename T, unsigned N> bool fifo_push(BoundedFifo<T, N> &f, const T &item)
{
    ULONG report = 0, total = 0;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(f.lock);
        if (f.count == N) {
            f.head = (f.head + 1) % N;
            f.count--;
            f.dropped++;
            dropped = true;
            report = fifo_drop_report_due(f, true);
        }
        f.storage->items[(f.head + f.count) % N] = item;
        f.count++;
        total = f.dropped;
    }
    fifo_log_drops(f, report, total);
    return dropped;
}

/* Takes the oldest entry into `*out`; false when the FIFO is empty. */
template <typename T, unsigned N> bool fifo_pop(BoundedFifo<T, N> &f, T *out)
{
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.count == 0)
        return false;
    *out = f.storage->items[f.head];
    f.head = (f.head + 1) % N;
    f.count--;
    return true;
}

/* Logs drops counted after the last drop line once 10 s have passed, also when no
 * further drop comes to trigger it. Called by the consumer. */
template <typename T, unsigned N> void fifo_report_pending(BoundedFifo<T, N> &f)
{
    ULONG report, total;
    {
        std::lock_guard<std::mutex> guard(f.lock);
        report = fifo_drop_report_due(f, false);
        total = f.dropped;
    }
    fifo_log_drops(f, report, total);
}

template <typename T, unsigned N> ULONG fifo_dropped(BoundedFifo<T, N> &f)
{
    std::lock_guard<std::mutex> guard(f.lock);
    return f.dropped;
}

template <typename T, unsigned N> void fifo_reset(BoundedFifo<T, N> &f)
{
    std::lock_guard<std::mutex> guard(f.lock);
    f.head = f.count = 0;
    f.dropped = f.dropped_logged = 0;
    f.drop_log_ms = 0;
}

#endif /* BOUNDED_FIFO_H */
