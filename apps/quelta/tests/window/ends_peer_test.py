#!/usr/bin/python3
"""Every way the program ends leaves its serial lines as it found them: the
unchanged program under Xvfb, on the remote test page, with serial devices
on socat pseudo-terminal pairs. A pseudo-terminal whose far end stays open
keeps exclusive mode past the last close, and every later open by anyone but
root then fails with "Device or resource busy": after each way out, each
line's mode is read back with TIOCGEXCL.

  ends_peer_test.py --quelta PATH CASE

Cases: window_closed, signals, display_lost, close_during_start."""

import argparse
import contextlib
import os
import signal
import subprocess
import sys
import time

import e2e_peer_test as t
import window_peer_test as w

e2e = t.e2e
check = w.check

exclusive = e2e.exclusive
check_released = e2e.check_released


@contextlib.contextmanager
def lines(count):
    """`count` socat pairs: the device's end of each."""
    with contextlib.ExitStack() as pairs:
        yield [pairs.enter_context(e2e.pty_pair())[0] for _ in range(count)]


def serial_project(ends, tcp_ports=()):
    """A device on each line, and one on each TCP port (the start binds the ports first)."""
    return e2e.line_project(ends, [e2e.tcp_device(f"tcp-{i}", port, unit=1)
                                   for i, port in enumerate(tcp_ports)])


def start_lines(page, ends):
    """The project of `ends` set and started; each line claimed."""
    t.set_project(page, serial_project(ends))
    check(page.ok("start") is None, "start")
    for i in range(len(ends)):
        page.wait_state("started", f"line{i}")
    check([exclusive(end) for end in ends] == [True] * len(ends),
          "a running line is not in exclusive mode")


def case_window_closed(quelta):
    with lines(2) as ends, t.remote(quelta) as (page, p):
        t.ready(page)
        start_lines(page, ends)
        d, window = w.find_window()
        w.close_window(d, window)
        code, err = p.wait(60, "the window closed")
        check(code == 0, f"exit {code}, want 0; stderr: {err}")
        check_released(ends, "the window closed")


def case_signals(quelta):
    """SIGTERM, SIGINT and SIGHUP: the lines released, then the process ends as the signal's
    default action ends it."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with lines(2) as ends, t.remote(quelta) as (page, p):
            t.ready(page)
            start_lines(page, ends)
            os.kill(p.proc.pid, sig)
            code, err = p.wait(60)
            check(code == -sig, f"{sig.name}: exit {code}, want killed by it; stderr: {err}")
            check_released(ends, sig.name)


def free_display():
    for n in range(200, 400):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise AssertionError("no free display number")


def case_display_lost(quelta):
    """The X server goes away under the running program."""
    n = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            check(time.monotonic() < deadline and xvfb.poll() is None, "Xvfb did not start")
            time.sleep(0.05)
        env = w.program_env()
        env["DISPLAY"] = f":{n}"
        env.pop("XAUTHORITY", None)
        with lines(2) as ends, w.running(quelta, "remote.html", env=env,
                                         server_class=t.Remote) as (page, p):
            t.ready(page)
            start_lines(page, ends)
            xvfb.kill()
            xvfb.wait()
            code, err = p.wait(60)
            check(code == 1, f"exit {code}, want 1; stderr: {err}")
            check(f"lost the connection to the display :{n}" in err,
                  f"standard error does not say the display was lost: {err!r}")
            check_released(ends, "the display lost")
    finally:
        w.kill_group(xvfb)


def case_close_during_start(quelta):
    """The window closed while "start" still opens the lines: TCP devices start first, and many
    of them keep the start under way for a while, so the close comes before, while and after
    the lines are claimed."""
    for delay in (0.0, 0.05, 0.1, 0.2, 0.4, 0.8):
        with lines(2) as ends, t.remote(quelta) as (page, p):
            t.ready(page)
            ports = t.distinct_free_ports(200)
            t.set_project(page, serial_project(ends, ports))
            d, window = w.find_window()
            page.send("start")
            time.sleep(delay)
            w.close_window(d, window)
            code, err = p.wait(60, f"the window closed {delay} s into the start")
            check(code == 0, f"close after {delay} s: exit {code}, want 0; stderr: {err}")
            check_released(ends, f"the window closed {delay} s into the start")


CASES = ["window_closed", "signals", "display_lost", "close_during_start"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("case", choices=CASES)
    args = parser.parse_args()
    return w.run_case(globals()["case_" + args.case], args.quelta)


if __name__ == "__main__":
    sys.exit(main())
