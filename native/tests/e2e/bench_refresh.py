"""A refresh of 5,000 rows in the real program under Xvfb. The queue is filled with 5,000 tasks
through the page's bridge (`create`, one after the other), then a file is added as a user adds it
(Open, the open dialog, New's OK), whose flow ends in `get_tasks` and the table's rendering. Timed
in the page from the click on OK to the rows in the document and to the next frame after them;
`create` and `get_tasks` alone are timed through the bridge for comparison.

    PYTHONPATH=native/tests/program:native/tests/e2e VOCALITH_PROGRAM=build/tests/vocalith \
        python3 native/tests/e2e/bench_refresh.py [PROGRAM_RUNS]

Each program run (default 3) refreshes three times: into the empty table, then twice over the
rows shown."""
import subprocess
import sys

from driver import Driver
from harness import ProgramTest, wait_until

TASKS = 5000
REFRESHES = 3

FILL = """
(async (path, n) => {
  const begin = performance.now();
  for (let i = 0; i < n; i++) {
    const a = await window.__post({ cmd: 'create', path, lang: 'auto', output: 'srt' });
    if (!('ok' in a)) throw new Error(a.err);
  }
  return performance.now() - begin;
})
"""

# Bridge round trips alone: `get_tasks` of the whole queue, and one more `create`.
ROUND_TRIPS = """
(async (path) => {
  const time = async (message) => { const b = performance.now(); await window.__post(message); return performance.now() - b; };
  const getTasks = [];
  for (let i = 0; i < 5; i++) getTasks.push(await time({ cmd: 'get_tasks' }));
  return { getTasks, create: await time({ cmd: 'create', path, lang: 'auto', output: 'srt' }) };
})
"""

# Armed before the click: the time of the click on OK, then of the rows in the document and of the
# frame after them. The table's body holds only the rows near its view, but it is as high as all
# of them (2rem, 32 px, a row).
ARM = """
(n) => {
  window.__refresh = new Promise((resolve) => {
    let clicked = null;
    document.addEventListener('click', (e) => { if (e.target.closest('button.ok')) clicked = performance.now(); },
                              { capture: true, once: true });
    const observer = new MutationObserver(() => {
      const body = document.querySelector('tbody');
      if (clicked === null || !body || body.scrollHeight !== n * 32) return;
      observer.disconnect();
      const inDocument = performance.now() - clicked;
      requestAnimationFrame(() => setTimeout(() => resolve([inDocument, performance.now() - clicked])));
    });
    observer.observe(document.body, { subtree: true, childList: true });
  });
  return true;
}
"""


def summary(values):
    v = sorted(values)
    return f"min {v[0]:.0f} ms, median {v[len(v) // 2]:.0f} ms, max {v[-1]:.0f} ms"


def one_program():
    run = ProgramTest()
    run.setUp()
    try:
        audio = run.root / "audio"
        audio.mkdir()
        wav = audio / "talk.wav"
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", str(wav), "synth", "1", "sine", "440"],
                       check=True)
        program = run.start()
        run.window = program.window()
        page = program.page()
        ui = Driver(page)
        fill_ms = page.evaluate(f"({FILL})({str(wav)!r}, {TASKS})")
        trips = page.evaluate(f"({ROUND_TRIPS})({str(wav)!r})")
        refreshes = []
        count = TASKS + 1  # the one more `create` above
        for _ in range(REFRESHES):
            count += 1
            ui.click(".toolbar a.open")
            wait_dialog(run, program)
            run.xdotool("type", "--delay", "5", str(audio))
            run.xdotool("key", "Return")
            run.xdotool("type", "--delay", "5", '"talk.wav"')
            run.xdotool("key", "Return")
            ui.wait("!!document.querySelector('button.ok')", "the New dialog")
            page.evaluate(f"({ARM})({count})")
            ui.click("button.ok")
            refreshes.append(page.evaluate("window.__refresh"))
            ui.wait("!document.querySelector('button.ok')", "the New dialog closed")
        return fill_ms, trips, refreshes
    finally:
        run.doCleanups()


def wait_dialog(run, program):
    def focused_dialog():
        w = run.focused()
        return w if w != run.window and run.xdotool("getwindowname", str(w), check=False) == "Open" else None
    wait_until(focused_dialog, "the open dialog")


def main():
    programs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    fills, get_tasks, creates, into_empty, over_shown = [], [], [], [], []
    for _ in range(programs):
        fill_ms, trips, refreshes = one_program()
        fills.append(fill_ms)
        get_tasks += trips["getTasks"]
        creates.append(trips["create"])
        into_empty.append(refreshes[0])
        over_shown += refreshes[1:]
    print(f"refresh of {TASKS:,} rows in the program, Qt WebEngine under Xvfb, {programs} program runs")
    print(f"  {TASKS:,} creates through the bridge, one after the other: {summary(fills)}")
    print(f"  get_tasks of {TASKS + 1:,} tasks through the bridge: {summary(get_tasks)} ({len(get_tasks)} calls)")
    print(f"  one create at {TASKS:,} tasks: {summary(creates)}")
    for name, pairs in (("into the empty table", into_empty), ("over the rows shown", over_shown)):
        print(f"  New's OK to the rows in the document, {name}: {summary([p[0] for p in pairs])} ({len(pairs)} runs)")
        print(f"  New's OK to the next frame, {name}: {summary([p[1] for p in pairs])}")


if __name__ == "__main__":
    main()
