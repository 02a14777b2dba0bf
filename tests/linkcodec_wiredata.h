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
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../tools/wire_escape.h"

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

/* A parameterised case is listed under its name, not as a dump of its bytes. */
inline void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

using wire_escape::unescape;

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
