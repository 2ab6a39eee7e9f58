#!/usr/bin/python3
"""Typing into a large project text: the program in a window (under Xvfb) on
a page, a project of 200 devices (some 270 KB of pretty text) applied
through the page's Apply, and keys typed into the project text with xdotool,
as a person types.

  page_typing.py --quelta Q [--rounds 3] [--keys 30] [--page PATH ...]

For each page (the development page when none is given), in each round:
- the lag of each key typed at 10 keys a second: from the key event's time
  stamp to the first animation frame after the text changed (the key is on
  the screen then), its median, 95th percentile and largest;
- the keys a second at full speed: as many keys typed without a pause, until
  the text holds them all.
Both are read in the page (performance.now() and the event's time stamp) and
the typed text is checked in the page's text afterwards. The last column is
each page's median lag against the first page's of the same round. Nothing
else should run on the display."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE, "apps", "quelta", "tests", "window"))
import page_cpu  # noqa: E402  (the page under measure with the test's hand)
import page_peer_test as dev  # noqa: E402
import procs  # noqa: E402
import window_peer_test as window  # noqa: E402

DEVICES = 200


# Watches the project text: each key's lag, and where the caret is put.
WATCH = """
const text = document.getElementById("project");
window.lags = [];
let stamp = 0;
text.addEventListener("keydown", (e) => { stamp = e.timeStamp; }, true);
text.addEventListener("input", () => {
  const from = stamp;
  requestAnimationFrame(() => { window.lags.push(performance.now() - from); });
}, true);
// The caret after the project's name, in a textarea or in an editable block.
const marker = '"name": "';
text.focus();
if (text.setSelectionRange) {
  const at = text.value.indexOf(marker) + marker.length;
  text.setSelectionRange(at, at);
} else {
  const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const at = n.data.indexOf(marker);
    if (at >= 0) { getSelection().collapse(n, at + marker.length); break; }
  }
}
return text.value.length;
"""


def type_keys(keys, delay_ms):
    subprocess.run(["xdotool", "type", "--delay", str(delay_ms), keys], check=True, timeout=600)


def measure(quelta, page_bytes, keys):
    page_cpu.Bench.page_bytes = page_bytes
    with window.running(quelta, "index.html", server_class=page_cpu.Bench) as (page, _):
        dev.ready(page)  # the page's own first Reload is over
        proj = dev.large_project(DEVICES)
        page.js(f"""const text = document.getElementById("project");
                    text.value = {json.dumps(json.dumps(proj))};
                    text.dispatchEvent(new Event("input"));""")
        st = page.press("set-project", 120)
        if st["outcome"] != "ok":
            raise AssertionError(f"Apply: {st}")
        _, win = window.find_window()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win.id)], check=True, timeout=30)
        size = page.js(WATCH)
        before = page.js("return document.getElementById('project').value;")
        time.sleep(1)

        paced = "q" * keys
        type_keys(paced, 100)
        page.wait_js("return window.lags.length;", keys, 600, "the paced keys")
        lags = sorted(page.js("return window.lags;"))

        page.js("window.lags = [];")
        fast = "w" * keys
        began = time.monotonic()
        type_keys(fast, 0)
        page.wait_js("return window.lags.length;", keys, 600, "the keys at full speed")
        rate = keys / (time.monotonic() - began)

        after = page.js("return document.getElementById('project').value;")
        at = before.index('"name": "') + len('"name": "')
        if after != before[:at] + paced + fast + before[at:]:
            raise AssertionError("the text does not hold what was typed where it was typed")
        return size, lags, rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quelta", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keys", type=int, default=30)
    parser.add_argument("--page", action="append", default=[],
                        help="a page file to measure (default: the development page)")
    args = parser.parse_args()
    pages = args.page or [os.path.join(SOURCE, "apps", "quelta", "page", "index.html")]
    subjects = []
    for path in pages:
        with open(path, "rb") as f:
            subjects.append((os.path.relpath(path, SOURCE) if path.startswith(SOURCE) else path, f.read()))

    print(f"{DEVICES} devices in the project text; {args.keys} keys at 10 a second, then as many at full speed")
    print(f"{'round':>5}  {'page':<36}  {'text':>8}  {'median ms':>9}  {'p95 ms':>7}  {'max ms':>7}  "
          f"{'keys/s':>7}  {'median / first':>14}")
    for r in range(1, args.rounds + 1):
        reference = None
        for name, body in subjects:
            size, lags, rate = measure(args.quelta, body, args.keys)
            median = statistics.median(lags)
            p95 = lags[min(len(lags) - 1, round(0.95 * (len(lags) - 1)))]
            if reference is None:
                reference = median
            print(f"{r:>5}  {name[-36:]:<36}  {size:>8}  {median:>9.1f}  {p95:>7.1f}  {lags[-1]:>7.1f}  "
                  f"{rate:>7.1f}  {median / reference:>14.3f}", flush=True)


if __name__ == "__main__":
    procs.run(main)
