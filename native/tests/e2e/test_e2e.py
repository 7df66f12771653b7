"""The whole program as a user meets it: files added through the open dialog, transcribed by the
real sox and the stand-in recogniser, rows deleted and cleared, the settings saved, a failed model
download, and the close question; and a table of 5,000 rows scrolled to its middle. Pictures of the window and of each dialog go to the build's
e2e-screenshots folder."""
import contextlib
import json
import os
import shutil
import subprocess
import unittest
from pathlib import Path

import x11
from driver import Driver, capture_window
from harness import PROGRAM, STANDIN_MODEL, ProgramTest, free_port, linked_copies, processes_of, wait_until

SCREENSHOTS = Path(os.environ.get("VOCALITH_E2E_SCREENSHOTS", PROGRAM.parent.parent / "e2e-screenshots"))
# Long enough for a row to be seen, and pictured, while it is Pending.
STANDIN_SLEEP_MS = 1500
DOWNLOAD_ERROR = "An error occurred while downloading the model"
# The one layer of a dialog frame without a title: the download overlay.
OVERLAY = "[...document.querySelectorAll('body > div.fixed')].find((l) => !l.querySelector('h2'))"


@contextlib.contextmanager
def step(name):
    """One step of the run; its failure names the step, and the run stops there."""
    try:
        yield
    except AssertionError as e:
        raise AssertionError(f"{name}: {e}") from e


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True, timeout=60)


class EndToEnd(ProgramTest):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCREENSHOTS, ignore_errors=True)
        SCREENSHOTS.mkdir(parents=True)

    def setUp(self):
        super().setUp()
        self.audio = self.root / "audio"
        self.audio.mkdir()
        self.first = self.audio / "first talk.mp3"   # converted by sox
        self.second = self.audio / "second.wav"      # 44.1 kHz stereo: converted too
        self.third = self.audio / "third.wav"        # already 16 kHz mono 16-bit
        sox("-n", "-r", "44100", "-c", "2", str(self.first), "synth", "3", "sine", "330")
        sox("-n", "-r", "44100", "-c", "2", "-b", "16", str(self.second), "synth", "2", "sine", "440")
        sox("-n", "-r", "16000", "-c", "1", "-b", "16", str(self.third), "synth", "75", "sine", "550")
        self.models = self.app_data / "model"
        self.models.mkdir(parents=True)
        (self.models / "ggml-tiny.bin").write_bytes(STANDIN_MODEL)
        self.standin_log = self.root / "whisper-args"
        # Every proxy variable replaced: the download's connection is refused at once by a closed port.
        proxy = f"http://127.0.0.1:{free_port()}"
        self.program = self.start(
            VOCALITH_STANDIN_SLEEP_MS=str(STANDIN_SLEEP_MS), VOCALITH_STANDIN_LOG=str(self.standin_log),
            https_proxy=proxy, HTTPS_PROXY=proxy, http_proxy=None, HTTP_PROXY=None, all_proxy=None,
            ALL_PROXY=None, no_proxy=None, NO_PROXY=None)
        self.window = self.program.window()
        self.ui = Driver(self.program.page())

    # Helpers

    def shot(self, name):
        self.ui.screenshot(SCREENSHOTS / f"{name}.png")

    def qt_dialog(self, title):
        """A dialog window of the shell, once it has the keyboard focus."""
        def focused_dialog():
            w = self.focused()
            return w if w != self.window and self.xdotool("getwindowname", str(w), check=False) == title else None
        return wait_until(focused_dialog, f"the dialog {title!r}")

    def add_files(self, paths, language, output, picture=None):
        """Open, the paths typed into the open dialog, the New dialog's choices."""
        self.ui.click(".toolbar a.open")
        dialog = self.qt_dialog("Open")
        # The folder first, as a user types it (Enter goes there), then the names in it: the dialog
        # takes the files selected by the names typed, which must be in the folder it shows.
        folder = {p.parent for p in paths}.pop()
        self.xdotool("type", "--delay", "5", str(folder))
        self.xdotool("key", "Return")
        self.xdotool("type", "--delay", "5", " ".join(f'"{p.name}"' for p in paths))
        if picture:
            capture_window(self.display, dialog, SCREENSHOTS / f"{picture}.png")
        self.xdotool("key", "Return")
        self.ui.wait("!!document.querySelector('select.output')", "the New dialog")
        self.assertEqual(("Auto", "Plain Text"), (self.ui.selected_label("select.lang"),
                                                  self.ui.selected_label("select.output")))
        self.ui.choose("select.lang", language)
        self.ui.choose("select.output", output)

    def confirm(self, message):
        self.ui.wait("!!document.querySelector('button.yes')", "the confirmation box")
        self.assertEqual(message, self.ui.js("document.querySelector('button.yes').closest('div.fixed')"
                                             ".querySelector('p').textContent.trim()"))

    def wait_rows(self, count):
        self.ui.wait(f"window.__rows().length === {count}", f"{count} rows")
        return self.ui.rows()

    def wait_status(self, name, status):
        self.ui.wait(f"window.__rows().some((r) => r[1] === {json.dumps(name)} && r[3] === {json.dumps(status)})",
                     f"{name} {status}")

    def visible_windows(self):
        return [int(w) for w in self.xdotool("search", "--onlyvisible", "--pid", str(self.program.proc.pid),
                                             "--name", "^Vocalith$", check=False).split()]

    def whisper_runs(self):
        return [json.loads(line) for line in self.standin_log.read_text().splitlines()] \
            if self.standin_log.exists() else []

    def paragraphs(self, layer_selector):
        return self.ui.js(f"[...document.querySelector({json.dumps(layer_selector)}).querySelectorAll('p')]"
                          ".map((p) => p.textContent.trim())")

    # The runs

    def test_a_long_table_scrolled_to_the_middle(self):
        ui = self.ui
        count = 5000
        row_height = 32
        with step(f"{count} files queued, one more through the open dialog: the table shows them"):
            # Distinct names, so each row can be told by its name.
            many = linked_copies(self.third, self.audio / "many", [f"f{i:04}.wav" for i in range(1, count + 1)])
            ui.create_many(many)
            self.add_files([self.first], "Auto", "Plain Text")
            ui.click("button.ok")
            ui.wait("document.querySelector('tbody tr td:nth-child(2)')?.textContent === 'f0001.wav'", "the rows")
            table = ui.table_geometry()
            self.assertEqual((count + 1) * row_height, table["scrollHeight"])
            self.assertLess(ui.js("document.querySelectorAll('tbody tr').length"), 100)

        with step("scrolled to the middle, then three notches of the wheel"):
            ui.js(f"document.querySelector('tbody').scrollTop = {count // 2 * row_height}")
            ui.wheel("tbody", 3 * 100)
            ui.wait(f"document.querySelector('tbody').scrollTop > {count // 2 * row_height}", "the wheel's scroll")
            ui.move_away()
            ui.after_next_frame()
            table = ui.table_geometry()
            rows = table["rows"]
            first = table["scrollTop"] // row_height + 1
            self.assertEqual(list(range(first, first + len(rows))), [int(r["cells"][0]) for r in rows])
            self.assertEqual([f"f{int(r['cells'][0]):04}.wav" for r in rows], [r["cells"][1] for r in rows])
            self.assertEqual(["Wait"] * len(rows), [r["cells"][3] for r in rows])
            self.assertLessEqual(rows[0]["top"], table["top"])
            self.assertGreaterEqual(rows[-1]["bottom"], table["top"] + table["height"])
            for above, below in zip(rows, rows[1:]):
                self.assertEqual(above["bottom"], below["top"], "a gap or an overlap between rows")
            for row in rows:
                self.assertEqual(row_height, row["bottom"] - row["top"])
                self.assertEqual(table["header"], row["lefts"], "the columns are not under their headers")
            self.shot("table-5000-middle")

    def test_a_user_session_from_open_to_exit(self):
        ui = self.ui
        with step("an empty list and Ready at start"):
            ui.centre("a.empty-list", "Click or drag and drop files here")
            self.assertEqual([], ui.rows())
            self.assertEqual("Ready", ui.status_line())

        with step("two files through the open dialog, as SRT"):
            self.add_files([self.first, self.second], "Auto", "SRT Subtitle", picture="open-dialog")
            self.shot("new")
            ui.click("button.ok")
            rows = self.wait_rows(2)
            self.assertEqual([["1", "first talk.mp3", "00:03", "Wait", str(self.first)],
                              ["2", "second.wav", "00:02", "Wait", str(self.second)]], rows)
            self.assertFalse(ui.exists("select.output"))

        with step("Start: one file after the other, Wait, Pending, Done"):
            ui.click(".toolbar a.start")
            self.wait_status("second.wav", "Done")
            self.assertEqual([("first talk.mp3", "Wait"), ("second.wav", "Wait"),
                              ("first talk.mp3", "Pending"), ("first talk.mp3", "Done"),
                              ("second.wav", "Pending"), ("second.wav", "Done")], ui.changes())
            for source in (self.first, self.second):
                srt = source.with_suffix(".srt")
                self.assertTrue(srt.is_file(), f"{srt} is missing")
                self.assertTrue(srt.read_text().startswith("1\n00:00:00,000 --> 00:00:01,000\n"))
            runs = self.whisper_runs()
            self.assertEqual(2, len(runs))
            for args, source in zip(runs, (self.first, self.second)):
                # The configured GPU device: no "-ng"; both sources went through sox first.
                self.assertEqual(["-m", str(self.models / "ggml-tiny.bin"), "-f"], args[:3])
                self.assertEqual(["-l", "auto", "-osrt", "-of", str(source.with_suffix(""))], args[4:])
                self.assertTrue(args[3].endswith(".wav") and args[3] != str(source))
                self.assertFalse(Path(args[3]).exists(), "the temporary WAV was left behind")

        with step("a third file, in English as plain text; a picture with three tasks"):
            self.add_files([self.third], "English", "Plain Text")
            ui.click("button.ok")
            self.assertEqual(["3", "third.wav", "01:15", "Wait", str(self.third)], self.wait_rows(3)[2])
            ui.click("tbody tr:nth-child(1)")
            self.assertTrue(ui.exists("tbody tr:nth-child(1).selected"))
            ui.click(".toolbar a.start")
            self.wait_status("third.wav", "Pending")
            ui.move_away()
            self.shot("main-three-tasks")
            self.wait_status("third.wav", "Done")
            self.assertTrue(self.third.with_suffix(".txt").is_file())
            self.assertEqual(["-l", "English", "-otxt", "-of", str(self.third.with_suffix(""))],
                             self.whisper_runs()[2][4:])
            # Already in the recogniser's format: no conversion.
            self.assertEqual(str(self.third), self.whisper_runs()[2][3])

        with step("Property through the context menu"):
            x, y = ui.click("tbody tr:nth-child(3)", button="right")
            ui.wait("!!document.querySelector('ul.context-menu')", "the context menu")
            self.assertEqual([x, y], ui.js("(() => { const m = document.querySelector('ul.context-menu');"
                                           " return [parseFloat(m.style.left), parseFloat(m.style.top)]; })()"))
            self.assertEqual(["Open", "Delete", "Property"],
                             ui.js("[...document.querySelectorAll('ul.context-menu li')].map((l) => l.textContent.trim())"))
            ui.hover("ul.context-menu li.property")
            self.shot("context-menu")
            ui.click("ul.context-menu li.property")
            ui.wait("[...document.querySelectorAll('h2')].some((h) => h.textContent === 'Property')", "Property")
            self.assertFalse(ui.exists("ul.context-menu"))
            layer = "body > div.fixed"
            self.assertEqual(["Name: third.wav", "Duration: 01:15", "Language: English", "Output: txt",
                              f"Path: {self.third}"], self.paragraphs(layer))
            self.shot("property")
            ui.click("svg.close")
            ui.wait("!document.querySelector('h2')", "Property closed")

        with step("Delete a row: the confirmation, Yes, the rows renumbered"):
            ui.click("tbody tr:nth-child(1)", button="right")
            ui.click("ul.context-menu li.delete")
            self.confirm("Are you sure you want to delete?")
            ui.hover("button.yes")
            self.shot("confirm")
            ui.click("button.yes")
            rows = self.wait_rows(2)
            self.assertEqual([["1", "second.wav"], ["2", "third.wav"]], [r[:2] for r in rows])
            self.assertFalse(ui.exists("button.yes"))

        with step("Clear, No: nothing changes; Clear, Yes: the empty-list link"):
            ui.click(".toolbar a.clear")
            self.confirm("Are you sure you want to delete all tasks?")
            ui.click("button.no")
            ui.wait("!document.querySelector('button.no')", "the confirmation box gone")
            self.assertEqual(2, len(ui.rows()))
            ui.click(".toolbar a.clear")
            self.confirm("Are you sure you want to delete all tasks?")
            ui.click("button.yes")
            self.wait_rows(0)
            ui.centre("a.empty-list", "Click or drag and drop files here")
            self.assertFalse(ui.exists("table"))
            ui.move_away()
            self.shot("main-empty")

        with step("About"):
            ui.click(".toolbar a.about")
            ui.wait("[...document.querySelectorAll('h2')].some((h) => h.textContent === 'About')", "About")
            self.assertEqual("Vocalith v1.2.0", self.paragraphs("body > div.fixed")[0])
            self.shot("about")
            ui.click("svg.close")
            ui.wait("!document.querySelector('h2')", "About closed")

        with step("Setting: CPU and Base saved"):
            ui.click(".toolbar a.setting")
            # The stored configuration, the default GPU and Tiny, replaces the form's start values.
            ui.wait("(() => { const d = document.querySelector('select.device'), m = document.querySelector('select.model');"
                    " return d && m && d.value === 'GPU' && m.value === 'Tiny'; })()", "the stored settings shown")
            ui.choose("select.device", "CPU")
            ui.choose("select.model", "Base")
            self.shot("setting")
            ui.click("button.ok")
            ui.wait("!document.querySelector('select.device')", "Setting closed")
            self.assertEqual('{"device":"CPU","model":"Base"}', self.config_path.read_text())

        with step("Start without the Base model: the overlay and the failed download"):
            ui.click(".toolbar a.start")
            ui.wait(f"{OVERLAY}?.textContent.trim() === {json.dumps(DOWNLOAD_ERROR)}", "the download error")
            self.assertEqual(DOWNLOAD_ERROR, ui.status_line())
            self.assertEqual(["Ready", "Downloading model...", DOWNLOAD_ERROR], ui.status_texts())
            self.shot("download-overlay")
            # Nothing was fetched, so nothing was written.
            self.assertEqual(["ggml-tiny.bin"], sorted(p.name for p in self.models.iterdir()))
            ui.wait(f"!{OVERLAY}", "the overlay gone", timeout=15)
            self.assertEqual(DOWNLOAD_ERROR, ui.status_line())
            self.assertEqual(3, len(self.whisper_runs()))

        with step("the close request asks: No keeps the window, Yes ends the run with 0"):
            ask = {"cmd": "ask", "__module": "dialog", "message": "Are you sure exit?", "title": "Vocalith"}
            x11.request_close(self.display, self.window)
            question = self.qt_dialog("Vocalith")
            self.assertEqual(sorted([self.window, question]), sorted(self.visible_windows()))
            self.assertEqual(1, ui.sent().count(ask))
            self.xdotool("key", "Escape")  # No
            wait_until(lambda: self.visible_windows() == [self.window], "the question gone, the window left")
            self.assertIsNone(self.program.proc.poll())
            self.assertNotIn("exit", [m["cmd"] for m in ui.sent()])
            x11.request_close(self.display, self.window)
            question = self.qt_dialog("Vocalith")
            self.assertEqual(2, ui.sent().count(ask))
            capture_window(self.display, question, SCREENSHOTS / "exit-question.png")
            self.assertIsNone(self.program.proc.poll())
            self.xdotool("key", "Return")  # Yes is the default button
            self.assertEqual(0, self.program.proc.wait(60))
            # The engine's helpers, in sessions of their own, end with the program.
            wait_until(lambda: not processes_of(self.home), "the engine's processes gone", 30)


if __name__ == "__main__":
    unittest.main()
