/*
 * Gateway runtime: the worker tasks and the two mailboxes between them.
 *
 * Threads:
 *   thread_uart       reads the serial line; the line framer cuts lines and the
 *                     response handlers run here
 *   thread_ble_state  drives the module from power-on to streaming (the only writer)
 *   thread_send_mqtt  publishes each posted reading once; on a stop, every reading
 *                     still queued before the process ends
 *
 * The handlers (receive task) talk to the other two tasks through two mailboxes. Each
 * mailbox is a bounded FIFO with a counting semaphore as its wake-up, so every post
 * carries its own value: events are never collapsed and each reading is a copy of the
 * record taken at the moment it was posted.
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
#include "comm/bounded_fifo.h"
#include "comm/log.h"
#include "comm/settings.h"
#include "comm/stats.h"
#include "config/user_config.h"
#include "link/link_supervisor.h"
#include "mqtt/batch.h"
#include "mqtt/mqtt.h"
#include "mqtt/outbox.h"
#include "mqtt/status.h"
#include "test_hooks.h"
#include "uart/portserial.h"

sem_t semSend;
sem_t semBle;

static pthread_t thread_id_uart;
static pthread_t thread_id_ble;
static pthread_t thread_id_sendMqtt;

static void vesk_real_sleep_ms(ULONG ms);

/* ---- Mailboxes ------------------------------------------------------------------------ */

static BoundedFifo<AT_CMD_EVT_ENUM, VESK_EVT_FIFO_SIZE> evt_fifo{"link event queue", "events"};
static BoundedFifo<Vesk_reading_struct, VESK_DATA_FIFO_SIZE> data_fifo{"publish queue", "readings"};

/* Kind of the reading the publish task took last; written and read by that task. */
static POST_DATA_TYPE_ENUM post_data_type = POST_DATA_MOTION;

void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt)
{
    fifo_push(evt_fifo, evt);
    sem_post(&semBle);
}

/* How many queued readings wake the publish task: 0, every post wakes it (a document
 * for every reading); with batching, as many as the pending batch can still take, so
 * that the task wakes once a batch instead of once a reading (it also wakes when the
 * batch is due). Guarded by the publish queue's lock, like the count it is compared
 * with, so that no wake-up is lost between the task's check and its wait. */
static unsigned data_wake_at;

static bool data_wake_due(void)
{
    std::lock_guard<std::mutex> guard(data_fifo.lock);
    return data_wake_at == 0 || data_fifo.count >= data_wake_at;
}

/* Sets the wake threshold; false when the queue already holds that many readings. */
static bool data_wake_when(unsigned queued)
{
    std::lock_guard<std::mutex> guard(data_fifo.lock);
    data_wake_at = queued;
    return data_fifo.count < queued;
}

void Vesk_data_post(POST_DATA_TYPE_ENUM typ)
{
    Vesk_reading_struct reading;
    reading.kind = typ;
    reading.dev = m_dev;
    stats_add(STAT_READINGS, 1);
    if (fifo_push(data_fifo, reading))
        stats_add(STAT_DROP_FIFO_FULL, 1);
    if (data_wake_due())
        sem_post(&semSend);
}

BOOL Vesk_evt_fifo_pop(AT_CMD_EVT_ENUM *evt)
{
    return fifo_pop(evt_fifo, evt) ? TRUE : FALSE;
}

BOOL Vesk_data_fifo_pop(Vesk_reading_struct *reading)
{
    return fifo_pop(data_fifo, reading) ? TRUE : FALSE;
}

ULONG Vesk_data_dropped(void)
{
    return fifo_dropped(data_fifo);
}

POST_DATA_TYPE_ENUM Vesk_get_post_data_type(void)
{
    return post_data_type;
}

/* The outbox has documents waiting and room to send them (an acknowledgement came, or
 * a connection): the publish task hands them on. */
static void vesk_wake_publish(void)
{
    sem_post(&semSend);
}

/* ---- Receive task ---------------------------------------------------------------------- */

static CHAR UartRevBuffer[UART_BUFFER_SIZE];
static USHORT UartRevBytes;

/* Each complete line, counted by what became of it. The link supervisor sees it
 * before the protocol's dispatcher does. */
static SHORT vesk_dispatch_line(CHAR *line, USHORT len)
{
    ULONG malformed = at_cmd_malformed_reports;
    stats_add(STAT_LINES_RECEIVED, 1);
    SHORT rc = link_supervisor_dispatch(line, len);
    if (rc < 0)
        stats_add(STAT_REJECT_UNKNOWN, 1);
    else if (at_cmd_malformed_reports != malformed)
        stats_add(STAT_REJECT_MALFORMED, 1);
    return rc;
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
    } else {
        line_framer_reset();
        link_supervisor_line_lost();
    }
}

/* A read that comes back sooner than this without bytes did not wait for input. */
#define UART_IMMEDIATE_RETURN_NS 1000000LL

static LLONG uart_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (LLONG)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* One pass: wait up to 50 ms for input and hand what came to the line framer. After a
 * pass that brought bytes the task goes straight back to waiting: the framer hands on
 * every complete line whatever the chunks were, so a pause would only delay the next
 * line, and the wait itself blocks until bytes come. The 1 ms pause stays for a pass
 * that returned at once with nothing (a failed read, or a line that reads as ended),
 * so that such a line never spins the task. */
static void uart_pass(BOOL *pbLineOpen)
{
    LLONG started = uart_monotonic_ns();
    UartRevBytes = 0;
    if (!prvbMBPortSerialRead((UCHAR *)UartRevBuffer, UART_BUFFER_SIZE, &UartRevBytes))
        UartRevBytes = 0;
    uart_line_watch(pbLineOpen);
    if (UartRevBytes != 0)
        line_framer_push(UartRevBuffer, UartRevBytes, vesk_dispatch_line);
    else if (uart_monotonic_ns() - started < UART_IMMEDIATE_RETURN_NS)
        usleep(1000);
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

void Vesk_ble_start_phase(void)
{
    vesk_sleep_ms(500);
    vesk_enable_RESET_Module();
    vesk_printf("wait ble disconnect<<<<<<<<<<<<\r\n");
    vesk_sleep_ms(3000);
    vesk_printf("10 seconds over >>>>>>>>>>>>>>>\r\n");
}

void Vesk_ble_handle_evt(AT_CMD_EVT_ENUM evt)
{
    vesk_printf("@@@@@@@@@@@@@@@@@@@@@@@@--evt == %x !\r\n", (unsigned)evt);
    switch (evt) {
    case EVT_RESET:
        vesk_sleep_ms(m_cfg_val.vesk_delay);
        vesk_printf("auto auto === %d!\r\n", m_cfg_val.vesk_auto);
        if (m_cfg_val.vesk_auto == 1) {
            vesk_printf("auto connect the vesk!\r\n");
            vesk_connect_dev(m_cfg_val.vesk_mac);
        }
        break;
    case EVT_CONNECT_SUCCESS:
        vesk_sleep_ms(100);
        vesk_enable_IT_dev(m_cfg_val.vesk_mac, (m_cfg_val.vesk_mode & 0x01) ? TRUE : FALSE);
        break;
    case EVT_CONNECT_FAIL:
        vesk_sleep_ms(3000);
        vesk_connect_dev(m_cfg_val.vesk_mac);
        break;
    case EVT_OPEN_IT_CH:
        vesk_sleep_ms(100);
        vesk_enable_ET_dev(m_cfg_val.vesk_mac, (m_cfg_val.vesk_mode & 0x02) ? TRUE : FALSE);
        break;
    case EVT_OPEN_ET_CH:
        vesk_sleep_ms(100);
        vesk_enable_sample_dev(m_cfg_val.vesk_mac, m_cfg_val.vesk_freq, m_cfg_val.vesk_mode);
        break;
    case EVT_START_SAMPLE:
        vesk_printf("start **********************!!\r\n");
        break;
    case EVT_CMD_ERROR:
        vesk_printf("start xxxxxxxxxxxxxxxxxxxxxx!!\r\n");
        break;
    case EVT_DISCONNECT:
        /* Posted by the link supervisor when the node disconnects while sampling. */
        vesk_sleep_ms(2000);
        vesk_connect_dev(m_cfg_val.vesk_mac);
        break;
    case EVT_STOP_SAMPLE:
    default:
        break;
    }
}

/* The link supervisor (link/link_supervisor.h) watches the answers to the commands
 * sent here and restarts the chain when one does not come or a step fails. */
void thread_ble_state(void *pvParam)
{
    (void)pvParam;
    link_supervisor_expect_reset();
    Vesk_ble_start_phase();
    link_supervisor_sent();
    for (;;) {
        AT_CMD_EVT_ENUM evt;
        if (link_supervisor_wait(&semBle) && Vesk_evt_fifo_pop(&evt)) {
            link_supervisor_expect(evt);
            Vesk_ble_handle_evt(evt);
            link_supervisor_sent();
        }
        link_supervisor_check();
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
static bool publish_stop_done;      /* guarded by publish_stop_lock */
static unsigned publish_stop_count; /* readings the last job published; the same */

typedef void (*publish_reading_fn)(const Vesk_reading_struct *reading);

/* Passes every reading the queue holds to `publish`, oldest first; returns how many. */
static unsigned publish_queued(publish_reading_fn publish)
{
    Vesk_reading_struct reading;
    unsigned n = 0;
    while (Vesk_data_fifo_pop(&reading)) {
        post_data_type = reading.kind;
        publish(&reading);
        n++;
    }
    return n;
}

/* The last job, when a stop has asked for it; it does not return then. */
static void publish_stop_if_asked(publish_reading_fn publish)
{
    if (!publish_stop_asked.load())
        return;
    unsigned n = publish_queued(publish);
    Mqtt_batch_flush();
    {
        std::lock_guard<std::mutex> guard(publish_stop_lock);
        publish_stop_done = true;
        publish_stop_count = n;
    }
    publish_stop_cv.notify_all();
    for (;;) { /* the process ends on the stop */
        outbox_pump();
        sem_wait(&semSend);
    }
}

BOOL Vesk_publish_stop(unsigned wait_ms, unsigned *published)
{
    *published = 0;
    /* Before the task runs no reading can have been taken, nor its wake-up set up. */
    if (!publish_task_running.load())
        return TRUE;
    publish_stop_asked.store(true);
    sem_post(&semSend);
    std::unique_lock<std::mutex> lock(publish_stop_lock);
    bool done = publish_stop_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                         [] { return publish_stop_done; });
    *published = publish_stop_count;
    return done ? TRUE : FALSE;
}

/* A document for every reading: each wake-up takes one reading from the queue. */
static void publish_each(void)
{
    Vesk_reading_struct reading;
    for (;;) {
        if (sem_wait(&semSend) != 0)
            continue;
        publish_stop_if_asked(Mqtt_process);
        /* A wake-up whose reading was dropped as the oldest of a full FIFO finds it empty. */
        if (Vesk_data_fifo_pop(&reading)) {
            post_data_type = reading.kind;
            Mqtt_process(&reading);
        }
        outbox_pump();
        fifo_report_pending(data_fifo);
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
        fifo_report_pending(data_fifo);
        if (!data_wake_when(Mqtt_batch_room()))
            continue;
        struct timespec due;
        if (Mqtt_batch_due(&due) == TRUE)
            sem_clockwait(&semSend, CLOCK_MONOTONIC, &due);
        else
            sem_wait(&semSend);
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

void Vesk_master_init(void)
{
    sem_init(&semSend, 0, 0);
    sem_init(&semBle, 0, 0);
    outbox_set_wake(vesk_wake_publish);

    if (pthread_create(&thread_id_uart, NULL, uart_task_entry, NULL) != 0) {
        vesk_printf("Create uart pthread error!\n");
        return;
    }
    vesk_printf("Create uart pthread success!\n");

    if (pthread_create(&thread_id_ble, NULL, ble_task_entry, NULL) != 0) {
        vesk_printf("Create ble pthread error!\n");
        return;
    }
    vesk_printf("Create ble pthread success!\n");

    if (pthread_create(&thread_id_sendMqtt, NULL, send_task_entry, NULL) != 0)
        vesk_printf("Create mqtt send pthread error!\n");
    else
        vesk_printf("Create mqtt send pthread success!\n");
}

/* ---- Test seams ------------------------------------------------------------------------ */

static void vesk_real_sleep_ms(ULONG ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

vesk_sleep_fn vesk_sleep_ms = vesk_real_sleep_ms;

void Vesk_mailbox_reset(void)
{
    fifo_reset(evt_fifo);
    fifo_reset(data_fifo);
    {
        std::lock_guard<std::mutex> guard(data_fifo.lock);
        data_wake_at = 0;
    }
    post_data_type = POST_DATA_MOTION;
}
