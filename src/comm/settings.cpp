/*
 * The table of start-up settings and its reader; see settings.h.
 */
#include "settings.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_defaults.h"
#include "config_report.h"
#include "file_open.h"
#include "log.h"

#define SETTING_STR_(x) #x
#define SETTING_STR(x)  SETTING_STR_(x)

namespace
{

enum SettingKind {
    SETTING_TEXT,   /* text of at most `cap` - 1 characters */
    SETTING_SWITCH, /* "0" or "1" */
    SETTING_NUMBER, /* a whole number from `min` to `max` */
    SETTING_FILE,   /* a file whose first line becomes the value of `target` */
    SETTING_CHOICE, /* one of the words of `choices`, separated by '|' */
    SETTING_LIST,   /* `min` to `max` entries separated by commas, each of at most `cap` - 1
                     * characters (settings_list_entry) */
};

/* Flags of a row. */
enum {
    SETTING_SECRET = 1,           /* never shown in a log line or in --help */
    SETTING_EMPTY_IS_DEFAULT = 2, /* an empty value names nothing: the build default stays */
};

struct SettingRow {
    const char *name;
    SettingKind kind;
    const char *build_default;
    size_t cap; /* text and file: buffer size, terminator included; list: an entry's */
    long min, max;
    unsigned flags;
    vesk_setting_id target;  /* file: the setting its first line fills */
    const char *empty_shows; /* --help text for an empty build default */
    const char *help;
    const char *choices = nullptr; /* choice: the words it takes */
};

constexpr SettingRow table[SET_COUNT] = {
    {"BLE_VESK_SERIAL_DEVICE", SETTING_TEXT, SERIAL_DEVICE_DEFAULT, SETTING_PATH_MAX, 0, 0,
     SETTING_EMPTY_IS_DEFAULT, SET_COUNT, "(empty: /dev/ttyS5)", "serial device path"},
    {"BLE_VESK_WATCHDOG_DEV", SETTING_TEXT, WATCHDOG_DEV, SETTING_PATH_MAX, 0, 0,
     SETTING_EMPTY_IS_DEFAULT, SET_COUNT, "", "watchdog device path"},
    {"BLE_VESK_MQTT_ENABLE", SETTING_SWITCH, SETTING_STR(MQTT_ENABLE_DEFAULT), 2, 0, 1, 0,
     SET_COUNT, "", "0 turns the MQTT uplink off"},
    {"BLE_VESK_MQTT_SERVER", SETTING_LIST, MQTT_SERVER_DEFAULT, SETTING_SERVER_ENTRY_SIZE, 1,
     SETTING_SERVER_ENTRIES, 0, SET_COUNT, "",
     "broker host, optionally with :port; several, separated by commas, are tried in turn"},
    {"BLE_VESK_MQTT_SSL", SETTING_SWITCH, SETTING_STR(MQTT_SSL_ENABLE_DEFAULT), 2, 0, 1, 0,
     SET_COUNT, "", "1 connects over TLS, with the host-name check"},
    {"BLE_VESK_MQTT_CACRT", SETTING_TEXT, MQTT_SSL_CA, 64, 0, 0, 0, SET_COUNT, "",
     "CA certificate file"},
    {"BLE_VESK_MQTT_CLIENTCRT", SETTING_TEXT, MQTT_SSL_CLIENT_CERT, 64, 0, 0, 0, SET_COUNT, "",
     "client certificate file"},
    {"BLE_VESK_MQTT_CLIENTKEY", SETTING_TEXT, MQTT_SSL_CLIENT_KEY, 64, 0, 0, 0, SET_COUNT, "",
     "client private key file"},
    {"BLE_VESK_GATEWAY_SN", SETTING_TEXT, GATEWAY_SN_DEFAULT, 32, 0, 0, 0, SET_COUNT, "",
     "client identifier suffix (ED_BT<sn>); set one per board"},
    {"BLE_VESK_MQTT_USERNAME", SETTING_TEXT, MQTT_USERNAME_DEFAULT, 128, 0, 0, SETTING_SECRET,
     SET_COUNT, "(empty: none sent)", "broker user name"},
    {"BLE_VESK_MQTT_PASSWORD", SETTING_TEXT, MQTT_PASSWORD_DEFAULT, 128, 0, 0, SETTING_SECRET,
     SET_COUNT, "(empty: none sent)", "broker password"},
    {"BLE_VESK_MQTT_PASSWORD_FILE", SETTING_FILE, MQTT_PASSWORD_FILE_DEFAULT, SETTING_PATH_MAX, 0,
     0, 0, SET_MQTT_PASSWORD, "(none)", "file whose first line is the password"},
    {"BLE_VESK_MQTT_OFFLINE_BUFFER", SETTING_NUMBER, SETTING_STR(MQTT_OFFLINE_BUFFER_DEFAULT), 16,
     0, 100000, 0, SET_COUNT, "",
     "readings kept while the broker is away, sent in order after the reconnect (0: none)"},
    {"BLE_VESK_STATS_PERIOD", SETTING_NUMBER, SETTING_STR(STATS_PERIOD_DEFAULT), 16, 0, 86400, 0,
     SET_COUNT, "", "seconds between two statistics lines (0: none)"},
    {"BLE_VESK_LOG_READINGS", SETTING_SWITCH, SETTING_STR(LOG_READINGS_DEFAULT), 2, 0, 1, 0,
     SET_COUNT, "", "0 leaves the per-reading lines out of the log"},
    {"BLE_VESK_MQTT_STATUS", SETTING_SWITCH, SETTING_STR(MQTT_STATUS_DEFAULT), 2, 0, 1, 0,
     SET_COUNT, "", "1 publishes online/offline (with a will) and the statistics"},
    {"BLE_VESK_MQTT_BATCH", SETTING_NUMBER, SETTING_STR(MQTT_BATCH_DEFAULT), 16, 1, 100, 0,
     SET_COUNT, "", "readings one document holds at most (1: a document for every reading)"},
    {"BLE_VESK_MQTT_BATCH_MS", SETTING_NUMBER, SETTING_STR(MQTT_BATCH_MS_DEFAULT), 16, 1, 60000, 0,
     SET_COUNT, "", "milliseconds a document waits at most for more readings after its first"},
    {"BLE_VESK_MQTT_MAX_PACKET", SETTING_NUMBER, SETTING_STR(MQTT_MAX_PACKET_DEFAULT), 16, 0,
     268435455, 0, SET_COUNT, "",
     "bytes an MQTT packet of several readings never exceeds (0: no limit)"},
    {"BLE_VESK_MQTT_STATUS_RETAIN", SETTING_SWITCH, SETTING_STR(MQTT_STATUS_RETAIN_DEFAULT), 2, 0,
     1, 0, SET_COUNT, "", "0 sends the will, online/offline and the statistics without retain"},
    {"BLE_VESK_SPOOL_DIR", SETTING_TEXT, SPOOL_DIR_DEFAULT, SETTING_PATH_MAX, 0, 0, 0, SET_COUNT,
     "(empty: memory only)",
     "directory where readings waiting for the broker outlive the gateway"},
    {"BLE_VESK_SPOOL_MAX_MB", SETTING_NUMBER, SETTING_STR(SPOOL_MAX_MB_DEFAULT), 16, 1, 1048576, 0,
     SET_COUNT, "", "megabytes the spool takes on disk at most; the oldest go first"},
    {"BLE_VESK_SPOOL_SYNC_MS", SETTING_NUMBER, SETTING_STR(SPOOL_SYNC_MS_DEFAULT), 16, 10, 60000, 0,
     SET_COUNT, "",
     "milliseconds a reading waits at most before it is on disk (what a power cut may cost)"},
    {"BLE_VESK_MQTT_VERSION", SETTING_CHOICE, MQTT_VERSION_DEFAULT, 8, 0, 0, 0, SET_COUNT, "",
     "MQTT protocol version: 3.1.1, 5, or auto (5, and 3.1.1 when the broker does not take 5)",
     "3.1.1|5|auto"},
};

/* TRUE when the `len` characters at `v` are one of the words of `choices`. */
constexpr bool is_choice(const char *choices, const char *v, size_t len)
{
    for (const char *w = choices; *w != '\0';) {
        size_t n = 0;
        while (w[n] != '\0' && w[n] != '|')
            n++;
        bool same = n == len;
        for (size_t i = 0; same && i < n; i++)
            same = w[i] == v[i];
        if (same)
            return true;
        w += n + (w[n] == '|' ? 1 : 0);
    }
    return false;
}

/* A list's entries each fit `cap`, and there are `min` to `max` of them (blanks around
 * the entries of a list count here: a build default has none). */
constexpr bool list_default_fits(const SettingRow &r)
{
    long entries = 1;
    size_t entry_len = 0;
    for (const char *v = r.build_default; *v != '\0'; v++) {
        if (*v != ',') {
            entry_len++;
            continue;
        }
        if (entry_len >= r.cap)
            return false;
        entries++;
        entry_len = 0;
    }
    return entry_len < r.cap && entries >= r.min && entries <= r.max &&
           r.cap * (size_t)r.max <= SETTING_TEXT_MAX;
}

/* Every build default must be a value its own row takes: the build refuses one that
 * start-up would refuse, from the one statement of each limit, the row. */
constexpr bool default_fits(const SettingRow &r)
{
    const char *v = r.build_default;
    size_t len = 0;
    while (v[len] != '\0')
        len++;
    if (r.kind == SETTING_SWITCH)
        return len == 1 && (v[0] == '0' || v[0] == '1');
    if (r.kind == SETTING_CHOICE)
        return is_choice(r.choices, v, len);
    if (r.kind == SETTING_LIST)
        return list_default_fits(r);
    if (r.kind != SETTING_NUMBER)
        return len < r.cap && r.cap <= SETTING_TEXT_MAX;
    if (len == 0)
        return false;
    long n = 0;
    for (size_t i = 0; i < len; i++) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        n = n * 10 + (v[i] - '0');
    }
    return n >= r.min && n <= r.max;
}

constexpr bool every_default_fits()
{
    for (const SettingRow &r : table)
        if (!default_fits(r))
            return false;
    return true;
}

static_assert(every_default_fits(), "a build default is not a value its setting takes");

char values[SET_COUNT][SETTING_TEXT_MAX];
const char *origins[SET_COUNT];
/* A line about the setting's value has been written: later checks keep quiet. */
bool reported[SET_COUNT];

/* The values of an environment file, when one is in use: NULL for a setting it does
 * not set. */
bool env_file_used;
char env_file_values[SET_COUNT][SETTING_TEXT_MAX + 1];
bool env_file_set[SET_COUNT];

void apply_defaults()
{
    for (unsigned i = 0; i < SET_COUNT; i++) {
        snprintf(values[i], sizeof(values[i]), "%s", table[i].build_default);
        origins[i] = "build default";
    }
}

/* Every accessor sees the build defaults, also before settings_load. */
void ensure_defaults()
{
    static bool done = (apply_defaults(), true);
    (void)done;
}

bool valid_id(vesk_setting_id id)
{
    return (unsigned)id < SET_COUNT;
}

/* One error line "WHAT: text", once for the setting `id` it is about (SET_COUNT: no
 * setting's, as the credential's). */
void vrefuse(vesk_setting_id id, const char *what, const char *fmt, va_list ap)
{
    if (valid_id(id)) {
        if (reported[id])
            return;
        reported[id] = true;
    }
    char text[SETTING_TEXT_MAX + 160];
    vsnprintf(text, sizeof(text), fmt, ap);
    config_error("%s: %s", what, text);
}

/* One error line about the value of setting `id`, unless one was written already. */
void refuse(vesk_setting_id id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(vesk_setting_id id, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vrefuse(id, table[id].name, fmt, ap);
    va_end(ap);
}

void refuse_too_long(vesk_setting_id id, const char *val)
{
    const SettingRow &row = table[id];
    if (row.flags & SETTING_SECRET)
        refuse(id, "value too long (at most %zu characters), build default kept", row.cap - 1);
    else
        refuse(id, "value '%s' too long (at most %zu characters), build default kept", val,
               row.cap - 1);
}

/* A list whose entries do not all fit: one line for each entry too long, or one for too
 * many entries. A single address keeps the line of a text setting. */
bool list_valid(vesk_setting_id id, const char *val)
{
    const SettingRow &row = table[id];
    if (strchr(val, ',') == NULL) {
        if (strlen(val) + 1 <= row.cap)
            return true;
        refuse_too_long(id, val);
        return false;
    }
    unsigned entries = 0, too_long = 0;
    size_t pos = 0, len = 0;
    const char *start = NULL;
    while (settings_list_entry(val, &pos, &start, &len) == TRUE)
        entries++;
    if (entries > (unsigned)row.max) {
        refuse(id, "%u entries, at most %ld, build default kept", entries, row.max);
        return false;
    }
    pos = 0;
    for (unsigned n = 1; settings_list_entry(val, &pos, &start, &len) == TRUE; n++) {
        if (len + 1 <= row.cap)
            continue;
        if (too_long++ == 0 && reported[id])
            break; /* a line about the value was written already */
        config_error("%s: entry %u of %u '%.*s' too long (at most %zu characters), build default kept",
                     row.name, n, entries, (int)len, start, row.cap - 1);
    }
    reported[id] = reported[id] || too_long > 0;
    if (too_long > 0)
        return false;
    /* Blanks around the entries may make a list too long for its buffer. */
    if (strlen(val) + 1 > SETTING_TEXT_MAX) {
        refuse(id, "value of %zu characters too long (at most %d), build default kept",
               strlen(val), SETTING_TEXT_MAX - 1);
        return false;
    }
    return true;
}

/* Checks one environment value against its row; logs the refusal. */
bool value_valid(vesk_setting_id id, const char *val)
{
    const SettingRow &row = table[id];
    switch (row.kind) {
    case SETTING_SWITCH:
        if (strcmp(val, "0") == 0 || strcmp(val, "1") == 0)
            return true;
        refuse(id, "'%s' is not 0 or 1, build default kept", val);
        return false;
    case SETTING_NUMBER: {
        char *end = NULL;
        errno = 0;
        long n = strtol(val, &end, 10);
        if (val[0] != '\0' && *end == '\0' && errno == 0 && n >= row.min && n <= row.max)
            return true;
        refuse(id, "'%s' is not a whole number from %ld to %ld, build default kept", val, row.min,
               row.max);
        return false;
    }
    case SETTING_CHOICE:
        if (is_choice(row.choices, val, strlen(val)))
            return true;
        refuse(id, "'%s' is not one of %s, build default kept", val, row.choices);
        return false;
    case SETTING_TEXT:
    case SETTING_FILE:
        if (strlen(val) + 1 <= row.cap)
            return true;
        refuse_too_long(id, val);
        return false;
    case SETTING_LIST:
        return list_valid(id, val);
    }
    return false;
}

/* What a file that gives no value leaves its target with, said plainly: an empty
 * password means none is sent, and a broker that wants one refuses every connect. */
const char *no_file_value(vesk_setting_id target)
{
    if (values[target][0] != '\0')
        return "the password set without the file is used";
    return "no password is sent (a broker that wants one refuses every connect)";
}

/* A file that gives no value: one error line naming `what`, once for the setting
 * `id` that names the file (SET_COUNT: a file no setting names, the credential). */
void refuse_file(vesk_setting_id id, const char *what, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void refuse_file(vesk_setting_id id, const char *what, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vrefuse(id, what, fmt, ap);
    va_end(ap);
}

/* The first line of the file `path`, without its line end, becomes the value of the
 * setting `target_id`, from `origin`; `what` names the file in a line, `id` is the
 * setting that names it (SET_COUNT for none). The content is never shown. A file that
 * is not a regular file (a FIFO, a device, a directory) is one that cannot be read. */
void load_from_file(vesk_setting_id id, const char *what, vesk_setting_id target_id,
                    const char *path, const char *origin)
{
    const SettingRow &target = table[target_id];
    /* A credential is the service manager's copy, made for the service's user alone. */
    if (valid_id(id))
        config_check_secret_file(what, path);
    char why[VESK_FILE_WHY_SIZE];
    FILE *f = vesk_file_fopen(path, VESK_FILE_REGULAR, why, sizeof(why), NULL);
    if (f == NULL) {
        refuse_file(id, what, "cannot read '%s' (%s), %s", path, why, no_file_value(target_id));
        return;
    }
    /* Room for the longest value, "\r", "\n" and the terminator. */
    char line[SETTING_TEXT_MAX + 2];
    bool empty_file = fgets(line, (int)(target.cap + 2), f) == NULL;
    if (empty_file)
        line[0] = '\0'; /* an empty file holds an empty value */
    size_t len = strcspn(line, "\n");
    bool whole = line[len] == '\n' || feof(f) || fgetc(f) == EOF;
    bool failed = ferror(f) != 0;
    fclose(f);
    if (len > 0 && line[len - 1] == '\r')
        len--;
    if (failed) {
        refuse_file(id, what, "cannot read '%s', %s", path, no_file_value(target_id));
    } else if (!whole || len + 1 > target.cap) {
        refuse_file(id, what, "first line too long (at most %zu characters), %s",
                    target.cap - 1, no_file_value(target_id));
    } else {
        memcpy(values[target_id], line, len);
        values[target_id][len] = '\0';
        origins[target_id] = origin;
        if (len == 0)
            refuse_file(id, what,
                        "'%s' %s, no password is sent (a broker that wants one refuses every connect)",
                        path, empty_file ? "is empty" : "has an empty first line");
    }
    memset(line, 0, sizeof(line));
}

/* Overwrites the value of every `name`=value entry of the process environment in place
 * and drops the variable: the environment block (/proc/PID/environ) keeps the name with
 * zero bytes after it, and no later reader, no child, finds the value. */
void wipe_from_environment(const char *name)
{
    size_t len = strlen(name);
    for (char **e = environ; *e != NULL; e++)
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=')
            memset(*e + len + 1, 0, strlen(*e + len + 1));
    unsetenv(name);
}

/* The setting is given a value, an empty one too: in the environment file when the check
 * reads one, else in the process environment. */
bool setting_given(vesk_setting_id id)
{
    return env_file_used ? env_file_set[id] : getenv(table[id].name) != NULL;
}

/* The systemd credential of the password, $CREDENTIALS_DIRECTORY/mqtt-password: the
 * password when the service manager passes one and neither the password nor its file is
 * set, as an environment value or in the environment file the check reads. */
void load_credential(void)
{
    const char *dir = getenv("CREDENTIALS_DIRECTORY");
    if (dir == NULL || dir[0] == '\0')
        return;
    if (setting_given(SET_MQTT_PASSWORD) || setting_given(SET_MQTT_PASSWORD_FILE))
        return;
    char path[SETTING_TEXT_MAX + sizeof("/" SETTING_CREDENTIAL_PASSWORD)];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, SETTING_CREDENTIAL_PASSWORD);
    struct stat st;
    if (n < 0 || (size_t)n >= sizeof(path) || lstat(path, &st) != 0)
        return; /* no credential of that name */
    load_from_file(SET_COUNT, "credential " SETTING_CREDENTIAL_PASSWORD, SET_MQTT_PASSWORD, path,
                   "credential");
}

void load_row(vesk_setting_id id)
{
    const SettingRow &row = table[id];
    const char *val = env_file_used ? (env_file_set[id] ? env_file_values[id] : NULL)
                                    : getenv(row.name);
    if (val == NULL)
        return;
    if (val[0] == '\0' && (row.flags & SETTING_EMPTY_IS_DEFAULT))
        return;
    if (!value_valid(id, val))
        return;
    memcpy(values[id], val, strlen(val) + 1);
    origins[id] = env_file_used ? "environment file" : "environment";
}

/* A value of an environment file without its quotes: "..." (where \\ and \" stand for
 * themselves) or '...'; else the text with blanks at either end removed. */
void env_file_value(char *v)
{
    size_t len = strlen(v);
    while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t'))
        v[--len] = '\0';
    size_t lead = strspn(v, " \t");
    memmove(v, v + lead, len - lead + 1);
    len -= lead;
    if (len >= 2 && (v[0] == '"' || v[0] == '\'') && v[len - 1] == v[0]) {
        char quote = v[0];
        size_t out = 0;
        for (size_t i = 1; i + 1 < len; i++) {
            if (quote == '"' && v[i] == '\\' && i + 2 < len)
                i++;
            v[out++] = v[i];
        }
        v[out] = '\0';
    }
}

/* TRUE when the value after "NAME=" holds a remark: a '#' after a blank, outside quotes.
 * The service manager's environment file has remarks only on lines of their own and
 * keeps such a '#' and what follows as part of the value. Quotes count as the service
 * manager counts them: at the start of the value or right after a closing quote. */
bool has_inline_remark(const char *raw)
{
    enum { BEFORE, PLAIN, SINGLE, DOUBLE } state = BEFORE;
    bool blank = false;
    for (const char *c = raw; *c != '\0'; c++) {
        bool was_blank = blank;
        blank = false;
        if (state == SINGLE) {
            if (*c == '\'')
                state = BEFORE;
        } else if (state == DOUBLE) {
            if (*c == '\\' && c[1] != '\0')
                c++;
            else if (*c == '"')
                state = BEFORE;
        } else if (*c == ' ' || *c == '\t') {
            blank = true;
        } else if (state == BEFORE && (*c == '\'' || *c == '"')) {
            state = *c == '\'' ? SINGLE : DOUBLE;
        } else if (*c == '#' && was_blank) {
            return true;
        } else {
            state = PLAIN;
            if (*c == '\\' && c[1] != '\0')
                c++;
        }
    }
    return false;
}

int setting_by_name(const char *name)
{
    for (unsigned i = 0; i < SET_COUNT; i++)
        if (strcmp(table[i].name, name) == 0)
            return (int)i;
    return -1;
}

/* Lines of the environment file already reported for a setting. */
bool env_file_reported[SET_COUNT];

/* A value of the environment file that ends in a remark, said at its line. */
void refuse_remark(int id, const char *val, const char *where)
{
    const SettingRow &row = table[id];
    if (row.flags & SETTING_SECRET)
        config_error("%s: %s ends in a remark, which the service manager keeps as part of the value: put remarks on lines of their own",
                     where, row.name);
    else
        config_error("%s: %s '%s' ends in a remark, which the service manager keeps as part of the value: put remarks on lines of their own",
                     where, row.name, val);
    env_file_reported[id] = true;
}

/* One NAME=value line of an environment file; `where` names it in an error. */
void env_file_line(char *line, const char *where)
{
    line[strcspn(line, "\r\n")] = '\0';
    char *p = line + strspn(line, " \t");
    if (*p == '\0' || *p == '#' || *p == ';')
        return;
    char *eq = strchr(p, '=');
    if (eq == NULL) {
        config_error("%s: no NAME=value, line ignored", where);
        return;
    }
    *eq = '\0';
    char *end = eq;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        *--end = '\0';
    if (strncmp(p, "export", 6) == 0 && (p[6] == ' ' || p[6] == '\t')) {
        /* A shell's word: the service manager takes "export NAME" for a name that no
         * variable can have and leaves the line out. */
        const char *name = p + 6 + strspn(p + 6, " \t");
        config_error("%s: 'export %s=' is a shell's line: the service manager ignores it, so %s is not set (write %s=...)",
                     where, name, name, name);
        return;
    }
    int id = setting_by_name(p);
    if (id < 0) {
        /* Other variables are the service's business; a BLE_VESK_ name unknown here is a
         * typo that would leave the setting at its default. */
        if (strncmp(p, "BLE_VESK_", 9) == 0)
            config_error("%s: %s is not a setting of this gateway, ignored", where, p);
        return;
    }
    char *val = eq + 1;
    bool remark = has_inline_remark(val);
    env_file_value(val);
    if (remark)
        refuse_remark(id, val, where);
    snprintf(env_file_values[id], sizeof(env_file_values[id]), "%s", val);
    env_file_set[id] = true;
}

/* BLE_VESK_ variables of the process environment that name no setting: a typo leaves
 * the setting it meant at its default. */
void warn_unknown_variables()
{
    for (char **e = environ; *e != NULL; e++) {
        if (strncmp(*e, "BLE_VESK_", 9) != 0)
            continue;
        char name[SETTING_TEXT_MAX];
        snprintf(name, sizeof(name), "%.*s", (int)strcspn(*e, "="), *e);
        if (setting_by_name(name) < 0)
            config_error_in_check("%s is not a setting of this gateway, ignored", name);
    }
}

/* What --help shows as a setting's default. */
const char *shown_default(const SettingRow &row)
{
    if (row.flags & SETTING_SECRET)
        return row.build_default[0] != '\0' ? "(set at build time)" : row.empty_shows;
    return row.build_default[0] != '\0' ? row.build_default : row.empty_shows;
}

} // namespace

extern "C" {

BOOL settings_list_entry(const char *text, size_t *pos, const char **start, size_t *len)
{
    size_t at = *pos, total = strlen(text);
    if (at > total)
        return FALSE;
    size_t end = at + strcspn(text + at, ",");
    *pos = end + 1; /* past the comma, or past the end after the last entry */
    if (strchr(text, ',') != NULL) {
        while (at < end && (text[at] == ' ' || text[at] == '\t'))
            at++;
        while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t'))
            end--;
    }
    *start = text + at;
    *len = end - at;
    return TRUE;
}

int settings_use_env_file(const char *path, char *why, size_t cap)
{
    FILE *f = vesk_file_fopen(path, VESK_FILE_REGULAR, why, cap, NULL);
    if (f == NULL)
        return -1;
    memset(env_file_set, 0, sizeof(env_file_set));
    memset(env_file_reported, 0, sizeof(env_file_reported));
    env_file_used = true;
    char line[2 * SETTING_TEXT_MAX];
    unsigned lineno = 0;
    while (fgets(line, sizeof(line), f) != NULL) {
        lineno++;
        char where[SETTING_TEXT_MAX + 32];
        snprintf(where, sizeof(where), "%s line %u", path, lineno);
        env_file_line(line, where);
    }
    fclose(f);
    return 0;
}

void settings_load(void)
{
    ensure_defaults();
    apply_defaults();
    for (unsigned i = 0; i < SET_COUNT; i++)
        reported[i] = env_file_used && env_file_reported[i];
    if (!env_file_used)
        warn_unknown_variables();
    /* Plain values first, then files, so that a file wins over its variable. */
    for (unsigned i = 0; i < SET_COUNT; i++)
        if (table[i].kind != SETTING_FILE)
            load_row((vesk_setting_id)i);
    for (unsigned i = 0; i < SET_COUNT; i++) {
        if (table[i].kind != SETTING_FILE)
            continue;
        load_row((vesk_setting_id)i);
        if (values[i][0] != '\0')
            load_from_file((vesk_setting_id)i, table[i].name, table[i].target, values[i],
                           "password file");
    }
    load_credential();
    /* The password is in the table now; the process environment keeps no copy. */
    if (!env_file_used)
        wipe_from_environment(table[SET_MQTT_PASSWORD].name);
}

BOOL settings_reported(vesk_setting_id id)
{
    return valid_id(id) && reported[id] ? TRUE : FALSE;
}

const char *settings_text(vesk_setting_id id)
{
    ensure_defaults();
    return valid_id(id) ? values[id] : "";
}

BOOL settings_switch(vesk_setting_id id)
{
    return strcmp(settings_text(id), "1") == 0 ? TRUE : FALSE;
}

long settings_number(vesk_setting_id id)
{
    return strtol(settings_text(id), NULL, 10);
}

const char *settings_build_default(vesk_setting_id id)
{
    return valid_id(id) ? table[id].build_default : "";
}

BOOL settings_range(vesk_setting_id id, long *min, long *max)
{
    if (!valid_id(id) || table[id].kind != SETTING_NUMBER)
        return FALSE;
    *min = table[id].min;
    *max = table[id].max;
    return TRUE;
}

const char *settings_origin(vesk_setting_id id)
{
    ensure_defaults();
    return valid_id(id) ? origins[id] : "";
}

const char *settings_name(vesk_setting_id id)
{
    return valid_id(id) ? table[id].name : "";
}

BOOL settings_secret(vesk_setting_id id)
{
    return valid_id(id) && (table[id].flags & SETTING_SECRET) ? TRUE : FALSE;
}

void settings_print_help(void)
{
    for (const SettingRow &row : table)
        vesk_printf("  %-28s %s\n  %-28s   %s\n", row.name, shown_default(row), "", row.help);
}

} /* extern "C" */
