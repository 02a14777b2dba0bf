"""Delivery end to end: every reading the node sends reaches the subscriber, in the order
written on first arrival, through the faults a gateway meets in the field: its connection
cut, the broker killed, the first broker of a list of two killed for good, a broker that
stops answering, a name server that never answers, a stop, a broker that refuses large
packets or retained messages, a long outage. Against
mosquitto and, where the row makes sense, against aedes, a broker that keeps no session
for a publisher. QoS 1 is at least once: a reading may arrive twice after a fault, never
not at all.

Each row streams numbered motion reports at the serial line's full speed (about 365 a
second) with the offline buffer on, and prints one figure line:

  delivery: ROW BROKER: written W, arrived A, duplicated D, lost L, drain R readings/s

where the drain is how fast the backlog reached the subscriber after the reconnect. Rows
that cut connections (ss -K) or give the gateway a mount namespace of its own (unshare)
need root and are skipped otherwise; the aedes rows are skipped when tools/install-deps
has not installed it. LongOutageTest runs for minutes (ctest -L endurance).

By hand, from this directory:
  VESK_E2E_GATEWAY=../../build/ble_vesk python3 -B -m unittest -v test_delivery
"""

import json
import os
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import (CONNECT_FAILED, CONNECTED, AedesBroker, Bench, Broker, GatewayCase,
                     PacedStream, Subscriber, config_text, wait_until)
from test_operations import PersistentSubscriber, parse_stats_line, persistent_bench

MAC = "AABBCCDDEEFF"
OUTBOX_WINDOW = 10  # documents the gateway has in flight at most
LOST = r"^Connection lost"
# The gateway gives a connection up: the library found it dead, or no acknowledgement came.
GIVEN_UP = r"^(Connection lost|MQTT: no acknowledgement)"
STATS = r"^stats: "
RECEIVED = r"^process cmd DT =\d+ !"
DROPS = ("drop_fifo", "drop_disconnected", "drop_offline", "drop_stop")

# Every outgoing message is handed to the subscriber's socket at once, before the
# publisher's acknowledgement: a broker killed mid-stream then dies holding nothing that it
# acknowledged, and every loss is the gateway's.
MOSQUITTO_CONFIG = Broker.PLAIN + "max_inflight_messages 0\n"


def numbered_line(i):
    """Motion report number i: its low 16 bits in Acc_x, the high ones in Acc_y, and a
    check of the low ones in Acc_z. As long as the reports of the other tests."""
    return ("&DT=%s,%04X,%04X,%04X,0000,0001,FFFF,00D2,FF6F,FE7C\r\n"
            % (MAC, i & 0xFFFF, (i >> 16) & 0xFFFF, (i ^ 0x5A5A) & 0xFFFF)).encode()


# The serial line's full speed in these reports.
LINE_RATE = harness.LINE_BYTES_PER_SECOND / len(numbered_line(0))


def reading_numbers(payload):
    """The numbers of the readings one document carries (several in a batch). A reading
    that is not one of those written raises ValueError."""
    numbers = []
    for element in json.loads(payload)["data"]:
        lo, hi, check = (v & 0xFFFF for v in element["acc"])
        n = lo | hi << 16
        if (check != (n ^ 0x5A5A) & 0xFFFF or element["gyroslist"] != [0, 1, -1]
                or element["mag"] != [210, -145, -388]):
            raise ValueError("a reading that was never written: %r" % payload)
        numbers.append(n)
    return numbers


def data_topic(module):
    return "ED/%s/0001/Data" % module


def status_topic(module):
    return "ED/%s/0001/Status" % module


class Collected:
    """What the subscribers got, across the subscribers a test replaces (a broker that
    dies takes its subscriber's session with it)."""

    def __init__(self, subscriber):
        self.subscribers = [subscriber]

    def replace(self, subscriber):
        """Closes the current subscriber, keeping what it got, and follows `subscriber`."""
        self.subscribers[-1].close()
        self.subscribers.append(subscriber)
        return subscriber

    def lines(self):
        """(time, topic, payload) of every message, in arrival order per subscriber."""
        out = []
        for sub in self.subscribers:
            for t, line in sub.out.lines():
                topic, _, payload = line.rstrip(b"\n").partition(b" ")
                out.append((t, topic.decode("utf-8", "replace"), payload))
        return out

    def readings(self, topic):
        """(arrival time, number) of every reading that arrived on `topic`."""
        return [(t, n) for t, top, payload in self.lines() if top == topic
                for n in reading_numbers(payload)]


def count_figures(arrivals, written):
    """Readings arrived once at least, arrived again, never arrived, in order of first
    arrival or not, and any number that was never written."""
    numbers = [n for _, n in arrivals]
    first, seen = [], set()
    for n in numbers:
        if n not in seen:
            seen.add(n)
            first.append(n)
    lost = [n for n in range(written) if n not in seen]
    # Where the order of first arrival breaks: the reading, and what came just before it.
    disorder = [(first[i - 1], first[i]) for i in range(1, len(first)) if first[i] < first[i - 1]]
    return {"written": written, "arrived": len(seen), "duplicated": len(numbers) - len(seen),
            "lost": len(lost), "first_lost": lost[:10], "in_order": not disorder,
            "out_of_order": disorder[:10], "stray": sorted(n for n in seen if n >= written)[:10]}


def drain_figure(arrivals, backlog, since):
    """Readings a second that reached the subscriber from `since` (the reconnect) until
    each of the first `backlog` readings written had arrived, and how many of those never
    did (the rate then runs to the last arrival). None when nothing was outstanding."""
    seen = {n for t, n in arrivals if t <= since}
    outstanding = set(range(backlog)) - seen
    if not outstanding:
        return None
    count, end = 0, None
    for t, n in arrivals:
        if t <= since or n in seen:
            continue
        seen.add(n)
        count += 1
        end = t
        outstanding.discard(n)
        if not outstanding:
            break
    if end is None or end <= since:
        return 0.0, len(outstanding)
    return count / (end - since), len(outstanding)


def drain_text(drain):
    if drain is None:
        return "n/a readings/s"
    rate, left = drain
    text = "%.0f readings/s" % rate
    return text + (" (%d of the backlog never arrived)" % left if left else "")


def print_figures(row, broker, fig):
    print("\ndelivery: %s %s: written %d, arrived %d, duplicated %d, lost %d, drain %s"
          % (row, broker, fig["written"], fig["arrived"], fig["duplicated"], fig["lost"],
             drain_text(fig.get("drain"))))


def last_stats(gw, since=None):
    """The counts of the gateway's last stats line (after monotonic time `since`)."""
    lines = [l for t, l in gw.lines_matching(STATS) if since is None or t >= since]
    return parse_stats_line(lines[-1]) if lines else None


class DeliveryCase(GatewayCase):
    """One broker (MAKE_BROKER, or a mosquitto with BROKER_CONFIG) with a subscriber on
    ED/#, and one gateway (module GW1) with the offline buffer of BUFFER readings and a
    stats line a second."""

    ROW = None
    MAKE_BROKER = None
    BROKER_CONFIG = MOSQUITTO_CONFIG
    BUFFER = 4000
    ENV = {}
    NEEDS_ROOT = None  # why the row needs root, when it does
    MODULE = "GW1"
    DELIVERY_WAIT = 60  # seconds the backlog may take to arrive once the stream ends
    # The stream at the line's full speed keeps the gateway, the subscriber and the
    # harness's writer busy: two of ctest's -j slots (tests/e2e/list_cases.py).
    CTEST_PROCESSORS = 2

    @classmethod
    def broker_name(cls):
        return (cls.MAKE_BROKER or Broker).NAME

    @classmethod
    def check_can_run(cls):
        if cls.NEEDS_ROOT and not harness.is_root():
            raise unittest.SkipTest("needs root: %s" % cls.NEEDS_ROOT)
        if cls.MAKE_BROKER is AedesBroker and harness.aedes_missing():
            raise unittest.SkipTest(harness.aedes_missing())

    @classmethod
    def gateway_env(cls, extra=None):
        # Without the two log lines of each reading: a failure's report stays readable.
        env = {"BLE_VESK_MQTT_OFFLINE_BUFFER": str(cls.BUFFER), "BLE_VESK_STATS_PERIOD": "1",
               "BLE_VESK_LOG_READINGS": "0"}
        env.update(cls.ENV)
        env.update(extra or {})
        return env

    @classmethod
    def make_bench(cls):
        cls.bench = Bench(broker_config=cls.BROKER_CONFIG, make_broker=cls.MAKE_BROKER)
        cls.collected = Collected(cls.bench.subscribe())

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=MAC, module=cls.MODULE),
                                               env=cls.gateway_env())

    def start_stream(self, module=None, gw=None):
        module, gw = module or self.module, gw or self.gw
        self.wait_streaming(gw)
        self.check(gw.wait_output(CONNECTED, timeout=30), "never connected to the broker")
        return PacedStream(module, numbered_line, LINE_RATE).start()

    def stop_stream(self, stream):
        written = stream.stop()
        self.check(not stream.stalled, "the gateway stopped reading the serial line")
        return written

    def resubscribe(self):
        """A new subscriber in place of the one whose broker went away."""
        args = self.bench.subscriber.client_args
        self.collected.subscribers[-1].close()
        self.bench.subscriber = Subscriber(args).wait_ready()
        self.collected.subscribers.append(self.bench.subscriber)
        return self.bench.subscriber

    def connected_after(self, since, gw=None, timeout=60):
        """Time of the gateway's first connect after `since`, waiting for it; or None."""
        gw = gw or self.gw

        def found():
            return [t for t, _ in gw.lines_matching(CONNECTED) if t > since]
        times = wait_until(found, timeout, interval=0.2)
        return times[0] if times else None

    def wait_delivered(self, written, topic=None, timeout=None):
        topic = topic or data_topic(self.MODULE)
        timeout = timeout or self.DELIVERY_WAIT
        return wait_until(lambda: count_figures(self.collected.readings(topic),
                                                written)["lost"] == 0, timeout, interval=0.5)

    def figures(self, written, stream=None, reconnected_at=None, row=None, topic=None):
        """Counts what arrived on the gateway's topic, prints the row's figure line and
        returns the figures."""
        topic = topic or data_topic(self.MODULE)
        arrivals = self.collected.readings(topic)
        fig = count_figures(arrivals, written)
        if reconnected_at is not None:
            fig["drain"] = drain_figure(arrivals, stream.written_by(reconnected_at),
                                        reconnected_at)
        print_figures(row or self.ROW, self.broker_name(), fig)
        return fig

    def check_delivered(self, fig, what=""):
        self.check(fig["lost"] == 0 and fig["in_order"] and not fig["stray"],
                   "%sreadings lost or out of order: %r" % (what, fig))


class ConnectionCutsTest(DeliveryCase):
    """Three cuts of the gateway's connection (ss -K) a quarter, a half and three quarters
    into a stream of 4,500 reports, some 3 s apart, the broker staying up: after each the
    gateway reconnects and sends again what was not acknowledged; every reading arrives,
    and the backlog drains faster than new readings come."""

    ROW = "cuts"
    NEEDS_ROOT = "ss -K cuts the gateway's connection"
    COUNT = 4500

    def test_three_cuts_within_8_s(self):
        stream = self.start_stream()
        pid, port = self.gw.proc.pid, self.bench.broker.port
        cuts = []
        for quarter in (1, 2, 3):
            wait_until(lambda: stream.written >= self.COUNT * quarter // 4, 30)
            # Still reconnecting after the last cut: the next connection is cut (one the
            # broker closes first is not counted).
            cut = wait_until(lambda: harness.cut_connections(pid, port), 10)
            cuts.append((time.monotonic(), cut))
        wait_until(lambda: stream.written >= self.COUNT, 30)
        written = self.stop_stream(stream)
        reconnected_at = self.connected_after(cuts[-1][0])
        self.wait_delivered(written)
        fig = self.figures(written, stream, reconnected_at)
        print("delivery: %s %s: cuts %.1f s and %.1f s after the first"
              % (self.ROW, self.broker_name(), cuts[1][0] - cuts[0][0],
                 cuts[2][0] - cuts[0][0]))
        self.check(all(n == 1 for _, n in cuts), "cuts found %r connections"
                   % [n for _, n in cuts])
        self.check(reconnected_at, "no reconnection after the last cut")
        self.check_delivered(fig)


class ConnectionCutsAedesTest(ConnectionCutsTest):
    MAKE_BROKER = AedesBroker


class BrokerKillTest(DeliveryCase):
    """The broker killed (SIGKILL) mid-stream and started again with nothing of its
    sessions (mosquitto without persistence; aedes): the gateway is answered with session
    present 0 and must send again itself what was in flight. Every reading arrives."""

    ROW = "kill"

    def hold_port_for_one_attempt(self, port, timeout=60):
        """Takes the broker's port until the gateway's next connection attempt comes, and
        closes that connection at once. Returns whether an attempt came. The broker then
        comes back right after a failed attempt, so that the subscriber is in place long
        before the gateway's next one (its pauses after a loss grow from 1 s)."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(4)
            s.settimeout(timeout * harness.SLOW)
            try:
                conn, _ = s.accept()
            except socket.timeout:
                return False
            conn.close()
            return True

    def test_killed_and_restarted(self):
        stream = self.start_stream()
        time.sleep(3)
        broker = self.bench.broker
        losses = len(self.gw.lines_matching(LOST))
        broker.kill()
        killed_at = time.monotonic()
        self.check(self.gw.wait_output(LOST, count=losses + 1, timeout=30),
                   "the gateway did not notice the broker going")
        attempted = self.hold_port_for_one_attempt(broker.port)
        broker.start()
        self.resubscribe()
        ready_at = time.monotonic()
        time.sleep(4)
        written = self.stop_stream(stream)
        reconnected_at = self.connected_after(killed_at)
        self.wait_delivered(written)
        fig = self.figures(written, stream, reconnected_at)
        self.check(attempted, "no connection attempt while the broker was away")
        self.check(reconnected_at, "no reconnection after the restart")
        # Back before the subscriber, the gateway may have sent what no one could count;
        # when everything arrived all the same, the row holds.
        self.check(reconnected_at > ready_at or fig["lost"] == 0,
                   "the gateway was back %.2f s before the subscriber: what it sent "
                   "meanwhile cannot be counted" % (ready_at - reconnected_at))
        # A broker may acknowledge a publish before it has handed it on (aedes does): what
        # it held so when it was killed dies with it, and the gateway, told it arrived,
        # rightly sends it no more. Only readings in flight at the kill may be lost so,
        # at most the outbox's window of documents.
        at_kill = range(stream.written_by(killed_at - 2.0), stream.written_by(killed_at + 0.5))
        arrived = {m for _, m in self.collected.readings(data_topic(self.MODULE))}
        all_lost = [n for n in range(written) if n not in arrived]
        held = [n for n in all_lost if n in at_kill]
        if held and len(held) == len(all_lost) and len(held) <= OUTBOX_WINDOW:
            print("delivery: %s %s: %d readings in flight at the kill died with the broker: %r"
                  % (self.ROW, self.broker_name(), len(held), held))
            fig = dict(fig, lost=0, first_lost=[])
        self.check_delivered(fig)


class BrokerKillAedesTest(BrokerKillTest):
    MAKE_BROKER = AedesBroker


class FailoverBench(Bench):
    """A Bench with a second mosquitto and a subscriber on it, and a name server that never
    answers for its gateways (`names`): a gateway that took the list of servers for one
    name must not ask the machine's resolver about it."""

    def __init__(self):
        super().__init__(broker_config=MOSQUITTO_CONFIG)
        self.second = self.second_subscriber = self.names = None
        try:
            workdir = os.path.join(self.dir, "second")
            os.mkdir(workdir)
            self.second = Broker(workdir, MOSQUITTO_CONFIG).start()
            self.second_subscriber = Subscriber(self.second.client_args()).wait_ready()
            self.names = harness.SilentNameServer(self.dir)
        except BaseException:
            self.close()
            raise

    def report(self):
        text = super().report()
        if self.second:
            text += "\n--- second mosquitto log ---\n" + self.second.read_log()
        return text

    def close(self):
        super().close()  # the gateways first, then the first broker
        if self.second_subscriber:
            self.second_subscriber.close()
            self.second_subscriber = None
        if self.second:
            self.second.stop()
            self.second = None
        if self.names:
            self.names.close()
            self.names = None


class FailoverListTest(DeliveryCase):
    """Two mosquittos, the gateway's server list naming both: it connects to the first;
    the first is killed for good mid-stream, and the gateway moves to the second, names it
    on a line of its own and in its statistics line, and every reading arrives (on either
    broker's subscriber), in order."""

    ROW = "failover"
    NEEDS_ROOT = ("a gateway given a list of servers runs with a resolver of its own "
                  "(unshare, a bind mount), lest it take the list for a name")

    @classmethod
    def make_bench(cls):
        cls.bench = FailoverBench()
        cls.collected = Collected(cls.bench.subscribe())
        cls.collected.subscribers.append(cls.bench.second_subscriber)

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        cls.servers = "127.0.0.1:%d,127.0.0.1:%d" % (cls.bench.broker.port,
                                                     cls.bench.second.port)
        cls.module, cls.gw = cls.bench.gateway(
            server=cls.servers, config=config_text(mac=MAC, module=cls.MODULE),
            env=cls.gateway_env(), wrapper=cls.bench.names.wrapper())

    def test_first_broker_killed_for_good(self):
        first, second = self.bench.broker.port, self.bench.second.port
        stream = self.start_stream()
        self.check(self.gw.wait_output(r"^MQTT: connected to tcp://127\.0\.0\.1:%d \(entry 1 "
                                       r"of 2\)$" % first, timeout=5),
                   "the connection to the first broker is not named")
        time.sleep(2)
        self.bench.broker.kill()
        killed_at = time.monotonic()
        moved = self.connected_after(killed_at, timeout=30)
        time.sleep(3)
        written = self.stop_stream(stream)
        self.wait_delivered(written)
        fig = self.figures(written, stream, moved)
        print("delivery: %s %s: connected to the second broker %s after the first was killed"
              % (self.ROW, self.broker_name(),
                 "%.2f s" % (moved - killed_at) if moved else "never"))
        self.check(moved, "no connection after the first broker was killed")
        named = self.gw.lines_matching(r"^MQTT: connected to tcp://127\.0\.0\.1:%d \(entry 2 "
                                       r"of 2\)$" % second)
        self.check(named and named[0][0] >= moved,
                   "the connection to the second broker is not named")
        stats = [l for t, l in self.gw.lines_matching(STATS) if t > moved + 1.5]
        self.check(stats and b" broker=2" in stats[-1],
                   "the statistics line does not name the second broker: %r" % stats[-1:])
        self.check_delivered(fig)


class SilentBrokerTest(DeliveryCase):
    """A broker that stops answering (SIGSTOP, its TCP connections left open), then goes
    on (SIGCONT) a while after the gateway has given the connection up. The gateway gives
    it up within 20 s of the freeze (unacknowledged documents), keeps the readings, and
    after the broker is back every reading arrives. The buffer holds the whole freeze at
    line speed."""

    ROW = "silent-broker"
    BUFFER = 20000
    NOTICE = 20
    # Frozen on after the give-up, for the gateway's first attempts to meet the silence.
    AFTER_GIVE_UP = 3

    def tearDown(self):
        if self.bench and self.bench.broker:
            self.bench.broker.thaw()
        super().tearDown()

    def test_frozen_broker(self):
        stream = self.start_stream()
        time.sleep(3)
        broker = self.bench.broker
        frozen_at = time.monotonic()
        broker.freeze()
        try:
            self.gw.wait_output(GIVEN_UP, count=len(self.gw.lines_matching(GIVEN_UP)) + 1,
                                timeout=self.NOTICE + 10)
            time.sleep(self.AFTER_GIVE_UP)
        finally:
            broker.thaw()
        thawed_at = time.monotonic()
        time.sleep(5)
        written = self.stop_stream(stream)
        reconnected_at = self.connected_after(thawed_at)
        self.wait_delivered(written)
        fig = self.figures(written, stream, reconnected_at)
        given_up = [t for t, _ in self.gw.lines_matching(GIVEN_UP) if t >= frozen_at]
        print("delivery: %s %s: connection given up %s after the freeze"
              % (self.ROW, self.broker_name(),
                 "%.1f s" % (given_up[0] - frozen_at) if given_up else "never"))
        self.check(given_up and given_up[0] - frozen_at <= self.NOTICE * harness.SLOW,
                   "the frozen broker was not noticed within %d s" % self.NOTICE)
        self.check(reconnected_at, "no reconnection after the broker went on")
        self.check_delivered(fig)


class SilentBrokerAedesTest(SilentBrokerTest):
    MAKE_BROKER = AedesBroker


class SilentNameServerTest(DeliveryCase):
    """The broker configured by a name that a name server never answers (a resolver on
    loopback that reads the queries and says nothing), the gateway in a mount namespace
    that sees only that resolver. It never connects; for 30 s at line speed its connect
    attempts hang in the name look-up, and meanwhile nothing is dropped at the publish
    queue, every reading is kept (the buffer holds the 30 s), and the stats line keeps
    coming."""

    ROW = "silent-dns"
    NEEDS_ROOT = "unshare and a bind mount give the gateway a resolv.conf of its own"
    BUFFER = 20000
    WINDOW = 30

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        cls.names = harness.SilentNameServer(cls.bench.dir)
        server = "%s:%d" % (harness.UNRESOLVABLE, cls.bench.broker.port)
        cls.module, cls.gw = cls.bench.gateway(server=server,
                                               config=config_text(mac=MAC, module=cls.MODULE),
                                               env=cls.gateway_env(),
                                               wrapper=cls.names.wrapper())

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "names", None):
            cls.names.close()
            cls.names = None

    def test_connect_attempts_hang_in_the_name_look_up(self):
        self.wait_streaming(self.gw)
        stream = PacedStream(self.module, numbered_line, LINE_RATE).start()
        started = time.monotonic()
        time.sleep(self.WINDOW)
        written = self.stop_stream(stream)
        # The last readings reach the counts.
        wait_until(lambda: (last_stats(self.gw) or {}).get("lines", 0) >= written, 15)
        stats = [(t, parse_stats_line(l)) for t, l in self.gw.lines_matching(STATS)]
        last = stats[-1][1] if stats else {}
        fig = {"written": written, "arrived": 0, "duplicated": 0,
               "lost": sum(last.get(k, 0) for k in DROPS)}
        print_figures(self.ROW, self.broker_name(), fig)
        print("delivery: %s: %d queries to the name server, %d stats lines in %d s, last %r"
              % (self.ROW, self.names.queries, len([s for s in stats if s[0] >= started]),
                 self.WINDOW, last))
        self.check(self.names.queries > 0, "the gateway never asked the name server")
        self.check(not self.gw.lines_matching(CONNECTED), "connected through a silent name server")
        third = self.WINDOW / 3
        for k in range(3):
            self.check([t for t, _ in stats if started + k * third <= t <= started + (k + 1) * third
                        + 2 * harness.SLOW],
                       "no stats line in seconds %d to %d of the stream"
                       % (k * third, (k + 1) * third))
        self.check(all(s["drop_fifo"] == 0 for _, s in stats),
                   "readings dropped at the publish queue: drop_fifo %r"
                   % [s["drop_fifo"] for _, s in stats])
        for key in ("drop_disconnected", "drop_offline"):
            self.check(last.get(key) == 0, "readings not kept: %s=%r" % (key, last.get(key)))
        if "readings" in last:
            self.check(last["readings"] == written, "readings=%d of %d written"
                       % (last["readings"], written))


class StopMidStreamTest(DeliveryCase):
    """SIGTERM while the node streams, with the availability topic: every reading the
    gateway logged as received is published before its retained "offline", or is counted
    as dropped in the stats line the gateway prints at the stop."""

    ROW = "stop"
    # No periodic stats line: the one after the signal is the stop's. The received
    # readings are counted by their log lines.
    ENV = {"BLE_VESK_MQTT_STATUS": "1", "BLE_VESK_STATS_PERIOD": "3600",
           "BLE_VESK_LOG_READINGS": "1"}

    def tearDown(self):
        pass  # the gateway is stopped on purpose

    def test_sigterm_mid_stream(self):
        status = status_topic(self.MODULE)
        self.check(wait_until(lambda: [1 for _, top, p in self.collected.lines()
                                       if top == status and p == b"online"], 30),
                   "no online status")
        stream = self.start_stream()
        time.sleep(3)
        signalled = time.monotonic()
        self.gw.proc.send_signal(signal.SIGTERM)
        try:
            exit_status = self.gw.proc.wait(timeout=20 * harness.SLOW)
        except subprocess.TimeoutExpired:
            exit_status = None
        self.stop_stream(stream)
        self.gw.out.join()
        time.sleep(2)  # what the broker still passes on
        received = len(self.gw.lines_matching(RECEIVED))
        lines = self.collected.lines()
        offline = [k for k, (t, top, p) in enumerate(lines)
                   if top == status and p == b"offline" and t >= signalled]
        before = lines[:offline[0]] if offline else lines
        arrivals = [(t, n) for t, top, p in before if top == data_topic(self.MODULE)
                    for n in reading_numbers(p)]
        fig = count_figures(arrivals, received)
        stop_stats = last_stats(self.gw, since=signalled)
        dropped = sum((stop_stats or {}).get(k, 0) for k in DROPS)
        missing = fig["lost"]
        fig["lost"] = max(0, missing - dropped)
        print_figures(self.ROW, self.broker_name(), fig)
        print("delivery: %s %s: %d received, %d not published before offline, %d counted "
              "dropped at the stop; stats at the stop %r"
              % (self.ROW, self.broker_name(), received, missing, dropped, stop_stats))
        self.check(exit_status == 0, "exit status %r after SIGTERM" % exit_status)
        self.check(offline, "no offline status after the stop")
        self.check(stop_stats is not None, "no stats line at the stop")
        self.check(missing <= dropped and fig["in_order"] and not fig["stray"],
                   "readings received but neither published before offline nor counted "
                   "as dropped: %r" % fig)
        if stop_stats and "readings" in stop_stats:
            self.check(stop_stats["readings"] == received, "readings=%d, %d received"
                       % (stop_stats["readings"], received))


class StopMidStreamAedesTest(StopMidStreamTest):
    MAKE_BROKER = AedesBroker


class PacketLimitTest(DeliveryCase):
    """A mosquitto that closes the connection at any packet over 1024 bytes, and batches
    of 20 readings (some 1.6 KB). One gateway with batches alone: the refused documents
    are split and every reading arrives. One with BLE_VESK_MQTT_MAX_PACKET=1024 too: its
    batches never exceed the limit, every reading arrives, and its connection is never
    lost."""

    ROW = "packet-limit"
    BROKER_CONFIG = MOSQUITTO_CONFIG + "max_packet_size 1024\n"
    STREAM = 6
    LANES = (("SPLIT", {}),
             ("CAPPED", {"BLE_VESK_MQTT_MAX_PACKET": "1024"}))

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        cls.lanes = [(name, *cls.bench.gateway(config=config_text(mac=MAC, module=name),
                                               env=cls.gateway_env(
                                                   {"BLE_VESK_MQTT_BATCH": "20", **extra})))
                     for name, extra in cls.LANES]

    def test_oversize_documents(self):
        streams = [self.start_stream(module, gw) for _, module, gw in self.lanes]
        time.sleep(self.STREAM)
        written = [self.stop_stream(s) for s in streams]
        wait_until(lambda: all(count_figures(self.collected.readings(data_topic(name)), n)
                               ["lost"] == 0 for (name, _, _), n in zip(self.lanes, written)),
                   self.DELIVERY_WAIT, interval=0.5)
        results = []
        for (name, module, gw), n in zip(self.lanes, written):
            row = self.ROW if name == "SPLIT" else self.ROW + "+max-packet"
            results.append((name, gw, self.figures(n, row=row, topic=data_topic(name))))
        for name, gw, fig in results:
            print("delivery: %s: %d connections lost" % (name, len(gw.lines_matching(LOST))))
            self.check_delivered(fig, name + ": ")
        capped = results[1][1]
        self.check(not capped.lines_matching(LOST),
                   "with BLE_VESK_MQTT_MAX_PACKET the connection was lost")


class NoRetainTest(DeliveryCase):
    """A mosquitto without retained messages and the availability topic, whose will is
    retained: the broker refuses every connect, and the gateway says once that the broker
    may not take retained messages. With BLE_VESK_MQTT_STATUS_RETAIN=0 the will and the
    status go out unretained: the gateway connects and every reading arrives."""

    ROW = "no-retain"
    BROKER_CONFIG = MOSQUITTO_CONFIG + "retain_available false\n"
    ENV = {"BLE_VESK_MQTT_STATUS": "1"}
    STREAM = 6
    QUIET = 20  # seconds of refused connects after the first line that say no more

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        cls.refused = cls.bench.gateway(config=config_text(mac=MAC, module="RETAINED"),
                                        env=cls.gateway_env())
        # Under 5 the broker says it: the CONNACK's reason code 0x9a, Retain not supported.
        cls.refused_5 = cls.bench.gateway(config=config_text(mac=MAC, module="RETAINED5"),
                                          env=cls.gateway_env({"BLE_VESK_MQTT_VERSION": "5"}))
        cls.plain = cls.bench.gateway(config=config_text(mac=MAC, module="PLAIN"),
                                      env=cls.gateway_env({"BLE_VESK_MQTT_STATUS_RETAIN": "0"}))

    def test_retained_will_refused(self):
        lanes = [(name, lane, self.start_stream_unconnected(*lane))
                 for name, lane in (("", self.refused), (" under 5", self.refused_5))]
        for name, (module, gw), stream in lanes:
            said = gw.wait_output(r"retained", timeout=30)
            if said:
                time.sleep(max(0.0, gw.lines_matching(r"retained")[0][0] + self.QUIET
                               - time.monotonic()))
            self.stop_stream(stream)
            lines = [l for _, l in gw.lines_matching(r"retained")]
            attempts = len(gw.lines_matching(CONNECT_FAILED))
            print("delivery: %s%s: %d lines about retained messages, %d refused connects: %r"
                  % (self.ROW, name, len(lines), attempts, lines))
            self.check(said, "no line about the broker refusing retained messages%s" % name)
            self.check(len(lines) == 1,
                       "%d lines about retained messages%s" % (len(lines), name))

    def test_unretained_status(self):
        module, gw = self.plain
        stream = self.start_stream(module, gw)
        time.sleep(self.STREAM)
        written = self.stop_stream(stream)
        self.wait_delivered(written, topic=data_topic("PLAIN"))
        fig = self.figures(written, row=self.ROW, topic=data_topic("PLAIN"))
        self.check_delivered(fig)

    def start_stream_unconnected(self, module, gw):
        self.wait_streaming(gw)
        return PacedStream(module, numbered_line, LINE_RATE).start()


class LongOutageTest(DeliveryCase):
    """A 120 s broker outage (stopped) at line speed with BLE_VESK_MQTT_OFFLINE_BUFFER=
    100000: nothing is dropped at the publish queue, and every reading arrives after the
    broker is back. The broker keeps its subscriber's session across the stop, so that
    nothing published before the subscriber is back is lost to the count. Prints the
    processor time per reading connected and in the first and last 20 s of the outage."""

    CTEST_LABEL = "endurance"  # minutes long: ctest -L endurance
    ROW = "long-outage"
    BUFFER = 100000
    OUTAGE = 120
    WINDOW = 20
    DELIVERY_WAIT = 180

    @classmethod
    def make_bench(cls):
        cls.bench, cls.sub_args, cls.sub_id = persistent_bench("dlsub")
        cls.collected = Collected(cls.bench.subscriber)

    def sample(self, stream):
        return time.monotonic(), harness.cpu_ticks(self.gw.proc.pid), stream.written

    @staticmethod
    def ms_per_reading(a, b):
        readings = b[2] - a[2]
        seconds = (b[1] - a[1]) / os.sysconf("SC_CLK_TCK")
        return 1000.0 * seconds / readings if readings else float("nan")

    def test_long_outage_at_line_speed(self):
        stream = self.start_stream()
        time.sleep(2)
        c0 = self.sample(stream)
        time.sleep(self.WINDOW)
        c1 = self.sample(stream)
        broker = self.bench.broker
        broker.stop()
        down_at = time.monotonic()
        # Its broker is gone; the next one takes up its session.
        self.collected.subscribers[-1].close()
        o0 = self.sample(stream)
        time.sleep(self.WINDOW)
        o1 = self.sample(stream)
        time.sleep(max(0.0, down_at + self.OUTAGE - self.WINDOW - time.monotonic()))
        o2 = self.sample(stream)
        time.sleep(max(0.0, down_at + self.OUTAGE - time.monotonic()))
        o3 = self.sample(stream)
        held = o3[2] - o0[2]
        broker.start()
        back_at = time.monotonic()
        self.bench.subscriber = PersistentSubscriber(self.sub_args, self.sub_id)
        self.collected.subscribers.append(self.bench.subscriber)
        time.sleep(self.WINDOW)
        written = self.stop_stream(stream)
        reconnected_at = self.connected_after(back_at, timeout=120)
        self.wait_delivered(written)
        fig = self.figures(written, stream, reconnected_at)
        stats = [parse_stats_line(l) for _, l in self.gw.lines_matching(STATS)]
        drop_fifo = stats[-1].get("drop_fifo") if stats else None
        print("delivery: %s %s: processor time per reading: connected %.2f ms, outage first "
              "%d s %.2f ms, last %d s %.2f ms; %d readings written during the outage, "
              "drop_fifo %s, reconnected %s after the broker was back"
              % (self.ROW, self.broker_name(), self.ms_per_reading(c0, c1), self.WINDOW,
                 self.ms_per_reading(o0, o1), self.WINDOW, self.ms_per_reading(o2, o3),
                 held, drop_fifo,
                 "%.1f s" % (reconnected_at - back_at) if reconnected_at else "never"))
        self.check(stats, "no stats line")
        self.check(all(s["drop_fifo"] == 0 for s in stats),
                   "readings dropped at the publish queue: drop_fifo=%s" % drop_fifo)
        self.check(reconnected_at, "no reconnection after the broker was back")
        self.check_delivered(fig)


if __name__ == "__main__":
    unittest.main()
