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
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "../comm/log.h"
#include "../comm/log_escape.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../test_hooks.h"
#include "connect_diagnosis.h"
#include "mqtt5.h"
#include "outbox.h"
#include "server_list.h"
#include "tls_probe.h"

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

/* The version: what the setting asks for, whether auto has settled on 3.1.1 (a broker
 * that does not take 5), and the version of the attempt under way or the connection up.
 * Written by the owner before an attempt, read by the callbacks and the pump. */
mqtt_version_choice version_choice = MQTT_VERSION_311;
std::atomic<bool> fell_back{false};
std::atomic<int> attempt_version{MQTTVERSION_3_1_1};

/* The brokers (entries of the list, by their address) that took a connect of 5 in this
 * run, and the one the attempt under way is aimed at. Such a broker that closes a connect
 * of 5 before it answers is going down or coming up, not refusing the version: a restart
 * must not leave the gateway on 3.1.1 for the rest of the run. */
std::mutex spoke_5_lock;
std::vector<const char *> spoke_5;
std::atomic<const char *> attempt_server{nullptr};

void note_spoke_5()
{
    const char *server = attempt_server.load();
    std::lock_guard<std::mutex> guard(spoke_5_lock);
    if (server != nullptr && std::find(spoke_5.begin(), spoke_5.end(), server) == spoke_5.end())
        spoke_5.push_back(server);
}

bool took_5_before()
{
    const char *server = attempt_server.load();
    std::lock_guard<std::mutex> guard(spoke_5_lock);
    return std::find(spoke_5.begin(), spoke_5.end(), server) != spoke_5.end();
}

/* The CONNECT's own properties under 5: the largest packet the broker may send, and a
 * session that ends with the connection (the outbox keeps what waits, not the broker). */
MQTTProperties connect_props = MQTTProperties_initializer;

/* What the broker's CONNACK allows, for the connection up (mqtt5.h); set before the
 * pump is told of the connection. */
std::atomic<unsigned> broker_max_packet{0};
std::atomic<unsigned> broker_alias_max{0};
std::atomic<bool> broker_retain{true};
/* Connections made so far: tells one connection's topic alias from the last's. */
std::atomic<unsigned> connection_number{0};

/* The will of the status topic (status.h), when it is on. */
MQTTAsync_willOptions will_opts = MQTTAsync_willOptions_initializer;

/* Connect attempts since the last success that the broker took and closed before it
 * answered, and whether the line about a broker without retained messages was written
 * for this run of failures. */
#define MQTT_RETAIN_HINT_AFTER 3
std::atomic<unsigned> closed_in_row{0};
std::atomic<bool> retain_hint_given{false};

/* ---- Why a connect failed ------------------------------------------------------------ */

/* The process ends right after a stop: a name look-up that does not end is left. */
constexpr int DIAGNOSE_STOP_WAIT_MS = 500;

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

/* The connect return codes of MQTT 3.1.1. */
const char *connack_words(int code)
{
    switch (code) {
    case 1:
        return attempt_version.load() == MQTTVERSION_5
                   ? "the broker does not take this protocol version (MQTT 5)"
                   : "the broker does not take this protocol version (MQTT 3.1.1)";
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

/* An attempt that gets no answer (a black-holed broker) ends after this long. */
constexpr int CONNECT_TIMEOUT_S = 10;

/* When the attempt under way started (vesk_monotonic_ms). */
std::atomic<LLONG> attempt_started_ms{0};

/* The library ends an attempt without an answer after the connect timeout, and says no
 * more than "TCP connect timeout" whether the TCP connect, the TLS handshake or the
 * CONNACK was missing. */
BOOL attempt_timed_out(const char *message)
{
    LLONG took = vesk_monotonic_ms() - attempt_started_ms.load();
    return strstr(message, "timeout") != NULL || took >= CONNECT_TIMEOUT_S * 1000LL
               ? TRUE
               : FALSE;
}

/* The failed-connect line, exactly the system's, and on a line of its own why, where
 * that is known at once (a connect return code, a TLS file that cannot be read, the
 * library's own words for a failure of its own); the rest the diagnosis finds out. */
void log_connect_failure(MQTTAsync_failureData *response)
{
    int code = response ? response->code : 0;
    const char *message = response && response->message ? response->message : "";
    int bad = tls_bad_file.load();
    const char *words = connack_words(code);
    vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting\n", code);
    if (words != NULL) {
        vesk_log(LOG_WARNING, "MQTT: connect failed: %s\n", words);
    } else if (bad >= 0) {
        vesk_log(LOG_WARNING, "MQTT: connect failed: cannot read the TLS %s file '%s' (%s)\n",
                 tls_files[bad].what, tls_files[bad].path, strerror(tls_bad_errno.load()));
    } else if (code == MQTTASYNC_OPERATION_INCOMPLETE) {
        /* Ended by the client's own end (destroyed under it): nothing to find out, and
         * its server may already be another. */
        diagnosis_attempt_said();
        return;
    } else if (code != MQTTASYNC_FAILURE && message[0] != '\0') {
        vesk_log(LOG_WARNING, "MQTT: connect failed: %s\n", message);
    } else {
        diagnosis_attempt_failed(attempt_timed_out(message), CONNECT_TIMEOUT_S);
        return;
    }
    diagnosis_attempt_said();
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

/* Which version is in use, when the setting leaves a choice to be seen. */
void say_version()
{
    if (version_choice == MQTT_VERSION_311)
        return;
    vesk_printf("MQTT: protocol version %s in use\n",
                attempt_version.load() == MQTTVERSION_5 ? "5" : "3.1.1");
}

void connected(const MQTTProperties *connack)
{
    mqtt5_broker_limits limits;
    mqtt5_read_limits(connack, &limits);
    broker_max_packet.store(limits.max_packet);
    broker_alias_max.store(limits.topic_alias_max);
    broker_retain.store(limits.retain_available == TRUE);
    unsigned window = limits.receive_max;
    outbox_set_broker_limits(window, limits.max_packet);
    connection_number.fetch_add(1);
    closed_in_row.store(0);
    retain_hint_given.store(false);
    diagnosis_attempt_connected();
    /* An attempt the owner no longer waits for (its client is being destroyed) is not
     * this connection. */
    if (!move_state(MQTT_CONNECTING, MQTT_CONNECTED))
        return;
    vesk_printf("Mqtt server connect successfully\n");
    server_list_connected();
    if (attempt_version.load() == MQTTVERSION_5)
        note_spoke_5();
    say_version();
    if (connack != NULL)
        vesk_printf("MQTT: the broker takes packets of %u bytes at most (0: no limit), %u documents in flight, %s, %u topic aliases\n",
                    limits.max_packet, limits.receive_max,
                    limits.retain_available == TRUE ? "retained messages" : "no retained messages",
                    limits.topic_alias_max);
    outbox_connected();
    post_event(MQTT_EVENT_CONNECTED);
}

void onConnect(void *context, MQTTAsync_successData *response)
{
    (void)context;
    (void)response;
    connected(NULL);
}

void onConnect5(void *context, MQTTAsync_successData5 *response)
{
    (void)context;
    connected(response != NULL ? &response->properties : NULL);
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

/* The reason code of a CONNACK of 5 that refuses, 0 for none: the library gives it as
 * the failure's code (its own codes are below 0) and leaves reasonCode unset. */
int connack_reason_5(const MQTTAsync_failureData5 *response)
{
    if (response == NULL)
        return 0;
    if (response->reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR)
        return response->reasonCode;
    return response->code >= MQTTREASONCODE_UNSPECIFIED_ERROR ? response->code : 0;
}

/* The reason codes of 5 that mean what a return code of 3.1.1 means, in its words. */
const char *connack_words_5(int reason)
{
    switch (reason) {
    case MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION:
        return connack_words(1);
    case MQTTREASONCODE_CLIENT_IDENTIFIER_NOT_VALID:
        return connack_words(2);
    case MQTTREASONCODE_SERVER_UNAVAILABLE:
        return connack_words(3);
    case MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD:
        return connack_words(4);
    case MQTTREASONCODE_NOT_AUTHORIZED:
        return connack_words(5);
    default:
        return NULL;
    }
}

/* A broker without retained messages answers a CONNECT of 5 whose will is retained with
 * "retain not supported": said once for this run of failures. */
void hint_retain_not_supported(int reason)
{
    if (reason != MQTTREASONCODE_RETAIN_NOT_SUPPORTED || !will_retained() ||
        retain_hint_given.exchange(true))
        return;
    vesk_log(LOG_WARNING, "MQTT: the broker takes no retained messages (reason code 0x%02x) and the will is retained (BLE_VESK_MQTT_STATUS_RETAIN=0 sends them without retain)\n",
             (unsigned)reason);
}

/* A CONNACK of 5 that refuses: the failed-connect line with its reason code, and why. */
void log_connack_refusal_5(int reason)
{
    vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting\n", reason);
    const char *words = connack_words_5(reason);
    if (words != NULL)
        vesk_log(LOG_WARNING, "MQTT: connect failed: %s\n", words);
    else
        vesk_log(LOG_WARNING, "MQTT: connect failed: %s (0x%02x)\n",
                 MQTTReasonCode_toString((enum MQTTReasonCodes)reason), (unsigned)reason);
    hint_retain_not_supported(reason);
}

bool closed_before_connack_5(const MQTTAsync_failureData5 *response)
{
    MQTTAsync_failureData plain;
    memset(&plain, 0, sizeof plain);
    plain.code = response->code;
    plain.message = response->message;
    return closed_before_connack(&plain);
}

/* A broker that speaks 3.1.1 alone answers a CONNECT of 5 with the return code 1 (aedes)
 * or closes the connection before any CONNACK (RabbitMQ); one that speaks 5 may say
 * "unsupported protocol version". A close from a broker that took 5 before is none. */
bool refuses_version_5(const MQTTAsync_failureData5 *response)
{
    if (response == NULL)
        return false;
    if (response->code == 1 ||
        connack_reason_5(response) == MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION)
        return true;
    if (took_5_before())
        return false;
    return closed_before_connack_5(response);
}

/* One attempt more, with 3.1.1, after the first pause and at the same broker; 3.1.1
 * from then on. A close may also be the TLS handshake's (a broker that wants a client
 * certificate closes after it under TLS 1.3): the diagnosis says so where it is. */
void fall_back_to_311(const MQTTAsync_failureData5 *response)
{
    fell_back.store(true);
    server_list_again();
    vesk_log(LOG_WARNING, "Connect failed, rc %d Reconnecting\n", response->code);
    vesk_log(LOG_NOTICE, "MQTT: the broker does not take MQTT 5 (%s); connecting with MQTT 3.1.1\n",
             response->code == 1 ? "return code 1" : response->message != NULL ? response->message : "no answer");
    if (response->code != 1 && closed_before_connack_5(response))
        diagnosis_attempt_closed_at_version();
    else
        diagnosis_attempt_said();
}

void onConnectFailure5(void *context, MQTTAsync_failureData5 *response)
{
    (void)context;
    if (!move_state(MQTT_CONNECTING, MQTT_IDLE))
        return;
    if (version_choice == MQTT_VERSION_AUTO && refuses_version_5(response)) {
        fall_back_to_311(response);
        wake_owner();
        return;
    }
    MQTTAsync_failureData plain;
    memset(&plain, 0, sizeof plain);
    if (response != NULL) {
        plain.token = response->token;
        plain.code = response->code;
        plain.message = response->message;
    }
    int reason = connack_reason_5(response);
    if (reason != 0) {
        log_connack_refusal_5(reason);
        diagnosis_attempt_said();
    } else {
        log_connect_failure(response != NULL ? &plain : NULL);
    }
    hint_retained_will(response != NULL ? &plain : NULL);
    wake_owner();
}

/* Under 5 a broker that ends the connection sends a DISCONNECT with its reason; the
 * library then tells this callback, not connlost. */
void on_server_disconnect(void *context, MQTTProperties *props, enum MQTTReasonCodes rc)
{
    char reason[VESK_ESCAPED_SIZE(96)];
    mqtt5_reason_string(props, reason, sizeof reason);
    char cause[sizeof reason + 96];
    snprintf(cause, sizeof cause, "the broker disconnected: %s (0x%02x)%s%s",
             MQTTReasonCode_toString(rc), (unsigned)rc, reason[0] != '\0' ? ": " : "", reason);
    connlost(context, cause);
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
    conn_opts.connectTimeout = CONNECT_TIMEOUT_S;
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
    /* 3.1.1 or 5 (set for each attempt), never the library's fallback to 3.1, which
     * races a reconnect. */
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

/* The version of the next attempt, and the options that go with it: the library takes
 * a clean session flag and the callbacks of 3.1.1, or clean start, properties and the
 * callbacks of 5, never a mix. */
void set_attempt_version()
{
    bool v5 = version_choice == MQTT_VERSION_5 ||
              (version_choice == MQTT_VERSION_AUTO && !fell_back.load());
    attempt_version.store(v5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1);
    conn_opts.MQTTVersion = v5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1;
    conn_opts.cleansession = v5 ? 0 : 1;
    conn_opts.cleanstart = v5 ? 1 : 0;
    conn_opts.onSuccess = v5 ? NULL : onConnect;
    conn_opts.onFailure = v5 ? NULL : onConnectFailure;
    conn_opts.onSuccess5 = v5 ? onConnect5 : NULL;
    conn_opts.onFailure5 = v5 ? onConnectFailure5 : NULL;
    conn_opts.connectProperties = v5 ? &connect_props : NULL;
}

void fill_tls_options()
{
    vesk_printf("MQTT SSL enabled\r\n");
    sslopts = MQTTAsync_SSLOptions_initializer;
    /* An empty name is no file: the library would try to load a file named "" and fail
     * every handshake, so a broker with a user name and password over TLS, and no
     * client certificate, needs NULL here. */
    const char *ca = gateway_CONFIG_MQTT_CACRT[0] != '\0' ? gateway_CONFIG_MQTT_CACRT : NULL;
    /* A directory of CA certificates with hashed names (as /etc/ssl/certs) is a CA path;
     * a file may hold many certificates (as /etc/ssl/certs/ca-certificates.crt). */
    struct stat st;
    if (ca != NULL && stat(ca, &st) == 0 && S_ISDIR(st.st_mode))
        sslopts.CApath = ca;
    else
        sslopts.trustStore = ca;
    sslopts.keyStore =
        gateway_CONFIG_MQTT_CLIENTCRT[0] != '\0' ? gateway_CONFIG_MQTT_CLIENTCRT : NULL;
    sslopts.privateKey =
        gateway_CONFIG_MQTT_CLIENTKEY[0] != '\0' ? gateway_CONFIG_MQTT_CLIENTKEY : NULL;
    /* TLS 1.2 at least: the library's version option alone does not hold it. */
    sslopts.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    sslopts.enabledCipherSuites = TLS_FLOOR_CIPHERS;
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
    int rc;
    if (version_choice == MQTT_VERSION_311) {
        rc = MQTTAsync_create(&made, mqttServerUrl, mqttClientID, MQTTCLIENT_PERSISTENCE_NONE,
                              NULL);
    } else {
        /* A client made for 5 connects with 3.1.1 as well. */
        MQTTAsync_createOptions copts = MQTTAsync_createOptions_initializer5;
        rc = MQTTAsync_createWithOptions(&made, mqttServerUrl, mqttClientID,
                                         MQTTCLIENT_PERSISTENCE_NONE, NULL, &copts);
    }
    if (rc != MQTTASYNC_SUCCESS) {
        /* No client: nothing is published until one can be made. */
        vesk_log(LOG_ERR, "Failed to create MQTT client, return code %d\n", rc);
        client = NULL;
        conn_state.store(MQTT_NO_CLIENT);
        return false;
    }
    MQTTAsync_setCallbacks(made, made, connlost, msgarrvd, NULL);
    if (version_choice != MQTT_VERSION_311)
        MQTTAsync_setDisconnected(made, made, on_server_disconnect);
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

/* One entry of the broker list an attempt, in turn; a failure is diagnosed for it. */
void aim_at_next_server()
{
    const char *host, *port;
    server_list_aim(&conn_opts, &host, &port);
    attempt_server.store(conn_opts.serverURIs != NULL ? conn_opts.serverURIs[0] : NULL);
    diagnosis_set_target(host, port, gateway_CONFIG_MQTT_SSL_ENABLE, gateway_CONFIG_MQTT_CACRT,
                         gateway_CONFIG_MQTT_CLIENTCRT, gateway_CONFIG_MQTT_CLIENTKEY);
}

/* The CONNECT's properties under 5, made for one call: the library copies them. Kept no
 * longer, as the library's own heap records end with its last client, and a block made
 * before a client's renewal would no longer be freed by it after. */
void add_connect_properties()
{
    MQTTProperty prop;
    prop.identifier = MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE;
    prop.value.integer4 = MQTT5_OWN_MAX_PACKET;
    MQTTProperties_add(&connect_props, &prop);
    prop.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
    prop.value.integer4 = 0;
    MQTTProperties_add(&connect_props, &prop);
}

int connect_once()
{
    if (conn_opts.connectProperties != NULL)
        add_connect_properties();
    int rc = MQTTAsync_connect(client, &conn_opts);
    MQTTProperties_free(&connect_props);
    return rc;
}

/* MQTT_CONNECTING first: a callback of this attempt may come before the call returns. */
int start_connect()
{
    check_tls_files();
    set_attempt_version();
    conn_opts.context = client;
    conn_state.store(MQTT_CONNECTING);
    attempt_started_ms.store(vesk_monotonic_ms());
    aim_at_next_server();
    diagnosis_attempt_started();
    int rc = connect_once();
    if (rc != MQTTASYNC_SUCCESS) {
        move_state(MQTT_CONNECTING, MQTT_IDLE);
        diagnosis_attempt_said(); /* the caller says the result */
    }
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

    version_choice = mqtt5_version_choice(settings_text(SET_MQTT_VERSION));
    fell_back.store(false);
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
    if (Mqtt_v5_in_use() == TRUE) {
        opts->onSuccess = NULL;
        opts->onFailure = NULL;
    } else {
        opts->onSuccess5 = NULL;
        opts->onFailure5 = NULL;
    }
    return client != NULL ? MQTTAsync_sendMessage(client, topic, msg, opts)
                          : MQTTASYNC_DISCONNECTED;
}

int Mqtt_client_disconnect(MQTTAsync_disconnectOptions *opts)
{
    if (client == NULL)
        return MQTTASYNC_DISCONNECTED;
    if (Mqtt_v5_in_use() == TRUE) {
        opts->struct_version = 1;
        opts->onSuccess = NULL;
        opts->onFailure = NULL;
    } else {
        opts->onSuccess5 = NULL;
        opts->onFailure5 = NULL;
    }
    move_state(MQTT_CONNECTED, MQTT_LOST);
    return MQTTAsync_disconnect(client, opts);
}

BOOL Mqtt_v5_in_use(void)
{
    return attempt_version.load() == MQTTVERSION_5 ? TRUE : FALSE;
}

unsigned Mqtt_broker_max_packet(void)
{
    return broker_max_packet.load();
}

unsigned Mqtt_topic_alias_max(void)
{
    return broker_alias_max.load();
}

unsigned Mqtt_connection_number(void)
{
    return connection_number.load();
}

BOOL Mqtt_broker_retain_available(void)
{
    return broker_retain.load() ? TRUE : FALSE;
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

BOOL Mqtt_reason_pending(void)
{
    return diagnosis_pending();
}

void Mqtt_stop_diagnosis(void)
{
    diagnosis_stop(DIAGNOSE_STOP_WAIT_MS);
}

/* ---- Test seams ------------------------------------------------------------------------ */

void Mqtt_client_teardown(void)
{
    destroy_client();
    events.store(0);
    closed_in_row.store(0);
    retain_hint_given.store(false);
    fell_back.store(false);
    attempt_version.store(MQTTVERSION_3_1_1);
    {
        std::lock_guard<std::mutex> guard(spoke_5_lock);
        spoke_5.clear();
    }
    broker_max_packet.store(0);
    broker_alias_max.store(0);
    broker_retain.store(true);
    /* After the client: no callback ends an attempt for it any more. */
    diagnosis_stop(-1);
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
