"""The real program under a private Xvfb, with HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and TMPDIR
in a temporary folder of each test, its page reached through the remote debugging port."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import wave
from pathlib import Path

import cdp
import x11

PROGRAM = Path(os.environ.get("VOCALITH_PROGRAM", "build/tests/vocalith")).resolve()
DUMP_ASSETS = Path(os.environ.get("VOCALITH_DUMP_ASSETS", "build/tests/vocalith_dump_assets")).resolve()
WAIT = 60  # seconds: a bound on waiting for something that should happen, never a measurement
DEFAULT_CONFIG = '{"device":"GPU","model":"Tiny"}'
# What the stand-in recogniser takes for a model: a file that begins with the ggml magic.
STANDIN_MODEL = b"lmgg a stand-in model"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")



def write_wav(path, seconds=1):
    """A silent 16 kHz mono WAV of whole seconds: audio that `create` takes."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"\0\0" * 16000 * seconds)
    return path


def linked_copies(source, folder, names):
    """Hard links to `source` in a new `folder`, one for each name: files of their own for the
    program, in a folder that the open dialog does not list."""
    folder.mkdir()
    paths = [folder / name for name in names]
    for path in paths:
        os.link(source, path)
    return paths


# Posts one message through the page's bridge; resolves with {ok: value} or {err: text}.
# A message whose __invokeKey is null is sent without one.
BRIDGE_HELPER = """
window.__post = (message) => new Promise((resolve) => {
  const b = window.__VOCALITH_IPC__;
  message.callback = b.register((v) => resolve({ ok: v }));
  message.error = b.register((e) => resolve({ err: e }));
  if (!('__invokeKey' in message)) message.__invokeKey = b.invokeKey;
  else if (message.__invokeKey === null) delete message.__invokeKey;
  b.post(message);
});
window.__events = [];
window.__VOCALITH_IPC__.onEvent((record) => window.__events.push(record));
true
"""


def process_stat(pid):
    """(state, process group) of the process numbered `pid`, or None once there is none."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            # "pid (comm) state ppid pgrp ...": comm may hold anything, ")" too.
            fields = f.read().rsplit(b")", 1)[1].split()
        return fields[0].decode(), int(fields[2])
    except (OSError, IndexError, ValueError):
        return None


def processes():
    """(pid, state, process group) of every process whose /proc entry could be read."""
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (stat := process_stat(entry)) is not None:
            yield int(entry), *stat


def running_in_group(pgid):
    """Processes of the process group that still run; zombies don't count."""
    return [pid for pid, state, group in processes() if group == pgid and state not in ("Z", "X")]


def open_process(pid, is_ours):
    """A pidfd of process `pid` when `is_ours(pid)` holds once it is open, else None. The check
    is then of the descriptor's own process or, should that have ended since, of a later holder
    of its number, which no signal through the descriptor reaches."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return None
    if is_ours(pid):
        return fd
    os.close(fd)
    return None


def kill_process(fd):
    """SIGKILL through a pidfd, which reaches its own process or, once that has ended, none."""
    try:
        signal.pidfd_send_signal(fd, signal.SIGKILL)
    except ProcessLookupError:
        pass
    finally:
        os.close(fd)


def carries(pid, entry):
    """True when the environment of process `pid` holds `entry` ("NAME=value")."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return entry.encode() in f.read().split(b"\0")
    except OSError:
        return False


def processes_of(home):
    """The running processes (zombies aside) whose HOME is `home`: a test's program, the engine's
    helpers, which run in sessions of their own, and whatever the program started."""
    entry = f"HOME={home}"
    return [pid for pid, state, _ in processes() if state not in ("Z", "X") and carries(pid, entry)]


class HeldGroup:
    """The processes running in group `pgid` now, held so that what is left of them can be
    killed later without touching a process that has taken over one of their numbers since
    (under `ctest -j`, another test's program can lead a group of a freed number). Take it
    while the group's processes are known to run."""

    def __init__(self, pgid):
        def in_group(pid):
            stat = process_stat(pid)
            return stat is not None and stat[1] == pgid and stat[0] not in ("Z", "X")
        self.fds = [fd for pid in running_in_group(pgid) if (fd := open_process(pid, in_group)) is not None]

    def kill(self):
        fds, self.fds = self.fds, []
        for fd in fds:
            kill_process(fd)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Xvfb:
    """A private X server, handed out once it answers a connection. One that ends before that
    (its number may already be someone else's) is replaced by a new one."""

    ATTEMPTS = 3

    def __init__(self, screens=1):
        reasons = []
        for _ in range(self.ATTEMPTS):
            display = self._start(screens)
            if display is not None and x11.wait_for_server(display, self.proc.poll, WAIT):
                self.display = display
                return
            self.proc.terminate()
            self.proc.wait()
            reasons.append(self.messages())
            self._errors.close()
        raise RuntimeError("Xvfb did not start: " + " / ".join(reasons))

    def messages(self):
        """The end of what the server wrote to its standard error."""
        self._errors.seek(0)
        return self._errors.read().decode(errors="replace").strip()[-2000:] or "no message"

    def check(self):
        """Raises with the server's own words once it has ended."""
        if self.proc.poll() is not None:
            raise RuntimeError(f"Xvfb {self.display} ended with {self.proc.returncode}: {self.messages()}")

    def _start(self, screens):
        """Starts the server; its display, or None when it ended before naming one."""
        self._errors = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        screen_args = [arg for n in range(screens) for arg in ("-screen", str(n), "1600x1000x24")]
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), *screen_args, "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=self._errors)
        os.close(write_end)
        number = b""
        try:
            while not number.endswith(b"\n"):
                chunk = os.read(read_end, 16)
                if not chunk:
                    return None
                number += chunk
        finally:
            os.close(read_end)
        return ":" + number.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self._errors.close()


class Running:
    """One started program."""

    def __init__(self, test, env, cwd, port, ignored=(), program=PROGRAM):
        self.test = test
        self.port = port
        self.out_path = Path(tempfile.mktemp(dir=test.root, prefix="out-"))
        self.err_path = Path(tempfile.mktemp(dir=test.root, prefix="err-"))
        def ignore():
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([str(program)], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True,
                                         preexec_fn=ignore if ignored else None)
        self._page = None

    def wait(self, timeout=WAIT):
        """Exit code, standard output and standard error once the process has ended."""
        code = self.proc.wait(timeout)
        return code, self.out_path.read_text(errors="replace"), self.err_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def window(self):
        """The id of this program's visible window titled "Vocalith"."""
        def find():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended with {self.proc.returncode}: {self.stderr()}")
            ids = self.test.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Vocalith$",
                                    check=False).split()
            return int(ids[0]) if ids else None
        return wait_until(find, "the program's window")

    def page(self):
        """The page, loaded, with the bridge helper in place."""
        if self._page is None:
            self._page = cdp.Page(self.port)
            self._page.wait_for("document.readyState === 'complete' && !!window.__VOCALITH_IPC__")
            self._page.evaluate(BRIDGE_HELPER)
        return self._page

    def post(self, message):
        return self.page().evaluate(f"window.__post({json.dumps(message)})")

    def post_last(self, message):
        """Posts a message that ends the process, once the evaluation has been answered."""
        self.page().evaluate(f"setTimeout(() => window.__post({json.dumps(message)}), 50), true")

    def invoke(self, cmd, **args):
        return self.post({**args, "cmd": cmd})

    def page_again(self):
        """The page, once loaded again: the helper of the document before it is gone."""
        if self._page is not None:
            self._page.close()
            self._page = None
        return self.page()

    def renderers(self):
        """The pids of the engine's processes that render a page: none while one is being started."""
        processes = cdp.browser_call(self.port, "SystemInfo.getProcessInfo")["processInfo"]
        return [p["id"] for p in processes if p["type"] == "renderer"]

    def renderer(self):
        """The pid of the engine's process that renders the page."""
        (pid,) = self.renderers()
        return pid

    def kill_renderer(self, spare=()):
        """SIGKILLs the page's process, once there is one whose pid is not in `spare`; its pid."""
        home = f"HOME={self.test.home}"
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended with {self.proc.returncode}: {self.stderr()}")
            for pid in self.renderers():
                if pid not in spare and (fd := open_process(pid, lambda p: carries(p, home))) is not None:
                    kill_process(fd)
                    return pid
            return None
        return wait_until(found, "a process of the page", timeout=WAIT)

    def kill(self):
        if self._page is not None:
            self._page.close()
        if self.proc.poll() is None:
            # Unreaped, the program keeps its group's number to itself.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        # What is left: the engine's helpers, in sessions of their own, which end once they see
        # the program gone. Only processes that carry this test's HOME are ours.
        home = f"HOME={self.test.home}"
        for pid in processes_of(self.test.home):
            if (fd := open_process(pid, lambda p: carries(p, home))) is not None:
                kill_process(fd)


class ProgramTest(unittest.TestCase):
    # A server of more screens, with DISPLAY naming the last of them (":N.1" for two).
    SCREENS = 1

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="vocalith-program-"))
        self.home = self.root / "home"
        self.data = self.root / "data"
        self.runtime = self.root / "run"
        self.tmp = self.root / "tmp"
        for d in (self.home, self.data, self.runtime, self.tmp):
            d.mkdir()
        self.runtime.chmod(0o700)
        self.xvfb = Xvfb(self.SCREENS)
        self.display = self.xvfb.display if self.SCREENS == 1 else f"{self.xvfb.display}.{self.SCREENS - 1}"
        self.started = []
        self.window_manager = None
        self.addCleanup(self._clean)

    def _clean(self):
        for running in self.started:
            running.kill()
        self.xvfb.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def config_path(self):
        return self.home / "vocalith.json"

    @property
    def app_data(self):
        return self.data / "Vocalith"

    @property
    def log_path(self):
        return self.app_data / "logs" / "vocalith.log"

    def environment(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "QT_", "QTWEBENGINE_", "VOCALITH_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data), XDG_RUNTIME_DIR=str(self.runtime),
                   TMPDIR=str(self.tmp), DISPLAY=self.display, QT_QPA_PLATFORM="xcb",
                   # The web engine runs as root here and has no GPU: the tests' environment only.
                   QTWEBENGINE_DISABLE_SANDBOX="1", QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def start(self, cwd=None, debug=True, ignored=(), program=PROGRAM, **extra):
        """Starts the program; with `debug`, its page can be reached (the engine then also writes
        a line of its own to standard error). The signals `ignored` it inherits ignored."""
        port = free_port() if debug else None
        if debug:
            extra.setdefault("QTWEBENGINE_REMOTE_DEBUGGING", f"127.0.0.1:{port}")
        env = self.environment(**extra)
        running = Running(self, env, cwd or self.root, port, ignored, program)
        self.started.append(running)
        return running

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                                capture_output=True, text=True, timeout=WAIT)
        if check and result.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)}: {result.stderr}")
        return result.stdout.strip()

    def xprop(self, window, prop, *format_args):
        where = ["-root"] if window == "root" else ["-id", str(window)]
        return subprocess.run(["xprop", *where, *format_args, prop], env={"DISPLAY": self.display},
                              capture_output=True, text=True, timeout=WAIT, check=True).stdout

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", str(window))
        width, height = re.search(r"Geometry: (\d+)x(\d+)", out).groups()
        return int(width), int(height)

    def focused(self):
        return int(self.xdotool("getwindowfocus"))

    def focus_other_program(self):
        """Gives the focus to another client's window, the way its user would, and leaves the
        pointer on it. Returns that window."""
        other = x11.OtherProgram(self.display, 1150, 650, 400, 300)
        self.addCleanup(other.close)
        self.xdotool("mousemove", "--sync", "--window", str(other.window), "50", "50")
        if self.window_manager is None:
            other.take_focus()
        else:
            self.xdotool("click", "1")  # a manager gives the focus to the window clicked
        wait_until(lambda: self.focused() == other.window, "the other program's window to have the focus")
        return other.window

    def start_window_manager(self):
        """Runs openbox on the test's display, with its default settings, until the test ends."""
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.environment(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def stop():
            self.window_manager.terminate()
            self.window_manager.wait()
        self.addCleanup(stop)
        def managing():
            if self.window_manager.poll() is not None:
                raise AssertionError(f"openbox ended with {self.window_manager.returncode}")
            return "window id #" in self.xprop("root", "_NET_SUPPORTING_WM_CHECK")
        wait_until(managing, "openbox to manage the screen")

    def watch_windows(self):
        try:
            return x11.WindowWatch(self.display)
        except RuntimeError:
            self.xvfb.check()  # says so when the server has gone
            raise

    def log_lines(self):
        return self.log_path.read_text().splitlines() if self.log_path.exists() else []

    def wait_for_log_line(self, suffix):
        """The log's lines, once one of them ends with `suffix`."""
        return wait_until(lambda: (lambda lines: lines if any(l.endswith(suffix) for l in lines) else None)(
            self.log_lines()), f"a log line ending with {suffix!r}")
