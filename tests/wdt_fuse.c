/*
 * A stand-in for a Linux watchdog device, for machines that have none: a FUSE file
 * system with one file, "watchdog", whose ioctl handler takes the WDIOC_* requests.
 * Every event is logged as one line with a CLOCK_MONOTONIC time stamp in seconds:
 *
 *   <time> open mode=wronly pid=<caller>
 *   <time> KEEPALIVE pid=<caller> caller_stdout=<bytes>
 *   <time> SETOPTIONS options=0x0001 pid=<caller> caller_stdout=<bytes> [refused]
 *   <time> write size=<bytes>
 *   <time> release
 *
 * caller_stdout is the size of the caller's standard output at the moment of the
 * request when that is a regular file (-1 otherwise), so a test can tell what the
 * program had written before it sent the request.
 *
 * The kernel passes no input data for the _IOR-encoded WDIOC_SETOPTIONS to a FUSE
 * server, so the option word is read from the caller's memory at the ioctl argument.
 *
 * Usage: wdt_fuse MOUNTPOINT -f -s [--log=FILE] [--refuse-disable]
 *   --refuse-disable  answer WDIOS_DISABLECARD with EPERM, like a driver that cannot
 *                     be stopped
 */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/watchdog.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#define DEV_NAME "watchdog"
#define DEV_PATH "/" DEV_NAME

struct wdt_opts {
    char *log;
    int refuse_disable;
};
static struct wdt_opts opts;

static const struct fuse_opt opt_spec[] = {
    {"--log=%s", offsetof(struct wdt_opts, log), 0},
    {"--refuse-disable", offsetof(struct wdt_opts, refuse_disable), 1},
    FUSE_OPT_END,
};

static FILE *log_out;

static void log_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void log_event(const char *fmt, ...)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(log_out, "%lld.%06ld ", (long long)ts.tv_sec, ts.tv_nsec / 1000);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_out, fmt, ap);
    va_end(ap);
    fputc('\n', log_out);
    fflush(log_out);
}

static long long caller_stdout_size(pid_t pid)
{
    char path[64];
    struct stat st;
    snprintf(path, sizeof path, "/proc/%d/fd/1", (int)pid);
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (long long)st.st_size;
}

static int wdt_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, DEV_PATH) == 0) {
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int wdt_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off,
                       struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, DEV_NAME, NULL, 0, 0);
    return 0;
}

static int wdt_open(const char *path, struct fuse_file_info *fi)
{
    if (strcmp(path, DEV_PATH) != 0)
        return -ENOENT;
    static const char *const modes[] = {"rdonly", "wronly", "rdwr", "?"};
    log_event("open mode=%s pid=%d", modes[fi->flags & O_ACCMODE], (int)fuse_get_context()->pid);
    fi->direct_io = 1;
    fi->nonseekable = 1;
    return 0;
}

static int wdt_write(const char *path, const char *buf, size_t size, off_t off,
                     struct fuse_file_info *fi)
{
    (void)path;
    (void)buf;
    (void)off;
    (void)fi;
    log_event("write size=%zu", size);
    return (int)size;
}

static int wdt_release(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    (void)fi;
    log_event("release");
    return 0;
}

static int wdt_ioctl(const char *path, unsigned int cmd, void *arg, struct fuse_file_info *fi,
                     unsigned int flags, void *data)
{
    (void)path;
    (void)fi;
    (void)flags;
    pid_t pid = fuse_get_context()->pid;
    long long out = caller_stdout_size(pid);

    switch (cmd) {
    case WDIOC_KEEPALIVE:
        log_event("KEEPALIVE pid=%d caller_stdout=%lld", (int)pid, out);
        if (data)
            memset(data, 0, sizeof(int));
        return 0;
    case WDIOC_SETOPTIONS: {
        int options = 0;
        struct iovec local = {&options, sizeof options};
        struct iovec remote = {arg, sizeof options};
        if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != (ssize_t)sizeof options) {
            log_event("SETOPTIONS options=unreadable(%s) pid=%d caller_stdout=%lld",
                      strerror(errno), (int)pid, out);
            return -EIO;
        }
        int refuse = opts.refuse_disable && (options & WDIOS_DISABLECARD);
        log_event("SETOPTIONS options=0x%04x pid=%d caller_stdout=%lld%s", (unsigned)options,
                  (int)pid, out, refuse ? " refused" : "");
        if (refuse)
            return -EPERM;
        /* The reply is copied back to the argument: hand the caller its own word. */
        if (data)
            memcpy(data, &options, sizeof options);
        return 0;
    }
    default:
        log_event("ioctl cmd=0x%08x pid=%d", cmd, (int)pid);
        return -ENOTTY;
    }
}

static const struct fuse_operations wdt_ops = {
    .getattr = wdt_getattr,
    .readdir = wdt_readdir,
    .open = wdt_open,
    .write = wdt_write,
    .release = wdt_release,
    .ioctl = wdt_ioctl,
};

int main(int argc, char **argv)
{
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &opts, opt_spec, NULL) != 0)
        return 1;
    log_out = stdout;
    if (opts.log) {
        log_out = fopen(opts.log, "a");
        if (!log_out) {
            fprintf(stderr, "wdt_fuse: cannot open log %s: %s\n", opts.log, strerror(errno));
            return 1;
        }
    }
    int rc = fuse_main(args.argc, args.argv, &wdt_ops, NULL);
    fuse_opt_free_args(&args);
    return rc;
}
