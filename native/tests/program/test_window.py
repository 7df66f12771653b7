"""The window: title, size, icon, its events and how it closes."""
import re
import struct
import unittest
import zlib
from pathlib import Path

import x11
from harness import ProgramTest, wait_until

ICONS = Path(__file__).resolve().parents[2] / "icons"


def png_argb(path):
    """The pixels of one of our icon PNGs (8-bit RGBA, filter 0 on every row) as ARGB values."""
    data = path.read_bytes()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    pixels = []
    stride = 1 + width * 4
    for y in range(len(raw) // stride):
        row = raw[y * stride:(y + 1) * stride]
        assert row[0] == 0
        for x in range(width):
            r, g, b, a = row[1 + 4 * x:5 + 4 * x]
            pixels.append((a << 24) | (r << 16) | (g << 8) | b)
    return width, pixels


class Window(ProgramTest):
    def setUp(self):
        super().setUp()
        self.program = self.start()
        self.window = self.program.window()
        self.page = self.program.page()

    def events(self, name):
        return [e for e in self.page.evaluate("window.__events") if e["event"] == name]

    def test_title_size_and_minimum(self):
        self.assertEqual("Vocalith", self.xdotool("getwindowname", str(self.window)))
        self.assertEqual(self.window, self.focused(), "shown with the focus")
        self.assertEqual((1000, 618), self.geometry(self.window))
        self.assertEqual([1000, 618], self.page.evaluate("[innerWidth, innerHeight]"))
        # What a window manager holds the window to.
        self.assertIn("program specified minimum size: 1000 by 618", self.xprop(self.window, "WM_NORMAL_HINTS"))

    def test_the_icon_is_the_32_pixel_picture(self):
        # As numbers, not xprop's picture of them.
        out = self.xprop(self.window, "_NET_WM_ICON", "-notype", "-f", "_NET_WM_ICON", "32c", " $0+")
        values = [int(v) for v in out.split(None, 1)[1].replace(",", " ").split()]
        width, pixels = png_argb(ICONS / "32x32.png")
        self.assertEqual([32, 32], values[:2])
        shown = values[2:]
        self.assertEqual([p >> 24 for p in pixels], [p >> 24 for p in shown])
        # Colours of partly transparent pixels pass through premultiplied form on their way.
        self.assertEqual([p for p in pixels if p >> 24 == 255], [p for p in shown if p >> 24 == 255])

    def test_set_size_never_goes_below_the_minimum(self):
        self.assertEqual({"ok": None}, self.program.post({"cmd": "setSize", "__module": "window",
                                                          "width": 800, "height": 500}))
        self.assertEqual((1000, 618), self.geometry(self.window))
        self.assertEqual({"ok": None}, self.program.post({"cmd": "setSize", "__module": "window",
                                                          "width": 1200, "height": 700}))
        # The page holds the window at its size: the resize is seen, then undone.
        resized = wait_until(lambda: self.events("window/resized") or None, "a resize event")
        self.assertEqual({"event": "window/resized", "windowLabel": "main", "payload": {"width": 1200, "height": 700}},
                         {k: resized[0][k] for k in ("event", "windowLabel", "payload")})
        wait_until(lambda: self.geometry(self.window) == (1000, 618), "the window back at 1000 x 618")

    def test_set_size_beyond_the_screen_is_held_to_it(self):
        screen = (1600, 1000)  # the harness's Xvfb
        for size in (1e5, 1e9, 1e300, -1e300):
            with self.subTest(size=size):
                self.page.evaluate("window.__events.length = 0")
                self.assertEqual({"ok": None}, self.program.post({"cmd": "setSize", "__module": "window",
                                                                  "width": size, "height": size}))
                expected = screen if size > 0 else (1000, 618)
                if size > 0:
                    resized = wait_until(lambda: self.events("window/resized") or None, "a resize event")
                    self.assertEqual({"width": expected[0], "height": expected[1]}, resized[0]["payload"])
                wait_until(lambda: self.geometry(self.window) == (1000, 618), "the window back at 1000 x 618")
                self.assertIsNone(self.program.proc.poll())
        self.assertEqual({"ok": None}, self.program.post({"cmd": "setSize", "__module": "window",
                                                          "width": 1000, "height": 618}))
        self.assertEqual((1000, 618), self.geometry(self.window))

    def test_a_user_resize_comes_back_to_the_built_in_size(self):
        self.xdotool("windowsize", str(self.window), "800", "500")
        wait_until(lambda: [e["payload"] for e in self.events("window/resized")][-1:] == [{"width": 1000, "height": 618}],
                   "the window set back to 1000 x 618")
        self.assertEqual((1000, 618), self.geometry(self.window))

    def test_a_close_request_goes_to_the_page_and_the_window_stays(self):
        x11.request_close(self.display, self.window)
        record = wait_until(lambda: self.events("window/close-requested"), "the close request")[0]
        self.assertEqual(("main", None), (record["windowLabel"], record["payload"]))
        self.assertIsNone(self.program.proc.poll())
        self.assertEqual((1000, 618), self.geometry(self.window))
        # Once the page lets it close, the run ends with 0.
        self.program.post_last({"cmd": "close", "__module": "window"})
        self.assertEqual(0, self.program.proc.wait(60))

    def test_files_dropped_on_the_window_reach_the_page_once(self):
        paths = [str(self.root / "a.wav"), str(self.root / "b c.mp3")]
        for p in paths:
            Path(p).write_bytes(b"")
        x, y = self.window_origin()
        self.assertTrue(x11.drop_files(self.display, self.window, paths, x + 500, y + 300))
        drops = wait_until(lambda: self.events("window/file-drop"), "the drop event")
        self.assertEqual([paths], [d["payload"] for d in drops])
        # One drop, one event: the next request's answer comes after any second one.
        self.program.invoke("get_tasks")
        self.assertEqual(1, len(self.events("window/file-drop")))

    def window_origin(self):
        out = self.xdotool("getwindowgeometry", str(self.window))
        return tuple(int(v) for v in re.search(r"Position: (\d+),(\d+)", out).groups())

    def test_the_exit_command_ends_the_run_with_0(self):
        self.program.post_last({"cmd": "exit"})
        self.assertEqual(0, self.program.proc.wait(60))


if __name__ == "__main__":
    unittest.main()
