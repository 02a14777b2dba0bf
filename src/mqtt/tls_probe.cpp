/*
 * The diagnosis's own TLS handshake; see tls_probe.h. It sets up OpenSSL as the MQTT
 * library does for the gateway's connect (TLS_client_method, security level 1, the same
 * files, the floor's cipher list, the peer's certificate checked, then the host name as
 * the library checks it), and notes through OpenSSL's callbacks what the library drops:
 * the first certificate the check refused and why, the server's hello and its version,
 * whether it asked for a client certificate, the alert it sent, a session ticket.
 */
#include "tls_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "../comm/monotonic.h"

namespace
{

/* The TLS 1.3 alert for a missing client certificate (RFC 8446); OpenSSL 1.1.1 names it
 * only inside its own sources. */
constexpr int ALERT_CERTIFICATE_REQUIRED = 116;

/* After a finished handshake the broker may still refuse the client's certificate (TLS
 * 1.3 sends that alert after the handshake): this long is waited for it, unless a session
 * ticket shows first that the broker took the handshake. */
constexpr int SETTLE_MS = 1000;

/* What the handshake showed, noted by OpenSSL's callbacks on this thread. */
struct Seen {
    int server_version;  /* of the server's hello; 0: none came */
    bool cert_requested; /* the server asked for a client certificate */
    bool ticket;         /* a session ticket came: the server took the whole handshake */
    int alert;           /* the first alert the server sent; -1: none */
    /* The first certificate the check refused, and why. */
    int verify_error;
    int verify_depth;
    char subject[160];
    char issuer[160];
    char not_before[32];
    char not_after[32];
};

void clear_seen(Seen *seen)
{
    memset(seen, 0, sizeof *seen);
    seen->alert = -1;
    seen->verify_error = X509_V_OK;
}

/* "CN=localhost,O=Site". */
void name_text(const X509_NAME *name, char *out, size_t cap)
{
    out[0] = '\0';
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == NULL)
        return;
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    int n = BIO_read(bio, out, (int)cap - 1);
    out[n > 0 ? n : 0] = '\0';
    BIO_free(bio);
}

/* "2020-01-02 00:00:00 UTC". */
void time_text(const ASN1_TIME *t, char *out, size_t cap)
{
    struct tm tm;
    if (t == NULL || ASN1_TIME_to_tm(t, &tm) != 1 || strftime(out, cap, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        snprintf(out, cap, "(unreadable)");
}

void now_text(char *out, size_t cap)
{
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(out, cap, "%Y-%m-%d %H:%M:%S UTC", &tm);
}

Seen *seen_of(SSL *ssl)
{
    return ssl != NULL ? (Seen *)SSL_get_app_data(ssl) : NULL;
}

void on_message(int write_p, int version, int content_type, const void *buf, size_t len,
                SSL *ssl, void *arg)
{
    (void)version;
    (void)arg;
    Seen *seen = seen_of(ssl);
    const unsigned char *p = (const unsigned char *)buf;
    if (write_p != 0 || seen == NULL || len < 1)
        return;
    if (content_type == SSL3_RT_ALERT) {
        if (len >= 2 && seen->alert < 0)
            seen->alert = p[1];
        return;
    }
    if (content_type != SSL3_RT_HANDSHAKE)
        return;
    if (p[0] == SSL3_MT_SERVER_HELLO && len >= 6 && seen->server_version == 0)
        seen->server_version = p[4] << 8 | p[5];
    else if (p[0] == SSL3_MT_CERTIFICATE_REQUEST)
        seen->cert_requested = true;
    else if (p[0] == SSL3_MT_NEWSESSION_TICKET)
        seen->ticket = true;
}

int on_verify(int ok, X509_STORE_CTX *store)
{
    if (ok)
        return 1;
    Seen *seen = seen_of(
        (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (seen != NULL && seen->verify_error == X509_V_OK) {
        seen->verify_error = X509_STORE_CTX_get_error(store);
        seen->verify_depth = X509_STORE_CTX_get_error_depth(store);
        if (cert != NULL) {
            name_text(X509_get_subject_name(cert), seen->subject, sizeof seen->subject);
            name_text(X509_get_issuer_name(cert), seen->issuer, sizeof seen->issuer);
            time_text(X509_get0_notBefore(cert), seen->not_before, sizeof seen->not_before);
            time_text(X509_get0_notAfter(cert), seen->not_after, sizeof seen->not_after);
        }
    }
    return 0;
}

/* A key file with a pass phrase is never asked about on a terminal. */
int no_pass_phrase(char *buf, int size, int rwflag, void *u)
{
    (void)buf;
    (void)size;
    (void)rwflag;
    (void)u;
    return 0;
}

/* OpenSSL's words for the last error of this thread ("key values mismatch"). */
const char *last_error_words()
{
    unsigned long e = ERR_peek_last_error();
    const char *words = e != 0 ? ERR_reason_error_string(e) : NULL;
    return words != NULL ? words : "no reason given";
}

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char *ca_kind(const TlsProbeFiles &files)
{
    return is_directory(files.ca) ? "CA directory" : "CA file";
}

/* The client's certificate and key, as the library loads them (the key file defaults to
 * the certificate file); FALSE with the reason. */
bool load_client_pair(SSL_CTX *ctx, const TlsProbeFiles &files, char *reason, size_t cap)
{
    if (files.cert[0] == '\0')
        return true;
    const char *key = files.key[0] != '\0' ? files.key : files.cert;
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert) != 1) {
        snprintf(reason, cap, "cannot load the TLS client certificate '%s' (%s)", files.cert,
                 last_error_words());
        return false;
    }
    ERR_clear_error();
    bool loaded = SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1;
    unsigned long e = ERR_peek_last_error();
    if ((loaded && SSL_CTX_check_private_key(ctx) != 1) ||
        (!loaded && ERR_GET_LIB(e) == ERR_LIB_X509 &&
         (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH ||
          ERR_GET_REASON(e) == X509_R_KEY_TYPE_MISMATCH))) {
        snprintf(reason, cap, "the TLS client key '%s' does not match the client certificate '%s'",
                 key, files.cert);
        return false;
    }
    if (!loaded) {
        snprintf(reason, cap, "cannot load the TLS client key '%s' (%s)", key, last_error_words());
        return false;
    }
    return true;
}

/* The CA as the library takes it: a file or a directory, or none for the system's. */
bool load_ca(SSL_CTX *ctx, const TlsProbeFiles &files, char *reason, size_t cap)
{
    int ok;
    if (files.ca[0] == '\0')
        ok = SSL_CTX_set_default_verify_paths(ctx);
    else if (is_directory(files.ca))
        ok = SSL_CTX_load_verify_locations(ctx, NULL, files.ca);
    else
        ok = SSL_CTX_load_verify_locations(ctx, files.ca, NULL);
    if (ok != 1)
        snprintf(reason, cap, "cannot load the TLS %s '%s' (%s)", ca_kind(files), files.ca,
                 last_error_words());
    return ok == 1;
}

/* A context as the MQTT library makes one for the gateway's connect; NULL with the
 * reason. */
SSL_CTX *gateway_context(const TlsProbeFiles &files, char *reason, size_t cap)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
        snprintf(reason, cap, "cannot set TLS up (%s)", last_error_words());
        return NULL;
    }
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);
    if (!load_client_pair(ctx, files, reason, cap) || !load_ca(ctx, files, reason, cap) ||
        SSL_CTX_set_cipher_list(ctx, TLS_FLOOR_CIPHERS) != 1) {
        if (reason[0] == '\0')
            snprintf(reason, cap, "cannot set TLS up (%s)", last_error_words());
        SSL_CTX_free(ctx);
        return NULL;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, on_verify);
    SSL_CTX_set_msg_callback(ctx, on_message);
    return ctx;
}

SSL *new_session(SSL_CTX *ctx, int fd, const char *host, Seen *seen)
{
    SSL *ssl = SSL_new(ctx);
    if (ssl == NULL)
        return NULL;
    SSL_set_app_data(ssl, seen);
    if (SSL_set_fd(ssl, fd) != 1 || SSL_set_tlsext_host_name(ssl, host) != 1) {
        SSL_free(ssl);
        return NULL;
    }
    return ssl;
}

/* Runs a step of OpenSSL on a non-blocking socket until it is done (1), fails (0) or the
 * wait ends (-1, `io` says how). */
template <typename Step> int drive(SSL *ssl, int fd, const ProbeWait &w, ProbeIo *io, Step step)
{
    for (;;) {
        int rc = step(ssl);
        if (rc > 0)
            return 1;
        int e = SSL_get_error(ssl, rc);
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0)
            return 0;
        *io = probe_wait_fd(fd, events, w);
        if (*io != PROBE_IO_READY)
            return -1;
    }
}

int handshake(SSL *ssl, int fd, const ProbeWait &w, ProbeIo *io)
{
    ERR_clear_error();
    return drive(ssl, fd, w, io, [](SSL *s) { return SSL_connect(s); });
}

/* After the handshake: waits for the broker's word on it (an alert, a session ticket, the
 * end of the connection) at most SETTLE_MS. */
void settle(SSL *ssl, int fd, const ProbeWait &w, const Seen *seen)
{
    ProbeWait brief = w;
    LLONG until = vesk_monotonic_ms() + SETTLE_MS;
    if (until < brief.until_ms)
        brief.until_ms = until;
    char byte;
    ProbeIo io = PROBE_IO_READY;
    drive(ssl, fd, brief, &io, [seen, &byte](SSL *s) {
        /* A ticket or alert ends the wait; bytes of the broker's would too. */
        int n = SSL_read(s, &byte, 1);
        return seen->ticket && n <= 0 ? 1 : n;
    });
}

/* "DNS:far.example, IP:10.0.0.7", or the common name when the certificate has no DNS
 * names (X509_check_host then looks at it). */
void names_text(X509 *cert, char *out, size_t cap)
{
    out[0] = '\0';
    size_t used = 0;
    bool dns = false;
    GENERAL_NAMES *names =
        (GENERAL_NAMES *)X509_get_ext_d2i(cert, NID_subject_alt_name, NULL, NULL);
    for (int i = 0; names != NULL && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        char one[80];
        if (g->type == GEN_DNS) {
            snprintf(one, sizeof one, "DNS:%.*s", ASN1_STRING_length(g->d.dNSName),
                     (const char *)ASN1_STRING_get0_data(g->d.dNSName));
            dns = true;
        } else if (g->type == GEN_IPADD) {
            int len = ASN1_STRING_length(g->d.iPAddress);
            char ip[INET6_ADDRSTRLEN] = "?";
            inet_ntop(len == 16 ? AF_INET6 : AF_INET, ASN1_STRING_get0_data(g->d.iPAddress),
                      ip, sizeof ip);
            snprintf(one, sizeof one, "IP:%s", ip);
        } else {
            continue;
        }
        used += (size_t)snprintf(out + used, used < cap ? cap - used : 0, "%s%s",
                                 used > 0 ? ", " : "", one);
        if (used >= cap)
            break;
    }
    GENERAL_NAMES_free(names);
    if (!dns && used < cap) {
        char subject[160];
        name_text(X509_get_subject_name(cert), subject, sizeof subject);
        snprintf(out + used, cap - used, "%ssubject %s", used > 0 ? ", " : "",
                 subject[0] != '\0' ? subject : "(empty)");
    }
}

/* The host-name check as the library makes it after the handshake: the name, else the
 * address. */
bool host_matches(SSL *ssl, const char *host, char *reason, size_t cap)
{
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == NULL) {
        snprintf(reason, cap, "the broker showed no certificate");
        return false;
    }
    bool ok = X509_check_host(cert, host, 0, 0, NULL) == 1 || X509_check_ip_asc(cert, host, 0) == 1;
    if (!ok) {
        char names[200];
        names_text(cert, names, sizeof names);
        snprintf(reason, cap,
                 "host name mismatch: the gateway asked for '%s', the broker's certificate names %s",
                 host, names);
    }
    X509_free(cert);
    return ok;
}

/* Why the certificate check refused the broker's chain. */
void verify_words(const Seen &seen, const TlsProbeFiles &files, char *reason, size_t cap)
{
    char who[sizeof seen.subject + 64];
    if (seen.verify_depth == 0)
        snprintf(who, sizeof who, "the broker's certificate '%s'", seen.subject);
    else
        snprintf(who, sizeof who, "the CA certificate '%s' in the broker's chain", seen.subject);
    char now[32];
    now_text(now, sizeof now);
    switch (seen.verify_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        snprintf(reason, cap, "%s expired on %s (the clock here reads %s)", who, seen.not_after, now);
        return;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        snprintf(reason, cap, "%s is not valid before %s (the clock here reads %s)", who,
                 seen.not_before, now);
        return;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        snprintf(reason, cap, "unknown CA: %s is issued by '%s', which the %s '%s' does not hold",
                 who, seen.issuer, ca_kind(files), files.ca[0] != '\0' ? files.ca : "(system)");
        return;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        snprintf(reason, cap, "unknown CA: %s is self-signed, and the %s '%s' does not hold it",
                 who, ca_kind(files), files.ca[0] != '\0' ? files.ca : "(system)");
        return;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        snprintf(reason, cap, "unknown CA: the broker's chain ends in the CA '%s', which the %s '%s' does not hold",
                 seen.subject, ca_kind(files), files.ca[0] != '\0' ? files.ca : "(system)");
        return;
    default:
        snprintf(reason, cap, "%s failed the check: %s", who,
                 X509_verify_cert_error_string(seen.verify_error));
        return;
    }
}

/* Why the broker sent its alert; FALSE when it was not about the client's certificate. */
bool client_cert_words(const Seen &seen, const TlsProbeFiles &files, char *reason, size_t cap)
{
    if (seen.alert == ALERT_CERTIFICATE_REQUIRED ||
        (seen.cert_requested && files.cert[0] == '\0')) {
        snprintf(reason, cap, "the broker requires a client certificate, and none is set (BLE_VESK_MQTT_CLIENTCRT, BLE_VESK_MQTT_CLIENTKEY)");
        return true;
    }
    if (seen.cert_requested && seen.alert >= 0) {
        snprintf(reason, cap, "the broker refused the client certificate '%s' (alert: %s)",
                 files.cert, SSL_alert_desc_string_long(seen.alert));
        return true;
    }
    return false;
}

/* What a handshake that did not finish shows. */
TlsProbeVerdict failed_handshake(const Seen &seen, const TlsProbeFiles &files, char *reason,
                                 size_t cap)
{
    if (seen.verify_error != X509_V_OK) {
        verify_words(seen, files, reason, cap);
        return TLS_PROBE_REASON;
    }
    if (seen.alert >= 0 && client_cert_words(seen, files, reason, cap))
        return TLS_PROBE_REASON;
    if (seen.server_version == 0 && seen.alert < 0)
        return TLS_PROBE_NOT_TLS;
    if (seen.server_version == 0 || seen.server_version < TLS1_2_VERSION) {
        snprintf(reason, cap, "the broker ended the TLS handshake with the alert '%s'",
                 seen.alert >= 0 ? SSL_alert_desc_string_long(seen.alert) : "none");
        return TLS_PROBE_OLD;
    }
    if (seen.alert >= 0)
        snprintf(reason, cap, "the broker ended the TLS handshake with the alert '%s'",
                 SSL_alert_desc_string_long(seen.alert));
    else
        snprintf(reason, cap, "the TLS handshake failed (%s)", last_error_words());
    return TLS_PROBE_REASON;
}

} // namespace

ProbeIo probe_wait_fd(int fd, short events, const ProbeWait &w)
{
    for (;;) {
        LLONG left = w.until_ms - vesk_monotonic_ms();
        if (left <= 0)
            return PROBE_IO_TIMEOUT;
        struct pollfd pfd[2] = {{fd, events, 0}, {w.cancel_fd, POLLIN, 0}};
        int n = poll(pfd, w.cancel_fd >= 0 ? 2 : 1, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return PROBE_IO_TIMEOUT;
        if (w.cancel_fd >= 0 && pfd[1].revents != 0)
            return PROBE_IO_CANCELED;
        return PROBE_IO_READY;
    }
}

TlsProbeVerdict tls_probe_broker(int fd, const char *host, const TlsProbeFiles &files,
                                 const ProbeWait &w, char *reason, size_t cap)
{
    reason[0] = '\0';
    SSL_CTX *ctx = gateway_context(files, reason, cap);
    if (ctx == NULL)
        return TLS_PROBE_REASON;
    Seen seen;
    clear_seen(&seen);
    TlsProbeVerdict verdict = TLS_PROBE_REASON;
    SSL *ssl = new_session(ctx, fd, host, &seen);
    ProbeIo io = PROBE_IO_READY;
    int done = ssl != NULL ? handshake(ssl, fd, w, &io) : 0;
    if (ssl == NULL)
        snprintf(reason, cap, "cannot set TLS up (%s)", last_error_words());
    else if (done < 0)
        verdict = io == PROBE_IO_CANCELED ? TLS_PROBE_CANCELED : TLS_PROBE_SILENT;
    else if (done == 0)
        verdict = failed_handshake(seen, files, reason, cap);
    else if (host_matches(ssl, host, reason, cap)) {
        settle(ssl, fd, w, &seen);
        verdict = client_cert_words(seen, files, reason, cap) ? TLS_PROBE_REASON : TLS_PROBE_FINE;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return verdict;
}

int tls_probe_version(int fd, const char *host, const ProbeWait &w)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL)
        return 0;
    /* Every version and every suite, so that an old server answers with its hello; a
     * check of its certificate against no CA at all then ends the handshake right after
     * it, so none is finished. */
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_msg_callback(ctx, on_message);
    Seen seen;
    clear_seen(&seen);
    SSL *ssl = new_session(ctx, fd, host, &seen);
    ProbeIo io = PROBE_IO_READY;
    if (ssl != NULL)
        handshake(ssl, fd, w, &io);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return seen.server_version;
}

const char *tls_version_name(int version)
{
    switch (version) {
    case SSL3_VERSION:
        return "SSL 3.0";
    case TLS1_VERSION:
        return "TLS 1.0";
    case TLS1_1_VERSION:
        return "TLS 1.1";
    case TLS1_2_VERSION:
        return "TLS 1.2";
    default:
        return "an unknown TLS version";
    }
}
