"""Pieces for running the real gateway end to end on one machine.

A private mosquitto (or aedes, a second broker written by others) on a free loopback port,
a subscriber that collects what the broker delivers, a BLE module played on a
pseudo-terminal, and ble_vesk itself in a scratch working directory with its own
vesk_ini.cfg. Everything started here is stopped again by the object that started it, also
when a test fails half-way. Fault tools (a connection cut, a frozen broker, a name server
that never answers) come after the pieces; GatewayCase, at the end, is the base of the
test classes.

Run through ctest (ctest -L e2e), or by hand from this directory:
  VESK_E2E_GATEWAY=../../build/ble_vesk python3 -B -m unittest -v test_gateway test_tls

Environment read here (all optional):
  VESK_E2E_GATEWAY    path of the ble_vesk program (default: build/ble_vesk in the tree)
  VESK_E2E_SIM        path of the module simulator (default: build/ble_vesk_sim in the tree)
  VESK_E2E_EMULATOR   command that runs the program, e.g. "qemu-arm -L /usr/arm-linux-gnueabihf"
  VESK_E2E_MOSQUITTO  path of the mosquitto broker (default: looked up, also in /usr/sbin)
  VESK_E2E_NODE       path of Node.js for aedes (default: node on the PATH); aedes itself is
                      installed in node/ beside this file by tools/install-deps
"""

import atexit
import bisect
import glob
import ctypes
import os
import queue
import random
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))

GATEWAY = os.environ.get("VESK_E2E_GATEWAY") or os.path.join(TREE, "build", "ble_vesk")
SIM = os.environ.get("VESK_E2E_SIM") or os.path.join(TREE, "build", "ble_vesk_sim")
EMULATOR = shlex.split(os.environ.get("VESK_E2E_EMULATOR", ""))
MOSQUITTO = (os.environ.get("VESK_E2E_MOSQUITTO")
             or shutil.which("mosquitto")
             or shutil.which("mosquitto", path="/usr/sbin:/sbin")
             or "mosquitto")

NODE = os.environ.get("VESK_E2E_NODE") or shutil.which("node") or "node"
AEDES_SCRIPT = os.path.join(HERE, "aedes_broker.mjs")
AEDES_PACKAGE = os.path.join(HERE, "node", "node_modules", "aedes", "package.json")

# Waits are generous; under an emulator everything is slower still.
SLOW = 4 if EMULATOR else 1

DATA = os.path.join(TREE, "tests", "data", "e2e")

# The module's serial line: 230400 baud, 8N1, so ten bit times per byte.
LINE_BYTES_PER_SECOND = 230400 // 10


# ---- Children that die with the test ---------------------------------------------------

# Every gateway, simulator, broker and subscriber a test starts is started through
# spawn(): with a parent-death signal (setpriv --pdeathsig), so that the kernel kills it
# when this process ends in any way (a ctest time-out's SIGKILL too), and registered, so
# that one still running at a normal exit is killed then. The signal fires when the
# thread that forked the child ends, not the process: every child is therefore forked
# by one thread that lives as long as this process, whichever thread asks for it.
LAUNCHER = ["setpriv", "--pdeathsig", "KILL", "--"]

_spawn_jobs = queue.Queue()
_children = []
_children_lock = threading.Lock()


def _spawner():
    while True:
        args, kwargs, done = _spawn_jobs.get()
        try:
            done["proc"] = subprocess.Popen(*args, **kwargs)
        except BaseException as e:  # handed to the caller, raised there
            done["error"] = e
        done["event"].set()


threading.Thread(target=_spawner, name="spawner", daemon=True).start()


def spawn(command, **kwargs):
    """subprocess.Popen(LAUNCHER + command, **kwargs), forked by the spawner thread. The
    child's pid is the program's own (setpriv executes it in place)."""
    done = {"event": threading.Event()}
    _spawn_jobs.put(([LAUNCHER + list(command)], kwargs, done))
    done["event"].wait()
    if "error" in done:
        raise done["error"]
    with _children_lock:
        _children[:] = [c for c in _children if c.poll() is None]
        _children.append(done["proc"])
    return done["proc"]


@atexit.register
def _kill_children():
    with _children_lock:
        for child in _children:
            if child.poll() is None:
                child.kill()
                child.wait()


def wait_until(pred, timeout, interval=0.05):
    """Polls `pred` until it returns something true or `timeout` seconds pass.
    Returns the last value of `pred`."""
    deadline = time.monotonic() + timeout * SLOW
    while True:
        value = pred()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def scratch_dir(prefix):
    """A short, world-readable temporary directory (the broker runs as user mosquitto
    and the TLS file names must stay short)."""
    path = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    os.chmod(path, 0o755)
    return path


def write_file(path, text, mode=0o644):
    """`text` is a str, or bytes written as they are."""
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def stop_process(proc, grace=5.0):
    """SIGTERM, then SIGKILL after `grace` seconds; always reaps the process."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except ProcessLookupError:
        proc.wait()


class OutputCollector:
    """Collects the lines a child writes to a pipe, each with its arrival time. A
    subclass may read the pipe in its own way (slowly, with pauses) by overriding
    _next_chunk; it sets its own attributes before this __init__ starts the thread."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()
        self._data = bytearray()
        self._lines = []  # (monotonic time, bytes including the line end)
        self._partial = bytearray()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _next_chunk(self):
        return self._stream.read1(65536)

    def _run(self):
        while True:
            chunk = self._next_chunk()
            if not chunk:
                break
            now = time.monotonic()
            with self._lock:
                self._data += chunk
                self._partial += chunk
                while True:
                    nl = self._partial.find(b"\n")
                    if nl < 0:
                        break
                    self._lines.append((now, bytes(self._partial[:nl + 1])))
                    del self._partial[:nl + 1]

    def join(self, timeout=5.0):
        """Waits for the end of the stream (the child has exited) and closes it."""
        self._thread.join(timeout)
        if not self._thread.is_alive():
            self._stream.close()

    def data(self):
        with self._lock:
            return bytes(self._data)

    def lines(self):
        with self._lock:
            return list(self._lines)

    def text(self):
        return self.data().decode("utf-8", "replace")


class Broker:
    """A private mosquitto on loopback. `config` holds the listener lines; "{port}" in
    it is replaced by a free port, and "{port2}", when present, by a second one. Once
    started it can be stopped and started again on the same ports."""

    PLAIN = "listener {port} 127.0.0.1\nallow_anonymous true\n"
    # Started as root, mosquitto would change to user mosquitto, which clears the
    # parent-death signal (spawn): it stays root, and dies with the test.
    USER = "user root\n" if os.geteuid() == 0 else ""

    def __init__(self, workdir, config=PLAIN):
        self.workdir = workdir
        self.template = config
        self._pick_ports()
        self._started_once = False
        self.proc = None
        self._log_path = os.path.join(workdir, "mosquitto.log")

    def _pick_ports(self):
        self.ports = [free_port()]
        while "{port2}" in self.template and len(self.ports) < 2:
            other = free_port()
            if other != self.ports[0]:
                self.ports.append(other)
        self.port = self.ports[0]

    def _write_config(self):
        names = dict(zip(("port", "port2"), self.ports))
        # Every queued message is kept for a slow subscriber: the tests count them all.
        text = (self.template.format(**names)
                + "persistence false\nmax_queued_messages 0\n" + self.USER)
        return write_file(os.path.join(self.workdir, "mosquitto.conf"), text)

    def _listening(self):
        return all(port_open(p) for p in self.ports)

    def _command(self):
        return [MOSQUITTO, "-c", self._write_config()]

    def _env(self):
        """The broker's environment, None for this process's own."""
        return None

    # The gateway's settings and the mosquitto clients' options that this broker asks
    # of its clients (ejabberd takes none without a user name).
    GATEWAY_ENV = {}
    CLIENT_AUTH = []

    def client_args(self):
        return ["-h", "127.0.0.1", "-p", str(self.port), *self.CLIENT_AUTH]

    START_TIMEOUT = 15

    def start(self, timeout=None):
        timeout = timeout or self.START_TIMEOUT
        for _ in range(5):
            with open(self._log_path, "ab") as log:
                self.proc = spawn(self._command(), stdout=log,
                                             stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL, env=self._env())
            if wait_until(lambda: self.proc.poll() is not None or self._listening(),
                          timeout) and self.proc.poll() is None:
                self._started_once = True
                return self
            stop_process(self.proc)
            if self._started_once:
                break  # a restart must keep its ports
            self._pick_ports()  # someone else took a port meanwhile
        raise RuntimeError("%s did not start:\n%s" % (self.NAME, self.read_log()))

    NAME = "mosquitto"

    def stop(self):
        self.thaw()  # a frozen broker would take the SIGTERM only after the grace
        stop_process(self.proc)
        self.proc = None
        wait_until(lambda: not any(port_open(p) for p in self.ports), 10)

    def kill(self):
        """SIGKILL: the broker dies at once with everything it held, its clients' TCP
        connections closed by the kernel."""
        if self.proc is None:
            return
        self.proc.kill()
        self.proc.wait()
        self.proc = None
        wait_until(lambda: not any(port_open(p) for p in self.ports), 10)

    def freeze(self):
        """SIGSTOP: a broker that stops answering, its TCP connections left open (the
        kernel still takes bytes until the buffers are full)."""
        os.kill(self.proc.pid, signal.SIGSTOP)

    def thaw(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)

    def read_log(self):
        try:
            with open(self._log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def aedes_missing():
    """Why aedes cannot run here (for a skip), or None."""
    if not shutil.which(NODE):
        return "Node.js (%s) not found: run tools/install-deps" % NODE
    if not os.path.exists(AEDES_PACKAGE):
        return "aedes not installed in %s: run tools/install-deps" % os.path.dirname(
            os.path.dirname(os.path.dirname(AEDES_PACKAGE)))
    return None


class AedesBroker(Broker):
    """aedes, in memory, on a free loopback port (aedes_broker.mjs), with the interface of
    Broker. It keeps no session for a client that subscribed to nothing: a publisher is
    answered with session present 0 at every connect, and what it had in flight is its
    own to send again. A restart forgets every session and subscription."""

    NAME = "aedes"

    def __init__(self, workdir):
        super().__init__(workdir, config="")
        self._log_path = os.path.join(workdir, "aedes.log")

    def _command(self):
        return [NODE, AEDES_SCRIPT, str(self.port)]


# ---- Erlang brokers: RabbitMQ with its MQTT plugin, ejabberd with mod_mqtt -----------------
# Debian's packages (tools/install-deps), never their system services: every node here is a
# process of the test's own, with its own node name, ports, data directory and Erlang
# cookie, its port mapper (epmd) on a loopback port of the test's own, and Erlang's
# distribution listener held to loopback. A broker that is installed but cannot start
# raises BrokerUnavailable, and the rows on it are skipped with its reason.

RABBITMQ_SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"
ERL = shutil.which("erl") or "/usr/bin/erl"
EPMD = shutil.which("epmd") or "/usr/bin/epmd"
EJABBERD_APP = sorted(glob.glob("/usr/lib/*/ejabberd-*/ebin/ejabberd.app"))
# Host names from the hosts file alone: "localhost" in the node names, never a name server.
ERL_INETRC = '{lookup, [file]}.\n{host, {127,0,0,1}, ["localhost"]}.\n'
LOOPBACK_DIST = "-kernel inet_dist_use_interface {127,0,0,1}"


class BrokerUnavailable(RuntimeError):
    """An installed broker that cannot start here; the message says why."""


def rabbitmq_missing():
    """Why RabbitMQ cannot run here (for a skip), or None."""
    if not os.access(RABBITMQ_SERVER, os.X_OK) or not glob.glob(
            "/usr/lib/rabbitmq/lib/*/plugins/rabbitmq_mqtt-*"):
        return "RabbitMQ and its MQTT plugin not installed: run tools/install-deps"
    return None


def ejabberd_missing():
    """Why ejabberd cannot run here (for a skip), or None."""
    if not EJABBERD_APP or not os.access(ERL, os.X_OK):
        return "ejabberd not installed: run tools/install-deps"
    return None


class Epmd:
    """Erlang's port mapper on a free loopback port, for the nodes of one test. Once
    started it keeps its port, so that it can be stopped and started again under the
    nodes that know it."""

    def __init__(self):
        self.port = None
        self.proc = None

    def start(self):
        if self.proc is not None and self.proc.poll() is None:
            return self
        for _ in range(5):
            self.port = self.port or free_port()
            self.proc = spawn([EPMD, "-address", "127.0.0.1", "-port", str(self.port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
            if wait_until(lambda: self.proc.poll() is not None or port_open(self.port),
                          10) and self.proc.poll() is None:
                return self
            stop_process(self.proc)
            self.port = None
        raise BrokerUnavailable("epmd did not start on a loopback port")

    def env(self):
        return {"ERL_EPMD_ADDRESS": "127.0.0.1", "ERL_EPMD_PORT": str(self.port)}

    def stop(self):
        stop_process(self.proc)
        self.proc = None


class ErlangBroker(Broker):
    """What RabbitBroker and EjabberdBroker share: a node named vesk<pid>_<kind><n> on
    localhost, its files in `workdir`, the Erlang cookie in `home` (shared by the nodes of
    a cluster), and a port mapper: `epmd` when given (a cluster's), else one of its own
    that starts and stops with the node. `started_in` is how long the last start took."""

    KIND = None
    START_TIMEOUT = 90  # a RabbitMQ node takes 5-13 s alone, more beside a busy test
    _nodes = 0

    def __init__(self, workdir, epmd=None, home=None):
        os.makedirs(workdir, exist_ok=True)
        super().__init__(workdir, config="")
        ErlangBroker._nodes += 1
        self.node = "vesk%d_%s%d@localhost" % (os.getpid(), self.KIND, ErlangBroker._nodes)
        self.own_epmd = epmd is None
        self.epmd = epmd or Epmd()
        self.home = home or workdir
        self._log_path = os.path.join(workdir, self.KIND + ".log")
        self.started_in = None
        cookie = os.path.join(self.home, ".erlang.cookie")
        if not os.path.exists(cookie):
            write_file(cookie, "VESK%016X" % random.getrandbits(64), 0o400)
        write_file(os.path.join(workdir, "inetrc"), ERL_INETRC)

    def _env(self):
        env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        env.update(self.epmd.env())
        env.update(HOME=self.home, ERL_INETRC=os.path.join(self.workdir, "inetrc"),
                   ERL_CRASH_DUMP=os.path.join(self.workdir, "erl_crash.dump"))
        return env

    def start(self, timeout=None):
        began = time.monotonic()
        self.epmd.start()
        try:
            super().start(timeout)
        except RuntimeError as e:
            if self._started_once:
                raise  # it ran before: a restart that fails is the test's failure
            raise BrokerUnavailable(str(e)[-3000:]) from e
        self.started_in = time.monotonic() - began
        return self

    def stop(self):
        super().stop()
        if self.own_epmd:
            self.epmd.stop()


class RabbitBroker(ErlangBroker):
    """A RabbitMQ node with its MQTT plugin, enabled for this node alone (a plugin list of
    its own), its MQTT listener on a free loopback port and its AMQP and distribution
    listeners on two more; its database in `workdir`, so that a restart, or a kill and a
    start, finds its cluster and its queues again. Clients log in as the default guest.
    Retained messages reach only subscribers of their exact topic, not ED/#."""

    NAME = "RabbitMQ"
    KIND = "rabbit"
    missing = staticmethod(rabbitmq_missing)

    def _pick_ports(self):
        ports = []
        while len(ports) < 3:
            p = free_port()
            if p not in ports:
                ports.append(p)
        self.port, self.amqp_port, self.dist_port = ports
        self.ports = [self.port]

    def _write_files(self):
        write_file(os.path.join(self.workdir, "rabbitmq.conf"),
                   "listeners.tcp.default = 127.0.0.1:%d\n"
                   "mqtt.listeners.tcp.default = 127.0.0.1:%d\n"
                   % (self.amqp_port, self.port))
        write_file(os.path.join(self.workdir, "enabled_plugins"), "[rabbitmq_mqtt].\n")
        write_file(os.path.join(self.workdir, "rabbitmq-env.conf"), "")

    def _env(self):
        env = super()._env()
        d = self.workdir
        env.update({
            "RABBITMQ_NODENAME": self.node,
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODE_PORT": str(self.amqp_port),
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "RABBITMQ_CONFIG_FILE": os.path.join(d, "rabbitmq.conf"),
            "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(d, "advanced.config"),
            "RABBITMQ_CONF_ENV_FILE": os.path.join(d, "rabbitmq-env.conf"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(d, "enabled_plugins"),
            "RABBITMQ_MNESIA_BASE": os.path.join(d, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(d, "log"),
            "RABBITMQ_PID_FILE": os.path.join(d, "rabbitmq.pid"),
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS": LOOPBACK_DIST,
            # The script then runs the node in its own place instead of as a child that it
            # signals: the process spawned is the node, and a kill reaches it.
            "RUNNING_UNDER_SYSTEMD": "true",
        })
        return env

    def _command(self):
        self._write_files()
        return [RABBITMQ_SERVER]

    def ctl(self, *args, timeout=120):
        """rabbitmqctl on this node; its output. A failure raises RuntimeError."""
        r = subprocess.run([RABBITMQCTL, "-n", self.node, *args], env=self._env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=timeout * SLOW)
        if r.returncode != 0:
            raise RuntimeError("rabbitmqctl %s on %s: exit %d\n%s"
                               % (" ".join(args), self.node, r.returncode, r.stdout))
        return r.stdout

    def join(self, other):
        """Joins the cluster of node `other`; returns once this node's MQTT listener is
        back."""
        self.ctl("stop_app")
        self.ctl("join_cluster", other.node)
        self.ctl("start_app")
        if not wait_until(lambda: port_open(self.port), self.START_TIMEOUT):
            raise RuntimeError("%s: no MQTT listener after joining %s" % (self.node, other.node))

    def read_log(self):
        text = super().read_log()
        path = os.path.join(self.workdir, "log", self.node + ".log")
        try:
            with open(path, "rb") as f:
                text += "\n--- %s ---\n" % path + f.read()[-20000:].decode("utf-8", "replace")
        except OSError:
            pass
        return text


class RabbitCluster:
    """RabbitMQ nodes (RabbitBroker) that form one cluster, on one port mapper and one
    Erlang cookie of their own: all start side by side, then every node but the first
    joins the first. The first node leads the MQTT plugin's client-identifier tracker (a
    Raft group of the nodes); a node that joined can be killed and started again, and it
    takes up its place in the cluster (the leader cannot: on its return it waits for the
    group, which has no leader without it). `timings` says how long the steps took."""

    def __init__(self, workdir, size=2):
        self.dir = workdir
        self.epmd = Epmd()
        self.nodes = [RabbitBroker(os.path.join(workdir, "node%d" % i), epmd=self.epmd,
                                   home=workdir) for i in range(size)]
        self.timings = {}

    def start(self):
        began = time.monotonic()
        self.epmd.start()
        errors = []

        def start_node(node):
            try:
                node.start()
            except BaseException as e:  # raised below, on the caller's thread
                errors.append(e)
        threads = [threading.Thread(target=start_node, args=(n,)) for n in self.nodes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            self.stop()
            raise errors[0]
        self.timings["nodes started"] = time.monotonic() - began
        joined = time.monotonic()
        try:
            for node in self.nodes[1:]:
                node.join(self.nodes[0])
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            log = self.read_log()
            self.stop()
            raise BrokerUnavailable("the nodes did not form a cluster: %s\n%s"
                                    % (e, log[-3000:])) from e
        self.timings["joined"] = time.monotonic() - joined
        return self

    def servers(self):
        """The nodes' MQTT listeners as a comma-separated list of host:port."""
        return ",".join("127.0.0.1:%d" % n.port for n in self.nodes)

    def read_log(self):
        return "\n".join("=== %s ===\n%s" % (n.node, n.read_log()) for n in self.nodes)

    def stop(self):
        for node in reversed(self.nodes):
            node.stop()
        self.epmd.stop()


class EjabberdBroker(ErlangBroker):
    """ejabberd with mod_mqtt on a free loopback port, its database (retained messages)
    in `workdir`. It takes no client without a user name and a password: anonymous login
    takes any, so the gateway and the subscriber name themselves."""

    NAME = "ejabberd"
    KIND = "ejabberd"
    missing = staticmethod(ejabberd_missing)
    GATEWAY_ENV = {"BLE_VESK_MQTT_USERNAME": "gateway", "BLE_VESK_MQTT_PASSWORD": "anonymous"}
    CLIENT_AUTH = ["-u", "subscriber", "-P", "anonymous"]
    # Every message is kept for a slow subscriber: the tests count them all.
    CONFIG = """hosts:
  - localhost
loglevel: info
certfiles: []
listen:
  -
    port: {port}
    ip: "127.0.0.1"
    module: mod_mqtt
    backlog: 1000
auth_method: anonymous
anonymous_protocol: login_anon
allow_multiple_connections: true
modules:
  mod_mqtt:
    max_queue: unlimited
"""

    def _env(self):
        env = super()._env()
        d = self.workdir
        env.update(ERL_LIBS=os.path.dirname(os.path.dirname(os.path.dirname(EJABBERD_APP[0]))),
                   EJABBERD_CONFIG_PATH=os.path.join(d, "ejabberd.yml"),
                   EJABBERD_LOG_PATH=os.path.join(d, "ejabberd-node.log"),
                   EJABBERD_PID_PATH=os.path.join(d, "ejabberd.pid"))
        return env

    def _command(self):
        write_file(os.path.join(self.workdir, "ejabberd.yml"), self.CONFIG.format(port=self.port))
        spool = os.path.join(self.workdir, "spool")
        os.makedirs(spool, exist_ok=True)
        # What ejabberdctl foreground runs, without its change to the package's user.
        return [ERL, "-sname", self.node, "+K", "true", "+P", "250000",
                "-env", "ERL_CRASH_DUMP_BYTES", "0", *LOOPBACK_DIST.split(),
                "-mnesia", "dir", '"%s"' % spool, "-s", "ejabberd", "-noinput"]


class Subscriber:
    """mosquitto_sub -v on ED/#, collecting "topic payload" lines. `client_args` carries
    the connection options (host, port, TLS, credentials), shared with `publish`."""

    def __init__(self, client_args, topic="ED/#"):
        self.client_args = list(client_args)
        self.proc = spawn(
            ["mosquitto_sub", *self.client_args, "-q", "1", "-v", "-t", topic],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.out = OutputCollector(self.proc.stdout)

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", *self.client_args, "-q", "1", "-t", topic,
                        "-m", payload], check=True, timeout=30 * SLOW,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_ready(self, timeout=20):
        """Returns once the subscription is in place: a probe published on ED/ has come
        back. Probes are sent again until one arrives; a probe the broker does not take
        yet (RabbitMQ closes MQTT connections for a moment after its port opens) is sent
        again too."""
        probe = "ED/probe/%d" % os.getpid()
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                self.publish(probe, "probe")
            except subprocess.CalledProcessError:
                time.sleep(0.5)
                continue
            if wait_until(lambda: self.messages(probe), 1):
                return self
        raise RuntimeError("subscriber not ready:\n" + self.out.text())

    def messages(self, topic):
        """Payloads received on `topic`, in arrival order, as bytes."""
        head = topic.encode() + b" "
        return [line[len(head):].rstrip(b"\n")
                for _, line in self.out.lines() if line.startswith(head)]

    def wait_messages(self, topic, count, timeout):
        wait_until(lambda: len(self.messages(topic)) >= count, timeout)
        return self.messages(topic)

    def close(self):
        stop_process(self.proc)
        self.out.join()


class FakeModule:
    """The BLE central module on a pseudo-terminal. It answers the gateway's commands as
    a module with one reachable node does, records every command line, and lets the test
    write reports. The gateway opens `path` (the slave side)."""

    ANSWERS = [
        (b"AT+RT", b"&PW=00\r\n"),
        (b"AT+CN=", b"&CN=00\r\n"),
        (b"AT+IT=", b"&IT=00\r\n"),
        (b"AT+ET=", b"&ET=00\r\n"),
        (b"AT+CF=", b"&CF=00\r\n"),
        (b"AT+DC=", b"&DC=00\r\n"),
    ]

    def __init__(self):
        self.master, self._slave = os.openpty()
        # Writes wait for room with a limit (write), reads wait in select.
        os.set_blocking(self.master, False)
        # The slave stays open here too, so reads on the master never see a hang-up
        # while the gateway has not opened it yet.
        tty.setraw(self._slave)
        # The gateway opens a link of this module's own, removed with it: the kernel
        # gives the pseudo-terminal's name to the next one opened, and a gateway that
        # outlived its test must not find another test's module under its path.
        self._dir = scratch_dir("vtty")
        self.path = os.path.join(self._dir, "ttyBLE")
        os.symlink(os.ttyname(self._slave), self.path)
        self._write_lock = threading.Lock()
        self._lock = threading.Lock()
        self._commands = []  # (monotonic time, bytes including "\r\n")
        self._closed = False
        self._stream_stop = threading.Event()
        self._stream_thread = None
        self.streamed = 0
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def _read_loop(self):
        pending = bytearray()
        while not self._closed:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                select.select([self.master], [], [], 0.2)
                continue
            except OSError:
                break
            if not chunk:
                break
            pending += chunk
            while True:
                nl = pending.find(b"\n")
                if nl < 0:
                    break
                line = bytes(pending[:nl + 1])
                del pending[:nl + 1]
                with self._lock:
                    self._commands.append((time.monotonic(), line))
                for prefix, answer in self.ANSWERS:
                    if line.startswith(prefix):
                        self.write(answer)
                        break

    # A gateway that reads nothing from its line this long has stopped reading: the
    # write fails the test with that, where a blocking write would hang it.
    WRITE_STALL = 60.0

    def write(self, data):
        """Writes all of `data` at once, waiting while the pseudo-terminal is full."""
        with self._write_lock:
            view = memoryview(data)
            stalled_since = time.monotonic()
            while view:
                try:
                    n = os.write(self.master, view)
                except BlockingIOError:
                    if time.monotonic() - stalled_since > self.WRITE_STALL:
                        raise AssertionError("the gateway has read nothing from its serial "
                                             "line for %.0f s" % self.WRITE_STALL)
                    select.select([], [self.master], [], 0.2)
                    continue
                view = view[n:]
                stalled_since = time.monotonic()

    def commands(self):
        with self._lock:
            return [line for _, line in self._commands]

    def start_stream(self, make_line, interval):
        """Writes make_line(i) for i = 0, 1, ... every `interval` seconds until
        stop_stream; `streamed` counts the lines written."""
        def run():
            i = 0
            while not self._stream_stop.wait(interval):
                self.write(make_line(i))
                i += 1
                self.streamed = i
        self._stream_stop.clear()
        self._stream_thread = threading.Thread(target=run, daemon=True)
        self._stream_thread.start()

    def stop_stream(self):
        self._stream_stop.set()
        if self._stream_thread:
            self._stream_thread.join()
            self._stream_thread = None

    def close(self):
        self.stop_stream()
        self._closed = True
        # With the gateway gone, closing the last slave descriptor makes the reader's
        # read on the master fail, which ends the reader.
        for fd in (self._slave, self.master):
            try:
                os.close(fd)
            except OSError:
                pass
        self._reader.join(5)
        shutil.rmtree(self._dir, ignore_errors=True)


class SimModule:
    """ble_vesk_sim on a pseudo-terminal that it links at `link`, logging verbosely: each
    log line is kept with its arrival time, which dates the faults it plays."""

    def __init__(self, link, args):
        self.link = link
        self.proc = spawn(
            [*EMULATOR, SIM, "-v", "--seed", "7", "--boot-delay", "100",
             "--link", link, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        self.out = OutputCollector(self.proc.stdout)
        self.log = OutputCollector(self.proc.stderr)

    def first(self, pattern):
        """Arrival time of the first log line matching `pattern`, or None."""
        rx = re.compile(pattern.encode())
        return next((t for t, line in self.log.lines() if rx.search(line)), None)

    def count(self, pattern):
        rx = re.compile(pattern.encode())
        return sum(1 for _, line in self.log.lines() if rx.search(line))

    def stop(self):
        stop_process(self.proc)
        self.out.join()
        self.log.join()


def config_text(mac="AABBCCDDEEFF", mode=3, freq=1000, module="GW1", sn="0001", delay=0):
    """A vesk_ini.cfg that connects on its own right after the module's power-on."""
    return ("VESK_NUM:1*\n"
            "VESK_MODE:%d*\n"
            "VESK_FREQ:%d*\n"
            "VESK_AUTO:1*\n"
            "VESK_MAC:%s*\n"
            "VSEK_PWON_DELAY:%d*\n"
            "GATEWAY_SN:%s*\n"
            "GATEWAY_MODULE:%s*\n") % (mode, freq, mac, delay, sn, module)


class Gateway:
    """ble_vesk in a scratch working directory, with `config` as its vesk_ini.cfg
    (config_text() when None, none written when False). `env` adds BLE_VESK_* settings
    (None leaves a variable unset); the watchdog is pointed at a path that does not
    exist. Its output is read by `collector` (an OutputCollector class, given the pipe).
    `wrapper`, a command that ends by executing its arguments, runs the program (the
    process stays the gateway's)."""

    _serial = 0

    def __init__(self, workdir, serial_path, mqtt_server, config=None, env=None,
                 collector=None, wrapper=None):
        Gateway._serial += 1
        self.workdir = workdir
        self.sn = "E2E%d-%d" % (os.getpid(), Gateway._serial)  # unique client identifier
        if config is not False:  # False: the caller has put its own in place, or none
            write_file(os.path.join(workdir, "vesk_ini.cfg"),
                       config if config is not None else config_text())
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("BLE_VESK_")}
        child_env.update({
            "BLE_VESK_SERIAL_DEVICE": serial_path,
            "BLE_VESK_MQTT_SERVER": mqtt_server,
            "BLE_VESK_WATCHDOG_DEV": "/nonexistent",
            "BLE_VESK_GATEWAY_SN": self.sn,
        })
        child_env.update(env or {})
        child_env = {k: v for k, v in child_env.items() if v is not None}  # None: unset
        self.proc = spawn([*(wrapper or []), *EMULATOR, GATEWAY], cwd=workdir,
                                     env=child_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.out = (collector or OutputCollector)(self.proc.stdout)

    def lines_matching(self, pattern):
        """Output lines (times and texts) that match the regular expression."""
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        return [(t, line) for t, line in self.out.lines() if rx.search(line)]

    def wait_output(self, pattern, count=1, timeout=20):
        return wait_until(lambda: len(self.lines_matching(pattern)) >= count, timeout)

    def stop(self):
        stop_process(self.proc)
        self.out.join()
        return self.proc.returncode


class Bench:
    """One broker, its subscriber, and any number of module-and-gateway pairs, all torn
    down by close() whatever happened before. Failure messages get the gateway's
    output appended by `report`."""

    def __init__(self, prefix="ve2e", broker_config=Broker.PLAIN, make_broker=None):
        """`make_broker`, when given, makes the broker from the bench's directory (for
        example AedesBroker) in place of a mosquitto with `broker_config`."""
        self.dir = scratch_dir(prefix)
        self.broker = None
        self.subscriber = None
        self.pairs = []
        if broker_config is None and make_broker is None:  # no broker to talk to
            return
        try:
            self.broker = (make_broker(self.dir) if make_broker
                           else Broker(self.dir, broker_config)).start()
        except BaseException:
            self.close()
            raise

    def subscribe(self, client_args=None):
        args = client_args if client_args is not None else self.broker.client_args()
        self.subscriber = Subscriber(args).wait_ready()
        return self.subscriber

    def resubscribe(self):
        args = self.subscriber.client_args
        self.subscriber.close()
        return self.subscribe(args)

    def gateway(self, server=None, config=None, env=None, collector=None, wrapper=None):
        """Starts a fake module and a gateway on it; returns (module, gateway)."""
        workdir = scratch_dir("vgw")
        module = FakeModule()
        if self.broker and self.broker.GATEWAY_ENV:
            env = {**self.broker.GATEWAY_ENV, **(env or {})}
        try:
            gw = Gateway(workdir, module.path,
                         server if server is not None else "127.0.0.1:%d" % self.broker.port,
                         config=config, env=env, collector=collector, wrapper=wrapper)
        except BaseException:
            module.close()
            shutil.rmtree(workdir, ignore_errors=True)
            raise
        self.pairs.append((module, gw))
        return module, gw

    def report(self):
        parts = []
        for i, (module, gw) in enumerate(self.pairs):
            parts.append("--- gateway %d output ---\n%s" % (i, gw.out.text()))
            parts.append("--- gateway %d commands --- %r" % (i, module.commands()))
        if self.broker:
            parts.append("--- %s log ---\n%s" % (self.broker.NAME, self.broker.read_log()))
        return "\n".join(parts)

    def close(self):
        for module, gw in self.pairs:
            gw.stop()
            module.close()
            shutil.rmtree(gw.workdir, ignore_errors=True)
        self.pairs = []
        if self.subscriber:
            self.subscriber.close()
            self.subscriber = None
        if self.broker:
            self.broker.stop()
            self.broker = None
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- Fault tools ---------------------------------------------------------------------------

def is_root():
    return os.geteuid() == 0


# ---- Looking into a gateway that is not dumpable; libraries preloaded into it ------------

CAP_SYS_PTRACE = 19


def can_trace_any():
    """CAP_SYS_PTRACE in effect: this process may read the gateway's /proc files that
    need ptrace access (environ, io) and trace its threads, although the gateway makes
    itself non-dumpable."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> CAP_SYS_PTRACE & 1)
    return False


def inspect_wrapper():
    """What to run the gateway under (Gateway's `wrapper`) so that this process may look
    into it: nothing with CAP_SYS_PTRACE; otherwise a user namespace of the gateway's
    own, in which this process, its owner, holds that capability. None when neither can
    be had here."""
    if can_trace_any():
        return []
    wrapper = ["unshare", "--user", "--map-root-user", "--"]
    probe = subprocess.run(wrapper + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return wrapper if probe.returncode == 0 else None


def preload_env(env, library):
    """`env` (a dict, changed in place and returned) with `library` preloaded into the
    gateway: under qemu-user through the emulator's variable for its guest (the emulator
    itself must not load a library of the board's architecture), and with
    AddressSanitizer's check that its runtime comes first turned off."""
    if EMULATOR:
        env["QEMU_SET_ENV"] = "LD_PRELOAD=" + library
    else:
        env["LD_PRELOAD"] = library
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"),
                                               "verify_asan_link_order=0") if o)
    return env


def connections_to(pid, port):
    """Local ports of the established TCP connections that process `pid` holds to
    127.0.0.1:`port`."""
    out = subprocess.run(["ss", "-tnpH", "state", "established",
                          "dst", "127.0.0.1", "dport", "=", ":%d" % port],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         timeout=10).stdout
    rx = re.compile(r"127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:%d\s.*\bpid=%d," % (port, pid))
    return [int(m.group(1)) for m in map(rx.search, out.splitlines()) if m]


def cut_connections(pid, port):
    """Cuts every TCP connection process `pid` holds to the broker on `port` (ss -K, needs
    root), both ends staying up: the gateway sees its connection reset, the broker its
    client gone. Other clients of the broker (the subscriber) keep theirs. Returns how many
    were cut."""
    cut = 0
    for local in connections_to(pid, port):
        subprocess.run(["ss", "-K", "-tn", "dst", "127.0.0.1", "dport", "=", ":%d" % port,
                        "sport", "=", ":%d" % local],
                       check=True, stdout=subprocess.DEVNULL, timeout=10)
        cut += 1
    return cut


# A name no /etc/hosts line gives and no name server may answer (.invalid is reserved).
UNRESOLVABLE = "broker.invalid"


class SilentNameServer:
    """A name server that reads every query and never answers: a UDP socket on port 53 of
    a loopback address of its own (127.53.x.y, so that tests side by side do not share
    one). `wrapper` runs a program in a mount namespace of its own whose /etc/resolv.conf
    names this server alone; the program is never started when that fails, so it cannot
    reach the machine's own name server. Needs root (port 53, unshare, mount)."""

    def __init__(self, workdir):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rng = random.Random()
        for _ in range(50):
            self.address = "127.53.%d.%d" % (rng.randint(1, 254), rng.randint(1, 254))
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            self.sock.close()
            raise RuntimeError("no loopback address free for the name server")
        self.queries = 0
        self.conf = write_file(os.path.join(workdir, "resolv.conf"),
                               "nameserver %s\n" % self.address)
        self._thread = threading.Thread(target=self._swallow, daemon=True)
        self._thread.start()

    def _swallow(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            if not data:
                return
            self.queries += 1

    def wrapper(self):
        script = ('mount --bind "$1" /etc/resolv.conf '
                  '&& [ "$(cat /etc/resolv.conf)" = "nameserver $2" ] '
                  '&& shift 2 && exec "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                "sh", self.conf, self.address]

    def close(self):
        close_listener(self.sock)
        self._thread.join(5)


def close_listener(sock):
    """Ends a fake server's socket, waking the thread blocked on it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def read_exact(conn, n):
    """`n` bytes from the socket `conn`; OSError when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


def read_mqtt_packet(conn):
    """(first byte, body) of the next MQTT packet on `conn`, for the fake brokers."""
    first = read_exact(conn, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exact(conn, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return first, read_exact(conn, length)


class ForbiddingBroker:
    """A broker of a few lines on a free loopback port whose access rules forbid one
    topic, and that tells an MQTT 3.1.1 client so the only way it can: it accepts every
    CONNECT, acknowledges every QoS 1 PUBLISH, and closes the connection at a PUBLISH on
    the forbidden topic, whatever its size, until allow(). It keeps the times of the
    connects and of the refusals, and the payloads it took on each topic."""

    def __init__(self, topic):
        self.topic = topic.encode()
        self.forbidding = True
        self._lock = threading.Lock()
        self.connects = []  # monotonic times of accepted CONNECTs
        self.refusals = []  # monotonic times of connections closed at a document
        self._taken = []  # (topic, payload) of every PUBLISH taken
        self._conns = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def allow(self):
        self.forbidding = False

    def taken(self, topic):
        """Payloads taken on `topic`, in the order they came."""
        with self._lock:
            return [p for t, p in self._taken if t == topic.encode()]

    def report(self):
        with self._lock:
            return "--- forbidding broker: %d connects, %d closed at a document, %d taken ---" % (
                len(self.connects), len(self.refusals), len(self._taken))

    def close(self):
        close_listener(self.sock)
        with self._lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            conn.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _packet(conn):
        return read_mqtt_packet(conn)

    def _serve(self, conn):
        try:
            while self._answer(conn, *self._packet(conn)):
                pass
        except OSError:
            pass
        conn.close()

    def _answer(self, conn, first, body):
        """Answers one packet; False when the connection is to close."""
        kind = first >> 4
        if kind == 1:  # CONNECT: accepted
            with self._lock:
                self.connects.append(time.monotonic())
            conn.sendall(b"\x20\x02\x00\x00")
        elif kind == 3:  # PUBLISH
            qos = (first >> 1) & 3
            end = 2 + int.from_bytes(body[:2], "big")
            topic, mid = body[2:end], body[end:end + 2] if qos else b""
            if self.forbidding and topic == self.topic:
                with self._lock:
                    self.refusals.append(time.monotonic())
                return False
            with self._lock:
                self._taken.append((topic, body[end + len(mid):]))
            if qos == 1:
                conn.sendall(b"\x40\x02" + mid)
        elif kind == 12:  # PINGREQ
            conn.sendall(b"\xd0\x00")
        elif kind == 14:  # DISCONNECT
            return False
        return True


def cpu_ticks(pid):
    """Clock ticks of processor time (user and system, all threads) process `pid` has
    used; os.sysconf("SC_CLK_TCK") of them make a second."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


class PacedStream:
    """Writes make_line(0), make_line(1), ... to the module at `rate` lines a second, a
    burst every few milliseconds so that the pace holds however the writer's thread is
    woken, until stop(). Remembers when each burst went out, so that a test can ask how
    many lines were written by a given moment."""

    TICK = 0.005

    def __init__(self, module, make_line, rate):
        self.module = module
        self.make_line = make_line
        self.rate = rate
        self._times = []  # monotonic time of each burst
        self._counts = []  # lines written once that burst was out
        self._stop = threading.Event()
        self._thread = None
        self.stalled = False

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        started, base = time.monotonic(), self.written
        done = base
        while not self._stop.wait(self.TICK):
            due = base + int((time.monotonic() - started) * self.rate)
            if due <= done:
                continue
            # The pseudo-terminal holds the writer while the gateway does not read.
            self.module.write(b"".join(self.make_line(i) for i in range(done, due)))
            done = due
            self._counts.append(done)  # before the time: written_by reads them in turn
            self._times.append(time.monotonic())

    def stop(self, timeout=10):
        """Stops the writer and returns the lines written. A writer still held by the
        pseudo-terminal after `timeout` s (the gateway stopped reading the line) is left
        behind and marked `stalled`; the lines of its unfinished write are not counted."""
        self._stop.set()
        if self._thread:
            self._thread.join(timeout * SLOW)
            self.stalled = self._thread.is_alive()
            self._thread = None
        return self.written

    @property
    def written(self):
        return self._counts[-1] if self._counts else 0

    def written_by(self, when):
        """Lines written at monotonic time `when`."""
        k = bisect.bisect_right(self._times, when)
        return self._counts[k - 1] if k else 0


# ---- One thread of a process stopped alone ------------------------------------------

PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000  # waitpid's __WALL: threads too
LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]



def thread_id(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                return int(tid)
    return None


def reap_traced(tid):
    """Takes the stops and the end of a thread this process traces: until it is reaped,
    the kernel holds back the end of its whole process."""
    while True:
        try:
            _, status = os.waitpid(tid, WALL)
        except ChildProcessError:
            return
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            return


def stop_thread(tid):
    """Stops one thread of another process, leaving its other threads running."""
    for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
        if LIBC.ptrace(request, tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "ptrace %#x on %d" % (request, tid))
    threading.Thread(target=reap_traced, args=(tid,), daemon=True).start()


# ---- For the tests -----------------------------------------------------------------------

START_LINE = r"start \*{22}!!"
CONNECTED = r"^Mqtt server connect successfully"
CONNECT_FAILED = r"^Connect failed, rc -?\d+ Reconnecting"
# The pause before each connect attempt: drawn at random up to a ceiling that doubles
# from 1 s to 30 s, and starts over after a connection the broker acknowledged on.
PAUSE = r"^MQTT: next connect attempt in (\d+\.\d) s \(random pause of at most (\d+) s\)"


def pauses(gw, since=0.0):
    """(time, pause, ceiling) of each pause line of the gateway after `since`."""
    rx = re.compile(PAUSE.encode())
    return [(t, float(m.group(1)), int(m.group(2)))
            for t, m in ((t, rx.search(l)) for t, l in gw.lines_matching(PAUSE)) if t >= since]


def doubling_ceilings(n):
    """The ceilings of n pauses in a row that never started over: 1, 2, 4 ... 30 s."""
    return [min(30, 1 << k) for k in range(n)]


def load_reports():
    """(wire line, expected document) pairs from reports.txt."""
    pairs, wire = [], None
    with open(os.path.join(DATA, "reports.txt"), "rb") as f:
        for line in f:
            line = line.rstrip(b"\n")
            if line.startswith(b"wire "):
                wire = line[5:] + b"\r\n"
            elif line.startswith(b"json "):
                pairs.append((wire, line[5:]))
    return pairs


CAPTURES = os.path.join(TREE, "tests", "data", "captures")


def load_captures():
    """(capture path, its length in seconds, expected documents) for every wire capture
    in tests/data/captures: NAME.txt is played by the simulator (--replay), NAME.expected
    beside it holds the documents the gateway publishes of it, in order, one "json" line
    each as in reports.txt. A capture without its expected documents is an error."""
    found = []
    for path in sorted(glob.glob(os.path.join(CAPTURES, "*.txt"))):
        last_ms = 0
        with open(path, "rb") as f:
            for line in f:
                m = re.match(rb"(\d+) ", line)
                if m and not line.startswith(b"#"):
                    last_ms = max(last_ms, int(m.group(1)))
        with open(os.path.splitext(path)[0] + ".expected", "rb") as f:
            docs = [line.rstrip(b"\n")[5:] for line in f if line.startswith(b"json ")]
        found.append((path, last_ms / 1000.0, docs))
    return found


class GatewayCase(unittest.TestCase):
    """Holds one Bench per test class; its output is appended to failures."""

    bench = None
    # The kind of broker of the class's Bench (AedesBroker, RabbitBroker, ...): a class
    # that makes its Bench with it runs as a row of each broker kind. None: mosquitto.
    MAKE_BROKER = None

    @classmethod
    def set_up_bench(cls):
        """Starts the class's broker, modules and gateways (cls.bench)."""
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        try:
            cls.set_up_bench()
        except BaseException:
            cls.tearDownClass()
            raise

    def tearDown(self):
        # The gateway never ends on its own: an exit is a crash, whatever was checked.
        for i, (module, gw) in enumerate(self.bench.pairs if self.bench else []):
            self.check(gw.proc.poll() is None,
                       "gateway %d exited with status %s" % (i, gw.proc.returncode))

    @classmethod
    def tearDownClass(cls):
        if cls.bench:
            cls.bench.close()
            cls.bench = None

    def check(self, cond, msg):
        """Like assertTrue, with everything the bench saw added to the message."""
        if not cond:
            self.fail("%s\n%s" % (msg, self.bench.report()))

    def split_ts(self, payload):
        """Checks the document's "ts" (13 digits, close to now) and returns the
        document with TS in its place."""
        m = re.search(rb'"ts":(\d+)', payload)
        self.check(m, "no ts in %r" % payload)
        self.assertEqual(len(m.group(1)), 13, payload)
        self.assertLess(abs(int(m.group(1)) - time.time() * 1000), 120000,
                        "ts far from now: %r" % payload)
        return payload[:m.start(1)] + b"TS" + payload[m.end(1):]

    RETRY_WINDOW = 8.0

    def check_retried_with_backoff(self, gw, what):
        """Every attempt refused: after each one a pause drawn up to a ceiling of 1 s,
        then 2, 4 ... s, never past it (a pause of at most 1 s, then at most 3 s more,
        bring a second and a third attempt well inside the 8 s from the first failure;
        retries without a pause give several a second), and never a connection."""
        self.check(gw.wait_output(CONNECT_FAILED, timeout=30), "%s: no failed attempt" % what)
        first = gw.lines_matching(CONNECT_FAILED)[0][0]
        time.sleep(max(0.0, first + self.RETRY_WINDOW - time.monotonic()))
        failures = [t for t, _ in gw.lines_matching(CONNECT_FAILED)
                    if t <= first + self.RETRY_WINDOW]
        drawn = pauses(gw)
        print("\n%s: %d failed attempts in the %.0f s from the first, pauses %r"
              % (what, len(failures), self.RETRY_WINDOW, [(p, c) for _, p, c in drawn]))
        self.check(2 <= len(failures) <= 8, "%s: %d failed attempts in %.0f s, expected one "
                   "after each pause" % (what, len(failures), self.RETRY_WINDOW))
        ceilings = [c for _, _, c in drawn]
        self.check(len(ceilings) >= 2 and ceilings == doubling_ceilings(len(ceilings)),
                   "%s: pause ceilings %r, expected 1, 2, 4 ... s" % (what, ceilings))
        self.check(all(p <= c for _, p, c in drawn), "%s: a pause past its ceiling" % what)
        self.check(not gw.lines_matching(CONNECTED), "%s: connected" % what)

    def wait_streaming(self, gw):
        self.check(gw.wait_output(START_LINE, timeout=30), "the link never reached sampling")
