#!/usr/bin/python3
"""The whole event path under load: the program in a window (under Xvfb) on a
page that counts the "quelta:frame" events it receives, a started TCP
device, and modbus-load (a separate process) against it at each number of
connections; beside it the same device in quelta-serve with its output
discarded, for the throughput without a page.

  event_path.py --quelta Q --serve QUELTA_SERVE --load MODBUS_LOAD
                [--seconds 60] [--connections 1,8,64] [--rate R] [--hog N]

modbus-load measures two servers one after the other at each level; here it
is handed two stand-ins that name the ports of devices that already run:
first quelta-serve's, then the program's. Per level the table gives both
request rates, their ratio, the frame events that reached the page per
second against the frames the device served (two per request: the request
received and the reply sent), and the resident memory of the program and of
its web process over the loaded run (the program's at its start and end, the
web process's lowest and highest, since its heap rises and falls with the
collector).

The device has no fault profile, so every request and reply is a decoded
frame; the engine's limit of 10 frames a second applies only to frames that
cannot be decoded, and none are sent here.

With --rate both devices get at most R requests a second in all (modbus-load
paces each connection): whether the page keeps up with a given rate. With
--hog N, N processes that only spin (at nice 0, as the program) run beside
it for the whole run: whether the page keeps up on a busy machine."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "quelta", "tests", "window"))
import e2e_peer_test as pages  # noqa: E402  (the remote test page and its server)
import window_peer_test as window  # noqa: E402
import procs  # noqa: E402
from procs import rss_kib, web_process  # noqa: E402

e2e = pages.e2e




def stand_in(directory, name, port):
    """A server for modbus-load to start: it names `port` and holds until
    modbus-load closes its input."""
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\necho 'port {port}'\nexec cat >/dev/null\n")
    os.chmod(path, 0o755)
    return path


def device_project(port):
    return e2e.project([e2e.tcp_device("load", port)])


class Sampler(threading.Thread):
    """Every half second: the time, the page's frame count and both processes' memory."""

    def __init__(self, page, program_pid, web_pid):
        super().__init__(daemon=True)
        self.page, self.program_pid, self.web_pid = page, program_pid, web_pid
        self.samples = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            frames = self.page.ok("page.counts")["quelta:frame"]
            self.samples.append((time.monotonic(), frames, rss_kib(self.program_pid),
                                 rss_kib(self.web_pid)))
            self.halt.wait(0.5)


def parse_load(output):
    """modbus-load's rows in order: (requests per second, errors) each."""
    rows = []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) >= 7 and fields[0].isdigit():
            rows.append((float(fields[2]), int(fields[6])))
    return rows


def frames_now(page):
    return page.ok("page.counts")["quelta:frame"]


def settle(page, timeout=60):
    """The frame count once it stopped moving; how long that took."""
    began = time.monotonic()
    last = frames_now(page)
    while time.monotonic() - began < timeout:
        time.sleep(0.5)
        now = frames_now(page)
        if now == last:
            return now, time.monotonic() - began - 0.5
        last = now
    return last, timeout


def measure(args, page, program_pid, web_pid, ours, theirs, connections, out):
    before = frames_now(page)
    sampler = Sampler(page, program_pid, web_pid)
    sampler.start()
    # modbus-load's "bare" and "reference" slots, in that order, hold the
    # stand-ins: quelta-serve's device first, then the program's.
    pacing = ["--rate", str(args.rate)] if args.rate else []
    load = subprocess.run([args.load, "--seconds", str(args.seconds), "--connections",
                           str(connections), "--servers", "bare,reference", "--bare", ours,
                           "--reference", theirs] + pacing,
                          capture_output=True, text=True, timeout=4 * args.seconds + 120)
    ended = time.monotonic()
    sampler.halt.set()
    sampler.join()
    rows = parse_load(load.stdout)
    if load.returncode != 0 or len(rows) != 2:
        raise AssertionError(f"modbus-load: {load.returncode} {load.stdout} {load.stderr}")
    (alone, alone_errors), (paged, paged_errors) = rows
    total, drained = settle(page)
    frames = total - before
    served = 2 * paged * args.seconds
    # The loaded run of the program began with its first frame.
    during = [s for s in sampler.samples if s[1] > before]
    first, last = (during[0], during[-1]) if during else (sampler.samples[0], sampler.samples[-1])
    out.write(json.dumps({"connections": connections, "alone_rps": alone, "paged_rps": paged,
                          "errors": alone_errors + paged_errors, "frames": frames, "served": served,
                          "drained_s": drained, "samples": sampler.samples}) + "\n")
    return {
        "connections": connections,
        "alone": alone,
        "paged": paged,
        "ratio": paged / alone if alone else 0.0,
        "frames_per_s": frames / args.seconds,
        "delivered": frames / served if served else 0.0,
        # Within the rounding of modbus-load's printed rate (a frame per
        # second of the run); requests in flight at the end add a few frames.
        "lost": max(0.0, served - frames),
        "drained": drained,
        "rss": (first[2], last[2]),
        # The web process's heap rises and falls with its collector: its range.
        "web_rss": (min((s[3] for s in during if s[3]), default=None),
                    max((s[3] for s in during if s[3]), default=None)),
        "span": last[0] - first[0],
        "errors": alone_errors + paged_errors,
        "ended": ended,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--serve", required=True)
    parser.add_argument("--load", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--connections", default="1,8,64")
    parser.add_argument("--rate", type=float, default=0, help="requests a second in all; 0: unpaced")
    parser.add_argument("--hog", type=int, default=0, help="busy-looping processes beside the program")
    parser.add_argument("--samples", default=os.path.join(tempfile.gettempdir(), "event-path-samples.jsonl"))
    args = parser.parse_args()
    levels = [int(n) for n in args.connections.split(",") if n]

    with tempfile.TemporaryDirectory(prefix="event-path-") as directory, \
            pages.remote(args.quelta) as (page, program), open(args.samples, "w") as samples:
        pages.ready(page)
        page.ok("page.post_events", False)  # count only: the test server is no bottleneck
        _, (port,) = pages.start_on_free_ports(page, 1, lambda ports: device_project(ports[0]))
        page.wait_for(lambda: page.ok("page.counts")["quelta:state"] == 1, 30, "the started event")
        web_pid = web_process(program.proc.pid)

        alone_port = e2e.free_port()
        project_file = os.path.join(directory, "project.json")
        with open(project_file, "w") as f:
            json.dump(device_project(alone_port), f)
        hogs = []
        serve = subprocess.Popen([args.serve, project_file], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            time.sleep(1)
            if serve.poll() is not None:
                raise AssertionError(f"quelta-serve: {serve.stderr.read().decode()}")
            ours = stand_in(directory, "alone", alone_port)
            theirs = stand_in(directory, "paged", port)
            paced = f", paced to {args.rate:g} requests a second" if args.rate else ""
            if args.hog:
                paced += f", {args.hog} busy-looping processes beside"
                hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                        for _ in range(args.hog)]
            print(f"function 3 x 125 registers, {args.seconds:g} s per run, request-response{paced}; "
                  f"samples in {args.samples}")
            print(f"{'connections':>11}  {'alone req/s':>11}  {'paged req/s':>11}  {'ratio':>5}  "
                  f"{'frames/s':>9}  {'delivered':>9}  {'lost':>9}  {'drain s':>7}  {'program RSS MiB':>15}  "
                  f"{'web RSS MiB':>13}  {'errors':>6}")
            print(f"{'':>84}{'start -> end':>15}  {'min - max':>13}")
            for n in levels:
                r = measure(args, page, program.proc.pid, web_pid, ours, theirs, n, samples)
                mib = lambda kib: f"{kib / 1024:.1f}" if kib is not None else "-"  # noqa: E731
                print(f"{n:>11}  {r['alone']:>11.0f}  {r['paged']:>11.0f}  {r['ratio']:>5.2f}  "
                      f"{r['frames_per_s']:>9.0f}  {r['delivered']:>9.4f}  {r['lost']:>9.0f}  {r['drained']:>7.1f}  "
                      f"{mib(r['rss'][0]) + ' -> ' + mib(r['rss'][1]):>15}  "
                      f"{mib(r['web_rss'][0]) + ' - ' + mib(r['web_rss'][1]):>13}  {r['errors']:>6}",
                      flush=True)
        finally:
            for hog in hogs:
                hog.kill()
                hog.wait()
            serve.stdin.close()
            serve.wait(timeout=30)
        page.ok("stop")


if __name__ == "__main__":
    procs.run(main)
