/*
 * Receive framing under libFuzzer: bytes cut into chunks as serial reads might return
 * them, pushed through line_framer_push, and every line handed on compared with a plain
 * byte-at-a-time model of the framing.
 *
 * Input: byte 0 gives the number k (1 to 8) of chunk-size bytes that follow; chunk i
 * takes its size from size byte i mod k (see chunk_size); the rest is the wire data.
 * A size byte of 255 also forgets the partial line first (line_framer_reset), as the
 * gateway does when the link starts over.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ble/at_command.h"
#include "ble/line_framer.h"

namespace
{

const size_t LINE_MAX = UART_BUFFER_SIZE;

/* 1 to 192 bytes, or 64 to 4032 in steps of 64: single bytes, pieces of a line, and
 * reads far longer than a line. */
size_t chunk_size(uint8_t s)
{
    return s < 192 ? (size_t)s + 1 : (size_t)(s - 191) * 64;
}

/* What the framing must do, one byte at a time: a line is everything up to and with its
 * "\n"; it is handed on when it holds at most LINE_MAX bytes and dropped otherwise. */
struct FramingModel {
    std::string pending;
    size_t pending_len = 0;
    std::vector<std::string> lines;

    void push(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            if (p[i] == '\n') {
                if (pending_len + 1 <= LINE_MAX)
                    lines.push_back(pending + '\n');
                pending.clear();
                pending_len = 0;
            } else {
                if (pending_len < LINE_MAX)
                    pending += (char)p[i];
                pending_len++;
            }
        }
    }
    void reset()
    {
        pending.clear();
        pending_len = 0;
    }
};

std::vector<std::string> handed_on;

void fail(const char *what, const std::string &line)
{
    fprintf(stderr, "fuzz_framing: %s (line of %zu bytes)\n", what, line.size());
    abort();
}

SHORT record_line(CHAR *line, USHORT len)
{
    std::string got(line, len);
    if (len == 0)
        fail("empty line handed on", got);
    if (len > LINE_MAX)
        fail("line longer than the frame buffer handed on", got);
    if (line[len - 1] != '\n')
        fail("line without its line end handed on", got);
    if (memchr(line, '\n', len - 1) != NULL)
        fail("line holding a second line end handed on", got);
    handed_on.push_back(got);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t k = (size_t)(data[0] % 8) + 1;
    if (size < 1 + k)
        return 0;
    const uint8_t *sizes = data + 1;
    const uint8_t *wire = data + 1 + k;
    size_t wire_len = size - 1 - k;

    FramingModel model;
    handed_on.clear();
    size_t pos = 0;
    for (size_t i = 0; pos < wire_len; i++) {
        uint8_t s = sizes[i % k];
        if (s == 255) {
            line_framer_reset();
            model.reset();
        }
        size_t n = s == 255 ? 1 : chunk_size(s);
        if (n > wire_len - pos)
            n = wire_len - pos;
        /* A chunk of its own, so that a read beyond it is caught. */
        std::vector<CHAR> chunk(wire + pos, wire + pos + n);
        line_framer_push(chunk.data(), (USHORT)n, record_line);
        model.push(wire + pos, n);
        pos += n;
    }
    line_framer_reset();

    if (handed_on.size() != model.lines.size()) {
        fprintf(stderr, "fuzz_framing: %zu lines handed on, the model expects %zu\n",
                handed_on.size(), model.lines.size());
        abort();
    }
    for (size_t i = 0; i < handed_on.size(); i++) {
        if (handed_on[i] != model.lines[i]) {
            fprintf(stderr, "fuzz_framing: line %zu differs from the model's\n", i);
            abort();
        }
    }
    return 0;
}
