/*
 * A reading as it travels from the receive task to the uplink: its kind and a copy of
 * the reading record taken when the report was posted. The protocol fills `m_dev`; the
 * runtime copies it into one of these at every data post, so the uplink never reads the
 * live record while the receive task writes it.
 */
#ifndef READING_H
#define READING_H

#include "at_command.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One reading as posted: its kind and a copy of the record taken at the post. */
typedef struct {
    POST_DATA_TYPE_ENUM kind;
    Vesk_data_struct dev;
} Vesk_reading_struct;

#ifdef __cplusplus
}
#endif

#endif /* READING_H */
