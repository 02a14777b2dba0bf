"""What an operator of an unattended gateway relies on, end to end: riding out a broker
outage with the offline buffer, the statistics line and its counts, the quiet log, the
availability topic with its will, the configuration check, and refused topics."""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import check_fixtures
import harness
from harness import CONNECTED, Bench, Broker, GatewayCase, Subscriber, config_text, \
    scratch_dir, wait_until, write_file

MAC = "AABBCCDDEEFF"


def motion_line(i, mac=MAC):
    """A motion report carrying its sequence number in Acc_x."""
    return ("&DT=%s,%04X,0000,03E8,0000,0001,FFFF,00D2,FF6F,FE7C\r\n"
            % (mac, i & 0xFFFF)).encode()


def env_line(i, mac=MAC):
    return ("&VT=%s,%04X,01E9,000189F5,002D,0000015E\r\n" % (mac, i & 0xFFFF)).encode()


def seq_of(payload):
    return json.loads(payload)["data"][0]["acc"][0]


def parse_stats_line(line):
    """{"lines": 12, ...} from a 'stats: lines=12 malformed=0 ...' log line."""
    text = line.decode().strip()
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", text)}


# The module's answers on the way to sampling: "&PW=", "&CN=", "&IT=", "&ET=", "&CF=".
LINK_LINES = 5

# A known stream: every kind of line the statistics tell apart.
VALID = 20
MALFORMED = [b"&DT=AABBCCDDEEFF,0001\r\n", b"&VT=AABB,XYZ\r\n", b"&DT=\r\n"]
UNKNOWN = [b"&ZZ=00\r\n", b"&QQ=01,02\r\n", b"no ampersand\r\n"]
OVERLONG = [b"&DT=" + b"A" * 600 + b"\r\n"]


def known_stream():
    """The lines in a fixed interleaving, and the counts they must give."""
    lines = [motion_line(i) for i in range(VALID)]
    for k, extra in enumerate(MALFORMED + UNKNOWN + OVERLONG):
        lines.insert(3 + 3 * k, extra)
    expected = {
        # Over-long lines never reach the dispatcher: they count apart.
        "lines": LINK_LINES + len(lines) - len(OVERLONG),
        "malformed": len(MALFORMED),
        "unknown": len(UNKNOWN),
        "overlong": len(OVERLONG),
        "published": VALID,
        "drop_fifo": 0,
        "drop_disconnected": 0,
        "drop_offline": 0,
        "send_refused": 0,
        "reconnects": 0,
    }
    return lines, expected


class StatsLineTest(GatewayCase):
    """BLE_VESK_STATS_PERIOD=1: a statistics line every second whose counts match a
    stream of valid, malformed, unknown and over-long lines in known numbers."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=MAC),
                                               env={"BLE_VESK_STATS_PERIOD": "1"})

    def test_counts_match_the_stream(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED), "never connected")
        lines, expected = known_stream()
        for line in lines:
            self.module.write(line)
            time.sleep(0.01)
        self.check(self.bench.subscriber.wait_messages("ED/GW1/0001/Data", VALID, 20),
                   "readings not published")
        got = {}

        def settled():
            stats = self.gw.lines_matching(r"^stats: ")
            if stats:
                got.update(parse_stats_line(stats[-1][1]))
            return all(got.get(k) == v for k, v in expected.items())
        self.check(wait_until(settled, 10), "statistics %r, expected %r" % (got, expected))
        for key in ("link_restarts", "serial_losses"):
            self.check(key in got, "no %s in the statistics line" % key)
        # Periodic, and counts since start: each line's counts are at least the last's.
        # (When the lines come is not checked: the machine may be loaded.)
        counts = [parse_stats_line(l) for _, l in self.gw.lines_matching(r"^stats: ")]
        self.check(len(counts) >= 2, "one statistics line only")
        for a, b in zip(counts, counts[1:]):
            self.check(all(b[k] >= a[k] for k in a), "counts went down: %r then %r" % (a, b))


class QuietLogTest(GatewayCase):
    """Two gateways fed the same stream, one with BLE_VESK_LOG_READINGS=0: its log is
    the other's without exactly the per-reading lines."""

    PER_READING = re.compile(rb"^(process cmd DT =\d+ !\r|process cmd vT =\d+ !\r|"
                             rb"MQTT send: .*\r)\n$")

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.loud = cls.bench.gateway(config=config_text(mac=MAC, module="LOUD"))
        cls.quiet = cls.bench.gateway(config=config_text(mac=MAC, module="QUIET"),
                                      env={"BLE_VESK_LOG_READINGS": "0"})

    @staticmethod
    def normalized(gw):
        """The gateway's lines with the parts that differ between two runs masked."""
        out = collections.Counter()
        for _, line in gw.out.lines():
            line = re.sub(rb"LOUD|QUIET", b"MOD", line)
            line = re.sub(rb"E2E\d+-\d+", b"SN", line)
            line = re.sub(rb"/tmp/vtty\w+/ttyBLE", b"PTS", line)  # each module's own link
            line = re.sub(rb"[0-9A-F]{16}\r", b"WORD\r", line)  # time in the CF command
            line = re.sub(rb'"ts":\d+', b'"ts":TS', line)
            out[line] += 1
        return out

    def test_only_per_reading_lines_left_out(self):
        stream = [motion_line(i) for i in range(10)] + [env_line(i) for i in range(10)]
        stream.append(MALFORMED[0])
        for (module, gw), topic in ((self.loud, "ED/LOUD/0001/Data"),
                                    (self.quiet, "ED/QUIET/0001/Data")):
            self.wait_streaming(gw)
            self.check(gw.wait_output(CONNECTED), "never connected")
            for line in stream:
                module.write(line)
            self.check(self.bench.subscriber.wait_messages(topic, 20, 20),
                       "readings not published on %s" % topic)
        time.sleep(0.5)
        loud, quiet = self.normalized(self.loud[1]), self.normalized(self.quiet[1])
        per_reading = collections.Counter({k: v for k, v in loud.items()
                                           if self.PER_READING.match(k)})
        self.check(sum(per_reading.values()) == 40,
                   "the loud gateway wrote %d per-reading lines, expected 40"
                   % sum(per_reading.values()))
        self.assertEqual(quiet, loud - per_reading)


class PersistentBroker(Broker):
    """A broker that keeps sessions and queued messages across its own restart."""

    def _write_config(self):
        store = os.path.join(self.workdir, "store")
        os.makedirs(store, exist_ok=True)
        os.chmod(store, 0o777)  # mosquitto started as root writes as user mosquitto
        names = dict(zip(("port", "port2"), self.ports))
        text = (self.template.format(**names) + "persistence true\n"
                "persistence_location %s/\nmax_queued_messages 0\n" % store)
        return write_file(os.path.join(self.workdir, "mosquitto.conf"), text)


class PersistentSubscriber(Subscriber):
    """mosquitto_sub with a session the broker keeps: nothing published while it is
    away is lost to it."""

    def __init__(self, client_args, client_id, topic="ED/#"):
        self.client_args = list(client_args)
        self.proc = harness.spawn(
            ["mosquitto_sub", *self.client_args, "-c", "-i", client_id, "-q", "1", "-v",
             "-t", topic],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.out = harness.OutputCollector(self.proc.stdout)


def persistent_bench(sub_prefix):
    """A bench whose broker and subscriber keep their sessions across a broker restart.
    Returns it with the subscriber's client arguments and identifier, to subscribe
    again after the restart."""
    bench = Bench()
    bench.broker.stop()
    bench.broker = PersistentBroker(bench.dir).start()
    sub_args = ["-h", "127.0.0.1", "-p", str(bench.broker.port)]
    sub_id = "%s%d" % (sub_prefix, os.getpid())
    bench.subscriber = PersistentSubscriber(sub_args, sub_id).wait_ready()
    return bench, sub_args, sub_id


class OutageTest(GatewayCase):
    """A 10 s broker outage while three gateways stream 100 readings a second: without
    the offline buffer, with BLE_VESK_MQTT_OFFLINE_BUFFER=4000, and with a buffer too
    small for the outage (300). The 4000 one (40 s: the outage and the longest pause the
    gateway may draw before its next attempt, 30 s) loses nothing and delivers in order on
    first arrival; the 300 one keeps the newest readings, in order, and counts every reading
    it had to push out."""

    RATE = 100
    OUTAGE = 10.0
    CASES = (("0", "NOBUF"), ("4000", "BUF"), ("300", "SMALL"))

    @classmethod
    def set_up_bench(cls):
        cls.bench, cls.sub_args, cls.sub_id = persistent_bench("opsub")
        cls.pairs = [cls.bench.gateway(config=config_text(mac=MAC, module=module),
                                       env={"BLE_VESK_MQTT_OFFLINE_BUFFER": n,
                                            "BLE_VESK_STATS_PERIOD": "1"})
                     for n, module in cls.CASES]

    def figures(self, module, topic):
        payloads = self.before_outage.get(topic, []) + self.bench.subscriber.messages(topic)
        got = [seq_of(p) for p in payloads]
        written = module.streamed
        first, seen = [], set()
        for s in got:
            if s not in seen:
                seen.add(s)
                first.append(s)
        lost = sorted(set(range(written)) - seen)
        return {"written": written, "delivered": len(seen), "duplicated": len(got) - len(seen),
                "lost": len(lost), "in_order": first == sorted(first), "first_lost": lost[:5]}

    def test_outage(self):
        for module, gw in self.pairs:
            self.wait_streaming(gw)
            self.check(gw.wait_output(CONNECTED), "never connected")
        for module, _ in self.pairs:
            module.start_stream(motion_line, 1.0 / self.RATE)
        time.sleep(3)
        self.bench.broker.stop()
        time.sleep(self.OUTAGE)
        self.bench.broker.start()
        self.bench.subscriber.close()
        self.before_outage = {"ED/%s/0001/Data" % name: self.bench.subscriber.messages(
            "ED/%s/0001/Data" % name) for _, name in self.CASES}
        self.bench.subscriber = PersistentSubscriber(self.sub_args, self.sub_id)
        for _, gw in self.pairs:
            self.check(gw.wait_output(CONNECTED, count=2, timeout=70), "no reconnection")
        time.sleep(3)
        for module, _ in self.pairs:
            module.stop_stream()
        results = {}
        for (n, name), (module, gw) in zip(self.CASES, self.pairs):
            topic = "ED/%s/0001/Data" % name
            if n == "4000":
                wait_until(lambda: self.figures(module, topic)["lost"] == 0, 60)
            else:
                time.sleep(2)
            results[n] = self.figures(module, topic)
            stats = parse_stats_line(gw.lines_matching(r"^stats: ")[-1][1])
            results[n]["counted"] = {k: stats[k] for k in ("drop_disconnected", "drop_offline")}
            print("\noutage %.0f s at %d/s, offline buffer %s: %r"
                  % (self.OUTAGE, self.RATE, n, results[n]))
        buffered = results["4000"]
        self.check(buffered["lost"] == 0 and buffered["in_order"],
                   "offline buffer 4000: %r" % buffered)
        small = results["300"]
        self.check(small["in_order"] and small["lost"] > 0, "offline buffer 300: %r" % small)
        # The outbox counts every reading it pushes out: exactly the ones that never came.
        self.check(small["lost"] == small["counted"]["drop_offline"]
                   and small["counted"]["drop_disconnected"] == 0,
                   "offline buffer 300: drops counted %r" % small)
        unbuffered = results["0"]
        self.check(unbuffered["counted"]["drop_disconnected"] > 0,
                   "without the buffer: drops counted %r" % unbuffered)
        for _, gw in self.pairs:
            self.check(not gw.lines_matching(r"^Failed to start sendMessage"),
                       "sends refused")


class StatusTopicTest(GatewayCase):
    """BLE_VESK_MQTT_STATUS=1: "online" retained after the connect, "offline" by the
    will when the gateway is killed and by the gateway itself on SIGINT, SIGTERM and SIGHUP,
    and the statistics as a retained JSON document on .../Stats."""

    STATUS = "ED/GW1/0001/Status"
    STATS = "ED/GW1/0001/Stats"
    ENV = {"BLE_VESK_MQTT_STATUS": "1", "BLE_VESK_STATS_PERIOD": "1"}

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench(make_broker=cls.MAKE_BROKER)
        cls.bench.subscribe()

    def retained(self, topic):
        """The message the broker holds retained on `topic`, as a new subscriber sees it."""
        r = subprocess.run(["mosquitto_sub", *self.bench.subscriber.client_args, "-t", topic,
                            "-C", "1", "-W", "5", "--retained-only"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=20 * harness.SLOW)
        return r.stdout.rstrip(b"\n")

    def start(self):
        module, gw = self.bench.gateway(config=config_text(mac=MAC), env=self.ENV)
        n = len(self.bench.subscriber.messages(self.STATUS))
        self.check(wait_until(lambda: self.bench.subscriber.messages(self.STATUS)[n:], 30),
                   "no status message after the connect")
        self.assertEqual(self.bench.subscriber.messages(self.STATUS)[n:], [b"online"])
        self.assertEqual(self.retained(self.STATUS), b"online")
        return module, gw

    def wait_offline(self, before):
        sub = self.bench.subscriber
        self.check(wait_until(lambda: sub.messages(self.STATUS)[before:] == [b"offline"], 40),
                   "status after the end: %r" % sub.messages(self.STATUS)[before:])
        self.assertEqual(self.retained(self.STATUS), b"offline")

    def test_1_stats_document_matches_the_stream(self):
        module, gw = self.start()
        self.wait_streaming(gw)
        lines, expected = known_stream()
        for line in lines:
            module.write(line)
            time.sleep(0.01)
        got = {}

        def settled():
            docs = self.bench.subscriber.messages(self.STATS)
            if docs:
                got.clear()
                got.update(json.loads(docs[-1]))
            return all(got.get(k) == v for k, v in expected.items())
        self.check(wait_until(settled, 15), "Stats document %r, expected %r" % (got, expected))
        self.assertEqual(json.loads(self.retained(self.STATS))["lines"], expected["lines"])
        before = len(self.bench.subscriber.messages(self.STATUS))
        os.kill(gw.proc.pid, signal.SIGKILL)
        gw.proc.wait()
        self.wait_offline(before)
        self.bench.pairs.remove((module, gw))
        gw.stop()
        module.close()

    def test_2_offline_on_sigint_sigterm_and_sighup(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                module, gw = self.start()
                before = len(self.bench.subscriber.messages(self.STATUS))
                gw.proc.send_signal(sig)
                try:
                    status = gw.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    status = None
                self.bench.pairs.remove((module, gw))
                gw.stop()
                module.close()
                self.check(status == 0, "exit status %r after %s" % (status, sig.name))
                # Its own "offline", then a clean disconnect: the broker drops the will,
                # so "offline" comes once. On a loaded machine the acknowledgement may
                # take longer than the gateway waits; then the will says "offline" too.
                ours = gw.lines_matching(r"^status: offline published$")
                late = gw.lines_matching(r"^status: offline not acknowledged")
                self.check(ours or late, "the gateway did not publish offline itself")
                sub = self.bench.subscriber
                self.check(wait_until(lambda: sub.messages(self.STATUS)[before:], 40),
                           "no status after the end")
                self.assertEqual(self.retained(self.STATUS), b"offline")
                time.sleep(1)
                after = sub.messages(self.STATUS)[before:]
                if ours:
                    self.assertEqual(after, [b"offline"])
                else:
                    self.assertEqual(set(after), {b"offline"})


class DropLineTest(GatewayCase):
    """The broker stops acknowledging (SIGSTOP) while reports stream, without the offline
    buffer: the outbox keeps what it can while the connection lasts and drops its oldest
    once full; the drops are logged at the first, then once 10 s later with the count,
    and the statistics carry the total."""

    # The second drop line is due 10 s after the first, which comes within about a second
    # and a half of the freeze (256 readings at 200 a second); the connection is given up
    # 15 s after the last acknowledgement.
    SECOND_LINE = 14.0
    DROPPED = r"^outbox full while connected: \d+ oldest readings dropped"

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=MAC),
                                               env={"BLE_VESK_STATS_PERIOD": "1"})

    def test_drops_rate_limited(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED), "never connected")
        self.module.start_stream(motion_line, 0.005)
        self.check(self.bench.subscriber.wait_messages("ED/GW1/0001/Data", 5, 20),
                   "nothing published")
        os.kill(self.bench.broker.proc.pid, signal.SIGSTOP)
        try:
            self.check(self.gw.wait_output(self.DROPPED, timeout=30), "nothing dropped")
            # The first drop, then one line 10 s later while the connection still lasts.
            self.gw.wait_output(self.DROPPED, count=2, timeout=self.SECOND_LINE)
        finally:
            os.kill(self.bench.broker.proc.pid, signal.SIGCONT)
        self.module.stop_stream()
        lines = self.gw.lines_matching(self.DROPPED)
        self.check(2 <= len(lines) <= 3, "%d drop lines, first %r"
                   % (len(lines), [l for _, l in lines[:3]]))
        # One more statistics line after the stall, to carry the total.
        stats_seen = len(self.gw.lines_matching(r"^stats: "))
        self.gw.wait_output(r"^stats: ", count=stats_seen + 2, timeout=10)
        stats = parse_stats_line(self.gw.lines_matching(r"^stats: ")[-1][1])
        print("\n%d drop lines for %d readings dropped" % (len(lines), stats["drop_offline"]))
        self.check(lines[1][0] - lines[0][0] >= 8, "second line too soon")
        m = re.search(rb"dropped \((\d+) in all\)", lines[1][1])
        self.check(m, "no count on %r" % lines[1][1])
        self.check(stats["drop_offline"] >= int(m.group(1)) > 100,
                   "statistics %r, line %r" % (stats, lines[1][1]))
        self.check(not self.gw.lines_matching(r"^Failed to start sendMessage"), "sends refused")


class TopicCheckTest(GatewayCase):
    """A serial number with a wildcard and a period the node does not take: one warning
    line for each, the data topic the gateway uses without a module and serial, and the
    gateway goes on."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cfg = config_text(mac=MAC, sn="00#1", freq=5)
        cls.module, cls.gw = cls.bench.gateway(config=cfg)

    def test_refused_topic_and_warnings(self):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED), "never connected")
        for i in range(5):
            self.module.write(motion_line(i))
        got = self.bench.subscriber.wait_messages("ED/HLX620/18070001/Data", 5, 20)
        self.check([seq_of(p) for p in got] == list(range(5)),
                   "readings on the default topic: %r" % got)
        self.assertEqual(len(self.gw.lines_matching(
            r"^config error: vesk_ini\.cfg line 7: GATEWAY_SN '00#1' ")), 1)
        self.assertEqual(len(self.gw.lines_matching(
            r"^config error: vesk_ini\.cfg line 3: VESK_FREQ 5 ")), 1)
        self.check(not self.gw.lines_matching(r"^Connection lost"), "the broker closed")


class ConnectReasonTest(GatewayCase):
    """Each failed connect says why in words: a port that refuses, a host the name
    service does not know (in a mount namespace whose name server is a loopback address
    where nothing listens), the same with a name server that reads every query and never
    answers (the reason comes with the failure), a scheme the gateway does not take (said
    once, nothing connects); mqtt:// is tcp://."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        closed = harness.free_port()
        cls.refused = cls.bench.gateway(server="127.0.0.1:%d" % closed)[1]
        cls.closed = closed
        cls.bad_scheme = cls.bench.gateway(server="http://127.0.0.1:%d" % cls.bench.broker.port)[1]
        cls.mqtt_scheme = cls.bench.gateway(
            server="mqtt://127.0.0.1:%d" % cls.bench.broker.port)[1]
        cls.unknown = None
        if harness.is_root():
            ns = harness.SilentNameServer(cls.bench.dir)
            ns.close()  # nothing answers on its address: every look-up fails at once
            cls.unknown = cls.bench.gateway(server=harness.UNRESOLVABLE + ":1883",
                                            wrapper=ns.wrapper())[1]
            # Its own directory: each name server writes the resolv.conf that names it.
            silent_dir = os.path.join(cls.bench.dir, "silent")
            os.mkdir(silent_dir)
            cls.silent_ns = harness.SilentNameServer(silent_dir)
            cls.unanswered = cls.bench.gateway(server=harness.UNRESOLVABLE + ":1883",
                                               wrapper=cls.silent_ns.wrapper())[1]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "silent_ns", None):
            cls.silent_ns.close()

    def test_refused_port(self):
        gw = self.refused
        self.check(gw.wait_output(harness.CONNECT_FAILED, timeout=30), "no failed connect")
        self.check(gw.wait_output(r"^MQTT: connect failed: connection refused by 127\.0\.0\.1 "
                                  r"port %d$" % self.closed, timeout=30), "no reason")

    def test_unknown_host(self):
        if self.unknown is None:
            self.skipTest("needs root (a mount namespace of its own)")
        self.check(self.unknown.wait_output(
            r"^MQTT: connect failed: host not found: '%s'" % re.escape(harness.UNRESOLVABLE),
            timeout=60), "no reason for an unknown host")

    def test_silent_name_server_reason_comes_with_the_failure(self):
        if self.unknown is None:
            self.skipTest("needs root (a mount namespace of its own)")
        gw = self.unanswered
        reason = r"^MQTT: connect failed: host not found: '%s'" % re.escape(harness.UNRESOLVABLE)
        self.check(gw.wait_output(reason, timeout=60), "no reason for an unanswered look-up")
        failed_at = gw.lines_matching(harness.CONNECT_FAILED)[0][0]
        said_at = gw.lines_matching(reason)[0][0]
        # The resolver gives up after 10 s (two tries of 5 s): a reason that waited for a
        # look-up of its own after the failure would come that much later.
        print("\nreason %.1f s after the failed connect" % (said_at - failed_at))
        self.check(said_at - failed_at < 5.0 * harness.SLOW,
                   "the reason came %.1f s after the failed connect" % (said_at - failed_at))

    def test_bad_scheme_said_once_and_nothing_connects(self):
        gw = self.bad_scheme
        self.check(gw.wait_output(r"^config error: BLE_VESK_MQTT_SERVER: 'http://127\.0\.0\.1:\d+' "
                                  r"starts with a scheme the gateway does not take", timeout=20),
                   "no line for the scheme")
        self.check(self.mqtt_scheme.wait_output(CONNECTED, timeout=30), "mqtt:// never connected")
        self.assertEqual(len(gw.lines_matching(r"scheme the gateway does not take")), 1)
        for refused in (r"^Prepare to connect", r"^Connect failed", CONNECTED):
            self.assertFalse(gw.lines_matching(refused), refused)

    def test_mqtt_scheme_is_tcp(self):
        gw = self.mqtt_scheme
        self.check(gw.wait_output(CONNECTED, timeout=30), "mqtt:// never connected")
        self.check(gw.lines_matching(r"^Prepare to connect MQTT server: tcp://127\.0\.0\.1:\d+\r?$"),
                   "mqtt:// not taken as tcp://")


class CheckConfigTest(unittest.TestCase):
    """The command line and ble_vesk --check-config over a table of configuration files
    and environment files (tests/data/config/check, check_fixtures.py): the lines each must
    give and its exit status; nothing is opened, armed or connected."""

    # The shell's own settings, which an environment file must replace.
    SERVER = "127.0.0.1:1"
    NOTHING_STARTED = [r"^port = ", r"Create uart pthread", r"Prepare to connect",
                       r"^send cmd", r"In signal handler", r"^watchdog: "]

    def test_table(self):
        names = check_fixtures.names()
        self.assertTrue(names)
        module = harness.FakeModule()
        try:
            for name in names:
                with self.subTest(case=name):
                    self.run_case(module, name, check_fixtures.load(name))
            self.assertEqual(module.commands(), [], "the check wrote to the serial line")
        finally:
            module.close()

    def run_case(self, module, name, case):
        work = scratch_dir("vchk")
        try:
            config, env_file = check_fixtures.prepare(name, case, work)
            if config is not None:
                write_file(os.path.join(work, "vesk_ini.cfg"), config)
            args = check_fixtures.check_args(name, case, work, env_file)
            watchdog = os.path.join(work, "watchdog")
            child_env = {k: v for k, v in os.environ.items() if not k.startswith("BLE_VESK_")}
            child_env.update({"BLE_VESK_MQTT_SERVER": self.SERVER,
                              "BLE_VESK_SERIAL_DEVICE": module.path,
                              "BLE_VESK_WATCHDOG_DEV": watchdog})
            child_env.update({k: check_fixtures.substitute(v, work)
                              for k, v in case["env"].items()})
            child_env = {k: v for k, v in child_env.items() if v is not None}
            r = subprocess.run([*harness.EMULATOR, harness.GATEWAY, *args],
                               cwd=work, env=child_env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=20 * harness.SLOW)
            out = r.stdout.decode("utf-8", "replace")
            err = r.stderr.decode("utf-8", "replace")
            both = out + err
            lines = [l.rstrip("\r") for l in both.splitlines()]
            for pattern in case["present"]:
                self.assertTrue(any(re.search(pattern, l) for l in lines),
                                "no line %r in:\n%s" % (pattern, both))
            for pattern in case["absent"] + self.NOTHING_STARTED:
                self.assertFalse(any(re.search(pattern, l) for l in lines),
                                 "line %r in:\n%s" % (pattern, both))
            self.assertEqual(r.returncode, case["status"], both)
            if case["status"] == 2:
                # A usage error says so on standard error alone.
                self.assertEqual(out, "")
                self.assertIn("ble_vesk", err)
            self.assertFalse(os.path.exists(watchdog), "something created the watchdog path")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
