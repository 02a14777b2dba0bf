/*
 * Reading a segment file record by record; see spool_reader.h.
 */
#include "spool_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr size_t READ_CHUNK = 64 * 1024;

/* Makes the buffer hold the file's bytes from `off` on, at least `need` of them where
 * the file has them. Returns how many it holds from `off`, or -1 on a read error. */
long ensure(spool_reader *r, uint64_t off, size_t need)
{
    if (off >= r->end)
        return 0;
    uint64_t want_end = off + need;
    if (want_end > r->end)
        want_end = r->end;
    if (off >= r->buf_off && want_end <= r->buf_off + r->buf_len)
        return (long)(r->buf_off + r->buf_len - off);
    /* Keep what is still ahead of `off`, then read on. */
    if (off >= r->buf_off && off <= r->buf_off + r->buf_len) {
        size_t keep = (size_t)(r->buf_off + r->buf_len - off);
        if (keep != 0)
            memmove(r->buf.data(), r->buf.data() + (off - r->buf_off), keep);
        r->buf_len = keep;
    } else {
        r->buf_len = 0;
    }
    r->buf_off = off;
    size_t target = (size_t)(want_end - off);
    if (target < READ_CHUNK)
        target = READ_CHUNK;
    if (r->buf.size() < target)
        r->buf.resize(target);
    while (r->buf_off + r->buf_len < want_end) {
        size_t room = r->buf.size() - r->buf_len;
        uint64_t left = r->end - (r->buf_off + r->buf_len);
        if (room > left)
            room = (size_t)left;
        ssize_t n = pread(r->fd, r->buf.data() + r->buf_len, room,
                          (off_t)(r->buf_off + r->buf_len));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) { /* the file is shorter than we were told */
            r->end = r->buf_off + r->buf_len;
            break;
        }
        r->buf_len += (size_t)n;
    }
    return (long)(r->buf_off + r->buf_len - off);
}

/* Parses at `off` with as many bytes as the frame needs. */
spool_parse_result parse_at(spool_reader *r, uint64_t off, spool_frame *f, bool *io_error)
{
    long have = ensure(r, off, SPOOL_REC_HEADER);
    if (have < 0) {
        *io_error = true;
        return SPOOL_PARSE_BAD;
    }
    const unsigned char *p = r->buf.data() + (off - r->buf_off);
    spool_parse_result res = spool_frame_parse(p, (size_t)have, f);
    if (res != SPOOL_PARSE_SHORT || (size_t)have < 4)
        return res;
    have = ensure(r, off, SPOOL_REC_HEADER + (size_t)spool_frame_body_len(p));
    if (have < 0) {
        *io_error = true;
        return SPOOL_PARSE_BAD;
    }
    p = r->buf.data() + (off - r->buf_off);
    return spool_frame_parse(p, (size_t)have, f);
}

/* The readings a damaged frame at `at` held, when its header still reads as one that
 * ends exactly where the next sound frame begins; otherwise -1. */
long damaged_readings(spool_reader *r, uint64_t at, uint64_t next)
{
    if (next - at < SPOOL_REC_HEADER || ensure(r, at, SPOOL_REC_HEADER) < SPOOL_REC_HEADER)
        return -1;
    const unsigned char *p = r->buf.data() + (at - r->buf_off);
    if (p[0] != SPOOL_REC_DOC || at + SPOOL_REC_HEADER + spool_frame_body_len(p) != next)
        return -1;
    return (long)p[1];
}

} // namespace

void spool_reader_open(spool_reader *r, int fd, uint64_t off, uint64_t end)
{
    r->fd = fd;
    r->off = off;
    r->end = end;
    r->buf_off = off;
    r->buf_len = 0;
}

spool_read_result spool_reader_next(spool_reader *r, spool_frame *f, spool_skip *skip,
                                    uint64_t *rec_off)
{
    skip->bytes = 0;
    skip->readings = 0;
    skip->at = r->off;
    bool io_error = false;
    uint64_t start = r->off;
    for (uint64_t o = start; o < r->end; o++) {
        spool_parse_result res = parse_at(r, o, f, &io_error);
        if (io_error)
            return SPOOL_READ_ERROR;
        /* A frame cut short is the torn tail only when no sound frame follows it: a
         * damaged length may also run past the end. */
        if (res != SPOOL_PARSE_OK)
            continue;
        skip->bytes = o - start;
        if (skip->bytes != 0)
            skip->readings = damaged_readings(r, start, o);
        *rec_off = o;
        r->off = o + f->total_len;
        return SPOOL_READ_RECORD;
    }
    skip->bytes = r->end - start;
    skip->readings = skip->bytes != 0 ? -1 : 0;
    r->off = r->end;
    return SPOOL_READ_END;
}
