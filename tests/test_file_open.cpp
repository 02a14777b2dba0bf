// Opening a file of the kind asked for: a FIFO, a link to /dev/zero or a directory where a
// regular file belongs, or anything but a character device where the watchdog belongs,
// is refused at once with what it is; a file of the right kind comes back blocking and
// close-on-exec. Each open runs in a child process of its own, so that one that hangs
// fails its row instead of holding the test run.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "comm/file_open.h"

namespace
{

constexpr int BOUND_MS = 5000;

struct Outcome {
    bool returned; // false: the open had not returned after BOUND_MS
    int rc;        // the descriptor's fate: 0 opened, -1, or VESK_FILE_WRONG_KIND
    bool nonblock, cloexec;
    char why[VESK_FILE_WHY_SIZE];
};

Outcome open_bounded(const std::string &path, int flags, unsigned kinds)
{
    Outcome o = {};
    int p[2];
    if (pipe(p) != 0)
        return o;
    pid_t pid = fork();
    if (pid == 0) {
        Outcome r = {};
        r.returned = true;
        int fd = vesk_file_open(path.c_str(), flags, kinds, r.why, sizeof r.why);
        r.rc = fd >= 0 ? 0 : fd;
        if (fd >= 0) {
            r.nonblock = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
            r.cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
        }
        _exit(write(p[1], &r, sizeof r) == (ssize_t)sizeof r ? 0 : 1);
    }
    close(p[1]);
    struct pollfd pf = {p[0], POLLIN, 0};
    if (pid > 0 && poll(&pf, 1, BOUND_MS) == 1 && read(p[0], &o, sizeof o) != (ssize_t)sizeof o)
        o.returned = false;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
    close(p[0]);
    return o;
}

class FileOpen : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/file_open.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink("/dev/zero", at("zero").c_str()), 0);
        ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
        FILE *f = fopen(at("file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("VESK_NUM:1*\n", f);
        fclose(f);
    }
    void TearDown() override
    {
        for (const char *name : {"fifo", "zero", "file"})
            unlink(at(name).c_str());
        rmdir(at("dir").c_str());
        rmdir(dir.c_str());
    }
    std::string at(const char *name) const
    {
        return dir + "/" + name;
    }
    std::string dir;
};

TEST_F(FileOpen, OnlyTheKindAskedForOpensAndNothingHoldsTheCallerUp)
{
    const unsigned REG = VESK_FILE_REGULAR, DIR = VESK_FILE_DIRECTORY, CHR = VESK_FILE_CHARDEV;
    const struct {
        const char *path; // in the test's directory, or absolute
        int flags;
        unsigned kinds;
        int rc;
        const char *why; // for a refusal
    } rows[] = {
        {"file", O_RDONLY, REG, 0, ""},
        {"fifo", O_RDONLY, REG, VESK_FILE_WRONG_KIND, "a FIFO, not a regular file"},
        {"zero", O_RDONLY, REG, VESK_FILE_WRONG_KIND, "a character device, not a regular file"},
        {"dir", O_RDONLY, REG, VESK_FILE_WRONG_KIND, "a directory, not a regular file"},
        {"dir", O_RDONLY, REG | DIR, 0, ""},
        {"missing", O_RDONLY, REG, -1, "No such file or directory"},
        // The watchdog: write-only, a character device alone. A FIFO without a reader
        // refuses a write-only open; the reason still says what it is.
        {"/dev/null", O_WRONLY, CHR, 0, ""},
        {"zero", O_WRONLY, CHR, 0, ""},
        {"fifo", O_WRONLY, CHR, VESK_FILE_WRONG_KIND, "a FIFO, not a character device"},
        {"file", O_WRONLY, CHR, VESK_FILE_WRONG_KIND, "a regular file, not a character device"},
        {"dir", O_WRONLY, CHR, VESK_FILE_WRONG_KIND, "a directory, not a character device"},
    };
    for (const auto &r : rows) {
        std::string path = r.path[0] == '/' ? r.path : at(r.path);
        SCOPED_TRACE(path + (r.flags == O_WRONLY ? " write-only" : " read-only"));
        Outcome o = open_bounded(path, r.flags, r.kinds);
        ASSERT_TRUE(o.returned) << "the open held the caller up for " << BOUND_MS << " ms";
        EXPECT_EQ(o.rc, r.rc);
        if (r.rc == 0) {
            EXPECT_FALSE(o.nonblock) << "the descriptor is left non-blocking";
            EXPECT_TRUE(o.cloexec);
        } else {
            EXPECT_STREQ(o.why, r.why);
        }
    }
}

// The stream for reading: a refused kind is told apart from a file that is not there.
TEST_F(FileOpen, TheStreamSaysWhetherTheKindWasRefused)
{
    char why[VESK_FILE_WHY_SIZE];
    int wrong_kind = -1;
    FILE *f = vesk_file_fopen(at("file").c_str(), VESK_FILE_REGULAR, why, sizeof why, &wrong_kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wrong_kind, 0);
    char line[32] = "";
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "VESK_NUM:1*\n");
    fclose(f);

    EXPECT_EQ(vesk_file_fopen(at("dir").c_str(), VESK_FILE_REGULAR, why, sizeof why, &wrong_kind),
              nullptr);
    EXPECT_EQ(wrong_kind, 1);
    EXPECT_STREQ(why, "a directory, not a regular file");
    EXPECT_EQ(vesk_file_fopen(at("missing").c_str(), VESK_FILE_REGULAR, why, sizeof why,
                              &wrong_kind),
              nullptr);
    EXPECT_EQ(wrong_kind, 0);
    EXPECT_STREQ(why, "No such file or directory");
}

} // namespace
