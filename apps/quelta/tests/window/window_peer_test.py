#!/usr/bin/python3
"""The program against a real display: run it under xvfb-run with a test page
that this test serves itself on 127.0.0.1:1421.

  window_peer_test.py --quelta PATH CASE

Cases: no_display, page_bridge, window_hints, close_request, dialogs, drop,
colour_scheme, no_portal."""

import argparse
import contextlib
import errno
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "Tarvo Quelta"


class Page(http.server.BaseHTTPRequestHandler):
    """Serves the test page and takes what it posts back."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append(self.path)
        if self.path == "/dir":
            body = self.server.dir.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path in ("/", "/index.html"):
            body = open(os.path.join(HERE, self.server.page), "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_error(404)

    def do_POST(self):
        self.server.seen.append(self.path)
        length = int(self.headers.get("Content-Length", "0"))
        value = json.loads(self.rfile.read(length) or b"null")
        with self.server.cond:
            if self.path == "/event":
                self.server.events.append(value)
            else:
                self.server.posts[self.path] = value
            self.server.cond.notify_all()
        self.send_response(204)
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    Handler = Page

    def __init__(self, page="index.html", directory=""):
        super().__init__(("127.0.0.1", 1421), self.Handler, bind_and_activate=False)
        # CTest keeps these tests apart; a test of another build on the same
        # machine may still hold the port for a while.
        deadline = time.monotonic() + 120
        while True:
            try:
                self.server_bind()
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                    self.server_close()
                    raise
                time.sleep(0.5)
        self.server_activate()
        self.page = page
        self.dir = directory
        self.seen = []
        self.posts = {}
        self.events = []  # posted to /event, in order
        self.cond = threading.Condition()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def wait_post(self, path, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while path not in self.posts:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {path} within {timeout} s; requests: {self.seen}")
                self.cond.wait(left)
            return self.posts[path]

    def wait_events(self, until, timeout):
        """The events posted so far, once one of them satisfies `until`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(until(e) for e in self.events):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"events so far: {self.events}")
                self.cond.wait(left)
            return list(self.events)


def program_env():
    env = dict(os.environ)
    env["GSETTINGS_BACKEND"] = "memory"
    env["NO_AT_BRIDGE"] = "1"
    return env


# What GLib's log handler prints for a critical or a warning, of any log
# domain ("(quelta:42): Gtk-CRITICAL **: ...", "** (quelta:42): WARNING **: ...").
GLIB_COMPLAINT = re.compile(r"^.*\b(CRITICAL|WARNING) \*\*.*$", re.MULTILINE)


class Program:
    """The program, in a process group of its own so its web processes go with
    it. Its output goes to files (a pipe nobody reads would stall it), which
    `wait` and `stop` read."""

    def __init__(self, path, env=None, args=(), preexec_fn=None):
        self.home = tempfile.mkdtemp(prefix="quelta-window-test-")
        env = dict(env or program_env())
        env["HOME"] = self.home
        env["XDG_CACHE_HOME"] = os.path.join(self.home, "cache")
        env["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        self.out_path = os.path.join(self.home, "stdout")
        self.err_path = os.path.join(self.home, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([path, *args], env=env, stdout=out, stderr=err,
                                         start_new_session=True, preexec_fn=preexec_fn)
        self.out = ""
        self.err = ""

    def _read_output(self):
        for name, path in (("out", self.out_path), ("err", self.err_path)):
            try:
                with open(path, "rb") as f:
                    setattr(self, name, f.read().decode(errors="replace"))
            except OSError:
                pass

    def wait(self, timeout, what="the program was to end"):
        """The exit status and standard error, once the program ended; its
        standard output is kept in `out`. A program still running `timeout`
        seconds later fails with `what` and what each of its threads waits
        in."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{what} and the program still runs {timeout} s later\n"
                                 f"{thread_dump(self.proc.pid)}") from None
        self._read_output()
        return self.proc.returncode, self.err

    def stop(self):
        kill_group(self.proc)
        self._read_output()
        shutil.rmtree(self.home, ignore_errors=True)

    def complaints(self):
        """The GLib criticals and warnings the program printed (once stopped)."""
        return [m.group(0) for m in GLIB_COMPLAINT.finditer(self.err)]

    def check_clean(self):
        """Fails on any GLib critical or warning the program printed: each
        one is a call the program got wrong."""
        found = self.complaints()
        check(not found, "the program printed GLib criticals or warnings:\n" + "\n".join(found))


def thread_dump(pid):
    """What each thread of a process and of its children waits in: the
    kernel's wait channel, and the stacks when gdb is there."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(c) for c in f.read().split()]
    except OSError:
        pass
    lines = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                lines.append(f"process {p} {f.read().strip()}:")
            for tid in sorted(os.listdir(f"/proc/{p}/task"), key=int):
                with open(f"/proc/{p}/task/{tid}/comm") as f:
                    comm = f.read().strip()
                with open(f"/proc/{p}/task/{tid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open(f"/proc/{p}/task/{tid}/wchan") as f:
                    wchan = f.read().strip()
                lines.append(f"  {tid} {comm} {state} {wchan}")
        except OSError:
            continue
        if shutil.which("gdb"):
            r = subprocess.run(["gdb", "-p", str(p), "-batch", "-nx", "-ex", "thread apply all bt 25"],
                               capture_output=True, text=True, timeout=120)
            lines += [line for line in r.stdout.splitlines() if line.startswith(("Thread", "#"))]
    return "\n".join(lines)


def kill_group(proc):
    """Ends a process this test started, with everything it started."""
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


class PrivateBus:
    """A session bus of the test's own; `env` is the program's environment on it."""

    def __enter__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.env = program_env()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.proc.stdout.readline().strip()
        return self

    def __exit__(self, *exc):
        kill_group(self.proc)


@contextlib.contextmanager
def running(quelta, page="index.html", env=None, directory="", server_class=Server,
            preexec_fn=None):
    """The test's server on `page` and the program, for the length of a with
    block; a block that passed fails still when the program printed a GLib
    critical or warning."""
    server = server_class(page, directory)
    p = Program(quelta, env, preexec_fn=preexec_fn)
    try:
        yield server, p
    finally:
        p.stop()
        server.shutdown()
        server.server_close()
        found = p.complaints()
        if found:
            print("GLib criticals and warnings of the program:\n" + "\n".join(found), file=sys.stderr)
    p.check_clean()


def find_window(title=TITLE, timeout=30):
    """The X window of this title, once it is mapped."""
    from Xlib import X, display
    d = display.Display()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        stack = [d.screen().root]
        while stack:
            w = stack.pop()
            try:
                if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
                    return d, w
                stack.extend(w.query_tree().children)
            except Exception:
                pass
        time.sleep(0.2)
    raise AssertionError(f"no mapped window titled {title!r}")


def normal_hints(props):
    """The WM_NORMAL_HINTS block of xprop's output: its line and the indented ones after it."""
    lines = props.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("WM_NORMAL_HINTS"):
            block = [line]
            for more in lines[i + 1:]:
                if not more.startswith(("\t", " ")):
                    break
                block.append(more)
            return "\n".join(block)
    return ""


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def case_no_display(quelta):
    env = program_env()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = Program(quelta, env)
    try:
        code, err = p.wait(60)
    finally:
        p.stop()
    check(code == -signal.SIGABRT, f"exit {code}, want abort; stderr: {err}")
    check("Failed to initialize gtk backend!: " in err, f"stderr: {err}")


def case_page_bridge(quelta):
    with running(quelta) as (server, p):
        r = server.wait_post("/result", 60)
        check("crashed" not in r, f"the page failed: {r}")
        check(r["bridge"] is True, "no window.__QUELTA__")
        want = {
            "name": {"ok": "Tarvo Quelta"},
            "version": {"ok": "0.1.0"},
            "unknown": {"err": "Command no_such_command not found"},
            "unknown_bytes": {"err": "Command no_such_command not found"},
            "message": {"err": "Command dialog.message not allowed by ACL"},
            "set_title": {"err": "Command window.set_title not allowed by ACL"},
            "not_offered": {"err": "Command menu.new not found"},
            "inner_size": {"ok": {"width": 1440, "height": 900}},
            "title": {"ok": TITLE},
            "theme": {"ok": "light"},
            "resizable": {"ok": True},
            "windows": {"ok": ["main"]},
            "bad_args": {"err": "invalid args `path` for command `path.basename`: invalid type: "
                                "integer `7`, expected a string"},
            "emit": {"ok": None},
            "events": [
                {"name": "test:ping", "payload": {"n": 1, "s": "Modbus \u7f51\u5173 \"q\" \u2028"}},
                {"name": "test:ping", "payload": [2]},
            ],
            "after_unlisten": 2,
            "bad_listen": {"err": "invalid event name `bad name`: only letters, digits, '-', "
                                  "'/', ':' and '_' are allowed"},
        }
        for key, value in want.items():
            check(r.get(key) == value, f"{key}: got {r.get(key)!r}, want {value!r}")
        still = server.wait_post("/still-here", 30)
        check(still == {"still": {"ok": "Tarvo Quelta"}}, f"after the refused navigation: {still}")
        elsewhere = [s for s in server.seen if "elsewhere" in s]
        check(not elsewhere, f"another origin was reached: {elsewhere}")


def case_window_hints(quelta):
    with running(quelta) as (server, p):
        _, window = find_window()
        wid = str(window.id)
        props = subprocess.run(["xprop", "-id", wid], capture_output=True, text=True,
                               timeout=30).stdout
        check(f'WM_NAME(STRING) = "{TITLE}"' in props or f'WM_NAME(UTF8_STRING) = "{TITLE}"' in props,
              f"title: {props}")
        hints = normal_hints(props)
        check("program specified minimum size: 1080 by 680" in hints, f"hints: {hints}")
        check("maximum size" not in hints, f"a maximum size is set: {hints}")
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True,
                              timeout=30).stdout
        check("Width: 1440" in info and "Height: 900" in info, f"geometry: {info}")


def close_window(display, window):
    """Asks the window to close as a window manager does."""
    from Xlib import X, protocol
    protocols = display.intern_atom("WM_PROTOCOLS")
    delete = display.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    display.flush()


def case_close_request(quelta):
    with running(quelta) as (server, p):
        d, window = find_window()
        server.wait_post("/result", 60)  # the page is up and running
        close_window(d, window)
        code, err = p.wait(60)
        check(code == 0, f"exit {code}, want 0; stderr: {err}")


def xdotool(*args):
    """Runs xdotool with `args` (keys, the mouse, the window)."""
    subprocess.run(["xdotool", *args], check=True, timeout=120)


def answer_dialog(title, keys, clipboard=None):
    """Answers the file chooser titled `title` by keyboard, as a person would.
    A typed path would race the chooser's completion: it is pasted."""
    _, window = find_window(title)
    if clipboard is not None:
        subprocess.run(["xclip", "-selection", "clipboard"], input=clipboard.encode(), check=True,
                       timeout=30)
    wid = str(window.id)
    xdotool("windowfocus", "--sync", wid)
    time.sleep(0.5)  # the chooser settles its focus after mapping
    # A paste arrives asynchronously (the entry asks xclip for the text): the
    # key that confirms waits for it.
    for key in keys:
        xdotool("key", "--clearmodifiers", key)
        time.sleep(0.5 if key == "ctrl+v" else 0.1)


def case_dialogs(quelta):
    with tempfile.TemporaryDirectory(prefix="quelta-dialogs-") as directory:
        existing = os.path.join(directory, "project.json")
        with open(existing, "w") as f:
            f.write("{}")
        saved = os.path.join(directory, "saved.json")
        with running(quelta, "dialogs.html", directory=directory) as (server, _):
            answer_dialog("Open project", ["ctrl+l", "ctrl+a", "ctrl+v", "Return"], existing)
            answer_dialog("Save project", ["ctrl+a", "ctrl+v", "Return"], saved)
            answer_dialog("Choose files", ["Escape"])
            r = server.wait_post("/result", 60)
        want = {
            "open": {"ok": existing},
            "save": {"ok": saved},
            "cancel": {"ok": None},
            "bad": {"err": "invalid args `multiple` for command `dialog.open`: invalid type: "
                           "string \"yes\", expected a boolean"},
        }
        for key, value in want.items():
            check(r.get(key) == value, f"{key}: got {r.get(key)!r}, want {value!r}")


def drag(start, end, release_at=None):
    """Presses at `start`, moves to `end` in steps, and releases at `release_at`
    (default `end`), moving there in steps too."""
    def move(a, b):
        for i in range(1, 11):
            x = a[0] + (b[0] - a[0]) * i // 10
            y = a[1] + (b[1] - a[1]) * i // 10
            xdotool("mousemove", str(x), str(y))
            time.sleep(0.1)
    xdotool("mousemove", str(start[0]), str(start[1]))
    time.sleep(0.3)
    xdotool("mousedown", "1")
    move(start, end)
    if release_at is not None:
        move(end, release_at)
    time.sleep(0.3)
    xdotool("mouseup", "1")


def case_drop(quelta):
    with tempfile.TemporaryDirectory(prefix="quelta-drop-") as directory, \
            running(quelta, "drop.html") as (server, _):
        dropped = os.path.join(directory, "dropped.json")
        with open(dropped, "w") as f:
            f.write("{}")
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"),
                                   dropped, "1550", "100"], env=program_env(),
                                  start_new_session=True)
        try:
            find_window(TITLE)
            find_window("drag source")
            ready = server.wait_post("/ready", 60)
            # A file dropped onto the page: enter with the paths, over, drop.
            drag((1650, 200), (700, 450))
            events = server.wait_events(lambda e: e["name"] == "shell:drag-drop", 30)
            names = [e["name"] for e in events]
            check(names[0] == "shell:drag-enter", f"events: {names}")
            check("shell:drag-over" in names, f"events: {names}")
            check("shell:drag-leave" not in names, f"a drop is no leave: {names}")
            enter, drop = events[0]["payload"], events[-1]["payload"]
            check(names[-1] == "shell:drag-drop", f"events: {names}")
            check(enter["paths"] == [dropped] and drop["paths"] == [dropped], f"{enter} {drop}")
            check(abs(drop["position"]["x"] - 700) <= 2 and abs(drop["position"]["y"] - 450) <= 2,
                  f"drop position: {drop}")
            # A drag that comes back out and ends elsewhere: enter ... leave.
            before = len(events)
            drag((1650, 200), (700, 450), release_at=(1650, 250))
            events = server.wait_events(lambda e: e["name"] == "shell:drag-leave", 30)
            names = [e["name"] for e in events[before:]]
            check(names[0] == "shell:drag-enter" and names[-1] == "shell:drag-leave",
                  f"events: {names}")
            check("shell:drag-drop" not in names, f"events: {names}")
            # The page is still the page: no navigation to the file.
            time.sleep(0.5)
            check(server.seen.count("/") == 1, f"the page was loaded again: {server.seen}")
            check(ready.startswith("http://localhost:1421/"), f"page: {ready}")
        finally:
            kill_group(source)


def case_colour_scheme(quelta):
    """A portal on a bus of the test's own: the window follows its setting."""
    with PrivateBus() as bus:
        portal = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_portal.py")],
                                  env=bus.env, stdout=subprocess.PIPE, text=True,
                                  start_new_session=True)
        try:
            check(portal.stdout.readline().strip() == "ready", "the fake portal did not start")
            with running(quelta, "theme.html", bus.env) as (server, _):
                dark = server.wait_post("/dark", 60)
                check(dark["dark"] is True, f"window.theme never read dark: {dark}")
                portal.send_signal(signal.SIGUSR1)
                light = server.wait_post("/light", 60)
                check(light["light"] is True, f"window.theme never read light: {light}")
        finally:
            kill_group(portal)


def case_no_portal(quelta):
    """A session bus without a portal: GTK's theme decides, nothing fails."""
    with PrivateBus() as bus:
        with running(quelta, "index.html", bus.env) as (server, _):
            r = server.wait_post("/result", 60)
            check(r.get("theme") == {"ok": "light"}, f"theme: {r.get('theme')}")
            check(r.get("name") == {"ok": TITLE}, f"name: {r.get('name')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("case", choices=["no_display", "page_bridge", "window_hints",
                                         "close_request", "dialogs", "drop", "colour_scheme",
                                         "no_portal"])
    args = parser.parse_args()
    return run_case(globals()["case_" + args.case], args.quelta)


def run_case(case, *args):
    """Runs one case; its exit status."""
    try:
        case(*args)
    except AssertionError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
