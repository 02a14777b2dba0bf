/*
 * Hardware watchdog: opening the device arms it, the main loop feeds it, and SIGINT
 * (Ctrl-C), SIGTERM (kill, systemd, container runtimes) or SIGHUP disarms and closes it before
 * the program ends with status 0. The handler is installed whether or not the device
 * opened: a gateway without a watchdog stops just as cleanly.
 *
 * The signal work is not done in the signal handler itself: catch_int only writes one
 * byte into a pipe, and a thread of this module that waits on the pipe prints the
 * message, runs the exit hook, disarms and closes the device, writes out the log and
 * ends the process. So the log and the device calls run in a normal thread, never
 * inside a handler that may have interrupted a thread holding a lock.
 */
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "comm/file_open.h"
#include "comm/log.h"
#include "comm/settings.h"

#define WATCHDOG_PATH_SIZE 256
/* How long a stop waits for the log's reader to take what is queued. */
#define STOP_LOG_FLUSH_MS 1000u

static char watch_path[WATCHDOG_PATH_SIZE];
static int watch_fd = -1;

/* Keeps a keep-alive from the main loop off a descriptor that the SIGINT thread is
 * disarming or has just closed. Never taken in the signal handler. */
static pthread_mutex_t watch_lock = PTHREAD_MUTEX_INITIALIZER;

/* Self-pipe between catch_int and the SIGINT thread; -1 while not set up. */
static int wake_rd = -1;
static volatile sig_atomic_t wake_wr = -1;
static bool handler_installed;

/* Runs on the signal thread after the message, before the disarm. */
static watchdog_exit_hook_fn exit_hook;

static void *watchdog_sigint_task(void *)
{
    pthread_setname_np(pthread_self(), "vesk_signal");
    char byte;
    for (;;) {
        ssize_t n = read(wake_rd, &byte, 1);
        if (n == 1)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        return NULL;
    }
    vesk_printf("In signal handler\r\n");
    /* The message is out before anything of the stop happens, the disarm included. */
    vesk_log_flush(STOP_LOG_FLUSH_MS);
    if (exit_hook != NULL)
        exit_hook();
    watchdog_close();
    /* What the log still holds, the stop's own lines last, goes out first; a reader
     * that does not take it holds the exit up for a second at most. */
    vesk_log_flush(STOP_LOG_FLUSH_MS);
    /* _exit, not exit: the other tasks keep running, and atexit handlers or static
     * destructors must not race them. */
    _exit(0);
}

static void close_pipe(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

/* Starts the SIGINT thread with every signal blocked in it, so that SIGINT always
 * lands in another thread, then installs catch_int. Returns 0, or -1 with errno. */
static int watchdog_sigint_setup(void)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    /* The handler must never block on a full pipe; one waiting byte is enough. */
    if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        int err = errno;
        close_pipe(fds);
        errno = err;
        return -1;
    }
    wake_rd = fds[0];

    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t tid;
    int err = pthread_create(&tid, NULL, watchdog_sigint_task, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (err != 0) {
        close_pipe(fds);
        wake_rd = -1;
        errno = err;
        return -1;
    }
    pthread_detach(tid);
    wake_wr = fds[1];

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = catch_int;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    /* SIGHUP (a closed terminal, a reload request) stops the gateway the same way: its
     * default would end it with the watchdog armed and the broker not told. */
    if (sigaction(SIGINT, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0 ||
        sigaction(SIGHUP, &sa, NULL) != 0)
        return -1; /* the thread stays parked on the pipe, harmless */
    return 0;
}

/* Installs the stop handler once; a failure is logged, the gateway runs on. */
static void watchdog_install_handler(void)
{
    if (handler_installed)
        return;
    handler_installed = true;
    if (watchdog_sigint_setup() != 0)
        vesk_log(LOG_ERR, "watchdog: SIGINT/SIGTERM/SIGHUP handler not installed (%s), a stop will not disarm %s\n",
                    strerror(errno), watch_path);
}

/* The device's timeout must exceed the main loop's feed, else the board resets while
 * the gateway runs well. */
static void log_armed(int fd)
{
    int timeout = 0;
    if (ioctl(fd, WDIOC_GETTIMEOUT, &timeout) != 0) {
        vesk_log(LOG_WARNING, "watchdog: %s armed, timeout unknown (%s); it must exceed the %d s feed\n",
                    watch_path, strerror(errno), WATCHDOG_FEED_SECONDS);
    } else if (timeout <= WATCHDOG_FEED_SECONDS) {
        vesk_log(LOG_WARNING, "watchdog: %s armed, timeout %d s, not above the %d s feed: the board may reset while the gateway runs\n",
                    watch_path, timeout, WATCHDOG_FEED_SECONDS);
    } else {
        vesk_printf("watchdog: %s armed, timeout %d s (fed every %d s)\n", watch_path, timeout,
                    WATCHDOG_FEED_SECONDS);
    }
}

extern "C" int watchdog_init(void)
{
    if (watch_fd != -1)
        return 0;
    snprintf(watch_path, sizeof watch_path, "%s", settings_text(SET_WATCHDOG_DEV));

    /* Anything but a character device there (a FIFO would hold the open for ever) is a
     * device that cannot be opened. */
    char why[VESK_FILE_WHY_SIZE];
    int fd = vesk_file_open(watch_path, O_WRONLY, VESK_FILE_CHARDEV, why, sizeof why);
    if (fd >= 0) {
        pthread_mutex_lock(&watch_lock);
        watch_fd = fd;
        pthread_mutex_unlock(&watch_lock);
        log_armed(fd);
    } else {
        vesk_log(LOG_WARNING, "watchdog: cannot open %s (%s), running without a watchdog\n",
                 watch_path, why);
    }
    /* With or without the device, a stop ends the process with status 0. */
    watchdog_install_handler();
    return fd >= 0 ? 0 : -1;
}

extern "C" void watchdog_set_exit_hook(watchdog_exit_hook_fn hook)
{
    exit_hook = hook;
}

extern "C" int watchdog_refresh(int timeout)
{
    (void)timeout; /* the caller's feeding period; the device's timeout is left alone */
    int rc = -1;
    pthread_mutex_lock(&watch_lock);
    if (watch_fd != -1) {
        int dummy = 0;
        rc = ioctl(watch_fd, WDIOC_KEEPALIVE, &dummy) == 0 ? 0 : -1;
    }
    pthread_mutex_unlock(&watch_lock);
    return rc;
}

extern "C" BOOL watchdog_is_open(void)
{
    pthread_mutex_lock(&watch_lock);
    BOOL open = watch_fd != -1 ? TRUE : FALSE;
    pthread_mutex_unlock(&watch_lock);
    return open;
}

extern "C" int watchdog_close(void)
{
    int rc = 0;
    pthread_mutex_lock(&watch_lock);
    if (watch_fd != -1) {
        int options = WDIOS_DISABLECARD;
        if (ioctl(watch_fd, WDIOC_SETOPTIONS, &options) != 0 || close(watch_fd) != 0)
            rc = -1; /* still open (and armed, when the disarm was refused) */
        else
            watch_fd = -1;
    }
    pthread_mutex_unlock(&watch_lock);
    return rc;
}

extern "C" void catch_int(int signum)
{
    (void)signum;
    int saved = errno;
    int fd = wake_wr;
    if (fd >= 0) {
        char byte = 1;
        ssize_t n = write(fd, &byte, 1);
        (void)n; /* a full pipe already holds a wake-up */
    }
    errno = saved;
}
