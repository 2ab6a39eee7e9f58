#!/usr/bin/python3
"""What a page costs its web process while the demo device runs: the program
in a window (under Xvfb) on a page, the demo project with its port moved to
a free one, applied and started through the page's own buttons, and the CPU
time of the program's web process (and of the program) read from
/proc/PID/stat over a fixed time.

  page_cpu.py --quelta Q [--seconds 10] [--rounds 3] [--page PATH ...]

Each round measures a reference first, a page that listens to the four
events and does nothing with them (what the bridge itself costs), then each
page given (the development page when none is). The table gives the share
of one core each process used, and the web process's against the
reference's of the same round. Nothing else should run on the display."""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "apps", "quelta", "tests", "window"))
import page_peer_test as dev  # noqa: E402  (the page with the test's hand)
import window_peer_test as window  # noqa: E402
import procs  # noqa: E402
from procs import TICKS, cpu_ticks, web_process  # noqa: E402

e2e = dev.e2e
DEMO_TEXT = os.path.join(SOURCE, "libs", "tooling", "modbus", "tarvo-quelta-project", "tests", "data",
                         "demo_project.json")

# The reference: the bridge's listeners and nothing more.
LISTENER_PAGE = b"""<!doctype html><meta charset="utf-8"><title>listener</title>
<script>
for (const name of ["quelta:state", "quelta:clients", "quelta:data", "quelta:frame"]) {
  window.__QUELTA__.event.listen(name, () => {});
}
</script><body></body>"""




class BenchPage(dev.DevPage):
    """Serves the page under measure (the server's `page_bytes`) with the hand."""

    def do_GET(self):
        if self.path not in ("/", "/index.html"):
            return super().do_GET()
        body = self.server.page_bytes.replace(b"</body>", b'<script src="/harness.js"></script>\n</body>')
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Bench(dev.Dev):
    Handler = BenchPage
    page_bytes = b""


def measure(quelta, page_bytes, seconds, settle):
    """The web process's and the program's share of one core over `seconds`
    with the demo device running."""
    Bench.page_bytes = page_bytes
    with open(DEMO_TEXT, encoding="utf-8") as f:
        demo = f.read()
    with window.running(quelta, "index.html", server_class=Bench) as (page, program):
        dev.pages.ready(page)
        for _ in range(5):
            port = e2e.free_port()
            text = demo.replace('"port": 502', f'"port": {port}')
            started = page.js(f"""
                const text = {json.dumps(text)};
                const apply = document.getElementById("set-project");
                if (!apply) {{
                  await window.__QUELTA__.invoke("set_project", {{json: text}});
                  await window.__QUELTA__.invoke("start");
                  return true;
                }}
                document.getElementById("project").value = text;
                apply.click();
                // The page's Apply is done once the application holds the text.
                for (let i = 0; i < 100; ++i) {{
                  if (await window.__QUELTA__.invoke("get_project") === text) break;
                  await new Promise((done) => setTimeout(done, 50));
                }}
                document.getElementById("start-all").click();
                for (let i = 0; i < 100; ++i) {{
                  const s = await window.__QUELTA__.invoke("snapshot");
                  if (s.active_devices === 1) return true;
                  await new Promise((done) => setTimeout(done, 50));
                }}
                return false;""")
            if started:
                break
        else:
            raise AssertionError("the demo device did not start")
        web = web_process(program.proc.pid)
        if web is None:
            raise AssertionError("no web process")
        # The page's first drawing and the start's own work are over.
        time.sleep(settle)
        t0, w0, p0 = time.monotonic(), cpu_ticks(web), cpu_ticks(program.proc.pid)
        time.sleep(seconds)
        t1, w1, p1 = time.monotonic(), cpu_ticks(web), cpu_ticks(program.proc.pid)
        counts = page.js("return document.getElementById('counts')?.textContent ?? '';")
        span = (t1 - t0) * TICKS
        return (w1 - w0) / span, (p1 - p0) / span, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=10,
                        help="seconds from the start to the measure: the page's first drawing is slow")
    parser.add_argument("--page", action="append", default=[],
                        help="a page file to measure (default: the development page)")
    args = parser.parse_args()
    pages = args.page or [os.path.join(SOURCE, "apps", "quelta", "page", "index.html")]
    subjects = [("listener only", LISTENER_PAGE)]
    for path in pages:
        with open(path, "rb") as f:
            subjects.append((os.path.relpath(path, SOURCE) if path.startswith(SOURCE) else path, f.read()))

    print(f"demo device running, {args.seconds:g} s per measure; share of one core")
    print(f"{'round':>5}  {'page':<40}  {'web process':>11}  {'program':>8}  {'web / reference':>15}")
    for r in range(1, args.rounds + 1):
        reference = None
        for name, body in subjects:
            web, program, _ = measure(args.quelta, body, args.seconds, args.settle)
            if reference is None:
                reference = web
            ratio = web / reference if reference else float("inf")
            print(f"{r:>5}  {name[-40:]:<40}  {web:>11.3f}  {program:>8.3f}  {ratio:>15.1f}", flush=True)


if __name__ == "__main__":
    procs.run(main)
