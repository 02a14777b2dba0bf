/*
 * Checks of the configuration; see config_check.h.
 */
#include "config_check.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "../ble/at_command.h"
#include "../ble/node.h"
#include "../comm/config_report.h"
#include "../comm/file_open.h"
#include "../comm/log.h"
#include "config_keys.h"
#include "user_config.h"

namespace
{

constexpr unsigned long DELAY_MAX_MS = 600000;

/* What the last file checked said about each key. */
struct KeySeen {
    unsigned line;
    bool has_value;
};
KeySeen seen[CONFIG_KEY_COUNT];
const char *checked_path = CONFIG_FILE_NAME;

static_assert(config_keys[CFG_MODULE].field == CFG_MODULE && config_keys[CFG_NUM].field == CFG_NUM,
              "the key table is in the order of its fields");

bool period_accepted(unsigned ms)
{
    return vesk_period_supported(ms) == TRUE;
}

/* The periods the node takes (node.h), as a warning lists them: "10, 100, ...". */
void periods_text(char *out, size_t cap)
{
    static const unsigned long periods[] = {
#define PERIOD_MS(ms, code) ms,
        NODE_PERIODS(PERIOD_MS)
#undef PERIOD_MS
    };
    size_t n = 0;
    out[0] = '\0';
    for (unsigned long ms : periods)
        if (period_accepted((unsigned)ms) && n < cap)
            n += (size_t)snprintf(out + n, cap - n, "%s%lu", n != 0 ? ", " : "", ms);
}

bool mac_accepted(const UCHAR *mac)
{
    size_t len = strnlen((const char *)mac, sizeof(m_cfg_val.vesk_mac));
    if (len != CONFIG_MAC_LEN)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isxdigit(mac[i]))
            return false;
    return true;
}

bool word_char(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

/* The largest value each numeric field holds. */
unsigned long long field_max(ConfigField f)
{
    switch (f) {
    case CFG_FREQ:
        return 0xFFFFu;
    case CFG_DELAY:
        return 0xFFFFFFFFu;
    default:
        return 0xFFu;
    }
}

/* TRUE when the decimal number at the start of `v` (as the reader takes it: blanks, a
 * sign, digits) fits its field without wrapping. */
bool number_fits(const char *v, size_t len, ConfigField f)
{
    size_t i = 0;
    while (i < len && isspace((unsigned char)v[i]))
        i++;
    bool negative = i < len && v[i] == '-';
    if (i < len && (v[i] == '+' || v[i] == '-'))
        i++;
    unsigned long long n = 0;
    bool digits = false;
    for (; i < len && isdigit((unsigned char)v[i]); i++) {
        digits = true;
        n = n * 10 + (unsigned)(v[i] - '0');
        if (n > field_max(f))
            return false;
    }
    return !(negative && digits && n != 0);
}

/* The text of a line for a warning: without its line end, at most 60 characters. */
void shown_line(const char *line, char *out, size_t cap)
{
    size_t len = strcspn(line, "\r\n");
    if (len > 60)
        len = 60;
    snprintf(out, cap, "%.*s", (int)len, line);
}

void warn_value_shape(const char *where, const ConfigKey &k, const char *line, const ConfigLine &p)
{
    if (!p.has_value) {
        const char *effect = k.field == CFG_SN || k.field == CFG_MODULE ? "the line is ignored"
                             : k.field == CFG_MAC                       ? "read as empty"
                                                                        : "read as 0";
        config_warning("%s: %s has no value ending in '*', %s", where, k.key, effect);
        return;
    }
    const char *colon = strchr(line + p.key_pos, ':');
    if (colon != NULL && (size_t)(colon - line) + 1 != p.value_pos)
        config_warning("%s: %s value holds ':', only '%.*s' after the last ':' is read",
                    where, k.key, (int)p.value_len, line + p.value_pos);
    const char *v = line + p.value_pos;
    size_t keep = k.scratch_size - 1;
    if (k.field == CFG_MAC && keep > CONFIG_MAC_LEN)
        keep = CONFIG_MAC_LEN;
    if (p.value_len > keep && (k.field == CFG_SN || k.field == CFG_MODULE || k.field == CFG_MAC))
        config_warning("%s: %s value '%.*s' cut to %zu characters: '%.*s'", where, k.key,
                    (int)p.value_len, v, keep, (int)keep, v);
    else if (p.value_len > keep)
        config_warning("%s: %s value cut to its first %zu characters", where, k.key, keep);
    else if (k.field != CFG_SN && k.field != CFG_MODULE && k.field != CFG_MAC &&
             !number_fits(v, p.value_len, k.field))
        config_warning("%s: %s value '%.*s' is outside 0 to %llu and wraps around", where,
                    k.key, (int)p.value_len, v, field_max(k.field));
}

/* The warnings of one line the reader takes as setting key `p.key`. */
void warn_key_line(const char *path, unsigned lineno, const char *line, const ConfigLine &p)
{
    const ConfigKey &k = config_keys[p.key];
    char where[300];
    snprintf(where, sizeof(where), "%s line %u", path, lineno);
    char text[64];
    shown_line(line, text, sizeof(text));

    size_t first = strspn(line, " \t");
    if (line[first] == '#')
        config_warning("%s: '%s' sets %s: the file has no comments", where, text, k.key);
    size_t end = p.key_pos + strlen(k.key);
    if ((p.key_pos > 0 && word_char(line[p.key_pos - 1])) || word_char(line[end]))
        config_warning("%s: %s found inside a longer word in '%s', the line sets %s", where,
                    k.key, text, k.key);
    warn_value_shape(where, k, line, p);
    KeySeen &s = seen[p.key];
    if (s.line != 0)
        config_warning("%s: %s set again (first on line %u), the last one wins", where,
                    k.key, s.line);
    s.line = lineno;
    s.has_value = p.has_value;
}

/* One line for a sensor key the file lacks; its field is then 0 or empty. */
int warn_missing()
{
    int n = 0;
    for (size_t i = 0; i < CONFIG_KEY_COUNT; i++) {
        const ConfigKey &k = config_keys[i];
        if (!k.sensor || seen[i].line != 0)
            continue;
        config_error("%s missing from %s, its value is %s (not the default)", k.key, checked_path,
                     k.field == CFG_MAC ? "empty" : "0");
        n++;
    }
    return n;
}

/* "vesk_ini.cfg line 3: " for a value a line of the file set, "" for a default. */
void key_where(ConfigField f, char *out, size_t cap)
{
    if (seen[f].line != 0)
        snprintf(out, cap, "%s line %u: ", checked_path, seen[f].line);
    else
        out[0] = '\0';
}

int warn_values(bool from_file)
{
    const Vesk_config_struct &c = m_cfg_val;
    auto set = [from_file](ConfigField f) { return !from_file || seen[f].line != 0; };
    char where[300];
    int n = 0;
    if (set(CFG_FREQ) && !period_accepted(c.vesk_freq)) {
        char periods[96];
        periods_text(periods, sizeof(periods));
        key_where(CFG_FREQ, where, sizeof(where));
        config_error("%sVESK_FREQ %u is not a period the node takes (%s ms)", where,
                     (unsigned)c.vesk_freq, periods);
        n++;
    }
    if (set(CFG_MODE) && (c.vesk_mode < NODE_MODE_MIN || c.vesk_mode > NODE_MODE_MAX)) {
        key_where(CFG_MODE, where, sizeof(where));
        config_error("%sVESK_MODE %u is not a mode the node takes (%u to %u)", where,
                     (unsigned)c.vesk_mode, NODE_MODE_MIN, NODE_MODE_MAX);
        n++;
    }
    if (set(CFG_MAC) && !mac_accepted(c.vesk_mac)) {
        key_where(CFG_MAC, where, sizeof(where));
        char mac[CONFIG_MAC_LEN * 4 + 1];
        config_shown_text((const char *)c.vesk_mac, mac, sizeof(mac));
        config_error("%sVESK_MAC '%s' is not 12 hex digits", where, mac);
        n++;
    }
    if (set(CFG_DELAY) && c.vesk_delay > DELAY_MAX_MS) {
        key_where(CFG_DELAY, where, sizeof(where));
        config_error("%sVSEK_PWON_DELAY %lu ms is above %lu ms", where,
                     (unsigned long)c.vesk_delay, DELAY_MAX_MS);
        n++;
    }
    return n;
}

/* The length of the UTF-8 sequence at `s` and its code point, by RFC 3629 (no overlong
 * form, no surrogate, nothing above U+10FFFF), as the MQTT library checks every topic
 * and client identifier; 0 when the bytes are no such sequence. */
size_t utf8_next(const unsigned char *s, unsigned long *cp)
{
    unsigned char c = s[0];
    size_t n;
    unsigned long min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, min = 0x80, *cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, *cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, min = 0x10000, *cp = c & 0x07u;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) /* the terminating zero too */
            return 0;
        *cp = (*cp << 6) | (s[i] & 0x3Fu);
    }
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
        return 0;
    return n;
}

/* C0 and C1 control characters and DEL: brokers refuse them in names (mosquitto takes
 * such a name for malformed UTF-8). */
bool control_char(unsigned long cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

const char *fault_text(ConfigTextFault f)
{
    switch (f) {
    case CONFIG_TEXT_NOT_UTF8:
        return "is not valid UTF-8";
    case CONFIG_TEXT_CONTROL:
        return "holds a control character";
    case CONFIG_TEXT_WILDCARD:
        return "holds an MQTT wildcard ('+' or '#')";
    case CONFIG_TEXT_SLASH:
        return "holds '/', which makes topic levels of its own";
    case CONFIG_TEXT_OK:
        break;
    }
    return "";
}

/* Faults that make every publish or every connect fail: the default is used instead. */
bool fault_unusable(ConfigTextFault f)
{
    return f == CONFIG_TEXT_NOT_UTF8 || f == CONFIG_TEXT_CONTROL || f == CONFIG_TEXT_WILDCARD;
}

/* The line of a topic part the broker would refuse, or that adds topic levels. */
bool refuse_topic_part(ConfigField f, const char *value, const char *topic)
{
    ConfigTextFault fault = config_text_fault(value, TRUE);
    if (fault == CONFIG_TEXT_OK)
        return false;
    char where[300];
    key_where(f, where, sizeof(where));
    char shown[CONFIG_TEXT_SIZE * 4 + 1];
    config_shown_text(value, shown, sizeof(shown));
    if (fault_unusable(fault))
        config_error("%s%s '%s' %s, the default topic is used", where, config_keys[f].key, shown,
                     fault_text(fault));
    else
        config_error("%s%s '%s' %s: the readings go to %s", where, config_keys[f].key, shown,
                     fault_text(fault), topic);
    return fault_unusable(fault);
}

void warn_dot(ConfigField f, const char *value)
{
    if (strchr(value, '.') != NULL)
        config_warning("%s '%s' holds a '.', which some brokers (RabbitMQ) turn into a topic level",
                       config_keys[f].key, value);
}

} // namespace

extern "C" {

int config_check_file(const char *path)
{
    memset(seen, 0, sizeof(seen));
    checked_path = path;
    FILE *f = vesk_file_fopen(path, VESK_FILE_REGULAR | VESK_FILE_DIRECTORY, NULL, 0, NULL);
    if (f == NULL)
        return -1;
    unsigned lineno = 1;
    bool continued = false; /* this piece continues a line longer than 127 characters */
    char line[CONFIG_LINE_SIZE];
    for (;;) {
        /* Not zero: the last zero after the read is the one fgets puts after what it
         * read, so a NUL byte in the line shows before it. */
        memset(line, 1, sizeof(line));
        if (fgets(line, sizeof(line), f) == NULL)
            break;
        size_t len = sizeof(line) - 1;
        while (len > 0 && line[len] != '\0')
            len--;
        bool nul = strlen(line) < len;
        bool whole = len > 0 && line[len - 1] == '\n';
        if (!whole && !continued && !feof(f)) {
            config_warning("%s line %u: longer than %zu characters, read as several lines", path,
                           lineno, CONFIG_LINE_SIZE - 1);
        }
        ConfigLine p;
        config_line_parse(line, &p);
        if (nul && p.key >= 0 && !config_keys[p.key].sensor)
            config_error("%s line %u: %s line holds a NUL byte, the gateway reads it only up to there",
                         path, lineno, config_keys[p.key].key);
        else if (nul)
            config_warning("%s line %u: holds a NUL byte, the gateway reads the line only up to there",
                           path, lineno);
        if (p.key >= 0) {
            warn_key_line(path, lineno, line, p);
        } else if (line[strspn(line, " \t\r\n")] != '\0' && !continued) {
            char text[64];
            shown_line(line, text, sizeof(text));
            config_warning("%s line %u: no key the gateway knows in '%s', line ignored", path,
                           lineno, text);
        }
        continued = !whole;
        if (whole)
            lineno++;
    }
    fclose(f);
    return 0;
}

unsigned config_key_line(unsigned field)
{
    return field < CONFIG_KEY_COUNT ? seen[field].line : 0;
}

BOOL config_key_has_value(unsigned field)
{
    return field < CONFIG_KEY_COUNT && seen[field].has_value ? TRUE : FALSE;
}

int config_check_values(BOOL file_read)
{
    /* Without the file the built-in defaults are in place, and they are all valid. */
    return (file_read ? warn_missing() : 0) + warn_values(file_read == TRUE);
}

ConfigTextFault config_text_fault(const char *text, BOOL topic_level)
{
    ConfigTextFault worst = CONFIG_TEXT_OK;
    const unsigned char *s = (const unsigned char *)text;
    while (*s != '\0') {
        unsigned long cp;
        size_t n = utf8_next(s, &cp);
        if (n == 0)
            return CONFIG_TEXT_NOT_UTF8;
        ConfigTextFault f = control_char(cp)                ? CONFIG_TEXT_CONTROL
                            : cp == '+' || cp == '#'        ? CONFIG_TEXT_WILDCARD
                            : cp == '/' && topic_level == TRUE ? CONFIG_TEXT_SLASH
                                                            : CONFIG_TEXT_OK;
        if (f != CONFIG_TEXT_OK && (worst == CONFIG_TEXT_OK || f < worst))
            worst = f;
        s += n;
    }
    return worst;
}

void config_shown_text(const char *text, char *out, size_t cap)
{
    if (cap == 0)
        return;
    bool plain = config_text_fault(text, FALSE) != CONFIG_TEXT_NOT_UTF8 &&
                 config_text_fault(text, FALSE) != CONFIG_TEXT_CONTROL;
    size_t n = 0;
    for (const unsigned char *s = (const unsigned char *)text; *s != '\0'; s++) {
        bool escape = !plain && (*s < 0x20 || *s >= 0x7F);
        int w = escape ? snprintf(out + n, cap - n, "\\x%02x", *s)
                       : snprintf(out + n, cap - n, "%c", *s);
        if (w < 0 || (size_t)w >= cap - n)
            break;
        n += (size_t)w;
    }
    out[n] = '\0';
}

BOOL config_check_topic(const char *module, const char *sn)
{
    char topic[3 * CONFIG_TEXT_SIZE];
    snprintf(topic, sizeof(topic), "ED/%s/%s/Data", module, sn);
    bool refused_module = refuse_topic_part(CFG_MODULE, module, topic);
    bool refused_sn = refuse_topic_part(CFG_SN, sn, topic);
    if (refused_module || refused_sn)
        return FALSE;
    warn_dot(CFG_MODULE, module);
    warn_dot(CFG_SN, sn);
    return TRUE;
}

const char *config_check_client_sn(const char *sn, const char *fallback)
{
    ConfigTextFault fault = config_text_fault(sn, FALSE);
    if (!fault_unusable(fault))
        return sn;
    char shown[32 * 4 + 1];
    config_shown_text(sn, shown, sizeof(shown));
    config_error("BLE_VESK_GATEWAY_SN '%s' %s, the client identifier ends in '%s' instead", shown,
                 fault_text(fault), fallback);
    return fallback;
}

} /* extern "C" */
