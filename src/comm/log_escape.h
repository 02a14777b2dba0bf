/*
 * Bytes from outside the gateway (a module's line, a broker's topic or payload) made safe
 * for the log: a terminal or the journal shows them as text and never acts on them.
 * Printable ASCII stays as it is, a backslash is doubled, and every other byte is
 * written "\xNN" (lower-case hexadecimal): control bytes, ESC, DEL, and each byte of a
 * character beyond ASCII, UTF-8 or not, so that no C1 control (a lone 0x9b is a CSI)
 * slips through. tools/wire_escape.h reads the text back to the same bytes.
 */
#ifndef VESK_LOG_ESCAPE_H
#define VESK_LOG_ESCAPE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The room the escaped text of `n` bytes may take, its terminating NUL included. */
#define VESK_ESCAPED_SIZE(n) (4 * (n) + 1)

/* Escapes the `len` bytes at `in` into `out` (`cap` bytes, always terminated when `cap`
 * is not 0), never half an escape. Returns how many of the input bytes it took: `len`
 * when `cap` is at least VESK_ESCAPED_SIZE(len), else as many as fit. */
size_t vesk_log_escape(char *out, size_t cap, const void *in, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* VESK_LOG_ESCAPE_H */
