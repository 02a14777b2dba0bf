/*
 * MQTT uplink: the one client, its connect and TLS options, the callbacks through which
 * the library reports the connection, and the connection's state through which the
 * client's owner (the uplink task) and its one sender (the outbox's pump) hand over
 * (mqtt.h). The gateway's names and settings are in identity.cpp, the reconnection and
 * the other timed jobs on the uplink task (uplink_task.cpp), the document and its publish
 * in telemetry.cpp, the documents waiting for the broker in outbox.cpp.
 *
 * Threads: Mqtt_init runs on the main thread at start-up, before the uplink task exists;
 * the owner's functions on the uplink task, the sender's on the publish task, the
 * callbacks on the MQTT library's threads. The library calls its callbacks while it holds
 * its own lock, and calls pending failure callbacks inside MQTTAsync_destroy on the
 * owner's thread, so a callback never sleeps, never asks the library anything and never
 * calls it: it moves the state, notes the event and wakes the owner. No lock of ours is
 * held across a call into the library.
 */
#include "mqtt.h"
#include "mqtt_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "../comm/log.h"
#include "../comm/log_escape.h"
#include "../comm/settings.h"
#include "../test_hooks.h"
#include "outbox.h"

namespace
{

/* The one client. Written by Mqtt_init before the uplink task starts and afterwards by
 * the uplink task alone, only while the pump sends nothing (MQTT_NO_CLIENT, MQTT_IDLE,
 * MQTT_QUIET); read by the pump only while the state is MQTT_CONNECTED or MQTT_LOST. */
MQTTAsync client;
std::atomic<int> conn_state{MQTT_NO_CLIENT};
std::atomic<unsigned> events{0};
std::atomic<void (*)(void)> owner_wake{nullptr};

/* The host-name check (verify) is read only from struct_version 2 on. */
constexpr MQTTAsync_SSLOptions ssl_initializer = MQTTAsync_SSLOptions_initializer;
static_assert(ssl_initializer.struct_version >= 2, "TLS options without the host-name check");

MQTTAsync_connectOptions conn_opts = MQTTAsync_connectOptions_initializer;
MQTTAsync_SSLOptions sslopts = MQTTAsync_SSLOptions_initializer;

/* The will of the status topic (status.h), when it is on. */
MQTTAsync_willOptions will_opts = MQTTAsync_willOptions_initializer;

/* Connect attempts since the last success that the broker took and closed before it
 * answered, and whether the line about a broker without retained messages was written
 * for this run of failures. */
#define MQTT_RETAIN_HINT_AFTER 3
std::atomic<unsigned> closed_in_row{0};
std::atomic<bool> retain_hint_given{false};

/* ---- Why a connect failed ------------------------------------------------------------ */

/* The library's own text of a TLS failure (OpenSSL's error queue), handed to
 * ssl_error_cb on the library's thread just before onFailure on the same thread. */
pthread_mutex_t tls_error_lock = PTHREAD_MUTEX_INITIALIZER;
char tls_error[200];

/* The TLS file that could not be read before the last attempt (an index into
 * tls_files, -1 for none) and the errno of that read. */
std::atomic<int> tls_bad_file{-1};
std::atomic<int> tls_bad_errno{0};

struct TlsFile {
    const char *what;
    const char *path;
};
const TlsFile tls_files[] = {{"CA", gateway_CONFIG_MQTT_CACRT},
                             {"client certificate", gateway_CONFIG_MQTT_CLIENTCRT},
                             {"client key", gateway_CONFIG_MQTT_CLIENTKEY}};

/* Checks, off the library's threads, that every TLS file named can be read. */
void check_tls_files()
{
    int bad = -1, err = 0;
    if (gateway_CONFIG_MQTT_SSL_ENABLE == TRUE) {
        for (int i = 0; i < (int)(sizeof(tls_files) / sizeof(tls_files[0])); i++) {
            if (tls_files[i].path[0] != '\0' && access(tls_files[i].path, R_OK) != 0) {
                bad = i;
                err = errno;
                break;
            }
        }
    }
    tls_bad_errno.store(err);
    tls_bad_file.store(bad);
}

/* "C0E6...:error:0A000086:SSL routines:f:certificate verify failed:../ssl/x.c:1889:" keeps
 * "SSL routines:f:certificate verify failed". */
int on_tls_error(const char *str, size_t len, void *u)
{
    (void)u;
    char text[sizeof(tls_error)];
    snprintf(text, sizeof(text), "%.*s", (int)len, str);
    text[strcspn(text, "\r\n")] = '\0';
    const char *start = strstr(text, ":error:");
    if (start != NULL) {
        start = strchr(start + 7, ':');
        start = start != NULL ? start + 1 : text;
    } else {
        start = text;
    }
    char *end = (char *)strstr(start, ":../");
    if (end == NULL)
        end = (char *)strstr(start, ":crypto/");
    if (end != NULL)
        *end = '\0';
    pthread_mutex_lock(&tls_error_lock);
    /* The first error of an attempt is its cause; later ones follow from it. */
    if (tls_error[0] == '\0')
        snprintf(tls_error, sizeof(tls_error), "%s", start);
    pthread_mutex_unlock(&tls_error_lock);
    return 0;
}

void take_tls_error(char *out, size_t cap)
{
    pthread_mutex_lock(&tls_error_lock);
    snprintf(out, cap, "%s", tls_error);
    tls_error[0] = '\0';
    pthread_mutex_unlock(&tls_error_lock);
}

/* The connect return codes of MQTT 3.1.1. */
const char *connack_words(int code)
{
    switch (code) {
    case 1:
        return "the broker does not take this protocol version (MQTT 3.1.1)";
    case 2:
        return "the broker rejected the client identifier";
    case 3:
        return "server unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorised";
    default:
        return NULL;
    }
}

/* The library says no more of a failed TCP connect than that it failed: what the
 * refusal was is found out on a thread of its own (a name look-up can take seconds),
 * one at a time, and said on one line.
 *
 * The thread is owned here: it works only on its own copy of the server it tests,
 * taken from the client's set-up (Mqtt_init) when it starts, so the settings and the
 * client may change or be renewed under it; a stop (Mqtt_stop_diagnosis, Mqtt_teardown)
 * ends its connect wait at once, keeps it quiet and waits for its end. Its end is said
 * under diagnosis_lock (the thread is detached: a process that ends by _exit, as on a
 * silent task, leaves no thread unjoined behind), and after it the thread touches
 * nothing of this file. */
constexpr int DIAGNOSE_CONNECT_MS = 3000;
constexpr int DIAGNOSE_STOP_WAIT_MS = 500;

/* The server as the client was set up with it (Mqtt_init, before the client exists). */
struct DiagnoseTarget {
    char host[56];
    char port[8];
    bool tls;
};
DiagnoseTarget diagnose_target;

struct Diagnosis {
    DiagnoseTarget target; /* the thread's own copy, written before it starts */
    int wake_fd = -1;      /* an eventfd: a stop ends the connect wait */
    std::atomic<bool> stop{false};
    bool running = false;  /* from its start to its end; guarded by diagnosis_lock */
};
Diagnosis diagnosis;
pthread_mutex_t diagnosis_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t diagnosis_ended = PTHREAD_COND_INITIALIZER;

void set_diagnose_target()
{
    snprintf(diagnose_target.host, sizeof diagnose_target.host, "%s", Mqtt_server_host());
    snprintf(diagnose_target.port, sizeof diagnose_target.port, "%s", Mqtt_server_port());
    diagnose_target.tls = gateway_CONFIG_MQTT_SSL_ENABLE == TRUE;
}

/* The error of a non-blocking connect: its own, ETIMEDOUT after DIAGNOSE_CONNECT_MS, or
 * ECANCELED when a stop comes first. */
int connect_error(int fd, const struct addrinfo *ai, int wake_fd)
{
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return 0;
    int err = errno;
    if (err != EINPROGRESS)
        return err;
    struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(pfd, 2, DIAGNOSE_CONNECT_MS);
    if (n <= 0)
        return ETIMEDOUT;
    if (pfd[1].revents != 0)
        return ECANCELED;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    return err;
}

/* What became of a TCP connect to the target: 0, an errno, or a look-up failure written
 * to out (returned as -1). */
int probe_target(const DiagnoseTarget &t, int wake_fd, char *out, size_t cap)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *ai = NULL;
    int rc = getaddrinfo(t.host, t.port, &hints, &ai);
    if (rc != 0) {
        snprintf(out, cap, "host not found: '%s' (%s)", t.host,
                 rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return -1;
    }
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    int err = fd < 0 ? errno : connect_error(fd, ai, wake_fd);
    if (fd >= 0)
        close(fd);
    freeaddrinfo(ai);
    return err;
}

void diagnose_connect(const DiagnoseTarget &t, int wake_fd, char *out, size_t cap)
{
    int err = probe_target(t, wake_fd, out, cap);
    if (err < 0)
        return;
    if (err == ECONNREFUSED)
        snprintf(out, cap, "connection refused by %s port %s", t.host, t.port);
    else if (err == ETIMEDOUT)
        snprintf(out, cap, "no answer from %s port %s within %d s", t.host, t.port,
                 DIAGNOSE_CONNECT_MS / 1000);
    else if (err != 0)
        snprintf(out, cap, "cannot reach %s port %s (%s)", t.host, t.port, strerror(err));
    else if (t.tls)
        snprintf(out, cap, "TLS handshake failed with %s port %s", t.host, t.port);
    else
        snprintf(out, cap, "%s port %s took the connection and closed it without an MQTT answer",
                 t.host, t.port);
}

void *diagnose_task(void *)
{
    pthread_setname_np(pthread_self(), "vesk_diagnose");
    char reason[200];
    diagnose_connect(diagnosis.target, diagnosis.wake_fd, reason, sizeof reason);
    if (!diagnosis.stop.load())
        vesk_log(LOG_WARNING, "MQTT: connect failed: %s\n", reason);
    pthread_mutex_lock(&diagnosis_lock);
    diagnosis.running = false;
    pthread_cond_broadcast(&diagnosis_ended);
    pthread_mutex_unlock(&diagnosis_lock);
    return NULL;
}

/* The wake-up descriptor of a diagnosis that has ended; diagnosis_lock held. */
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

/* On a library thread, from onConnectFailure: one diagnosis at a time. */
void start_diagnosis()
{
    pthread_mutex_lock(&diagnosis_lock);
    if (!diagnosis.running) {
        close_wake_fd_locked();
        diagnosis.target = diagnose_target;
        diagnosis.stop.store(false);
        diagnosis.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        diagnosis.running = diagnosis.wake_fd >= 0 && start_thread_detached(diagnose_task);
    }
    pthread_mutex_unlock(&diagnosis_lock);
}

/* Waits for the end of a diagnosis under way, at most wait_ms (-1: until it ends);
 * diagnosis_lock held. */
void wait_diagnosis_locked(int wait_ms)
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

/* Ends a diagnosis under way (quietly) and waits for its end, at most wait_ms (-1: until
 * it ends); the next failure may start one. Its connect wait ends at once; a name
 * look-up under way is not cut short. */
void stop_diagnosis(int wait_ms)
{
    pthread_mutex_lock(&diagnosis_lock);
    if (diagnosis.running) {
        diagnosis.stop.store(true);
        uint64_t one = 1;
        if (write(diagnosis.wake_fd, &one, sizeof one) < 0) {
            /* the counter cannot overflow here; the stop flag is set either way */
        }
        wait_diagnosis_locked(wait_ms);
    }
    if (!diagnosis.running)
        close_wake_fd_locked();
    pthread_mutex_unlock(&diagnosis_lock);
}

/* The failed-connect line: the library's code, and why in words where that is known at
 * once (a connect return code, a TLS file, the TLS library's text, the library's own
 * message); a refused or unreachable server is found out apart. */
void log_connect_failure(MQTTAsync_failureData *response)
{
    int code = response ? response->code : 0;
    const char *message = response && response->message ? response->message : "";
    char tls[sizeof(tls_error)];
    take_tls_error(tls, sizeof tls);
    int bad = tls_bad_file.load();
    const char *words = connack_words(code);
    if (words != NULL) {
        vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting: %s\n", code, words);
    } else if (bad >= 0) {
        vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting: cannot read the TLS %s file '%s' (%s)\n",
                    code, tls_files[bad].what, tls_files[bad].path,
                    strerror(tls_bad_errno.load()));
    } else if (tls[0] != '\0') {
        vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting: TLS handshake failed: %s\n", code, tls);
    } else if (code == MQTTASYNC_FAILURE || message[0] == '\0') {
        vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting\n", code);
        /* An attempt ended by the client's own end (destroyed under it) has nothing to
         * find out, and its server may already be another. */
        if (code != MQTTASYNC_OPERATION_INCOMPLETE)
            start_diagnosis();
    } else {
        vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting: %s\n", code, message);
    }
}

/* ---- Callbacks (library threads) ----------------------------------------------------- */

/* Moves the state from `from` to `to`; FALSE when it was not `from`. */
bool move_state(int from, int to)
{
    return conn_state.compare_exchange_strong(from, to);
}

void wake_owner()
{
    void (*wake)(void) = owner_wake.load();
    if (wake != NULL)
        wake();
}

void post_event(unsigned event)
{
    events.fetch_or(event);
    wake_owner();
}

/* Bytes the broker sent, escaped, as pieces of the log line under way. */
void log_escaped(const void *bytes, size_t len)
{
    char text[VESK_ESCAPED_SIZE(256)];
    const char *p = (const char *)bytes;
    while (len > 0) {
        size_t took = vesk_log_escape(text, sizeof text, p, len);
        vesk_write(text, strlen(text));
        p += took;
        len -= took;
    }
}

void connlost(void *context, char *cause)
{
    (void)context;
    /* Not up any more (the owner closed it meanwhile): only the lines. */
    bool was_up = move_state(MQTT_CONNECTED, MQTT_LOST);
    vesk_log(LOG_WARNING, "\nConnection lost\n");
    vesk_log(LOG_WARNING, "     cause: %s\n", cause ? cause : "(unknown)");
    vesk_log(LOG_WARNING, "Reconnecting\n");
    if (!was_up)
        return;
    BOOL refused = outbox_connection_lost();
    post_event(MQTT_EVENT_LOST | (refused == TRUE ? MQTT_EVENT_REFUSED : 0u));
}

/* A message the broker sent unasked: its topic (topicLen 0: a terminated text) and its
 * payload are shown escaped, so that a broker can put no control sequence on a console. */
int msgarrvd(void *context, char *topicName, int topicLen, MQTTAsync_message *message)
{
    (void)context;
    vesk_printf("Message arrived\n");
    vesk_printf("     topic: ");
    log_escaped(topicName, topicLen > 0 ? (size_t)topicLen : strlen(topicName));
    vesk_printf("\n");
    vesk_printf("   message: ");
    if (message->payloadlen > 0)
        log_escaped(message->payload, (size_t)message->payloadlen);
    vesk_printf("\n");
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void onConnect(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    closed_in_row.store(0);
    retain_hint_given.store(false);
    /* An attempt the owner no longer waits for (its client is being destroyed) is not
     * this connection. */
    if (!move_state(MQTT_CONNECTING, MQTT_CONNECTED))
        return;
    vesk_printf("Mqtt server connect successfully\n");
    outbox_connected();
    post_event(MQTT_EVENT_CONNECTED);
}

bool will_retained()
{
    return settings_switch(SET_MQTT_STATUS) == TRUE &&
           settings_switch(SET_MQTT_STATUS_RETAIN) == TRUE;
}

/* The library's words for a connect whose CONNECT went out and whose connection then
 * closed before any CONNACK came: the broker took it and would not answer. Nothing
 * listening, no answer at all, a failed TLS handshake and a CONNACK that refuses are
 * told in other words. */
const char CLOSED_BEFORE_CONNACK[] = "TCP connect completion failure";

bool closed_before_connack(const MQTTAsync_failureData *response)
{
    return response != NULL && response->code == MQTTASYNC_FAILURE &&
           response->message != NULL && strcmp(response->message, CLOSED_BEFORE_CONNACK) == 0;
}

/* A broker that takes no retained messages closes every connection whose CONNECT
 * carries a retained will, before it answers, and says no more. Only such connects
 * count: a broker node that is down (nothing listening, no answer) says nothing about
 * retained messages. */
void hint_retained_will(const MQTTAsync_failureData *response)
{
    if (!closed_before_connack(response))
        return;
    if (closed_in_row.fetch_add(1) + 1 < MQTT_RETAIN_HINT_AFTER || !will_retained() ||
        retain_hint_given.exchange(true))
        return;
    vesk_log(LOG_WARNING, "MQTT: %d connects in a row failed while the will is retained; the broker may not take retained messages (BLE_VESK_MQTT_STATUS_RETAIN=0 sends them without retain)\n",
           MQTT_RETAIN_HINT_AFTER);
}

void onConnectFailure(void *context, MQTTAsync_failureData *response)
{
    (void)context;
    /* The attempt of a client being destroyed (tests): nobody waits for it. */
    if (!move_state(MQTT_CONNECTING, MQTT_IDLE))
        return;
    log_connect_failure(response);
    hint_retained_will(response);
    wake_owner();
}

/* ---- Options ------------------------------------------------------------------------- */

void fill_connect_options()
{
    conn_opts = MQTTAsync_connectOptions_initializer;
    conn_opts.keepAliveInterval = 20;
    /* A clean session: the outbox sends again what was in flight at a drop, so the broker
     * need remember nothing (many keep no session for a publisher anyway). */
    conn_opts.cleansession = 1;
    /* The outbox has at most OUTBOX_WINDOW documents out; the rest is room for the
     * status topics. */
    conn_opts.maxInflight = OUTBOX_WINDOW + 10;
    /* An attempt that gets no answer (a black-holed broker) ends within 10 s. */
    conn_opts.connectTimeout = 10;
    conn_opts.onSuccess = onConnect;
    conn_opts.onFailure = onConnectFailure;
    /* Empty credentials are not sent at all. */
    conn_opts.username = MQTT_USERNAME[0] != '\0' ? MQTT_USERNAME : NULL;
    conn_opts.password = MQTT_PASSWORD[0] != '\0' ? MQTT_PASSWORD : NULL;
    if (conn_opts.password != NULL && conn_opts.username == NULL) {
        /* MQTT 3.1.1 allows no password without a user name: every attempt would fail. */
        vesk_log(LOG_WARNING, "setting BLE_VESK_MQTT_PASSWORD: a password needs a user name, none sent\n");
        conn_opts.password = NULL;
    }
    /* The uplink task is the only reconnection; the library's own would race it. */
    conn_opts.automaticReconnect = 0;
    /* 3.1.1 only: the library's fallback to 3.1 races a reconnect. */
    conn_opts.MQTTVersion = MQTTVERSION_3_1_1;
    if (settings_switch(SET_MQTT_STATUS) == TRUE) {
        will_opts = MQTTAsync_willOptions_initializer;
        will_opts.topicName = mqttStatusTopic;
        will_opts.message = STATUS_OFFLINE;
        will_opts.retained = will_retained() ? 1 : 0;
        will_opts.qos = MQTT_QOS;
        conn_opts.will = &will_opts;
    }
}

void fill_tls_options()
{
    vesk_printf("MQTT SSL enabled\r\n");
    sslopts = MQTTAsync_SSLOptions_initializer;
    /* An empty name is no file: the library would try to load a file named "" and fail
     * every handshake, so a broker with a user name and password over TLS, and no
     * client certificate, needs NULL here. */
    sslopts.trustStore = gateway_CONFIG_MQTT_CACRT[0] != '\0' ? gateway_CONFIG_MQTT_CACRT : NULL;
    sslopts.keyStore =
        gateway_CONFIG_MQTT_CLIENTCRT[0] != '\0' ? gateway_CONFIG_MQTT_CLIENTCRT : NULL;
    sslopts.privateKey =
        gateway_CONFIG_MQTT_CLIENTKEY[0] != '\0' ? gateway_CONFIG_MQTT_CLIENTKEY : NULL;
    /* OpenSSL's own words for a failed handshake, for the failed-connect line. */
    sslopts.ssl_error_cb = on_tls_error;
    sslopts.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    sslopts.enableServerCertAuth = 1;
    sslopts.verify = 1; /* the certificate must name the broker's host */
    conn_opts.ssl = &sslopts;
    vesk_printf("MQTT SSL cacrt: %s\r\n", gateway_CONFIG_MQTT_CACRT);
    vesk_printf("MQTT SSL clientcrt: %s\r\n", gateway_CONFIG_MQTT_CLIENTCRT);
    vesk_printf("MQTT SSL clientkey: %s\r\n", gateway_CONFIG_MQTT_CLIENTKEY);
}

/* ---- The client ------------------------------------------------------------------------ */

/* The one place a client is made. */
bool make_client()
{
    MQTTAsync made = NULL;
    int rc = MQTTAsync_create(&made, mqttServerUrl, mqttClientID, MQTTCLIENT_PERSISTENCE_NONE,
                              NULL);
    if (rc != MQTTASYNC_SUCCESS) {
        /* No client: nothing is published until one can be made. */
        vesk_log(LOG_ERR, "Failed to create MQTT client, return code %d\n", rc);
        client = NULL;
        conn_state.store(MQTT_NO_CLIENT);
        return false;
    }
    MQTTAsync_setCallbacks(made, made, connlost, msgarrvd, NULL);
    client = made;
    conn_state.store(MQTT_IDLE);
    return true;
}

/* Pending failure callbacks of the old client run in here, on this thread. */
void destroy_client()
{
    conn_state.store(MQTT_NO_CLIENT);
    if (client != NULL)
        MQTTAsync_destroy(&client);
    client = NULL;
}

/* A new client in place of the old one, which may hold publishes of the lost connection
 * still queued: sent first on the next connection, they would overtake the documents
 * lost on the wire before them, which the outbox sends again. Nothing of the old client
 * survives its destruction. */
void renew_client()
{
    destroy_client();
    if (!make_client())
        conn_state.store(MQTT_QUIET); /* still wanted: the next attempt tries again */
}

/* MQTT_CONNECTING first: a callback of this attempt may come before the call returns. */
int start_connect()
{
    check_tls_files();
    conn_opts.context = client;
    conn_state.store(MQTT_CONNECTING);
    int rc = MQTTAsync_connect(client, &conn_opts);
    if (rc != MQTTASYNC_SUCCESS)
        move_state(MQTT_CONNECTING, MQTT_IDLE);
    return rc;
}

} // namespace

extern "C" {

BOOL Mqtt_first_connect(void)
{
    if (gateway_CONFIG_MQTT_ENABLE != TRUE)
        return FALSE;

    Mqtt_identity_init();
    if (Mqtt_server_refused() == TRUE)
        return FALSE; /* said by Mqtt_identity_init; nothing would ever connect */
    vesk_printf("Prepare to connect MQTT server: %s\r\n", mqttServerUrl);
    set_diagnose_target();

    /* The library keeps nothing while the broker is away: the outbox does (outbox.h). */
    if (!make_client())
        return FALSE;
    outbox_set_sender(Mqtt_send_document, Mqtt_sender_ready);

    fill_connect_options();
    vesk_printf("MQTT client: %s\r\n", mqttClientID);
    if (gateway_CONFIG_MQTT_SSL_ENABLE == TRUE)
        fill_tls_options();

    int rc = start_connect();
    if (rc != MQTTASYNC_SUCCESS)
        vesk_log(LOG_ERR, "Failed to connect, return code %d\n", rc);
    else
        vesk_printf("MQTT connect!!!\n");
    return TRUE;
}

BOOL Mqtt_is_connected(void)
{
    return conn_state.load() == MQTT_CONNECTED ? TRUE : FALSE;
}

mqtt_conn_state Mqtt_state(void)
{
    return (mqtt_conn_state)conn_state.load();
}

/* ---- The owner's side (uplink task) ------------------------------------------------------ */

void Mqtt_set_owner_wake(void (*wake)(void))
{
    owner_wake.store(wake);
}

unsigned Mqtt_take_events(void)
{
    return events.exchange(0);
}

int Mqtt_connect_again(void)
{
    int state = conn_state.load();
    if (state == MQTT_QUIET)
        renew_client();
    else if (state != MQTT_IDLE)
        return MQTTASYNC_SUCCESS; /* under way or up; the pump has not seen a loss yet */
    if (client == NULL)
        return MQTTASYNC_FAILURE;
    return start_connect();
}

int Mqtt_client_send(const char *topic, MQTTAsync_message *msg, MQTTAsync_responseOptions *opts)
{
    return client != NULL ? MQTTAsync_sendMessage(client, topic, msg, opts)
                          : MQTTASYNC_DISCONNECTED;
}

int Mqtt_client_disconnect(MQTTAsync_disconnectOptions *opts)
{
    if (client == NULL)
        return MQTTASYNC_DISCONNECTED;
    move_state(MQTT_CONNECTED, MQTT_LOST);
    return MQTTAsync_disconnect(client, opts);
}

BOOL Mqtt_give_up_connection(void)
{
    if (!move_state(MQTT_CONNECTED, MQTT_LOST))
        return FALSE; /* lost meanwhile: the callback has done the rest */
    vesk_log(LOG_WARNING, "MQTT: no acknowledgement for %d s, giving the connection up\n",
           OUTBOX_ACK_TIMEOUT_MS / 1000);
    outbox_connection_lost();
    MQTTAsync_disconnectOptions dopts = MQTTAsync_disconnectOptions_initializer;
    dopts.timeout = 0;
    MQTTAsync_disconnect(client, &dopts);
    return TRUE;
}

/* ---- The sender's side (publish task) ------------------------------------------------------ */

BOOL Mqtt_sender_ready(void)
{
    int state = conn_state.load();
    if (state == MQTT_LOST && move_state(MQTT_LOST, MQTT_QUIET))
        wake_owner();
    return state == MQTT_CONNECTED ? TRUE : FALSE;
}

void Mqtt_stop_diagnosis(void)
{
    /* The process ends right after a stop: a name look-up that does not end is left. */
    stop_diagnosis(DIAGNOSE_STOP_WAIT_MS);
}

/* ---- Test seams ------------------------------------------------------------------------ */

void Mqtt_client_teardown(void)
{
    destroy_client();
    events.store(0);
    closed_in_row.store(0);
    retain_hint_given.store(false);
    /* After the client: no callback starts another diagnosis. */
    stop_diagnosis(-1);
    outbox_setup();
}

void Mqtt_note_failed_connect(int code, const char *message)
{
    MQTTAsync_failureData failure;
    memset(&failure, 0, sizeof failure);
    failure.code = code;
    failure.message = message;
    hint_retained_will(&failure);
}

} /* extern "C" */
