/*
 * Outbox: the documents waiting for the broker's acknowledgement; see outbox.h.
 *
 * The queue is a deque of documents in the order they were made, each with a sequence
 * number that rises along the queue (split documents take the numbers just after the
 * one they replace, hence the step). Sent documents sit before `next`; from `next` on
 * they wait. A document acknowledged or dropped out of order is marked done and leaves
 * once it reaches the front. Every operation per document is O(1) or a binary search.
 */
#include "outbox.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../comm/log.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../comm/stats.h"
#include "../spool/spool.h"

namespace
{

/* Room between two documents' numbers for the one-reading documents of a split. */
constexpr uint64_t SEQ_STEP = 128;
constexpr LLONG DROP_LOG_INTERVAL_MS = 10000;

enum doc_state : unsigned char { DOC_WAITING, DOC_SENT, DOC_DONE };

struct outbox_doc {
    uint64_t seq;
    char *text;
    unsigned len;
    unsigned short readings;
    doc_state state;
    bool on_disk;       /* the spool holds it: it outlives the gateway */
    LLONG sent_ms;
    LLONG made_ms;
    const char *topic;  /* the topic it was made for (lasting, outbox_topic) */
};

struct rate_limit {
    ULONG total;
    ULONG logged;
    LLONG logged_ms;
};

std::mutex lock;
std::deque<outbox_doc> docs;
size_t next;              /* first document that may wait */
unsigned in_flight;       /* documents in state DOC_SENT */
unsigned long waiting;    /* documents in state DOC_WAITING */
unsigned long held;       /* readings of documents not done */
unsigned long capacity;   /* readings kept while disconnected (0: none) */
uint64_t next_seq = SEQ_STEP;
bool connected;
bool probing;             /* after a suspicious loss: one document at a time */
LLONG progress_ms;        /* last acknowledgement, or the send that filled an empty window */
uint64_t suspect_seq;     /* the document the last suspicious losses fell on */
unsigned suspect_strikes;
unsigned refused_len;     /* smallest document of several readings the broker refused */
unsigned acked_max_len;   /* largest document the broker acknowledged (0: none yet) */
bool acked_this_connection; /* the connection up, or the last one, had one acknowledged */
bool refuses_all_said;    /* the broker closes at every document: said, until an ack */
rate_limit full_drops;
rate_limit refusals;
const char *current_topic = "";
unsigned broker_window = OUTBOX_WINDOW; /* documents in flight the broker allows */
unsigned broker_max_packet;  /* the broker's largest packet (0: no limit) */
/* A broker's PUBACK refusals: sending is held back until `hold_until_ms`, the pause
 * grows with `hold_step`, and each kind of refusal is said once until an ack. */
LLONG hold_until_ms;
unsigned hold_step;
bool hold_wake_due;
unsigned refusal_said; /* a bit for each outbox_refusal said */
bool refused_this_connection; /* a PUBACK refused a document on the connection up */
constexpr LLONG HOLD_MAX_MS = 30000;
uint64_t copy_from;         /* every document numbered below it is on disk or done */
unsigned long disk_held;    /* readings of documents not done that are on disk */

outbox_send_fn sender;
outbox_ready_fn sender_ready;
outbox_wake_fn waker;

/* Texts of documents done with, freed by the publish task, which made them: the text
 * being handed over is then never freed under it, and memory goes back to the thread
 * that allocates it. */
std::vector<char *> garbage;

/* ---- Queue helpers (lock held) --------------------------------------------------------- */

void *seq_context(uint64_t seq)
{
    return (void *)(uintptr_t)seq;
}

/* The sequence number a context carries. Where a pointer has fewer bits, the number is
 * the one nearest to the front's, which the live documents are always close to. */
uint64_t context_seq(void *context)
{
    uintptr_t v = (uintptr_t)context;
    if (sizeof(uintptr_t) >= sizeof(uint64_t) || docs.empty())
        return (uint64_t)v;
    uint64_t base = docs.front().seq;
    int32_t delta = (int32_t)((uint32_t)v - (uint32_t)base);
    return base + (uint64_t)(int64_t)delta;
}

/* Index of the first document numbered `seq` or above. */
size_t lower_bound_seq(uint64_t seq)
{
    size_t lo = 0, hi = docs.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (docs[mid].seq < seq)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Index of the document numbered `seq`, or -1. Acknowledgements come nearly always for
 * the oldest documents: those are looked at first. */
long find_doc(uint64_t seq)
{
    for (size_t i = 0; i < docs.size() && i < 2 * OUTBOX_WINDOW; i++)
        if (docs[i].seq == seq)
            return (long)i;
    size_t lo = lower_bound_seq(seq);
    return lo < docs.size() && docs[lo].seq == seq ? (long)lo : -1;
}

/* Marks a document done and frees its text. */
void retire(outbox_doc &d)
{
    if (d.state == DOC_SENT)
        in_flight--;
    else if (d.state == DOC_WAITING)
        waiting--;
    if (d.state != DOC_DONE) {
        held -= d.readings;
        if (d.on_disk)
            disk_held -= d.readings;
    }
    d.state = DOC_DONE;
    garbage.push_back(d.text);
    d.text = NULL;
}

void pop_done_front()
{
    while (!docs.empty() && docs.front().state == DOC_DONE) {
        docs.pop_front();
        if (next > 0)
            next--;
    }
}

/* Advances `next` over documents done out of order; returns the first waiting one's
 * index, or -1. */
long first_waiting()
{
    /* A document the broker refused waits again among others still in flight. */
    while (next < docs.size() && docs[next].state != DOC_WAITING)
        next++;
    return next < docs.size() ? (long)next : -1;
}

unsigned window()
{
    return probing ? 1u : broker_window;
}

bool pump_has_work()
{
    return connected && waiting > 0 && in_flight < window() &&
           (hold_until_ms == 0 || vesk_monotonic_ms() >= hold_until_ms);
}

/* Readings the outbox may hold now. */
unsigned long limit_now()
{
    if (!connected)
        return capacity;
    return capacity > OUTBOX_MIN_READINGS ? capacity : OUTBOX_MIN_READINGS;
}

/* Returns the count to log when a line is due: the first, then one every 10 s. */
ULONG rate_limited(rate_limit &r, ULONG n)
{
    r.total += n;
    LLONG now = vesk_monotonic_ms();
    if (r.logged != 0 && now - r.logged_ms < DROP_LOG_INTERVAL_MS)
        return 0;
    ULONG since = r.total - r.logged;
    r.logged = r.total;
    r.logged_ms = now;
    return since;
}

/* Drops the oldest waiting documents until the readings fit; returns the readings
 * dropped. In-flight documents stay: they may already be with the broker. */
unsigned long make_room()
{
    unsigned long dropped = 0;
    unsigned long lim = limit_now();
    while (held > lim) {
        long i = first_waiting();
        if (i < 0)
            break;
        dropped += docs[(size_t)i].readings;
        retire(docs[(size_t)i]);
        next++;
    }
    pop_done_front();
    return dropped;
}

/* Every document sent and not acknowledged waits again, in front, in its order; the
 * done ones among them leave. */
void requeue_in_flight()
{
    /* Documents still in flight behind one the broker refused, which waits again: at
     * most a window of them. */
    size_t end = next;
    for (size_t i = next; i < docs.size() && i < next + 2 * OUTBOX_WINDOW; i++)
        if (docs[i].state == DOC_SENT)
            end = i + 1;
    std::vector<outbox_doc> front;
    front.reserve(end);
    for (size_t i = 0; i < end; i++) {
        outbox_doc d = docs.front();
        docs.pop_front();
        if (d.state == DOC_DONE)
            continue;
        if (d.state == DOC_SENT) {
            in_flight--;
            waiting++;
        }
        d.state = DOC_WAITING;
        front.push_back(d);
    }
    for (size_t i = front.size(); i > 0; i--)
        docs.push_front(front[i - 1]);
    next = 0;
    in_flight = 0;
}

/* ---- A document the broker will not take ---------------------------------------------- */

/* The one-reading documents of a batch document: "type" and "sn" as they are, one
 * element of "data" each. Empty when the text does not parse or memory runs out. */
std::vector<char *> split_document(const char *text)
{
    std::vector<char *> parts;
    cJSON *root = cJSON_Parse(text);
    cJSON *data = root ? cJSON_GetObjectItemCaseSensitive(root, "data") : NULL;
    cJSON *elem = NULL;
    cJSON_ArrayForEach(elem, data)
    {
        cJSON *one = cJSON_CreateObject();
        cJSON *arr = cJSON_CreateArray();
        cJSON *copy = cJSON_Duplicate(elem, 1);
        bool ok = one && arr && copy;
        for (const char *key : {"type", "sn"}) {
            cJSON *v = root ? cJSON_GetObjectItemCaseSensitive(root, key) : NULL;
            ok = ok && v && cJSON_AddItemToObject(one, key, cJSON_Duplicate(v, 1));
        }
        ok = ok && cJSON_AddItemToArray(arr, copy);
        if (ok)
            copy = NULL;
        ok = ok && cJSON_AddItemToObject(one, "data", arr);
        if (ok)
            arr = NULL;
        char *printed = ok ? cJSON_PrintUnformatted(one) : NULL;
        cJSON_Delete(one);
        cJSON_Delete(arr);
        cJSON_Delete(copy);
        if (printed == NULL) {
            for (char *p : parts)
                cJSON_free(p);
            parts.clear();
            break;
        }
        parts.push_back(printed);
    }
    cJSON_Delete(root);
    return parts;
}

/* Replaces the waiting document at `i` by its one-reading documents, numbered just
 * after it, in its place. False when it cannot be split (it stays as it is). */
bool split_at(size_t i)
{
    outbox_doc d = docs[i];
    if (d.readings <= 1 || d.state != DOC_WAITING)
        return false;
    std::vector<char *> parts = split_document(d.text);
    if (parts.size() != d.readings) {
        for (char *p : parts)
            cJSON_free(p);
        return false;
    }
    std::vector<outbox_doc> ones;
    for (size_t k = 0; k < parts.size(); k++)
        ones.push_back({d.seq + k, parts[k], (unsigned)strlen(parts[k]), 1, DOC_WAITING,
                        d.on_disk, 0, d.made_ms, d.topic});
    retire(docs[i]);
    docs.erase(docs.begin() + (long)i);
    docs.insert(docs.begin() + (long)i, ones.begin(), ones.end());
    waiting += ones.size();
    held += ones.size();
    if (d.on_disk) /* the record of the whole document covers its parts */
        disk_held += ones.size();
    return true;
}

/* The front document has been refused OUTBOX_STRIKES times, and its size does not
 * explain it (documents as large went through, or none did and it cannot be made
 * smaller): the broker closes the connection at whatever it gets, as an access rule
 * that forbids the topic does. The readings stay, the pause grows (the connections
 * carry no acknowledgement), and the sizes learnt from this broker's refusals say
 * nothing: they are forgotten. Said once, and until a document goes through again no
 * document is split or dropped. */
void refuses_every_document(const outbox_doc &d, char *line, size_t cap)
{
    refused_len = 0;
    if (refuses_all_said)
        return;
    refuses_all_said = true;
    snprintf(line, cap,
             "MQTT: the broker closes the connection at every document on %s: check its access rules\n",
             d.topic[0] != '\0' ? d.topic : current_topic);
}

/* The front document has been refused OUTBOX_STRIKES times. Larger than every document
 * the broker took (or before it took any): split it, and from then on no document of
 * several readings at least that large goes out whole. A document of one reading is
 * dropped as too large only when smaller documents went through. Writes the log line
 * to write once the lock is gone. */
void give_up_front(char *line, size_t cap)
{
    outbox_doc d = docs.front();
    if (refuses_all_said || d.len <= acked_max_len) {
        refuses_every_document(d, line, cap);
        return;
    }
    if (split_at(0)) {
        refused_len = refused_len == 0 || d.len < refused_len ? d.len : refused_len;
        snprintf(line, cap,
                 "MQTT: the broker closed the connection at a document of %u bytes %d times in a row; sending its %u readings one to a document, and every document of several readings as large or larger from now on\n",
                 d.len, OUTBOX_STRIKES, (unsigned)d.readings);
        return;
    }
    if (acked_max_len == 0) {
        refuses_every_document(d, line, cap);
        return;
    }
    snprintf(line, cap,
             "MQTT: the broker closed the connection at a document of %u bytes %d times in a row; dropping its %u readings\n",
             d.len, OUTBOX_STRIKES, (unsigned)d.readings);
    stats_add(STAT_DROP_REFUSED, d.readings);
    retire(docs.front());
    pop_done_front();
}

/* A loss soon after a send may be the broker refusing what it got: the oldest document
 * in flight is the suspect when only it was out (probing), and each such loss in a row
 * is a strike against it. Returns true for a strike. */
bool judge_loss(LLONG now, char *line, size_t cap)
{
    bool suspicious = false;
    const outbox_doc *oldest = NULL;
    for (size_t i = 0; i < next; i++)
        if (docs[i].state == DOC_SENT) {
            oldest = &docs[i];
            break;
        }
    for (size_t i = 0; i < next; i++)
        if (docs[i].state == DOC_SENT && now - docs[i].sent_ms <= OUTBOX_SUSPECT_MS)
            suspicious = true;
    if (probing && oldest != NULL && now - oldest->sent_ms <= OUTBOX_SUSPECT_MS) {
        if (oldest->seq == suspect_seq) {
            suspect_strikes++;
        } else {
            suspect_seq = oldest->seq;
            suspect_strikes = 1;
        }
    } else {
        suspect_strikes = 0;
    }
    probing = suspicious;
    requeue_in_flight();
    bool strike = suspect_strikes > 0;
    if (suspect_strikes >= OUTBOX_STRIKES && !docs.empty() && docs.front().seq == suspect_seq) {
        give_up_front(line, cap);
        suspect_strikes = 0;
        suspect_seq = 0;
    }
    return strike;
}

/* The drop line says which limit it was: the offline buffer, or, connected, the floor the
 * outbox keeps whether the offline buffer is on or not (a broker that takes readings
 * slower than they come, or a library that refuses each send). */
void log_full_drops(ULONG n, bool floor)
{
    if (n != 0 && floor)
        vesk_log(LOG_WARNING, "outbox full while connected: %lu oldest readings dropped (%lu in all); %d readings were waiting for the broker to take them\n",
                 (unsigned long)n, (unsigned long)full_drops.total, OUTBOX_MIN_READINGS);
    else if (n != 0)
        vesk_log(LOG_WARNING, "offline buffer full: %lu oldest readings dropped (%lu in all)\n",
               (unsigned long)n, (unsigned long)full_drops.total);
}

/* The first refusal, then at most one line every 10 s with the count since the last. */
void log_refusal(int rc, ULONG since, ULONG total)
{
    if (since == 0)
        return;
    if (since == 1 && total == 1)
        vesk_log(LOG_WARNING, "Failed to start sendMessage, return code %d\n", rc);
    else
        vesk_log(LOG_WARNING, "Failed to start sendMessage, return code %d (%lu refused since the last line, %lu in all)\n",
               rc, (unsigned long)since, (unsigned long)total);
}

/* Frees the texts of documents done with (publish task). The two lists trade places,
 * so that neither allocates once it has grown. */
std::vector<char *> freeing;

void free_garbage()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (garbage.empty())
            return;
        freeing.swap(garbage);
    }
    for (char *p : freeing)
        cJSON_free(p);
    freeing.clear();
}

void wake()
{
    if (waker != NULL)
        waker();
}

unsigned publish_overhead(const char *topic)
{
    /* Fixed header (at most 5), topic length and topic, packet identifier. */
    return 5 + 2 + (unsigned)strlen(topic) + 2;
}

bool too_large_for_broker(const outbox_doc &d)
{
    const char *topic = d.topic[0] != '\0' ? d.topic : current_topic;
    /* The limit comes from MQTT 5, whose properties add their length and a topic alias. */
    return broker_max_packet != 0 &&
           d.len + publish_overhead(topic) + OUTBOX_V5_PROPERTIES > broker_max_packet;
}

/* A document of one reading that the broker's packet limit leaves no room for: it can
 * never go out. False when it is not such a document. */
bool drop_too_large(size_t i, char *line, size_t cap)
{
    outbox_doc &d = docs[i];
    if (d.readings != 1 || d.state != DOC_WAITING)
        return false;
    snprintf(line, cap,
             "MQTT: a document of %u bytes is larger than the broker takes (%u bytes a packet); dropping its reading\n",
             d.len, broker_max_packet);
    stats_add(STAT_DROP_REFUSED, d.readings);
    retire(d);
    pop_done_front();
    return true;
}

/* Takes the next waiting document for sending: marks it sent and gives its text, which
 * stays until the publish task frees it. */
bool take_next(uint64_t *seq, const char **topic, const char **text, unsigned *len, char *line,
               size_t cap)
{
    if (!pump_has_work())
        return false;
    long i = first_waiting();
    if (i < 0)
        return false;
    /* A document of several readings as large as one the broker refused goes out one
     * reading at a time. */
    if (refused_len != 0 && docs[(size_t)i].len >= refused_len)
        split_at((size_t)i);
    /* Made before this broker's packet limit was known (waiting through an outage). */
    while (too_large_for_broker(docs[(size_t)i])) {
        if (!split_at((size_t)i) && !drop_too_large((size_t)i, line, cap))
            break;
        i = first_waiting();
        if (i < 0)
            return false;
    }
    outbox_doc &d = docs[(size_t)i];
    LLONG now = vesk_monotonic_ms();
    if (in_flight == 0)
        progress_ms = now;
    d.state = DOC_SENT;
    d.sent_ms = now;
    waiting--;
    in_flight++;
    next = (size_t)i + 1;
    *topic = d.topic;
    *text = d.text;
    *len = d.len;
    *seq = d.seq;
    return true;
}

/* The library did not take the document: it waits again, first in line. */
void untake(uint64_t seq)
{
    long i = find_doc(seq);
    if (i < 0 || docs[(size_t)i].state != DOC_SENT)
        return;
    docs[(size_t)i].state = DOC_WAITING;
    in_flight--;
    waiting++;
    if ((size_t)i < next)
        next = (size_t)i;
}

/* ---- The spool under the head --------------------------------------------------------- */

/* Copies to disk, in their order, the documents not yet there that were made at or
 * before `made_before`. */
void copy_to_disk(LLONG made_before)
{
    for (size_t i = lower_bound_seq(copy_from); i < docs.size(); i++) {
        outbox_doc &d = docs[i];
        if (d.made_ms > made_before)
            return;
        if (d.state != DOC_DONE && !d.on_disk && spool_fits(d.len, d.readings) == TRUE) {
            spool_doc sd = {d.seq, d.readings, d.topic, d.text, d.len, FALSE};
            if (spool_put_copy(&sd) != TRUE)
                return;
            d.on_disk = true;
            disk_held += d.readings;
        }
        copy_from = d.seq + 1;
    }
}

/* A new document joins the tail on disk when the tail holds anything (the order) or
 * the head is full and the disk takes it. The head goes to disk first, being older. */
bool goes_to_tail(unsigned len, unsigned readings)
{
    if (spool_fits(len, readings) != TRUE)
        return false; /* it waits in memory */
    if (spool_tail_docs() != 0)
        return true;
    return held + readings > limit_now() && spool_writable() == TRUE;
}

/* The pause after a refusal: 1 s, doubling to 30 s. */
LLONG hold_pause_ms()
{
    LLONG ms = 1000LL << (hold_step < 5 ? hold_step : 5);
    return ms < HOLD_MAX_MS ? ms : HOLD_MAX_MS;
}

/* Holds the sending back, unless it is held already (the documents in flight with the
 * refused one are refused too: one step for them all). Returns the pause. */
LLONG hold_sending(LLONG now)
{
    if (hold_until_ms != 0 && now < hold_until_ms)
        return hold_until_ms - now;
    LLONG pause = hold_pause_ms();
    hold_step++;
    hold_until_ms = now + pause;
    hold_wake_due = true;
    return pause;
}

/* The refused document at `i` waits again in its place. */
void refused_waits_again(size_t i)
{
    docs[i].state = DOC_WAITING;
    in_flight--;
    waiting++;
    if (i < next)
        next = i;
}

/* Splits or drops a document the broker refused as too large; the line to write. */
void refused_too_large(size_t i, char *line, size_t cap)
{
    outbox_doc d = docs[i];
    if (split_at(i)) {
        refused_len = refused_len == 0 || d.len < refused_len ? d.len : refused_len;
        snprintf(line, cap,
                 "MQTT: the broker refused a document of %u bytes as too large; sending its %u readings one to a document, and every document of several readings as large or larger from now on\n",
                 d.len, (unsigned)d.readings);
        return;
    }
    snprintf(line, cap,
             "MQTT: the broker refused a document of %u bytes as too large; dropping its %u readings\n",
             d.len, (unsigned)d.readings);
    stats_add(STAT_DROP_REFUSED, d.readings);
    retire(docs[i]);
    pop_done_front();
}

} // namespace

extern "C" {

void outbox_setup(void)
{
    std::lock_guard<std::mutex> guard(lock);
    for (outbox_doc &d : docs)
        cJSON_free(d.text);
    docs.clear();
    for (char *p : garbage)
        cJSON_free(p);
    garbage.clear();
    next = 0;
    in_flight = 0;
    waiting = 0;
    held = 0;
    long n = settings_number(SET_MQTT_OFFLINE_BUFFER);
    capacity = n > 0 ? (unsigned long)n : 0;
    next_seq = SEQ_STEP;
    connected = false;
    probing = false;
    progress_ms = 0;
    suspect_seq = 0;
    suspect_strikes = 0;
    refused_len = 0;
    acked_max_len = 0;
    acked_this_connection = false;
    refuses_all_said = false;
    broker_window = OUTBOX_WINDOW;
    broker_max_packet = 0;
    hold_until_ms = 0;
    hold_step = 0;
    hold_wake_due = false;
    refusal_said = 0;
    refused_this_connection = false;
    full_drops = rate_limit{};
    refusals = rate_limit{};
    copy_from = 0;
    disk_held = 0;
}

void outbox_set_sender(outbox_send_fn send, outbox_ready_fn ready)
{
    std::lock_guard<std::mutex> guard(lock);
    sender = send;
    sender_ready = ready;
}

void outbox_set_wake(outbox_wake_fn fn)
{
    std::lock_guard<std::mutex> guard(lock);
    waker = fn;
}

BOOL outbox_takes_new(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return connected || capacity > 0 || spool_writable() || spool_tail_docs() != 0 ? TRUE
                                                                                   : FALSE;
}

void outbox_put(char *text, unsigned len, unsigned readings)
{
    ULONG report = 0;
    bool floor = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        bool spool_on = spool_writable() == TRUE || spool_tail_docs() != 0;
        if (!connected && capacity == 0 && !spool_on) {
            stats_add(STAT_DROP_DISCONNECTED, readings);
            cJSON_free(text);
            return;
        }
        LLONG now = vesk_monotonic_ms();
        outbox_doc d = {next_seq,    text, len, (unsigned short)readings, DOC_WAITING, false, 0,
                        now, current_topic};
        next_seq += SEQ_STEP;
        if (spool_on && goes_to_tail(len, readings)) {
            copy_to_disk(INT64_MAX);
            spool_doc sd = {d.seq, readings, d.topic, text, len, TRUE};
            spool_put_tail(&sd);
            return;
        }
        docs.push_back(d);
        waiting++;
        held += readings;
        if (!connected && spool_writable() == TRUE)
            copy_to_disk(INT64_MAX);
        unsigned long dropped = make_room();
        if (dropped != 0) {
            stats_add(STAT_DROP_OFFLINE_FULL, dropped);
            report = rate_limited(full_drops, dropped);
            floor = connected && capacity < OUTBOX_MIN_READINGS;
        }
    }
    log_full_drops(report, floor);
}

void outbox_pump(void)
{
    free_garbage();
    outbox_ready_fn ready;
    {
        std::lock_guard<std::mutex> guard(lock);
        ready = sender_ready;
    }
    if (ready != NULL && ready() != TRUE)
        return;
    for (;;) {
        uint64_t seq = 0;
        const char *topic = NULL;
        const char *text = NULL;
        unsigned len = 0;
        outbox_send_fn send;
        char line[256];
        line[0] = '\0';
        bool took;
        {
            std::lock_guard<std::mutex> guard(lock);
            send = sender;
            took = send != NULL && take_next(&seq, &topic, &text, &len, line, sizeof line);
        }
        if (line[0] != '\0')
            vesk_log(LOG_WARNING, "%s", line);
        if (!took)
            return;
        int rc = send(topic, text, len, seq_context(seq));
        if (rc == 0)
            continue;
        ULONG since = 0, total = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            untake(seq);
            /* A send that lost the race with a dropping connection is no refusal: the
             * document simply waits for the next connection. */
            if (rc != -3 /* MQTTASYNC_DISCONNECTED */) {
                stats_add(STAT_SEND_REFUSED, 1);
                since = rate_limited(refusals, 1);
                total = refusals.total;
            }
        }
        log_refusal(rc, since, total);
        return; /* try again at the next reading or acknowledgement */
    }
}

void outbox_refused(void *context, outbox_refusal why, const char *words)
{
    char line[512];
    line[0] = '\0';
    {
        std::lock_guard<std::mutex> guard(lock);
        long i = find_doc(context_seq(context));
        if (i < 0 || docs[(size_t)i].state != DOC_SENT)
            return; /* waiting again after a loss, or gone */
        refused_waits_again((size_t)i);
        refused_this_connection = true;
        const char *topic = docs[(size_t)i].topic[0] != '\0' ? docs[(size_t)i].topic : current_topic;
        if (why == OUTBOX_REFUSED_TOO_LARGE) {
            refused_too_large((size_t)i, line, sizeof line);
        } else {
            LLONG pause = hold_sending(vesk_monotonic_ms());
            unsigned bit = 1u << why;
            if (!(refusal_said & bit)) {
                refusal_said |= bit;
                const char *what = why == OUTBOX_REFUSED_FORBIDDEN ? "the broker refuses documents on"
                                   : why == OUTBOX_REFUSED_QUOTA   ? "the broker's quota is exceeded for documents on"
                                                                   : "the broker refused a document on";
                snprintf(line, sizeof line,
                         "MQTT: %s %s: %s; the readings are kept, the next try in %lld s\n", what,
                         topic, words, (long long)((pause + 999) / 1000));
            }
        }
    }
    if (line[0] != '\0')
        vesk_log(LOG_WARNING, "%s", line);
    wake();
}

void outbox_tick(void)
{
    bool due;
    {
        std::lock_guard<std::mutex> guard(lock);
        due = hold_wake_due && vesk_monotonic_ms() >= hold_until_ms;
        if (due)
            hold_wake_due = false;
    }
    if (due)
        wake();
}

void outbox_delivered(void *context)
{
    bool more = false;
    bool refill = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        long i = find_doc(context_seq(context));
        if (i >= 0 && docs[(size_t)i].state != DOC_DONE) {
            outbox_doc &d = docs[(size_t)i];
            stats_add(STAT_PUBLISHED, d.readings);
            if (d.seq == suspect_seq)
                suspect_strikes = 0;
            acked_max_len = std::max(acked_max_len, d.len);
            acked_this_connection = true;
            refuses_all_said = false;
            hold_step = 0;
            refusal_said = 0;
            retire(d);
            pop_done_front();
        }
        probing = false;
        progress_ms = vesk_monotonic_ms();
        more = pump_has_work();
        unsigned long lim = limit_now();
        refill = (held == 0 || held + std::min<unsigned long>(32, lim / 2) <= lim) &&
                 spool_tail_docs() != 0;
    }
    if (more)
        wake();
    if (refill)
        spool_wake();
}

void outbox_connected(void)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        connected = true;
        acked_this_connection = false;
        refused_this_connection = false;
        progress_ms = vesk_monotonic_ms();
    }
    wake();
    /* The head may take more while connected: the tail's next documents come. */
    if (spool_tail_docs() != 0)
        spool_wake();
}

void outbox_broker_changed(void)
{
    std::lock_guard<std::mutex> guard(lock);
    /* A document of a size the last broker took may be too large here: refused, it is
     * split, not taken for a refusal of every document. */
    acked_max_len = 0;
}

BOOL outbox_connection_lost(void)
{
    char line[320];
    line[0] = '\0';
    bool strike;
    {
        std::lock_guard<std::mutex> guard(lock);
        connected = false;
        strike = judge_loss(vesk_monotonic_ms(), line, sizeof(line));
        /* A broker that refused by its PUBACK and then closed the connection (mosquitto
         * 2.0.11 does so when its queues have no limit) refused documents: no other client
         * took the connection over. */
        if (refused_this_connection && !acked_this_connection)
            strike = true;
        /* With the broker away everything waiting goes to disk at once. */
        if (spool_writable() == TRUE)
            copy_to_disk(INT64_MAX);
    }
    if (line[0] != '\0')
        vesk_printf("%s", line);
    wake();
    return strike ? TRUE : FALSE;
}

void outbox_set_broker_limits(unsigned receive_max, unsigned max_packet)
{
    std::lock_guard<std::mutex> guard(lock);
    /* Room for the status topics' messages beside the documents. */
    unsigned room = receive_max > 2 ? receive_max - 2 : 1;
    broker_window = room < OUTBOX_WINDOW ? room : OUTBOX_WINDOW;
    broker_max_packet = max_packet;
}

unsigned outbox_publish_overhead(const char *topic)
{
    return publish_overhead(topic);
}

BOOL outbox_connection_acked(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return acked_this_connection ? TRUE : FALSE;
}

BOOL outbox_stalled(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return connected && in_flight > 0 &&
                   vesk_monotonic_ms() - progress_ms >= OUTBOX_ACK_TIMEOUT_MS
               ? TRUE
               : FALSE;
}

unsigned long outbox_readings(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return held;
}

unsigned outbox_in_flight(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return in_flight;
}

BOOL outbox_wait_empty(unsigned wait_ms)
{
    LLONG end = vesk_monotonic_ms() + (LLONG)wait_ms;
    for (;;) {
        if (outbox_readings() == 0)
            return TRUE;
        if (vesk_monotonic_ms() >= end)
            return FALSE;
        struct timespec ts = {0, 10 * 1000000L};
        nanosleep(&ts, NULL);
    }
}

unsigned long outbox_drop_all(void)
{
    std::lock_guard<std::mutex> guard(lock);
    unsigned long n = held;
    for (outbox_doc &d : docs)
        if (d.state != DOC_DONE)
            retire(d);
    docs.clear();
    next = 0;
    stats_add(STAT_DROP_STOP, n);
    return n;
}

/* ---- Topics ----------------------------------------------------------------------------- */

const char *outbox_topic(const char *topic)
{
    /* A node-based set: its strings never move. Few topics ever exist (one a
     * configuration), so they are kept for the life of the process. */
    static std::mutex topics_lock;
    static std::set<std::string> topics;
    std::lock_guard<std::mutex> guard(topics_lock);
    return topics.insert(topic != NULL ? topic : "").first->c_str();
}

void outbox_set_topic(const char *topic)
{
    const char *t = outbox_topic(topic);
    std::lock_guard<std::mutex> guard(lock);
    current_topic = t;
}

/* ---- For the spool's thread --------------------------------------------------------------- */

void outbox_spool_resume(uint64_t after_seq)
{
    std::lock_guard<std::mutex> guard(lock);
    uint64_t start = (after_seq / SEQ_STEP + 1) * SEQ_STEP;
    if (start > next_seq)
        next_seq = start;
}

void outbox_spool_due(LLONG made_before_ms)
{
    std::lock_guard<std::mutex> guard(lock);
    copy_to_disk(made_before_ms);
}

LLONG outbox_spool_next_due(void)
{
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = lower_bound_seq(copy_from); i < docs.size(); i++)
        if (docs[i].state != DOC_DONE && !docs[i].on_disk)
            return docs[i].made_ms;
    return -1;
}

unsigned long outbox_spool_room(void)
{
    std::lock_guard<std::mutex> guard(lock);
    unsigned long lim = limit_now();
    return held < lim ? lim - held : 0;
}

void outbox_spool_refill(spool_doc *batch, unsigned n)
{
    bool send;
    {
        std::lock_guard<std::mutex> guard(lock);
        LLONG now = vesk_monotonic_ms();
        for (unsigned i = 0; i < n; i++) {
            const spool_doc &sd = batch[i];
            docs.push_back({sd.seq, sd.text, sd.len, (unsigned short)sd.readings, DOC_WAITING,
                            sd.on_disk == TRUE, 0, now, sd.topic});
            waiting++;
            held += sd.readings;
            if (sd.on_disk == TRUE)
                disk_held += sd.readings;
            if (sd.seq >= next_seq)
                next_seq = (sd.seq / SEQ_STEP + 1) * SEQ_STEP;
            spool_tail_taken(sd.seq, sd.readings);
        }
        send = pump_has_work();
    }
    if (send)
        wake();
}

void outbox_spool_lost(const uint64_t *seqs, unsigned n)
{
    std::lock_guard<std::mutex> guard(lock);
    for (unsigned k = 0; k < n; k++) {
        long i = find_doc(seqs[k]);
        if (i < 0)
            continue;
        outbox_doc &d = docs[(size_t)i];
        if (d.on_disk && d.state != DOC_DONE)
            disk_held -= d.readings;
        d.on_disk = false;
        copy_from = std::min(copy_from, d.seq);
    }
}

uint64_t outbox_acked_below(void)
{
    std::lock_guard<std::mutex> guard(lock);
    for (const outbox_doc &d : docs)
        if (d.state != DOC_DONE)
            return d.seq;
    uint64_t tail = spool_tail_first();
    return tail != UINT64_MAX ? tail : next_seq;
}

unsigned long outbox_spooled_readings(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return disk_held;
}

unsigned long outbox_stop_spooled(void)
{
    std::lock_guard<std::mutex> guard(lock);
    unsigned long kept = disk_held;
    unsigned long dropped = held - disk_held;
    for (outbox_doc &d : docs)
        if (d.state != DOC_DONE)
            retire(d);
    docs.clear();
    next = 0;
    stats_add(STAT_DROP_STOP, dropped);
    return kept;
}

const spool_head *outbox_spool_head(void)
{
    static const spool_head head = {
        outbox_spool_resume, outbox_spool_due,   outbox_spool_next_due,
        outbox_spool_room,   outbox_spool_refill, outbox_spool_lost,
        outbox_acked_below,  outbox_spooled_readings, outbox_topic,
    };
    return &head;
}

} /* extern "C" */
