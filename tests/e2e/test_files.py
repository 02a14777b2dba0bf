"""Files that are not what they claim: a FIFO, a link to /dev/zero or a directory named as
the configuration file, the password file or the environment file, and anything but a
character device named as the watchdog. Each is a file that cannot be opened, said in one
line, and neither the gateway nor --check-config waits for it: every row is bounded, and
a row that hangs fails."""

import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import config_text, scratch_dir, write_file

FIFO, ZERO, DIRECTORY = "fifo", "zero", "directory"

# The last start-up step before the tasks run on their own.
STARTED = r"^Create mqtt send pthread success!$"
BOUND = 15  # seconds a row may take before it counts as hung


def make(path, kind):
    if kind == FIFO:
        os.mkfifo(path, 0o600)
    elif kind == ZERO:
        os.symlink("/dev/zero", path)
    elif kind == DIRECTORY:
        os.mkdir(path)
    else:  # the text of a regular file
        write_file(path, kind, 0o600)


def lines_of(data):
    return [l.rstrip("\n") for l in data.decode("utf-8", "replace").splitlines(True)]


class FileRows(unittest.TestCase):
    """A row: files made in a scratch working directory ("{dir}" in a setting names it),
    the settings, and the lines that must come (regular expressions, "\\r" kept)."""

    def each_row(self, run):
        """run(*row) for each row of ROWS, in a scratch directory of its own (self.dir)."""
        for row in self.ROWS:
            with self.subTest(row=row[0]):
                self.dir = scratch_dir("vfil")
                try:
                    run(*row[1:])
                finally:
                    shutil.rmtree(self.dir, ignore_errors=True)

    def prepare(self, files, env):
        for name, kind in files.items():
            make(os.path.join(self.dir, name), kind)
        base = {"BLE_VESK_MQTT_ENABLE": "0", "BLE_VESK_SERIAL_DEVICE": "/nonexistent",
                "BLE_VESK_WATCHDOG_DEV": "/nonexistent"}
        base.update({k: v.replace("{dir}", self.dir) for k, v in env.items()})
        return base

    def check_lines(self, lines, wanted, output):
        for pattern in wanted:
            self.assertTrue(any(re.search(pattern, l) for l in lines),
                            "no line %r in:\n%s" % (pattern, output))


class FilesAtStartUpTest(FileRows):
    """The gateway itself: it writes the line, takes the path the file's absence takes
    (the built-in defaults, no password, no watchdog) and starts its tasks."""

    ROWS = [
        ("config FIFO", {"vesk_ini.cfg": FIFO}, {},
         [r"^config error: vesk_ini\.cfg is a FIFO, not a regular file$",
          r"^config file open failed!\r$", r"^can't read the config file!"]),
        ("config linked to /dev/zero", {"vesk_ini.cfg": ZERO}, {},
         [r"^config error: vesk_ini\.cfg is a character device, not a regular file$",
          r"^config file open failed!\r$", r"^can't read the config file!"]),
        # A directory opens, and its read error ends it: an empty file's result.
        ("config directory", {"vesk_ini.cfg": DIRECTORY}, {},
         [r"^vesk = 0, 0, 0, 0, 0,  !\r$", r"^load config file data success!\r$"]),
        ("password file FIFO", {"pw": FIFO}, {"BLE_VESK_MQTT_PASSWORD_FILE": "{dir}/pw"},
         [r"^config error: BLE_VESK_MQTT_PASSWORD_FILE: cannot read '.*/pw' "
          r"\(a FIFO, not a regular file\), no password is sent"]),
        ("password file linked to /dev/zero", {"pw": ZERO},
         {"BLE_VESK_MQTT_PASSWORD_FILE": "{dir}/pw"},
         [r"^config error: BLE_VESK_MQTT_PASSWORD_FILE: cannot read '.*/pw' "
          r"\(a character device, not a regular file\), no password is sent"]),
        ("watchdog FIFO", {"wd": FIFO}, {"BLE_VESK_WATCHDOG_DEV": "{dir}/wd"},
         [r"^watchdog: cannot open .*/wd \(a FIFO, not a character device\), "
          r"running without a watchdog$"]),
        ("watchdog regular file", {"wd": "not a device\n"}, {"BLE_VESK_WATCHDOG_DEV": "{dir}/wd"},
         [r"^watchdog: cannot open .*/wd \(a regular file, not a character device\), "
          r"running without a watchdog$"]),
    ]

    def test_rows(self):
        self.each_row(self.run_row)

    def run_row(self, files, env, wanted):
        given = {"vesk_ini.cfg": config_text()}
        given.update(files)
        gw = harness.Gateway(self.dir, "/nonexistent", "127.0.0.1:1", config=False,
                             env=self.prepare(given, env))
        try:
            started = gw.wait_output(STARTED, timeout=BOUND)
            output = gw.out.text()
            self.assertTrue(started, "start-up did not get to the tasks in %d s:\n%s"
                            % (BOUND, output))
            self.check_lines(lines_of(gw.out.data()), wanted, output)
            self.assertIsNone(gw.proc.poll(), "the gateway ended:\n" + output)
        finally:
            status = gw.stop()
        self.assertEqual(status, 0, "a stop after start-up ends with status 0")


class FilesInTheCheckTest(FileRows):
    """--check-config: the same line, the check's own verdict (1: the gateway cannot run
    as configured; 2 for an environment file that cannot be read, as today), and it
    returns at once. A good configuration and a regular password file give 0."""

    GOOD = {"vesk_ini.cfg": config_text(), "pw": "secret\n"}
    ENV = {"BLE_VESK_MQTT_ENABLE": "1", "BLE_VESK_MQTT_SERVER": "127.0.0.1:1",
           "BLE_VESK_MQTT_USERNAME": "gateway"}

    ROWS = [
        ("good", {}, [], {"BLE_VESK_MQTT_PASSWORD_FILE": "{dir}/pw"}, 0,
         [r"^check: the gateway will stream"]),
        ("config FIFO", {"vesk_ini.cfg": FIFO}, [], {}, 1,
         [r"^config error: vesk_ini\.cfg is a FIFO, not a regular file$",
          r"^config error: vesk_ini\.cfg cannot be read, built-in defaults used$"]),
        ("--config linked to /dev/zero", {"z.cfg": ZERO}, ["--config", "z.cfg"], {}, 1,
         [r"^config error: z\.cfg is a character device, not a regular file$",
          r"^config error: z\.cfg cannot be read, built-in defaults used$"]),
        ("config directory", {"vesk_ini.cfg": DIRECTORY}, [], {}, 1,
         [r"^vesk = 0, 0, 0, 0, 0,  !\r$"]),
        ("password file FIFO", {"pw": FIFO}, [], {"BLE_VESK_MQTT_PASSWORD_FILE": "{dir}/pw"}, 1,
         [r"^config error: BLE_VESK_MQTT_PASSWORD_FILE: cannot read '.*/pw' "
          r"\(a FIFO, not a regular file\)"]),
        ("password file linked to /dev/zero", {"pw": ZERO}, [],
         {"BLE_VESK_MQTT_PASSWORD_FILE": "{dir}/pw"}, 1,
         [r"^config error: BLE_VESK_MQTT_PASSWORD_FILE: cannot read '.*/pw' "
          r"\(a character device, not a regular file\)"]),
        ("environment file FIFO", {"e.env": FIFO}, ["--env-file", "e.env"], {}, 2,
         [r"^ble_vesk: cannot read the environment file 'e\.env' "
          r"\(a FIFO, not a regular file\)$"]),
        ("environment file linked to /dev/zero", {"e.env": ZERO}, ["--env-file", "e.env"], {}, 2,
         [r"^ble_vesk: cannot read the environment file 'e\.env' "
          r"\(a character device, not a regular file\)$"]),
        ("password file FIFO named in the environment file",
         {"p2": FIFO, "e.env": "BLE_VESK_MQTT_USERNAME=gateway\n"
                               "BLE_VESK_MQTT_SERVER=127.0.0.1:1\n"
                               "BLE_VESK_MQTT_PASSWORD_FILE=@DIR@/p2\n"},
         ["--env-file", "e.env"], {}, 1,
         [r"^config error: BLE_VESK_MQTT_PASSWORD_FILE: cannot read '.*/p2' "
          r"\(a FIFO, not a regular file\)"]),
    ]

    def test_rows(self):
        self.each_row(self.run_row)

    def run_row(self, files, args, env, status, wanted):
        given = dict(self.GOOD)
        given.update({k: v.replace("@DIR@", self.dir) if isinstance(v, str) and "\n" in v
                      else v for k, v in files.items()})
        settings = dict(self.ENV)
        settings.update(env)
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("BLE_VESK_")}
        child_env.update(self.prepare(given, settings))
        try:
            r = subprocess.run([*harness.EMULATOR, harness.GATEWAY, "--check-config", *args],
                               cwd=self.dir, env=child_env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=BOUND * harness.SLOW)
        except subprocess.TimeoutExpired as e:
            self.fail("--check-config still ran after %d s:\n%s"
                      % (BOUND, (e.stdout or b"").decode("utf-8", "replace")))
        output = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.check_lines(lines_of(r.stdout) + lines_of(r.stderr), wanted, output)
        self.assertEqual(r.returncode, status, output)


if __name__ == "__main__":
    unittest.main()
