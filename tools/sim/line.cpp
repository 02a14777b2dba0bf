// The simulator's end of the serial line.
#include "line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>

#include "common.h"

namespace sim
{

namespace
{

// On failure errno still holds the cause from the termios call, which both callers print.
bool set_raw_230400(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // cfmakeraw leaves stop bits and flow control as they were; with CRTSCTS still set, output
    // could wait for a CTS that never comes.
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B230400);
    cfsetospeed(&tio, B230400);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

} // namespace

// Creates the pseudo-terminal and puts its slave side in raw mode. The settings stay with the
// terminal after the slave is closed again, so whoever opens it next finds it raw (no echo).
int open_pty(std::string *slave_path)
{
    // Non-blocking, because Sim::read_input reads until read() fails and would otherwise hang
    // there once the input is used up.
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        fprintf(stderr, "%s: cannot create a pseudo-terminal: %s\n", kProg, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const char *name = ptsname(fd);
    int slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0 || !set_raw_230400(slave)) {
        fprintf(stderr, "%s: cannot set up %s: %s\n", kProg, name ? name : "the pty",
                strerror(errno));
        if (slave >= 0)
            close(slave);
        close(fd);
        return -1;
    }
    // On Linux the master reports a hang-up only after the slave has been opened and closed once,
    // so this close lets Sim::check_peer see that no one is there yet.
    close(slave);
    *slave_path = name;
    return fd;
}

int open_device(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", kProg, path.c_str(), strerror(errno));
        return -1;
    }
    if (!set_raw_230400(fd)) {
        fprintf(stderr, "%s: cannot set %s to raw 230400 baud: %s\n", kProg, path.c_str(),
                strerror(errno));
        close(fd);
        return -1;
    }
    // Drops bytes that came in before the setup, so they cannot run into the first command line.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

bool make_link(const std::string &link, const std::string &target)
{
    struct stat st;
    // lstat looks at the link itself, so one left dangling by a pty that is gone is still found;
    // symlink() would fail on the existing name.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "%s: %s exists and is not a symbolic link\n", kProg, link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        fprintf(stderr, "%s: cannot link %s: %s\n", kProg, link.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void remove_link(const std::string &link, const std::string &target)
{
    char buf[512];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // readlink adds no terminator, hence the explicit length. If the link now names /dev/pts/7 and
    // `target` is /dev/pts/5, it stays.
    if (n >= 0 && std::string_view(buf, (size_t)n) == target)
        unlink(link.c_str());
}

} // namespace sim
