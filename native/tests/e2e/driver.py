"""What the end-to-end run does as a user: pointer clicks on the page's elements through the web
view's input pipeline, choices in its selects, pictures of the page and of the X screen."""
import base64
import ctypes
import ctypes.util
import json
import struct
import zlib
from pathlib import Path

from harness import wait_until

# Records each message the page sends to the shell (JSON.stringify is how the shell's script
# serialises them), so a run can tell what a Qt dialog was asked to show. Observes only.
RECORD_SENT = """
(() => {
  if (window.__sent) return true;
  window.__sent = [];
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    const text = stringify.call(this, value, ...rest);
    if (value && typeof value === 'object' && typeof value.cmd === 'string' && '__invokeKey' in value) {
      const { __invokeKey, callback, error, ...message } = value;
      window.__sent.push(message);
    }
    return text;
  };
  return true;
})()
"""

# What the document shows, recorded at each change so that short-lived states are not missed:
# each row's status in turn (by name, and all rows' changes in order) and each status line text.
WATCH = """
(() => {
  const rows = () => [...document.querySelectorAll('tbody tr')].map((tr) =>
    [...tr.children].map((td) => td.textContent.trim()));
  const statusLine = () => document.querySelector('#app > div > :nth-child(3)')?.textContent.trim() ?? null;
  window.__rows = rows;
  window.__statusLine = statusLine;
  if (window.__statusSeen) return true;
  window.__statusSeen = {};
  window.__changes = [];
  window.__statusTexts = [];
  const note = () => {
    for (const [, name, , status] of rows()) {
      const seen = (window.__statusSeen[name] ??= []);
      if (seen[seen.length - 1] !== status) {
        seen.push(status);
        window.__changes.push([name, status]);
      }
    }
    const text = statusLine();
    if (window.__statusTexts[window.__statusTexts.length - 1] !== text) window.__statusTexts.push(text);
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  note();
  return true;
})()
"""


# Queues a file `n` times through the page's bridge, one `create` after the other, as the New
# dialog's OK does; resolves with the milliseconds it took.
CREATE_MANY = """
(async (paths) => {
  const begin = performance.now();
  for (const path of paths) {
    const a = await window.__post({ cmd: 'create', path, lang: 'auto', output: 'txt' });
    if (!('ok' in a)) throw new Error(a.err);
  }
  return performance.now() - begin;
})
"""

# The task table's geometry as drawn: the body's box and scroll offset, the header cells' left
# edges, and each row that the body shows (its top, bottom and cells' left edges and texts).
TABLE_GEOMETRY = """
(() => {
  const body = document.querySelector('tbody');
  const b = body.getBoundingClientRect();
  const lefts = (cells) => [...cells].map((c) => c.getBoundingClientRect().left);
  const rows = [...body.querySelectorAll('tr')].map((tr) => {
    const r = tr.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, lefts: lefts(tr.cells), cells: [...tr.cells].map((c) => c.textContent.trim()) };
  }).filter((r) => r.bottom > b.top && r.top < b.top + body.clientHeight);
  return { top: b.top, height: body.clientHeight, scrollTop: body.scrollTop, scrollHeight: body.scrollHeight,
           header: lefts(document.querySelectorAll('thead th')), rows };
})()
"""


class Driver:
    """The page of one running program, used through its debugging port."""

    def __init__(self, page):
        self.page = page
        page.evaluate(RECORD_SENT)
        page.evaluate(WATCH)

    def js(self, expression):
        return self.page.evaluate(expression)

    def wait(self, expression, what, timeout=60):
        return wait_until(lambda: self.js(expression), what, timeout)

    def exists(self, selector):
        return self.js(f"!!document.querySelector({json.dumps(selector)})")

    def centre(self, selector, text=None):
        """The visible centre of the first element matching `selector` (and holding `text`)."""
        find = (f"[...document.querySelectorAll({json.dumps(selector)})]"
                f".find((e) => {json.dumps(text)} === null || e.textContent.trim() === {json.dumps(text)})")

        def locate():
            return self.js(f"(() => {{ const e = {find}; if (!e) return null;"
                          " const r = e.getBoundingClientRect();"
                          " if (!r.width || !r.height) return null;"
                          " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                          # Only an element that would really get the click: not under another layer.
                          " const top = document.elementFromPoint(x, y);"
                          " return top && (top === e || e.contains(top)) ? [x, y] : null; })()")
        what = selector + (f" {text!r}" if text else "")
        return wait_until(locate, f"{what} on screen")

    def _mouse(self, kind, x, y, button="none", buttons=0, count=0):
        self.page.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button=button, buttons=buttons,
                       clickCount=count)

    def click(self, selector, text=None, button="left"):
        x, y = self.centre(selector, text)
        mask = {"left": 1, "right": 2}[button]
        self._mouse("mouseMoved", x, y)
        self._mouse("mousePressed", x, y, button, mask, 1)
        self._mouse("mouseReleased", x, y, button, 0, 1)
        return x, y

    def hover(self, selector, text=None):
        x, y = self.centre(selector, text)
        self._mouse("mouseMoved", x, y)

    def move_away(self):
        self._mouse("mouseMoved", 999, 300)

    def choose(self, selector, label):
        """Picks an option of a select by its label, as a user's pick in its list does: the value
        changes and the select fires input and change."""
        done = self.js(f"""(() => {{
            const s = document.querySelector({json.dumps(selector)});
            const o = s && [...s.options].find((o) => o.textContent.trim() === {json.dumps(label)});
            if (!o) return false;
            s.value = o.value;
            s.dispatchEvent(new Event('input', {{ bubbles: true }}));
            s.dispatchEvent(new Event('change', {{ bubbles: true }}));
            return true; }})()""")
        if not done:
            raise AssertionError(f"no option {label!r} in {selector}")

    def selected_label(self, selector):
        return self.js(f"(() => {{ const s = document.querySelector({json.dumps(selector)});"
                       " return s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent.trim(); })()")

    def create_many(self, paths):
        return self.js(f"({CREATE_MANY})({json.dumps([str(p) for p in paths])})")

    def table_geometry(self):
        return self.js(TABLE_GEOMETRY)

    def wheel(self, selector, delta_y):
        x, y = self.centre(selector)
        self.page.call("Input.dispatchMouseEvent", type="mouseWheel", x=x, y=y, deltaX=0, deltaY=delta_y)

    def rows(self):
        return self.js("window.__rows()")

    def changes(self):
        return [tuple(c) for c in self.js("window.__changes")]

    def status_texts(self):
        return self.js("window.__statusTexts")

    def sent(self):
        return self.js("window.__sent")

    def status_line(self):
        return self.js("window.__statusLine()")

    def after_next_frame(self):
        self.js("new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true))))")

    def screenshot(self, path):
        """A picture of the page as the web view draws it."""
        self.after_next_frame()
        data = self.page.call("Page.captureScreenshot", format="png")["data"]
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        Path(path).write_bytes(base64.b64decode(data))


# The X screen, for the shell's own Qt dialogs, which the page's pictures do not hold.
_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XGetImage.restype = ctypes.c_void_p
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                         ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong)]
_ZPIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("pad", ctypes.c_long * 20)]


def _png(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def capture_window(display, window, path):
    """What the screen shows where `window` is (Xvfb keeps the whole screen; no compositor)."""
    d = _x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display}")
    try:
        root = _x.XDefaultRootWindow(d)
        attrs = _WindowAttributes()
        _x.XGetWindowAttributes(d, window, ctypes.byref(attrs))
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        _x.XTranslateCoordinates(d, window, root, 0, 0, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        image_ptr = _x.XGetImage(d, root, x.value, y.value, attrs.width, attrs.height, _ALL_PLANES, _ZPIXMAP)
        if not image_ptr:
            raise RuntimeError("XGetImage failed")
        image = _XImage.from_address(image_ptr)
        if image.bits_per_pixel != 32:
            raise RuntimeError(f"unexpected {image.bits_per_pixel} bits per pixel")
        stride = image.bytes_per_line
        data = ctypes.string_at(image.data, stride * image.height)
        rows = []
        for row in range(image.height):
            line = data[row * stride:row * stride + image.width * 4]
            rgb = bytearray(image.width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX
            rows.append(bytes(rgb))
        width, height = image.width, image.height
        image.destroy_image(image_ptr)
    finally:
        _x.XCloseDisplay(d)
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_bytes(_png(width, height, rows))
