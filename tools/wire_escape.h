/*
 * The escapes of the wire-line text files shared by the tests and the simulator's
 * replay captures (tests/data): \r \n \t \0 \\ and \xHH. One reader for both, so a
 * capture means the same bytes wherever it is played.
 */
#ifndef WIRE_ESCAPE_H
#define WIRE_ESCAPE_H

#include <string>
#include <string_view>

namespace wire_escape
{

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Wire bytes from their escaped text; a malformed escape is kept as it stands. */
inline std::string unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x':
            if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
                out += (char)(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out += '\\';
            out += e;
        }
    }
    return out;
}

} // namespace wire_escape

#endif /* WIRE_ESCAPE_H */
