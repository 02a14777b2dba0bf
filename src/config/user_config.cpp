/*
 * Configuration file "vesk_ini.cfg": one "KEY:value*" setting per line, read once at
 * start-up into m_cfg_val.
 *
 * This file is also shipped alone as cfgreader.o and linked into the board's C programs,
 * so it calls the C library only: no C++ runtime, no exceptions, no heap.
 */
#include "user_config.h"

#include "config_keys.h"
#include "../comm/file_open.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

Vesk_config_struct m_cfg_val;

namespace
{

static_assert(sizeof(m_cfg_val.vesk_mac) > CONFIG_MAC_LEN, "MAC stays zero-terminated");
static_assert(sizeof(m_cfg_val.gw_sn) == CONFIG_TEXT_SIZE, "serial number width");
static_assert(sizeof(m_cfg_val.gw_module) == CONFIG_TEXT_SIZE, "model width");

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/*
 * Decimal number: leading white space, an optional sign, then digits up to the first other
 * character; no digits give 0. Digits are accumulated modulo 2^32, so a number beyond the
 * 32-bit range keeps its low 32 bits, and a "-" negates in two's complement. Callers cut
 * the result to their field's width.
 */
uint32_t parse_decimal(const char *s)
{
    while (is_blank(*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    uint32_t value = 0;
    while (*s >= '0' && *s <= '9') {
        value = value * 10u + (uint32_t)(*s - '0');
        s++;
    }
    return negative ? 0u - value : value;
}

/* A value becomes the whole text of a gateway field; an empty one leaves the field alone. */
void set_text(UCHAR *field, const char *value)
{
    if (value[0] == '\0')
        return;
    memset(field, 0, CONFIG_TEXT_SIZE);
    memcpy(field, value, strlen(value));
}

} // namespace

/* The value lies strictly between the line's last ":" and its last "*". */
void config_line_parse(const char *line, ConfigLine *out)
{
    out->key = -1;
    out->key_pos = 0;
    for (size_t i = 0; i < CONFIG_KEY_COUNT; i++) {
        const char *at = strstr(line, config_keys[i].key);
        if (at != NULL) {
            out->key = (int)i;
            out->key_pos = (size_t)(at - line);
            break;
        }
    }
    const char *start = NULL;
    const char *end = NULL;
    for (const char *p = line; *p != '\0'; p++) {
        if (*p == ':')
            start = p + 1;
        else if (*p == '*')
            end = p;
    }
    out->has_value = start != NULL && end != NULL && start < end;
    out->value_pos = out->has_value ? (size_t)(start - line) : 0;
    out->value_len = out->has_value ? (size_t)(end - start) : 0;
}

/* Applies one line of the file: buf zero-terminated, len its length in characters. */
static void config_process(char *buf, USHORT len)
{
    if (len >= CONFIG_LINE_SIZE)
        return; /* never from config_file_read; the value buffer is sized for its lines */

    ConfigLine parsed;
    config_line_parse(buf, &parsed);
    if (parsed.key < 0)
        return;
    const ConfigKey *key = &config_keys[parsed.key];

    /* A line without a value leaves the scratch buffer empty; that is not an error. */
    char scratch[CONFIG_VALUE_SIZE] = {0};
    if (parsed.has_value)
        memcpy(scratch, buf + parsed.value_pos,
               parsed.value_len < key->scratch_size - 1 ? parsed.value_len
                                                        : key->scratch_size - 1);

    const uint32_t number = parse_decimal(scratch);
    switch (key->field) {
    case CFG_NUM:
        m_cfg_val.vesk_num = (UCHAR)number;
        break;
    case CFG_FREQ:
        m_cfg_val.vesk_freq = (USHORT)number;
        break;
    case CFG_MODE:
        m_cfg_val.vesk_mode = (UCHAR)number;
        break;
    case CFG_AUTO:
        m_cfg_val.vesk_auto = (UCHAR)number;
        break;
    case CFG_MAC:
        memcpy(m_cfg_val.vesk_mac, scratch, CONFIG_MAC_LEN);
        break;
    case CFG_DELAY:
        m_cfg_val.vesk_delay = (ULONG)number;
        break;
    case CFG_SN:
        set_text(m_cfg_val.gw_sn, scratch);
        printf("gw sn = %s   !\r\n", scratch);
        break;
    case CFG_MODULE:
        set_text(m_cfg_val.gw_module, scratch);
        printf("gw module = %s   !\r\n", scratch);
        break;
    }
}

extern "C" {

int config_file_read(void)
{
    return config_file_read_path(CONFIG_FILE_NAME);
}

int config_file_read_path(const char *path)
{
    /* A FIFO or a device in its place is a file that cannot be opened, said once why;
     * a directory opens, and its read error ends it at once. */
    char why[VESK_FILE_WHY_SIZE];
    int wrong_kind = 0;
    FILE *fp = vesk_file_fopen(path, VESK_FILE_REGULAR | VESK_FILE_DIRECTORY, why, sizeof(why),
                               &wrong_kind);
    if (fp == NULL) {
        if (wrong_kind)
            printf("config error: %s is %s\n", path, why);
        puts("config file open failed!\r");
        return -1;
    }

    /* A physical line longer than 127 characters is taken as several lines; a read error
     * ends the file like its end does. */
    char line[CONFIG_LINE_SIZE];
    for (;;) {
        memset(line, 0, sizeof(line));
        if (fgets(line, (int)sizeof(line), fp) == NULL)
            break;
        config_process(line, (USHORT)strlen(line));
    }

    printf("vesk = %d, %d, %d, %d, %d, %s !\r\n", m_cfg_val.vesk_num, m_cfg_val.vesk_freq,
           m_cfg_val.vesk_mode, m_cfg_val.vesk_auto, (int)(int32_t)m_cfg_val.vesk_delay,
           (const char *)m_cfg_val.vesk_mac);
    fclose(fp);
    return 0;
}

/* Built-in sensor settings for a board without a readable file; the gateway identity
 * fields stay as they are. */
void config_file_default(void)
{
    m_cfg_val.vesk_auto = 0;
    m_cfg_val.vesk_delay = 3000;
    m_cfg_val.vesk_freq = 1000;
    m_cfg_val.vesk_mode = 1;
    m_cfg_val.vesk_num = 1;
    memcpy(m_cfg_val.vesk_mac, "02891B550346", CONFIG_MAC_LEN);
}

} // extern "C"
