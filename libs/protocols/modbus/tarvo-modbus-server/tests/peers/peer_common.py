"""Shared by the peer tests: run our server as a child, make socat pty pairs."""

import contextlib
import os
import subprocess
import sys
import tempfile
import time


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


@contextlib.contextmanager
def serve(exe, *args):
    """Starts tarvo-modbus-serve; yields the TCP port (or None for serial)."""
    proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        if not line:
            fail(f"server did not start: exit {proc.wait(timeout=5)}")
        port = int(line.split()[1]) if line.startswith("port ") else None
        yield port
    finally:
        proc.stdin.close()
        try:
            code = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail("server did not stop")
        check(code == 0, f"server exited with {code}")


@contextlib.contextmanager
def pty_pair():
    """Two linked pseudo-terminals from socat; yields their paths."""
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        proc = subprocess.Popen(
            ["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not (os.path.exists(a) and os.path.exists(b)):
                if time.monotonic() > deadline:
                    fail("socat made no pty pair")
                time.sleep(0.02)
            yield os.path.realpath(a), os.path.realpath(b)
        finally:
            proc.terminate()
            proc.wait(timeout=5)
