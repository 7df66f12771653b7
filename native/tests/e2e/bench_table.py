"""The task table with 5,000 rows in the real program under Xvfb, the stand-in recogniser exiting
at once. Two kinds of program run:

  table  5,000 tasks queued through the bridge, one more added as a user adds it (Open, the open
         dialog, New's OK), timed from the click on OK to the next frame (a refresh into the empty
         table); memory of the whole process tree (PSS, after a garbage collection) with the
         window empty, with the tasks queued but not yet shown, with the rows shown and after
         Clear (the `clean` command).
  batch  5,001 tasks as above, the table scrolled to its end, then Start: how long after the
         worker's last log line the page shows the last row Done; how long a request made of
         the page (an evaluation through the debugging port, one each half second, answered or
         not) waits for its answer while the batch runs; the page's work for each "task/changed"
         of the batch.

The page's work for one event: from the bridge's parsing of the event's message through the
page's handler, its rendering and the layout that follows (forced at the end), on the page's
script thread.

    PYTHONPATH=native/tests/program:native/tests/e2e VOCALITH_PROGRAM=build/tests/vocalith \\
        python3 native/tests/e2e/bench_table.py [table|batch] [RUNS] [--cap SECONDS]

`--cap` bounds the wait for the last Done after the worker's last line (default 1200 s); a run
that reaches it reports the lag as at least the cap."""
import argparse
import datetime
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import cdp
from bench_refresh import summary, wait_dialog
from driver import Driver
from harness import STANDIN_MODEL, ProgramTest, linked_copies, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "startup"))
import startup_bench  # noqa: E402

TASKS = 5000
SETTLE_S = 3

# Times each "task/changed": its begin when the bridge parses the message (the shell's script
# calls the global JSON.parse), its end in a microtask queued by a listener registered after the
# page's own, so after the page's rendering, with the layout forced there.
TIME_EVENTS = """
(() => {
  if (window.__eventCost) return true;
  window.__eventCost = [];
  let begin = null;
  const parse = JSON.parse;
  JSON.parse = function (text, ...rest) {
    const started = performance.now();
    const value = parse.call(this, text, ...rest);
    if (value && value.event && value.event.event === 'task/changed') begin = started;
    return value;
  };
  window.__VOCALITH_IPC__.onEvent((record) => {
    if (record.event !== 'task/changed' || begin === null) return;
    const from = begin;
    begin = null;
    queueMicrotask(() => {
      void document.body.offsetHeight;
      window.__eventCost.push(performance.now() - from);
    });
  });
  return true;
})()
"""

# Armed before the click on New's OK: resolves with the milliseconds from the click to the frame
# after the table's first row is in the document.
ARM_REFRESH = """
(() => {
  window.__refresh = new Promise((resolve) => {
    let clicked = null;
    document.addEventListener('click', (e) => { if (e.target.closest('button.ok')) clicked = performance.now(); },
                              { capture: true, once: true });
    const observer = new MutationObserver(() => {
      if (clicked === null || !document.querySelector('tbody tr')) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - clicked)));
    });
    observer.observe(document.body, { subtree: true, childList: true });
  });
  return true;
})()
"""

# Scrolls the table to its end and watches its last row (number `n`): window.__lastDone is the
# wall-clock time (ms) at which that row first reads Done.
WATCH_LAST = """
(async (n) => {
  const body = document.querySelector('tbody');
  body.scrollTop = body.scrollHeight;
  const last = () => [...body.querySelectorAll('tr')].find((tr) => tr.cells[0].textContent.trim() === String(n));
  while (!last()) await new Promise((r) => requestAnimationFrame(r));
  window.__lastDone = null;
  const row = last();
  new MutationObserver(() => {
    if (window.__lastDone === null && row.cells[3].textContent.trim() === 'Done') window.__lastDone = Date.now();
  }).observe(row, { subtree: true, childList: true, characterData: true });
  return true;
})
"""


def tree_memory_kib(root_pid):
    """Memory of a process and all its descendants (the engine's helpers), in KiB: PSS, and its
    anonymous and shared-memory part, which other programs mapping the same libraries (the
    colleagues' web engines on a shared machine) do not move; that part also for the program's
    own process alone (the native core, Qt and the engine's browser side)."""
    total = {"pss": 0, "own": 0, "own_main": 0}
    for pid in startup_bench.tree(root_pid):
        try:
            fields = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:])
        except OSError:
            continue
        kib = lambda name: int(fields.get(name, "0 kB").split()[0])
        total["pss"] += kib("Pss")
        total["own"] += kib("Pss_Anon") + kib("Pss_Shmem")
        if pid == root_pid:
            total["own_main"] += kib("Pss_Anon") + kib("Pss_Shmem")
    return total


class Requests:
    """Requests made of the page at a steady pace, as a user's clicks would come, whether or not
    the earlier ones have been answered: an evaluation every `every` seconds over a connection of
    its own to the debugging port; `waits()` gives how long each waited for its answer."""

    def __init__(self, port, every=0.5):
        self.page = cdp.Page(port)
        self.page.ws.sock.settimeout(None)
        self.every = every
        self.sent = {}
        self.answered = {}
        self.stopping = threading.Event()
        self.sender = threading.Thread(target=self._send)
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        self.sender.start()

    def _send(self):
        n = 0
        while not self.stopping.is_set():
            n += 1
            self.sent[n] = time.monotonic()
            self.page.ws.send_text(json.dumps({"id": n, "method": "Runtime.evaluate", "params": {"expression": "1"}}))
            self.stopping.wait(self.every)

    def _read(self):
        while True:
            message = json.loads(self.page.ws.recv_text())
            if message.get("id") == 0:  # the last one, answered after all others
                return
            if "id" in message:
                self.answered[message["id"]] = time.monotonic()

    def waits(self):
        """Stops sending; once every request has been answered, their waits in ms."""
        self.stopping.set()
        self.sender.join()
        self.page.ws.send_text(json.dumps({"id": 0, "method": "Runtime.evaluate", "params": {"expression": "0"}}))
        self.reader.join()
        self.page.close()
        return [(self.answered[n] - self.sent[n]) * 1000 for n in sorted(self.sent)]


def log_time_ms(line):
    stamp = line.split(" ", 1)[0]
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return when.timestamp() * 1000


class Bench(ProgramTest):
    """One program run; setUp/doCleanups by hand, outside a test runner."""

    def runTest(self):
        pass

    def begin(self):
        self.setUp()
        audio = self.root / "audio"
        audio.mkdir()
        self.wav = audio / "talk.wav"
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", str(self.wav), "synth", "1", "sine", "440"],
                       check=True)
        self.many = linked_copies(self.wav, audio / "many", [f"recording-{i:04}.wav" for i in range(1, TASKS + 1)])
        (self.app_data / "model").mkdir(parents=True)
        (self.app_data / "model" / "ggml-tiny.bin").write_bytes(STANDIN_MODEL)
        self.program = self.start(VOCALITH_STANDIN_SLEEP_MS=None)
        self.window = self.program.window()
        self.page = self.program.page()
        # A request waits as long as the page's thread is busy, which can be minutes.
        self.page.ws.sock.settimeout(None)
        self.ui = Driver(self.page)
        self.page.evaluate(TIME_EVENTS)

    def memory_mib(self):
        time.sleep(SETTLE_S)
        self.page.call("HeapProfiler.collectGarbage")
        time.sleep(1)
        return {k: v / 1024 for k, v in tree_memory_kib(self.program.proc.pid).items()}

    def fill(self):
        self.ui.create_many(self.many)

    def refresh(self):
        """One more task through Open and New's OK; the time from the click on OK to the frame
        after the rows."""
        self.ui.click(".toolbar a.open")
        wait_dialog(self, self.program)
        self.xdotool("type", "--delay", "5", str(self.wav.parent))
        self.xdotool("key", "Return")
        self.xdotool("type", "--delay", "5", f'"{self.wav.name}"')
        self.xdotool("key", "Return")
        self.ui.wait("!!document.querySelector('button.ok')", "the New dialog")
        self.page.evaluate(ARM_REFRESH)
        self.ui.click("button.ok")
        ms = self.page.evaluate("window.__refresh")
        self.ui.wait("!document.querySelector('button.ok')", "the New dialog closed")
        return ms

    def event_costs(self):
        return self.page.evaluate("window.__eventCost.splice(0)")

    def log_tail(self, suffix):
        return next((l for l in reversed(self.log_lines()) if l.endswith(suffix)), None)


def table_run():
    b = Bench()
    b.begin()
    try:
        empty = b.memory_mib()
        b.fill()
        filled = b.memory_mib()
        refresh_ms = b.refresh()
        shown = b.memory_mib()
        b.program.invoke("clean")
        b.ui.wait("!document.querySelector('tbody')", "the empty table", 600)
        cleared = b.memory_mib()
        return {"refresh_ms": refresh_ms, "empty": empty, "filled": filled, "shown": shown, "cleared": cleared}
    finally:
        b.doCleanups()


def batch_run(cap_s):
    b = Bench()
    b.begin()
    try:
        b.fill()
        b.refresh()
        total = TASKS + 1
        b.page.evaluate(f"({WATCH_LAST})({total})")
        b.event_costs()
        last_line = f"task {total} finished successfully"
        requests = Requests(b.program.port)
        b.program.invoke("start")
        worker_end = None
        deadline = None
        lag_ms = None
        while True:
            shown_at = b.page.evaluate("window.__lastDone")
            line = worker_end or b.log_tail(last_line)
            if line and worker_end is None:
                worker_end = line
                deadline = time.monotonic() + cap_s
            if shown_at is not None and worker_end:
                lag_ms = shown_at - log_time_ms(worker_end)
                break
            if deadline is not None and time.monotonic() > deadline:
                break
            time.sleep(0.5)
        first = log_time_ms(next(l for l in b.log_lines() if l.endswith("starting task 1")))
        worker_s = (log_time_ms(worker_end) - first) / 1000
        waits = requests.waits() if lag_ms is not None else []
        costs = b.event_costs() if lag_ms is not None else []
        return {"lag_ms": lag_ms, "cap_ms": cap_s * 1000, "waits": waits, "worker_s": worker_s, "costs": costs,
                "after": b.memory_mib() if lag_ms is not None else None}
    finally:
        b.doCleanups()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]


def median_of(values):
    v = sorted(values)
    return f"{v[len(v) // 2]:.0f} ({', '.join(f'{x:.0f}' for x in values)})"


def costs_line(costs):
    return (f"median {percentile(costs, 0.5):.2f} ms, 95th {percentile(costs, 0.95):.2f} ms, "
            f"max {max(costs):.2f} ms ({len(costs)} events)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["table", "batch"])
    parser.add_argument("runs", type=int, nargs="?", default=3)
    parser.add_argument("--cap", type=float, default=1200)
    args = parser.parse_args()
    results = []
    for run in range(args.runs):
        results.append(table_run() if args.kind == "table" else batch_run(args.cap))
        print(f"run {run + 1}: " + json.dumps({k: v for k, v in results[-1].items() if k not in ("costs", "waits")}),
              flush=True)
    print(f"{args.kind}, {TASKS:,} rows, Qt WebEngine under Xvfb, {args.runs} program runs")
    if args.kind == "table":
        print(f"  refresh into the empty table, New's OK to the next frame: "
              f"{summary([r['refresh_ms'] for r in results])}")
        for kind, what in (("pss", "PSS"), ("own", "anonymous PSS"), ("own_main", "anonymous PSS, the main process")):
            print(f"  {what} of the process tree, MiB, median (each run):")
            for name in ("empty", "filled", "shown", "cleared"):
                print(f"    {name}: {median_of([r[name][kind] for r in results])}")
            for name, minus in (("shown", "empty"), ("shown", "filled"), ("cleared", "empty")):
                print(f"    {name} minus {minus}: {median_of([r[name][kind] - r[minus][kind] for r in results])}")
    else:
        for i, r in enumerate(results, 1):
            lag = f"{r['lag_ms']:.0f} ms" if r["lag_ms"] is not None else f"more than {r['cap_ms'] / 1000:.0f} s"
            print(f"  run {i}: worker {r['worker_s']:.0f} s for {TASKS + 1:,} tasks; last Done shown {lag} after the"
                  f" worker's last line; requests answered in median {percentile(r['waits'], 0.5):.0f} ms,"
                  f" worst {max(r['waits']):.0f} ms ({len(r['waits'])} requests, one each half second until the"
                  f" last Done)")
            if r["costs"]:
                print(f"         page work per task/changed: {costs_line(r['costs'])}; after the batch: PSS"
                      f" {r['after']['pss']:.0f} MiB, anonymous {r['after']['own']:.0f} MiB")


if __name__ == "__main__":
    main()
