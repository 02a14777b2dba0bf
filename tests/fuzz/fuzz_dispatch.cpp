/*
 * The dispatcher and the response handlers under libFuzzer: one line, as the framing
 * hands it on, through at_command_process, linked with the recording stand-ins of
 * tests/linkcodec_stubs.c instead of the runtime.
 *
 * Checked for every input: the line is not written; the classifier's verdict (row,
 * status, shape) and the result and the time stamp are what the line's first and last
 * characters, its prefix and its fields call for; a reading is posted exactly when a
 * motion or environment report has its exact shape, and its values equal those of the
 * plain decoder below; a malformed report leaves the readings alone; a status response
 * succeeds exactly when its status is "00"; the link state stays in range and each
 * event goes with its state.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "ble/at_command.h"
#include "linkcodec_stubs.h"
#include "test_hooks.h"

namespace
{

const LLONG STAMP_MS = 1700000000123LL;

int fixed_clock(struct timeval *tv)
{
    tv->tv_sec = 1700000000;
    tv->tv_usec = 123456;
    return 0;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_dispatch: %s\n", what);
    abort();
}

void check(bool ok, const char *what)
{
    if (!ok)
        fail(what);
}

int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* A report of the exact shape: prefix, a 12-character hexadecimal MAC, then for each
 * width "," and that many hexadecimal digits, an optional "\r" and the "\n" ending the
 * line. Fills the field values, most significant digit first. */
bool decode_report(const uint8_t *p, size_t n, const int *widths, int nfields, uint32_t *values)
{
    size_t pos = 4;
    for (int f = 0; f <= nfields; f++) {
        int width = f == 0 ? 12 : widths[f - 1];
        if (f > 0) {
            if (pos >= n || p[pos] != ',')
                return false;
            pos++;
        }
        uint32_t v = 0;
        for (int i = 0; i < width; i++, pos++) {
            if (pos >= n || hex_value(p[pos]) < 0)
                return false;
            v = v * 16 + (uint32_t)hex_value(p[pos]);
        }
        if (f > 0)
            values[f - 1] = v;
    }
    if (pos < n && p[pos] == '\r')
        pos++;
    return pos + 1 == n && p[pos] == '\n';
}

/* A record with every field set, so that a field written by mistake shows. */
Vesk_data_struct record_before(size_t size)
{
    Vesk_data_struct d;
    memset(&d, 0, sizeof(d));
    memcpy(d.dev_sn, "112233445566", 12);
    d.dev_mod = 7;
    d.dev_state = (USHORT)(size % (STATE_DISCONNECT + 1));
    d.send_tim = 42;
    SHORT *m = &d.motion_data.Acc_x;
    for (int i = 0; i < 9; i++)
        m[i] = (SHORT)(11 + i);
    d.evr_data.temp = 21;
    d.evr_data.humid = 22;
    d.evr_data.pressure = 23;
    d.evr_data.noise = 24;
    d.evr_data.light = 25;
    d.evr_data.reserve = 26;
    return d;
}

/* Status responses: the state and event of a success, and whether a failure goes idle. */
struct StatusRow {
    const char *prefix;
    USHORT state;
    AT_CMD_EVT_ENUM evt;
    bool idle_on_fail;
};
const StatusRow status_rows[] = {
    {"&IT=", STATE_CH_IT_OPEN, EVT_OPEN_IT_CH, true},
    {"&ET=", STATE_CH_ET_OPEN, EVT_OPEN_ET_CH, true},
    {"&CF=", STATE_SAMPLE, EVT_START_SAMPLE, false},
    {"&DC=", STATE_IDLE, EVT_STOP_SAMPLE, false},
    {"&PW=", STATE_IDLE, EVT_RESET, false},
};

/* In the order of the response table's rows (AT_ROW_ENUM). */
const char *const known_prefixes[] = {
    "&CN=", "&CF=", "&IT=", "&ET=", "&DT=", "&VT=", "&DC=", "&LS=", "&PW=", "&ER="};

/* 1 success, 0 failure: a status succeeds only as "00"; one that is not two hexadecimal
 * digits is a failure, whatever the hexadecimal converter reads it as. */
int status_expected(const uint8_t *p, size_t n)
{
    return n >= 6 && p[4] == '0' && p[5] == '0' ? 1 : 0;
}

const int motion_widths[] = {4, 4, 4, 4, 4, 4, 4, 4, 4};
const int environment_widths[] = {4, 4, 8, 4, 8};

void check_motion(const uint8_t *p, size_t n, const Vesk_data_struct &before)
{
    uint32_t v[9];
    bool shaped = decode_report(p, n, motion_widths, 9, v);
    check(linkstub_evt_count == 0, "a motion report posted a link event");
    if (!shaped) {
        check(linkstub_data_count == 0, "a malformed motion report was posted");
        check(memcmp(&m_dev.motion_data, &before.motion_data, sizeof(before.motion_data)) == 0,
              "a malformed motion report changed the readings");
        check(memcmp(m_dev.dev_sn, before.dev_sn, sizeof(before.dev_sn)) == 0,
              "a malformed motion report changed the MAC");
        return;
    }
    check(linkstub_data_count == 1, "a motion report was not posted exactly once");
    const Vesk_reading_struct &r = linkstub_data[0];
    check(r.kind == POST_DATA_MOTION, "a motion report posted another kind");
    check(memcmp(r.dev.dev_sn, p + 4, 12) == 0, "MAC of a motion report");
    check(memcmp(r.dev.dev_sn + 12, before.dev_sn + 12, sizeof(before.dev_sn) - 12) == 0,
          "a motion report wrote past the MAC");
    const SHORT *m = &r.dev.motion_data.Acc_x;
    for (int i = 0; i < 9; i++)
        check(m[i] == (SHORT)(uint16_t)v[i], "a motion value differs from the decoder's");
    check(memcmp(&r.dev.evr_data, &before.evr_data, sizeof(before.evr_data)) == 0,
          "a motion report changed the environment readings");
}

void check_environment(const uint8_t *p, size_t n, const Vesk_data_struct &before)
{
    uint32_t v[5];
    bool shaped = decode_report(p, n, environment_widths, 5, v);
    check(linkstub_evt_count == 0, "an environment report posted a link event");
    if (!shaped) {
        check(linkstub_data_count == 0, "a malformed environment report was posted");
        check(memcmp(&m_dev.evr_data, &before.evr_data, sizeof(before.evr_data)) == 0,
              "a malformed environment report changed the readings");
        check(memcmp(m_dev.dev_sn, before.dev_sn, sizeof(before.dev_sn)) == 0,
              "a malformed environment report changed the MAC");
        return;
    }
    check(linkstub_data_count == 1, "an environment report was not posted exactly once");
    const Vesk_reading_struct &r = linkstub_data[0];
    check(r.kind == POST_DATA_EVIRMENT, "an environment report posted another kind");
    check(memcmp(r.dev.dev_sn, p + 4, 12) == 0, "MAC of an environment report");
    check(memcmp(r.dev.dev_sn + 12, before.dev_sn + 12, sizeof(before.dev_sn) - 12) == 0,
          "an environment report wrote past the MAC");
    const Vesk_data_evr_struct &e = r.dev.evr_data;
    check(e.temp == (SHORT)(uint16_t)v[0], "temperature differs from the decoder's");
    check(e.humid == (USHORT)v[1], "humidity differs from the decoder's");
    check(e.pressure == v[2], "pressure differs from the decoder's");
    check(e.noise == (SHORT)(uint16_t)v[3], "noise differs from the decoder's");
    check(e.light == v[4], "light differs from the decoder's");
    check(e.reserve == before.evr_data.reserve, "an environment report wrote the reserve");
    check(memcmp(&r.dev.motion_data, &before.motion_data, sizeof(before.motion_data)) == 0,
          "an environment report changed the motion readings");
}

void check_connect(const uint8_t *p, size_t n)
{
    check(linkstub_evt_count == 1, "a connect response did not post exactly one event");
    bool ok = linkstub_evt[0] == EVT_CONNECT_SUCCESS;
    check(ok || linkstub_evt[0] == EVT_CONNECT_FAIL, "a connect response posted another event");
    check(linkstub_evt_state[0] == (ok ? STATE_CONNECTED : STATE_IDLE),
          "connect event posted with the wrong state");
    check(m_dev.dev_state == linkstub_evt_state[0], "state changed after the connect event");
    check(status_expected(p, n) == (ok ? 1 : 0), "connect status read wrongly");
}

void check_status(const StatusRow &row, const uint8_t *p, size_t n, USHORT state_before)
{
    check(linkstub_evt_count <= 1, "a status response posted more than one event");
    bool ok = linkstub_evt_count == 1;
    if (ok) {
        check(linkstub_evt[0] == row.evt, "a status response posted another event");
        check(linkstub_evt_state[0] == row.state, "status event posted with the wrong state");
        check(m_dev.dev_state == row.state, "state changed after the status event");
    } else {
        check(m_dev.dev_state == (row.idle_on_fail ? (USHORT)STATE_IDLE : state_before),
              "state after a failed status");
    }
    check(status_expected(p, n) == (ok ? 1 : 0), "status read wrongly");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The framing never hands on more than a frame buffer. */
    if (size > UART_BUFFER_SIZE)
        return 0;
    at_cmd_clock = fixed_clock;
    std::vector<CHAR> line(data, data + size);
    CHAR *buf = size != 0 ? line.data() : NULL;

    const Vesk_data_struct before = record_before(size);
    m_dev = before;
    linkstub_reset();
    at_line_verdict verdict;
    at_line_classify(buf, (USHORT)size, &verdict);
    SHORT rc = at_command_process(buf, (USHORT)size);

    check(size == 0 || memcmp(line.data(), data, size) == 0, "the dispatcher wrote the line");
    check(m_dev.dev_state <= STATE_DISCONNECT, "link state out of range");
    check(m_dev.dev_mod == before.dev_mod, "dev_mod written");

    int want_rc;
    if (size == 0 || data[0] != '&')
        want_rc = -1;
    else if (data[size - 1] != '\n')
        want_rc = -2;
    else
        want_rc = -3;
    const char *prefix = NULL;
    int want_row = AT_ROW_NONE;
    if (want_rc == -3 && size >= 4) {
        for (int i = 0; i < AT_ROW_NONE; i++) {
            if (memcmp(data, known_prefixes[i], 4) == 0) {
                prefix = known_prefixes[i];
                want_row = i;
                want_rc = 0;
            }
        }
    }
    check(rc == want_rc, "dispatcher result");
    check(verdict.result == rc, "verdict result");
    check((int)verdict.row == want_row, "verdict row");
    check(verdict.status_ok == (prefix != NULL && status_expected(data, size) == 1 ? TRUE : FALSE),
          "verdict status");
    uint32_t fields[9];
    bool want_shaped = prefix != NULL;
    if (want_row == AT_ROW_DT)
        want_shaped = decode_report(data, size, motion_widths, 9, fields);
    else if (want_row == AT_ROW_VT)
        want_shaped = decode_report(data, size, environment_widths, 5, fields);
    check(verdict.shaped == (want_shaped ? TRUE : FALSE), "verdict shape");
    check(m_dev.send_tim == (want_rc == -1 || want_rc == -2 ? before.send_tim : STAMP_MS),
          "time stamp");

    if (prefix == NULL || strcmp(prefix, "&LS=") == 0) {
        check(linkstub_data_count == 0 && linkstub_evt_count == 0, "a post without a handler");
        check(m_dev.dev_state == before.dev_state, "state changed without a handler");
        return 0;
    }
    if (strcmp(prefix, "&DT=") == 0 || strcmp(prefix, "&VT=") == 0) {
        if (prefix[1] == 'D')
            check_motion(data, size, before);
        else
            check_environment(data, size, before);
        check(m_dev.dev_state == before.dev_state, "a report changed the link state");
        return 0;
    }
    check(linkstub_data_count == 0, "a status response posted a reading");
    if (strcmp(prefix, "&ER=") == 0) {
        check(linkstub_evt_count == 1 && linkstub_evt[0] == EVT_CMD_ERROR, "error response");
        check(m_dev.dev_state == before.dev_state, "an error response changed the state");
        return 0;
    }
    if (strcmp(prefix, "&CN=") == 0) {
        check_connect(data, size);
        return 0;
    }
    for (const StatusRow &row : status_rows) {
        if (strcmp(prefix, row.prefix) == 0)
            check_status(row, data, size, before.dev_state);
    }
    return 0;
}
