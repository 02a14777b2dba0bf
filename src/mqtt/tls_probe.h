/*
 * TLS as the gateway speaks it to the broker, and a handshake of its own that says in
 * words why the library's failed. The MQTT library reports a failed TLS connect with one
 * code and, at best, OpenSSL's last error ("certificate verify failed"); the broker's
 * certificate, the alert it sent and the version it offered are not passed on. So after a
 * failed connect the diagnosis (connect_diagnosis.h) repeats the handshake here, with the
 * same files, the same checks and the same floor, on a socket of its own, and looks.
 *
 * Everything here runs on the diagnosis thread; no call waits past the caller's deadline
 * or a wake-up on the caller's descriptor. Nothing is sent but TLS handshakes.
 */
#ifndef TLS_PROBE_H
#define TLS_PROBE_H

#include <stddef.h>

#include "../comm/myType.h"

/* TLS 1.2 or 1.3, never below. The MQTT library on OpenSSL 3 ignores its version option,
 * so the floor is its cipher list: the default suites without those that work below
 * TLS 1.2. A server limited to TLS 1.0 or 1.1 then finds no suite to choose, and one that
 * chose a TLS 1.2 suite in an older version is refused by OpenSSL. TLS 1.3's suites are
 * set apart from this list and stay on. */
#define TLS_FLOOR_CIPHERS "DEFAULT:!SSLv3:!TLSv1"

/* The TLS files as the connect uses them; empty: not set. A CA that names a directory is
 * a CA directory (hashed names, as /etc/ssl/certs), any other a file of certificates. */
struct TlsProbeFiles {
    char ca[64];
    char cert[64];
    char key[64];
};

/* The bounds of every wait: a monotonic deadline (vesk_monotonic_ms) and a descriptor
 * whose readiness ends the wait at once (the diagnosis's stop). */
struct ProbeWait {
    LLONG until_ms;
    int cancel_fd;
};

/* How a wait on a socket ended. */
enum ProbeIo { PROBE_IO_READY, PROBE_IO_TIMEOUT, PROBE_IO_CANCELED };
ProbeIo probe_wait_fd(int fd, short events, const ProbeWait &w);

enum TlsProbeVerdict {
    TLS_PROBE_FINE,     /* handshake, certificate and host name good, the broker kept it */
    TLS_PROBE_REASON,   /* the reason is written */
    TLS_PROBE_NOT_TLS,  /* the server closed the connection, or answered, without TLS */
    TLS_PROBE_OLD,      /* the server refused the handshake before its hello: perhaps an
                           old version (tls_probe_version says) */
    TLS_PROBE_SILENT,   /* no answer before the deadline */
    TLS_PROBE_CANCELED
};

/* The gateway's handshake with `host` on `fd`, a connected non-blocking TCP socket.
 * TLS_PROBE_REASON writes the reason to `reason` (a load error of a file, the broker's
 * certificate, its host name, a client certificate asked for or refused, an alert); the
 * other verdicts leave it to the caller, who knows the port. */
TlsProbeVerdict tls_probe_broker(int fd, const char *host, const TlsProbeFiles &files,
                                 const ProbeWait &w, char *reason, size_t cap);

/* The TLS version a server on `fd` answers a hello with, when it takes any suite of any
 * version (0x0301 TLS 1.0, 0x0302 TLS 1.1, 0x0303 TLS 1.2 or 1.3); 0 when it answers with
 * no TLS hello. The handshake is never finished. */
int tls_probe_version(int fd, const char *host, const ProbeWait &w);

/* "TLS 1.0" for 0x0301, ... */
const char *tls_version_name(int version);

#endif /* TLS_PROBE_H */
