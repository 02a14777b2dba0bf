/*
 * The log's escape of outside bytes (see log_escape.h).
 */
#include "log_escape.h"

// Sizes each byte's escape before writing any of it, so a caller short of room can resume at the
// returned count.
extern "C" size_t vesk_log_escape(char *out, size_t cap, const void *in, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *b = (const unsigned char *)in;
    size_t used = 0, taken = 0;
    if (cap == 0)
        return 0;
    for (; taken < len; taken++) {
        unsigned char c = b[taken];
        size_t need = c == '\\' ? 2 : (c >= 0x20 && c < 0x7f) ? 1 : 4;
        // Equality stops too, which keeps room for the NUL: cap 5 takes one \xNN, cap 4 none.
        if (used + need >= cap)
            break;
        if (c == '\\') {
            out[used++] = '\\';
            out[used++] = '\\';
        } else if (need == 1) {
            out[used++] = (char)c;
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            // Unsigned `c` keeps the index within 0 to 15: 0x9b gives '9', then 'b'.
            out[used++] = hex[c >> 4];
            out[used++] = hex[c & 15];
        }
    }
    out[used] = '\0';
    return taken;
}
