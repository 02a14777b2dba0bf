/*
 * Checks of the configuration; see config_check.h.
 */
#include "config_check.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "../ble/at_command.h"
#include "../ble/node.h"
#include "../comm/log.h"
#include "config_keys.h"
#include "user_config.h"

namespace
{

// Checks the configuration in two passes that share the table `seen`. config_check_file parses the
// file piece by piece, warns about odd lines and records where each key was set;
// config_check_values then judges the loaded values in m_cfg_val and uses that record to tell a
// missing key from a bad value. With a file in use, the first pass must therefore run before the
// second. The topic and client name checks stand apart from both: they look for MQTT wildcards and
// record a refusal at once.
constexpr unsigned long DELAY_MAX_MS = 600000;

/* What the last file checked said about each key. */
struct KeySeen {
    // Line numbers start at 1, so 0 means the key was not found in the file.
    unsigned line;
    bool has_value;
};
KeySeen seen[CONFIG_KEY_COUNT];
// Only the pointer is kept, so the caller's path must stay valid until config_check_values has
// run, because warn_missing prints it.
const char *checked_path = CONFIG_FILE_NAME;

// `seen` is filled by the key's index in the table but read by its field, so the two orders must
// agree.
static_assert(config_keys[CFG_MODULE].field == CFG_MODULE && config_keys[CFG_NUM].field == CFG_NUM,
              "the key table is in the order of its fields");

std::atomic<bool> refused{false};
std::atomic<int> errors{0};

bool period_accepted(unsigned ms)
{
    // periods_text asks this function too, so a warning does not offer a period that the check
    // itself would refuse.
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
    // The length is bounded by the array, so a field without a terminator is not read past its
    // end. Separators count as characters and are not hex digits, so an address written with
    // colons fails.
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
        // Leaving at the first excess also keeps `n` from overflowing, however many digits follow.
        // For a limit of 255, "300" goes 3, 30, 300 and stops there.
        if (n > field_max(f))
            return false;
    }
    // A minus sign is harmless only before zero: "-0" fits, "-5" does not. Text without digits
    // counts as 0 and fits.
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
        vesk_log(LOG_WARNING, "config: %s: %s has no value ending in '*', %s\n", where, k.key, effect);
        return;
    }
    const char *colon = strchr(line + p.key_pos, ':');
    // The value starts after the last colon, so a gap between the first colon after the key and
    // the value reveals another one. In "NAME:a:b*" the first colon is at 4 and the value at 7; 5
    // differs from 7, and only "b" is read.
    if (colon != NULL && (size_t)(colon - line) + 1 != p.value_pos)
        vesk_log(LOG_WARNING, "config: %s: %s value holds ':', only '%.*s' after the last ':' is read\n",
                    where, k.key, (int)p.value_len, line + p.value_pos);
    const char *v = line + p.value_pos;
    // One byte of the scratch buffer goes to the terminator. An address is held to CONFIG_MAC_LEN
    // as well, even where the buffer has more room.
    size_t keep = k.scratch_size - 1;
    if (k.field == CFG_MAC && keep > CONFIG_MAC_LEN)
        keep = CONFIG_MAC_LEN;
    if (p.value_len > keep && (k.field == CFG_SN || k.field == CFG_MODULE || k.field == CFG_MAC))
        vesk_log(LOG_WARNING, "config: %s: %s value '%.*s' cut to %zu characters: '%.*s'\n", where, k.key,
                    (int)p.value_len, v, keep, (int)keep, v);
    else if (p.value_len > keep)
        vesk_log(LOG_WARNING, "config: %s: %s value cut to its first %zu characters\n", where, k.key, keep);
    else if (k.field != CFG_SN && k.field != CFG_MODULE && k.field != CFG_MAC &&
             !number_fits(v, p.value_len, k.field))
        vesk_log(LOG_WARNING, "config: %s: %s value '%.*s' is outside 0 to %llu and wraps around\n", where,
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
        vesk_log(LOG_WARNING, "config: %s: '%s' sets %s: the file has no comments\n", where, text, k.key);
    size_t end = p.key_pos + strlen(k.key);
    // The characters on both sides of the key are tested, since the parser also finds a key inside
    // a longer word: in "MY_VESK_MODE" the '_' before VESK_MODE gives it away. At position 0 there
    // is nothing before the key to read, and a key that ends the line is followed by the
    // terminator, which is not a word character.
    if ((p.key_pos > 0 && word_char(line[p.key_pos - 1])) || word_char(line[end]))
        vesk_log(LOG_WARNING, "config: %s: %s found inside a longer word in '%s', the line sets %s\n", where,
                    k.key, text, k.key);
    warn_value_shape(where, k, line, p);
    KeySeen &s = seen[p.key];
    if (s.line != 0)
        vesk_log(LOG_WARNING, "config: %s: %s set again (first on line %u), the last one wins\n", where,
                    k.key, s.line);
    // Both fields are replaced together, so the record describes the last setting of the key, the
    // one that takes effect.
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
        vesk_log(LOG_WARNING, "config: %s missing from %s, its value is %s (not the default)\n", k.key,
                    checked_path, k.field == CFG_MAC ? "empty" : "0");
        n++;
    }
    return n;
}

int warn_values(bool from_file)
{
    const Vesk_config_struct &c = m_cfg_val;
    // With a file, a key it lacks is skipped here because warn_missing has already counted it;
    // judging its 0 or empty value again would count one mistake twice. Without a file every field
    // is judged.
    auto set = [from_file](ConfigField f) { return !from_file || seen[f].line != 0; };
    int n = 0;
    if (set(CFG_FREQ) && !period_accepted(c.vesk_freq)) {
        char periods[96];
        periods_text(periods, sizeof(periods));
        vesk_log(LOG_WARNING, "config: VESK_FREQ %u is not a period the node takes (%s ms)\n",
                    (unsigned)c.vesk_freq, periods);
        n++;
    }
    if (set(CFG_MODE) && (c.vesk_mode < NODE_MODE_MIN || c.vesk_mode > NODE_MODE_MAX)) {
        vesk_log(LOG_WARNING, "config: VESK_MODE %u is not a mode the node takes (%u to %u)\n",
                    (unsigned)c.vesk_mode, NODE_MODE_MIN, NODE_MODE_MAX);
        n++;
    }
    if (set(CFG_MAC) && !mac_accepted(c.vesk_mac)) {
        vesk_log(LOG_WARNING, "config: VESK_MAC '%.*s' is not 12 hex digits\n", (int)CONFIG_MAC_LEN,
                    (const char *)c.vesk_mac);
        n++;
    }
    // This limit is tighter than what the field can hold: 600000 ms, ten minutes, still passes,
    // and 600001 is reported although it does not wrap.
    if (set(CFG_DELAY) && c.vesk_delay > DELAY_MAX_MS) {
        vesk_log(LOG_WARNING, "config: VSEK_PWON_DELAY %lu ms is above %lu ms\n", (unsigned long)c.vesk_delay,
                    DELAY_MAX_MS);
        n++;
    }
    return n;
}

void warn_wildcard(const char *key, const char *value, const char *instead)
{
    vesk_log(LOG_WARNING, "config: %s '%s' holds an MQTT wildcard ('+' or '#'), %s\n", key, value, instead);
    // The flag stays set for the rest of the run. The count goes up here directly, as wildcards do
    // not pass through config_check_values.
    refused.store(true);
    errors.fetch_add(1);
}

void warn_dot(const char *key, const char *value)
{
    // A dot is only a hint: it neither refuses the name nor adds to the error count.
    if (strchr(value, '.') != NULL)
        vesk_log(LOG_WARNING, "config: %s '%s' holds a '.', which some brokers (RabbitMQ) turn into a topic level\n",
                    key, value);
}

} // namespace

extern "C" {

int config_check_file(const char *path)
{
    // Cleared before the file is opened, so a failed open does not leave keys from an earlier file
    // behind.
    memset(seen, 0, sizeof(seen));
    checked_path = path;
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    unsigned lineno = 1;
    bool continued = false; /* this piece continues a line longer than 127 characters */
    char line[CONFIG_LINE_SIZE];
    while (fgets(line, sizeof(line), f) != NULL) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        // A piece without a line end is either part of a long line or the file's last line, and
        // feof tells them apart. A line of 300 characters, its end included, arrives as 127, 127
        // and 46; `continued` limits the warning to the first piece.
        if (!whole && !continued && !feof(f)) {
            vesk_log(LOG_WARNING, "config: %s line %u: longer than %zu characters, read as several lines\n",
                        path, lineno, CONFIG_LINE_SIZE - 1);
        }
        ConfigLine p;
        // Each piece is parsed on its own, so a key in the tail of a long line is reported as
        // setting that key.
        config_line_parse(line, &p);
        if (p.key >= 0) {
            warn_key_line(path, lineno, line, p);
        } else if (line[strspn(line, " \t\r\n")] != '\0' && !continued) {
            char text[64];
            shown_line(line, text, sizeof(text));
            vesk_log(LOG_WARNING, "config: %s line %u: no key the gateway knows in '%s', line ignored\n",
                        path, lineno, text);
        }
        continued = !whole;
        // Counted only at a real line end, so all pieces of a long line carry the number an editor
        // shows.
        if (whole)
            lineno++;
    }
    fclose(f);
    return 0;
}

unsigned config_key_line(unsigned field)
{
    // An unknown field gives 0 as well, the same answer as a key the file does not set.
    return field < CONFIG_KEY_COUNT ? seen[field].line : 0;
}

BOOL config_key_has_value(unsigned field)
{
    return field < CONFIG_KEY_COUNT && seen[field].has_value ? TRUE : FALSE;
}

int config_check_values(BOOL file_read)
{
    /* Without the file the built-in defaults are in place, and they are all valid. */
    int n = (file_read ? warn_missing() : 0) + warn_values(file_read == TRUE);
    // The total grows with each call, so checking the same values twice counts them twice; the
    // returned number covers this call alone.
    errors.fetch_add(n);
    return n;
}

BOOL config_has_wildcard(const char *text)
{
    return strpbrk(text, "+#") != NULL ? TRUE : FALSE;
}

BOOL config_check_topic(const char *module, const char *sn)
{
    BOOL ok = TRUE;
    if (config_has_wildcard(module)) {
        warn_wildcard("GATEWAY_MODULE", module, "the default topic is used");
        ok = FALSE;
    }
    // Tested even when the module was refused, so two bad names give two lines in one start.
    if (config_has_wildcard(sn)) {
        warn_wildcard("GATEWAY_SN", sn, "the default topic is used");
        ok = FALSE;
    }
    // Dots matter only if these names end up in the topic; after a refusal the default topic
    // replaces them.
    if (ok) {
        warn_dot("GATEWAY_MODULE", module);
        warn_dot("GATEWAY_SN", sn);
    }
    return ok;
}

const char *config_check_client_sn(const char *sn, const char *fallback)
{
    // The result is one of the two pointers passed in, not a copy, so it lives only as long as the
    // caller's text.
    if (!config_has_wildcard(sn))
        return sn;
    char instead[64];
    snprintf(instead, sizeof(instead), "the client identifier ends in '%s' instead", fallback);
    warn_wildcard("BLE_VESK_GATEWAY_SN", sn, instead);
    return fallback;
}

BOOL config_check_refused(void)
{
    // Only a wildcard sets this. Missing keys and bad values raise the error count but leave it
    // FALSE.
    return refused.load() ? TRUE : FALSE;
}

int config_check_errors(void)
{
    // Holds missing keys, bad values and wildcards; the warnings config_check_file writes about
    // single lines are not included.
    return errors.load();
}

} /* extern "C" */
