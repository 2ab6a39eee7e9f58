"""mbpoll reads and writes against our servers.

usage: mbpoll_peer.py SERVE_EXE tcp|rtu
"""

import re
import subprocess
import sys

from peer_common import check, pty_pair, serve


def mbpoll(*args):
    run = subprocess.run(["mbpoll", "-1", "-o", "2", *args], capture_output=True, text=True, timeout=30)
    check(run.returncode == 0, f"mbpoll {' '.join(args)}: {run.returncode}\n{run.stdout}\n{run.stderr}")
    return run.stdout


def values(output):
    return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", output, re.MULTILINE)]


def exercise(target):
    # Holding registers (-t 4), references from 1: address 0 is reference 1.
    mbpoll(*target[:-1], "-a", "1", "-t", "4", "-r", "3", target[-1], "11", "22", "33")
    out = mbpoll(*target[:-1], "-a", "1", "-t", "4", "-r", "1", "-c", "5", target[-1])
    check(values(out) == [0, 0, 11, 22, 33], f"holding: {out}")
    # Coils (-t 0).
    mbpoll(*target[:-1], "-a", "1", "-t", "0", "-r", "5", target[-1], "1", "0", "1")
    out = mbpoll(*target[:-1], "-a", "1", "-t", "0", "-r", "5", "-c", "3", target[-1])
    check(values(out) == [1, 0, 1], f"coils: {out}")
    # Input registers (-t 3) and discrete inputs (-t 1) read as zeros.
    out = mbpoll(*target[:-1], "-a", "1", "-t", "3", "-r", "1", "-c", "4", target[-1])
    check(values(out) == [0, 0, 0, 0], f"input registers: {out}")
    out = mbpoll(*target[:-1], "-a", "1", "-t", "1", "-r", "1", "-c", "4", target[-1])
    check(values(out) == [0, 0, 0, 0], f"discrete inputs: {out}")


def main():
    exe, mode = sys.argv[1], sys.argv[2]
    if mode == "tcp":
        with serve(exe, "tcp", "1") as port:
            exercise(["-m", "tcp", "-p", str(port), "127.0.0.1"])
        return
    with pty_pair() as (ours, theirs):
        with serve(exe, "rtu", ours, "1"):
            exercise(["-m", "rtu", "-b", "9600", "-P", "none", "-d", "8", "-s", "1", theirs])


if __name__ == "__main__":
    main()
