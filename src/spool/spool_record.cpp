/*
 * Spool records: framing and checking; see spool_record.h.
 */
#include "spool_record.h"

#include <string.h>

namespace
{

/* The reflected CRC-32 of zlib and Ethernet (polynomial 0xEDB88320), a table a byte. */
struct crc_table {
    uint32_t v[256];
    crc_table()
    {
        // Entry i is eight one-bit steps applied to i: 128 shifts down to 1 in seven, and the
        // eighth makes it 0xEDB88320.
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};

const crc_table table;

// Only the low 16 bits are kept, so a body length must not exceed SPOOL_REC_MAX_BODY; 300 (0x012C)
// is stored as 2C 01.
void put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

uint32_t get16(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

uint32_t get32(const unsigned char *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
    // overflow.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t get64(const unsigned char *p)
{
    return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32;
}

bool kind_known(unsigned kind)
{
    return kind == SPOOL_REC_DOC || kind == SPOOL_REC_TOPIC;
}

} // namespace

// Inverting on entry undoes the previous call's final inversion, so calls chain: start with 0 and
// pass each result on.
uint32_t spool_crc32(uint32_t crc, const void *data, size_t len)
{
    const unsigned char *p = (const unsigned char *)data;
    crc = ~crc;
    while (len--)
        crc = table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

size_t spool_frame_encode(unsigned kind, unsigned readings, uint64_t seq, const char *body,
                          uint32_t body_len, unsigned char *out)
{
    out[0] = (unsigned char)kind;
    out[1] = (unsigned char)readings;
    put16(out + 2, body_len);
    put64(out + 4, seq);
    uint32_t crc = spool_crc32(0, out, 12);
    crc = spool_crc32(crc, body, body_len);
    put32(out + 12, crc);
    memcpy(out + SPOOL_REC_HEADER, body, body_len);
    return SPOOL_REC_HEADER + body_len;
}

spool_parse_result spool_frame_parse(const unsigned char *p, size_t avail, spool_frame *out)
{
    // One byte is enough to reject an unknown kind, which spares the reader's byte-by-byte search
    // a CRC there.
    if (avail >= 1 && !kind_known(p[0]))
        return SPOOL_PARSE_BAD;
    if (avail < 4)
        return SPOOL_PARSE_SHORT;
    uint32_t body_len = get16(p + 2);
    // Keeps the CRC below within `avail`: a 128-byte body needs 144 bytes, and 143 give SHORT.
    if (avail < SPOOL_REC_HEADER + (size_t)body_len)
        return SPOOL_PARSE_SHORT;
    uint32_t crc = spool_crc32(0, p, 12);
    crc = spool_crc32(crc, p + SPOOL_REC_HEADER, body_len);
    if (crc != get32(p + 12))
        return SPOOL_PARSE_BAD;
    // `out` is filled only once the CRC matches; `body` points into `p`, with no NUL added.
    out->kind = p[0];
    out->readings = p[1];
    out->body_len = body_len;
    out->seq = get64(p + 4);
    out->body = (const char *)p + SPOOL_REC_HEADER;
    out->total_len = SPOOL_REC_HEADER + (size_t)body_len;
    return SPOOL_PARSE_OK;
}

// parse_at sizes its second read by this, at most 16 + 65535 bytes even for a damaged length.
uint32_t spool_frame_body_len(const unsigned char *p)
{
    return get16(p + 2);
}
