"""The watchdog knows every task is alive: one gateway for each of its tasks, each with a
service manager's notification socket and no watchdog device. Once a task's thread is
stopped on its own (ptrace), the gateway names the task, stops telling the service
manager it is alive, and ends with status 1 so that the manager starts it again; until
then it said READY=1 once and WATCHDOG=1 every 10 s."""

import os
import socket
import threading
import time
import unittest

import harness
from harness import Bench, GatewayCase, config_text, stop_thread, thread_id, wait_until

# The task and the name its thread carries.
TASKS = (("receive", "vesk_uart"), ("link", "vesk_link"), ("publish", "vesk_publish"),
         ("uplink", "vesk_uplink"))
SILENT_LIMIT = 30  # seconds a task may be silent
FEED_PERIOD = 10   # seconds between two feeds
IDLE_BEAT = 5      # seconds between two beats of a task that waits with nothing to do


class NotifySocket:
    """A datagram socket standing in for the service manager's. It is read all the time,
    as the manager reads its own: a full socket would hold the sender up. Keeps each
    message with its arrival time."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.messages = []
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.closed:
            try:
                data = self.sock.recv(4096)
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                return
            now = time.monotonic()
            with self.lock:
                self.messages += [(now, item) for item in
                                  data.decode("utf-8", "replace").split("\n") if item]

    def times_of(self, text):
        with self.lock:
            return [t for t, m in self.messages if m == text]

    def close(self):
        self.closed = True
        self.reader.join(2)
        self.sock.close()


NOTIFY = os.environ.get("VESK_E2E_NOTIFY", "ON") not in ("", "0", "OFF")


@unittest.skipUnless(os.geteuid() == 0, "stopping one thread of the gateway needs ptrace as root")
@unittest.skipIf(harness.EMULATOR, "a thread of the emulator is not a task of the gateway")
@unittest.skipUnless(NOTIFY, "a gateway built without libsystemd tells no service manager")
class SilentTaskTest(GatewayCase):

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.sockets = {}
        cls.gws = {}
        for task, _ in TASKS:
            path = os.path.join(cls.bench.dir, "notify-%s" % task)
            cls.sockets[task] = NotifySocket(path)
            _, gw = cls.bench.gateway(config=config_text(), env={
                "NOTIFY_SOCKET": path, "BLE_VESK_STATS_PERIOD": "1"})
            cls.gws[task] = gw

    @classmethod
    def tearDownClass(cls):
        for s in getattr(cls, "sockets", {}).values():
            s.close()
        super().tearDownClass()

    def tearDown(self):
        pass  # the gateways are meant to end here

    def test_a_stopped_task_is_named_and_ends_the_feeding(self):
        for gw in self.gws.values():
            self.check(gw.wait_output(harness.CONNECTED, timeout=30), "never connected")
            self.wait_streaming(gw)
        for task, _ in TASKS:
            self.check(wait_until(lambda: self.sockets[task].times_of("READY=1"), 10),
                       "%s: no READY=1" % task)
        # One feed at least while every task is alive.
        time.sleep(FEED_PERIOD + 1)
        stopped_at = {}
        for task, thread in TASKS:
            gw = self.gws[task]
            self.check(self.sockets[task].times_of("WATCHDOG=1"),
                       "%s: no WATCHDOG=1 while every task was alive" % task)
            tid = thread_id(gw.proc.pid, thread)
            self.check(tid, "%s: no thread named %s" % (task, thread))
            stop_thread(tid)
            stopped_at[task] = time.monotonic()
        deadline = SILENT_LIMIT + FEED_PERIOD + 15
        for task, _ in TASKS:
            gw = self.gws[task]
            line = r"^watchdog: the %s task has been silent for \d+ s; no watchdog device" % task
            self.check(gw.wait_output(line, timeout=deadline), "%s: no line naming it" % task)
            named = gw.lines_matching(line)[0][0] - stopped_at[task]
            self.check(wait_until(lambda: gw.proc.poll() is not None, 10),
                       "%s: the gateway went on" % task)
            ended = time.monotonic() - stopped_at[task]
            self.assertEqual(gw.proc.returncode, 1, task)
            fed = self.sockets[task].times_of("WATCHDOG=1")
            last = fed[-1] - stopped_at[task]
            print("\nheartbeat: %s task stopped: last WATCHDOG=1 %.1f s after, named %.1f s "
                  "after, ended %.1f s after" % (task, last, named, ended))
            self.check(last < SILENT_LIMIT, "%s: fed %.1f s after the task stopped" % (task, last))
            # A task stopped while it waited with nothing to do (its stream held up on a
            # loaded machine) had beaten up to one idle beat before.
            self.check(named >= SILENT_LIMIT - IDLE_BEAT - 1,
                       "%s: named after %.1f s, before it was silent long enough" % (task, named))
            other = [t for t, _ in TASKS if t != task]
            self.check(not [t for t in other
                            if gw.lines_matching(r"^watchdog: the %s task" % t)],
                       "%s: another task was named" % task)


if __name__ == "__main__":
    unittest.main()
