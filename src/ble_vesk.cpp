/*
 * Gateway runtime: the worker tasks and the two mailboxes between them.
 *
 * Threads:
 *   thread_uart       reads the serial line; the line framer cuts lines and the
 *                     response handlers run here; while lines come back to back it
 *                     reads on a short cadence, and the readings of one read wake the
 *                     publish task once
 *   thread_ble_state  drives the module from power-on to streaming by the steps of the
 *                     chain table (link/link_chain.h); the only writer
 *   thread_send_mqtt  publishes each posted reading once, every reading queued at each
 *                     wake-up; on a stop, every reading still queued before the
 *                     process ends
 *
 * The handlers (receive task) talk to the other two tasks through two mailboxes
 * (comm/mailbox.h), so every post carries its own value: events are never collapsed and
 * each reading is a copy of the record taken at the moment it was posted.
 */
#include "ble_vesk.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ble/at_command.h"
#include "ble/line_framer.h"
#include "comm/log.h"
#include "comm/mailbox.h"
#include "comm/monotonic.h"
#include "comm/settings.h"
#include "comm/stats.h"
#include "config/user_config.h"
#include "link/link_chain.h"
#include "link/link_supervisor.h"
#include "mqtt/batch.h"
#include "mqtt/mqtt.h"
#include "mqtt/outbox.h"
#include "test_hooks.h"
#include "uart/portserial.h"
#include "watchdog/heartbeat.h"

sem_t semSend;
sem_t semBle;

static pthread_t thread_id_uart;
static pthread_t thread_id_ble;
static pthread_t thread_id_sendMqtt;

static void vesk_real_sleep_ms(ULONG ms);

/* ---- Mailboxes ------------------------------------------------------------------------ */

/* The link task wakes at every event. The publish task wakes once for the readings of
 * one read of the serial line (they are posted quietly while the read's lines are
 * dispatched, see the receive task); with batching it sets how many readings wake it,
 * as many as the pending batch can still take, so that it wakes once a batch rather
 * than once a read (and when the batch is due). */
static FifoStorage<AT_CMD_EVT_ENUM, VESK_EVT_FIFO_SIZE> evt_items;
static FifoStorage<Vesk_reading_struct, VESK_DATA_FIFO_SIZE> data_items;
static Mailbox<AT_CMD_EVT_ENUM, VESK_EVT_FIFO_SIZE> evt_box{{"link event queue", "events", &evt_items},
                                                           &semBle};
static Mailbox<Vesk_reading_struct, VESK_DATA_FIFO_SIZE> data_box{
    {"publish queue", "readings", &data_items}, &semSend};

/* Kind of the reading the publish task took last; written and read by that task. */
static POST_DATA_TYPE_ENUM post_data_type = POST_DATA_MOTION;

/* While the receive task dispatches the lines of one read, the readings they post are
 * queued without a wake-up each; the end of the read wakes the publish task once for
 * all of them (data_posts_release). Receive task only. */
static bool data_posts_held;
static unsigned data_posts_waiting;

static void data_posts_hold(void)
{
    data_posts_held = true;
    data_posts_waiting = 0;
}

static void data_posts_release(void)
{
    data_posts_held = false;
    if (data_posts_waiting != 0)
        mailbox_wake_if_due(data_box);
    data_posts_waiting = 0;
}

void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt)
{
    mailbox_post(evt_box, evt);
}

void Vesk_data_post(POST_DATA_TYPE_ENUM typ)
{
    Vesk_reading_struct reading;
    reading.kind = typ;
    reading.dev = m_dev;
    stats_add(STAT_READINGS, 1);
    bool dropped;
    if (data_posts_held) {
        dropped = mailbox_post_quiet(data_box, reading);
        data_posts_waiting++;
    } else {
        dropped = mailbox_post(data_box, reading);
    }
    if (dropped)
        stats_add(STAT_DROP_FIFO_FULL, 1);
}

BOOL Vesk_evt_fifo_pop(AT_CMD_EVT_ENUM *evt)
{
    return mailbox_take(evt_box, evt) ? TRUE : FALSE;
}

BOOL Vesk_data_fifo_pop(Vesk_reading_struct *reading)
{
    return mailbox_take(data_box, reading) ? TRUE : FALSE;
}

ULONG Vesk_data_dropped(void)
{
    return mailbox_dropped(data_box);
}

POST_DATA_TYPE_ENUM Vesk_get_post_data_type(void)
{
    return post_data_type;
}

/* The outbox has documents waiting and room to send them (an acknowledgement came, or
 * a connection): the publish task hands them on. */
static void vesk_wake_publish(void)
{
    mailbox_wake(data_box);
}

/* ---- Receive task ---------------------------------------------------------------------- */

static CHAR UartRevBuffer[UART_BUFFER_SIZE];
/* A frame is at most what one read of the receive buffer brings. */
static_assert(LINE_FRAMER_MAX_LINE == UART_BUFFER_SIZE, "the framer's line and the receive buffer differ");
static USHORT UartRevBytes;

/* What the link supervisor asked for once a line's handler has run. */
static void link_after_line(LINK_AFTER_ENUM after)
{
    if (after == LINK_AFTER_DISCONNECTED) {
        /* After the disconnect report's own event: the link task then reconnects. */
        vesk_log(LOG_WARNING, "link: the node disconnected while sampling, connecting again\n");
        Vesk_ble_evt_post(EVT_DISCONNECT);
    } else if (after == LINK_AFTER_WAKE) {
        mailbox_wake(evt_box);
    }
}

/* Each complete line from the framer, classified once: the link supervisor and the
 * protocol's dispatcher act on the same verdict, the supervisor first (what the line
 * means for the link is noted before the link task can see the events its handler
 * posts), and the line is counted by what it was. `arrival_ms` stamps its reading. */
static SHORT dispatch_line_at(CHAR *line, USHORT len, LLONG arrival_ms)
{
    at_line_verdict verdict;
    at_line_classify(line, len, &verdict);
    stats_add(STAT_LINES_RECEIVED, 1);
    LINK_AFTER_ENUM after = link_supervisor_line(&verdict, line, len);
    SHORT rc = at_command_dispatch_at(line, len, &verdict, arrival_ms);
    link_after_line(after);
    if (verdict.result < 0)
        stats_add(STAT_REJECT_UNKNOWN, 1);
    else if (!verdict.shaped)
        stats_add(STAT_REJECT_MALFORMED, 1);
    return rc;
}

SHORT vesk_dispatch_line(CHAR *line, USHORT len)
{
    return dispatch_line_at(line, len, at_cmd_now_ms());
}

/* Tells the supervisor when the serial line goes dead or is open again; a partial line
 * from before a hang-up is dropped. */
static void uart_line_watch(BOOL *pbWasOpen)
{
    BOOL bOpen = xMBPortSerialIsOpen();
    if (bOpen == *pbWasOpen)
        return;
    *pbWasOpen = bOpen;
    if (bOpen) {
        link_supervisor_line_restored();
        mailbox_wake(evt_box);
    } else {
        line_framer_reset();
        link_supervisor_line_lost();
    }
}

/* A read that comes back sooner than this without bytes did not wait for input. */
#define UART_IMMEDIATE_RETURN_NS 1000000LL

/* Reading a busy line, as a network card's interrupt mitigation does. While the line is
 * quiet the first byte wakes the task: the read waits for input. Once bytes come within
 * UART_BUSY_GAP_NS of the last ones (lines back to back), the next read comes
 * UART_CADENCE_NS after the last one and takes whatever arrived meanwhile, so that one
 * wake-up carries several lines and their readings wake the publish task once. The
 * lines of one read share its arrival stamp, late by at most the cadence, which stays
 * well under the node's 10 ms period (a connection event brings its reports in a bunch).
 * A pass, its pause and its wait for input together, lasts at most 50 ms. */
#define UART_CADENCE_NS   5000000LL
#define UART_BUSY_GAP_NS  (2 * UART_CADENCE_NS)
#define UART_PASS_WAIT_NS 50000000LL

/* The last read that brought bytes, and whether it found the line busy. */
static LLONG uart_bytes_at_ns;
static BOOL uart_line_busy;

/* On a busy line, sleeps until the cadence's next read is due. */
static void uart_pace(void)
{
    if (!uart_line_busy)
        return;
    LLONG due_ns = uart_bytes_at_ns + UART_CADENCE_NS;
    if (due_ns <= vesk_monotonic_ns())
        return;
    struct timespec until;
    until.tv_sec = (time_t)(due_ns / 1000000000LL);
    until.tv_nsec = (long)(due_ns % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

/* A read brought bytes at `now_ns`: the line is busy when the last bytes came shortly
 * before. */
static void uart_note_bytes(LLONG now_ns)
{
    uart_line_busy = uart_bytes_at_ns != 0 && now_ns - uart_bytes_at_ns <= UART_BUSY_GAP_NS
                         ? TRUE
                         : FALSE;
    uart_bytes_at_ns = now_ns;
}

/* The arrival stamp of the lines of the read being dispatched (receive task). */
static LLONG uart_read_stamp_ms;

static SHORT uart_dispatch_line(CHAR *line, USHORT len)
{
    return dispatch_line_at(line, len, uart_read_stamp_ms);
}

/* The lines one read completes, stamped with the read's time; their readings wake the
 * publish task once, after the last of them. */
static void uart_hand_on(CHAR *chunk, USHORT len)
{
    uart_read_stamp_ms = at_cmd_now_ms();
    data_posts_hold();
    line_framer_push(chunk, len, uart_dispatch_line);
    data_posts_release();
}

/* One pass: on a busy line the cadence's pause, then a wait for input for what is left
 * of 50 ms, and what came handed to the line framer. A read that brought bytes on a
 * quiet line is followed straight by the next wait: the framer hands on every complete
 * line whatever the chunks were, and the wait blocks until bytes come. The 1 ms pause
 * stays for a pass that returned at once with nothing (a failed read, or a line that
 * reads as ended), so that such a line never spins the task. */
static void uart_pass(BOOL *pbLineOpen)
{
    LLONG started = vesk_monotonic_ns();
    uart_pace();
    LLONG reading = vesk_monotonic_ns();
    LLONG left_ns = UART_PASS_WAIT_NS - (reading - started);
    UartRevBytes = 0;
    if (!prvbMBPortSerialReadWait((UCHAR *)UartRevBuffer, UART_BUFFER_SIZE, &UartRevBytes,
                                  left_ns > 0 ? (ULONG)(left_ns / 1000) : 0))
        UartRevBytes = 0;
    LLONG read_at = vesk_monotonic_ns();
    uart_line_watch(pbLineOpen);
    if (UartRevBytes != 0) {
        uart_note_bytes(read_at);
        uart_hand_on(UartRevBuffer, UartRevBytes);
    } else if (read_at - reading < UART_IMMEDIATE_RETURN_NS) {
        usleep(1000);
    }
    /* The node's silence is counted in these passes: a gateway held up is not a node
     * gone quiet. */
    link_supervisor_pass();
}

/* A stop ends reading: every line read before it is dispatched, none after it. */
static std::atomic<bool> uart_stop_asked{false};
static std::mutex uart_stop_lock;
static std::condition_variable uart_stop_cv;
static bool uart_stopped; /* guarded by uart_stop_lock */

static void uart_park(void)
{
    {
        std::lock_guard<std::mutex> guard(uart_stop_lock);
        uart_stopped = true;
    }
    uart_stop_cv.notify_all();
    for (;;)
        pause(); /* the process ends on the stop */
}

void thread_uart(void *pvParam)
{
    (void)pvParam;
    BOOL bLineOpen = TRUE;
    uart_line_watch(&bLineOpen); /* a device missing at start-up */
    for (;;) {
        heartbeat_beat(HB_RECEIVE);
        if (uart_stop_asked.load())
            uart_park();
        uart_pass(&bLineOpen);
    }
}

BOOL Vesk_receive_stop(unsigned wait_ms)
{
    uart_stop_asked.store(true);
    std::unique_lock<std::mutex> lock(uart_stop_lock);
    return uart_stop_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                 [] { return uart_stopped; })
               ? TRUE
               : FALSE;
}

/* ---- Link task ------------------------------------------------------------------------- */

/* The link task's steps are the rows of the chain table (link/link_chain.h). */
void Vesk_ble_start_phase(void)
{
    link_chain_run(link_chain_step(LINK_ON_START));
}

void Vesk_ble_handle_evt(AT_CMD_EVT_ENUM evt)
{
    vesk_log(LOG_DEBUG, "@@@@@@@@@@@@@@@@@@@@@@@@--evt == %x !\r\n", (unsigned)evt);
    link_chain_run(link_chain_step(evt));
}

/* The link supervisor (link/link_supervisor.h) is told of each step before it runs, so
 * that an answer coming before the step is over is seen, and after it, when the
 * answer's clock starts. */
static void ble_run_supervised(const link_step *step)
{
    link_supervisor_expect(step);
    link_chain_run(step);
    link_supervisor_sent();
}

BOOL Vesk_ble_wait_evt(void)
{
    LLONG ms = link_supervisor_wait_ms();
    if (ms == 0)
        return sem_trywait(&semBle) == 0 ? TRUE : FALSE;
    /* No longer than a heartbeat's wait: an idle link task still beats. */
    if (ms == LINK_WAIT_FOREVER || ms > HEARTBEAT_WAIT_MS)
        ms = HEARTBEAT_WAIT_MS;
    struct timespec until = vesk_deadline_after_ms(ms);
    return sem_clockwait(&semBle, CLOCK_MONOTONIC, &until) == 0 ? TRUE : FALSE;
}

BOOL Vesk_ble_restart_if_due(void)
{
    if (!link_supervisor_check())
        return FALSE;
    /* Events queued before the restart belong to the chain given up. */
    AT_CMD_EVT_ENUM evt;
    while (Vesk_evt_fifo_pop(&evt)) {
    }
    ble_run_supervised(link_chain_step(LINK_ON_START));
    return TRUE;
}

/* The supervisor restarts the chain when an answer does not come or a step fails. */
void thread_ble_state(void *pvParam)
{
    (void)pvParam;
    ble_run_supervised(link_chain_step(LINK_ON_START));
    for (;;) {
        AT_CMD_EVT_ENUM evt;
        heartbeat_beat(HB_LINK);
        if (Vesk_ble_wait_evt() && Vesk_evt_fifo_pop(&evt)) {
            link_supervisor_expect(link_chain_step(evt));
            Vesk_ble_handle_evt(evt);
            link_supervisor_sent();
        }
        Vesk_ble_restart_if_due();
    }
}

/* ---- Publish task ----------------------------------------------------------------------- */

/* A stop gives the publish task one last job: put every reading still in the queue
 * into the outbox (with batching into the pending batch, which then goes out whatever
 * its size), answer, and take no reading after that, only hand the outbox on to the
 * broker, so that the broker's last word on the stop comes after the last reading. The
 * task does it itself, so that no reading it has taken from the queue but not yet
 * published can fall behind the last batch. */
static std::atomic<bool> publish_task_running{false};
static std::atomic<bool> publish_stop_asked{false};
static std::mutex publish_stop_lock;
static std::condition_variable publish_stop_cv;
static bool publish_stop_done; /* guarded by publish_stop_lock */

typedef void (*publish_reading_fn)(const Vesk_reading_struct *reading);

/* Waits for the publish task's wake-up until `due` (CLOCK_MONOTONIC; NULL: no limit),
 * but no longer than a heartbeat's wait, so that an idle task still beats. TRUE when it
 * was woken. */
static BOOL publish_wait(const struct timespec *due)
{
    heartbeat_beat(HB_PUBLISH);
    struct timespec limit = vesk_deadline_after_ms(HEARTBEAT_WAIT_MS);
    if (due != NULL && (due->tv_sec < limit.tv_sec ||
                        (due->tv_sec == limit.tv_sec && due->tv_nsec < limit.tv_nsec)))
        limit = *due;
    int rc;
    do {
        rc = sem_clockwait(&semSend, CLOCK_MONOTONIC, &limit);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? TRUE : FALSE;
}

/* Passes every reading the queue holds to `publish`, oldest first; returns how many.
 * The task beats at each: with the uplink off every reading costs a second. */
static unsigned publish_queued(publish_reading_fn publish)
{
    Vesk_reading_struct reading;
    unsigned n = 0;
    while (Vesk_data_fifo_pop(&reading)) {
        post_data_type = reading.kind;
        publish(&reading);
        heartbeat_beat(HB_PUBLISH);
        n++;
    }
    return n;
}

/* The last job, when a stop has asked for it; it does not return then. */
static void publish_stop_if_asked(publish_reading_fn publish)
{
    if (!publish_stop_asked.load())
        return;
    publish_queued(publish);
    Mqtt_batch_flush();
    {
        std::lock_guard<std::mutex> guard(publish_stop_lock);
        publish_stop_done = true;
    }
    publish_stop_cv.notify_all();
    for (;;) { /* the process ends on the stop */
        outbox_pump();
        publish_wait(NULL);
    }
}

BOOL Vesk_publish_stop(unsigned wait_ms)
{
    /* Before the task runs no reading can have been taken, nor its wake-up set up. */
    if (!publish_task_running.load())
        return TRUE;
    publish_stop_asked.store(true);
    mailbox_wake(data_box);
    std::unique_lock<std::mutex> lock(publish_stop_lock);
    bool done = publish_stop_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                         [] { return publish_stop_done; });
    return done ? TRUE : FALSE;
}

/* One wake-up's work when every reading is a document of its own: every reading
 * queued goes into the outbox, and the outbox then hands the library every document
 * the window takes, so that the library's threads too wake once for them. */
static unsigned publish_woken_each(publish_reading_fn publish)
{
    unsigned n = publish_queued(publish);
    outbox_pump();
    mailbox_report_pending(data_box);
    return n;
}

/* A document for every reading: each wake-up takes every reading the queue holds. The
 * wake-ups counted before it are served by it and taken back. */
static void publish_each(void)
{
    for (;;) {
        if (publish_wait(NULL) != TRUE)
            continue;
        mailbox_absorb_wakes(data_box);
        publish_stop_if_asked(Mqtt_process);
        publish_woken_each(Mqtt_process);
    }
}

/* Batches: each wake-up takes every reading the queue holds (those that came in within
 * the pending batch's limit join it) and publishes the batch when it is due; then the
 * task sleeps until the queue can fill the pending batch or the batch is due. */
static void publish_batched(void)
{
    for (;;) {
        publish_stop_if_asked(Mqtt_batch_process);
        publish_queued(Mqtt_batch_process);
        Mqtt_batch_flush_due();
        outbox_pump();
        mailbox_report_pending(data_box);
        if (!mailbox_wake_when(data_box, Mqtt_batch_room()))
            continue;
        struct timespec due;
        publish_wait(Mqtt_batch_due(&due) == TRUE ? &due : NULL);
    }
}

void thread_send_mqtt(void *pvParam)
{
    (void)pvParam;
    Mqtt_batch_setup();
    publish_task_running.store(true);
    if (Mqtt_batch_size() > 1)
        publish_batched();
    else
        publish_each();
}

/* ---- Start-up --------------------------------------------------------------------------- */

/* POSIX entry points of the three tasks. Each names its thread, so that top -H, perf
 * and /proc tell the tasks apart. */
static void *uart_task_entry(void *)
{
    pthread_setname_np(pthread_self(), "vesk_uart");
    thread_uart(NULL);
    return NULL;
}

static void *ble_task_entry(void *)
{
    pthread_setname_np(pthread_self(), "vesk_link");
    thread_ble_state(NULL);
    return NULL;
}

static void *send_task_entry(void *)
{
    pthread_setname_np(pthread_self(), "vesk_publish");
    thread_send_mqtt(NULL);
    return NULL;
}

/* The protocol's readings and link events go to the two mailboxes, its lines to the log. */
static const at_cmd_sink vesk_protocol_sink = {Vesk_data_post, Vesk_ble_evt_post, vesk_log_write};

void Vesk_master_init(void)
{
    at_cmd_set_sink(&vesk_protocol_sink);
    sem_init(&semSend, 0, 0);
    sem_init(&semBle, 0, 0);
    outbox_set_wake(vesk_wake_publish);

    if (pthread_create(&thread_id_uart, NULL, uart_task_entry, NULL) != 0) {
        vesk_log(LOG_ERR, "Create uart pthread error!\n");
        return;
    }
    vesk_printf("Create uart pthread success!\n");

    if (pthread_create(&thread_id_ble, NULL, ble_task_entry, NULL) != 0) {
        vesk_log(LOG_ERR, "Create ble pthread error!\n");
        return;
    }
    vesk_printf("Create ble pthread success!\n");

    if (pthread_create(&thread_id_sendMqtt, NULL, send_task_entry, NULL) != 0)
        vesk_log(LOG_ERR, "Create mqtt send pthread error!\n");
    else
        vesk_printf("Create mqtt send pthread success!\n");
}

/* ---- Test seams ------------------------------------------------------------------------ */

/* The link task's pauses (the configured power-on delay may last minutes) beat once a
 * second. */
static void vesk_real_sleep_ms(ULONG ms)
{
    while (ms > 0) {
        ULONG slice = ms > 1000u ? 1000u : ms;
        struct timespec ts;
        ts.tv_sec = (time_t)(slice / 1000u);
        ts.tv_nsec = (long)(slice % 1000u) * 1000000L;
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        ms -= slice;
        heartbeat_beat(HB_LINK);
    }
}

vesk_sleep_fn vesk_sleep_ms = vesk_real_sleep_ms;

unsigned Vesk_publish_woken_each(void (*publish)(const Vesk_reading_struct *reading))
{
    return publish_woken_each(publish);
}

void Vesk_receive_pass(void)
{
    static BOOL bLineOpen = TRUE;
    uart_pass(&bLineOpen);
}

BOOL Vesk_receive_line_busy(void)
{
    return uart_line_busy;
}

long long Vesk_receive_last_bytes_ns(void)
{
    return uart_bytes_at_ns;
}

void Vesk_mailbox_reset(void)
{
    mailbox_reset(evt_box);
    mailbox_reset(data_box);
    post_data_type = POST_DATA_MOTION;
}
