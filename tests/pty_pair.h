// A pseudo-terminal for the serial port's tests: the master is the module's end, which
// the test writes the module's lines to; the slave is the device path the gateway opens,
// plus a handle of the test's own on it (to read the settings the port leaves behind).
#ifndef TESTS_PTY_PAIR_H
#define TESTS_PTY_PAIR_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

struct pty_pair {
    int master = -1;
    int slave = -1;
    std::string path;
};

// Opens both ends; a failure fails the calling test (ASSERT_NO_FATAL_FAILURE).
inline void pty_pair_open(pty_pair *p)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(p->master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(p->master), 0);
    ASSERT_EQ(unlockpt(p->master), 0);
    p->path = ptsname(p->master);
    p->slave = open(p->path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(p->slave, 0) << strerror(errno);
}

inline void pty_pair_close(pty_pair *p)
{
    if (p->slave >= 0)
        close(p->slave);
    if (p->master >= 0)
        close(p->master);
    p->slave = p->master = -1;
}

#endif // TESTS_PTY_PAIR_H
