/*
 * The diagnosis of a failed connect; see connect_diagnosis.h.
 *
 * Under diagnosis_lock: the attempts started (a count), the copy of the server the latest
 * one was started for, how the latest ended (and which one that was), the stop and whether
 * the thread runs. The thread takes the latest attempt, looks its host up, waits for its
 * end and, when it failed for reasons unsaid, finds them out; then it takes the next one
 * begun meanwhile, or ends.
 */
#include "connect_diagnosis.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "../comm/log.h"
#include "../comm/log_escape.h"
#include "../comm/monotonic.h"
#include "tls_probe.h"

namespace
{

/* Bounds of the diagnosis's own connects and handshakes. */
constexpr int DIAGNOSE_CONNECT_MS = 3000;
constexpr int DIAGNOSE_HANDSHAKE_MS = 3000;

struct DiagnoseTarget {
    char host[56];
    char port[8];
    bool tls;
    TlsProbeFiles files;
};

enum AttemptEnd { END_NONE, END_CONNECTED, END_SAID, END_FAILED };

struct Diagnosis {
    DiagnoseTarget target;     /* the client's set-up (diagnosis_set_target) */
    unsigned started = 0;      /* attempts started */
    DiagnoseTarget attempt;    /* the server of the latest attempt */
    unsigned ended = 0;        /* the attempt `end` is for */
    AttemptEnd end = END_NONE;
    bool timed_out = false;
    int timeout_s = 0;
    bool at_version = false;   /* diagnosis_attempt_closed_at_version */
    unsigned followed = 0;     /* the last attempt the thread took */
    unsigned told = 0;         /* the last failed attempt whose reason is said or given up */
    int wake_fd = -1;          /* an eventfd: a stop ends the thread's waits */
    bool stop = false;
    bool running = false;      /* from its start to its end */
};
Diagnosis diagnosis;
pthread_mutex_t diagnosis_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t diagnosis_changed = PTHREAD_COND_INITIALIZER; /* an end, a stop, a start */
pthread_cond_t diagnosis_ended = PTHREAD_COND_INITIALIZER;

/* ---- The broker's address -------------------------------------------------------------- */

struct Lookup {
    bool found;
    struct sockaddr_storage addr;
    socklen_t addr_len;
    int family;
    char error[160];
};

void look_up(const DiagnoseTarget &t, Lookup *out)
{
    memset(out, 0, sizeof *out);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = NULL;
    int rc = getaddrinfo(t.host, t.port, &hints, &ai);
    if (rc != 0) {
        snprintf(out->error, sizeof out->error, "host not found: '%s' (%s)", t.host,
                 rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return;
    }
    out->found = true;
    out->family = ai->ai_family;
    out->addr_len = ai->ai_addrlen <= sizeof out->addr ? ai->ai_addrlen : sizeof out->addr;
    memcpy(&out->addr, ai->ai_addr, out->addr_len);
    freeaddrinfo(ai);
}

/* ---- The diagnosis's own connects ---------------------------------------------------------- */

ProbeWait wait_for(int ms, int wake_fd)
{
    return ProbeWait{vesk_monotonic_ms() + ms, wake_fd};
}

/* A non-blocking TCP connection to the broker, or -1 with the errno in *err (ETIMEDOUT
 * after DIAGNOSE_CONNECT_MS, ECANCELED on a stop). */
int tcp_connect(const Lookup &look, int wake_fd, int *err)
{
    int fd = socket(look.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    *err = 0;
    if (connect(fd, (const struct sockaddr *)&look.addr, look.addr_len) != 0) {
        *err = errno;
        if (*err == EINPROGRESS) {
            ProbeIo io = probe_wait_fd(fd, POLLOUT, wait_for(DIAGNOSE_CONNECT_MS, wake_fd));
            socklen_t len = sizeof *err;
            if (io == PROBE_IO_TIMEOUT)
                *err = ETIMEDOUT;
            else if (io == PROBE_IO_CANCELED)
                *err = ECANCELED;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len) != 0)
                *err = errno;
        }
    }
    if (*err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* An MQTT 3.1.1 CONNECT with a clean session, no identifier and no credentials, and the
 * DISCONNECT after its answer. */
const unsigned char BARE_CONNECT[] = {0x10, 0x0c, 0x00, 0x04, 'M', 'Q',  'T',
                                      'T',  0x04, 0x02, 0x00, 0x0a, 0x00, 0x00};
const unsigned char DISCONNECT[] = {0xe0, 0x00};

/* TRUE when the server answers a bare CONNECT with a CONNACK, whatever its code. */
bool speaks_mqtt(const Lookup &look, int wake_fd)
{
    int err;
    int fd = tcp_connect(look, wake_fd, &err);
    if (fd < 0)
        return false;
    bool connack = false;
    ProbeWait w = wait_for(DIAGNOSE_HANDSHAKE_MS, wake_fd);
    if (send(fd, BARE_CONNECT, sizeof BARE_CONNECT, MSG_NOSIGNAL) == (ssize_t)sizeof BARE_CONNECT &&
        probe_wait_fd(fd, POLLIN, w) == PROBE_IO_READY) {
        unsigned char answer[4];
        connack = recv(fd, answer, sizeof answer, 0) >= 2 && answer[0] == 0x20 && answer[1] == 0x02;
    }
    if (connack && send(fd, DISCONNECT, sizeof DISCONNECT, MSG_NOSIGNAL) < 0) {
        /* the connection ends with the close either way */
    }
    close(fd);
    return connack;
}

/* The version a server answers a TLS hello with; 0: no TLS hello. */
int tls_answer(const Lookup &look, const DiagnoseTarget &t, int wake_fd)
{
    int err;
    int fd = tcp_connect(look, wake_fd, &err);
    if (fd < 0)
        return 0;
    int version = tls_probe_version(fd, t.host, wait_for(DIAGNOSE_HANDSHAKE_MS, wake_fd));
    close(fd);
    return version;
}

/* ---- The reason ------------------------------------------------------------------------------ */

struct Verdict {
    bool timed_out;
    int timeout_s;
    bool at_version; /* a close of 5 taken for the version's: nothing to say of MQTT */
};

void tcp_words(const DiagnoseTarget &t, int err, char *out, size_t cap)
{
    if (err == ECONNREFUSED)
        snprintf(out, cap, "connection refused by %s port %s", t.host, t.port);
    else if (err == ETIMEDOUT)
        snprintf(out, cap, "no answer from %s port %s within %d s", t.host, t.port,
                 DIAGNOSE_CONNECT_MS / 1000);
    else
        snprintf(out, cap, "cannot reach %s port %s (%s)", t.host, t.port, strerror(err));
}

/* A plain connect that reached the broker's port. */
void plain_words(const DiagnoseTarget &t, const Lookup &look, const Verdict &v, int wake_fd,
                 char *out, size_t cap)
{
    if (v.timed_out)
        snprintf(out, cap, "%s port %s took the connection but never answered the CONNECT (no CONNACK within %d s)",
                 t.host, t.port, v.timeout_s);
    else if (tls_answer(look, t, wake_fd) != 0)
        snprintf(out, cap, "%s port %s speaks TLS, and the gateway connects without it (BLE_VESK_MQTT_SSL=1 or ssl://)",
                 t.host, t.port);
    else if (v.at_version)
        out[0] = '\0';
    else
        snprintf(out, cap, "%s port %s took the connection and closed it without an MQTT answer",
                 t.host, t.port);
}

/* A TLS connect that reached the broker's port: the handshake on `fd` shows why. */
void tls_words(const DiagnoseTarget &t, const Lookup &look, const Verdict &v, int fd,
               int wake_fd, char *out, size_t cap)
{
    char reason[400];
    switch (tls_probe_broker(fd, t.host, t.files, wait_for(DIAGNOSE_HANDSHAKE_MS, wake_fd),
                             reason, sizeof reason)) {
    case TLS_PROBE_FINE:
        if (v.at_version)
            out[0] = '\0';
        else if (v.timed_out)
            snprintf(out, cap, "%s port %s took the TLS connection but never answered the CONNECT (no CONNACK within %d s)",
                     t.host, t.port, v.timeout_s);
        else
            snprintf(out, cap, "%s port %s took the TLS connection and closed it without an MQTT answer",
                     t.host, t.port);
        return;
    case TLS_PROBE_NOT_TLS:
        if (speaks_mqtt(look, wake_fd))
            snprintf(out, cap, "%s port %s speaks plain MQTT, not TLS (BLE_VESK_MQTT_SSL=0 or tcp://, or the broker's TLS port)",
                     t.host, t.port);
        else
            snprintf(out, cap, "%s port %s closed the connection at the TLS hello: no TLS server there",
                     t.host, t.port);
        return;
    case TLS_PROBE_OLD: {
        int version = tls_answer(look, t, wake_fd);
        if (version != 0 && version < 0x0303)
            snprintf(out, cap, "%s port %s offers only %s; the gateway takes TLS 1.2 or 1.3",
                     t.host, t.port, tls_version_name(version));
        else
            snprintf(out, cap, "%s (%s port %s)", reason, t.host, t.port);
        return;
    }
    case TLS_PROBE_SILENT:
        snprintf(out, cap, "%s port %s took the connection but did not answer the TLS hello within %d s",
                 t.host, t.port, DIAGNOSE_HANDSHAKE_MS / 1000);
        return;
    case TLS_PROBE_CANCELED:
        out[0] = '\0';
        return;
    case TLS_PROBE_REASON:
        snprintf(out, cap, "%s", reason);
        return;
    }
}

void diagnose(const DiagnoseTarget &t, const Lookup &look, const Verdict &v, int wake_fd,
              char *out, size_t cap)
{
    if (!look.found) {
        snprintf(out, cap, "%s", look.error);
        return;
    }
    int err;
    int fd = tcp_connect(look, wake_fd, &err);
    if (fd < 0) {
        tcp_words(t, err, out, cap);
    } else if (t.tls) {
        tls_words(t, look, v, fd, wake_fd, out, cap);
    } else {
        close(fd);
        fd = -1;
        plain_words(t, look, v, wake_fd, out, cap);
    }
    if (fd >= 0)
        close(fd);
}

/* ---- The thread ------------------------------------------------------------------------------- */

/* Waits for the end of attempt `seq`, or a stop; diagnosis_lock held. FALSE when nothing
 * is to be found out for it (it connected, its reason was said, a newer one began). */
bool wait_for_failure_locked(unsigned seq, Verdict *v)
{
    while (!diagnosis.stop && diagnosis.ended != seq && diagnosis.started == seq)
        pthread_cond_wait(&diagnosis_changed, &diagnosis_lock);
    if (diagnosis.stop || diagnosis.ended != seq || diagnosis.end != END_FAILED)
        return false;
    v->timed_out = diagnosis.timed_out;
    v->timeout_s = diagnosis.timeout_s;
    v->at_version = diagnosis.at_version;
    return true;
}

/* Follows attempt `seq` from its look-up to its reason; diagnosis_lock held, released
 * meanwhile. */
void follow_locked(unsigned seq, int wake_fd)
{
    DiagnoseTarget target = diagnosis.attempt;
    pthread_mutex_unlock(&diagnosis_lock);
    Lookup look;
    look_up(target, &look);
    pthread_mutex_lock(&diagnosis_lock);
    Verdict v;
    if (!wait_for_failure_locked(seq, &v)) {
        diagnosis.told = seq;
        return;
    }
    pthread_mutex_unlock(&diagnosis_lock);
    char reason[512];
    diagnose(target, look, v, wake_fd, reason, sizeof reason);
    pthread_mutex_lock(&diagnosis_lock);
    if (!diagnosis.stop && reason[0] != '\0') {
        /* Certificate names and alerts come from the broker: escaped for the log. */
        char shown[VESK_ESCAPED_SIZE(sizeof reason)];
        vesk_log_escape(shown, sizeof shown, reason, strlen(reason));
        vesk_log(LOG_WARNING, "MQTT: connect failed: %s\n", shown);
    }
    diagnosis.told = seq;
}

void *diagnose_task(void *)
{
    pthread_setname_np(pthread_self(), "vesk_diagnose");
    pthread_mutex_lock(&diagnosis_lock);
    int wake_fd = diagnosis.wake_fd;
    while (!diagnosis.stop && diagnosis.followed != diagnosis.started) {
        diagnosis.followed = diagnosis.started;
        follow_locked(diagnosis.followed, wake_fd);
    }
    diagnosis.running = false;
    pthread_cond_broadcast(&diagnosis_ended);
    pthread_mutex_unlock(&diagnosis_lock);
    return NULL;
}

/* The wake-up descriptor of a thread that has ended; diagnosis_lock held. */
void close_wake_fd_locked()
{
    if (diagnosis.wake_fd >= 0)
        close(diagnosis.wake_fd);
    diagnosis.wake_fd = -1;
}

bool start_thread_detached(void *(*task)(void *))
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    bool ok = pthread_create(&tid, &attr, task, NULL) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

/* Starts the thread when none runs; diagnosis_lock held. */
void start_locked()
{
    if (diagnosis.running)
        return;
    close_wake_fd_locked();
    diagnosis.stop = false;
    diagnosis.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    diagnosis.running = diagnosis.wake_fd >= 0 && start_thread_detached(diagnose_task);
    if (!diagnosis.running)
        diagnosis.followed = diagnosis.started; /* no thread: this attempt goes unexplained */
}

void end_attempt(AttemptEnd end, bool timed_out, int timeout_s, bool at_version = false)
{
    pthread_mutex_lock(&diagnosis_lock);
    diagnosis.ended = diagnosis.started;
    diagnosis.end = end;
    diagnosis.timed_out = timed_out;
    diagnosis.timeout_s = timeout_s;
    diagnosis.at_version = at_version;
    pthread_cond_broadcast(&diagnosis_changed);
    pthread_mutex_unlock(&diagnosis_lock);
}

/* Waits for the thread's end, at most wait_ms (-1: until it ends); diagnosis_lock held. */
void wait_end_locked(int wait_ms)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += (long)(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (diagnosis.running) {
        if (wait_ms < 0)
            pthread_cond_wait(&diagnosis_ended, &diagnosis_lock);
        else if (pthread_cond_timedwait(&diagnosis_ended, &diagnosis_lock, &until) != 0)
            return;
    }
}

void copy_text(char *dst, size_t cap, const char *src)
{
    snprintf(dst, cap, "%s", src);
}

} // namespace

void diagnosis_set_target(const char *host, const char *port, BOOL tls, const char *ca,
                          const char *cert, const char *key)
{
    pthread_mutex_lock(&diagnosis_lock);
    DiagnoseTarget &t = diagnosis.target;
    copy_text(t.host, sizeof t.host, host);
    copy_text(t.port, sizeof t.port, port);
    t.tls = tls == TRUE;
    copy_text(t.files.ca, sizeof t.files.ca, ca);
    copy_text(t.files.cert, sizeof t.files.cert, cert);
    copy_text(t.files.key, sizeof t.files.key, key);
    pthread_mutex_unlock(&diagnosis_lock);
}

void diagnosis_attempt_started(void)
{
    pthread_mutex_lock(&diagnosis_lock);
    diagnosis.started++;
    diagnosis.attempt = diagnosis.target;
    diagnosis.end = END_NONE;
    start_locked();
    pthread_cond_broadcast(&diagnosis_changed);
    pthread_mutex_unlock(&diagnosis_lock);
}

void diagnosis_attempt_connected(void)
{
    end_attempt(END_CONNECTED, false, 0);
}

void diagnosis_attempt_said(void)
{
    end_attempt(END_SAID, false, 0);
}

void diagnosis_attempt_failed(BOOL timed_out, int timeout_s)
{
    end_attempt(END_FAILED, timed_out == TRUE, timeout_s);
}

void diagnosis_attempt_closed_at_version(void)
{
    end_attempt(END_FAILED, false, 0, true);
}

BOOL diagnosis_pending(void)
{
    pthread_mutex_lock(&diagnosis_lock);
    bool pending = diagnosis.running && !diagnosis.stop && diagnosis.end == END_FAILED &&
                   diagnosis.ended == diagnosis.started && diagnosis.told != diagnosis.ended;
    pthread_mutex_unlock(&diagnosis_lock);
    return pending ? TRUE : FALSE;
}

void diagnosis_stop(int wait_ms)
{
    pthread_mutex_lock(&diagnosis_lock);
    if (diagnosis.running) {
        diagnosis.stop = true;
        pthread_cond_broadcast(&diagnosis_changed);
        uint64_t one = 1;
        if (write(diagnosis.wake_fd, &one, sizeof one) < 0) {
            /* the counter cannot overflow here; the stop flag is set either way */
        }
        wait_end_locked(wait_ms);
    }
    if (!diagnosis.running) {
        close_wake_fd_locked();
        diagnosis.followed = diagnosis.started; /* what it followed is over */
    }
    pthread_mutex_unlock(&diagnosis_lock);
}
