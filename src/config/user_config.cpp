/* Configuration file. (placeholder, being written) */
#include "user_config.h"

Vesk_config_struct m_cfg_val;

extern "C" {
int config_file_read(void) { return -1; }
void config_file_default(void) {}
}
