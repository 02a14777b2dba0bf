"""The gateway gets itself going again after every field fault the module simulator can
play: lost, garbled and failed answers in the link's start-up chain, a node that stops
reporting or drops the link while sampling, and a serial line that goes dead and comes
back. A lost answer to a configuration the node acts on needs no recovery: the reports
show that it was taken, and the gateway must not reset a stream that runs.

One row a fault, each with its own simulator, gateway and topic on one shared broker; all
rows run side by side. A row passes when documents are published again after the fault.
The time from the fault to the first document after it is printed per row, and so are
the wake-ups a second of a gateway whose line is dead beside one that idles."""

import glob
import os
import re
import shutil
import threading
import time
import unittest

import harness
from harness import Bench, Gateway, SimModule, config_text, scratch_dir, wait_until

# Supervision times of the gateway: 5 s for an answer, 5 s of silence at a 100 ms period,
# the reopen pauses of a dead line (1, 2, 4 s), and the start-up chain after each of them.
RECOVERY_TIMEOUT = 40
# Documents that must follow the fault for the row to count as streaming again.
STREAMING_AGAIN = 5
# Documents this soon after the fault were on their way before it.
IN_FLIGHT = 0.5 * harness.SLOW
# A line that comes back after this long is found by the third reopen attempt (1+2+4 s).
DOWN_FOR = 6.0


def wakeups(pid):
    """Context switches of every thread of `pid` so far: each is a wake-up."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


class Row:
    """One fault: the simulator's options, the simulator log line that dates the fault
    (None: the simulator's own start), and how long the gateway runs before the
    simulator starts."""

    def __init__(self, name, args, marker, sim_after=0.0):
        self.name, self.args, self.marker, self.sim_after = name, args, marker, sim_after
        self.sim = self.gw = None
        self.sim_started = None


ROWS = [
    Row("dropped CN answer", ["--drop", "CN"], r"^\[.*\] dropped: &CN="),
    Row("dropped IT answer", ["--drop", "IT"], r"^\[.*\] dropped: &IT="),
    Row("dropped ET answer", ["--drop", "ET"], r"^\[.*\] dropped: &ET="),
    Row("lost CF command", ["--ignore", "CF"], r"^\[.*\] fault for CF"),
    Row("garbled CF command", ["--garble-in", "CF"], r"^\[.*\] heard garbled:"),
    Row("failed IT step", ["--fail", "IT"], r"^\[.*\] fault for IT"),
    Row("silent node", ["--stall-after", "20"], r"node stalls after reports"),
    Row("unprompted disconnect", ["--disconnect-at", "9"], r"node drops the link"),
    Row("dead line comes back", ["--hang-up-at", "9", "--down-for", str(DOWN_FOR)],
        r"line hangs up"),
    Row("device missing at start-up", [], None, sim_after=3.0),
]


class RecoveryTest(harness.GatewayCase):
    """Every row at once, plus a gateway that does not connect on its own and idles."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.bench.subscribe()
        cls.started_at = time.monotonic()
        cls.dirs = []
        cls.idle = Row("idle, no automatic connect", [], None)
        for i, row in enumerate(ROWS):
            cls.start_row(row, config_text(mac="02891B550346", mode=1, freq=100,
                                           module="R%d" % i, sn="0001"))
        cls.streaming = Row("dropped CF answer, node streams", ["--drop", "CF"], None)
        cls.start_row(cls.streaming, config_text(mac="02891B550346", mode=1, freq=100,
                                                 module="CFOK", sn="0001"))
        idle_config = config_text(mac="02891B550346", mode=1, freq=100, module="IDLE",
                                  sn="0001").replace("VESK_AUTO:1*", "VESK_AUTO:0*")
        cls.start_row(cls.idle, idle_config)
        cls.sampler = threading.Thread(target=cls.sample_dead_line, daemon=True)
        cls.sampler.start()

    @classmethod
    def start_row(cls, row, config):
        workdir = scratch_dir("vrec")
        cls.dirs.append(workdir)
        link = os.path.join(workdir, "ttyBLE")
        server = "127.0.0.1:%d" % cls.bench.broker.port

        def start_sim():
            row.sim_started = time.monotonic()
            row.sim = SimModule(link, row.args)

        if row.sim_after == 0:
            start_sim()
            wait_until(lambda: os.path.islink(link), 10)
        row.gw = Gateway(workdir, link, server, config=config)
        if row.sim_after > 0:
            threading.Timer(row.sim_after, start_sim).start()

    @classmethod
    def sample_dead_line(cls):
        """Counts wake-ups of the dead-line gateway and of the idle one over the same
        window, while the line is dead and between two reopen attempts."""
        row = next(r for r in ROWS if r.name == "dead line comes back")
        cls.dead_rate = cls.idle_rate = None
        hung = wait_until(lambda: row.sim.first(row.marker), 60)
        if not hung:
            return
        time.sleep(max(0.0, hung + 1.3 - time.monotonic()))
        t0 = time.monotonic()
        dead0, idle0 = wakeups(row.gw.proc.pid), wakeups(cls.idle.gw.proc.pid)
        time.sleep(max(0.0, hung + DOWN_FOR - 0.5 - time.monotonic()))
        span = time.monotonic() - t0
        cls.dead_rate = (wakeups(row.gw.proc.pid) - dead0) / span
        cls.idle_rate = (wakeups(cls.idle.gw.proc.pid) - idle0) / span

    @classmethod
    def tearDownClass(cls):
        for row in ROWS + [getattr(cls, "idle", None), getattr(cls, "streaming", None)]:
            if row is None:
                continue
            if row.gw:
                row.gw.stop()
            if row.sim is None and row.sim_after > 0:
                wait_until(lambda: row.sim is not None, 10)
            if row.sim:
                row.sim.stop()
        for d in getattr(cls, "dirs", []):
            shutil.rmtree(d, ignore_errors=True)
        super().tearDownClass()

    def row_report(self, row):
        return ("--- gateway output ---\n%s\n--- simulator log (tail) ---\n%s"
                % (row.gw.out.text()[-12000:], row.sim.log.text()[-4000:] if row.sim else ""))

    def documents(self, i):
        """Arrival times of the documents on row i's topic (or the named module's)."""
        head = (b"ED/R%d/0001/Data " % i if isinstance(i, int)
                else b"ED/%s/0001/Data " % i.encode())
        return [t for t, line in self.bench.subscriber.out.lines() if line.startswith(head)]

    def fault_time(self, row):
        if row.marker is None:
            return row.sim_started
        return row.sim.first(row.marker) if row.sim else None

    def outcome(self, i, row, now):
        """(documents after the fault, fault time), or None while the row is undecided:
        its fault not yet played, or too few documents and time left."""
        fault = self.fault_time(row)
        if fault is None:
            return None if now < self.started_at + 60 * harness.SLOW else ([], None)
        after = [t for t in self.documents(i) if t > fault + IN_FLIGHT][:STREAMING_AGAIN]
        if len(after) >= STREAMING_AGAIN or now > fault + RECOVERY_TIMEOUT * harness.SLOW:
            return after, fault
        return None

    def test_each_fault_recovers_and_streams_again(self):
        outcomes = {}
        while len(outcomes) < len(ROWS):
            now = time.monotonic()
            for i, row in enumerate(ROWS):
                if i not in outcomes and (o := self.outcome(i, row, now)) is not None:
                    outcomes[i] = o
            time.sleep(0.2)
        results = []
        for i, row in enumerate(ROWS):
            with self.subTest(fault=row.name):
                after, fault = outcomes[i]
                if fault is None:
                    self.fail("%s: the simulator never played the fault\n%s"
                              % (row.name, self.row_report(row)))
                if len(after) < STREAMING_AGAIN:
                    self.fail("%s: %d documents in the %d s after the fault\n%s"
                              % (row.name, len(after), RECOVERY_TIMEOUT, self.row_report(row)))
                results.append((row.name, after[0] - fault))
                self.assertIsNone(row.gw.proc.poll(), "the gateway exited")
        print("\ntime from the fault to the first document after it:")
        for name, seconds in results:
            print("  %-28s %5.1f s" % (name, seconds))

    def test_dead_line_wakes_no_more_often_than_an_idle_gateway(self):
        self.sampler.join(90 * harness.SLOW)
        self.assertIsNotNone(self.dead_rate, "the line was never hung up")
        print("\nwake-ups a second: dead line %.1f, idle gateway %.1f"
              % (self.dead_rate, self.idle_rate))
        # Retrying the dead descriptor every millisecond wakes several hundred times a
        # second; an idle gateway polls its line every 50 ms.
        self.assertLess(self.dead_rate, 1.5 * self.idle_rate + 5)

    def test_stream_without_its_configuration_answer_is_left_running(self):
        self.sampler.join(90 * harness.SLOW)  # by then the supervision times are over
        row = self.streaming
        docs = self.documents("CFOK")
        self.assertGreater(len(docs), 50, self.row_report(row))
        self.assertEqual(row.sim.count(r"<- AT\+RT"), 1, self.row_report(row))
        self.assertEqual(row.sim.count(r"<- AT\+CF="), 1, self.row_report(row))

    def test_without_automatic_connect_nothing_is_started(self):
        # The idle gateway resets the module once at start-up and then waits, whatever
        # the faults of the other rows took: its run lasts as long as theirs.
        self.sampler.join(90 * harness.SLOW)
        self.assertEqual(self.idle.sim.count(r"<- AT\+RT"), 1, self.row_report(self.idle))
        self.assertEqual(self.idle.sim.count(r"<- AT\+CN="), 0, self.row_report(self.idle))


if __name__ == "__main__":
    unittest.main()
