/*
 * The configuration reader under libFuzzer: each input becomes the whole "vesk_ini.cfg"
 * in a scratch working directory of this process, and config_file_read reads it as the
 * gateway does at start-up.
 *
 * Checked for every input: the file is read (result 0); the MAC stays within its 12
 * characters and the gateway serial number and model within 15, each terminated; every
 * text holds only what a value can hold (no ":" and no line end, since a value lies
 * between a line's last ":" and its last "*").
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/user_config.h"

namespace
{

char scratch[64];

void remove_scratch()
{
    unlink(CONFIG_FILE_NAME);
    if (chdir("/") == 0)
        rmdir(scratch);
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_config: %s\n", what);
    abort();
}

void check_text(const UCHAR *field, size_t size, size_t max_len, const char *name)
{
    const void *end = memchr(field, '\0', size);
    if (end == NULL)
        fail(name);
    size_t len = (size_t)((const UCHAR *)end - field);
    if (len > max_len)
        fail(name);
    for (size_t i = len; i < size; i++) {
        if (field[i] != 0)
            fail(name);
    }
    if (memchr(field, ':', len) != NULL || memchr(field, '\n', len) != NULL)
        fail(name);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    /* A memory-backed directory where there is one: a file is written per input. */
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(scratch, sizeof(scratch), "%s/vesk_fuzz_cfg_XXXXXX", base);
    if (mkdtemp(scratch) == NULL || chdir(scratch) != 0) {
        perror("fuzz_config: scratch directory");
        exit(1);
    }
    atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fp = fopen(CONFIG_FILE_NAME, "wb");
    if (fp == NULL || fwrite(data, 1, size, fp) != size || fclose(fp) != 0)
        fail("cannot write the configuration file");

    /* As at start-up: all zero. */
    memset(&m_cfg_val, 0, sizeof(m_cfg_val));
    if (config_file_read() != 0)
        fail("an existing file was not read");

    check_text(m_cfg_val.vesk_mac, sizeof(m_cfg_val.vesk_mac), 12,
               "MAC text not terminated within 12 characters, or not a value");
    check_text(m_cfg_val.gw_sn, sizeof(m_cfg_val.gw_sn), 15,
               "serial number not terminated within 15 characters, or not a value");
    check_text(m_cfg_val.gw_module, sizeof(m_cfg_val.gw_module), 15,
               "model not terminated within 15 characters, or not a value");
    return 0;
}
