/*
 * Spool: the documents waiting for the broker, on disk, so that they outlive the
 * gateway (a power cut, the watchdog resetting the board, an upgrade, a restart).
 *
 * The outbox (mqtt/outbox.h) keeps the head of the queue in memory: at most the offline
 * buffer's readings (with the connected floor), the window in flight among them. The
 * spool adds two things under it:
 *   - copies of head documents, written once a document has waited longer than the
 *     sync interval, or at once while the broker is away. A broker that acknowledges
 *     promptly costs no write at all (SD cards and eMMC wear out);
 *   - the tail: documents made while the head is full, which live on disk only, in
 *     their order, and are read back into the head as the backlog drains. Once the tail
 *     holds anything every new document joins it, so the order never changes.
 *
 * On disk: segment files NNNNNNNNNNNNNNNN.seg (the hex sequence number of their first
 * document) of a few MB, records framed with their length and a CRC
 * (spool_record.h), appended and never rewritten; a segment is deleted whole once every
 * document in it is acknowledged. The file "ledger" names the sequence number below
 * which everything is acknowledged, so that a restart sends again only what was not; a
 * missing ledger means everything found is sent again. The file "lock" keeps a second
 * gateway off the directory.
 *
 * At start-up the segments found are checked: a torn tail is cut off, a segment that
 * cannot be read is set aside as NAME.bad, and every document found goes out first, in
 * its order and unchanged, before any new reading. Only the newest segment (the one a
 * power cut can tear) is checked before the gateway's tasks start; the spool's thread
 * checks the others, so that a full spool on a slow card never holds start-up up.
 *
 * Threads: one of its own (vesk_spool) does every write, fsync and read; the publish
 * and receive tasks never wait on the disk. A disk error gets one line; the spool then
 * keeps what it was handed in memory (bounded by the offline buffer), and tries the
 * disk again every minute.
 *
 * Locks: the outbox calls the spool with its own lock held; the spool thread calls the
 * head (spool_head) with no lock of the spool's held.
 */
#ifndef SPOOL_H
#define SPOOL_H

#include <stdint.h>

#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A disk that failed is tried again after this long. */
#define SPOOL_RETRY_MS 60000

/* A document handed between the outbox and the spool. `topic` is a lasting string
 * (outbox_topic); `text` was allocated with cJSON_malloc and belongs to the receiver. */
typedef struct {
    uint64_t seq;
    unsigned readings;
    const char *topic;
    char *text;
    unsigned len;
    BOOL on_disk;
} spool_doc;

/* TRUE when BLE_VESK_SPOOL_DIR names a directory. */
BOOL spool_configured(void);
/* What the spool's thread asks of the head of the queue in memory (the outbox's
 * spool functions, mqtt/outbox.h), so that the spool knows nothing of who keeps it. */
typedef struct {
    void (*resume)(uint64_t after_seq);             /* number new documents above this */
    void (*copy_due)(LLONG made_before_ms);         /* hand over copies of those made before */
    LLONG (*next_due)(void);                        /* when the oldest not on disk was made, -1 */
    unsigned long (*room)(void);                    /* readings it may take from the tail now */
    void (*refill)(spool_doc *docs, unsigned n);    /* tail documents join it, in order */
    void (*lost)(const uint64_t *seqs, unsigned n); /* copies that never reached the disk */
    uint64_t (*acked_below)(void);                  /* all below it acknowledged or dropped */
    unsigned long (*on_disk)(void);                 /* its readings that are on disk */
    const char *(*topic)(const char *topic);        /* a lasting copy of a topic */
} spool_head;

/* Opens the directory named by the settings, checks what it holds, hands `head` the
 * next sequence number and starts the spool's thread. 0 when the spool is on; -1 (with
 * a line) when it is not: memory only, and for a disk error the thread still starts and
 * tries again every minute. */
int spool_start(const spool_head *head);
/* Stops the thread and forgets everything (tests). */
void spool_shutdown(void);

/* The spool is on and has counted what it found at start-up (its thread does that
 * first, so that start-up never waits on a large spool). */
BOOL spool_ready(void);
/* The disk takes documents now (the spool is on and has not failed). */
BOOL spool_writable(void);
/* Documents and readings of the tail (on disk or on their way there). */
unsigned long spool_tail_docs(void);
unsigned long spool_tail_readings(void);
/* A lower bound of the tail's first sequence number, or UINT64_MAX when it is empty. */
uint64_t spool_tail_first(void);

/* TRUE when a document of `len` bytes and `readings` readings can be framed on disk
 * (every document the gateway makes can: 100 readings, some 12 KB, at most). */
BOOL spool_fits(unsigned len, unsigned readings);

/* Called by the outbox, its lock held. */
void spool_put_tail(spool_doc *doc);       /* takes the text */
BOOL spool_put_copy(const spool_doc *doc); /* copies the text; FALSE without memory */
void spool_tail_taken(uint64_t seq, unsigned readings);
void spool_wake(void);

/* For a stop: every document handed over written and synced, at most `wait_ms`.
 * Returns the readings on disk for the next start; `lost` the readings that could not
 * be written (the tail's; the outbox counts its own). */
unsigned long spool_flush(unsigned wait_ms, unsigned long *lost);

/* For --check-config: one line each for the directory, its permissions, the free space
 * and the lock. Returns the lines that say the spool cannot work. */
int spool_check(void);

#ifdef __cplusplus
}
#endif

#endif /* SPOOL_H */
