#!/usr/bin/python3
"""What each started device costs in the program: N TCP devices of 20 "float"
sine points each, tick 100 ms, no Modbus client, started from a page (the
program in a window under Xvfb) that listens to all four events and counts
them; beside it the same project in quelta-serve, in the same run, as the
reference.

  device_cost.py --quelta Q --serve QUELTA_SERVE [--devices 100,1000]
                 [--seconds 10] [--replacements 25] [--rounds 1]

Per number of devices, a fresh program and a fresh quelta-serve:
- quelta-serve starts the project; its start is the time from its launch to
  its "started" line (reading and checking the file included).
- The program, idle on the page, gets the project ("set_project") and starts
  it ("start"); both are timed in the page. Its memory in between ("with
  project") is the idle program holding the project, before any device runs. Once the page has every device's
  "started" event and the program settled, the CPU of the program, of its web
  process and of quelta-serve is taken over the same --seconds (as a share of
  one core), and their resident memory; then "stop", and the program's memory
  once it settled again. "kept /grow" is what the stop kept of the growth over
  the idle program; "kept /start" the same over the program holding the
  project (what the stop kept of what the start took).
- Then --replacements times "set_project" (which stops every device) and
  "start" again, and the same measures after the last one; the program's
  memory after each start shows whether it levels off.

The machine may be shared: the figures of the program are best read against
quelta-serve's of the same round, and --rounds repeats the whole."""

import argparse
import contextlib
import json
import os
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
from procs import TICKS, cpu_ticks, rss_kib, web_process  # noqa: E402

e2e = pages.e2e
POINTS = 20


def free_ports(count):
    """`count` distinct ports that were free a moment ago."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def device(index, port):
    sims = [{"area": "input_registers", "address": 2 * k, "format": "float",
             "sim": {"kind": "sine", "period_ms": 1000 + 100 * k, "amplitude": 10.0,
                     "offset": float(index % 100)}} for k in range(POINTS)]
    return e2e.tcp_device(f"dev-{index}", port, simulations=sims)


def project(ports, name="cost"):
    proj = e2e.project([device(i, p) for i, p in enumerate(ports)], tick=100)
    proj["name"] = name
    return proj


def cpu_over(pids, seconds):
    """Each process's CPU as a share of one core over `seconds`."""
    before = {p: cpu_ticks(p) for p in pids}
    began = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - began
    return {p: (cpu_ticks(p) - before[p]) / TICKS / took for p in pids}


class Serve:
    """quelta-serve on a project file; its output read and counted, its start timed."""

    def __init__(self, serve, proj, directory):
        path = os.path.join(directory, "serve-project.json")
        with open(path, "w") as f:
            json.dump(proj, f)
        self.started = threading.Event()
        self.lines = 0
        began = time.monotonic()
        self.proc = subprocess.Popen([serve, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.started.wait(120):
            self.proc.kill()
            raise AssertionError(f"quelta-serve did not start: {self.proc.stderr.read().decode()}")
        self.start_s = self.started_at - began

    def _read(self):
        for line in self.proc.stdout:
            self.lines += 1
            if not self.started.is_set() and b'"started"' in line:
                self.started_at = time.monotonic()
                self.started.set()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Program:
    """The program on the remote page; each call timed in the page."""

    def __init__(self, page, proc):
        self.page, self.pid = page, proc.proc.pid
        self.web = web_process(self.pid)

    def timed(self, name, args=None, timeout=600):
        call = self.page.send(name, args)
        r = self.page.answer(call, timeout)
        if "ok" not in r:
            raise AssertionError(f"{name}: {r}")
        return self.page.took_ms[call] / 1000.0

    def state_events(self):
        return self.page.ok("page.counts")["quelta:state"]

    def start(self, devices):
        """Starts every device; the time of "start" once the page has all their "started" events."""
        seen = self.state_events()
        took = self.timed("start")
        deadline = time.monotonic() + 120
        while self.state_events() < seen + devices:
            if time.monotonic() > deadline:
                raise AssertionError("not every device's started event reached the page")
            time.sleep(0.1)
        return took


def settle(seconds=2.0):
    time.sleep(seconds)


def measure_running(program, serve, seconds):
    pids = [program.pid, program.web, serve.proc.pid]
    cpu = cpu_over(pids, seconds)
    return {"cpu": cpu[program.pid], "web_cpu": cpu[program.web], "serve_cpu": cpu[serve.proc.pid],
            "rss": rss_kib(program.pid), "web_rss": rss_kib(program.web),
            "serve_rss": rss_kib(serve.proc.pid)}


def one_round(args, n, directory):
    out = {"devices": n}
    ports = free_ports(2 * n)
    serve_ports, own_ports = ports[:n], ports[n:]
    with pages.remote(args.quelta) as (page, proc):
        pages.ready(page)
        page.ok("page.post_events", False)  # count only: the test server is no bottleneck
        program = Program(page, proc)
        settle(3)
        out["idle_rss"] = rss_kib(program.pid)
        serve = Serve(args.serve, project(serve_ports), directory)
        try:
            out["serve_start"] = serve.start_s
            first = {}
            first["set_project"] = program.timed("set_project", {"json": json.dumps(project(own_ports))})
            # The project itself (its records and its text, held for "get_project") is
            # not what the devices take: the program with it loaded and nothing started.
            settle()
            out["loaded_rss"] = rss_kib(program.pid)
            first["start"] = program.start(n)
            run_then_stop(program, serve, args.seconds, first)
            out["first"] = first

            levels = []
            again = {}
            for i in range(args.replacements):
                text = json.dumps(project(own_ports, f"cost {i + 1}"))
                again["set_project"] = program.timed("set_project", {"json": text})
                again["start"] = program.start(n)
                levels.append(rss_kib(program.pid))
            run_then_stop(program, serve, args.seconds, again)
            again["levels"] = levels
            out["again"] = again
        finally:
            serve.close()
    return out


def mib(kib):
    return f"{kib / 1024:.0f}" if kib is not None else "-"


def pct(share):
    return f"{100 * share:.1f}"


def print_row(n, label, r, out):
    growth = r["rss"] - out["idle_rss"]
    kept = r["stopped_rss"] - out["idle_rss"]
    # The same measured from the program holding the project, before the start:
    # what the stop kept of what the start took.
    started = r["rss"] - out["loaded_rss"]
    kept_since_start = (r["stopped_rss"] - out["loaded_rss"]) / started if started > 0 else 0
    print(f"{n:>6}  {label:<13}  {pct(r['serve_cpu']):>9}  {pct(r['cpu']):>9}  {pct(r['web_cpu']):>7}  "
          f"{mib(r['serve_rss']):>9}  {mib(out['idle_rss']):>8}  {mib(out['loaded_rss']):>7}  "
          f"{mib(r['rss']):>8}  "
          f"{mib(growth):>7}  {growth / r['serve_rss']:>6.2f}  {mib(r['stopped_rss']):>8}  "
          f"{kept / growth if growth > 0 else 0:>6.2f}  {mib(r['web_rss']):>7}  "
          f"{out['serve_start']:>7.2f}  {r['set_project']:>7.2f}  {r['start']:>7.2f}  "
          f"{r['start'] / out['serve_start']:>6.2f}  {r['stop']:>6.2f}  {kept_since_start:>6.2f}",
          flush=True)


def run_then_stop(program, serve, seconds, phase):
    """Into `phase`: the figures of the devices running, the time of their
    stop and the program's memory once they stopped."""
    settle()
    phase.update(measure_running(program, serve, seconds))
    phase["stop"] = program.timed("stop")
    settle(3)
    phase["stopped_rss"] = rss_kib(program.pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--serve", required=True)
    parser.add_argument("--devices", default="100,1000")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--replacements", type=int, default=25)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--samples", default=os.path.join(tempfile.gettempdir(), "device-cost.jsonl"))
    args = parser.parse_args()
    counts = [int(n) for n in args.devices.split(",") if n]

    print(f"{POINTS} float sine points a device, tick 100 ms, no client; CPU over {args.seconds:g} s "
          f"as % of one core; memory MiB; times s; samples in {args.samples}")
    print(f"{'':>6}  {'':<13}  {'serve':>9}  {'program':>9}  {'web':>7}  {'serve':>9}  {'program':>8}  "
          f"{'with':>7}  {'':>8}  {'':>7}  {'growth':>6}  {'after':>8}  {'kept':>6}  {'web':>7}  {'serve':>7}  "
          f"{'set_':>7}  {'':>7}  {'start':>6}  {'':>6}  {'kept':>6}")
    print(f"{'N':>6}  {'phase':<13}  {'CPU %':>9}  {'CPU %':>9}  {'CPU %':>7}  {'RSS':>9}  {'idle':>8}  "
          f"{'project':>7}  {'running':>8}  {'growth':>7}  {'/serve':>6}  {'stop':>8}  {'/grow':>6}  {'RSS':>7}  "
          f"{'start':>7}  {'project':>7}  {'start':>7}  {'/serve':>6}  {'stop':>6}  {'/start':>6}")
    with tempfile.TemporaryDirectory(prefix="device-cost-") as directory, \
            open(args.samples, "w") as samples:
        for _ in range(args.rounds):
            for n in counts:
                out = one_round(args, n, directory)
                samples.write(json.dumps(out) + "\n")
                samples.flush()
                print_row(n, "first", out["first"], out)
                print_row(n, f"after {args.replacements}", out["again"], out)
                levels = out["again"]["levels"]
                if levels:
                    print(f"{'':>6}  memory running after each replacement (MiB): "
                          + " ".join(mib(k) for k in levels), flush=True)


if __name__ == "__main__":
    procs.run(main)
