#!/usr/bin/env python3
"""Runs tools/demo on the programs of a build for a few seconds and checks what a newcomer
sees: each document shown once, as the subscriber got it, and none of the gateway's
per-reading lines beside it; the seconds counted from the first document; the gateway
stopped in order before the rest, so that the last lines read as a clean end.
    demo_check.py BUILD_DIR"""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECONDS = 4

# What a stop in the wrong order shows: the module or the broker gone under the gateway.
UNCLEAN = re.compile(r"hung up|Connection lost|Reconnecting|ended early|Killed|Terminated")


def fail(why, out):
    print(out)
    print("FAIL: " + why)
    sys.exit(1)


def main():
    built = sys.argv[1]
    run = subprocess.run([os.path.join(ROOT, "tools", "demo"), "--seconds", str(SECONDS),
                          "--built", built],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=120)
    out = run.stdout
    lines = out.splitlines()
    if run.returncode != 0:
        fail("the demo exited with status %d" % run.returncode, out)

    docs = [l for l in lines if l.startswith("[mqtt] ")]
    if any(re.match(r"\[gateway\] (MQTT send:|process cmd (DT|vT) =)", l) for l in lines):
        fail("the gateway's per-reading lines are shown beside the documents", out)
    if len(docs) != len(set(docs)):
        fail("a document is shown more than once", out)
    stamps = []
    for doc in docs:
        topic, _, payload = doc[len("[mqtt] "):].partition(" ")
        if not re.fullmatch(r"ED/[^/]+/[^/]+/Data", topic):
            fail("not a data topic: " + doc, out)
        stamps += [reading["ts"] for reading in json.loads(payload)["data"]]
    # The node reports twice a second: counted from the first document, the demo shows
    # seconds of them, not the last moments of the gateway's start-up.
    if len(stamps) < 2 or stamps[-1] - stamps[0] < (SECONDS - 2) * 1000:
        fail("%d readings over %s ms: not %d s of documents"
             % (len(stamps), stamps[-1] - stamps[0] if stamps else 0, SECONDS), out)

    ends = [i for i, l in enumerate(lines) if l.startswith("[demo] time is up")]
    if not ends:
        fail("no end of the demo", out)
    tail = lines[ends[0]:]
    bad = [l for l in tail if UNCLEAN.search(l)]
    if bad:
        fail("the end reads like a failure: " + bad[0], out)
    if not any(l.startswith("[gateway] stats: ") for l in tail):
        fail("no last stats line from the gateway after the stop", out)
    if "[demo] gateway stopped" not in tail:
        fail("the gateway was not seen to end", out)
    if tail[-1] != "[demo] %d documents published" % len(docs):
        fail("the last line does not count the documents shown", out)
    print(out)
    print("demo: %d documents shown once each, clean end" % len(docs))


if __name__ == "__main__":
    main()
