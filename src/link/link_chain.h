/*
 * The module's start-up chain, as one table (link_chain.cpp): for each step, what runs
 * it (the link task's start, or a link event a response handler posted), the pause
 * before its command, the command, the answer it waits for and how long that answer may
 * take. From the start phase's module reset to sampling:
 *
 *   start -> AT+RT, &PW=00 -> EVT_RESET -> AT+CN, &CN=00 -> EVT_CONNECT_SUCCESS -> AT+IT,
 *   &IT=00 -> EVT_OPEN_IT_CH -> AT+ET, &ET=00 -> EVT_OPEN_ET_CH -> AT+CF, &CF=00
 *
 * and the steps off that path: a failed connect, a disconnect while sampling.
 *
 * The link task walks it (Vesk_ble_start_phase and Vesk_ble_handle_evt, ble_vesk.cpp);
 * the link supervisor arms its answer clock from the step that ran. The table is const
 * and a step keeps no state: it pauses, logs and writes its command.
 */
#ifndef LINK_CHAIN_H
#define LINK_CHAIN_H

#include "../ble/at_command.h"
#include "../comm/myType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a command of the chain may wait for its answer. */
#define LINK_ANSWER_TIMEOUT_MS 5000u

/* What runs a step: a link event (AT_CMD_EVT_ENUM), or the link task's start phase,
 * which is also how every restart of the link begins. */
#define LINK_ON_START (-1)

/* A pause that is the configured power-on delay (VSEK_PWON_DELAY) rather than a
 * fixed time. */
#define LINK_PAUSE_POWER_ON_DELAY 0xFFFFFFFFu

/* What an answer with a status other than "00" means for the chain. */
typedef enum {
    LINK_REFUSAL_RESTARTS = 0, /* the chain cannot go on: the link restarts */
    LINK_REFUSAL_ANSWERS = 1,  /* it is the answer: the reaction to it goes on (a failed
                                  connect is tried again after 3 s) */
    LINK_REFUSAL_IGNORED = 2,  /* no answer: the answer time runs on (a failed power-on) */
} LINK_REFUSAL_ENUM;

typedef struct {
    int on;           /* the event that runs it, or LINK_ON_START */
    ULONG pause_ms;   /* before the command, or LINK_PAUSE_POWER_ON_DELAY */
    void (*send)(void); /* the command and the log lines that go with it; NULL: none */
    const char *command; /* the command as the log names it; NULL when none is awaited */
    AT_ROW_ENUM answer;  /* the response row that answers it; AT_ROW_NONE: none awaited */
    ULONG timeout_ms;    /* how long the answer may take, from the end of the step */
    LINK_REFUSAL_ENUM refusal;
    const char *says;    /* a log line of the step's own, before its command; NULL: none */
} link_step;

/* The step that `on` runs; NULL when it runs none (EVT_STOP_SAMPLE, an unknown event). */
const link_step *link_chain_step(int on);

/* Runs one step on the link task: its pause, its log line and its command. NULL does
 * nothing. */
void link_chain_run(const link_step *step);

#ifdef __cplusplus
}
#endif

#endif /* LINK_CHAIN_H */
