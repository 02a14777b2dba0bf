/*
 * The brokers the gateway may connect to: BLE_VESK_MQTT_SERVER holds one address or a
 * list of them separated by commas (blanks around an entry are dropped), each
 * host[:port], optionally after tcp:// or mqtt:// (plain) or ssl:// or mqtts:// (TLS).
 *
 * One attempt goes to one entry, and the next attempt to the next entry, round the list:
 * the gateway connects to the first that answers, and after a loss or a failed attempt it
 * tries the others in turn, each after the usual pause. A loss right after the document
 * the outbox suspects (outbox.h) is the broker refusing that document, not the broker
 * going: the next attempt goes to the same broker, so that its refusals are counted
 * there and a document no broker takes is not kept for ever. The library could try every
 * entry within one attempt, but it would then report only the last entry's failure, and
 * a broker that does not answer would hold every attempt at the others for the connect
 * timeout.
 *
 * One TLS setting serves every entry (the library's TLS options are the client's), so
 * the entries of a list must agree: a list that mixes TLS and plain entries is refused.
 * An entry without a scheme is TLS as BLE_VESK_MQTT_SSL says; schemes that agree on the
 * other choice override the switch, as the scheme of a single address does. With one
 * entry everything is as it always was: no line and no field names the entry.
 *
 * Threads: formed on the main thread at start-up (Mqtt_identity_init); the attempt is
 * aimed on the thread that starts it, the connection's success noted on the library's
 * thread, its loss on the uplink task; what they share is atomic, the entries do not
 * change once formed.
 */
#ifndef SERVER_LIST_H
#define SERVER_LIST_H

#include <MQTTAsync.h>

#include "../comm/myType.h"
#include "../comm/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's schemes, which every address of the list starts with. */
#define MQTT_SSL "ssl://"
#define MQTT_TCP "tcp://"

/* Room for an entry's address as the library takes it: "ssl://" and the entry. */
#define SERVER_LIST_URL_SIZE (SETTING_SERVER_ENTRY_SIZE + 8)

/* Forms the list from the setting's text `setting`. `*tls` comes in as
 * BLE_VESK_MQTT_SSL and goes out as the choice the schemes make (one warning when they
 * override it). One error line for an entry with a scheme the gateway does not take or an
 * empty entry of a list (each is left out), and for a list that mixes TLS and plain
 * entries (nothing is left). Returns the entries kept; 0: nothing can connect. */
unsigned server_list_form(const char *setting, BOOL *tls);

/* Entries kept, and the library's address of entry `i` (from 0): "tcp://host[:port]"
 * or "ssl://host[:port]"; "" past the end. */
unsigned server_list_count(void);
const char *server_list_url(unsigned i);

/* One error line for each entry that cannot give a connection (not host[:port] with a
 * port from 1 to 65535), naming the entry; a warning for an entry that repeats an
 * earlier one. Returns the error lines. The whole setting's own faults (empty, a remark)
 * are the caller's. */
int server_list_check(void);

/* Aims the next attempt at the next entry (the first at the first attempt): the
 * options' serverURIs, and for a list the line naming it; `*host` and `*port` are the
 * entry's, for the diagnosis of a failure (connect_diagnosis.h). */
void server_list_aim(MQTTAsync_connectOptions *opts, const char **host, const char **port);

/* The attempt succeeded (library thread): for a list, the line naming the broker in use
 * and the statistics' broker; the outbox is told when the broker is another than the last
 * one. Call before the outbox is told of the connection. */
void server_list_connected(void);
/* The connection is gone (uplink task): no broker in use; `refused` (outbox.h) keeps the
 * next attempt on this broker. */
void server_list_lost(BOOL refused);
/* The failed attempt is made over again in another way (auto's 3.1.1 after a broker
 * refused 5, library thread): the next attempt goes to the same entry, so that a broker
 * that speaks 3.1.1 alone is not passed over for the next one of the list. */
void server_list_again(void);

/* The address of the broker in use for a list of several; NULL for one entry or while no
 * connection is up. */
const char *server_list_in_use(void);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_LIST_H */
