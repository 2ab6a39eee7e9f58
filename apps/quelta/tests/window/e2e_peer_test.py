#!/usr/bin/python3
"""The application end to end: the unchanged program under xvfb-run, a test
page on 127.0.0.1:1421 that the test drives command by command, real Modbus
clients (pymodbus, libmodbus, mbpoll) and socat pseudo-terminal pairs.

  e2e_peer_test.py --quelta PATH [--out DIR] CASE

  e2e_peer_test.py --quelta PATH --rounds N close_apply

Cases: clients, faults, flood, own_stall, close_flood, close_apply, close_held,
large_calls, restarts, dialogs, screenshot_close, page_script, dead_line."""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

import window_peer_test as w

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "quelta-serve", "tests"))
import e2e  # noqa: E402  (the project records, ports, pty pairs and clients of quelta-serve's tests)

DEMO_TEXT = os.path.join(SOURCE, "libs", "tooling", "modbus", "tarvo-quelta-project", "tests", "data",
                         "demo_project.json")
check = w.check


class RemotePage(w.Page):
    """Hands the page the test's commands (GET /next, held until one is
    queued) and takes their answers (/reply) and the page's events (/events)."""

    def do_GET(self):
        if self.path != "/next":
            return super().do_GET()
        command = self.server.next_command(10)
        if command is None:
            self.send_response(204)
            self.end_headers()
            return
        body = json.dumps(command).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            # The page gave this poll up before it had the command (a busy
            # machine's network process may): the page polls again, and the
            # command waits for it first in line.
            with self.server.cond:
                self.server.commands.insert(0, command)
                self.server.cond.notify_all()

    def do_POST(self):
        if self.path not in ("/reply", "/events"):
            return super().do_POST()
        length = int(self.headers.get("Content-Length", "0"))
        value = json.loads(self.rfile.read(length))
        with self.server.cond:
            if self.path == "/reply":
                self.server.replies[value.pop("id")] = value
            else:
                self.server.events.extend(value)
            self.server.cond.notify_all()
        self.send_response(204)
        self.end_headers()


class Remote(w.Server):
    """The test's server with the page as the test's hand: `invoke` runs one
    call in the page and gives {"ok": value} or {"err": message}."""

    Handler = RemotePage

    def __init__(self, page="remote.html", directory=""):
        self.commands = []
        self.replies = {}
        self.took_ms = {}  # how long each answered call took in the page
        self.last_id = 0
        super().__init__(page, directory)

    def next_command(self, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.commands:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.commands.pop(0)

    def send(self, name, args=None, raw=None):
        """Queues one call: `args` as JSON, or `raw` (a list of byte values) as
        a byte body."""
        with self.cond:
            self.last_id += 1
            command = {"id": self.last_id, "name": name}
            if args is not None:
                command["args"] = args
            if raw is not None:
                command["bytes"] = raw
            self.commands.append(command)
            self.cond.notify_all()
            return self.last_id

    def answer(self, call, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while call not in self.replies:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no answer to call {call} within {timeout} s")
                self.cond.wait(left)
            reply = self.replies.pop(call)
            self.took_ms[call] = reply.pop("ms", None)
            return reply

    def invoke(self, name, args=None, timeout=60, raw=None):
        return self.answer(self.send(name, args, raw), timeout)

    def ok(self, name, args=None, timeout=60):
        r = self.invoke(name, args, timeout)
        check("ok" in r, f"{name} {args}: {r}")
        return r["ok"]

    def err(self, name, args=None, timeout=60, raw=None):
        r = self.invoke(name, args, timeout, raw)
        check("err" in r, f"{name} {args} did not fail: {r}")
        return r["err"]

    def payloads(self, name, device=None):
        with self.cond:
            out = [e["payload"] for e in self.events if e["name"] == name]
        if device is not None:
            out = [p for p in out if p.get("device_id") == device]
        return out

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                with self.cond:
                    tail = self.events[-10:]
                raise AssertionError(f"no {what} within {timeout} s; last events: {tail}")
            time.sleep(0.05)

    def wait_state(self, kind, device, count=1, timeout=30):
        want = {"kind": kind, "device_ids": [device]}
        self.wait_for(lambda: self.payloads("quelta:state").count(want) >= count, timeout,
                      f"{kind} state event {count} of {device}")

    def wait_clients(self, device, clients, timeout=30):
        self.wait_for(lambda: self.payloads("quelta:clients", device)[-1:] ==
                      [{"device_id": device, "clients": clients}], timeout,
                      f"{clients} clients of {device}")


def remote(quelta, directory=""):
    """The program on the remote page, once the page listens to the four events."""
    return w.running(quelta, "remote.html", directory=directory, server_class=Remote)


def ready(page):
    r = page.wait_post("/ready", 60)
    check(isinstance(r, str) and r.startswith("http://localhost:1421/"), f"page: {r}")


def full_device(d):
    """A device record as the project's pretty text gives it back."""
    out = dict(d)
    out.setdefault("windows", [])
    out.setdefault("simulations", [])
    out.setdefault("fault", None)
    return out


def set_project(page, proj):
    text = page.ok("set_project", {"json": json.dumps(proj)})
    want = dict(proj, devices=[full_device(d) for d in proj["devices"]])
    check(json.loads(text) == want, f"set_project answered {text}")
    return text


def distinct_free_ports(count):
    """`count` ports that were free a moment ago, no two alike."""
    ports = []
    while len(ports) < count:
        port = e2e.free_port()
        if port not in ports:
            ports.append(port)
    return ports


def start_on_free_ports(page, count, build):
    """Sets the project that `build` makes for `count` free high ports and
    starts it; tries new ports when one was taken meanwhile."""
    for _ in range(5):
        ports = distinct_free_ports(count)
        text = set_project(page, build(ports))
        r = page.invoke("start")
        if "ok" in r:
            return text, ports
        check("failed to bind TCP listener" in r["err"], f"start: {r}")
    raise AssertionError("no free ports")


def read_device(page, device, unit, area, address, quantity):
    return page.invoke("read_device", {"command": {"deviceId": device, "unitId": unit, "area": area,
                                                   "address": address, "quantity": quantity}})


def write_device(page, device, unit, area, address, values):
    return page.invoke("write_device", {"command": {"deviceId": device, "unitId": unit, "area": area,
                                                    "address": address, "values": values}})


def registers(*values):
    return {"ok": {"type": "registers", "values": list(values)}}


def snapshot_of(name, devices):
    """The snapshot of project `name` with `devices` as (id, running, clients)."""
    return {"project_name": name, "configured_devices": len(devices),
            "active_devices": sum(1 for _, running, _ in devices if running),
            "devices": [{"device_id": d, "running": r, "clients": c} for d, r, c in devices]}


def frame_pair(page, device, request, reply):
    """A "recv" frame of `request` and a "send" frame of `reply` (PDU bytes)
    with one transaction id; waits for them."""
    def found():
        frames = page.payloads("quelta:frame", device)
        for f in frames:
            if f["direction"] == "recv" and f["raw"] == request:
                for g in frames:
                    if g["direction"] == "send" and g["raw"] == reply and \
                            g["transaction_id"] == f["transaction_id"]:
                        return f, g
        return None
    page.wait_for(lambda: found() is not None, 30, f"frames {request} -> {reply} of {device}")
    return found()


def check_frame(frame, **fields):
    keys = ["device_id", "direction", "unit_id", "transaction_id", "function", "is_exception", "raw",
            "kind"]
    check(list(frame) == keys, f"frame keys {list(frame)}")
    for k, v in fields.items():
        check(frame[k] == v, f"frame {k}: {frame}")


def case_clients(quelta, out):
    """All twelve commands; three devices read and written by real clients and
    by the page while the page sees every event stream."""
    from pymodbus.client import ModbusTcpClient

    with e2e.pty_pair() as (rtu_ours, rtu_theirs), \
            tempfile.TemporaryDirectory(prefix="quelta-e2e-") as directory, \
            remote(quelta) as (page, _):
        ready(page)
        # Start-up: the demo project, byte for byte, and nothing running.
        with open(DEMO_TEXT, encoding="utf-8") as f:
            demo = f.read()
        check(page.ok("get_project") == demo, "get_project does not answer the demo text")
        snap = page.ok("snapshot")
        check(snap == snapshot_of("Quelta Demo", [("dev-1", False, 0)]), f"snapshot {snap}")
        check(list(snap) == ["project_name", "configured_devices", "active_devices", "devices"],
              f"snapshot keys {list(snap)}")
        ports = page.ok("list_serial_ports")
        check(isinstance(ports, list), f"list_serial_ports: {ports}")
        for p in ports:
            check(list(p) == ["port_name", "description"] and p["port_name"].startswith("/dev/"),
                  f"port {p}")
        check(not any(p["port_name"] in (rtu_ours, rtu_theirs) for p in ports),
              f"a pseudo-terminal was listed: {ports}")
        # The bridge's byte body and a missing argument reach the command's own checks.
        check(page.err("start_device", raw=[1, 2, 3]) ==
              "invalid args `deviceId` for command `start_device`: command start_device expected a "
              "value for key deviceId but the IPC call used a bytes payload", "a byte body")
        check(page.err("write_text_file", {"path": "/nonexistent/x"}) ==
              "invalid args `content` for command `write_text_file`: command write_text_file missing "
              "required key content", "a missing argument")

        def build(ports):
            return e2e.project([
                e2e.tcp_device("tcp-fixed", ports[0], unit=1, simulations=[
                    e2e.constant("holding_registers", 10, "U16", 1234)]),
                e2e.tcp_device("tcp-any", ports[1], registers="custom", windows=[
                    {"id": "w-hr", "area": "holding_registers", "unit_id": None, "address": 0,
                     "quantity": 20},
                    {"id": "w-ir", "area": "input_registers", "unit_id": 7, "address": 100,
                     "quantity": 5}],
                    simulations=[e2e.constant("holding_registers", 5, "U16", 555)]),
                e2e.serial_device("rtu", rtu_ours, "rtu", 3, simulations=[
                    e2e.constant("holding_registers", 0, "U16", 777)]),
            ])

        text, (fixed_port, any_port) = start_on_free_ports(page, 2, build)
        check(page.ok("get_project") == text, "get_project after set_project")
        for d in ("tcp-fixed", "tcp-any", "rtu"):
            page.wait_state("started", d)
        check(page.ok("snapshot") == snapshot_of("E2E", [("tcp-fixed", True, 0), ("tcp-any", True, 0),
                                                         ("rtu", True, 0)]), "snapshot after start")

        # The project file through the text file commands.
        path = os.path.join(directory, "project.json")
        check(page.ok("write_text_file", {"path": path, "content": text}) is None, "write_text_file")
        with open(path, "rb") as f:
            check(f.read() == text.encode(), "the file holds other bytes than written")
        check(page.ok("read_text_file", {"path": path}) == text, "read_text_file")
        missing = os.path.join(directory, "missing.json")
        check(page.err("read_text_file", {"path": missing}) ==
              f"failed to read {missing}: No such file or directory (os error 2)", "read of a missing file")

        # pymodbus on the fixed unit; the page reads and writes the same registers.
        c = ModbusTcpClient("127.0.0.1", port=fixed_port, timeout=3, retries=1)
        check(c.connect(), "pymodbus connect")
        page.wait_clients("tcp-fixed", 1)
        check(page.ok("snapshot")["devices"][0] == {"device_id": "tcp-fixed", "running": True,
                                                    "clients": 1}, "snapshot with a client")
        check(c.read_holding_registers(10, 1, slave=1).registers == [1234], "simulated register")
        recv, send = frame_pair(page, "tcp-fixed", [3, 0, 10, 0, 1], [3, 2, 0x04, 0xD2])
        check_frame(recv, unit_id=1, function=3, is_exception=False, kind="decoded")
        check_frame(send, unit_id=1, function=3, is_exception=False, kind="decoded")
        check(read_device(page, "tcp-fixed", 1, "holding_registers", 10, 1) == registers(1234),
              "the page reads the simulated register")
        data_before = len(page.payloads("quelta:data", "tcp-fixed"))
        check(not c.write_register(20, 4242, slave=1).isError(), "pymodbus write")
        check(read_device(page, "tcp-fixed", 1, "holding_registers", 20, 1) == registers(4242),
              "the page reads what the client wrote")
        check(write_device(page, "tcp-fixed", 1, "holding_registers", 21, [77, 78]) == {"ok": None},
              "the page writes")
        check(c.read_holding_registers(20, 3, slave=1).registers == [4242, 77, 78],
              "the client reads what the page wrote")
        page.wait_for(lambda: len(page.payloads("quelta:data", "tcp-fixed")) > data_before, 30,
                      "a data event after the writes")
        check(page.payloads("quelta:data", "tcp-fixed")[-1] == {"device_id": "tcp-fixed",
                                                                "unit_ids": [1]}, "data payload")
        check(read_device(page, "tcp-fixed", 2, "holding_registers", 10, 1) ==
              {"err": "invalid Quelta runtime operation: no unit 2 on device 'tcp-fixed'"}, "other unit")
        c.close()
        page.wait_clients("tcp-fixed", 0)

        # libmodbus on the any-unit device with windows.
        lib = e2e.LibModbusTcp(any_port)
        page.wait_clients("tcp-any", 1)
        check(lib.read_registers(9, 5, 1) == [555], "libmodbus reads the window")
        check(lib.write_register(9, 6, 66), "libmodbus write")
        check(read_device(page, "tcp-any", 0, "holding_registers", 5, 2) == registers(555, 66),
              "the page reads the any-unit device")
        check(write_device(page, "tcp-any", 200, "holding_registers", 7, [99]) == {"ok": None},
              "the page writes the any-unit device")
        check(lib.read_registers(42, 7, 1) == [99], "libmodbus reads what the page wrote")
        check(lib.read_registers(9, 30, 1) == e2e.LibModbusTcp.EXCEPTION_BASE + 2, "outside the windows")
        _, refused = frame_pair(page, "tcp-any", [3, 0, 30, 0, 1], [0x83, 2])
        check_frame(refused, unit_id=9, function=3, is_exception=True)
        lib.close()
        page.wait_clients("tcp-any", 0)

        # mbpoll on the RTU line (references from 1).
        check(e2e.mbpoll_values(e2e.mbpoll_rtu(3, "-r", "1", "-c", "1", rtu_theirs)) == [777],
              "mbpoll reads the simulated register")
        check(write_device(page, "rtu", 3, "holding_registers", 5, [4321]) == {"ok": None},
              "the page writes the RTU device")
        check(e2e.mbpoll_values(e2e.mbpoll_rtu(3, "-r", "6", "-c", "1", rtu_theirs)) == [4321],
              "mbpoll reads what the page wrote")
        e2e.mbpoll_rtu(3, "-r", "7", rtu_theirs, "99")
        check(read_device(page, "rtu", 3, "holding_registers", 5, 2) == registers(4321, 99),
              "the page reads what mbpoll wrote")
        recv, _ = frame_pair(page, "rtu", [6, 0, 6, 0, 99], [6, 0, 6, 0, 99])
        check_frame(recv, unit_id=3, function=6, transaction_id=0)
        check(page.payloads("quelta:clients", "rtu") == [], "a serial device counts no clients")

        # One device stopped and started again, then all of them.
        check(page.ok("stop_device", {"deviceId": "rtu"}) is None, "stop_device")
        page.wait_state("stopped", "rtu")
        check(page.ok("snapshot")["devices"][2] == {"device_id": "rtu", "running": False, "clients": 0},
              "snapshot after stop_device")
        check(page.ok("start_device", {"deviceId": "rtu"}) is None, "start_device")
        page.wait_state("started", "rtu", count=2)
        check(e2e.mbpoll_values(e2e.mbpoll_rtu(3, "-r", "1", "-c", "1", rtu_theirs)) == [777],
              "the RTU device serves again")
        check(page.ok("stop") is None, "stop")
        for d in ("tcp-fixed", "tcp-any", "rtu"):
            page.wait_state("stopped", d, count=2 if d == "rtu" else 1)
        check(page.ok("snapshot") == snapshot_of("E2E", [("tcp-fixed", False, 0), ("tcp-any", False, 0),
                                                         ("rtu", False, 0)]), "snapshot after stop")
        check(e2e.port_is_free(fixed_port) and e2e.port_is_free(any_port), "a port stayed bound")
        check(read_device(page, "tcp-fixed", 1, "holding_registers", 0, 1) ==
              {"err": "device 'tcp-fixed' is not running"}, "read of a stopped device")


def case_faults(quelta, out):
    """A fault profile seen by a client and on the page's frame events; a start
    on a port the test holds fails with its text and changes nothing."""
    from pymodbus.client import ModbusTcpClient

    with remote(quelta) as (page, _):
        ready(page)

        def build(ports):
            return e2e.project([
                e2e.tcp_device("override", ports[0], unit=1,
                               fault=e2e.fault(exception_overrides=[{"function_code": 3, "code": 2}])),
                e2e.tcp_device("drop", ports[1], unit=1, fault=e2e.fault(drop_rate=1.0)),
            ])

        _, (override_port, drop_port) = start_on_free_ports(page, 2, build)
        c = ModbusTcpClient("127.0.0.1", port=override_port, timeout=3, retries=1)
        check(c.connect(), "pymodbus connect")
        r = c.read_holding_registers(0, 1, slave=1)
        check(r.isError() and r.exception_code == 2, f"the override: {r}")
        check(not c.read_coils(0, 1, slave=1).isError(), "other functions are served")
        c.close()
        _, send = frame_pair(page, "override", [3, 0, 0, 0, 1], [0x83, 2])
        check_frame(send, is_exception=True, function=3, unit_id=1)

        raw = e2e.RawTcp(drop_port, timeout=1.0)
        for _ in range(3):
            check(raw.request(1, e2e.read_holding(0, 1)) is None, "a dropped reply arrived")
        raw.close()
        page.wait_for(lambda: len(page.payloads("quelta:frame", "drop")) >= 3, 30, "the dropped requests")
        time.sleep(0.3)
        frames = page.payloads("quelta:frame", "drop")
        check(len(frames) == 3 and all(f["direction"] == "recv" for f in frames),
              f"frames of the dropping device: {frames}")
        check(page.ok("stop") is None, "stop")
        # The stop's own events come first: the page gets events in batches,
        # and these may still be on their way.
        page.wait_state("stopped", "override")
        page.wait_state("stopped", "drop")

        # A port the test holds: the bind's text, nothing started, no event.
        for _ in range(5):
            held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            port = e2e.free_port()
            try:
                held.bind(("127.0.0.1", port))
            except OSError:
                held.close()
                continue
            break
        else:
            raise AssertionError("no port to hold")
        held.listen(1)
        try:
            def with_held(ports):
                return e2e.project([e2e.tcp_device("first", ports[0], unit=1),
                                    e2e.tcp_device("held", port, unit=1)])
            first_port = e2e.free_port()
            set_project(page, with_held([first_port]))
            before = page.ok("snapshot")
            states = len(page.payloads("quelta:state"))
            message = f"I/O error: failed to bind TCP listener 0.0.0.0:{port}: Address already in use (os error 98)"
            check(page.err("start_device", {"deviceId": "held"}) == message, "start_device on a held port")
            time.sleep(0.5)
            check(page.ok("snapshot") == before, "a failed start changed the snapshot")
            check(len(page.payloads("quelta:state")) == states, "a failed start sent a state event")
            # The whole project: the first device starts, the held one fails, the
            # first is stopped again.
            check(page.err("start") == message, "start with a held port")
            page.wait_state("stopped", "first")
            check(page.payloads("quelta:state")[states:] == [
                {"kind": "started", "device_ids": ["first"]}, {"kind": "stopped", "device_ids": ["first"]}],
                f"state events: {page.payloads('quelta:state')[states:]}")
            check(page.ok("snapshot") == before, "a failed start left a device running")
            check(e2e.port_is_free(first_port), "the first device's port stayed bound")
        finally:
            held.close()


def case_dead_line(quelta, out):
    """A serial line whose far end closes (a pseudo-terminal, as a USB adapter pulled out): the
    page gets one "stopped" event that says why, the snapshot shows the device stopped while the
    TCP device beside it runs on, and once the line is back "start_device", then "start", start
    it again."""
    with tempfile.TemporaryDirectory(prefix="quelta-e2e-line-") as directory, \
            remote(quelta) as (page, _):
        ready(page)
        line = e2e.PtyLine(os.path.join(directory, "line"))
        try:
            _, (port,) = start_on_free_ports(page, 1, lambda ports: e2e.project([
                e2e.tcp_device("tcp", ports[0], unit=1),
                e2e.serial_device("line", line.link, "rtu", 1, simulations=[
                    e2e.constant("holding_registers", 0, "U16", 42)])]))
            page.wait_state("started", "line")
            check(line.serves(1, 0, 42), "the line's device does not answer")
            why = f"connection closed: serial port {line.link} closed"
            gone = {"kind": "stopped", "device_ids": ["line"], "error": why}
            both = snapshot_of("E2E", [("tcp", True, 0), ("line", True, 0)])
            for n, restart in enumerate(("start_device", "start"), 1):
                line.unplug()
                page.wait_for(lambda: page.payloads("quelta:state").count(gone) == n, 30,
                              f"the line's stopped event {n}")
                event = next(p for p in page.payloads("quelta:state") if p == gone)
                check(list(event) == ["kind", "device_ids", "error"], f"keys {list(event)}")
                alone = snapshot_of("E2E", [("tcp", True, 0), ("line", False, 0)])
                page.wait_for(lambda: page.ok("snapshot") == alone, 30, "the line shown stopped")
                check(read_device(page, "line", 1, "holding_registers", 0, 1) ==
                      {"err": "device 'line' is not running"}, "a read of the stopped device")
                raw = e2e.RawTcp(port)
                check(e2e.registers_of(raw.request(1, e2e.read_holding(0, 1))) == [0],
                      "the TCP device stopped serving")
                raw.close()

                line.plug()
                if restart == "start_device":
                    check(page.ok("start_device", {"deviceId": "line"}) is None, "start_device")
                else:
                    check(page.ok("start") is None, "start")
                page.wait_state("started", "line", count=n + 1)
                check(line.serves(1, 0, 42), f"the line's device does not answer after {restart}")
                check(page.ok("snapshot") == both, f"snapshot after {restart}")
            check(page.payloads("quelta:state").count({"kind": "started", "device_ids": ["tcp"]}) == 1,
                  "the TCP device was started again")
            # A stop asked for gives no reason.
            check(page.ok("stop_device", {"deviceId": "line"}) is None, "stop_device")
            page.wait_state("stopped", "line")
            time.sleep(0.3)
            stops = [p for p in page.payloads("quelta:state") if p["device_ids"] == ["line"] and
                     p["kind"] == "stopped"]
            check(stops == [gone, gone, {"kind": "stopped", "device_ids": ["line"]}],
                  f"stopped events of the line: {stops}")
            check(page.ok("stop") is None, "stop")
        finally:
            line.close()


def case_flood(quelta, out):
    """A client that sends requests back to back floods a page that works a
    little on each frame event: the events come in batches of at most 4096,
    and the page rests after each batch at least as long as it took to run
    it."""
    with remote(quelta) as (page, _):
        ready(page)
        page.ok("page.post_events", False)  # counted only: the test server keeps up
        _, (port,) = start_on_free_ports(page, 1, lambda ports: e2e.project([
            e2e.tcp_device("flood", ports[0], unit=1)]))
        page.ok("page.time_batches", 20000)
        raw = e2e.RawTcp(port)
        served = 0
        ends = time.monotonic() + 4
        while time.monotonic() < ends:
            raw.tid %= 0xFFFF  # the transaction id wraps
            check(raw.request(1, e2e.read_holding(0, 125)) is not None, "a reply")
            served += 1
        raw.close()
        # More frames than the page takes: the oldest are lost on the way,
        # the rest arrives soon after the client has stopped.
        seen = -1
        while True:
            time.sleep(1)
            batches = page.ok("page.batches")
            now = sum(b[2] for b in batches)
            if now == seen:
                break
            seen = now
        check(0 < seen <= 2 * served, f"{seen} frames of {served} requests")
        check(max(b[2] for b in batches) <= 4096, f"a batch of {max(b[2] for b in batches)} events")
        # A flood, and not a trickle of one event a batch.
        check(sum(1 for b in batches if b[2] >= 20) >= 5, f"batches: {[b[2] for b in batches]}")
        # The page clock has 1 ms steps at worst.
        short = [(k, ran, rest) for k, (ran, rest) in enumerate(
            (b[1] - b[0], c[0] - b[1]) for b, c in zip(batches, batches[1:])) if rest < ran - 1.0]
        check(not short, f"rests shorter than the batch before (index, ran ms, rest ms): {short[:5]}")
        pairs = [(b[1] - b[0], c[0] - b[1]) for b, c in zip(batches, batches[1:]) if b[2] >= 1024]
        if pairs:
            ran = sorted(r for r, _ in pairs)[len(pairs) // 2]
            rest = sorted(r for _, r in pairs)[len(pairs) // 2]
            print(f"{len(pairs)} batches of a flood: median ran {ran:.0f} ms, median rest {rest:.0f} ms")
        check(page.ok("stop") is None, "stop")


def case_own_stall(quelta, out):
    """A page whose own script keeps it busy for 3 s, then for 6 s, while it
    listens to the data events of a device that ticks ten times a second:
    once it is free again its events come as before, not after a rest as
    long as it was busy. Each stall is followed by 3 s on the page's clock,
    in which no wait for the next event (from the stall's end on, and to the
    end of the 3 s) may be longer than a loaded machine keeps (the events
    come every 200 ms to 300 ms while the page is free)."""
    longest_wait_ms = 1500
    seen_ms = 3000
    with remote(quelta) as (page, _):
        ready(page)
        page.ok("page.post_events", False)  # counted only
        ramp = {"area": "holding_registers", "address": 0, "format": "unsigned",
                "sim": {"kind": "ramp", "min": 0, "max": 1000, "step": 1, "period_ms": 100}}
        start_on_free_ports(page, 1, lambda ports: e2e.project(
            [e2e.tcp_device("tick", ports[0], simulations=[ramp])], tick=100))
        page.ok("page.time_arrivals")
        page.wait_for(lambda: len(page.ok("page.arrivals")) >= 20, 30, "data events")
        figures = []
        for stall_ms in (3000, 6000):
            _, ended = page.ok("page.busy", stall_ms, timeout=stall_ms / 1000 + 60)
            while page.ok("page.now") <= ended + seen_ms:  # the page's clock past the 3 s
                time.sleep(0.5)
            arrivals = page.ok("page.arrivals")
            after = [t for t in arrivals if ended < t <= ended + seen_ms]
            marks = [ended] + after + [ended + seen_ms]
            waits = [b - a for a, b in zip(marks, marks[1:])]
            figures.append((stall_ms, after[0] - ended if after else None, max(waits), len(after)))
        print("stall ms, first event after it ms, longest wait ms, events in the 3 s after: " +
              "; ".join(f"{s}, {'none' if f is None else f'{f:.0f}'}, {w_:.0f}, {n}"
                        for s, f, w_, n in figures))
        for stall_ms, first, longest, count in figures:
            check(longest <= longest_wait_ms,
                  f"after a stall of {stall_ms} ms the page waited {longest:.0f} ms for an event "
                  f"({count} events in the {seen_ms} ms after it)")
        check(page.ok("stop") is None, "stop")


class Flood:
    """`clients` connections spread over `ports`, each sending its next read
    as soon as it has the reply, until stopped or its device is gone."""

    def __init__(self, ports, clients):
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(ports[i % len(ports)],),
                                         daemon=True) for i in range(clients)]
        for t in self.threads:
            t.start()

    def client(self, port):
        request = struct.pack(">HHHB", 1, 0, 6, 1) + e2e.read_holding(0, 10)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                while not self.stopping.is_set():
                    sock.sendall(request)
                    got = 0
                    while got < 9 + 20:
                        chunk = sock.recv(4096)
                        if not chunk:
                            return
                        got += len(chunk)
        except OSError:
            pass  # the program closed the connection as it ended

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)


def glib_complaints(err):
    """The lines of GLib's criticals and warnings (and their assertions)."""
    return [line for line in err.splitlines()
            if "-CRITICAL **" in line or "-WARNING **" in line or "assertion" in line]


def case_close_flood(quelta, out):
    """The window closed by the window manager while 50 devices ticking every
    10 ms and 64 clients flood the page with events, again and again: the
    program ends with 0 each time and GLib has nothing to complain about. A
    batch or a rest that outlived the window would reach a freed web view;
    freed memory is scrambled (MALLOC_PERTURB_) so such a use shows."""
    env = w.program_env()
    env["MALLOC_PERTURB_"] = "85"
    rounds = 10
    for r in range(rounds):
        with w.running(quelta, "remote.html", env=env, server_class=Remote) as (page, program):
            ready(page)
            display, window = w.find_window()
            page.ok("page.post_events", False)  # counted only: the page keeps up
            ramp = {"area": "holding_registers", "address": 0, "format": "unsigned",
                    "sim": {"kind": "ramp", "min": 0, "max": 1000, "step": 1, "period_ms": 10}}
            _, ports = start_on_free_ports(page, 50, lambda ports: e2e.project(
                [e2e.tcp_device(f"dev-{i}", port, simulations=[ramp])
                 for i, port in enumerate(ports)], tick=10))
            flood = Flood(ports, 64)
            try:
                # Events flow: a batch runs in the page or the page rests.
                page.wait_for(lambda: sum(page.ok("page.counts").values()) > 2000, 30,
                              "a flood of events")
                time.sleep(0.2 * (r % 5))
                w.close_window(display, window)
                code, err = program.wait(60)
            finally:
                flood.stop()
            check(code == 0, f"round {r}: exit {code}, want 0; stderr: {err[-4000:]}")
            complaints = glib_complaints(err)
            check(not complaints, f"round {r}: GLib complained: {complaints[:5]}")


def large_project(points, per_device=4000, first_port=20000):
    """A project of `points` simulated float points, `per_device` to a device
    (a sine, a ramp, a constant and a random one in turn): about 257 bytes of
    pretty text a point."""
    def sim(j):
        return [{"kind": "sine", "period_ms": 1000 + j, "amplitude": 10.5, "offset": 25.0},
                {"kind": "ramp", "min": 0, "max": 1000, "step": 1, "period_ms": 500},
                {"kind": "constant", "value": {"U16": j % 65536}},
                {"kind": "random", "seed": j, "min": -5, "max": 5}][j % 4]
    devices = []
    for d in range(0, points, per_device):
        devices.append(e2e.tcp_device(f"dev-{d // per_device}", first_port + d // per_device,
                                      simulations=[
            {"area": "holding_registers", "address": j * 2 % 9998, "format": "float", "sim": sim(j)}
            for j in range(min(per_device, points - d))]))
    return e2e.project(devices)


def case_large_calls(quelta, out):
    """Calls of hundreds of kilobytes and more, which the shell reads on a
    worker: answered as any call is, a malformed one with the reader's
    message and position, a large project with its text; calls made
    meanwhile are answered too."""
    with open(DEMO_TEXT, encoding="utf-8") as f:
        demo = f.read()
    with remote(quelta) as (page, _):
        ready(page)
        head = '{"cmd":"get_project","args":{"pad":"'
        for count in (10, 300000):  # read where it arrives, and on a worker
            def raw(head, tail, fill="a"):
                return json.loads(page.ok("page.post_raw", {"head": head, "fill": fill,
                                                            "count": count, "tail": tail}))
            size = len(head) + count + len('"}}')
            for got, want in [
                (raw(head, '"}}'), {"v": demo}),
                (raw('{"cmd":"no_such","args":{"pad":"', '"}}'), {"e": "Command no_such not found"}),
                (raw(head, '"}} x'),
                 {"e": f"malformed page call: trailing characters at line 1 column {size + 2}"}),
                (raw(head, '\\q"}}'), {"e": f"malformed page call: invalid escape at line 1 column "
                                              f"{len(head) + count + 2}"}),
                (raw("", "", fill="x"),
                 {"e": "malformed page call: expected value at line 1 column 1"}),
            ]:
                check(got == want, f"{count} bytes: {str(got)[:300]}, want {str(want)[:300]}")

        # A project of about 5 MB, and snapshots while it is applied.
        proj = large_project(20000)
        call = page.send("set_project", {"json": json.dumps(proj, indent=2)})
        snapshots = [page.send("snapshot") for _ in range(10)]
        for s in snapshots:
            r = page.answer(s, 120)
            check("ok" in r and r["ok"]["project_name"] in ("Quelta Demo", "E2E"), f"snapshot: {r}")
        r = page.answer(call, 180)
        check("ok" in r, f"set_project: {str(r)[:300]}")
        want = dict(proj, devices=[full_device(d) for d in proj["devices"]])
        check(json.loads(r["ok"]) == want, "set_project answered another project")
        check(page.ok("get_project") == r["ok"], "get_project after the large set_project")
        check(page.ok("snapshot")["configured_devices"] == 5, "the snapshot of the new project")


def case_restarts(quelta, out):
    """The program started again and again, as a user would on a busy
    machine: each time its page loads, it answers the demo project, applies
    a project of 2.5 MB, starts a device, shows it in the snapshot and ends
    when its window closes. Every step has a deadline; a step that misses it
    fails the test with what each thread of the program waits in."""
    rounds = 30
    with open(DEMO_TEXT, encoding="utf-8") as f:
        demo = f.read()
    large = large_project(10000)
    large_text = json.dumps(large, indent=2)
    large_want = dict(large, devices=[full_device(d) for d in large["devices"]])
    slowest = {}

    for r in range(rounds):
        with remote(quelta) as (page, program):
            def step(what, seconds, action, dump=True):
                start = time.monotonic()
                try:
                    result = action(seconds)
                except (AssertionError, subprocess.TimeoutExpired) as e:
                    threads = f"\n{w.thread_dump(program.proc.pid)}" if dump else ""
                    raise AssertionError(f"start {r + 1}, {what} (deadline {seconds} s): {e}{threads}")
                took = time.monotonic() - start
                slowest[what] = max(slowest.get(what, 0.0), took)
                return result

            def call(name, args=None):
                def run(seconds):
                    reply = page.invoke(name, args, timeout=seconds)
                    check("ok" in reply, f"{name}: {str(reply)[:300]}")
                    return reply["ok"]
                return run

            step("the page loads", 90, lambda seconds: ready(page))
            display, window = step("the window is mapped", 30, lambda seconds: w.find_window(
                timeout=seconds))
            check(step("get_project", 30, call("get_project")) == demo, "get_project: not the demo")
            text = step("set_project of 2.5 MB", 90, call("set_project", {"json": large_text}))
            check(json.loads(text) == large_want, "set_project answered another project")
            port = e2e.free_port()
            step("set_project", 30, call("set_project", {"json": json.dumps(e2e.project([
                e2e.tcp_device("dev-1", port)]))}))
            step("start_device", 30, call("start_device", {"deviceId": "dev-1"}))
            snap = step("snapshot", 30, call("snapshot"))
            check(snap == snapshot_of("E2E", [("dev-1", True, 0)]), f"snapshot: {snap}")
            w.close_window(display, window)
            # (Its wait tells what each thread waits in.)
            code, err = step("the program ends", 60, lambda seconds: program.wait(seconds), dump=False)
            check(code == 0, f"start {r + 1}: exit {code}; stderr: {err[-2000:]}")
            check(e2e.port_is_free(port), f"start {r + 1}: the device's port outlived the program")
    print("slowest steps (s): " + ", ".join(f"{k} {v:.1f}" for k, v in slowest.items()))


# When the window is closed after the page asked for "set_project": spread
# over the call's reading, its stops and its answer.
CLOSE_DELAYS = (0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.6, 0.8)


def case_close_apply(quelta, out, rounds=100):
    """The window closed while "set_project" of a project of 12 MB (1,800
    devices, indented) is under way, two TCP and two serial devices running:
    every close ends the program with 0, at every delay after the call, round
    after round, each round a new program. A round whose program outlives its
    close fails with what each thread of the program waits in."""
    text = json.dumps(large_project(1800 * 26, per_device=26), indent=2)
    check(len(text) > 12_000_000, f"the project is {len(text)} bytes")
    under_way = 0
    for r in range(rounds):
        delay = CLOSE_DELAYS[r % len(CLOSE_DELAYS)]
        with e2e.pty_pair() as (line_a, _), e2e.pty_pair() as (line_b, _), \
                remote(quelta) as (page, program):
            ready(page)
            display, window = w.find_window()
            start_on_free_ports(page, 2, lambda ports: e2e.project([
                e2e.tcp_device("tcp-1", ports[0]), e2e.tcp_device("tcp-2", ports[1]),
                e2e.serial_device("rtu-1", line_a, "rtu", 1),
                e2e.serial_device("rtu-2", line_b, "rtu", 2)]))
            for d in ("tcp-1", "tcp-2", "rtu-1", "rtu-2"):
                page.wait_state("started", d)
            # The page holds the text already, so the call starts as soon as
            # the page has the command; nobody waits for its answer.
            page.ok("page.keep", text)
            call = page.send("page.timed", {"name": "set_project", "key": "json"})
            time.sleep(delay)
            w.close_window(display, window)
            with page.cond:
                answered = call in page.replies
            code, err = program.wait(60, f"round {r + 1}: the window closed {delay} s after set_project")
            check(code == 0, f"round {r + 1}: exit {code}, want 0; stderr: {err[-4000:]}")
            under_way += not answered
    print(f"{rounds} closes, {under_way} of them before the page had the answer")


def popups():
    """The ids of the windows shown over the others (menus, lists, tooltips)."""
    from Xlib import X, display
    d = display.Display()
    try:
        out = set()
        for child in d.screen().root.query_tree().children:
            a = child.get_attributes()
            if a.map_state == X.IsViewable and a.override_redirect:
                out.add(child.id)
        return out
    finally:
        d.close()


def case_close_held(quelta, out):
    """The window closed while another window of the program holds its
    input: the file dialog the page waits for (open, save) and the list of a
    <select> on the page. The program ends with 0 all the same, and the other
    window with it."""
    def dialog(name, title):
        def hold(page, window):
            page.send(name, {"title": title})
            w.find_window(title)
        return hold

    def select_list(page, window):
        before = popups()
        x, y, width, height = page.ok("page.rect", "choice")
        w.xdotool("mousemove", "--window", str(window.id), str(int(x + width / 2)), str(int(y + height / 2)),
                  "click", "1")
        page.wait_for(lambda: popups() - before, 30, "the select's list")

    for what, hold in (("the open dialog", dialog("dialog.open", "Open project")),
                       ("the save dialog", dialog("dialog.save", "Save project")),
                       ("a select's list", select_list)):
        with remote(quelta) as (page, program):
            ready(page)
            display, window = w.find_window()
            hold(page, window)
            w.close_window(display, window)
            code, err = program.wait(30, f"{what}: the window closed while it was shown")
            check(code == 0, f"{what}: exit {code}, want 0; stderr: {err[-4000:]}")


def case_dialogs(quelta, out):
    """A project saved and opened through the file dialogs, driven by keyboard."""
    with tempfile.TemporaryDirectory(prefix="quelta-e2e-dialogs-") as directory, \
            remote(quelta, directory) as (page, _):
        ready(page)
        proj = e2e.project([e2e.tcp_device("saved", 15020, unit=7)])
        proj["name"] = "Saved by dialog"
        text = set_project(page, proj)
        path = os.path.join(directory, "plant.json")

        call = page.send("dialog.save", {"title": "Save project",
                                         "default_path": os.path.join(directory, "untitled.json")})
        w.answer_dialog("Save project", ["ctrl+a", "ctrl+v", "Return"], path)
        check(page.answer(call) == {"ok": path}, "the save dialog's path")
        check(page.ok("write_text_file", {"path": path, "content": text}) is None, "write_text_file")

        # Something else in between, so the reading back shows.
        set_project(page, e2e.project([]))
        call = page.send("dialog.open", {"title": "Open project",
                                         "filters": [{"name": "Projects", "extensions": ["json"]}]})
        w.answer_dialog("Open project", ["ctrl+l", "ctrl+a", "ctrl+v", "Return"], path)
        check(page.answer(call) == {"ok": path}, "the open dialog's path")
        read = page.ok("read_text_file", {"path": path})
        check(read == text, "the saved project read back")
        check(page.ok("set_project", {"json": read}) == text, "the project opened again")
        check(page.ok("get_project") == text, "get_project after opening")
        call = page.send("dialog.open", {"title": "Open nothing"})
        w.answer_dialog("Open nothing", ["Escape"])
        check(page.answer(call) == {"ok": None}, "a cancelled dialog")


def screenshot(window, path):
    """The window's content as a PNG file; its width and height. Read from
    the screen where the window lies: the web view draws its composited
    page into a window of its own, which an image of the top-level window
    alone leaves out (it keeps the page's first picture)."""
    from Xlib import X
    geometry = window.get_geometry()
    width, height = geometry.width, geometry.height
    root = window.query_tree().root
    at = window.translate_coords(root, 0, 0)
    image = root.get_image(-at.x, -at.y, width, height, X.ZPixmap, 0xFFFFFFFF)
    data = image.data  # 32-bit BGRX per pixel
    check(len(data) == width * height * 4, f"image of {len(data)} bytes for {width}x{height}")
    rgb = bytearray(width * height * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
    stride = width * 3
    raw = b"".join(b"\0" + bytes(rgb[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))
    return width, height, len(set(bytes(rgb[i:i + 3]) for i in range(0, len(rgb), 3 * 97)))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is no PNG")
    return struct.unpack(">II", head[16:24])


def take_screenshot(window, out, name, timeout=20):
    """A screenshot once the window shows its page: on a busy machine the web
    process may paint its first frame some seconds after the page loaded."""
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, name)
    deadline = time.monotonic() + timeout
    while True:
        width, height, colours = screenshot(window, path)
        if colours > 4 or time.monotonic() >= deadline:
            break
        time.sleep(0.25)
    check(png_size(path) == (1440, 900) and (width, height) == (1440, 900),
          f"screenshot of {width}x{height}, want 1440x900 at the initial size")
    check(colours > 4, f"the screenshot holds {colours} colours: nothing was drawn")
    print(f"screenshot: {path}")


def case_screenshot_close(quelta, out):
    """A screenshot at the initial size while a device serves a client; the
    window closed through the window manager: exit 0, no port left bound."""
    from pymodbus.client import ModbusTcpClient
    with remote(quelta) as (page, program):
        ready(page)
        display, window = w.find_window()
        _, (port,) = start_on_free_ports(page, 1, lambda ports: e2e.project([
            e2e.tcp_device("dev-1", ports[0], simulations=[
                e2e.constant("holding_registers", 0, "U16", 1)])]))
        c = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=1)
        check(c.connect(), "pymodbus connect")
        check(c.read_holding_registers(0, 2, slave=1).registers == [1, 0], "the device serves")
        page.wait_clients("dev-1", 1)
        frame_pair(page, "dev-1", [3, 0, 0, 0, 2], [3, 4, 0, 1, 0, 0])
        time.sleep(0.5)  # the page draws what it logged
        take_screenshot(window, out, "e2e-window.png")
        # Closed with the device running and its client still connected.
        w.close_window(display, window)
        code, err = program.wait(60)
        check(code == 0, f"exit {code}, want 0; stderr: {err}")
        check(e2e.port_is_free(port), "the device's port is still bound after the exit")
        c.close()


def listening_1421():
    try:
        socket.create_connection(("127.0.0.1", 1421), timeout=2).close()
        return True
    except OSError:
        return False


def get(path):
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:1421{path}", timeout=10) as r:
        return r.read()


def case_page_script(quelta, out):
    """scripts/with-page.sh, which `make run` ends in: the development page
    while nothing listens on 1421 and only as long as the program runs; a page
    already served there is left alone."""
    script = os.path.join(SOURCE, "scripts", "with-page.sh")
    deadline = time.monotonic() + 120  # as long as Server waits for the port
    while listening_1421():
        check(time.monotonic() < deadline, "port 1421 is taken before the test")
        time.sleep(0.5)

    def closed(p):
        display, window = w.find_window()
        w.close_window(display, window)
        code, err = p.wait(60)
        check(code == 0, f"exit {code}: {p.out} {err}")
        return p.out

    # Nothing on 1421: the script serves the development page.
    p = w.Program(script, args=[quelta])
    try:
        deadline = time.monotonic() + 30
        while not listening_1421():
            check(time.monotonic() < deadline and p.proc.poll() is None, "the page was never served")
            time.sleep(0.1)
        with open(os.path.join(SOURCE, "apps", "quelta", "page", "index.html"), "rb") as f:
            check(get("/") == f.read(), "another page than the development page is served")
        _, window = w.find_window()
        time.sleep(3)  # the page loads the project and the snapshot
        take_screenshot(window, out, "development-page.png")
        said = closed(p)
    finally:
        p.stop()
    p.check_clean()
    check("serving the development page" in said, f"the script said: {said}")
    check(not listening_1421(), "the page server outlived the program")

    # A page already served there: used, and still served afterwards.
    server = w.Server("index.html")
    p = w.Program(script, args=[quelta])
    try:
        r = server.wait_post("/result", 60)
        check(r.get("name") == {"ok": w.TITLE}, f"the test's page did not run: {r}")
        said = closed(p)
        check("using the page already served on port 1421" in said, f"the script said: {said}")
        with open(os.path.join(HERE, "index.html"), "rb") as f:
            check(get("/") == f.read(), "the page already served is gone")
    finally:
        p.stop()
        server.shutdown()
        server.server_close()
    p.check_clean()


CASES = ["clients", "faults", "flood", "own_stall", "close_flood", "close_apply", "close_held",
         "large_calls", "restarts", "dialogs", "screenshot_close", "page_script", "dead_line"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "quelta-e2e"))
    parser.add_argument("--rounds", type=int, help="close_apply: how many closes (100)")
    parser.add_argument("case", choices=CASES)
    args = parser.parse_args()
    case = globals()["case_" + args.case]
    if args.rounds is not None:
        check(args.case == "close_apply", "--rounds is an argument of close_apply")
        return w.run_case(case, args.quelta, args.out, args.rounds)
    return w.run_case(case, args.quelta, args.out)


if __name__ == "__main__":
    sys.exit(main())
