"""The spool end to end: readings that wait for the broker outlive the gateway.

Each row streams numbered motion reports at the serial line's full speed into a gateway
whose broker is away, with the spool on (BLE_VESK_SPOOL_DIR) and a small offline buffer,
so that most of what waits lives on disk only. Then the gateway dies in one of the ways it
dies in the field, the broker comes back, a second gateway starts on the same spool
directory, and the subscriber counts what arrived:

  delivery: spool-ROW mosquitto: written W, arrived A, duplicated D, lost L, drain R readings/s

Rows:
  kill        SIGKILL mid-outage: every reading read up to a sync interval before the
              kill arrives
  term        SIGTERM mid-outage: every reading read before the signal arrives, none is
              dropped at the stop
  torn        the newest segment cut inside its last record and garbage appended: every
              reading before the tear arrives, and one line names the bytes cut off
  full-disk   the spool on a 256 KiB tmpfs (a mount namespace of its own): one line for
              the full disk, the gateway goes on in memory, and every reading it did not
              count as dropped arrives
  connected   a broker that acknowledges promptly: the spool's directory sees no write

By hand, from this directory:
  VESK_E2E_GATEWAY=../../build/ble_vesk python3 -B -m unittest -v test_spool
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import CONNECTED, config_text, scratch_dir, wait_until
from test_delivery import (DROPS, MAC, STATS, DeliveryCase, count_figures, data_topic,
                           last_stats)

SYNC_MS = 1000
# Readings the head keeps in memory; the rest of an outage lives on disk only.
BUFFER = 500
SPOOLED_DROPS = DROPS + ("drop_spool", "drop_refused")


def segments(spool_dir):
    return sorted(glob.glob(os.path.join(spool_dir, "*.seg")))


def proc_write_bytes(pid):
    """Bytes the process has caused to reach the block layer (its own page-cache
    writes), from /proc/PID/io."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


class SpoolCase(DeliveryCase):
    """A gateway on a spool directory of its own; `restart` starts the next one on it."""

    BUFFER = BUFFER
    OUTAGE = 6  # seconds of stream while the broker is away
    CTEST_PROCESSORS = 2  # the line's full speed: two of ctest's slots

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        cls.spool_dir = os.path.join(scratch_dir("vspool"), "spool")
        cls.module, cls.gw = cls.bench.gateway(config=config_text(mac=MAC, module=cls.MODULE),
                                               env=cls.spool_env(), wrapper=cls.wrapper())

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(os.path.dirname(cls.spool_dir), ignore_errors=True)

    def tearDown(self):
        # The gateways a row ends on purpose are not crashes.
        for i, (module, gw) in enumerate(self.bench.pairs if self.bench else []):
            if not getattr(gw, "ended", False):
                self.check(gw.proc.poll() is None,
                           "gateway %d exited with status %s" % (i, gw.proc.returncode))

    def end_gateway(self, sig):
        """Ends the first gateway with `sig`; returns how long it took."""
        self.gw.ended = True
        started = time.monotonic()
        self.gw.proc.send_signal(sig)
        self.gw.proc.wait(timeout=10)
        took = time.monotonic() - started
        self.gw.out.join()
        return took

    @classmethod
    def spool_env(cls):
        return cls.gateway_env({"BLE_VESK_SPOOL_DIR": cls.spool_dir,
                                "BLE_VESK_SPOOL_SYNC_MS": str(SYNC_MS)})

    @classmethod
    def wrapper(cls):
        return None

    def stream_through_outage(self):
        """Streams, kills the broker, streams OUTAGE seconds more; returns the stream and
        when the broker went."""
        stream = self.start_stream()
        time.sleep(1)
        self.bench.broker.kill()
        gone_at = time.monotonic()
        self.check(self.gw.wait_output(r"^Connection lost", timeout=30),
                   "the gateway did not notice the broker going")
        time.sleep(self.OUTAGE)
        return stream, gone_at

    def restart(self):
        """Broker and subscriber back, then a second gateway on the same spool."""
        self.bench.broker.start()
        self.resubscribe()
        self.module2, self.gw2 = self.bench.gateway(
            config=config_text(mac=MAC, module=self.MODULE), env=self.spool_env(),
            wrapper=self.wrapper())
        self.check(self.gw2.wait_output(CONNECTED, timeout=30),
                   "the second gateway never connected")
        return self.gw2

    def arrived(self):
        return {n for _, n in self.collected.readings(data_topic(self.MODULE))}

    def wait_arrived(self, numbers, timeout=60):
        return wait_until(lambda: not (set(numbers) - self.arrived()), timeout, interval=0.5)

    def report_figures(self, written, expected):
        fig = count_figures(self.collected.readings(data_topic(self.MODULE)), written)
        missing = sorted(set(expected) - self.arrived())
        fig["lost"] = len(missing)
        fig["first_lost"] = missing[:10]
        self.figures_line(fig)
        return fig, missing

    def figures_line(self, fig):
        print("\ndelivery: spool-%s %s: written %d, arrived %d, duplicated %d, lost %d"
              % (self.ROW, self.broker_name(), fig["written"], fig["arrived"],
                 fig["duplicated"], fig["lost"]))


class SpoolKillTest(SpoolCase):
    """SIGKILL while the broker is away: what was read up to a sync interval before the
    kill was on disk, and the next gateway sends it before any new reading."""

    ROW = "kill"

    def test_killed_during_outage(self):
        stream, _ = self.stream_through_outage()
        killed_at = time.monotonic()
        self.end_gateway(signal.SIGKILL)
        written = stream.stop()  # the line's reader is gone: the writer may be held
        # Within one sync interval of the kill a reading may not be on disk yet; the
        # margin is one more interval, for a loaded machine.
        must = range(stream.written_by(killed_at - 2 * SYNC_MS / 1000.0))
        gw2 = self.restart()
        self.wait_arrived(must)
        fig, missing = self.report_figures(written, must)
        self.check(not missing, "%d readings written before the last sync never arrived: %r"
                   % (len(missing), missing[:10]))
        self.check(fig["in_order"], "out of order: %r" % fig["out_of_order"])
        found = gw2.lines_matching(r"^spool: \d+ readings in \d+ documents found")
        self.check(found, "the second gateway did not say what it found")


class SpoolTermTest(SpoolCase):
    """SIGTERM while the broker is away: everything read before the signal is written and
    synced before the exit, nothing is dropped, and the last stats line says how many
    readings stayed in the spool."""

    ROW = "term"

    def test_stopped_during_outage(self):
        stream, _ = self.stream_through_outage()
        took = self.end_gateway(signal.SIGTERM)
        written = stream.stop()  # the line's reader is gone: the writer may be held
        stats = last_stats(self.gw)
        self.check(stats is not None, "no stats line at the stop")
        read = stats["readings"]
        dropped = {k: stats.get(k, 0) for k in SPOOLED_DROPS if stats.get(k, 0)}
        self.check(not dropped, "readings dropped: %r" % dropped)
        self.check(self.gw.lines_matching(r"^stop: \d+ readings left in the spool"),
                   "no line for what the spool keeps")
        self.check(stats.get("spooled", 0) + stats["published"] == read,
                   "the last stats line does not balance: %r" % stats)
        print("delivery: spool-term: the stop took %.2f s, %d readings left in the spool"
              % (took, stats.get("spooled", 0)))
        self.restart()
        self.wait_arrived(range(read))
        fig, missing = self.report_figures(written, range(read))
        self.check(not missing, "%d readings read before the signal never arrived: %r"
                   % (len(missing), missing[:10]))
        self.check(fig["in_order"], "out of order: %r" % fig["out_of_order"])


class SpoolTornSegmentTest(SpoolCase):
    """The newest segment cut inside its last record, with garbage after it (a power cut
    while writing): the tail is cut off with one line naming its bytes, and everything
    before the tear arrives."""

    ROW = "torn"

    def test_torn_newest_segment(self):
        stream, _ = self.stream_through_outage()
        self.end_gateway(signal.SIGTERM)
        written = stream.stop()  # the line's reader is gone: the writer may be held
        read = last_stats(self.gw)["readings"]
        newest = segments(self.spool_dir)[-1]
        size = os.path.getsize(newest)
        with open(newest, "r+b") as f:  # the last record loses its last 7 bytes
            f.truncate(size - 7)
            f.seek(0, os.SEEK_END)
            f.write(b"\x00garbage\xff" * 3)
        gw2 = self.restart()
        # The last record held the newest reading: it alone may be lost.
        must = range(read - 1)
        self.wait_arrived(must)
        fig, missing = self.report_figures(written, must)
        self.check(not missing, "readings before the tear never arrived: %r" % missing[:10])
        torn = gw2.lines_matching(r"^spool: [0-9a-f]{16}\.seg: torn tail of \d+ bytes cut off")
        self.check(torn, "no line for the torn tail")


class SpoolFullDiskTest(SpoolCase):
    """The spool on a 256 KiB tmpfs that fills during the outage: one line, the gateway
    goes on reading and keeps the offline buffer's readings in memory, and after the
    broker is back every reading it did not count as dropped arrives; the counters
    balance."""

    ROW = "full-disk"
    NEEDS_ROOT = "a tmpfs mounted in a mount namespace of the gateway's own"
    OUTAGE = 8

    @classmethod
    def wrapper(cls):
        os.makedirs(cls.spool_dir, exist_ok=True)
        script = ('mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                cls.spool_dir]

    def test_full_file_system(self):
        stream, _ = self.stream_through_outage()
        self.check(self.gw.wait_output(r"^spool: .*No space left on device; readings wait in "
                                       r"memory only", timeout=10),
                   "no line for the full disk")
        self.bench.broker.start()
        self.resubscribe()
        self.check(self.connected_after(time.monotonic() - 0.1, timeout=90),
                   "no reconnection")
        time.sleep(2)
        written = self.stop_stream(stream)
        stats_at = time.monotonic()

        def settled():
            s = last_stats(self.gw, since=stats_at)
            return s if s and s["readings"] == written and \
                s["published"] + sum(s.get(k, 0) for k in SPOOLED_DROPS) == s["readings"] \
                else None
        stats = wait_until(settled, 90, interval=0.5)
        self.check(stats, "the counters never balanced: %r" % last_stats(self.gw))
        fig = count_figures(self.collected.readings(data_topic(self.MODULE)), written)
        self.figures_line(fig)
        dropped = sum(stats.get(k, 0) for k in SPOOLED_DROPS)
        self.check(fig["written"] - fig["lost"] >= stats["published"] - fig["duplicated"],
                   "fewer readings arrived than the broker acknowledged: %r %r" % (fig, stats))
        self.check(fig["lost"] <= dropped, "%d lost, only %d counted as dropped"
                   % (fig["lost"], dropped))
        self.check(fig["in_order"], "out of order: %r" % fig["out_of_order"])


class SpoolConnectedTest(SpoolCase):
    """While the broker acknowledges promptly the spool writes nothing: SD cards and eMMC
    wear out."""

    ROW = "connected"
    SECONDS = 10

    @classmethod
    def wrapper(cls):
        # The gateway is not dumpable: its /proc/PID/io takes CAP_SYS_PTRACE, or a user
        # namespace of the gateway's own that this process owns.
        wrapper = harness.inspect_wrapper()
        if wrapper is None:
            raise unittest.SkipTest("no CAP_SYS_PTRACE and no user namespace: the gateway's "
                                    "/proc/PID/io cannot be read")
        return wrapper

    def test_no_writes_while_connected(self):
        stream = self.start_stream()
        time.sleep(1)
        before = proc_write_bytes(self.gw.proc.pid)
        time.sleep(self.SECONDS)
        after = proc_write_bytes(self.gw.proc.pid)
        written = self.stop_stream(stream)
        self.wait_delivered(written)
        fig = self.figures(written, row="spool-connected")
        print("delivery: spool-connected: %d bytes written to disk in %d s, segments %r"
              % (after - before, self.SECONDS, segments(self.spool_dir)))
        self.check(after - before == 0, "%d bytes written while connected" % (after - before))
        self.check(not segments(self.spool_dir), "segments made while connected")
        self.check_delivered(fig)


if __name__ == "__main__":
    unittest.main()
