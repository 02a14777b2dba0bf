"""Batched documents end to end: with BLE_VESK_MQTT_BATCH and BLE_VESK_MQTT_BATCH_MS set,
readings travel several to a document, in arrival order, each element in its own shape
with its own "ts"; a document goes out when it is full, when its time limit has passed,
or when a reading of another node arrives."""

import json
import time
import unittest

import harness
from harness import Bench, GatewayCase, config_text, wait_until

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


class BatchTest(GatewayCase):
    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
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
        self.assertEqual(list(doc), ["type", "sn", "data"], doc)
        self.assertEqual((doc["type"], doc["sn"]), ("vesk", mac), doc)
        for element in doc["data"]:
            keys = MOTION_KEYS if "acc" in element else ENVIRONMENT_KEYS
            self.assertEqual(list(element), keys, element)
            self.assertLess(abs(element["ts"] - time.time() * 1000), 120000, element)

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


if __name__ == "__main__":
    unittest.main()
