#!/usr/bin/env python3
"""The gateway and its watchdog from end to end.

Runs the real ble_vesk program several times, each in a scratch working directory with
no vesk_ini.cfg, no serial device and the MQTT uplink off:

  no device       SIGINT, and SIGTERM, still print "In signal handler\\r" and end the
                  program with status 0: there is nothing to disarm
  device          against the FUSE stand-in (wdt_fuse), which chardev_shim shows to the
                  program as a character device: open write-only, a keep-alive
                  about 10 s later, and on SIGINT (and, in a second run, SIGTERM)
                  "In signal handler\\r" and its line feed, then WDIOS_DISABLECARD, the
                  close, and exit status 0
  disarm refused  the stand-in refuses WDIOS_DISABLECARD: the program still prints the
                  message and exits with status 0
  silent task     the publish task's thread stopped alone (ptrace): one line naming it,
                  and no keep-alive after it, the program still running

Exits 77 (skip) with the reason when /dev/fuse is missing or mounting fails.
"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import harness  # noqa: E402  (stopping one thread of the gateway)

SKIP = 77
MESSAGE = b"In signal handler\r\n"
WDIOS_DISABLECARD = 0x0001
PR_SET_PDEATHSIG = 1


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def die_with_parent(sig):
    """Have the kernel send `sig` to this (child) process when the test dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)


def poll(cond, timeout, what):
    """Calls cond() until it gives something other than None or False; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value is not None and value is not False:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def read_events(path):
    """The stand-in's log as (time, event, fields) tuples."""
    events = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 2:
                    continue
                fields = dict(p.split("=", 1) for p in parts[2:] if "=" in p)
                fields["refused"] = "refused" in parts[2:]
                events.append((float(parts[0]), parts[1], fields))
    except FileNotFoundError:
        pass
    return events


def find_event(path, name, after=0):
    """Index of the first event `name` at or after index `after`, or None."""
    events = read_events(path)
    for i in range(after, len(events)):
        if events[i][1] == name:
            return i
    return None


class FakeDevice:
    """wdt_fuse mounted in a scratch directory; unmounted again on every path."""

    def __init__(self, fake, scratch, extra=()):
        self.fake = fake
        self.mnt = os.path.join(scratch, "mnt")
        self.log = os.path.join(scratch, "wdt.log")
        self.err = os.path.join(scratch, "wdt.stderr")
        self.extra = list(extra)
        self.proc = None

    @property
    def path(self):
        return os.path.join(self.mnt, "watchdog")

    def __enter__(self):
        if not os.path.exists("/dev/fuse"):
            raise Skip("no /dev/fuse on this machine")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            raise Skip("/dev/fuse is not readable and writable by this user")
        os.mkdir(self.mnt)
        with open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                [self.fake, self.mnt, "-f", "-s", "--log=" + self.log] + self.extra,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                preexec_fn=lambda: die_with_parent(signal.SIGTERM))
        deadline = time.monotonic() + 15
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                with open(self.err, errors="replace") as f:
                    reason = f.read().strip() or "no message"
                raise Skip(f"mounting the watchdog stand-in failed: {reason}")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()  # libfuse unmounts on SIGTERM
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if os.path.ismount(self.mnt):
            subprocess.run(["fusermount3", "-u", "-z", self.mnt],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return False


class Gateway:
    """The real program, started in its own working directory with its output in a file."""

    def __init__(self, program, scratch, device, shim=None, wrapper=()):
        """`shim`, when given, shows `device` to the program as the character device it
        stands for (chardev_shim.c); `wrapper` runs the program (and becomes it)."""
        self.work = os.path.join(scratch, "work")
        self.out = os.path.join(scratch, "ble_vesk.out")
        os.mkdir(self.work)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BLE_VESK_")}
        env.update(BLE_VESK_WATCHDOG_DEV=device, BLE_VESK_MQTT_ENABLE="0",
                   BLE_VESK_SERIAL_DEVICE="/nonexistent")
        if shim:
            env["VESK_SHIM_CHARDEV"] = device
            harness.preload_env(env, shim)

        def child_setup():
            # A shell may start background jobs with SIGINT ignored; the program must
            # meet the default action, as from a terminal.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            die_with_parent(signal.SIGKILL)

        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([*wrapper, program], cwd=self.work, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, preexec_fn=child_setup)

    def running(self):
        if self.proc.poll() is not None:
            raise Failure(f"ble_vesk ended early with status {self.proc.returncode}:\n"
                          + self.output().decode(errors="replace"))
        return True

    def interrupt(self, sig=signal.SIGINT):
        self.running()
        sent = time.monotonic()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure(f"ble_vesk still runs 20 s after {sig.name}")
        return time.monotonic() - sent

    def output(self):
        with open(self.out, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def case_no_device(args, scratch, sig):
    gw = Gateway(args.program, scratch, os.path.join(scratch, "no-watchdog"))
    try:
        # The worker tasks start after the watchdog step: once the first says so, start-up
        # has passed it. (A count of threads is no sign: a sanitizer's runtime adds its
        # own.)
        poll(lambda: gw.running() and b"Create uart pthread success!" in gw.output(), 20,
             "the worker tasks")
        gw.interrupt(sig)
        if gw.proc.returncode != 0:
            raise Failure(f"exit status {gw.proc.returncode} after {sig.name} without a "
                          "watchdog device, expected 0")
        if gw.output().count(MESSAGE) != 1:
            raise Failure(f"expected the message once after {sig.name}, got:\n"
                          f"{gw.output()!r}")
    finally:
        gw.stop()
    print(f"no device: {sig.name} -> message, status 0")


def case_device(args, scratch, refuse, sig=signal.SIGINT):
    extra = ["--refuse-disable"] if refuse else []
    with FakeDevice(args.fake, scratch, extra) as dev:
        gw = Gateway(args.program, scratch, dev.path, shim=args.shim)
        try:
            log = dev.log
            i_open = poll(lambda: gw.running() and find_event(log, "open"), 20, "the open")
            i_feed = poll(lambda: gw.running() and find_event(log, "KEEPALIVE", i_open), 20,
                          "the first keep-alive")
            events = read_events(log)
            if events[i_open][2].get("mode") != "wronly":
                raise Failure(f"device opened {events[i_open][2].get('mode')}, not write-only")
            gap = events[i_feed][0] - events[i_open][0]
            # sleep(10) in the main loop cannot end early unless a signal arrives.
            if gap < 9.0:
                raise Failure(f"first keep-alive {gap:.2f} s after the open, expected ~10 s")
            i_sig = len(read_events(log))
            took = gw.interrupt(sig)
        finally:
            gw.stop()

        if gw.proc.returncode != 0:
            raise Failure(f"exit status {gw.proc.returncode} after {sig.name}, expected 0")
        out = gw.output()
        if out.count(MESSAGE) != 1:
            raise Failure(f"expected the message once in the output, got:\n{out!r}")
        i_opt = find_event(log, "SETOPTIONS", i_sig)
        if i_opt is None:
            raise Failure(f"no WDIOC_SETOPTIONS request after {sig.name}")
        # The process has ended; the release of its descriptor follows shortly.
        i_rel = poll(lambda: find_event(log, "release", i_opt), 10, "the release")
        events = read_events(log)
        opt = events[i_opt][2]
        if int(opt.get("options", "0"), 16) != WDIOS_DISABLECARD:
            raise Failure(f"SETOPTIONS option word {opt.get('options')}, expected 0x0001")
        if opt["refused"] != refuse:
            raise Failure("the stand-in's refusal flag does not match the case")
        if int(opt.get("caller_stdout", "-1")) < out.index(MESSAGE) + len(MESSAGE):
            raise Failure("the disarm request came before the message was written out")
        others = [e for e in events[i_sig:i_rel] if e[1] not in ("KEEPALIVE", "SETOPTIONS")]
        if others or any(e[1] == "write" for e in events):
            raise Failure(f"unexpected device events: {others or events}")
    name = "disarm refused" if refuse else "device"
    print(f"{name}: open -> first keep-alive {gap:.2f} s; {sig.name} -> exit {took:.2f} s; "
          f"message, SETOPTIONS 0x0001{' (refused)' if refuse else ''}, release, status 0")


def case_silent_task(args, scratch):
    """One task stopped on its own (ptrace), the device open: one line naming the task,
    and the keep-alives end while the gateway runs on, so that the board resets."""
    # The gateway is not dumpable: tracing one of its threads takes CAP_SYS_PTRACE, or a
    # user namespace of its own that this process owns.
    wrapper = harness.inspect_wrapper()
    if wrapper is None:
        raise Skip("no CAP_SYS_PTRACE and no user namespace to trace the gateway in")
    with FakeDevice(args.fake, scratch) as dev:
        gw = Gateway(args.program, scratch, dev.path, shim=args.shim, wrapper=wrapper)
        try:
            log = dev.log
            i_open = poll(lambda: gw.running() and find_event(log, "open"), 20, "the open")
            poll(lambda: gw.running() and find_event(log, "KEEPALIVE", i_open), 20,
                 "the first keep-alive")
            tid = poll(lambda: harness.thread_id(gw.proc.pid, "vesk_publish"), 10,
                       "the publish task's thread")
            harness.stop_thread(tid)
            stopped = time.monotonic()  # the stand-in logs on the same clock
            line = b"watchdog: the publish task has been silent for "
            poll(lambda: gw.running() and line in gw.output(), 60, "the line naming the task")
            named = time.monotonic()
            time.sleep(12)  # longer than a feeding period
            gw.running()
            feeds = [e[0] for e in read_events(log) if e[1] == "KEEPALIVE"]
        finally:
            gw.stop()
    if not feeds or feeds[-1] > stopped + 30:
        raise Failure(f"fed {feeds[-1] - stopped:.1f} s after the task stopped")
    if not b"the watchdog is fed no more" in gw.output():
        raise Failure("the line does not say the feeding ends")
    print(f"silent task: last keep-alive {feeds[-1] - stopped:.1f} s after the publish task "
          f"stopped, named {named - stopped:.1f} s after, none in the 12 s after that")


# The independent cases, by the name ctest gives each (e2e_watchdog.NAME).
CASES = {
    "no_device_sigint": lambda args, s: case_no_device(args, s, signal.SIGINT),
    "no_device_sigterm": lambda args, s: case_no_device(args, s, signal.SIGTERM),
    "device_sigint": lambda args, s: case_device(args, s, refuse=False),
    "device_sigterm": lambda args, s: case_device(args, s, refuse=False, sig=signal.SIGTERM),
    "disarm_refused": lambda args, s: case_device(args, s, refuse=True),
    "silent_task": lambda args, s: case_silent_task(args, s),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", type=os.path.abspath)
    ap.add_argument("--fake", type=os.path.abspath)
    ap.add_argument("--shim", type=os.path.abspath,
                    help="chardev_shim library: the stand-in's file taken as a device")
    ap.add_argument("--skip-reason")
    ap.add_argument("--case", choices=sorted(CASES), action="append",
                    help="run this case (may be repeated); every case without it")
    args = ap.parse_args()
    if args.skip_reason:
        print(f"SKIP: {args.skip_reason}")
        return SKIP

    # ctest ends a test that overruns with SIGTERM: clean up on that path too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    scratch_root = tempfile.mkdtemp(prefix="e2e_watchdog.")
    try:
        for name in args.case or list(CASES):
            scratch = os.path.join(scratch_root, name)
            os.mkdir(scratch)
            CASES[name](args, scratch)
    except Skip as e:
        print(f"SKIP: {e}")
        return SKIP
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        shutil.rmtree(scratch_root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
