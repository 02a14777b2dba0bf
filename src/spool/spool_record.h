/*
 * Spool records: how one document waiting for the broker is laid out in a segment file.
 *
 * A segment file starts with the 8 bytes "VSPOOL1\n" and then holds records back to
 * back, each framed so that a reader can check it and, past a damaged one, find the
 * next:
 *
 *   offset  size  field
 *   0       1     'V'
 *   1       1     kind: SPOOL_REC_DOC (a document) or SPOOL_REC_TOPIC (the topic of the
 *                 documents after it in this file)
 *   2       2     readings the document holds (0 for a topic)
 *   4       4     body length in bytes
 *   8       8     sequence number of the document (rises along the spool)
 *   16      4     CRC-32 of bytes 0..15 and of the body
 *   20      n     body: the document's text exactly as published, or the topic
 *
 * Numbers are little-endian. The topic stands once in a file, not in every record:
 * the frame costs 20 bytes against a motion document of about 130.
 */
#ifndef SPOOL_RECORD_H
#define SPOOL_RECORD_H

#include <stddef.h>
#include <stdint.h>

#define SPOOL_FILE_MAGIC     "VSPOOL1\n"
#define SPOOL_FILE_MAGIC_LEN 8
#define SPOOL_REC_HEADER     20
/* No document comes near this; a length above it marks a damaged frame. */
#define SPOOL_REC_MAX_BODY   (1u << 20)

enum spool_rec_kind { SPOOL_REC_DOC = 1, SPOOL_REC_TOPIC = 2 };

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

/* Parses the frame that starts at `p` within `avail` bytes. */
spool_parse_result spool_frame_parse(const unsigned char *p, size_t avail, spool_frame *out);

#endif /* SPOOL_RECORD_H */
