#!/usr/bin/python3
"""Large calls through the window: the program under Xvfb on the remote test
page, which makes each call itself and times it, and while the call runs
makes one "snapshot" after the other and times those too.

  large_calls.py --quelta Q [--sizes 1,5,10,20,50] [--rounds 3]

Per call and size (megabytes of the project's pretty text), the median over
the rounds of:
  wall    the call as the page sees it, from invoke to its answer (ms);
  wait    the longest a "snapshot" made meanwhile waited for its answer (ms);
          the page runs its own script on one thread, so this includes the
          page's own work on the call's text (writing it out, reading the
          answer), which no native change removes;
  main    CPU time of the program's main thread, which runs every GTK and
          WebKit call and routes every page call (ms);
  other   CPU time of the program's other threads: the runtime's workers
          and WebKit's own (ms);
  page    CPU time of the web process's main thread, the page's script (ms).
CPU times are read from /proc before and after each call, so they hold up
on a busy machine where wall times do not. The page is handed the text
before the calls are timed.

Calls: "set_project" with the project (text in and text out), "get_project"
(the text out) and "app.name" with the project as an ignored argument (the
text in)."""

import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "quelta", "tests", "window"))
import e2e_peer_test as pages  # noqa: E402  (the remote test page and its server)
from procs import web_process  # noqa: E402

e2e = pages.e2e
TICKS = os.sysconf("SC_CLK_TCK")


def project_text(megabytes):
    """The pretty text of a project of about `megabytes`: devices of 4000
    float points each, as large_calls.cpp builds them."""
    return json.dumps(pages.large_project(max(1, int(megabytes * 1e6 / 257))), indent=2)


def cpu_ms(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def threads(pid):
    try:
        return [int(t) for t in os.listdir(f"/proc/{pid}/task")]
    except OSError:
        return []



class Cpu:
    def __init__(self, program, web):
        self.program, self.web = program, web

    def read(self):
        main = cpu_ms(self.program, self.program)
        other = sum(cpu_ms(self.program, t) for t in threads(self.program) if t != self.program)
        page = cpu_ms(self.web, self.web) if self.web else 0.0
        return main, other, page


def measure(page, cpu, name, key):
    before = cpu.read()
    r = page.ok("page.timed", {"name": name, "key": key, "probe": True}, timeout=600)
    after = cpu.read()
    if not r.get("ok"):
        raise AssertionError(f"{name}: {r}")
    main, other, web = (a - b for a, b in zip(after, before))
    return r["ms"], r["probe_max_ms"], main, other, web


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--sizes", default="1,5,10,20,50")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [float(s) for s in args.sizes.split(",")]

    with pages.remote(args.quelta) as (page, program):
        pages.ready(page)
        cpu = Cpu(program.proc.pid, web_process(program.proc.pid))
        print(f"median of {args.rounds} rounds; ms")
        print(f"{'call':12} {'MB':>6} {'wall':>7} {'wait':>7} {'main':>7} {'other':>7} {'page':>7}")
        for mb in sizes:
            text = project_text(mb)
            page.ok("page.keep", text, timeout=600)
            for name, key in [("set_project", "json"), ("get_project", None),
                              ("app.name", "ignored")]:
                rows = [measure(page, cpu, name, key) for _ in range(args.rounds)]
                cells = [statistics.median(column) for column in zip(*rows)]
                print(f"{name:12} {len(text) / 1e6:6.2f} " + " ".join(f"{c:7.0f}" for c in cells),
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
