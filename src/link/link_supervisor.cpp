/*
 * Link supervisor: answer times of the start-up chain, failed steps, a silent node, a
 * disconnect while sampling, and the serial line coming back (see link_supervisor.h).
 */
#include "link_supervisor.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "../ble/at_command.h"
#include "../comm/log.h"
#include "../comm/log_escape.h"
#include "../comm/monotonic.h"
#include "../comm/stats.h"
#include "../config/user_config.h"
#include "../test_hooks.h"

namespace
{

/* The most of a module's line a log line shows, and that part escaped. */
constexpr size_t LINE_SHOWN = 24;
constexpr size_t LINE_SHOWN_TEXT = VESK_ESCAPED_SIZE(LINE_SHOWN);
/* A restart's cause: a few words, the line shown and a command. */
constexpr size_t WHY_SIZE = LINE_SHOWN_TEXT + 64;

pthread_mutex_t sv_lock = PTHREAD_MUTEX_INITIALIZER;
const link_step *sv_awaited; /* the step whose answer is awaited, NULL when none */
LLONG sv_answer_deadline;    /* 0 until the command has been sent */
BOOL sv_sampling;            /* the node samples: its reports are supervised */
LLONG sv_last_pass;          /* when the receive task's latest pass ended, or a report came */
LLONG sv_quiet_ms;           /* the node's silence up to sv_last_pass, in reading time */
BOOL sv_line_down;           /* the serial line is dead: nothing is supervised */
char sv_restart_why[WHY_SIZE]; /* a restart is due for this cause; empty when none */
BOOL sv_restart_held;        /* that restart waits for the pause between restarts */
LLONG sv_sampling_since;     /* when the node began to sample */

/* Restarts since the link last streamed for a while: each waits for a pause after the
 * one before, so a module that never answers is not reset every few seconds for ever,
 * and only some of them are logged. */
unsigned sv_run_restarts;  /* 0: the link streams, or has not failed yet */
LLONG sv_last_restart;     /* when the latest restart of the run ran */
LLONG sv_restart_pause_ms; /* the least time from it to the next restart */
LLONG sv_last_logged;      /* when a restart of the run was last logged */
char sv_logged_why[WHY_SIZE]; /* the cause of that restart */

/* Only automatic connection has a chain that the supervisor can start again. */
bool supervising(void)
{
    return m_cfg_val.vesk_auto == 1 && !sv_line_down;
}

/* A node with neither of its sensor channels on sends no reports: its silence says
 * nothing. */
bool silence_supervised(void)
{
    return sv_sampling && (m_cfg_val.vesk_mode & NODE_MODE_MAX) != 0;
}

LLONG silence_limit_ms(void)
{
    LLONG ten_periods = 10 * (LLONG)m_cfg_val.vesk_freq;
    return ten_periods > LINK_SILENCE_MIN_MS ? ten_periods : (LLONG)LINK_SILENCE_MIN_MS;
}

/* The node's silence at `now`: the reading time counted up to the last pass, and the
 * time since, as much of it as one gap between passes may count. Lock held. */
LLONG node_silence_ms(LLONG now)
{
    LLONG since = now - sv_last_pass;
    if (since < 0)
        since = 0;
    return sv_quiet_ms + (since < LINK_PASS_GAP_MS ? since : LINK_PASS_GAP_MS);
}

/* A report, or the start of sampling: the silence starts again from nothing. */
void silence_starts(LLONG now)
{
    sv_quiet_ms = 0;
    sv_last_pass = now;
}

/* When the silence reaches its limit if the receive task reads on. While the receive
 * task is held up the silence stands still, and the link task looks again a gap later
 * rather than spinning. Lock held. */
LLONG silence_deadline(LLONG now)
{
    LLONG left = silence_limit_ms() - node_silence_ms(now);
    if (left <= 0)
        return now;
    if (now - sv_last_pass >= LINK_PASS_GAP_MS)
        return now + LINK_PASS_GAP_MS;
    return now + left;
}

/* The line as shown in a log line: without its line end, at most LINE_SHOWN bytes of it,
 * escaped (the module's bytes never reach a terminal raw). */
void line_text(const CHAR *line, USHORT len, char *out, size_t cap)
{
    size_t n = 0;
    while (n < len && n < LINE_SHOWN && line[n] != '\r' && line[n] != '\n')
        n++;
    vesk_log_escape(out, cap, line, n);
}

/* Called with the lock held. Returns true when the request is new: the link task then
 * looks again when it is due. */
bool request_restart(const char *why)
{
    if (sv_restart_why[0] != '\0')
        return false;
    snprintf(sv_restart_why, sizeof(sv_restart_why), "%s", why);
    sv_restart_held = TRUE;
    return true;
}

/* The earliest time the next restart of a run may come; 0 outside a run. Lock held. */
LLONG restart_hold_until(void)
{
    return sv_run_restarts == 0 ? 0 : sv_last_restart + sv_restart_pause_ms;
}

LLONG later(LLONG a, LLONG b)
{
    return a > b ? a : b;
}

bool is_report(const at_line_verdict *v)
{
    return v->row == AT_ROW_DT || v->row == AT_ROW_VT;
}

/* What a response line means for the awaited answer. Lock held; true when it asks for
 * a restart. */
bool observe_answer(const at_line_verdict *v, const CHAR *line, USHORT len)
{
    char text[LINE_SHOWN_TEXT];
    char why[WHY_SIZE];
    if (sv_awaited == NULL)
        return false;
    if (v->row == sv_awaited->answer) {
        /* What a refusal means is the step's: a failed connect keeps its own retry, a
         * failed power-on is left to the answer time, as if it had not come. */
        if (v->status_ok || sv_awaited->refusal == LINK_REFUSAL_ANSWERS) {
            sv_awaited = NULL;
            return false;
        }
        if (sv_awaited->refusal == LINK_REFUSAL_IGNORED)
            return false;
        line_text(line, len, text, sizeof(text));
        snprintf(why, sizeof(why), "the module answered %s to %s", text, sv_awaited->command);
        sv_awaited = NULL;
        return request_restart(why);
    }
    if (v->row == AT_ROW_ER) {
        snprintf(why, sizeof(why), "the module answered &ER= to %s", sv_awaited->command);
        sv_awaited = NULL;
        return request_restart(why);
    }
    /* Reports while the configuration's answer is awaited show that the node took it:
     * the answer was lost on the way, the stream runs. */
    if (is_report(v) && sv_awaited->answer == AT_ROW_CF) {
        sv_awaited = NULL;
        sv_sampling = TRUE;
        sv_sampling_since = link_supervisor_clock();
        silence_starts(sv_sampling_since);
    }
    return false;
}

/* What a line means for the sampling state. Lock held; true when the node disconnected
 * while sampling. */
bool observe_sampling(const at_line_verdict *v, LLONG now)
{
    if (v->row == AT_ROW_CF && v->status_ok) {
        sv_sampling = TRUE;
        sv_sampling_since = now;
        silence_starts(now);
    } else if (is_report(v)) {
        silence_starts(now);
        /* Reports for a while after sampling began: whatever failed before is over. */
        if (sv_sampling && now - sv_sampling_since >= LINK_STREAMING_STEADY_MS)
            sv_run_restarts = 0;
    } else if (v->row == AT_ROW_PW || v->row == AT_ROW_CN) {
        sv_sampling = FALSE; /* the chain runs again from there */
    } else if (v->row == AT_ROW_DC && v->status_ok && sv_sampling) {
        sv_sampling = FALSE;
        return true;
    }
    return false;
}

/* The earliest supervision deadline, 0 when there is none. Lock held. */
LLONG next_deadline(LLONG now)
{
    LLONG t = 0;
    LLONG hold = restart_hold_until();
    if (sv_restart_why[0] != '\0')
        return sv_restart_held ? later(hold, now) : now;
    if (!supervising())
        return 0;
    if (sv_awaited != NULL && sv_answer_deadline != 0)
        t = later(sv_answer_deadline, hold);
    if (silence_supervised()) {
        LLONG quiet = later(silence_deadline(now), hold);
        if (t == 0 || quiet < t)
            t = quiet;
    }
    return t;
}

/* The cause of a restart that is due now, if any; written to `why`. Lock held. */
bool restart_due(LLONG now, char *why, size_t cap)
{
    bool held = now < restart_hold_until();
    if (sv_restart_why[0] == '\0' && supervising() && !held) {
        if (sv_awaited != NULL && sv_answer_deadline != 0 && now >= sv_answer_deadline)
            snprintf(sv_restart_why, sizeof(sv_restart_why), "no answer to %s within %u s",
                     sv_awaited->command, (unsigned)(sv_awaited->timeout_ms / 1000u));
        else if (silence_supervised() && node_silence_ms(now) >= silence_limit_ms())
            snprintf(sv_restart_why, sizeof(sv_restart_why), "no report for %lld s while sampling",
                     (long long)(silence_limit_ms() / 1000));
    }
    if (sv_restart_why[0] == '\0' || (sv_restart_held && held))
        return false;
    snprintf(why, cap, "%s", sv_restart_why);
    sv_restart_why[0] = '\0';
    sv_awaited = NULL;
    sv_sampling = FALSE;
    return true;
}

/* Counts a restart into its run and doubles the pause before the next one. Returns
 * whether it is logged: the first of a run, a new cause, or the first for a while.
 * Lock held. */
bool note_restart(LLONG now, const char *why)
{
    bool log = sv_run_restarts == 0 || strcmp(why, sv_logged_why) != 0 ||
               now - sv_last_logged >= LINK_RESTART_LOG_EVERY_MS;
    if (sv_run_restarts == 0)
        sv_restart_pause_ms = LINK_RESTART_PAUSE_FIRST_MS;
    else
        sv_restart_pause_ms = sv_restart_pause_ms * 2 > LINK_RESTART_PAUSE_MAX_MS
                                  ? LINK_RESTART_PAUSE_MAX_MS
                                  : sv_restart_pause_ms * 2;
    sv_run_restarts++;
    sv_last_restart = now;
    if (log) {
        sv_last_logged = now;
        snprintf(sv_logged_why, sizeof(sv_logged_why), "%s", why);
    }
    return log;
}

} // namespace

extern "C" {

link_clock_fn link_supervisor_clock = vesk_monotonic_ms;

LINK_AFTER_ENUM link_supervisor_line(const at_line_verdict *verdict, const CHAR *line,
                                     USHORT len)
{
    if (verdict->row == AT_ROW_NONE)
        return LINK_AFTER_NOTHING;
    bool wake = false, disconnected = false;
    pthread_mutex_lock(&sv_lock);
    if (supervising()) {
        LLONG now = link_supervisor_clock();
        wake = observe_answer(verdict, line, len);
        disconnected = observe_sampling(verdict, now);
    }
    pthread_mutex_unlock(&sv_lock);
    if (disconnected)
        return LINK_AFTER_DISCONNECTED;
    return wake ? LINK_AFTER_WAKE : LINK_AFTER_NOTHING;
}

void link_supervisor_pass(void)
{
    pthread_mutex_lock(&sv_lock);
    LLONG now = link_supervisor_clock();
    sv_quiet_ms = node_silence_ms(now);
    sv_last_pass = now;
    pthread_mutex_unlock(&sv_lock);
}

void link_supervisor_line_lost(void)
{
    pthread_mutex_lock(&sv_lock);
    sv_line_down = TRUE;
    sv_awaited = NULL;
    sv_sampling = FALSE;
    sv_restart_why[0] = '\0';
    pthread_mutex_unlock(&sv_lock);
}

void link_supervisor_line_restored(void)
{
    pthread_mutex_lock(&sv_lock);
    sv_line_down = FALSE;
    /* Whatever the module did while the line was away, it starts from its reset. */
    snprintf(sv_restart_why, sizeof(sv_restart_why), "the serial line is open again");
    sv_restart_held = FALSE; /* the module must be reset whatever came before */
    pthread_mutex_unlock(&sv_lock);
}

void link_supervisor_expect(const link_step *step)
{
    if (step == NULL || step->answer == AT_ROW_NONE)
        return;
    pthread_mutex_lock(&sv_lock);
    if (supervising()) {
        sv_awaited = step;
        sv_answer_deadline = 0;
    }
    pthread_mutex_unlock(&sv_lock);
}

void link_supervisor_sent(void)
{
    pthread_mutex_lock(&sv_lock);
    if (sv_awaited != NULL && sv_answer_deadline == 0)
        sv_answer_deadline = link_supervisor_clock() + (LLONG)sv_awaited->timeout_ms;
    pthread_mutex_unlock(&sv_lock);
}

LLONG link_supervisor_wait_ms(void)
{
    pthread_mutex_lock(&sv_lock);
    LLONG now = link_supervisor_clock();
    LLONG deadline = next_deadline(now);
    pthread_mutex_unlock(&sv_lock);
    if (deadline == 0)
        return LINK_WAIT_FOREVER;
    /* The deadline is on the supervisor's clock, which tests set: the wait is its
     * distance from now. */
    return deadline > now ? deadline - now : 0;
}

BOOL link_supervisor_check(void)
{
    char why[sizeof(sv_restart_why)];
    pthread_mutex_lock(&sv_lock);
    LLONG now = link_supervisor_clock();
    bool due = restart_due(now, why, sizeof(why));
    bool log = due && note_restart(now, why);
    unsigned run = sv_run_restarts;
    LLONG pause_s = sv_restart_pause_ms / 1000;
    pthread_mutex_unlock(&sv_lock);
    if (!due)
        return FALSE;

    if (log && run == 1)
        vesk_log(LOG_WARNING, "link: %s, restarting from the module reset\n", why);
    else if (log)
        vesk_log(LOG_WARNING, "link: %s, restarting from the module reset (%u restarts since the link last streamed, the next one in %lld s at the earliest)\n",
                    why, run, (long long)pause_s);
    stats_add(STAT_LINK_RESTARTS, 1);
    return TRUE;
}

/* ---- Test seams ------------------------------------------------------------------------ */

void link_supervisor_reset(void)
{
    pthread_mutex_lock(&sv_lock);
    sv_awaited = NULL;
    sv_answer_deadline = 0;
    sv_sampling = FALSE;
    sv_last_pass = 0;
    sv_quiet_ms = 0;
    sv_line_down = FALSE;
    sv_restart_why[0] = '\0';
    sv_restart_held = FALSE;
    sv_sampling_since = 0;
    sv_run_restarts = 0;
    sv_last_restart = 0;
    sv_restart_pause_ms = 0;
    sv_last_logged = 0;
    sv_logged_why[0] = '\0';
    pthread_mutex_unlock(&sv_lock);
}

} /* extern "C" */
