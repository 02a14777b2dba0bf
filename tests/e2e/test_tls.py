"""The gateway over TLS, and the reason it gives for each connect that fails.

The test makes its own CA and certificates. One mosquitto wants a client certificate and a
password and shows a certificate for localhost and 127.0.0.1 on its first listener and
one for another host name on its second; a second wants a password and no client
certificate; a third shows an expired certificate and one not yet valid; a fourth is
plain. Beside them: openssl s_server limited to TLS 1.0 and to TLS 1.1, a server that
takes the TCP connection and never answers, and a TLS server that finishes the handshake
and never answers the CONNECT.

Gateways run side by side, one for each row of the table of failures: each writes the
failed-connect line exactly as the system writes it, and on a line of its own after it,
before the next attempt's, why the attempt failed. Others publish: with everything right,
with a CA alone (and mqtts://), with a directory of CA certificates and with the system's
CA bundle plus the site's CA."""

import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import unittest

import harness
from harness import CONNECTED, Bench, GatewayCase, config_text, load_reports, scratch_dir

USER = "e2e-gw"
PASSWORD = "Right-pw-7fQ2zL"
WRONG_PASSWORD = "Wrong-pw-9xK4mB"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".crt", "-days", "2",
            "-subj", "/CN=" + name, cwd=d)


def make_request(d, name, cn, key=("ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")):
    openssl("req", "-newkey", *key, "-nodes", "-keyout", name + ".key", "-out",
            name + ".csr", "-subj", "/CN=" + cn, cwd=d)


def make_cert(d, name, ca, cn, ext, serial, key=None):
    """A certificate `name`.crt with key `name`.key for `cn`, issued by `ca`."""
    make_request(d, name, cn, *([key] if key else []))
    harness.write_file(os.path.join(d, name + ".ext"), ext + "\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-set_serial", str(serial), "-days", "2",
            "-extfile", name + ".ext", "-out", name + ".crt", cwd=d)


CA_CONFIG = """[ca]
default_ca = site
[site]
database = %(d)s/index.txt
serial = %(d)s/serial
new_certs_dir = %(d)s
certificate = %(d)s/ca.crt
private_key = %(d)s/ca.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[server]
subjectAltName = DNS:localhost,IP:127.0.0.1
"""


def make_dated_cert(d, name, serial, start, end):
    """A certificate for localhost valid from `start` to `end` (YYYYMMDDHHMMSSZ), issued
    by ca: the x509 command sets no dates of its own choosing, the ca command does."""
    make_request(d, name, "localhost")
    harness.write_file(os.path.join(d, "index.txt"), "")
    harness.write_file(os.path.join(d, "serial"), "%02X\n" % serial)
    conf = harness.write_file(os.path.join(d, "ca.cnf"), CA_CONFIG % {"d": d})
    openssl("ca", "-batch", "-config", conf, "-in", name + ".csr", "-out", name + ".crt",
            "-startdate", start, "-enddate", end, "-extensions", "server", "-notext", cwd=d)


def make_material(d):
    make_ca(d, "ca")
    make_ca(d, "otherca")  # unrelated to everything else
    make_cert(d, "srv", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1", 1)
    make_cert(d, "far", "ca", "far.example", "subjectAltName=DNS:far.example", 2)
    make_cert(d, "cli", "ca", "e2e-client", "extendedKeyUsage=clientAuth", 3)
    make_cert(d, "cli2", "ca", "e2e-client2", "extendedKeyUsage=clientAuth", 4)
    # An RSA certificate: a TLS 1.0 server with a suite the TLS library's security level
    # still takes (RSA key exchange, no signature of SHA-1).
    make_cert(d, "rsa", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1", 5,
              key=("rsa:2048",))
    make_dated_cert(d, "old", 16, "20200101000000Z", "20200102000000Z")
    make_dated_cert(d, "new", 17, "20900101000000Z", "20900102000000Z")
    # The CA as a directory with hashed names, as /etc/ssl/certs holds them.
    os.mkdir(os.path.join(d, "cadir"))
    shutil.copy(os.path.join(d, "ca.crt"), os.path.join(d, "cadir"))
    openssl("rehash", "cadir", cwd=d)
    # The site's CA appended to the system's bundle, as an integrator may keep it.
    system = open(SYSTEM_BUNDLE).read() if os.path.exists(SYSTEM_BUNDLE) else ""
    harness.write_file(os.path.join(d, "bundle.crt"),
                       system + open(os.path.join(d, "ca.crt")).read())
    subprocess.run(["mosquitto_passwd", "-c", "-b", os.path.join(d, "passwd"), USER, PASSWORD],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    # The broker drops to user mosquitto: everything must be readable by it.
    for f in os.listdir(d):
        os.chmod(os.path.join(d, f), 0o755 if f == "cadir" else 0o644)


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


DATED = """per_listener_settings true
listener {port} 127.0.0.1
cafile %(d)s/ca.crt
certfile %(d)s/old.crt
keyfile %(d)s/old.key
allow_anonymous true
listener {port2} 127.0.0.1
cafile %(d)s/ca.crt
certfile %(d)s/new.crt
keyfile %(d)s/new.key
allow_anonymous true
"""


def broker_config(d):
    first = LISTENER % {"d": d, "cert": "srv"}
    second = (LISTENER % {"d": d, "cert": "far"}).replace("{port}", "{port2}")
    return "per_listener_settings true\n" + first + second


class SilentServer:
    """Takes every TCP connection on a loopback port and never says a word; with
    `context`, an ssl.SSLContext, it first finishes each TLS handshake."""

    def __init__(self, context=None):
        self.context = context
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            if self.context:
                threading.Thread(target=self._handshake, args=(conn,), daemon=True).start()

    def _handshake(self, conn):
        try:
            self.held.append(self.context.wrap_socket(conn, server_side=True))
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.sock.close()
        for conn in self.held:
            try:
                conn.close()
            except OSError:
                pass


class OldTlsServer:
    """openssl s_server that speaks one old TLS version only (`flag`: -tls1, -tls1_1),
    with a suite OpenSSL's default security level still takes on the client side. It
    prints "CIPHER is" for every handshake that completes."""

    def __init__(self, pki, flag):
        self.port = harness.free_port()
        self.proc = harness.spawn(
            ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port,
             "-cert", pki + "/rsa.crt", "-key", pki + "/rsa.key", flag,
             "-cipher", "AES128-SHA:@SECLEVEL=0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = harness.OutputCollector(self.proc.stdout)
        if not harness.wait_until(lambda: harness.port_open(self.port), 15):
            raise RuntimeError("s_server %s did not start:\n%s" % (flag, self.out.text()))

    def handshakes(self):
        return [line for _, line in self.out.lines() if b"CIPHER is" in line]

    def close(self):
        harness.stop_process(self.proc)
        self.out.join()


FAILED_LINE = re.compile(rb"Connect failed, rc -?\d+ Reconnecting\n")
REASON = rb"^MQTT: connect failed: "


class TlsTest(GatewayCase):
    CTEST_REQUIRES = ("openssl",)  # makes the test's CA and certificates

    @classmethod
    def set_up_bench(cls):
        cls.servers = []
        cls.pki = pki = scratch_dir("vt")  # short: every TLS file name must fit 63 characters
        make_material(pki)
        cls.bench = Bench(prefix="vtb", broker_config=broker_config(pki))
        port, far_port = cls.bench.broker.ports
        cls.bench.subscribe(["-h", "localhost", "-p", str(port),
                             "--cafile", pki + "/ca.crt", "--cert", pki + "/cli.crt",
                             "--key", pki + "/cli.key", "-u", USER, "-P", PASSWORD])
        # A second broker that wants a user name and password over TLS and no client
        # certificate: the usual set-up, with a CA alone on the gateway's side.
        cls.alone_dir = scratch_dir("vta")
        cls.alone = harness.Broker(cls.alone_dir, CA_ALONE % {"d": pki}).start()
        cls.alone_sub = harness.Subscriber(
            ["-h", "localhost", "-p", str(cls.alone.port), "--cafile", pki + "/ca.crt",
             "-u", USER, "-P", PASSWORD]).wait_ready()
        cls.dated = cls.broker("vtd", DATED % {"d": pki})
        cls.plain = cls.broker("vtp", harness.Broker.PLAIN)
        cls.tls10 = cls.server(OldTlsServer(pki, "-tls1"))
        cls.tls11 = cls.server(OldTlsServer(pki, "-tls1_1"))
        cls.silent = cls.server(SilentServer())
        handshake_only = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        handshake_only.load_cert_chain(pki + "/srv.crt", pki + "/srv.key")
        cls.silent_tls = cls.server(SilentServer(handshake_only))

        cli = (pki + "/cli.crt", pki + "/cli.key")
        at = "localhost:%d"
        cls.rows = {}
        cls.gw = {}
        for name, ca, server, password, files, reason, *version in [
                ("good", "ca.crt", at % port, PASSWORD, cli, None),
                ("ca_directory", "cadir", at % port, PASSWORD, cli, None),
                ("ca_bundle", "bundle.crt", at % port, PASSWORD, cli, None),
                ("ca_alone", "ca.crt", "mqtts://" + at % cls.alone.port, PASSWORD, ("", ""),
                 None),
                # Each failure and the reason for it.
                ("wrong_host", "ca.crt", at % far_port, PASSWORD, cli,
                 r"host name mismatch: the gateway asked for 'localhost', the broker's "
                 r"certificate names DNS:far\.example$"),
                ("expired", "ca.crt", at % cls.dated.ports[0], PASSWORD, cli,
                 r"the broker's certificate 'CN=localhost' expired on 2020-01-02 00:00:00 UTC "
                 r"\(the clock here reads 20\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$"),
                ("not_yet_valid", "ca.crt", at % cls.dated.ports[1], PASSWORD, cli,
                 r"the broker's certificate 'CN=localhost' is not valid before "
                 r"2090-01-01 00:00:00 UTC \(the clock here reads .* UTC\)$"),
                ("unrelated_ca", "otherca.crt", at % port, PASSWORD, cli,
                 r"unknown CA: the broker's chain ends in the CA 'CN=ca', which the CA file "
                 r"'.*/otherca\.crt' does not hold$"),
                ("no_client_cert", "ca.crt", at % port, PASSWORD, ("", ""),
                 r"the broker requires a client certificate, and none is set "
                 r"\(BLE_VESK_MQTT_CLIENTCRT, BLE_VESK_MQTT_CLIENTKEY\)$"),
                ("mismatched_key", "ca.crt", at % port, PASSWORD, (cli[0], pki + "/cli2.key"),
                 r"the TLS client key '.*/cli2\.key' does not match the client certificate "
                 r"'.*/cli\.crt'$"),
                ("missing_key", "ca.crt", at % port, PASSWORD, (cli[0], pki + "/none.key"),
                 r"cannot read the TLS client key file '.*/none\.key' "
                 r"\(No such file or directory\)$"),
                ("wrong_password", "ca.crt", at % port, WRONG_PASSWORD, cli,
                 r"not authorised$"),
                # The same under 5 (a CONNACK's reason code) and auto (a close of 5).
                ("wrong_pw_5", "ca.crt", at % port, WRONG_PASSWORD, cli,
                 r"not authorised$", "5"),
                ("no_cert_auto", "ca.crt", at % port, PASSWORD, ("", ""),
                 r"the broker requires a client certificate, and none is set "
                 r"\(BLE_VESK_MQTT_CLIENTCRT, BLE_VESK_MQTT_CLIENTKEY\)$", "auto"),
                ("tls_to_plain", "ca.crt", at % cls.plain.port, PASSWORD, cli,
                 r"localhost port %d speaks plain MQTT, not TLS \(BLE_VESK_MQTT_SSL=0 or "
                 r"tcp://, or the broker's TLS port\)$" % cls.plain.port),
                ("plain_to_tls", None, at % cls.alone.port, PASSWORD, ("", ""),
                 r"localhost port %d speaks TLS, and the gateway connects without it "
                 r"\(BLE_VESK_MQTT_SSL=1 or ssl://\)$" % cls.alone.port),
                ("tls_1_0", "ca.crt", at % cls.tls10.port, PASSWORD, ("", ""),
                 r"localhost port %d offers only TLS 1\.0; the gateway takes TLS 1\.2 or "
                 r"1\.3$" % cls.tls10.port),
                ("tls_1_1", "ca.crt", at % cls.tls11.port, PASSWORD, ("", ""),
                 r"localhost port %d offers only TLS 1\.1; the gateway takes TLS 1\.2 or "
                 r"1\.3$" % cls.tls11.port),
                ("no_connack", None, at % cls.silent.port, PASSWORD, ("", ""),
                 r"localhost port %d took the connection but never answered the CONNECT "
                 r"\(no CONNACK within 10 s\)$" % cls.silent.port),
                ("no_tls_hello", "ca.crt", at % cls.silent.port, PASSWORD, ("", ""),
                 r"localhost port %d took the connection but did not answer the TLS hello "
                 r"within 3 s$" % cls.silent.port),
                ("no_tls_connack", "ca.crt", at % cls.silent_tls.port, PASSWORD, ("", ""),
                 r"localhost port %d took the TLS connection but never answered the CONNECT "
                 r"\(no CONNACK within 10 s\)$" % cls.silent_tls.port)]:
            version = version[0] if version else None
            tls = ca is not None and not server.startswith("mqtts://")
            env = {
                "BLE_VESK_MQTT_SSL": "1" if tls else "0",
                "BLE_VESK_MQTT_CACRT": "%s/%s" % (pki, ca or "ca.crt"),
                "BLE_VESK_MQTT_CLIENTCRT": files[0],
                "BLE_VESK_MQTT_CLIENTKEY": files[1],
                "BLE_VESK_MQTT_USERNAME": USER,
                "BLE_VESK_MQTT_PASSWORD": password,
            }
            if version:
                env["BLE_VESK_MQTT_VERSION"] = version
            cls.rows[name] = reason
            cls.gw[name] = cls.bench.gateway(
                server=server, config=config_text(module="TLS", sn=name[:15]), env=env)

    @classmethod
    def broker(cls, prefix, config):
        broker = harness.Broker(scratch_dir(prefix), config).start()
        cls.servers.append(broker)
        return broker

    @classmethod
    def server(cls, server):
        cls.servers.append(server)
        return server

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for server in getattr(cls, "servers", []):
            if isinstance(server, harness.Broker):
                server.stop()
                shutil.rmtree(server.workdir, ignore_errors=True)
            else:
                server.close()
        if getattr(cls, "alone_sub", None):
            cls.alone_sub.close()
        if getattr(cls, "alone", None):
            cls.alone.stop()
        if getattr(cls, "alone_dir", None):
            shutil.rmtree(cls.alone_dir, ignore_errors=True)
        if getattr(cls, "pki", None):
            shutil.rmtree(cls.pki, ignore_errors=True)

    def publishes(self, name, subscriber):
        module, gw = self.gw[name]
        self.check(gw.wait_output(CONNECTED, timeout=30), "%s: never connected over TLS" % name)
        self.wait_streaming(gw)
        wire, expected = load_reports()[0]
        module.write(wire)
        got = subscriber.wait_messages("ED/TLS/%s/Data" % name[:15], 1, 20)
        self.check(got, "%s: nothing published over TLS" % name)
        self.assertEqual(self.split_ts(got[0]), expected)

    def test_right_credentials_publish_over_tls(self):
        gw = self.gw["good"][1]
        self.check(gw.lines_matching(r"^Prepare to connect MQTT server: ssl://localhost:"),
                   "not an ssl:// server address")
        self.publishes("good", self.bench.subscriber)

    def test_ca_alone_with_password_publishes(self):
        gw = self.gw["ca_alone"][1]
        self.check(gw.wait_output(r"^Prepare to connect MQTT server: ssl://localhost:"),
                   "mqtts:// not taken as ssl://")
        self.publishes("ca_alone", self.alone_sub)

    def test_ca_directory_publishes(self):
        self.publishes("ca_directory", self.bench.subscriber)

    def test_ca_bundle_publishes(self):
        self.publishes("ca_bundle", self.bench.subscriber)

    def first_failure_and_reason(self, name, pattern):
        """The first failed-connect line is exactly the system's, and the first reason
        line after it, before the next attempt's failed-connect line, matches."""
        gw = self.gw[name][1]
        self.check(gw.wait_output(REASON, timeout=40), "%s: no reason given" % name)
        lines = [line for _, line in gw.out.lines()]
        failed = [i for i, line in enumerate(lines) if line.startswith(b"Connect failed")]
        self.check(failed, "%s: no failed connect" % name)
        self.check(FAILED_LINE.fullmatch(lines[failed[0]]),
                   "%s: the failed-connect line is not the system's: %r" % (name, lines[failed[0]]))
        before_next = failed[1] if len(failed) > 1 else len(lines)
        reasons = [line for line in lines[failed[0]:before_next] if re.match(REASON, line)]
        self.check(reasons, "%s: no reason before the next attempt" % name)
        self.check(re.match(REASON + pattern.encode(), reasons[0]),
                   "%s: the reason %r does not match %r" % (name, reasons[0], pattern))

    def test_each_failure_says_why_on_its_first_attempt(self):
        for name, pattern in self.rows.items():
            if pattern is not None:
                with self.subTest(name):
                    self.first_failure_and_reason(name, pattern)

    def test_old_tls_versions_never_finish_a_handshake(self):
        for name, server in (("tls_1_0", self.tls10), ("tls_1_1", self.tls11)):
            gw = self.gw[name][1]
            self.check(gw.wait_output(REASON, timeout=30), "%s: no failed attempt" % name)
            self.assertEqual(server.handshakes(), [], "%s: a handshake completed" % name)
            self.check(not gw.lines_matching(CONNECTED), "%s: connected" % name)

    def test_certificate_refusals_retried_with_backoff(self):
        for name in ("unrelated_ca", "wrong_host"):
            self.check_retried_with_backoff(self.gw[name][1], name)

    def test_wrong_password_refused_and_retried_never_shown(self):
        self.check_retried_with_backoff(self.gw["wrong_password"][1], "wrong password")
        self.check(self.gw["good"][1].wait_output(CONNECTED, timeout=30), "good one idle")
        for name, (module, gw) in self.gw.items():
            for pw in (PASSWORD, WRONG_PASSWORD):
                self.assertNotIn(pw.encode(), gw.out.data(), "%s printed a password" % name)


if __name__ == "__main__":
    unittest.main()
