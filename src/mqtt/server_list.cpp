/*
 * The brokers of BLE_VESK_MQTT_SERVER; see server_list.h.
 */
#include "server_list.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "../comm/config_report.h"
#include "../comm/log.h"
#include "../comm/stats.h"
#include "outbox.h"

namespace
{

/* The schemes an entry may start with; without one, BLE_VESK_MQTT_SSL picks. */
struct Scheme {
    const char *prefix;
    bool tls;
};
constexpr Scheme schemes[] = {{"tcp://", false}, {"mqtt://", false}, {"ssl://", true},
                              {"mqtts://", true}};

struct Entry {
    char text[SETTING_SERVER_ENTRY_SIZE]; /* as written */
    const char *hostport;                 /* in `text`, after the scheme */
    int scheme_tls;                       /* -1: no scheme */
    unsigned place;                       /* 1 for the first entry written */
    char url[SERVER_LIST_URL_SIZE];       /* the library's address */
    char *url_list[1];                    /* the options' serverURIs for this entry */
    char host[SETTING_SERVER_ENTRY_SIZE]; /* for the diagnosis, without brackets */
    char port[8];
};

Entry entries[SETTING_SERVER_ENTRIES];
unsigned kept;    /* entries that may be connected to */
unsigned written; /* entries as written, also those left out */

/* The entry of the attempt under way or the last one (an index into `entries`), and of
 * the last connection (-1: none yet). */
std::atomic<unsigned> attempt_entry{0};
std::atomic<bool> attempted{false};
std::atomic<int> last_connected{-1};
std::atomic<int> in_use{-1};    /* the connection up, for a list (-1: none) */
std::atomic<bool> stay{false}; /* the next attempt goes to the entry of the last */

bool is_list()
{
    return written > 1;
}

/* ---- Forming the list ------------------------------------------------------------------ */

/* The scheme of `e`'s text: its TLS choice (-1: none) and the host:port after it; FALSE,
 * with one line, for a scheme the library does not take (it would read the scheme as a
 * host name). */
bool read_scheme(Entry &e)
{
    e.scheme_tls = -1;
    e.hostport = e.text;
    if (strstr(e.text, "://") == NULL)
        return true;
    for (const Scheme &sc : schemes) {
        if (strncmp(e.text, sc.prefix, strlen(sc.prefix)) != 0)
            continue;
        e.scheme_tls = sc.tls ? 1 : 0;
        e.hostport = e.text + strlen(sc.prefix);
        return true;
    }
    if (is_list())
        config_error("BLE_VESK_MQTT_SERVER entry %u of %u: '%s' starts with a scheme the gateway does not take (tcp://, mqtt://, ssl://, mqtts://), the entry is left out",
                     e.place, written, e.text);
    else
        config_error("BLE_VESK_MQTT_SERVER: '%s' starts with a scheme the gateway does not take (tcp://, mqtt://, ssl://, mqtts://), the uplink does not connect",
                     e.text);
    return false;
}

/* Host and port of the entry, for the diagnosis: the port the library takes without
 * one. */
void split_host_port(Entry &e, BOOL tls)
{
    snprintf(e.host, sizeof(e.host), "%s", e.hostport);
    snprintf(e.port, sizeof(e.port), "%s", tls == TRUE ? "8883" : "1883");
    char *colon = strrchr(e.host, ':');
    if (colon != NULL && strchr(e.host, ']') <= colon) {
        *colon = '\0';
        snprintf(e.port, sizeof(e.port), "%s", colon + 1);
    }
    size_t len = strlen(e.host);
    if (len >= 2 && e.host[0] == '[' && e.host[len - 1] == ']') {
        memmove(e.host, e.host + 1, len - 2);
        e.host[len - 2] = '\0';
    }
}

/* The entries of the setting with a scheme the gateway takes, into `entries`. An empty
 * entry of a list is left out with a line; a single empty address stays (the check says
 * it is empty). */
void read_entries(const char *setting)
{
    size_t pos = 0, len = 0;
    const char *start = NULL;
    written = 0;
    while (settings_list_entry(setting, &pos, &start, &len) == TRUE)
        written++;
    kept = 0;
    pos = 0;
    for (unsigned place = 1; settings_list_entry(setting, &pos, &start, &len) == TRUE; place++) {
        if (kept >= SETTING_SERVER_ENTRIES)
            break; /* the settings table refuses more; a test's own text may hold them */
        if (len == 0 && is_list()) {
            config_error("BLE_VESK_MQTT_SERVER entry %u of %u is empty (a comma too many), left out",
                         place, written);
            continue;
        }
        Entry &e = entries[kept];
        snprintf(e.text, sizeof(e.text), "%.*s", (int)len, start);
        e.place = place;
        if (read_scheme(e))
            kept++;
    }
}

/* TLS for the entry: its scheme's choice, else BLE_VESK_MQTT_SSL's (`tls`). */
bool entry_tls(const Entry &e, BOOL tls)
{
    return e.scheme_tls >= 0 ? e.scheme_tls == 1 : tls == TRUE;
}

/* The TLS choice of the entries, over BLE_VESK_MQTT_SSL (`*tls`): FALSE, with one line,
 * when they disagree. Schemes that override the switch are said once. */
bool choose_tls(const char *setting, BOOL *tls)
{
    if (kept == 0)
        return true;
    bool want = entry_tls(entries[0], *tls);
    for (unsigned i = 1; i < kept; i++) {
        if (entry_tls(entries[i], *tls) == want)
            continue;
        config_error("BLE_VESK_MQTT_SERVER '%s' mixes TLS and plain entries (one without a scheme follows BLE_VESK_MQTT_SSL=%d): one TLS setting serves every broker of the list, the uplink does not connect",
                     setting, *tls == TRUE ? 1 : 0);
        return false;
    }
    if (want != (*tls == TRUE)) {
        /* Every entry has a scheme, and they agree. */
        const Entry &first = entries[0];
        char scheme[16];
        snprintf(scheme, sizeof(scheme), "%.*s", (int)(first.hostport - first.text), first.text);
        config_warning("BLE_VESK_MQTT_SERVER: the scheme %s means TLS %s, BLE_VESK_MQTT_SSL=%d is overridden",
                       scheme, want ? "on" : "off", *tls == TRUE ? 1 : 0);
    }
    *tls = want ? TRUE : FALSE;
    return true;
}

/* ---- What the check looks at ----------------------------------------------------------- */

bool host_name_char(char c)
{
    return isalnum((unsigned char)c) || c == '-' || c == '.' || c == '_';
}

bool ipv6_char(char c)
{
    return isalnum((unsigned char)c) || c == ':' || c == '.' || c == '%';
}

bool all_of(const char *s, size_t len, bool (*ok)(char))
{
    for (size_t i = 0; i < len; i++)
        if (!ok(s[i]))
            return false;
    return true;
}

/* TRUE when `port` (of `len` characters) is a number from 1 to 65535. */
bool port_valid(const char *port, size_t len)
{
    if (len == 0 || len > 5)
        return false;
    unsigned long n = 0;
    for (size_t i = 0; i < len; i++) {
        if (!isdigit((unsigned char)port[i]))
            return false;
        n = n * 10 + (unsigned long)(port[i] - '0');
    }
    return n >= 1 && n <= 65535;
}

bool address_char(char c)
{
    return host_name_char(c) || c == ':' || c == '[' || c == ']' || c == '%';
}

/* Why `hp` (host, host:port, [v6] or [v6]:port) cannot be connected to, into `why`;
 * FALSE when it can. */
bool server_fault(const char *hp, char *why, size_t cap)
{
    size_t bad = 0;
    while (hp[bad] != '\0' && address_char(hp[bad]))
        bad++;
    if (hp[bad] != '\0') {
        unsigned char c = (unsigned char)hp[bad];
        if (isprint(c))
            snprintf(why, cap, "'%c' has no place in host[:port]", c);
        else
            snprintf(why, cap, "the byte \\x%02x has no place in host[:port]", c);
        return true;
    }
    const char *host = hp, *port = NULL;
    size_t host_len;
    if (hp[0] == '[') {
        const char *close = strchr(hp, ']');
        if (close == NULL) {
            snprintf(why, cap, "'[' without its ']'");
            return true;
        }
        host = hp + 1;
        host_len = (size_t)(close - host);
        if (close[1] == ':') {
            port = close + 2;
        } else if (close[1] != '\0') {
            snprintf(why, cap, "'%s' after the address", close + 1);
            return true;
        }
        if (!all_of(host, host_len, ipv6_char) || memchr(host, ':', host_len) == NULL) {
            snprintf(why, cap, "'%.*s' is not an IPv6 address", (int)host_len, host);
            return true;
        }
    } else {
        const char *colon = strchr(hp, ':');
        if (colon != NULL && strchr(colon + 1, ':') != NULL) {
            snprintf(why, cap, "more than one ':' (an IPv6 address goes in brackets, as [::1]:1883)");
            return true;
        }
        host_len = colon != NULL ? (size_t)(colon - hp) : strlen(hp);
        port = colon != NULL ? colon + 1 : NULL;
        if (host_len == 0) {
            snprintf(why, cap, colon != NULL ? "no host before the ':'" : "no host");
            return true;
        }
        if (!all_of(host, host_len, host_name_char)) {
            snprintf(why, cap, "'%.*s' is not a host name or address", (int)host_len, host);
            return true;
        }
    }
    if (port != NULL && !port_valid(port, strlen(port))) {
        snprintf(why, cap, "the port '%s' is not a number from 1 to 65535", port);
        return true;
    }
    return false;
}

/* The earlier entry that names the same broker as entry `i`, or -1. */
int repeated(unsigned i)
{
    for (unsigned j = 0; j < i; j++)
        if (strcmp(entries[j].host, entries[i].host) == 0 &&
            strcmp(entries[j].port, entries[i].port) == 0)
            return (int)j;
    return -1;
}

} // namespace

extern "C" {

unsigned server_list_form(const char *setting, BOOL *tls)
{
    read_entries(setting);
    if (!choose_tls(setting, tls))
        kept = 0;
    else if (kept == 0 && is_list())
        config_error("BLE_VESK_MQTT_SERVER: no entry is left, the uplink does not connect");
    for (unsigned i = 0; i < kept; i++) {
        Entry &e = entries[i];
        split_host_port(e, *tls);
        if (snprintf(e.url, sizeof(e.url), "%s%s", *tls == TRUE ? MQTT_SSL : MQTT_TCP,
                     e.hostport) < 0)
            e.url[0] = '\0';
        e.url_list[0] = e.url;
    }
    attempted.store(false);
    stay.store(false);
    attempt_entry.store(0);
    last_connected.store(-1);
    in_use.store(-1);
    stats_set_broker(is_list() && kept > 0 ? 0 : -1);
    return kept;
}

unsigned server_list_count(void)
{
    return kept;
}

const char *server_list_url(unsigned i)
{
    return i < kept ? entries[i].url : "";
}

int server_list_check(void)
{
    int n = 0;
    for (unsigned i = 0; i < kept; i++) {
        const Entry &e = entries[i];
        char why[160];
        if (server_fault(e.hostport, why, sizeof(why))) {
            if (is_list())
                config_error("BLE_VESK_MQTT_SERVER entry %u of %u '%s': %s", e.place, written,
                             e.text, why);
            else
                config_error("BLE_VESK_MQTT_SERVER '%s': %s", e.text, why);
            n++;
            continue;
        }
        int same = repeated(i);
        if (same >= 0)
            config_warning("BLE_VESK_MQTT_SERVER entry %u of %u '%s' names the broker of entry %u again",
                           e.place, written, e.text, entries[same].place);
    }
    return n;
}

void server_list_aim(MQTTAsync_connectOptions *opts, const char **host, const char **port)
{
    *host = "";
    *port = "";
    if (kept == 0)
        return;
    unsigned i = attempt_entry.load();
    if (!attempted.exchange(true))
        i = 0;
    else if (!stay.exchange(false))
        i = (i + 1) % kept;
    attempt_entry.store(i);
    Entry &e = entries[i];
    opts->serverURIs = e.url_list;
    opts->serverURIcount = 1;
    *host = e.host;
    *port = e.port;
    if (is_list())
        vesk_printf("MQTT: trying %s (entry %u of %u)\n", e.url, e.place, written);
}

void server_list_connected(void)
{
    unsigned i = attempt_entry.load();
    if (i >= kept)
        return;
    int before = last_connected.exchange((int)i);
    /* What the outbox learnt of the last broker's limits is not this one's. */
    if (before >= 0 && before != (int)i)
        outbox_broker_changed();
    if (!is_list())
        return;
    in_use.store((int)i);
    stats_set_broker((int)entries[i].place);
    vesk_printf("MQTT: connected to %s (entry %u of %u)\n", entries[i].url, entries[i].place,
                written);
}

void server_list_lost(BOOL refused)
{
    stay.store(refused == TRUE);
    if (!is_list())
        return;
    in_use.store(-1);
    stats_set_broker(0);
}

void server_list_again(void)
{
    stay.store(true);
}

const char *server_list_in_use(void)
{
    int i = in_use.load();
    return i >= 0 && (unsigned)i < kept ? entries[i].url : NULL;
}

} /* extern "C" */
