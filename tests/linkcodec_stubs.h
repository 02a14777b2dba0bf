/*
 * Link-time stand-ins for what linkcodec.o needs from its host when the host sets no
 * sink of its own: the two mailbox posts of the default sink, and the serial write;
 * nothing else (the log lines go to standard output). They record what they receive so
 * that a test can check the handlers' posts and the encoder's wire bytes without the
 * runtime.
 */
#ifndef LINKCODEC_STUBS_H
#define LINKCODEC_STUBS_H

#include "ble/at_command.h"
#include "ble/reading.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LINKSTUB_MAX_POSTS  16
#define LINKSTUB_WRITE_SIZE 1024

/* Each data post with a copy of the record as it was at the post. */
extern Vesk_reading_struct linkstub_data[LINKSTUB_MAX_POSTS];
extern int linkstub_data_count;

/* Each event post with `m_dev.dev_state` as it was at the post. */
extern AT_CMD_EVT_ENUM linkstub_evt[LINKSTUB_MAX_POSTS];
extern USHORT linkstub_evt_state[LINKSTUB_MAX_POSTS];
extern int linkstub_evt_count;

/* Bytes of every serial write, appended; the result every write returns. */
extern UCHAR linkstub_written[LINKSTUB_WRITE_SIZE];
extern USHORT linkstub_written_len;
extern int linkstub_write_calls;
extern BOOL linkstub_write_result;

void linkstub_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* LINKCODEC_STUBS_H */
