/*
 * The JSON telemetry document of readings (telemetry.cpp), for the uplink and the tests:
 * the rest of the gateway sees no type of the JSON library.
 */
#ifndef MQTT_TELEMETRY_H
#define MQTT_TELEMETRY_H

#include <cjson/cJSON.h>

#include "../ble/reading.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The document of one reading; the caller deletes it. NULL when memory runs out. */
cJSON *Vesk_mqtt_build_msg(const Vesk_reading_struct *reading);
/* The document of `count` readings: "type" and "sn" (of the first) at the top, one
 * element each in "data", in this order. The caller deletes it; NULL when memory runs
 * out or `count` is 0. */
cJSON *Vesk_mqtt_build_doc(const Vesk_reading_struct *readings, unsigned count);

#ifdef __cplusplus
}
#endif

#endif /* MQTT_TELEMETRY_H */
