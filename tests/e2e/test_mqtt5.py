"""MQTT 5 where the broker speaks it (BLE_VESK_MQTT_VERSION).

- A mosquitto that takes packets of 1024 bytes at most, batches of 20 readings and no
  BLE_VESK_MQTT_MAX_PACKET: under 5 the gateway learns the limit from the CONNACK, no
  document is refused, the connection is never lost, every reading arrives.
- auto on the four brokers of the interop table: mosquitto and ejabberd speak 5; aedes
  answers a CONNECT of 5 with return code 1 and RabbitMQ closes the connection: the
  gateway connects with 3.1.1 at the next attempt, says once which version it uses, and
  every reading arrives. The RabbitMQ and ejabberd rows carry the endurance label. A
  mosquitto killed and started again leaves auto on 5.
- A mosquitto whose access rules forbid the data topic: under 5 its PUBACK says "not
  authorised"; the gateway keeps the readings, says so in one line naming the topic and
  the code, and once the rules allow the topic (the broker reloads them) every reading
  arrives, none dropped.
- The same with mosquitto's queues without limit, where mosquitto 2.0.11 closes the
  connection right after each refusing PUBACK: the readings are kept, the pause before
  each connect grows, and no line blames another client for the closes.
"""

import os
import re
import signal
import time
import unittest

import harness
import test_delivery
from harness import AedesBroker, Broker, EjabberdBroker, RabbitBroker, write_file, wait_until
from test_delivery import LOST, MOSQUITTO_CONFIG, DeliveryCase, data_topic
from test_interop import BrokerKindRow

VERSION_LINE = r"^MQTT: protocol version (5|3\.1\.1) in use"
FALLBACK = r"^MQTT: the broker does not take MQTT 5"
CLOSED_AT_DOCUMENT = r"closed the connection at a document|refused a document of"
CONNECT_FAILED = r"^Connect failed"


class Mqtt5Case(DeliveryCase):
    STREAM = 4  # seconds of readings at the line's speed

    def stream_and_deliver(self):
        stream = self.start_stream()
        time.sleep(self.STREAM)
        written = self.stop_stream(stream)
        self.wait_delivered(written)
        fig = self.figures(written)
        self.check_delivered(fig)
        return fig

    def version_in_use(self):
        lines = self.gw.lines_matching(VERSION_LINE)
        return [line.decode().split()[3] for _, line in lines]


class Mqtt5PacketLimitTest(Mqtt5Case):
    ROW = "mqtt5-packet-limit"
    BROKER_CONFIG = MOSQUITTO_CONFIG + "max_packet_size 1024\n"
    ENV = {"BLE_VESK_MQTT_VERSION": "5", "BLE_VESK_MQTT_BATCH": "20"}

    def test_the_connack_limit_keeps_every_document_within_it(self):
        self.stream_and_deliver()
        self.check(self.version_in_use() == ["5"], "version lines %r" % self.version_in_use())
        self.check(self.gw.lines_matching(r"^MQTT: the broker takes packets of 1024 bytes"),
                   "the broker's packet limit was not taken")
        self.check(not self.gw.lines_matching(LOST), "the connection was lost")
        self.check(not self.gw.lines_matching(CLOSED_AT_DOCUMENT), "a document was refused")


class AutoVersionCase(Mqtt5Case):
    ENV = {"BLE_VESK_MQTT_VERSION": "auto", "BLE_VESK_MQTT_BATCH": "5"}
    EXPECT = None  # the version the broker ends up with

    def test_auto_settles_on_what_the_broker_speaks(self):
        self.stream_and_deliver()
        fallback = self.EXPECT == "3.1.1"
        self.check(self.version_in_use()[:1] == [self.EXPECT],
                   "version lines %r" % self.version_in_use())
        self.check(len(self.gw.lines_matching(FALLBACK)) == (1 if fallback else 0),
                   "fallback lines %r" % self.gw.lines_matching(FALLBACK))
        self.check(len(self.gw.lines_matching(CONNECT_FAILED)) == (1 if fallback else 0),
                   "failed connects %r" % self.gw.lines_matching(CONNECT_FAILED))
        self.check(not self.gw.lines_matching(LOST), "the connection was lost")


class AutoMosquittoTest(AutoVersionCase):
    ROW = "auto-version"
    EXPECT = "5"


class AutoAedesTest(AutoVersionCase):
    ROW = "auto-version"
    MAKE_BROKER = AedesBroker
    EXPECT = "3.1.1"


class AutoRestartTest(test_delivery.BrokerKillTest):
    """auto against a mosquitto killed and started again: a connect of 5 that the broker
    going down or coming up closes before it answers is no refusal of the version; the
    gateway speaks 5 again after the restart."""

    ROW = "auto-restart"
    ENV = {"BLE_VESK_MQTT_VERSION": "auto"}

    def test_killed_and_restarted(self):
        super().test_killed_and_restarted()
        versions = [line.decode().split()[3] for _, line in self.gw.lines_matching(VERSION_LINE)]
        self.check(len(versions) >= 2 and set(versions) == {"5"}, "version lines %r" % versions)
        self.check(not self.gw.lines_matching(FALLBACK), "fell back: %r"
                   % self.gw.lines_matching(FALLBACK))


class ErlangBrokerRow(BrokerKindRow):
    """A RabbitMQ or ejabberd row: the labels are restated here, where the listing of
    rows (list_cases.py) reads them; it does not follow a base class to another file."""

    CTEST_LABEL = "endurance"
    CTEST_PROCESSORS = 2


class AutoRabbitMQTest(ErlangBrokerRow, AutoVersionCase):
    ROW = "auto-version"
    MAKE_BROKER = RabbitBroker
    EXPECT = "3.1.1"


class AutoEjabberdTest(ErlangBrokerRow, AutoVersionCase):
    ROW = "auto-version"
    MAKE_BROKER = EjabberdBroker
    EXPECT = "5"


class AclBroker(Broker):
    """A mosquitto whose access rules (acl_file) let anonymous clients read ED/# and
    write only the subscriber's probes, until allow_writes() rewrites them and has the
    broker reload them.

    mosquitto 2.0.11 takes a queue without limit (max_queued_messages 0, as the harness
    sets it) for a full one after a publish it refused, and closes the connection right
    after its refusing PUBACK. QUEUE_LIMIT, when set, is a limit no row reaches: the
    refusal is then a PUBACK alone."""

    DENY = "topic read ED/#\ntopic readwrite ED/probe/#\n"
    ALLOW = "topic readwrite ED/#\n"
    QUEUE_LIMIT = 1000000

    def __init__(self, workdir):
        self.acl = os.path.join(workdir, "acl")
        write_file(self.acl, self.DENY, 0o644)
        super().__init__(workdir, MOSQUITTO_CONFIG + "acl_file %s\n" % self.acl)

    def _write_config(self):
        path = super()._write_config()
        if self.QUEUE_LIMIT:
            with open(path, "a", encoding="utf-8") as f:
                f.write("max_queued_messages %d\n" % self.QUEUE_LIMIT)
        return path

    def allow_writes(self):
        write_file(self.acl, self.ALLOW, 0o644)
        os.kill(self.proc.pid, signal.SIGHUP)


class ClosingAclBroker(AclBroker):
    QUEUE_LIMIT = 0


REFUSED = r"^MQTT: the broker refuses documents on %s: Not authorized \(0x87\)"
TAKEN_OVER = r"is another client using the client identifier"
PAUSE_CEILING = rb"random pause of at most (\d+) s"


class RefusalCase(Mqtt5Case):
    MAKE_BROKER = AclBroker
    ENV = {"BLE_VESK_MQTT_VERSION": "5"}
    CTEST_PROCESSORS = 1

    def refuse_then_allow(self, losses):
        """Streams while the broker refuses the data topic until the refusal is said and
        `losses` connections are lost, then while it allows it; every reading must
        arrive. Returns the refusal line's pattern."""
        stream = self.start_stream()
        refused = REFUSED % data_topic(self.MODULE)
        self.check(self.gw.wait_output(refused, timeout=10), "no line about the refusal")
        self.check(wait_until(lambda: len(self.gw.lines_matching(LOST)) >= losses, 15),
                   "%d connections lost, not %d" % (len(self.gw.lines_matching(LOST)), losses))
        time.sleep(2)
        self.bench.broker.allow_writes()
        time.sleep(1)
        written = self.stop_stream(stream)
        self.wait_delivered(written)
        self.check_delivered(self.figures(written))
        self.check(len(self.gw.lines_matching(refused)) == 1, "the refusal said %d times"
                   % len(self.gw.lines_matching(refused)))
        return refused


class Mqtt5NotAuthorisedTest(RefusalCase):
    ROW = "mqtt5-not-authorised"

    def test_refused_readings_are_kept_and_said_once(self):
        self.refuse_then_allow(losses=0)
        self.check(not self.gw.lines_matching(LOST), "the connection was lost")


class Mqtt5RefusedThenClosedTest(RefusalCase):
    """The broker closes the connection after each refusing PUBACK: the refusal is the
    broker's, not a second client's taking the connection over."""

    ROW = "mqtt5-refused-closed"
    MAKE_BROKER = ClosingAclBroker

    def test_the_refusal_keeps_the_readings_behind_a_growing_pause(self):
        self.refuse_then_allow(losses=3)
        self.check(not self.gw.lines_matching(TAKEN_OVER), "blamed on another client: %r"
                   % self.gw.lines_matching(TAKEN_OVER))
        ceilings = [int(re.search(PAUSE_CEILING, line).group(1))
                    for _, line in self.gw.lines_matching(PAUSE_CEILING)]
        self.check(ceilings[:3] == [1, 2, 4], "pauses of at most %r s" % ceilings)


if __name__ == "__main__":
    unittest.main()
