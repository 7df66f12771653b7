#!/usr/bin/env python3
"""Start-up time from the start of the process to the page's load event, and memory at rest,
of the program and of a bare Qt WebEngine window loading the same page from a custom scheme.
The two are started in turn (A B A B ...); both are reached through the remote debugging port,
which each then has open. The load time is the page's own performance.timing.loadEventEnd
against the wall clock read just before the process was started.

Usage (under an X server; as root the engine needs QTWEBENGINE_DISABLE_SANDBOX=1):
  startup_bench.py --program build/bin/vocalith --bare build/native/bench/startup/startup_bare_window \
      --dump build/tests/vocalith_dump_assets [--runs 10] [--rest 3]
  startup_bench.py --once program|bare ...   one start to the load event, then end (for timing the
                                              whole command from outside)
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "program"))
import cdp  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory_kib(pid):
    """(RSS, PSS) in KiB summed over the process tree."""
    rss = pss = 0
    for p in tree(pid):
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


class Sandbox:
    """Private HOME, data, runtime and temporary folders for the runs."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="vocalith-startup-"))
        for d in ("home", "data", "run", "tmp"):
            (self.root / d).mkdir()
        (self.root / "run").chmod(0o700)

    def env(self, port):
        env = dict(os.environ)
        env.update(HOME=str(self.root / "home"), XDG_DATA_HOME=str(self.root / "data"),
                   XDG_RUNTIME_DIR=str(self.root / "run"), TMPDIR=str(self.root / "tmp"),
                   QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}")
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def one_run(command, sandbox, rest):
    """Milliseconds from the start to the load event, and the memory `rest` seconds later."""
    port = free_port()
    env = sandbox.env(port)
    started = time.time()
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        page = cdp.Page(port, url_prefix="")
        deadline = time.monotonic() + 60
        while True:
            end = page.evaluate("performance.timing.loadEventEnd")
            if end:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the page never finished loading")
            time.sleep(0.02)
        load_ms = end - started * 1000
        memory = None
        if rest:
            time.sleep(rest)
            memory = memory_kib(proc.pid)
        page.close()
        return load_ms, memory
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def spread(values):
    return f"median {statistics.median(values):7.1f}  min {min(values):7.1f}  max {max(values):7.1f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--dump", required=True, help="the tool that writes the program's asset table")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--rest", type=float, default=3.0, help="seconds at rest before the memory is read")
    parser.add_argument("--once", choices=["program", "bare"])
    parser.add_argument("--bare-preload", default="",
                        help="libraries the bare window loads first (LD_PRELOAD), to tell the cost of the "
                             "program's own libraries from that of its shell")
    args = parser.parse_args()

    sandbox = Sandbox()
    try:
        page_dir = sandbox.root / "page"
        subprocess.run([args.dump, str(page_dir)], check=True)
        bare = [args.bare, str(page_dir)]
        if args.bare_preload:
            bare = ["env", f"LD_PRELOAD={args.bare_preload}"] + bare
        commands = {"program": [args.program], "bare": bare}
        if args.once:
            one_run(commands[args.once], sandbox, 0)
            return
        one_run(commands["program"], sandbox, 0)  # warm-up: page cache, first configuration file
        one_run(commands["bare"], sandbox, 0)
        loads = {"program": [], "bare": []}
        rss = {"program": [], "bare": []}
        pss = {"program": [], "bare": []}
        ratios = []
        for _ in range(args.runs):
            pair = {}
            for name in ("program", "bare"):
                load_ms, (r, p) = one_run(commands[name], sandbox, args.rest)
                loads[name].append(load_ms)
                rss[name].append(r / 1024)
                pss[name].append(p / 1024)
                pair[name] = load_ms
            ratios.append(pair["program"] / pair["bare"])
        print(f"runs: {args.runs} pairs, memory read {args.rest:g} s after the load event")
        for name in ("program", "bare"):
            print(f"{name:8} start to load event, ms: {spread(loads[name])}")
        print(f"ratio program/bare (pair by pair): median {statistics.median(ratios):.3f}  min {min(ratios):.3f}  max {max(ratios):.3f}")
        for name in ("program", "bare"):
            print(f"{name:8} memory of the process tree, MiB: RSS {spread(rss[name])}")
            print(f"{'':8}                                 PSS {spread(pss[name])}")
        print(json.dumps({"load_ms": loads, "ratios": ratios, "rss_mib": rss, "pss_mib": pss}))
    finally:
        sandbox.remove()


if __name__ == "__main__":
    main()
