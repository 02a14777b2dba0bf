"""The log's reader never sets the gateway's pace. Motion reports at the line's full speed
from a module that never waits (a line that finds the pseudo-terminal full is lost, as
on a UART without flow control), with the gateway's standard output read by a reader
that keeps up, one limited to 11 kB/s (a 115200-baud console), and one that stops
reading for 20 s: next to nothing is lost on the line (what a gateway run late by a
busy machine may lose, never the pause), every reading written is published, the log
says how many of its lines it dropped, and the link is never restarted. And a reader
that has gone (standard output a pipe closed at the other end) does not end the
gateway, with the uplink off or on."""

import fcntl
import os
import re
import threading
import time

import harness
import test_gateway
from harness import CONNECTED, Bench, GatewayCase, config_text, wait_until

LINE_RATE = harness.LINE_BYTES_PER_SECOND / 63.0  # 63-byte motion lines a second
DROP_LINE = rb"^log: \d+ lines dropped\n$"


class ThrottledOutput(harness.OutputCollector):
    """Reads the gateway's output at most `rate` bytes a second, as a slow console does
    (a token bucket a tenth of a second deep)."""

    def __init__(self, stream, rate=11000):
        self._rate = rate
        self._tokens = 0.0
        self._last = time.monotonic()
        super().__init__(stream)

    def _next_chunk(self):
        while True:
            now = time.monotonic()
            self._tokens = min(self._rate / 10.0,
                               self._tokens + (now - self._last) * self._rate)
            self._last = now
            if self._tokens >= 256:
                break
            time.sleep(0.02)
        try:
            chunk = os.read(self._stream.fileno(), int(self._tokens))
        except OSError:
            return b""
        self._tokens -= len(chunk)
        return chunk


class PausingOutput(harness.OutputCollector):
    """Reads the gateway's output at once, except for the pause asked by pause()."""

    def __init__(self, stream):
        self._resume_at = 0.0
        super().__init__(stream)

    def pause(self, seconds):
        self._resume_at = time.monotonic() + seconds

    def _next_chunk(self):
        while time.monotonic() < self._resume_at:
            time.sleep(0.05)
        try:
            return os.read(self._stream.fileno(), 65536)
        except OSError:
            return b""


class ClosedOutput(harness.OutputCollector):
    """A reader that has gone: the read end is closed at once, the gateway's writes
    meet EPIPE."""

    def __init__(self, stream):
        stream.close()
        super().__init__(None)

    def _next_chunk(self):
        return b""

    def join(self, timeout=5.0):
        self._thread.join(timeout)


class Stream:
    """Motion reports at the line's full speed on the module's pseudo-terminal, made
    non-blocking: a report that does not fit whole when it is due is lost (counted)."""

    def __init__(self, module, mac, seconds):
        self.module, self.mac, self.seconds = module, mac, seconds
        self.written = self.lost = 0
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        flags = fcntl.fcntl(self.module.master, fcntl.F_GETFL)
        fcntl.fcntl(self.module.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        self._thread.start()

    def join(self):
        self._thread.join()

    def _run(self):
        started = time.monotonic()
        i = 0
        # A part of a line is on the wire: the next line written whole goes with it, and
        # is lost too.
        garbled = False
        while True:
            elapsed = time.monotonic() - started
            if elapsed >= self.seconds:
                break
            due = int(elapsed * LINE_RATE)
            while i < due:
                line = test_gateway.motion_line(self.mac, i)
                try:
                    n = os.write(self.module.master, line)
                except BlockingIOError:
                    n = 0
                if n == len(line) and not garbled:
                    self.written += 1
                else:
                    self.lost += 1
                if n == len(line):
                    garbled = False
                elif n > 0:
                    garbled = True
                i += 1
            time.sleep(0.002)


class SlowReaderTest(GatewayCase):
    """Three gateways streamed at once, each with its own reader of the log."""

    MAC = "AABBCCDDEEFF"
    SECONDS = 30.0
    PAUSE_AFTER, PAUSE_FOR = 3.0, 20.0
    # Reports the line may lose to a machine that runs the gateway late (the
    # pseudo-terminal holds about 65 of them, 0.2 s of the stream): one in a hundred. A
    # log reader that set the pace would lose the stream for the whole pause, two thirds
    # of it.
    LOSS_ALLOWED = 0.01
    # Three gateways fed at the line's full speed: two of ctest's -j slots.
    CTEST_PROCESSORS = 2
    # (module and sn of the topic, reader)
    ROWS = [("KEEPSUP", harness.OutputCollector),
            ("SLOW", ThrottledOutput),
            ("STOPPED", PausingOutput)]

    # The three streams go through one broker: on a slow machine (an emulator) the
    # acknowledgements may lag the line for a while, and the outbox's 256 readings would
    # overflow although no log reader is to blame. The offline buffer holds such a lag.
    ENV = {"BLE_VESK_MQTT_OFFLINE_BUFFER": "20000"}

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.pairs = [cls.bench.gateway(config=config_text(mac=cls.MAC, module=name),
                                       collector=reader, env=cls.ENV)
                     for name, reader in cls.ROWS]

    def test_the_log_reader_sets_no_pace(self):
        for _, gw in self.pairs:
            self.wait_streaming(gw)
            self.check(gw.wait_output(CONNECTED), "never connected to the broker")
        streams = [Stream(module, self.MAC, self.SECONDS) for module, _ in self.pairs]
        for s in streams:
            s.start()
        time.sleep(self.PAUSE_AFTER)
        self.pairs[2][1].out.pause(self.PAUSE_FOR)
        for s in streams:
            s.join()
        # Module resets up to the end of the stream: later, waiting for the slow readers,
        # the node is silent for real.
        resets = [module.commands().count(b"AT+RT\r\n") for module, _ in self.pairs]
        ended = time.monotonic()

        sub = self.bench.subscriber
        print()
        for (name, _), (module, gw), s in zip(self.ROWS, self.pairs, streams):
            topic = "ED/%s/0001/Data" % name
            got = sub.wait_messages(topic, s.written, 60)
            print("log reader %-8s: readings written %d, lost on the line %d, published %d"
                  % (name, s.written, s.lost, len(got)))
        for (name, _), (module, gw), s, reset in zip(self.ROWS, self.pairs, streams, resets):
            with self.subTest(reader=name):
                topic = "ED/%s/0001/Data" % name
                self.check(s.lost <= (s.written + s.lost) * self.LOSS_ALLOWED,
                           "%s: %d reports lost on the line" % (name, s.lost))
                got = sub.messages(topic)
                self.check(len(got) == s.written, "%s: %d of %d readings published"
                           % (name, len(got), s.written))
                seqs = set(int(m.group(1)) & 0xFFFF for m in
                           (re.search(rb'"acc":\[(-?\d+),', p) for p in got) if m)
                self.check(len(seqs) == min(s.written, 65536),
                           "%s: %d distinct readings published" % (name, len(seqs)))
                self.check(reset == 1, "%s: the module was reset %d times" % (name, reset))
                self.check(not [t for t, _ in gw.lines_matching(r"^link: .*restarting")
                                if t < ended], "%s: the link was restarted" % name)
        # The slow readers saw the log drop lines, and the log says so; the reader that
        # keeps up lost none.
        for (name, _), (module, gw) in zip(self.ROWS[1:], self.pairs[1:]):
            self.check(gw.wait_output(DROP_LINE, timeout=40),
                       "%s: no 'log: N lines dropped' line" % name)
        self.check(not self.pairs[0][1].lines_matching(DROP_LINE),
                   "the reader that keeps up lost log lines")


class ClosedStdoutTest(GatewayCase):
    """Standard output a pipe whose reader has gone, with the uplink off and on."""

    MAC = "AABBCCDDEEFF"
    REPORTS = 20

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.off = cls.bench.gateway(config=config_text(mac=cls.MAC, module="OFF"),
                                    env={"BLE_VESK_MQTT_ENABLE": "0"},
                                    collector=ClosedOutput)
        cls.on = cls.bench.gateway(config=config_text(mac=cls.MAC, module="ON"),
                                   collector=ClosedOutput)

    def test_the_gateway_runs_on(self):
        for name, (module, gw), publishes in (("uplink off", self.off, False),
                                              ("uplink on", self.on, True)):
            with self.subTest(name):
                # The log cannot be read: the conversation shows how far the link got.
                self.check(wait_until(lambda: any(c.startswith(b"AT+CF=")
                                                  for c in module.commands()), 30),
                           "%s: the link never reached the configuration (status %s)"
                           % (name, gw.proc.poll()))
                time.sleep(1)  # the answer to AT+CF, and the start of sampling
                for i in range(self.REPORTS):
                    module.write(test_gateway.motion_line(self.MAC, i))
                if publishes:
                    got = self.bench.subscriber.wait_messages("ED/ON/0001/Data",
                                                              self.REPORTS, 20)
                    self.check(len(got) == self.REPORTS, "%s: %d of %d readings published"
                               % (name, len(got), self.REPORTS))
                time.sleep(2)
                self.check(gw.proc.poll() is None,
                           "%s: the gateway ended with status %s" % (name, gw.proc.poll()))
