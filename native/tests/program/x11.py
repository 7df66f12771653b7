"""What the program tests need of the X server beyond xdotool: a record of every top-level
window created while a program runs, and the window manager's close request."""
import ctypes
import ctypes.util
import select
import threading

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XPending.argtypes = [ctypes.c_void_p]
_x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x.XConnectionNumber.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = ctypes.c_ulong
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]

_CREATE_NOTIFY = 16
_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
# Xvfb's resource-id mask: the bits above it name the client that made a window.
_CLIENT_SHIFT = 21


class _CreateWindowEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("parent", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("override_redirect", ctypes.c_int)]


class _ClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("create", _CreateWindowEvent), ("client", _ClientMessageEvent),
                ("pad", ctypes.c_long * 24)]


def _open(display):
    d = _x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display}")
    return d


def client_of(window):
    return window >> _CLIENT_SHIFT


class WindowWatch:
    """Records the top-level windows created on `display` from now until stop()."""

    def __init__(self, display):
        self._d = _open(display)
        _x.XSelectInput(self._d, _x.XDefaultRootWindow(self._d), _SUBSTRUCTURE_NOTIFY_MASK)
        _x.XSync(self._d, 0)  # selected before the caller starts anything
        self._lock = threading.Lock()
        self._created = []
        self._stop = False
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _drain(self):
        event = _Event()
        while _x.XPending(self._d):
            _x.XNextEvent(self._d, ctypes.byref(event))
            if event.type == _CREATE_NOTIFY:
                with self._lock:
                    self._created.append(event.create.window)

    def _loop(self):
        fd = _x.XConnectionNumber(self._d)
        while not self._stop:
            select.select([fd], [], [], 0.1)
            self._drain()

    def created(self):
        with self._lock:
            return list(self._created)

    def stop(self):
        """Stops watching; every window created before the call is in created()."""
        self._stop = True
        self._thread.join()
        _x.XSync(self._d, 0)
        self._drain()
        _x.XCloseDisplay(self._d)
        return self.created()


def request_close(display, window):
    """Sends what a window manager sends when the user closes the window."""
    d = _open(display)
    try:
        protocols = _x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        delete = _x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        event = _Event()
        event.client.type = _CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = protocols
        event.client.format = 32
        event.client.data[0] = delete
        event.client.data[1] = 0  # CurrentTime
        _x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
        _x.XSync(d, 0)
    finally:
        _x.XCloseDisplay(d)
