#!/usr/bin/env python3
"""Tests of the BLE module simulator, driven over the pseudo-terminal it creates.

Environment: SIM (path of ble_vesk_sim), SIM_EMULATOR (optional command prefix, e.g. qemu-arm),
VESK_TEST_DATA (tests/data).
"""
import codecs
import ctypes
import errno
import glob
import os
import re
import select
import shlex
import signal
import subprocess
import tempfile
import time
import unittest

SIM = os.environ.get("SIM", "build/ble_vesk_sim")
EMULATOR = shlex.split(os.environ.get("SIM_EMULATOR", ""))
DATA = os.environ.get("VESK_TEST_DATA", os.path.join(os.path.dirname(__file__), "data"))
MAC = "02891B550346"
TIMEOUT = 20.0  # generous: the machine may be loaded

DT_RE = re.compile(rb"^&DT=" + MAC.encode() + rb"(,[0-9A-F]{4}){9}\r\n$")
VT_RE = re.compile(rb"^&VT=" + MAC.encode() + rb",[0-9A-F]{4},[0-9A-F]{4},[0-9A-F]{8},"
                   rb"[0-9A-F]{4},[0-9A-F]{8}\r\n$")


def die_with_parent():
    """Ends the simulator with this test process, even when the test is killed."""
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def s16(h):
    v = int(h, 16)
    return v - 0x10000 if v >= 0x8000 else v


class Sim:
    """One simulator process and the peer side of its pseudo-terminal."""

    def __init__(self, *args, open_peer=True):
        self.proc = subprocess.Popen(EMULATOR + [SIM, "--seed", "5"] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=die_with_parent)
        first = self.proc.stdout.readline().decode()
        if not first.startswith("pty: "):
            self.proc.kill()
            raise AssertionError("no pty line: %r %r" % (first, self.proc.stderr.read()))
        self.path = first[5:].strip()
        self.buf = b""
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY) if open_peer else None

    def send(self, line):
        os.write(self.fd, line.encode() + b"\r\n")

    def _fill(self, deadline):
        r, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
        if r:
            try:
                self.buf += os.read(self.fd, 65536)
            except OSError:  # the simulator has gone
                time.sleep(0.01)

    def line(self, timeout=TIMEOUT):
        """The next line with its line end; None when none came in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf and time.monotonic() < deadline:
            self._fill(deadline)
        if b"\n" not in self.buf:
            return None
        i = self.buf.index(b"\n") + 1
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def quiet_for(self, seconds):
        """True when nothing at all arrives for this long."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.buf:
            self._fill(deadline)
        return not self.buf

    def wait(self, timeout=TIMEOUT):
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.fd is not None:
            os.close(self.fd)
        self.proc.stdout.close()
        self.proc.stderr.close()


class SimTest(unittest.TestCase):
    def start(self, *args, **kw):
        sim = Sim(*args, **kw)
        self.addCleanup(sim.close)
        return sim

    def exchange(self, sim, command, answer):
        sim.send(command)
        self.assertEqual(sim.line(), answer, command)


class Conversation(SimTest):
    def test_commands_get_the_module_answers(self):
        sim = self.start("--boot-delay", "50")
        for command, answer in [
            ("AT+RT", b"&PW=00\r\n"),
            ("AT+CN=" + MAC, b"&CN=00\r\n"),
            ("AT+CN=" + MAC.lower(), b"&CN=00\r\n"),
            ("AT+CN=112233445566", b"&CN=01\r\n"),
            ("AT+IT=%s,01" % MAC, b"&IT=00\r\n"),
            ("AT+ET=%s,00" % MAC, b"&ET=00\r\n"),
            ("AT+ZZ=1", b"&ER=\r\n"),
            ("hello", b"&ER=\r\n"),
            ("AT+CF=%s,19CF0107" % MAC, b"&CF=01\r\n"),  # a word that is not 16 hex digits
            ("AT+DC=" + MAC, b"&DC=00\r\n"),
        ]:
            self.exchange(sim, command, answer)

    def test_sensor_mask_selects_the_report_kinds_until_disconnect(self):
        for word, want_dt, want_vt in [("19CF01075B3C1A00", True, True),
                                       ("190701075B3C1A00", True, False),
                                       ("19C801075B3C1A00", False, True),
                                       ("180001075B3C1A00", False, False)]:
            with self.subTest(word=word):
                sim = self.start()
                self.exchange(sim, "AT+CF=%s,%s" % (MAC, word), b"&CF=00\r\n")
                if not (want_dt or want_vt):
                    self.assertTrue(sim.quiet_for(0.5))
                    continue
                seen = {b"&DT=": [], b"&VT=": []}
                while len(seen[b"&DT="]) < 5 * want_dt or len(seen[b"&VT="]) < 5 * want_vt:
                    line = sim.line()
                    self.assertIsNotNone(line)
                    seen[line[:4]].append(line)
                    self.assertLess(len(seen[b"&DT="]) + len(seen[b"&VT="]), 100)
                for line in seen[b"&DT="]:
                    self.assertRegex(line, DT_RE)
                    self.assertEqual(len(line), 63)
                    v = [s16(f) for f in line[17:-2].split(b",")]
                    self.assertTrue(900 < v[2] < 1100 and abs(v[0]) < 100, v)  # ~1 g on z
                for line in seen[b"&VT="]:
                    self.assertRegex(line, VT_RE)
                    f = line[17:-2].split(b",")
                    self.assertTrue(150 < s16(f[0]) < 350, f)  # 0.1 C
                    self.assertTrue(95000 < int(f[2], 16) < 108000, f)  # Pa
                self.assertEqual(bool(seen[b"&DT="]), want_dt)
                self.assertEqual(bool(seen[b"&VT="]), want_vt)
                sim.send("AT+DC=" + MAC)
                while (line := sim.line()) != b"&DC=00\r\n":
                    self.assertIsNotNone(line)
                self.assertTrue(sim.quiet_for(0.3))  # 10 ms period: ~30 reports if it went on


class Faults(SimTest):
    def test_failed_connect_and_dropped_answer(self):
        sim = self.start("--fail-connects", "1", "--drop", "CF")
        self.exchange(sim, "AT+CN=" + MAC, b"&CN=01\r\n")
        self.exchange(sim, "AT+CN=" + MAC, b"&CN=00\r\n")
        sim.send("AT+CF=%s,18CF04075B3C1A00" % MAC)  # dropped: the next answer is IT's
        self.exchange(sim, "AT+IT=%s,01" % MAC, b"&IT=00\r\n")
        self.exchange(sim, "AT+CF=%s,18CF04075B3C1A00" % MAC, b"&CF=00\r\n")

    def test_failed_steps_answer_01_once(self):
        sim = self.start("--fail", "IT", "--fail", "CF")
        for command, answer in [("AT+IT=%s,01" % MAC, b"&IT=01\r\n"),
                                ("AT+IT=%s,01" % MAC, b"&IT=00\r\n"),
                                ("AT+CF=%s,19CF03075B3C1A00" % MAC, b"&CF=01\r\n")]:
            self.exchange(sim, command, answer)
        self.assertTrue(sim.quiet_for(0.3))  # a failed configuration starts no stream
        self.exchange(sim, "AT+CF=%s,19CF01075B3C1A00" % MAC, b"&CF=00\r\n")
        self.assertRegex(sim.line(), rb"^&[DV]T=")

    def test_commands_lost_or_garbled_on_the_way_in(self):
        sim = self.start("--ignore", "CF", "--garble-in", "CF")
        sim.send("AT+CF=%s,19CF01075B3C1A00" % MAC)  # lost: no answer, no stream
        self.assertTrue(sim.quiet_for(0.3))
        sim.send("AT+CF=%s,19CF01075B3C1A00" % MAC)  # garbled: refused, no stream
        self.assertIn(sim.line(), (b"&CF=01\r\n", b"&ER=\r\n"))
        self.assertTrue(sim.quiet_for(0.3))
        self.exchange(sim, "AT+CF=%s,19CF01075B3C1A00" % MAC, b"&CF=00\r\n")
        self.assertRegex(sim.line(), rb"^&[DV]T=")

    def test_stalled_node_reports_again_after_a_new_configuration(self):
        sim = self.start("--stall-after", "3", "--rate", "100")
        self.exchange(sim, "AT+CF=%s,19CF01075B3C1A00" % MAC, b"&CF=00\r\n")
        for _ in range(3):
            self.assertRegex(sim.line(), rb"^&[DV]T=")
        self.assertTrue(sim.quiet_for(0.3))
        self.exchange(sim, "AT+RT", b"&PW=00\r\n")  # the module still answers
        self.exchange(sim, "AT+CF=%s,19CF01075B3C1A00" % MAC, b"&CF=00\r\n")
        for _ in range(10):
            self.assertRegex(sim.line(), rb"^&[DV]T=")

    def test_garbled_answer_keeps_its_frame(self):
        sim = self.start("--garble", "CN")
        sim.send("AT+CN=" + MAC)
        line = sim.line()
        self.assertNotEqual(line, b"&CN=00\r\n")
        self.assertEqual((len(line), line[:1], line[-2:]), (8, b"&", b"\r\n"))
        self.exchange(sim, "AT+CN=" + MAC, b"&CN=00\r\n")

    def test_silent_after_n_reports_and_count_ends_the_run(self):
        sim = self.start("--silent-after", "3", "--rate", "100")
        self.exchange(sim, "AT+CF=%s,19CF03075B3C1A00" % MAC, b"&CF=00\r\n")
        for _ in range(3):
            self.assertRegex(sim.line(), rb"^&[DV]T=")
        sim.send("AT+RT")
        self.assertTrue(sim.quiet_for(0.5))

        sim = self.start("--count", "4", "--rate", "200")
        self.exchange(sim, "AT+CF=%s,190703075B3C1A00" % MAC, b"&CF=00\r\n")
        for _ in range(4):
            self.assertRegex(sim.line(), DT_RE)
        self.assertEqual(sim.wait(), 0)
        self.assertEqual(sim.buf, b"")

    def test_silent_at_full_rate_still_ends_on_time_and_on_signals(self):
        # Once silent, the node used to be asked for its next report for ever, without
        # returning to the loop that sees the end of the run and the stop signals.
        for stop in ("duration", signal.SIGTERM, signal.SIGINT):
            with self.subTest(stop=stop):
                extra = ["--duration", "1"] if stop == "duration" else []
                sim = self.start("--rate", "max", "--silent-after", "3", *extra)
                self.exchange(sim, "AT+CF=%s,19CF01075B3C1A00" % MAC, b"&CF=00\r\n")
                for _ in range(3):
                    self.assertRegex(sim.line(), rb"^&[DV]T=")
                self.assertTrue(sim.quiet_for(0.3))
                if stop != "duration":
                    sim.proc.send_signal(stop)
                t0 = time.monotonic()
                self.assertEqual(sim.wait(), 0)
                print("\nsilent at full rate, stop by %s: exited %.2f s later"
                      % (stop, time.monotonic() - t0))

    def test_unprompted_disconnect_stops_the_stream(self):
        sim = self.start("--disconnect-at", "1.0", "--rate", "50")
        self.exchange(sim, "AT+CF=%s,19CF01075B3C1A00" % MAC, b"&CF=00\r\n")
        reports = 0
        while (line := sim.line()) != b"&DC=00\r\n":
            self.assertRegex(line, rb"^&[DV]T=")
            reports += 1
        self.assertGreater(reports, 5)
        self.assertTrue(sim.quiet_for(0.3))
        self.exchange(sim, "AT+CN=" + MAC, b"&CN=00\r\n")  # the module still answers


class Replay(SimTest):
    def replay(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        return self.start("--replay", f.name)

    def test_capture_plays_at_its_pace_and_ignores_commands(self):
        sim = self.replay("# comment\n0 &PW=00\n300 &CN=00\r\n&IT=00\n\n450 &LS=\\n\n")
        sim.send("AT+RT")
        t0 = time.monotonic()
        self.assertEqual(sim.line(), b"&PW=00\r\n")
        self.assertEqual(sim.line(), b"&CN=00\r\n")
        self.assertGreaterEqual(time.monotonic() - t0, 0.25)
        self.assertEqual(sim.line(), b"&IT=00\r\n")
        self.assertEqual(sim.line(), b"&LS=\n")  # an escaped LF alone stays alone
        self.assertEqual(sim.wait(), 0)
        self.assertEqual(sim.buf, b"")

    def test_kept_captures_replay_in_full(self):
        for path in sorted(glob.glob(os.path.join(DATA, "captures", "*.txt"))):
            with self.subTest(capture=os.path.basename(path)):
                want = b""
                with open(path) as f:
                    for raw in f.read().splitlines():
                        if not raw or raw.startswith("#"):
                            continue
                        m = re.match(r"^(\d+) (.*)$", raw)
                        text = codecs.escape_decode(m.group(2) if m else raw)[0]
                        want += text if text.endswith(b"\n") else text + b"\r\n"
                sim = self.start("--replay", path)
                got = b""
                while len(got) < len(want) and (line := sim.line()) is not None:
                    got += line
                self.assertEqual(got, want)
                self.assertEqual(sim.wait(), 0)


class Lifecycle(SimTest):
    def test_link_made_and_removed_on_signal(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "ttyBLE")
            for sig in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(signal=sig):
                    sim = self.start("--link", link, open_peer=False)
                    self.assertEqual(os.readlink(link), sim.path)
                    sim.proc.send_signal(sig)
                    self.assertEqual(sim.wait(), 0)
                    self.assertFalse(os.path.lexists(link))

    def test_hang_up_closes_the_line_and_comes_back_on_the_same_path(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "ttyBLE")
            sim = self.start("--link", link, "--hang-up-at", "0.5", "--down-for", "0.5",
                             open_peer=False)
            first = sim.path
            sim.fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            self.exchange(sim, "AT+RT", b"&PW=00\r\n")
            # The peer sees the hang-up: readable at once, then end of file or EIO.
            r, _, _ = select.select([sim.fd], [], [], TIMEOUT)
            self.assertTrue(r)
            try:
                self.assertEqual(os.read(sim.fd, 64), b"")
            except OSError as e:
                self.assertEqual(e.errno, errno.EIO)
            self.assertFalse(os.path.lexists(link))
            os.close(sim.fd)
            sim.fd = None
            again = sim.proc.stdout.readline().decode()
            self.assertTrue(again.startswith("pty: "), again)
            sim.path = again[5:].strip()
            self.assertEqual(os.readlink(link), sim.path)
            sim.fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            sim.buf = b""
            self.exchange(sim, "AT+RT", b"&PW=00\r\n")
            print("\nline back on %s (was %s)" % (sim.path, first))
            sim.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sim.wait(), 0)
            self.assertFalse(os.path.lexists(link))

    def test_bad_option_value_is_refused(self):
        for args in (["--mac", "12345"], ["--rate", "0"], ["--drop", "C"], ["--count", "x"]):
            with self.subTest(args=args):
                r = subprocess.run(EMULATOR + [SIM] + args, capture_output=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"invalid value", r.stderr)


if __name__ == "__main__":
    unittest.main()
