/*
 * How the gateway reports what is wrong with its configuration: one line each, "config
 * error: ..." for a value that cannot work, "config warning: ..." for one that works but
 * was likely not meant. The gateway never stops for either; it counts the errors for
 * the statistics line and keeps the first for the service manager's status text, and
 * --check-config exits 1 when there is one.
 *
 * A few problems (a secret every user can read, a variable the gateway does not know)
 * leave a working board working: at start-up they are warnings, while the check, run
 * before a board goes out, refuses them.
 */
#ifndef CONFIG_REPORT_H
#define CONFIG_REPORT_H

#include "myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The reports come from --check-config (TRUE) or from the gateway's start-up (FALSE,
 * the default). */
void config_report_for_check(BOOL check);

/* One line "config error: " and the text (no line end in `fmt`). */
void config_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* One line "config warning: " and the text. */
void config_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* An error for the check, a warning at start-up. */
void config_error_in_check(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* A file holding a secret (the broker password, the TLS client key) that every user can
 * read or others than its owner can write, as ssh judges a key: one line, an error for
 * the check and a warning at start-up (the gateway still uses it). Readable by the
 * owner's group is fine. `name` is the setting that names the file; only a regular
 * file is looked at, and it is not opened. */
void config_check_secret_file(const char *name, const char *path);

/* Errors reported so far. */
int config_error_count(void);
/* The first error's whole line without its line end ("config error: ..."), "" when
 * there is none. */
const char *config_first_error(void);
/* Forgets every report (a test's fresh start). */
void config_report_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* CONFIG_REPORT_H */
