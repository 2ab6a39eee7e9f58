#!/usr/bin/python3
"""The development page (apps/quelta/page/index.html) in the program's window
under xvfb-run, used as a person would: the test's server serves the page
with a small hand added at its end (page_harness.js), which clicks its
buttons, fills its fields and reads what it shows; real Modbus clients use
the devices it starts.

  page_peer_test.py --quelta PATH [--out DIR] CASE

Cases: state_events, error_cleared, invalid_text, log_bound, privileged_port,
layout, stop_reason, long_reason, counts, replaced, device_data, reload_asks,
typing, caret, keys_under_way, save_as_start."""

import argparse
import contextlib
import ctypes
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

import e2e_peer_test as pages
import window_peer_test as w

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "..", "page", "index.html")
HARNESS = os.path.join(HERE, "page_harness.js")
e2e = pages.e2e
check = w.check
xdotool = w.xdotool

# The page's own bound (MAX_LOG_LINES).
LOG_LINES = 3000


class DevPage(pages.RemotePage):
    """The development page with the test's hand, and the hand's script."""

    def do_GET(self):
        if self.path in ("/", "/index.html"):
            with open(PAGE, "rb") as f:
                page = f.read()
            check(page.count(b"</body>") == 1, "the page has no single </body>")
            body = page.replace(b"</body>", b'<script src="/harness.js"></script>\n</body>')
            kind = "text/html; charset=utf-8"
        elif self.path == "/harness.js":
            with open(HARNESS, "rb") as f:
                body = f.read()
            kind = "text/javascript; charset=utf-8"
        else:
            return super().do_GET()
        self.server.seen.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Dev(pages.Remote):
    Handler = DevPage

    def js(self, body, timeout=60):
        """Runs `body` as an async function in the page; what it returns."""
        r = self.invoke("js", body, timeout)
        check("ok" in r, f"in the page: {r.get('err')}\n{body}")
        return r["ok"]

    def wait_js(self, body, want, timeout=30, what=None):
        """Polls `body` until it gives `want` (or `want(value)` holds)."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.js(body)
            if (want(value) if callable(want) else value == want):
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what or body}: got {value!r}")
            time.sleep(0.1)

    def press(self, button, timeout=60):
        """Clicks a button and waits until its action has ended (the page
        disables the button meanwhile); what the message line says then."""
        began = self.js(f"const b = document.getElementById({json.dumps(button)}); "
                        "b.click(); return b.disabled;")
        check(began is True, f"{button} was not disabled while its action ran")
        self.wait_js(f"return document.getElementById({json.dumps(button)}).disabled;", False,
                     timeout, f"the action of {button} did not end")
        return self.status()

    def status(self):
        return self.js("""
            const s = document.getElementById("status");
            const hint = s.querySelector(".hint");
            const answers = s.querySelector(".answers");
            return {action: s.dataset.action || "", outcome: s.dataset.outcome || "",
                    text: s.firstChild ? s.textContent.slice(0, s.textContent.length -
                                         (hint ? hint.textContent.length : 0) -
                                         (answers ? answers.textContent.length : 0)) : "",
                    hint: hint ? hint.textContent : null, error: s.classList.contains("error")};""")

    def set_text(self, text):
        self.js(f"""const t = document.getElementById("project");
                    t.value = {json.dumps(text)}; t.dispatchEvent(new Event("input"));
                    t.dispatchEvent(new Event("change"));""")

    def rows(self):
        return self.js("""return [...document.querySelectorAll("#device-rows tr")].map((r) =>
            [r.dataset.device, r.querySelector(".state").textContent,
             r.querySelector(".clients").textContent]);""")

    def options(self):
        return self.js('return [...document.getElementById("device").options].map((o) => o.value);')

    def choose(self, device):
        self.js(f"""const s = document.getElementById("device"); s.value = {json.dumps(device)};
                    s.dispatchEvent(new Event("change"));""")

    def fields(self, **values):
        self.js("".join(f"document.getElementById({json.dumps(k)}).value = {json.dumps(str(v))};"
                        for k, v in values.items()))

    def apply(self, proj):
        self.set_text(json.dumps(proj))
        st = self.press("set-project")
        check(st["action"] == "Apply" and st["outcome"] == "ok", f"Apply: {st}")
        ids = [d["id"] for d in proj["devices"]]
        check([r[0] for r in self.rows()] == ids and self.options() == ids,
              f"after Apply: rows {self.rows()}, options {self.options()}")


def dev_page(quelta, preexec_fn=None):
    return w.running(quelta, "index.html", server_class=Dev, preexec_fn=preexec_fn)


def ready(page):
    pages.ready(page)
    # The page has read the project, then the snapshot.
    page.wait_js("return document.getElementById('status').dataset.action;", "Snapshot", 30,
                 "the page's first snapshot")


def apply_on_free_ports(page, count, build, start="start-all"):
    """Applies the project `build` makes for `count` free ports and presses
    `start`; tries other ports when one was taken meanwhile."""
    for _ in range(5):
        ports = pages.distinct_free_ports(count)
        page.apply(build(ports))
        st = page.press(start)
        if st["outcome"] == "ok":
            return ports
        check("failed to bind TCP listener" in st["text"], f"{start}: {st}")
    raise AssertionError("no free ports")


def case_state_events(quelta, out):
    """The device table follows "quelta:state" and "quelta:clients"; after
    Apply the list and the table hold the new project."""
    from pymodbus.client import ModbusTcpClient
    with dev_page(quelta) as (page, _):
        ready(page)
        check(page.rows() == [["dev-1", "stopped", "0"]], f"start-up: {page.rows()}")
        alpha, beta = apply_on_free_ports(page, 2, lambda ports: e2e.project([
            e2e.tcp_device("alpha", ports[0], unit=1), e2e.tcp_device("beta", ports[1])]))
        page.wait_js("return document.querySelectorAll('#device-rows .state.running').length;", 2,
                     what="the started events")
        check(page.rows() == [["alpha", "running", "0"], ["beta", "running", "0"]], f"{page.rows()}")

        # Client counts come only from the events: the page asks nothing.
        clients = [ModbusTcpClient("127.0.0.1", port=alpha, timeout=3, retries=1) for _ in range(2)]
        for c in clients:
            check(c.connect(), "pymodbus connect")
        page.wait_js("return document.querySelector('tr[data-device=alpha] .clients').textContent;",
                     "2", what="two clients of alpha")
        for c in clients:
            c.close()
        page.wait_js("return document.querySelector('tr[data-device=alpha] .clients').textContent;",
                     "0", what="no client of alpha")

        page.choose("beta")
        st = page.press("stop-device")
        check(st["outcome"] == "ok" and "beta" in st["text"], f"Stop device: {st}")
        page.wait_js("return document.querySelector('tr[data-device=beta] .state').textContent;",
                     "stopped", what="beta's stopped event")
        check(page.rows()[0] == ["alpha", "running", "0"], f"alpha: {page.rows()}")
        check(page.press("stop-all")["outcome"] == "ok", "Stop all")
        page.wait_js("return document.querySelectorAll('#device-rows .state.running').length;", 0,
                     what="the stopped events")

        # Apply while a device runs: the new project, nothing running.
        page.press("start-all")
        page.wait_js("return document.querySelectorAll('#device-rows .state.running').length;", 2)
        page.apply(e2e.project([e2e.tcp_device("gamma", beta)]))
        check(page.rows() == [["gamma", "stopped", "0"]], f"after Apply: {page.rows()}")
        check(e2e.port_is_free(alpha), "alpha still listens after Apply")


def case_error_cleared(quelta, out):
    """A message belongs to the action that made it: the next success
    replaces an error; a read shows its values or its error, never both."""
    with dev_page(quelta) as (page, _):
        ready(page)
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        port = held.getsockname()[1]
        try:
            page.apply(e2e.project([e2e.tcp_device("held", port, unit=1, simulations=[
                e2e.constant("holding_registers", 1, "U16", 4321, "unsigned")])]))
            st = page.press("start-all")
            want = (f"Start all: I/O error: failed to bind TCP listener 0.0.0.0:{port}: "
                    f"Address already in use (os error 98)")
            check(st == {"action": "Start all", "outcome": "error", "text": want, "hint": None,
                         "error": True}, f"Start all on a held port: {st}")
        finally:
            held.close()
        st = page.press("start-all")
        check(st == {"action": "Start all", "outcome": "ok", "text": "Start all: every device runs",
                     "hint": None, "error": False}, f"the error stayed: {st}")

        data = """const d = document.getElementById("data");
                  return {error: d.querySelector(".error")?.textContent ?? null,
                          values: [...d.querySelectorAll("#values td")].map((c) => c.textContent)};"""
        page.fields(unit=1, area="holding_registers", address=0, quantity=4)
        st = page.press("read")
        check(st["outcome"] == "ok", f"Read: {st}")
        check(page.js(data) == {"error": None, "values": ["0", "4321", "0", "0"]}, f"{page.js(data)}")
        # Another unit of a fixed-unit device: the error alone.
        page.fields(unit=2)
        st = page.press("read")
        message = "invalid Quelta runtime operation: no unit 2 on device 'held'"
        check(st["outcome"] == "error" and st["text"] == f"Read: {message}", f"Read of unit 2: {st}")
        check(page.js(data) == {"error": message, "values": []}, f"after a failed read: {page.js(data)}")
        page.fields(unit=1, quantity=2)
        st = page.press("read")
        check(st["outcome"] == "ok" and not st["error"], f"Read: {st}")
        check(page.js(data) == {"error": None, "values": ["0", "4321"]}, f"{page.js(data)}")
        # A write's error, then the same write mended.
        page.fields(address=2, values="1, 70000")
        st = page.press("write")
        check(st["outcome"] == "error" and "register values must be in 0..=65535" in st["text"], f"{st}")
        page.fields(values="1, 0x10")
        st = page.press("write")
        check(st["outcome"] == "ok" and not st["error"], f"Write: {st}")
        page.press("read")
        check(page.js(data)["values"] == ["1", "16"], f"after the write: {page.js(data)}")
        page.press("stop-all")


def case_invalid_text(quelta, out):
    """Text that is not applied, or cannot be, leaves the device list of the
    project the application holds."""
    with dev_page(quelta) as (page, _):
        ready(page)
        demo = [["dev-1", "stopped", "0"]]
        check(page.rows() == demo and page.options() == ["dev-1"], f"start-up: {page.rows()}")
        edited = "return document.getElementById('edited').textContent;"
        check(page.js(edited) == "", "the demo text counts as edited")
        cases = [
            ("{ nope", "key must be a string at line 1 column 3"),
            ('{"format_version": 1, "devices": []}',
             "invalid project: project format version 1 is too old; please re-create it "
             "(current format version is 2)"),
            (json.dumps(e2e.project([e2e.tcp_device("a", 5020), e2e.tcp_device("b", 5020)])),
             "invalid project: TCP port 5020 is used by more than one device"),
        ]
        for text, message in cases:
            page.set_text(text)
            check(page.js(edited) == "(edited, not applied)", f"no edit mark for {text!r}")
            check(page.rows() == demo, f"an edit changed the list: {page.rows()}")
            st = page.press("set-project")
            check(st["outcome"] == "error" and st["text"] == f"Apply: {message}", f"{text!r}: {st}")
            check(page.rows() == demo and page.options() == ["dev-1"],
                  f"{text!r} emptied the list: {page.rows()} {page.options()}")
            check(page.js("return document.getElementById('project').value;") == text,
                  "the refused text is gone from the editor")
        # The refused text is an edit: Reload asks before it reads the project.
        st = page.press("get-project")
        check(st["outcome"] == "ask", f"Reload: {st}")
        page.js("document.getElementById('reload-discard').click();")
        page.wait_js("return document.getElementById('status').dataset.outcome;", "ok", 10)
        check(page.js(edited) == "" and page.rows() == demo, f"Reload: {page.status()}")


def case_log_bound(quelta, out):
    """A flood of frames: the log keeps its last lines, changes once per
    animation frame, shows each frame's direction, unit, function and bytes,
    and the data events of a device stay one line."""
    with dev_page(quelta) as (page, _):
        ready(page)
        (port,) = apply_on_free_ports(page, 1, lambda ports: e2e.project([
            e2e.tcp_device("flood", ports[0], unit=1, simulations=[
                e2e.constant("holding_registers", 0, "U16", 7, "unsigned")])]))
        page.js("""window.seen = {frames: 0, changes: 0};
                   const tick = () => { window.seen.frames += 1; requestAnimationFrame(tick); };
                   requestAnimationFrame(tick);
                   new MutationObserver(() => { window.seen.changes += 1; })
                     .observe(document.getElementById("log"), {childList: true});""")
        raw = e2e.RawTcp(port)
        requests = 2500
        for _ in range(requests):
            check(raw.request(1, e2e.read_holding(0, 1)) is not None, "a reply")
        raw.close()
        frames = f"return (/frame (\\d+)/.exec(document.getElementById('counts').textContent) || [])[1];"
        page.wait_js(frames, lambda n: n is not None and int(n) >= 2 * requests, 60,
                     "every frame counted")
        lines = page.wait_js("return document.getElementById('log').children.length;", LOG_LINES,
                             what="the log's bound")
        seen = page.js("return window.seen;")
        check(seen["changes"] <= seen["frames"] + 1,
              f"the log changed {seen['changes']} times in {seen['frames']} animation frames")
        # The newest frame line is the last reply; the clients line of the
        # closed connection may come after it.
        last = page.js("""return [...document.getElementById('log').children].map((l) => l.textContent)
                            .findLast((t) => t.includes(' frame '));""")
        check(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} frame   flood send unit 1 fn 3 read holding "
                           r"registers tid \d+  \[4 bytes\] 03 02 00 07", last), f"last frame line: {last!r}")
        recv = page.js("""return [...document.getElementById('log').children].map((l) => l.textContent)
                            .find((t) => t.includes(' recv '));""")
        check(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} frame   flood recv unit 1 fn 3 read holding "
                           r"registers tid \d+  \[5 bytes\] 03 00 00 00 01", recv), f"recv line: {recv!r}")
        # The data events: one line for the device, counting.
        data = "return [...document.getElementById('data-lines').children].map((l) => l.textContent);"
        first = page.js(data)
        check(len(first) == 1 and re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} data    flood ×\d+ units 1",
                                                first[0]), f"data lines: {first}")
        page.wait_js(data, lambda now: len(now) == 1 and now[0] != first[0], 10, "the data line counting")
        check(not page.js("""return [...document.getElementById('log').children]
                               .some((l) => l.textContent.includes(' data '));"""),
              "data events in the log")
        # The log has followed its newest line; the control row stays in view
        # while the log scrolls, and the page does not scroll.
        check(page.js("""const log = document.getElementById("log");
                         return log.scrollTop + log.clientHeight >= log.scrollHeight - 4;"""),
              "the log did not follow its newest line")
        page.js("document.getElementById('log').scrollTop = 0;")
        view = page.js("""const b = document.getElementById("clear-log").getBoundingClientRect();
                          const log = document.getElementById("log");
                          return {top: b.top, bottom: b.bottom, height: innerHeight,
                                  scrolls: log.scrollHeight > log.clientHeight,
                                  page: document.documentElement.scrollHeight <= innerHeight};""")
        check(0 <= view["top"] and view["bottom"] <= view["height"] and view["scrolls"] and view["page"],
              f"the control row: {view}")
        cleared = page.js("""document.getElementById('clear-log').click();
            return document.getElementById('log').children.length +
                   document.getElementById('data-lines').children.length;""")
        check(cleared == 0, f"{cleared} lines after Clear")
        page.press("stop-all")


def ramp(area, address):
    return {"area": area, "address": address,
            "sim": {"kind": "ramp", "min": 0, "max": 1000, "step": 1, "period_ms": 100}}


def log_lines(page):
    return page.js("return [...document.getElementById('log').children].map((l) => l.textContent);")


def data_lines(page):
    return page.js("return [...document.getElementById('data-lines').children].map((l) => l.textContent);")


def case_stop_reason(quelta, out):
    """A serial line whose far end closes: the device's row, the log and the
    message line say why it stopped; a start clears the reason, and a stop
    asked for gives none."""
    with tempfile.TemporaryDirectory(prefix="quelta-page-line-") as directory, \
            dev_page(quelta) as (page, _):
        ready(page)
        line = e2e.PtyLine(os.path.join(directory, "line"))
        try:
            apply_on_free_ports(page, 1, lambda ports: e2e.project([
                e2e.tcp_device("tcp", ports[0], unit=1),
                e2e.serial_device("line", line.link, "rtu", 1)]))
            state = "return document.querySelector('tr[data-device=line] .state').textContent;"
            page.wait_js(state, "running", what="the line running")
            line.unplug()
            why = f"connection closed: serial port {line.link} closed"
            page.wait_js(state, f"stopped: {why}", what="the reason in the row")
            check(page.js("""const c = document.querySelector('tr[data-device=line] .state');
                             return [c.title, c.classList.contains('error')];""") == [why, True],
                  "the row's reason is not marked")
            check(page.rows()[0] == ["tcp", "running", "0"], f"the TCP device: {page.rows()}")
            st = page.status()
            check(st == {"action": "line stopped", "outcome": "error", "text": f"line stopped: {why}",
                         "hint": None, "error": True}, f"the message line: {st}")
            stops = [t for t in log_lines(page) if " state " in t and "stopped" in t]
            check(len(stops) == 1 and re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} state   stopped line: " +
                                                     re.escape(why), stops[0]), f"the log: {stops}")
            _, window = w.find_window()
            time.sleep(3)  # the web view may show its previous picture for a moment
            pages.take_screenshot(window, out, "page-stop-reason.png")

            # Started again: no reason left; then a stop asked for has none.
            line.plug()
            page.choose("line")
            check(page.press("start-device")["outcome"] == "ok", "Start device")
            page.wait_js(state, "running", what="the line running again")
            check(page.js("return document.querySelector('tr[data-device=line] .state').title;") == "",
                  "the reason stayed after the start")
            check(page.press("stop-device")["outcome"] == "ok", "Stop device")
            page.wait_js(state, "stopped", what="the line stopped as asked")
            time.sleep(0.5)
            check(page.status()["action"] == "Stop device", f"the message line: {page.status()}")
            stops = [t for t in log_lines(page) if " state " in t and "stopped" in t]
            check(len(stops) == 2 and stops[1].endswith(" state   stopped line"), f"the log: {stops}")
            page.press("stop-all")
        finally:
            line.close()


def table_fits(page):
    """Where the devices table's columns lie against its panel: the clients
    header's right edge, the panel's inner right edge, and whether the
    panel scrolls sideways."""
    return page.js("""const box = document.querySelector("#devices").parentElement;
        const clients = document.querySelector("#devices thead th:last-child");
        return {clients: Math.round(clients.getBoundingClientRect().right),
                panel: Math.round(box.getBoundingClientRect().left + box.clientWidth),
                sideways: box.scrollWidth > box.clientWidth};""")


def case_long_reason(quelta, out):
    """A serial device with a long line name stops by itself: at every window
    size down to the smallest the devices table stays inside its panel with
    the clients column in view; the reason and the connection are cut with
    the whole text in the cell's tooltip."""
    with tempfile.TemporaryDirectory(prefix="quelta-page-line-") as directory, \
            dev_page(quelta) as (page, _):
        ready(page)
        line = e2e.PtyLine(os.path.join(directory, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-"
                                                   "plant-7-hall-B-meter-2"))
        uri = f"serial://{line.link}?baud=9600&data_bits=8&parity=none&stop_bits=1&read_timeout=1000"
        try:
            device = e2e.serial_device("meter-hall-b", line.link, "rtu", 1)
            device["connection"]["uri"] = uri
            device["name"] = "Energy meter, hall B, feeder 7"
            apply_on_free_ports(page, 1, lambda ports: e2e.project([
                e2e.tcp_device("tcp", ports[0], unit=1), device]))
            state = "return document.querySelector('tr[data-device=meter-hall-b] .state').textContent;"
            page.wait_js(state, "running", what="the line running")
            line.unplug()
            why = f"connection closed: serial port {line.link} closed"
            check(len(why) >= 136, f"a reason of {len(why)} characters")
            page.wait_js(state, f"stopped: {why}", what="the reason in the row")
            _, window = w.find_window()
            for width, height in ((1440, 900), (1260, 780), (1080, 680)):
                xdotool("windowsize", "--sync", str(window.id), str(width), str(height))
                page.wait_js("return [innerWidth, innerHeight];", [width, height], what=f"{width}x{height}")
                page.js("await new Promise((done) => requestAnimationFrame(done));")
                fits = table_fits(page)
                check(fits["clients"] <= fits["panel"] and not fits["sideways"],
                      f"at {width}x{height} the clients column is out of view: {fits}")
            time.sleep(3)  # the web view may show its previous picture for a moment
            os.makedirs(out, exist_ok=True)
            pages.screenshot(window, os.path.join(out, "page-long-reason-1080x680.png"))
            tips = page.js("""const row = document.querySelector('tr[data-device=meter-hall-b]');
                              return [row.querySelector('.state').title, row.children[2].title];""")
            check(tips == [why, f"rtu {uri} (9600)"], f"the tooltips: {tips}")
            page.press("stop-all")
        finally:
            line.close()


def case_counts(quelta, out):
    """One of a thing reads as one ("1 client", "1 device", "1 register");
    the log heads its time as the time received; Clear empties the log and
    the data lines and sets every count back to 0."""
    from pymodbus.client import ModbusTcpClient
    with dev_page(quelta) as (page, _):
        ready(page)
        head = page.js("return document.getElementById('log-head').textContent;")
        check(head.split()[:2] == ["received", "event"], f"the log's head: {head!r}")
        for _ in range(5):
            port = e2e.free_port()
            page.set_text(json.dumps(e2e.project([e2e.tcp_device("one", port, unit=1, simulations=[
                ramp("holding_registers", 0)])])))
            st = page.press("set-project")
            check(st["text"] == "Apply: project applied: 1 device, every device stopped", f"Apply: {st}")
            if page.press("start-all")["outcome"] == "ok":
                break
        st = page.press("snapshot")
        check(st["text"] == "Snapshot: E2E: 1 of 1 device running", f"Snapshot: {st}")
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=1)
        check(client.connect(), "pymodbus connect")
        page.wait_js("return document.querySelector('tr[data-device=one] .clients').textContent;", "1",
                     what="one client")
        client.close()
        page.wait_js("return document.querySelector('tr[data-device=one] .clients').textContent;", "0",
                     what="no client")
        clients = [t.split(" ", 1)[1] for t in log_lines(page) if " clients " in t]
        check(clients == ["clients one 1 client", "clients one 0 clients"], f"clients lines: {clients}")
        page.fields(unit=1, area="holding_registers", address=5, quantity=1, values="7")
        st = page.press("read")
        check(st["text"] == "Read: read 1 register of holding_registers from 5, one unit 1", f"Read: {st}")
        st = page.press("write")
        check(st["text"] == "Write: wrote 1 value to holding_registers from 5", f"Write: {st}")
        st = page.press("ports")
        listed = page.js("return document.getElementById('port-list').textContent;")
        n = 0 if listed == "no serial port" else len(listed.split("\n"))
        check(st["text"] == f"Serial ports: {n} serial port{'' if n == 1 else 's'}", f"{st} for {listed!r}")

        counts = "return document.getElementById('counts').textContent;"
        page.wait_js("return document.getElementById('data-lines').children.length;", 1, 10,
                     "the data line")
        check(page.js(counts) != "state 0 · clients 0 · data 0 · frame 0", "nothing counted")
        # Stopped first, so that no event comes between the Clear and the look.
        page.press("stop-all")
        page.wait_js("return document.querySelector('tr[data-device=one] .state').textContent;", "stopped",
                     what="the device stopped")
        time.sleep(1)  # the other streams' last events of the device
        page.js("document.getElementById('clear-log').click();")
        cleared = page.js("""await new Promise((done) => requestAnimationFrame(done));
            return {log: document.getElementById('log').children.length,
                    data: document.getElementById('data-lines').children.length,
                    counts: document.getElementById('counts').textContent};""")
        check(cleared == {"log": 0, "data": 0, "counts": "state 0 · clients 0 · data 0 · frame 0"},
              f"after Clear: {cleared}")
        # Counting goes on from 0.
        page.press("start-all")
        page.wait_js(counts, lambda c: re.fullmatch(r"state 1 · clients 0 · data [1-9]\d* · frame 0", c), 10,
                     "counting again from 0")
        page.press("stop-all")


def case_replaced(quelta, out):
    """A project that replaces another takes the data lines and the last
    read of its devices with it; reading the same project again keeps those
    of the devices it still holds."""
    with dev_page(quelta) as (page, _):
        ready(page)
        apply_on_free_ports(page, 2, lambda ports: e2e.project([
            e2e.tcp_device("old-a", ports[0], unit=1, simulations=[ramp("holding_registers", 0)]),
            e2e.tcp_device("old-b", ports[1], unit=1, simulations=[ramp("holding_registers", 0)])]))
        page.wait_js("return document.getElementById('data-lines').children.length;", 2, 10,
                     "the data lines of both devices")
        page.choose("old-a")
        page.fields(unit=1, area="holding_registers", address=0, quantity=2)
        check(page.press("read")["outcome"] == "ok", "Read")
        check("old-a" in page.js("return document.getElementById('data-summary').textContent;"),
              "the read's header does not name its device")

        # Read again: the same devices, everything stays.
        page.js("window.keptLine = document.querySelector('#data-lines [data-device=\"old-a\"]');")
        check(page.press("get-project")["outcome"] == "ok", "Reload")
        check(page.js("""return window.keptLine.isConnected &&
                         document.querySelectorAll('#values td').length === 2;"""),
              "Reload of the same project dropped its data")

        apply_on_free_ports(page, 1, lambda ports: e2e.project([
            e2e.tcp_device("new-c", ports[0], unit=1, simulations=[ramp("holding_registers", 0)])]))
        shown = """return {header: document.getElementById('data-summary').textContent,
                           box: document.getElementById('data').textContent,
                           lines: [...document.getElementById('data-lines').children]
                                    .map((l) => l.dataset.device)};"""
        page.wait_js(shown, {"header": "", "box": "", "lines": ["new-c"]}, 10, "the new project's data")
        time.sleep(2.5)  # the data lines are drawn again every 2 s
        check(page.js(shown) == {"header": "", "box": "", "lines": ["new-c"]},
              f"after the replacement: {page.js(shown)}")
        check(not any("old-" in t for t in data_lines(page)), f"{data_lines(page)}")
        page.press("stop-all")


def case_device_data(quelta, out):
    """Device data follows the chosen device into another project (the unit
    that addresses it, nothing of the old project's devices); a data line of
    a device in unit mode "any" says "any"; a frame that could not be
    decoded shows its reason, length and bytes, not a header of zeros."""
    with dev_page(quelta) as (page, _):
        ready(page)
        any_port, _ = apply_on_free_ports(page, 2, lambda ports: e2e.project([
            e2e.tcp_device("any-dev", ports[0], simulations=[ramp("holding_registers", 0)]),
            e2e.tcp_device("meter", ports[1], unit=7, simulations=[ramp("holding_registers", 0)])]))
        lines = "return Object.fromEntries([...document.getElementById('data-lines').children]" \
                ".map((l) => [l.dataset.device, l.textContent.split(/ +/).slice(3).join(' ')]));"
        page.wait_js(lines, lambda l: sorted(l) == ["any-dev", "meter"], 10, "the data lines")
        shown = page.js(lines)
        check(re.fullmatch(r"×\d+ units any", shown["any-dev"]) and
              re.fullmatch(r"×\d+ units 7", shown["meter"]), f"the data lines: {shown}")

        # A request of an unknown function: its frame line names the reason
        # and the bytes, and no unit, function or transaction.
        raw = e2e.RawTcp(any_port)
        check(raw.request(1, bytes([0x09, 0x01, 0x02])) is not None, "no reply to function 9")
        raw.close()
        frame = "return [...document.getElementById('log').children].map((l) => l.textContent)" \
                ".filter((t) => t.includes(' frame ') && t.includes('any-dev recv'));"
        got = page.wait_js(frame, lambda f: len(f) == 1, 10, "the undecodable frame's line")
        check(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3} frame   any-dev recv undecodable: unsupported Modbus "
                           r"function 0x09  \[10 bytes\] 00 01 00 00 00 04 01 09 01 02", got[0]),
              f"the undecodable frame: {got[0]!r}")

        page.choose("meter")
        check(page.js("return document.getElementById('unit').value;") == "7", "the meter's unit")
        page.fields(area="holding_registers", address=0, quantity=2)
        check(page.press("read")["outcome"] == "ok", "Read of the meter")
        # Another project with a device of the same id, on another unit.
        view = """return {unit: document.getElementById('unit').value,
                          device: document.getElementById('device').value,
                          header: document.getElementById('data-summary').textContent,
                          box: document.getElementById('data').textContent,
                          lines: document.getElementById('data-lines').children.length};"""
        ports = pages.distinct_free_ports(2)
        page.apply(e2e.project([e2e.tcp_device("other", ports[0]),
                                e2e.tcp_device("meter", ports[1], unit=3)]))
        check(page.js(view) == {"unit": "3", "device": "meter", "header": "", "box": "", "lines": 0},
              f"after the same id in another project: {page.js(view)}")
        time.sleep(2.5)  # the data lines are drawn again every 2 s
        check(page.js(view)["lines"] == 0, f"the old project's data lines came back: {data_lines(page)}")
        # The chosen device gone: the first one, in unit mode "any".
        page.fields(unit=9)
        ports = pages.distinct_free_ports(2)
        page.apply(e2e.project([e2e.tcp_device("any-2", ports[0]),
                                e2e.tcp_device("fixed-2", ports[1], unit=4)]))
        check(page.js(view) == {"unit": "1", "device": "any-2", "header": "", "box": "", "lines": 0},
              f"after the chosen device went: {page.js(view)}")
        # Read again, the same project keeps the unit given.
        page.fields(unit=9)
        check(page.press("get-project")["outcome"] == "ok", "Reload")
        check(page.js(view)["unit"] == "9", f"Reload changed the unit given: {page.js(view)}")


def case_reload_asks(quelta, out):
    """Reload with edits not applied asks first: keeping them leaves the
    text alone, discarding them reads the project; without edits it reads at
    once."""
    with dev_page(quelta) as (page, _):
        ready(page)
        text = "return document.getElementById('project').value;"
        edited = "return document.getElementById('edited').textContent;"
        applied = page.js(text)
        page.set_text(applied.replace('"Quelta Demo"', '"Edited"'))
        check(page.js(edited) == "(edited, not applied)", "no edit mark")
        for answer in ("reload-keep", "reload-discard"):
            st = page.press("get-project")
            check(st == {"action": "Reload", "outcome": "ask", "hint": None, "error": False,
                         "text": "Reload: the project text has edits that are not applied; "
                                 "reloading throws them away"}, f"Reload did not ask: {st}")
            answers = page.js("return [...document.querySelectorAll('#status button')].map((b) => b.id);")
            check(sorted(answers) == ["reload-discard", "reload-keep"], f"the answers: {answers}")
            check('"Edited"' in page.js(text), "the question threw the edits away")
            page.js(f"document.getElementById({json.dumps(answer)}).click();")
            page.wait_js("return document.getElementById('status').dataset.outcome;", "ok", 10)
            page.wait_js("return document.getElementById('get-project').disabled;", False)
            if answer == "reload-keep":
                check(page.status()["text"] == "Reload: cancelled, the edits are kept", f"{page.status()}")
                check('"Edited"' in page.js(text) and page.js(edited) == "(edited, not applied)",
                      "keeping the edits lost them")
        check(page.js(text) == applied and page.js(edited) == "", "Reload did not discard the edits")
        check(page.status()["text"] == "Reload: project read from the application", f"{page.status()}")
        st = page.press("get-project")
        check(st["outcome"] == "ok" and st["text"] == "Reload: project read from the application",
              f"Reload without edits: {st}")


def large_project(devices=200):
    """Devices like the demo's, each on a port of its own: some 270 KB of
    pretty text for 200."""
    with open(pages.DEMO_TEXT, encoding="utf-8") as f:
        demo = json.load(f)
    out = []
    for i in range(devices):
        d = json.loads(json.dumps(demo["devices"][0]))
        d["id"] = f"dev-{i:03}"
        d["connection"]["port"] = 30000 + i
        out.append(d)
    return dict(demo, devices=out)


def click(page, window, button):
    """A click of the mouse on `button` a moment after the keys before it, as
    a hand goes from the keys to the mouse: the window hands the page its
    keys one at a time and its clicks beside them, so a click at once would
    overtake keys still on their way."""
    time.sleep(1)
    x, y = page.js(f"""const r = document.getElementById({json.dumps(button)}).getBoundingClientRect();
                       return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];""")
    xdotool("mousemove", "--window", str(window.id), str(x), str(y), "click", "1")


def caret_after(page, marker):
    """Puts the caret of the project text after the first `marker`."""
    page.js(f"""const marker = {json.dumps(marker)};
        const text = document.getElementById("project");
        text.focus();
        const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {{
          const at = n.data.indexOf(marker);
          if (at >= 0) return getSelection().collapse(n, at + marker.length);
        }}
        throw new Error("no " + marker);""")


def first_difference(got, want):
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return (f"{len(got)} characters for {len(want)}, first differing at {at}: "
            f"{got[max(0, at - 30):at + 30]!r} for {want[max(0, at - 30):at + 30]!r}")


def wait_text(page, want, what, timeout=10):
    """Waits until the project text is `want`."""
    deadline = time.monotonic() + timeout
    while True:
        got = page.js("return document.getElementById('project').value;")
        if got == want:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: {first_difference(got, want)}")
        time.sleep(0.1)


def case_typing(quelta, out):
    """A project of 200 devices typed into by keyboard: what is typed is in
    the text where it was typed, also across the editor's blocks (a line
    break, a line joined, a long text pasted over everything), and Apply and
    Save as… clicked right after the keys take all of them."""
    with tempfile.TemporaryDirectory(prefix="quelta-page-typing-") as directory, \
            dev_page(quelta) as (page, _):
        ready(page)
        page.set_text(json.dumps(large_project()))
        check(page.press("set-project", 120)["outcome"] == "ok", "Apply of 200 devices")
        applied = page.js("return document.getElementById('project').value;")
        check(len(applied) > 250_000, f"{len(applied)} bytes")
        _, window = w.find_window()
        xdotool("windowfocus", "--sync", str(window.id))

        # A line break at the end of a block, a line joined at the start of
        # another: the text as a person sees it.
        blocks = page.js("""return [...document.getElementById("project").children]
                              .map((b) => b.textContent.length);""")
        check(len(blocks) > 10, f"the text in {len(blocks)} blocks")
        page.js("""const text = document.getElementById("project"); text.focus();
                   const b = text.children[0];
                   getSelection().collapse(b.firstChild, b.firstChild.data.length);""")
        xdotool("key", "Return")
        xdotool("type", "--delay", "0", "  ")
        end0 = blocks[0]
        want = applied[:end0] + "\n  " + applied[end0:]
        wait_text(page, want, "a line break at the end of a block")
        page.js("""const text = document.getElementById("project"); text.focus();
                   const b = text.children[2];
                   getSelection().collapse(b.firstChild, 0);""")
        start2 = blocks[0] + 3 + 1 + blocks[1] + 1
        xdotool("key", "BackSpace")
        want = want[:start2 - 1] + want[start2:]
        wait_text(page, want, "a line joined at the start of a block")

        # Apply right after the keys.
        caret_after(page, '"name": "')
        xdotool("type", "--delay", "0", "(new) ")
        click(page, window, "set-project")
        page.wait_js("return document.getElementById('set-project').disabled;", False, 120)
        st = page.status()
        check(st["action"] == "Apply" and st["outcome"] == "ok", f"Apply: {st}")
        name = page.js("return document.getElementById('project-name').textContent;")
        check(name == "— (new) Quelta Demo", f"Apply took another text: {name!r}")

        # A long text pasted over everything is cut into blocks once typing
        # rests, the caret staying at its end.
        pasted = json.dumps(large_project(), indent=1)
        subprocess.run(["xclip", "-selection", "clipboard"], input=pasted.encode(), check=True, timeout=30)
        caret_after(page, '"name": "')
        xdotool("key", "ctrl+a")
        xdotool("key", "ctrl+v")
        wait_text(page, pasted, "the pasted text", 30)
        page.wait_js("return document.getElementById('project').children.length;", lambda n: n > 10, 10,
                     "the pasted text in blocks")
        xdotool("key", "Return")  # xdotool types a "\n" as another key
        xdotool("type", "--delay", "0", "Z")
        wait_text(page, pasted + "\nZ", "keys after the paste")

        # Typed into the project's name, then Save as… at once.
        caret_after(page, '"name": "')
        typed = "Plant 7, hall B: "
        at = pasted.index('"name": "') + len('"name": "')
        want = pasted[:at] + typed + pasted[at:] + "\nZ"
        xdotool("type", "--delay", "0", typed)
        click(page, window, "save-file")
        path = os.path.join(directory, "plant.json")
        w.answer_dialog("Save project", ["ctrl+a", "ctrl+v", "Return"], path)
        page.wait_js("return document.getElementById('status').dataset.action;", "Save as", 60)
        check(page.status()["outcome"] == "ok", f"Save as: {page.status()}")
        with open(path, encoding="utf-8") as f:
            saved = f.read()
        check(saved == want, f"Save as did not save what was typed: {first_difference(saved, want)}")
        wait_text(page, want, "the text typed")


TEXT = "return document.getElementById('project').value;"
EDITED = "return document.getElementById('edited').textContent;"
FOCUS = "return document.activeElement.id || document.activeElement.nodeName;"


def key_stays_out(page, text, what):
    """A key typed while the focus is not in the project text stays out of it."""
    check(page.js(FOCUS) != "project", f"the focus {what}: {page.js(FOCUS)}")
    xdotool("type", "--delay", "0", "k")
    time.sleep(1)
    check(page.js(TEXT) == text, f"a key {what} went into the text: {first_difference(page.js(TEXT), text)}")


def focus_text(page):
    """The focus back in the project text without a click (which would put
    the caret where it clicks), as Tab brings it. (xdotool's shift+Tab
    reaches the page as an unidentified key.)"""
    page.js("document.getElementById('project').focus();")
    check(page.js(FOCUS) == "project", f"the focus did not come back: {page.js(FOCUS)}")


def line_column(text, at):
    start = text.rfind("\n", 0, at) + 1
    return text.count("\n", 0, at), at - start


def scroll_to(page, marker):
    """Scrolls the project text so that the line of `marker` is in the middle
    of its view, and puts the caret after `marker`; where the view is."""
    caret_after(page, marker)
    return page.js("""const text = document.getElementById("project");
        const r = getSelection().getRangeAt(0).getBoundingClientRect();
        text.scrollTop += r.top - text.getBoundingClientRect().top - text.clientHeight / 2;
        return text.scrollTop;""")


def text_spot(page, marker):
    """Where the first `marker` of the project text lies in the window."""
    return page.js(f"""const marker = {json.dumps(marker)};
        const walker = document.createTreeWalker(document.getElementById("project"), NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {{
          const at = n.data.indexOf(marker);
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(n, at);
          range.setEnd(n, at + marker.length);
          const r = range.getBoundingClientRect();
          return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
        }}
        throw new Error("no " + marker);""")


@contextlib.contextmanager
def keyboard_page(quelta, prefix):
    """The development page, ready, in a window that has the keyboard; a
    folder of the test's; the page's text."""
    with tempfile.TemporaryDirectory(prefix=prefix) as directory, dev_page(quelta) as (page, _):
        ready(page)
        _, window = w.find_window()
        xdotool("windowfocus", "--sync", str(window.id))
        yield directory, page, window, page.js(TEXT)


def case_caret(quelta, out):
    """When the page replaces the project text (Apply, Reload, Open…), the
    caret stays at its line and column, clamped to the new text, and the
    view keeps its scroll position; a click on a button takes the keys
    with the focus, and the caret comes back with the focus."""
    with keyboard_page(quelta, "quelta-page-caret-") as (directory, page, window, demo):

        # The caret after "502", a key, Apply: the keys after it go to the
        # button that has the focus, not into the text.
        caret_after(page, '"port": 502')
        xdotool("type", "--delay", "0", "0")
        applied = demo.replace('"port": 502', '"port": 5020')
        wait_text(page, applied, "the key before Apply")
        click(page, window, "set-project")
        page.wait_js("return document.getElementById('set-project').disabled;", False, 60)
        check(page.status()["outcome"] == "ok", f"Apply: {page.status()}")
        xdotool("type", "--delay", "0", "999")
        time.sleep(1)
        check(page.js(TEXT) == applied and page.js(EDITED) == "",
              f"keys after Apply went into the text: {first_difference(page.js(TEXT), applied)}")
        check(page.js(FOCUS) == "set-project", f"the focus after Apply: {page.js(FOCUS)}")
        # Back in the text: the caret where it was.
        focus_text(page)
        xdotool("type", "--delay", "0", "7")
        typed = demo.replace('"port": 502', '"port": 50207')
        wait_text(page, typed, "a key after the focus came back")
        # Any button takes the keys with the focus, and keeps it through
        # its action: its answer held back while WebKit draws the button
        # disabled, which gives the focus to the page.
        page.js(HOLD.replace("NAMES", json.dumps(["snapshot"])))
        click(page, window, "snapshot")
        page.wait_js("return window.held.length;", 1, 30, "the snapshot held back")
        page.js("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));")
        page.js("window.letGo(); window.holding.clear();")
        page.wait_js("return document.getElementById('snapshot').disabled;", False, 30)
        xdotool("type", "--delay", "0", "q")
        time.sleep(1)
        check(page.js(TEXT) == typed, f"a key after Snapshot: {first_difference(page.js(TEXT), typed)}")
        check(page.js(FOCUS) == "snapshot", f"the focus after Snapshot: {page.js(FOCUS)}")
        # A click into the text puts the caret where it clicks.
        x, y = text_spot(page, '"Quelta Demo"')
        xdotool("mousemove", "--window", str(window.id), str(x), str(y), "click", "1")
        time.sleep(0.5)
        xdotool("key", "End")
        xdotool("type", "--delay", "0", " ")
        typed = typed.replace('"Quelta Demo",', '"Quelta Demo", ')
        wait_text(page, typed, "a key after a click into the text")

        # 200 devices, the view in the middle of the text: Apply and Reload
        # keep the view and the caret's line and column.
        page.set_text(json.dumps(large_project()))
        check(page.press("set-project", 120)["outcome"] == "ok", "Apply of 200 devices")
        large = page.js(TEXT)
        top = scroll_to(page, '"id": "dev-100')
        check(top > 10_000, f"the view at {top}")
        xdotool("type", "--delay", "0", "X")
        large = large.replace('"dev-100"', '"dev-100X"')
        wait_text(page, large, "a key in the middle")
        for button, key in (("set-project", "Y"), ("get-project", "Z")):
            click(page, window, button)
            page.wait_js(f"return document.getElementById({json.dumps(button)}).disabled;", False, 120)
            check(page.status()["outcome"] == "ok", f"{button}: {page.status()}")
            view = page.js("return document.getElementById('project').scrollTop;")
            check(abs(view - top) <= 1, f"{button} moved the view from {top} to {view}")
            check(page.js(FOCUS) == button, f"the focus after {button}: {page.js(FOCUS)}")
            key_stays_out(page, large, f"after {button}")
            focus_text(page)
            xdotool("type", "--delay", "0", key)
            wait_text(page, large.replace('"dev-100X"', f'"dev-100X{key}"'), f"a key after {button}")
            xdotool("key", "BackSpace")
            wait_text(page, large, f"the key after {button} taken back")
            time.sleep(1.5)  # typing rests: the text is the applied one again

        # Open… of a shorter text: the caret clamped to it, on its last line.
        path = os.path.join(directory, "short.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(demo)
        at = large.index('"dev-100X"') + len('"dev-100X')
        check(line_column(large, at)[0] > demo.count("\n"), "the caret is not below the short text")
        click(page, window, "open-file")
        w.answer_dialog("Open project", ["ctrl+l", "ctrl+a", "ctrl+v", "Return"], path)
        page.wait_js("return document.getElementById('open-file').disabled;", False, 60)
        check(page.status()["text"] == f"Open: read {path}; Apply to use it", f"Open: {page.status()}")
        xdotool("windowfocus", "--sync", str(window.id))
        key_stays_out(page, demo, "after Open")
        focus_text(page)
        xdotool("type", "--delay", "0", "W")
        wait_text(page, demo + "W", "a key after Open")


# Holds back the application's answers to the named calls of the page until
# the test lets them go (window.letGo()), as a slow answer would come; and
# counts what is typed into the project text.
HOLD = """
const channel = window.webkit.messageHandlers.quelta;
const post = channel.postMessage;
window.held = [];
window.holding = new Set(NAMES);
channel.postMessage = function (body) {
  const answer = post.call(this, body);
  if (!window.holding.has(JSON.parse(body).cmd)) return answer;
  return new Promise((done) => window.held.push(() => done(answer)));
};
window.letGo = () => { for (const done of window.held.splice(0)) done(); };
window.typed = "";
document.getElementById("project").addEventListener("input", (e) => { window.typed += e.data ?? "?"; });
"""


def under_way(page, window, button, typed, held=True, marker='"port"'):
    """Clicks `button`, and while its call waits for its answer (held back,
    or as long as it takes), clicks into the project text on `marker` and
    types `typed`; what was shown typed."""
    x, y = text_spot(page, marker)
    look = """const style = getComputedStyle(document.getElementById("project"));
              return [style.color, style.backgroundColor, style.opacity];"""
    before = page.js(look)
    page.js("window.typed = '';")
    click(page, window, button)
    if held:
        page.wait_js("return window.held.length;", 1, 30, f"the call of {button} held back")
    # No call into the page from here until the keys are in: a page busy
    # with the answer would answer it only once it is drawn.
    xdotool("mousemove", "--window", str(window.id), str(x), str(y), "click", "1")
    xdotool("type", "--delay", "50", typed)
    if held:
        time.sleep(1)
        typed, looked = page.js("return window.typed;"), page.js(look)
        page.js("window.letGo();")
        check(typed != "" or looked != before,
              f"the text took no keys while {button} was under way, and did not show it: {looked}")
    page.wait_js(f"return document.getElementById({json.dumps(button)}).disabled;", False, 120,
                 f"the end of {button}")
    time.sleep(1)
    return page.js("return window.typed;")


def kept_or_never_shown(page, shown, answer, what, applied=True):
    """Keys typed while a call was under way were either never shown (the
    text is the answer) or kept (the text marked edited when the answer is
    the applied project), and not at the top of the text (its first two
    lines; the keys are typed further down)."""
    text = page.js(TEXT)
    if shown == "":
        check(text == answer, f"{what}: {first_difference(text, answer)}")
    else:
        top = [t.split("\n", 2)[:2] for t in (text, answer)]
        check(len(text) == len(answer) + len(shown) and top[0] == top[1] and
              (not applied or page.js(EDITED) == "(edited, not applied)"),
              f"{what}: {shown!r} shown, and then {first_difference(text, answer)}, "
              f"edit mark {page.js(EDITED)!r}")


def case_keys_under_way(quelta, out):
    """Keys typed while Apply, Reload or Open… wait for their answer are
    never shown and then lost: the text takes no keys meanwhile, and shows
    it; with 2,000 devices, keys typed while the page draws the answer do
    not land at the top of the text."""
    with keyboard_page(quelta, "quelta-page-keys-") as (directory, page, window, demo):
        page.js(HOLD.replace("NAMES", json.dumps(["set_project", "get_project", "read_text_file"])))

        caret_after(page, '"port": 502')
        xdotool("type", "--delay", "0", "0")
        applied = demo.replace('"port": 502', '"port": 5020')
        wait_text(page, applied, "the key before Apply")
        shown = under_way(page, window, "set-project", "12345")
        check(page.status()["outcome"] == "ok", f"Apply: {page.status()}")
        kept_or_never_shown(page, shown, applied, "keys typed while Apply waited")
        time.sleep(1.5)  # typing rests: the edit mark says whether the text is the applied one

        # Reload, once the text is the applied one again.
        page.set_text(applied)
        shown = under_way(page, window, "get-project", "67890")
        check(page.status()["outcome"] == "ok", f"Reload: {page.status()}")
        kept_or_never_shown(page, shown, applied, "keys typed while Reload waited")

        path = os.path.join(directory, "opened.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write(demo)
        page.set_text(applied)
        x, y = text_spot(page, '"port"')
        page.js("window.typed = '';")
        click(page, window, "open-file")
        w.answer_dialog("Open project", ["ctrl+l", "ctrl+a", "ctrl+v", "Return"], path)
        page.wait_js("return window.held.length;", 1, 30, "the read of the file held back")
        xdotool("windowfocus", "--sync", str(window.id))
        xdotool("mousemove", "--window", str(window.id), str(x), str(y), "click", "1")
        xdotool("type", "--delay", "50", "24680")
        time.sleep(1)
        page.js("window.letGo();")
        page.wait_js("return document.getElementById('open-file').disabled;", False, 60, "the end of Open")
        time.sleep(1)
        shown = page.js("return window.typed;")
        check(page.status()["outcome"] == "ok", f"Open: {page.status()}")
        kept_or_never_shown(page, shown, demo, "keys typed while Open read the file", applied=False)
        page.js("window.holding.clear();")

        # 2,000 devices: as long as the call and the drawing of its answer
        # take; no answer held back.
        page.set_text(json.dumps(large_project(2000), indent=2))
        shown = under_way(page, window, "set-project", "1234567890" * 3, held=False, marker='"name"')
        check(page.status()["outcome"] == "ok", f"Apply of 2,000 devices: {page.status()}")
        # The answer, asked for again by the test's hand.
        answer = page.js("return await window.__QUELTA__.invoke('get_project');")
        kept_or_never_shown(page, shown, answer, "keys typed while 2,000 devices were applied")


def case_save_as_start(quelta, out):
    """Save as… starts at the file last opened or saved (the chooser's name
    and folder), and at project.json in the working folder before either."""
    with tempfile.TemporaryDirectory(prefix="quelta-page-save-") as directory:
        here = os.path.join(directory, "here")
        files = os.path.join(directory, "projects")
        os.mkdir(here)
        os.mkdir(files)
        with dev_page(quelta, preexec_fn=lambda: os.chdir(here)) as (page, _):
            ready(page)
            _, window = w.find_window()

            def save(keys, clipboard=None):
                click(page, window, "save-file")
                w.answer_dialog("Save project", keys, clipboard)
                page.wait_js("return document.getElementById('save-file').disabled;", False, 60,
                             "the end of Save as")
                st = page.status()
                check(st["action"] == "Save as" and st["outcome"] == "ok", f"Save as: {st}")
                path = st["text"].removeprefix("Save as: saved ")
                with open(path, encoding="utf-8") as f:
                    check(f.read() == page.js(TEXT), f"{path} does not hold the text")
                os.remove(path)  # so that a save of it again asks no question
                return path

            def saved_at(path, keys, what, clipboard=None):
                got = save(keys, clipboard)
                check(got == path, f"{what} saved {got}, want {path}")

            saved_at(os.path.join(here, "project.json"), ["Return"], "the first Save as")
            opened = os.path.join(files, "other.json")
            with open(opened, "w", encoding="utf-8") as f:
                f.write(page.js(TEXT).replace('"Quelta Demo"', '"Other"'))
            click(page, window, "open-file")
            w.answer_dialog("Open project", ["ctrl+l", "ctrl+a", "ctrl+v", "Return"], opened)
            page.wait_js("return document.getElementById('status').dataset.action;", "Open", 60)
            check(page.status()["outcome"] == "ok", f"Open: {page.status()}")
            os.remove(opened)
            saved_at(opened, ["Return"], "Save as after Open…")
            second = os.path.join(files, "second.json")
            saved_at(second, ["ctrl+a", "ctrl+v", "Return"], "Save as another name", second)
            saved_at(second, ["Return"], "Save as after a Save as")


def drop_low_port_right():
    """In the child before it runs the program: the right to bind ports below
    1024 leaves its bounding set, so even root runs it as an ordinary user
    would (an ordinary user has no such right to drop)."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE = 24, 10
    if libc.prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0 and os.geteuid() == 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def case_privileged_port(quelta, out):
    """The first hour: the demo device on port 502 cannot start for an
    ordinary user; the page says why and what to do, the port is changed in
    the text, and the README's mbpoll reads the demo's input registers."""
    with dev_page(quelta, preexec_fn=drop_low_port_right) as (page, _):
        ready(page)
        st = page.press("start-all")
        check(st["outcome"] == "error" and st["text"] == "Start all: I/O error: failed to bind TCP "
              "listener 0.0.0.0:502: Permission denied (os error 13)", f"Start all: {st}")
        check(st["hint"] and "setcap cap_net_bind_service" in st["hint"] and "Apply" in st["hint"],
              f"no hint next to the error: {st}")
        check(page.rows() == [["dev-1", "stopped", "0"]], f"{page.rows()}")
        _, window = w.find_window()
        time.sleep(3)  # the web view may show its previous picture for a moment
        pages.take_screenshot(window, out, "page-port-502.png")
        text = page.js("return document.getElementById('project').value;")
        check(text.count('"port": 502') == 1, "the demo text has no port 502")
        for _ in range(5):
            port = e2e.free_port()
            page.set_text(text.replace('"port": 502', f'"port": {port}'))
            check(page.press("set-project")["outcome"] == "ok", "Apply")
            st = page.press("start-all")
            if st["outcome"] == "ok":
                break
        check(st["outcome"] == "ok" and st["hint"] is None, f"Start all: {st}")
        page.wait_js("return document.querySelector('tr[data-device=\"dev-1\"] .state').textContent;",
                     "running", what="the demo device running")
        run = subprocess.run(["mbpoll", "-m", "tcp", "-a", "1", "-r", "1", "-c", "4", "-t", "3",
                              "-p", str(port), "-1", "127.0.0.1"], capture_output=True, text=True,
                             timeout=30)
        check(run.returncode == 0, f"mbpoll: {run.stdout} {run.stderr}")
        values = e2e.mbpoll_values(run.stdout)
        check(len(values) == 4, f"mbpoll: {run.stdout}")
        # Input registers 0 and 1 hold the sine (25 ± 10) as a float, high
        # word first; 2 the ramp from 0 to 100; 3 nothing.
        sine = struct.unpack(">f", struct.pack(">HH", values[0] & 0xFFFF, values[1] & 0xFFFF))[0]
        check(15.0 <= sine <= 35.0 and 0 <= values[2] <= 100 and values[3] == 0, f"mbpoll: {run.stdout}")
        page.press("stop-all")


def button_places(page):
    return page.js("""return [...document.querySelectorAll("button")].map((b) => {
        const r = b.getBoundingClientRect(); return [b.id, r.x, r.y, r.width, r.height]; });""")


def case_layout(quelta, out):
    """500 devices and a read of 2,000 points: every section scrolls inside
    itself, the page does not, and no button moves."""
    with dev_page(quelta) as (page, _):
        ready(page)
        _, window = w.find_window()
        before = button_places(page)
        first = e2e.free_port()
        proj = e2e.project([e2e.tcp_device(f"dev-{i:03}", first if i == 0 else 20000 + i, unit=1)
                            for i in range(500)])
        for i, d in enumerate(proj["devices"]):
            d["name"] = f"Modbus 网关 {i}"
        page.set_text(json.dumps(proj, ensure_ascii=False))
        # Long work shows that it is under way until the answer.
        working = page.js("""const b = document.getElementById("set-project"); b.click();
                             return [b.disabled, document.getElementById("project-busy")
                                       .classList.contains("on")];""")
        check(working == [True, True], f"Apply of 500 devices under way: {working}")
        page.wait_js("return document.getElementById('set-project').disabled;", False, 60)
        check(page.status()["outcome"] == "ok", f"Apply: {page.status()}")
        check(len(page.rows()) == 500 and len(page.options()) == 500, "500 devices")
        check(page.js("return document.getElementById('project-busy').classList.contains('on');") is False,
              "still working after the answer")
        page.choose("dev-000")
        check(page.press("start-device")["outcome"] == "ok", "Start device")
        page.fields(unit=1, area="holding_registers", address=0, quantity=2000)
        check(page.press("read")["outcome"] == "ok", "Read of 2,000 points")
        check(page.js("return document.querySelectorAll('#values td').length;") == 2000, "2,000 values")
        after = button_places(page)
        check(after == before, f"buttons moved: {[(a, b) for a, b in zip(before, after) if a != b]}")
        boxes = page.js("""const box = (e) => ({scrolls: e.scrollHeight > e.clientHeight,
                                                 inside: e.getBoundingClientRect().bottom <= innerHeight});
            return {devices: box(document.querySelector("#devices").parentElement),
                    data: box(document.getElementById("data")),
                    page: document.documentElement.scrollHeight <= innerHeight &&
                          document.documentElement.scrollWidth <= innerWidth};""")
        check(boxes == {"devices": {"scrolls": True, "inside": True},
                        "data": {"scrolls": True, "inside": True}, "page": True}, f"layout: {boxes}")
        # The web view may show its previous picture for a moment after a change.
        time.sleep(3)
        pages.take_screenshot(window, out, "page-500-devices.png")
        # At the window's smallest size every button is still in view.
        xdotool("windowsize", "--sync", str(window.id), "1080", "680")
        page.wait_js("return [innerWidth, innerHeight];", [1080, 680], what="the smaller window")
        small = page.js("""return {page: document.documentElement.scrollHeight <= innerHeight &&
                                         document.documentElement.scrollWidth <= innerWidth,
            out: [...document.querySelectorAll("button")].filter((b) => {
              const r = b.getBoundingClientRect();
              return r.bottom > innerHeight || r.right > innerWidth || r.width === 0; }).map((b) => b.id)};""")
        check(small == {"page": True, "out": []}, f"at 1080 x 680: {small}")
        page.press("stop-all")


CASES = ["state_events", "error_cleared", "invalid_text", "log_bound", "privileged_port", "layout",
         "stop_reason", "long_reason", "counts", "replaced", "device_data", "reload_asks", "typing",
         "caret", "keys_under_way", "save_as_start"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "quelta-page"))
    parser.add_argument("case", choices=CASES)
    args = parser.parse_args()
    return w.run_case(globals()["case_" + args.case], args.quelta, args.out)


if __name__ == "__main__":
    sys.exit(main())
