/* Hardware watchdog. (placeholder, being written) */
#include "watchdog.h"

extern "C" {
int watchdog_init(void) { return -1; }
int watchdog_refresh(int) { return -1; }
int watchdog_close(void) { return 0; }
void catch_int(int) {}
}
