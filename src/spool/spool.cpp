/*
 * Spool: the documents waiting for the broker, on disk; see spool.h.
 *
 * The thread's loop: take the copies and the tail documents handed over, write them
 * (copies first: they are older), sync once the oldest unsynced write is a sync
 * interval old, read the tail back into the outbox while its head has room, delete the
 * segments wholly acknowledged, keep the ledger, and keep the disk within its limit.
 */
#include "spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "../comm/log.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../comm/stats.h"
#include "spool_reader.h"
#include "spool_record.h"

namespace
{

constexpr uint64_t SEGMENT_BYTES_MAX = 4u << 20;
constexpr size_t WRITE_BUFFER_BYTES = 64 * 1024;
constexpr LLONG IDLE_WAIT_MS = 5000;
constexpr LLONG DROP_LOG_INTERVAL_MS = 10000;
/* The head is refilled once this many readings of room have come free (or it is empty),
 * not at every acknowledgement. */
constexpr unsigned long REFILL_STEP = 32;
/* Documents read back at once, under one take of the outbox's lock. */
constexpr unsigned REFILL_BATCH = 64;
/* Documents handed over are written together once the oldest has waited this long (or
 * a write buffer's worth has come): a write and a wake-up a batch, not a document. */
constexpr LLONG COALESCE_MS_MAX = 100;
/* Tail documents waiting for a disk that does not keep up, at most. */
constexpr size_t PENDING_MAX_BYTES = 8u << 20;

struct segment {
    std::string name;
    int fd;
    uint64_t bytes;          /* sound bytes; the next record of the active one goes here */
    uint64_t last_seq;       /* the highest document number in it */
    unsigned long docs;      /* tail documents in it not yet read back */
    unsigned long readings;  /* and their readings */
    std::string topic;       /* the topic its last record stands under */
};

/* ---- Shared with the outbox (guarded by `lock`) ------------------------------------------ */

std::mutex lock;
std::condition_variable cv;
bool configured;
bool running;
bool writable;
bool woken;
bool stop_asked;
bool flush_asked;
bool flush_done;
std::deque<spool_doc> copies;  /* head documents to write */
std::deque<spool_doc> pending; /* tail documents not yet on disk */
unsigned long pending_readings;
size_t pending_bytes;           /* of the copies and the tail documents not yet written */
LLONG pending_since = -1;       /* when the oldest of them was handed over */
unsigned long slow_drops;       /* tail documents dropped while the disk did not keep up */
unsigned long tail_docs, tail_readings;
uint64_t tail_first = UINT64_MAX;
unsigned long lost_at_stop;
unsigned long spooled_at_stop;

/* ---- The thread's own ----------------------------------------------------------------------- */

std::thread worker;
spool_head head; /* the queue's head in memory, which the host names at the start */
std::string dir;
int dir_fd = -1;
int lock_fd = -1;
uint64_t max_bytes;
uint64_t segment_bytes;
LLONG sync_ms;
unsigned long memory_cap; /* tail readings kept in memory while the disk fails */

std::deque<segment> segs; /* oldest first */
bool active_open;         /* the last segment takes appends */
uint64_t total_bytes;
unsigned long disk_docs, disk_readings; /* tail documents on disk, not read back */
size_t read_seg;                        /* the segment the tail is read from */
bool reader_open;
spool_reader reader;
std::string read_topic;
LLONG dirty_since = -1;
bool dir_dirty;
uint64_t ledger_value;
LLONG ledger_ms;
LLONG retry_at;
std::vector<unsigned char> wbuf;

struct rate_limit {
    unsigned long total, logged;
    LLONG logged_ms;
};
rate_limit full_drops;

/* ---- Small helpers -------------------------------------------------------------------------- */

std::string path_of(const std::string &name)
{
    return dir + "/" + name;
}

std::string segment_name(uint64_t seq)
{
    char name[32];
    snprintf(name, sizeof name, "%016llx.seg", (unsigned long long)seq);
    return name;
}

bool is_segment_name(const char *name)
{
    size_t n = strlen(name);
    return n == 20 && strcmp(name + 16, ".seg") == 0 &&
           strspn(name, "0123456789abcdef") == 16;
}

void free_doc(spool_doc &d)
{
    cJSON_free(d.text);
    d.text = NULL;
}

void count_dropped(unsigned long readings)
{
    if (readings == 0)
        return;
    stats_add(STAT_DROP_SPOOL, readings);
    full_drops.total += readings;
    LLONG now = vesk_monotonic_ms();
    if (full_drops.logged != 0 && now - full_drops.logged_ms < DROP_LOG_INTERVAL_MS)
        return;
    vesk_log(LOG_WARNING, "spool full: %lu oldest readings dropped (%lu in all)\n",
                full_drops.total - full_drops.logged, full_drops.total);
    full_drops.logged = full_drops.total;
    full_drops.logged_ms = now;
}

int sync_dir()
{
    return dir_fd >= 0 ? fsync(dir_fd) : 0;
}

/* ---- Directory, lock and ledger -------------------------------------------------------------- */

/* Makes the directory and its parents as needed (0750). */
int make_dir(const std::string &d)
{
    std::string part;
    for (size_t i = 1; i <= d.size(); i++) {
        if (i == d.size() || d[i] == '/') {
            part = d.substr(0, i);
            if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

/* TRUE when the lock file in the directory `fd` is the one this gateway holds. */
bool holds_lock(int fd)
{
    struct stat held, there;
    return lock_fd >= 0 && fstat(lock_fd, &held) == 0 && fstatat(fd, "lock", &there, 0) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

/* Opens the directory and takes its lock. -1 with errno (EWOULDBLOCK: another gateway
 * holds it). */
int open_dir()
{
    if (make_dir(dir) != 0)
        return -1;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (holds_lock(fd)) { /* a retry: the lock is still ours */
        close(dir_fd);
        dir_fd = fd;
        return 0;
    }
    /* Read-only: a lock needs no write, and the file system may then still be remounted. */
    int lfd = openat(fd, "lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0640);
    if (lfd < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(lfd);
        close(fd);
        errno = e;
        return -1;
    }
    if (lock_fd >= 0)
        close(lock_fd);
    if (dir_fd >= 0)
        close(dir_fd);
    dir_fd = fd;
    lock_fd = lfd;
    return 0;
}

const char ledger_format[] = "acked-below %016llx crc %08x\n";

/* The ledger's number, or FALSE when there is none or it does not read back. */
bool read_ledger(uint64_t *value)
{
    FILE *f = fopen(path_of("ledger").c_str(), "re");
    if (f == NULL)
        return false;
    unsigned long long v = 0;
    unsigned crc = 0;
    int n = fscanf(f, "acked-below %16llx crc %8x", &v, &crc);
    fclose(f);
    if (n != 2 || spool_crc32(0, &v, sizeof v) != crc)
        return false;
    *value = v;
    return true;
}

int write_ledger(uint64_t value)
{
    unsigned long long v = value;
    char text[64];
    int len = snprintf(text, sizeof text, ledger_format, v,
                       (unsigned)spool_crc32(0, &v, sizeof v));
    std::string tmp = path_of("ledger.tmp");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    bool ok = write(fd, text, (size_t)len) == len && fdatasync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path_of("ledger").c_str()) != 0)
        return -1;
    return sync_dir();
}

/* ---- Start-up: what the directory holds ------------------------------------------------------ */

std::vector<std::string> segment_files()
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return names;
    while (struct dirent *e = readdir(d))
        if (is_segment_name(e->d_name))
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void set_aside(const std::string &name, const char *why)
{
    std::string bad = path_of(name + ".bad");
    if (rename(path_of(name).c_str(), bad.c_str()) == 0)
        vesk_log(LOG_WARNING, "spool: %s cannot be read (%s); set aside as %s.bad\n", name.c_str(), why,
                    name.c_str());
    else
        vesk_log(LOG_ERR, "spool: %s cannot be read (%s) nor set aside (%s); left as it is\n",
                    name.c_str(), why, strerror(errno));
}

/* Counts the tail documents of one segment, cuts its torn tail off. FALSE when it
 * cannot be read. */
bool scan_segment(segment &s, uint64_t acked_below)
{
    struct stat st;
    if (fstat(s.fd, &st) != 0)
        return false;
    char magic[SPOOL_FILE_MAGIC_LEN];
    if (st.st_size < SPOOL_FILE_MAGIC_LEN ||
        pread(s.fd, magic, sizeof magic, 0) != (ssize_t)sizeof magic ||
        memcmp(magic, SPOOL_FILE_MAGIC, sizeof magic) != 0) {
        errno = EINVAL;
        return false;
    }
    spool_reader r;
    spool_reader_open(&r, s.fd, SPOOL_FILE_MAGIC_LEN, (uint64_t)st.st_size);
    spool_frame f;
    spool_skip skip;
    uint64_t at = 0;
    uint64_t good_end = SPOOL_FILE_MAGIC_LEN;
    for (;;) {
        spool_read_result res = spool_reader_next(&r, &f, &skip, &at);
        if (res == SPOOL_READ_ERROR)
            return false;
        if (res == SPOOL_READ_END)
            break;
        good_end = at + f.total_len;
        if (f.kind != SPOOL_REC_DOC)
            continue;
        s.last_seq = std::max(s.last_seq, f.seq);
        if (f.seq >= acked_below) {
            s.docs++;
            s.readings += f.readings;
        }
    }
    s.bytes = good_end;
    if (good_end < (uint64_t)st.st_size) {
        uint64_t cut = (uint64_t)st.st_size - good_end;
        if (ftruncate(s.fd, (off_t)good_end) == 0)
            vesk_log(LOG_WARNING, "spool: %s: torn tail of %llu bytes cut off at byte %llu\n",
                        s.name.c_str(), (unsigned long long)cut, (unsigned long long)good_end);
        else
            vesk_log(LOG_WARNING, "spool: %s: torn tail of %llu bytes at byte %llu, not cut off (%s)\n",
                        s.name.c_str(), (unsigned long long)cut, (unsigned long long)good_end,
                        strerror(errno));
    }
    return true;
}

/* Opens and checks one segment found at start-up. FALSE when it is set aside or, holding
 * nothing that waits, deleted. */
bool take_in(const std::string &name, uint64_t acked_below, segment *out)
{
    segment s{name, -1, 0, 0, 0, 0, ""};
    s.fd = open(path_of(name).c_str(), O_RDWR | O_CLOEXEC);
    if (s.fd < 0) {
        set_aside(name, strerror(errno));
        return false;
    }
    if (!scan_segment(s, acked_below)) {
        set_aside(name, errno == EINVAL ? "not a spool segment" : strerror(errno));
        close(s.fd);
        return false;
    }
    if (s.docs == 0) { /* empty, or every document in it acknowledged */
        close(s.fd);
        unlink(path_of(name).c_str());
        return false;
    }
    *out = s;
    return true;
}

/* The first document number a segment's name gives. */
uint64_t name_seq(const std::string &name)
{
    return strtoull(name.substr(0, 16).c_str(), NULL, 16);
}

/* What start-up found, for the thread to finish: the older segments are checked by the
 * thread, so that a large spool on a slow card never holds start-up (nor the watchdog's
 * first feed) up; only the newest, which alone may have a torn tail, is checked before. */
struct found_spool {
    std::vector<std::string> older;
    bool have_newest;
    segment newest;
    uint64_t acked_below;
};
found_spool found;
bool recovering; /* guarded by `lock`: the tail's count holds one stand-in meanwhile */

/* Checks the newest segment and lists the others; returns the highest document number
 * any of them can hold. */
uint64_t recover_newest(uint64_t acked_below)
{
    std::vector<std::string> names = segment_files();
    uint64_t top = 0;
    for (const std::string &name : names)
        top = std::max(top, name_seq(name));
    found = found_spool{};
    found.acked_below = acked_below;
    while (!names.empty()) {
        std::string name = names.back();
        names.pop_back();
        if (take_in(name, acked_below, &found.newest)) {
            found.have_newest = true;
            top = std::max(top, found.newest.last_seq);
            break;
        }
    }
    found.older = names;
    return top;
}

void add_found(const segment &s)
{
    total_bytes += s.bytes;
    disk_docs += s.docs;
    disk_readings += s.readings;
    segs.push_back(s);
}

/* The thread's first job: the older segments checked and counted, then the tail's count
 * made true. */
void finish_recovery()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!recovering)
            return;
    }
    for (const std::string &name : found.older) {
        segment s;
        if (take_in(name, found.acked_below, &s))
            add_found(s);
    }
    if (found.have_newest)
        add_found(found.newest);
    found = found_spool{};
    /* Said before the spool counts as ready, so that whoever waits for it finds the line. */
    if (disk_docs != 0) {
        stats_add(STAT_RECOVERED, disk_readings);
        vesk_printf("spool: %lu readings in %lu documents found in %s, sent before any new reading\n",
                    disk_readings, disk_docs, dir.c_str());
    }
    std::lock_guard<std::mutex> guard(lock);
    tail_docs = tail_docs - 1 + disk_docs;
    tail_readings += disk_readings;
    if (tail_docs == 0)
        tail_first = UINT64_MAX;
    recovering = false;
}

/* ---- Writing --------------------------------------------------------------------------------- */

void close_segment(segment &s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

/* A new active segment for documents from `seq` on. */
bool open_segment(uint64_t seq)
{
    segment s{segment_name(seq), -1, SPOOL_FILE_MAGIC_LEN, 0, 0, 0, ""};
    s.fd = openat(dir_fd, s.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (s.fd < 0)
        return false;
    if (write(s.fd, SPOOL_FILE_MAGIC, SPOOL_FILE_MAGIC_LEN) != SPOOL_FILE_MAGIC_LEN) {
        int e = errno == 0 ? ENOSPC : errno;
        close(s.fd);
        unlinkat(dir_fd, s.name.c_str(), 0);
        errno = e;
        return false;
    }
    total_bytes += SPOOL_FILE_MAGIC_LEN;
    segs.push_back(s);
    active_open = true;
    dir_dirty = true;
    if (dirty_since < 0)
        dirty_since = vesk_monotonic_ms();
    return true;
}

/* Writes the buffer to the active segment; on an error the segment is cut back to its
 * last sound record. */
bool flush_buffer()
{
    if (wbuf.empty())
        return true;
    segment &s = segs.back();
    size_t done = 0;
    while (done < wbuf.size()) {
        ssize_t n = pwrite(s.fd, wbuf.data() + done, wbuf.size() - done, (off_t)(s.bytes + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = n == 0 ? ENOSPC : errno;
            if (ftruncate(s.fd, (off_t)s.bytes) != 0) {
                /* The reader passes over what is left of the record. */
            }
            wbuf.clear();
            errno = e;
            return false;
        }
        done += (size_t)n;
    }
    s.bytes += wbuf.size();
    total_bytes += wbuf.size();
    wbuf.clear();
    if (dirty_since < 0)
        dirty_since = vesk_monotonic_ms();
    return true;
}

bool sync_active()
{
    if (!active_open || segs.empty())
        return true;
    return fdatasync(segs.back().fd) == 0;
}

void append_record(unsigned kind, unsigned readings, uint64_t seq, const char *body, unsigned len)
{
    size_t at = wbuf.size();
    wbuf.resize(at + SPOOL_REC_HEADER + len);
    spool_frame_encode(kind, readings, seq, body, len, wbuf.data() + at);
}

/* Puts one document into the buffer of the active segment (after its topic, where the
 * segment stands under another). Tail documents are counted in their segment. */
void buffer_doc(const spool_doc &d, bool tail)
{
    segment &s = segs.back();
    if (s.topic != d.topic) {
        append_record(SPOOL_REC_TOPIC, 0, d.seq, d.topic, (unsigned)strlen(d.topic));
        s.topic = d.topic;
    }
    append_record(SPOOL_REC_DOC, d.readings, d.seq, d.text, d.len);
    s.last_seq = std::max(s.last_seq, d.seq);
    if (tail) {
        s.docs++;
        s.readings += d.readings;
        disk_docs++;
        disk_readings += d.readings;
    }
}

/* Tail documents that were in the buffer when a write failed: not on disk after all. */
void uncount(const std::vector<spool_doc> &docs, size_t from, size_t to, bool tail)
{
    if (!tail)
        return;
    segment &s = segs.back();
    for (size_t i = from; i < to; i++) {
        s.docs--;
        s.readings -= docs[i].readings;
        disk_docs--;
        disk_readings -= docs[i].readings;
    }
}

/* Closes the active segment, synced, so that only the newest segment can ever hold
 * unsynced bytes. */
bool close_active()
{
    if (!sync_active())
        return false;
    active_open = false;
    return true;
}

/* Writes a list in order, a new segment whenever the active one is full. Returns how
 * many documents reached the file; on an error errno says why. */
size_t write_list(std::vector<spool_doc> &docs, bool tail)
{
    size_t from = 0; /* the documents before it are in the file */
    for (size_t i = 0; i < docs.size(); i++) {
        const spool_doc &d = docs[i];
        size_t need = 2 * SPOOL_REC_HEADER + strlen(d.topic) + d.len;
        if (active_open && segs.back().bytes + wbuf.size() + need > segment_bytes &&
            segs.back().bytes > SPOOL_FILE_MAGIC_LEN) {
            if (!flush_buffer()) {
                int e = errno;
                uncount(docs, from, i, tail);
                errno = e;
                return from;
            }
            from = i;
            if (!close_active())
                return from;
        }
        if (!active_open && !open_segment(d.seq))
            return from;
        buffer_doc(d, tail);
        if (wbuf.size() >= WRITE_BUFFER_BYTES) {
            if (!flush_buffer()) {
                int e = errno;
                uncount(docs, from, i + 1, tail);
                errno = e;
                return from;
            }
            from = i + 1;
        }
    }
    if (!flush_buffer()) {
        int e = errno;
        uncount(docs, from, docs.size(), tail);
        errno = e;
        return from;
    }
    return docs.size();
}

/* ---- Failure and retry ------------------------------------------------------------------------ */

void set_writable(bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    writable = on;
}

void fail(const char *what, int err)
{
    vesk_log(LOG_ERR, "spool: %s: %s failed: %s; readings wait in memory only, the disk is tried again in %d s\n",
                dir.c_str(), what, strerror(err), SPOOL_RETRY_MS / 1000);
    wbuf.clear();
    if (active_open)
        active_open = false; /* a new segment after the retry */
    set_writable(false);
    retry_at = vesk_monotonic_ms() + SPOOL_RETRY_MS;
}

void retry()
{
    if (open_dir() != 0) {
        retry_at = vesk_monotonic_ms() + SPOOL_RETRY_MS;
        return;
    }
    vesk_printf("spool: %s takes documents again\n", dir.c_str());
    set_writable(true);
    /* What the head holds that never reached the disk goes there now. */
    head.copy_due(INT64_MAX);
}

/* ---- One pass of the thread ------------------------------------------------------------------- */

template <typename T> std::vector<T> take_all(std::deque<T> &q)
{
    std::vector<T> out(q.begin(), q.end());
    q.clear();
    return out;
}

LLONG coalesce_ms()
{
    return std::max<LLONG>(1, std::min<LLONG>(COALESCE_MS_MAX, sync_ms / 10));
}

/* The copies and the tail documents are about to be written (lock held): what they
 * wait from now on counts from now. */
LLONG taken_since = -1;
void note_taken()
{
    if (pending_since >= 0 && (taken_since < 0 || pending_since < taken_since))
        taken_since = pending_since;
    pending_since = -1;
    pending_bytes = 0;
}

/* TRUE when what was handed over is due to be written. */
bool write_due(LLONG now, bool flushing)
{
    std::lock_guard<std::mutex> guard(lock);
    return flushing || pending_bytes >= WRITE_BUFFER_BYTES ||
           (pending_since >= 0 && now - pending_since >= coalesce_ms());
}

/* A sync is due a sync interval after the oldest document written was handed over, not
 * after it was written. */
void date_dirty()
{
    if (dirty_since >= 0 && taken_since >= 0 && taken_since < dirty_since)
        dirty_since = taken_since;
    taken_since = -1;
}

void write_copies()
{
    std::vector<spool_doc> docs;
    {
        std::lock_guard<std::mutex> guard(lock);
        docs = take_all(copies);
        note_taken();
    }
    if (docs.empty())
        return;
    size_t done = writable ? write_list(docs, false) : 0;
    int e = errno;
    if (done < docs.size()) {
        std::vector<uint64_t> lost;
        for (size_t i = done; i < docs.size(); i++)
            lost.push_back(docs[i].seq);
        head.lost(lost.data(), (unsigned)lost.size());
        if (writable)
            fail("write", e);
    }
    for (spool_doc &d : docs)
        free_doc(d);
}

void write_pending()
{
    std::vector<spool_doc> docs;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!writable)
            return;
        docs = take_all(pending);
        pending_readings = 0;
        note_taken();
    }
    if (docs.empty())
        return;
    size_t done = write_list(docs, true);
    int e = errno;
    for (size_t i = 0; i < done; i++)
        free_doc(docs[i]);
    if (done == docs.size())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = docs.size(); i > done; i--) {
            pending.push_front(docs[i - 1]);
            pending_readings += docs[i - 1].readings;
            pending_bytes += docs[i - 1].len;
        }
        if (pending_since < 0) /* due again as soon as the disk is back */
            pending_since = vesk_monotonic_ms();
    }
    fail("write", e);
}

void maybe_sync(LLONG now, bool force)
{
    if (dirty_since < 0 || (!force && now - dirty_since < sync_ms))
        return;
    if (!writable)
        return;
    if (!sync_active() || (dir_dirty && sync_dir() != 0)) {
        fail("fsync", errno);
        return;
    }
    dir_dirty = false;
    dirty_since = -1;
}

/* ---- Reading the tail back ------------------------------------------------------------------- */

/* Readings of tail documents lost with a segment (damage, a read error, the disk's limit). */
void drop_segment_tail(segment &s, bool count_full)
{
    disk_docs -= s.docs;
    disk_readings -= s.readings;
    {
        std::lock_guard<std::mutex> guard(lock);
        tail_docs -= std::min(tail_docs, s.docs);
        tail_readings -= std::min(tail_readings, s.readings);
    }
    if (count_full)
        count_dropped(s.readings);
    else
        stats_add(STAT_DROP_SPOOL, s.readings);
    s.docs = 0;
    s.readings = 0;
}

void report_damage(const segment &s, const spool_skip &skip)
{
    if (skip.readings >= 0)
        vesk_log(LOG_WARNING, "spool: %s: damaged record at byte %llu, %llu bytes skipped, %ld readings lost\n",
                    s.name.c_str(), (unsigned long long)skip.at, (unsigned long long)skip.bytes,
                    skip.readings);
    else
        vesk_log(LOG_WARNING, "spool: %s: damaged bytes at byte %llu, %llu bytes skipped, the readings they held are lost\n",
                    s.name.c_str(), (unsigned long long)skip.at, (unsigned long long)skip.bytes);
}

uint64_t current_tail_first()
{
    std::lock_guard<std::mutex> guard(lock);
    return tail_first;
}

/* The next tail document on disk, or FALSE when the disk has none now. */
bool read_disk_doc(spool_doc *out)
{
    while (read_seg < segs.size()) {
        segment &s = segs[read_seg];
        bool last = read_seg + 1 == segs.size();
        if (s.docs == 0 && !(last && active_open)) {
            read_seg++;
            reader_open = false;
            continue;
        }
        if (!reader_open) {
            spool_reader_open(&reader, s.fd, SPOOL_FILE_MAGIC_LEN, s.bytes);
            read_topic.clear();
            reader_open = true;
        }
        reader.end = s.bytes;
        spool_frame f;
        spool_skip skip;
        uint64_t at;
        spool_read_result res = spool_reader_next(&reader, &f, &skip, &at);
        if (skip.bytes != 0 && res != SPOOL_READ_ERROR)
            report_damage(s, skip);
        if (res == SPOOL_READ_ERROR) {
            vesk_log(LOG_ERR, "spool: %s: read failed: %s; its %lu readings are lost\n", s.name.c_str(),
                        strerror(errno), s.readings);
            drop_segment_tail(s, false);
            continue;
        }
        if (res == SPOOL_READ_END) {
            if (last && active_open)
                return false; /* more may come */
            if (s.docs != 0)
                drop_segment_tail(s, false);
            continue;
        }
        if (f.kind == SPOOL_REC_TOPIC) {
            read_topic.assign(f.body, f.body_len);
            continue;
        }
        /* Below the tail's first: acknowledged before a restart, or the copy of a
         * document the head holds. */
        if (s.docs == 0 || f.seq < current_tail_first())
            continue;
        char *text = (char *)cJSON_malloc(f.body_len + 1);
        if (text == NULL)
            return false;
        memcpy(text, f.body, f.body_len);
        text[f.body_len] = '\0';
        s.docs--;
        s.readings -= std::min<unsigned long>(s.readings, f.readings);
        disk_docs--;
        disk_readings -= std::min<unsigned long>(disk_readings, f.readings);
        *out = spool_doc{f.seq, f.readings, head.topic(read_topic.c_str()), text, f.body_len, TRUE};
        return true;
    }
    return false;
}

/* The next tail document kept in memory while the disk fails. */
bool take_pending_doc(spool_doc *out)
{
    std::lock_guard<std::mutex> guard(lock);
    if (writable || pending.empty())
        return false;
    *out = pending.front();
    out->on_disk = FALSE;
    pending.pop_front();
    pending_readings -= out->readings;
    return true;
}

/* Moves tail documents into the head while it has room: those on disk first, then,
 * while the disk fails, those kept in memory. */
void refill()
{
    for (;;) {
        unsigned long room = head.room();
        if (room == 0 || spool_tail_docs() == 0)
            return;
        spool_doc batch[REFILL_BATCH];
        unsigned n = 0;
        unsigned long readings = 0;
        while (n < REFILL_BATCH && readings < room &&
               (read_disk_doc(&batch[n]) || take_pending_doc(&batch[n]))) {
            readings += batch[n].readings;
            n++;
        }
        if (n == 0)
            return;
        head.refill(batch, n);
    }
}

/* Deletes the oldest segment; the reader moves on with the list. */
void delete_oldest_segment()
{
    segment &s = segs.front();
    total_bytes -= std::min(total_bytes, s.bytes);
    close_segment(s);
    unlinkat(dir_fd, s.name.c_str(), 0);
    dir_dirty = true;
    segs.pop_front();
    if (read_seg > 0)
        read_seg--;
    else
        reader_open = false;
}

/* Deletes the segments whose every document is acknowledged; the ledger follows at
 * most once a sync interval. */
void retire_segments(LLONG now, bool force_ledger)
{
    uint64_t below = head.acked_below();
    while (!segs.empty() && segs.front().last_seq < below && segs.front().docs == 0) {
        bool last = segs.size() == 1;
        if (last && active_open) {
            if (!flush_buffer())
                break;
            active_open = false;
        }
        delete_oldest_segment();
    }
    if (!writable || below <= ledger_value || (segs.empty() && !force_ledger))
        return;
    if (!force_ledger && now - ledger_ms < sync_ms)
        return;
    if (write_ledger(below) != 0) {
        fail("ledger write", errno);
        return;
    }
    ledger_value = below;
    ledger_ms = now;
    dir_dirty = false;
}

/* Keeps the disk within its limit: the oldest segment goes, and the tail documents in
 * it not yet read back are dropped. */
void enforce_limit()
{
    while (total_bytes > max_bytes && segs.size() > 1) {
        if (segs.front().docs != 0)
            drop_segment_tail(segs.front(), true);
        delete_oldest_segment();
    }
}

/* Tail documents not yet on disk stay bounded (lock held): while the disk fails, within
 * the offline buffer (the oldest go, counted as drop_offline); while it is there but
 * does not keep up, within PENDING_MAX_BYTES (counted as drop_spool). */
void bound_pending()
{
    while (!pending.empty() &&
           (writable ? pending_bytes > PENDING_MAX_BYTES : pending_readings > memory_cap)) {
        spool_doc d = pending.front();
        pending.pop_front();
        pending_readings -= d.readings;
        pending_bytes -= std::min<size_t>(pending_bytes, d.len);
        tail_docs--;
        tail_readings -= d.readings;
        if (writable) {
            stats_add(STAT_DROP_SPOOL, d.readings);
            slow_drops += d.readings;
        } else {
            stats_add(STAT_DROP_OFFLINE_FULL, d.readings);
        }
        cJSON_free(d.text);
    }
    if (tail_docs == 0)
        tail_first = UINT64_MAX;
}

/* One line for tail documents a slow disk made the spool drop, at most every 10 s. */
rate_limit slow_lines;
void log_slow_drops()
{
    unsigned long total;
    {
        std::lock_guard<std::mutex> guard(lock);
        total = slow_drops;
    }
    LLONG now = vesk_monotonic_ms();
    if (total == slow_lines.total ||
        (slow_lines.logged_ms != 0 && now - slow_lines.logged_ms < DROP_LOG_INTERVAL_MS))
        return;
    vesk_log(LOG_WARNING, "spool: %s does not keep up: %lu readings dropped (%lu in all)\n", dir.c_str(),
                total - slow_lines.total, total);
    slow_lines.total = total;
    slow_lines.logged_ms = now;
}

void update_gauge()
{
    stats_set(STAT_SPOOLED, head.on_disk() + disk_readings);
}

/* How long the thread may sleep: until the unsynced bytes are due, the oldest head
 * document waits a sync interval, or the disk is tried again; and at most half a sync
 * interval, since a document that joins the head while the broker is there wakes
 * nobody (that would cost a wake-up a reading). */
LLONG wait_ms(LLONG now)
{
    LLONG until = now + std::min<LLONG>(IDLE_WAIT_MS, std::max<LLONG>(sync_ms / 2, 1));
    if (dirty_since >= 0)
        until = std::min(until, dirty_since + sync_ms);
    LLONG made = head.next_due();
    if (made >= 0 && writable)
        until = std::min(until, made + sync_ms);
    if (!writable)
        until = std::min(until, retry_at);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (pending_since >= 0 && writable)
            until = std::min(until, pending_since + coalesce_ms());
    }
    return until > now ? until - now : 0;
}

void pass(bool flushing)
{
    LLONG now = vesk_monotonic_ms();
    if (!writable && (flushing || now >= retry_at))
        retry();
    /* Copies of documents that have waited a sync interval already are synced at once. */
    bool due = false;
    if (writable) {
        LLONG made = head.next_due();
        due = made >= 0 && made <= now - sync_ms;
        head.copy_due(flushing ? INT64_MAX : now - sync_ms);
    }
    if (write_due(now, flushing || due)) {
        write_copies();
        write_pending();
        date_dirty();
    }
    maybe_sync(now, flushing || due);
    if (!flushing)
        refill();
    retire_segments(now, flushing);
    if (flushing)
        maybe_sync(now, true);
    enforce_limit();
    log_slow_drops();
    update_gauge();
}

void finish_flush()
{
    unsigned long lost = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (spool_doc &d : pending) {
            lost += d.readings;
            cJSON_free(d.text);
        }
        pending.clear();
        pending_readings = 0;
        lost_at_stop = lost;
        spooled_at_stop = disk_readings;
        flush_done = true;
    }
    cv.notify_all();
}

void thread_main()
{
    pthread_setname_np(pthread_self(), "vesk_spool");
    finish_recovery();
    std::unique_lock<std::mutex> guard(lock);
    while (!stop_asked) {
        guard.unlock();
        LLONG now = vesk_monotonic_ms();
        LLONG ms = wait_ms(now);
        guard.lock();
        if (!woken && !stop_asked && !flush_asked)
            cv.wait_for(guard, std::chrono::milliseconds(ms));
        woken = false;
        bool flushing = flush_asked && !flush_done;
        bool done = flush_done;
        guard.unlock();
        if (!done)
            pass(flushing);
        if (flushing)
            finish_flush();
        guard.lock();
        if (done) /* the stop's flush is made: nothing more is written */
            cv.wait(guard, [] { return stop_asked; });
    }
}

void reset_state()
{
    for (segment &s : segs)
        close_segment(s);
    segs.clear();
    for (spool_doc &d : copies)
        cJSON_free(d.text);
    for (spool_doc &d : pending)
        cJSON_free(d.text);
    copies.clear();
    pending.clear();
    pending_readings = tail_docs = tail_readings = 0;
    pending_bytes = 0;
    pending_since = taken_since = -1;
    slow_drops = 0;
    slow_lines = rate_limit{};
    tail_first = UINT64_MAX;
    total_bytes = 0;
    disk_docs = disk_readings = 0;
    read_seg = 0;
    reader_open = false;
    active_open = false;
    dirty_since = -1;
    dir_dirty = false;
    ledger_value = 0;
    ledger_ms = 0;
    full_drops = rate_limit{};
    woken = stop_asked = flush_asked = flush_done = false;
    writable = running = false;
    recovering = false;
    if (found.have_newest) /* start-up's check, never handed to the thread */
        close_segment(found.newest);
    found = found_spool{};
    if (lock_fd >= 0)
        close(lock_fd);
    if (dir_fd >= 0)
        close(dir_fd);
    lock_fd = dir_fd = -1;
}

/* Reads the settings into the thread's own values. */
void take_settings()
{
    dir = settings_text(SET_SPOOL_DIR);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    max_bytes = (uint64_t)settings_number(SET_SPOOL_MAX_MB) << 20;
    segment_bytes = std::min<uint64_t>(SEGMENT_BYTES_MAX, max_bytes / 8);
    if (segment_bytes < 64 * 1024)
        segment_bytes = 64 * 1024;
    sync_ms = settings_number(SET_SPOOL_SYNC_MS);
    long n = settings_number(SET_MQTT_OFFLINE_BUFFER);
    memory_cap = n > 0 ? (unsigned long)n : 0;
}

/* Opens the directory and takes in what it holds; FALSE (with a line) when it cannot. */
bool open_and_recover()
{
    if (open_dir() != 0) {
        if (errno == EWOULDBLOCK)
            vesk_log(LOG_ERR, "spool: %s is in use by another gateway (its lock is held); readings wait in memory only\n",
                        dir.c_str());
        else
            vesk_log(LOG_ERR, "spool: %s cannot be opened: %s; readings wait in memory only, the disk is tried again in %d s\n",
                        dir.c_str(), strerror(errno), SPOOL_RETRY_MS / 1000);
        return false;
    }
    uint64_t acked_below = 0;
    bool have_ledger = read_ledger(&acked_below);
    if (!have_ledger && !segment_files().empty())
        vesk_log(LOG_WARNING, "spool: %s has no readable ledger; every document found is sent again\n",
                    dir.c_str());
    uint64_t top = recover_newest(acked_below);
    ledger_value = acked_below;
    head.resume(std::max(top, acked_below));
    if (found.have_newest || !found.older.empty()) {
        /* Until the thread has counted them, one stand-in keeps every new document
         * behind what was found. */
        std::lock_guard<std::mutex> guard(lock);
        recovering = true;
        tail_docs = 1;
        tail_first = acked_below; /* everything found from there on is the tail */
    }
    return true;
}

} // namespace

namespace
{

/* Notes a document handed over (lock held); TRUE when the thread is to be woken: for
 * the first of a batch, so that it sets its deadline, or once a buffer's worth came. */
bool handed_over(size_t len)
{
    bool first = pending_since < 0;
    if (first)
        pending_since = vesk_monotonic_ms();
    pending_bytes += len;
    bool wake = first || pending_bytes >= WRITE_BUFFER_BYTES;
    if (wake)
        woken = true;
    return wake;
}

} // namespace

extern "C" {

BOOL spool_configured(void)
{
    return settings_text(SET_SPOOL_DIR)[0] != '\0' ? TRUE : FALSE;
}

int spool_start(const spool_head *h)
{
    if (spool_configured() != TRUE)
        return -1;
    spool_shutdown();
    head = *h;
    take_settings();
    bool ok = open_and_recover();
    {
        std::lock_guard<std::mutex> guard(lock);
        configured = true;
        running = true;
        writable = ok;
    }
    if (!ok)
        retry_at = vesk_monotonic_ms() + SPOOL_RETRY_MS;
    else
        vesk_printf("spool: %s, at most %llu MB, synced every %lld ms\n", dir.c_str(),
                    (unsigned long long)(max_bytes >> 20), (long long)sync_ms);
    worker = std::thread(thread_main);
    return ok ? 0 : -1;
}

void spool_shutdown(void)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stop_asked = true;
        configured = false;
    }
    cv.notify_all();
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> guard(lock);
    reset_state();
}

BOOL spool_fits(unsigned len, unsigned readings)
{
    return len <= SPOOL_REC_MAX_BODY && readings <= SPOOL_REC_MAX_READINGS ? TRUE : FALSE;
}

BOOL spool_ready(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return running && !recovering ? TRUE : FALSE;
}

BOOL spool_writable(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return running && writable && !flush_asked ? TRUE : FALSE;
}

unsigned long spool_tail_docs(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return tail_docs;
}

unsigned long spool_tail_readings(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return tail_readings;
}

uint64_t spool_tail_first(void)
{
    std::lock_guard<std::mutex> guard(lock);
    return tail_docs != 0 ? tail_first : UINT64_MAX;
}

void spool_put_tail(spool_doc *doc)
{
    bool notify;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (tail_docs == 0)
            tail_first = doc->seq;
        tail_docs++;
        tail_readings += doc->readings;
        pending.push_back(*doc);
        pending_readings += doc->readings;
        notify = handed_over(doc->len);
        bound_pending();
    }
    doc->text = NULL;
    if (notify)
        cv.notify_one();
}

BOOL spool_put_copy(const spool_doc *doc)
{
    spool_doc c = *doc;
    c.text = (char *)cJSON_malloc(doc->len + 1);
    if (c.text == NULL)
        return FALSE;
    memcpy(c.text, doc->text, doc->len);
    c.text[doc->len] = '\0';
    bool notify;
    {
        std::lock_guard<std::mutex> guard(lock);
        copies.push_back(c);
        notify = handed_over(c.len);
    }
    if (notify)
        cv.notify_one();
    return TRUE;
}

void spool_tail_taken(uint64_t seq, unsigned readings)
{
    std::lock_guard<std::mutex> guard(lock);
    tail_docs -= std::min<unsigned long>(tail_docs, 1);
    tail_readings -= std::min<unsigned long>(tail_readings, readings);
    tail_first = tail_docs != 0 ? seq + 1 : UINT64_MAX;
}

void spool_wake(void)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running)
            return;
        woken = true;
    }
    cv.notify_one();
}

unsigned long spool_flush(unsigned wait_ms, unsigned long *lost)
{
    *lost = 0;
    std::unique_lock<std::mutex> guard(lock);
    if (!running)
        return 0;
    flush_asked = true;
    cv.notify_all();
    bool done = cv.wait_for(guard, std::chrono::milliseconds(wait_ms), [] { return flush_done; });
    if (!done) {
        /* The disk did not answer in time: what is still in memory is lost. */
        for (const spool_doc &d : pending)
            *lost += d.readings;
        return 0;
    }
    *lost = lost_at_stop;
    return spooled_at_stop;
}

} /* extern "C" */

/* ---- The configuration check ---------------------------------------------------------------- */

namespace
{

/* The nearest directory that exists on the way to `d` (d itself when it exists). */
std::string existing_ancestor(std::string d)
{
    struct stat st;
    while (!d.empty() && stat(d.c_str(), &st) != 0) {
        size_t slash = d.find_last_of('/');
        d = slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
    }
    return d.empty() ? "." : d;
}

/* One line for the directory: there, or can be made; FALSE when neither. */
bool check_dir_there(const std::string &d, std::string *where)
{
    struct stat st;
    if (stat(d.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            vesk_log(LOG_ERR, "spool: %s is not a directory\n", d.c_str());
            return false;
        }
        vesk_printf("spool: %s exists\n", d.c_str());
        *where = d;
        return true;
    }
    *where = existing_ancestor(d);
    if (stat(where->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        vesk_log(LOG_ERR, "spool: %s cannot be made: %s is not a directory\n", d.c_str(),
                    where->c_str());
        return false;
    }
    if (access(where->c_str(), W_OK | X_OK) != 0) {
        vesk_log(LOG_ERR, "spool: %s does not exist and cannot be made: %s is not writable by this user (uid %u)\n",
                    d.c_str(), where->c_str(), (unsigned)geteuid());
        return false;
    }
    vesk_printf("spool: %s does not exist; it will be made in %s\n", d.c_str(), where->c_str());
    return true;
}

bool check_writable(const std::string &d)
{
    if (access(d.c_str(), W_OK | X_OK) != 0) {
        vesk_log(LOG_ERR, "spool: %s is not writable by this user (uid %u): %s\n", d.c_str(),
                    (unsigned)geteuid(), strerror(errno));
        return false;
    }
    vesk_printf("spool: %s is writable by this user (uid %u)\n", d.c_str(), (unsigned)geteuid());
    return true;
}

/* The free space against the limit: less is a warning, the disk fills first. */
void check_space(const std::string &where, uint64_t limit)
{
    struct statvfs vfs;
    if (statvfs(where.c_str(), &vfs) != 0) {
        vesk_log(LOG_WARNING, "spool: free space on %s unknown: %s\n", where.c_str(), strerror(errno));
        return;
    }
    uint64_t free_mb = ((uint64_t)vfs.f_bavail * vfs.f_frsize) >> 20;
    if (free_mb < (limit >> 20))
        vesk_log(LOG_WARNING, "spool: %llu MB free on its file system, less than BLE_VESK_SPOOL_MAX_MB=%llu: the disk fills before the spool's limit\n",
                    (unsigned long long)free_mb, (unsigned long long)(limit >> 20));
    else
        vesk_printf("spool: %llu MB free on its file system, BLE_VESK_SPOOL_MAX_MB=%llu\n",
                    (unsigned long long)free_mb, (unsigned long long)(limit >> 20));
}

/* FALSE when another gateway holds the directory's lock. */
bool check_lock(const std::string &d)
{
    int fd = open((d + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; /* no lock file yet: nobody holds it */
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (held)
        vesk_log(LOG_ERR, "spool: %s is in use by another gateway (its lock is held)\n", d.c_str());
    return !held;
}

} // namespace

extern "C" int spool_check(void)
{
    std::string d = settings_text(SET_SPOOL_DIR);
    if (d.empty()) {
        vesk_printf("spool: off (BLE_VESK_SPOOL_DIR is empty): readings wait in memory only\n");
        return 0;
    }
    uint64_t limit = (uint64_t)settings_number(SET_SPOOL_MAX_MB) << 20;
    std::string where;
    if (!check_dir_there(d, &where))
        return 1;
    int problems = 0;
    if (where == d) {
        problems += check_writable(d) ? 0 : 1;
        problems += check_lock(d) ? 0 : 1;
    }
    check_space(where, limit);
    return problems;
}
