"""The log's reader never sets the gateway's pace. Motion reports at the line's full speed
from a module that never waits (a line that finds the pseudo-terminal full is lost, as
on a UART without flow control), with the gateway's standard output read by a reader
that keeps up, one limited to 11 kB/s (a 115200-baud console), and one that stops
reading for 20 s: next to nothing is lost on the line (what a gateway run late by a
busy machine may lose, never the pause), every reading written is published, the log
says how many of its lines it dropped, every statistics line reaches the reader, and the
link is never restarted. A reader that has gone (standard output a pipe closed at the
other end) does not end the gateway, with the uplink off or on.

And what the lines are: with standard output the journal (JOURNAL_STREAM names it) each
line starts with its priority, "<N>", and nowhere else; bytes from the module and from
the broker reach the log escaped."""

import fcntl
import os
import re
import socket
import struct
import threading
import time

import harness
import test_gateway
from harness import CONNECTED, START_LINE, Bench, GatewayCase, config_text, wait_until

LINE_RATE = harness.LINE_BYTES_PER_SECOND / 63.0  # 63-byte motion lines a second
DROP_LINE = rb"^log: \d+ lines dropped\n$"
STATS_LINE = rb"^stats: "


def wait_drained(gw, quiet=2.0, timeout=60):
    """Waits until the reader has caught up: for `quiet` seconds no line has come but the
    statistics lines, which keep coming."""
    def caught_up():
        times = [t for t, line in gw.out.lines() if not re.match(STATS_LINE, line)]
        return times and time.monotonic() - times[-1] >= quiet
    return wait_until(caught_up, timeout)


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
    # A statistics line (and its Stats document) every 2 s: fifteen in the stream, ten in
    # the pause.
    ENV = {"BLE_VESK_MQTT_OFFLINE_BUFFER": "20000", "BLE_VESK_STATS_PERIOD": "2",
           "BLE_VESK_MQTT_STATUS": "1"}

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
        # Chatter was dropped, the statistics lines never: each Stats document the broker
        # got has its line in the log (the latest may still be on its way).
        for (name, _), (module, gw) in zip(self.ROWS, self.pairs):
            with self.subTest(reader=name):
                self.check(wait_drained(gw), "%s: the log reader never caught up" % name)
                docs = len(sub.messages("ED/%s/0001/Stats" % name))
                lines = len(gw.lines_matching(STATS_LINE))
                print("log reader %-8s: %d Stats documents, %d statistics lines"
                      % (name, docs, lines))
                self.check(docs >= self.SECONDS / 4, "%s: %d Stats documents" % (name, docs))
                self.check(lines >= docs - 1, "%s: %d statistics lines for %d Stats documents"
                           % (name, lines, docs))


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


# ---- What the lines are ------------------------------------------------------------------

# Runs the gateway with JOURNAL_STREAM naming its own standard output, as systemd does for a
# service whose output is the journal.
JOURNAL_WRAPPER = ["sh", "-c",
                   'export JOURNAL_STREAM="$(stat -L -c %d:%i /proc/$$/fd/1)"; exec "$@"', "sh"]
PREFIX = rb"^<[0-7]>"


class JournalPriorityTest(GatewayCase):
    """Three gateways, with JOURNAL_STREAM naming their standard output, unset, and naming
    another file (/dev/null). Each writes an error (a server whose scheme it does not take:
    the uplink stays off), a warning (a misspelt setting), the link's per-event lines and
    commands (debug) and statistics lines (info). Only the first one's lines carry
    priorities, each line its own, and the text after the prefix is the one the others
    write."""

    ENV = {"BLE_VESK_MQTT_SERVER": "foo://x", "BLE_VESK_MQTT_SEVER": "x",
           "BLE_VESK_STATS_PERIOD": "1"}
    # The lines, as the gateways without the journal write them, and the priority the
    # journal gets for each.
    LINES = [
        (3, rb"config error: BLE_VESK_MQTT_SERVER: 'foo://x' starts with a scheme the gateway does "
            rb"not take \(.*\), the uplink does not connect\n"),
        (4, rb"config warning: BLE_VESK_MQTT_SEVER is not a setting of this gateway, ignored\n"),
        (6, rb"Create uart pthread success!\n"),
        (7, rb"@{24}--evt == 7 !\r\n"),
        (7, rb"send cmd = AT\+RT\r\n"),
        (7, rb"start \*{22}!!\r\n"),
        (6, rb"stats: lines=\d+ readings=\d+ .*\n"),
    ]

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench(broker_config=None)
        devnull = os.stat("/dev/null")
        cls.rows = [
            ("journal", cls.bench.gateway(server="foo://x", env=cls.ENV,
                                          wrapper=JOURNAL_WRAPPER)[1], True),
            ("unset", cls.bench.gateway(server="foo://x", env=cls.ENV)[1], False),
            ("another file", cls.bench.gateway(
                server="foo://x", env=dict(cls.ENV, JOURNAL_STREAM="%d:%d" % (
                    devnull.st_dev, devnull.st_ino)))[1], False),
        ]

    def test_priorities_only_for_the_journal(self):
        for name, gw, journal in self.rows:
            with self.subTest(stream=name):
                self.check(gw.wait_output(START_LINE, timeout=30),
                           "%s: the link never reached sampling" % name)
                self.check(gw.wait_output(r"stats: ", count=2, timeout=10),
                           "%s: no statistics lines" % name)
                lines = [line for _, line in gw.out.lines()]
                prefixed = [line for line in lines if re.match(PREFIX, line)]
                if journal:
                    self.check(len(prefixed) == len(lines), "%s: lines without a priority: %r"
                               % (name, [l for l in lines if l not in prefixed][:5]))
                else:
                    self.check(not prefixed, "%s: priorities outside the journal: %r"
                               % (name, prefixed[:5]))
                for prio, text in self.LINES:
                    want = (b"<%d>" % prio if journal else b"") + text
                    self.check(gw.lines_matching(b"^" + want + b"$"),
                               "%s: no line %r" % (name, want))


class UnaskedBroker:
    """A broker of a few lines on a loopback port: it takes each CONNECT and, right after
    the CONNACK, sends one message nobody subscribed to; it acknowledges the gateway's
    QoS 1 publishes and answers its pings. It answers in the CONNECT's version, 3.1.1 or 5
    (an empty property list before the CONNACK's end and the PUBLISH's payload)."""

    def __init__(self, topic, payload):
        self.topic, self.payload = topic, payload
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listen.bind(("127.0.0.1", 0))
        self._listen.listen(4)
        self.port = self._listen.getsockname()[1]
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @staticmethod
    def _packet(kind, body):
        n, length = len(body), b""
        while True:
            byte, n = n % 128, n // 128
            length += bytes([byte | (0x80 if n else 0)])
            if not n:
                return bytes([kind]) + length + body

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._listen.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                while True:
                    kind, body = harness.read_mqtt_packet(conn)
                    if kind == 0x10:  # CONNECT: "MQTT", then the protocol level
                        props = b"\x00" if body[6] == 5 else b""
                        conn.sendall(self._packet(0x20, b"\x00\x00" + props) + self._packet(
                            0x30, struct.pack(">H", len(self.topic)) + self.topic
                            + props + self.payload))
                    elif kind & 0xF0 == 0x30 and (kind >> 1) & 3 == 1:  # PUBLISH, QoS 1
                        topic_len = struct.unpack(">H", body[:2])[0]
                        conn.sendall(b"\x40\x02" + body[2 + topic_len:4 + topic_len])
                    elif kind == 0xC0:  # PINGREQ
                        conn.sendall(b"\xd0\x00")
                    elif kind == 0xE0:  # DISCONNECT
                        return
            except (EOFError, OSError):
                return

    def close(self):
        self._closed = True
        self._listen.close()


class EscapedBytesTest(GatewayCase):
    """A module that refuses the inertial channel with an escape sequence after its status
    (ESC [ 2 J clears a terminal, BEL rings it), and a broker that sends, unasked, a
    message whose topic and payload hold control bytes, bytes beyond ASCII and a
    backslash: the log shows them escaped, and not one raw ESC or BEL byte reaches it."""

    TOPIC = b"ED/\x1b[2J\x07/caf\xc3\xa9\\x"
    PAYLOAD = b"\x1b]0;owned\x07 ok \x9b31m\xff"

    @classmethod
    def set_up_bench(cls):
        cls.broker = UnaskedBroker(cls.TOPIC, cls.PAYLOAD)
        cls.bench = Bench(broker_config=None)
        cls.module, cls.gw = cls.bench.gateway(server="127.0.0.1:%d" % cls.broker.port)
        cls.module.ANSWERS = [(prefix, b"&IT=01\x1b[2J\x07\\\r\n" if prefix == b"AT+IT="
                               else answer) for prefix, answer in harness.FakeModule.ANSWERS]
        # The broker's message under 5 as well, whatever the build's default version.
        cls.module_5, cls.gw_5 = cls.bench.gateway(server="127.0.0.1:%d" % cls.broker.port,
                                                   env={"BLE_VESK_MQTT_VERSION": "5"})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.broker.close()

    def test_outside_bytes_are_escaped(self):
        expected = [
            rb"^link: the module answered &IT=01\\x1b\[2J\\x07\\\\ to AT\+IT, restarting",
            rb"^     topic: ED/\\x1b\[2J\\x07/caf\\xc3\\xa9\\\\x\n$",
            rb"^   message: \\x1b\]0;owned\\x07 ok \\x9b31m\\xff\n$",
        ]
        for gw, patterns in ((self.gw, expected), (self.gw_5, expected[1:])):
            for pattern in patterns:
                self.check(gw.wait_output(pattern, timeout=30), "no line %r" % pattern)
            data = gw.out.data()
            self.check(b"\x1b" not in data and b"\x07" not in data and b"\x9b" not in data,
                       "raw bytes of the module or the broker in the log")
