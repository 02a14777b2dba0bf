/*
 * Reading a segment file record by record. The reader checks every frame; past a
 * damaged one it looks for the next sound frame and says how many bytes it passed
 * over, so that a bit flipped in the middle of a file costs that record alone. Bytes at
 * the end of the file that hold no sound frame (a record cut short by a power cut, or
 * garbage) are the file's torn tail.
 */
#ifndef SPOOL_READER_H
#define SPOOL_READER_H

#include <stdint.h>

#include <vector>

#include "spool_record.h"

struct spool_reader {
    int fd;
    uint64_t off; /* where the next frame is looked for */
    uint64_t end; /* bytes of the file that may be read */
    std::vector<unsigned char> buf;
    uint64_t buf_off; /* file offset of buf[0] */
    size_t buf_len;
};

enum spool_read_result {
    SPOOL_READ_RECORD, /* a sound record; its body stays valid until the next call */
    SPOOL_READ_END,    /* no more sound records before `end` */
    SPOOL_READ_ERROR,  /* the file could not be read (errno) */
};

/* What a call passed over before the record it returns (or before the end). */
struct spool_skip {
    uint64_t bytes;    /* damaged bytes passed over */
    long readings;     /* readings in the damaged frames, -1 when their headers are gone */
    uint64_t at;       /* offset of the first damaged byte */
};

/* Starts reading `fd` at `off` (just past the file's magic for a new reader), up to
 * `end`. */
void spool_reader_open(spool_reader *r, int fd, uint64_t off, uint64_t end);
/* The next sound record at or after the reader's offset; `rec_off` is its offset. */
spool_read_result spool_reader_next(spool_reader *r, spool_frame *f, spool_skip *skip,
                                    uint64_t *rec_off);

#endif /* SPOOL_READER_H */
