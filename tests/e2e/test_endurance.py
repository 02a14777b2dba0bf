"""Endurance of the gateway end to end (ctest -L endurance): the broker killed and
restarted again and again while the node streams, the broker frozen for longer than the
keep-alive, and garbage on the serial line. Each prints its figures: reconnection time per
restart, readings lost per outage, resident memory before and after the garbage."""

import json
import os
import random
import signal
import time
import unittest

import harness
from harness import CONNECTED, CONNECT_FAILED, Bench, GatewayCase, config_text, wait_until

MAC = "AABBCCDDEEFF"
TOPIC = "ED/GW1/0001/Data"
LOST = r"^Connection lost"

# Set by the build for a sanitizer build: memory figures are printed, not bounded.
SANITIZED = os.environ.get("VESK_E2E_SANITIZED", "") not in ("", "0", "OFF")


def motion_line(i):
    """A motion report carrying its sequence number in Acc_x and, mixed, in Acc_y."""
    return ("&DT=%s,%04X,%04X,03E8,0000,0001,FFFF,00D2,FF6F,FE7C\r\n"
            % (MAC, i & 0xFFFF, (i ^ 0x5A5A) & 0xFFFF)).encode()


def signed16(v):
    return v - 0x10000 if v & 0x8000 else v


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class StreamCase(GatewayCase):
    """One broker with a subscriber and one gateway; the module streams numbered motion
    reports. Documents are collected across subscribers, which a broker restart ends."""

    CTEST_LABEL = "endurance"  # every class of this file runs for minutes: ctest -L endurance
    ENV = None  # BLE_VESK_* settings of the gateway
    REPEATS = True  # a reading in flight at a drop is sent again: QoS 1 may repeat it

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=MAC), env=cls.ENV)

    def setUp(self):
        self.earlier = []  # documents of the subscribers already replaced

    def start_streaming(self, interval):
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED), "never connected to the broker")
        self.module.start_stream(motion_line, interval)
        self.check(self.bench.subscriber.wait_messages(TOPIC, 5, 20), "nothing published")

    def documents(self):
        return self.earlier + self.bench.subscriber.messages(TOPIC)

    def resubscribe(self):
        self.earlier += self.bench.subscriber.messages(TOPIC)
        return self.bench.resubscribe()

    def wait_published_after(self, seq, timeout=20):
        """Waits for a document of a report written after report `seq`."""
        return wait_until(lambda: [p for p in self.bench.subscriber.messages(TOPIC)
                                   if json.loads(p)["data"][0]["acc"][0] > seq], timeout)

    def check_documents(self):
        """Every document is one written report, intact, in the order written on first
        arrival, and once only unless REPEATS. Returns their sequence numbers."""
        seqs = []
        for payload in self.documents():
            doc = json.loads(payload)["data"][0]
            i = doc["acc"][0]
            self.assertEqual(doc["acc"], [i, signed16(i ^ 0x5A5A), 1000], payload)
            self.assertEqual(doc["gyroslist"], [0, 1, -1], payload)
            self.assertEqual(doc["mag"], [210, -145, -388], payload)
            seqs.append(i)
        first = [i for n, i in enumerate(seqs) if i not in seqs[:n]] if self.REPEATS else seqs
        self.check(all(a < b for a, b in zip(first, first[1:])),
                   "documents repeated or out of order: %r" % seqs)
        return seqs


class BrokerRestartsTest(StreamCase):
    """The broker is killed (SIGKILL) and started again on its port ten times while the
    node streams. Before each attempt after a loss the gateway waits a pause drawn at
    random up to a ceiling of 1 s, doubling at each failed attempt; every connection here
    carries acknowledgements, so after each loss the ceiling starts at 1 s again (a third
    connection in a row shorter than 5 s would not start it over: no more than two come
    in a row). The schedule keeps the broker away until none, one or two attempts have
    failed. After each restart the gateway must reconnect at its first attempt after the
    broker is back, and publish."""

    # (seconds the connection holds before the kill, attempts that fail meanwhile)
    SCHEDULE = [(1, 2), (1, 0), (6, 1), (1, 0), (1, 0), (6, 0), (1, 1), (6, 0), (1, 2),
                (1, 0)]
    NAME = ""
    KEEPS_ALL = False  # readings of an outage are dropped
    # The library takes about 0.9 s from the attempt to the connection here; a loaded
    # machine, and the log's 100 ms of gathering before a line reaches the test, stay
    # well inside this margin. An attempt that failed after the broker was back would
    # have been followed by another pause: that is checked apart.
    MARGIN = 2.5 * harness.SLOW
    GATHERING = 0.5  # a line may reach the test this long after it was written

    def kill_broker(self):
        broker = self.bench.broker
        broker.proc.send_signal(signal.SIGKILL)
        broker.proc.wait()
        broker.proc = None
        wait_until(lambda: not harness.port_open(broker.port), 10)

    def failures_since(self, since):
        return [t for t, _ in self.gw.lines_matching(CONNECT_FAILED) if t > since]

    def test_ten_restarts_while_streaming(self):
        self.start_streaming(0.05)
        threads = thread_count(self.gw.proc.pid)
        figures = []
        for n, (hold, fails) in enumerate(self.SCHEDULE):
            connected_at = self.gw.lines_matching(CONNECTED)[n][0]
            time.sleep(max(0.0, connected_at + hold - time.monotonic()))
            killed_seq = self.module.streamed
            self.kill_broker()
            self.check(self.gw.wait_output(LOST, count=n + 1, timeout=20),
                       "restart %d: the gateway did not notice the broker going" % n)
            lost_at = self.gw.lines_matching(LOST)[n][0]
            # From here on the gateway knows it is disconnected; readings before may have
            # been in flight, acknowledged by the broker that was killed before passing
            # them on.
            offline_seq = self.module.streamed
            self.check(wait_until(lambda: len(self.failures_since(lost_at)) >= fails, 90),
                       "restart %d: fewer than %d attempts while the broker was away"
                       % (n, fails))
            self.bench.broker.start()
            back = time.monotonic()
            self.resubscribe()
            listening = time.monotonic()
            self.check(self.gw.wait_output(CONNECTED, count=n + 2, timeout=90),
                       "restart %d: no reconnection" % n)
            reconnected = self.gw.lines_matching(CONNECTED)[n + 1][0]
            resumed_seq = self.module.streamed
            self.check(self.wait_published_after(resumed_seq),
                       "restart %d: nothing published after the reconnection" % n)
            failed_at = [t for t in self.failures_since(lost_at) if t <= reconnected]
            drawn = [(t, p, c) for t, p, c in harness.pauses(self.gw, since=lost_at)
                     if t <= reconnected]
            ceilings = [c for _, _, c in drawn]
            self.check(drawn and ceilings == harness.doubling_ceilings(len(drawn)),
                       "restart %d: pause ceilings %r: not 1 s after a connection that "
                       "carried acknowledgements, doubling after each failure" % (n, ceilings))
            # The last pause is that of the attempt that connected.
            due = drawn[-1][0] + drawn[-1][1] if drawn else back
            figures.append((n, fails, len(failed_at), reconnected - back, ceilings[-1:],
                            killed_seq, offline_seq, resumed_seq, listening < reconnected))
            self.check(not [t for t in failed_at if t > back + self.GATHERING],
                       "restart %d: an attempt failed after the broker was back" % n)
            self.check(reconnected - max(back, due) <= self.MARGIN,
                       "restart %d: reconnected %.2f s after the broker was back, %.2f s "
                       "after the attempt was due" % (n, reconnected - back,
                                                      reconnected - max(back, due)))
            self.check(self.gw.proc.poll() is None, "restart %d: the gateway exited" % n)
        self.module.stop_stream()
        streamed = self.module.streamed
        wait_until(lambda: self.documents() and
                   json.loads(self.documents()[-1])["data"][0]["acc"][0] == streamed - 1, 10)

        seqs = self.check_documents()
        got = set(seqs)
        print()
        for n, fails, failed, delay, ceiling, killed_seq, offline_seq, resumed_seq, heard \
                in figures:
            lost = [i for i in range(killed_seq, resumed_seq + 1) if i not in got]
            lost_offline = [i for i in lost if i >= offline_seq]
            print("endurance: restart %d%s: %d failed attempts (%d planned), reconnected "
                  "%.2f s after the broker was back (pause of at most %s s), %d readings "
                  "lost, %d of them written after the gateway saw the loss"
                  % (n, self.NAME, failed, fails, delay, ceiling[0] if ceiling else "?",
                     len(lost), len(lost_offline)))
            # What the gateway sent before the subscriber was back never reached it.
            if self.KEEPS_ALL and heard:
                self.check(not lost_offline,
                           "restart %d: readings of the outage lost: %r" % (n, lost_offline))
        print("endurance: restarts%s: %d readings written, %d published (%d twice); threads "
              "%d before, %d after" % (self.NAME, streamed, len(got), len(seqs) - len(got),
                                       threads, thread_count(self.gw.proc.pid)))
        self.check(thread_count(self.gw.proc.pid) <= threads,
                   "threads grew from %d to %d" % (threads, thread_count(self.gw.proc.pid)))


class BrokerRestartsBufferedTest(BrokerRestartsTest):
    """The same with the offline buffer on: the readings of each outage are kept and sent
    after the reconnect, none lost, in order on first arrival. (A reading the killed
    broker had acknowledged but not yet passed on dies with it.)"""

    ENV = {"BLE_VESK_MQTT_OFFLINE_BUFFER": "2000"}
    REPEATS = True
    NAME = " (offline buffer)"
    KEEPS_ALL = True


class FrozenBrokerTest(StreamCase):
    """The broker is frozen (SIGSTOP) while the node streams: the gateway must find the
    connection dead by itself. With documents in flight and none acknowledged for 15 s
    it gives the connection up, before the 20 s keep-alive would. Once it has, the broker
    continues (SIGCONT), and the gateway reconnects and publishes."""

    ACK_TIMEOUT = 15
    GIVE_UP = r"^MQTT: no acknowledgement for 15 s, giving the connection up"

    def test_dead_connection_found_and_replaced(self):
        self.start_streaming(0.1)
        pid = self.bench.broker.proc.pid
        frozen_seq = self.module.streamed
        os.kill(pid, signal.SIGSTOP)
        frozen = time.monotonic()
        try:
            noticed = self.gw.wait_output(self.GIVE_UP, timeout=3 * self.ACK_TIMEOUT)
        finally:
            os.kill(pid, signal.SIGCONT)
        continued = time.monotonic()
        self.check(noticed, "the gateway never found the frozen broker's connection dead")
        given_up = self.gw.lines_matching(self.GIVE_UP)[0][0]
        # The last acknowledgement came at most one report interval before the freeze.
        self.check(given_up - frozen >= self.ACK_TIMEOUT - 0.5,
                   "connection given up %.1f s into the freeze, before the acknowledgement "
                   "timeout" % (given_up - frozen))
        self.check(self.gw.wait_output(CONNECTED, count=2, timeout=40),
                   "no reconnection after the broker continued")
        reconnected = self.gw.lines_matching(CONNECTED)[1][0]
        resumed_seq = self.module.streamed
        self.check(self.wait_published_after(resumed_seq), "nothing published afterwards")
        self.module.stop_stream()
        seqs = set(self.check_documents())
        lost = len([i for i in range(frozen_seq, resumed_seq + 1) if i not in seqs])
        print("\nendurance: frozen broker: connection given up %.1f s after the freeze, "
              "reconnected %.2f s after the broker continued, %d of %d readings of the "
              "outage lost"
              % (given_up - frozen, reconnected - continued, lost,
                 resumed_seq + 1 - frozen_seq))


class GarbageTest(StreamCase):
    """Garbage on the serial line: a megabyte of random bytes, 100 KB without a line end,
    and good lines cut into reads at every byte. The gateway must live through it with
    flat resident memory, and publish the first good line after a line end."""

    GROWTH_KB = 512  # far below what a leak per line of garbage would add

    def setUp(self):
        super().setUp()
        self.wait_streaming(self.gw)
        self.check(self.gw.wait_output(CONNECTED), "never connected to the broker")
        self.rng = random.Random(20261221)
        self.next_seq = 1000

    def write_garbage(self, data, piece=4096):
        """Writes `data` in pieces as fast as the gateway reads them: the
        pseudo-terminal holds the writer while its buffer is full."""
        for k in range(0, len(data), piece):
            self.module.write(data[k:k + piece])

    def good_line(self):
        self.next_seq += 1
        return self.next_seq, motion_line(self.next_seq)

    def published(self, seq):
        return [p for p in self.bench.subscriber.messages(TOPIC)
                if json.loads(p)["data"][0]["acc"][0] == seq]

    def check_published(self, seq, what):
        self.check(wait_until(lambda: self.published(seq), 20),
                   "%s: the good line %d was not published" % (what, seq))
        self.assertEqual(len(self.published(seq)), 1, what)

    def test_garbage_then_good_lines(self):
        pid = self.gw.proc.pid
        # A first round, so that buffers and the library's threads are all in use.
        self.write_garbage(self.rng.randbytes(64 * 1024) + b"\n")
        seq, line = self.good_line()
        self.module.write(line)
        self.check_published(seq, "warm-up")
        before = resident_kb(pid)

        self.write_garbage(self.rng.randbytes(1024 * 1024) + b"\n")
        seq, line = self.good_line()
        self.module.write(line)
        self.check_published(seq, "after 1 MB of random bytes")

        # 100 KB without a line end: the good line that ends it is part of it and lost;
        # the one after it is published.
        endless = self.rng.randbytes(100 * 1024).replace(b"\n", b"x")
        self.write_garbage(endless)
        lost_seq, lost_line = self.good_line()
        self.module.write(lost_line)
        seq, line = self.good_line()
        self.module.write(line)
        self.check_published(seq, "after 100 KB without a line end")
        self.assertEqual(self.published(lost_seq), [], "the line that ended the 100 KB")
        # The log is written behind the data path: its line may come after the document.
        self.check(self.gw.wait_output(r"^uart: line of %d bytes longer than 512 dropped"
                                       % (len(endless) + len(lost_line)), timeout=10),
                   "no log line for the over-long line")

        # Good lines cut into two reads at every position, then one byte per read.
        cut_seqs = []
        for cut in range(1, len(line)):
            seq, line = self.good_line()
            self.module.write(line[:cut])
            time.sleep(0.003)
            self.module.write(line[cut:])
            cut_seqs.append(seq)
        for _ in range(3):
            seq, line = self.good_line()
            for k in range(len(line)):
                self.module.write(line[k:k + 1])
                time.sleep(0.001)
            cut_seqs.append(seq)
        for seq in cut_seqs:
            self.check_published(seq, "a line written in pieces")

        after = resident_kb(pid)
        print("\nendurance: garbage: resident memory %d kB before, %d kB after (%+d kB)"
              % (before, after, after - before))
        self.check(self.gw.proc.poll() is None, "the gateway exited")
        if not SANITIZED:
            self.check(after - before <= self.GROWTH_KB,
                       "resident memory grew by %d kB" % (after - before))


if __name__ == "__main__":
    unittest.main()
