/*
 * The start-up chain's table and the one engine that runs a step (see link_chain.h).
 */
#include "link_chain.h"

#include <stddef.h>

#include "../comm/log.h"
#include "../config/user_config.h"
#include "../test_hooks.h"

namespace
{

/* The module takes about 3 s to come back from its reset; its power-on report comes
 * after that. */
constexpr ULONG RESET_SETTLE_MS = 3000;

void send_reset(void)
{
    vesk_enable_RESET_Module();
    vesk_log(LOG_DEBUG, "wait ble disconnect<<<<<<<<<<<<\r\n");
    vesk_sleep_ms(RESET_SETTLE_MS);
    vesk_log(LOG_DEBUG, "10 seconds over >>>>>>>>>>>>>>>\r\n");
}

/* After a power-on the gateway connects by itself only with VESK_AUTO:1. */
void send_connect_if_auto(void)
{
    vesk_log(LOG_DEBUG, "auto auto === %d!\r\n", m_cfg_val.vesk_auto);
    if (m_cfg_val.vesk_auto == 1) {
        vesk_log(LOG_DEBUG, "auto connect the vesk!\r\n");
        vesk_connect_dev(m_cfg_val.vesk_mac);
    }
}

void send_connect(void)
{
    vesk_connect_dev(m_cfg_val.vesk_mac);
}

void send_inertial(void)
{
    vesk_enable_IT_dev(m_cfg_val.vesk_mac, (m_cfg_val.vesk_mode & NODE_MODE_INERTIAL) ? TRUE : FALSE);
}

void send_environmental(void)
{
    vesk_enable_ET_dev(m_cfg_val.vesk_mac, (m_cfg_val.vesk_mode & NODE_MODE_ENVIRONMENTAL) ? TRUE : FALSE);
}

void send_configuration(void)
{
    vesk_enable_sample_dev(m_cfg_val.vesk_mac, m_cfg_val.vesk_freq, m_cfg_val.vesk_mode);
}

constexpr ULONG T = LINK_ANSWER_TIMEOUT_MS;

/* The chain. A failed connect is its own answer: its event runs the connect again. A
 * failed power-on report is no answer at all: the reset's answer time runs on. With
 * VESK_AUTO other than 1 the reset's step sends nothing, and the supervisor, which
 * supervises only an automatic link, awaits nothing. */
constexpr link_step chain[] = {
    {LINK_ON_START, 500, send_reset, "AT+RT", AT_ROW_PW, T, LINK_REFUSAL_IGNORED, NULL},
    {EVT_RESET, LINK_PAUSE_POWER_ON_DELAY, send_connect_if_auto, "AT+CN", AT_ROW_CN, T,
     LINK_REFUSAL_ANSWERS, NULL},
    {EVT_CONNECT_FAIL, 3000, send_connect, "AT+CN", AT_ROW_CN, T, LINK_REFUSAL_ANSWERS, NULL},
    /* Posted by the link supervisor when the node disconnects while sampling. */
    {EVT_DISCONNECT, 2000, send_connect, "AT+CN", AT_ROW_CN, T, LINK_REFUSAL_ANSWERS, NULL},
    {EVT_CONNECT_SUCCESS, 100, send_inertial, "AT+IT", AT_ROW_IT, T, LINK_REFUSAL_RESTARTS, NULL},
    {EVT_OPEN_IT_CH, 100, send_environmental, "AT+ET", AT_ROW_ET, T, LINK_REFUSAL_RESTARTS,
     NULL},
    {EVT_OPEN_ET_CH, 100, send_configuration, "AT+CF", AT_ROW_CF, T, LINK_REFUSAL_RESTARTS,
     NULL},
    {EVT_START_SAMPLE, 0, NULL, NULL, AT_ROW_NONE, 0, LINK_REFUSAL_IGNORED,
     "start **********************!!\r\n"},
    {EVT_CMD_ERROR, 0, NULL, NULL, AT_ROW_NONE, 0, LINK_REFUSAL_IGNORED,
     "start xxxxxxxxxxxxxxxxxxxxxx!!\r\n"},
};

ULONG pause_of(const link_step *step)
{
    return step->pause_ms == LINK_PAUSE_POWER_ON_DELAY ? (ULONG)m_cfg_val.vesk_delay
                                                       : step->pause_ms;
}

} // namespace

extern "C" {

const link_step *link_chain_step(int on)
{
    for (const link_step &step : chain)
        if (step.on == on)
            return &step;
    return NULL;
}

void link_chain_run(const link_step *step)
{
    if (step == NULL)
        return;
    if (step->pause_ms != 0)
        vesk_sleep_ms(pause_of(step));
    if (step->says != NULL)
        vesk_log(LOG_DEBUG, "%s", step->says);
    if (step->send != NULL)
        step->send();
}

} /* extern "C" */
