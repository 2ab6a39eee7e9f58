// The test's hand on the development page: page_peer_test.py serves the page
// with this script added at its end. It takes commands from the test's server
// (GET /next), each a script body run as an async function in the page, and
// posts what it gave or threw (/reply). It only reads and clicks what a
// person would see and click; the page itself is served unchanged otherwise.
(function () {
  "use strict";
  const post = (path, value) => fetch(path, { method: "POST", body: JSON.stringify(value) });
  const text = (e) => (typeof e === "string" ? e : String(e && e.message !== undefined ? e.message : e));

  async function handle(command) {
    let reply;
    try {
      const body = new Function(`return (async () => {\n${command.args}\n})();`);
      const value = await body();
      reply = { id: command.id, ok: value === undefined ? null : value };
    } catch (e) {
      reply = { id: command.id, err: text(e) };
    }
    await post("/reply", reply);
  }

  async function main() {
    await post("/ready", location.href);
    for (;;) {
      let r;
      try {
        r = await fetch("/next");
      } catch (e) {
        await new Promise((done) => setTimeout(done, 200));
        continue;
      }
      if (r.status !== 200) continue;
      handle(await r.json());
    }
  }
  window.addEventListener("load", () => { main(); });
})();
