"""The shell's open dialog and question box, typed into as a user would."""
import json
import unittest

from harness import ProgramTest, wait_until

AUDIO = {"name": "Audio", "extensions": ["wav", "mp3"]}


class Dialogs(ProgramTest):
    def setUp(self):
        super().setUp()
        self.audio = self.root / "audio"
        self.audio.mkdir()
        for name in ("a.wav", "b c.mp3", "notes.txt"):
            (self.audio / name).write_bytes(b"")
        # The open dialog starts in the program's working folder.
        self.program = self.start(cwd=self.audio)
        self.window = self.program.window()
        self.program.page()

    def request(self, message):
        """Posts a dialog request without waiting; answer() collects its answer later."""
        self.program.page().evaluate(f"window.__answer = undefined; window.__post({json.dumps(message)})"
                                     ".then((a) => { window.__answer = a; }), true")

    def answer(self):
        page = self.program.page()
        page.wait_for("window.__answer !== undefined")
        return page.evaluate("window.__answer")

    def dialog(self, title):
        """The dialog's window, once it has the keyboard focus."""
        def focused_dialog():
            w = self.focused()
            return w if w != self.window and self.xdotool("getwindowname", str(w), check=False) == title else None
        return wait_until(focused_dialog, f"the dialog {title!r}")

    def open(self, multiple, keys):
        self.request({"cmd": "open", "__module": "dialog", "options": {"multiple": multiple, "filters": [AUDIO]}})
        self.dialog("Open")
        for key in keys:
            if key.startswith("key:"):
                self.xdotool("key", key[4:])
            else:
                self.xdotool("type", "--delay", "5", key)
        return self.answer()

    def test_open_gives_a_path_paths_or_null(self):
        a, b = str(self.audio / "a.wav"), str(self.audio / "b c.mp3")
        cases = [
            ("one file", False, ["a.wav", "key:Return"], a),
            ("several files", True, ['"a.wav" "b c.mp3"', "key:Return"], [a, b]),
            ("one of several", True, ["b c.mp3", "key:Return"], [b]),
            ("cancelled", False, ["key:Escape"], None),
            ("several, cancelled", True, ["key:Escape"], None),
        ]
        for name, multiple, keys, expected in cases:
            with self.subTest(name):
                self.assertEqual({"ok": expected}, self.open(multiple, keys))

    def test_ask_answers_true_for_yes_and_false_for_no(self):
        cases = [("Return: the default button, Yes", ["Return"], True),
                 ("Escape: No", ["Escape"], False),
                 ("Tab to No, then space", ["Tab", "space"], False)]
        for name, keys, expected in cases:
            with self.subTest(name):
                self.request({"cmd": "ask", "__module": "dialog", "message": "Are you sure?", "title": "A question"})
                self.dialog("A question")
                for key in keys:
                    self.xdotool("key", key)
                self.assertEqual({"ok": expected}, self.answer())


if __name__ == "__main__":
    unittest.main()
