/*
 * A mailbox between a task that posts and a task that takes: the bounded FIFO of what
 * was posted (bounded_fifo.h: a full one drops its oldest entry, counted and logged),
 * the counting semaphore the taker waits on, and the rule of when a post wakes it.
 *
 * Every post carries its own value, so nothing is collapsed. By default every post
 * wakes the taker; a poster may queue several entries quietly and wake it once after
 * them (mailbox_post_quiet, mailbox_wake_if_due); a taker that would rather wake once for several entries (the publish
 * task filling a batch) says how many it waits for (mailbox_wake_when). The rule and the
 * count it is compared with share the FIFO's lock, so that no wake-up is lost between
 * the taker's check and its wait.
 *
 * The semaphore is the taker's: other wake-ups than posts (a stop, the outbox's room)
 * may be posted on it too, and a wake-up may find the mailbox empty (its entry dropped
 * as the oldest of a full FIFO).
 */
#ifndef MAILBOX_H
#define MAILBOX_H

#include <semaphore.h>

#include <mutex>

#include "bounded_fifo.h"

template <typename T, unsigned N> struct Mailbox {
    BoundedFifo<T, N> fifo;
    sem_t *wake;          /* the taker waits on it */
    unsigned wake_at = 0; /* 0: every post wakes the taker; else the entries that do.
                             Guarded by fifo.lock. */
};

/* Whether the entries queued now wake the taker. */
template <typename T, unsigned N> bool mailbox_wake_due(Mailbox<T, N> &m)
{
    std::lock_guard<std::mutex> guard(m.fifo.lock);
    return m.wake_at == 0 || m.fifo.count >= m.wake_at;
}

/* Queues `item` and wakes the taker when the rule says so. Returns true when the
 * oldest entry was dropped to make room. */
template <typename T, unsigned N> bool mailbox_post(Mailbox<T, N> &m, const T &item)
{
    bool dropped = fifo_push(m.fifo, item);
    if (mailbox_wake_due(m))
        sem_post(m.wake);
    return dropped;
}

/* Queues `item` without waking the taker: a poster that posts several entries in a row
 * wakes it once for all of them with mailbox_wake_if_due. Returns true when the oldest
 * entry was dropped to make room. */
template <typename T, unsigned N> bool mailbox_post_quiet(Mailbox<T, N> &m, const T &item)
{
    return fifo_push(m.fifo, item);
}

/* Wakes the taker when the entries queued now wake it by the rule. */
template <typename T, unsigned N> void mailbox_wake_if_due(Mailbox<T, N> &m)
{
    if (mailbox_wake_due(m))
        sem_post(m.wake);
}

/* Takes back the wake-ups posted so far, for a taker about to take every entry queued:
 * they would only wake it to an empty mailbox. A post that comes after still wakes it. */
template <typename T, unsigned N> void mailbox_absorb_wakes(Mailbox<T, N> &m)
{
    while (sem_trywait(m.wake) == 0) {
    }
}

/* Takes the oldest entry into `*out`; false when the mailbox is empty. */
template <typename T, unsigned N> bool mailbox_take(Mailbox<T, N> &m, T *out)
{
    return fifo_pop(m.fifo, out);
}

/* From now on posts wake the taker once `queued` entries wait (0: at every post).
 * False when that many wait already: the taker should not wait then. */
template <typename T, unsigned N> bool mailbox_wake_when(Mailbox<T, N> &m, unsigned queued)
{
    std::lock_guard<std::mutex> guard(m.fifo.lock);
    m.wake_at = queued;
    return m.fifo.count < queued;
}

/* A wake-up that is not a post. */
template <typename T, unsigned N> void mailbox_wake(Mailbox<T, N> &m)
{
    sem_post(m.wake);
}

/* The drops since start-up, and their log line when one is due (see bounded_fifo.h). */
template <typename T, unsigned N> ULONG mailbox_dropped(Mailbox<T, N> &m)
{
    return fifo_dropped(m.fifo);
}

template <typename T, unsigned N> void mailbox_report_pending(Mailbox<T, N> &m)
{
    fifo_report_pending(m.fifo);
}

/* Empties the mailbox, forgets its drops and wakes at every post again. */
template <typename T, unsigned N> void mailbox_reset(Mailbox<T, N> &m)
{
    fifo_reset(m.fifo);
    std::lock_guard<std::mutex> guard(m.fifo.lock);
    m.wake_at = 0;
}

#endif /* MAILBOX_H */
