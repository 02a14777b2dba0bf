/*
 * The uplink task; see uplink_task.h.
 *
 * One lock and one condition (on the monotonic clock) hold what the task waits for: a
 * wake-up (an event of the connection, the publish task's answer to a loss), the stop's
 * "offline", a stop (tests). What to do about the connection follows from its state
 * (mqtt.h): a failed attempt or a loss schedules the next attempt, and a lost client is
 * replaced only once the publish task has answered the loss. Each pass works out the
 * nearest time something is due (the retry, the once-a-second check, the statistics) and
 * sleeps until then or until it is woken. Library calls are made with the lock released.
 * Plain POSIX objects: they need no destructor at exit, while the task may still be
 * waiting on them.
 */
#include "uplink_task.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "../comm/log.h"
#include "../comm/monotonic.h"
#include "../comm/settings.h"
#include "../comm/stats.h"
#include "../test_hooks.h"
#include "../watchdog/heartbeat.h"
#include "../watchdog/service_notify.h"
#include "mqtt.h"
#include "outbox.h"
#include "server_list.h"
#include "status.h"

/* The ceiling of the pause before a connect attempt: 1 s doubling to this. A broker node
 * that comes back is used within half a minute. */
#define MQTT_BACKOFF_MAX_SECONDS 30u

/* Connection history: a connection this long, or one that carried acknowledgements,
 * starts the pause over; this many in a row shorter than MQTT_SHORT_MS are named in the
 * log once. */
#define MQTT_STABLE_MS      30000
#define MQTT_SHORT_MS       5000
#define MQTT_SHORT_IN_A_ROW 3

#define UPLINK_TICK_MS 1000
/* The stop waits this long for the last Stats document, "offline" and the disconnect. */
#define UPLINK_OFFLINE_WAIT_MS (STATUS_ACK_WAIT_MS + 1000)

namespace
{

pthread_mutex_t task_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t task_cv;
bool task_cv_ready;
pthread_t task_thread;
bool task_running;
bool task_stop;
bool woken;

/* Reconnection, under `task_lock`: the time the scheduled attempt is due (0: none), the
 * attempts since the last success, and a loss whose history is noted and that no attempt
 * has followed yet. */
LLONG retry_due_ms;
unsigned retry_attempt;
bool loss_noted;

/* A due attempt held for the last failure's reason: since when (0: none), how long at
 * most, and how often it looks again. */
LLONG reason_hold_ms;
constexpr LLONG REASON_HOLD_MS = 8000;
constexpr LLONG REASON_POLL_MS = 100;

/* When the current connection came up, and the short ones in a row; under `task_lock`. */
LLONG conn_up_ms;
unsigned short_in_row;

/* The stop's "offline": asked for, done; after it no attempt is made. */
bool offline_due;
bool offline_done;
pthread_cond_t offline_cv;

void wake_task()
{
    pthread_mutex_lock(&task_lock);
    woken = true;
    if (task_cv_ready)
        pthread_cond_signal(&task_cv);
    pthread_mutex_unlock(&task_lock);
}

LLONG earlier(LLONG a, LLONG b)
{
    return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

/* ---- The pause's randomness ---------------------------------------------------------- */

/* xoshiro256**, seeded once per process from the kernel's random bytes mixed with the
 * process id and the clocks, and seeded anew in a forked child: gateways started in the
 * same second by the same image still draw pauses of their own. Under `rng_lock`. */
pthread_mutex_t rng_lock = PTHREAD_MUTEX_INITIALIZER;
uint64_t rng_state[4];
pid_t rng_pid;

uint64_t splitmix64(uint64_t *x)
{
    uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

/* The kernel's random bytes: getrandom without waiting for its pool (early in a boot),
 * else /dev/urandom. What neither gives stays as it was. */
void kernel_random(void *buf, size_t len)
{
    if (getrandom(buf, len, GRND_NONBLOCK) == (ssize_t)len)
        return;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (read(fd, buf, len) != (ssize_t)len) {
        /* the process id and the clocks still tell the gateways apart */
    }
    close(fd);
}

void seed_rng_locked()
{
    uint64_t seed[4] = {0, 0, 0, 0};
    kernel_random(seed, sizeof seed);
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    uint64_t mix = seed[0] ^ ((uint64_t)getpid() << 32) ^ (uint64_t)vesk_monotonic_ns() ^
                   ((uint64_t)wall.tv_sec * 1000000000ull + (uint64_t)wall.tv_nsec);
    for (int i = 0; i < 4; i++)
        rng_state[i] = seed[i] ^ splitmix64(&mix);
    rng_pid = getpid();
}

uint64_t next_random()
{
    pthread_mutex_lock(&rng_lock);
    if (rng_pid != getpid())
        seed_rng_locked();
    uint64_t *s = rng_state;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    pthread_mutex_unlock(&rng_lock);
    return result;
}

/* ---- Connection history ------------------------------------------------------------- */

void note_connected_locked()
{
    retry_due_ms = 0;
    conn_up_ms = mqtt_clock();
}

/* A connect that failed (refused, unanswered, or not started) ends a run of short
 * connections: a second client with our identifier is let in at once each time; a
 * broker or a way to it that cuts connections and then turns attempts away is at fault
 * itself. */
void note_failed_attempt_locked()
{
    short_in_row = 0;
}

/* The pause starts over after a connection that held MQTT_STABLE_MS, or that carried
 * acknowledgements unless it was one of a run of short ones. Returns true when this
 * loss completes such a run. */
bool note_lost_locked(LLONG lasted_ms, bool acked)
{
    short_in_row = lasted_ms >= MQTT_SHORT_MS ? 0 : short_in_row + 1;
    bool in_run = short_in_row >= MQTT_SHORT_IN_A_ROW;
    if (lasted_ms >= MQTT_STABLE_MS || (acked && !in_run))
        retry_attempt = 0;
    return short_in_row == MQTT_SHORT_IN_A_ROW;
}

/* A connection whose documents the broker acknowledged shows the broker at work: after
 * its loss the next attempt comes within the first step. A broker that accepts each
 * connection and drops it at once (a second gateway with the same client identifier
 * takes the session over) is met with a growing pause even if a document or two went
 * through, and a run of short connections is named in the log once. A loss right after
 * the document the outbox suspects (outbox.h) is the broker refusing it: that is no
 * short connection of the run, and the pause grows, so that a broker refusing every
 * document is not met with a connection a second. */
void note_lost(BOOL refused)
{
    server_list_lost(refused);
    bool acked = outbox_connection_acked() == TRUE;
    pthread_mutex_lock(&task_lock);
    bool flapping = false;
    if (refused != TRUE)
        flapping = note_lost_locked(mqtt_clock() - conn_up_ms, acked);
    pthread_mutex_unlock(&task_lock);
    if (flapping)
        vesk_log(LOG_WARNING, "MQTT: the broker keeps closing the connection (%d in a row lasted less than %d s); is another client using the client identifier %s?\n",
               MQTT_SHORT_IN_A_ROW, MQTT_SHORT_MS / 1000, mqttClientID);
}

/* ---- The connection's events and the reconnection ------------------------------------ */

/* What the callbacks noted: a connect (its age, "online"), then a loss. Called with the
 * lock held; releases it around the work. */
void take_events()
{
    unsigned ev = Mqtt_take_events();
    if (ev & MQTT_EVENT_CONNECTED)
        note_connected_locked();
    loss_noted = loss_noted || (ev & MQTT_EVENT_LOST);
    pthread_mutex_unlock(&task_lock);
    if (ev & MQTT_EVENT_CONNECTED)
        status_connected();
    if (ev & MQTT_EVENT_LOST)
        note_lost((ev & MQTT_EVENT_REFUSED) ? TRUE : FALSE);
    pthread_mutex_lock(&task_lock);
}

/* No connection and no attempt under way: after a failed attempt, or after a loss once
 * its history is noted, the next attempt is due after the pause. */
bool wants_attempt(mqtt_conn_state s)
{
    return s == MQTT_IDLE || ((s == MQTT_LOST || s == MQTT_QUIET) && loss_noted);
}

/* The pause is drawn at random up to the step's ceiling ("full jitter"), so that a fleet
 * that lost its broker at the same moment spreads its attempts over the whole step.
 * Called with the lock held; releases it around its line. */
void schedule_retry(LLONG now)
{
    if (Mqtt_state() == MQTT_IDLE)
        note_failed_attempt_locked();
    if (retry_due_ms != 0 || offline_done || !wants_attempt(Mqtt_state()))
        return;
    unsigned ceiling_s = Mqtt_backoff_seconds(retry_attempt);
    LLONG pause_ms = Mqtt_backoff_pause_ms(retry_attempt);
    if (ceiling_s < MQTT_BACKOFF_MAX_SECONDS)
        retry_attempt++;
    /* 0 means no attempt is due: the earliest is 1 ms on. */
    retry_due_ms = now + (pause_ms > 0 ? pause_ms : 1);
    pthread_mutex_unlock(&task_lock);
    vesk_printf("MQTT: next connect attempt in %lld.%lld s (random pause of at most %u s)\n",
                (long long)(pause_ms / 1000), (long long)(pause_ms % 1000 / 100), ceiling_s);
    pthread_mutex_lock(&task_lock);
}

/* The time the task must wake for the attempt: none while the publish task has still to
 * answer a loss (its answer wakes the task). */
LLONG retry_wake_ms()
{
    return Mqtt_state() == MQTT_LOST ? 0 : retry_due_ms;
}

/* Makes the attempt once it is due and the client is free. Called with the lock held;
 * releases it around the library call. */
void retry_if_due(LLONG now)
{
    if (retry_due_ms == 0 || now < retry_due_ms || offline_done)
        return;
    mqtt_conn_state s = Mqtt_state();
    if (s == MQTT_LOST)
        return; /* the publish task may still be sending on this client */
    /* The reason for the last failure comes before the next attempt, which a short
     * random pause could otherwise overtake; a diagnosis bounds its own waits, and this
     * hold bounds them again. */
    if (Mqtt_reason_pending() == TRUE && (reason_hold_ms == 0 || now - reason_hold_ms < REASON_HOLD_MS)) {
        if (reason_hold_ms == 0)
            reason_hold_ms = now;
        retry_due_ms = now + REASON_POLL_MS;
        return;
    }
    reason_hold_ms = 0;
    retry_due_ms = 0;
    if (!wants_attempt(s))
        return;
    loss_noted = false;
    pthread_mutex_unlock(&task_lock);
    int rc = Mqtt_connect_again();
    pthread_mutex_lock(&task_lock);
    if (rc != 0) {
        vesk_log(LOG_ERR, "Failed to start connect, return code %d\n", rc);
        loss_noted = true; /* tried again after the pause, whatever stopped it */
    }
}

/* ---- The other jobs ------------------------------------------------------------------ */

/* A connection with documents in flight and no acknowledgement for a while is given up
 * (the broker stopped answering with the TCP connection left open); the retry follows. */
void check_stall()
{
    if (Mqtt_is_connected() != TRUE || outbox_stalled() != TRUE)
        return;
    pthread_mutex_unlock(&task_lock);
    bool given_up = Mqtt_give_up_connection() == TRUE;
    if (given_up)
        note_lost(FALSE);
    pthread_mutex_lock(&task_lock);
    loss_noted = loss_noted || given_up;
    woken = woken || given_up; /* the retry is scheduled at once */
}

void report_stats()
{
    pthread_mutex_unlock(&task_lock);
    stats_print_line();
    char line[512];
    stats_format(line, sizeof(line));
    service_notify_status(line);
    status_publish_stats();
    pthread_mutex_lock(&task_lock);
}

void say_offline_if_due()
{
    if (!offline_due || offline_done)
        return;
    pthread_mutex_unlock(&task_lock);
    status_publish_stats();
    status_offline();
    pthread_mutex_lock(&task_lock);
    offline_done = true;
    retry_due_ms = 0;
    pthread_cond_broadcast(&offline_cv);
}

void *task_main(void *)
{
    pthread_setname_np(pthread_self(), "vesk_uplink");
    LLONG period_ms = (LLONG)settings_number(SET_STATS_PERIOD) * 1000;
    LLONG now = vesk_monotonic_ms();
    LLONG tick_ms = now + UPLINK_TICK_MS;
    LLONG stats_ms = period_ms > 0 ? now + period_ms : 0;
    pthread_mutex_lock(&task_lock);
    while (!task_stop) {
        woken = false;
        heartbeat_beat(HB_UPLINK);
        take_events();
        say_offline_if_due();
        now = vesk_monotonic_ms();
        schedule_retry(now);
        retry_if_due(now);
        if (now >= tick_ms) {
            tick_ms = now + UPLINK_TICK_MS;
            check_stall();
            outbox_tick();
        }
        if (stats_ms != 0 && now >= stats_ms) {
            stats_ms += period_ms;
            report_stats();
        }
        if (task_stop || woken)
            continue;
        LLONG until_ms = earlier(earlier(tick_ms, stats_ms), retry_wake_ms());
        struct timespec until = vesk_monotonic_at_ms(until_ms);
        pthread_cond_timedwait(&task_cv, &task_lock, &until);
    }
    pthread_mutex_unlock(&task_lock);
    return NULL;
}

void init_cv()
{
    if (task_cv_ready)
        return;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&task_cv, &attr);
    pthread_cond_init(&offline_cv, &attr);
    pthread_condattr_destroy(&attr);
    task_cv_ready = true;
}

} // namespace

extern "C" {

BOOL uplink_task_start(void)
{
    pthread_mutex_lock(&task_lock);
    init_cv();
    bool ok = task_running;
    if (!task_running) {
        task_stop = false;
        woken = false;
        retry_due_ms = 0;
        retry_attempt = 0;
        loss_noted = false;
        reason_hold_ms = 0;
        conn_up_ms = 0;
        short_in_row = 0;
        offline_due = false;
        offline_done = false;
        ok = pthread_create(&task_thread, NULL, task_main, NULL) == 0;
        task_running = ok;
    }
    pthread_mutex_unlock(&task_lock);
    if (!ok)
        vesk_log(LOG_ERR, "MQTT reconnect thread could not be started\n");
    return ok ? TRUE : FALSE;
}

void Mqtt_init(void)
{
    /* The owner's wake-ups are in place before the first callback can come. */
    Mqtt_set_owner_wake(wake_task);
    if (Mqtt_first_connect() == TRUE)
        uplink_task_start();
}

unsigned Mqtt_backoff_seconds(unsigned attempt)
{
    if (attempt >= 5)
        return MQTT_BACKOFF_MAX_SECONDS;
    unsigned s = 1u << attempt;
    return s < MQTT_BACKOFF_MAX_SECONDS ? s : MQTT_BACKOFF_MAX_SECONDS;
}

LLONG Mqtt_backoff_pause_ms(unsigned attempt)
{
    uint64_t range = (uint64_t)Mqtt_backoff_seconds(attempt) * 1000u + 1u;
    return (LLONG)(next_random() % range);
}

void uplink_say_offline(void)
{
    pthread_mutex_lock(&task_lock);
    if (task_running && !offline_done) {
        offline_due = true;
        woken = true;
        pthread_cond_signal(&task_cv);
        struct timespec until = vesk_deadline_after_ms(UPLINK_OFFLINE_WAIT_MS);
        int rc = 0;
        while (!offline_done && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&offline_cv, &task_lock, &until);
    }
    pthread_mutex_unlock(&task_lock);
}

/* ---- Test seams ------------------------------------------------------------------------ */

mqtt_clock_fn mqtt_clock = vesk_monotonic_ms;

void uplink_task_stop(void)
{
    pthread_mutex_lock(&task_lock);
    bool running = task_running;
    task_stop = true;
    if (task_cv_ready)
        pthread_cond_signal(&task_cv);
    pthread_mutex_unlock(&task_lock);
    if (running)
        pthread_join(task_thread, NULL);
    pthread_mutex_lock(&task_lock);
    task_running = false;
    pthread_mutex_unlock(&task_lock);
}

void Mqtt_teardown(void)
{
    uplink_task_stop();
    Mqtt_client_teardown();
}

void Mqtt_connection_up(void)
{
    outbox_connected();
    pthread_mutex_lock(&task_lock);
    note_connected_locked();
    pthread_mutex_unlock(&task_lock);
}

void Mqtt_connection_down(void)
{
    note_lost(outbox_connection_lost());
}

void Mqtt_connect_failed(void)
{
    pthread_mutex_lock(&task_lock);
    note_failed_attempt_locked();
    pthread_mutex_unlock(&task_lock);
}

unsigned Mqtt_next_retry_seconds(void)
{
    pthread_mutex_lock(&task_lock);
    unsigned s = Mqtt_backoff_seconds(retry_attempt);
    pthread_mutex_unlock(&task_lock);
    return s;
}

void Mqtt_retry_attempts_made(unsigned n)
{
    pthread_mutex_lock(&task_lock);
    retry_attempt = n;
    pthread_mutex_unlock(&task_lock);
}

} /* extern "C" */
