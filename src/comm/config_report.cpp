/*
 * Reports of the configuration; see config_report.h.
 */
#include "config_report.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <mutex>

#include "log.h"

namespace
{

// Picks the severity in config_error_in_check at the moment of each report, so it must be set
// before the checks run.
std::atomic<bool> for_check{false};
std::atomic<int> errors{0};
std::mutex first_lock;
// Holds the longest line: a 14-character prefix, at most 479 characters of text and the terminator
// make 494 bytes.
char first[512];

void report(bool error, const char *fmt, va_list ap)
{
    // Longer text is cut to 479 characters, in the log as well as in the kept line.
    char text[480];
    vsnprintf(text, sizeof(text), fmt, ap);
    const char *kind = error ? "config error: " : "config warning: ";
    vesk_log(error ? LOG_ERR : LOG_WARNING, "%s%s\n", kind, text);
    if (!error)
        return;
    // One lock covers the count and the text, so a reset cannot fall between them. Only the report
    // that finds the count at 0 stores its line; later errors just add to the count.
    std::lock_guard<std::mutex> hold(first_lock);
    if (errors.fetch_add(1) == 0)
        snprintf(first, sizeof(first), "%s%s", kind, text);
}

} // namespace

extern "C" {

void config_report_for_check(BOOL check)
{
    for_check.store(check == TRUE);
}

void config_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(true, fmt, ap);
    va_end(ap);
}

void config_warning(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(false, fmt, ap);
    va_end(ap);
}

void config_error_in_check(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(for_check.load(), fmt, ap);
    va_end(ap);
}

void config_check_secret_file(const char *name, const char *path)
{
    struct stat st;
    // An unset path or a missing file is passed over silently here. stat follows links, so the
    // mode judged is the target's.
    if (path[0] == '\0' || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    bool readable = (st.st_mode & S_IROTH) != 0;
    // Mode 0640 passes, 0644 is reported as readable, 0660 as writable and 0666 as both.
    bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!readable && !writable)
        return;
    config_error_in_check("%s '%s' (mode %04o) is %s%s%s: the gateway uses it, but a secret belongs to its owner (chmod 600, or 640 for the service's group)",
                          name, path, (unsigned)(st.st_mode & 07777),
                          readable ? "readable by every user" : "",
                          readable && writable ? " and " : "",
                          writable ? "writable by others than its owner" : "");
}

int config_error_count(void)
{
    return errors.load();
}

// Returns the shared buffer itself, not a copy: a later config_report_reset empties the text the
// caller holds.
const char *config_first_error(void)
{
    std::lock_guard<std::mutex> hold(first_lock);
    return first;
}

void config_report_reset(void)
{
    std::lock_guard<std::mutex> hold(first_lock);
    errors.store(0);
    first[0] = '\0';
}

} /* extern "C" */
