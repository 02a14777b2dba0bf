/* Recording stand-ins for the mailbox posts and the serial write (see linkcodec_stubs.h). */
#include "linkcodec_stubs.h"

#include <stdio.h>
#include <string.h>

#include "uart/portserial.h"

/* Records what the codec posts and writes, in globals that a test reads after the call. Each post
   function stores its argument with the state of m_dev at that moment, because a later line may
   overwrite the record. linkstub_reset has to run before each check that counts from zero. */
Vesk_reading_struct linkstub_data[LINKSTUB_MAX_POSTS];
int linkstub_data_count;
AT_CMD_EVT_ENUM linkstub_evt[LINKSTUB_MAX_POSTS];
USHORT linkstub_evt_state[LINKSTUB_MAX_POSTS];
int linkstub_evt_count;
UCHAR linkstub_written[LINKSTUB_WRITE_SIZE];
USHORT linkstub_written_len;
int linkstub_write_calls;
BOOL linkstub_write_result = TRUE;

/* Also undoes a forced write failure, but leaves m_dev alone. */
void linkstub_reset(void)
{
    memset(linkstub_data, 0, sizeof(linkstub_data));
    linkstub_data_count = 0;
    memset(linkstub_evt, 0, sizeof(linkstub_evt));
    memset(linkstub_evt_state, 0, sizeof(linkstub_evt_state));
    linkstub_evt_count = 0;
    memset(linkstub_written, 0, sizeof(linkstub_written));
    linkstub_written_len = 0;
    linkstub_write_calls = 0;
    linkstub_write_result = TRUE;
}

void Vesk_data_post(POST_DATA_TYPE_ENUM typ)
{
    if (linkstub_data_count < LINKSTUB_MAX_POSTS) {
        linkstub_data[linkstub_data_count].kind = typ;
        linkstub_data[linkstub_data_count].dev = m_dev;
    }
    /* Counts past the array's end, so surplus posts still show in the total although they are not
       stored. */
    linkstub_data_count++;
}

void Vesk_ble_evt_post(AT_CMD_EVT_ENUM evt)
{
    if (linkstub_evt_count < LINKSTUB_MAX_POSTS) {
        linkstub_evt[linkstub_evt_count] = evt;
        linkstub_evt_state[linkstub_evt_count] = m_dev.dev_state;
    }
    linkstub_evt_count++;
}

BOOL prvbMBPortSerialWrite(UCHAR *pucBuffer, USHORT usNBytes)
{
    USHORT room = (USHORT)(LINKSTUB_WRITE_SIZE - linkstub_written_len);
    /* Copies only what fits: with 1020 bytes held, a write of 10 stores 4. The call is still
       counted and the set result returned. */
    USHORT n = usNBytes < room ? usNBytes : room;
    memcpy(linkstub_written + linkstub_written_len, pucBuffer, n);
    linkstub_written_len = (USHORT)(linkstub_written_len + n);
    linkstub_write_calls++;
    return linkstub_write_result;
}
