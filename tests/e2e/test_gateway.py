"""The gateway end to end over plain TCP: the module conversation on the wire, the
published documents, a long burst of reports, a broker that goes away and comes back,
and a broker that refuses."""

import json
import os
import re
import shutil
import signal
import time
import unittest

import harness
from harness import CONNECTED, CONNECT_FAILED, Bench, Gateway, GatewayCase, SimModule, \
    config_text, load_captures, load_reports, scratch_dir, wait_until


def motion_line(mac, i):
    """A motion report that carries its sequence number in Acc_x and, mixed, in Acc_y."""
    return ("&DT=%s,%04X,%04X,03E8,0000,0001,FFFF,00D2,FF6F,FE7C\r\n"
            % (mac, i & 0xFFFF, (i ^ 0x5A5A) & 0xFFFF)).encode()


def signed16(v):
    return v - 0x10000 if v & 0x8000 else v


class ConversationAndPayloadTest(GatewayCase):
    """Two gateways with different modes and periods on one broker: the command lines
    they send, and the documents the first one publishes. Beside them, one gateway for
    each wire capture of tests/data/captures, its module the simulator playing the
    capture: the documents it publishes are those the capture's .expected file holds."""

    # (mode, period, inertial switch, environmental switch, first 8 chars of the word)
    CASES = [
        (3, 1000, b"01", b"01", b"19CF0307"),
        (2, 500, b"00", b"01", b"18C80307"),
    ]
    MACS = ["AABBCCDDEEFF", "0123456789AB"]

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.pairs = [cls.bench.gateway(config=config_text(mac=mac, mode=mode, freq=freq,
                                                          module="GW%d" % n, sn="0001"))
                     for n, (mac, (mode, freq, *_)) in enumerate(zip(cls.MACS, cls.CASES))]
        cls.replays = []
        for n, (path, length, docs) in enumerate(load_captures()):
            cls.replays.append(cls.start_replay(path, length, docs, "CAP%d" % n))

    @classmethod
    def start_replay(cls, path, length, docs, module):
        """The simulator plays the capture from the moment the gateway opens the line, and
        stays after it so that no hang-up follows. Reports may come before the broker
        connection is up: the offline buffer keeps them."""
        workdir = scratch_dir("vcap")
        link = os.path.join(workdir, "ttyBLE")
        replay = {"name": os.path.basename(path), "docs": docs, "dir": workdir,
                  "topic": "ED/%s/0001/Data" % module, "sim": None, "gw": None,
                  "ends": time.monotonic() + length * harness.SLOW}
        replay["sim"] = SimModule(link, ["--replay", path, "--duration", "600"])
        wait_until(lambda: os.path.islink(link), 10)
        replay["gw"] = Gateway(workdir, link, "127.0.0.1:%d" % cls.bench.broker.port,
                               config=config_text(mac="02891B550346", mode=3, freq=1000,
                                                  module=module, sn="0001"),
                               env={"BLE_VESK_MQTT_OFFLINE_BUFFER": "1000"})
        return replay

    @classmethod
    def tearDownClass(cls):
        for replay in getattr(cls, "replays", []):
            if replay["gw"]:
                replay["gw"].stop()
            if replay["sim"]:
                replay["sim"].stop()
            shutil.rmtree(replay["dir"], ignore_errors=True)
        super().tearDownClass()

    def test_command_lines_in_order(self):
        for (module, gw), mac, (mode, freq, it, et, word_head) in zip(self.pairs, self.MACS,
                                                                       self.CASES):
            with self.subTest(mode=mode, freq=freq):
                self.wait_streaming(gw)
                mac_b = mac.encode()
                cmds = module.commands()
                self.check(len(cmds) == 5, "expected five commands, got %r" % cmds)
                self.assertEqual(cmds[:4], [
                    b"AT+RT\r\n",
                    b"AT+CN=" + mac_b + b"\r\n",
                    b"AT+IT=" + mac_b + b"," + it + b"\r\n",
                    b"AT+ET=" + mac_b + b"," + et + b"\r\n",
                ])
                m = re.fullmatch(rb"AT\+CF=" + mac_b + rb",([0-9A-F]{16})\r\n", cmds[4])
                self.check(m, "configuration line %r" % cmds[4])
                word = m.group(1)
                self.assertEqual(word[:8], word_head)
                self.assertLess(abs(int(word[8:], 16) - time.time()), 120,
                                "time stamp of %r is not now" % word)

    def test_documents_byte_for_byte(self):
        module, gw = self.pairs[0]
        self.wait_streaming(gw)
        topic = "ED/GW0/0001/Data"
        for n, (wire, expected) in enumerate(load_reports(), start=1):
            with self.subTest(wire=wire):
                module.write(wire)
                got = self.bench.subscriber.wait_messages(topic, n, 20)
                self.check(len(got) >= n, "no document for %r" % wire)
                self.assertEqual(self.split_ts(got[n - 1]), expected)
        self.assertEqual(len(self.bench.subscriber.messages(topic)), len(load_reports()))

    def test_every_capture_gives_its_expected_documents(self):
        self.assertTrue(self.replays, "no wire captures found")
        for replay in self.replays:
            with self.subTest(capture=replay["name"]):
                want = replay["docs"]
                self.bench.subscriber.wait_messages(replay["topic"], len(want),
                                                    replay["ends"] - time.monotonic() + 30)
                # Whatever else the gateway made of the capture is out soon after its end.
                time.sleep(max(0.0, replay["ends"] + 2 * harness.SLOW - time.monotonic()))
                got = self.bench.subscriber.messages(replay["topic"])
                output = b"".join(line for _, line in replay["gw"].out.lines())
                self.assertEqual([self.split_ts(d) for d in got], want,
                                 "gateway output:\n%s" % output.decode(errors="replace"))
                self.assertIsNone(replay["gw"].proc.poll(), "the gateway exited")


class OneGatewayCase(GatewayCase):
    """One broker with a subscriber, and one module-and-gateway pair on it."""

    MAC = "AABBCCDDEEFF"

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench(make_broker=cls.MAKE_BROKER)
        cls.bench.subscribe()
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=cls.MAC))

    def wait_streaming_and_connected(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED), "never connected to the broker")


class BurstTest(OneGatewayCase):
    """2,000 motion reports, several per write, as fast as the 230400-baud line takes
    them."""

    COUNT = 2000
    PER_WRITE = 8

    def test_every_report_once_in_order(self):
        self.wait_streaming_and_connected()
        lines = [motion_line(self.MAC, i) for i in range(self.COUNT)]
        started = time.monotonic()
        sent = 0
        for k in range(0, self.COUNT, self.PER_WRITE):
            # Paced at the module's line speed: a pseudo-terminal has none of its own.
            wait = started + sent / harness.LINE_BYTES_PER_SECOND - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            chunk = b"".join(lines[k:k + self.PER_WRITE])
            self.module.write(chunk)
            sent += len(chunk)
        written = time.monotonic()
        got = self.bench.subscriber.wait_messages("ED/GW1/0001/Data", self.COUNT, 120)
        arrived = time.monotonic()
        print("\n%d reports: written in %.2f s, all delivered %.2f s after the first write"
              % (self.COUNT, written - started, arrived - started))
        seq = [json.loads(p)["data"][0]["acc"][0] for p in got]
        missing = sorted(set(range(self.COUNT)) - set(seq))
        self.check(len(got) == self.COUNT and seq == list(range(self.COUNT)),
                   "%d documents, %d missing (first %r), out of order or repeated: %s"
                   % (len(got), len(missing), missing[:10], seq != sorted(set(seq))))
        for i, payload in enumerate(got):
            doc = json.loads(payload)["data"][0]
            self.assertEqual(doc["acc"], [i, signed16(i ^ 0x5A5A), 1000], payload)
            self.assertEqual(doc["gyroslist"], [0, 1, -1], payload)
            self.assertEqual(doc["mag"], [210, -145, -388], payload)


class BrokerRestartTest(GatewayCase):
    """The broker is away when the gateway starts, comes up, goes away while reports
    stream, and comes back on the same port."""

    MAC = "AABBCCDDEEFF"
    TOPIC = "ED/GW1/0001/Data"

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.broker.stop()
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=cls.MAC))

    def test_publishing_resumes_after_restart(self):
        # Three failed attempts first (pauses of at most 1, 2 and then 4 s), so a pause
        # that did not start over after a connection the broker acknowledged documents on
        # would be drawn from up to 8 s before the reconnection below.
        self.check(self.gw.wait_output(CONNECT_FAILED, count=3, timeout=30),
                   "the gateway did not retry while the broker was away")
        self.bench.broker.start()
        self.bench.subscribe()
        self.check(self.gw.wait_output(CONNECTED, timeout=30), "never connected to the broker")
        self.wait_streaming(self.gw)
        self.module.start_stream(lambda i: motion_line(self.MAC, i), 0.05)
        self.check(self.bench.subscriber.wait_messages(self.TOPIC, 5, 20),
                   "nothing published before the restart")

        self.bench.broker.stop()
        self.check(self.gw.wait_output(r"^Connection lost", timeout=20),
                   "the gateway did not notice the broker going away")
        lost = self.gw.lines_matching(r"^Connection lost")[0][0]
        self.check(wait_until(lambda: harness.pauses(self.gw, since=lost), 10),
                   "no pause after the loss")
        ceiling = harness.pauses(self.gw, since=lost)[0][2]
        self.check(ceiling == 1, "after a connection that carried acknowledgements the pause "
                   "was drawn from up to %d s, not 1 s" % ceiling)
        self.bench.broker.start()
        back = time.monotonic()
        sent_before = self.module.streamed
        sub = self.bench.resubscribe()

        self.check(self.gw.wait_output(CONNECTED, count=2, timeout=70),
                   "no reconnection after the broker came back")
        reconnected = self.gw.lines_matching(CONNECTED)[1][0]
        self.check(wait_until(lambda: [p for p in sub.messages(self.TOPIC)
                                       if json.loads(p)["data"][0]["acc"][0] > sent_before],
                              20),
                   "nothing published after the restart")
        delay = reconnected - back
        print("\nreconnected %.2f s after the broker was back" % delay)
        # One lost connection: the next attempt comes within the first step, 1 s, plus a
        # few seconds of margin for a loaded machine. Retries that stopped take far longer.
        self.assertLess(delay, 1 + 6 * harness.SLOW)


class StalledBrokerTest(OneGatewayCase):
    """The broker stops answering (SIGSTOP) while reports stream, its TCP connection left
    open: the gateway gives the connection up once nothing has been acknowledged for
    15 s, well before the keep-alive would notice, and goes on publishing once the
    broker answers again."""

    TOPIC = "ED/GW1/0001/Data"
    GIVE_UP = r"^MQTT: no acknowledgement for 15 s, giving the connection up"

    def test_a_silent_broker_is_given_up(self):
        self.wait_streaming_and_connected()
        self.module.start_stream(lambda i: motion_line(self.MAC, i), 0.005)
        self.check(self.bench.subscriber.wait_messages(self.TOPIC, 5, 20),
                   "nothing published")
        stopped = time.monotonic()
        os.kill(self.bench.broker.proc.pid, signal.SIGSTOP)
        try:
            gave_up = self.gw.wait_output(self.GIVE_UP, timeout=60)
        finally:
            os.kill(self.bench.broker.proc.pid, signal.SIGCONT)
        self.check(gave_up, "the silent broker was never given up")
        noticed = self.gw.lines_matching(self.GIVE_UP)[0][0] - stopped
        print("\nsilent broker given up %.1f s after it stopped answering" % noticed)
        self.check(noticed < 15 + 10 * harness.SLOW, "given up only after %.1f s" % noticed)
        self.check(not self.gw.lines_matching(r"^Failed to start sendMessage"),
                   "the library refused sends: it was handed more than the outbox's window")
        resumed_from = self.module.streamed
        self.check(wait_until(lambda: [p for p in self.bench.subscriber.messages(self.TOPIC)
                                       if json.loads(p)["data"][0]["acc"][0] > resumed_from],
                              60),
                   "nothing published after the broker answered again")
        self.module.stop_stream()


class RefusingBrokerTest(GatewayCase):
    """Nothing listens on the broker's port: every attempt is refused at once. The will is
    retained, and a broker node that is down says nothing of retained messages."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench(broker_config=None)
        cls.module, cls.gw = cls.bench.gateway(server="127.0.0.1:%d" % harness.free_port(),
                                               env={"BLE_VESK_MQTT_STATUS": "1"})

    def test_one_attempt_per_backoff_step(self):
        self.check_retried_with_backoff(self.gw, "closed port")
        self.check(len(self.gw.lines_matching(CONNECT_FAILED)) >= 3, "fewer than 3 attempts")
        self.check(not self.gw.lines_matching(r"retained"),
                   "a closed port taken for a broker without retained messages")


class ForbiddenTopicTest(GatewayCase):
    """A broker whose access rules forbid the data topic and that can say so only by
    closing the connection at every document on it, whatever its size (MQTT 3.1.1). The
    gateway keeps every reading, says once that the broker closes the connection at
    every document on its topic, and waits longer before each connect (the pause never
    starts over: no connection carries an acknowledgement). Once the rule is lifted
    every reading arrives."""

    MAC = "AABBCCDDEEFF"
    TOPIC = "ED/GW1/0001/Data"
    SAID = (r"^MQTT: the broker closes the connection at every document on "
            r"ED/GW1/0001/Data: check its access rules$")

    @classmethod
    def set_up_bench(cls):
        cls.broker = harness.ForbiddingBroker(cls.TOPIC)
        cls.bench = Bench(broker_config=None)
        cls.module, cls.gw = cls.bench.gateway(
            server="127.0.0.1:%d" % cls.broker.port, config=config_text(mac=cls.MAC),
            # The fake broker speaks 3.1.1 alone; under 5 a PUBACK's reason code says it.
            env={"BLE_VESK_MQTT_VERSION": "3.1.1",
                 "BLE_VESK_MQTT_OFFLINE_BUFFER": "2000", "BLE_VESK_LOG_READINGS": "0",
                 "BLE_VESK_STATS_PERIOD": "1"})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.broker.close()

    def check(self, cond, msg):
        super().check(cond, "%s\n%s" % (msg, self.broker.report()))

    def arrived(self):
        return {json.loads(p)["data"][0]["acc"][0] for p in self.broker.taken(self.TOPIC)}

    def test_readings_kept_and_the_pause_grows(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED, timeout=30), "never connected")
        self.module.start_stream(lambda i: motion_line(self.MAC, i), 0.05)
        self.check(self.gw.wait_output(self.SAID, timeout=40),
                   "never said that the broker refuses every document on the topic")
        said = self.gw.lines_matching(self.SAID)[0][0]
        self.check(wait_until(lambda: harness.pauses(self.gw, since=said), 10),
                   "no pause after the verdict")
        drawn = harness.pauses(self.gw)
        ceilings = [c for _, _, c in drawn]
        print("\nforbidden topic: %d connects closed at a document, pauses %r"
              % (len(self.broker.refusals), [(p, c) for _, p, c in drawn]))
        # The first loss, then three refusals of the same document before the verdict.
        self.check(len(ceilings) >= 4 and ceilings == harness.doubling_ceilings(len(ceilings)),
                   "the pause did not grow at each refusal: ceilings %r" % ceilings)
        self.check(all(p <= c for _, p, c in drawn), "a pause past its ceiling")

        self.broker.allow()
        self.check(wait_until(lambda: self.broker.taken(self.TOPIC), 40),
                   "nothing taken once the rule was lifted")
        time.sleep(1)
        self.module.stop_stream()
        written = self.module.streamed
        wait_until(lambda: len(self.arrived()) >= written, 20)
        missing = sorted(set(range(written)) - self.arrived())
        self.check(not missing, "%d of %d readings lost (first %r)"
                   % (len(missing), written, missing[:10]))
        self.check(not self.gw.lines_matching(r"dropping its"), "a reading dropped as refused")
        self.check(len(self.gw.lines_matching(self.SAID)) == 1, "the verdict said more than once")
        stats = self.gw.lines_matching(r"^stats: ")
        self.check(stats and b" drop_refused=0" in stats[-1][1],
                   "readings counted as refused: %r" % (stats[-1:],))


if __name__ == "__main__":
    unittest.main()
