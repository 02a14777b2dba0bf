/*
 * Spool records: how one document waiting for the broker is laid out in a segment file.
 *
 * A segment file starts with the 8 bytes "VSPOOL1\n" and then holds records back to
 * back, each framed so that a reader can check it and, past a damaged one, find the
 * next:
 *
 *   offset  size  field
 *   0       1     kind: SPOOL_REC_DOC (a document) or SPOOL_REC_TOPIC (the topic of the
 *                 documents after it in this file); values no text byte of ours takes
 *   1       1     readings the document holds (0 for a topic; a document holds 100 at most)
 *   2       2     body length in bytes
 *   4       8     sequence number of the document (rises along the spool)
 *   12      4     CRC-32 of bytes 0..11 and of the body
 *   16      n     body: the document's text exactly as published, or the topic
 *
 * Numbers are little-endian. The topic stands once in a file, not in every record: the
 * frame costs 16 bytes against a motion document of about 128, and every byte counts
 * on a card that wears out.
 */
#ifndef SPOOL_RECORD_H
#define SPOOL_RECORD_H

#include <stddef.h>
#include <stdint.h>

#define SPOOL_FILE_MAGIC     "VSPOOL1\n"
#define SPOOL_FILE_MAGIC_LEN 8
#define SPOOL_REC_HEADER     16
/* The longest body a frame holds. A document of 100 readings is some 12 KB. */
#define SPOOL_REC_MAX_BODY   0xFFFFu
#define SPOOL_REC_MAX_READINGS 0xFFu

enum spool_rec_kind { SPOOL_REC_DOC = 0xD5, SPOOL_REC_TOPIC = 0x7C };

struct spool_frame {
    unsigned kind;
    unsigned readings;
    uint64_t seq;
    const char *body; /* inside the parsed bytes */
    uint32_t body_len;
    size_t total_len; /* header and body */
};

enum spool_parse_result {
    SPOOL_PARSE_OK,
    SPOOL_PARSE_SHORT, /* the bytes end inside a frame that looks sound so far */
    SPOOL_PARSE_BAD,   /* no sound frame starts here */
};

uint32_t spool_crc32(uint32_t crc, const void *data, size_t len);

/* Writes the frame of a record into `out` (room for SPOOL_REC_HEADER + body_len) and
 * returns its length. */
size_t spool_frame_encode(unsigned kind, unsigned readings, uint64_t seq, const char *body,
                          uint32_t body_len, unsigned char *out);

/* The body length a header (at least 4 bytes) claims, sound or not. */
uint32_t spool_frame_body_len(const unsigned char *p);
/* Parses the frame that starts at `p` within `avail` bytes. */
spool_parse_result spool_frame_parse(const unsigned char *p, size_t avail, spool_frame *out);

#endif /* SPOOL_RECORD_H */
