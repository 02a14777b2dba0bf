/*
 * Line framing: see line_framer.h.
 *
 * Each byte is looked at once, in the chunk just read: the queue only ever holds the
 * start of the current line, which is known to hold no "\n". A chunk is cut at each
 * "\n" into segments; a segment that ends a line is queued behind the line's start and
 * the whole line popped into a zeroed frame buffer for the dispatcher.
 */
#include "line_framer.h"

#include <stdio.h>
#include <string.h>

#include "../comm/buffer_queue.h"
#include "../comm/log.h"
#include "../comm/stats.h"

/* Bytes of an over-long line thrown away so far; 0 while framing normally. Once a line
 * holds a frame's worth of bytes without a "\n" it cannot be a response any more: the
 * rest of it is dropped as it comes, and one log line gives its whole length when its
 * "\n" arrives. */
static unsigned long long framer_discarded = 0;

/* A segment without "\n": the line goes on. */
static void framer_line_goes_on(CHAR *seg, USHORT len)
{
    if (framer_discarded != 0) {
        framer_discarded += len;
        return;
    }
    unsigned line = (unsigned)buffer_queue_GetDataSize() + len;
    if (line < LINE_FRAMER_MAX_LINE) {
        buffer_queue_PushBytes(seg, len);
        return;
    }
    framer_discarded = line;
    buffer_queue_ClearBuffer();
}

/* A segment that ends in "\n": the line is complete. */
static void framer_line_ends(CHAR *seg, USHORT len, line_dispatch_fn dispatch)
{
    unsigned long long line = framer_discarded + buffer_queue_GetDataSize() + len;
    if (line > LINE_FRAMER_MAX_LINE) {
        vesk_log(LOG_WARNING, "uart: line of %llu bytes longer than %u dropped\n", line,
                    (unsigned)LINE_FRAMER_MAX_LINE);
        stats_add(STAT_REJECT_OVERLONG, 1);
        buffer_queue_ClearBuffer();
        framer_discarded = 0;
        return;
    }
    UCHAR temp_buf_cmd[LINE_FRAMER_MAX_LINE];
    memset(temp_buf_cmd, 0, sizeof(temp_buf_cmd));
    buffer_queue_PushBytes(seg, len);
    USHORT temp_len = buffer_queue_PopBytes((CHAR *)temp_buf_cmd, (USHORT)line);
    dispatch((CHAR *)temp_buf_cmd, temp_len);
}

/* A line cut short (the line went dead, the link starts over) was never complete. */
extern "C" void line_framer_reset(void)
{
    unsigned long long pending = framer_discarded + buffer_queue_GetDataSize();
    if (pending != 0)
        vesk_log(LOG_WARNING, "uart: line of %llu bytes without line end dropped\n", pending);
    buffer_queue_ClearBuffer();
    framer_discarded = 0;
}

extern "C" void line_framer_push(CHAR *chunk, USHORT len, line_dispatch_fn dispatch)
{
    USHORT pos = 0;
    while (pos < len) {
        CHAR *seg = chunk + pos;
        const CHAR *nl = (const CHAR *)memchr(seg, '\n', (size_t)(len - pos));
        USHORT seg_len = nl ? (USHORT)(nl - seg + 1) : (USHORT)(len - pos);
        pos = (USHORT)(pos + seg_len);

        if (nl == NULL) {
            framer_line_goes_on(seg, seg_len);
        } else {
            framer_line_ends(seg, seg_len, dispatch);
        }
    }
}
