/*
 * Links linkcodec.o into a C program, as the board's C code does, and drives it by its
 * plain C names: one motion report through the dispatcher, one status line through the
 * classifier, one command out.
 * Exit status 0 when everything matched.
 */
#include <stdio.h>
#include <string.h>

#include "ble/at_command.h"
#include "linkcodec_stubs.h"
#include "test_hooks.h"

/* Runs as a plain program without a test framework: CHECK reports a failed condition on standard
   error, counts it here and carries on, so one run shows every mismatch. The steps share the
   recording stub and the fixed clock, which main sets up before the first line is processed. */
static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static int fixed_clock(struct timeval *tv)
{
    tv->tv_sec = 1530665472;
    tv->tv_usec = 0;
    return 0;
}

int main(void)
{
    /* A writable array, because the hexadecimal converters turn lower case to upper in place. */
    CHAR line[] = "&DT=AABBCCDDEEFF,0001,0002,0003,0004,0005,0006,0007,0008,FFFF\r\n";
    UCHAR mac[] = "02891B550346";
    static const char sent[] = "AT+CF=02891B550346,19CF03075B3C1A00\r\n";

    linkstub_reset();
    at_cmd_clock = fixed_clock;

    CHECK(at_command_process(line, (USHORT)strlen(line)) == 0);
    CHECK(linkstub_data_count == 1);
    CHECK(linkstub_data[0].kind == POST_DATA_MOTION);
    /* Thirteen bytes cover the twelve characters and the terminating zero. */
    CHECK(memcmp(linkstub_data[0].dev.dev_sn, "AABBCCDDEEFF", 13) == 0);
    CHECK(linkstub_data[0].dev.motion_data.Acc_x == 1);
    CHECK(linkstub_data[0].dev.motion_data.Mag_z == -1);
    CHECK(linkstub_data[0].dev.send_tim == 1530665472000LL);
    /* Three bytes end before the "=", so no prefix can match. */
    CHECK(at_command_process(line, 3) == -2);
    CHECK(uartCmd[10].processer == NULL);

    at_line_verdict verdict;
    CHAR status[] = "&IT=/G\r\n";
    at_line_classify(status, (USHORT)strlen(status), &verdict);
    CHECK(verdict.result == 0 && verdict.row == AT_ROW_IT);
    /* In the converters' arithmetic "/" counts as -1 and "G" as 16, which adds up to 0, yet the
       verdict must not take the pair for a good status. */
    CHECK(verdict.status_ok == FALSE && verdict.shaped == TRUE);

    vesk_enable_sample_dev(mac, 1000, 3);
    /* The length goes first: memcmp alone would miss extra bytes after the command. */
    CHECK(linkstub_written_len == strlen(sent));
    CHECK(memcmp(linkstub_written, sent, strlen(sent)) == 0);

    if (failures == 0)
        printf("linkcodec.o links into C: ok\n");
    return failures == 0 ? 0 : 1;
}
