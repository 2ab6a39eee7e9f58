"""What the benchmarks read of a running process in /proc, and how they end."""

import os
import sys

TICKS = os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    """VmRSS of a process in KiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name (the state first); PID may be
    "PID/task/TID" for one thread."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid):
    """User and system time of a process (all its threads; one thread's for "PID/task/TID") in
    clock ticks."""
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])


def web_process(parent):
    """The program's web content process (a child of the program)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and comm.startswith("WebKitWebProc"):
            return int(entry)
    return None


def run(main):
    """Runs a benchmark's main: a failed check ends it with its message and status 1."""
    try:
        main()
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
