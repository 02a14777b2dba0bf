/*
 * cfgreader.o links into plain C programs: this one is compiled as C, linked by the C
 * compiler with cfgreader.o and nothing C++, and calls the reader by its plain names.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/user_config.h"

static int fail(const char *what)
{
    fprintf(stderr, "cfgreader_link: %s\n", what);
    return 1;
}

int main(void)
{
    char dir[] = "/tmp/vesk_cfgreader_XXXXXX";
    if (mkdtemp(dir) == NULL || chdir(dir) != 0)
        return fail("no scratch directory");

    FILE *fp = fopen(CONFIG_FILE_NAME, "w");
    if (fp == NULL)
        return fail("cannot write the config file");
    fputs("VESK_FREQ:250*\nGATEWAY_SN:18070001*\n", fp);
    fclose(fp);

    int rc = config_file_read();
    unlink(CONFIG_FILE_NAME);
    if (rc != 0 || m_cfg_val.vesk_freq != 250 || strcmp((const char *)m_cfg_val.gw_sn, "18070001"))
        return fail("config_file_read did not apply the file");

    if (config_file_read() != -1)
        return fail("config_file_read found a file that is gone");
    config_file_default();
    if (m_cfg_val.vesk_freq != 1000 || strcmp((const char *)m_cfg_val.vesk_mac, "02891B550346"))
        return fail("config_file_default did not load the defaults");

    if (chdir("/") != 0 || rmdir(dir) != 0)
        return fail("cannot remove the scratch directory");
    return 0;
}
