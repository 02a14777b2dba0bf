/*
 * One regular file shown as a character device to one program: preloaded (LD_PRELOAD),
 * fstat reports the file named by VESK_SHIM_CHARDEV as a character device and every
 * other file as it is. The watchdog's stand-in (wdt_fuse) is a file of a FUSE file
 * system, which can serve the watchdog's requests but cannot be a device node, and the
 * gateway takes nothing but a character device as its watchdog.
 */
#define _GNU_SOURCE
#undef _FILE_OFFSET_BITS /* fstat and fstat64 are defined apart here */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

/* The file VESK_SHIM_CHARDEV names is the one on device `dev` with inode `ino`. */
static int same_file(dev_t dev, ino_t ino)
{
    const char *path = getenv("VESK_SHIM_CHARDEV");
    struct stat64 want;
    return path != NULL && stat64(path, &want) == 0 && want.st_dev == dev && want.st_ino == ino;
}

int fstat64(int fd, struct stat64 *st)
{
    static int (*real)(int, struct stat64 *);
    if (real == NULL)
        real = (int (*)(int, struct stat64 *))dlsym(RTLD_NEXT, "fstat64");
    int rc = real(fd, st);
    if (rc == 0 && S_ISREG(st->st_mode) && same_file(st->st_dev, st->st_ino))
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    return rc;
}

int fstat(int fd, struct stat *st)
{
    static int (*real)(int, struct stat *);
    if (real == NULL)
        real = (int (*)(int, struct stat *))dlsym(RTLD_NEXT, "fstat");
    int rc = real(fd, st);
    if (rc == 0 && S_ISREG(st->st_mode) && same_file(st->st_dev, st->st_ino))
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    return rc;
}
