/*
 * Opening a file that must be of a given kind, without ever blocking in open(2).
 *
 * A path named where a regular file belongs may be a FIFO (open(2) waits for a writer
 * for ever), a link to /dev/zero (it reads for ever) or any other device; a path named
 * where the watchdog belongs may be any file at all. So the file is opened with
 * O_NONBLOCK, O_CLOEXEC and O_NOCTTY, its kind is taken from the descriptor with
 * fstat(2), and only a file of a kind the caller takes is kept, with O_NONBLOCK cleared
 * again. A file of another kind is closed unread; for the caller it is a file that
 * cannot be opened, and the reason says what it is.
 *
 * Header-only: the configuration reader ships alone as cfgreader.o, one object that
 * calls the C library only.
 */
#ifndef FILE_OPEN_H
#define FILE_OPEN_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Kinds of file a caller takes, or-ed together. */
#define VESK_FILE_REGULAR 1u
#define VESK_FILE_DIRECTORY 2u
#define VESK_FILE_CHARDEV 4u

/* Room for any reason vesk_file_open gives. */
#define VESK_FILE_WHY_SIZE 80

/* Result of vesk_file_open for a file of a kind the caller does not take. */
#define VESK_FILE_WRONG_KIND (-2)

/* The kind of a file, in words. */
static inline const char *vesk_file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a file";
    }
}

static inline int vesk_file_kind_taken(mode_t mode, unsigned kinds)
{
    return ((kinds & VESK_FILE_REGULAR) && S_ISREG(mode)) ||
           ((kinds & VESK_FILE_DIRECTORY) && S_ISDIR(mode)) ||
           ((kinds & VESK_FILE_CHARDEV) && S_ISCHR(mode));
}

/* "a FIFO, not a regular file": what the file is and what it should have been. */
static inline int vesk_file_wrong_kind(mode_t mode, unsigned kinds, char *why, size_t cap)
{
    if (why != NULL && cap > 0)
        snprintf(why, cap, "%s, not %s", vesk_file_kind(mode),
                 (kinds & VESK_FILE_CHARDEV) ? "a character device" : "a regular file");
    errno = EINVAL;
    return VESK_FILE_WRONG_KIND;
}

/* The system's reason for the failure in errno, after closing `fd` (when >= 0). */
static inline int vesk_file_failed(int fd, char *why, size_t cap)
{
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (why != NULL && cap > 0)
        snprintf(why, cap, "%s", strerror(err));
    errno = err;
    return -1;
}

/*
 * Opens `path` with `flags` (O_RDONLY or O_WRONLY, and more flags if wanted) when it is
 * one of `kinds`. Returns the descriptor, blocking as usual, close-on-exec; -1 when it
 * cannot be opened (errno from open(2) or fstat(2)); VESK_FILE_WRONG_KIND (errno
 * EINVAL) when it is a file of another kind. `why`, when not NULL, receives the reason
 * in words either way: the system's ("No such file or directory") or the kind's ("a
 * FIFO, not a regular file").
 */
static inline int vesk_file_open(const char *path, int flags, unsigned kinds, char *why,
                                 size_t cap)
{
    struct stat st;
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        /* A FIFO without a reader refuses a write-only open (ENXIO): say what it is. */
        if (stat(path, &st) == 0 && !vesk_file_kind_taken(st.st_mode, kinds))
            return vesk_file_wrong_kind(st.st_mode, kinds, why, cap);
        errno = err;
        return vesk_file_failed(-1, why, cap);
    }
    if (fstat(fd, &st) != 0)
        return vesk_file_failed(fd, why, cap);
    if (!vesk_file_kind_taken(st.st_mode, kinds)) {
        close(fd);
        return vesk_file_wrong_kind(st.st_mode, kinds, why, cap);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        return vesk_file_failed(fd, why, cap);
    return fd;
}

/* vesk_file_open for reading, as a stdio stream; NULL when either kind of failure
 * happened (`*wrong_kind`, when not NULL, tells which). */
static inline FILE *vesk_file_fopen(const char *path, unsigned kinds, char *why, size_t cap,
                                    int *wrong_kind)
{
    int fd = vesk_file_open(path, O_RDONLY, kinds, why, cap);
    if (wrong_kind != NULL)
        *wrong_kind = fd == VESK_FILE_WRONG_KIND;
    if (fd < 0)
        return NULL;
    FILE *f = fdopen(fd, "r");
    if (f == NULL)
        vesk_file_failed(fd, why, cap);
    return f;
}

#endif /* FILE_OPEN_H */
