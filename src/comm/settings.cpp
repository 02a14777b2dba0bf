/*
 * Start-up settings from the environment. The build defaults are already in the
 * destinations; a variable that is set replaces its default only when it is valid.
 */
#include "settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int setting_text(const char *name, char *dst, size_t cap, int secret)
{
    const char *val = getenv(name);
    if (val == NULL)
        return 0;
    size_t len = strlen(val);
    if (len + 1 > cap) {
        if (secret)
            printf("setting %s: value too long (at most %zu characters), build default kept\n",
                   name, cap - 1);
        else
            printf("setting %s: value '%s' too long (at most %zu characters), build default kept\n",
                   name, val, cap - 1);
        return -1;
    }
    memcpy(dst, val, len + 1);
    return 1;
}

extern "C" int setting_bool(const char *name, BOOL *dst)
{
    const char *val = getenv(name);
    if (val == NULL)
        return 0;
    if (strcmp(val, "0") == 0 || strcmp(val, "1") == 0) {
        *dst = (val[0] == '1') ? TRUE : FALSE;
        return 1;
    }
    printf("setting %s: '%s' is not 0 or 1, build default kept\n", name, val);
    return -1;
}
