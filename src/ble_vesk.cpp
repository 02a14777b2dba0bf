/*
 * ble_vesk: bridges one BLE industrial sensor node, reached through a BLE central module
 * on a serial line, to an MQTT broker.
 *
 * Threads:
 *   main              start-up, then feeds the watchdog every 10 s
 *   thread_uart       reads the serial line, cuts lines, runs the response handlers
 *   thread_ble_state  drives the module from power-on to streaming (the only writer)
 *   thread_send_mqtt  publishes each posted reading once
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

#include "ble/at_command.h"
#include "comm/buffer_queue.h"
#include "config/user_config.h"
#include "mqtt/mqtt.h"
#include "uart/portserial.h"
#include "watchdog/watchdog.h"

sem_t semSend;
sem_t semBle;

static pthread_t thread_id_uart;
static pthread_t thread_id_ble;
static pthread_t thread_id_sendMqtt;

/* ---- Time helpers --------------------------------------------------------------------- */

static void vesk_real_sleep_ms(ULONG ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

vesk_sleep_fn vesk_sleep_ms = vesk_real_sleep_ms;

static LLONG monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (LLONG)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- Mailboxes ------------------------------------------------------------------------ */

/* Both FIFOs have one producer (the receive task) and one consumer. The lock covers
 * only the index update and the copy; when a FIFO is full the producer drops the
 * oldest entry, which is why the consumer's index needs the same lock. */
static pthread_mutex_t mailbox_lock = PTHREAD_MUTEX_INITIALIZER;

static AT_CMD_EVT_ENUM evt_fifo[VESK_EVT_FIFO_SIZE];
static unsigned evt_head, evt_count;
static ULONG evt_dropped;
static ULONG evt_dropped_logged;
static LLONG evt_drop_log_ms;

static Vesk_reading_struct data_fifo[VESK_DATA_FIFO_SIZE];
static unsigned data_head, data_count;
static ULONG data_dropped;
static ULONG data_dropped_logged;
static LLONG data_drop_log_ms;

#define DROP_LOG_INTERVAL_MS 10000

/* The reading being published; written and read by the publish task only. */
static Vesk_reading_struct post_reading;

/* Decides, under the lock, whether a drop count is due in the log: at the first drop,
 * then at most once every 10 s. Returns the drops not yet logged, 0 when none is due. */
static ULONG drop_report_due(ULONG dropped, ULONG *logged, LLONG *last_ms, BOOL first_ok)
{
    if (dropped == *logged)
        return 0;
    LLONG now = monotonic_ms();
    if (!(first_ok && *logged == 0) && now - *last_ms < DROP_LOG_INTERVAL_MS)
        return 0;
    ULONG n = dropped - *logged;
    *logged = dropped;
    *last_ms = now;
    return n;
}

void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt)
{
    ULONG report = 0;
    pthread_mutex_lock(&mailbox_lock);
    if (evt_count == VESK_EVT_FIFO_SIZE) {
        evt_head = (evt_head + 1) % VESK_EVT_FIFO_SIZE;
        evt_count--;
        evt_dropped++;
        report = drop_report_due(evt_dropped, &evt_dropped_logged, &evt_drop_log_ms, TRUE);
    }
    evt_fifo[(evt_head + evt_count) % VESK_EVT_FIFO_SIZE] = evt;
    evt_count++;
    ULONG total = evt_dropped;
    pthread_mutex_unlock(&mailbox_lock);
    if (report)
        printf("link event queue full: %lu oldest events dropped (%lu in all)\n",
               (unsigned long)report, (unsigned long)total);
    sem_post(&semBle);
}

void Vesk_data_post(POST_DATA_TYPE_ENUM typ)
{
    ULONG report = 0;
    pthread_mutex_lock(&mailbox_lock);
    if (data_count == VESK_DATA_FIFO_SIZE) {
        data_head = (data_head + 1) % VESK_DATA_FIFO_SIZE;
        data_count--;
        data_dropped++;
        report = drop_report_due(data_dropped, &data_dropped_logged, &data_drop_log_ms, TRUE);
    }
    Vesk_reading_struct *slot = &data_fifo[(data_head + data_count) % VESK_DATA_FIFO_SIZE];
    slot->kind = typ;
    slot->dev = m_dev;
    data_count++;
    ULONG total = data_dropped;
    pthread_mutex_unlock(&mailbox_lock);
    if (report)
        printf("publish queue full: %lu oldest readings dropped (%lu in all)\n",
               (unsigned long)report, (unsigned long)total);
    sem_post(&semSend);
}

/* Called by the publish task: drops counted after the last log line are reported once
 * 10 s have passed, also when no further drop comes to trigger it. */
static void data_drop_report_pending(void)
{
    pthread_mutex_lock(&mailbox_lock);
    ULONG report = drop_report_due(data_dropped, &data_dropped_logged, &data_drop_log_ms, FALSE);
    ULONG total = data_dropped;
    pthread_mutex_unlock(&mailbox_lock);
    if (report)
        printf("publish queue full: %lu oldest readings dropped (%lu in all)\n",
               (unsigned long)report, (unsigned long)total);
}

BOOL Vesk_evt_fifo_pop(AT_CMD_EVT_ENUM *evt)
{
    BOOL ok = FALSE;
    pthread_mutex_lock(&mailbox_lock);
    if (evt_count > 0) {
        *evt = evt_fifo[evt_head];
        evt_head = (evt_head + 1) % VESK_EVT_FIFO_SIZE;
        evt_count--;
        ok = TRUE;
    }
    pthread_mutex_unlock(&mailbox_lock);
    return ok;
}

BOOL Vesk_data_fifo_pop(Vesk_reading_struct *reading)
{
    BOOL ok = FALSE;
    pthread_mutex_lock(&mailbox_lock);
    if (data_count > 0) {
        *reading = data_fifo[data_head];
        data_head = (data_head + 1) % VESK_DATA_FIFO_SIZE;
        data_count--;
        ok = TRUE;
    }
    pthread_mutex_unlock(&mailbox_lock);
    return ok;
}

ULONG Vesk_data_dropped(void)
{
    pthread_mutex_lock(&mailbox_lock);
    ULONG n = data_dropped;
    pthread_mutex_unlock(&mailbox_lock);
    return n;
}

void Vesk_mailbox_reset(void)
{
    pthread_mutex_lock(&mailbox_lock);
    evt_head = evt_count = 0;
    data_head = data_count = 0;
    evt_dropped = evt_dropped_logged = data_dropped = data_dropped_logged = 0;
    evt_drop_log_ms = data_drop_log_ms = 0;
    memset(&post_reading, 0, sizeof(post_reading));
    pthread_mutex_unlock(&mailbox_lock);
}

POST_DATA_TYPE_ENUM Vesk_get_post_data_type(void)
{
    return post_reading.kind;
}

const Vesk_reading_struct *Vesk_get_post_reading(void)
{
    return &post_reading;
}

/* ---- Receive task ---------------------------------------------------------------------- */

static CHAR UartRevBuffer[UART_BUFFER_SIZE];
static USHORT UartRevBytes;

/* Bytes queued since the last cut: the start of a line whose "\n" has not come yet. */
static USHORT rx_pending;
/* Set while the rest of an over-long line is being thrown away, up to its "\n". */
static BOOL rx_discard;

static void rx_drop(USHORT n)
{
    CHAR scratch[UART_BUFFER_SIZE];
    while (n > 0) {
        USHORT part = n > sizeof(scratch) ? (USHORT)sizeof(scratch) : n;
        buffer_queue_PopBytes(scratch, part);
        n = (USHORT)(n - part);
    }
}

void Vesk_uart_rx_reset(void)
{
    buffer_queue_ClearBuffer();
    rx_pending = 0;
    rx_discard = FALSE;
}

/* Each new byte is looked at once, in the chunk just read: the queue only holds the
 * start of the current line, which is known to have no "\n". */
static void rx_piece(CHAR *piece, USHORT len, vesk_dispatch_fn dispatch)
{
    UCHAR temp_buf_cmd[UART_BUFFER_SIZE];

    buffer_queue_PushBytes(piece, len);
    USHORT pos = 0;
    while (pos < len) {
        const CHAR *nl = (const CHAR *)memchr(piece + pos, '\n', (size_t)(len - pos));
        USHORT seg = nl ? (USHORT)(nl - (piece + pos) + 1) : (USHORT)(len - pos);
        unsigned line = (unsigned)rx_pending + seg;
        pos = (USHORT)(pos + seg);

        if (nl == NULL) {
            if (rx_discard) {
                rx_drop(seg);
            } else if (line >= UART_BUFFER_SIZE) {
                printf("uart: line of %u bytes without line end dropped\n", line);
                rx_drop((USHORT)line);
                rx_pending = 0;
                rx_discard = TRUE;
            } else {
                rx_pending = (USHORT)line;
            }
            continue;
        }

        if (rx_discard) {
            rx_drop((USHORT)line);
            rx_discard = FALSE;
        } else if (line > UART_BUFFER_SIZE) {
            printf("uart: line of %u bytes without line end dropped\n", line - 1);
            rx_drop((USHORT)line);
        } else {
            memset(temp_buf_cmd, 0, sizeof(temp_buf_cmd));
            USHORT temp_len = buffer_queue_PopBytes((CHAR *)temp_buf_cmd, (USHORT)line);
            dispatch((CHAR *)temp_buf_cmd, temp_len);
        }
        rx_pending = 0;
    }
}

void Vesk_uart_rx_chunk(CHAR *chunk, USHORT len, vesk_dispatch_fn dispatch)
{
    while (len > 0) {
        USHORT part = len > UART_BUFFER_SIZE ? (USHORT)UART_BUFFER_SIZE : len;
        rx_piece(chunk, part, dispatch);
        chunk += part;
        len = (USHORT)(len - part);
    }
}

void thread_uart(void *pvParam)
{
    (void)pvParam;
    for (;;) {
        UartRevBytes = 0;
        if (!prvbMBPortSerialRead((UCHAR *)UartRevBuffer, UART_BUFFER_SIZE, &UartRevBytes))
            UartRevBytes = 0;
        if (UartRevBytes != 0)
            Vesk_uart_rx_chunk(UartRevBuffer, UartRevBytes, at_command_process);
        usleep(1000);
    }
}

/* ---- Link task ------------------------------------------------------------------------- */

void Vesk_ble_start_phase(void)
{
    vesk_sleep_ms(500);
    vesk_enable_RESET_Module();
    printf("wait ble disconnect<<<<<<<<<<<<\r\n");
    vesk_sleep_ms(3000);
    printf("10 seconds over >>>>>>>>>>>>>>>\r\n");
}

void Vesk_ble_handle_evt(AT_CMD_EVT_ENUM evt)
{
    printf("@@@@@@@@@@@@@@@@@@@@@@@@--evt == %x !\r\n", (unsigned)evt);
    switch (evt) {
    case EVT_RESET:
        vesk_sleep_ms(m_cfg_val.vesk_delay);
        printf("auto auto === %d!\r\n", m_cfg_val.vesk_auto);
        if (m_cfg_val.vesk_auto == 1) {
            printf("auto connect the vesk!\r\n");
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
        printf("start **********************!!\r\n");
        break;
    case EVT_CMD_ERROR:
        printf("start xxxxxxxxxxxxxxxxxxxxxx!!\r\n");
        break;
    case EVT_DISCONNECT:
        /* No handler posts this; kept so that a disconnect can lead to a reconnect. */
        vesk_sleep_ms(2000);
        vesk_connect_dev(m_cfg_val.vesk_mac);
        break;
    case EVT_STOP_SAMPLE:
    default:
        break;
    }
}

void thread_ble_state(void *pvParam)
{
    (void)pvParam;
    Vesk_ble_start_phase();
    for (;;) {
        if (sem_wait(&semBle) != 0)
            continue;
        AT_CMD_EVT_ENUM evt;
        if (Vesk_evt_fifo_pop(&evt))
            Vesk_ble_handle_evt(evt);
    }
}

/* ---- Publish task ----------------------------------------------------------------------- */

void thread_send_mqtt(void *pvParam)
{
    (void)pvParam;
    for (;;) {
        if (sem_wait(&semSend) != 0)
            continue;
        /* A wake-up whose reading was dropped as the oldest of a full FIFO finds it empty. */
        if (Vesk_data_fifo_pop(&post_reading))
            Mqtt_process();
        data_drop_report_pending();
    }
}

/* ---- Start-up --------------------------------------------------------------------------- */

static void *task_entry(void *arg)
{
    ((void (*)(void *))arg)(NULL);
    return NULL;
}

static int start_task(pthread_t *id, void (*body)(void *))
{
    return pthread_create(id, NULL, task_entry, (void *)body);
}

void Vesk_master_init(void)
{
    sem_init(&semSend, 0, 0);
    sem_init(&semBle, 0, 0);

    if (start_task(&thread_id_uart, thread_uart) != 0) {
        printf("Create uart pthread error!\n");
        return;
    }
    printf("Create uart pthread success!\n");

    if (start_task(&thread_id_ble, thread_ble_state) != 0) {
        printf("Create ble pthread error!\n");
        return;
    }
    printf("Create ble pthread success!\n");

    if (start_task(&thread_id_sendMqtt, thread_send_mqtt) != 0)
        printf("Create mqtt send pthread error!\n");
    else
        printf("Create mqtt send pthread success!\n");
}

#ifndef BLE_VESK_NO_MAIN

static void print_help(void)
{
    printf("Usage: ble_vesk [--help | --version]\n"
           "Bridges a BLE sensor node on a serial line to an MQTT broker.\n"
           "Reads vesk_ini.cfg from the working directory. Needs no argument.\n\n"
           "Settings (environment variable, build default):\n");
    printf("  %-28s %s\n", "BLE_VESK_SERIAL_DEVICE",
           SERIAL_DEVICE_DEFAULT[0] ? SERIAL_DEVICE_DEFAULT : "(empty: /dev/ttyS5)");
    printf("  %-28s %s\n", "BLE_VESK_WATCHDOG_DEV", WATCHDOG_DEV);
    printf("  %-28s %d\n", "BLE_VESK_MQTT_ENABLE", MQTT_ENABLE_DEFAULT);
    printf("  %-28s %s\n", "BLE_VESK_MQTT_SERVER", MQTT_SERVER_DEFAULT);
    printf("  %-28s %d\n", "BLE_VESK_MQTT_SSL", MQTT_SSL_ENABLE_DEFAULT);
    printf("  %-28s %s\n", "BLE_VESK_MQTT_CACRT", MQTT_SSL_CA);
    printf("  %-28s %s\n", "BLE_VESK_MQTT_CLIENTCRT", MQTT_SSL_CLIENT_CERT);
    printf("  %-28s %s\n", "BLE_VESK_MQTT_CLIENTKEY", MQTT_SSL_CLIENT_KEY);
    printf("  %-28s %s\n", "BLE_VESK_GATEWAY_SN", GATEWAY_SN_DEFAULT);
    printf("  %-28s %s\n", "BLE_VESK_MQTT_USERNAME",
           MQTT_USERNAME_DEFAULT[0] ? "(set at build time)" : "(empty: none sent)");
    printf("  %-28s %s\n", "BLE_VESK_MQTT_PASSWORD",
           MQTT_PASSWORD_DEFAULT[0] ? "(set at build time)" : "(empty: none sent)");
    printf("  %-28s %s\n", "BLE_VESK_MQTT_PASSWORD_FILE",
           "(none: file whose first line is the password)");
}

int main(int argc, char **argv)
{
    /* Each log line reaches a pipe or the journal when it is written. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("ble_vesk %s\n", BLE_VESK_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        /* Any other argument is ignored: the gateway takes none. */
    }

    Mqtt_settings_load();

    if (config_file_read() == 0) {
        printf("load config file data success!\r\n");
    } else {
        printf("can't read the config file!");
        config_file_default();
    }

    watchdog_init();
    xMBPortSerialInit(5, 230400, 8, MB_PAR_NONE);
    Vesk_master_init();
    Mqtt_init();

    for (;;) {
        sleep(10);
        watchdog_refresh(10);
    }
}

#endif /* BLE_VESK_NO_MAIN */
