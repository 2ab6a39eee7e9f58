#!/usr/bin/python3
"""How fast quelta-serve writes its lines: one TCP device flooded with FC3
requests (each connection sends sixteen at a time, so the devices make more
frame records than the output can write), standard output read as fast as
this script can and thrown away, and for each run the lines per second that
came and the CPU time its output thread took per line (the thread that
formats and writes them; /proc's counts of that thread alone, so that a
busy machine shows less in the first figure than in the second). Each run
also shows the frame records quelta-serve said it lost: where it lost none
or few, the load client, not the output, set the pace, and only the CPU
per line compares the builds.

  serve_output.py --serve Q [--serve Q2 ...] [--seconds 3] [--rounds 6]
                  [--connections 4]

Each round runs every given build in turn (in the reverse order every other
round), so that builds are compared in the same run; the medians and the
ratios to the first build come last."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "quelta-serve", "tests"))
import e2e  # noqa: E402
sys.path.insert(0, HERE)
import procs  # noqa: E402

OUTPUT_NICE = 10  # the output thread's nice value, which tells it from the others


def output_thread_seconds(pid):
    """The CPU time the output thread of `pid` has taken so far."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        thread = f"{pid}/task/{tid}"
        if int(procs.stat_fields(thread)[16]) == OUTPUT_NICE:
            return procs.cpu_ticks(thread) / procs.TICKS
    sys.exit(f"no output thread in process {pid}")


def run(serve, seconds, connections, tmp):
    """(lines per second, output CPU microseconds per line, frame records told lost) of one run."""
    port = e2e.free_port()
    path = os.path.join(tmp, "project.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(e2e.project([e2e.tcp_device("d", port, unit=1)], tick=60000), f)
    r, w = os.pipe()
    proc = subprocess.Popen([serve, path], stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    lines = [0]
    started = threading.Event()

    def drain():
        while True:
            chunk = os.read(r, 1 << 16)
            if not chunk:
                break
            if b'"started"' in chunk:
                started.set()
            lines[0] += chunk.count(b"\n")

    told = []
    readers = [threading.Thread(target=drain, daemon=True),
               threading.Thread(target=lambda: told.append(proc.stderr.read().decode()), daemon=True)]
    for t in readers:
        t.start()
    if not started.wait(30):
        sys.exit(f"{serve} did not start")
    halt = threading.Event()
    loads = [threading.Thread(target=e2e.flood_requests, args=(port, halt), daemon=True)
             for _ in range(connections)]
    for t in loads:
        t.start()
    time.sleep(0.5)  # the flood under way
    cpu0, lines0, t0 = output_thread_seconds(proc.pid), lines[0], time.monotonic()
    time.sleep(seconds)
    cpu1, lines1, t1 = output_thread_seconds(proc.pid), lines[0], time.monotonic()
    halt.set()
    for t in loads:
        t.join()
    proc.stdin.close()
    proc.wait()
    for t in readers:
        t.join()
    os.close(r)
    totals = [e2e.LOST_IN_ALL.fullmatch(line) for line in "".join(told).splitlines()]
    lost = sum(e2e.lost_counts(m.group(1)).get("frame", 0) for m in totals if m)
    written = max(1, lines1 - lines0)
    return written / (t1 - t0), (cpu1 - cpu0) / written * 1e6, lost


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--serve", action="append", required=True)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--connections", type=int, default=4)
    args = ap.parse_args()
    figures = {s: [] for s in args.serve}
    with tempfile.TemporaryDirectory() as tmp:
        for n in range(args.rounds):
            order = args.serve if n % 2 == 0 else list(reversed(args.serve))
            for serve in order:
                rate, cpu, lost = run(serve, args.seconds, args.connections, tmp)
                figures[serve].append((rate, cpu))
                print(f"round {n + 1}  {serve}: {rate:9.0f} lines/s  {cpu:5.2f} us of output CPU per line"
                      f"  {lost} frame records lost", flush=True)
    first = args.serve[0]
    base_rate = statistics.median(f[0] for f in figures[first])
    base_cpu = statistics.median(f[1] for f in figures[first])
    for serve in args.serve:
        rate = statistics.median(f[0] for f in figures[serve])
        cpu = statistics.median(f[1] for f in figures[serve])
        print(f"median  {serve}: {rate:9.0f} lines/s ({rate / base_rate:4.2f} x)  "
              f"{cpu:5.2f} us per line ({cpu / base_cpu:4.2f} x)")


if __name__ == "__main__":
    main()
