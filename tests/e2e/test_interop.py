"""The gateway on the third and fourth brokers: RabbitMQ with its MQTT plugin and ejabberd
with mod_mqtt (Debian's packages, installed by tools/install-deps; each test starts nodes
of its own on loopback ports). Each row is an existing row of the delivery tables run
against the other broker, so that the same checks hold everywhere; mosquitto and aedes
have theirs in the files the rows come from.

  basic     2,000 reports at the line's speed, every one once and in order (test_gateway)
  qos1      a broker that stops answering: what it did not acknowledge is sent again
            (test_delivery)
  will      the availability topic: online, the will when the gateway is killed, offline
            on a stop (test_operations)
  batches   documents of several readings, their shapes and time limit (test_batch)
  cuts      three cuts of the gateway's connection (test_delivery, root)
  restart   the broker killed and started again (test_delivery)

Then the cluster row: two RabbitMQ nodes in one cluster, gateways whose server list names
both, and the node they use killed for 20 s.

All rows carry the endurance label (ctest -L endurance): a RabbitMQ node alone takes
10-15 s to start. A broker that is not installed, or that cannot start here, skips its
rows with the reason.

By hand, from this directory:
  VESK_E2E_GATEWAY=../../build/ble_vesk python3 -B run_case.py test_interop.RabbitMQCutsTest
"""

import os
import re
import time
import unittest

import harness
import test_batch
import test_delivery
import test_gateway
import test_operations
from harness import Bench, EjabberdBroker, PacedStream, RabbitBroker, RabbitCluster, \
    Subscriber, config_text, wait_until
from test_delivery import (CONNECTED, LOST, MAC, OUTBOX_WINDOW, Collected, count_figures,
                           data_topic, numbered_line)

# BLE_VESK_MQTT_SERVER takes a comma-separated list ("127.0.0.1:P1,127.0.0.1:P2"): the
# cluster row runs. Without the list it would be skipped: a gateway that names one node
# waits for that node.
FAILOVER_LIST = True


class BrokerKindRow:
    """The broker kind of a row (MAKE_BROKER), its skip when the broker is missing or
    cannot start, and what its rows share: the endurance label, two of ctest's -j slots
    (an Erlang node keeps processors busy beside the gateway), and an offline buffer that
    holds the broker's own start-up time at the line's speed (the restart row)."""

    CTEST_LABEL = "endurance"
    CTEST_PROCESSORS = 2
    BUFFER = 20000

    @classmethod
    def setUpClass(cls):
        missing = cls.MAKE_BROKER.missing()
        if missing:
            raise unittest.SkipTest(missing)
        try:
            super().setUpClass()
        except harness.BrokerUnavailable as e:
            raise unittest.SkipTest("%s cannot start here: %s" % (cls.MAKE_BROKER.NAME, e))


class OnRabbitMQ(BrokerKindRow):
    MAKE_BROKER = RabbitBroker


class OnEjabberd(BrokerKindRow):
    MAKE_BROKER = EjabberdBroker


# ---- The interop table ---------------------------------------------------------------

class RabbitMQBasicTest(OnRabbitMQ, test_gateway.BurstTest):
    pass


class RabbitMQQos1Test(OnRabbitMQ, test_delivery.SilentBrokerTest):
    pass


class RabbitMQWillTest(OnRabbitMQ, test_operations.StatusTopicTest):
    pass


class RabbitMQBatchesTest(OnRabbitMQ, test_batch.BatchTest):
    pass


class RabbitMQCutsTest(OnRabbitMQ, test_delivery.ConnectionCutsTest):
    pass


class RabbitMQRestartTest(OnRabbitMQ, test_delivery.BrokerKillTest):
    pass


class EjabberdBasicTest(OnEjabberd, test_gateway.BurstTest):
    pass


class EjabberdQos1Test(OnEjabberd, test_delivery.SilentBrokerTest):
    pass


class EjabberdWillTest(OnEjabberd, test_operations.StatusTopicTest):
    pass


class EjabberdBatchesTest(OnEjabberd, test_batch.BatchTest):
    pass


class EjabberdCutsTest(OnEjabberd, test_delivery.ConnectionCutsTest):
    pass


class EjabberdRestartTest(OnEjabberd, test_delivery.BrokerKillTest):
    """ejabberd acknowledges a publish before its subscriber's session has passed it on,
    so a kill loses what it acknowledged last (seen under load: 31 readings, 85 ms of
    the line), more than the readings in flight that the kill row allows. PUBACKs come in
    the order of the publishes, and none comes between the loss and the next connection,
    so the first `stats:` count of acknowledged readings after the loss marks off what the
    broker had taken: only readings from there on are the gateway's to deliver."""

    def acknowledged_at_loss(self):
        """The count from the first `stats:` line between the loss and the next connection,
        else from the last one before the loss (fewer: stricter)."""
        lost_at = self.gw.lines_matching(LOST)[0][0]
        back_at = min([t for t, _ in self.gw.lines_matching(CONNECTED) if t > lost_at],
                      default=float("inf"))
        counts = [(t, int(re.search(rb" published=([0-9]+)", line).group(1)))
                  for t, line in self.gw.lines_matching(r"^stats: ") if t < back_at]
        between = [n for t, n in counts if t > lost_at]
        before = [n for t, n in counts if t < lost_at]
        return between[0] if between else (before[-1] if before else 0)

    def check_delivered(self, fig, what=""):
        if fig["lost"] == 0:  # nothing lost, or only what the kill row allows
            return super().check_delivered(fig, what)
        acked = self.acknowledged_at_loss()
        seen = {n for _, n in self.collected.readings(data_topic(self.MODULE))}
        lost = [n for n in range(fig["written"]) if n not in seen]
        ours = [n for n in lost if n >= acked]
        print("delivery: kill %s: %d readings the broker acknowledged and lost with its kill"
              % (self.broker_name(), len(lost) - len(ours)))
        super().check_delivered(dict(fig, lost=len(ours), first_lost=ours[:10]), what)


# ---- A node of a cluster killed ------------------------------------------------------

class ClusterBench(Bench):
    """A Bench whose broker is a RabbitMQ cluster, stopped with it, and whose gateways
    run with a name server of their own that never answers (`names`): a gateway given a
    list of servers must not take it for a name to ask the machine's resolver about."""

    def __init__(self):
        super().__init__(prefix="vclu", broker_config=None)
        self.names = None
        try:
            self.cluster = RabbitCluster(os.path.join(self.dir, "cluster")).start()
            self.names = harness.SilentNameServer(self.dir)
        except BaseException:
            self.close()
            raise

    def report(self):
        text = super().report()
        if getattr(self, "cluster", None):
            text += "\n--- cluster logs ---\n" + self.cluster.read_log()
        return text

    def close(self):
        super().close()  # the gateways and the subscriber first, then the nodes
        if getattr(self, "cluster", None):
            self.cluster.stop()
            self.cluster = None
        if getattr(self, "names", None):
            self.names.close()
            self.names = None


@unittest.skipUnless(FAILOVER_LIST, "needs the fail-over list")
class RabbitMQClusterTest(OnRabbitMQ, test_delivery.DeliveryCase):
    """A 2-node RabbitMQ cluster with a subscriber on its first node, and gateways with the
    offline buffer whose server list names the second node first, then the first. The
    second node is killed for 20 s while every gateway streams: each moves to the first
    node within seconds, nothing is lost, and the subscriber sees every reading. Once the
    node is back, nothing arrives twice beyond QoS 1's repeats: at most the window of
    documents in flight at each connection the gateway lost.

    The node killed is the one that joined the cluster: the first one leads the MQTT
    plugin's client-identifier tracker, and a leader killed in a 2-node cluster does not
    come back while the other runs (its start waits for the tracker)."""

    ROW = "cluster"
    NEEDS_ROOT = ("a gateway given a list of servers runs with a resolver of its own "
                  "(unshare, a bind mount), lest it take the list for a name")
    GATEWAYS = 2
    RATE = 100  # readings a second of each gateway
    DOWN = 20
    MOVE_WITHIN = 10  # seconds from the kill to the gateway's connect to the other node
    AFTER = 10  # seconds of streaming after the node is back

    @classmethod
    def make_bench(cls):
        cls.bench = ClusterBench()
        cluster = cls.bench.cluster
        print("\ncluster: %d nodes started in %.1f s, joined in %.1f s"
              % (len(cluster.nodes), cluster.timings["nodes started"],
                 cluster.timings["joined"]))
        cls.survivor, cls.victim = cluster.nodes
        cls.bench.subscriber = Subscriber(cls.survivor.client_args()).wait_ready()
        cls.collected = Collected(cls.bench.subscriber)

    @classmethod
    def set_up_bench(cls):
        cls.check_can_run()
        cls.make_bench()
        servers = ("127.0.0.1:%d,127.0.0.1:%d" % (cls.victim.port, cls.survivor.port)
                   if FAILOVER_LIST else "127.0.0.1:%d" % cls.victim.port)
        cls.lanes = [("CL%d" % i, *cls.bench.gateway(
            server=servers, config=config_text(mac=MAC, module="CL%d" % i),
            env=cls.gateway_env(), wrapper=cls.bench.names.wrapper()))
            for i in range(cls.GATEWAYS)]

    def test_node_killed_for_20_s(self):
        streams = []
        for _, module, gw in self.lanes:
            self.wait_streaming(gw)
            self.check(gw.wait_output(CONNECTED, timeout=30), "never connected to the cluster")
            streams.append(PacedStream(module, numbered_line, self.RATE).start())
        time.sleep(5)
        killed_at = time.monotonic()
        self.victim.kill()
        time.sleep(max(0.0, killed_at + self.DOWN - time.monotonic()))
        self.victim.start()
        back_at = time.monotonic()
        print("cluster: node killed for %.1f s, back %.1f s after its start"
              % (back_at - killed_at, self.victim.started_in))
        time.sleep(self.AFTER)
        written = [self.stop_stream(s) for s in streams]
        wait_until(lambda: all(count_figures(self.collected.readings(data_topic(name)), n)
                               ["lost"] == 0 for (name, _, _), n in zip(self.lanes, written)),
                   self.DELIVERY_WAIT, interval=0.5)
        for (name, _, gw), n in zip(self.lanes, written):
            moved = self.connected_after(killed_at, gw=gw, timeout=1)
            fig = self.figures(n, row="%s %s" % (self.ROW, name), topic=data_topic(name))
            losses = len([t for t, _ in gw.lines_matching(LOST) if t >= killed_at])
            reconnects = len([t for t, _ in gw.lines_matching(CONNECTED) if t > killed_at])
            print("delivery: %s %s: connected again %s after the kill, %d connections "
                  "lost, %d connects since" % (self.ROW, name, "%.1f s" % (moved - killed_at)
                                              if moved else "never", losses, reconnects))
            self.check_delivered(fig, name + ": ")
            self.check(moved and moved - killed_at <= self.MOVE_WITHIN * harness.SLOW,
                       "%s: not connected again (to the other node) within %d s of the kill"
                       % (name, self.MOVE_WITHIN))
            self.check(fig["duplicated"] <= OUTBOX_WINDOW * max(1, reconnects),
                       "%s: %d readings duplicated, more than the window of %d documents "
                       "for each of %d connects" % (name, fig["duplicated"], OUTBOX_WINDOW,
                                                    reconnects))


if __name__ == "__main__":
    unittest.main()
