#!/usr/bin/python3
"""The bridge a user would write in an afternoon, for bench/gateway_bench to hold the
gateway against: pyserial reads the module's line 512 bytes at a time, each motion or
environment report becomes the same JSON document the gateway publishes (one reading a
document), and paho-mqtt publishes it with QoS 1, at most 10 in flight.

  py_bridge.py --device /dev/pts/N --broker 127.0.0.1:PORT [--topic T]

Prints "ready" once connected; runs until SIGTERM or SIGINT. Needs Debian's
python3-serial and python3-paho-mqtt (apt-get install python3-serial python3-paho-mqtt),
run by /usr/bin/python3.
"""

import argparse
import json
import signal
import sys
import threading
import time

import paho.mqtt.client as mqtt
import serial


def signed16(text):
    v = int(text, 16)
    return v - 0x10000 if v >= 0x8000 else v


def motion(fields, ts):
    v = [signed16(x) for x in fields]
    return {"ts": ts, "acc": v[0:3], "gyroslist": v[3:6], "mag": v[6:9]}


def environment(fields, ts):
    temp, humid, press, noise, light = (int(x, 16) for x in fields)
    return {"ts": ts, "temp": temp, "humid": humid, "press": press, "light": light,
            "noise": noise}


KINDS = {b"&DT": (9, motion), b"&VT": (5, environment)}


def reading(line, ts):
    """(serial number, reading) of a report line, or None."""
    head, _, rest = line.partition(b"=")
    kind = KINDS.get(head)
    if kind is None:
        return None
    fields = rest.decode("ascii", "replace").split(",")
    if len(fields) != kind[0] + 1:
        return None
    try:
        return fields[0], kind[1](fields[1:], ts)
    except ValueError:
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--device", required=True)
    p.add_argument("--broker", default="127.0.0.1:1883")
    p.add_argument("--topic", default="ED/python/0001/Data")
    args = p.parse_args()
    host, _, port = args.broker.rpartition(":")

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    connected = threading.Event()
    client = mqtt.Client(client_id="vesk-bench-python", clean_session=True,
                         protocol=mqtt.MQTTv311)
    client.max_inflight_messages_set(10)
    client.on_connect = lambda c, u, f, rc: connected.set() if rc == 0 else None
    client.connect(host, int(port), keepalive=20)
    client.loop_start()
    if not connected.wait(10):
        sys.exit("py_bridge: no connection to %s" % args.broker)

    line = serial.Serial(args.device, 230400, timeout=0.05)
    print("ready", flush=True)
    pending = b""
    while not stop.is_set():
        chunk = line.read(512)
        if not chunk:
            continue
        ts = int(time.time() * 1000)
        lines = (pending + chunk).split(b"\n")
        pending = lines.pop()
        for raw in lines:
            got = reading(raw.rstrip(b"\r"), ts)
            if got is None:
                continue
            sn, r = got
            doc = {"type": "vesk", "sn": sn, "data": [r]}
            client.publish(args.topic, json.dumps(doc, separators=(",", ":")), qos=1)
    client.disconnect()
    client.loop_stop()


if __name__ == "__main__":
    main()
