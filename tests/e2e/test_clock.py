"""A board whose wall clock was never set: it reads 1970 until network time comes. While
the clock reads before the build's date the gateway says so, one line at start (and one an
hour, the unit tests' part), and every statistics line ends in " clock=unset". The wall
clock is shifted for the gateway alone by a preloaded library of the tests' own
(tests/wall_clock_shim.c): the monotonic clock, which every timed wait uses, stays as it
is."""

import os
import re
import time
import unittest

import harness
from harness import GatewayCase, scratch_dir

SHIM = os.environ.get("VESK_E2E_CLOCK_SHIM") or os.path.join(
    harness.TREE, "build", "tests", "wall_clock_shim.so")
CLOCK_LINE = (r"^clock: the wall clock reads 1970-01-01 00:\d\d:\d\d UTC, before this "
              r"build's date \(\d{4}-\d\d-\d\d\): time stamps are wrong until it is set$")
STATS = r"^stats: "


def shifted(bench, shift):
    """A gateway on a module of its own, without a broker, whose wall clock reads `shift`
    seconds off."""
    module = harness.FakeModule()
    env = harness.preload_env({"VESK_SHIM_WALL_SHIFT": str(shift), "BLE_VESK_MQTT_ENABLE": "0",
                               "BLE_VESK_STATS_PERIOD": "1"}, SHIM)
    gw = harness.Gateway(scratch_dir("vclk"), module.path, "127.0.0.1:1", env=env)
    bench.pairs.append((module, gw))
    return gw


@unittest.skipUnless(os.path.exists(SHIM), "no wall_clock_shim library at %s" % SHIM)
class UnsetClockTest(GatewayCase):
    """Two gateways with the shim: one whose clock reads a quarter of an hour into 1970,
    and one whose clock is left as it is."""

    @classmethod
    def set_up_bench(cls):
        cls.bench = harness.Bench(broker_config=None)
        cls.unset = shifted(cls.bench, 900 - int(time.time()))
        cls.set = shifted(cls.bench, 0)

    def lines(self, gw, pattern):
        return [l.decode("utf-8", "replace").rstrip("\n") for _, l in gw.lines_matching(pattern)]

    def test_unset_clock_said_at_start_and_in_every_stats_line(self):
        gw = self.unset
        self.check(gw.wait_output(STATS, count=3, timeout=20), "no statistics lines")
        clock = self.lines(gw, r"^clock: ")
        self.check(len(clock) == 1 and re.match(CLOCK_LINE, clock[0]),
                   "expected one clock line at start, got %r" % clock)
        stats = self.lines(gw, STATS)
        self.check(all(l.endswith(" clock=unset") for l in stats),
                   "a statistics line without clock=unset: %r" % stats)

    def test_set_clock_says_nothing(self):
        gw = self.set
        self.check(gw.wait_output(STATS, count=2, timeout=20), "no statistics lines")
        self.check(not self.lines(gw, r"^clock: "), "a clock line with the clock set")
        self.check(not any("clock=" in l for l in self.lines(gw, STATS)),
                   "clock=unset with the clock set")


if __name__ == "__main__":
    unittest.main()
