/*
 * Why a connect failed, in words, on one line right after the failed-connect line. The
 * MQTT library says no more of most failures than that the TCP or TLS connect failed, so
 * a thread of this file finds out: it looks the broker's name up as the attempt starts (a
 * silent name server then holds it no longer than it holds the attempt), and when the
 * attempt fails it connects itself, shakes hands the gateway's way (tls_probe.h) and says
 * what it found: "MQTT: connect failed: <reason>". It sends no identifier and no
 * credentials: TLS handshakes, and to a port that answers no TLS hello one bare CONNECT
 * without identifier, to tell a plain MQTT port.
 *
 * One thread at a time, for one attempt at a time; it ends once the attempt it followed
 * has ended and no newer one has begun. It works only on its own copy of the server it
 * tests, taken from the client's set-up when an attempt starts, so the settings and the
 * client may change or be renewed under it; a stop ends its waits at once, keeps it quiet
 * and waits for its end. A name look-up under way is not cut short. Its end is said under
 * its lock (the thread is detached: a process that ends by _exit, as on a silent task,
 * leaves no thread unjoined behind), and after it the thread touches nothing of this file.
 */
#ifndef CONNECT_DIAGNOSIS_H
#define CONNECT_DIAGNOSIS_H

#include "../comm/myType.h"

/* The server the client is set up with (the start-up, before the first attempt): host,
 * port, TLS and its files (empty: none). */
void diagnosis_set_target(const char *host, const char *port, BOOL tls, const char *ca,
                          const char *cert, const char *key);

/* An attempt starts (on the thread that starts it). */
void diagnosis_attempt_started(void);

/* How the attempt ended, on the library's thread: connected, failed with its reason
 * already said (a connect return code, a file that cannot be read, the client's own
 * end), or failed for the diagnosis to find out; `timed_out` when no answer came within
 * the connect's timeout. */
void diagnosis_attempt_connected(void);
void diagnosis_attempt_said(void);
void diagnosis_attempt_failed(BOOL timed_out, int timeout_s);
/* A connect of 5 that the broker closed before it answered, which auto takes for a
 * broker without MQTT 5: only a cause beneath MQTT is said (the TLS handshake, a TLS
 * port reached without TLS, the port); a broker that took the connection and closed it
 * said no to the version, and the fallback's own line tells of that. */
void diagnosis_attempt_closed_at_version(void);

/* TRUE while the reason for the attempt that failed last is still being found out: the
 * next attempt waits for it (a while), so that the reason follows its own failure. */
BOOL diagnosis_pending(void);

/* Ends the diagnosis under way, quietly, and waits at most wait_ms for its end (-1:
 * until it ends); the next attempt may start another. */
void diagnosis_stop(int wait_ms);

#endif /* CONNECT_DIAGNOSIS_H */
