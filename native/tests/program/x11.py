"""What the program tests need of the X server beyond xdotool: a record of every top-level
window created while a program runs, the window manager's close request, a drag and drop
of files from another program (the XDND protocol, as a file manager speaks it), another
program's window, and a window manager that never moves the focus."""
import ctypes
import ctypes.util
import select
import threading
import time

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
_x.XCreateSimpleWindow.restype = ctypes.c_ulong
_x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
_x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
_x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]

_CREATE_NOTIFY = 16
_SELECTION_REQUEST = 30
_SELECTION_NOTIFY = 31
_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
_REVERT_TO_PARENT = 2
_PROP_MODE_REPLACE = 0
_XA_ATOM = 4
_XA_WINDOW = 33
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


class _SelectionRequestEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class _SelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("create", _CreateWindowEvent), ("client", _ClientMessageEvent),
                ("request", _SelectionRequestEvent), ("selection", _SelectionEvent), ("pad", ctypes.c_long * 24)]


def wait_for_server(display, ended, timeout):
    """Whether the server of `display` takes a connection before `ended()` gives its exit code or
    `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while ended() is None:
        d = _x.XOpenDisplay(display.encode())
        if d:
            _x.XCloseDisplay(d)
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return False


def _open(display, timeout=10):
    # A connection refused once, by a server that answered before, is tried again.
    deadline = time.monotonic() + timeout
    while True:
        d = _x.XOpenDisplay(display.encode())
        if d:
            return d
        if time.monotonic() > deadline:
            raise RuntimeError(f"cannot open display {display}")
        time.sleep(0.1)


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


class OtherProgram:
    """A window of another client, mapped and named "Other", for as long as the object is open."""

    def __init__(self, display, x, y, width, height):
        self._d = _open(display)
        root = _x.XDefaultRootWindow(self._d)
        self.window = _x.XCreateSimpleWindow(self._d, root, x, y, width, height, 0, 0, 0xffffff)
        _x.XStoreName(self._d, self.window, b"Other")
        _x.XMapWindow(self._d, self.window)
        _x.XSync(self._d, 0)

    def take_focus(self):
        """Gives its window the focus, as a program does when its user acts in it."""
        _x.XSetInputFocus(self._d, self.window, _REVERT_TO_PARENT, 0)  # CurrentTime
        _x.XSync(self._d, 0)

    def close(self):
        _x.XCloseDisplay(self._d)


class InertWindowManager:
    """Says, as a window manager does, that it activates windows on request, and never does: one
    that keeps the focus where the user put it. Windows are mapped and placed by the server."""

    def __init__(self, display):
        self._d = _open(display)
        root = _x.XDefaultRootWindow(self._d)
        atom = lambda name: _x.XInternAtom(self._d, name.encode(), 0)  # noqa: E731
        check = _x.XCreateSimpleWindow(self._d, root, -1, -1, 1, 1, 0, 0, 0)
        for window in (root, check):
            value = ctypes.c_ulong(check)
            _x.XChangeProperty(self._d, window, atom("_NET_SUPPORTING_WM_CHECK"), _XA_WINDOW, 32,
                               _PROP_MODE_REPLACE, ctypes.cast(ctypes.byref(value), ctypes.c_char_p), 1)
        supported = (ctypes.c_ulong * 2)(atom("_NET_SUPPORTED"), atom("_NET_ACTIVE_WINDOW"))
        _x.XChangeProperty(self._d, root, atom("_NET_SUPPORTED"), _XA_ATOM, 32, _PROP_MODE_REPLACE,
                           ctypes.cast(supported, ctypes.c_char_p), 2)
        _x.XSync(self._d, 0)

    def close(self):
        _x.XCloseDisplay(self._d)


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


def drop_files(display, window, paths, x, y, timeout=60):
    """Drags `paths` from a window of our own onto `window` at root position (x, y) and drops
    them. Returns whether the target accepted the drag and finished the drop."""
    from urllib.parse import quote
    d = _open(display)
    try:
        atom = lambda name: _x.XInternAtom(d, name.encode(), 0)  # noqa: E731
        uri_list = atom("text/uri-list")
        source = _x.XCreateSimpleWindow(d, _x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
        _x.XSetSelectionOwner(d, atom("XdndSelection"), source, 0)
        data = "".join(f"file://{quote(p)}\r\n" for p in paths).encode()

        def send(message, *longs):
            event = _Event()
            event.client.type = _CLIENT_MESSAGE
            event.client.window = window
            event.client.message_type = atom(message)
            event.client.format = 32
            for i, v in enumerate(longs):
                event.client.data[i] = v
            _x.XSendEvent(d, window, 0, 0, ctypes.byref(event))
            _x.XFlush(d)

        def wait_for(message):
            deadline = time.monotonic() + timeout
            event = _Event()
            while time.monotonic() < deadline:
                if not _x.XPending(d):
                    select.select([_x.XConnectionNumber(d)], [], [], 0.1)
                    continue
                _x.XNextEvent(d, ctypes.byref(event))
                if event.type == _SELECTION_REQUEST:
                    r = event.request
                    reply = _Event()
                    reply.selection.type = _SELECTION_NOTIFY
                    reply.selection.requestor = r.requestor
                    reply.selection.selection = r.selection
                    reply.selection.target = r.target
                    reply.selection.time = r.time
                    reply.selection.property = 0
                    if r.target == uri_list:
                        _x.XChangeProperty(d, r.requestor, r.property, uri_list, 8, 0, data, len(data))
                        reply.selection.property = r.property
                    _x.XSendEvent(d, r.requestor, 0, 0, ctypes.byref(reply))
                    _x.XFlush(d)
                elif event.type == _CLIENT_MESSAGE and event.client.message_type == atom(message):
                    return event.client
            return None

        send("XdndEnter", source, 5 << 24, uri_list, 0, 0)
        send("XdndPosition", source, 0, (x << 16) | y, 0, atom("XdndActionCopy"))
        status = wait_for("XdndStatus")
        if status is None or not status.data[1] & 1:
            send("XdndLeave", source, 0)
            return False
        send("XdndDrop", source, 0, 0)
        finished = wait_for("XdndFinished")
        _x.XDestroyWindow(d, source)
        _x.XSync(d, 0)
        return finished is not None
    finally:
        _x.XCloseDisplay(d)
