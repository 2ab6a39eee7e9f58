"""End-to-end tests through quelta-serve: a generated project file, real
clients over loopback TCP and socat pseudo-terminal pairs, and the JSON
event lines on standard output.

usage: e2e.py QUELTA_SERVE CASE
"""

import contextlib
import ctypes
import errno
import fcntl
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

EXE = None


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    """Whether nothing listens on the TCP port now. Read from the system's
    table of sockets rather than tried with a bind: the port that a listener
    left may be taken next by a connection of another program as its own
    local port, which is no listener, and which refuses such a bind."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            # fields[1] is the local address as HEXADDR:HEXPORT, fields[3] the state.
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return False
    return True


# ---- project records -------------------------------------------------------------

def project(devices, tick=100):
    return {"format_version": 2, "name": "E2E", "tick_interval_ms": tick, "devices": devices}


def tcp_device(dev_id, port, unit=None, **extra):
    d = {"id": dev_id, "name": dev_id, "connection": {"type": "tcp", "port": port},
         "unit": {"mode": "any"} if unit is None else {"mode": "fixed", "unit_id": unit},
         "registers": "full"}
    d.update(extra)
    return d


def serial_device(dev_id, path, mode, unit, baud_rate=9600, **extra):
    d = {"id": dev_id, "name": dev_id,
         "connection": {"type": "serial", "uri": f"serial://{path}", "mode": mode, "baud_rate": baud_rate},
         "unit": {"mode": "fixed", "unit_id": unit}, "registers": "full"}
    d.update(extra)
    return d


def constant(area, address, kind, value, fmt=None):
    point = {"area": area, "address": address, "sim": {"kind": "constant", "value": {kind: value}}}
    if fmt:
        point["format"] = fmt
    return point


def fault(**fields):
    f = {"delay": None, "drop_rate": 0.0, "exception_overrides": [], "bit_flip_rate": 0.0}
    f.update(fields)
    return f


# ---- the program under test ------------------------------------------------------

class Serve:
    """quelta-serve on a project file; collects its event lines."""

    def __init__(self, proj, before_start=None):
        self.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(self.tmp.name, "project.json")
        with open(path, "w", encoding="utf-8") as f:
            if isinstance(proj, str):
                f.write(proj)
            else:
                json.dump(proj, f)
        if before_start:
            before_start(path)
        self.proc = subprocess.Popen([EXE, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.raw_lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Drained as it comes: a long report on a full pipe would stall the program.
        self.err_chunks = []
        self.err_reader = threading.Thread(target=lambda: self.err_chunks.append(self.proc.stderr.read()),
                                           daemon=True)
        self.err_reader.start()
        self.code = None
        self.stderr = ""

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8").rstrip("\n")
            with self.cond:
                self.raw_lines.append(text)
                self.lines.append(json.loads(text))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def events(self, name, device=None):
        with self.cond:
            out = [e["payload"] for e in self.lines if e["event"] == name]
        if device is not None:
            out = [p for p in out if p.get("device_id") == device]
        return out

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    if predicate():
                        break
                    fail(f"timed out waiting for {what}; lines: {self.raw_lines[-20:]}")
                self.cond.wait(min(left, 0.1))

    def started(self, timeout=15):
        """True once "started" is out; False when the process ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(p["kind"] == "started" for p in self.events("quelta:state")):
                return True
            if self.proc.poll() is not None:
                self.finish()
                return False
            time.sleep(0.02)
        fail("quelta-serve did not start")

    def finish(self, timeout=10):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("quelta-serve did not stop in time")
        self.reader.join(timeout=5)
        self.err_reader.join(timeout=5)
        self.stderr = b"".join(self.err_chunks).decode("utf-8", "replace")
        self.code = self.proc.returncode
        self.tmp.cleanup()
        return self.code

    def stop(self, how="eof", timeout=10):
        if how == "eof":
            self.proc.stdin.close()
        else:
            self.proc.send_signal(how)
        code = self.finish(timeout)
        check(code == 0, f"exit {code} after stop; stderr: {self.stderr}")
        states = self.events("quelta:state")
        check(states and states[-1]["kind"] == "stopped", f"last state line {states}")
        return code


def serve_into_pipe(proj, pipe_size=None):
    """quelta-serve on a project file with its standard output into a pipe of ours, which the caller
    reads (or does not): the process and our end of the pipe. The project's folder goes with the
    process object."""
    folder = tempfile.TemporaryDirectory()
    path = os.path.join(folder.name, "project.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(proj, f)
    r, w = os.pipe()
    if pipe_size is not None:
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, pipe_size)
    proc = subprocess.Popen([EXE, path], stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE)
    proc.project_folder = folder
    os.close(w)
    return proc, r


def serve_on_free_ports(count, build):
    """Starts a project built for `count` free ports; retries on a port clash."""
    for _ in range(5):
        ports = [free_port() for _ in range(count)]
        s = Serve(build(ports))
        if s.started():
            return s, ports
        if "failed to bind TCP listener" not in s.stderr:
            fail(f"start failed: exit {s.code}: {s.stderr}")
    fail("no free ports")


@contextlib.contextmanager
def pty_pair():
    """Two linked pseudo-terminals from socat: ours for the device, theirs for the client."""
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        proc = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not (os.path.exists(a) and os.path.exists(b)):
                check(time.monotonic() < deadline, "socat made no pty pair")
                time.sleep(0.02)
            yield os.path.realpath(a), os.path.realpath(b)
        finally:
            proc.terminate()
            proc.wait(timeout=5)


# ---- a raw Modbus client -----------------------------------------------------------

class RawTcp:
    def __init__(self, port, timeout=3.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.tid = 0

    def send(self, unit, pdu, protocol=0):
        self.tid += 1
        self.sock.sendall(struct.pack(">HHHB", self.tid, protocol, len(pdu) + 1, unit) + pdu)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def reply(self):
        """The reply's PDU, or None when nothing came before the time-out."""
        try:
            head = self.recv_exact(7)
        except socket.timeout:
            return None
        check(head is not None, "connection closed instead of a reply")
        tid, proto, length, _unit = struct.unpack(">HHHB", head)
        check(tid == self.tid and proto == 0, f"reply header {head.hex()}")
        return self.recv_exact(length - 1)

    def request(self, unit, pdu):
        self.send(unit, pdu)
        return self.reply()

    def close(self):
        self.sock.close()


def read_holding(address, count):
    return struct.pack(">BHH", 3, address, count)


def flood_requests(port, halt):
    """FC3 requests of one register to unit 1, sixteen at a time on one connection, each with its own
    transaction id, until `halt` is set: the number answered (whole rounds only), or None when the
    connection closed under it."""
    done = 0
    tid = 0
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        while not halt.is_set():
            batch = b""
            for _ in range(16):
                tid = (tid + 1) & 0xFFFF
                batch += struct.pack(">HHHB", tid, 0, 6, 1) + read_holding(0, 1)
            sock.sendall(batch)
            want = 16 * 11
            while want > 0:
                chunk = sock.recv(want)
                if not chunk:
                    return None
                want -= len(chunk)
            done += 16
    return done


class LibModbusTcp:
    """A libmodbus TCP client, through the library's C interface."""

    EXCEPTION_BASE = 112345678  # libmodbus's errno for Modbus exception 0
    _lib = None

    @classmethod
    def library(cls):
        if cls._lib is None:
            lib = ctypes.CDLL("libmodbus.so.5", use_errno=True)
            lib.modbus_new_tcp.restype = ctypes.c_void_p
            lib.modbus_new_tcp.argtypes = [ctypes.c_char_p, ctypes.c_int]
            read = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
            for fn, args in (("modbus_set_slave", [ctypes.c_void_p, ctypes.c_int]),
                             ("modbus_connect", [ctypes.c_void_p]),
                             ("modbus_close", [ctypes.c_void_p]),
                             ("modbus_free", [ctypes.c_void_p]),
                             ("modbus_read_registers", read),
                             ("modbus_read_input_registers", read),
                             ("modbus_write_register", [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint16])):
                getattr(lib, fn).argtypes = args
            cls._lib = lib
        return cls._lib

    def __init__(self, port):
        self.lib = self.library()
        self.ctx = self.lib.modbus_new_tcp(b"127.0.0.1", port)
        check(self.ctx and self.lib.modbus_connect(self.ctx) == 0, "libmodbus connect")

    def _read(self, fn, unit, address, count):
        """The registers, or libmodbus's errno for a failed read."""
        regs = (ctypes.c_uint16 * count)()
        self.lib.modbus_set_slave(self.ctx, unit)
        n = fn(self.ctx, address, count, regs)
        return list(regs) if n == count else ctypes.get_errno()

    def read_registers(self, unit, address, count):
        return self._read(self.lib.modbus_read_registers, unit, address, count)

    def read_input_registers(self, unit, address, count):
        return self._read(self.lib.modbus_read_input_registers, unit, address, count)

    def write_register(self, unit, address, value):
        self.lib.modbus_set_slave(self.ctx, unit)
        return self.lib.modbus_write_register(self.ctx, address, value) == 1

    def close(self):
        self.lib.modbus_close(self.ctx)
        self.lib.modbus_free(self.ctx)


def mbpoll_rtu(unit, *args):
    """mbpoll once on an RTU line at 9,600 baud 8N1 against holding registers
    (-t 4, references from 1); its output."""
    run = subprocess.run(["mbpoll", "-1", "-o", "2", "-m", "rtu", "-a", str(unit), "-b", "9600", "-P", "none",
                          "-d", "8", "-s", "1", "-t", "4", *args], capture_output=True, text=True, timeout=30)
    check(run.returncode == 0, f"mbpoll {args}: {run.stdout} {run.stderr}")
    return run.stdout


def mbpoll_values(output):
    return [int(v) for v in re.findall(r"^\[\d+\]:\s+(-?\d+)", output, re.MULTILINE)]


def registers_of(pdu):
    check(pdu is not None and pdu[0] == 3, f"not a register reply: {pdu}")
    return list(struct.unpack(f">{pdu[1] // 2}H", pdu[2:]))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def read_pty(fd, timeout):
    """What arrives on a raw pty within `timeout` seconds."""
    import select
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            data += os.read(fd, 256)


def open_raw_pty(path):
    import termios
    import tty
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    return fd


class PtyLine:
    """A serial line on a pseudo-terminal that the device opens through `link`, the test playing
    its far end: unplug() closes the far end, as when a USB adapter is pulled out, and the line
    hangs up; plug() brings a new line back under the same name."""

    def __init__(self, link):
        self.link = link
        self.master = None
        self.plug()

    def plug(self):
        import tty
        self.unplug()
        master, slave = os.openpty()
        tty.setraw(master)
        name = os.ttyname(slave)
        os.close(slave)
        self.master = master
        self._point_at(name)

    def unplug(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None
        # Not the freed terminal's name: another test may get that number next.
        self._point_at(self.link + ".unplugged")

    def _point_at(self, target):
        new = self.link + ".new"
        with contextlib.suppress(FileNotFoundError):
            os.unlink(new)
        os.symlink(target, new)
        os.replace(new, self.link)

    def read_holding(self, unit, address):
        """The RTU reply to a read of one holding register, or what came instead."""
        request = struct.pack(">BBHH", unit, 3, address, 1)
        os.write(self.master, request + crc16(request))
        return read_pty(self.master, 2.0)

    def serves(self, unit, address, value):
        reply = struct.pack(">BBBH", unit, 3, 2, value)
        return self.read_holding(unit, address) == reply + crc16(reply)

    def close(self):
        self.unplug()


# ---- cases -----------------------------------------------------------------------

def case_clients():
    """Four kinds of device, read and written by pymodbus, libmodbus and mbpoll."""
    from pymodbus.client import ModbusSerialClient, ModbusTcpClient
    from pymodbus.framer.ascii_framer import ModbusAsciiFramer

    with pty_pair() as (rtu_ours, rtu_theirs), pty_pair() as (ascii_ours, ascii_theirs):
        def build(ports):
            return project([
                tcp_device("tcp-fixed", ports[0], unit=1, simulations=[
                    constant("holding_registers", 10, "U16", 1234),
                    constant("input_registers", 0, "U16", 4321),
                    constant("coils", 0, "Bool", True)]),
                tcp_device("tcp-any", ports[1], registers="custom", windows=[
                    {"id": "w-hr", "area": "holding_registers", "unit_id": None, "address": 0, "quantity": 20},
                    {"id": "w-ir", "area": "input_registers", "unit_id": 7, "address": 100, "quantity": 5}],
                    simulations=[constant("holding_registers", 5, "U16", 555),
                                 constant("input_registers", 100, "I16", -2, "signed")]),
                # The line runs at the default 9,600 baud; 19,200 only sets the frame gap.
                serial_device("rtu", rtu_ours, "rtu", 3, baud_rate=19200,
                              simulations=[constant("holding_registers", 0, "U16", 777)]),
                serial_device("ascii", ascii_ours, "ascii", 4,
                              simulations=[constant("holding_registers", 0, "U16", 888)]),
            ])

        s, (fixed_port, any_port) = serve_on_free_ports(2, build)
        states = s.events("quelta:state")
        check(states[0] == {"kind": "started", "device_ids": ["tcp-fixed", "tcp-any", "rtu", "ascii"]},
              f"started line {states}")

        # pymodbus over TCP, fixed unit 1.
        c = ModbusTcpClient("127.0.0.1", port=fixed_port, timeout=3, retries=1)
        check(c.connect(), "pymodbus connect")
        s.wait_for(lambda: any(p["clients"] == 1 for p in s.events("quelta:clients", "tcp-fixed")), 5,
                   "client count 1")
        check(c.read_holding_registers(10, 1, slave=1).registers == [1234], "simulated holding register")
        check(c.read_input_registers(0, 1, slave=1).registers == [4321], "simulated input register")
        check(c.read_coils(0, 1, slave=1).bits[0] is True, "simulated coil")
        check(not c.write_register(20, 4242, slave=1).isError(), "write register")
        check(c.read_holding_registers(20, 1, slave=1).registers == [4242], "written register")
        other = c.read_holding_registers(10, 1, slave=2)
        check(other.isError() and other.exception_code == 11, f"other unit: {other}")
        c.close()
        s.wait_for(lambda: s.events("quelta:clients", "tcp-fixed")[-1:] == [{"device_id": "tcp-fixed",
                                                                             "clients": 0}],
                   5, "client count back to 0")

        # libmodbus over TCP, any unit, custom windows.
        lib = LibModbusTcp(any_port)
        exception_2 = LibModbusTcp.EXCEPTION_BASE + 2  # an illegal data address
        check(lib.read_registers(9, 5, 1) == [555], "any unit reads the window")
        check(lib.write_register(9, 6, 66), "libmodbus write")
        check(lib.read_registers(200, 5, 2) == [555, 66], "written in the window")
        check(lib.read_registers(9, 30, 1) == exception_2, "outside the windows")
        got = lib.read_input_registers(7, 100, 1)
        check(got == [65534], f"unit 7 window: {got}")
        check(lib.read_input_registers(8, 100, 1) == exception_2, "not unit 8's window")
        lib.close()

        # mbpoll over RTU, references from 1.
        check(mbpoll_values(mbpoll_rtu(3, "-r", "1", "-c", "1", rtu_theirs)) == [777],
              "mbpoll reads the simulated value")
        mbpoll_rtu(3, "-r", "6", rtu_theirs, "99")
        check(mbpoll_values(mbpoll_rtu(3, "-r", "6", "-c", "1", rtu_theirs)) == [99],
              "mbpoll reads what it wrote")

        # pymodbus over ASCII.
        a = ModbusSerialClient(ascii_theirs, framer=ModbusAsciiFramer, baudrate=9600, timeout=2, retries=1)
        check(a.connect(), "pymodbus ascii connect")
        check(a.read_holding_registers(0, 1, slave=4).registers == [888], "ascii simulated value")
        check(not a.write_register(3, 33, slave=4).isError(), "ascii write")
        check(a.read_holding_registers(3, 1, slave=4).registers == [33], "ascii written value")
        a.close()

        def has_frames(dev):
            frames = s.events("quelta:frame", dev)
            return (any(f["direction"] == "recv" and f["kind"] == "decoded" for f in frames) and
                    any(f["direction"] == "send" for f in frames))

        for dev in ("tcp-fixed", "tcp-any", "rtu", "ascii"):
            s.wait_for(lambda: len(s.events("quelta:data", dev)) >= 2, 5, f"data lines of {dev}")
            # Lines are written in batches: the last requests' frames may still be on their way.
            s.wait_for(lambda: has_frames(dev), 5, f"frames of {dev}")
        check(s.events("quelta:data", "tcp-any")[0]["unit_ids"] == [0], "an any-unit device's data names unit 0")
        check(s.events("quelta:data", "rtu")[0]["unit_ids"] == [3], "a serial device's data names its unit")
        s.stop(signal.SIGTERM)
        check(s.events("quelta:state")[-1] == {"kind": "stopped",
                                                "device_ids": ["tcp-fixed", "tcp-any", "rtu", "ascii"]},
              "stopped line")
        check(port_is_free(fixed_port) and port_is_free(any_port), "ports left bound after exit")


def case_faults():
    """Each fault profile as a client sees it."""
    def build(ports):
        zeros = [constant("holding_registers", a, "U16", 0) for a in range(10)]
        return project([
            tcp_device("drop", ports[0], unit=1, fault=fault(drop_rate=1.0)),
            tcp_device("override", ports[1], unit=1,
                       fault=fault(exception_overrides=[{"function_code": 3, "code": 2}])),
            tcp_device("delay", ports[2], unit=1, fault=fault(delay={"kind": "fixed", "millis": 400})),
            tcp_device("flip", ports[3], unit=1, simulations=zeros, fault=fault(bit_flip_rate=1.0)),
        ], tick=60000)

    s, ports = serve_on_free_ports(4, build)

    c = RawTcp(ports[0], timeout=1.0)
    for _ in range(3):
        check(c.request(1, read_holding(0, 1)) is None, "a dropped reply arrived")
    c.close()
    frames = s.events("quelta:frame", "drop")
    check(len(frames) == 3 and all(f["direction"] == "recv" for f in frames), f"drop frames {frames}")

    c = RawTcp(ports[1])
    check(c.request(1, read_holding(0, 1)) == bytes([0x83, 0x02]), "override gives exception 2")
    check(c.request(1, struct.pack(">BHH", 1, 0, 1)) == bytes([1, 1, 0]), "other functions run as usual")
    c.close()
    s.wait_for(lambda: len(s.events("quelta:frame", "override")) >= 4, 5, "override frames")
    sent = s.events("quelta:frame", "override")[1]
    check(sent["direction"] == "send" and sent["is_exception"] and sent["raw"] == [0x83, 2], f"{sent}")

    c = RawTcp(ports[2])
    began = time.monotonic()
    check(registers_of(c.request(1, read_holding(0, 1))) == [0], "delayed reply")
    took = time.monotonic() - began
    check(took >= 0.38, f"reply after {took:.3f} s, delay is 0.4 s")
    c.close()

    c = RawTcp(ports[3])
    for _ in range(5):
        pdu = c.request(1, read_holding(0, 10))
        flipped = sum(bin(r).count("1") for r in registers_of(pdu))
        check(flipped == 1, f"{flipped} bits differ in {pdu.hex()}")
    written = c.request(1, struct.pack(">BHH", 6, 0, 0))
    check(written == struct.pack(">BHH", 6, 0, 0), "a write reply is never altered")
    c.close()
    s.wait_for(lambda: len(s.events("quelta:frame", "flip")) >= 12, 5, "flip frames")
    replies = [f for f in s.events("quelta:frame", "flip") if f["direction"] == "send"]
    check(all(sum(bin(b).count("1") for b in f["raw"][2:]) == 1 for f in replies[:5]),
          "the send frames show the altered replies")
    s.stop()


def closed_without_reply(sock):
    try:
        return sock.recv(16) == b""
    except ConnectionResetError:
        return True


def case_rejected_tcp():
    """Bad MBAP headers reach the events as undecodable frames, at most 10 a second."""
    s, (port,) = serve_on_free_ports(1, lambda ports: project([tcp_device("dev", ports[0], unit=1)], tick=60000))
    bad = struct.pack(">HHHB", 1, 1, 6, 1) + read_holding(0, 1)

    def send_bad():
        c = RawTcp(port)
        c.sock.sendall(bad)
        check(closed_without_reply(c.sock), "a bad header was answered")
        c.close()

    for _ in range(3):
        # The forwarder's window restarts with the first frame a second or
        # more after the window's start.
        time.sleep(1.2)
        seen = len(s.events("quelta:frame", "dev"))
        began = time.monotonic()
        for _ in range(25):
            send_bad()
        if time.monotonic() - began < 0.8:
            break
        # A machine too busy to send 25 frames inside one window: again.
    else:
        fail("could not send 25 frames within one second")
    time.sleep(0.3)
    frames = s.events("quelta:frame", "dev")[seen:]
    check(len(frames) == 10, f"{len(frames)} frame lines for 25 bad headers")
    for f in frames:
        check(f["kind"] == "undecodable" and f["direction"] == "recv" and f["unit_id"] == 0 and
              f["transaction_id"] == 0 and f["function"] == 0 and f.get("error"), f"frame {f}")
        check(bytes(f["raw"]) == bad[:len(f["raw"])] and len(f["raw"]) >= 7, f"raw {f['raw']}")
    time.sleep(1.1)
    send_bad()
    s.wait_for(lambda: len(s.events("quelta:frame", "dev")) == seen + 11, 5, "the frame after the window")
    last = s.events("quelta:frame", "dev")[-1]
    check(last["error"] == frames[-1]["error"].split(" [dropped ")[0] + " [dropped 15]", f"last frame {last}")
    s.stop()


def case_rejected_serial():
    """A bad CRC and a bad LRC reach the events as undecodable frames and get no reply."""
    with pty_pair() as (rtu_ours, rtu_theirs), pty_pair() as (ascii_ours, ascii_theirs):
        s = Serve(project([serial_device("rtu", rtu_ours, "rtu", 1), serial_device("ascii", ascii_ours, "ascii", 1)],
                          tick=60000))
        check(s.started(), f"start failed: {s.stderr}")
        rtu = open_raw_pty(rtu_theirs)
        asc = open_raw_pty(ascii_theirs)
        request = bytes([1, 3, 0, 0, 0, 1])
        os.write(rtu, request + b"\x00\x00")
        check(read_pty(rtu, 0.5) == b"", "a bad CRC was answered")
        os.write(rtu, request + crc16(request))
        reply = read_pty(rtu, 1.0)
        check(reply == bytes([1, 3, 2, 0, 0]) + crc16(bytes([1, 3, 2, 0, 0])), f"good frame reply {reply.hex()}")
        os.write(asc, b":010300000001FA\r\n")  # the LRC is FB
        check(read_pty(asc, 0.5) == b"", "a bad LRC was answered")
        os.close(rtu)
        os.close(asc)
        s.wait_for(lambda: any(f["kind"] == "undecodable" for f in s.events("quelta:frame", "ascii")), 5,
                   "the bad LRC frame")
        bad = [f for f in s.events("quelta:frame", "rtu") if f["kind"] == "undecodable"]
        check(len(bad) == 1 and bytes(bad[0]["raw"]) == request + b"\x00\x00" and bad[0].get("error"),
              f"bad CRC frames {bad}")
        s.stop()


def case_bind_taken():
    """A taken port: the bind text, exit 1, nothing left bound or published."""
    for _ in range(5):
        first, taken = free_port(), free_port()
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            holder.bind(("0.0.0.0", taken))
        except OSError:
            holder.close()
            continue
        holder.listen(1)
        s = Serve(project([tcp_device("a", first, unit=1), tcp_device("b", taken, unit=1)]))
        code = s.finish()
        holder.close()
        if f"0.0.0.0:{first}:" in s.stderr:
            continue  # the free port was taken meanwhile
        check(code == 1, f"exit {code}")
        # The bind text names only the address: the line names the device too.
        check(s.stderr == f"device 'b' cannot start: I/O error: failed to bind TCP listener 0.0.0.0:{taken}: "
                          f"Address already in use (os error 98)\n", f"stderr {s.stderr!r}")
        check(s.raw_lines == [], f"lines after a failed start: {s.raw_lines}")
        check(port_is_free(first), "the first device's listener stayed bound")
        return
    fail("no free ports")


def case_serial_open_fails():
    """A serial line that cannot be opened fails the start after a TCP device was bound."""
    def build(ports):
        return project([tcp_device("a", ports[0], unit=1), serial_device("b", "/dev/tarvo-missing", "rtu", 1)])
    port = free_port()
    s = Serve(build([port]))
    code = s.finish()
    check(code == 1, f"exit {code}: {s.stderr}")
    check(s.stderr.startswith("device 'b' cannot start: serial port open failed: open /dev/tarvo-missing failed: "),
          f"{s.stderr!r}")
    check(s.raw_lines == [], f"lines after a failed start: {s.raw_lines}")
    check(port_is_free(port), "the TCP listener stayed bound")


def case_stop():
    """Stops by signal and by end of input return promptly, also mid-request; the port is reused."""
    def build(ports):
        return project([tcp_device("busy", ports[0], unit=1),
                        tcp_device("slow", ports[1], unit=1, fault=fault(delay={"kind": "fixed", "millis": 60000}))])

    s, ports = serve_on_free_ports(2, build)
    halt = threading.Event()

    def hammer():
        # Requests back to back until the server goes away.
        try:
            c = RawTcp(ports[0])
            while not halt.is_set():
                c.send(1, read_holding(0, 10))
                if not c.sock.recv(64):
                    return
        except OSError:
            pass

    workers = [threading.Thread(target=hammer, daemon=True) for _ in range(2)]
    for w in workers:
        w.start()
    slow = RawTcp(ports[1])
    slow.send(1, read_holding(0, 1))
    time.sleep(0.5)
    began = time.monotonic()
    s.stop(signal.SIGTERM)
    took = time.monotonic() - began
    halt.set()
    check(took < 5, f"stop during traffic and a delay took {took:.1f} s")
    slow.close()

    # The same ports at once, in a new process; stopped by SIGINT, then by end of input.
    again = Serve(build(ports))
    check(again.started(), f"restart on the same ports failed: {again.stderr}")
    again.stop(signal.SIGINT)
    third = Serve(build(ports))
    check(third.started(), f"third start failed: {third.stderr}")
    began = time.monotonic()
    third.stop("eof")
    check(time.monotonic() - began < 5, "stop at end of input was slow")


def case_reader_gone():
    """A reader of standard output that goes away stops quelta-serve as a signal would: exit 0,
    port free; whether or not the devices are producing lines at that moment."""
    for busy in (False, True):
        def build(ports):
            sims = [{"area": "holding_registers", "address": 0, "format": "unsigned",
                     "sim": {"kind": "ramp", "min": 0, "max": 100, "step": 1, "period_ms": 10}}]
            return project([tcp_device("d", ports[0], unit=1, simulations=sims if busy else [])])

        for _ in range(5):
            port = free_port()
            proc, r = serve_into_pipe(build([port]))
            with os.fdopen(r, "rb") as out:
                # The four channels' lines come in any order: up to the "started" one.
                first = b""
                for _ in range(10):
                    first = out.readline()
                    if not first or b'"started"' in first:
                        break
            # Our end of its standard output is closed now, as after `| head -1`.
            if b'"started"' not in first:
                proc.wait(timeout=10)
                err = proc.stderr.read().decode()
                if "failed to bind TCP listener" in err:
                    continue
                fail(f"no started line: {first!r} {err}")
            began = time.monotonic()
            try:
                code = proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                fail(f"quelta-serve went on after its reader left (busy={busy})")
            took = time.monotonic() - began
            proc.stdin.close()
            check(code == 0, f"exit {code} after the reader left; {proc.stderr.read().decode()}")
            check(took < 5, f"stopping took {took:.1f} s")
            check(port_is_free(port), "the device still listens")
            break
        else:
            fail("no free port")


def case_dead_line():
    """A serial line whose far end closes stops its device alone: a "stopped" line that says
    why, the same on standard error; the TCP device serves on and the stop names only it."""
    with tempfile.TemporaryDirectory() as tmp:
        line = PtyLine(os.path.join(tmp, "line"))
        try:
            s, (port,) = serve_on_free_ports(1, lambda ports: project([
                tcp_device("tcp", ports[0], unit=1),
                serial_device("line", line.link, "rtu", 1, simulations=[
                    constant("holding_registers", 0, "U16", 42)])], tick=60000))
            check(line.serves(1, 0, 42), "the line's device does not answer")
            line.unplug()
            why = f"connection closed: serial port {line.link} closed"
            want = {"kind": "stopped", "device_ids": ["line"], "error": why}
            s.wait_for(lambda: want in s.events("quelta:state"), 10, "the line's stopped line")
            stopped = next(p for p in s.events("quelta:state") if p == want)
            check(list(stopped) == ["kind", "device_ids", "error"], f"keys {list(stopped)}")
            c = RawTcp(port)
            check(registers_of(c.request(1, read_holding(0, 1))) == [0], "the TCP device stopped serving")
            c.close()
            s.stop(signal.SIGTERM)
            states = s.events("quelta:state")
            check(states[-1] == {"kind": "stopped", "device_ids": ["tcp"]}, f"state lines {states}")
            check(states.count(want) == 1 and len(states) == 3, f"state lines {states}")
            check(s.stderr == f"device 'line' failed: {why}\n", f"stderr {s.stderr!r}")
        finally:
            line.close()


TIOCGEXCL = 0x80045440


def exclusive(path):
    """Whether the terminal at `path` is in exclusive mode, asked on a descriptor of its own. The
    mode refuses the open of anyone but root with "Device or resource busy", which says it."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.EBUSY:
            return True
        raise
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(fd)


@contextlib.contextmanager
def pty_lines(count):
    """`count` lines whose far ends stay open (as socat's do), where exclusive mode outlives the
    last close of the device's end."""
    with tempfile.TemporaryDirectory() as tmp:
        lines = [PtyLine(os.path.join(tmp, f"line{i}")) for i in range(count)]
        try:
            yield lines
        finally:
            for line in lines:
                line.close()


def links(lines):
    return [line.link for line in lines]


def line_project(paths, extra=()):
    """A project of a device on each of the terminals at `paths` (RTU and ASCII by turns), named
    line0, line1 and so on, and the `extra` devices."""
    return project([serial_device(f"line{i}", path, "rtu" if i % 2 == 0 else "ascii", 1)
                    for i, path in enumerate(paths)] + list(extra))


class OpenWatch:
    """Tells when a file is first opened (inotify), as when a program begins to read it."""

    IN_OPEN = 0x20

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        check(self.fd >= 0, "no inotify")

    def watch(self, path):
        check(self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) >= 0,
              f"cannot watch {path}")

    def wait(self, timeout=30):
        import select
        ready, _, _ = select.select([self.fd], [], [], timeout)
        check(ready, "the project file was never opened")
        os.read(self.fd, 4096)
        os.close(self.fd)


def check_released(paths, how):
    """Each terminal of `paths` is out of exclusive mode."""
    modes = [exclusive(path) for path in paths]
    check(modes == [False] * len(paths), f"{how}: lines left in exclusive mode: {modes}")


def case_ends():
    """Every way out leaves the serial lines as they were found: a stop by each signal and by the
    end of input (also with standard error full), a second signal during the stop, a signal while
    the project is still read, and a start that fails after a line was opened."""
    for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, "eof"):
        with pty_lines(2) as lines:
            s = Serve(line_project(links(lines)))
            check(s.started(), f"start failed: {s.stderr}")
            check([exclusive(path) for path in links(lines)] == [True, True],
                  "a running line is not in exclusive mode")
            s.stop(how)
            check_released(links(lines), f"a stop by {how}")
            if how == "eof":
                check(s.stderr == "quelta-serve: standard input ended: stopping\n",
                      f"stderr after the end of input: {s.stderr!r}")

    # Two signals at once: the second comes while the first one's stop is under way (two kinds,
    # which the kernel does not merge while both are pending).
    with pty_lines(2) as lines:
        s = Serve(line_project(links(lines)))
        check(s.started(), f"start failed: {s.stderr}")
        s.proc.send_signal(signal.SIGTERM)
        s.proc.send_signal(signal.SIGINT)
        code = s.finish()
        check(code == 0, f"exit {code} after two signals; stderr: {s.stderr}")
        check_released(links(lines), "a second signal during the stop")

    # A signal while a large project is still read and built, at several moments after the
    # program began to read it. Reading the 8 MB (2,000 devices of 40 points each) takes some
    # 150 ms here, so the first signals come within it and end the program before any line.
    points = [constant("holding_registers", a, "U16", a) for a in range(40)]
    big = project([tcp_device(f"d{i}", 20000 + i, unit=1, simulations=points) for i in range(2000)])
    # 2,000 listeners: an ordinary user's soft limit of open files (1024) raised, as `ulimit -n`
    # would, for the programs started from here on.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < 4096:
        want = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    quiet = []
    for delay in (0.0, 0.02, 0.05, 0.1, 0.2):
        opened = OpenWatch()
        s = Serve(big, before_start=opened.watch)
        opened.wait()
        time.sleep(delay)
        s.proc.send_signal(signal.SIGTERM)
        code = s.finish(30)
        check(code == 0, f"exit {code} after a signal {delay} s into the start; stderr: {s.stderr}")
        if not s.raw_lines:
            quiet.append(delay)
    check(quiet, "no signal while the project was read ended the program before its start")

    # The end of input while standard error is a full pipe that nobody reads: the line that says
    # so is given up, and the stop still ends.
    with pty_lines(2) as lines, tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "project.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(line_project(links(lines)), f)
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(w, False)
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(w, b"x" * 4096)
        os.set_blocking(w, True)
        proc = subprocess.Popen([EXE, path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=w)
        os.close(w)
        try:
            deadline = time.monotonic() + 15
            while not all(exclusive(end) for end in links(lines)):
                check(time.monotonic() < deadline and proc.poll() is None, f"no start: {proc.poll()}")
                time.sleep(0.02)
            proc.stdin.close()
            try:
                code = proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                fail("quelta-serve did not stop at the end of input with its standard error full")
            check(code == 0, f"exit {code} at the end of input with standard error full")
            check_released(links(lines), "the end of input with standard error full")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(r)

    # The second line cannot be opened, after the first one was.
    with pty_lines(1) as lines:
        s = Serve(line_project(links(lines), [serial_device("missing", "/dev/tarvo-missing", "rtu", 1)]))
        code = s.finish()
        check(code == 1, f"exit {code}: {s.stderr}")
        check_released(links(lines), "a start that failed half way")


def case_stalled_reader():
    """A reader that holds standard output open but reads nothing: SIGTERM still ends quelta-serve,
    what it could not write is dropped, exit 0 and the port free; a second signal ends it at once."""
    import termios

    for second_signal in (False, True):
        def build(ports):
            sims = [{"area": "holding_registers", "address": 0, "format": "unsigned",
                     "sim": {"kind": "ramp", "min": 0, "max": 100, "step": 1, "period_ms": 10}}]
            return project([tcp_device("d", ports[0], unit=1, simulations=sims)], tick=10)

        for _ in range(5):
            port = free_port()
            proc, r = serve_into_pipe(build([port]), pipe_size=4096)  # full within a second of data lines
            size = fcntl.fcntl(r, fcntl.F_GETPIPE_SZ)
            try:
                def queued():
                    # Lines are written whole: the last one may not fit.
                    n = struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\0\0\0\0"))[0]
                    return n >= size - 512
                deadline = time.monotonic() + 60  # a sanitizer build on a loaded machine starts slowly
                while not queued() and proc.poll() is None:
                    check(time.monotonic() < deadline, "the pipe did not fill")
                    time.sleep(0.05)
                if proc.poll() is not None:
                    err = proc.stderr.read().decode()
                    if "failed to bind TCP listener" in err:
                        continue
                    fail(f"quelta-serve ended: exit {proc.returncode}: {err}")
                time.sleep(0.5)  # its writer is blocked on the full pipe by now
                check(not port_is_free(port), "the device does not listen")
                proc.send_signal(signal.SIGTERM)
                began = time.monotonic()
                limit = 30
                if second_signal:
                    time.sleep(0.5)
                    proc.send_signal(signal.SIGTERM)
                    began = time.monotonic()
                    limit = 3
                try:
                    code = proc.wait(timeout=limit)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    fail(f"quelta-serve did not end on SIGTERM with a stalled reader "
                         f"(second signal: {second_signal})")
                took = time.monotonic() - began
                err = proc.stderr.read().decode()
                check(code == 0, f"exit {code}; stderr {err!r}")
                if second_signal:
                    check(err == "", f"stderr {err!r}")
                else:
                    # What the given-up drain never wrote is told in all.
                    told = LOST_IN_ALL.fullmatch(err.rstrip("\n"))
                    check(told and err.count("\n") == 1 and lost_counts(told.group(1)).get("data", 0) > 0,
                          f"stderr {err!r}")
                check(port_is_free(port), "the device still listens")
                print(f"second signal: {second_signal}, ended {took:.1f} s after the last signal")
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(r)
            break
        else:
            fail("no free port")


LOST = re.compile(r"quelta-serve: (.+) lost: the output fell behind")
LOST_IN_ALL = re.compile(r"quelta-serve: (.+) lost in all: the output fell behind")


def lost_counts(text):
    """{"frame": 5537, ...} from "5537 frame records, 1 data record"."""
    counts = {}
    for part in text.split(", "):
        match = re.fullmatch(r"(\d+) (state|frame|data|clients) records?", part)
        check(match is not None and match.group(2) not in counts, f"loss text {text!r}")
        n = int(match.group(1))
        check(n > 0 and (n == 1) == part.endswith(" record"), f"loss text {text!r}")
        counts[match.group(2)] = n
    return counts


def case_lost_lines():
    """A reader of standard output that falls behind a flood of requests: the lines that reach it and
    the frame records standard error says were lost add up to the frames of every request answered;
    the loss is told at most about once a second while it lasts, and in all at the stop. The tick's
    data lines still come among the frames meanwhile. A standard output that refuses every write
    (a full disk) has what it refused told in all as well."""
    with pty_lines(1) as lines, tempfile.TemporaryDirectory() as folder, open("/dev/full", "wb") as full:
        path = os.path.join(folder, "project.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(line_project(links(lines)), f)
        proc = subprocess.Popen([EXE, path], stdin=subprocess.PIPE, stdout=full, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 15
            while not exclusive(links(lines)[0]):
                check(time.monotonic() < deadline and proc.poll() is None, f"no start: {proc.poll()}")
                time.sleep(0.02)
            proc.stdin.close()
            proc.wait(timeout=30)
            err = proc.stderr.read().decode()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        told = LOST_IN_ALL.fullmatch(err.splitlines()[-1]) if err else None
        check(proc.returncode == 0 and told and lost_counts(told.group(1)).get("state") == 2,
              f"a standard output that refuses every write: exit {proc.returncode}, stderr {err!r}")

    def build(ports):
        sims = [{"area": "holding_registers", "address": 1, "format": "unsigned",
                 "sim": {"kind": "ramp", "min": 0, "max": 100, "step": 1, "period_ms": 10}}]
        return project([tcp_device("d", ports[0], unit=1, simulations=sims)])

    for _ in range(5):
        port = free_port()
        proc, r = serve_into_pipe(build([port]))
        slow = threading.Event()
        out = {"lines": [], "rest": b""}
        told = []  # (when it came, line)
        lock = threading.Condition()

        def read_out():
            while True:
                if slow.is_set():
                    time.sleep(0.02)  # about 800 KB a second: far fewer lines than the flood makes
                chunk = os.read(r, 16384)
                if not chunk:
                    break
                with lock:
                    text = out["rest"] + chunk
                    *whole, out["rest"] = text.split(b"\n")
                    out["lines"].extend(whole)
                    lock.notify_all()

        def read_err():
            for raw in proc.stderr:
                with lock:
                    told.append((time.monotonic(), raw.decode().rstrip("\n")))
                    lock.notify_all()

        readers = [threading.Thread(target=read_out, daemon=True), threading.Thread(target=read_err, daemon=True)]
        for t in readers:
            t.start()
        try:
            deadline = time.monotonic() + 60
            with lock:
                while not any(b'"started"' in line for line in out["lines"]) and proc.poll() is None:
                    check(time.monotonic() < deadline, "no started line")
                    lock.wait(0.1)
            if proc.poll() is not None:
                proc.wait()
                for t in readers:
                    t.join(timeout=5)
                if any("failed to bind TCP listener" in line for _, line in told):
                    continue
                fail(f"quelta-serve ended: exit {proc.returncode}: {told}")

            slow.set()
            halt = threading.Event()
            answered = []

            floods = [threading.Thread(target=lambda: answered.append(flood_requests(port, halt)), daemon=True)
                      for _ in range(4)]
            began = time.monotonic()
            with lock:
                before = len(out["lines"])
            for t in floods:
                t.start()
            # Long enough for losses to go on for several seconds, and for many more lines than a
            # channel holds to come meanwhile.
            with lock:
                while (time.monotonic() - began < 6 or sum(1 for _, l in told if LOST.fullmatch(l)) < 3
                       or len(out["lines"]) - before < 20000):
                    check(time.monotonic() - began < 120, f"in 120 s {len(out['lines']) - before} lines came, "
                                                          f"and standard error said {told}")
                    lock.wait(0.1)
            halt.set()
            for t in floods:
                t.join(timeout=30)
            check(len(answered) == len(floods) and None not in answered, f"floods answered {answered}")
            slow.clear()
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=60)
            for t in readers:
                t.join(timeout=10)
            check(code == 0, f"exit {code}; {told}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(r)

        lines = [json.loads(line) for line in out["lines"]]
        check(out["rest"] == b"", f"a cut line: {out['rest'][:80]!r}")
        frames = [e for e in lines if e["event"] == "quelta:frame"]
        sent = 2 * sum(answered)  # the request and its reply
        check(told and LOST_IN_ALL.fullmatch(told[-1][1]), f"the last line of standard error is not the totals: "
                                                            f"{told[-3:]}")
        periodic = [(when, lost_counts(LOST.fullmatch(l).group(1))) for when, l in told[:-1]
                    if LOST.fullmatch(l)]
        check(len(periodic) == len(told) - 1, f"other lines on standard error: {told}")
        total = lost_counts(LOST_IN_ALL.fullmatch(told[-1][1]).group(1))
        print(f"{sent} frames sent, {len(frames)} written, {total} lost in all, {len(periodic)} loss lines")
        check(len(frames) + total.get("frame", 0) == sent,
              f"{len(frames)} frame lines and {total.get('frame', 0)} told lost, of {sent} frames sent")
        check(sum(c.get("frame", 0) for _, c in periodic) <= total["frame"], f"{periodic} against {total}")
        # A data line with frames before it and more after it than the frame channel and a batch
        # hold came while the frames flooded, not once they ended.
        frames_before = 0
        among = 0
        for e in lines:
            if e["event"] == "quelta:frame":
                frames_before += 1
            elif e["event"] == "quelta:data" and frames_before > 0 and len(frames) - frames_before > 6000:
                among += 1
        check(among > 0, "no data line came among the frames while they flooded")
        states = [e["payload"]["kind"] for e in lines if e["event"] == "quelta:state"]
        check(states == ["started", "stopped"] and "state" not in total, f"state lines {states}, {total}")
        # Lines written a second apart may arrive closer: one more is allowed for that.
        span = periodic[-1][0] - periodic[0][0]
        check(len(periodic) <= span + 2, f"{len(periodic)} loss lines within {span:.1f} s")
        return
    fail("no free port")


def case_usage():
    """--help and -h say what the program does; wrong arguments give the usage line and exit 2."""
    for flag in ("--help", "-h"):
        r = subprocess.run([EXE, flag], capture_output=True, text=True, timeout=10)
        lines = r.stdout.splitlines()
        check(r.returncode == 0 and r.stderr == "", f"{flag}: exit {r.returncode}, stderr {r.stderr!r}")
        check(len(lines) == 3 and lines[0] == "usage: quelta-serve PROJECT_FILE", f"{flag}: {lines}")
    for args in ([], ["a.json", "b.json"]):
        r = subprocess.run([EXE] + args, capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and r.stderr == "usage: quelta-serve PROJECT_FILE\n" and r.stdout == "",
              f"{args}: exit {r.returncode}, stderr {r.stderr!r}")


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def readme_sample():
    """The project file sample of the README, as JSON."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## The project file", 1)[1]
    match = re.search(r"```json\n(.*?)\n```", section, re.S)
    check(match is not None, "no JSON sample under the README's project file section")
    return json.loads(match.group(1))


def float_of(words):
    return struct.unpack(">f", struct.pack(">HH", *words))[0]


def case_readme_sample():
    """The README's sample runs as it stands (only its port and serial line moved to free ones),
    and its simulated registers change as the README says."""
    sample = readme_sample()
    with pty_pair() as (ours, _theirs):
        def build(ports):
            proj = json.loads(json.dumps(sample))
            for d in proj["devices"]:
                if d["connection"]["type"] == "tcp":
                    d["connection"]["port"] = ports[0]
                else:
                    query = d["connection"]["uri"].partition("?")[2]
                    d["connection"]["uri"] = f"serial://{ours}" + (f"?{query}" if query else "")
            return proj

        s, ports = serve_on_free_ports(1, build)
        unit = next(d["unit"]["unit_id"] for d in sample["devices"] if d["connection"]["type"] == "tcp")
        c = RawTcp(ports[0], timeout=1.0)
        sines, ramps = [], []
        deadline = time.monotonic() + 20
        # Replies come late and some are dropped: ask again until enough came.
        while (len(sines) < 2 or len(set(ramps)) < 2) and time.monotonic() < deadline:
            pdu = c.request(unit, read_holding(0, 11))
            if pdu is None:
                c.close()
                c = RawTcp(ports[0], timeout=1.0)
                continue
            regs = registers_of(pdu)
            sine = float_of(regs[0:2])
            check(400.0 <= sine <= 600.0, f"sine {sine} outside 400..600")
            if not sines or sines[-1] != sine:
                sines.append(sine)
            ramps.append(regs[10])
            check(0 <= regs[10] <= 100 and regs[10] % 5 == 0, f"ramp value {regs[10]}")
            time.sleep(0.3)
        c.close()
        check(len(sines) >= 2, f"the sine did not change: {sines}")
        check(len(set(ramps)) >= 2, f"the ramp did not change: {ramps}")
        s.stop()


# ---- every example of the README ------------------------------------------------

EXAMPLE_MARK = re.compile(r"<!-- example: (\w+)(?:; refused: (.*))? -->")
EXAMPLE_KINDS = ("project", "device", "connection", "unit", "fault", "point", "window", "delay",
                 "override")


def readme_examples():
    """Every ```json block of the README: (line, kind, refused text or None, JSON value).
    A block right after a line <!-- example: KIND --> is a part of a project, one marked
    <!-- example: KIND; refused: TEXT --> is refused with TEXT, and one without a mark is a
    whole project."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    examples = []
    for n, line in enumerate(lines):
        if line.lstrip().startswith("<!-- example"):
            mark = EXAMPLE_MARK.fullmatch(line.strip())
            check(mark is not None, f"README line {n + 1}: a mark the test does not know: {line!r}")
            check(n + 1 < len(lines) and lines[n + 1] == "```json",
                  f"README line {n + 1}: the mark does not stand right before a ```json line")
            check(mark.group(1) in EXAMPLE_KINDS, f"README line {n + 1}: unknown kind {mark.group(1)!r}")
        if line != "```json":
            continue
        end = next((i for i in range(n + 1, len(lines)) if lines[i] == "```"), None)
        check(end is not None, f"README line {n + 1}: the block has no end")
        previous = EXAMPLE_MARK.fullmatch(lines[n - 1].strip()) if n > 0 else None
        kind, refused = (previous.group(1), previous.group(2)) if previous else ("project", None)
        body = "\n".join(lines[n + 1:end])
        try:
            value = json.loads(body)
        except ValueError as e:
            fail(f"README line {n + 1}: not JSON: {e}")
        examples.append((n + 1, kind, refused, value))
    return examples


def example_project(kind, value):
    """The project an example of `kind` stands for: a part goes into one TCP device."""
    if kind == "project":
        return json.loads(json.dumps(value))
    if kind == "device":
        return project([value])
    d = tcp_device("example", 5020, unit=1)
    if kind in ("connection", "unit", "fault"):
        d[kind] = value
    elif kind == "point":
        d["simulations"] = [value]
    elif kind == "window":
        d["registers"] = "custom"
        d["windows"] = [value]
    elif kind == "delay":
        d["fault"] = {"delay": value}
    elif kind == "override":
        d["fault"] = {"exception_overrides": [value]}
    return project([d])


def case_readme_examples():
    """Every JSON example of the README is taken as it stands: a refused one with exactly the
    text the README gives, any other started (its ports and serial lines moved to free ones)."""
    examples = readme_examples()
    check(len(examples) >= 10, f"only {len(examples)} examples found in the README")
    for line, kind, refused, value in examples:
        proj = example_project(kind, value)
        where = f"README line {line} ({kind})"
        if refused is not None:
            s = Serve(proj)
            s.proc.stdin.close()  # ends it at once should it start after all
            code = s.finish()
            check(code == 2 and s.stderr == refused + "\n",
                  f"{where}: exit {code}, stderr {s.stderr!r}, expected {refused!r}")
            print(f"{where}: refused as it says")
            continue
        serials = [d for d in proj.get("devices", []) if d["connection"]["type"] == "serial"]
        tcps = [d for d in proj.get("devices", []) if d["connection"]["type"] == "tcp"]
        with contextlib.ExitStack() as stack:
            for d in serials:
                ours, _theirs = stack.enter_context(pty_pair())
                query = d["connection"]["uri"].partition("?")[2]
                d["connection"]["uri"] = f"serial://{ours}" + (f"?{query}" if query else "")

            def build(ports):
                for d, port in zip(tcps, ports):
                    d["connection"]["port"] = port
                return proj

            for _ in range(5):
                s = Serve(build([free_port() for _ in tcps]))
                if s.started():
                    break
                check("failed to bind TCP listener" in s.stderr,
                      f"{where}: exit {s.code}, stderr {s.stderr!r}")
            else:
                fail(f"{where}: no free ports")
            s.stop()
        print(f"{where}: started")
    readme_commands_run()


# ---- the README's shell commands -------------------------------------------------

COMMAND_MARK = re.compile(r"<!-- command: ([\w-]+) -->")
COMMAND_NAMES = ("pty-pair", "rtu-client", "ascii-client", "demo-float")
DEMO_PROJECT = os.path.join(os.path.dirname(README), "libs", "tooling", "modbus", "tarvo-quelta-project",
                            "tests", "data", "demo_project.json")


def readme_commands():
    """The README's blocks of shell commands, each right after a line <!-- command: NAME -->:
    {NAME: [(line, text), ...]}."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = {}
    for n, line in enumerate(lines):
        if not line.lstrip().startswith("<!-- command"):
            continue
        mark = COMMAND_MARK.fullmatch(line.strip())
        check(mark is not None and mark.group(1) in COMMAND_NAMES,
              f"README line {n + 1}: a mark the test does not know: {line!r}")
        check(n + 1 < len(lines) and lines[n + 1] == "```",
              f"README line {n + 1}: the mark does not stand right before a ``` line")
        end = next((i for i in range(n + 2, len(lines)) if lines[i] == "```"), None)
        check(end is not None, f"README line {n + 2}: the block has no end")
        found.setdefault(mark.group(1), []).append((n + 2, "\n".join(lines[n + 2:end])))
    for name in COMMAND_NAMES:
        check(name in found, f"no block of the README is marked <!-- command: {name} -->")
    return found


def run_shell_block(text, timeout=60):
    """A block of shell commands, run with the Python of this test as `python3`; (exit code,
    output), or None when it did not end in time (all it started is ended then)."""
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.Popen(["sh", "-c", text], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None


def client_values(where, text, values_of, attempts=5):
    """What a README block of client commands printed, as `values_of` finds it. A client's
    time-out on a busy machine prints no values: the block is run again then."""
    # mbpoll polls once a second until it is stopped: once is enough here.
    text = re.sub(r"\bmbpoll ", "mbpoll -1 ", text)
    for _ in range(attempts):
        ran = run_shell_block(text)
        if ran is not None and ran[0] == 0 and values_of(ran[1]):
            return ran[1], values_of(ran[1])
        time.sleep(0.5)
    fail(f"{where}: no values in {attempts} runs; the last: {ran}")


def mbpoll_printed(output):
    """mbpoll's values: [(reference, text of the value)]."""
    return [(int(r), v) for r, v in re.findall(r"^\[(\d+)\]:\s+(\S+)", output, re.MULTILINE)]


def python_lists_printed(output):
    return [json.loads(m) for m in re.findall(r"^(\[[-\d, ]*\])$", output, re.MULTILINE)]


# The registers the client commands read: register N of both register areas holds 1000 + N, so
# every value shows which register it came from.
PATTERN = [constant(area, n, "U16", 1000 + n, "unsigned") for area in ("holding_registers", "input_registers")
           for n in range(200)]


def check_pattern_read(where, command, output):
    """The registers of PATTERN, as mbpoll (references from 1, or from 0 with -0) or a Python
    list printed them."""
    refs = mbpoll_printed(output)
    if refs:
        base = 1000 if re.search(r"\s-0\b", command) else 999
        check(all(v.isdigit() and int(v) == base + r for r, v in refs), f"{where}: printed {refs}")
        return
    lists = python_lists_printed(output)
    check(all(v and v[0] >= 1000 and v == list(range(v[0], v[0] + len(v))) for v in lists),
          f"{where}: printed {lists}")


def readme_commands_run():
    """The README's shell commands against started devices: its socat pair, with the serial
    device of its examples on one end and its RTU and ASCII clients on the other, and its float
    read of the demo project; the paths and the port moved to free ones."""
    commands = readme_commands()
    pair_line, pair = commands["pty-pair"][0]
    links = re.findall(r"link=([^,\s]+)", pair)
    check(len(links) == 2, f"README line {pair_line}: not two links in {pair!r}")
    devices = [(line, value) for line, kind, refused, value in readme_examples()
               if kind == "device" and refused is None and value["connection"]["type"] == "serial" and
               value["connection"]["uri"][len("serial://"):].partition("?")[0] in links]
    check(devices, f"no device example of the README is on the pair of line {pair_line} ({links})")
    device_line, device = devices[0]
    with tempfile.TemporaryDirectory() as tmp:
        moved = {path: os.path.join(tmp, f"end-{i}") for i, path in enumerate(links)}

        def local(text):
            for path in sorted(moved, key=len, reverse=True):
                text = text.replace(path, moved[path])
            return text

        log = os.path.join(tmp, "socat.log")
        with open(log, "w") as errors:
            socat = subprocess.Popen(["sh", "-c", local(pair)], stdout=subprocess.DEVNULL, stderr=errors,
                                     start_new_session=True)
        try:
            deadline = time.monotonic() + 10
            while not all(os.path.exists(p) for p in moved.values()):
                if socat.poll() is not None or time.monotonic() > deadline:
                    with open(log, encoding="utf-8", errors="replace") as f:
                        fail(f"README line {pair_line}: no pair from {local(pair)!r}: {f.read()!r}")
                time.sleep(0.02)
            print(f"README line {pair_line} (pty-pair): made the pair")
            for mode, name in (("rtu", "rtu-client"), ("ascii", "ascii-client")):
                d = json.loads(json.dumps(device))
                d["connection"]["uri"] = local(d["connection"]["uri"])
                d["connection"]["mode"] = mode
                d["simulations"] = d.get("simulations", []) + PATTERN
                s = Serve(project([d]))
                check(s.started(), f"README line {device_line} in {mode}: exit {s.code}, stderr {s.stderr!r}")
                for line, text in commands[name]:
                    where = f"README line {line} ({name})"
                    output, printed = client_values(where, local(text),
                                                    lambda out: mbpoll_printed(out) or python_lists_printed(out))
                    check_pattern_read(where, text, output)
                    print(f"{where}: read {printed}")
                s.stop()
        finally:
            os.killpg(socat.pid, signal.SIGTERM)
            socat.wait(timeout=5)

    with open(DEMO_PROJECT, encoding="utf-8") as f:
        demo = json.load(f)

    def build(ports):
        demo["devices"][0]["connection"]["port"] = ports[0]
        return demo

    s, (port,) = serve_on_free_ports(1, build)
    for line, text in commands["demo-float"]:
        where = f"README line {line} (demo-float)"
        # Every mbpoll of the block on the device's port.
        text = re.sub(r"\bmbpoll ", f"mbpoll -p {port} ", re.sub(r"\s-p\s*\d+", "", text))
        output, values = client_values(where, text, mbpoll_printed)
        sines = [float(v) for _, v in values]
        check(all(15.0 <= v <= 35.0 for v in sines), f"{where}: not the demo's sine: {values}")
        print(f"{where}: read {sines}")
    s.stop()


PROJECT_ERRORS = [
    ("{} {}", "trailing characters at line 1 column 4"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ('{"format_version": 2}', "missing field `name`"),
    (json.dumps(project([tcp_device("dev-1", 70000)])), "invalid value: integer `70000`, expected u16"),
    (json.dumps(project([tcp_device("dev-1", 502, registers="Full")])),
     "unknown variant `Full`, expected `full` or `custom`"),
    (json.dumps({"format_version": 3, "name": "x"}), "invalid project: unsupported format version 3"),
    # As the program answers it: refused before anything else of the text is read.
    (json.dumps({"format_version": 1, "name": 5}),
     "invalid project: project format version 1 is too old; please re-create it (current format version is 2)"),
    (json.dumps(project([tcp_device("dev-1", 502, simulations=[
        {"area": "holding_registers", "address": 0,
         "sim": {"kind": "sine", "period_ms": 0, "amplitude": 1.0, "offset": 0.0}}])])),
     "invalid project: device 'dev-1': invalid simulation: period must be non-zero"),
    (json.dumps(project([tcp_device("dev-1", 502, fault=fault(drop_rate=2.0))])),
     "invalid project: invalid fault profile: drop rate must be in 0.0..=1.0"),
    (json.dumps(project([tcp_device("dev-1", 0)])), "invalid project: TCP port must be non-zero"),
    (json.dumps(project([dict(serial_device("dev-1", "/dev/ttyS0", "rtu", 1), unit={"mode": "any"})])),
     "invalid project: serial device 'dev-1' must use a fixed unit id"),
    (json.dumps(project([tcp_device("a", 502), tcp_device("b", 502)])),
     "invalid project: TCP port 502 is used by more than one device"),
]


def case_project_errors():
    """A project that cannot be read or checked: its exact text, exit 2, nothing started."""
    for text, expected in PROJECT_ERRORS:
        s = Serve(text)
        code = s.finish()
        check(code == 2 and s.stderr == expected + "\n", f"{text!r}: exit {code}, stderr {s.stderr!r}")
        check(s.raw_lines == [], f"{text!r}: lines {s.raw_lines}")
    missing = subprocess.run([EXE, "/nonexistent/project.json"], capture_output=True, text=True, timeout=10)
    check(missing.returncode == 2 and missing.stderr.startswith("cannot read project file /nonexistent/project.json: "
                                                                "No such file or directory (os error 2)"),
          f"missing file: {missing.returncode} {missing.stderr!r}")
    # Files that never end are refused before a byte is read.
    for special in ("/dev/zero", "/dev/urandom"):
        r = subprocess.run([EXE, special], capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and r.stderr == f"cannot read project file {special}: not a regular file\n",
              f"{special}: exit {r.returncode}, stderr {r.stderr!r}")
    out_of_memory()


def sanitized(exe):
    """Whether the executable runs under a sanitizer, which reserves more address space than any limit allows."""
    with open(exe, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def out_of_memory():
    """A project whose JSON tree does not fit in the memory left: exit 2 with a message, not an abort."""
    if sanitized(EXE):
        return
    import resource
    limit = 256 << 20

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

    with tempfile.TemporaryDirectory() as tmp:
        # Two bytes of text for each value of the skipped list: its tree takes
        # many times the limit, the text itself a fraction of it.
        path = os.path.join(tmp, "huge.json")
        with open(path, "w", encoding="ascii") as f:
            f.write('{"format_version": 2, "name": "n", "skipped": [0')
            f.write(",0" * (24 << 20))
            f.write("]}")
        r = subprocess.run([EXE, path], capture_output=True, text=True, timeout=60, preexec_fn=limited,
                           stdin=subprocess.DEVNULL)
        check(r.returncode == 2 and r.stderr == "not enough memory to read the project\n",
              f"huge project: exit {r.returncode}, stderr {r.stderr!r}")
        # A file larger than the memory left fails as the system says.
        sparse = os.path.join(tmp, "sparse.json")
        with open(sparse, "wb") as f:
            f.truncate(1 << 40)
        r = subprocess.run([EXE, sparse], capture_output=True, text=True, timeout=60, preexec_fn=limited,
                           stdin=subprocess.DEVNULL)
        check(r.returncode == 2 and r.stderr == f"cannot read project file {sparse}: "
                                                "Cannot allocate memory (os error 12)\n",
              f"sparse project: exit {r.returncode}, stderr {r.stderr!r}")


CASES = {
    "clients": case_clients,
    "faults": case_faults,
    "rejected-tcp": case_rejected_tcp,
    "rejected-serial": case_rejected_serial,
    "bind-taken": case_bind_taken,
    "serial-open-fails": case_serial_open_fails,
    "stop": case_stop,
    "project-errors": case_project_errors,
    "reader-gone": case_reader_gone,
    "dead-line": case_dead_line,
    "stalled-reader": case_stalled_reader,
    "lost-lines": case_lost_lines,
    "ends": case_ends,
    "usage": case_usage,
    "readme-sample": case_readme_sample,
    "readme-examples": case_readme_examples,
}


def main():
    global EXE
    EXE = sys.argv[1]
    CASES[sys.argv[2]]()


if __name__ == "__main__":
    main()
