/*
 * Reader of the wire-data tables in tests/data (responses.txt, chunks.txt), shared by the
 * protocol tests and by any later test that replays the same lines.
 *
 * A table is a list of cases. "case NAME" opens one; each following line "KEY VALUE" adds a
 * field, the value being everything after the first space. Lines starting with "#" and
 * empty lines are skipped. Values holding wire bytes use the escapes \r \n \t \\ \0 and
 * \xHH; every other character stands for itself.
 */
#ifndef LINKCODEC_WIREDATA_H
#define LINKCODEC_WIREDATA_H

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace wiredata
{

struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;

    std::vector<std::string> all(const std::string &key) const
    {
        std::vector<std::string> out;
        for (const auto &f : fields)
            if (f.first == key)
                out.push_back(f.second);
        return out;
    }
    bool has(const std::string &key) const
    {
        return !all(key).empty();
    }
    std::string one(const std::string &key, const std::string &fallback = "") const
    {
        std::vector<std::string> v = all(key);
        return v.empty() ? fallback : v.front();
    }
};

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
inline std::string unescape(const std::string &text)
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

/* Printable form of wire bytes, for failure messages. */
inline std::string escape(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else
            out += (char)c;
    }
    return out;
}

/* All cases of a table; empty when the file cannot be read. */
inline std::vector<Case> load(const std::string &path)
{
    std::vector<Case> cases;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "case")
            cases.push_back(Case{value, {}});
        else if (!cases.empty())
            cases.back().fields.emplace_back(key, value);
    }
    return cases;
}

} // namespace wiredata

#endif /* LINKCODEC_WIREDATA_H */
