"""Start-up of the real program under Xvfb: from the spawn of the process to the page's navigation,
its first contentful paint (the toolbar and the list area drawn) and its load event, read from the
page's own performance timeline against the wall clock taken at the spawn.

    PYTHONPATH=native/tests/program VOCALITH_PROGRAM=build/tests/vocalith \
        python3 native/tests/e2e/bench_startup.py [RUNS]

Prints min / median / max over RUNS runs (default 10) after one warm-up run that is not counted."""
import os
import sys
import time

from harness import ProgramTest

TIMELINE = """
(async () => {
  // The first frame after the load event has been drawn, too.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
  const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
  const nav = performance.getEntriesByType('navigation')[0];
  return { origin: performance.timeOrigin, fcp: paint['first-contentful-paint'] ?? null,
           load: nav.loadEventEnd, list: !!document.querySelector('.list-area a.empty-list') };
})()
"""


def one_run():
    run = ProgramTest()
    run.setUp()
    try:
        spawned = time.time() * 1000
        program = run.start()
        page = program.page()
        page.wait_for("document.readyState === 'complete' && "
                      "performance.getEntriesByType('navigation')[0].loadEventEnd > 0 && "
                      "performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')")
        t = page.evaluate(TIMELINE)
        if not t["list"] or t["fcp"] is None:
            raise RuntimeError(f"the page was not drawn: {t}")
        return {"navigation start": t["origin"] - spawned,
                "first contentful paint": t["origin"] + t["fcp"] - spawned,
                "load event end": t["origin"] + t["load"] - spawned}
    finally:
        run.doCleanups()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    one_run()
    results = [one_run() for _ in range(runs)]
    print(f"start-up of {os.environ.get('VOCALITH_PROGRAM', 'build/tests/vocalith')}, {runs} runs, "
          "Qt WebEngine under Xvfb, from the spawn")
    for key in results[0]:
        values = sorted(r[key] for r in results)
        print(f"  {key}: min {values[0]:.0f} ms, median {values[len(values) // 2]:.0f} ms, max {values[-1]:.0f} ms")


if __name__ == "__main__":
    main()
