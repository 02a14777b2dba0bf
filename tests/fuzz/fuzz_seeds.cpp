/*
 * Writes the seed corpora of the fuzz targets from the test data, so that fuzzing starts
 * from the lines, reads and files the other tests already hold:
 *   fuzz_seeds DATA_DIR OUT_DIR
 * gives OUT_DIR/framing (the read sequences of chunks.txt and the captures),
 * OUT_DIR/dispatch (every wire line of responses.txt, the captures and the e2e reports)
 * and OUT_DIR/config (the files of DATA_DIR/config).
 */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wire_escape.h"

namespace
{

int written = 0;

bool read_file(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> lines;
    std::string text;
    if (!read_file(path, &text)) {
        fprintf(stderr, "fuzz_seeds: cannot read %s\n", path.c_str());
        return lines;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool starts_with(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

void write_seed(const std::string &dir, const std::string &name, const std::string &bytes)
{
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out)
        fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    written++;
}

/* The framing target's input: k size bytes, then the wire bytes. Each read sequence is
 * seeded once with its own chunk sizes (where they fit one size byte) and once cut into
 * single bytes, pieces and reads longer than a line. */
void write_framing(const std::string &dir, const std::string &name,
                   const std::vector<std::string> &chunks)
{
    std::string wire, sizes;
    bool fits = chunks.size() <= 8;
    for (const std::string &c : chunks) {
        wire += c;
        if (c.empty() || c.size() > 192)
            fits = false;
        else
            sizes += (char)(c.size() - 1);
    }
    if (fits)
        write_seed(dir, name, std::string(1, (char)(sizes.size() - 1)) + sizes + wire);
    static const char mixed[] = {0, 3, 62, (char)199};
    write_seed(dir, name + "_mixed", std::string(1, 3) + std::string(mixed, 4) + wire);
}

void framing_seeds(const std::string &data, const std::string &out)
{
    std::string name;
    std::vector<std::string> chunks;
    auto flush = [&] {
        if (!name.empty() && !chunks.empty())
            write_framing(out, "chunks_" + name, chunks);
        chunks.clear();
    };
    for (const std::string &line : lines_of(data + "/chunks.txt")) {
        if (starts_with(line, "case ")) {
            flush();
            name = line.substr(5);
        } else if (starts_with(line, "chunk ")) {
            chunks.push_back(wire_escape::unescape(line.substr(6)));
        }
    }
    flush();
}

/* A capture line: "<ms> <escaped wire text>", with "\r\n" added unless it ends in "\n",
 * as the simulator's replay sends it. */
bool capture_wire(const std::string &line, std::string *wire)
{
    if (line.empty() || line[0] == '#')
        return false;
    size_t sp = line.find(' ');
    if (sp == std::string::npos)
        return false;
    *wire = wire_escape::unescape(line.substr(sp + 1));
    if (wire->empty() || wire->back() != '\n')
        *wire += "\r\n";
    return true;
}

void dispatch_and_capture_seeds(const std::string &data, const std::string &framing,
                                const std::string &dispatch)
{
    int n = 0;
    for (const std::string &line : lines_of(data + "/responses.txt")) {
        if (starts_with(line, "line "))
            write_seed(dispatch, "responses_" + std::to_string(n++),
                       wire_escape::unescape(line.substr(5)));
    }
    for (const std::string &line : lines_of(data + "/e2e/reports.txt")) {
        if (starts_with(line, "wire "))
            write_seed(dispatch, "reports_" + std::to_string(n++),
                       wire_escape::unescape(line.substr(5)) + "\r\n");
    }
    for (const char *capture : {"faults", "link_start", "stream_both"}) {
        std::vector<std::string> stream;
        for (const std::string &line : lines_of(data + "/captures/" + capture + ".txt")) {
            std::string wire;
            if (!capture_wire(line, &wire))
                continue;
            stream.push_back(wire);
            if (wire.size() <= 512)
                write_seed(dispatch, std::string("capture_") + std::to_string(n++), wire);
        }
        write_framing(framing, std::string("capture_") + capture, stream);
    }
}

void config_seeds(const std::string &data, const std::string &out)
{
    std::string dir = data + "/config";
    DIR *d = opendir(dir.c_str());
    if (d == NULL) {
        fprintf(stderr, "fuzz_seeds: cannot list %s\n", dir.c_str());
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        std::string text;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cfg") == 0 &&
            read_file(dir + "/" + name, &text))
            write_seed(out, name, text);
    }
    closedir(d);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: fuzz_seeds DATA_DIR OUT_DIR\n");
        return 2;
    }
    std::string data = argv[1], out = argv[2];
    for (const char *sub : {"", "/framing", "/dispatch", "/config"})
        mkdir((out + sub).c_str(), 0755);
    framing_seeds(data, out + "/framing");
    dispatch_and_capture_seeds(data, out + "/framing", out + "/dispatch");
    config_seeds(data, out + "/config");
    printf("fuzz_seeds: %d seeds in %s\n", written, out.c_str());
    return written > 0 ? 0 : 1;
}
