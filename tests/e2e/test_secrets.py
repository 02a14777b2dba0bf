"""The broker password in a running gateway: taken from the environment and then wiped
from the process's environment block; taken from a systemd credential
($CREDENTIALS_DIRECTORY/mqtt-password) when nothing else sets it; and in a process that
is not dumpable (no core image, no other process of its user reads its memory). Against a
mosquitto that wants the user name and password."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import CONNECTED, Bench, GatewayCase, scratch_dir, write_file

USER = "gateway"
PASSWORD = "pw-2f9c41d7"
NOBODY = 65534


def broker_config(password_file):
    return ("listener {port} 127.0.0.1\nallow_anonymous false\npassword_file %s\n"
            % password_file)


def proc_owner(pid):
    """Owner of /proc/PID/environ: the kernel gives the private files of a process that is
    not dumpable to root (/proc/PID itself keeps the process's user)."""
    return os.stat("/proc/%d/environ" % pid).st_uid


def real_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


class SecretsTest(GatewayCase):
    """Three gateways on one broker that wants a password: one given it in
    BLE_VESK_MQTT_PASSWORD, one through a credential directory with nothing else set,
    and one (the same settings as the first) run as a user other than root."""

    CTEST_REQUIRES = ("mosquitto_passwd",)

    @classmethod
    def set_up_bench(cls):
        cls.wrapper = harness.inspect_wrapper()
        cls.dir = scratch_dir("vsec")
        passwd = os.path.join(cls.dir, "passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwd, USER, PASSWORD], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(passwd, 0o644)  # mosquitto drops to its own user when not kept as root
        cls.bench = Bench(prefix="vsb", broker_config=broker_config(passwd))
        cls.creds = os.path.join(cls.dir, "credentials")
        os.mkdir(cls.creds)
        write_file(os.path.join(cls.creds, "mqtt-password"), PASSWORD + "\n", 0o600)
        cls.gw = {}
        if cls.wrapper is not None:
            cls.gw["environment"] = cls.bench.gateway(
                env={"BLE_VESK_MQTT_USERNAME": USER, "BLE_VESK_MQTT_PASSWORD": PASSWORD},
                wrapper=cls.wrapper)
        cls.gw["credential"] = cls.bench.gateway(
            env={"BLE_VESK_MQTT_USERNAME": USER, "CREDENTIALS_DIRECTORY": cls.creds})
        # Not root, so that the owner of /proc/PID tells a process that is not dumpable.
        as_other = (["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                     "--clear-groups", "--"] if harness.is_root() else [])
        cls.gw["other user"] = cls.bench.gateway(
            env={"BLE_VESK_MQTT_USERNAME": USER, "BLE_VESK_MQTT_PASSWORD": PASSWORD},
            wrapper=as_other)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "dir", None):
            shutil.rmtree(cls.dir, ignore_errors=True)

    def connected(self, name):
        module, gw = self.gw[name]
        self.check(gw.wait_output(CONNECTED, timeout=30), "%s: never connected" % name)
        return gw

    def test_environment_password_is_used_then_wiped(self):
        if harness.EMULATOR:
            self.skipTest("under qemu-user /proc/PID/environ is the emulator's own block; the "
                          "program wipes its copy")
        if "environment" not in self.gw:
            self.skipTest("no CAP_SYS_PTRACE and no user namespace: the environment block of "
                          "a process that is not dumpable cannot be read")
        gw = self.connected("environment")
        with open("/proc/%d/environ" % gw.proc.pid, "rb") as f:
            block = f.read()
        settings = [v for v in block.split(b"\0") if v.startswith(b"BLE_VESK_")]
        self.check(PASSWORD.encode() not in block,
                   "the password is still in the environment block: %r" % settings)
        # The rest of the block is as it was: only the password's bytes are gone.
        self.check(("BLE_VESK_MQTT_USERNAME=%s" % USER).encode() in block,
                   "the other variables are gone too: %r" % block)

    def test_credential_gives_the_password(self):
        self.connected("credential")

    def test_not_dumpable(self):
        gw = self.connected("other user")
        uid = real_uid(gw.proc.pid)
        self.check(uid not in (None, 0), "the gateway runs as uid %r" % uid)
        self.check(proc_owner(gw.proc.pid) == 0,
                   "/proc/%d/environ is owned by uid %d, its own: the process is dumpable"
                   % (gw.proc.pid, proc_owner(gw.proc.pid)))


if __name__ == "__main__":
    unittest.main()
