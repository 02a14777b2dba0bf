"""The gateway over TLS against a broker that wants a client certificate and a password.

One mosquitto with two TLS listeners: the first shows a certificate for localhost and
127.0.0.1, the second one for another host name, both issued by the test's CA. Gateways
run side by side: one with everything right, and one each with an unrelated CA, the wrong
host name, the wrong password and a client key that is not there, each failed connect
with its reason. A second mosquitto wants a user name and password and no client
certificate: a gateway with a CA alone (and mqtts://) publishes there."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import CONNECTED, Bench, GatewayCase, config_text, load_reports, scratch_dir

USER = "e2e-gw"
PASSWORD = "Right-pw-7fQ2zL"
WRONG_PASSWORD = "Wrong-pw-9xK4mB"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".crt", "-days", "2",
            "-subj", "/CN=" + name, cwd=d)


def make_cert(d, name, ca, cn, ext, serial):
    """A certificate `name`.crt with key `name`.key for `cn`, issued by `ca`."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=d)
    harness.write_file(os.path.join(d, name + ".ext"), ext + "\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-set_serial", str(serial), "-days", "2",
            "-extfile", name + ".ext", "-out", name + ".crt", cwd=d)


def make_material(d):
    make_ca(d, "ca")
    make_ca(d, "otherca")  # unrelated to everything else
    make_cert(d, "srv", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1", 1)
    make_cert(d, "far", "ca", "far.example", "subjectAltName=DNS:far.example", 2)
    make_cert(d, "cli", "ca", "e2e-client", "extendedKeyUsage=clientAuth", 3)
    subprocess.run(["mosquitto_passwd", "-c", "-b", os.path.join(d, "passwd"), USER, PASSWORD],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    # The broker drops to user mosquitto: everything must be readable by it.
    for f in os.listdir(d):
        os.chmod(os.path.join(d, f), 0o644)


LISTENER = """listener {port} 127.0.0.1
cafile %(d)s/ca.crt
certfile %(d)s/%(cert)s.crt
keyfile %(d)s/%(cert)s.key
require_certificate true
password_file %(d)s/passwd
allow_anonymous false
"""


CA_ALONE = """listener {port} 127.0.0.1
cafile %(d)s/ca.crt
certfile %(d)s/srv.crt
keyfile %(d)s/srv.key
require_certificate false
password_file %(d)s/passwd
allow_anonymous false
"""


def broker_config(d):
    first = LISTENER % {"d": d, "cert": "srv"}
    second = (LISTENER % {"d": d, "cert": "far"}).replace("{port}", "{port2}")
    return "per_listener_settings true\n" + first + second


class TlsTest(GatewayCase):
    CTEST_REQUIRES = ("openssl",)  # makes the test's CA and certificates

    @classmethod
    def set_up_bench(cls):
        cls.pki = scratch_dir("vt")  # short: every TLS file name must fit 63 characters
        make_material(cls.pki)
        cls.bench = Bench(prefix="vtb", broker_config=broker_config(cls.pki))
        port, far_port = cls.bench.broker.ports
        cls.bench.subscribe(["-h", "localhost", "-p", str(port),
                             "--cafile", cls.pki + "/ca.crt", "--cert", cls.pki + "/cli.crt",
                             "--key", cls.pki + "/cli.key", "-u", USER, "-P", PASSWORD])
        # A second broker that wants a user name and password over TLS and no client
        # certificate: the usual set-up, with a CA alone on the gateway's side.
        cls.alone_dir = scratch_dir("vta")
        cls.alone = harness.Broker(cls.alone_dir, CA_ALONE % {"d": cls.pki}).start()
        cls.alone_sub = harness.Subscriber(
            ["-h", "localhost", "-p", str(cls.alone.port), "--cafile", cls.pki + "/ca.crt",
             "-u", USER, "-P", PASSWORD]).wait_ready()
        cls.gw = {}
        cli = (cls.pki + "/cli.crt", cls.pki + "/cli.key")
        for name, ca, server, password, files in [
                ("good", "ca", "localhost:%d" % port, PASSWORD, cli),
                ("unrelated_ca", "otherca", "localhost:%d" % port, PASSWORD, cli),
                ("wrong_host", "ca", "localhost:%d" % far_port, PASSWORD, cli),
                ("wrong_password", "ca", "localhost:%d" % port, WRONG_PASSWORD, cli),
                ("missing_key", "ca", "localhost:%d" % port, PASSWORD,
                 (cli[0], cls.pki + "/none.key")),
                ("ca_alone", "ca", "mqtts://localhost:%d" % cls.alone.port, PASSWORD, ("", ""))]:
            env = {
                "BLE_VESK_MQTT_SSL": "0" if server.startswith("mqtts://") else "1",
                "BLE_VESK_MQTT_CACRT": "%s/%s.crt" % (cls.pki, ca),
                "BLE_VESK_MQTT_CLIENTCRT": files[0],
                "BLE_VESK_MQTT_CLIENTKEY": files[1],
                "BLE_VESK_MQTT_USERNAME": USER,
                "BLE_VESK_MQTT_PASSWORD": password,
            }
            cls.gw[name] = cls.bench.gateway(
                server=server, config=config_text(module="TLS", sn=name[:15]), env=env)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "alone_sub", None):
            cls.alone_sub.close()
        if getattr(cls, "alone", None):
            cls.alone.stop()
        if getattr(cls, "alone_dir", None):
            shutil.rmtree(cls.alone_dir, ignore_errors=True)
        if getattr(cls, "pki", None):
            shutil.rmtree(cls.pki, ignore_errors=True)

    def test_right_credentials_publish_over_tls(self):
        module, gw = self.gw["good"]
        self.check(gw.lines_matching(r"^Prepare to connect MQTT server: ssl://localhost:"),
                   "not an ssl:// server address")
        self.check(gw.wait_output(CONNECTED, timeout=30), "never connected over TLS")
        self.wait_streaming(gw)
        wire, expected = load_reports()[0]
        module.write(wire)
        got = self.bench.subscriber.wait_messages("ED/TLS/good/Data", 1, 20)
        self.check(got, "nothing published over TLS")
        self.assertEqual(self.split_ts(got[0]), expected)

    def test_ca_alone_with_password_publishes(self):
        module, gw = self.gw["ca_alone"]
        self.check(gw.wait_output(r"^Prepare to connect MQTT server: ssl://localhost:"),
                   "mqtts:// not taken as ssl://")
        self.check(gw.wait_output(CONNECTED, timeout=30), "never connected with a CA alone")
        self.wait_streaming(gw)
        wire, expected = load_reports()[0]
        module.write(wire)
        got = self.alone_sub.wait_messages("ED/TLS/ca_alone/Data", 1, 20)
        self.check(got, "nothing published over TLS with a CA alone")
        self.assertEqual(self.split_ts(got[0]), expected)

    def reason(self, name, pattern):
        gw = self.gw[name][1]
        self.check(gw.wait_output(harness.CONNECT_FAILED + pattern, timeout=30),
                   "%s: no failed connect saying %r" % (name, pattern))

    def test_unrelated_ca_refused_and_retried(self):
        self.check_retried_with_backoff(self.gw["unrelated_ca"][1], "unrelated CA")
        self.reason("unrelated_ca", r": TLS handshake failed: .*certificate verify failed")

    def test_certificate_for_other_host_refused(self):
        self.check_retried_with_backoff(self.gw["wrong_host"][1], "other host name")
        # The host-name check leaves OpenSSL's error queue empty: the reason comes from
        # the gateway's own look at the server, on the line after.
        gw = self.gw["wrong_host"][1]
        self.check(gw.wait_output(r"^MQTT: connect failed: TLS handshake failed with localhost "
                                  r"port \d+$", timeout=30), "wrong_host: no reason")

    def test_unreadable_key_named_in_the_reason(self):
        self.reason("missing_key", r": cannot read the TLS client key file '.*/none\.key' "
                                   r"\(No such file or directory\)$")

    def test_wrong_password_refused_and_retried_never_shown(self):
        self.check_retried_with_backoff(self.gw["wrong_password"][1], "wrong password")
        self.reason("wrong_password", r": not authorised$")
        self.check(self.gw["good"][1].wait_output(CONNECTED, timeout=30), "good one idle")
        for name, (module, gw) in self.gw.items():
            for pw in (PASSWORD, WRONG_PASSWORD):
                self.assertNotIn(pw.encode(), gw.out.data(), "%s printed a password" % name)

if __name__ == "__main__":
    unittest.main()
