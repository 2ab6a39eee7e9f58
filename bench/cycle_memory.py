#!/usr/bin/python3
"""Memory while polled devices start and stop quickly: the program in a window
(under Xvfb) on a page that listens to all four events and counts them, a
project of N TCP devices, C client processes that poll them flat out (each
polls one device at a time and goes on to the next when its connection ends
or is refused), and "start" and "stop" in turn every --half seconds.

  cycle_memory.py --quelta NAME=PROGRAM [--quelta NAME=PROGRAM ...]
                  [--devices 100] [--clients 16] [--cycles 30] [--half 0.5]
                  [--after 15] [--rounds 2]

Each round runs every build named with --quelta in turn, each in a fresh
program, so that builds are compared within one run. Per run the table gives
the program's resident memory: idle with the project (before the clients and
the first start), its peak over the cycles, at the reply of the last "stop",
and --after seconds later; the frame events that reached the page in those
seconds (records of devices that were stopped already); and the state events
the page got against the one "started" and one "stopped" of every device and
cycle (none may be missing)."""

import argparse
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "quelta", "tests", "window"))
import e2e_peer_test as pages  # noqa: E402  (the remote test page and its server)
import procs  # noqa: E402
from procs import rss_kib  # noqa: E402

e2e = pages.e2e

# One client: Modbus TCP "read holding registers" (10 from address 0) to one
# port after the other, as fast as the replies come.
CLIENT = r"""
import socket, struct, sys, time
ports = [int(p) for p in sys.argv[1:]]
request = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 10)
reply = 9 + 20
i = 0
while True:
    port = ports[i % len(ports)]
    i += 1
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            s.sendall(request)
            got = 0
            while got < reply:
                chunk = s.recv(reply - got)
                if not chunk:
                    raise OSError("closed")
                got += len(chunk)
    except OSError:
        time.sleep(0.01)
"""


def quiet_ports(count):
    """`count` ports free a moment ago, below the kernel's range for outgoing
    connections (32768 and up), where other programs' clients and the free
    ports they ask the kernel for come from: a device stopped for half a
    second must find its port still free."""
    ports = []
    candidate = random.randrange(20000, 30000 - count)
    while len(ports) < count:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", candidate))
                ports.append(candidate)
            except OSError:
                pass
        candidate += 1
    return ports


class Sampler(threading.Thread):
    """The program's resident memory every 0.1 s."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.peak = max(self.peak, rss_kib(self.pid) or 0)
            self.halt.wait(0.1)


def counts(page):
    return page.ok("page.counts")


def one_run(args, quelta):
    with pages.remote(quelta) as (page, program):
        pages.ready(page)
        page.ok("page.post_events", False)  # count only
        ports = quiet_ports(args.devices)
        pages.set_project(page, e2e.project([e2e.tcp_device(f"dev-{i}", p)
                                             for i, p in enumerate(ports)]))
        page.ok("start")
        page.ok("stop")
        expected_state = args.devices * 2
        page.wait_for(lambda: counts(page)["quelta:state"] >= expected_state, 60, "the first cycle")
        pid = program.proc.pid
        time.sleep(2)
        idle = rss_kib(pid)

        clients = [subprocess.Popen([sys.executable, "-c", CLIENT] + [str(p) for p in ports[c::args.clients]])
                   for c in range(args.clients)]
        sampler = Sampler(pid)
        sampler.start()
        try:
            for _ in range(args.cycles):
                page.ok("start")
                time.sleep(args.half)
                page.ok("stop")
                time.sleep(args.half)
            page.ok("stop")
            at_stop = rss_kib(pid)
            frames_at_stop = counts(page)["quelta:frame"]
            for c in clients:
                c.kill()
            time.sleep(args.after)
            after = rss_kib(pid)
            seen = counts(page)
        finally:
            for c in clients:
                c.kill()
                c.wait()
            sampler.halt.set()
            sampler.join()
        expected_state += 2 * args.devices * args.cycles
        return {"idle": idle, "peak": sampler.peak, "at_stop": at_stop, "after": after,
                "late_frames": seen["quelta:frame"] - frames_at_stop, "frames": seen["quelta:frame"],
                "state": seen["quelta:state"], "expected_state": expected_state}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", action="append", required=True, help="NAME=PROGRAM")
    parser.add_argument("--devices", type=int, default=100)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--cycles", type=int, default=30)
    parser.add_argument("--half", type=float, default=0.5)
    parser.add_argument("--after", type=float, default=15)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--samples", default=os.path.join(tempfile.gettempdir(), "cycle-memory.jsonl"))
    args = parser.parse_args()
    builds = [b.split("=", 1) if "=" in b else ("program", b) for b in args.quelta]

    mib = lambda kib: f"{kib / 1024:.0f}"  # noqa: E731
    print(f"{args.devices} TCP devices, {args.clients} clients polling flat out, start and stop every "
          f"{args.half:g} s, {args.cycles} cycles; memory MiB; samples in {args.samples}")
    print(f"{'round':>5}  {'build':<10}  {'idle':>6}  {'peak':>6}  {'at stop':>7}  "
          f"{'+' + format(args.after, 'g') + ' s':>6}  {'late frames':>11}  {'frames':>9}  "
          f"{'state events':>13}")
    with open(args.samples, "w") as samples:
        for r in range(args.rounds):
            for name, quelta in builds:
                out = one_run(args, quelta)
                out.update({"round": r, "build": name})
                samples.write(json.dumps(out) + "\n")
                samples.flush()
                print(f"{r + 1:>5}  {name:<10}  {mib(out['idle']):>6}  {mib(out['peak']):>6}  "
                      f"{mib(out['at_stop']):>7}  {mib(out['after']):>6}  {out['late_frames']:>11}  "
                      f"{out['frames']:>9}  {out['state']:>6} / {out['expected_state']:<6}", flush=True)


if __name__ == "__main__":
    procs.run(main)
