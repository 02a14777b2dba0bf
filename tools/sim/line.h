// The simulator's end of the serial line: a new pseudo-terminal (with a symbolic link to
// it, if asked for) or a real serial device, raw at 230400 baud 8N1.
#ifndef SIM_LINE_H
#define SIM_LINE_H

#include <string>

namespace sim
{

// Creates the pseudo-terminal, raw; returns its master side and sets *slave_path, or -1.
int open_pty(std::string *slave_path);
// Opens and sets up a serial device; returns its descriptor, or -1.
int open_device(const std::string &path);
// Points `link` at `target`, replacing a stale symbolic link but never another file.
bool make_link(const std::string &link, const std::string &target);
// Removes `link` if it still points at `target`.
void remove_link(const std::string &link, const std::string &target);

} // namespace sim

#endif // SIM_LINE_H
