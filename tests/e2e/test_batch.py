"""Batched documents end to end: with BLE_VESK_MQTT_BATCH and BLE_VESK_MQTT_BATCH_MS set,
readings travel several to a document, in arrival order, each element in its own shape
with its own "ts"; a document goes out when it is full, when its time limit has passed,
or when a reading of another node arrives."""

import json
import os
import time
import unittest

import harness
from harness import Bench, GatewayCase, config_text, wait_until
from test_operations import PersistentSubscriber, persistent_bench

MAC = "AABBCCDDEEFF"
OTHER = "0123456789AB"
TOPIC = "ED/GW1/0001/Data"
BATCH = 5
BATCH_MS = 400

MOTION_KEYS = ["ts", "acc", "gyroslist", "mag"]
ENVIRONMENT_KEYS = ["ts", "temp", "humid", "press", "light", "noise"]


def report(i, mac=MAC):
    """Reading number i: even numbers are motion reports carrying i in Acc_x, odd ones
    environment reports carrying it in the pressure."""
    if i % 2 == 0:
        return ("&DT=%s,%04X,0000,03E8,0000,0001,FFFF,00D2,FF6F,FE7C\r\n" % (mac, i)).encode()
    return ("&VT=%s,00FD,01E9,%08X,002D,0000015E\r\n" % (mac, i)).encode()


def number_of(element):
    return element["acc"][0] if "acc" in element else element["press"]


def check_shapes(case, doc, mac):
    """"type" and "sn" at the top, then "data"; each element in its kind's shape."""
    case.assertEqual(list(doc), ["type", "sn", "data"], doc)
    case.assertEqual((doc["type"], doc["sn"]), ("vesk", mac), doc)
    for element in doc["data"]:
        keys = MOTION_KEYS if "acc" in element else ENVIRONMENT_KEYS
        case.assertEqual(list(element), keys, element)
        case.assertLess(abs(element["ts"] - time.time() * 1000), 120000, element)


class BatchTest(GatewayCase):
    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench(make_broker=cls.MAKE_BROKER)
        cls.bench.subscribe()
        cls.module, cls.gw = cls.bench.gateway(
            config=config_text(mac=MAC),
            env={"BLE_VESK_MQTT_BATCH": str(BATCH), "BLE_VESK_MQTT_BATCH_MS": str(BATCH_MS)})

    def setUp(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(harness.CONNECTED), "never connected to the broker")
        self.seen = len(self.bench.subscriber.messages(TOPIC))

    def new_documents(self, count, timeout):
        """Waits for `count` documents after those seen before the test; returns them
        parsed, with the time the last one arrived."""
        def got():
            docs = self.bench.subscriber.messages(TOPIC)[self.seen:]
            return docs if len(docs) >= count else None
        docs = wait_until(got, timeout)
        self.check(docs, "expected %d documents, got %r"
                   % (count, self.bench.subscriber.messages(TOPIC)[self.seen:]))
        return [json.loads(d) for d in docs]

    def check_shapes(self, doc, mac):
        check_shapes(self, doc, mac)

    def test_full_documents_keep_order_and_shapes_and_the_rest_follows_in_time(self):
        count = 2 * BATCH + 2
        self.module.write(b"".join(report(i) for i in range(count)))
        docs = self.new_documents(3, 20)
        self.assertEqual([len(d["data"]) for d in docs], [BATCH, BATCH, 2])
        for doc in docs:
            self.check_shapes(doc, MAC)
        numbers = [number_of(e) for d in docs for e in d["data"]]
        self.assertEqual(numbers, list(range(count)))
        stamps = [e["ts"] for d in docs for e in d["data"]]
        self.assertEqual(stamps, sorted(stamps))
        env = docs[0]["data"][1]
        self.assertEqual([env["temp"], env["humid"], env["light"], env["noise"]],
                         [253, 489, 350, 45])
        motion = docs[0]["data"][0]
        self.assertEqual([motion["acc"], motion["gyroslist"], motion["mag"]],
                         [[0, 0, 1000], [0, 1, -1], [210, -145, -388]])

    def test_a_batch_goes_out_when_its_time_limit_has_passed(self):
        written = time.monotonic()
        self.module.write(report(0) + report(1))
        docs = self.new_documents(1, 20)
        arrived = time.monotonic()
        self.assertEqual([number_of(e) for e in docs[0]["data"]], [0, 1])
        # Held back for the time limit (not sent at once), and sent once it had passed
        # although the document was not full.
        self.assertGreaterEqual(arrived - written, 0.75 * BATCH_MS / 1000)
        self.assertLess(arrived - written, BATCH_MS / 1000 + 5 * harness.SLOW)

    def test_a_reading_of_another_node_starts_a_new_document(self):
        self.module.write(report(0) + report(1) + report(2, mac=OTHER))
        docs = self.new_documents(2, 20)
        self.assertEqual([(d["sn"], [number_of(e) for e in d["data"]]) for d in docs],
                         [(MAC, [0, 1]), (OTHER, [2])])
        for doc in docs:
            self.check_shapes(doc, doc["sn"])


class BatchStopTest(GatewayCase):
    """A stop (SIGTERM) while a batch is pending: its readings still go out."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        # A time limit far beyond the test: only the stop can send the batch.
        cls.module, cls.gw = cls.bench.gateway(
            config=config_text(mac=MAC),
            env={"BLE_VESK_MQTT_BATCH": str(BATCH), "BLE_VESK_MQTT_BATCH_MS": "60000"})

    def tearDown(self):
        pass  # the gateway is stopped on purpose

    def test_the_pending_batch_goes_out_on_a_stop(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(harness.CONNECTED), "never connected to the broker")
        # Written apart, so that the publish task has taken the first before the others
        # come: they wait in the publish queue, not in the pending batch, when the stop
        # comes.
        for i in range(3):
            self.module.write(report(i))
            time.sleep(0.3)
        self.check(self.gw.wait_output(r"process cmd DT", count=2), "readings not received")
        self.check(self.gw.wait_output(r"process cmd vT"), "reading not received")
        time.sleep(0.5)
        self.assertEqual(self.bench.subscriber.messages(TOPIC), [], "sent before the stop")
        self.assertEqual(self.gw.stop(), 0)
        got = self.bench.subscriber.wait_messages(TOPIC, 1, 10)
        docs = [json.loads(p) for p in self.bench.subscriber.messages(TOPIC)]
        self.check(docs, "the pending batch was lost on the stop")
        self.assertEqual([[number_of(e) for e in d["data"]] for d in docs], [[0, 1, 2]], got)
        check_shapes(self, docs[0], MAC)


class BatchOutageTest(GatewayCase):
    """The broker goes away while a batch is pending, with the offline buffer on: the
    batch falls due while the broker is away and reaches the subscriber after the
    broker is back."""

    @classmethod
    def set_up_bench(cls):
        cls.bench, cls.sub_args, cls.sub_id = persistent_bench("batchsub")
        cls.module, cls.gw = cls.bench.gateway(
            config=config_text(mac=MAC),
            env={"BLE_VESK_MQTT_BATCH": str(BATCH), "BLE_VESK_MQTT_BATCH_MS": str(BATCH_MS),
                 "BLE_VESK_MQTT_OFFLINE_BUFFER": "100"})

    def test_a_batch_due_while_the_broker_is_away_arrives_after_it_is_back(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(harness.CONNECTED), "never connected to the broker")
        self.module.write(report(0) + report(1))
        self.bench.broker.stop()
        time.sleep(2 * BATCH_MS / 1000 + 1)
        self.bench.broker.start()
        self.bench.subscriber.close()
        self.bench.subscriber = PersistentSubscriber(self.sub_args, self.sub_id)
        self.check(self.gw.wait_output(harness.CONNECTED, count=2, timeout=70),
                   "no reconnection")
        self.bench.subscriber.wait_messages(TOPIC, 1, 30)
        docs = [json.loads(p) for p in self.bench.subscriber.messages(TOPIC)]
        self.check(docs, "the batch due during the outage was lost")
        self.assertEqual([number_of(e) for d in docs for e in d["data"]], [0, 1])
        check_shapes(self, docs[0], MAC)


if __name__ == "__main__":
    unittest.main()
