"""What --check-config refuses, the gateway says at start-up too: each row of the check's
table (tests/data/config/check) that names a start-up line starts a gateway with the row's
configuration file and the environment the service manager would give it (its
environment file read by the manager's rules). The gateway writes the line once, counts
the errors at the end of its statistics line and puts the first in its service status,
and runs on as it would without the check."""

import os
import re
import shutil
import unittest

import check_fixtures
import harness
from harness import Bench, GatewayCase, scratch_dir, wait_until
from test_heartbeat import NOTIFY, NotifySocket


class StartupCheckTest(GatewayCase):

    @classmethod
    def set_up_bench(cls):
        cls.bench = Bench()
        cls.rows = []
        cls.works = []
        for name in check_fixtures.names():
            case = check_fixtures.load(name)
            if not case["startup"]:
                continue
            work = scratch_dir("vsup")
            cls.works.append(work)
            config, env_file = check_fixtures.prepare(name, case, work)
            env = {"BLE_VESK_STATS_PERIOD": "1"}
            if env_file is not None:
                with open(env_file, "rb") as f:
                    env.update(check_fixtures.service_environment(f.read()))
            env.update({k: check_fixtures.substitute(v, work) for k, v in case["env"].items()})
            notify = None
            if NOTIFY:
                notify = NotifySocket(os.path.join(work, "notify"))
                env["NOTIFY_SOCKET"] = notify.path
            server = env.pop("BLE_VESK_MQTT_SERVER", None)
            _, gw = cls.bench.gateway(server=server, config=config, env=env)
            cls.rows.append((name, case, gw, notify))

    @classmethod
    def tearDownClass(cls):
        for _, _, _, notify in getattr(cls, "rows", []):
            if notify is not None:
                notify.close()
        super().tearDownClass()
        for work in getattr(cls, "works", []):
            shutil.rmtree(work, ignore_errors=True)

    def test_each_row_says_its_lines_once_and_runs_on(self):
        self.assertTrue(self.rows)
        for name, case, gw, notify in self.rows:
            with self.subTest(row=name):
                self.check_row(name, case, gw, notify)

    def check_row(self, name, case, gw, notify):
        for pattern in case["startup"]:
            self.check(gw.wait_output(pattern, timeout=20 * harness.SLOW),
                       "%s: no line %r" % (name, pattern))
        errors = [p for p in case["startup"] if p.startswith("^config error: ")]
        # Two statistics lines: the gateway has run on past its start-up.
        self.check(gw.wait_output(r"^stats: ", count=2, timeout=10 * harness.SLOW),
                   "%s: no statistics lines" % name)
        for pattern in case["startup"]:
            self.assertEqual(len(gw.lines_matching(pattern)), 1, "%s: %r" % (name, pattern))
        stats = gw.lines_matching(r"^stats: ")[-1][1].decode("utf-8", "replace").rstrip()
        tail = re.search(r" config_errors=(\d+)$", stats)
        if errors:
            self.check(tail and int(tail.group(1)) >= len(errors),
                       "%s: the statistics line does not count the errors: %r" % (name, stats))
        else:
            self.check(tail is None, "%s: errors counted for warnings: %r" % (name, stats))
        self.check(gw.proc.poll() is None, "%s: the gateway ended" % name)
        if notify is None:
            return
        if errors:
            first = gw.lines_matching(r"^config error: ")[0][1]
            said = "STATUS=" + first.decode("utf-8", "replace").rstrip("\r\n")
            self.check(wait_until(lambda: [m for m in statuses(notify) if m.startswith(said)], 5),
                       "%s: no status beginning %r: %r" % (name, said, statuses(notify)))
        else:
            self.check(not [m for m in statuses(notify) if "config error" in m],
                       "%s: a status with an error: %r" % (name, statuses(notify)))


def statuses(notify):
    with notify.lock:
        return [m for _, m in notify.messages if m.startswith("STATUS=")]


if __name__ == "__main__":
    unittest.main()
