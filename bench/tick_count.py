#!/usr/bin/python3
"""How many ticks reach the page: N TCP devices with one constant point each
(every tick writes it, so every tick gives one "quelta:data" event per
device), started from a page that listens to every event (the program in a
window under Xvfb), and one device with a long tick whose first event is
timed from its start.

  tick_count.py --quelta Q [--quelta Q2 ...] [--devices 500] [--tick 100]
                [--seconds 10] [--long-tick 3000] [--rounds 2]

Each round runs every given build in turn, so that builds are compared in
the same run. Per build and round:
- the events per device in a window of --seconds, taken once every device
  has run for a while: the ticks in the window are --seconds x 1000 / --tick;
  a device that loses ticks falls below, one that gets a burst above;
- the time from "start" of a one-device project with a tick of --long-tick
  ms to its first "quelta:data" at the page (the page takes its events in
  batches, a few hundred milliseconds apart while they trickle)."""

import argparse
import collections
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "quelta", "tests", "window"))
import e2e_peer_test as pages  # noqa: E402
import procs  # noqa: E402
from device_cost import free_ports  # noqa: E402

e2e = pages.e2e


def constant_project(ports, tick):
    return e2e.project([e2e.tcp_device(f"dev-{i}", port, simulations=[
        e2e.constant("holding_registers", 0, "U16", 7)]) for i, port in enumerate(ports)], tick=tick)


def data_counts(page):
    with page.cond:
        return collections.Counter(e["payload"]["device_id"] for e in page.events
                                   if e["name"] == "quelta:data")


def count_round(quelta, n, tick, seconds):
    with pages.remote(quelta) as (page, _):
        pages.ready(page)
        page.ok("set_project", {"json": json.dumps(constant_project(free_ports(n), tick))})
        page.ok("start", timeout=120)
        time.sleep(2)
        before = data_counts(page)
        time.sleep(seconds)
        after = data_counts(page)
        page.ok("stop", timeout=120)
    return [after[f"dev-{i}"] - before[f"dev-{i}"] for i in range(n)]


def first_event(quelta, tick):
    with pages.remote(quelta) as (page, _):
        pages.ready(page)
        page.ok("set_project", {"json": json.dumps(constant_project(free_ports(1), tick))})
        began = time.monotonic()
        call = page.send("start")
        while not page.payloads("quelta:data"):
            if time.monotonic() - began > 3 * tick / 1000 + 10:
                raise AssertionError("no data event")
            time.sleep(0.005)
        took = time.monotonic() - began
        page.answer(call)
        page.ok("stop")
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", action="append", required=True)
    parser.add_argument("--devices", type=int, default=500)
    parser.add_argument("--tick", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--long-tick", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    ticks = args.seconds * 1000 / args.tick
    print(f"{args.devices} devices, one constant point each, tick {args.tick} ms: data events per "
          f"device over {args.seconds:g} s ({ticks:g} ticks); first data event of a "
          f"{args.long_tick} ms tick after its start")
    print(f"{'round':>5}  {'build':<40}  {'least':>5}  {'median':>6}  {'most':>5}  "
          f"{'below':>5}  {'first s':>7}")
    for r in range(args.rounds):
        for quelta in args.quelta:
            counts = count_round(quelta, args.devices, args.tick, args.seconds)
            below = sum(1 for c in counts if c < ticks - 1)
            first = first_event(quelta, args.long_tick)
            print(f"{r + 1:>5}  {quelta[-40:]:<40}  {min(counts):>5}  {statistics.median(counts):>6g}  "
                  f"{max(counts):>5}  {below:>5}  {first:>7.2f}", flush=True)


if __name__ == "__main__":
    procs.run(main)
