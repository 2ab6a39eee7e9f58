#!/usr/bin/python3
"""Runs ctest under load, as a busy machine or a loaded virtual machine gives it.

  scripts/under-load.py LOAD [--runs N] [ctest arguments...]

LOAD is one of:
  spin       one spinning process per CPU this process may use, beside ctest
  two-cores  ctest on the first two CPUs this process may use (0 and 1, as
             taskset -c 0,1, where it may use all) with four spinning
             processes on the same two
  stopped    ctest and every process under it stopped for 40 ms of every
             100 ms (SIGSTOP and SIGCONT of their process groups), as a
             loaded virtual machine's stolen time stops them

The ctest arguments default to `--test-dir build -j <CPUs> --output-on-failure`;
given ones are passed as they are (name the build folder then). With --runs N
the ctest runs N times under the same load, and the end tallies how often
each test failed. Exit status 0 only when every run passed.

The tests that listen on fixed ports want a network namespace of their own:
  unshare -n sh -c 'ip link set lo up && scripts/under-load.py spin'
The tests of time, ticks and pacing on two cores, five times:
  sel='Interval|TimeTest|RaceTest|TaskTest|TasksTest|Tick|BatchPacing|EventQueue'
  sel="$sel|EmitterWait|MainThreadQueue|SlowPage|StuckPage|ForwardingTest"
  sel="$sel|DeviceDataTest|DeviceCommandsTest|Timeout|TimesOut"
  scripts/under-load.py two-cores --runs 5 --test-dir build -j 4 -R "$sel"
"""

import collections
import os
import re
import signal
import subprocess
import sys
import threading
import time

STOP_SECONDS = 0.040
CYCLE_SECONDS = 0.100
SPIN = [sys.executable, "-c", "while True: pass"]
FAILED_LINE = re.compile(r"^\s*\d+ - (\S+) \((.+)\)\s*$")


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def descendants_groups(root):
    """The process groups of `root` and of every process below it."""
    parent = {}
    group = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields
        # after it start behind the last ')'.
        fields = stat[stat.rfind(b")") + 2:].split()
        pid = int(name)
        parent[pid] = int(fields[1])
        group[pid] = int(fields[2])
    groups = set()
    for pid in parent:
        p, seen = pid, 0
        while p in parent and p != root and seen < 1000:
            p, seen = parent[p], seen + 1
        if p == root:
            groups.add(group[pid])
    return groups


def signal_groups(groups, sig):
    for g in groups:
        try:
            os.killpg(g, sig)
        except ProcessLookupError:
            pass


def run_ctest(load, args):
    """One ctest run under `load`; its exit status and the tests that failed."""
    spinners = []
    preexec = None
    if load == "spin":
        spinners = [subprocess.Popen(SPIN) for _ in usable_cpus()]
    elif load == "two-cores":
        cpus = usable_cpus()[:2]
        preexec = pinned(cpus)
        spinners = [subprocess.Popen(SPIN, preexec_fn=pinned(cpus)) for _ in range(4)]
    ctest = subprocess.Popen(["ctest", *args], stdout=subprocess.PIPE, text=True,
                             errors="replace", bufsize=1, preexec_fn=preexec,
                             start_new_session=True)
    failed = []
    stopped = set()

    def echo():
        for line in ctest.stdout:
            print(line, end="", flush=True)
            failed.extend(name for name, _ in FAILED_LINE.findall(line))

    reader = threading.Thread(target=echo)
    reader.start()
    try:
        if load == "stopped":
            next_stop = time.monotonic()
            while ctest.poll() is None:
                stopped = descendants_groups(ctest.pid) | {ctest.pid}
                signal_groups(stopped, signal.SIGSTOP)
                time.sleep(STOP_SECONDS)
                signal_groups(stopped, signal.SIGCONT)
                stopped = set()
                next_stop += CYCLE_SECONDS
                time.sleep(max(0.0, next_stop - time.monotonic()))
        ctest.wait()
    finally:
        # Nothing stays stopped or spinning, whatever ended the run.
        signal_groups(stopped, signal.SIGCONT)
        if ctest.poll() is None:
            signal_groups(descendants_groups(ctest.pid) | {ctest.pid}, signal.SIGKILL)
            ctest.wait()
        for s in spinners:
            s.kill()
            s.wait()
        reader.join()
    return ctest.returncode, failed


def main():
    argv = sys.argv[1:]
    if not argv or argv[0] not in ("spin", "two-cores", "stopped"):
        sys.stderr.write(__doc__)
        return 2
    load, argv = argv[0], argv[1:]
    runs = 1
    if argv[:1] == ["--runs"]:
        runs, argv = int(argv[1]), argv[2:]
    cpus = len(usable_cpus()) if load != "two-cores" else 2
    args = argv or ["--test-dir", "build", "-j", str(cpus), "--output-on-failure"]
    tally = collections.Counter()
    bad_runs = 0
    for run in range(1, runs + 1):
        print(f"==== run {run} of {runs} under load '{load}'", flush=True)
        status, failed = run_ctest(load, args)
        tally.update(failed)
        if status != 0:
            bad_runs += 1
    print(f"==== under load '{load}': {bad_runs} of {runs} runs failed")
    for name, count in sorted(tally.items()):
        print(f"  {name}: failed {count} of {runs}")
    return 0 if bad_runs == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
